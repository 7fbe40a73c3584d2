// Chained hash table with bucket counts from a fixed ladder of primes. No
// lock of its own: holders guard it.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "zvapi/core/String.h"

namespace zvhash {
// Ascending order matters here: prime_not_below stops at the first entry that is large enough.
inline constexpr uint64_t primes[27] = {
    17ULL,        47ULL,        113ULL,       383ULL,        743ULL,        1583ULL,       3191ULL,
    6113ULL,      12281ULL,     24499ULL,     49019ULL,      98507ULL,      190063ULL,     394981ULL,
    787333ULL,    1574393ULL,   3148697ULL,   6291431ULL,    12382907ULL,   26165849ULL,   50131667ULL,
    101131577ULL, 203007929ULL, 406572913ULL, 811482053ULL,  1624299623ULL, 3246913403ULL};

// First ladder entry not below n (the last entry when none is).
inline uint64_t prime_not_below(uint64_t n) {
    for (uint64_t p : primes)
        if (p >= n) return p;
    return primes[26];
}

// h = h * 5 + byte, over the text up to its terminating zero.
inline uint64_t hash_text(const char* s) {
    // Unsigned 64-bit arithmetic wraps on long texts. "ab" gives 97 * 5 + 98 = 583; a null pointer
    // hashes to 0, like an empty text.
    uint64_t h = 0;
    if (s)
        for (const unsigned char* p = (const unsigned char*)s; *p; ++p) h = h * 5 + *p;
    return h;
}
}  // namespace zvhash

// Hash functor by key type; other key types specialise it where they are
// declared (an adapter pointer hashes its adapter name).
template <class K>
struct hashfunction;

template <>
struct hashfunction<string> {
    uint64_t operator()(const string& k) const { return zvhash::hash_text(k.c_str()); }
};

template <>
struct hashfunction<int> {
    // Sign extension comes first, so -1 becomes 18446744073709551615 before the modulo by the
    // bucket count.
    uint64_t operator()(int k) const { return (uint64_t)(int64_t)k; }
};

template <class K, class V>
struct HashNode {
    HashNode(const K& k, const V& v, uint64_t h) : key(k), value(v), hash(h) {}
    K key;
    V value;
    // The full hash, not a bucket index, so that resize can place the node under a new bucket
    // count without hashing the key again.
    uint64_t hash = 0;
};

