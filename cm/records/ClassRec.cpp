/*
 * Builds the record of each class from its stanza and its start and preempt rules, and keeps the
 * class's free machines and initiators in step with changes on single machines. Construction and
 * reconfig both read the rules through readPreemptClass and readStartClass. A rule can name a
 * class that has no record yet, so makePreemptClasses has to run later to fill the empty links of
 * preempt rules. A RunClassRec measures the usable initiators before and after a change and books
 * the difference on the ClassRec it points to.
 */
#include "cm/records/ClassRec.h"

#include <strings.h>
#include <sys/time.h>

#include <memory>
#include <vector>

#include "cm/records/RecordServices.h"
#include "cm/records/RecordStanza.h"
#include "cm/records/StepOrder.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace {
void free_names(UiList<string>& l) {
    while (l.count() > 0) delete l.delete_first();
}

// The record of a class name, looked up without the index's lock and on a
// path of its own (the index's may be in use by the get that makes a class).
ClassRec* known_class(const string& name) {
    // The word allclasses stands for no single record, so its link stays null and
    // PreemptClassRec::match goes by the name instead.
    if (strcasecmp(name.c_str(), "allclasses") == 0) return nullptr;
    BTreeManager<ClassRec, char>::PathVector path(0, 5);
    return record_services().classPath().do_find(path, const_cast<char*>(name.c_str()));
}
}  // namespace

// The name strings are allocated by readStartClass for this record alone, so they are deleted with
// it.
StartClassRec::~StartClassRec() {
    free_names(class_names);
    free_names(excluded_class_names);
    classes.destroy();
}

PreemptClassRec::~PreemptClassRec() {
    class_names.get_cur() = nullptr;
    free_names(class_names);
    rules.clear();
    methods.clear();
    entry_indexes.clear();
    classes.destroy();
}

ClassRec* BTreeMemberTraits<ClassRec>::make(const char* name) { return new ClassRec(name); }

ClassRec::ClassRec(const char* class_name)
    : name(class_name),
      steps_running(AMOUNT_IN_USE),
      num_node_avail(AMOUNT_REMAINING),
      num_init_avail(AMOUNT_REMAINING),
      cur_total_tasks(AMOUNT_IN_USE),
      queued_steps(step_prio_compare),
      not_queued_steps(step_prio_compare) {
    StanzaRef s = record_stanza(name, STANZA_CLASS, "ClassRec: Class stanza is NULL.\n", __PRETTY_FUNCTION__);
    maxjobs = s->maxjobs();
    max_top_dogs = s->max_top_dogs();
    // The flag remembers the stanza's setting, so that reconfig can tell whether it changed.
    if (s->node_selection_flag() > 0) class_flags |= STANZA_FLAG;
    fastpath_class = s->fastpath_class();
    provision_job_class = s->provision_job_class();
    is_data_stage = strcasecmp(name.c_str(), "data_stage") == 0 ? 1 : 0;
    max_total_tasks = s->max_total_tasks();
    dprintfx(D_FULLDEBUG, "Classrec %s, max_total_tasks = %d\n", name.c_str(), max_total_tasks);
    // The stanza is let go before the rules are read, since these come from the cluster
    // configuration and not from the stanza.
    s.reset();
    readPreemptClass();
    readStartClass();
}

ClassRec::~ClassRec() {
    delete preempt_class;
    delete start_class;
}

// Rebuilds the start rule from nothing. start_class ends null when there is no rule, and also when
// the rule names only excluded classes.
void ClassRec::readStartClass() {
    const StartClassRule* rule = ZvConfig::this_cluster->getCMStartclass(name);
    delete start_class;
    start_class = nullptr;
    if (!rule) return;
    StartClassRec* r = new StartClassRec;
    for (size_t i = 0; i < rule->class_names.size(); ++i) {
        const string& n = rule->class_names[i];
        r->class_names.insert_last(new string(n));
        // Names, counts and links run in parallel, so each name adds one entry to all three. A
        // missing count becomes 0: names A and B with the single count 2 give A 2 and B 0.
        r->counts.insert(i < rule->counts.size() ? rule->counts[i] : 0);
        r->classes.insert_last(known_class(n));
    }
    for (const string& n : rule->excluded) r->excluded_class_names.insert_last(new string(n));
    if (r->class_names.count() == 0) {
        delete r;
        return;
    }
    start_class = r;
}

