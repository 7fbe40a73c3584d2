/*
 * Builds the daemon's Reservations object with callbacks that reach dispatching, the machines'
 * outbound queues and local mail, and puts the same pointer in two slots: the daemon's own
 * registry and the current planning slot. The handler registered with at_end owns the object; the
 * slots only point to it.
 */
#include "cm/reservations/Install.h"

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/ServiceRegistry.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservations/Reservations.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/LocalMailer.h"

namespace cmreservations {

Reservations* of(DaemonContext& daemon) {
    return dynamic_cast<Reservations*>(daemon.services().reservations.filled_with());
}

void install(DaemonContext& daemon) {
    ReservationHost host;
    host.daemon = &daemon;
    host.tap = [d = &daemon] { d->tap_dispatch(); };
    host.queue_order = [](const string& name, OutboundTransAction* order) {
        // Only a machine the daemon knows; none is made for a name in data.
        Machine* m = Machine::find_machine(name.c_str());
        if (!m) return false;
        m->queueSchedd(order);
        m->rel_ref("cmreservations::queue_order");
        return true;
    };
    host.mail = [](const std::vector<string>& to, const string& subject, const string& body) {
        LocalMailer mailer;
        return mailer.send(to, subject, body);
    };
    auto* rs = new Reservations(std::move(host));
    daemon.services().reservations.fill(rs);
    install_planning_service<ReservationPlanning>(rs);
    daemon.at_end([rs, d = &daemon] {
        // A slot is emptied only while it still holds this object, so one that a later install has
        // filled is left alone.
        if (of(*d) == rs) d->services().reservations.fill(nullptr);
        if (ServiceSlot<ReservationPlanning>::current().filled_with() == rs)
            install_planning_service<ReservationPlanning>(nullptr);
        delete rs;
    });
}

// Empties the slots without deleting: the object lives on until the at_end handler deletes it.
void uninstall(DaemonContext& daemon) {
    daemon.services().reservations.fill(nullptr);
    install_planning_service<ReservationPlanning>(nullptr);
}

}  // namespace cmreservations
