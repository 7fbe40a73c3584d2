/*
 * Orders the steps that could be preempted for a waiting step, best candidates first, and writes
 * that order back into the caller's vector. The heuristic's constructor wraps each candidate in a
 * position and adds one sorter for each limit or floating resource that stands in the step's way,
 * then two general ones. Its sort ranks the tie-break once, has each sorter arrange the positions,
 * and merges the results by drawing a sorter at random for each place. The sorters share the
 * position objects: the position number indexes their weights, the tie holds the rank, and a taken
 * mark keeps a position from being merged twice. Ranks must therefore be set before sort keys are
 * read.
 */
#include "cm/preemption/CandidateSorters.h"

#include <algorithm>
#include <cstring>

#include "cm/machines/ScheduleResult.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/scheduler/PlanningData.h"
#include "cm/scheduler/ResourceUpdatingContainer.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/machine/ZvResource.h"

namespace {

// True when `a` is the better fit. With a need of 5, 6 beats 9 (less waste), 6 beats 4 (only it
// reaches), and 4 beats 3 (closer). Equal weights give false both ways, so callers settle ties
// themselves.
template <class W>
bool best_fit(W need, W a, W b) {
    const bool ra = a >= need, rb = b >= need;
    if (ra != rb) return ra;
    return ra ? a < b : a > b;
}

// Best fit as a key: the weights that reach the need first, the smaller
// first; then the others, the larger first.
SortKey best_fit_key(uint64_t need, uint64_t a, int32_t tie) {
    SortKey k;
    const bool reaches = a >= need;
    k.head = reaches ? 0 : 1;
    // The complement turns "larger first" into ascending order. With a need of 5, the weights 3,
    // 7, 4, 5 get heads 1, 0, 1, 0 and come out as 5, 7, 4, 3.
    k.weight = reaches ? a : ~a;
    k.tie = tie;
    return k;
}
// The same for signed weights, shifted so that their order holds.
SortKey best_fit_key(int32_t need, int32_t a, int32_t tie) {
    // Adding 2^31 maps INT32_MIN to 0 and -1 to 2^31 - 1, just below the 2^31 of zero. A plain
    // cast to unsigned would put negative values above the positive ones. The sum is done in 64
    // bits, so it can't overflow.
    auto lift = [](int32_t v) { return (uint64_t)((int64_t)v + ((int64_t)1 << 31)); };
    return best_fit_key(lift(need), lift(a), tie);
}

// Adds up the lengths of the nodes' machine lists, so a machine listed under two nodes counts
// twice. A null step, or a node without a list, adds nothing.
int32_t machine_count(cmStep* s) {
    int32_t n = 0;
    if (!s) return 0;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* node = s->nodes.list().next(c); node; node = s->nodes.list().next(c))
        if (auto* l = node_machines<ZvMachine>(node)) n += l->list().count();
    return n;
}

// Unlike the machine count, this reads the step at once: `s` must not be null.
int32_t node_instances(cmStep* s) {
    int32_t n = 0;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* node = s->nodes.list().next(c); node; node = s->nodes.list().next(c)) n += node->maxInstances;
    return n;
}

// The step's requirement of a resource per task: its first task that is
// not a master task, in node and task order (the first task when all are).
Task* first_worker_task(cmStep* s) {
    Task* first = nullptr;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = s->nodes.list().next(nc); n; n = s->nodes.list().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks.list().next(tc); t; t = n->tasks.list().next(tc)) {
            if (!first) first = t;
            if (!t->isMaster()) return t;
        }
    }
    return first;
}

// Amount for one task, taken from the first worker task only; callers multiply by the number of
// initiators. It is 0 for a null step, a step without tasks or a name not requested, and the first
// entry wins if a name occurs twice.
int64_t requirement_of(cmStep* s, const string& name) {
    Task* t = s ? first_worker_task(s) : nullptr;
    if (!t) return 0;
    UiList<ResourceReq>::cursor_t c = nullptr;
    for (ResourceReq* r = t->resourceReqs.list().next(c); r; r = t->resourceReqs.list().next(c))
        if (r->name == name) return r->amount;
    return 0;
}

string num(int64_t v) { return plain_format("%lld", (long long)v); }

}  // namespace

int32_t step_machine_count(cmStep* s) { return machine_count(s); }

