// A stand-in started by Zorv_master gets the master's command line ("-f",
// "-c" and the communication directory, "-C" ...); its own options then come
// from an environment variable (words split at blanks), e.g.
//   ZORV_STANDIN_SCHEDD_ARGS="--negotiator 9614 0 /tmp/schedd.rec"
#pragma once

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace standin {

// Whether master_args took the options from the environment.
inline bool& started_by_master() {
    static bool b = false;
    return b;
}

// Replaces argc and argv by argv[0] and the words of `variable` when argv[1]
// is the master's "-f"; the words live as long as the process.
inline void master_args(int& argc, char**& argv, const char* variable) {
    if (argc < 2 || std::strcmp(argv[1], "-f") != 0) return;
    started_by_master() = true;
    static std::vector<std::string> words;
    static std::vector<char*> av;
    words.assign(1, argv[0]);
    if (const char* v = std::getenv(variable)) {
        std::istringstream in(v);
        for (std::string w; in >> w;) words.push_back(w);
    }
    av.clear();
    for (auto& w : words) av.push_back(w.data());
    av.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = av.data();
}

}  // namespace standin
