// The file-system monitors with a stand-in statfs: the thresholds' crossings
// at and around their marks, the monitor set of a machine's directories,
// what the suspend and terminate actions do, and the states a
// reconfiguration keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "master/FsMonitor.h"

namespace {

// Records every call of a threshold action.
class Recorder : public FsMasterActions {
public:
    void mail(const string& subject, const string& text) override {
        calls.push_back("mail " + std::string(subject.c_str()));
        texts.push_back(text.c_str());
    }
    void drain(int d) override { calls.push_back("drain " + std::to_string(d)); }
    void resume(int d) override { calls.push_back("resume " + std::to_string(d)); }
    int enableLogs(int on) override {
        calls.push_back("logs " + std::to_string(on));
        int before = logs;
        logs = on;
        return before;
    }
    void enableSavelogs(int on) override { calls.push_back("savelogs " + std::to_string(on)); }
    void enableAccounting(int on) override { calls.push_back("accounting " + std::to_string(on)); }
    void enableReservationAccounting(int on) override { calls.push_back("resaccounting " + std::to_string(on)); }
    void shutdown() override { calls.push_back("shutdown"); }
    std::vector<std::string> calls, texts;
    int logs = 1;
};

// A stand-in file system per path prefix: its id, type and free figures.
struct FakeFs {
    unsigned id = 1;
    long type = 0xEF53;
    int64_t free_bytes = 0;
    int64_t free_inodes = 0;
};
std::map<std::string, FakeFs> g_fs;

int fake_statfs(const char* path, struct statfs* st) {
    std::memset(st, 0, sizeof *st);
    for (const auto& [prefix, fs] : g_fs)
        if (std::string(path).rfind(prefix, 0) == 0) {
            unsigned id[2] = {fs.id, 0x77};
            std::memcpy(&st->f_fsid, id, sizeof id);
            st->f_type = fs.type;
            st->f_bsize = 4;
            st->f_bfree = fs.free_bytes / 4;
            st->f_ffree = fs.free_inodes;
            return 0;
        }
    errno = ENOENT;
    return -1;
}

class FsMonitor : public testing::Test {
protected:
    void SetUp() override {
        g_fs.clear();
        FileSystemMonitor::statfs_fn = fake_statfs;
    }
    void TearDown() override {
        FileSystemMonitor::statfs_fn = [](const char* p, struct statfs* s) { return ::statfs(p, s); };
    }
};

TEST_F(FsMonitor, NotifyThresholdFiresOnCrossingsOnly) {
    // Marks 1000 (low) and 2000 (high); each row a reading and the action
    // it fires ("" none), in sequence.
    const std::vector<std::pair<int64_t, std::string>> readings = {
        {5000, ""},
        {1000, ""},                                // at the low mark: no fire
        {999, "mail File System Size Low"},        // below it
        {500, ""},                                 // still below: once only
        {1500, ""},                                // between the marks
        {2000, ""},                                // at the high mark
        {2001, "mail Filesystem Space recovered"}, // above it
        {3000, ""},
        {1500, ""},
        {999, "mail File System Size Low"},        // fires again after the recovery
    };
    Recorder r;
    NotifyThreshhold t(1000, 2000, "File System Size", "B", &r);
    for (const auto& [reading, fired] : readings) {
        SCOPED_TRACE(reading);
        r.calls.clear();
        t.check(reading, "desc");
        EXPECT_EQ(r.calls, fired.empty() ? std::vector<std::string>{} : std::vector<std::string>{fired});
    }
    EXPECT_EQ(r.texts.front(),
              "desc\nFile System Size has fallen below the specified lower Notify threshhold of 1000 B\nit is "
              "currently at 999 B");
}

TEST_F(FsMonitor, FirstCheckAndWideAndZeroMarks) {
    struct Row {
        int64_t low, high, reading;
        bool fires;
    };
    const std::vector<Row> rows = {
        {1000, 2000, 10, true},                    // below the low mark at the first check
        {1000, 2000, 1000, false},                 // at it
        {0, 10, 0, false},                         // a low mark of 0 never fires
        {int64_t(3) << 31, int64_t(4) << 31, (int64_t(3) << 31) - 1, true},  // above 2 GiB at full width
        {int64_t(3) << 31, int64_t(4) << 31, int64_t(3) << 31, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reading);
        Recorder r;
        NotifyThreshhold t(row.low, row.high, "File System Size", "B", &r);
        t.check(row.reading, "d");
        EXPECT_EQ(r.calls.size(), row.fires ? 1u : 0u);
        EXPECT_EQ(t.state(), row.fires ? 0 : 1);
    }
}

FsMonitorSettings settings(const std::string& root) {
    FsMonitorSettings s;
    s.interval = 5;
    s.size_notify[0] = 1000, s.size_notify[1] = 2000;
    s.size_suspend[0] = 500, s.size_suspend[1] = 800;
    s.size_terminate[0] = 100, s.size_terminate[1] = 200;
    s.inode_notify[0] = 10, s.inode_notify[1] = 20;
    s.log_dir = (root + "/log").c_str();
    s.spool_dir = (root + "/spool").c_str();
    s.execute_dir = (root + "/execute").c_str();
    s.history_file = "history";
    s.startd_here = s.schedd_here = true;
    return s;
}

TEST_F(FsMonitor, OneMonitorPairPerFileSystem) {
    g_fs["/a"] = {1, 0xEF53, 100000, 1000};
    g_fs["history"] = {2, 0xEF53, 100000, 1000};
    g_fs["."] = {2, 0xEF53, 100000, 1000};
    Recorder r;
    FsMonitorSettings s = settings("/a");
    s.job_accounting = true;
    std::unique_ptr<FileSystemIntervalTimer> t(build_fs_monitor(s, &r, nullptr));
    ASSERT_TRUE(t);
    // Log, spool and execute on /a; the history file's "." on the other.
    ASSERT_EQ(t->monitor_array.size(), 4u);
    const FileSystemMonitor& size = *t->monitor_array[0];
    EXPECT_EQ(size.kind(), FileSystemMonitor::SIZE);
    EXPECT_EQ(std::string(size.description.c_str()), "Filesystem ID = 1 77\nDirectory(ies) =/a/log, /a/spool, /a/execute");
    ASSERT_EQ(size.thresholds.size(), 3u);
    EXPECT_EQ(size.thresholds[0]->kind(), Threshhold::TERMINATE);
    auto* suspend = dynamic_cast<SuspendThreshhold*>(size.thresholds[1].get());
    ASSERT_NE(suspend, nullptr);
    EXPECT_EQ(suspend->suspend_flags, unsigned(SuspendThreshhold::LOGS | SuspendThreshhold::SCHEDD | SuspendThreshhold::STARTD));
    EXPECT_EQ(std::string(t->monitor_array[1]->directories.at(0).c_str()), ".");
    EXPECT_EQ(t->monitor_array[2]->kind(), FileSystemMonitor::INODE);
    EXPECT_EQ(t->monitor_array[2]->thresholds[0]->threshold_name, "Available Inodes");
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(fs_file_directory("/var/x/history"), "/var/x/");
    EXPECT_EQ(fs_file_directory(""), "");
}

TEST_F(FsMonitor, SetsOfOtherMachinesAndSettings) {
    Recorder r;
    // No schedd here: neither spool nor history; a Reiser file system has no
    // inode monitor; an interval below 1 builds nothing.
    g_fs["/a"] = {1, 0x52654973, 100000, 1000};
    FsMonitorSettings s = settings("/a");
    s.schedd_here = false;
    s.job_accounting = true;
    std::unique_ptr<FileSystemIntervalTimer> t(build_fs_monitor(s, &r, nullptr));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->monitor_array.size(), 1u);
    EXPECT_EQ(std::string(t->monitor_array[0]->description.c_str()), "Filesystem ID = 1 77\nDirectory(ies) =/a/log, /a/execute");
    s.interval = 0;
    EXPECT_EQ(build_fs_monitor(s, &r, nullptr), nullptr);
}