// Sums instances times initiators per node: 4 instances of 8 and 1 of 2 make 34. The sum is kept
// in 64 bits and capped at INT32_MAX, so a huge step can't wrap to a negative need.
int32_t step_initiators(cmStep* s) {
    int64_t n = 0;
    if (!s) return 0;
    UiList<Node>::cursor_t c = nullptr;
    for (Node* node = s->nodes.list().next(c); node; node = s->nodes.list().next(c))
        n += (int64_t)node->maxInstances * node->initiatorCount(0);
    return n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

bool greater_than_heuristic(int32_t need, int32_t a, int32_t b) { return best_fit(need, a, b); }
bool greater_than_heuristic(uint64_t need, uint64_t a, uint64_t b) { return best_fit(need, a, b); }

namespace {
// What the tie-break reads of a step, read once. The identifier's first
// 16 bytes (zeros past its end) are held as two big-endian words, which
// compare as the bytes do.
struct TieKey {
    // A null step becomes zeros and an empty identifier. The key keeps the raw pointer from
    // c_str(), so it may be used only while that string lives unchanged.
    explicit TieKey(const cmStep* s)
        : step(s), count(s ? s->preemptCount : 0), time(s ? s->preemptionTime : 0), id(s ? s->id().c_str() : "") {
        unsigned char b[16] = {};
        const size_t n = strnlen(id, sizeof b);
        memcpy(b, id, n);
        // With no terminator among the first 16 bytes, `id + 16` is still inside the string or on
        // its terminator, so the comparison may read on from there.
        longer = n == sizeof b;
        // The first byte ends up in the highest place: "ab" gives a first word of
        // 0x6162000000000000. The bytes are unsigned, which matches how strcmp orders them.
        for (int i = 0; i < 8; ++i) {
            w0 = w0 << 8 | b[i];
            w1 = w1 << 8 | b[8 + i];
        }
    }
    const cmStep* step;
    int32_t count;
    int64_t time;
    const char* id;
    uint64_t w0 = 0, w1 = 0;
    bool longer = false;  // no end within the 16 bytes
};

bool tie_key_before(const TieKey& a, const TieKey& b) {
    // Covers the null cases before any field counts: a real step goes before a null one, and the
    // same step or two nulls are equal. After that come fewer preemptions, then the earlier
    // preemption time, then the identifier.
    if (a.step == b.step || !a.step || !b.step) return a.step && !b.step;
    if (a.count != b.count) return a.count < b.count;
    if (a.time != b.time) return a.time < b.time;
    if (a.w0 != b.w0) return a.w0 < b.w0;
    if (a.w1 != b.w1) return a.w1 < b.w1;
    // Equal 16 bytes: one end among them ends both.
    return a.longer && strcmp(a.id + 16, b.id + 16) < 0;
}
}  // namespace

bool greater_than_heuristic_2(cmStep* a, cmStep* b) { return tie_key_before(TieKey(a), TieKey(b)); }

// Returns indexes into `steps`, not ranks: {2, 0, 1} means that the third step comes first.
// Entries with equal keys, such as several nulls, come out in no fixed order, because std::sort is
// not stable.
std::vector<int> tie_break_order(const std::vector<cmStep*>& steps) {
    std::vector<std::pair<TieKey, int>> keys;
    keys.reserve(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) keys.emplace_back(TieKey(steps[i]), (int)i);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return tie_key_before(a.first, b.first); });
    std::vector<int> order;
    order.reserve(keys.size());
    for (const auto& k : keys) order.push_back(k.second);
    return order;
}

