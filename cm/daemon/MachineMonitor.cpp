#include "cm/daemon/MachineMonitor.h"

#include <ctime>
#include <optional>

#include "cm/daemon/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/machines/MachineServices.h"
#include "cm/machines/ScheddHooks.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/StepMachines.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace machine_monitor {
AdjustLoadavgMachs adjust_loadavg_machs = &default_adjust_loadavg_machs;
AvailabilitySpaceMaker make_availability_space = nullptr;
}  // namespace machine_monitor

namespace {
const char* const monitor_fn = "void cm::monitor_machines(int)";

// Every filed machine (name order), each with a reference.
std::vector<Ref<cmMachine>> machines_by_name(const char* label) {
    std::vector<Ref<cmMachine>> out;
    for (const Ref<Machine>& m : Machine::all_machines())
        if (auto* c = dynamic_cast<cmMachine*>(m.get())) out.emplace_back(c, label);
    return out;
}

// The steps of a machine's index, each with a reference.
std::vector<Ref<cmStep>> steps_of(StepsOnMachine& index, const char* label) {
    std::vector<Ref<cmStep>> out;
    index.scan(
        [label](cmStep* s, std::vector<Ref<cmStep>>* v, void*) { v->emplace_back(s, label); }, &out,
        static_cast<void*>(nullptr));
    return out;
}

bool schedd_is_up(cmMachine* schedd) {
    if (!schedd) return false;
    MachineLock l(schedd, monitor_fn, MachineLock::READ);
    return schedd->flags & cmMachine::schedd_up;
}

// The daemon that installed the monitor and the schedd hooks (for its life).
cm* the_daemon = nullptr;

void monitor_action(HookedIntervalTimer* t) {
    dprintfx(D_REQUEST, "MonitorMachines::IntervalAction: Entered\n");
    if (cm* c = the_daemon) c->monitor_machines(t->interval() / 1000);
    dprintfx(D_REQUEST, "MonitorMachines::IntervalAction: Exiting\n");
}

// What the schedd side of a machine asks of the daemon.
class CmScheddHooks : public cmScheddHooks {
public:
    void dequeue_step(cmStep* s) override {
        if (cm* c = the_daemon) c->queues.dequeue_step(s);
    }
    void enqueue_step(cmStep* s) override {
        if (cm* c = the_daemon) c->queues.enqueue_step(s);
    }
    void show_queues_usergroup() override {
        if (cm* c = the_daemon) c->scans.show_queues_usergroup();
    }
    bool receive_all_jobs(cmMachine* m, ZvStream& s, int request) override {
        static const char* const me = "SendAllJobsCommand::do_command";
        cm* c = the_daemon;
        if (!c) return false;
        SimpleVector<cmJob*> jobs(0, 5);
        if (c->intake.receive_steps(s, jobs, request == SEND_ALL_JOBS_REMOTE ? 181 : 7, m) <= 0) return false;
        // The references the intake handed over, given back at the end.
        std::vector<Ref<cmJob>> held;
        for (int i = 0; i < jobs.size(); ++i) held.push_back(Ref<cmJob>::adopt(jobs[i], me));
        for (int i = 0; i < jobs.size(); ++i) jobs[i]->jobMarks |= cmJob::MARK_RESENT;
        {
            UpdateQueuesLock uq(me);
            c->process_received_steps(jobs);
        }
        return true;
    }
};
CmScheddHooks schedd_wiring;
}  // namespace

void machine_monitor::install(cm& c) {
    the_daemon = &c;
    c.timers.monitor_machines.set_action(&monitor_action);
    install_schedd_hooks(&schedd_wiring);
}

void machine_monitor::remove() {
    // The timer and the down list end with their daemon object.
    install_schedd_hooks(nullptr);
    the_daemon = nullptr;
}

