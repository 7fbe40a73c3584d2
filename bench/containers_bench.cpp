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

// Decodes `bytes` (one fast-form list) into a fresh receiver per
// iteration; `prefill` members are put in first, untimed.
template <class T, class Prefill>
void decode_each_iteration(benchmark::State& state, const std::string& bytes, int n, Prefill prefill) {
    for (auto _ : state) {
        state.PauseTiming();
        auto in = std::make_unique<ContextList<T>>();
        in->deleteFlag = 1;
        prefill(*in);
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

// Merge decoding into an empty list: every member is sought, then appended.
void BM_ContextListMergeDecodeAppends(benchmark::State& state) {
    context_factory().add_context_allocator(KIND_BENCH, Item::make);
    const int n = static_cast<int>(state.range(0));
    decode_each_iteration<Item>(state, encoded_list(n, 1), n, [](ContextList<Item>&) {});
}
// Merge decoding into a list that holds every member: each is found and
// decoded in place.
void BM_ContextListMergeDecodeInPlace(benchmark::State& state) {
    context_factory().add_context_allocator(KIND_BENCH, Item::make);
    const int n = static_cast<int>(state.range(0));
    decode_each_iteration<Item>(state, encoded_list(n, 1), n, [n](ContextList<Item>& in) {
        for (int i = 0; i < n; ++i) {
            Item* it = new Item;
            it->id = i;
            in.insert_last(it);
        }
    });
}
BENCHMARK(BM_ContextListMergeDecodeAppends)
    ->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextListMergeDecodeInPlace)
    ->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)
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
    decode_each_iteration<PlainItem>(state, w.memory_bytes(), n, [](ContextList<PlainItem>&) {});
}
BENCHMARK(BM_ContextListMergeDecodePlain)
    ->Arg(1000)->Arg(10000)->Arg(30000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

struct Member : Context {
    int key = 0;
};
// Comparisons made on this thread: the tree's work, free of cache effects.
thread_local uint64_t compares = 0;
int member_compare(const void* stored, const void* key) {
    ++compares;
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

// Keys looked up by the sorted-index benchmarks. Random keys over the whole
// index touch a working set that outgrows the caches from about 10^5
// members on, so their time grows faster than the tree's work; the hot
// form cycles through 512 keys spread over the index, whose paths stay
// cached, and shows the logarithmic growth alone. Both report the
// comparisons per operation, which follow log2(n) whatever the caches do.
struct KeyPicker {
    KeyPicker(int n, bool hot, unsigned seed) : n_(n), hot_(hot), rng_(seed) {}
    // An index in 0..n-1.
    int next() {
        if (!hot_) return static_cast<int>(rng_() % static_cast<unsigned>(n_));
        i_ = (i_ + 1) % Hot;
        return static_cast<int>((static_cast<int64_t>(i_) * 7919 % Hot) * n_ / Hot);
    }
    static constexpr int Hot = 512;
    int n_;
    bool hot_;
    std::mt19937 rng_;
    int i_ = 0;
};

void report_compares(benchmark::State& state, uint64_t before, double per_iteration_ops) {
    state.counters["compares/op"] =
        benchmark::Counter(static_cast<double>(compares - before) / per_iteration_ops, benchmark::Counter::kAvgIterations);
}

void find_bench(benchmark::State& state, bool hot) {
    const int n = static_cast<int>(state.range(0));
    Filled f(n);
    KeyPicker keys(n, hot, 2);
    uint64_t before = compares;
    for (auto _ : state) {
        int k = 2 * keys.next();
        Member* m = f.index.find(&k);
        benchmark::DoNotOptimize(m);
        m->rel_ref("bench");
    }
    report_compares(state, before, 1);
    state.SetComplexityN(n);
}
void BM_BTreeManagerFind(benchmark::State& state) { find_bench(state, false); }
void BM_BTreeManagerFindHot(benchmark::State& state) { find_bench(state, true); }
BENCHMARK(BM_BTreeManagerFind)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_BTreeManagerFindHot)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

// One enqueue and one dequeue of an odd key per iteration.
void enqueue_dequeue_bench(benchmark::State& state, bool hot) {
    const int n = static_cast<int>(state.range(0));
    Filled f(n);
    KeyPicker keys(n, hot, 3);
    Member extra;
    extra.get_ref("bench");
    uint64_t before = compares;
    for (auto _ : state) {
        extra.key = 2 * keys.next() + 1;
        f.index.enqueue(&extra, &extra.key);
        f.index.dequeue(&extra.key);
    }
    report_compares(state, before, 2);
    state.SetComplexityN(n);
}
void BM_BTreeManagerEnqueueDequeue(benchmark::State& state) { enqueue_dequeue_bench(state, false); }
void BM_BTreeManagerEnqueueDequeueHot(benchmark::State& state) { enqueue_dequeue_bench(state, true); }
BENCHMARK(BM_BTreeManagerEnqueueDequeue)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);
BENCHMARK(BM_BTreeManagerEnqueueDequeueHot)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oLogN);

// Thread 0 enqueues and dequeues; the other threads look up with find_r.
// The reads and writes are counted apart, so a stalled side shows.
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
    state.counters[state.thread_index() == 0 ? "writes" : "reads"] =
        benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        delete shared_index;
        shared_index = nullptr;
    }
}
BENCHMARK(BM_BTreeManagerReadersBesideWriter)->Threads(9)->UseRealTime();

}  // namespace
