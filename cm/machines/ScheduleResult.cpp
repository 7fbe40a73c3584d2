#include "cm/machines/ScheduleResult.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdarg>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/records/DecisionResult.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/BitVector.h"
#include "zvapi/core/Log.h"

namespace {

thread_local StepScheduleResult* current_result = nullptr;
thread_local int current_phase = 0;

// Writes a number as %d and %lld do.
void append_number(std::string& out, long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

int phase_slot(int phase) { return std::clamp(phase, 0, DecisionResult::kPhases - 1); }

// The result of the decision in progress on a thread. A machine gets an
// entry only when something is stored for it; machines are found by name
// through the names this thread met, each with its machine number (looked
// up when the result is handed over, once per name while no machine is
// added). Everything is kept between decisions for reuse.
class DecisionRecorder final : public StepScheduleResult {
public:
    cmStep* step = nullptr;
    bool active = false;
    StepScheduleResult* saved = nullptr;  // current before the decision

    void start(cmStep* s) {
        clear();
        step = s;
    }

    void setupMachineScheduleResult(const string& machine) override {
        const int p = phase_slot(current_phase);
        if (work_[p].empty()) return;
        const int32_t at = slot(p, id_of(machine));
        if (at < 0) return;
        Work& e = work_[p][(size_t)at];
        e.has_tasks = false;
        e.texts.clear();
    }
    // A long list (a held head of the path) is matched against the few
    // entries of the phase instead, by machine number.
    void setupMachineScheduleResults(const std::vector<cmMachine*>& machines, const BitVector& member) override {
        const int p = phase_slot(current_phase);
        if (work_[p].empty()) return;
        if (work_[p].size() >= machines.size()) {
            StepScheduleResult::setupMachineScheduleResults(machines, member);
            return;
        }
        const int generation = cmMachine::next_machine_number();
        for (Work& e : work_[p]) {
            const int32_t number = machine_number(e.id, generation);
            if (number < 0 || !member.test(number)) continue;
            e.has_tasks = false;
            e.texts.clear();
        }
    }
    void storeMachineResult(const string& machine, int number, const string& text) override {
        entry(machine).texts.emplace_back(number, text_index(text.str()));
    }
    void storeMachineTasksMet(const string& machine, int tasks) override {
        // The machine map's tasks are the step's own (its maxMachineTasks
        // by machine number): they are read once when the result is handed
        // over, not machine by machine.
        if (phase_slot(current_phase) == 0) {
            map_tasks_ = true;
            return;
        }
        Work& e = entry(machine);
        e.has_tasks = true;
        e.tasks = tasks;
    }
    bool storeMapTasksTaken(bool any) override {
        if (phase_slot(current_phase) != 0) return false;
        map_tasks_ = map_tasks_ || any;
        return true;
    }
    void storeGlobalScheduleResult(int number, const string& text) override {
        globals_.push_back({phase_slot(current_phase), number, text_index(text.str())});
    }

    // The kept form of what was stored (consecutive machines with equal
    // values in one run); the recorder is emptied.
    DecisionResult* finish(cmStep* s) {
        const int generation = cmMachine::next_machine_number();
        // The runs and the last run of each number are built in lists kept
        // between decisions; the result copies the runs at their size.
        std::vector<DecisionResult::Run>& runs = runs_;
        std::vector<std::pair<int32_t, size_t>>& last = last_;
        runs.clear();
        DecisionResult::SharedRuns map_runs = map_tasks_ ? runs_of_map(s->maxMachineTasks) : nullptr;
        for (int p = 0; p < DecisionResult::kPhases; ++p) {
            // The last run of each number in this phase.
            last.clear();
            auto add = [&](int32_t number, int32_t machine, int32_t value) {
                auto at = std::find_if(last.begin(), last.end(), [number](auto& l) { return l.first == number; });
                if (at != last.end()) {
                    DecisionResult::Run& r = runs[at->second];
                    if (r.value == value && r.last + 1 == machine) {
                        r.last = machine;
                        return;
                    }
                    if (r.value == value && r.first <= machine && machine <= r.last) return;
                    at->second = runs.size();
                } else {
                    last.emplace_back(number, runs.size());
                }
                runs.push_back({machine, machine, number, value, p});
            };
            for (const Work& e : work_[p]) {
                const int32_t number = machine_number(e.id, generation);
                if (number < 0) continue;
                if (e.has_tasks) add(DecisionResult::kTasksMet, number, e.tasks);
                for (auto [n, text] : e.texts) add(n, number, (int32_t)text);
            }
        }
        auto* r = new DecisionResult(phase_slot(current_phase), runs, globals_, texts_, std::move(map_runs));
        clear();
        return r;
    }

private:
    struct Work {
        int32_t id;
        int32_t tasks = 0;
        bool has_tasks = false;
        std::vector<std::pair<int32_t, uint32_t>> texts;  // (number, text)
    };
    struct Name {
        const std::string* name;
        int32_t number = -1;
        int generation = -1;
    };

    // The tasks-met runs of a machine map (phase 0). Steps of one shape
    // share their map: its runs are made once and shared by their results
    // while the map is among the last ones met (shapes come interleaved).
    // The maps are held meanwhile, so each is shared and its owner's next
    // build copies it before writing.
    DecisionResult::SharedRuns runs_of_map(const std::shared_ptr<Vector<int>>& map) {
        if (!map) return nullptr;
        for (const MapRuns& k : kept_maps_)
            if (k.map == map) return k.runs;
        auto runs = std::make_shared<std::vector<DecisionResult::Run>>();
        const Vector<int>& v = *map;
        const int entries = v.size();
        for (int mn = 0; mn < entries; ++mn) {
            const int tasks = v[mn];
            if (tasks <= 0) continue;
            if (!runs->empty() && runs->back().last + 1 == mn && runs->back().value == tasks) runs->back().last = mn;
            else runs->push_back({mn, mn, DecisionResult::kTasksMet, tasks, 0});
        }
        runs->shrink_to_fit();
        MapRuns& k = kept_maps_[next_kept_];
        next_kept_ = (next_kept_ + 1) % kKeptMaps;
        k.map = map;
        k.runs = std::move(runs);
        return k.runs;
    }

    int32_t slot(int p, int32_t id) const {
        const std::vector<int32_t>& s = slot_[p];
        return (size_t)id < s.size() ? s[(size_t)id] : -1;
    }
    // The id of a machine name; the callers pass the machine's own name,
    // so the name's address finds it first.
    int32_t id_of(const string& machine) {
        const std::string& key = machine.str();
        const uintptr_t a = reinterpret_cast<uintptr_t>(&key);
        Seen& seen = seen_[((a >> 4) ^ (a >> 18)) & (kSeen - 1)];
        if (seen.key == &key && *names_[(size_t)seen.id].name == key) return seen.id;
        auto [it, fresh] = ids_.try_emplace(key, (int32_t)names_.size());
        if (fresh) names_.push_back({&it->first});
        seen = {&key, it->second};
        return it->second;
    }
    Work& entry(const string& machine) {
        const int p = phase_slot(current_phase);
        const int32_t id = id_of(machine);
        std::vector<int32_t>& s = slot_[p];
        if ((size_t)id >= s.size()) s.resize((size_t)id + 1, -1);
        if (s[(size_t)id] < 0) {
            s[(size_t)id] = (int32_t)work_[p].size();
            work_[p].emplace_back();
            work_[p].back().id = id;
        }
        return work_[p][(size_t)s[(size_t)id]];
    }
    // A decision stores few distinct texts: they are compared in turn, and
    // looked up by hash only past kFewTexts (the table is filled then).
    uint32_t text_index(const std::string& t) {
        if (texts_.size() <= kFewTexts) {
            for (size_t i = 0; i < texts_.size(); ++i)
                if (texts_[i] == t) return (uint32_t)i;
            texts_.push_back(t);
            if (texts_.size() > kFewTexts)
                for (size_t i = 0; i < texts_.size(); ++i) text_ids_.try_emplace(texts_[i], (uint32_t)i);
            return (uint32_t)(texts_.size() - 1);
        }
        auto [it, fresh] = text_ids_.try_emplace(t, (uint32_t)texts_.size());
        if (fresh) texts_.push_back(t);
        return it->second;
    }
    // The number of the machine of that name; -1 when there is none.
    int32_t machine_number(int32_t id, int generation) {
        Name& n = names_[(size_t)id];
        if (n.generation != generation) {
            n.generation = generation;
            n.number = -1;
            Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(n.name->c_str()), "DecisionRecorder::machine_number");
            if (auto* cm = dynamic_cast<cmMachine*>(m.get())) n.number = cm->machine_index;
        }
        return n.number;
    }
    void clear() {
        for (int p = 0; p < DecisionResult::kPhases; ++p) {
            for (const Work& e : work_[p]) slot_[p][(size_t)e.id] = -1;
            work_[p].clear();
        }
        globals_.clear();
        texts_.clear();
        if (!text_ids_.empty()) text_ids_.clear();
        map_tasks_ = false;
        step = nullptr;
    }

    struct Seen {
        const std::string* key = nullptr;
        int32_t id = -1;
    };
    static constexpr size_t kSeen = 16384;
    std::vector<Seen> seen_ = std::vector<Seen>(kSeen);  // by the name's address
    std::unordered_map<std::string, int32_t> ids_;  // machine name -> id
    std::vector<Name> names_;                       // by id
    std::vector<int32_t> slot_[DecisionResult::kPhases];  // by id: entry, -1 none
    std::vector<Work> work_[DecisionResult::kPhases];
    std::vector<DecisionResult::Global> globals_;
    bool map_tasks_ = false;  // the machine map stored tasks in this decision
    struct MapRuns {
        std::shared_ptr<Vector<int>> map;
        DecisionResult::SharedRuns runs;
    };
    static constexpr size_t kKeptMaps = 16;
    MapRuns kept_maps_[kKeptMaps];  // the maps met last, with their runs
    size_t next_kept_ = 0;
    std::vector<DecisionResult::Run> runs_;              // of finish
    std::vector<std::pair<int32_t, size_t>> last_;       // of finish: (number, run)
    static constexpr size_t kFewTexts = 8;
    std::vector<std::string> texts_;
    std::unordered_map<std::string, uint32_t> text_ids_;  // past kFewTexts texts
};

DecisionRecorder& recorder() {
    thread_local DecisionRecorder r;
    return r;
}

}  // namespace

