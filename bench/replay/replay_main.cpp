// zorv_replay: replays a workload through the central manager on the
// simulated clock and prints its figures beside those of the FCFS and
// EASY-backfilling references on the same jobs.
//
//   zorv_replay [options] FILE.swf      a workload in the Standard Workload Format
//   zorv_replay [options] --model       a workload of the seeded model
//
// It ends with status 1 when a check of the run fails: a job that did not
// run exactly once, a machine given more tasks than CPUs, a report the
// daemon refused.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CmReplay.h"
#include "Figures.h"
#include "ReferenceSim.h"
#include "Workload.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/PrinterToFile.h"

namespace {

// The values in brackets repeat defaults that are set elsewhere, the model's in replay::Model and
// seed and compress in Args, so a changed default has to be changed here too.
const char* kUsage =
    "usage: zorv_replay [options] (FILE.swf | --model)\n"
    "  --machines N      machines of the cluster (16)\n"
    "  --cpus C          CPUs a machine, one task a CPU (8)\n"
    "  --compress F      divides the inter-arrival times by F (1)\n"
    "  --interval S      NEGOTIATOR_INTERVAL (60)\n"
    "  --cycle-delay S   NEGOTIATOR_CYCLE_DELAY (0)\n"
    "  --top-dogs K      MAX_TOP_DOGS (1)\n"
    "  --config LINE     a further line of the daemon's configuration, e.g. \"MACHPRIO = LoadAvg\"\n"
    "  --csv FILE        per-job submit, start and end: the daemon's in FILE, the\n"
    "                    references' in FILE-fcfs and FILE-easy\n"
    "  --log FILE        the daemon's log (else it is dropped)\n"
    "  the model: --jobs N (1000) --seed S (1) --mean-gap S (30) --max-procs P (64)\n"
    "             --min-run S (10) --max-run S (3600) --users N (16)\n";

// The member initialisers are the defaults; parse overwrites only what the command line names.
struct Args {
    std::string swf;
    bool model = false;
    replay::Model m;
    uint64_t seed = 1;
    double compress = 1;
    replay::CmOptions cm;
    std::string csv;
    std::string log;
};

// The whole string must be consumed. The end != s test refuses an empty string, where strtod stops
// at once on the terminating zero.
bool number(const char* s, double& v) {
    char* end = nullptr;
    v = std::strtod(s, &end);
    return end && *end == '\0' && end != s;
}

// Reads the arguments from left to right into a, and returns false with err set at the first one
// it refuses. A repeated option takes its last value, except --config, which accumulates. --help
// prints the usage and ends the process with status 0 from here.
bool parse(int argc, char** argv, Args& a, std::string& err) {
    for (int i = 1; i < argc; ++i) {
        std::string k = argv[i];
        if (k == "--help") {
            std::printf("%s", kUsage);
            std::exit(0);
        }
        if (k == "--model") {
            a.model = true;
            continue;
        }
        // Anything without a leading "--" is the workload file, and a later one replaces an
        // earlier one.
        if (k.rfind("--", 0) != 0) {
            a.swf = k;
            continue;
        }
        // --help and --model are handled above because they stand alone; from here on an option
        // consumes the next argument, even if that begins with "--".
        if (i + 1 >= argc) {
            err = k + " needs a value";
            return false;
        }
        const char* val = argv[++i];
        if (k == "--config") {
            // Each line gets its own newline, so several --config options build up one multi-line
            // text in the order given. The value is text, so this comes before the number test.
            a.cm.extra_config += std::string(val) + "\n";
            continue;
        }
        if (k == "--csv" || k == "--log") {
            (k == "--csv" ? a.csv : a.log) = val;
            continue;
        }
        double v = 0;
        if (!number(val, v)) {
            err = k + ": not a number: " + val;
            return false;
        }
        // Greater than zero is the default rule. Options for which zero is meaningful replace it
        // after the comma in their branch, so --cycle-delay 0 passes while --interval 0 is
        // refused. A NaN fails both comparisons.
        bool positive = v > 0;
        if (k == "--machines") a.cm.machines = (int)v;
        else if (k == "--cpus") a.cm.cpus = (int)v;
        else if (k == "--compress") a.compress = v;
        else if (k == "--interval") a.cm.interval = (int)v;  // 0 would run passes only when asked
        else if (k == "--cycle-delay") a.cm.cycle_delay = (int)v, positive = v >= 0;
        else if (k == "--top-dogs") a.cm.top_dogs = (int)v, positive = v >= 0;
        else if (k == "--jobs") a.m.jobs = (int)v;
        else if (k == "--seed") a.seed = (uint64_t)v, positive = v >= 0;
        else if (k == "--mean-gap") a.m.mean_interarrival = v;
        else if (k == "--max-procs") a.m.max_procs = (int)v;
        else if (k == "--min-run") a.m.min_run = (int64_t)v;
        else if (k == "--max-run") a.m.max_run = (int64_t)v;
        else if (k == "--users") a.m.users = (int)v;
        else {
            err = "unknown option " + k;
            return false;
        }
        if (!positive) {
            err = k + ": out of range: " + val;
            return false;
        }
    }
    // True when both sources are given (true == true) or neither is (false == false), so exactly
    // one of them is required.
    if (a.model == !a.swf.empty()) {
        err = "give a workload file or --model";
        return false;
    }
    return true;
}

// Prints one policy's line of the table. r is null for the reference policies, which have no
// passes to report, and the last three columns then stay empty. The field widths must match the
// header printed in main; the utilisation takes 11 characters and its percent sign makes the
// twelfth.
void row(const char* name, const replay::Figures& f, const replay::CmResult* r) {
    std::printf("%-6s %10.2f %12.1f %10.3f %11.1f%% %10lld", name, f.mean_wait, f.median_wait,
                f.mean_bounded_slowdown, 100 * f.utilisation, (long long)f.makespan);
    if (r)
        std::printf(" %8lld %10.3f %10.3f", (long long)r->passes, 1000 * r->mean_pass_s, 1000 * r->max_pass_s);
    if (f.unfinished) std::printf("   (%lld jobs did not finish)", (long long)f.unfinished);
    std::printf("\n");
}

}  // namespace

