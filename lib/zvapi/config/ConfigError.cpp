#include "zvapi/config/ConfigError.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

string ConfigError::text() const {
    if (line > 0) return string::format("%s:%d: %s", file.c_str(), line, message.c_str());
    return string::format("%s: %s", file.c_str(), message.c_str());
}

namespace {

bool blank_or_comment(const std::string& s) {
    for (char c : s) {
        if (c == ' ' || c == '\t') continue;
        return c == '#';
    }
    return true;
}

}  // namespace

std::vector<LogicalLine> split_logical_lines(const std::string& text) {
    std::vector<LogicalLine> out;
    std::string cur;
    int cur_line = 0;
    bool continuing = false;
    int lineno = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        bool last = nl == std::string::npos;
        std::string phys = text.substr(pos, last ? std::string::npos : nl - pos);
        pos = last ? text.size() + 1 : nl + 1;
        ++lineno;
        if (!phys.empty() && phys.back() == '\r') phys.pop_back();
        if (last && phys.empty() && !continuing) break;

        if (!continuing) {
            if (blank_or_comment(phys)) continue;
            cur.clear();
            cur_line = lineno;
        } else if (blank_or_comment(phys) && !phys.empty() && phys.find('#') != std::string::npos) {
            // A comment line inside a continued line is skipped; the
            // continuation goes on with the next line.
            continue;
        }
        bool cont = !phys.empty() && phys.back() == '\\';
        if (cont) phys.pop_back();
        if (continuing) {
            // Leading blanks of a continuation collapse to one separator.
            size_t b = phys.find_first_not_of(" \t");
            if (b == std::string::npos) phys.clear();
            else phys = phys.substr(b);
            if (!cur.empty() && !phys.empty() && cur.back() != ' ' && cur.back() != '\t') cur += ' ';
        }
        cur += phys;
        continuing = cont;
        if (!continuing) out.push_back({string(cur), cur_line});
    }
    if (continuing && !cur.empty()) out.push_back({string(cur), cur_line});
    return out;
}

bool read_text_file(const string& path, std::string& out, ConfigErrors& errs) {
    // Only a regular file is read: a device or a pipe named as a file would
    // never end, or block the reader at open.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        errs.push_back({path, 0, string::format("cannot open the file: %s", std::strerror(errno))});
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errs.push_back({path, 0, "cannot read the file: not a regular file"});
        return false;
    }
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        errs.push_back({path, 0, string::format("cannot open the file: %s", std::strerror(errno))});
        return false;
    }
    constexpr size_t kMaxFileSize = size_t(64) << 20;
    std::string text;
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxFileSize) {
            errs.push_back({path, 0, "cannot read the file: larger than 64 MB"});
            return false;
        }
    }
    if (in.bad()) {
        errs.push_back({path, 0, "cannot read the file"});
        return false;
    }
    out = std::move(text);
    return true;
}
