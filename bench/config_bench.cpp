// Configuration benchmarks: a typical REQUIREMENTS expression evaluated
// against 10,000 machines (the goal: well under 10 ms for all of them),
// parsing requirement texts, and building the sample configuration.
#include <benchmark/benchmark.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "zvapi/config/ZvConfig.h"

namespace {

// A machine as the scheduler's contexts answer it: a few typed fields,
// names compared without case.
class MachineVars : public ExprContext {
public:
    MachineVars(int i)
        : memory_(1024 << (i % 4)),
          cpus_(4 << (i % 3)),
          load_(static_cast<double>(i % 17) / 4.0),
          arch_(i % 10 == 0 ? "ppc64le" : "x86_64"),
          opsys_("Linux"),
          features_(i % 3 == 0 ? std::vector<std::string>{"gpu", "fast"} : std::vector<std::string>{"fast"}) {}

    bool fetch(const string& name, ExprValue& out) const override {
        const char* n = name.c_str();
        switch (std::tolower(static_cast<unsigned char>(n[0]))) {
        case 'a':
            if (stricmp(n, "Arch") == 0) return out.set_string(arch_), true;
            break;
        case 'c':
            if (stricmp(n, "Cpus") == 0) return out.set_int(cpus_), true;
            break;
        case 'f':
            if (stricmp(n, "Feature") == 0) return out.set_list(&features_), true;
            break;
        case 'l':
            if (stricmp(n, "LoadAvg") == 0) return out.set_float(load_), true;
            break;
        case 'm':
            if (stricmp(n, "Memory") == 0) return out.set_int(memory_), true;
            break;
        case 'o':
            if (stricmp(n, "OpSys") == 0) return out.set_string(opsys_), true;
            break;
        }
        return false;
    }

private:
    int64_t memory_;
    int64_t cpus_;
    double load_;
    std::string arch_;
    std::string opsys_;
    std::vector<std::string> features_;
};

// The step's side of the requirement: variables the machine does not answer.
class StepVars : public ExprContext {
public:
    bool fetch(const string& name, ExprValue& out) const override {
        if (stricmp(name.c_str(), "ImageSize") == 0) return out.set_int(512), true;
        return false;
    }
};

const char* kRequirement =
    "(Arch == \"x86_64\") && (OpSys == \"Linux\") && (Memory >= 2048) && (Cpus >= ImageSize / 128) && "
    "(Feature == \"fast\")";

std::vector<MachineVars> machines(int n) {
    std::vector<MachineVars> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.emplace_back(i);
    return out;
}

void BM_Requirements10000Machines(benchmark::State& state) {
    std::vector<MachineVars> ms = machines(10000);
    StepVars step;
    ExprStatement* req = scan_user_expr("REQUIREMENTS", kRequirement);
    if (!req) {
        state.SkipWithError("requirement did not parse");
        return;
    }
    int fit = 0;
    for (auto _ : state) {
        fit = 0;
        for (const MachineVars& m : ms) {
            int r = 0;
            if (evaluate_bool(req, r, {&m, &step}) == EXPR_OK && r) ++fit;
        }
        benchmark::DoNotOptimize(fit);
    }
    state.counters["machines_fit"] = fit;
    state.SetItemsProcessed(state.iterations() * 10000);
    free_expr(req);
}
BENCHMARK(BM_Requirements10000Machines)->Unit(benchmark::kMillisecond);

void BM_MachprioOneMachine(benchmark::State& state) {
    MachineVars m(7);
    ExprStatement* s = scan("MACHPRIO = 0 - (LoadAvg)");
    for (auto _ : state) {
        float f = 0;
        evaluate_float(s, f, {&m});
        benchmark::DoNotOptimize(f);
    }
    free_expr(s);
}
BENCHMARK(BM_MachprioOneMachine);

void BM_ScanRequirement(benchmark::State& state) {
    for (auto _ : state) {
        ExprStatement* s = scan_user_expr("REQUIREMENTS", kRequirement);
        benchmark::DoNotOptimize(s);
        free_expr(s);
    }
}
BENCHMARK(BM_ScanRequirement);

void BM_BuildSampleConfiguration(benchmark::State& state) {
    std::string etc = std::filesystem::path(__FILE__).parent_path().parent_path().string() + "/etc/Zorv_config";
    ConfigSource src;
    src.config_file = etc.c_str();
    for (auto _ : state) {
        ConfigErrors errs;
        ZvConfig* c = ZvConfig::build(src, errs);
        if (!c) {
            state.SkipWithError(errs.empty() ? "build failed" : errs[0].text().c_str());
            return;
        }
        c->rel_ref();
    }
}
BENCHMARK(BM_BuildSampleConfiguration)->Unit(benchmark::kMicrosecond);

}  // namespace
