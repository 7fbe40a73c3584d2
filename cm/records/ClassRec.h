// Class records: the limits and counters of a job class, its START_CLASS
// and PREEMPT_CLASS rules and its two indexes of waiting steps; and the
// run-class record of one class on one machine.
#pragma once

#include <cstdint>

#include "cm/records/StepIndex.h"
#include "util/ResourceAmount.h"
#include "util/UiList.h"
#include "util/Vector.h"
#include "zvapi/core/String.h"

class ClassRec;
class cmStep;
class StepScanner;

// A class's START_CLASS rule as read from the cluster configuration.
class StartClassRec {
public:
    StartClassRec() : counts(0, 5) {}
    ~StartClassRec();
    StartClassRec(const StartClassRec&) = delete;
    StartClassRec& operator=(const StartClassRec&) = delete;

    UiList<string> class_names;           // owned copies, "allclasses" for all
    UiList<ClassRec> classes;             // same order, none for "allclasses" or unknown
    Vector<int> counts;                   // same order
    UiList<string> excluded_class_names;  // owned copies
};

// A class's PREEMPT_CLASS rule: the classes it may preempt, with the rule
// (0 ALL, 1 ENOUGH) and the method of each entry, "data_stage" entries left
// out.
class PreemptClassRec {
public:
    PreemptClassRec() : rules(0, 5), methods(0, 5), entry_indexes(0, 5) {}
    ~PreemptClassRec();
    PreemptClassRec(const PreemptClassRec&) = delete;
    PreemptClassRec& operator=(const PreemptClassRec&) = delete;

    // The entry that a victim's class matches ("allclasses" matches any),
    // -1 when none. An entry whose class record was not made yet is
    // matched by name.
    int match(ClassRec* victim_class);
    int count() const { return class_names.count(); }

    UiList<string> class_names;  // owned copies
    UiList<ClassRec> classes;    // none for "allclasses" (and until made)
    Vector<int> rules;
    Vector<int> methods;
    Vector<int> entry_indexes;   // position of each kept entry in the configured rule
};

class ClassRec {
public:
    // RESTAMP: reconfig changed the class so that its queued steps get a
    // fresh look (rescan_class), which takes their locks: it is run after
    // the class index's lock is released.
    enum : uint32_t { STANZA_FLAG = 0x1, RESCAN = 0x2, RESTAMP = 0x4 };

    explicit ClassRec(const char* class_name);
    ~ClassRec();
    ClassRec(const ClassRec&) = delete;
    ClassRec& operator=(const ClassRec&) = delete;

    // (Re)reads the class's START_CLASS rule; class names are looked up in
    // the class index without its lock (the caller holds it).
    void readStartClass();
    // (Re)reads the class's PREEMPT_CLASS rule; entries whose rule or
    // method code is not defined are refused. Classes the rule names that
    // have no record yet are made by makePreemptClasses.
    void readPreemptClass();
    // Makes and files the records of the classes the preempt rules name
    // that are not known yet, and links them into the rules; run after the
    // class index's scan (the caller holds its lock), never during one.
    static void makePreemptClasses();
    // Marks the class and every queued step for a fresh look, under each
    // step's lock (never under the class index's lock).
    void rescan_class();
    bool stanza_flag() const { return class_flags & STANZA_FLAG; }
    bool rescan() const { return class_flags & RESCAN; }

    // Visitors of the class index's scan.
    static void reconfig(ClassRec* rec, void* a, void* b);
    static void scan(ClassRec* rec, Vector<cmStep*>* steps, StepScanner* scanner);
    static void set_scan_off(ClassRec* rec, void* a, void* b);

    string name;
    uint32_t class_flags = 0;
    int is_data_stage = 0;
    // Node 0 of the class's steps needs a master_node_exclusive machine.
    bool master_node_requirement = false;
    // The class stanza's fastpath-class and provision-job-class marks.
    bool fastpath_class = false;
    bool provision_job_class = false;
    ResourceAmount<int> steps_running;    // in use
    ResourceAmount<int> num_node_avail;   // available
    ResourceAmount<int> num_init_avail;   // available
    ResourceAmount<int> cur_total_tasks;  // in use
    int preempt_mark = 0;            // preempted-by position
    int domain = 0;                  // the machine domain (scheduler start-up)
    int maxjobs = -1;
    int max_top_dogs = -1;
    int cur_top_dogs = 0;
    int max_total_tasks = -1;
    PreemptClassRec* preempt_class = nullptr;  // owned
    StartClassRec* start_class = nullptr;      // owned
    StepIndex queued_steps;          // the "class queue"
    StepIndex not_queued_steps;      // the "class not queued queue"
    // On the main cluster of a scale-across setup: the class's start limit
    // (negative: none) and its running steps there.
    int start_limit = -1;
    ResourceAmount<int> start_running{AMOUNT_IN_USE};
};

// One class on one machine.
class RunClassRec {
public:
    enum : uint32_t { RESCAN = 0x2 };

    explicit RunClassRec(ClassRec* cls);
    RunClassRec(const RunClassRec&) = delete;
    RunClassRec& operator=(const RunClassRec&) = delete;

    // The machine's free initiators of the class's kind before (m0) and
    // after (m1) its own change: real value first, then spaces 0..last.
    void decreaseRealResourcesByRequirements(const Vector<int>& m0, const Vector<int>& m1);
    // The same with the rows' values in place (n0 and n1 of them; a space
    // past a row's end has no free initiator).
    void decreaseRealResourcesByRequirements(const int* m0, int n0, const int* m1, int n1);
    // One entry per space of the planning range (current .. last).
    void decreaseVirtualResourcesByRequirements(const Vector<int>& m0, const Vector<int>& m1);
    void increaseVirtualResourcesByRequirements(const Vector<int>& m0, const Vector<int>& m1);
    // Clears rescan, scan_stamp and defer_time.
    void clearScan() {
        flags &= ~RESCAN;
        scan_stamp = 0;
        defer_time = 0;
    }

    ClassRec* class_rec = nullptr;
    int max_count = 0;
    int free_count = 0;
    int hold_count = 0;
    ResourceAmount<int> count; // in use
    uint32_t flags = 0;
    double scan_stamp = 0;
    time_t defer_time = 0;

private:
    void changeVirtual(const Vector<int>& m0, const Vector<int>& m1, bool use);
};

// Orders a machine's run-class index: the record's class name against a
// class-name key.
int runclass_name_compare(const void* stored_runclass, const void* name);
