// The fair-share save file: line 1 the save time, then one line per record
// "name type cpu jxu"; the text of every line is stored shifted by
// LINE_SHIFT (modulo 256), its newline plain.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cm/records/FairShareTable.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Time.h"

namespace {
// No printable byte (32..126) maps onto 0 or the newline: 32 + 90 = 122,
// 126 + 90 = 216.
constexpr unsigned char LINE_SHIFT = 90;

// The sum is cut back to one byte, which gives the modulo 256: '0' (48) is stored as 138. The
// caller adds the newline afterwards, so that it stays plain.
void shift(std::string& s, int dir) {
    for (char& c : s) c = static_cast<char>(static_cast<unsigned char>(c) + dir * LINE_SHIFT);
}

// Shifts a line as read back, leaving a trailing newline alone.
void unshift_line(char* buf) {
    size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') --n;
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(static_cast<unsigned char>(buf[i]) - LINE_SHIFT);
}

// 17 significant digits are enough for strtod to give back the same double.
std::string decimal(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}
}  // namespace

// Returns 0 when the text was written and flushed, -1 without a file, otherwise an errno value.
// The whole text is built in memory first, so the table's lock is not held during the file output.
int cmFairShareHashtable::saveToFile(FILE* f) {
    static const char* const me = "int cmFairShareHashtable::saveToFile(FILE*)";
    if (!f) return -1;
    errno = 0;
    int64_t now = static_cast<int64_t>(Clock::now());
    std::string line = std::to_string(now);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", me, line.c_str());
    shift(line, 1);
    std::string out = line + "\n";
    int count = 0;
    {
        FairShareTableLock g(*this, FairShareTableLock::READ, me);
        for (auto it = table_.begin(); it != table_.end(); ++it) {
            cmFairShareData* d = static_cast<cmFairShareData*>(it.value());
            {
                // Held from the update to the finished text, so that both usages on the line
                // belong to the same moment. The table is locked for reading only, so this lock is
                // what covers the change that update_shares makes.
                FairShareDataLock r(*d, me);
                d->update_shares(0);
                d->printData(me);
                // Single spaces matter: the reader cuts the name at the first space and finds the
                // usage at a fixed distance behind it.
                line = d->fs_name.str() + " " + std::to_string(d->fs_type) + " " + decimal(d->fs_cpu) + " " +
                       decimal(d->fs_jxu);
            }
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s\n", me, line.c_str());
            shift(line, 1);
            out += line;
            out += '\n';
            ++count;
        }
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", me, count);
    }
    errno = 0;
    size_t written = std::fwrite(out.data(), 1, out.size(), f);
    int err = errno;
    // A short write need not set errno; EIO keeps it from being returned as success.
    if (written != out.size() && err == 0) err = EIO;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n", me,
             static_cast<int>(written), static_cast<int>(out.size()), err);
    // Buffered bytes may fail only when they are pushed out, so the flush is tested too. An error
    // found earlier is kept.
    if (std::fflush(f) != 0 && err == 0) err = errno ? errno : EIO;
    if (err != 0) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", me, err);
    return err;
}

// Rebuilds a table from a saved file. The caller owns the result; null means that no usable file
// was there, and a single malformed line discards the whole restore instead of giving a partial
// table.
FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* f, const char* name) {
    static const char* const me = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, const char*)";
    if (!f) return nullptr;
    char buf[1024];
    errno = 0;
    if (!std::fgets(buf, sizeof buf, f)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", me, errno);
        return nullptr;
    }
    unshift_line(buf);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", me, buf);
    long long stamp = std::strtoll(buf, nullptr, 10);
    // Clamped for the log's %d alone; the tests and the records use the full value.
    int stamp32 = stamp > 2147483647LL ? 2147483647 : stamp < -2147483647LL ? -2147483647 : static_cast<int>(stamp);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%d\n", me, stamp32);
    // A first line without a number reads as 0 and is refused here. The time must lie before now:
    // a file saved within the current second is refused as well.
    if (stamp < 1 || stamp >= static_cast<long long>(Clock::now())) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", me, stamp32);
        return nullptr;
    }
    // Owned here until the end, so the early returns below drop the partly filled table.
    std::unique_ptr<FairShareHashtable> table(new FairShareHashtable(name));
    int count = 0;
    while (std::fgets(buf, sizeof buf, f)) {
        unshift_line(buf);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", me, buf);
        size_t len = std::strlen(buf);
        const char* sp = std::strchr(buf, ' ');
        if (!sp) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: No space is found in the line. The line format is wrong.\n", me);
            return nullptr;
        }
        string fs_name(buf, static_cast<size_t>(sp - buf));
        long type = std::strtol(sp + 1, nullptr, 10);
        // Only 0 and 1 pass, which also makes the type one digit wide, as the offset below
        // expects.
        if (type != 0 && type != 1) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n", me,
                     static_cast<int>(type));
            return nullptr;
        }
        // Steps over the space, the one-digit type and the space after it: in "bob 0 12.5 3" the
        // first space is at 3, so the cpu usage is read from 6.
        size_t pos = static_cast<size_t>(sp - buf) + 3;
        if (pos >= len) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format is wrong.\n", me);
            return nullptr;
        }
        char* end = nullptr;
        double cpu = std::strtod(buf + pos, &end);
        if (!FairShareData::validUsage(cpu)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", me, cpu);
            return nullptr;
        }
        double jxu = 0.0;
        // The second usage may be missing: just the newline is left then, from which strtod reads
        // 0.0.
        if (end && *end) {
            jxu = std::strtod(end, nullptr);
            if (!FairShareData::validUsage(jxu)) {
                dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: fs_jxu = %lf is incorrect. The line format is wrong.\n", me,
                         jxu);
                return nullptr;
            }
        }
        // A byte outside this range shows that the line was not stored with the expected shift or
        // was damaged.
        for (int i = 0; i < fs_name.length(); ++i) {
            unsigned char c = static_cast<unsigned char>(fs_name[i]);
            if (c < 32 || c > 126) {
                dprintfx(D_ALWAYS,
                         "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is "
                         "wrong.\n",
                         me);
                return nullptr;
            }
        }
        FairShareData* d = new FairShareData(fs_name, cpu, stamp, static_cast<int>(type), -1, jxu);
        char tbuf[NLS_TIME_BUFLEN];
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Jxu: %lf, Time Stamp: %d(%s)\n", me, d->fs_label.c_str(),
                 d->fs_cpu, d->fs_jxu, stamp32, NLS_Time_r(tbuf, static_cast<time_t>(stamp)));
        table->insert(d->fs_key, d, me);
        ++count;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", me, count, errno);
    // Hands the table to the caller; without it the table would be deleted on return.
    return table.release();
}