// Runs the stages in order: arguments, workload, shaping, daemon replay, references, report, CSV
// files, check. Status 2 means the arguments, the workload file or the log file could not be used;
// status 1 means the replay reported an error, a CSV file could not be written or the final check
// failed.
int main(int argc, char** argv) {
    Args a;
    std::string err;
    if (!parse(argc, argv, a, err)) {
        std::fprintf(stderr, "zorv_replay: %s\n%s", err.c_str(), kUsage);
        return 2;
    }
    replay::Workload w;
    if (a.model) {
        w = replay::generate(a.m, a.seed);
        std::printf("workload: the seeded model, seed %llu, %d jobs, mean gap %.1f s, widths 1-%d, runs %lld-%lld s\n",
                    (unsigned long long)a.seed, a.m.jobs, a.m.mean_interarrival, a.m.max_procs,
                    (long long)a.m.min_run, (long long)a.m.max_run);
    } else {
        if (!replay::read_swf_file(a.swf, w, err)) {
            std::fprintf(stderr, "zorv_replay: %s\n", err.c_str());
            return 2;
        }
        const replay::ReadStats& st = w.stats;
        std::printf("workload: %s, %lld lines, %lld comments, %lld jobs, %lld bad lines, %lld without run time or width\n",
                    a.swf.c_str(), (long long)st.lines, (long long)st.comments, (long long)st.jobs,
                    (long long)st.bad, (long long)st.unusable);
        for (const std::string& b : st.bad_examples) std::printf("  bad %s\n", b.c_str());
    }
    // The cluster's total CPUs, 128 for 16 machines of 8. The width limit, both references and all
    // three sets of figures use this one number.
    const int cpus = a.cm.machines * a.cm.cpus;
    // These three calls change w in place before anything is simulated, so the daemon and the
    // references get the same jobs. The final check also counts on it, since it compares the start
    // orders with the jobs left after dropping.
    int64_t dropped = replay::drop_wider_than(w, cpus);
    int64_t widened = replay::shape_jobs(w, a.cm.cpus);
    replay::compress(w, a.compress);
    std::printf("cluster: %d machines of %d CPUs; compress %g; %lld jobs dropped as wider than the cluster, "
                "%lld widened to whole machines\n",
                a.cm.machines, a.cm.cpus, a.compress, (long long)dropped, (long long)widened);
    std::printf("daemon: NEGOTIATOR_INTERVAL %d, NEGOTIATOR_CYCLE_DELAY %d, MAX_TOP_DOGS %d\n", a.cm.interval,
                a.cm.cycle_delay, a.cm.top_dogs);
    if (!a.cm.extra_config.empty()) std::printf("%s", a.cm.extra_config.c_str());
    // Brings the settings out before the replay begins, even when stdout is a pipe or a file and
    // therefore buffered.
    std::fflush(stdout);

    if (a.log.empty()) {
        Printer::setDefPrinter(new Printer(new PrinterObj));
    } else {
        // The log is opened before the replay, so a path that cannot be written ends the program
        // before any simulation. Mode "w" empties an existing file. On failure no Printer has been
        // given the object yet, so it is deleted here.
        auto* file = new PrinterToFile(a.log.c_str(), "w");
        if (!file->isOpen()) {
            std::fprintf(stderr, "zorv_replay: cannot write %s\n", a.log.c_str());
            delete file;
            return 2;
        }
        Printer::setDefPrinter(new Printer(file));
    }
    replay::CmResult r = replay::replay_cm(w, a.cm);
    if (!r.error.empty()) {
        std::fprintf(stderr, "zorv_replay: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("\n%-6s %10s %12s %10s %12s %10s %8s %10s %10s\n", "policy", "mean wait", "median wait", "mean bsld",
                "utilisation", "makespan", "passes", "mean pass", "long pass");
    std::printf("%-6s %10s %12s %10s %12s %10s %8s %10s %10s\n", "", "s", "s", "(10 s)", "", "s", "", "ms", "ms");
    // Kept in a variable because the final check needs its count of unfinished jobs.
    replay::Figures zf = replay::compute_figures(r.jobs, cpus);
    row("zorv", zf, &r);
    // The outcomes are kept as well as their figures, because the CSV files list them job by job.
    std::vector<replay::Outcome> fcfs = replay::simulate_fcfs(w, cpus), easy = replay::simulate_easy(w, cpus);
    row("fcfs", replay::compute_figures(fcfs, cpus), nullptr);
    row("easy", replay::compute_figures(easy, cpus), nullptr);
    std::printf("\nstart orders %lld, duplicate %lld, unknown %lld, over a machine's CPUs %lld (most CPUs busy on a "
                "machine %d), reports refused %lld\n",
                (long long)r.start_orders, (long long)r.duplicate_starts, (long long)r.stray_orders,
                (long long)r.overcommits, r.max_machine_cpus, (long long)r.reports_refused);
    for (auto& [n, count] : r.other_orders) std::printf("other orders to the schedd: %lld of request %d\n", (long long)count, n);
    // The why-not texts of the head of the queue, the commonest first.
    std::vector<std::pair<int64_t, std::string>> reasons;
    for (auto& [text, n] : r.head_reasons) reasons.emplace_back(n, text);
    // The count comes first in each pair, so sorting through reverse iterators puts the largest
    // count at the front; equal counts fall in descending order of text.
    std::sort(reasons.rbegin(), reasons.rend());
    if (r.head_waits)
        std::printf("passes that left a step waiting at the head of the queue: %lld, %lld of them with as many CPUs "
                    "free in the cluster as it needs\n",
                    (long long)r.head_waits, (long long)r.head_waits_cpus_free);
    if (!reasons.empty()) std::printf("why the first waiting step waited after a pass (passes, text):\n");
    for (size_t i = 0; i < reasons.size() && i < 5; ++i)
        std::printf("  %8lld  %s\n", (long long)reasons[i].first,
                    reasons[i].second.empty() ? "(no text)" : reasons[i].second.c_str());
    if (!r.stuck_reason.empty()) std::printf("still waiting: %s\n", r.stuck_reason.c_str());

    if (!a.csv.empty()) {
        // FILE for the daemon, FILE-fcfs and FILE-easy (before the
        // extension) for the references.
        size_t dot = a.csv.rfind('.');
        // A dot followed by a slash belongs to a directory, not to an extension. run.csv gives
        // run-fcfs.csv, while out.d/run gives out.d/run-fcfs.
        if (dot == std::string::npos || a.csv.find('/', dot) != std::string::npos) dot = a.csv.size();
        auto named = [&](const char* policy) { return a.csv.substr(0, dot) + "-" + policy + a.csv.substr(dot); };
        const std::pair<std::string, const std::vector<replay::Outcome>*> files[] = {
            {a.csv, &r.jobs}, {named("fcfs"), &fcfs}, {named("easy"), &easy}};
        for (const auto& [path, jobs] : files) {
            std::ofstream out(path);
            replay::write_csv(out, *jobs);
            // A stream that failed to open stays in its failed state through the writing, so this
            // one test also covers a bad path.
            if (!out) {
                std::fprintf(stderr, "zorv_replay: cannot write %s\n", path.c_str());
                return 1;
            }
        }
    }
    // Only the daemon's run decides the status; the references are there for comparison. The count
    // of start orders is compared with the jobs as well, so a job that was never ordered to start
    // fails the check. The CSV files are already written by now, so a failed run leaves them for
    // study.
    bool ok = zf.unfinished == 0 && r.duplicate_starts == 0 && r.stray_orders == 0 && r.overcommits == 0 &&
              r.reports_refused == 0 && r.start_orders == (int64_t)w.jobs.size();
    if (!ok) std::printf("CHECK FAILED: every job must run exactly once within its machines' CPUs\n");
    return ok ? 0 : 1;
}
