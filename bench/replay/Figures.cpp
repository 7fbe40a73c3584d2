/*
 * Reduces the outcomes of a run to summary figures and writes them out as CSV. Jobs that did not
 * finish are counted but enter no mean, so figures of runs with different unfinished counts do not
 * compare directly.
 */
#include "Figures.h"

#include <algorithm>
#include <ostream>

namespace replay {

Figures compute_figures(const std::vector<Outcome>& jobs, int64_t cpus, double bsld_threshold) {
    Figures f;
    std::vector<int64_t> waits;
    double bsld = 0, used = 0;
    int64_t first = 0, last = 0;
    bool any = false;
    for (const Outcome& o : jobs) {
        ++f.jobs;
        if (o.start < 0 || o.end < o.start) {
            ++f.unfinished;
            continue;
        }
        int64_t wait = o.start - o.submit;
        int64_t run = o.end - o.start;
        waits.push_back(wait);
        // The threshold keeps very short runs from dominating: a wait of 30 and a run of 5 give 35
        // / 10 = 3.5, not 7. Values below 1 are raised to 1.
        bsld += std::max(1.0, (double)(wait + run) / std::max((double)run, bsld_threshold));
        used += (double)run * o.procs;
        first = any ? std::min(first, o.submit) : o.submit;
        last = any ? std::max(last, o.end) : o.end;
        any = true;
    }
    // Without a finished job the figures stay 0, and the divisions below are not reached.
    if (waits.empty()) return f;
    double sum = 0;
    for (int64_t w : waits) sum += (double)w;
    f.mean_wait = sum / (double)waits.size();
    std::sort(waits.begin(), waits.end());
    size_t n = waits.size();
    // An even count takes the mean of the middle two: 1, 3, 5, 9 gives 4.
    f.median_wait = n % 2 ? (double)waits[n / 2] : ((double)waits[n / 2 - 1] + (double)waits[n / 2]) / 2;
    f.mean_bounded_slowdown = bsld / (double)n;
    f.makespan = last - first;
    if (f.makespan > 0 && cpus > 0) f.utilisation = used / ((double)cpus * (double)f.makespan);
    return f;
}

void write_csv(std::ostream& out, const std::vector<Outcome>& jobs) {
    out << "id,submit,start,end,wait,procs,machines\n";
    for (const Outcome& o : jobs)
        out << o.id << ',' << o.submit << ',' << o.start << ',' << o.end << ','
            << (o.start >= 0 ? o.start - o.submit : -1) << ',' << o.procs << ',' << o.machines << '\n';
}

}  // namespace replay
