// What the records need of the daemon core and the subsystems above them:
// the daemon's indexes, its inactive queue, its start time and a few
// settings. The records never include those folders; the daemon installs its
// own services at start-up (install_record_services), and until then the
// records use RecordIndexes, which keeps indexes of its own.
#pragma once

#include <sys/time.h>

#include <concepts>
#include <ctime>

#include "cm/records/LockRanks.h"
#include "util/BTreeManager.h"
#include "util/Vector.h"
#include "zvapi/core/LeanString.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/TimeDelayQueue.h"

class ClassRec;
class cmJob;
class cmStep;
class cmMachine;

// A class record's index entry is not reference-counted; an absent name
// makes a new record.
template <>
struct BTreeMemberTraits<ClassRec> {
    static constexpr bool counted = false;
    static ClassRec* make(const char* name);
    static const char* type_name() { return "ClassRec"; }
};

// The queue of finished jobs: due at their inactiveDueTime (now plus the
// configured remove-completed delay when queued). The daemon core's own
// queue terminates a due job's steps (process).
class InactiveQueue : public TimeDelayQueue<cmJob> {
public:
    explicit InactiveQueue(int delay = 0);
    // Ordered by `order` (null: by due time).
    explicit InactiveQueue(CompareFn order, int delay = 0);
    void set_timestamp(cmJob* j) override;
    time_t get_timestamp(cmJob* j) override;
};

// Selects steps for a request's step scan (the request handlers' ScanSteps).
class StepScanner {
public:
    virtual ~StepScanner() = default;
    virtual int isSelected(cmStep* s) = 0;
};

// Offers a step to a scan: a selected step is appended to the vector with a
// reference of its own. A missing argument is a broken invariant.
void update_step_list(cmStep* step, Vector<cmStep*>* steps, StepScanner* scanner);

class RecordServices {
public:
    virtual ~RecordServices() = default;

    // When the daemon started (seconds), and now as microseconds since then.
    virtual time_t startTime() = 0;
    double microsSinceStart();

    virtual BTreeManager<ClassRec, char>& classPath() = 0;   // "classpath"
    virtual BTreeManager<cmJob, char>& jobPath() = 0;        // "jobpath", by job name
    virtual BTreeManager<cmStep, char>& stepPath() = 0;      // "global_steppath", by step id
    virtual BTreeManager<cmStep, char>& orphanPath() = 0;    // steps naming unknown reservations
    virtual InactiveQueue& inactiveQueue() = 0;

    // The fair-share switch (by default the cluster configuration's).
    virtual bool fairShareOn();
};

// The records' own indexes, used until the daemon installs its services
// (and a base the daemon may build on).
class RecordIndexes : public RecordServices {
public:
    RecordIndexes();
    ~RecordIndexes() override;
    time_t startTime() override { return start_; }
    void setStartTime(time_t t) { start_ = t; }
    BTreeManager<ClassRec, char>& classPath() override { return classPath_; }
    BTreeManager<cmJob, char>& jobPath() override { return jobPath_; }
    BTreeManager<cmStep, char>& stepPath() override { return stepPath_; }
    BTreeManager<cmStep, char>& orphanPath() override { return orphanPath_; }
    InactiveQueue& inactiveQueue() override { return inactive_; }

private:
    time_t start_ = 0;
    BTreeManager<ClassRec, char> classPath_;
    BTreeManager<cmJob, char> jobPath_;
    BTreeManager<cmStep, char> stepPath_;
    BTreeManager<cmStep, char> orphanPath_;
    InactiveQueue inactive_;
};

// The records' indexes by the names the daemon's subsystems use.
struct RecordPaths {
    explicit RecordPaths(RecordServices& r)
        : jobpath(r.jobPath()), global_steppath(r.stepPath()), classpath(r.classPath()), orphanpath(r.orphanPath()) {}
    BTreeManager<cmJob, char>& jobpath;             // every job by name
    BTreeManager<cmStep, char>& global_steppath;    // every step by id
    BTreeManager<ClassRec, char>& classpath;        // the class records
    BTreeManager<cmStep, char>& orphanpath;         // steps naming unknown reservations
};

// The services in force.
RecordServices& record_services();

// The step of an id in the global step path, held with `label` (empty when
// there is none). With `caller` the lookup's lock is traced under its name.
Ref<cmStep> find_step(const string& id, const char* label, const char* caller = nullptr);
template <class S>
    requires std::same_as<S, LeanString>
Ref<cmStep> find_step(const S& id, const char* label, const char* caller = nullptr) {
    return find_step(id.str(), label, caller);
}
// Installs the daemon's services (null: back to the records' own); the old
// ones stay the caller's.
void install_record_services(RecordServices* s);

// Orders of the indexes.
int class_name_compare(const void* stored_class, const void* name);
int job_name_compare(const void* stored_job, const void* name);
int step_id_compare(const void* stored_step, const void* id);