namespace {
// The tie-break of two positions: by their ranks when the heuristic has
// ranked them, else by their steps.
bool tie_before(const StepPosition* p, const StepPosition* q) {
    // A negative tie means "not ranked yet". Both sides need a rank, since a rank says nothing
    // against an unranked position.
    if (p->tie >= 0 && q->tie >= 0) return p->tie < q->tie;
    return greater_than_heuristic_2(p->step, q->step);
}

// Ranks the positions in the tie-break order once, so the sorters compare
// two numbers instead of two steps (the same answers); returns the
// positions in that order.
std::vector<StepPosition*> rank_by_identifier(const std::vector<StepPosition*>& positions);

std::vector<StepPosition*> rank_ties(const std::vector<StepPosition*>& positions) {
    // Steps alike in preemptions and time go by their identifiers alone.
    bool alike = !positions.empty();
    // How far ahead of the loop the step data is fetched into the cache. It affects speed only,
    // never the result.
    constexpr size_t kAhead = 12;
    for (size_t i = 0; alike && i < positions.size(); ++i) {
        if (i + kAhead < positions.size())
            if (const cmStep* y = positions[i + kAhead]->step) {
                __builtin_prefetch(&y->preemptCount);
                __builtin_prefetch(y->id().c_str());
            }
        const cmStep* x = positions[i]->step;
        // The front step is read only once `x` is known not to be null. In the first round `x` is
        // the front step itself, and a null there ends the loop, so later rounds can rely on it.
        alike = x && x->preemptCount == positions.front()->step->preemptCount &&
                x->preemptionTime == positions.front()->step->preemptionTime;
    }
    // This shortcut needs a non-empty list without null steps, which is just what `alike` has
    // established by now.
    if (alike) return rank_by_identifier(positions);
    std::vector<std::pair<TieKey, StepPosition*>> keys;
    keys.reserve(positions.size());
    for (StepPosition* p : positions) keys.emplace_back(TieKey(p->step), p);
    auto before = [](const std::pair<TieKey, StepPosition*>& a, const std::pair<TieKey, StepPosition*>& b) {
        return tie_key_before(a.first, b.first);
    };
    std::sort(keys.begin(), keys.end(), before);
    std::vector<StepPosition*> order;
    order.reserve(keys.size());
    int32_t rank = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        // In sorted order, "not before" means equal, so equal keys share a rank and the ranks have
        // no gaps: 0, 1, 1, 2. Sharing matters because sorters then see a tie, as they would from
        // comparing the steps.
        if (i > 0 && before(keys[i - 1], keys[i])) ++rank;
        keys[i].second->tie = rank;
        order.push_back(keys[i].second);
    }
    return order;
}

void stable_by_key(std::vector<std::pair<uint64_t, StepPosition*>>& v);

// The identifiers' byte order: past the prefix all share, eight bytes as
// one big-endian key (zeros past the end), sorted a byte at a time; keys
// alike go on by the rest of their identifiers.
std::vector<StepPosition*> rank_by_identifier(const std::vector<StepPosition*>& positions) {
    const char* first = positions.front()->step->id().c_str();
    // Shrinks to the longest prefix found in every identifier. The inner loop also stops at the
    // end of a shorter identifier, because the first one has no zero byte before `common`; so
    // adding `common` to an identifier never goes past its terminator.
    size_t common = strlen(first);
    for (StepPosition* p : positions) {
        const char* id = p->step->id().c_str();
        size_t k = 0;
        while (k < common && id[k] == first[k]) ++k;
        common = k;
    }
    std::vector<std::pair<uint64_t, StepPosition*>> keyed;
    keyed.reserve(positions.size());
    for (StepPosition* p : positions) {
        const char* id = p->step->id().c_str() + common;
        uint64_t key = 0;
        size_t k = 0;
        for (; k < 8 && id[k]; ++k) key = key << 8 | (unsigned char)id[k];
        // Shifts short rests to the top so that they compare from their first byte. With the
        // prefix "host." removed, "12" becomes 0x3132 followed by six zero bytes and sorts before
        // "9", in byte order and not by number. An empty rest is handled apart because shifting a
        // 64-bit value by 64 is undefined.
        keyed.emplace_back(k == 0 ? 0 : key << (8 * (8 - k)), p);
    }
    stable_by_key(keyed);
    // Past the eight bytes: an identifier that ends within them ends every
    // identifier of its key at the same place.
    auto rest = [common](StepPosition* p) {
        // An identifier that ends within the eight bytes yields an empty rest; `id + 8` would lie
        // beyond its terminator.
        const char* id = p->step->id().c_str() + common;
        const size_t n = strnlen(id, 8);
        return n < 8 ? "" : id + 8;
    };
    for (size_t i = 0; i < keyed.size();) {
        // Finds the run [i, j) of equal keys. Only runs of two or more need the string comparison,
        // so identifiers that differ in their first eight bytes after the prefix cost none here.
        size_t j = i + 1;
        while (j < keyed.size() && keyed[j].first == keyed[i].first) ++j;
        if (j - i > 1)
            std::stable_sort(keyed.begin() + (long)i, keyed.begin() + (long)j, [&rest](const auto& a, const auto& b) {
                return strcmp(rest(a.second), rest(b.second)) < 0;
            });
        i = j;
    }
    std::vector<StepPosition*> order;
    order.reserve(keyed.size());
    int32_t rank = 0;
    for (size_t i = 0; i < keyed.size(); ++i) {
        // Identical identifiers keep one rank, the same rule as in the general ranking.
        if (i > 0 && (keyed[i].first != keyed[i - 1].first ||
                      strcmp(rest(keyed[i].second), rest(keyed[i - 1].second)) != 0))
            ++rank;
        keyed[i].second->tie = rank;
        order.push_back(keyed[i].second);
    }
    return order;
}

