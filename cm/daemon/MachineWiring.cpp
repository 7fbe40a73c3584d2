// The machine model's services and hooks as the daemon installs them.
#include "cm/daemon/MachineWiring.h"

#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/cm.h"
#include "cm/machines/MachineHooks.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/model/machine/Machine.h"

#include <chrono>
#include <thread>

namespace {
// What the machine model asks of the daemon core.
class CmMachineHooks : public cmMachineHooks {
public:
    void post_dispatch() override {
        if (cm* c = daemon_) c->postDispatch();
    }
    void queue_verify_jobs(cmMachine* m) override {
        Ref<VerifyJobsOutboundTransaction> v = Ref<VerifyJobsOutboundTransaction>::make("queue_verify_jobs");
        m->queueStartd(v.get());
    }
    void release_assigned(cmMachine* m) override {
        if (cm* c = daemon_) c->release_assigned(m);
    }
    // The daemon that installed the hooks (for its life).
    cm* daemon_ = nullptr;
};
CmMachineHooks hooks;
}  // namespace

void install_machine_wiring(cm& c) {
    hooks.daemon_ = &c;
    install_machine_hooks(&hooks);
    machine_monitor::install(c);
}

void remove_machine_wiring() {
    machine_monitor::remove();
    install_machine_hooks(nullptr);
    hooks.daemon_ = nullptr;
    // The daemon's machines end with it: off its machine paths (a later
    // daemon of the same process files machines of the same names there)
    // and out of the index, each freed at its last reference. A server path
    // update still under way ends first, or it would file a machine again.
    for (int i = 0; i < 2000 && cmMachine::outstanding_update_threads() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (Ref<Machine>& m : Machine::all_machines()) {
        if (auto* c = dynamic_cast<cmMachine*>(m.get())) {
            serverpath().dequeue(c);
            Cloudserverpath().dequeue(c);
            c->flags &= ~cmMachine::on_serverpath;
        }
        string name = m->name();
        m.reset();
        Machine::remove_machine(name.c_str());
    }
}
