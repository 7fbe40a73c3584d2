/*
 * Tells schedds which of their steps sit on machines that are down. A pass gathers the steps
 * machine by machine, collecting the machine names on the steps themselves, and then queues one
 * order per step that carries all its names. The CleanMach request drives such a pass for the
 * machines it lists, marking them down under Update Queues.
 */
#include "cm/handlers/MachineCleanup.h"

#include "cm/daemon/cm.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvStream.h"

namespace {
const char* const pass_fn = "MachineDownPass";

bool schedd_up(cmMachine* schedd) {
    // A step without a schedd counts as one whose schedd is down.
    if (!schedd) return false;
    MachineLock l(schedd, pass_fn, MachineLock::READ);
    return (schedd->flags & cmMachine::schedd_up) != 0;
}
}  // namespace

std::vector<Ref<cmStep>> MachineDownPass::steps_on(cmMachine* m) {
    std::vector<Ref<cmStep>> out;
    // Each step is copied with a reference, so the list stays usable after the caller lets go of
    // the machine's lock.
    m->steps_on_machine.scan(
        [](cmStep* s, std::vector<Ref<cmStep>>* v, void*) { v->emplace_back(s, pass_fn); }, &out,
        static_cast<void*>(nullptr));
    return out;
}

void MachineDownPass::add(cmMachine* m, const std::vector<Ref<cmStep>>& on_machine) {
    bool verify = false;
    for (const Ref<cmStep>& ref : on_machine) {
        cmStep* s = ref.get();
        s->downMachineNames.insert(m->name());
        if (schedd_up(s->scheddMachine.get())) verify = true;
        // The first name puts the step on the list, later ones just add to it: a step on c1 and c2
        // is listed at c1 and has size 2 at c2. This relies on the names being empty when a pass
        // begins.
        if (s->downMachineNames.size() == 1) {
            if (why_ == CLEAN_MACHINES)
                dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().c_str(), s->jobType);
            steps_.push_back(ref);
        }
    }
    if (verify) {
        MachineLock l(m, pass_fn);
        m->flags |= cmMachine::verify_jobs_needed;
    }
}

void MachineDownPass::send() {
    for (Ref<cmStep>& ref : steps_) {
        cmStep* s = ref.get();
        cmMachine* schedd = s->scheddMachine.get();
        if (schedd_up(schedd)) {
            std::vector<string> names;
            for (int i = 0; i < s->downMachineNames.size(); ++i) names.push_back(s->downMachineNames[i]);
            Ref<MachineDownCommand> order = Ref<MachineDownCommand>::make(pass_fn, s, names);
            schedd->queueSchedd(order.get());
            if (why_ == CLEAN_MACHINES)
                dprintfx(D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n", s->id().c_str(),
                         schedd->name().c_str());
            else
                dprintfx(0x38000, "Queued command MachineMayBeDown for step %s to %s\n", s->id().c_str(),
                         schedd->name().c_str());
        }
        // Cleared even when the schedd is down and no order was queued; a leftover name would keep
        // the step out of the next pass.
        s->downMachineNames.clear();
    }
    steps_.clear();
}

CleanMachCommand::~CleanMachCommand() {
    if (DaemonContext* c = daemon_context(*this)) c->tap_dispatch();
}

void CleanMachCommand::do_command() {
    static const char* const fn = "virtual void CleanMachCommand::do_command()";
    dprintfx(D_ALWAYS, "Got CleanMach command\n");
    dprintfx(D_REQUEST, "@@@ CleanMachCmd\n");
    ZvStream& s = *stream;
    s.decode();
    Element* e = nullptr;
    std::vector<string> names;
    bool ok = Element::route_decode(s, e) != 0;
    if (ok) ok = e->to_vector(names) != 0;
    // The decoder made this element, so it is freed here whether or not its names could be
    // extracted.
    if (e) Element::free_decoded(e);
    if (!ok) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "CleanMachCommand: routing error\n");
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "CleanMachCommand: number of machines to check = %d\n", static_cast<int>(names.size()));
    UpdateQueuesLock uq("CleanMachCommand");
    MachineDownPass pass(MachineDownPass::CLEAN_MACHINES);
    for (const string& name : names) {
        // A name from the request makes no machine.
        Ref<Machine> found = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 0), fn);
        auto* m = dynamic_cast<cmMachine*>(found.get());
        if (!m) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "Machine %s not found\n", name.c_str());
            continue;
        }
        std::vector<Ref<cmStep>> on_machine;
        {
            MachineLock l(m, fn);
            dprintfx(D_FULLDEBUG, "CleanMachCommand: checking machine =%s with %d steps running\n", m->name().c_str(),
                     m->steps_on_machine.count());
            // The steps are collected before machine_down, under the same lock. A machine whose
            // startd is not available adds no steps but is still marked down.
            if ((m->flags & cmMachine::startd_available) && m->steps_on_machine.count() > 0)
                on_machine = MachineDownPass::steps_on(m);
            m->machine_down();
        }
        // Called after the machine's lock is released, because add locks this machine and the
        // steps' schedds, which may be the same machine.
        if (!on_machine.empty()) pass.add(m, on_machine);
    }
    // Sent after the last machine, so a step that spans several gets one order.
    pass.send();
}
