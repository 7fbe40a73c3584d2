#include "zvapi/model/api/ZvJobParms.h"

#include <cstdlib>

#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

void fill(Vector<string>& v, char** list) {
    v.clear();
    for (char** p = list; p && *p; ++p) v.insert(string(*p));
}

}  // namespace

int setZvCancelParms(ZvCancelParms* p, char** users, char** hosts, char** steps, char** jobs) {
    if (!p) return -1;
    fill(p->userlist, users);
    fill(p->hostlist, hosts);
    fill(p->steplist, steps);
    fill(p->joblist, jobs);
    return 0;
}

int setZvHoldParms(ZvHoldParms* p, int type, char** users, char** hosts, char** steps, char** jobs) {
    if (!p || type < ZvHoldParms::HOLD_USER || type > ZvHoldParms::HOLD_RELEASE) return -1;
    p->hold_type = type;
    fill(p->userlist, users);
    fill(p->hostlist, hosts);
    fill(p->steplist, steps);
    fill(p->joblist, jobs);
    return 0;
}

int setZvPrioParms(ZvPrioParms* p, int type, int value, char** steps, char** jobs) {
    if (!p || (type != ZvPrioParms::PRIO_ABSOLUTE && type != ZvPrioParms::PRIO_RELATIVE)) return -1;
    p->prio_type = type;
    p->prio_value = value;
    fill(p->steplist, steps);
    fill(p->joblist, jobs);
    return p->steplist.size() + p->joblist.size() > 0 ? 0 : -1;
}

int setZvFavorjobParms(ZvFavorjobParms* p, int type, char** steps, char** jobs) {
    if (!p || (type != FAVOR && type != UNFAVOR)) return -1;
    p->favor_type = type;
    fill(p->steplist, steps);
    fill(p->joblist, jobs);
    return p->steplist.size() + p->joblist.size() > 0 ? 0 : -1;
}

int setZvFavoruserParms(ZvFavoruserParms* p, int type, char** users) {
    if (!p || (type != FAVOR && type != UNFAVOR)) return -1;
    p->favor_type = type;
    fill(p->userlist, users);
    return p->userlist.size() > 0 ? 0 : -1;
}

int zv_preempt_jobs(int version, ZvError** err, ZV_PREEMPT_PARM** parms) {
    if (err) *err = nullptr;
    auto fail = [&](int rc, const string& text) {
        auto* e = new ZvError((text + "\n").c_str());
        if (err) *err = e;
        else delete e;
        return rc;
    };
    if (version != ZV_API_VERSION) return fail(-1, "The request interface version is not supported.");
    if (!parms || !parms[0]) return fail(-1, "No preempt parameters were given.");
    if (!ZvNetProcess::theConfig) return fail(-1, "The configuration could not be read.");
    const ZV_PREEMPT_PARM& r = *parms[0];

    auto p = Ref<ZvPreemptParms>::make("zv_preempt_jobs", 0);
    p->preempt_type = r.resume ? ZvPreemptParms::RESUME : ZvPreemptParms::PREEMPT;
    p->method = r.method < 0 ? PREEMPT_SUSPEND : r.method;
    fill(p->userlist, r.users);
    fill(p->hostlist, r.hosts);
    for (char** j = r.jobs; j && *j; ++j) {
        PROC_ID* id = ConvertToProcId(*j);
        if (!id) return fail(-1, string::format("\"%s\" is not a job or job step.", *j));
        string text = id->step < 0 ? string::format("%s.%d", id->host, id->job)
                                   : string::format("%s.%d.%d", id->host, id->job, id->step);
        (id->step < 0 ? p->joblist : p->steplist).insert(text);
        std::free(id->host);
    }

    ZvRequestCommand sender(string("zvpreempt"), 95);
    int rc = sender.sendTransaction(p.get(), ZV_CM, nullptr);
    if (rc == 1) return 0;
    if (rc == 0)
        return fail(-2, string::format("The central manager %s cannot be reached.",
                                       ZvRequestCommand::centralManager().c_str()));
    if (rc == -1) return fail(-1, "Only a Zorvane administrator may preempt or resume job steps.");
    return fail(rc, string::format("The central manager refused the request (%d).", sender.answer()));
}
