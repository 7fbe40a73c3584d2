// A job: its identity, owner, dates and steps.
//
// Every job a process makes or decodes comes from Job::_allocFcn (the
// central manager installs its own cmJob).
#pragma once

#include <cstdint>

#include "util/ContextList.h"
#include <vector>
#include "zvapi/core/PooledSemaphore.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/LockRanks.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/net/FieldTable.h"

class Job;

// The steps of a job, in job order, with their own lock ("Step list lock").
// Each step it holds is linked to the list's job. The list holds no
// reference: a step nobody else holds dies with the list, a step that
// dies first leaves the list.
class StepList : public ContextList<Step> {
public:
    enum { SEQUENTIAL = 0, INDEPENDENT = 1 };

    StepList() {
        deleteFlag = 1;
        referenceFlag = false;
    }
    int sub_type() const override { return KIND_STEPLIST; }
    int encode(ZvStream& s) override;
    int decode(ZV_Specification spec, ZvStream& s) override;
    Element* fetch(ZV_Specification spec) override;
    int insert(ZV_Specification spec, Element* e) override;

    // Sets the list up for a new job: its order kind from the steps'
    // dependencies (independent when none has one). Returns the order.
    virtual int initialize();
    void setJob(Job* j) { job_ = j; }
    Job* job() const { return job_; }

    Step* first() const;
    Step* next(cursor_t& c) const { return list().next(c); }
    int stepCount() const { return count(); }
    // Appends a step and links it to the job.
    void addStep(Step* s);
    // Takes a step out and unlinks it; 0 when it is not in the list.
    int removeStep(Step* s);

    void actionOnInsert(Step* s) override;
    void actionOnDelete(Step* s) override;

    int orderKind = INDEPENDENT;
    [[no_unique_address]] PooledSemaphore<lockrank::JobStepList> lock;  // the job's "Step list lock"

private:
    Job* job_ = nullptr;
};

// The multi-cluster part of a job (present only for jobs that name
// clusters).
class ClusterInfo : public Routed<ClusterInfo> {
public:
    using DirectDecoding = ClusterInfo;  // FieldTable.h
    ClusterInfo() = default;
    int sub_type() const override { return KIND_CLUSTERINFO; }
    static const FieldTable<ClusterInfo>& fields();

    string schedulingCluster;
    string submittingCluster;
    string sendingCluster;
    string requestedCluster;
    std::vector<string> scheddHistory;
    std::vector<string> outboundSchedds;
    string submittingUser;
    // The job came from another cluster (its schedd relays it).
    int remoteJob = 0;

protected:
    const char* ref_kind() const override { return "CLUSTERINFO"; }
};

class Job : public Routed<Job> {
public:
    using DirectDecoding = Job;  // FieldTable.h
    typedef Job* (*AllocFcn)();
    static AllocFcn _allocFcn;
    static Job* allocate();

    enum { BATCH = 0, INTERACTIVE = 1 };  // jobType

    Job();
    ~Job() override;
    int sub_type() const override { return KIND_JOB; }
    static const FieldTable<Job>& fields();
    int verify_content() override;

    // The job's name: "<schedd host>.<number>" unless the schedd gave one.
    const string& name() const { return name_; }
    void setName(const string& n) { name_ = n; }
    const string& id() const { return name_; }

    Credential* credential() const { return credential_.get(); }
    void credential(Credential* c) { credential_ = Ref<Credential>(c, "Job::credential"); }
    ClusterInfo* clusterInfo() const { return clusterInfo_.get(); }
    void clusterInfo(ClusterInfo* c) { clusterInfo_ = Ref<ClusterInfo>(c, "Job::clusterInfo"); }

    StepList& steps() { return steps_; }
    Step* firstStep() const { return steps_.first(); }
    int stepCount() const { return steps_.count(); }

    // The job's coscheduled steps in job order (steps whose variables carry
    // the coschedule flag); the cursor is the caller's.
    Step* getFirstCoscheduleStep(UiList<Step>::cursor_t& c);
    Step* getNextCoscheduleStep(UiList<Step>::cursor_t& c);

    // The job's lock (write for changes, read for encoding), traced as the
    // caller asks.
    Semaphore& jobLock() { return jobLock_; }

    Element* key() override { return Element::allocate_string(name_); }
    int matches(Element* key) override;
    static constexpr bool matchesByKey = true;

    int number = 0;
    LeanString jobName;  // the job_name keyword, "" when not given
    string scheddHost;
    string submitHost;
    int64_t queueDate = 0;
    int64_t completionDate = 0;
    int jobType = BATCH;
    int queueKey = 0;
    unsigned jobFlags = 0;
    LeanString jobCommandFile;  // the job command file's text

protected:
    const char* ref_kind() const override { return "JOB"; }
    string ref_id() const override;

private:
    string name_;
    Ref<Credential> credential_;
    Ref<ClusterInfo> clusterInfo_;
    StepList steps_;
    Semaphore jobLock_{lockrank::Job};
};
