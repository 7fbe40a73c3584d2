// The daemon object's configuration hook, its reconfiguration and SIGHUP.
#include "cm/daemon/StagingService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/daemon/Reconfigure.h"
#include "cm/daemon/cm.h"
#include "cm/records/FairShareTable.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/model/policy/FairShare.h"

int cm::config() {
    static const char* const me = "virtual void cm::config()";
    if (!ZvConfig::loaded()) {
        string file = ZvConfig::default_config_file();
        if (!ZvConfig::load_default()) {
            dprintfx(D_ALWAYS, "%s: The configuration %s cannot be used; the central manager does not start.\n",
                     myName(), file.c_str());
            return -1;
        }
    }
    init_printer();
    WriteGuard c(config_lock, me);
    {
        WriteGuard sp(machines.serverpath_lock, me);
        UpdateQueuesLock uq(me);
        init_params();
        cmFairShare::reconfigure("cm::config");
    }
    Terse = 1;
    Silent = 1;
    Reconfiguration::take_machine_settings(me);
    {
        UpdateQueuesLock uq(me);
        Reconfiguration::fill_cloud_list(me);
    }
    write_banner();
    config_done_ = true;
    return 0;
}

void cm::reconfig() {
    static const char* const me = "void cm::reconfig()";
    WriteGuard c(config_lock, me);
    WriteGuard sp(machines.serverpath_lock, me);
    UpdateQueuesLock uq(me);
    if (FairShare::isOn() && fair_share_table) fair_share_table->update_ALL(me);

    // What the new configuration is compared with.
    ConfigRef before = ZvConfig::current();
    ScaleAcrossRole old_role = scale_across_role(*before);
    int old_dstg = dstg_mode(*before);
    Reconfiguration r(queues, paths.classpath);
    r.remember_machines();

    dprintfx(D_ALWAYS, "Re reading config file\n");
    ConfigErrors errs;
    if (!ZvConfig::reread(&errs, [&r](const ZvConfig& c, ConfigErrors& e) { return r.check_records(c, e); })) {
        dprintfx(D_ALWAYS, "cm::reconfig: the configuration has %d error(s) and is refused; the configuration in "
                           "force stays.\n",
                 static_cast<int>(errs.size()));
        return;
    }
    init_params();
    // Orders go to the schedd and startd ports now in force.
    Machine::renewQueues();
    ScaleAcrossService& scale_across = services.scale_across.get();
    scale_across.request_remote_cm_contacts();

    // A changed place in a scale-across setup is told to the main cluster.
    ConfigRef now = ZvConfig::current();
    ScaleAcrossRole role = scale_across_role(*now);
    if (!role.main && role.local != old_role.local) scale_across.notify_main_cluster(role.local ? 185 : 186, old_role.name);

    cmFairShare::reconfigure("cm::reconfig");
    sp.unlock();

    r.users();
    r.groups();
    r.classes();
    r.machines(now->cluster().get_bool("MACHINE_AUTHENTICATE"));
    if (scheduler && scheduler->kind() == Scheduler::API) r.requeue_assigned(timed.assignedqueue);
    Reconfiguration::reset_sysprio(paths.global_steppath);

    if (old_dstg == 0 && dstg_mode(*now) == 1) {
        StagingService& dstg = service<StagingService>();
        int windows = dstg.countOfSchedWindows();
        dprintfx(D_FULLDEBUG, "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = %d\n",
                 windows);
        dstg.removeAllSchedWindows();
    }
}

void cm::handleSighup() {
    // Every reconfiguration runs on the dispatch thread, whatever the
    // negotiator interval, so the signal thread never waits for the
    // configuration lock.
    setReconfigFlag(true);
    dprintfx(D_SCHED, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
    postDispatch();
}

// The flag's lock is traced naming the operation both as the caller and as
// the lock.
void cm::setReconfigFlag(bool on) {
    static const char* const me = "void cm::setReconfigFlag(bool)";
    WriteGuard g(reconfig_lock_, me, me);
    reconfig_flag_ = on;
}

bool cm::needsReconfig() {
    static const char* const me = "bool cm::needsReconfig()";
    ReadGuard g(reconfig_lock_, me, me);
    return reconfig_flag_;
}

bool cm::performPendingReconfig() {
    if (!needsReconfig()) return false;
    dprintfx(D_SCHED, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
    // Cleared first, so a SIGHUP that comes during the reconfiguration asks
    // for another one (the files may have changed after they were read).
    setReconfigFlag(false);
    reconfig();
    return true;
}