TEST_F(FsMonitor, SuspendAndTerminateActions) {
    g_fs["/a"] = {1, 0xEF53, 100000, 1000};
    Recorder r;
    FsMonitorSettings s = settings("/a");
    s.savelogs = true;
    s.savelog_dir = "/a/save";
    std::unique_ptr<FileSystemIntervalTimer> t(build_fs_monitor(s, &r, nullptr));
    g_fs["/a"].free_bytes = 600;  // below the notify low mark, above the suspend one
    t->work();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"mail File System Size Low"}));
    r.calls.clear();
    g_fs["/a"].free_bytes = 400;  // below the suspend low mark
    t->work();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"drain 1", "drain 4", "mail Zorvane suspended", "logs 0", "savelogs 0"}));
    EXPECT_NE(r.texts.back().find("\nZorvane logs are being stopped\nZorvane savelogs are being stopped\nSchedd is being "
                                  "drained\nStartd is being drained"),
              std::string::npos)
        << r.texts.back();
    r.calls.clear();
    g_fs["/a"].free_bytes = 0;  // below the terminate low mark, logs off
    t->work();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"logs 1", "logs 0", "mail Zorvane terminated", "shutdown"}));
    EXPECT_EQ(r.texts.back().rfind("Zorvane is being terminated because Filesystem ID", 0), 0u);
    r.calls.clear();
    g_fs["/a"].free_bytes = 900;  // above the suspend high mark (800)
    t->work();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"resume 1", "resume 4", "mail Zorvane resumed", "logs 1", "savelogs 1"}));
}

TEST_F(FsMonitor, ReconfigurationKeepsTheStates) {
    g_fs["/a"] = {1, 0xEF53, 400, 1000};
    Recorder r;
    std::unique_ptr<FileSystemIntervalTimer> first(build_fs_monitor(settings("/a"), &r, nullptr));
    // Suspended (and notified) at the first check.
    const std::vector<std::string> suspended = {"drain 1", "drain 4", "mail Zorvane suspended", "logs 0",
                                                "mail File System Size Low"};
    EXPECT_EQ(r.calls, suspended);
    r.calls.clear();
    // A reconfiguration while still below: nothing fires again.
    std::unique_ptr<FileSystemIntervalTimer> second(build_fs_monitor(settings("/a"), &r, first.get()));
    EXPECT_TRUE(r.calls.empty());
    first.reset();
    // The recovery after it resumes the daemons.
    g_fs["/a"].free_bytes = 5000;
    second->work();
    EXPECT_EQ(r.calls, (std::vector<std::string>{"resume 1", "resume 4", "mail Zorvane resumed", "logs 1",
                                                  "mail Filesystem Space recovered"}));
    // Another file system's set starts afresh.
    r.calls.clear();
    g_fs.clear();
    g_fs["/b"] = {2, 0xEF53, 400, 1000};
    std::unique_ptr<FileSystemIntervalTimer> other(build_fs_monitor(settings("/b"), &r, second.get()));
    EXPECT_EQ(r.calls, suspended);
}

}  // namespace
