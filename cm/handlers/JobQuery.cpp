#include "cm/handlers/JobQuery.h"

#include <string>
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
    ReadGuard g(idx.lock(), kCopy, "global_steppath");
    out.steps.reserve(out.steps.size() + idx.tree().count());
    out.jobs.reserve(out.jobs.size() + idx.tree().count());
    idx.do_scan(path, [&out](cmStep* s, int, int) { out.add(Ref<cmStep>(s, kCopy), job_of(*s)); }, 0, 0);
}

// What the filters read of a step, copied under its read lock.
struct StepFacts {
    cmJob* job = nullptr;
    string schedd_host, owner, job_class, group, reservation;
    int job_type = 0;
};

StepFacts facts_of(cmStep& s) {
    StepFacts f;
    ReadGuard g(s.stepLock(), kCopy);
    f.job = static_cast<cmJob*>(s.job());
    if (f.job) {
        f.schedd_host = f.job->scheddHost;
        if (Credential* c = f.job->credential()) f.owner = c->uname;
    }
    if (s.hasStepVars()) {
        f.job_class = s.stepVars()->jobClass;
        f.group = s.stepVars()->group;
    }
    f.reservation = s.reservationId;
    f.job_type = s.jobType;
    return f;
}

bool passes(const QueryParms& q, const StepFacts& f) {
    int fl = q.query_flags;
    if ((fl & QueryParms::QUERY_HOST) && !in_list(q.hostlist, f.schedd_host)) return false;
    if ((fl & QueryParms::QUERY_USER) && !in_list(q.userlist, f.owner)) return false;
    if ((fl & QueryParms::QUERY_CLASS) && !in_list(q.classlist, f.job_class)) return false;
    if ((fl & QueryParms::QUERY_GROUP) && !in_list(q.grouplist, f.group)) return false;
    if ((fl & QueryParms::QUERY_RESERVATION) && !in_list(q.reservationlist, f.reservation)) return false;
    if ((fl & QueryParms::QUERY_JX) && f.job_type != Step::NIMBREL) return false;
    return true;
}

void select_filter(const Source& src, const QueryParms& q, Selection& out) {
    Selection all;
    copy_index(*src.steps, all);
    for (size_t i = 0; i < all.steps.size(); i++) {
        StepFacts f = facts_of(*all.steps[i]);
        if (f.job && passes(q, f)) out.add(all.steps[i], all.jobs[i]);
    }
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
        job = all.jobs[i].get();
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
            Ref<cmJob> held = Ref<cmJob>::adopt(j, me);
            ReadGuard g(j->jobLock(), me, "Step list");
            UiList<Step>::cursor_t c = nullptr;
            for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c))
                out.add(Ref<cmStep>(static_cast<cmStep*>(s), me), held);
        }
    }
    for (int i = 0; i < q.steplist.size(); i++) {
        BTreeManager<cmStep, char>::PathVector path(0, 5);
        Ref<cmStep> s;
        Ref<cmJob> j;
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
    for (const Ref<cmJob>& h : sel.jobs) {
        cmJob* j = h.get();
        if (j && seen.insert(j).second) jobs.push_back(j);
    }
    return jobs;
}

Ref<cmJob> job_of(cmStep& s) { return Ref<cmJob>(static_cast<cmJob*>(s.job()), "jobquery::job_of"); }

bool send_ending_integer(ZvStream& s, bool administrator) {
    IntegerElement v(administrator ? 1 : 0);
    bool sent = s.route(v);
    if (!sent) dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send ending integer indicator\n");
    if (s.endofrecord(TRUE)) return sent;
    dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send end of record\n");
    return false;
}

bool answer(ZvStream& s, const Selection& sel, unsigned route_flag, bool administrator, AnswerStats* stats) {
    static const char* const me = "jobquery::answer";
    std::vector<cmJob*> jobs = jobs_of(sel);
    StepRouteFilter filter(sel);
    s.encode();
    unsigned saved_flag = s.routeFlag();
    s.setRouteFlag(route_flag);
    bool ok = true;
    int sent = 0;
    int64_t bytes = 0;
    auto buffer = std::make_unique<NetRecordStream>(XDR_ENCODE);
    auto start_buffer = [&] {
        buffer = std::make_unique<NetRecordStream>(XDR_ENCODE);
        buffer->setRouteFlag(route_flag);
        buffer->setPeerVersion(s.peerVersion());
    };
    // Writes what is collected; no lock is held here.
    auto flush = [&]() -> bool {
        if (!buffer->endofrecord(TRUE)) return false;
        std::string payload = buffer->memory_payload();
        start_buffer();
        if (payload.empty()) return true;
        bytes += static_cast<int64_t>(payload.size());
        return s.route_opaque(payload.data(), static_cast<unsigned>(payload.size())) != 0;
    };
    start_buffer();
    for (cmJob* j : jobs) {
        int routed;
        {
            TransAction::Running running(&filter);
            ReadGuard g(j->jobLock(), me, "Step list");
            Element& e = *j;
            routed = buffer->route(e);
        }
        if (!routed) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send job %s\n", j->name().c_str());
            ok = false;
            break;
        }
        dprintfx(D_FULLDEBUG, "zvq: send job %s\n", j->name().c_str());
        sent++;
        if (static_cast<int64_t>(buffer->memory_bytes().size()) >= FLUSH_BYTES && !flush()) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send job %s\n", j->name().c_str());
            ok = false;
            break;
        }
    }
    if (ok && !flush()) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot send job %s\n", jobs.empty() ? "" : jobs.back()->name().c_str());
        ok = false;
    }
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
