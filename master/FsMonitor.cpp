/*
 * Watches free space and free inodes on the file systems that hold the program's directories, and
 * acts when a reading crosses a mark: it mails the administrator, suspends or resumes work, or
 * shuts down. build_fs_monitor makes one monitor per file system and kind, gives it three
 * thresholds and hands all monitors to a FileSystemIntervalTimer, which owns them. Each timer tick
 * takes a fresh statfs reading per monitor and passes it to Threshhold::check, which calls
 * lowAction or highAction on a crossing. Threshold states must be adopted from the old set before
 * the new timer is constructed, because its constructor already runs a check.
 */
#include "master/FsMonitor.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"

namespace {
constexpr uint64_t D_FS = D_FULLDEBUG;  // the monitors' trace lines (0x20000)
constexpr unsigned REISER_MAGIC = 0x52654973;

// The members of fsid_t have no portable names, so its bytes are copied out as two unsigned
// values. The index i must be 0 or 1.
unsigned fsid_half(const struct statfs& st, int i) {
    unsigned v[2];
    std::memcpy(v, &st.f_fsid, sizeof v);
    return v[i];
}
}  // namespace

// Every statfs call here goes through this replaceable function. A replacement must keep the
// contract of statfs, 0 for success and errno set on failure, because callers log errno.
std::function<int(const char*, struct statfs*)> FileSystemMonitor::statfs_fn = [](const char* p, struct statfs* s) {
    return ::statfs(p, s);
};

// Divides by 1024 until the magnitude is below 1024 or the prefix E is reached. With units "B",
// 1023 gives "1023 B" and 1536 gives "1.500 KB". Values that were never divided are printed from
// the integer, without decimals; negative values scale the same way.
string scaled_number(int64_t value, const string& units) {
    static const char* const prefix[] = {"", "K", "M", "G", "T", "P", "E"};
    double v = static_cast<double>(value);
    int i = 0;
    while ((v >= 1024.0 || v <= -1024.0) && i < 6) {
        v /= 1024.0;
        i++;
    }
    if (i == 0) return string::format("%" PRId64 " %s", value, units.c_str());
    return string::format("%.3f %s%s", v, prefix[i], units.c_str());
}

// ---- thresholds

Threshhold::Threshhold(Kind kind, int64_t low, int64_t high, const string& name, const string& units,
                       FsMasterActions* m)
    : threshold_name(name), threshold_units(units), low_mark(low), high_mark(high), master(m), kind_(kind),
      previous_reading(low + 1) {}

int Threshhold::state() const {
    std::lock_guard<std::mutex> g(m_);
    return threshold_state;
}

int64_t Threshhold::previousReading() const {
    std::lock_guard<std::mutex> g(m_);
    return previous_reading;
}

// Takes over the state and the last reading, while the marks stay those of the new threshold. The
// two locks are held one after the other, never together, so no lock order between thresholds is
// needed.
void Threshhold::adoptState(const Threshhold& old) {
    int st;
    int64_t prev;
    {
        std::lock_guard<std::mutex> g(old.m_);
        st = old.threshold_state;
        prev = old.previous_reading;
    }
    std::lock_guard<std::mutex> g(m_);
    threshold_state = st;
    previous_reading = prev;
}

// The two marks form a hysteresis, so a reading that wavers around one of them does not repeat the
// action. With marks 100 and 200 and state 1, the readings 150, 90, 150, 250 give nothing, LOW,
// nothing, HIGH. A reading equal to a mark fires nothing, as both comparisons are strict.
void Threshhold::check(int64_t r, const string& description) {
    enum { NONE, LOW, HIGH } fire = NONE;
    {
        std::lock_guard<std::mutex> g(m_);
        reading = r;
        if (threshold_state == 1) {
            // The constructor sets previous_reading to low + 1, so a first reading that is already
            // below the low mark still counts as a crossing when the state is 1.
            if (previous_reading >= low_mark && r < low_mark) {
                fire = LOW;
                threshold_state = 0;
            }
        } else if (previous_reading <= high_mark && r > high_mark) {
            fire = HIGH;
            threshold_state = 1;
        }
        // Stored on every check, fired or not, since the next crossing is judged against it.
        previous_reading = r;
    }
    // The actions run without the threshold's lock.
    if (fire == LOW) lowAction(description);
    else if (fire == HIGH) highAction(description);
}

