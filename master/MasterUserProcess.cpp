#include "master/MasterUserProcess.h"

#include <csignal>

int MasterUserProcess::signal(int sig) const {
    std::lock_guard<std::mutex> g(m_);
    if (pid_ <= 0) return -1;
    // The tool leads a process group of its own.
    return ::kill(-pid_, sig);
}