// Rebuilds the preempt rule from nothing. preempt_class ends null when there is no rule or when no
// entry of it is kept.
void ClassRec::readPreemptClass() {
    const PreemptClassRule* rule = ZvConfig::this_cluster->getPreemptclass(name);
    delete preempt_class;
    preempt_class = nullptr;
    if (!rule) return;
    PreemptClassRec* r = new PreemptClassRec;
    for (size_t i = 0; i < rule->class_names.size(); ++i) {
        const string& n = rule->class_names[i];
        if (n == "data_stage") continue;
        // A missing rule or method becomes -1 and goes through the same range check as a
        // configured value.
        int code = i < rule->rules.size() ? rule->rules[i] : -1;
        int method = i < rule->methods.size() ? rule->methods[i] : -1;
        if (code < PREEMPT_RULE_ALL || code > PREEMPT_RULE_ENOUGH || method < PREEMPT_SUSPEND ||
            method > PREEMPT_USER_HOLD) {
            dprintfx(D_ALWAYS, "ClassRec::readPreemptClass: class %s: entry %s refused, rule %d method %d.\n",
                     name.c_str(), n.c_str(), code, method);
            continue;
        }
        r->class_names.insert_last(new string(n));
        r->rules.insert(code);
        r->methods.insert(method);
        // Skipped entries shift the positions, so the place in the configured rule is kept as
        // well: with data_stage, A and B configured, A has position 0 here but entry index 1.
        r->entry_indexes.insert((int)i);
        // A class without a record yet still gets an entry, with a null link, so that the lists
        // stay parallel.
        r->classes.insert_last(known_class(n));
    }
    if (r->class_names.count() == 0) {
        delete r;
        return;
    }
    preempt_class = r;
}

// Works in three steps: collect the names whose link is null, get a record for each, then fill the
// links in a second scan. The first scan only collects, because getting a record can add to the
// very index being scanned.
void ClassRec::makePreemptClasses() {
    BTreeManager<ClassRec, char>& path = record_services().classPath();
    std::vector<string> missing;
    BTreeManager<ClassRec, char>::PathVector pv(0, 5);
    path.do_scan(pv,
        +[](ClassRec* rec, std::vector<string>* out, void*) {
            PreemptClassRec* r = rec->preempt_class;
            if (!r) return;
            UiList<string>::cursor_t cn = nullptr;
            UiList<ClassRec>::cursor_t cc = r->classes.first();
            for (string* n = r->class_names.next(cn); n; n = r->class_names.next(cn), cc = cc ? cc->next : nullptr)
                if (cc && !cc->element && strcasecmp(n->c_str(), "allclasses") != 0) out->push_back(*n);
        },
        &missing, (void*)nullptr);
    // A name that several rules mention is in the list more than once; the first get makes the
    // record and later ones find it.
    for (const string& n : missing) path.do_get(pv, const_cast<char*>(n.c_str()));
    if (missing.empty()) return;
    path.do_scan(pv,
        +[](ClassRec* rec, void*, void*) {
            PreemptClassRec* r = rec->preempt_class;
            if (!r) return;
            UiList<string>::cursor_t cn = nullptr;
            UiList<ClassRec>::cursor_t cc = r->classes.first();
            // The lookup uses a path of its own, since pv is in use by the scan around it.
            for (string* n = r->class_names.next(cn); n; n = r->class_names.next(cn), cc = cc ? cc->next : nullptr)
                if (cc && !cc->element) cc->element = known_class(*n);
        },
        (void*)nullptr, (void*)nullptr);
}

// Returns the position of the first entry that covers the victim's class, or -1. The position also
// fits the rules, methods and entry_indexes of this record. The order of entries decides: with A,
// allclasses, B and a victim of class B the result is 1, because the search ends at allclasses.
int PreemptClassRec::match(ClassRec* victim_class) {
    UiList<string>::cursor_t cn = nullptr;
    UiList<ClassRec>::cursor_t cc = classes.first();
    int i = 0;
    for (string* n = class_names.next(cn); n; n = class_names.next(cn), cc = cc ? cc->next : nullptr, ++i) {
        ClassRec* c = cc ? cc->element : nullptr;
        if (c && c == victim_class) return i;
        if (strcasecmp(n->c_str(), "allclasses") == 0) return i;
        // Names are compared only while the entry has no link; a linked entry is decided by its
        // record alone.
        if (!c && victim_class && victim_class->name == *n) return i;
    }
    return -1;
}

