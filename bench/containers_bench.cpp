// Container speed goals: merge decoding of a large context list stays
// linear; sorted-index operations grow logarithmically; readers make
// progress beside a writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "util/BTreeManager.h"
#include "util/ContextList.h"
#include "zvapi/net/ContextFactory.h"
#include "zvapi/net/NetRecordStream.h"

namespace {

enum { KIND_BENCH = 9901 };

struct Item : Context {
    static constexpr bool matchesByKey = true;
    int id = 0;
    int value = 0;
    int sub_type() const override { return KIND_BENCH; }
    Element* key() override { return Element::allocate_int(id); }
    int matches(Element* k) override {
        int v;
        return k && k->get_int(v) && v == id;
    }
    int routeFastPath(ZvStream& s) override { return s.route(id) && s.route(value); }
    static Context* make() { return new Item; }
};

std::string encoded_list(int n, int mode) {
    ContextList<Item> out;
    out.deleteFlag = 1;
    for (int i = 0; i < n; ++i) {
        Item* it = new Item;
        it->id = i;
        it->value = i;
        out.insert_last(it);
    }
    NetRecordStream w(XDR_ENCODE);
    w.decodeMode = mode;
    out.routeFastPath(w);
    w.endofrecord(TRUE);
    return w.memory_bytes();
}

// Merge decoding into an empty list (every member appended) and into a list
// that already holds every member (every member decoded in place).
void BM_ContextListMergeDecode(benchmark::State& state) {
    context_factory().add_context_allocator(KIND_BENCH, Item::make);
    const int n = static_cast<int>(state.range(0));
    const bool prefilled = state.range(1) != 0;
    std::string bytes = encoded_list(n, 1);
    for (auto _ : state) {
        state.PauseTiming();
        auto in = std::make_unique<ContextList<Item>>();
        in->deleteFlag = 1;
        if (prefilled) {
            for (int i = 0; i < n; ++i) {
                Item* it = new Item;
                it->id = i;
                in->insert_last(it);
            }
        }
        NetRecordStream r(bytes.data(), static_cast<int>(bytes.size()), XDR_DECODE);
        r.skiprecord();
        state.ResumeTiming();
        if (!in->routeFastPath(r) || in->count() != n) state.SkipWithError("decode failed");
        state.PauseTiming();
        in.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_ContextListMergeDecode)
    ->ArgsProduct({{1000, 3000, 10000, 30000}, {0, 1}})
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Members that keep the base's matches(), as the system's own types do.
enum { KIND_BENCH_PLAIN = 9902 };
struct PlainItem : Context {
    int value = 0;
    int sub_type() const override { return KIND_BENCH_PLAIN; }
    int routeFastPath(ZvStream& s) override { return s.route(value); }
    static Context* make() { return new PlainItem; }
};

void BM_ContextListMergeDecodePlain(benchmark::State& state) {
    context_factory().add_context_allocator(KIND_BENCH_PLAIN, PlainItem::make);
    const int n = static_cast<int>(state.range(0));
    ContextList<PlainItem> out;
    out.deleteFlag = 1;
    for (int i = 0; i < n; ++i) out.insert_last(new PlainItem);
    NetRecordStream w(XDR_ENCODE);
    w.decodeMode = 1;
    out.routeFastPath(w);
    w.endofrecord(TRUE);
    std::string bytes = w.memory_bytes();
    for (auto _ : state) {
        state.PauseTiming();
        auto in = std::make_unique<ContextList<PlainItem>>();
        in->deleteFlag = 1;
        NetRecordStream r(bytes.data(), static_cast<int>(bytes.size()), XDR_DECODE);
        r.skiprecord();
        state.ResumeTiming();
        if (!in->routeFastPath(r) || in->count() != n) state.SkipWithError("decode failed");
        state.PauseTiming();
        in.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_ContextListMergeDecodePlain)
    ->Arg(1000)->Arg(10000)->Arg(30000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

struct Member : Context {
    int key = 0;
};
int member_compare(const void* stored, const void* key) {
    int a = static_cast<const Member*>(stored)->key, b = *static_cast<const int*>(key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// An index of n members with even keys, each member also held by the bench.
struct Filled {
    explicit Filled(int n) : index(member_compare) {
        members.reserve(static_cast<size_t>(n));
        std::vector<int> order(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(1));
        for (int i : order) {
            Member* m = new Member;
            m->key = 2 * i;
            m->get_ref("bench");
            index.enqueue(m, &m->key);
            members.push_back(m);
        }
    }
    ~Filled() {
        for (Member* m : members) {
            index.dequeue(&m->key);
            m->rel_ref("bench");
        }
    }
    BTreeManager<Member, int> index;
    std::vector<Member*> members;
};

void BM_BTreeManagerFind(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Filled f(n);
    std::mt19937 rng(2);
    for (auto _ : state) {
        int k = 2 * static_cast<int>(rng() % static_cast<unsigned>(n));
        Member* m = f.index.find(&k);
        benchmark::DoNotOptimize(m);
        m->rel_ref("bench");
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_BTreeManagerFind)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

// One enqueue and one dequeue of an odd key per iteration.
void BM_BTreeManagerEnqueueDequeue(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Filled f(n);
    std::mt19937 rng(3);
    Member extra;
    extra.get_ref("bench");
    for (auto _ : state) {
        extra.key = 2 * static_cast<int>(rng() % static_cast<unsigned>(n)) + 1;
        f.index.enqueue(&extra, &extra.key);
        f.index.dequeue(&extra.key);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_BTreeManagerEnqueueDequeue)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

// Thread 0 enqueues and dequeues; the other threads look up with find_r.
// Each thread reports its own operations, so stalled readers show.
Filled* shared_index = nullptr;
void BM_BTreeManagerReadersBesideWriter(benchmark::State& state) {
    if (state.thread_index() == 0) shared_index = new Filled(100000);
    Member extra;
    extra.get_ref("bench");
    std::mt19937 rng(static_cast<unsigned>(state.thread_index() + 11));
    int64_t ops = 0;
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            extra.key = 2 * static_cast<int>(rng() % 100000u) + 1;
            shared_index->index.enqueue(&extra, &extra.key);
            shared_index->index.dequeue(&extra.key);
        } else {
            int k = 2 * static_cast<int>(rng() % 100000u);
            Member* m = shared_index->index.find_r(&k);
            benchmark::DoNotOptimize(m);
            if (m) m->rel_ref("bench");
        }
        ++ops;
    }
    state.SetItemsProcessed(ops);
    if (state.thread_index() == 0) {
        delete shared_index;
        shared_index = nullptr;
    }
}
BENCHMARK(BM_BTreeManagerReadersBesideWriter)->Threads(9)->UseRealTime();

}  // namespace