std::string vplain_format(const char* fmt, va_list ap) {
    if (!fmt) return std::string();
    va_list copy;
    va_copy(copy, ap);
    std::string out;
    out.reserve(strlen(fmt) + 48);
    const char* p = fmt;
    for (;;) {
        const char* pct = strchr(p, '%');
        if (!pct) {
            out.append(p);
            break;
        }
        out.append(p, pct);
        const char* c = pct + 1;
        if (*c == '%') {
            out += '%';
        } else if (*c == 'd') {
            append_number(out, va_arg(ap, int));
        } else if (*c == 's') {
            const char* t = va_arg(ap, const char*);
            out.append(t ? t : "(null)");
        } else if (c[0] == 'l' && c[1] == 'l' && c[2] == 'd') {
            append_number(out, va_arg(ap, long long));
            c += 2;
        } else {
            out = zvlog::vformat(fmt, copy);
            break;
        }
        p = c + 1;
    }
    va_end(copy);
    return out;
}

string plain_format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string r(vplain_format(fmt, ap));
    va_end(ap);
    return r;
}

void StepScheduleResult::setupMachineScheduleResults(const std::vector<cmMachine*>& machines, const BitVector& member) {
    (void)member;
    for (cmMachine* m : machines) setupMachineScheduleResult(m->name());
}

