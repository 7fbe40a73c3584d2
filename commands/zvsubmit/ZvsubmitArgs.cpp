#include <cstring>

#include "commands/zvsubmit/Zvsubmit.h"

namespace {

// "-" alone (or followed by a blank or a newline) is standard input.
bool is_stdin(const char* a) { return a[0] == '-' && (a[1] == '\0' || a[1] == ' ' || a[1] == '\n'); }

// -P, -q, -s and -S by their first two characters; false for another.
bool take_flag(const char* a, SubmitArgs& s) {
    if (a[0] != '-') return false;
    switch (a[1]) {
    case 'P': s.dump = 1; return true;
    case 'q': s.quiet = 1; return true;
    case 's': s.wait = 1; return true;
    case 'S':
        s.scale = 1;
        s.option_text = "ZV_CLUSTER_OPTION=scale_across";
        return true;
    default: return false;
    }
}

}  // namespace

char zvsubmit_help_scan(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (std::strcmp(a, "-p") == 0) {
            i++;
            continue;
        }
        if (a[0] == '-' && (a[1] == 'v' || a[1] == 'H' || a[1] == '?')) return a[1];
    }
    return 0;
}

int zvsubmit_scan(int argc, char** argv, SubmitArgs& s) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (a[0] != '-') {
            if (!s.file.empty()) return 1;
            s.file = a;
            continue;
        }
        if (is_stdin(a)) {
            s.use_stdin = 1;
            continue;
        }
        if (a[1] != 'X') {
            if (a[1] == 'S' || a[1] == 'P' || a[1] == 'q' || a[1] == 's') {
                take_flag(a, s);
                continue;
            }
            return 1;
        }
        // -X: the cluster names, then at most the job command file.
        s.clusters = 1;
        if (!s.file.empty()) return 1;
        // Nothing after -X is a usage error.
        if (i + 1 >= argc) return 1;
        const char* next = argv[i + 1];
        if (next[0] == '-' || i + 1 == argc - 1) return 0;
        int names = 0;
        for (int k = i + 1; k < argc; k++) {
            const char* w = argv[k];
            if (w[0] == '-') {
                // An option ends the names; the scan ends with it.
                if (is_stdin(w)) s.use_stdin = 1;
                else if (w[1] == 'P' || w[1] == 'q') take_flag(w, s);
                else return 1;
                return 0;
            }
            if (k == argc - 1 && names > 0) {
                s.file = w;
                return 0;
            }
            s.cluster_text += std::string(w) + " ";
            names++;
        }
        return 0;
    }
    return 0;
}
