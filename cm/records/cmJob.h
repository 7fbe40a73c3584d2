// The central manager's job: the platform's Job with the daemon's two step
// counts, its due time in the queue of finished jobs and a marks word. Every
// job the library makes in this daemon is a cmJob (cm::allocJob installed
// as Job::_allocFcn).
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "zvapi/model/job/Job.h"
#include "zvapi/net/NetStream.h"

class cmJob : public Job {
public:
    enum : uint32_t {
        MARK_DUPLICATE = 0x1,  // already in the job path when it arrived
        MARK_RESENT = 0x2,     // arrived in a schedd's full resend
    };

    cmJob();
    ~cmJob() override = default;

    // A step of the job entered the daemon: the job leaves the inactive
    // queue and both counts rise. The caller holds the job path's lock.
    void job_new();
    // A step completed; at no active step the job goes on the inactive
    // queue. Answers the active count.
    int job_completed();
    // A step was terminated; after the last one the job leaves the inactive
    // queue and the job path. Takes the job path's lock before the job's
    // own: the caller holds neither.
    void job_terminated();
    // Counts the job's filing as one more step in the daemon, so a step
    // terminated while its siblings are filed cannot take the job out of
    // the job path under them; given back by job_terminated (which drops
    // a job none of whose steps was filed).
    void hold_for_filing();

    // The job's coscheduled steps that are not finished, in job order.
    Step* getFirstCoscheduleStep(UiList<Step>::cursor_t& c);
    Step* getNextCoscheduleStep(UiList<Step>::cursor_t& c);

    // The job's encoding for a stream with `route_flag`, in a new buffer the
    // caller owns (free its dptr with free(), then delete it); null when it
    // cannot be encoded.
    datum* prepareMap(unsigned route_flag);

    struct timeval inactiveDueTime = {0, 0};
    int32_t stepsInDaemon = 0;
    int32_t activeSteps = 0;
    uint32_t jobMarks = 0;

private:
    void lock_counts(const char* op);
    void unlock_counts(const char* op);
};