// Asks for a new scan and gives the queued steps a new arrival time, each under its own context
// lock. RESTAMP is cleared because that restamping is done here; steps in not_queued_steps keep
// their time.
void ClassRec::rescan_class() {
    class_flags |= RESCAN;
    class_flags &= ~RESTAMP;
    queued_steps.for_each([](cmStep* s) {
        s->contextLock(nullptr, "void ClassRec::rescan_class()", __LINE__);
        s->arrivalMicros = record_services().microsSinceStart();
        s->contextUnLock(nullptr, "void ClassRec::rescan_class()", __LINE__);
    });
}

void ClassRec::reconfig(ClassRec* rec, void* a, void* b) {
    // The two spare arguments exist to fit the form of a scan callback and have to be null;
    // anything else raises an exception.
    if (!rec || a || b) zvexcept("Invalid entry to ClassRec::reconfig (%p %p %p).", (void*)rec, a, b);
    StanzaRef s = record_stanza(rec->name, STANZA_CLASS, "ClassRec::reconfig: Class stanza is NULL.\n",
                                "static void ClassRec::reconfig(ClassRec*, void*, void*)");
    rec->maxjobs = s->maxjobs();
    dprintfx(D_FULLDEBUG, "ClassRec::reconfig:: class name = %s\n", rec->name.c_str());
    rec->max_top_dogs = s->max_top_dogs();
    rec->max_total_tasks = s->max_total_tasks();
    rec->fastpath_class = s->fastpath_class();
    rec->provision_job_class = s->provision_job_class();
    dprintfx(D_FULLDEBUG, "Classrec::reconfig %s, max_total_tasks = %d\n", rec->name.c_str(), rec->max_total_tasks);
    // Both rule records are deleted and built anew, so a pointer to the earlier ones must not be
    // used after this call.
    rec->readPreemptClass();
    rec->readStartClass();
    bool on = s->node_selection_flag() > 0;
    // Only a change of the setting asks for a rescan and restamp. If the flag was on and the
    // stanza now has 0, it is cleared and both marks are set; a second reconfig with 0 sets
    // nothing.
    if (!on && rec->stanza_flag()) {
        rec->class_flags |= RESCAN | RESTAMP;
        rec->class_flags &= ~STANZA_FLAG;
    } else if (on && !rec->stanza_flag()) {
        rec->class_flags |= RESCAN | RESTAMP;
        rec->class_flags |= STANZA_FLAG;
    }
}

void ClassRec::scan(ClassRec* rec, Vector<cmStep*>* steps, StepScanner* scanner) {
    if (!rec || !steps || !scanner)
        zvexcept("Invalid entry to ClassRec::scan (%p %p %p).", (void*)rec, (void*)steps, (void*)scanner);
    rec->queued_steps.for_each([&](cmStep* s) { update_step_list(s, steps, scanner); });
    rec->not_queued_steps.for_each([&](cmStep* s) { update_step_list(s, steps, scanner); });
}

void ClassRec::set_scan_off(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b) zvexcept("Invalid entry to ClassRec::set_scan_off (%p %p %p).", (void*)rec, a, b);
    // Only RESCAN is taken back; a RESTAMP set by reconfig stays until rescan_class clears it.
    rec->class_flags &= ~RESCAN;
}

// ---- RunClassRec

RunClassRec::RunClassRec(ClassRec* cls) : class_rec(cls), count(AMOUNT_IN_USE) {}