// Without a master there is nobody to send mail, and the action is left with its log line.
void Threshhold::tellAdministrator(const string& subject, const string& text) {
    if (master) master->mail(subject, text);
}

string Threshhold::head(const string& description) const { return description + "\n" + threshold_name; }

// A notify threshold only logs and mails; it switches nothing off.
void NotifyThreshhold::lowAction(const string& description) {
    const string text = head(description) + " has fallen below the specified lower Notify threshhold of " +
                        mark(low_mark) + "\nit is currently at " + mark(reading);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(threshold_name + " Low", text);
}

void NotifyThreshhold::highAction(const string& description) {
    const string text = head(description) + " has recovered and is now above specified upper Notify threshhold of " +
                        mark(high_mark) + "\nit is currently at " + mark(reading);
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator("Filesystem Space recovered", text);
}

// Both directions share this code so that whatever a low reading stops, a high reading starts
// again. suspend_flags selects the parts concerned, and the text lists the same parts that are
// switched. With a null master only the text is logged.
void SuspendThreshhold::act(const string& description, bool low) {
    string text = head(description) +
                  (low ? " has fallen below the specified lower Suspend threshhold of " + mark(low_mark)
                       : " has risen above the upper Suspend threshhold of " + mark(high_mark)) +
                  "\nit is currently at " + mark(reading);
    const char* const verb = low ? "stopped" : "resumed";
    if (suspend_flags & LOGS) text += string::format("\nZorvane logs are being %s", verb);
    if (suspend_flags & SAVELOGS) text += string::format("\nZorvane savelogs are being %s", verb);
    if (suspend_flags & SCHEDD) {
        text += low ? "\nSchedd is being drained" : "\nSchedd is being resumed";
        if (master) low ? master->drain(FS_DEST_SCHEDD) : master->resume(FS_DEST_SCHEDD);
    }
    if (suspend_flags & STARTD) {
        text += low ? "\nStartd is being drained" : "\nStartd is being resumed";
        if (master) low ? master->drain(FS_DEST_STARTD) : master->resume(FS_DEST_STARTD);
    }
    if (suspend_flags & HISTORY) text += low ? "\nAccounting is being turned off" : "\nAccounting is being turned on";
    if (suspend_flags & RESERVATION_HISTORY)
        text += low ? "\nReservation accounting is being turned off" : "\nReservation accounting is being turned on";
    // Log line and mail go out before the switches below, so that the notice of a suspension is
    // written before enableLogs(0) takes effect.
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    tellAdministrator(low ? "Zorvane suspended" : "Zorvane resumed", text);
    if (!master) return;
    // The value for all four switches: 0 turns them off after a low reading, 1 turns them on after
    // a high one.
    const int on = low ? 0 : 1;
    if (suspend_flags & LOGS) master->enableLogs(on);
    if (suspend_flags & SAVELOGS) master->enableSavelogs(on);
    if (suspend_flags & HISTORY) master->enableAccounting(on);
    if (suspend_flags & RESERVATION_HISTORY) master->enableReservationAccounting(on);
}

void SuspendThreshhold::lowAction(const string& description) { act(description, true); }
void SuspendThreshhold::highAction(const string& description) { act(description, false); }

