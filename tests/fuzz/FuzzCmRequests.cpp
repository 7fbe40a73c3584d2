#include <string>

#include <arpa/inet.h>
#include <cstring>

#include "FuzzTargets.h"
#include "cm/daemon/MachineMonitor.h"
#include "cm/handlers/NewJobs.h"
#include "cm/handlers/ScheddRequests.h"
#include "cm/daemon/cm.h"
#include "cm/machines/ScheddHooks.h"
#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/cmJob.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Protocol.h"

namespace zvfuzz {

namespace {

// The daemon object and the schedd machine the requests come from, made once.
struct CmFixture {
    cm* daemon = nullptr;
    cmMachine* schedd = nullptr;
};

CmFixture& fixture() {
    static CmFixture* f = [] {
        auto* x = new CmFixture;
        ConfigSource src;
        src.config_text = "NEGOTIATOR_INTERVAL = 60\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE =\n";
        src.admin_text = "schedd1: type = machine\nalice: type = user\nsmall: type = class\n";
        ConfigErrors errs;
        ZvConfig::load(src, &errs);
        x->daemon = new cm;
        machine_monitor::install(*x->daemon);
        Machine::setAllocator(&cmMachine::alloccmMachine);
        x->schedd = dynamic_cast<cmMachine*>(Machine::find_machine("schedd1", 1));
        x->schedd->cmInit("schedd1");
        x->schedd->setVersion(ZV_PROTOCOL_VERSION, ZV_PROTOCOL_VERSION);
        return x;
    }();
    return *f;
}

template <class T>
int run(NetRecordStream& s, cmMachine* m) {
    Ref<T> t(new T(s, m), "fuzz");
    while (!t->reExecute()) {
    }
    Thread::loseControl();
    return t->getStatus();
}

}  // namespace

// Byte 0 picks the request (7, 171, 19, 23, 22, 180, 24, or the schedd's
// answer to a send-all-jobs order 25 or 181) and bit 7 whether the schedd is
// up before it; the rest is the record as the daemon reads it from the schedd.
int fuzz_cmrequests(const uint8_t* data, size_t size) {
    quiet_log();
    if (size < 1) return 0;
    CmFixture& f = fixture();
    static const int requests[] = {7, 171, 19, 23, 22, 180, 24, SEND_ALL_JOBS, SEND_ALL_JOBS_REMOTE};
    const int request = requests[(data[0] & 0x7f) % (sizeof requests / sizeof requests[0])];
    std::string rec(4, '\0');
    uint32_t mark = htonl(0x80000000u | (uint32_t)(size - 1));
    std::memcpy(&rec[0], &mark, 4);
    rec.append(reinterpret_cast<const char*>(data + 1), size - 1);
    NetRecordStream s(rec.data(), (int)rec.size(), XDR_DECODE);
    s.skiprecord();
    s.setRouteFlag(request);

    cmMachine* m = f.schedd;
    {
        MachineLock l(m, "fuzz");
        if (data[0] & 0x80)
            m->flags |= cmMachine::schedd_up;
        else
            m->flags &= ~cmMachine::schedd_up;
    }
    switch (request) {
    case 7: run<JobNewCommand>(s, m); break;
    case 171: run<RecurringJobArrivedCommand>(s, m); break;
    case 19: run<ScheddInfoInboundTransaction>(s, m); break;
    case 23: run<ScheddInfoCommand>(s, m); break;
    case 22: case 180: run<ScheddResetCommand>(s, m); break;
    case 24: run<ScheddShutdownCommand>(s, m); break;
    default: schedd_hooks().receive_all_jobs(m, s, request); break;
    }
    // The jobs the report queued for the dispatch thread go with the input.
    cm& c = *f.daemon;
    for (int i = 0; i < c.new_jobs_list.size(); ++i) c.new_jobs_list[i]->rel_ref("fuzz");
    c.new_jobs_list.clear();
    return 0;
}

}  // namespace zvfuzz
