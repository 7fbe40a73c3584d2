/*
 * Answers a class query by building one entry per class and sending the entries as four parallel
 * columns. serve() stores the name filter, copies the class records, then fills the entries either
 * from those copies alone or by summing over the machines. take_classes() has to run before either
 * filler, since both read its copies and the machine path also reads the scheduler kind. The sums
 * sit in 64-bit vectors that share one index per class; settle() turns them into the vectors that
 * answer() routes.
 */
#include "cm/handlers/ClassQuery.h"

#include <algorithm>
#include <climits>

#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {

const char* const kMe = "virtual void QueryClassesInboundTransaction::do_command()";

// Leaving the scope sets the flag to 0, not to its earlier value, so these scopes can't be nested.
struct RouteFlagScope {
    ZvStream& s;
    RouteFlagScope(ZvStream& st, unsigned f) : s(st) { s.setRouteFlag(f); }
    ~RouteFlagScope() { s.setRouteFlag(0); }
};

// A starter limit: a negative one is none.
int64_t starter_limit(int v) { return v < 0 ? INT_MAX : v; }

int clamp_int(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The local cluster is the main cluster of a scale-across setup.
bool scale_across_main() {
    // The reference is held to the end because both stanza pointers come from this configuration.
    ConfigRef cfg = ZvConfig::current();
    if (!cfg->multicluster()) return false;
    const ZvStanza* local = cfg->local_cluster();
    const ZvStanza* main = cfg->main_scale_across_cluster();
    return local && main && local->name() == main->name();
}

}  // namespace

void QueryClassesInboundTransaction::arrived() {
    dprintfx(D_FULLDEBUG, "Got Query classes command\n");
    dprintfx(D_REQUEST, "@@@ QueryClasses\n");
}

// NO_ANSWER makes answer() end the record without sending columns or an ending integer.
int QueryClassesInboundTransaction::refused(Refusal why) {
    if (why == UNREADABLE)
        dprintf_limited(stream->peerKey(), D_ALWAYS, "QueryClasses cannot receive QueryParms.\n");
    else
        UserRequestBase::refused(why);
    return NO_ANSWER;
}

void QueryClassesInboundTransaction::set_query(int flags, const Vector<string>& classes) {
    query_flags = flags;
    classlist_.clear();
    for (int i = 0; i < classes.size(); ++i) classlist_.insert(classes[i].str());
}

// Without the QUERY_CLASS flag every name passes; with the flag and an empty list, none does.
bool QueryClassesInboundTransaction::selected(const string& name) const {
    return !(query_flags & QueryParms::QUERY_CLASS) || classlist_.count(name.str()) != 0;
}

// Copies plain values so that the later steps need neither lock. class_index_ maps a name to its
// position in classes_, so it is valid only until classes_ is filled again.
void QueryClassesInboundTransaction::take_classes() {
    classes_.clear();
    class_index_.clear();
    scheduler_kind_ = running_scheduler().kind();
    // The class counters change under "Update Queues"; the index under
    // "classpath". Both are held only while the records are copied.
    ReadGuard uq(update_queues_lock(), kMe, "Update Queues");
    BTreeManager<ClassRec, char>& index = record_services().classPath();
    BTreeManager<ClassRec, char>::PathVector path(0, 5);
    index.scan(
        path,
        [](ClassRec* c, std::vector<ClassFacts>* out, void*) {
            ClassFacts f;
            f.name = c->name;
            f.maxjobs = c->maxjobs;
            f.steps_running = c->steps_running.getReal();
            f.max_total_tasks = c->max_total_tasks;
            f.tasks_in_use = c->cur_total_tasks.getReal();
            out->push_back(std::move(f));
        },
        &classes_, static_cast<void*>(nullptr));
    for (size_t i = 0; i < classes_.size(); ++i) class_index_.emplace(classes_[i].name.str(), i);
}