namespace {
inline int min2(int a, int b) { return a < b ? a : b; }
inline int max2(int a, int b) { return a > b ? a : b; }
// A row's value in space k, with the row's length `n` read once.
inline int at(const Vector<int>& v, int n, int k) { return k < n ? v[k] : 0; }

// One value per space of a range: a few in place, more on the heap.
class SpaceValues {
public:
    // Up to 16 values live inside the object and start out unset, so the caller fills them before
    // reading; the heap array starts at zero. Because p_ can point into the object itself, it has
    // to stay where it was built.
    explicit SpaceValues(int n) : p_(in_place_) {
        if (n > kInPlace) {
            more_.reset(new int[(size_t)n]());
            p_ = more_.get();
        }
    }
    int& operator[](int k) { return p_[k]; }

private:
    static constexpr int kInPlace = 16;
    int in_place_[kInPlace];
    std::unique_ptr<int[]> more_;
    int* p_;
};
// The row counts the real value too, so the short form covers timelines whose last space is at
// most 14.
constexpr int kRowInPlace = 16;

// The class's losses space by space, for a long timeline (r0: its room
// before the change, the real value first).
void charge_by_space(RunClassRec& rc, SpaceValues& r0, bool moves, const int* p0, int n0, const int* p1, int n1) {
    // Index 0 is the real value and index k is space k - 1, in the rows of the machine as well as
    // in r0.
    const int n = virtual_spaces().lastSpace() + 2;
    ClassRec* c = rc.class_rec;
    const int max_count = rc.max_count;
    const ResourceAmount<int>& count = rc.count;
    for (int k = 0; k < n; ++k) {
        // The caller has already changed the count, so the room after the change is read from it
        // here. With a maximum of 4 and a use going from 1 to 2, the room goes from 3 to 2.
        const int r1 = !moves ? r0[k] : max_count - (k == 0 ? count.getReal() : count.getVirtual(k - 1));
        const int was = min2(r0[k], k < n0 ? p0[k] : 0);
        const int now = min2(r1, k < n1 ? p1[k] : 0);
        const int drop = max2(was - now, 0);
        const bool gone = was > 0 && now <= 0;
        if (k == 0) {
            // The last argument -1 leaves the spaces out of this change; they are booked one by
            // one in the other branch.
            if (gone) c->num_node_avail.decreaseReal(1, -1);
            if (drop) c->num_init_avail.decreaseReal(drop, -1);
        } else {
            if (gone) c->num_node_avail.decreaseVirtual(1, k - 1, k - 1);
            if (drop) c->num_init_avail.decreaseVirtual(drop, k - 1, k - 1);
        }
    }
}

}  // namespace

void RunClassRec::decreaseRealResourcesByRequirements(const Vector<int>& m0, const Vector<int>& m1) {
    const int n0 = m0.size(), n1 = m1.size();
    // The address of the first element is taken only when there is one; an empty row becomes a
    // null pointer with length 0 and reads as zeros.
    decreaseRealResourcesByRequirements(n0 > 0 ? &m0[0] : nullptr, n0, n1 > 0 ? &m1[0] : nullptr, n1);
}

// Charges a step's start on one machine to the class. The rows p0 and p1 hold the machine's free
// initiators before and after, the real value first. The class's room has to be read before the
// count is changed, as the old values cannot be read afterwards.
void RunClassRec::decreaseRealResourcesByRequirements(const int* p0, int n0, const int* p1, int n1) {
    const int last = virtual_spaces().lastSpace();
    const int n = last + 2;  // the real value, then spaces 0 .. last
    // A class the step does not run in keeps its count; only the machine's
    // free initiators move its class's figures.
    const bool moves = count.getBoundedAmountRequirement() != 0;
    // Without a class record there are no totals to book, but the machine's own count still has to
    // move.
    if (!class_rec) {
        if (moves) count.decreaseRealResourcesByRequirements();
        return;
    }
    if (n > kRowInPlace) {
        SpaceValues r0(n);
        r0[0] = max_count - count.getReal();
        for (int i = 0; i <= last; ++i) r0[i + 1] = max_count - count.getVirtual(i);
        if (moves) count.decreaseRealResourcesByRequirements();
        return charge_by_space(*this, r0, moves, p0, n0, p1, n1);
    }
    if (n < 1) {
        if (moves) count.decreaseRealResourcesByRequirements();
        return;
    }
    // The class's room before the change and after it (the same when the
    // count stays), the real value first.
    int r0[kRowInPlace], r1[kRowInPlace];
    auto room = [this, last](int* row) {
        // The spaces are first filled with the amounts in use and then turned into room by the
        // loop below.
        row[0] = max_count - count.getReal();
        count.readSpaces(row + 1, last);
        for (int i = 1; i <= last + 1; ++i) row[i] = max_count - row[i];
    };
    room(r0);
    if (moves) {
        count.decreaseRealResourcesByRequirements();
        room(r1);
    }
    // When the count does not move, r1 was never filled, so the room before the change serves for
    // both sides.
    const int* after = moves ? r1 : r0;
    // The loss in the real value (k 0) or space k - 1: the drop of the
    // machine's usable initiators and whether its last one went.
    auto drop_at = [&](int k, bool& gone) {
        // What a machine can give the class is the smaller of the class's room and the machine's
        // free initiators. If the room goes from 3 to 2 and the free ones from 2 to 0, it falls
        // from 2 to 0: a drop of 2, and the machine is gone for the class. A gain counts as a drop
        // of 0.
        const int was = min2(r0[k], k < n0 ? p0[k] : 0);
        const int now = min2(after[k], k < n1 ? p1[k] : 0);
        gone = was > 0 && now <= 0;
        return max2(was - now, 0);
    };
    ClassRec* c = class_rec;
    bool gone0;
    const int drop0 = drop_at(0, gone0);
    // One loss the same in the real value and every space is taken in one
    // change of the real value and spaces 0 .. last.
    int k = 1;
    // The loop stops at the first space that differs from the real value, so k reaches n only when
    // all agree. With last 2, drops of 1, 1, 1, 1 become one change, while 1, 1, 0, 1 stop at k 2.
    for (bool gone; k < n; ++k)
        if (drop_at(k, gone) != drop0 || gone != gone0) break;
    if (k == n) {
        if (gone0) c->num_node_avail.decreaseReal(1, last);
        if (drop0) c->num_init_avail.decreaseReal(drop0, last);
        return;
    }
    if (gone0) c->num_node_avail.decreaseReal(1, -1);
    if (drop0) c->num_init_avail.decreaseReal(drop0, -1);
    // The comparison above booked nothing, so the spaces start again from the first one.
    for (k = 1; k < n; ++k) {
        bool gone;
        const int drop = drop_at(k, gone);
        if (gone) c->num_node_avail.decreaseVirtual(1, k - 1, k - 1);
        if (drop) c->num_init_avail.decreaseVirtual(drop, k - 1, k - 1);
    }
}