// A stable sort by 64-bit keys, a byte at a time over the bytes in which
// the keys differ.
void stable_by_key(std::vector<std::pair<uint64_t, StepPosition*>>& v) {
    if (v.size() < 2) return;
    // Collects the bits in which some key differs from the first. A byte that is zero here is the
    // same in all keys, and its pass would move nothing: ranks below 256 need at most one pass
    // instead of eight.
    uint64_t differ = 0;
    for (const auto& x : v) differ |= x.first ^ v.front().first;
    std::vector<std::pair<uint64_t, StepPosition*>> out(v.size());
    for (int shift = 0; shift < 64; shift += 8) {
        if (((differ >> shift) & 0xff) == 0) continue;
        // Counts go one slot up, so the running sum leaves in at[b] the first place for byte b.
        // For the bytes 2, 0, 2 that is 0 for byte 0 and 1 for byte 2. The extra slot takes the
        // count of byte 255.
        size_t at[257] = {};
        for (const auto& x : v) ++at[((x.first >> shift) & 0xff) + 1];
        for (int b = 0; b < 256; ++b) at[b + 1] += at[b];
        // Reading in the present order keeps entries with equal bytes in that order. The passes
        // from low to high byte depend on it: each must preserve what the earlier ones sorted.
        for (const auto& x : v) out[at[(x.first >> shift) & 0xff]++] = x;
        v.swap(out);
    }
}
}  // namespace

// ---------------------------------------------------------------- the bases

StepSorterImpl::StepSorterImpl(cmStep* s, const std::vector<StepPosition*>& ps, int32_t n, bool initiators)
    : StepSorter(s, ps), need(n), weights(ps.size(), 0) {
    // Weights are indexed by the position's own number, not by its place in the vector, so they
    // stay valid when the vector is reordered. Without `initiators` they stay zero for a derived
    // class to fill.
    if (initiators)
        for (StepPosition* p : ps) weights[(size_t)p->position] = step_initiators(p->step);
}

// The sort compares keys read once instead of asking the comparison: both
// answer alike for every pair, so the order comes out the same.
void StepSorterImpl::sort() {
    // Sort keys contain the rank, so one unranked position makes all of them be ranked anew. Only
    // the ranks written into the positions are wanted here; the returned order is dropped.
    if (std::any_of(positions.begin(), positions.end(), [](StepPosition* p) { return p->tie < 0; }))
        rank_ties(positions);
    std::vector<std::pair<SortKey, StepPosition*>> keyed;
    keyed.reserve(positions.size());
    for (StepPosition* p : positions) keyed.emplace_back(sortKey(p), p);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].second;
}

// By weight, then by head: stable over the tie-break order, so equal heads
// and weights keep their tie-break ranks.
void StepSorterImpl::sort_ranked(const std::vector<StepPosition*>& by_tie) {
    std::vector<std::pair<uint64_t, StepPosition*>> keyed;
    keyed.reserve(by_tie.size());
    std::vector<uint32_t> heads;
    heads.reserve(by_tie.size());
    for (StepPosition* p : by_tie) {
        const SortKey k = sortKey(p);
        keyed.emplace_back(k.weight, p);
    }
    // The less significant part is sorted first. The (head, weight) pairs (1,2), (0,9), (0,4)
    // become (1,2), (0,4), (0,9) by weight, and (0,4), (0,9), (1,2) after the pass by head.
    // Swapping the passes would let weight override head.
    stable_by_key(keyed);
    for (auto& x : keyed) x.first = sortKey(x.second).head;
    stable_by_key(keyed);
    positions.resize(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) positions[i] = keyed[i].second;
}

string StepSorterImpl::getWeightString(StepPosition* p) { return num(weights[(size_t)p->position]); }