// The new index is the size before the append. class_names and the three sum vectors must grow
// together here, or an index would point at different classes in different columns. added_line is
// a format taking the name, and is logged only when the entry is new.
size_t QueryClassesInboundTransaction::entry(const string& name, const char* added_line, uint64_t line_flags) {
    auto it = entries_.find(name.str());
    if (it != entries_.end()) return it->second;
    size_t i = free_.size();
    entries_.emplace(name.str(), i);
    class_names.insert(name);
    free_.push_back(0);
    max_.push_back(0);
    constraint_.push_back(0);
    dprintfx(line_flags, added_line, name.c_str());
    return i;
}

void QueryClassesInboundTransaction::AddClusterClasses() {
    for (const ClassFacts& c : classes_) {
        if (!selected(c.name)) continue;
        // No task limit is no limit: the largest maximum, never a negative
        // one; free slots never go below 0.
        int64_t maximum = c.max_total_tasks < 0 ? INT_MAX : c.max_total_tasks;
        int64_t free = 0;
        int constraint = 0;
        // A class at its maxjobs limit keeps free at 0 but still reports its full maximum.
        if (c.at_maxjobs()) {
            constraint = FREE_BY_MAXJOBS;
            dprintfx(D_FULLDEBUG, "SA: QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                     c.name.c_str(), c.steps_running, c.maxjobs);
        } else {
            // With a limit of 10 and 12 tasks in use the difference is -2, reported as 0.
            free = std::max<int64_t>(0, maximum - c.tasks_in_use);
        }
        size_t i = entry(c.name, "SA: QueryClasses: %s added to class_names\n", D_FULLDEBUG);
        // Assigned rather than added, unlike the machine path: one class record already describes
        // the whole cluster.
        free_[i] = free;
        max_[i] = maximum;
        constraint_[i] = constraint;
    }
}

// A machine that is down or has no run policy adds nothing, not even a class name. A draining,
// suspended or flushing one still adds its maximum, with no free slots.
void QueryClassesInboundTransaction::AddMachineClasses(cmMachine* m) {
    const string& state = m->startd_state();
    const ZvRunpolicy* policy = m->runpolicy;
    if (state == "Down" || !policy) return;
    const bool machine_drained = state == "Drain" || state == "Suspend" || state == "Flush";
    int64_t running, dstg_running;
    // Under the hold-and-defer scheduler each running step counts once against the starter limit;
    // under other kinds its tasks are counted. Data-stage work is counted in tasks either way.
    if (scheduler_kind_ == SCHEDULER_HOLD_AND_DEFER) {
        running = m->steps_running.getReal();
        dstg_running = m->running_dstg_tasks.getReal();
    } else {
        running = m->running_tasks.getReal();
        dstg_running = m->running_dstg_tasks.getReal();
    }
    const int64_t limit = starter_limit(policy->max_starters());
    const int64_t dstg_limit = starter_limit(policy->max_dstg_starters());
    // A limit of 0 is full even on an idle machine, as 0 <= 0.
    const bool full = limit <= running;
    const bool dstg_full = dstg_limit <= dstg_running;
    BTreeManager<RunClassRec, char>::PathVector path(0, 5);
    for (const ZvRunclass* rc : policy->runclasses()) {
        const string& name = rc->name();
        if (!selected(name)) continue;
        const int64_t slots = rc->max_starters();
        // A class without a record on this machine counts as having nothing in use and as not
        // data-stage, so the ordinary limit applies to it.
        RunClassRec* rec = m->runclasses.find(path, const_cast<char*>(name.c_str()));
        const int64_t in_use = rec ? rec->count.getReal() : 0;
        const bool dstg = rec && rec->class_rec && rec->class_rec->is_data_stage;
        const int64_t kind_limit = dstg ? dstg_limit : limit;
        const int64_t kind_running = dstg ? dstg_running : running;
        const bool kind_full = dstg ? dstg_full : full;
        // When the machine's limit is below the class's slots it caps both figures. With 8 slots,
        // 1 in use, a limit of 5 and 3 running: available is 7, room is 2, so free is 2, the
        // maximum is 5 and both starter bits are set.
        int constraint = kind_limit < slots ? (FREE_BY_STARTERS | MAX_BY_STARTERS) : 0;
        int64_t free;
        if ((rc->flags() & ZvRunclass::FLAG_DRAINED) || machine_drained || kind_full) {
            free = 0;
            if (kind_full) constraint |= FREE_BY_STARTERS;
        } else {
            const int64_t available = std::max<int64_t>(0, slots - in_use);
            // Room is at least 1 here, because a full machine took the other branch. With 4 slots,
            // 1 in use, a limit of 10 and 8 running, room 2 is below available 3: only the free
            // bit is set.
            const int64_t room = kind_limit - kind_running;
            if (room < available) constraint |= FREE_BY_STARTERS;
            free = std::min(room, available);
        }
        auto c = class_index_.find(name.str());
        // The maxjobs limit belongs to the class, not the machine, so it overrides whatever free
        // slots were found above. Every machine then adds 0, and so the class's sum is 0 too.
        if (c != class_index_.end() && classes_[c->second].at_maxjobs()) {
            const ClassFacts& f = classes_[c->second];
            constraint |= FREE_BY_MAXJOBS;
            free = 0;
            // Once per class and query, not once per machine.
            if (maxjobs_logged_.insert(name.str()).second)
                dprintfx(D_ALWAYS, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n", name.c_str(),
                         f.steps_running, f.maxjobs);
        }
        size_t i = entry(name, "QueryClasses: %s added to class_names\n", D_ALWAYS);
        free_[i] += free;
        max_[i] += std::min(slots, kind_limit);
        // The bits are joined over the machines: one machine held down by its starters is enough
        // to mark the class.
        constraint_[i] |= constraint;
    }
}

// Clamping waits until the sums are complete. Two machines with 2000000000 slots each sum to
// 4000000000, sent as INT_MAX.
void QueryClassesInboundTransaction::settle() {
    free_slots.clear();
    maximum_slots.clear();
    constraints.clear();
    for (size_t i = 0; i < free_.size(); ++i) {
        free_slots.insert(clamp_int(free_[i]));
        maximum_slots.insert(clamp_int(max_[i]));
        constraints.insert(constraint_[i]);
    }
}

int QueryClassesInboundTransaction::serve(QueryParms& q) {
    set_query(q.query_flags, q.classlist);
    take_classes();
    if (scale_across_main()) {
        AddClusterClasses();
    } else {
        // Each machine is locked only for its own turn, so the totals are not a snapshot of one
        // moment across machines. The contacted flag is read under that lock.
        for (const Ref<Machine>& mr : Machine::all_machines(kMe)) {
            auto* m = dynamic_cast<cmMachine*>(mr.get());
            if (!m || !m->isCurrent()) continue;
            MachineLock l(m, kMe, MachineLock::READ);
            if (m->flags & cmMachine::contacted) AddMachineClasses(m);
        }
    }
    settle();
    return 0;
}

bool QueryClassesInboundTransaction::answer(ZvStream& s, int result) {
    if (result == NO_ANSWER) return s.endofrecord(TRUE) != 0;
    RouteFlagScope flag(s, QUERY_CLASSES_ANSWER_ROUTE);
    struct Column {
        const char* name;
        StreamRoutable* v;
    };
    // Position i in each column describes the same class, and the columns go out in this order.
    const Column columns[] = {{"class_names", &class_names},
                              {"maximum_slots", &maximum_slots},
                              {"free_slots", &free_slots},
                              {"constraints", &constraints}};
    for (const Column& c : columns)
        if (!s.route(*c.v)) dprintf_limited(s.peerKey(), D_ALWAYS, "QueryClasses: failed to send %s\n", c.name);
    return send_ending_integer(s);
}
