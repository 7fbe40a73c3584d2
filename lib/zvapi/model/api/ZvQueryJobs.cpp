/*
 * Asks a daemon for jobs and holds them, with their steps, by counted references until freeObjs.
 * setRequest gathers selections, getObjs picks host and port and runs an order, and the order's
 * do_command calls back into encodeRequest and readAnswer. The jobs are kept as raw pointers, so
 * each reference taken in readAnswer has to be given back in freeObjs, under the same label.
 */
#include "zvapi/model/api/ZvQueryJobs.h"

#include <mutex>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {

const char* const kJobLabel = "Job* ZvQueryJobs::getObjs(int, char*, int*, int*)";

// One query on its connection.
struct QueryJobsOrder : OutboundTransAction {
    // The request number is read once, here, so setRequestNumber has to be called before getObjs
    // to have an effect.
    QueryJobsOrder(ZvQueryJobs& q) : OutboundTransAction(q.requestNumber(), SOCKET_STREAM), query(q) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& st = *stream;
        st.encode();
        sent = query.encodeRequest(st) && st.endofrecord(TRUE);
        if (!sent) {
            status = 0;
            return;
        }
        st.decode();
        status = st.skiprecord() && query.readAnswer(st);
    }
    ZvQueryJobs& query;
    bool sent = false;
};

// The format must take a string and then an int, in that order, because both are always passed.
void note_error(const char* fmt, const char* a, int b) {
    ZvError* e = new ZvError();
    e->add(string::format(fmt, a, b).c_str());
    zv_set_last_error(e);
}

}  // namespace

ZvQueryJobs::ZvQueryJobs() : parms_(new QueryParms(0), "ZvQueryJobs::parms") {
    // The registrations are shared by the whole process, so the flag is static: further query
    // objects, on other threads too, skip them.
    static std::once_flag kinds;
    std::call_once(kinds, [] {
        register_job_model();
        register_machine_model_kinds();
        install_node_machine_list<ZvMachine>();
    });
    if (!ApiProcess::theApiProcess) ApiCommand::create(1);
}

// The vector holds plain pointers, so its own destructor would not give the references back.
ZvQueryJobs::~ZvQueryJobs() { freeObjs(); }

// Selections add up over calls: QUERY_USER and then QUERY_HOST gives 0x48 with both lists filled.
// A word with several flags puts the same texts into each flag's list. The cmd_type of the last
// accepted selection counts.
int ZvQueryJobs::setRequest(int flags, char** list, int, int cmd_type) {
    QueryParms& p = *parms_;
    if (flags == 0) {
        p.query_flags = 0;
        for (Vector<string>* v : {&p.userlist, &p.hostlist, &p.grouplist, &p.classlist, &p.steplist, &p.joblist,
                                  &p.reservationlist})
            v->clear();
        return 0;
    }
    const int known = QUERY_ALL | QUERY_JOBID | QUERY_STEPID | QUERY_USER | QUERY_GROUP | QUERY_CLASS | QUERY_HOST |
                      QUERY_RESERVATION_ID | QUERY_WHY_NOT;
    if ((flags & known) == 0) return -1;
    // Unknown bits are dropped as long as one known bit is present: 0x2002 is stored as 0x2.
    p.query_flags |= flags & known;
    p.cmd_type = cmd_type;
    auto add = [list](Vector<string>& v) {
        for (char** w = list; w && *w; ++w) v.insert(string(*w));
    };
    if (flags & QUERY_JOBID) add(p.joblist);
    if (flags & QUERY_STEPID) add(p.steplist);
    if (flags & QUERY_USER) add(p.userlist);
    if (flags & QUERY_GROUP) add(p.grouplist);
    if (flags & QUERY_CLASS) add(p.classlist);
    if (flags & QUERY_HOST) add(p.hostlist);
    if (flags & QUERY_RESERVATION_ID) add(p.reservationlist);
    return 0;
}

int ZvQueryJobs::daemonPort(int daemon) {
    // A code other than DAEMON_CM and DAEMON_SCHEDD gets the startd port.
    const char* key = daemon == DAEMON_CM       ? "NEGOTIATOR_STREAM_PORT"
                      : daemon == DAEMON_SCHEDD ? "SCHEDD_STREAM_PORT"
                                                : "STARTD_STREAM_PORT";
    return static_cast<int>(ZvConfig::current()->cluster().get_int(key));
}

