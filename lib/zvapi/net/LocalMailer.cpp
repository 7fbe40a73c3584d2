#include "zvapi/net/LocalMailer.h"

#include "zvapi/core/Log.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/Process.h"

LocalMailer::LocalMailer() {
    program_ = NetSettings::get().mailProgram;
    if (program_.empty()) program_ = "/usr/sbin/sendmail";
}

bool LocalMailer::valid_recipient(const string& r) {
    if (r.empty() || r[0] == '-') return false;
    for (int i = 0; i < r.length(); i++) {
        unsigned char c = static_cast<unsigned char>(r[i]);
        if (c <= ' ' || c == 0x7f) return false;
    }
    return true;
}

int LocalMailer::send(const std::vector<string>& recipients, const string& subject, const string& body) {
    last_error_.clear();
    if (recipients.empty()) return -1;
    for (const auto& r : recipients) {
        if (!valid_recipient(r)) {
            dprintfx(D_ALWAYS, "%s: Mail not sent: unusable recipient \"%s\".\n", net_program_name(), r.c_str());
            return -1;
        }
    }
    // A subject cannot open further header lines.
    string subj = subject;
    for (char& c : subj.str())
        if (c == '\r' || c == '\n') c = ' ';
    string msg = "To:";
    for (const auto& r : recipients) msg += string(" ") + r;
    msg += string("\nSubject: ") + subj + "\n\n" + body;
    if (!msg.ends_with("\n")) msg += "\n";

    std::vector<string> args = {program_, "-oi", "--"};
    for (const auto& r : recipients) args.push_back(r);
    Process p;
    if (p.spawn(program_.c_str(), args, Process::PIPE_STDIN | Process::CAPTURE_STDERR | Process::NULL_STDIO) < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot run mail program %s: %s\n", net_program_name(), program_.c_str(),
                 std::strerror(errno));
        return -1;
    }
    p.write_stdin(msg.c_str(), msg.length());
    int st = p.wait();
    last_error_ = p.error_output();
    if (Process::exit_code(st) != 0) {
        dprintfx(D_ALWAYS, "%s: Mail program %s failed (status %d): %s\n", net_program_name(), program_.c_str(), st,
                 last_error_.c_str());
        return -1;
    }
    return 0;
}