// Debugging aid that only logs. It tests every triple for transitivity, which std::sort needs from
// an ordering; with 100 positions that is a million triples, so keep it off regular paths.
void StepSorterImpl::analyze() {
    for (StepPosition* p : positions)
        dprintfx(D_ALWAYS, "BF PR: analyze; %s step_weight[%d] = %s preempts = %d preemptStart = %d\n",
                 p->step ? p->step->id().c_str() : "", p->position, getWeightString(p).c_str(),
                 p->step ? p->step->preemptCount : 0, p->step ? (int)p->step->preemptionTime : 0);
    for (StepPosition* a : positions)
        for (StepPosition* b : positions)
            for (StepPosition* c : positions)
                if ((*this)(a, b) && (*this)(b, c) && !(*this)(a, c))
                    dprintfx(D_ALWAYS, "BF PR: analyze; SWO broken! %d > %d > %d but %d !> %d\n", a->position,
                             b->position, c->position, a->position, c->position);
}

string StepSorterImpl::sorterName() { return string("StepSorterImpl req_inits=") + num(need); }

bool Global_initiators_Sorter::operator()(StepPosition* p, StepPosition* q) {
    const int32_t a = weights[(size_t)p->position], b = weights[(size_t)q->position];
    if (a == b) return tie_before(p, q);
    return greater_than_heuristic(need, a, b);
}
SortKey Global_initiators_Sorter::sortKey(StepPosition* p) {
    return best_fit_key(need, weights[(size_t)p->position], p->tie);
}
string Global_initiators_Sorter::sorterName() { return string("Global_initiators_Sorter req_inits=") + num(need); }

void Global_partition_Sorter::sort() {
    // The test results become the weights before the base sort builds its keys.
    for (StepPosition* p : positions) weights[(size_t)p->position] = test(p) ? 1 : 0;
    StepSorterImpl::sort();
}
void Global_partition_Sorter::sort_ranked(const std::vector<StepPosition*>& by_tie) {
    // Needs no sort: the input is already in tie-break order, and splitting it in one pass keeps
    // that order within both halves. `by_tie` must not be this sorter's own vector, which is
    // emptied before the input is read.
    positions.clear();
    std::vector<StepPosition*> rest;
    for (StepPosition* p : by_tie) {
        const bool yes = test(p);
        weights[(size_t)p->position] = yes ? 1 : 0;
        (yes ? positions : rest).push_back(p);
    }
    positions.insert(positions.end(), rest.begin(), rest.end());
}

string Global_partition_Sorter::getWeightString(StepPosition* p) { return string(test(p) ? "1" : "0"); }
string Global_partition_Sorter::sorterName() { return string("Global_partition_Sorter req=") + num(need); }

// ---------------------------------------------------------------- the tests

bool UserRec_stepsRunning_Sorter::test(StepPosition* p) { return p->step && p->step->userRec == step->userRec; }
string UserRec_stepsRunning_Sorter::sorterName() { return string("UserRec_stepsRunning_Sorter req=") + num(need); }

bool GroupRec_stepsRunning_Sorter::test(StepPosition* p) { return p->step && p->step->groupRec == step->groupRec; }
string GroupRec_stepsRunning_Sorter::sorterName() { return string("GroupRec_stepsRunning_Sorter req=") + num(need); }

bool Machine_stepsScheduled_Sorter::test(StepPosition* p) {
    return p->step && p->step->scheddMachine.get() == step->scheddMachine.get();
}
string Machine_stepsScheduled_Sorter::sorterName() {
    return string("Machine_stepsScheduled_Sorter req=") + num(need);
}

bool ALL_ENOUGH_Sorter::test(StepPosition* p) {
    if (!p->step) return false;
    const bool alone = !p->step->coscheduled();
    // For a step that is not coscheduled the answer is kept by class for the life of the sorter,
    // so the rule is looked up once per class. Coscheduled steps are asked each time and never
    // stored.
    if (alone)
        for (const auto& [cls, all] : by_class_)
            if (cls == p->step->classRec) return all;
    // True only if a rule is found and it is ALL; when the lookup returns false, the step counts
    // as ENOUGH.
    int rule = PREEMPT_RULE_ENOUGH;
    const bool all = step->getPreemptRuleForStep(p->step, rule) && rule == PREEMPT_RULE_ALL;
    if (alone) by_class_.emplace_back(p->step->classRec, all);
    return all;
}
string ALL_ENOUGH_Sorter::sorterName() { return string("ALL_ENOUGH_Sorter req=") + num(need); }

