/*
 * Simulates FCFS and EASY backfilling on one pool of CPUs, with a single loop that jumps from one
 * arrival or completion to the next. At each such time it frees CPUs, admits arrivals, starts jobs
 * from the front of the queue and, for EASY, tries the jobs behind a blocked head. The jobs must
 * be in submit order, because arrivals are taken from the front of the list by comparing with the
 * current time.
 */
#include "ReferenceSim.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <queue>

namespace replay {

namespace {

struct Running {
    int64_t end;      // actual end
    int64_t est_end;  // end by the estimate
    int procs;
};

// Puts the earliest actual end on top of the priority queue.
struct LaterEnd {
    bool operator()(const Running& a, const Running& b) const { return a.end > b.end; }
};

// One event-driven simulation; `backfill` selects EASY over FCFS.
std::vector<Outcome> simulate(const Workload& w, int cpus, bool backfill) {
    std::vector<Outcome> out(w.jobs.size());
    for (size_t i = 0; i < w.jobs.size(); ++i) {
        out[i].id = w.jobs[i].id;
        out[i].submit = w.jobs[i].submit;
        out[i].procs = w.jobs[i].procs;
    }
    std::priority_queue<Running, std::vector<Running>, LaterEnd> running;
    std::vector<Running> by_estimate;  // scratch for the reservation
    std::deque<size_t> waiting;        // arrival order
    int free = cpus;
    size_t next = 0;
    int64_t now = 0;

    // Needs j.procs <= free, which both callers check first. The actual end drives the simulation,
    // the estimated one serves the reservation.
    auto start = [&](size_t i) {
        const Job& j = w.jobs[i];
        out[i].start = now;
        out[i].end = now + j.run;
        free -= j.procs;
        running.push({now + j.run, now + j.estimate, j.procs});
    };

    while (next < w.jobs.size() || !waiting.empty() || !running.empty()) {
        int64_t t_arrive = next < w.jobs.size() ? w.jobs[next].submit : std::numeric_limits<int64_t>::max();
        int64_t t_end = running.empty() ? std::numeric_limits<int64_t>::max() : running.top().end;
        now = std::min(t_arrive, t_end);
        if (now == std::numeric_limits<int64_t>::max()) break;  // only jobs that can never fit are left
        // Ends come before arrivals and starts, so CPUs freed at this moment can be used at this
        // moment.
        while (!running.empty() && running.top().end == now) {
            free += running.top().procs;
            running.pop();
        }
        while (next < w.jobs.size() && w.jobs[next].submit == now) {
            // A job wider than the pool is left out, as it would block the queue for good; its
            // start and end stay -1.
            if (w.jobs[next].procs <= cpus) waiting.push_back(next);
            ++next;
        }
        while (!waiting.empty() && w.jobs[waiting.front()].procs <= free) {
            start(waiting.front());
            waiting.pop_front();
        }
        if (!backfill || waiting.empty()) continue;

        // The first waiting job's reservation: the earliest estimated end at
        // which enough CPUs are free, and the CPUs left over then.
        const Job& head = w.jobs[waiting.front()];
        by_estimate.clear();
        // A priority_queue cannot be walked through, so a copy is emptied, and the result is then
        // sorted by estimate instead of actual end.
        auto copy = running;
        while (!copy.empty()) {
            by_estimate.push_back(copy.top());
            copy.pop();
        }
        std::sort(by_estimate.begin(), by_estimate.end(),
                  [](const Running& a, const Running& b) { return a.est_end < b.est_end; });
        int avail = free;
        int64_t shadow = std::numeric_limits<int64_t>::max();
        int extra = 0;
        // With 2 CPUs free, a head of 4 and a running job of 6 estimated to end at 100, avail
        // reaches 8: shadow is 100 and extra is 4.
        for (const Running& r : by_estimate) {
            avail += r.procs;
            if (avail >= head.procs) {
                shadow = r.est_end;
                extra = avail - head.procs;
                break;
            }
        }
        for (auto it = waiting.begin() + 1; it != waiting.end() && free > 0;) {
            const Job& j = w.jobs[*it];
            bool ends_before = now + j.estimate <= shadow;
            if (j.procs <= free && (ends_before || j.procs <= extra)) {
                // A job that ends by the shadow time returns its CPUs before the head needs them.
                // One that runs past it uses up `extra`: in the case above a long job of 2 starts
                // and leaves 2 for later ones.
                if (!ends_before) extra -= j.procs;
                start(*it);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
    return out;
}

}  // namespace

std::vector<Outcome> simulate_fcfs(const Workload& w, int cpus) { return simulate(w, cpus, false); }
std::vector<Outcome> simulate_easy(const Workload& w, int cpus) { return simulate(w, cpus, true); }

}  // namespace replay
