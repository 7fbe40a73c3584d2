// Master::start_fs_monitor: the monitor set from the configuration, at
// start-up and at every reconfiguration.
#include <string>
#include <strings.h>

#include "master/FsMonitor.h"
#include "master/Master.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"

namespace {

class MasterFsActions : public FsMasterActions {
public:
    explicit MasterFsActions(Master& m) : m_(m) {}
    void mail(const string& subject, const string& text) override { m_.mail_to_admin(subject, text, 0); }
    void drain(int d) override { m_.sendDrainCommand(d); }
    void resume(int d) override { m_.sendResumeCommand(d); }
    int enableLogs(int on) override { return m_.enableLogs(on); }
    void enableSavelogs(int on) override { m_.enableSavelogs(on); }
    void enableAccounting(int on) override { m_.enableAccounting(on); }
    void enableReservationAccounting(int on) override { m_.enableReservationAccounting(on); }
    void shutdown() override { m_.sigShutdown(); }

private:
    Master& m_;
};

bool accounting_has(const ZvCluster& k, const char* word) {
    for (const string& w : k.get_list("ACCT"))
        if (strcasecmp(w.c_str(), word) == 0) return true;
    return false;
}

}  // namespace

void Master::start_fs_monitor() {
    static const char* const me = "void Master::start_fs_monitor()";
    if (!ZvConfig::loaded()) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", me);
        return;
    }
    static MasterFsActions actions(*this);
    ConfigRef conf = ZvConfig::current();
    const ZvCluster& k = conf->cluster();
    FsMonitorSettings s;
    s.interval = k.get_int("FS_INTERVAL");
    k.get_pair("FS_NOTIFY", s.size_notify[0], s.size_notify[1]);
    k.get_pair("FS_SUSPEND", s.size_suspend[0], s.size_suspend[1]);
    k.get_pair("FS_TERMINATE", s.size_terminate[0], s.size_terminate[1]);
    k.get_pair("INODE_NOTIFY", s.inode_notify[0], s.inode_notify[1]);
    k.get_pair("INODE_SUSPEND", s.inode_suspend[0], s.inode_suspend[1]);
    k.get_pair("INODE_TERMINATE", s.inode_terminate[0], s.inode_terminate[1]);
    s.log_dir = k.get_string("LOG");
    s.execute_dir = k.get_string("EXECUTE");
    s.spool_dir = k.get_string("SPOOL");
    s.savelogs = k.get_bool("SAVELOGS");
    s.savelog_dir = k.get_string("SAVELOGS_DIR");
    s.history_file = k.get_string("HISTORY");
    s.reservation_history_file = k.get_string("RESERVATION_HISTORY");
    const ZvStanza* here = conf->machine(local_host_);
    const ZvStanza* flags = here ? here : conf->stanza_or_default(local_host_, STANZA_MACHINE);
    s.startd_here = flags && flags->get_bool("startd_runs_here");
    s.schedd_here = flags && flags->get_bool("schedd_runs_here");
    s.job_accounting = accounting_has(k, "A_ON");
    s.reservation_accounting = accounting_has(k, "A_RES");

    FileSystemIntervalTimer* old = fs_interval_timer.exchange(nullptr);
    // The new set takes over the old one's threshold states before its
    // first check.
    FileSystemIntervalTimer* fresh = build_fs_monitor(s, &actions, old);
    if (old) {
        int rc = Thread::start(Thread::default_attrs, &FileSystemIntervalTimer::destroy, old, 1,
                               "FileSystemIntervalTimer::destroy");
        // Without a thread of its own the old timer is retired here: never
        // two timers.
        if (rc < 0 && rc != Thread::QUEUED) old->destroy();
    }
    fs_interval_timer = fresh;
}

void Master::stop_fs_monitor() {
    if (FileSystemIntervalTimer* t = fs_interval_timer.exchange(nullptr)) t->destroy();
}