// Same user (group) first: a key of its own, so that the order stays a
// strict weak order.
bool UserRec_tasksRunning_Sorter::operator()(StepPosition* p, StepPosition* q) {
    const bool a = p->step && p->step->userRec == step->userRec;
    const bool b = q->step && q->step->userRec == step->userRec;
    if (a != b) return a;
    return Global_initiators_Sorter::operator()(p, q);
}
SortKey UserRec_tasksRunning_Sorter::sortKey(StepPosition* p) {
    SortKey k = Global_initiators_Sorter::sortKey(p);
    // The second bit outranks the fit bit: heads 0 and 1 are the same user's steps that reach the
    // need or fall short, 2 and 3 those of others. Even a poor fit of this user thus precedes a
    // perfect fit of another, as in the comparison above.
    if (!(p->step && p->step->userRec == step->userRec)) k.head |= 2;
    return k;
}
string UserRec_tasksRunning_Sorter::sorterName() {
    return string("UserRec_tasksRunning_Sorter req_inits=") + num(need);
}

bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* p, StepPosition* q) {
    // A position without a step counts as outside the group, even if the waiting step has no group
    // record.
    const bool a = p->step && p->step->groupRec == step->groupRec;
    const bool b = q->step && q->step->groupRec == step->groupRec;
    if (a != b) return a;
    return Global_initiators_Sorter::operator()(p, q);
}
SortKey GroupRec_tasksRunning_Sorter::sortKey(StepPosition* p) {
    SortKey k = Global_initiators_Sorter::sortKey(p);
    if (!(p->step && p->step->groupRec == step->groupRec)) k.head |= 2;
    return k;
}
string GroupRec_tasksRunning_Sorter::sorterName() {
    return string("GroupRec_tasksRunning_Sorter req_inits=") + num(need);
}

// Here the need is the number of node instances and the weights are machine counts. The `false`
// spares the base class from working out initiators that would be overwritten.
NumberNodes_Sorter::NumberNodes_Sorter(cmStep* s, const std::vector<StepPosition*>& ps)
    : Global_initiators_Sorter(s, ps, node_instances(s), false) {
    for (StepPosition* p : ps) weights[(size_t)p->position] = machine_count(p->step);
}

NumberNodes_Sorter::NumberNodes_Sorter(cmStep* s, const std::vector<StepPosition*>& ps,
                                       const std::vector<int32_t>& machines)
    : Global_initiators_Sorter(s, ps, node_instances(s), false) {
    // Entry i must belong to the position numbered i, with one entry for each position.
    weights = machines;
}
string NumberNodes_Sorter::sorterName() { return string("NumberNodes_Sorter req_nodes=") + num(need); }

ZvResource_floating_Sorter::ZvResource_floating_Sorter(cmStep* s, const std::vector<StepPosition*>& ps, int32_t n,
                                                       const string& r, uint64_t d)
    : StepSorterImpl(s, ps, n, true), resource(r), deficit(d), resource_weights(ps.size(), 0) {
    for (StepPosition* p : ps) {
        const int64_t amount = requirement_of(p->step, resource);
        const int64_t w = weights[(size_t)p->position];
        // What the step holds by estimate: 3 per task on 8 initiators gives 24. Values of zero or
        // less give 0, because a negative one would turn into a huge unsigned weight and look like
        // plenty.
        resource_weights[(size_t)p->position] = amount > 0 && w > 0 ? (uint64_t)amount * (uint64_t)w : 0;
    }
}

bool ZvResource_floating_Sorter::operator()(StepPosition* p, StepPosition* q) {
    const uint64_t a = resource_weights[(size_t)p->position], b = resource_weights[(size_t)q->position];
    // The fit is measured against the missing amount, not the initiators in `need`. The heuristic
    // builds this sorter only for a shortage above zero, so steps that hold none of the resource
    // fall behind those that do.
    if (a == b) return tie_before(p, q);
    return greater_than_heuristic(deficit, a, b);
}
SortKey ZvResource_floating_Sorter::sortKey(StepPosition* p) {
    return best_fit_key(deficit, resource_weights[(size_t)p->position], p->tie);
}
string ZvResource_floating_Sorter::getWeightString(StepPosition* p) {
    return plain_format("%llu", (unsigned long long)resource_weights[(size_t)p->position]);
}
string ZvResource_floating_Sorter::sorterName() {
    return string("ZvResource_floating_Sorter name=") + resource + " req=" +
           plain_format("%llu", (unsigned long long)deficit);
}

