// The step's machine map: which machines could ever run each node, built
// once per change of the machines and reused for the machines that did not
// change since. One evaluation serves a whole machine group: its members
// take the result and only test REQUIREMENTS, which can name a machine.
#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/ContextExprSource.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/ConsumableFit.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/PlanningServices.h"
#include "cm/scheduler/SchedulerChecks.h"
#include "cm/scheduler/StepWrite.h"
#include "zvapi/config/Expr.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Requirements.h"

namespace {

constexpr int kUnlimited = SchedulerChecks::UNLIMITED;
// The usual sizes of a step's shape key and of its map's texts.
constexpr size_t kShapeKeyRoom = 96;
constexpr size_t kReasonsRoom = 128;


int saturating_product(int a, int b) {
    int64_t p = (int64_t)a * b;
    return p > kUnlimited ? kUnlimited : (int)p;
}

// Appends `v` as "%d" writes it.
void append_int(std::string& out, int v) {
    char buf[16];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, (size_t)(end - buf));
}

// A map entry by machine number (absent entries read 0).
int entry(const Vector<int>& v, int m) { return m >= 0 && m < v.size() ? v[m] : 0; }

// The step's task-geometry groups ("{(0,1) (2,3)}" has two).
int task_geometry_groups(const cmStep* s) {
    int n = 0;
    for (const char* p = s->taskGeometry.c_str(); *p; ++p)
        if (*p == '(') ++n;
    return n;
}

// A host-list name names the machine: the same name, or the same short
// name when one of the two is not qualified.
bool names_machine(const string& host, const cmMachine* m) {
    const std::string& a = host.str();
    const std::string& b = m->name().str();
    if (strcasecmp(a.c_str(), b.c_str()) == 0) return true;
    size_t da = a.find('.'), db = b.find('.');
    if ((da == std::string::npos) == (db == std::string::npos)) return false;
    std::string sa = a.substr(0, da), sb = b.substr(0, db);
    return strcasecmp(sa.c_str(), sb.c_str()) == 0;
}

void set_bit(BitVector* v, int bit, bool on) {
    if (!v) return;
    if (on) {
        if (bit >= v->size()) v->resize(bit + 1);
        v->set(bit);
    } else {
        v->reset(bit);
    }
}

bool test_bit(const BitVector* v, int bit) { return v && v->test(bit); }

struct ReasonText {
    int code;
    const char* first;    // the first machine's text
    const char* summary;  // the count's text
    bool does;            // the summary continues with "not"
};

// -2's texts depend on the job type; filled when used.
const ReasonText kReasons[] = {
    {-1, "Machine %s does not support job class %s.\n", "%d machine%s not support job class %s.\n", true},
    {-2, nullptr, nullptr, false},
    {-3, "Machine %s does not have enough consumable resources.\n",
     "%d machine%s not have enough consumable resources.\n", true},
    {-5, "Machine %s cannot be used: not enough class initiators in job class %s.\n",
     "%d machine%s not have enough initiators for class %s.\n", true},
    {-6, "Machine %s cannot be used: cannot meet the affinity requirement.\n",
     "%d machine%s cannot meet the affinity requirement.\n", false},
    {-7, "Machine %s cannot be used: cannot meet the adapter requirement.\n",
     "%d machine%s cannot meet the adapter requirement.\n", false},
    {-8, "Machine %s cannot be used: REQUIREMENTS cannot be determined.\n",
     "%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", false},
    {-9, "Machine %s cannot be used: REQUIREMENTS not met.\n", "%d machine%s cannot be used: REQUIREMENTS not met.\n",
     false},
};

// The shape of a step for its map: all of the step that the walk reads
// (of its reservation, only whether it has one: its provision_node=FULL
// check). False for a step whose map stays its own: task geometry, a host
// list, provision_node=NONE, REQUIREMENTS (which may read the step),
// adapter or affinity requests, coscheduling.
bool shape_of(cmStep* s, const std::vector<Node*>& nodes, bool tg, bool in_reservation, std::string& key) {
    if (tg || nodes.empty() || !s->hostList.empty() || s->provisionNoneDemand ||
        s->stepVars()->coscheduled() || s->adapterReqs.list().count() > 0 ||
        s->affinityMode == cmStep::AFFINITY_REQUESTED || !nodes.front()->requirements.empty())
        return false;
    auto put = [&key](int64_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
    auto put_text = [&key](const string& t) {
        key += t.str();
        key += '\0';
    };
    put((int64_t)(intptr_t)s->classRec);
    put(in_reservation);
    put_text(s->stepVars()->jobClass);
    put(!s->job_rec() || s->job_rec()->jobType == Job::BATCH);
    put(s->pcellReq.type == 3 && s->pcoreReq.kind == 0);
    put(s->pcellReq.mcm.adapter_kind == 3);
    put((int64_t)nodes.size());
    for (Node* n : nodes) put(n->initiatorCount(0));
    // The first node's consumable requests (its capacity test).
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* t = nodes.front()->tasks.list().next(tc); t; t = nodes.front()->tasks.list().next(tc)) {
        put(t->numTasks());
        UiList<ResourceReq>::cursor_t rc = nullptr;
        for (ResourceReq* r = t->resourceReqs.list().next(rc); r; r = t->resourceReqs.list().next(rc)) {
            put(r->amount);
            put_text(r->name);
        }
        put(-1);
    }
    return true;
}

}  // namespace

