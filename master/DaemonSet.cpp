// Which daemons run on this machine, and bringing the running set in line.
#include <cerrno>
#include <cstdlib>

#include "master/Master.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"

namespace {
// The result of several daemons: 1 while all are 1; a 0 stays unless a
// negative comes; a negative stays.
int combine(int so_far, int one) {
    // While everything so far is 1 the new result is taken as it is. Results 1, 0, 1 give 0;
    // results 1, 0, -1 give -1; results 1, -1, 1 stay at -1.
    if (so_far == 1) return one;
    if (so_far == 0 && one < 0) return one;
    return so_far;
}

// QRYHELPER_ENABLED holds exactly the number 1.
bool qryhelper_enabled() {
    const char* q = std::getenv("QRYHELPER_ENABLED");
    if (!q || !*q) return false;
    char* end = nullptr;
    // strtol reports an overflow through errno, so it is cleared first. Asking for the end of the
    // text rejects "1x" and "1 ", while " 1" and "01" still count as 1.
    errno = 0;
    long v = std::strtol(q, &end, 10);
    return errno == 0 && end && *end == '\0' && v == 1;
}
}  // namespace

// Fills one 0 or 1 per slot and starts nothing. All stanza pointers come from the one snapshot
// held in conf, so comparing them with here is a test for the same machine.
void Master::runnableDaemons(std::vector<int>& runnable) {
    static const char* const me = "void Master::runnableDaemons(SimpleVector<int>&)";
    runnable.assign(DAEMON_SLOTS, 0);
    ConfigRef conf = ZvConfig::current();
    const ZvStanza* here = conf->machine(local_host_);
    // Only the value 1 counts, so a machine marked 2, an alternate, is passed over. The result is
    // null when no machine has a 1.
    auto first_of = [&](const char* keyword) -> const ZvStanza* {
        for (const ZvStanza* m : conf->stanzas(STANZA_MACHINE))
            if (m->name() != "default" && m->get_int(keyword) == 1) return m;
        return nullptr;
    };
    auto cms = conf->central_managers();
    if (here && !cms.empty() && cms.front() == here) {
        runnable[CM_INDEX] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", me);
    }
    // Depends on the CM slot, so it has to be decided after it.
    if (runnable[CM_INDEX] && qryhelper_enabled()) {
        runnable[QRYHELPER_INDEX] = 1;
        dprintfx(D_FULLDEBUG, "%s - Qryhelper_runs_here = true\n", me);
    }
    // The test of here matters: with no stanza for this machine and no machine marked 1, both
    // sides would be null and compare equal.
    if (here && first_of("resource_manager") == here) {
        runnable[RESMGR_INDEX] = 1;
        dprintfx(D_FULLDEBUG, "%s - RESD_runs_here = true\n", me);
    }
    // A machine without a stanza of its own takes the default stanza's flags.
    const ZvStanza* flags = here ? here : conf->stanza_or_default(local_host_, STANZA_MACHINE);
    runnable[STARTD_INDEX] = flags && flags->get_bool("startd_runs_here") ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", me, runnable[STARTD_INDEX] == 1 ? "true" : "false");
    runnable[SCHEDD_INDEX] = flags && flags->get_bool("schedd_runs_here") ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", me, runnable[SCHEDD_INDEX] == 1 ? "true" : "false");
    runnable[KBDD_INDEX] = conf->cluster().get_bool("KBDD_RUNS_HERE") ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", me, runnable[KBDD_INDEX] == 1 ? "true" : "false");
    // The region manager runs on the first region manager of this machine's
    // region.
    const std::vector<string> regmgrs = here ? region_managers(*conf, here->get_string("region")) : std::vector<string>();
    // The list is empty when this machine has no stanza, so a null here never reaches the
    // comparison.
    runnable[REGMGR_INDEX] = !regmgrs.empty() && conf->machine(regmgrs.front()) == here ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - RegMgr_runs_here = %s\n", me, runnable[REGMGR_INDEX] == 1 ? "true" : "false");
}

