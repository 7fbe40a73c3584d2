/*
 * Reads, replaces and removes the small files that name a manager's host. All paths are built by
 * one helper that refuses an empty directory or a path that would be cut off. Writing goes through
 * a temporary file and a rename, so a concurrent reader gets either the old content or the new.
 */
#include "zvapi/model/api/CmFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zvapi/core/Log.h"
#include "zvapi/core/String.h"

namespace {

constexpr const char* CM_FILE = "Zorv_CM";
constexpr size_t PATH_BUF = 4120;
constexpr size_t MAX_NAME = 256;

bool cm_path(char* buf, const char* dir, const char* name) {
    if (!dir || !*dir) return false;   // no directory configured
    // snprintf returns the length the full path would need, so a result of PATH_BUF or more means
    // it was truncated.
    int n = std::snprintf(buf, PATH_BUF, "%s/%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < PATH_BUF;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

FILE* OpenCmFile(const char* dir, const char* mode) {
    char path[PATH_BUF];
    if (!cm_path(path, dir, CM_FILE) || !mode) return nullptr;
    // The mask belongs to the whole process, so the previous one is put back right after the open.
    mode_t old = umask(022);
    FILE* fp = std::fopen(path, mode);
    umask(old);
    return fp;
}

char* ReadCmRec(const char* dir) {
    FILE* fp = OpenCmFile(dir, "rb");
    if (!fp) return nullptr;
    char buf[MAX_NAME + 1];
    size_t n = std::fread(buf, 1, MAX_NAME, fp);
    std::fclose(fp);
    buf[n] = '\0';

    // The first line, without the blanks around it.
    char* start = buf;
    while (*start && is_blank(*start) && *start != '\n') ++start;
    char* end = start;
    while (*end && *end != '\n' && *end != '\r') ++end;
    while (end > start && is_blank(end[-1])) --end;
    *end = '\0';
    // A blank first line ends here even if a name follows on the second, because the skip above
    // stops at a line end.
    if (start == end) return nullptr;
    return strdupx(start);
}

int write_cm_rec(const char* dir, const char* host) { return write_manager_rec(dir, CM_FILE, host); }

int write_manager_rec(const char* dir, const char* file, const char* host) {
    char path[PATH_BUF], tmp[PATH_BUF];
    // At most 255 characters, so that the name and its line end fit in the 256 bytes ReadCmRec
    // reads.
    if (!host || !*host || std::strlen(host) >= MAX_NAME) return -1;
    for (const char* p = host; *p; ++p)
        if (static_cast<unsigned char>(*p) <= ' ') return -1;   // one word, no line end
    if (!cm_path(path, dir, file)) return -1;
    // The temporary file lies in the target directory because rename cannot cross file systems;
    // the process number keeps writers in different processes apart.
    int n = std::snprintf(tmp, sizeof tmp, "%s/.%s.%ld", dir, file, static_cast<long>(getpid()));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof tmp) return -1;

    // A leftover from an earlier process with the same number would make the O_EXCL open fail.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "write_cm_rec: cannot create %s, errno = %d\n", tmp, errno);
        return -1;
    }
    // The mode given to open is reduced by the process's mask, so it is set again explicitly.
    fchmod(fd, 0644);
    string line(host);
    line += '\n';
    bool ok = write(fd, line.c_str(), line.length()) == static_cast<ssize_t>(line.length());
    // close stands first in the condition so that the descriptor is closed even after a failed
    // write.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp, path) != 0) {
        dprintfx(D_ALWAYS, "write_cm_rec: cannot write %s, errno = %d\n", path, errno);
        unlink(tmp);
        return -1;
    }
    return 0;
}

int remove_cm_rec(const char* dir) { return remove_manager_rec(dir, CM_FILE); }

int remove_manager_rec(const char* dir, const char* file) {
    char path[PATH_BUF];
    if (!cm_path(path, dir, file)) return -1;
    if (unlink(path) != 0 && errno != ENOENT) return -1;
    return 0;
}
