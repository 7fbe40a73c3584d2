#include "cm/handlers/StepRequest.h"

#include <unordered_set>

#include "cm/machines/cmMachine.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/StepVars.h"

namespace {
const char* sid(cmStep* s) { return s->id().c_str(); }

// Every step of the global step path, each with a reference, copied under
// its read lock.
std::vector<cmStep*> copy_global_steps(const char* me) {
    std::vector<cmStep*> all;
    BTreeManager<cmStep, char>& path = record_services().stepPath();
    all.reserve(static_cast<size_t>(path.count()));
    ReadGuard g(path.lock(), me, "global_steppath");
    BTreeManager<cmStep, char>::PathVector pv(0, 5);
    path.do_scan(
        pv,
        [&all](cmStep* s, void*, void*) {
            s->get_ref(nullptr);
            all.push_back(s);
        },
        nullptr, nullptr);
    return all;
}

// The entries of `names` up to the first empty one.
size_t until_empty(const std::vector<string>& names) {
    size_t n = 0;
    while (n < names.size() && names[n].length() > 0) n++;
    return n;
}
}  // namespace

std::vector<string> names_of(const Vector<string>& v) {
    std::vector<string> out;
    out.reserve(static_cast<size_t>(v.size()));
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

bool StepRequestFrame::completed_state(int state) {
    return state == STATE_COMPLETED || state == STATE_NOT_RUN || state == STATE_REMOVED ||
           state == STATE_REMOVE_PENDING || state == STATE_CANCELED;
}

string StepRequestFrame::owner_of(cmStep* s) {
    Job* j = s->job();
    Credential* c = j ? j->credential() : nullptr;
    return c ? c->uname : string();
}

bool StepRequestFrame::check_permission(cmStep* s) const {
    if (requester_admin) return true;
    return requester_name.length() > 0 && owner_of(s) == requester_name;
}

bool StepRequestFrame::on_listed_host(cmStep* s) const {
    Job* j = s->job();
    if (!j) return false;
    size_t n = until_empty(hostlist);
    for (size_t i = 0; i < n; i++)
        if (hostlist[i] == j->scheddHost) return true;
    return false;
}

void StepRequestFrame::scan_userlist(std::vector<cmStep*>& out) {
    static const char* const me = "void UserCommand::scan_userlist(Vector<cmStep*>&)";
    if (userlist.empty()) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    std::vector<cmStep*> all = copy_global_steps(me);
    for (cmStep* s : all) {
        if (s->job()) {
            string owner = owner_of(s);
            for (const string& u : userlist)
                if (owner == u && check_step(s)) {
                    s->get_ref(nullptr);
                    out.push_back(s);
                }
        }
        s->rel_ref(nullptr);
    }
}

void StepRequestFrame::scan_hostlist(std::vector<cmStep*>& out) {
    static const char* const me = "void UserCommand::scan_hostlist(Vector<cmStep*>&)";
    size_t n = until_empty(hostlist);
    if (n == 0) {
        dprintfx(D_ALWAYS, "No hosts in the hostlist\n");
        return;
    }
    for (size_t i = 0; i < n; i++) {
        cmMachine* m = step_subsystems().find_machine(hostlist[i]);
        if (!m) continue;
        // The schedd's steps are listed under its index's lock and asked
        // about after it is released (a step's lock comes first).
        std::vector<cmStep*> listed;
        m->schedd_steppath.scan(
            [](cmStep* s, void* a, void*) {
                s->get_ref(nullptr);
                static_cast<std::vector<cmStep*>*>(a)->push_back(s);
            },
            static_cast<void*>(&listed), nullptr);
        step_subsystems().release_machine(m, me);
        for (cmStep* s : listed) {
            if (check_step(s)) out.push_back(s);
            else s->rel_ref(nullptr);
        }
    }
}

void StepRequestFrame::scan_cmdjoblist(std::vector<cmStep*>& out) {
    static const char* const me = "void UserCommand::scan_cmdjoblist(Vector<cmStep*>&)";
    if (joblist.empty()) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    BTreeManager<cmJob, char>& jobs = record_services().jobPath();
    for (const string& name : joblist) {
        found = 0;
        std::vector<string> ids;
        {
            Ref<cmJob> j = Ref<cmJob>::adopt(jobs.find(const_cast<char*>(name.c_str())), me);
            if (j) {
                // The ids are copied under the job's step-list lock; the
                // steps are looked up and examined after it.
                ReadGuard g(j->steps().lock, me, "Step list lock");
                UiList<Step>::cursor_t c = nullptr;
                for (Step* js = j->steps().list().next(c); js; js = j->steps().list().next(c)) ids.push_back(js->id());
            }
        }
        for (const string& id : ids) {
            Ref<cmStep> s = find_step(id, me, nullptr);
            if (!s) continue;
            if (check_step(s.get())) out.push_back(s.release());
        }
        if (found == 0) dprintfx(D_ALWAYS, "Job %s does not exist\n", name.c_str());
    }
}

void StepRequestFrame::scan_cmdsteplist(std::vector<cmStep*>& out) {
    static const char* const me = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>&)";
    if (steplist.empty()) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    for (const string& id : steplist) {
        Ref<cmStep> s = find_step(id, me, nullptr);
        if (!s) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", id.c_str());
            continue;
        }
        if (check_step(s.get())) out.push_back(s.release());
    }
}

