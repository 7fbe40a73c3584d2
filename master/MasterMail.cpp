#include "master/MasterMail.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "master/Master.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/net/LocalMailer.h"

namespace mastermail {

bool tail_lines(const string& path, int n, std::vector<string>& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (n <= 0) {
        close(fd);
        return true;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    // Read backwards in blocks until n line ends are seen (or the start).
    std::string tail;
    off_t pos = st.st_size;
    int newlines = 0;
    const off_t block = 8192;
    while (pos > 0 && newlines <= n && tail.size() < (16u << 20)) {
        off_t from = pos > block ? pos - block : 0;
        std::string chunk(static_cast<size_t>(pos - from), '\0');
        ssize_t r = pread(fd, chunk.data(), chunk.size(), from);
        if (r <= 0) break;
        chunk.resize(static_cast<size_t>(r));
        for (char c : chunk)
            if (c == '\n') newlines++;
        tail = chunk + tail;
        pos = from;
    }
    close(fd);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < tail.size()) {
        size_t e = tail.find('\n', start);
        if (e == std::string::npos) e = tail.size();
        lines.push_back(tail.substr(start, e - start));
        start = e + 1;
    }
    // The first piece may be cut in the middle when the start was not read.
    size_t first = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
    for (size_t i = first; i < lines.size(); i++) out.push_back(string(lines[i].c_str()));
    return true;
}

namespace {
void add_excerpt(string& body, const std::vector<string>& excerpt, bool opened, const string& file) {
    if (!opened) {
        body += string::format("Can't open %s\n", file.c_str());
        return;
    }
    for (const string& l : excerpt) body += l + "\n";
}
}  // namespace

string obituary_body(int status, const string& name, const string& program, const string& host, int lines,
                     const std::vector<string>& excerpt, bool opened, const string& log_file) {
    string body;
    if (status & 0x7f)
        body += string::format("\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(), host.c_str(), status & 0x7f);
    else
        body += string::format("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.c_str(),
                               program.c_str(), host.c_str(), (status >> 8) & 0xff);
    body += string::format("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, name.c_str());
    add_excerpt(body, excerpt, opened, log_file);
    body += string::format("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", lines, name.c_str());
    return body;
}

string exceeded_body(const string& host, int restarts_per_hour, const string& name) {
    return string("HELP!\n\n") +
           string::format("The Zorv_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n", host.c_str(),
                          restarts_per_hour, name.c_str()) +
           "Zorvane will be terminated.\n";
}

string notice_body(const string& body, int lines, const std::vector<string>& excerpt, bool opened,
                   const string& log_file) {
    string out = body + "\n\n";
    if (lines > 0) {
        out += string::format("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                              log_file.c_str());
        add_excerpt(out, excerpt, opened, log_file);
        out += string::format("\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines, log_file.c_str());
    }
    return out;
}

string recipient_text(const std::vector<string>& recipients) {
    string t;
    for (const string& r : recipients) t += r + " ";
    return t;
}

}  // namespace mastermail

using namespace mastermail;

void Master::mail_to_admin(const string& subject, const string& body, int lines) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
    const string log = masterLog();
    std::vector<string> excerpt;
    bool opened = lines > 0 ? tail_lines(log, lines, excerpt) : true;
    const std::vector<string> to = recipients();
    if (to.empty()) return;
    dprintfx(D_FULLDEBUG, "Sending mail to %s\n", recipient_text(to).c_str());
    if (!opened) dprintfx(D_ALWAYS, "Can't open %s\n", log.c_str());
    LocalMailer().send(to, subject, notice_body(body, lines, excerpt, opened, log));
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}

void Master::obituary(int status, const string& name, const string& program, const string& log_file) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    const int lines = Lines.load();
    std::vector<string> excerpt;
    bool opened = tail_lines(log_file, lines, excerpt);
    const std::vector<string> to = recipients();
    if (PublishObituaries.load() == 0 || to.empty()) return;
    dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", recipient_text(to).c_str());
    if (!opened) dprintfx(D_ALWAYS, "Can't open %s\n", log_file.c_str());
    LocalMailer().send(to, "Zorvane Problem\n",
                       obituary_body(status, name, program, local_host_, lines, excerpt, opened, log_file));
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const string& name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    const std::vector<string> to = recipients();
    if (to.empty()) return;
    dprintfx(D_FULLDEBUG, "Sending mail to %s\n", recipient_text(to).c_str());
    LocalMailer().send(to, "Zorvane Problem\n", exceeded_body(local_host_, RestartsPerHour.load(), name));
    dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name.c_str());
    dprintfx(D_ALWAYS, "Zorvane will be terminated.\n");
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}
