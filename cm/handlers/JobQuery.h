// The job query's selection and answer, shared by the central manager's
// QueryJobs and the query helper's answering handler: which steps a
// QueryParms selects from a step index, and the answer (each job once,
// with its selected steps, then the ending integer element and the end of
// the record).
//
// Nothing of a query changes a step. The indexes' locks are held only while
// the selected steps are copied (each with a reference); a job is encoded
// into memory, each step under its read lock, and the bytes reach
// the client's stream after every lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/String.h"

class cmJob;
class QueryParms;
class ZvStream;
template <class O, class K>
class BTreeManager;

namespace jobquery {

// Where a query finds its jobs and steps: the daemon's indexes, or the
// query helper's copy.
struct Source {
    BTreeManager<cmStep, char>* steps = nullptr;  // "global_steppath"
    BTreeManager<cmJob, char>* jobs = nullptr;    // "jobpath"
};

// The selection rule a query's flags choose, tested in this order.
enum Path { ALL_JOBS, TOP_DOGS, LISTS, FILTER };
Path path_of(const QueryParms& q);
const char* path_name(Path p);

struct Selection {
    Path path = FILTER;
    // The selected steps in selection order, each held; a step selected
    // twice is here twice. ALL_JOBS: every step of the index.
    std::vector<Ref<cmStep>> steps;
    // jobs[i] is the job of steps[i] (null for a step without one); every
    // such job is held in `held`, taken with the step, so that a refresh of
    // the query helper's copy cannot drop it under the answer.
    std::vector<cmJob*> jobs;
    std::vector<Ref<cmJob>> held;
    void add(const Ref<cmStep>& s, cmJob* j) {
        if (j && (held.empty() || held.back().get() != j)) held.emplace_back(j, "jobquery::Selection");
        steps.push_back(s);
        jobs.push_back(j);
    }
    void clear() {
        steps.clear();
        jobs.clear();
        held.clear();
    }
};

// Selects by the first rule that applies (ALL_JOBS, TOP_DOGS, LISTS,
// FILTER). Takes "global_steppath" (and "jobpath" for a job list) for read
// only while it copies.
void select(const Source& src, const QueryParms& q, Selection& out);

// The jobs of a selection, each once in the order of its first selected
// step (linear in the selection).
std::vector<cmJob*> jobs_of(const Selection& sel);

// The job of a step; null when it has none.
inline cmJob* job_of(cmStep& s) { return static_cast<cmJob*>(s.job()); }

struct AnswerStats {
    int jobs = 0;
    int64_t bytes = 0;  // bytes of the jobs written to the stream
};

// Jobs encoded (in memory, by up to ENCODERS threads) before their bytes
// are written, in order.
constexpr int BATCH_JOBS = 2048;
constexpr int ENCODERS = 4;

// Writes the answer on the encoding stream `s`: every job of the selection
// (all its steps for ALL_JOBS, else only the selected ones) with route flag
// `route_flag`, then the ending integer element (1 for an administrator)
// and the end of the record. False when the stream failed; the ending
// integer is still tried after a job that could not be sent ("Cannot send
// job %s").
bool answer(ZvStream& s, const Selection& sel, unsigned route_flag, bool administrator, AnswerStats* stats = nullptr);

// The ending integer element alone, then the end of the record.
bool send_ending_integer(ZvStream& s, bool administrator);

}  // namespace jobquery