// ---------------------------------------------------------------- the heuristic

JobSortHeuristic::JobSortHeuristic(cmStep* s, std::vector<ResourceUpdatingContainer*>* v,
                                   const std::vector<CandidateFacts>* facts)
    : step(s), candidates(v) {
    // One candidate or none needs no order: the positions stay empty and a later sort returns at
    // once.
    if (!v || v->size() < 2) return;
    // Facts are matched by index, so a list of another length is ignored and the values are read
    // from the steps instead.
    if (facts && facts->size() != v->size()) facts = nullptr;
    ranked = facts != nullptr;
    // The positions are pointers into `held`. The reserve keeps it from reallocating while it is
    // filled, which would leave the earlier pointers dangling; nothing may be added to it later
    // either.
    held.reserve(v->size());
    positions.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
        held.emplace_back((*v)[i], (int)i);
        if (facts) held.back().tie = (*facts)[i].tie;
        positions.push_back(&held.back());
    }
    dprintfx(D_FULLDEBUG, "BF PR: JSH for %s:\n", s->id().c_str());
    // A coscheduled step is ordered by the preemption rule alone; the limits below are not looked
    // at.
    if (s->coscheduled()) {
        sorters.push_back(new ALL_ENOUGH_Sorter(s, positions));
        return;
    }
    const int32_t N = step_initiators(s);
    dprintfx(D_FULLDEBUG, "BF PR: JSH - Need in total %d initiators\n", N);
    UserRec* u = s->userRec;
    GroupRec* g = s->groupRec;
    // A negative maximum means no limit. Equality already counts as full, since the waiting step
    // would add one: with a maximum of 5 and 5 running, a step of this user has to go.
    if (u && u->maxjobs >= 0 && u->maxjobs <= u->steps_running.getVirtual()) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters.push_back(new UserRec_stepsRunning_Sorter(s, positions));
    }
    if (g && g->maxjobs >= 0 && g->maxjobs <= g->steps_running.getVirtual()) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters.push_back(new GroupRec_stepsRunning_Sorter(s, positions));
    }
    if (cmMachine* m = s->scheddMachine.get();
        m && m->max_jobs_scheduled >= 0 && m->max_jobs_scheduled <= m->scheduled_jobs.getVirtual()) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters.push_back(new Machine_stepsScheduled_Sorter(s, positions));
    }
    if (u && u->max_total_tasks >= 0) {
        // The number of tasks over the limit if the step started: 8 wanted, a maximum of 20 and 15
        // in use give 8 - 5 = 3. Only a positive excess calls for a sorter.
        const int64_t e = (int64_t)N - ((int64_t)u->max_total_tasks - u->cur_total_tasks.getVirtual());
        if (e > 0) {
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", (int)e);
            sorters.push_back(new UserRec_tasksRunning_Sorter(s, positions, (int32_t)std::min<int64_t>(e, INT32_MAX)));
        }
    }
    if (g && g->max_total_tasks >= 0) {
        const int64_t e = (int64_t)N - ((int64_t)g->max_total_tasks - g->cur_total_tasks.getVirtual());
        if (e > 0) {
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", (int)e);
            sorters.push_back(
                new GroupRec_tasksRunning_Sorter(s, positions, (int32_t)std::min<int64_t>(e, INT32_MAX)));
        }
    }
    if (Task* t = first_worker_task(s)) {
        ZvResourceList& floating = planning::floating_resources();
        UiList<ResourceReq>::cursor_t c = nullptr;
        for (ResourceReq* r = t->resourceReqs.list().next(c); r; r = t->resourceReqs.list().next(c)) {
            ZvResource* res = floating.find(r->name.c_str());
            if (!res) continue;
            const int64_t need = (int64_t)N * r->amount;
            const int64_t used = res->used.getVirtual();
            const int64_t total = res->initial_value();
            // Usage above the total counts as nothing available, not as a negative amount. With 4
            // initiators at 5 each, a total of 16 and 10 used, 6 are available against 20 needed,
            // so 14 are missing; with 18 used, all 20 are.
            const int64_t available = used > total ? 0 : total - used;
            if (available >= need) continue;
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many ZvResource(%s) used (need %lld, but %lld is available)\n",
                     r->name.c_str(), (long long)need, (long long)available);
            sorters.push_back(new ZvResource_floating_Sorter(s, positions, N, r->name, (uint64_t)(need - available)));
        }
    }
    if (sorters.empty()) dprintfx(D_FULLDEBUG, "BF PR: JSH - no global constraints found\n");
    // These last two are added whatever the limits say, so the merge has at least one sorter. They
    // must come after the check for an empty list, which reports on global limits only.
    sorters.push_back(new ALL_ENOUGH_Sorter(s, positions));
    if (facts) {
        std::vector<int32_t> machines(positions.size());
        for (size_t i = 0; i < machines.size(); ++i) machines[i] = (*facts)[i].machines;
        sorters.push_back(new NumberNodes_Sorter(s, positions, machines));
    } else {
        sorters.push_back(new NumberNodes_Sorter(s, positions));
    }
}

