#include "cm/handlers/JobQuery.h"

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "util/BTreeManager.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/PayloadStream.h"
#include "zvapi/net/TransAction.h"

namespace jobquery {

namespace {

const char* const kCopy = "jobquery::select";

bool in_list(const Vector<string>& l, const string& v) {
    for (int i = 0; i < l.size(); i++)
        if (l[i] == v) return true;
    return false;
}

// Every step of the index with its job, each held, in index order.
void copy_index(BTreeManager<cmStep, char>& idx, Selection& out) {
    BTreeManager<cmStep, char>::PathVector path(0, 5);
    // Room is made before the lock is taken (fresh pages are slow to touch).
    size_t room = out.steps.size() + static_cast<size_t>(idx.count()) + 64;
    out.steps.reserve(room);
    out.jobs.reserve(room);
    out.held.reserve(room);
    std::vector<cmStep*> raw;
    raw.reserve(room);
    ReadGuard g(idx.lock(), kCopy, "global_steppath");
    // The walk touches only the index; the steps (cold in the cache for a
    // large queue) are then held in a second loop that fetches ahead.
    idx.do_scan(path, [&raw](cmStep* s, int, int) { raw.push_back(s); }, 0, 0);
    constexpr size_t AHEAD = 16;
    for (size_t i = 0; i < raw.size(); i++) {
        if (i + AHEAD < raw.size()) {
            const char* p = reinterpret_cast<const char*>(raw[i + AHEAD]);
            __builtin_prefetch(p, 1);
            __builtin_prefetch(p + 64, 0);
            __builtin_prefetch(p + 128, 0);
        }
        cmStep* s = raw[i];
        out.add(Ref<cmStep>(s, kCopy), job_of(*s));
    }
}

// The filters whose bits are set, read under the step's read lock.
bool passes(const QueryParms& q, cmStep& s, cmJob* job) {
    int fl = q.query_flags;
    ReadGuard g(s.stepLock(), kCopy);
    if ((fl & QueryParms::QUERY_HOST) && !in_list(q.hostlist, job->scheddHost)) return false;
    if (fl & QueryParms::QUERY_USER) {
        Credential* c = job->credential();
        if (!in_list(q.userlist, c ? c->uname : string())) return false;
    }
    if (fl & (QueryParms::QUERY_CLASS | QueryParms::QUERY_GROUP)) {
        static const string none;
        StepVars* v = s.hasStepVars() ? s.stepVars() : nullptr;
        if ((fl & QueryParms::QUERY_CLASS) && !in_list(q.classlist, v ? v->jobClass : none)) return false;
        if ((fl & QueryParms::QUERY_GROUP) && !in_list(q.grouplist, v ? v->group : none)) return false;
    }
    if ((fl & QueryParms::QUERY_RESERVATION) && !in_list(q.reservationlist, s.reservationId)) return false;
    if ((fl & QueryParms::QUERY_JX) && s.jobType != Step::NIMBREL) return false;
    return true;
}

void select_filter(const Source& src, const QueryParms& q, Selection& out) {
    Selection all;
    copy_index(*src.steps, all);
    for (size_t i = 0; i < all.steps.size(); i++)
        if (all.jobs[i] && passes(q, *all.steps[i], all.jobs[i])) out.add(all.steps[i], all.jobs[i]);
}

void select_top_dogs(const Source& src, Selection& out) {
    static const char* const me = "jobquery::select_top_dogs";
    Selection all;
    copy_index(*src.steps, all);
    for (size_t i = 0; i < all.steps.size(); i++) {
        Ref<cmStep>& s = all.steps[i];
        int mark;
        bool cosched;
        cmJob* job;
        {
            ReadGuard g(s->stepLock(), me);
            mark = s->topDogMark;
            cosched = s->hasStepVars() && s->stepVars()->coscheduled();
        }
        job = all.jobs[i];
        if (!mark) continue;
        std::vector<Ref<cmStep>> picked;
        if (cosched && job) {
            ReadGuard g(job->jobLock(), me, "Step list");
            UiList<Step>::cursor_t c = nullptr;
            for (Step* m = job->getFirstCoscheduleStep(c); m; m = job->getNextCoscheduleStep(c))
                picked.emplace_back(static_cast<cmStep*>(m), me);
        } else {
            picked.push_back(s);
        }
        for (Ref<cmStep>& p : picked) {
            int start = static_cast<int>(p->estimatedStartTime());
            int considered = static_cast<int>(p->consideredAt());
            int is_top;
            {
                ReadGuard g(p->stepLock(), me);
                is_top = p->topDogMark;
            }
            dprintfx(D_FULLDEBUG, "TD: QUERY_TOP_DOG: step %s: start time = %d, considered at %d, is_top_dog = %d\n",
                     p->id().c_str(), start, considered, is_top);
            out.add(p, all.jobs[i]);
        }
    }
    dprintfx(D_FULLDEBUG, "TD: QUERY_TOP_DOG: %d top dogs were found.\n", static_cast<int>(out.steps.size()));
}

void select_lists(const Source& src, const QueryParms& q, Selection& out) {
    static const char* const me = "jobquery::select_lists";
    if (q.joblist.size() > 0 && src.jobs) {
        for (int i = 0; i < q.joblist.size(); i++) {
            cmJob* j;
            {
                BTreeManager<cmJob, char>::PathVector path(0, 5);
                ReadGuard g(src.jobs->lock(), me, "jobpath");
                j = src.jobs->do_find(path, const_cast<char*>(q.joblist[i].c_str()));
            }
            if (!j) continue;
            Ref<cmJob> held = Ref<cmJob>::adopt(j, me);  // the selection holds it too
            ReadGuard g(j->jobLock(), me, "Step list");
            UiList<Step>::cursor_t c = nullptr;
            for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c))
                out.add(Ref<cmStep>(static_cast<cmStep*>(s), me), j);
        }
    }
    for (int i = 0; i < q.steplist.size(); i++) {
        BTreeManager<cmStep, char>::PathVector path(0, 5);
        Ref<cmStep> s;
        cmJob* j = nullptr;
        {
            ReadGuard g(src.steps->lock(), me, "global_steppath");
            s = Ref<cmStep>::adopt(src.steps->do_find(path, const_cast<char*>(q.steplist[i].c_str())), me);
            if (s) j = job_of(*s);
        }
        if (s) out.add(s, j);
    }
}

