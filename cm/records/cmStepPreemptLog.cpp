// The step's preemption history (one "#"-separated record per preemption or
// resumption) and the "PMPT LOG:" lines of what preempting it releases.
#include <ctime>
#include <map>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/StepMachines.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {
// A negative time stands for "not known" and prints as N/A; zero is a real time. The result is
// local time without a year, such as 03/07 09:05:02.
string event_time(int64_t t) {
    if (t < 0) return "N/A";
    time_t tt = (time_t)t;
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[64];
    // strftime returns the length written, and that length bounds the string.
    size_t n = strftime(buf, sizeof buf, "%m/%d %02H:%02M:%02S", &tmv);
    return string(buf, n);
}

// The task whose resource requirements a preempted step gives back: the
// first task that is not the master task of a parallel step, else the
// master task.
Task* release_task(cmStep* s) {
    bool parallel = s->jobType == Step::PARALLEL;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.list().next(nc); n; n = s->nodes.list().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list().next(tc); t; t = n->tasks.list().next(tc))
            if (parallel ? !t->isMaster() : t->isMaster()) return t;
    }
    // Also reached by a parallel step whose tasks are all master tasks. The caller then writes no
    // consumable resource lines.
    return nullptr;
}
}  // namespace

// Builds one record from the preempt fields, which the caller must set first, and appends it to
// the history. Unknown event or kind codes print as N/A.
int cmStep::generatePreemptionLog() {
    const char* ev = preemptEvent == 0 ? "P" : preemptEvent == 1 ? "R" : "N/A";
    static const char* const kinds[] = {"RN", "PM", "ST", "TD"};
    const char* kind = preemptStepKind >= 0 && preemptStepKind <= 3 ? kinds[preemptStepKind] : "N/A";
    string line = string::format("%s#%s#%s#%s#%s#", ev, event_time(preemptEventTime).c_str(), preemptedBy.c_str(),
                                 event_time(preemptorEndTime).c_str(), kind);
    std::string text = preemptHistory.str().str();
    // A resumption directly after another replaces it, so the history keeps the latest of a run. A
    // history of P, R followed by a new R stays two records long, while P, R, P followed by R
    // grows to four.
    if (preemptEvent == 1 && !text.empty()) {
        size_t end = text.size();
        // The closing newline is left out of the search; otherwise rfind would find it instead of
        // the one before the last record.
        if (text[end - 1] == '\n') --end;
        // The test for zero keeps end - 1 from wrapping round when the text was a lone newline.
        size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
        // No earlier newline means the history holds a single record, starting at 0.
        start = start == std::string::npos ? 0 : start + 1;
        std::string last = text.substr(start, end > start ? end - start : 0);
        // The event is the field before the first '#'. Erasing from start also drops the old
        // record's newline, and the new record brings its own.
        if (last.substr(0, last.find('#')) == "R") text.erase(start);
    }
    text += line.str();
    text += '\n';
    preemptHistory = string(std::move(text));
    return 0;
}

// Only writes log lines; it changes no counts, so it neither replaces nor repeats
// preempt_used_resources.
void cmStep::log_preempted_resources() {
    const char* sid = id().c_str();
    int total = 0;
    std::map<cmMachine*, int> per_machine;
    for (const StepMachineTasks& mt : step_machine_tasks(this)) {
        total += mt.tasks;
        // Adds rather than assigns, so a machine with several entries gets one total.
        per_machine[mt.machine] += mt.tasks;
    }
    cmMachine* schedd = scheddMachine.get();
    dprintfx(D_SCHED, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", sid, 1,
             schedd ? schedd->name().c_str() : "");
    string uname = userRec ? userRec->name : string();
    string gname = groupRec ? groupRec->name : string();
    string cname = classRec ? classRec->name : string();
    dprintfx(D_SCHED, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n", sid, 1, total,
             uname.c_str());
    dprintfx(D_SCHED, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n", sid, 1, total,
             gname.c_str());
    dprintfx(D_SCHED, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n", sid,
             1, total, uname.c_str(), cname.c_str());
    dprintfx(D_SCHED, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n", sid, 1, total,
             cname.c_str());
    if (Task* t = release_task(this)) {
        dprintfx(D_SCHED, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid);
        string text;
        UiList<ResourceReq>::cursor_t rc = nullptr;
        // The amount is per task and is multiplied by the step's total: 8 tasks needing 2 each
        // print as 16. The product is taken in 64 bits so that large amounts do not overflow an
        // int.
        for (ResourceReq* r = t->resourceReqs.list().next(rc); r; r = t->resourceReqs.list().next(rc))
            text = text + string::format("%s(%lld) ", r->name.c_str(), (long long)((int64_t)total * r->amount));
        dprintfx(D_SCHED, "PMPT LOG: %s RELEASE %s\n", sid, text.c_str());
    }
    // Follows the step's machine names, not the task entries. A name with no entry in per_machine
    // is still listed, with 0 tasks.
    for (const string& name : machines) {
        cmMachine* m = nullptr;
        for (auto& pm : per_machine)
            if (pm.first->name() == name) m = pm.first;
        const char* mn = name.c_str();
        dprintfx(D_SCHED, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid, mn);
        dprintfx(D_SCHED, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", sid, 1,
                 m ? per_machine[m] : 0, mn);
        // The step's networks are listed again under each machine, not split among them.
        for (ZvNetworkUsage* u : networkUsages)
            dprintfx(D_SCHED, "PMPT LOG: %s RELEASE Network %llu in MACHINE %s\n", sid,
                     (unsigned long long)u->network_id, mn);
    }
}
