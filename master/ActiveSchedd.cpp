#include "master/ActiveSchedd.h"

#include "master/Failover.h"
#include "master/Master.h"
#include "master/MasterDriver.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/ZvStream.h"

namespace {
constexpr int kFirstPeriod = 5000;
constexpr int kLongestPeriod = 600000;
// More names than a cluster has machines is a faulty reply.
constexpr size_t kMostSchedds = 1 << 16;
}  // namespace

int ScheddHostTimer::next_period(int period_ms) {
    if (period_ms > kLongestPeriod - 1) return period_ms;
    return period_ms * 2 < kLongestPeriod ? period_ms * 2 : kLongestPeriod;
}

void ScheddHostTimer::IntervalAction() {
    if (Master* m = Master::theMaster) m->queueResourceManager(new GetActiveScheddsOutboundTransaction(owner_));
    const int p = interval();
    if (p > 0) update_interval(next_period(p));
}

ActiveSchedds::ActiveSchedds() {
    public_ = [](const string& name) {
        const ZvStanza* st = ZvConfig::current()->machine(name);
        return st && st->get_bool("schedd_host");
    };
}

void ActiveSchedds::setActiveSchedds(const std::vector<string>& machines) {
    static const char* const me = "Master::setActiveSchedds";
    dprintfx(D_LOCK, "%s: Attempting to lock active schedd list for write, value = %d\n", me, 0);
    WriteGuard g(active_schedd_lock, me, "active_schedd_lock");
    dprintfx(D_LOCK, "%s: Got active schedd list write lock, value = %d\n", me, 0);
    active_schedd_list = machines;
    dprintfx(D_LOCK, "%s: Releasing lock on active schedd list, value = %d\n", me, 0);
}

std::vector<string> ActiveSchedds::list() const {
    ReadGuard g(active_schedd_lock, "ActiveSchedds::list", "active_schedd_lock");
    return active_schedd_list;
}

std::vector<string> ActiveSchedds::getActivePublicSchedds() {
    static const char* const me = "Master::getActivePublicSchedds";
    std::vector<string> out;
    dprintfx(D_LOCK, "%s: Attempting to lock active schedd list for read, value = %d\n", me, 0);
    // The rotor moves with every reply: the lock is taken for writing, so
    // that two replies never start at the same schedd.
    WriteGuard g(active_schedd_lock, me, "active_schedd_lock");
    const int n = static_cast<int>(active_schedd_list.size());
    schedd_rotor = schedd_rotor + 1 >= n ? 0 : schedd_rotor + 1;
    int found = -1;
    for (int k = 0; k < n && found < 0; k++) {
        int j = (schedd_rotor + k) % n;
        if (public_(active_schedd_list[j])) found = j;
    }
    if (found < 0) {
        schedd_rotor = -1;
    } else {
        schedd_rotor = found;
        for (int k = 0; k < n; k++) {
            const string& name = active_schedd_list[(found + k) % n];
            if (public_(name)) out.push_back(name);
        }
    }
    dprintfx(D_LOCK, "%s: Releasing lock on active schedd list, value = %d\n", me, 0);
    return out;
}

void GetActiveScheddsOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
        status = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
    s.decode();
    std::vector<string> machines;
    // The answer's record begins.
    bool failed = !s.skiprecord();
    while (!failed) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            failed = true;
            break;
        }
        if (e->type() == ELEM_INTEGER) {
            Element::free_decoded(e);
            break;
        }
        string name;
        if (e->get_string(name) && ZvConfig::current()->machine(name) && machines.size() < kMostSchedds)
            machines.push_back(name);
        Element::free_decoded(e);
    }
    if (failed) {
        dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
        status = 0;
        return;
    }
    s.skiprecord();
    if (!machines.empty()) {
        dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n", static_cast<int>(machines.size()));
        to_.setActiveSchedds(machines);
    }
}

int GetScheddListInboundTransaction::run(ZvStream& s, Machine* m, void* arg) {
    return master_run<GetScheddListInboundTransaction>(s, m, arg);
}

void GetScheddListInboundTransaction::do_command() {
    ZvStream& s = *stream;
    std::vector<string> names;
    if (Master* m = Master::theMaster) names = m->failover().schedds().getActivePublicSchedds();
    dprintfx(D_REQUEST, "@@@ GetScheddListTx\n");
    s.decode();
    s.skiprecord();
    s.encode();
    Element* e = Element::allocate_array(names);
    status = s.route(e) ? s.endofrecord(TRUE) : 0;
    e->deallocate();
}
