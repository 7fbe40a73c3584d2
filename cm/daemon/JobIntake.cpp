#include "cm/daemon/JobIntake.h"

#include <algorithm>
#include <cstring>

#include "cm/daemon/StepQueues.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"

namespace {
int configured_type() { return ZvConfig::this_cluster->scheduler_type(); }
bool machine_schedd_up(cmMachine* m) {
    ReadGuard g(m->lock());
    return m->flags & cmMachine::schedd_up;
}
const char* sid(cmStep* s) { return s->id().c_str(); }
std::vector<cmStep*> steps_of(cmJob* j) {
    std::vector<cmStep*> out;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) out.push_back(static_cast<cmStep*>(s));
    return out;
}
constexpr const char* PROGRAM = "Zorv_negotiator";
}  // namespace

int (*JobIntake::scheduler_type)() = configured_type;
bool (*JobIntake::schedd_is_up)(cmMachine*) = machine_schedd_up;

void JobIntake::terminate_job_steps(cmJob* held) {
    dprintfx(D_FULLDEBUG, "Terminating job %s\n", held->name().c_str());
    RecordServices& rs = record_services();
    for (cmStep* s : steps_of(held)) {
        dprintfx(D_LOCK, "%s: Attempting to acquire read lock for global_steppath", __PRETTY_FUNCTION__);
        cmStep* t = rs.stepPath().find_r(const_cast<char*>(sid(s)));
        dprintfx(D_LOCK, "%s: Acquired, and released read lock for global_steppath", __PRETTY_FUNCTION__);
        if (!t) {
            dprintfx(D_ALWAYS, "Step %s was not terminated because it was not found in steppath queue.\n", sid(s));
            continue;
        }
        t->contextLock(nullptr);
        q_.dequeue_step(t);
        if (t->state != 14) t->changeState(14);
        q_.enqueue_step(t);
        t->contextUnLock(nullptr);
        t->rel_ref(__func__);
    }
}

void JobIntake::process_received_steps(SimpleVector<cmJob*>& jobs) {
    RecordServices& rs = record_services();
    std::vector<cmStep*> filed;
    for (int k = 0; k < jobs.size(); ++k) {
        cmJob* j = jobs[k];
        std::vector<cmStep*> steps = steps_of(j);
        bool distributed = !steps.empty() && (steps[0]->stepVars()->flags & StepVars::SCALE_ACROSS) &&
                           (steps[0]->stepVars()->flags & StepVars::DISTRIBUTED);
        if (!distributed) {
            cmMachine* m = step_subsystems().find_machine(j->scheddHost);
            bool up = m && schedd_is_up(m);
            if (!up) {
                dprintfx(D_ALWAYS, "%s: Schedd on %s has been marked down.  Job %s will be deleted.\n",
                         __PRETTY_FUNCTION__, j->scheddHost.c_str(), j->name().c_str());
                if (m) step_subsystems().release_machine(m, __func__);
                continue;
            }
            step_subsystems().release_machine(m, __func__);
        }
        std::sort(steps.begin(), steps.end(),
                  [](cmStep* a, cmStep* b) { return std::strcmp(a->id().c_str(), b->id().c_str()) < 0; });
        std::vector<string> names;
        for (cmStep* s : steps) {
            s->get_ref(__func__);
            names.push_back(s->id());
        }
        char* jid = const_cast<char*>(j->name().c_str());
        if (cmJob* h = rs.jobPath().find(jid)) {
            if (!steps.empty() && steps[0]->recurring) {
                if (!rs.inactiveQueue().dequeue(h)) j->jobMarks |= cmJob::MARK_DUPLICATE;
                else terminate_job_steps(h);
            }
            h->rel_ref(__func__);
        }
        if (!(j->jobMarks & cmJob::MARK_DUPLICATE)) {
            if (!rs.jobPath().enqueue(j, jid)) {
                dprintfx(D_ALWAYS,
                         "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
                         j->name().c_str());
                dprintfx(D_ALWAYS, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                         j->name().c_str());
                for (cmStep* s : steps) {
                    s->jobKey = -1;
                    s->rel_ref(__func__);
                }
                continue;
            }
            dprintfx(D_STEP, "Job %s added to jobpath.\n", j->name().c_str());
            std::vector<string> entered;
            for (cmStep* s : steps) {
                char* id = const_cast<char*>(sid(s));
                WriteGuard g(rs.stepPath().lock());
                if (cmStep* t = rs.stepPath().do_find(id)) {
                    // A peer's step id that collides with a held step is
                    // refused; the daemon goes on.
                    g.unlock();
                    dprintfx(D_ALWAYS, "Step %s already in step queue, but its job object is not found.\n", id);
                    t->rel_ref(__func__);
                    s->changeState(13);
                    if (StepQueues::job_not_run) StepQueues::job_not_run(s);
                    continue;
                }
                s->initialize();
                rs.stepPath().do_enqueue(s, id);
                g.unlock();
                dprintfx(D_STEP, "Step %s added to global_steppath.\n", id);
                s->recordJobKey();
                q_.add_step_queue(s);
                work_pending = 1;
                entered.push_back(s->id());
                filed.push_back(s);
                s->get_ref(__func__);
            }
            check_new_steps(entered);
        } else {
            for (auto it = steps.begin(); it != steps.end();) {
                cmStep* s = *it;
                dprintfx(D_LOCK, " LOCK: Requested read lock for global_steppath in cm::process_received_steps (duplicate) \n");
                cmStep* t = rs.stepPath().find_r(const_cast<char*>(sid(s)));
                dprintfx(D_LOCK, " LOCK: Acquired read lock for global_steppath in cm::process_received_steps (duplicate)\n");
                dprintfx(D_LOCK,
                         " LOCK: Released read lock for global_steppath in cm::process_received_steps (duplicate) \n\n");
                if (t) {
                    q_.update_step_queue(t, s);
                    s->rel_ref(__func__);
                    it = steps.erase(it);
                    t->rel_ref(__func__);
                } else {
                    ++it;
                }
            }
            dprintfx(D_ALWAYS, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
                     j->name().c_str());
            for (cmStep* s : steps) {
                s->jobKey = -1;
                s->rel_ref(__func__);
            }
            continue;
        }
        for (cmStep* s : steps) s->rel_ref(__func__);
    }
    for (cmStep* s : filed) s->rel_ref(__func__);
}