// The list holds plain pointers and frees no node itself; the table deletes nodes before it drops
// their entries.
template <class K, class V>
using HashBucket = std::list<HashNode<K, V>*>;

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
public:
    typedef HashNode<K, V> Node;
    typedef HashBucket<K, V> Bucket;

    class iterator {
    public:
        iterator() {}
        Node& operator*() const { return **pos_; }
        Node* operator->() const { return *pos_; }
        const K& key() const { return (*pos_)->key; }
        V& value() const { return (*pos_)->value; }
        // Must not be called on end(), which has no bucket at its index.
        iterator& operator++() {
            ++pos_;
            if (pos_ == t_->buckets_[idx_]->end()) advance_bucket();
            return *this;
        }
        iterator operator++(int) {
            iterator r = *this;
            ++*this;
            return r;
        }
        // Indexes are compared first, so list positions are compared only when both iterators
        // stand at the same index.
        bool operator==(const iterator& o) const { return idx_ == o.idx_ && pos_ == o.pos_; }
        bool operator!=(const iterator& o) const { return !(*this == o); }

    private:
        friend class Hashtable;
        iterator(Hashtable* t, size_t idx, typename Bucket::iterator pos) : pos_(pos), idx_(idx), t_(t) {}
        // Moves to the first node of the next bucket with one, or to the end.
        void advance_bucket() {
            size_t n = t_->buckets_.size();
            for (++idx_; idx_ < n; ++idx_) {
                Bucket* b = t_->buckets_[idx_];
                if (b && !b->empty()) {
                    pos_ = b->begin();
                    return;
                }
            }
            *this = t_->end();
        }
        typename Bucket::iterator pos_{};
        size_t idx_ = 0;
        Hashtable* t_ = nullptr;
    };

    // The size is a lower bound on buckets, not a capacity: the default 19 gives 47 buckets and a
    // threshold of 35 (47 * 0.75, cut down). A negative size counts as 0 and gives 17 buckets.
    Hashtable(int size = 19, float load_factor = 0.75f)
        : buckets_((size_t)zvhash::prime_not_below(size < 0 ? 0 : (uint64_t)size), nullptr),
          count_(0),
          load_factor_(load_factor),
          threshold_(0) {
        // The last bucket has a list from the start, because end() needs a list position even in
        // an empty table.
        buckets_.back() = new Bucket;
        end_bucket_ = buckets_.back();
        threshold_ = threshold_for(buckets_.size());
    }
    Hashtable(const Hashtable&) = delete;
    Hashtable& operator=(const Hashtable&) = delete;

    ~Hashtable() {
        for (Bucket* b : buckets_) {
            if (!b) continue;
            for (Node* n : *b) delete n;
            delete b;
        }
    }

    uint64_t size() const { return count_; }
    uint64_t bucket_count() const { return buckets_.size(); }
    uint64_t threshold() const { return threshold_; }
    float load_factor() const { return load_factor_; }

    void insert(const K& key, const V& value) {
        // Growth comes before the index is computed, since it changes the modulus. It counts a new
        // node even when the key turns out to exist. With 47 buckets and threshold 35, the insert
        // that would make 35 nodes grows the table to 113 buckets.
        resize(count_ + 1);
        uint64_t h = hash_(key);
        size_t i = (size_t)(h % buckets_.size());
        if (!buckets_[i]) buckets_[i] = new Bucket;
        for (Node* n : *buckets_[i]) {
            if (eq_(n->key, key)) {
                // An existing key keeps its node and its stored key; only the value changes, and
                // the count stays.
                n->value = value;
                return;
            }
        }
        Node* n = new Node(key, value, h);
        try {
            buckets_[i]->push_back(n);
        } catch (...) {
            delete n;
            throw;
        }
        ++count_;
    }

    // Grows one step of the ladder once n has reached the threshold.
    void resize(uint64_t n) {
        if (threshold_ > n) return;
        uint64_t old_n = buckets_.size();
        // Adding 1 forces the next step: 47 asks for 48 and gets 113.
        uint64_t new_n = zvhash::prime_not_below(old_n + 1);
        std::vector<Bucket*> nb((size_t)new_n, nullptr);
        // Make every list first, so nothing has moved if an allocation fails;
        // the nodes are then spliced over without allocating.
        try {
            for (Bucket* b : buckets_) {
                if (!b) continue;
                for (Node* node : *b) {
                    size_t j = (size_t)(node->hash % new_n);
                    if (!nb[j]) nb[j] = new Bucket;
                }
            }
            // Keeps the rule that the last bucket has a list, even if no node lands there.
            if (!nb.back()) nb.back() = new Bucket;
        } catch (...) {
            for (Bucket* b : nb) delete b;
            throw;
        }
        for (Bucket* b : buckets_) {
            if (!b) continue;
            while (!b->empty()) {
                size_t j = (size_t)(b->front()->hash % new_n);
                // Splicing relinks the entry, so nodes keep their addresses and pointers from find
                // survive growth. An iterator does not follow: its bucket index still belongs to
                // the old layout.
                nb[j]->splice(nb[j]->end(), *b, b->begin());
            }
        }
        for (Bucket* b : buckets_) delete b;
        buckets_.swap(nb);
        threshold_ = threshold_for(new_n);
        // The old end list has just been deleted, so this must be renewed before end() is used
        // again.
        end_bucket_ = buckets_.back();
    }

    // The pointer leads into the node itself and holds until that key is removed or the table is
    // cleared or destroyed.
    V* find(const K& key) {
        Node* n = find_node(key);
        return n ? &n->value : nullptr;
    }
    const V* find(const K& key) const {
        Node* n = const_cast<Hashtable*>(this)->find_node(key);
        return n ? &n->value : nullptr;
    }

    int remove(const K& key) {
        size_t i = (size_t)(hash_(key) % buckets_.size());
        Bucket* b = buckets_[i];
        if (!b) return 0;
        for (auto it = b->begin(); it != b->end(); ++it) {
            if (eq_((*it)->key, key)) {
                delete *it;
                // The erase invalidates the iterator, hence the immediate return. An emptied list
                // stays in its bucket, which keeps end_bucket_ valid.
                b->erase(it);
                --count_;
                return 1;
            }
        }
        return 0;
    }

    // Lists and bucket count are kept, so the threshold still fits and refilling starts at the
    // grown size.
    void clear() {
        for (Bucket* b : buckets_) {
            if (!b) continue;
            for (Node* n : *b) delete n;
            b->clear();
        }
        count_ = 0;
    }

    iterator begin() {
        if (count_ == 0) return end();
        for (size_t i = 0; i < buckets_.size(); ++i) {
            Bucket* b = buckets_[i];
            if (b && !b->empty()) return iterator(this, i, b->begin());
        }
        return end();
    }
    iterator end() { return iterator(this, buckets_.size(), end_bucket_->end()); }

private:
    uint64_t threshold_for(uint64_t buckets) const {
        float t = (float)buckets * load_factor_;
        if (!(t >= 0.0f)) return 0;                    // negative or NaN factor
        // As a float this limit is 2^64, which uint64_t cannot hold; converting it or anything
        // larger would be undefined.
        if (t >= 18446744073709551615.0f) return UINT64_MAX;
        return (uint64_t)t;
    }
    Node* find_node(const K& key) {
        size_t i = (size_t)(hash_(key) % buckets_.size());
        Bucket* b = buckets_[i];
        if (!b) return nullptr;
        for (Node* n : *b)
            if (eq_(n->key, key)) return n;
        return nullptr;
    }

    // An entry is null until a node first needs it, except the last one.
    std::vector<Bucket*> buckets_;
    uint64_t count_ = 0;
    float load_factor_ = 0;
    uint64_t threshold_ = 0;
    H hash_;
    E eq_;
    // Another pointer to the last bucket's list, which is freed through buckets_.
    Bucket* end_bucket_ = nullptr;
};
