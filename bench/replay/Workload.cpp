/*
 * Builds a job list from SWF text or from a seeded random model, then thins or squeezes it in
 * place. Both sources give jobs in ascending submit order, and compress depends on that order
 * because it works on the gaps between neighbours. Read workloads begin at second 0, while
 * generated ones begin after a first random gap. stats.jobs is set again whenever jobs are
 * removed, so it stays equal to the list's size.
 */
#include "Workload.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <random>
#include <sstream>

namespace replay {

namespace {

constexpr int kFields = 18;
constexpr size_t kBadExamples = 5;

// Parses one field as a number; SWF fields are integers, though some
// archives write averages with a fraction.
bool parse_number(const std::string& tok, double& v) {
    char* end = nullptr;
    v = std::strtod(tok.c_str(), &end);
    // strtod also accepts "nan" and "inf" and turns 1e999 into infinity. The finite test turns
    // these away before read_swf casts the value to an integer.
    return end && *end == '\0' && !tok.empty() && std::isfinite(v);
}

void note_bad(ReadStats& st, int64_t line, const std::string& why) {
    ++st.bad;
    if (st.bad_examples.size() < kBadExamples)
        st.bad_examples.push_back("line " + std::to_string(line) + ": " + why);
}

}  // namespace

Workload read_swf(std::istream& in) {
    Workload w;
    ReadStats& st = w.stats;
    std::string text;
    while (std::getline(in, text)) {
        ++st.lines;
        size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos || text[first] == ';') {
            ++st.comments;
            continue;
        }
        std::istringstream fields(text);
        std::string tok;
        double f[kFields];
        int n = 0;
        bool numeric = true;
        while (fields >> tok) {
            // Tokens past the 18th are counted but not stored, so a long line cannot write beyond
            // f and its message still gives the real count.
            if (n < kFields && !parse_number(tok, f[n])) numeric = false;
            ++n;
        }
        if (n != kFields) {
            note_bad(st, st.lines, std::to_string(n) + " fields, expected 18");
            continue;
        }
        if (!numeric) {
            note_bad(st, st.lines, "a field is not a number");
            continue;
        }
        Job j;
        j.id = (int64_t)f[0];
        j.submit = (int64_t)f[1];
        j.run = (int64_t)f[3];
        int allocated = (int)f[4];
        int requested = (int)f[7];
        // A request of -1 with 16 allocated gives a width of 16.
        j.procs = requested > 0 ? requested : allocated;
        int64_t req_time = (int64_t)f[8];
        j.user = (int)f[11];
        if (j.submit < 0 || j.run <= 0 || j.procs <= 0) {
            ++st.unusable;
            continue;
        }
        j.estimate = std::max(req_time, j.run);
        w.jobs.push_back(j);
    }
    // Stable, so jobs submitted in the same second keep their order in the file.
    std::stable_sort(w.jobs.begin(), w.jobs.end(), [](const Job& a, const Job& b) { return a.submit < b.submit; });
    if (!w.jobs.empty()) {
        int64_t t0 = w.jobs.front().submit;
        for (Job& j : w.jobs) j.submit -= t0;
    }
    st.jobs = (int64_t)w.jobs.size();
    return w;
}

bool read_swf_file(const std::string& path, Workload& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    out = read_swf(in);
    return true;
}

Workload generate(const Model& m, uint64_t seed) {
    std::mt19937_64 rng(seed);
    // Uniform in (0, 1] from the generator's own bits, the same on every
    // standard library.
    auto uniform = [&rng]() { return ((rng() >> 11) + 1) * (1.0 / 9007199254740992.0); };
    int levels = 0;
    while ((2 << levels) <= std::max(1, m.max_procs)) ++levels;  // widths 1 .. 2^levels
    Workload w;
    double t = 0;
    for (int i = 0; i < m.jobs; ++i) {
        Job j;
        j.id = i + 1;
        // The negative log of a uniform value gives an exponential gap; uniform() never returns 0,
        // so the log is finite. t keeps its fraction from job to job, and only submit is
        // truncated.
        t += -std::log(uniform()) * m.mean_interarrival;
        j.submit = (int64_t)t;
        // Width 2^k with weight 1/(k+1).
        double total = 0;
        for (int k = 0; k <= levels; ++k) total += 1.0 / (k + 1);
        // With levels 2 the weights sum to about 1.83. A pick of 1.2 falls to 0.2, then to -0.3 at
        // k = 1, giving width 2. Whatever remains after the loop goes to the widest level.
        double pick = uniform() * total;
        int k = 0;
        for (; k < levels; ++k) {
            pick -= 1.0 / (k + 1);
            if (pick <= 0) break;
        }
        j.procs = 1 << k;
        double lo = std::log((double)std::max<int64_t>(1, m.min_run));
        double hi = std::log((double)std::max(m.min_run, m.max_run));
        j.run = std::max<int64_t>(1, (int64_t)std::llround(std::exp(lo + (hi - lo) * uniform())));
        j.estimate = (int64_t)std::ceil((double)j.run * (1.0 + 2.0 * uniform()));
        // Each job takes five draws: gap, width, run, estimate, user. Adding or reordering draws
        // changes the workload that a seed stands for.
        j.user = (int)(rng() % (uint64_t)std::max(1, m.users));
        w.jobs.push_back(j);
    }
    w.stats.jobs = (int64_t)w.jobs.size();
    return w;
}

void compress(Workload& w, double factor) {
    if (!(factor > 0) || w.jobs.empty()) return;
    int64_t prev_in = w.jobs.front().submit;
    // The output time is carried unrounded, so rounding errors do not add up: submits 0, 1, 2, 3
    // with factor 2 become 0, 1, 1, 2.
    double prev_out = (double)prev_in;
    for (Job& j : w.jobs) {
        double gap = (double)(j.submit - prev_in) / factor;
        prev_in = j.submit;
        prev_out += gap;
        j.submit = (int64_t)std::llround(prev_out);
    }
}

int64_t drop_wider_than(Workload& w, int cpus) {
    size_t before = w.jobs.size();
    w.jobs.erase(std::remove_if(w.jobs.begin(), w.jobs.end(), [cpus](const Job& j) { return j.procs > cpus; }),
                 w.jobs.end());
    w.stats.jobs = (int64_t)w.jobs.size();
    return (int64_t)(before - w.jobs.size());
}

}  // namespace replay