StepScheduleResult* StepScheduleResult::current() { return current_result; }

StepScheduleResult* StepScheduleResult::setCurrent(StepScheduleResult* r) {
    StepScheduleResult* old = current_result;
    current_result = r;
    return old;
}

void StepScheduleResult::setupScheduleResult(cmStep* s) {
    DecisionRecorder& r = recorder();
    if (!r.active) r.saved = current_result;
    r.start(s);
    r.active = true;
    current_result = &r;
    current_phase = 0;
}

void StepScheduleResult::transferScheduleResult(cmStep* s) {
    DecisionRecorder& r = recorder();
    if (!r.active || r.step != s) return;
    s->scheduleResult(r.finish(s));
    r.active = false;
    current_result = r.saved;
    r.saved = nullptr;
    current_phase = 0;
}

int StepScheduleResult::currentSchedulePhase() { return current_phase; }

void StepScheduleResult::currentSchedulePhase(int phase) { current_phase = phase; }

void store_schedule_message(const string& machine, int number, const char* fmt, ...) {
    StepScheduleResult* r = current_result;
    if (!r) return;
    va_list ap;
    va_start(ap, fmt);
    string text(vplain_format(fmt, ap));
    va_end(ap);
    r->storeMachineResult(machine, number, text);
}

void store_global_schedule_message(int number, const char* fmt, ...) {
    if (!current_result) return;
    va_list ap;
    va_start(ap, fmt);
    string text(vplain_format(fmt, ap));
    va_end(ap);
    current_result->storeGlobalScheduleResult(number, text);
}