void RunClassRec::decreaseVirtualResourcesByRequirements(const Vector<int>& m0, const Vector<int>& m1) {
    changeVirtual(m0, m1, true);
}

void RunClassRec::increaseVirtualResourcesByRequirements(const Vector<int>& m0, const Vector<int>& m1) {
    changeVirtual(m0, m1, false);
}

// Over the planning range: a charge (use) lowers the class's free machines
// where the machine's last usable initiator went and its free initiators by
// the drop; a release raises them where one came back, by the gain. A
// change of no amount is not made.
void RunClassRec::changeVirtual(const Vector<int>& m0, const Vector<int>& m1, bool use) {
    // The rows m0 and m1 begin at the current space here and hold no real value: with spaces 3 to
    // 5, index 1 is space 4.
    int first = virtual_spaces().currentSpace(), last = virtual_spaces().lastSpace();
    int n = last - first + 1;
    if (n < 1) return;
    SpaceValues r0(n), r1(n);
    // The room is read before the count changes, for a release as well as for a charge.
    for (int k = 0; k < n; ++k) r0[k] = max_count - count.getVirtual(first + k);
    if (count.getBoundedAmountRequirement() != 0) {
        // This one call changes the count for the planning range; the room after it is then read
        // space by space.
        if (use) count.decreaseVirtualResourcesByRequirements();
        else count.increaseVirtualResourcesByRequirements();
        for (int k = 0; k < n; ++k) r1[k] = max_count - count.getVirtual(first + k);
    } else {
        for (int k = 0; k < n; ++k) r1[k] = r0[k];
    }
    // The test comes after the change of the count, so a record without a class still keeps its
    // own count right.
    if (!class_rec) return;
    const int n0 = m0.size(), n1 = m1.size();
    for (int k = 0; k < n; ++k) {
        int was = min2(r0[k], at(m0, n0, k));
        int now = min2(r1[k], at(m1, n1, k));
        int s = first + k;
        if (use) {
            if (was > 0 && now <= 0) class_rec->num_node_avail.decreaseVirtual(1, s, s);
            if (int d = max2(was - now, 0)) class_rec->num_init_avail.decreaseVirtual(d, s, s);
        } else {
            // On a release where the room goes from 0 to 1 and the machine has 2 free initiators
            // before and after, the usable number goes from 0 to 1: the class gains one machine
            // and one initiator.
            if (was <= 0 && now > 0) class_rec->num_node_avail.increaseVirtual(1, s, s);
            if (int g = max2(now - was, 0)) class_rec->num_init_avail.increaseVirtual(g, s, s);
        }
    }
}

// Compares a stored record with a bare name, with the case of letters counting. The record's
// class_rec must not be null.
int runclass_name_compare(const void* stored, const void* name) {
    return strcmp(static_cast<const RunClassRec*>(stored)->class_rec->name.c_str(), static_cast<const char*>(name));
}