int ZvQueryJobs::encodeRequest(ZvStream& s) { return s.route(static_cast<Element&>(*parms_)); }

int ZvQueryJobs::readAnswer(ZvStream& s) {
    freeObjs();
    for (;;) {
        int t = 0;
        if (!s.route(t)) return 0;
        // Each round starts with one integer. It either opens a context element, whose kind and
        // body follow, or belongs to the ending and finishes the loop.
        if (t == ELEM_CONTEXT) {
            int f = 0;
            if (!s.route(f)) return 0;
            Context* c = Context::allocate_context(f);
            if (!c) return 0;
            if (!c->route_body(s)) {
                // Nobody has taken a reference yet, so the half-read context must be disposed of
                // here.
                c->free_if_unheld();
                return 0;
            }
            if (f == KIND_JOB) {
                Job* j = static_cast<Job*>(c);
                j->get_ref(kJobLabel);
                // The steps live as long as the answer, whoever else takes
                // and gives back references on them.
                StepList::cursor_t sc = nullptr;
                while (Step* st = j->steps().next(sc)) st->get_ref(kJobLabel);
                jobs_.push_back(j);
            } else {
                // Contexts of other kinds still had to be read in full to bring the stream to the
                // next element; they are not kept.
                c->free_if_unheld();
            }
            continue;
        }
        if (t == ELEM_INTEGER) {
            int f = 0, v = 0;
            if (!s.route(f) || f != ELEM_FORM_SCALAR || !s.route(v)) return 0;
            admin_ = v;
        } else {
            // For a plain ending the integer just read is itself the value; nothing more follows
            // to be read.
            admin_ = t;
        }
        return 1;
    }
}

Job* ZvQueryJobs::getObjs(int daemon, const char* host, int* count, int* status) {
    freeObjs();
    if (count) *count = 0;
    auto fail = [&](int st) -> Job* {
        if (status) *status = st;
        return nullptr;
    };
    if (parms_->query_flags == 0) return fail(STATUS_BAD_REQUEST);
    string target = host ? string(host) : string();
    if (target.empty()) target = daemon == DAEMON_CM ? ApiCommand::firstCentralManager() : string(zv_local_hostname());
    if (target.empty()) {
        // The zero precisions consume both arguments and print nothing, "%.0d" because the value
        // is 0. This fits a message without values to note_error's fixed arguments.
        note_error("No central manager is configured.%.0s%.0d\n", "", 0);
        return fail(STATUS_NO_DAEMON);
    }
    QueryJobsOrder order(*this);
    const int port = daemonPort(daemon);
    int ok = ZvNetProcess::executeOrder(order, target.c_str(), port);
    if (!order.sent) {
        note_error("Cannot send the job query to %s port %d.\n", target.c_str(), port);
        return fail(STATUS_NO_DAEMON);
    }
    // A broken answer is an error only if it gave no job. If it breaks off after two jobs, the
    // caller gets the first one, a count of 2 and STATUS_OK.
    if (!ok && jobs_.empty()) {
        note_error("The job query's answer from %s port %d could not be read.\n", target.c_str(), port);
        return fail(STATUS_BROKEN_ANSWER);
    }
    if (jobs_.empty()) return fail(STATUS_NO_OBJECTS);
    if (count) *count = static_cast<int>(jobs_.size());
    if (status) *status = STATUS_OK;
    // Index 0 is returned here, so nextObj continues with the second job.
    next_ = 1;
    return jobs_.front();
}

Job* ZvQueryJobs::nextObj() {
    if (next_ >= jobs_.size()) return nullptr;
    return jobs_[next_++];
}

void ZvQueryJobs::freeObjs() {
    for (Job* j : jobs_) {
        // The steps are collected first, so that no reference is given back while the cursor is
        // walking the list.
        std::vector<Step*> steps;
        StepList::cursor_t sc = nullptr;
        while (Step* st = j->steps().next(sc)) steps.push_back(st);
        for (Step* st : steps) st->rel_ref(kJobLabel);
        // Released last, since this may be the final reference and the step list is reached
        // through the job.
        j->rel_ref(kJobLabel);
    }
    jobs_.clear();
    next_ = 0;
}
