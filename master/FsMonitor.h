// File-system monitors of the master: for each file system that holds a
// directory the daemons of this machine write to, one monitor of free space
// and one of free inodes, each with a terminate, a suspend and a notify
// threshold (a low and a high mark with hysteresis), checked by an interval
// timer.
#pragma once

#include <sys/statfs.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zvapi/core/IntervalTimer.h"
#include "zvapi/core/String.h"

// What the thresholds do to the master (mail, drain and resume of the local
// daemons, the log, save-log and accounting switches, the shutdown). The
// master's own operations implement it; tests record the calls.
class FsMasterActions {
public:
    virtual ~FsMasterActions() = default;
    virtual void mail(const string& subject, const string& text) = 0;
    // Destination: 4 the startd, 1 the schedd.
    virtual void drain(int destination) = 0;
    virtual void resume(int destination) = 0;
    // Each switch answers the state before the call.
    virtual int enableLogs(int on) = 0;
    virtual void enableSavelogs(int on) = 0;
    virtual void enableAccounting(int on) = 0;
    virtual void enableReservationAccounting(int on) = 0;
    virtual void shutdown() = 0;
};

constexpr int FS_DEST_STARTD = 4;
constexpr int FS_DEST_SCHEDD = 1;

// "1.50 MB"-style text of a reading or a mark with its unit ("B" or none).
string scaled_number(int64_t value, const string& units);

class Threshhold {
public:
    enum Kind { NOTIFY, SUSPEND, TERMINATE };
    Threshhold(Kind kind, int64_t low, int64_t high, const string& name, const string& units, FsMasterActions* master);
    virtual ~Threshhold() = default;

    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(const string&) {}
    virtual void highAction(const string&) {}

    // One reading: fires the low action on a fall below the low mark, the
    // high action on a rise above the high mark.
    void check(int64_t reading, const string& description);
    void tellAdministrator(const string& subject, const string& text);

    Kind kind() const { return kind_; }
    int state() const;
    int64_t previousReading() const;
    // Takes over the state of the same threshold of a monitor set before
    // (a reconfiguration keeps what a file system went through).
    void adoptState(const Threshhold& old);

    string threshold_name;
    string threshold_units;
    int64_t reading = 0;
    int64_t low_mark;
    int64_t high_mark;
    FsMasterActions* master;

protected:
    // The head of every action text: description, "\n", name.
    string head(const string& description) const;
    string mark(int64_t v) const { return scaled_number(v, threshold_units); }

private:
    Kind kind_;
    mutable std::mutex m_;  // the two below
    int64_t previous_reading;
    int threshold_state = 1;
};

class NotifyThreshhold : public Threshhold {
public:
    NotifyThreshhold(int64_t low, int64_t high, const string& name, const string& units, FsMasterActions* m)
        : Threshhold(NOTIFY, low, high, name, units, m) {}
    void lowAction(const string& description) override;
    void highAction(const string& description) override;
};

class SuspendThreshhold : public Threshhold {
public:
    enum Flag { LOGS = 1, SAVELOGS = 2, SCHEDD = 4, STARTD = 8, HISTORY = 16, RESERVATION_HISTORY = 32 };
    SuspendThreshhold(int64_t low, int64_t high, const string& name, const string& units, FsMasterActions* m)
        : Threshhold(SUSPEND, low, high, name, units, m) {}
    void setLogs(int v) override { set(LOGS, v); }
    void setSavelogs(int v) override { set(SAVELOGS, v); }
    void setSchedd(int v) override { set(SCHEDD, v); }
    void setStartd(int v) override { set(STARTD, v); }
    void setHistory(int v) override { set(HISTORY, v); }
    void setReservationHistory(int v) override { set(RESERVATION_HISTORY, v); }
    void lowAction(const string& description) override;
    void highAction(const string& description) override;
    unsigned suspend_flags = 0;

private:
    void set(unsigned bit, int v) { suspend_flags = (v & 1) ? (suspend_flags | bit) : (suspend_flags & ~bit); }
    void act(const string& description, bool low);
};

