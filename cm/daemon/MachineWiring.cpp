// The machine model's services and hooks as the daemon installs them.
#include "cm/daemon/MachineWiring.h"

#include "cm/daemon/MachineMonitor.h"
#include "cm/daemon/cm.h"
#include "cm/machines/MachineHooks.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "zvapi/model/machine/Machine.h"

namespace {
// What the machine model asks of the daemon core.
class CmMachineHooks : public cmMachineHooks {
public:
    void post_dispatch() override {
        if (cm* c = cm::thecm) c->postDispatch();
    }
    void queue_verify_jobs(cmMachine* m) override {
        Ref<VerifyJobsOutboundTransaction> v = Ref<VerifyJobsOutboundTransaction>::make("queue_verify_jobs");
        m->queueStartd(v.get());
    }
    void release_assigned(cmMachine* m) override {
        if (cm* c = cm::thecm) c->release_assigned(m);
    }
};
CmMachineHooks hooks;
}  // namespace

void install_machine_wiring(cm& c) {
    install_machine_hooks(&hooks);
    machine_monitor::install(c);
}

void remove_machine_wiring() {
    machine_monitor::remove();
    install_machine_hooks(nullptr);
    // The daemon's machines end with it: out of the index, each freed at
    // its last reference.
    for (Ref<Machine>& m : Machine::all_machines()) {
        string name = m->name();
        m.reset();
        Machine::remove_machine(name.c_str());
    }
}
