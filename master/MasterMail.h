// The texts of the master's mail, and the end of a log read in-process.
#pragma once

#include <vector>

#include "zvapi/core/String.h"

namespace mastermail {
// The last `n` lines of a file (without their newlines); false when it
// cannot be opened (a link is not followed).
bool tail_lines(const string& path, int n, std::vector<string>& out);
// The obituary body of a daemon's death (wait status), with the excerpt of
// its log (`opened` false: the "Can't open" line instead).
string obituary_body(int status, const string& name, const string& program, const string& host, int lines,
                     const std::vector<string>& excerpt, bool opened, const string& log_file);
// The restart report's body.
string exceeded_body(const string& host, int restarts_per_hour, const string& name);
// The general notice: the body, then with `lines` above 0 the excerpt of
// the master's log.
string notice_body(const string& body, int lines, const std::vector<string>& excerpt, bool opened,
                   const string& log_file);
// "a b c ": every recipient followed by one blank.
string recipient_text(const std::vector<string>& recipients);
}  // namespace mastermail