namespace {
template <class Pick>
void scan_by_name(const std::vector<string>& names, const char* empty, const char* me, std::vector<cmStep*>& out,
                  Pick pick) {
    size_t n = until_empty(names);
    if (n == 0) {
        dprintfx(D_ALWAYS, "%s", empty);
        return;
    }
    std::vector<cmStep*> all = copy_global_steps(me);
    for (cmStep* s : all) {
        string have = pick(s);
        for (size_t i = 0; i < n; i++)
            if (have == names[i]) {
                s->get_ref(nullptr);
                out.push_back(s);
            }
        s->rel_ref(nullptr);
    }
}
}  // namespace

void StepRequestFrame::scan_classlist(std::vector<cmStep*>& out) {
    scan_by_name(classlist, "No classes in the classlist\n", "void UserCommand::scan_classlist(Vector<cmStep*>&)",
                 out, [](cmStep* s) { return s->hasStepVars() ? s->stepVars()->jobClass : string(); });
}

bool StepRequestFrame::select_named(std::vector<cmStep*>& out) {
    if (!userlist.empty()) {
        host_restricted = hostlist.empty() ? 0 : 1;
        scan_userlist(out);
    } else if (!steplist.empty() || !joblist.empty()) {
        host_restricted = hostlist.empty() ? 0 : 1;
        if (!joblist.empty()) scan_cmdjoblist(out);
        if (!steplist.empty()) scan_cmdsteplist(out);
    } else if (!hostlist.empty()) {
        scan_hostlist(out);
    } else {
        return false;
    }
    return true;
}

void StepRequestFrame::scan_grouplist(std::vector<cmStep*>& out) {
    scan_by_name(grouplist, "No groups in the grouplist\n", "void UserCommand::scan_grouplist(Vector<cmStep*>&)",
                 out, [](cmStep* s) { return s->hasStepVars() ? s->stepVars()->group : string(); });
}

void StepRequestFrame::unique_steps(std::vector<cmStep*>& steps) {
    std::unordered_set<cmStep*> seen;
    seen.reserve(steps.size());
    size_t kept = 0;
    for (cmStep* s : steps) {
        if (seen.insert(s).second) steps[kept++] = s;
        else s->rel_ref(nullptr);
    }
    steps.resize(kept);
}

void StepRequestFrame::release_refs(std::vector<cmStep*>& steps) {
    for (cmStep* s : steps) s->rel_ref(nullptr);
}

void StepRequestFrame::check_for_coschedule_steps(std::vector<cmStep*>& steps) {
    auto flagged = [](cmStep* s) { return s->hasStepVars() && s->stepVars()->coscheduled(); };
    bool any = false;
    for (cmStep* s : steps)
        if (flagged(s)) {
            s->coscheduleMark = 0;
            any = true;
        }
    if (!any) return;
    std::vector<cmStep*> widened;
    widened.reserve(steps.size());
    for (cmStep* s : steps) {
        if (!flagged(s)) {
            s->get_ref(nullptr);
            widened.push_back(s);
            continue;
        }
        if (s->coscheduleMark) continue;
        cmJob* j = s->job_rec();
        if (!j) {
            s->coscheduleMark = 1;
            continue;
        }
        std::vector<cmStep*> set;
        bool all_accepted = true;
        UiList<Step>::cursor_t c = nullptr;
        for (Step* m = j->getFirstCoscheduleStep(c); m; m = j->getNextCoscheduleStep(c)) {
            auto* cm_member = static_cast<cmStep*>(m);
            if (all_accepted && check_step(cm_member) != 1) all_accepted = false;
            cm_member->coscheduleMark = 1;
            set.push_back(cm_member);
        }
        if (!all_accepted) {
            dprintfx(D_ALWAYS, "Coscheduled step %s is refused with its set.\n", sid(s));
            continue;
        }
        for (cmStep* m : set) {
            m->get_ref(nullptr);
            widened.push_back(m);
        }
    }
    release_refs(steps);
    steps.swap(widened);
    // A set met through two of its members comes in once.
    unique_steps(steps);
}

void StepRequestFrame::process_step_list(std::vector<cmStep*>& steps) {
    for (cmStep* s : steps) {
        if (check_step(s) && s->state != STATE_TERMINATED) process_step(s);
        s->rel_ref(nullptr);
    }
}