void TerminateThreshhold::lowAction(const string& description) {
    const string text = "Zorvane is being terminated because " + head(description) +
                        " has fallen below the specified lower Terminate threshhold of " + mark(low_mark) +
                        "\nit is currently at " + mark(reading);
    // The termination is logged even while the logs are switched off.
    const int before = master ? master->enableLogs(1) : 1;
    dprintfx(D_ALWAYS, "%s\n", text.c_str());
    // enableLogs returned the earlier setting, which is put back here, so logs that a suspend
    // threshold had stopped stay stopped.
    if (master) master->enableLogs(before);
    tellAdministrator("Zorvane terminated", text);
    // Shutdown comes last, after the reason has been logged and mailed.
    if (master) master->shutdown();
}

// ---- monitors

FileSystemMonitor::FileSystemMonitor(Kind kind, const string& path) : kind_(kind) {
    directories.push_back(path);
    statfs_fn(path.c_str(), &fs_stats);
    fsid_[0] = fsid_half(fs_stats, 0);
    fsid_[1] = fsid_half(fs_stats, 1);
}

// A path already listed is not added twice; the log and spool settings, for example, may name the
// same directory.
void FileSystemMonitor::addDir(const string& path) {
    for (const string& d : directories)
        if (d == path) return;
    directories.push_back(path);
}

// Generates the setters that pass one flag to all thresholds of the monitor. They reach just the
// thresholds present at the time of the call, so thresholds have to be added first.
#define FS_EACH(op) \
    void FileSystemMonitor::op(int v) { \
        for (auto& t : thresholds) t->op(v); \
    }
FS_EACH(setLogs)
FS_EACH(setSavelogs)
FS_EACH(setSchedd)
FS_EACH(setStartd)
FS_EACH(setHistory)
FS_EACH(setReservationHistory)
#undef FS_EACH

bool FileSystemMonitor::refresh() {
    // All directories of a monitor are on one file system, so asking about the first is enough. An
    // empty list counts as success and leaves fs_stats as it was.
    if (directories.empty()) return true;
    return statfs_fn(directories.front().c_str(), &fs_stats) == 0;
}

bool FileSystemMonitor::same_fs(const struct statfs& st) const {
    return fsid_[0] == fsid_half(st, 0) && fsid_[1] == fsid_half(st, 1);
}

// The format must take three strings: the caller's name, the description and the scaled reading.
void FileSystemMonitor::check_with(const char* me, const char* format) {
    if (!refresh()) {
        // errno is saved at once, because the logging call may change it. After a failed reading
        // the thresholds are not consulted, so their states and previous readings stay as they
        // were.
        int e = errno;
        dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", me,
                 directories.front().c_str(), std::strerror(e));
        return;
    }
    // Built once, at the first check, and reused afterwards. build_fs_monitor has added every
    // directory by then, so the list in the text is complete.
    if (description.empty()) {
        description = string::format("Filesystem ID = %x %x\nDirectory(ies) =", fsid_half(fs_stats, 0),
                                     fsid_half(fs_stats, 1));
        for (size_t i = 0; i < directories.size(); i++) description += (i ? ", " : "") + directories[i];
    }
    const int64_t reading = current_reading();
    dprintfx(D_FS, format, me, description.c_str(), scaled_number(reading, kind_ == SIZE ? "B" : "").c_str());
    for (auto& t : thresholds) t->check(reading, description);
}

void FileSystemSizeMonitor::check() {
    check_with("virtual void FileSystemSizeMonitor::check()", "%s: FileSystemMonitor for %s is %s bytes\n");
}

// Blocks free to the super-user count too.
int64_t FileSystemSizeMonitor::current_reading() const {
    // Both factors are widened before multiplying, as the product easily exceeds 32 bits: 4096 *
    // 1,000,000 blocks is 4,096,000,000 bytes.
    return static_cast<int64_t>(fs_stats.f_bsize) * static_cast<int64_t>(fs_stats.f_bfree);
}

void FileSystemInodeMonitor::check() {
    check_with("virtual void FileSystemInodeMonitor::check()", "%s: FileSystemMonitor for %s is %s\n");
}