// The request whose answer is being encoded: lets through the selected
// steps of each job (every step for an all-jobs answer).
class StepRouteFilter : public TransAction {
public:
    explicit StepRouteFilter(const Selection& sel) : all_(sel.path == ALL_JOBS) {
        if (!all_)
            for (const Ref<cmStep>& s : sel.steps) picked_.insert(static_cast<const Context*>(s.get()));
    }
    void do_command() override {}
    int enableRouteOf(const Context& c) override { return all_ || picked_.count(&c) ? 1 : 0; }

private:
    bool all_;
    std::unordered_set<const Context*> picked_;
};

}  // namespace

Path path_of(const QueryParms& q) {
    if (q.query_flags & QueryParms::QUERY_ALL) return ALL_JOBS;
    if (q.query_flags & QueryParms::QUERY_TOP_DOG) return TOP_DOGS;
    if (q.joblist.size() > 0 || q.steplist.size() > 0) return LISTS;
    return FILTER;
}

const char* path_name(Path p) {
    switch (p) {
    case ALL_JOBS: return "all jobs";
    case TOP_DOGS: return "top dogs";
    case LISTS: return "job and step lists";
    default: return "filters";
    }
}

void select(const Source& src, const QueryParms& q, Selection& out) {
    out.path = path_of(q);
    out.clear();
    if (!src.steps) return;
    switch (out.path) {
    case ALL_JOBS: copy_index(*src.steps, out); break;
    case TOP_DOGS: select_top_dogs(src, out); break;
    case LISTS: select_lists(src, q, out); break;
    case FILTER: select_filter(src, q, out); break;
    }
}

std::vector<cmJob*> jobs_of(const Selection& sel) {
    std::vector<cmJob*> jobs;
    std::unordered_set<cmJob*> seen;
    seen.reserve(sel.steps.size());
    for (cmJob* j : sel.jobs)
        if (j && seen.insert(j).second) jobs.push_back(j);
    return jobs;
}

bool send_ending_integer(ZvStream& s, bool administrator) {
    IntegerElement v(administrator ? 1 : 0);
    bool sent = s.route(v);
    if (!sent) dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send ending integer indicator\n");
    if (s.endofrecord(TRUE)) return sent;
    dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send end of record\n");
    return false;
}

