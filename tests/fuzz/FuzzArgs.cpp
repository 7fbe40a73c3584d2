#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "commands/lib/ArgLists.h"
#include "commands/lib/UserFormat.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvGetOpt.h"

// The commands' category check, as a query command defines it.
int CheckUserFormat(char* keyword, int* codes, int nchosen, int* code) {
    static const char* const names[] = {"jn", "st", "o", "id", "c", "h", "p", "nh", "dq", "cc"};
    for (int i = 0; i < (int)(sizeof names / sizeof names[0]); ++i) {
        if (std::strcmp(keyword, names[i]) != 0) continue;
        *code = i;
        for (int k = 0; k < nchosen; ++k)
            if (codes[k] == i) return -2;
        return 0;
    }
    *code = -1;
    return -1;
}

namespace zvfuzz {

namespace {

// Option strings in the commands' manner, every marker among them.
const char* const kOptions[] = {
    "?HvlsbmLu^c^h^r^j^f!%",
    "?Hvd#U#p:q:X^",
    "?Hvs^h^u^c^X:kn",
    "?HvfCX:",
    "abc:d^e#f!%g!+",
    "?HvR:r^",
};

// Words at the cursor until one is refused or the words run out.
void parse_lists(char** argv) {
    char** cur = argv;
    if (char** h = GetHosts(&cur, 1)) FreeTextList(h);
    cur = argv;
    int n = 0;
    if (char** h = GetStrings2(&cur, &n)) FreeTextList(h);
    cur = argv;
    PROC_ID* ids = nullptr;
    if (GetProcs2(&cur, &ids, &n) >= 0 && ids) {
        char **steps = nullptr, **jobs = nullptr;
        int ns = 0, nj = 0;
        CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj);
        FreeTextList(steps);
        FreeTextList(jobs);
    }
    FreeProcIds(ids);
    cur = argv;
    int codes[4] = {0, 0, 0, 0};
    GetUserFormatList(&cur, codes, 4, &n);
    for (char** w = argv; *w; ++w) {
        if (PROC_ID* id = ConvertToProcId(*w)) {
            std::free(id->host);
            id->host = nullptr;
        }
        string h(*w);
        adjustHostName(h);
    }
}

}  // namespace

// Byte 0 picks the option string (bit 7 set: the first word is the option
// string itself); the rest is the command line, words split at NUL or
// newline.
int fuzz_args(const uint8_t* data, size_t size) {
    quiet_log();
    if (size < 1) return 0;
    std::vector<std::string> words;
    std::string w;
    for (size_t i = 1; i < size; ++i) {
        char c = (char)data[i];
        if (c == '\0' || c == '\n') {
            words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    words.push_back(w);
    std::string optstring = kOptions[data[0] % (sizeof kOptions / sizeof kOptions[0])];
    if (data[0] & 0x80) {
        optstring = words.front();
        words.erase(words.begin());
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("zvfuzz"));
    for (std::string& x : words) argv.push_back(x.data());
    argv.push_back(nullptr);
    int argc = (int)argv.size() - 1;

    NLS_CommandLineCheck(argc, argv.data(), "zvfuzz");
    {
        ZvGetOpt opt(argc, argv.data(), optstring.c_str());
        if (opt.check_valid_optlist() == 0) {
            char letter = 0;
            // Every call consumes a word at least: the commands loop until
            // the reader says no argument is left.
            int calls = 0;
            while (opt.next(letter) >= 0) {
                if (++calls > argc) {
                    std::fprintf(stderr, "the option reader does not come to an end\n");
                    std::abort();
                }
                char* v = opt.value();
                std::free(v);
                char** l = opt.list();
                if (l) parse_lists(l);
                ZvGetOpt::freelist(l);
                (void)opt.listsize();
            }
        }
    }
    parse_lists(argv.data() + 1);
    return 0;
}

}  // namespace zvfuzz