// What a build of one step shape gave: its entries, bits and the walk's
// texts and counts.
struct VectorMapShape {
    std::shared_ptr<Vector<int>> tasks;
    std::vector<BitVector> maps;
    std::string text;
    int usable = 0;
    int64_t task_total = 0;
    uint64_t path_stamp = 0;  // the server path's order it was walked in
};

// The builds of step shapes since the machines last changed: emptied when
// a machine changes, a machine is added, the bit width grows or the
// configuration is read again (class initiators and starters are in it).
class VectorMapShapes {
public:
    struct State {
        int machines;
        int changed;
        int width;
        int config;
        bool operator==(const State&) const = default;
    };
    // Calls use(shape) with the shape's build, when there is one still
    // good for `now` and a path in order `path_stamp`, and answers what it
    // answers; false when there is none.
    template <class Use>
    bool take(const std::string& key, const State& now, uint64_t path_stamp, Use&& use) {
        std::lock_guard<std::mutex> g(guard_);
        sync(now);
        auto it = shapes_.find(key);
        if (it == shapes_.end()) return false;
        // The reasons name the first machine of each reason in path order.
        if (!it->second.text.empty() && it->second.path_stamp != path_stamp) return false;
        return use(it->second);
    }
    void store(std::string key, VectorMapShape shape, const State& now) {
        std::lock_guard<std::mutex> g(guard_);
        sync(now);
        if (shapes_.size() >= kMaxShapes) shapes_.clear();
        shapes_[std::move(key)] = std::move(shape);
    }

private:
    void sync(const State& now) {
        if (now == state_) return;
        shapes_.clear();
        state_ = now;
    }
    static constexpr size_t kMaxShapes = 4096;
    std::mutex guard_;
    State state_{-1, -1, -1, -1};
    std::unordered_map<std::string, VectorMapShape> shapes_;
};

VectorMapShapes& SchedulerChecks::vector_map_shapes() {
    if (!vector_map_shapes_) vector_map_shapes_ = std::make_shared<VectorMapShapes>();
    return *vector_map_shapes_;
}

void SchedulerChecks::grow_bitmap_width(int machines) {
    while (bitmap_width_ <= machines) bitmap_width_ += 32;
}

void SchedulerChecks::create_vector_map(cmStep* s) {
    static const char* const fn = "void Scheduler::create_vector_map(cmStep*)";
    if (!s->stepVars()->coscheduled()) {
        do_create_vector_map(s);
        return;
    }
    cmJob* j = s->job_rec();
    if (!j) return;
    UiList<Step>::cursor_t c = nullptr;
    for (Step* st = j->getFirstCoscheduleStep(c); st; st = j->getNextCoscheduleStep(c)) {
        cmStep* cs = static_cast<cmStep*>(st);
        // The given step's read hold is promoted; the others are locked.
        StepWrite w(cs, fn);
        do_create_vector_map(cs);
    }
}