JobSortHeuristic::~JobSortHeuristic() {
    // The heuristic owns its sorters, which were created with new in the constructor.
    for (StepSorter* x : sorters) delete x;
}

// Seeding from the clock makes the order vary from call to call; pass a seed for a repeatable one.
void JobSortHeuristic::sort() { sort((uint32_t)Clock::now()); }

void JobSortHeuristic::sort(uint32_t seed) {
    if (!candidates || positions.size() < 2) return;
    dprintfx(D_FULLDEBUG, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n", (int)positions.size(),
             (int)sorters.size());
    std::vector<std::vector<StepPosition*>::iterator> cursors;
    std::vector<StepPosition*> by_tie;
    if (ranked) {
        // Ranked already: the positions in the order of their ranks.
        std::vector<std::pair<uint64_t, StepPosition*>> keyed;
        keyed.reserve(positions.size());
        // Sorting is stable, so candidates of equal rank keep the caller's order.
        for (StepPosition* p : positions) keyed.emplace_back((uint64_t)(uint32_t)p->tie, p);
        stable_by_key(keyed);
        for (auto& x : keyed) by_tie.push_back(x.second);
    } else {
        by_tie = rank_ties(positions);
    }
    for (StepSorter* x : sorters) {
        dprintfx(D_SCHED, "BF PR: JSH - StepSorter = %s\n", x->sorterName().c_str());
        if (auto* ranked = dynamic_cast<StepSorterImpl*>(x)) ranked->sort_ranked(by_tie);
        else x->sort();
        // Taken only after this sorter has finished, because sorting may refill its vector and
        // invalidate iterators.
        cursors.push_back(x->begin());
    }
    // Clears the marks of an earlier sort on the same object.
    for (StepPosition* p : positions) p->taken = false;
    std::mt19937 draws(seed);
    std::vector<StepPosition*> merged;
    merged.reserve(positions.size());
    size_t active = sorters.size();
    // Each round draws one active sorter and takes its best position not yet taken. If A has 1, 2,
    // 3 and B has 3, 1, 2, the draws A, B, B give 1, 3, 2: on its second turn B skips 1. So each
    // constraint gets a share of the front places. A single sorter needs no draw.
    while (active > 0 && merged.size() < positions.size()) {
        const size_t r = active < 2 ? 0 : (size_t)(draws() % active);
        auto& cur = cursors[r];
        while (cur != sorters[r]->end() && (*cur)->taken) ++cur;
        if (cur == sorters[r]->end()) {
            --active;
            if (active == 0) break;
            // Moves the exhausted sorter behind the active ones, so draws stay within 0 to active
            // - 1. Sorter and cursor must move together, as they are matched by index. The new
            // arrangement stays in the member list for the next sort.
            if (r != active) {
                std::swap(sorters[r], sorters[active]);
                std::swap(cursors[r], cursors[active]);
            }
            continue;
        }
        (*cur)->taken = true;
        merged.push_back(*cur);
        ++cur;
    }
    // Positions that no sorter delivered go to the end in their original order, so the result
    // still holds every candidate exactly once.
    for (StepPosition* p : positions)
        if (!p->taken) {
            p->taken = true;
            merged.push_back(p);
        }
    const bool traced = dprintf_flag_is_set(D_FULLDEBUG);
    // Overwrites the caller's vector in place; it must not have shrunk since construction, because
    // there is one write for each position.
    for (size_t i = 0; i < merged.size(); ++i) {
        (*candidates)[i] = merged[i]->container;
        if (traced) dprintfx(D_FULLDEBUG, "BF PR: JSH [%d] = %s\n", (int)i, merged[i]->container->name().c_str());
    }
}