std::vector<string> region_managers(const ZvConfig& conf, const string& region) {
    std::vector<string> primary, alternates;
    // Without this return, an empty region would match every machine whose own region is empty.
    if (region.empty()) return primary;
    for (const ZvStanza* m : conf.stanzas(STANZA_MACHINE)) {
        if (m->name() == "default" || m->get_string("region") != region) continue;
        const int role = m->get_int("region_manager");
        if (role == 1) primary.push_back(m->name());
        else if (role == 2) alternates.push_back(m->name());
    }
    primary.insert(primary.end(), alternates.begin(), alternates.end());
    return primary;
}

int Master::validateRunnableDaemons(std::vector<int>& runnable) {
    runnableDaemons(runnable);
    int result = 1;
    for (int i = 0; i < DAEMON_SLOTS; i++) {
        if (runnable[i] != 1) continue;
        // A throwaway object is validated, so the values of a running daemon are not touched and
        // no thread starts. The Ref drops it at the end of each pass.
        auto d = Ref<DaemonProcess>(DaemonProcess::allocateDaemonProcess(i), "Master::validateRunnableDaemons");
        result = combine(result, d->validate());
    }
    return result;
}

// Compares each slot with its wanted flag under the write lock: both set means reconfigure, only
// the slot means stop, only the flag means start. Only a failed start can lower the result.
int Master::startStopReconfig(std::vector<int>& runnable, std::vector<DaemonProcess*>& stopped) {
    static const char* const me = "Master::startStopReconfig";
    int result = 1;
    WriteGuard g(daemon_list_lock, me, "daemon_list_lock");
    for (int i = 0; i < DAEMON_SLOTS; i++) {
        DaemonProcess*& slot = daemons[i];
        int one = 1;
        if (slot && runnable[i]) {
            // A running daemon whose new values are unusable keeps running
            // on its old ones; the master goes on.
            if (slot->validate() > 0) {
                slot->reconfigDaemon();
            } else {
                dprintfx(D_ALWAYS, "%s: %s cannot be run as now configured; the running daemon is kept.\n", me,
                         slot->params().daemon_name.c_str());
            }
        } else if (slot && !runnable[i]) {
            slot->terminateDaemon();
            // The slot's reference moves to the list with the pointer; the caller must wait for
            // the process and then release it.
            stopped.push_back(slot);
            slot = nullptr;
        } else if (!slot && runnable[i]) {
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
            // allocateDaemonProcess hands out no reference, so the slot's own is taken here,
            // before anything else uses the object.
            int n = d->get_ref(me);
            dprintfx(D_LOCK, "%s : %s reference count incremented to %d\n", me, "daemon", n);
            one = d->validate();
            if (one < 1) {
                d->rel_ref(me);
            } else {
                slot = d;
                d->startDaemonThread();
            }
        }
        result = combine(result, one);
    }
    return result;
}

// The read lock spans the check and the starts, so shutting_down_ cannot be set under the write
// lock in between. During a shutdown nothing changes and rc stays 1.
void Master::moveDaemons() {
    std::vector<DaemonProcess*> stopped;
    int rc = 1;
    {
        ReadGuard s(shutting_down_lock, "Master::moveDaemons", "shutting_down_lock");
        if (!shutting_down_) {
            std::vector<int> runnable;
            runnableDaemons(runnable);
            rc = startStopReconfig(runnable, stopped);
        }
    }
    // The waits come after both locks are released, so a slow daemon does not block users of the
    // list. All were asked to stop before the first wait, so they end side by side.
    for (DaemonProcess* d : stopped) {
        if (!d->wait_end(std::chrono::milliseconds(daemon_stop_grace_ms.load()))) {
            d->kill_hard();
            d->wait_end(std::chrono::milliseconds(-1));
        }
        // The name is copied first because rel_ref may free the daemon.
        const string name = d->params().daemon_name;
        int n = d->rel_ref("Master::moveDaemons");
        dprintfx(D_LOCK, "%s : %s reference count decremented to %d\n", "Master::moveDaemons", name.c_str(), n);
    }
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
        sigShutdown();
    } else if (rc == 0) {
        dprintfx(D_ALWAYS, "Zorvane will be not be terminated.\n");
    }
}