void SchedulerChecks::do_create_vector_map(cmStep* s) {
    static const char* const fn = "void Scheduler::do_create_vector_map(cmStep*)";
    dprintfx(D_REQUEST, "do_create_vector_map: Entered\n");
    s->usableMachines = 0;
    if (planning::scale_across_main_cluster()) {
        dprintfx(D_REQUEST, "do_create_vector_map: Exiting(%d)\n", 0);
        return;
    }
    const char* sid = s->id().c_str();
    std::vector<Node*> nodes;
    {
        UiList<Node>::cursor_t c = nullptr;
        for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) nodes.push_back(n);
    }
    const int node_count = (int)nodes.size();
    const bool tg = task_geometry_groups(s) > 0;
    const int vcount = tg ? 1 : node_count;
    dprintfx(D_SCHED | D_RESERVATION, "AR: Create_vector_map is called for step %s\n", sid);

    SimpleVector<BitVector*>& maps = s->nodeMachineMaps;
    const int machine_number = cmMachine::next_machine_number();
    // The maps past the nodes' count go; the others are cleared in place
    // below.
    auto delete_maps = [&maps, vcount]() {
        for (int i = vcount; i < maps.size(); ++i) {
            delete maps[i];
            maps[i] = nullptr;
        }
    };
    bool allocate = false;
    if (maps.size() == 0 || maps[0] == nullptr) {
        allocate = true;
    } else if (maps.size() < vcount) {
        dprintfx(D_FULLDEBUG, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                 maps.size(), vcount);
        delete_maps();
        allocate = true;
    } else if (s->vectorMapStale > 0 || bitmap_width_ < machine_number || maps[0]->size() < machine_number) {
        dprintfx(D_FULLDEBUG, "create_vector_map: recreate_step_vector = %d\n", s->vectorMapStale);
        delete_maps();
        allocate = true;
    }
    if (allocate) {
        dprintfx(D_FULLDEBUG, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n",
                 planning::servers().count(), machine_number, bitmap_width_);
        grow_bitmap_width(machine_number);
        if (maps.size() < vcount) maps.resize(vcount);
        // A new map reads the shared zero words until its first bit.
        for (int i = 0; i < vcount; ++i) {
            if (maps[i]) *maps[i] = BitVector(bitmap_width_, 0);
            else maps[i] = new BitVector(bitmap_width_, 0);
        }
    }
    s->vectorMapGeneration = machine_number;
    if (s->adapterReqs.list().count() > 0)
        dprintfx(D_SCHED, "Step %s has adapter req't; count is %d\n", sid, s->adapterReqs.list().count());

    Node* last = node_count ? nodes.back() : nullptr;
    const int per_machine = last ? last->initiatorCount(0) : 0;
    int64_t total64 = 0;
    for (Node* n : nodes) total64 += (int64_t)n->minInstances * n->initiatorCount(0);
    const int total_needed = total64 > kUnlimited ? kUnlimited : (int)total64;
    {
        // The counts are written in place: these two lines are made for
        // every step of every pass.
        std::string& r = s->scheduleReasons.str();
        // Room for the usual texts at once, not grown piece by piece.
        r.reserve(kReasonsRoom);
        r.assign("Minimum initiators needed: ");
        append_int(r, per_machine);
        r += " per machine, ";
        append_int(r, total_needed);
        r += " total.\n";
    }

    const int max_tasks = getMaxTasksPossibleOnCluster(s);
    s->maxTasksOnCluster = max_tasks;
    s->tasksPossible = max_tasks;
    dprintfx(D_SCHED | D_RESERVATION, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n",
             sid, total_needed, max_tasks);

    const bool scale_across_step = (s->stepVars()->flags & StepVars::SCALE_ACROSS) != 0;
    bool build = true;
    if (max_tasks < total_needed) {
        if (max_tasks > 0 && scale_across_step) {
            dprintfx(D_SCHED,
                     "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < min_tasks of step, we are "
                     "still trying to create the vector_map since it's a scale across step.\n",
                     sid);
        } else {
            dprintfx(D_SCHED | D_RESERVATION,
                     "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map will not "
                     "be created.\n",
                     sid);
            s->scheduleReasons += "The total resources in the cluster is not enough to run this step.\n";
            s->setMessages(s->scheduleReasons.c_str());
            for (int i = 0; i < vcount; ++i)
                if (maps[i]) maps[i]->reset();
            // The entries stay without their bits: the next build cannot
            // keep them as they are.
            s->vectorMapCleared = 1;
            if (tg) planning::for_each(planning::servers(), [s](cmMachine* m) { s->nodeWorkVector[m->machine_index] = -1; });
            s->vectorMapTime = (int32_t)planning::now();
            build = false;
        }
    }

    if (build) {
        int undeterminable = 0;
        int64_t task_total = 0;
        const bool in_reservation = (bool)planning_service<ReservationPlanning>().current_reservation(s);
        // A step of a shape whose map was built since the last machine
        // change takes that map as it is, when its own map is older than
        // that change (a map built since is refreshed by its own walk).
        VectorMapShapes& shapes = vector_map_shapes();
        const VectorMapShapes::State state{machine_number, domain_changed_time, bitmap_width_,
                                           ZvConfig::global_config_count.load()};
        const uint64_t path_stamp = planning::servers().tree().stamp();
        // The key's room is made once (a key is some dozens of bytes).
        std::string shape;
        shape.reserve(kShapeKeyRoom);
        const bool shareable = shape_of(s, nodes, tg, in_reservation, shape);
        // A decision's result takes the taken map's tasks as the step's
        // own when the step's walk would have stored every machine: the
        // step has no map to reuse.
        StepScheduleResult* const record = StepScheduleResult::current();
        // After a build that cleared the bits every machine is evaluated
        // again (its bits come back with it), and the map is not offered
        // to other steps.
        const bool after_clearing = s->vectorMapCleared != 0;
        s->vectorMapCleared = 0;
        const bool fresh = allocate || s->vectorMapTime == 0 || after_clearing;
        auto take = [&](const VectorMapShape& made) {
            if (record && (!fresh || !record->storeMapTasksTaken(made.usable > 0))) return false;
            for (int i = 0; i < vcount; ++i) *maps[i] = made.maps[(size_t)i];
            s->maxMachineTasks = made.tasks;
            s->usableMachines = made.usable;
            s->scheduleReasons += made.text.c_str();
            task_total = made.task_total;
            return true;
        };
        if (shareable && s->vectorMapStale == 0 && s->vectorMapTime <= domain_changed_time &&
            shapes.take(shape, state, path_stamp, take)) {
            ++maps_shared;
        } else {
        // The step's own table: one it shares is copied before the walk
        // writes it.
        std::shared_ptr<Vector<int>>& table = s->maxMachineTasks;
        if (!table) table = std::make_shared<Vector<int>>(0, 5);
        else if (table.use_count() > 1) table = std::make_shared<Vector<int>>(*table);
        Vector<int>& tasks = *table;
        // Every machine number has an entry, so the walk reads and writes
        // them in place (an absent entry and 0 mean the same).
        if (machine_number > 0 && tasks.size() < machine_number) (void)tasks[machine_number - 1];
        auto task_entry = [&tasks](int mn) -> int& { return tasks[mn]; };
        const size_t walk_from = s->scheduleReasons.str().size();
        // A text naming the step makes the result its own.
        bool step_text = false;
        // The machines handled in this build, by machine number.
        // (A mark that is no character type, so its stores do not make the
        // compiler read the vector's bounds again.)
        enum class Seen : uint8_t { no, yes };
        std::vector<Seen> seen((size_t)std::max(bitmap_width_, machine_number), Seen::no);
        auto seen_test = [&seen](int mn) { return (size_t)mn < seen.size() && seen[(size_t)mn] != Seen::no; };
        auto seen_set = [&seen](int mn) {
            if ((size_t)mn >= seen.size()) seen.resize((size_t)mn + 1, Seen::no);
            seen[(size_t)mn] = Seen::yes;
        };
        int counters[10] = {0};
        const string& class_name = s->stepVars()->jobClass;
        const bool batch = !s->job_rec() || s->job_rec()->jobType == Job::BATCH;
        const bool dstg_class = s->classRec && s->classRec->is_data_stage;
        const bool pcell_any = s->pcellReq.type == 3 && s->pcoreReq.kind == 0;
        const bool sni_affinity = s->pcellReq.mcm.adapter_kind == 3;
        // REQUIREMENTS of the first node, parsed once for every machine.
        const string requirements = nodes.empty() ? string() : nodes.front()->requirements;
        std::unique_ptr<ExprStatement, void (*)(ExprStatement*)> parsed(
            requirements.empty() ? nullptr : scan_user_expr("REQUIREMENTS", requirements.c_str()), &free_expr);
        ContextExprSource step_ctx(s);
        ContextExprSource job_ctx(s->job_rec());
        auto check_requirements = [&](cmMachine* x) {
            if (requirements.empty()) return 0;
            return x->checkParsedRequirements(parsed.get(), requirements, &step_ctx,
                                              s->job_rec() ? &job_ctx : nullptr);
        };
        // The machine allocations of the affinity and adapter tests, made
        // once a build: the static affinity test leaves its allocation
        // untouched, the adapter test's is emptied before each use.
        Ref<Machine_Allocation> affinity_alloc(new Machine_Allocation, fn);
        Ref<Machine_Allocation> adapter_alloc(new Machine_Allocation, fn);

        // Evaluates one machine (its lock held): its entry and its bits.
        auto evaluate = [&](cmMachine* m, int& affinity_limit, int& adapter_limit) {
            const int mn = m->machine_index;
            const char* mname = m->name().c_str();
            ++machines_evaluated;
            if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
            tasks[mn] = 0;
            RunClassRec* rc = s->classRec ? m->find_runclass(s->classRec->name.c_str()) : nullptr;
            if (!rc || rc->class_rec != s->classRec) {
                tasks[mn] = NO_RUNCLASS;
                return;
            }
            const string& mode = m->runpolicy ? m->runpolicy->machine_mode() : string();
            dprintfx(D_SCHED, "create_vector_map: pass runclass check\n");
            dprintfx(D_SCHED, "create_vector_map: machine %s mode is %s\n", mname, mode.c_str());
            int result = 0;
            bool mode_failed = (batch && strcmpx(mode.c_str(), "interactive") == 0) ||
                               (!batch && strcmpx(mode.c_str(), "batch") == 0);
            if (mode_failed) result = MODE_EXCLUDES_JOB;
            if (s->provisionNoneDemand && m->get_provision_node() != 0) {
                s->scheduleReasons += string::format(
                    "Step %s cannot run on machine %s because it requires running on provision_node=NONE nodes.\n",
                    sid, mname);
                step_text = true;
                tasks[mn] = result;
                return;
            }
            if (mode_failed) {
                tasks[mn] = result;
                return;
            }
            if (!in_reservation && m->get_provision_node() == 1) {
                s->scheduleReasons +=
                    string::format("Step %s cannot run on machine %s because it is a provision_node=FULL node.\n", sid, mname);
                step_text = true;
                return;
            }
            dprintfx(D_SCHED, "create_vector_map: pass machine mode check\n");
            int capacity = consumables::instances_that_fit(nodes.front(), consumables::CAPACITY, m);
            if (capacity < per_machine) {
                tasks[mn] = NO_CONSUMABLES;
                return;
            }
            int starters = dstg_class ? m->runpolicy->max_dstg_starters() : m->runpolicy->max_starters();
            if (starters < 0) starters = kUnlimited;
            if (per_machine > rc->max_count) {
                tasks[mn] = NO_CLASS_INITIATORS;
                return;
            }
            dprintfx(D_SCHED | D_RESERVATION, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n",
                     fn, starters, class_name.c_str(), rc->max_count);
            const int machine_limit = std::min({capacity, rc->max_count, starters});
            for (int i = 0; i < node_count; ++i) {
                int n = tg ? (i < s->nodeOrder.size() ? s->nodeOrder[i] : i) : i;
                if (n < 0 || n >= node_count) continue;
                Node* node = nodes[(size_t)n];
                if (!s->hostList.empty()) {
                    int h = node->hostlistIndex;
                    if (h < 0 || h >= (int)s->hostList.size() || !names_machine(s->hostList[(size_t)h], m)) continue;
                }
                const int ic = node->initiatorCount(0);
                if (ic > machine_limit) continue;
                dprintfx(D_SCHED, "passed checking max count,consumable resource and MAX_STARTERS\n");
                affinity_limit = kUnlimited;
                if (!(m->pcell_support_type == 3 && pcell_any)) {
                    affinity_alloc->machine = m;
                    int code = check_pcell_usage(node, affinity_alloc.get(), 1, affinity_limit);
                    if (code != 0 && n == node_count - 1) result = NO_AFFINITY;
                    if (code == -2) break;
                    if (code != 0) continue;
                }
                if (sni_affinity) {
                    adapter_limit = affinity_limit;
                } else {
                    adapter_alloc->clearAdpAllocations();
                    adapter_alloc->machine = m;
                    adapter_limit = check_adapter_usage(s, node, adapter_alloc.get(), 1, 2);
                }
                if (adapter_limit == 0) {
                    if (n == node_count - 1) result = NO_ADAPTERS;
                    continue;
                }
                dprintfx(D_SCHED, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", fn, adapter_limit);
                affinity_limit = saturating_product(affinity_limit, ic);
                adapter_limit = saturating_product(adapter_limit, ic);
                dprintfx(D_SCHED | D_RESERVATION, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapter_limit);
                if (tg) {
                    set_bit(maps[0], mn, true);
                    s->nodeWorkVector[mn] = i;
                    dprintfx(D_SCHED, "Step %s seq = %d, n = %d, machine index = %d\n", sid, i, n, mn);
                    break;
                }
                set_bit(maps[n], mn, true);
            }
            if (result >= 0) {
                result = pcell_any ? std::min(adapter_limit, machine_limit)
                                   : std::min({affinity_limit, machine_limit, adapter_limit});
            }
            tasks[mn] = result;
        };

        auto first_text = [&](int code, cmMachine* m) -> string {
            if (code == MODE_EXCLUDES_JOB)
                return string::format(batch ? "Machine %s cannot run a batch job.\n" : "Machine %s cannot run a interactive job.\n",
                              m->name().c_str());
            for (const ReasonText& r : kReasons)
                if (r.code == code) {
                    if (code == NO_RUNCLASS || code == NO_CLASS_INITIATORS)
                        return string::format(r.first, m->name().c_str(), class_name.c_str());
                    return string::format(r.first, m->name().c_str());
                }
            return string();
        };

        // A machine's result in the counts of the map's texts.
        auto count_reason = [&](int value, cmMachine* x) {
            if (value >= 0) return;
            if (++counters[-value] == 1) s->scheduleReasons += first_text(value, x);
            if (value == REQUIREMENTS_NOT_MET)
                dprintfx(D_SCHED, "\tRequirements fails for step %s\n on machine %s\n", sid, x->name().c_str());
            if (value == REQUIREMENTS_UNKNOWN) {
                dprintfx(D_SCHED, "\tRequirements cannot yet be determined for step %s on machine %s\n", sid,
                         x->name().c_str());
                ++undeterminable;
            }
        };
        auto count_usable = [&](int value) {
            task_total += value;
            ++s->usableMachines;
        };
        std::vector<std::pair<int, cmMachine*>> members;  // (machine number, machine)
        std::vector<bool> flags((size_t)vcount, false);
        // Asked once a build rather than once a machine.
        const bool trace_sched = dprintf_flag_is_set(D_SCHED | D_RESERVATION);
        const bool trace_broadcast = dprintf_flag_is_set(D_SCHED);
        StepScheduleResult* const result_record = StepScheduleResult::current();
        // Whether a machine keeps its stored result: it did not change
        // since the map and the result is not 0.
        // The change time is read from the table by number, not from the
        // machine.
        const bool keep_results = !allocate && s->vectorMapStale == 0 && !after_clearing;
        const int32_t map_time = s->vectorMapTime;
        auto reusable = [&](int xn, int stored) {
            return keep_results && stored != 0 && machine_change_times::get(xn) < map_time;
        };
        std::vector<bool> old_flags((size_t)vcount, false);
        // The walk reads the path's machines from one array with their
        // numbers: a machine already handled is passed over unread.
        auto visit = [&](cmMachine* m, const int mn) {
            // A machine that did not change since the map keeps its result;
            // that needs nothing of the machine (its change time is written
            // without its lock), so only machines evaluated again are locked.
            const int stored = task_entry(mn);
            if (reusable(mn, stored)) {
                seen_set(mn);
                count_reason(stored, m);
                if (stored > 0) count_usable(stored);
                return;
            }
            MachineLock lock(m, fn, MachineLock::READ);
            if (dprintf_flag_is_set(D_SCHED | D_FULLDEBUG))
                dprintfx(D_SCHED | D_FULLDEBUG, "create_vector_map is looking at machine %s.\n", m->name().c_str());
            int affinity_limit = 0, adapter_limit = 0;
            // What the machine passed on at the last build, when it had a
            // result then: its entry, bits and sequence.
            const bool had_result = keep_results && stored > 0;
            for (int i = 0; i < vcount; ++i) old_flags[(size_t)i] = had_result && test_bit(maps[i], mn);
            const int old_sequence = had_result && tg ? entry(s->nodeWorkVector, mn) : -1;
            if (allocate || machine_change_times::get(mn) >= s->vectorMapTime || s->vectorMapStale != 0) {
                if (tg) s->nodeWorkVector[mn] = -1;
                for (int i = 0; i < vcount; ++i) set_bit(maps[i], mn, false);
            }
            evaluate(m, affinity_limit, adapter_limit);

            const int result = task_entry(mn);
            // What the evaluated machine passes on: its bits and sequence.
            for (int i = 0; i < vcount; ++i) flags[(size_t)i] = test_bit(maps[i], mn);
            const int sequence = tg ? entry(s->nodeWorkVector, mn) : -1;
            // The machine gives what it gave before: its group's members
            // that did not change got their results from that same result
            // and keep them (REQUIREMENTS is not tested again on a machine
            // that did not change); only the others receive it.
            const bool same_as_before =
                had_result && result == stored && flags == old_flags && sequence == old_sequence;

            // The machine's own REQUIREMENTS test, while its lock is held.
            const int own_requirements = result > 0 && !requirements.empty() ? check_requirements(m) : 0;
            members.assign(1, {mn, m});
            cmMachineGroup* g = m->machineGroup();
            // The machine reached first may come after members of its group
            // in machine-number order: each member, this one too, is locked
            // on its own below.
            lock.release();
            if (g && s->hostList.empty()) {
                Ref<cmMachineGroup> hold(g, "broadcast vector map");
                dprintfx(D_LOCK, "%s: Requesting shared lock for machine group %p.\n", fn, (void*)g);
                ReadGuard gl(g->lock(), fn);
                dprintfx(D_LOCK, "%s: Acquired shared lock for machine group %p.\n", fn, (void*)g);
                if (!g->isPending(m)) {
                    // The members by index in the group's table, with their
                    // numbers: a member that is passed over is not read at
                    // all. Entries and marks are read through plain pointers
                    // (nothing here grows them).
                    const int entries = tasks.size();
                    int* const tasks_at = entries > 0 ? &tasks[0] : nullptr;
                    const size_t in_place = std::min(seen.size(), (size_t)std::max(0, entries));
                    Seen* const marks_at = seen.data();
                    // Members that keep a positive result are counted here
                    // and added to the step's counts once.
                    int usable_members = 0;
                    int64_t member_tasks = 0;
                    for (const auto& [xn, member] : g->memberTable()) {
                        const bool here = (size_t)xn < in_place;
                        if (here ? marks_at[xn] != Seen::no : seen_test(xn)) continue;
                        if (xn == mn || g->isPendingNumber(xn)) continue;
                        cmMachine* x = member.get();
                        if (trace_broadcast) dprintfx(D_SCHED, "broadcast map result to machine %s\n", x->name().c_str());
                        const int kept = here ? tasks_at[xn] : task_entry(xn);
                        if (same_as_before && reusable(xn, kept)) {
                            seen_set(xn);
                            if (kept < 0) {
                                count_reason(kept, x);
                            } else {
                                ++usable_members;
                                member_tasks += kept;
                                if (result_record) result_record->storeMachineTasksMet(x->name(), kept);
                            }
                            continue;
                        }
                        members.push_back({xn, x});
                    }
                    s->usableMachines += usable_members;
                    task_total += member_tasks;
                }
                gl.unlock();
                dprintfx(D_LOCK, "%s: Released lock for machine group %p.\n", fn, (void*)g);
            }
            dprintfx(D_SCHED, "broadcast attr max_machine_tasks   = %d\n", result);
            dprintfx(D_SCHED, "broadcast attr taskGeoSeq          = %d\n", sequence);
            for (int i = 0; i < vcount; ++i)
                dprintfx(D_SCHED, "broadcast attr stepVectorFlags[%d]  = %c\n", i, flags[(size_t)i] ? 'T' : 'F');
            if (dprintf_flag_is_set(D_FULLDEBUG))
                for (int i = 0; i < vcount; ++i)
                    dprintfx(D_FULLDEBUG, "before broadcast, stepVecror[%d]: %s\n", i, maps[i]->to_string().c_str());
            // Without REQUIREMENTS or task geometry every member takes the
            // result as it is: the counts move once for all of them.
            const bool uniform = requirements.empty() && !tg && result != REQUIREMENTS_NOT_MET &&
                                 result != REQUIREMENTS_UNKNOWN;
            if (uniform) {
                const int k = (int)members.size();
                for (int i = 0; i < vcount; ++i) {
                    BitVector* v = maps[i];
                    if (!v) continue;
                    const bool on = flags[(size_t)i] && result >= 1;
                    for (auto [xn, x] : members) set_bit(v, xn, on);
                }
                for (auto [xn, x] : members) {
                    seen_set(xn);
                    task_entry(xn) = result;
                }
                if (result < 0) {
                    if (counters[-result] == 0) s->scheduleReasons += first_text(result, members.front().second);
                    counters[-result] += k;
                } else if (result > 0) {
                    task_total += (int64_t)result * k;
                    s->usableMachines += k;
                    if (trace_sched || result_record)
                        for (auto [xn, x] : members) {
                            if (trace_sched)
                                dprintfx(D_SCHED | D_RESERVATION, "AR: cm_step->max_machine_tasks[%d] = %d\n", xn, result);
                            if (result_record) result_record->storeMachineTasksMet(x->name(), result);
                        }
                }
                members.clear();
            }
            for (auto [xn, x] : members) {
                seen_set(xn);
                int value = result;
                int seq = sequence;
                // Only the REQUIREMENTS test reads the member itself (its
                // number and name never change), so only it needs the
                // member's lock.
                if (value > 0 && !requirements.empty()) {
                    int rq = own_requirements;
                    if (x != m) {
                        MachineLock member_lock(x, fn, MachineLock::READ);
                        rq = check_requirements(x);
                    }
                    if (rq != 0) {
                        value = rq;
                        seq = -1;
                    }
                }
                count_reason(value, x);
                task_entry(xn) = value;
                for (int i = 0; i < vcount; ++i) set_bit(maps[i], xn, flags[(size_t)i] && value >= 1);
                if (tg) s->nodeWorkVector[xn] = seq;
                if (value > 0) {
                    count_usable(value);
                    if (trace_sched)
                        dprintfx(D_SCHED | D_RESERVATION, "AR: cm_step->max_machine_tasks[%d] = %d\n", xn, value);
                    if (result_record) result_record->storeMachineTasksMet(x->name(), value);
                }
            }
            if (dprintf_flag_is_set(D_FULLDEBUG))
                for (int i = 0; i < vcount; ++i)
                    dprintfx(D_FULLDEBUG, "after broadcast, stepVecror[%d]: %s\n", i, maps[i]->to_string().c_str());
        };
        const std::shared_ptr<const std::vector<planning::PathMachine>> path = planning::server_list();
        // The common case of a rebuild is kept out of `visit`: an unchanged
        // machine with a positive result is counted unread (the counts are
        // sums, so their order does not matter). The walk reads the entries
        // and marks through plain pointers, taken again after each visit
        // (which may grow them).
        int usable_kept = 0;
        int64_t tasks_kept = 0;
        const int* entries_at = nullptr;
        Seen* marks = nullptr;
        size_t known = 0;
        auto take_pointers = [&] {
            const int n = tasks.size();
            entries_at = n > 0 ? &tasks[0] : nullptr;
            marks = seen.data();
            known = std::min(seen.size(), (size_t)std::max(0, n));
        };
        take_pointers();
        for (const planning::PathMachine& pm : *path) {
            const int mn = pm.number;
            if ((size_t)mn < known) {
                if (marks[mn] != Seen::no) continue;
                const int stored = entries_at[mn];
                if (keep_results && stored > 0 && machine_change_times::get(mn) < map_time) {
                    marks[mn] = Seen::yes;
                    ++usable_kept;
                    tasks_kept += stored;
                    continue;
                }
            } else if (seen_test(mn)) {
                continue;
            }
            visit(pm.machine, mn);
            take_pointers();
        }
        s->usableMachines += usable_kept;
        task_total += tasks_kept;

        for (const ReasonText& r : kReasons) {
            int k = counters[-r.code];
            if (k <= 0) continue;
            const char* suffix = r.does ? (k == 1 ? " does" : "s do") : (k == 1 ? "" : "s");
            if (r.code == MODE_EXCLUDES_JOB)
                s->scheduleReasons += string::format(batch ? "%d machine%s cannot run a batch job.\n"
                                                   : "%d machine%s cannot run a interactive job.\n",
                                             k, suffix);
            else if (r.code == NO_RUNCLASS || r.code == NO_CLASS_INITIATORS)
                s->scheduleReasons += string::format(r.summary, k, suffix, class_name.c_str());
            else
                s->scheduleReasons += string::format(r.summary, k, suffix);
        }
        if (shareable && !step_text && undeterminable == 0 && !after_clearing &&
            (int)planning::now() > domain_changed_time) {
            VectorMapShape made;
            made.tasks = s->maxMachineTasks;
            for (int i = 0; i < vcount; ++i) made.maps.push_back(*maps[i]);
            made.text = s->scheduleReasons.str().substr(walk_from);
            made.usable = s->usableMachines;
            made.task_total = task_total;
            made.path_stamp = path_stamp;
            shapes.store(std::move(shape), std::move(made), state);
        }
        }
        if (s->usableMachines < 1) {
            s->scheduleReasons += "No machine can be used to run this job step.\n";
        } else {
            int64_t tasks = std::min<int64_t>(task_total, s->maxTasksOnCluster);
            std::string& r = s->scheduleReasons.str();
            append_int(r, s->usableMachines);
            r += s->usableMachines == 1 ? " machine" : " machines";
            r += " can run at least ";
            append_int(r, per_machine);
            r += " tasks per machine, ";
            append_int(r, (int)tasks);
            r += " tasks total.\n";
        }
        s->vectorMapTime = undeterminable ? 0 : (int32_t)planning::now();
    }

    if (dprintf_flag_is_set(D_SCHED | D_RESERVATION))
        for (int i = 0; i < vcount; ++i)
            dprintfx(D_SCHED | D_RESERVATION, "AR: Step %s vector[%d]: %s\n", sid, i, maps[i]->to_string().c_str());
    if (tg && dprintf_flag_is_set(D_SCHED)) {
        dprintfx(D_SCHED, "Step %s node_qualified array:\n", sid);
        for (int m = 0; m < s->vectorMapGeneration; ++m)
            dprintfx(D_SCHED, m + 1 < s->vectorMapGeneration ? "%d " : "%d \n", entry(s->nodeWorkVector, m));
    }
    dprintfx(D_SCHED, "step machine_usable = %d\n", s->usableMachines);
    dprintfx(D_SCHED, "step %s static_reasons:\n%s\n", sid, s->scheduleReasons.c_str());
    if (s->vectorMapStale > 0) {
        s->vectorMapStale = 0;
        dprintfx(D_FULLDEBUG, "Resetting recreate_step_vector to 0\n");
    }
    dprintfx(D_REQUEST, "do_create_vector_map: Exiting(%d)\n", 0);
}
