// zvsummary: the accounting summary command. Its option reading is a
// library of its own so that the tests run it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SummaryOptions {
    int mode = 2;          // plus 1 with -x
    int reports = 0;       // report flags
    int sections = 0;      // section flags
    int64_t window[4] = {0, 0, 0, 0};  // queue date from, to; completion date from, to
    const char* group = nullptr;
    const char* unixgroup = nullptr;
    const char* user = nullptr;
    const char* cls = nullptr;
    const char* allocated = nullptr;
    std::string allocated_qualified;  // the host with the local domain
    const char* job = nullptr;
    int long_form = 0;
    std::vector<std::string> files;
};

// The bits of a -r and a -d keyword (compared without case); 0 for another.
int report_bits(const char* word);
int section_bits(const char* word);
// A date of -s or -e ("MM/DD/YYYY", "MM/DD/YY" or seconds since 1970) in
// seconds: the day's start, or its last second with `end_of_day`. 1 when
// the text has no date's form, -1 when the date does not exist, else 0.
int zvsummary_date(const char* text, bool end_of_day, int64_t& out);
// The local domain (after the first '.' of this host's canonical name), at
// most 64 characters; "" when there is none.
std::string get_domain();

// Reads the command line (printing what it refuses). -1: go on; otherwise
// the command's exit status.
int zvsummary_options(int argc, char** argv, SummaryOptions& o);

int zvsummary_main(int argc, char** argv);