int64_t FileSystemInodeMonitor::current_reading() const { return static_cast<int64_t>(fs_stats.f_ffree); }

namespace {
// The monitor of the file system in the list, the path added; or a new one.
template <class M>
FileSystemMonitor* locate(const char* me, const char* kind, const string& path,
                          std::vector<std::unique_ptr<FileSystemMonitor>>& list, bool inode) {
    // Finds the file system by its id, not by its path, so two directories on one file system
    // share a monitor. Only ids are compared, so a list must hold monitors of a single kind.
    // Returns null when statfs fails or when inodes are not limited; the list is then unchanged.
    // The list owns the monitor that is returned.
    struct statfs st;
    if (FileSystemMonitor::statfs_fn(path.c_str(), &st) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", me, kind, path.c_str(),
                 std::strerror(e));
        return nullptr;
    }
    if (inode) {
        dprintfx(D_FS, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", me, path.c_str(), fsid_half(st, 0),
                 fsid_half(st, 1), static_cast<unsigned>(st.f_type));
        if (static_cast<unsigned>(st.f_type) == REISER_MAGIC) {
            dprintfx(D_ALWAYS,
                     "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not "
                     "limit the number of inodes.\n",
                     path.c_str());
            return nullptr;
        }
    } else {
        dprintfx(D_FS, "%s: FileSystem id for %s is %x-%x\n", me, path.c_str(), fsid_half(st, 0), fsid_half(st, 1));
    }
    for (auto& m : list)
        if (m->same_fs(st)) {
            m->addDir(path);
            return m.get();
        }
    dprintfx(D_FS, "%s: creating new %s\n", me, kind);
    list.push_back(std::make_unique<M>(path));
    return list.back().get();
}
}  // namespace

FileSystemMonitor* FileSystemSizeMonitor::create(const string& path,
                                                 std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
    return locate<FileSystemSizeMonitor>("static FileSystemMonitor* FileSystemSizeMonitor::create(string, UiList<FileSystemMonitor>&)",
                                         "FileSystemSizeMonitor", path, list, false);
}

// The final true turns on the file system type test in locate, which matters for inode counts
// alone.
FileSystemMonitor* FileSystemInodeMonitor::create(const string& path,
                                                  std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
    return locate<FileSystemInodeMonitor>("static FileSystemMonitor* FileSystemInodeMonitor::create(string, UiList<FileSystemMonitor>&)",
                                          "FileSystemInodeMonitor", path, list, true);
}

// ---- the timer

