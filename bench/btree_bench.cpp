// BTree through BT_Path: building, lookups, insert/delete at a steady size
// and an in-order walk, at 10^3 .. 10^6 members (std::set for comparison).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "zvapi/core/BTree.h"

namespace {

int int_compare(const void* stored, const void* key) {
    int a = *static_cast<const int*>(stored), b = *static_cast<const int*>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Even keys 0, 2, ... in random order; odd keys are never members.
std::vector<int> shuffled_keys(int n) {
    std::vector<int> keys(n);
    for (int i = 0; i < n; ++i) keys[i] = 2 * i;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    return keys;
}

void fill(BT_Path& bt, std::vector<BT_Path::PList>& path, std::vector<int>& keys) {
    for (int& k : keys) {
        bt.locate_value(path, &k);
        bt.insert_element(path, &k);
    }
}

void BM_BTreeInsert(benchmark::State& state) {
    std::vector<int> keys = shuffled_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        BTree tree(int_compare);
        BT_Path bt(&tree);
        std::vector<BT_Path::PList> path;
        fill(bt, path, keys);
        benchmark::DoNotOptimize(tree.count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Lookups of members (offset 0) or of the keys between them (offset 1).
void lookup(benchmark::State& state, int offset) {
    int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffled_keys(n);
    BTree tree(int_compare);
    BT_Path bt(&tree);
    std::vector<BT_Path::PList> path;
    fill(bt, path, keys);
    std::vector<int> probes = shuffled_keys(n);
    for (int& p : probes) p += offset;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bt.locate_value(path, &probes[i]));
        if (++i == probes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BTreeLookup(benchmark::State& state) { lookup(state, 0); }
void BM_BTreeLookupMiss(benchmark::State& state) { lookup(state, 1); }

// One delete and one insert per iteration, the tree staying at n members.
void BM_BTreeInsertDelete(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffled_keys(n);
    BTree tree(int_compare);
    BT_Path bt(&tree);
    std::vector<BT_Path::PList> path;
    fill(bt, path, keys);
    size_t i = 0;
    for (auto _ : state) {
        int* k = &keys[i];
        bt.locate_value(path, k);
        bt.delete_element(path);
        bt.locate_value(path, k);
        bt.insert_element(path, k);
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_BTreeWalk(benchmark::State& state) {
    std::vector<int> keys = shuffled_keys(static_cast<int>(state.range(0)));
    BTree tree(int_compare);
    BT_Path bt(&tree);
    std::vector<BT_Path::PList> path;
    fill(bt, path, keys);
    for (auto _ : state) {
        for (void* m = bt.locate_first(path); m; m = bt.locate_next(path)) benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

struct IntPtrLess {
    bool operator()(const int* a, const int* b) const { return *a < *b; }
};

void BM_StdSetInsert(benchmark::State& state) {
    std::vector<int> keys = shuffled_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::set<int*, IntPtrLess> s;
        for (int& k : keys) s.insert(&k);
        benchmark::DoNotOptimize(s.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdSetLookup(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::vector<int> keys = shuffled_keys(n);
    std::set<int*, IntPtrLess> s;
    for (int& k : keys) s.insert(&k);
    std::vector<int> probes = shuffled_keys(n);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.find(&probes[i]));
        if (++i == probes.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BTreeInsert)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BTreeLookup)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_BTreeLookupMiss)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_BTreeInsertDelete)->RangeMultiplier(10)->Range(1000, 1000000);
BENCHMARK(BM_BTreeWalk)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSetInsert)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSetLookup)->RangeMultiplier(10)->Range(1000, 1000000);
