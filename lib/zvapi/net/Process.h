// A child process started directly with an argument vector (never through
// a shell), with optional pipes to its standard input, output and error.
#pragma once

#include <sys/types.h>
#include <vector>

#include "zvapi/core/String.h"

class Process {
public:
    enum Flags {
        PIPE_STDIN = 0x1,      // write_stdin feeds the child
        CAPTURE_STDOUT = 0x2,  // output() gives what it wrote
        CAPTURE_STDERR = 0x4,  // error_output() gives what it wrote
        NULL_STDIO = 0x8,      // streams not piped go to /dev/null
    };

    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts `path` with `args` (args[0] is the program's name as it sees
    // it). `env` replaces the environment when given. Answers the child's pid,
    // or -1 with errno set.
    pid_t spawn(const char* path, const std::vector<string>& args, int flags = 0,
                const std::vector<string>* env = nullptr);

    // The next spawn's standard error goes to this file (created 0600, not
    // through a link, appended to), unless CAPTURE_STDERR is given.
    void set_error_file(const string& path) { err_path_ = path; }

    pid_t pid() const { return pid_; }
    // Writes to the child's standard input; the count, or -1.
    int write_stdin(const char* data, int len);
    void close_stdin();
    // Reads the captured output until the child closes it, then waits for the
    // child. Answers the wait status (as waitpid gives it), or -1.
    int wait();
    // Without blocking: 1 when the child has ended (status filled), 0 when
    // it runs, -1 on error.
    int poll(int& status);
    int kill(int sig);

    const string& output() const { return out_; }
    const string& error_output() const { return err_; }
    // Exit code of a child that exited normally, else -1.
    static int exit_code(int status);

private:
    void drain();
    pid_t pid_ = -1;
    int in_ = -1, outfd_ = -1, errfd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    string out_, err_;
    string err_path_;
};