FileSystemIntervalTimer::FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors,
                                                 int minutes)
    : IntervalTimer(0), check_period(minutes * 60000), monitor_array(std::move(monitors)) {
    // The first check on the caller's thread, which may hold the
    // configuration's lock: the control lock is not given up here (taking
    // it back would come after the configuration's).
    check_all();
    // The base starts with interval 0 and gets its period only now, after the first check is
    // complete. The period is in milliseconds: 5 minutes become 300000.
    update_interval(check_period);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() { stop(); }

void FileSystemIntervalTimer::check_all() {
    for (auto& m : monitor_array) m->check();
}

// Gives up the control lock for the length of the checks, so a slow statfs or a threshold action
// does not hold up threads that wait for it.
void FileSystemIntervalTimer::work() {
    ControlRelease free_control;
    check_all();
}

// The order matters: the interval goes to 0 first, then a check in progress is waited for, and
// only then is the object deleted along with its monitors. The timer must have been made with new,
// and the caller must not touch it afterwards.
void FileSystemIntervalTimer::destroy() {
    update_interval(0);
    wait_till_inactive();
    delete this;
}

// Form for callers that keep the timer as a void pointer. That pointer must have been made from a
// FileSystemIntervalTimer pointer, as the cast cannot check or adjust it.
void FileSystemIntervalTimer::destroy(void* timer) { static_cast<FileSystemIntervalTimer*>(timer)->destroy(); }

// ---- building a set

string fs_file_directory(const string& path) {
    // An empty path stays empty, which build_fs_monitor takes as nothing to monitor.
    if (path.empty()) return path;
    const std::string p = path.str();
    size_t slash = p.rfind('/');
    // A bare file name lies in the current directory.
    if (slash == std::string::npos) return ".";
    // The slash is kept, so "/var/x/hist" gives "/var/x/" and "/hist" gives "/" instead of an
    // empty string.
    return string(p.substr(0, slash + 1).c_str());
}

namespace {
// One row per watched directory. The rows must stay in the order of the paths array in
// build_fs_monitor, since both are read with the same index.
struct DirKind {
    const char* what;        // in "Initializing file system monitor for %s directory"
    void (FileSystemMonitor::*flag)(int);
    const char* size_name;   // "... filesystem object for %s"
    const char* none_line;   // null: always monitored
};
const DirKind kKinds[] = {
    {"log", &FileSystemMonitor::setLogs, "log files", nullptr},
    {"savelogs", &FileSystemMonitor::setSavelogs, "savelog files", "savelogs is empty -- will not monitor\n"},
    {"spool", &FileSystemMonitor::setSchedd, "spool", "Schedd not running here -- will not monitor spool\n"},
    {"execute", &FileSystemMonitor::setStartd, "executable files",
     "Startd not running here -- will not monitor execute directory\n"},
    {"history", &FileSystemMonitor::setHistory, "history directory",
     "Accounting not enabled here -- will not monitor history file\n"},
    {"reservation history", &FileSystemMonitor::setReservationHistory, "reservation history directory",
     "Reservation accounting not enabled here -- will not monitor reservation history file\n"},
};

// Each array holds the low mark at [0] and the high mark at [1]. All three thresholds share the
// name and units, so their messages differ only in wording and marks.
void add_thresholds(FileSystemMonitor& m, const int64_t* terminate, const int64_t* suspend, const int64_t* notify,
                    const string& name, const string& units, FsMasterActions* master) {
    m.addThreshhold(std::make_unique<TerminateThreshhold>(terminate[0], terminate[1], name, units, master));
    m.addThreshhold(std::make_unique<SuspendThreshhold>(suspend[0], suspend[1], name, units, master));
    m.addThreshhold(std::make_unique<NotifyThreshhold>(notify[0], notify[1], name, units, master));
}

// The same file system's monitor of the same kind in the old set.
const FileSystemMonitor* old_twin(const FileSystemMonitor& m, const FileSystemIntervalTimer* old) {
    // Both kind and id must match, because the timer's array mixes size and inode monitors of the
    // same file system.
    if (!old) return nullptr;
    for (const auto& o : old->monitor_array)
        if (o->kind() == m.kind() && m.same_fs(o->fs_id())) return o.get();
    return nullptr;
}
}  // namespace

// Returns a timer made with new, to be ended with its destroy(), or null when the interval is
// below 1. The old set is only read, and has to stay alive until this call returns.
FileSystemIntervalTimer* build_fs_monitor(const FsMonitorSettings& s, FsMasterActions* master,
                                          const FileSystemIntervalTimer* old) {
    static const char* const me = "void Master::start_fs_monitor()";
    if (s.interval < 1) {
        dprintfx(D_FS, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", me, s.interval);
        return nullptr;
    }
    // A directory whose daemon or accounting is not in use here gets an empty path. The two
    // history entries need both the schedd and their own accounting switch.
    const string paths[6] = {
        s.log_dir,
        s.savelogs ? s.savelog_dir : string(),
        s.schedd_here ? s.spool_dir : string(),
        s.startd_here ? s.execute_dir : string(),
        s.schedd_here && s.job_accounting ? fs_file_directory(s.history_file) : string(),
        s.schedd_here && s.reservation_accounting ? fs_file_directory(s.reservation_history_file) : string(),
    };
    auto B = [](int64_t v) { return scaled_number(v, "B"); };
    auto I = [](int64_t v) { return scaled_number(v, ""); };
    dprintfx(D_FS,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n\tFilesystem "
             "Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes to %s bytes "
             "\n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes to %s bytes "
             "\n\tInode Size Terminate range = %s bytes to %s bytes \n",
             me, s.interval, s.interval == 1 ? "" : "s", B(s.size_notify[0]).c_str(), B(s.size_notify[1]).c_str(),
             B(s.size_suspend[0]).c_str(), B(s.size_suspend[1]).c_str(), B(s.size_terminate[0]).c_str(),
             B(s.size_terminate[1]).c_str(), I(s.inode_notify[0]).c_str(), I(s.inode_notify[1]).c_str(),
             I(s.inode_suspend[0]).c_str(), I(s.inode_suspend[1]).c_str(), I(s.inode_terminate[0]).c_str(),
             I(s.inode_terminate[1]).c_str());
    // Size and inode monitors are kept apart while they are built, because locate matches by file
    // system id alone.
    std::vector<std::unique_ptr<FileSystemMonitor>> sizes, inodes;
    for (int k = 0; k < 6; k++) {
        const DirKind& d = kKinds[k];
        if (paths[k].empty()) {
            if (d.none_line) dprintfx(D_FS, "%s", d.none_line);
            // Row 0, the log directory, is tried even with an empty path; locate then logs the
            // failed statfs.
            if (k != 0) continue;
        }
        dprintfx(D_FS, "Initializing file system monitor for %s directory: %s\n", d.what, paths[k].c_str());
        for (int inode = 0; inode < 2; inode++) {
            auto& list = inode ? inodes : sizes;
            // create returns a monitor whether it was found or made; growth of the list tells the
            // two apart.
            const size_t before = list.size();
            FileSystemMonitor* m = inode ? FileSystemInodeMonitor::create(paths[k], list)
                                         : FileSystemSizeMonitor::create(paths[k], list);
            // One kind can fail while the other works: a Reiser file system gets a size monitor
            // but no inode monitor.
            if (!m) continue;
            const char* obj = inode ? "inode" : "filesystem";
            // An existing monitor already has its thresholds, so it gets just one more flag. With
            // logs and spool on one file system, a single low crossing then stops the logs and
            // drains the schedd.
            if (list.size() == before) {
                (m->*d.flag)(1);
                dprintfx(D_FS, "Found existing %s object for %s\n", obj, d.size_name);
            } else {
                // A new monitor gets its thresholds before the flag is set, because the setter
                // would otherwise find no threshold to pass it to.
                if (inode)
                    add_thresholds(*m, s.inode_terminate, s.inode_suspend, s.inode_notify, "Available Inodes", "",
                                   master);
                else
                    add_thresholds(*m, s.size_terminate, s.size_suspend, s.size_notify, "File System Size", "B",
                                   master);
                (m->*d.flag)(1);
                dprintfx(D_FS, "Create %s object for %s\n", obj, d.size_name);
            }
        }
    }
    // Joins both kinds in one list, sizes first. Moving the pointers leaves the monitors
    // themselves in place; the entries left in inodes are null.
    for (auto& m : inodes) sizes.push_back(std::move(m));
    // A file system watched before keeps its thresholds' states.
    for (auto& m : sizes)
        if (const FileSystemMonitor* o = old_twin(*m, old))
            for (auto& t : m->thresholds)
                for (const auto& ot : o->thresholds)
                    if (ot->kind() == t->kind()) t->adoptState(*ot);
    // The timer takes ownership of the monitors and checks them in its constructor, so this must
    // follow the adoption of old states. Otherwise that first check would judge crossings without
    // knowing what had already fired.
    return new FileSystemIntervalTimer(std::move(sizes), s.interval);
}
