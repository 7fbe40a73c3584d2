#include "commands/zvconfig/Staging.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/lib/CmdMessages.h"
#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/core/Log.h"

char topology_config[4096] = "";
char topology_admin[4096] = "";
mode_t g_master_mode = 0644;

int is_label_line(const char* line) {
    if (!line || ckcommentln(line) || line[0] == '#' || blankline(line)) return 0;
    return std::strchr(line, ':') ? 1 : 0;
}

bool make_tmp_names() {
    std::snprintf(topology_config, sizeof topology_config, "%s", "/tmp/Zorv_config.XXXXXX");
    std::snprintf(topology_admin, sizeof topology_admin, "%s", "/tmp/Zorv_admin.XXXXXX");
    int a = mkstemp(topology_config);
    if (a < 0) {
        topology_config[0] = '\0';
        topology_admin[0] = '\0';
        return false;
    }
    close(a);
    int b = mkstemp(topology_admin);
    if (b < 0) {
        unlink(topology_config);
        topology_config[0] = '\0';
        topology_admin[0] = '\0';
        return false;
    }
    close(b);
    return true;
}

namespace {

const char* const GEN = "int gen_tmp_configs(const char*, const char*, const char*)";

void cannot_create(const char* file) {
    dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", GEN, file);
}

// Opens an existing temporary file for appending, never through a link.
FILE* open_append(const char* path) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

bool same_label(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

int gen_tmp_configs(const char* topology, const char* config, const char* admin) {
    FILE* in = topology ? std::fopen(topology, "r") : nullptr;
    if (!in) return 0;
    std::string text;
    int count = 0, regions = 0;
    FILE* adm = nullptr;
    bool failed = false;
    enum { SKIP, CONFIG, REGIONS } where = SKIP;
    for (char* line; (line = zv_getline(in)) && !failed;) {
        if (!is_label_line(line)) {
            if (where == CONFIG) text += std::string(line) + "\n";
            else if (where == REGIONS) std::fprintf(adm, "%s\n", line);
            continue;
        }
        if (adm) {
            std::fclose(adm);
            adm = nullptr;
        }
        const char* p = line;
        while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
        const char* end = p;
        while (*end && !std::isspace(static_cast<unsigned char>(*end)) && *end != ':') ++end;
        const std::string label(p, end);
        const std::string rest = *end ? std::string(end + 1) : std::string();
        if (same_label(label, "zv-config") || same_label(label, "zv-setup")) {
            text += "# Automatically generated from stanza " + label + " of file " + topology + ".\n";
            if (same_label(label, "zv-config")) ++count;
            text += "# " + label + ":\n";
            if (!rest.empty()) text += rest + "\n";
            where = CONFIG;
        } else if (same_label(label, "zv-regions")) {
            adm = open_append(admin);
            if (!adm) {
                cannot_create(admin);
                failed = true;
                break;
            }
            std::fprintf(adm, "\n# Automatically generated from stanza %s of file %s.\n", label.c_str(), topology);
            ++count;
            ++regions;
            std::fprintf(adm, "%s: ", label.c_str());
            if (!rest.empty()) std::fputs(rest.c_str(), adm);
            std::fputs("\n", adm);
            where = REGIONS;
        } else {
            where = SKIP;
        }
    }
    if (adm && std::fclose(adm) != 0 && !failed) {
        cannot_create(admin);
        failed = true;
    }
    std::fclose(in);
    if (failed) return -1;
    if (regions > 0) text += std::string("ADMIN_FILE = ") + admin + "\n";
    FILE* out = open_append(config);
    bool ok = out && std::fputs(text.c_str(), out) >= 0;
    if (out && std::fclose(out) != 0) ok = false;
    if (!ok) {
        cannot_create(config);
        return -1;
    }
    return count;
}

char** strings_convert(char** words, char sep) {
    std::string joined;
    for (char** w = words; w && *w; ++w) joined += std::string(*w) + " ";
    if (joined.empty()) return nullptr;
    std::string buf = joined;
    const char* ops = sep == '=' ? "!=><" : "";
    bool sep_seen = false, kw_seen = false, pending = false;
    for (long i = static_cast<long>(buf.size()) - 1; i >= 0; --i) {
        const char c = buf[static_cast<size_t>(i)];
        if (c == sep) {
            if (*ops) {
                if (i == 0) return nullptr;
                if (std::strchr(ops, buf[static_cast<size_t>(i - 1)])) {
                    if (sep_seen) return nullptr;
                    pending = true;
                    --i;
                    continue;
                }
                if (sep_seen) {
                    if (!kw_seen) return nullptr;
                    buf[static_cast<size_t>(i)] = '\n';
                    kw_seen = false;
                }
            }
            sep_seen = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (kw_seen) {
                buf[static_cast<size_t>(i)] = '\n';
                sep_seen = false;
                kw_seen = false;
            }
        } else if (sep_seen) {
            kw_seen = true;
            pending = false;
        } else {
            pending = true;
        }
    }
    if (pending) return nullptr;
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at; (at = buf.find('\n', from)) != std::string::npos; from = at + 1) pieces.push_back(buf.substr(from, at - from));
    pieces.push_back(buf.substr(from));
    char** out = static_cast<char**>(std::calloc(pieces.size() + 1, sizeof(char*)));
    if (!out) {
        dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", "char** strings_convert(char**, char)");
        std::exit(255);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string p = pieces[i];
        if (sep == '=' && p.find('=') == std::string::npos) p += "=";
        out[i] = strdupx(p.c_str());
        if (!out[i]) {
            dprintfx(0x83, 1, 9, "%1$s: 2512-010 Unable to allocate memory.\n", "char** strings_convert(char**, char)");
            std::exit(255);
        }
    }
    return out;
}

int replace_file(const char* path, const string& text, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    std::string tmp = dir + "/.zvconfig.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    const char* p = text.c_str();
    size_t left = static_cast<size_t>(text.length());
    bool ok = true;
    while (left > 0 && ok) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // The rename itself reaches the disk with its directory.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

bool file_rollback(const char* path, const string& saved) {
    bool ok = true;
    if (path && !saved.empty()) {
        if (replace_file(path, saved, g_master_mode) == 0) {
            dprintfx(0x1000000, "DEBUG - %s is roll-back.\n", path);
        } else {
            ok = false;
            dprintfx(1, "%s: The master configuration file %s could not be restored (errno %d).\n", MyName, path, errno);
        }
    }
    dprintfx(0x83, 61, 2, "%1$s: The database was not initialized.\n", MyName);
    return ok;
}

void atexit_cleanup_tmp_config() {
    if (topology_config[0]) {
        unlink(topology_config);
        topology_config[0] = '\0';
    }
    if (topology_admin[0]) {
        unlink(topology_admin);
        topology_admin[0] = '\0';
    }
}

void sigHandler(int) {
    // Only async-signal-safe calls here.
    if (topology_config[0]) unlink(topology_config);
    if (topology_admin[0]) unlink(topology_admin);
    _exit(1);
}