namespace {

// Encodes jobs[from, to) one by one into `out` (the bytes as they travel
// in the record, without marks), each step under its read lock (which its
// job's list takes); stops at the first that fails, whose index it answers
// (`to` when none failed), and keeps only the jobs before it.
size_t encode_jobs(const std::vector<cmJob*>& jobs, size_t from, size_t to, StepRouteFilter& filter,
                   unsigned route_flag, int peer_version, PayloadStream& out) {
    TransAction::Running running(&filter);
    out.setRouteFlag(route_flag);
    out.setPeerVersion(peer_version);
    for (size_t k = from; k < to; k++) {
        // Each job starts from a stream's own settings, as in a stream of its own.
        out.decodeMode = 1;
        out.locateOverride = 2;
        out.deleteOverride = 2;
        const size_t before = out.size();
        // Without the job's lock: it guards only the counts, which are not
        // routed, and each step is routed under its own read lock, which
        // comes before the job's.
        Element& e = *jobs[k];
        if (!out.route(e)) {
            out.truncate(before);
            return k;
        }
    }
    return to;
}

// One batch of jobs encoded by up to ENCODERS threads, each its own slice
// [ends[w-1], ends[w]) into parts[w]; stops[w] is where a slice stopped.
struct Batch {
    size_t begin = 0, end = 0;
    int workers = 0;
    std::vector<std::unique_ptr<PayloadStream>> parts;  // kept from batch to batch (their pages stay)
    std::vector<size_t> ends, stops;
};

void encode_batch(Batch& bt, size_t b, const std::vector<cmJob*>& jobs, StepRouteFilter& filter, unsigned route_flag,
                  int peer) {
    const size_t e = std::min(jobs.size(), b + static_cast<size_t>(BATCH_JOBS));
    bt.begin = b;
    bt.end = e;
    // Large batches are encoded by several threads, each its own slice.
    int workers = static_cast<int>(std::min<size_t>(ENCODERS, (e - b + 255) / 256));
    if (workers < 1) workers = 1;
    bt.workers = workers;
    const size_t per = (e - b + workers - 1) / workers;
    while (bt.parts.size() < static_cast<size_t>(workers)) bt.parts.push_back(std::make_unique<PayloadStream>(per * 4096));
    for (auto& p : bt.parts) p->truncate(0);
    bt.ends.assign(workers, 0);
    bt.stops.assign(workers, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++) {
        size_t from = std::min(e, b + w * per), to = std::min(e, from + per);
        bt.ends[w] = to;
        if (w == 0) continue;
        threads.emplace_back([&, w, from, to] {
            bt.stops[w] = encode_jobs(jobs, from, to, filter, route_flag, peer, *bt.parts[w]);
        });
    }
    bt.stops[0] = encode_jobs(jobs, b, bt.ends[0], filter, route_flag, peer, *bt.parts[0]);
    for (std::thread& t : threads) t.join();
}

}  // namespace

bool answer(ZvStream& s, const Selection& sel, unsigned route_flag, bool administrator, AnswerStats* stats) {
    std::vector<cmJob*> jobs = jobs_of(sel);
    StepRouteFilter filter(sel);
    s.encode();
    unsigned saved_flag = s.routeFlag();
    s.setRouteFlag(route_flag);
    const int peer = s.peerVersion();
    bool ok = true;
    int sent = 0;
    int64_t bytes = 0;
    // While a batch's slices are written in order (with no lock held), the
    // next batch is being encoded.
    Batch batches[2];
    if (!jobs.empty()) encode_batch(batches[0], 0, jobs, filter, route_flag, peer);
    for (size_t b = 0, i = 0; ok && b < jobs.size(); b += BATCH_JOBS, i ^= 1) {
        Batch& cur = batches[i];
        std::thread ahead;
        const size_t next = b + BATCH_JOBS;
        if (next < jobs.size())
            ahead = std::thread([&, next, i] { encode_batch(batches[i ^ 1], next, jobs, filter, route_flag, peer); });
        for (int w = 0; w < cur.workers && ok; w++) {
            PayloadStream& part = *cur.parts[w];
            if (part.size() > 0) {
                bytes += static_cast<int64_t>(part.size());
                if (!s.route_opaque(const_cast<char*>(part.data()), static_cast<unsigned>(part.size()))) {
                    dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send job %s\n", jobs[cur.stops[w] - 1]->name().c_str());
                    ok = false;
                    break;
                }
            }
            size_t done = cur.stops[w] - (w == 0 ? cur.begin : cur.ends[w - 1]);
            sent += static_cast<int>(done);
            if (cur.stops[w] < cur.ends[w]) {
                dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send job %s\n", jobs[cur.stops[w]]->name().c_str());
                ok = false;
            }
        }
        if (ahead.joinable()) ahead.join();
    }
    if (dprintf_flag_is_set(D_FULLDEBUG))
        for (int k = 0; k < sent; k++) dprintfx(D_FULLDEBUG, "zvq: send job %s\n", jobs[k]->name().c_str());
    if (sel.path == ALL_JOBS) dprintfx(D_ALWAYS, "zvq: All steps sent\n");
    s.setRouteFlag(saved_flag);
    bool ended = send_ending_integer(s, administrator);
    if (stats) {
        stats->jobs = sent;
        stats->bytes = bytes;
    }
    return ok && ended;
}

}  // namespace jobquery