void cm::monitor_machines(int interval) {
    const int64_t now = Clock::now();
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", interval);

    // Find the candidates.
    std::vector<Ref<cmMachine>> candidates;
    for (Ref<cmMachine>& ref : machines_by_name(monitor_fn)) {
        cmMachine* m = ref.get();
        if (!m->isCurrent()) continue;
        // The pacing of verify-jobs changes the flags: the lock is taken for
        // write.
        MachineLock l(m, monitor_fn);
        bool candidate = false;
        if (m->flags & (cmMachine::connected | cmMachine::startd_available)) {
            dprintfx(D_FULLDEBUG, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n", m->name().c_str(),
                     (int)(now - m->time_stamp), interval);
            if (now - m->time_stamp > interval) candidate = true;
        }
        if (m->flags & cmMachine::initiators_short_again) {
            dprintfx(D_FULLDEBUG, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", m->name().c_str());
            Ref<VerifyJobsOutboundTransaction> v = Ref<VerifyJobsOutboundTransaction>::make(monitor_fn);
            m->queueStartd(v.get());
            m->flags &= ~cmMachine::initiators_short_again;
        } else if (m->flags & cmMachine::initiators_short) {
            m->flags |= cmMachine::initiators_short_again;
        }
        if (m->time_stamp == 0 && m->steps_on_machine.count() > 0) {
            dprintfx(D_ALWAYS, "cm_machine %s is never up, but jobs are running in that machine\n", m->name().c_str());
            candidate = true;
        }
        if (candidate) candidates.push_back(ref);
    }
    if (candidates.empty() && machines.machine_down_list.empty()) return;

    UpdateQueuesLock uq(monitor_fn);

    // Take the candidates down.
    std::vector<Ref<cmMachine>> down_candidates;
    for (Ref<cmMachine>& ref : candidates) {
        cmMachine* m = ref.get();
        MachineLock l(m, monitor_fn);
        if ((m->flags & (cmMachine::connected | cmMachine::startd_available)) && now - m->time_stamp > interval) {
            if ((m->flags & cmMachine::startd_available) && m->steps_on_machine.count() > 0) {
                down_candidates.push_back(ref);
                dprintfx(D_ALWAYS, "cm_machine %s added to machine-down-candidate list\n", m->name().c_str());
            }
            dprintfx(D_ALWAYS, "cm_machine %s down\n", m->name().c_str());
            m->machine_down();
        } else if (m->time_stamp == 0) {
            down_candidates.push_back(ref);
            dprintfx(D_ALWAYS,
                     "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
                     m->name().c_str());
        }
    }

    // Work the down list: every machine on it now, once.
    std::vector<Ref<cmStep>> to_be_added_steps;
    std::vector<Ref<cmMachine>> listed;
    listed.swap(machines.machine_down_list);
    for (Ref<cmMachine>& ref : listed) {
        cmMachine* m = ref.get();
        std::vector<Ref<cmStep>> on_machine;
        {
            MachineLock l(m, monitor_fn);
            if (m->flags & cmMachine::startd_available) continue;
            ++m->down_count;
            dprintfx(D_ALWAYS, "cm_machine %s down count is now %d\n", m->name().c_str(), m->down_count);
            on_machine = steps_of(m->steps_on_machine, monitor_fn);
        }
        // The schedds are asked with no machine's lock held: one machine
        // lock at a time. The machine is marked after re-locking, while its
        // startd is still away.
        bool verify = false;
        for (Ref<cmStep>& sref : on_machine) {
            cmStep* s = sref.get();
            dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", s->id().c_str(), s->jobType);
            s->downMachineNames.insert(m->name());
            if (schedd_is_up(s->scheddMachine.get())) verify = true;
            if (s->downMachineNames.size() == 1) to_be_added_steps.push_back(sref);
        }
        if (verify) {
            MachineLock l(m, monitor_fn);
            if (!(m->flags & cmMachine::startd_available)) m->flags |= cmMachine::verify_jobs_needed;
        }
    }

    // Extend the down list; a machine put on it now is worked next run.
    for (Ref<cmMachine>& ref : down_candidates) {
        bool found = false;
        for (Ref<cmMachine>& d : machines.machine_down_list) found = found || d.get() == ref.get();
        dprintfx(D_ALWAYS, "cm_machine %s is to be added to machine_down_list, found %d\n", ref->name().c_str(),
                 found ? 1 : 0);
        if (!found) machines.machine_down_list.push_back(ref);
    }

    // Tell the schedds.
    for (Ref<cmStep>& sref : to_be_added_steps) {
        cmStep* s = sref.get();
        cmMachine* schedd = s->scheddMachine.get();
        if (schedd_is_up(schedd)) {
            std::vector<string> names;
            for (int i = 0; i < s->downMachineNames.size(); ++i) names.push_back(s->downMachineNames[i]);
            Ref<MachineDownCommand> order = Ref<MachineDownCommand>::make(monitor_fn, s, names);
            schedd->queueSchedd(order.get());
            dprintfx(D_FULLDEBUG, "Queued command MachineMayBeDown for step %s to %s\n", s->id().c_str(),
                     schedd->name().c_str());
        }
        s->downMachineNames.clear();
    }
}

void cm::adjust_loadavg(cmStep* s) {
    // The lists of every start of this thread, kept for the next one.
    thread_local std::vector<cmMachine*> machines;
    thread_local std::vector<int> counts;
    machines.clear();
    counts.clear();
    each_step_machine_task(s, [](const StepMachineTasks& t) {
        machines.push_back(t.machine);
        counts.push_back(t.tasks);
        return true;
    });
    machine_monitor::adjust_loadavg_machs(machines, &counts);
}

namespace {
const char* const adjust_fn = "void cm::adjust_loadavg_machs(std::vector<cmMachine*>&, std::vector<int>*)";

// Raises machines' loads and refiles them on the server path, the caller
// holding the path's lock for write and each machine's lock. A start's
// machines mostly lie side by side on the path (node selection takes them
// in its order) and go to neighbouring places: each pull and each put
// starts from where the one before ended.
class LoadRaise {
public:
    LoadRaise() : sp_(serverpath()), cluster_(ZvConfig::this_cluster.get()), config_(&*cluster_) {}
    // Raises m by n increments under the path's index: a machine that left
    // the server path meanwhile (its startd went away) only counts the
    // increments. The path's reference is kept while the machine is refiled
    // by its new priority; the machine is answered when it is left off and
    // gives that reference back (after the index's hold).
    cmMachine* refile(cmMachine* m, int n) {
        const bool listed = m->flags & cmMachine::on_serverpath;
        const bool on = listed && sp_.do_pull_near(pulled_, m) != nullptr;
        if (listed && !on) dprintfx(D_ALWAYS, "Machine %s not found in server list.\n", m->name().c_str());
        m->flags &= ~cmMachine::on_serverpath;
        m->adjust_loadavg(n, *config_);
        if (!on) return nullptr;
        if (m->flags & cmMachine::serverpath_update_pending) {
            m->flags &= ~cmMachine::serverpath_update_pending;
            return m;
        }
        cmMachine* left_off = nullptr;
        if (!sp_.do_put_near(put_, m)) {
            dprintfx(D_ALWAYS, "Machine %s already on server list.\n", m->name().c_str());
            left_off = m;
        }
        m->flags |= cmMachine::on_serverpath;
        return left_off;
    }
    // machine_at(i) raised by count_at(i) for i < n, one after the other
    // under one hold of the index; the references of the machines left off
    // are given back after it.
    template <class MachineAt, class CountAt>
    void refile_all(size_t n, MachineAt machine_at, CountAt count_at) {
        thread_local std::vector<cmMachine*> left;
        left.clear();
        {
            WriteGuard index(sp_.lock(), adjust_fn);
            for (size_t i = 0; i < n; ++i) {
                // The next machine's load lines are met cold.
                if (i + 1 < n) machine_at(i + 1)->prefetch_load_raise();
                if (cmMachine* m = refile(machine_at(i), count_at(i))) left.push_back(m);
            }
        }
        for (cmMachine* m : left) Ref<cmMachine>::adopt(m, nullptr).reset();
    }

private:
    MachinePath& sp_;
    // One hold of the configuration for every machine of the start.
    ClusterPin cluster_;
    const ZvCluster* config_;
    BTreeWalk pulled_, put_;
};

// The path's machines in order, each line read under the machine's own lock:
// the machines are listed under the path's index lock and printed after it
// is released (a machine's lock comes before the index's).
void print_server_list(MachinePath& sp, const char* heading) {
    dprintfx(D_ALWAYS, "%s", heading);
    std::vector<cmMachine*> ms;
    sp.scan(
        [](cmMachine* m, std::vector<cmMachine*>* out, void*) {
            m->get_ref(nullptr);
            out->push_back(m);
        },
        &ms, nullptr);
    for (cmMachine* m : ms) {
        BTreeMemberTraits<cmMachine>::print(m);
        m->rel_ref(nullptr);
    }
}
}  // namespace

void machine_monitor::default_adjust_loadavg_machs(std::vector<cmMachine*>& machines, std::vector<int>* counts) {
    static const char* const fn = adjust_fn;
    // A start made by the scheduler's pass comes here with the server path
    // already held for write; any other caller takes it here.
    std::optional<WriteGuard> g;
    if (!serverpath_lock().held_by_caller(Semaphore::Hold::Write)) g.emplace(serverpath_lock(), fn);
    trace_server_list(false);
    LoadRaise raise;
    auto count_at = [counts](size_t i) { return counts && i < counts->size() ? (*counts)[i] : 1; };
    {
        // The start's machines are locked at once, in machine-number order,
        // and refiled one after the other under one hold of the index.
        MachinesLock locks(machines, fn);
        raise.refile_all(machines.size(), [&machines](size_t i) { return machines[i]; }, count_at);
    }
    trace_server_list(true);
}

void machine_monitor::trace_server_list(bool after) {
    if (!dprintf_flag_is_set(D_MACHINE)) return;
    print_server_list(serverpath(),
                      after ? "Server list order after update\n" : "Server list order before update\n");
}

bool machine_monitor::raise_loads_under_start_locks() {
    return adjust_loadavg_machs == &default_adjust_loadavg_machs &&
           serverpath_lock().held_by_caller(Semaphore::Hold::Write);
}

void machine_monitor::raise_loads_held(std::span<const StepMachineTasks> entries) {
    LoadRaise raise;
    raise.refile_all(
        entries.size(), [entries](size_t i) { return entries[i].machine; },
        [entries](size_t i) { return entries[i].tasks; });
}

int cm::send_status(StatusSender sender, void* arg) {
    static const char* const fn = "int cm::send_status(StatusSender, void*)";
    std::vector<Ref<cmMachine>> all;
    for (Ref<cmMachine>& m : machines_by_name(fn))
        if (m->isCurrent()) all.push_back(m);
    int rc = 1;
    for (Ref<cmMachine>& ref : all) {
        cmMachine* m = ref.get();
        MachineLock l(m, fn, MachineLock::READ);
        if (!(m->flags & cmMachine::contacted)) continue;
        rc = sender(m, arg);
        if (rc == 0) break;
    }
    return rc;
}

int cm::send_cluster_status(StatusSender sender, void* arg) { return sender(nullptr, arg); }

ClusterAvailabilityVSpace* cm::getClusterAvailabilityVSpace() {
    if (!availability_space && machine_monitor::make_availability_space) {
        availability_space = machine_monitor::make_availability_space(*this);
        if (availability_space) settings.scheduling_time = Clock::now();
    }
    return availability_space;
}
