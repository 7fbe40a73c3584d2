// Running the programs of zvctl: each is started with an argument vector
// (never through a shell) and waited for; a batch runs at most a given
// number of children at once and reports each outcome in the batch's order.
#pragma once

#include <string>
#include <vector>

struct RunOutcome {
    bool spawned = false;  // the program was started (exec succeeded)
    int status = -1;       // its wait status
    // Started, ended by itself, with status 0.
    bool ok() const;
};

// One program: argv[0] is its path. With `close_fds` the child closes its
// descriptors 3 to 255 before the exec (runs on other machines).
RunOutcome run_and_wait(const std::vector<std::string>& argv, bool close_fds);

// Runs every command, at most `parallel` at once (below 1: one at a time);
// the outcomes in the commands' order.
std::vector<RunOutcome> run_all(const std::vector<std::vector<std::string>>& commands, int parallel,
                                bool close_fds);

// A word that a remote shell passes through its own command line unchanged:
// letters, digits and "_.,:=@+-/" (never empty).
bool remote_safe_word(const std::string& w);
// A locale name as LANG holds it ("C", "POSIX", "en_US.UTF-8",
// "de_DE@euro"); the empty text passes too.
bool valid_locale(const std::string& lang);

// The remote shell: the ZV_RSH_COMMAND value when it names an executable
// file by its full path. "default" and an empty value name none.
struct RemoteShell {
    enum Kind { NONE, OK, MISSING } kind = NONE;
    std::string path;
};
RemoteShell choose_remote_shell(const std::string& configured);
