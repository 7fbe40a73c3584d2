#include <cstdio>
#include <cstdlib>
#include <memory>

#include "FuzzObjects.h"
#include "FuzzTargets.h"

namespace zvfuzz {

namespace {

const int kPeers[] = {0, 99, 100, 150, 199, 200, 212, 300};

// The payload of what `route` sends of `c`; false when it sends nothing.
template <class T, class Route>
bool send(T& c, Route route, int peer, int mode, std::string& out) {
    NetRecordStream w(XDR_ENCODE);
    w.setPeerVersion(peer);
    w.decodeMode = mode;
    if (!route(c, w) || !w.endofrecord(TRUE)) return false;
    out = record_payload(w.memory_bytes());
    return true;
}

// A container decoded from the wire, once sent and read back into a new
// one, is sent again as it was read (the first sending may differ: a
// merged list folds members that came to share a key).
template <class T, class Route>
void check_stable(T& decoded, Route route, int peer, int mode) {
    std::string first, second, third;
    if (!send(decoded, route, peer, mode, first)) return;
    T a;
    std::unique_ptr<NetRecordStream> r1(record_decoder(first, peer));
    r1->decodeMode = mode;
    if (!route(a, *r1) || !send(a, route, peer, mode, second)) return;
    T b;
    std::unique_ptr<NetRecordStream> r2(record_decoder(second, peer));
    r2->decodeMode = mode;
    if (!route(b, *r2) || !send(b, route, peer, mode, third) || third != second) {
        std::fprintf(stderr, "a container read back is sent otherwise (%zu / %zu bytes)\n", second.size(),
                     third.size());
        std::abort();
    }
}

template <class V>
void decode_vector(NetRecordStream& r, bool header_only) {
    V v;
    if (header_only) v.route_size(r);
    else v.route(r);
    // A second record decodes over what the first left.
    if (r.skiprecord()) v.route(r);
    check_stable(v, [](V& x, ZvStream& s) { return x.route(s); }, r.peerVersion(), r.decodeMode);
}

void decode_pointer_vector(NetRecordStream& r) {
    Vector<Context*> v;
    v.route(r);
    for (int i = 0; i < v.size(); ++i) free_decoded(v[i]);
}

template <class List>
void decode_list(NetRecordStream& r, int mode, bool fast, bool filled, int flags) {
    List l;
    if constexpr (requires { l.locateFlag; }) {
        l.locateFlag = flags & 1;
        l.deleteFlag = (flags >> 1) & 1;
    } else {
        l.locate = flags & 1;
    }
    if (filled) l.fill();
    for (int round = 0; round < 2; ++round) {
        if (round == 1 && !r.skiprecord()) break;
        r.decodeMode = mode;
        int rc = fast ? l.routeFastPath(r) : l.route(r);
        if (!rc) break;
    }
    check_stable(l, [fast](List& x, ZvStream& s) { return fast ? x.routeFastPath(s) : x.route(s); },
                 r.peerVersion(), mode);
}

struct MemberList : ContextList<Member> {
    void fill() {
        insert_last(new Member("a"));
        insert_last(new Member("x"));
    }
};
struct SharedList : ContextList<SharedMember> {
    void fill() { insert_last(new SharedMember("b")); }
};
struct LeafList : ContextList<Leaf> {
    void fill() { insert_last(new Leaf); }
};
struct StateList : AttributedList<Member, State> {
    void fill() {
        insert_last(new Member("a"), new State);
        insert_last(new Member("b"), nullptr);
    }
};
struct SharedStateList : AttributedList<SharedMember, State> {
    void fill() { insert_last(new SharedMember("a"), new State); }
};

}  // namespace

// Byte 0: the container (low 4 bits), the form (fast or attributes) and
// whether the list starts with members. Byte 1: peer version (low 3 bits),
// decode mode (2 bits), list flags (3 bits). The rest is the stream (record
// marks included), so that several records can follow each other.
int fuzz_containers(const uint8_t* data, size_t size) {
    quiet_log();
    register_kinds();
    if (size < 2) return 0;
    int which = data[0] & 15;
    bool fast = data[0] & 16;
    bool filled = data[0] & 32;
    int peer = kPeers[data[1] & 7];
    int mode = (data[1] >> 3) & 3;
    int flags = data[1] >> 5;
    NetRecordStream r(reinterpret_cast<const char*>(data + 2), (int)(size - 2), XDR_DECODE);
    r.setPeerVersion(peer);
    r.decodeMode = mode;
    if (!r.skiprecord()) return 0;
    switch (which) {
    case 0: decode_vector<Vector<int>>(r, false); break;
    case 1: decode_vector<Vector<string>>(r, false); break;
    case 2: decode_vector<Vector<BitArray>>(r, false); break;
    case 3: decode_vector<Vector<int>>(r, true); break;
    case 4: decode_vector<Vector<std::pair<string, int>>>(r, false); break;
    case 5: decode_pointer_vector(r); break;
    case 6: decode_list<MemberList>(r, mode, fast, filled, flags); break;
    case 7: decode_list<SharedList>(r, mode, fast, filled, flags); break;
    case 8: decode_list<LeafList>(r, mode, fast, filled, flags); break;
    case 9: decode_list<StateList>(r, mode, fast, filled, flags); break;
    case 10: decode_list<SharedStateList>(r, mode, fast, filled, flags); break;
    default: decode_vector<Vector<unsigned long>>(r, false); break;
    }
    return 0;
}

}  // namespace zvfuzz