void JobIntake::check_new_steps(const std::vector<string>& ids) {
    int type = scheduler_type();
    if (type == 2) return;
    RecordServices& rs = record_services();
    dprintfx(D_LOCK, " LOCK: Requested read lock for global_steppath in cm::check_new_steps \n");
    dprintfx(D_LOCK, " LOCK: Acquired read lock for global_steppath in cm::check_new_steps \n");
    for (const string& id : ids) {
        cmStep* s = rs.stepPath().find_r(const_cast<char*>(id.c_str()));
        if (!s) continue;
        if (s->state != STATE_IDLE && s->state != 17) {
            s->rel_ref(__func__);
            continue;
        }
        dprintfx(D_FULLDEBUG, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n", sid(s));
        s->clearMessages();
        string reasons, messages;
        int n = 0;
        auto fail = [&](const char* reason, const char* msg) {
            ++n;
            reasons += reason;
            messages += string::format(msg, PROGRAM);
        };
        if (!s->run_mach)
            fail("Cannot allocate storage for array of machines.\n",
                 "%s: 2544-850 Cannot allocate storage for array of machines.\n");
        StepVars* v = s->stepVars();
        if (type == 1) {
            if (v->wallClockLimit() == -1)
                fail("Wall_clock_limit not specified, but is required when using Backfill scheduler.\n",
                     "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
        } else {
            const char* multi = "The default scheduler does not support multiple tasks per node.\n";
            const char* multi_msg = "%s: 2544-852 The default scheduler does not support multiple tasks per node.\n";
            if (s->nodes.list().count() > 1) fail(multi, multi_msg);
            UiList<Node>::cursor_t c = nullptr;
            if (Node* first = s->nodes.list().next(c)) {
                UiList<Task>::cursor_t tc = nullptr;
                for (Task* t = first->tasks.list().next(tc); t; t = first->tasks.list().next(tc))
                    if (!t->isMaster() && t->numTasks > 1) {
                        fail(multi, multi_msg);
                        break;
                    }
            }
            int adapters = s->adapterReqs.list().count();
            if (adapters > 1)
                fail("The default scheduler does not support multiple adapter requirements.\n",
                     "%s: 2544-853 The default scheduler does not support multiple adapter requirements.\n");
            if (!s->taskGeometry.empty())
                fail("The default scheduler does not support task geometry function.\n",
                     "%s: 2544-871 The default scheduler does not support task geometry function.\n");
            if (s->job_rec() && s->job_rec()->jobType == Job::INTERACTIVE)
                fail("The default scheduler does not support interactive jobsteps.\n",
                     "%s: 2544-854 The default scheduler does not support interactive jobsteps.\n");
            if (v->blockingKind != 0)
                fail("The default scheduler does not support the blocking function.\n",
                     "%s: 2544-872 The default scheduler does not support the blocking function.\n");
            if (adapters == 1) {
                UiList<AdapterReq>::cursor_t ac = nullptr;
                AdapterReq* a = s->adapterReqs.list().next(ac);
                if (a && a->subsystem == AdapterReq::US && a->instances > 1)
                    fail("The default scheduler does not support adapter requests for more than one instance.\n",
                         "%s: 2544-878 The default scheduler does not support adapter requests for more than one "
                         "instance.\n");
            }
            if (v->flags & StepVars::RESTART_SAME_NODES)
                fail("The default scheduler does not support the restart on same node option.\n",
                     "%s: 2544-876 The default scheduler does not support the restart on same node option.\n");
        }
        if (n == 0) {
            if (s->flags & Step::IMMEDIATE) {
                bool listed = false;
                for (int k = 0; k < immediate_steps_list.size(); ++k) listed |= immediate_steps_list[k] == s;
                if (!listed) {
                    immediate_steps_list.insert(s);
                    dprintfx(D_FULLDEBUG, "Added Step %s to immediate_steps_list\n", sid(s));
                }
            }
        } else {
            dprintfx(D_ALWAYS, "Step %s cannot be scheduled because of the following reasons: %s\n", sid(s),
                     reasons.c_str());
            s->messages(messages.c_str());
            if (StepQueues::job_not_run) StepQueues::job_not_run(s);
            dprintfx(D_ALWAYS, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
                     s->job_rec() ? s->job_rec()->scheddHost.c_str() : "", sid(s));
            q_.dequeue_step(s);
            if (s->state != 13) s->changeState(13);
            q_.enqueue_step(s);
        }
        s->rel_ref(__func__);
    }
    dprintfx(D_LOCK, " LOCK: Released read lock for global_steppath in cm::check_new_steps \n\n");
}
