// A private munged for the tests that need credentials.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "zvapi/net/Process.h"

inline std::string source_dir() {
    const char* e = getenv("ZORV_TEST_SRC");
    return e && *e ? e : ZORV_SOURCE_DIR;
}

// A private munged for the tests, unless one is given.
inline bool ensure_munge() {
    const char* s = getenv("ZORV_MUNGE_SOCKET");
    if (s && *s && access(s, F_OK) == 0) return true;
    std::string dir = "/tmp/zorv-net-test-munge-" + std::to_string(getuid());
    Process p;
    std::string script = source_dir() + "/scripts/munged.sh";
    if (p.spawn("/bin/bash", {"bash", script.c_str(), "start", dir.c_str()}, Process::CAPTURE_STDOUT) < 0)
        return false;
    int st = p.wait();
    if (Process::exit_code(st) != 0) return false;
    std::string sock = p.output().str();
    while (!sock.empty() && (sock.back() == '\n' || sock.back() == ' ')) sock.pop_back();
    setenv("ZORV_MUNGE_SOCKET", sock.c_str(), 1);
    return access(sock.c_str(), F_OK) == 0;
}