class TerminateThreshhold : public Threshhold {
public:
    TerminateThreshhold(int64_t low, int64_t high, const string& name, const string& units, FsMasterActions* m)
        : Threshhold(TERMINATE, low, high, name, units, m) {}
    void lowAction(const string& description) override;
};

class FileSystemMonitor {
public:
    enum Kind { SIZE, INODE };
    FileSystemMonitor(Kind kind, const string& path);
    virtual ~FileSystemMonitor() = default;
    virtual void check() = 0;

    void addDir(const string& path);
    void addThreshhold(std::unique_ptr<Threshhold> t) { thresholds.push_back(std::move(t)); }
    void setLogs(int v);
    void setSavelogs(int v);
    void setSchedd(int v);
    void setStartd(int v);
    void setHistory(int v);
    void setReservationHistory(int v);
    bool refresh();
    Kind kind() const { return kind_; }
    bool same_fs(const struct statfs& st) const;
    bool same_fs(const std::pair<unsigned, unsigned>& id) const { return id.first == fsid_[0] && id.second == fsid_[1]; }
    std::pair<unsigned, unsigned> fs_id() const { return {fsid_[0], fsid_[1]}; }

    std::vector<string> directories;
    std::vector<std::unique_ptr<Threshhold>> thresholds;
    string description;
    struct statfs fs_stats {};

    // The statfs the monitors use (tests put a stand-in reading in).
    static std::function<int(const char*, struct statfs*)> statfs_fn;

protected:
    // The fresh figures, then the reading's check on every threshold
    // (faults logged with `me`).
    void check_with(const char* me, const char* format);
    // The reading of the figures in fs_stats.
    virtual int64_t current_reading() const = 0;

private:
    Kind kind_;
    unsigned fsid_[2] = {0, 0};  // of the first directory, fixed at creation
};

class FileSystemSizeMonitor : public FileSystemMonitor {
public:
    explicit FileSystemSizeMonitor(const string& path) : FileSystemMonitor(SIZE, path) {}
    void check() override;
    int64_t current_reading() const override;
    // The monitor of the path's file system in the list (the path added), or
    // a new one appended; null when statfs fails.
    static FileSystemMonitor* create(const string& path, std::vector<std::unique_ptr<FileSystemMonitor>>& list);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
public:
    explicit FileSystemInodeMonitor(const string& path) : FileSystemMonitor(INODE, path) {}
    void check() override;
    int64_t current_reading() const override;
    // As the size monitor's; null also for a Reiser file system.
    static FileSystemMonitor* create(const string& path, std::vector<std::unique_ptr<FileSystemMonitor>>& list);
};

class FileSystemIntervalTimer : public IntervalTimer {
public:
    // Owns the monitors; the first check runs here, then every `minutes`.
    FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors, int minutes);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override { work(); }
    // The timer's checks, run without the control lock.
    void work();
    // Every monitor's check, as the caller runs.
    void check_all();
    // Period 0, waits for a running action, deletes the timer.
    void destroy();
    static void destroy(void* timer);

    int check_period;
    std::vector<std::unique_ptr<FileSystemMonitor>> monitor_array;
};

// The values a monitor set is built from (the master reads them from the
// configuration).
struct FsMonitorSettings {
    int interval = 0;  // minutes
    int64_t size_notify[2] = {-1, -1}, size_suspend[2] = {-1, -1}, size_terminate[2] = {-1, -1};
    int64_t inode_notify[2] = {-1, -1}, inode_suspend[2] = {-1, -1}, inode_terminate[2] = {-1, -1};
    string log_dir, execute_dir, spool_dir, savelog_dir, history_file, reservation_history_file;
    bool startd_here = false, schedd_here = false, savelogs = false;
    bool job_accounting = false, reservation_accounting = false;
};

// Builds the monitor set of the settings (null when the interval is below
// 1), taking over the threshold states of `old` (may be null) for the file
// systems both watch.
FileSystemIntervalTimer* build_fs_monitor(const FsMonitorSettings& s, FsMasterActions* master,
                                          const FileSystemIntervalTimer* old);
// The directory of a file path: up to and including the last '/', "." for
// none, empty for empty.
string fs_file_directory(const string& path);
