// What /proc says of the benchmark's own process.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

// A value of /proc/self/status ("Threads"; "VmRSS" in kB); -1 when absent.
inline long status_value(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string k = std::string(key) + ":";
    for (std::string line; std::getline(f, line);)
        if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
    return -1;
}

// Descriptors open now.
inline int open_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own
}
