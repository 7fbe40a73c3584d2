// Writes the starting inputs of every fuzz target (well-formed requests,
// elements, lists, files, expressions and command lines) under DIR/<target>/.
// Usage: fuzz_make_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "FuzzObjects.h"
#include "FuzzTargets.h"
#include "zvapi/net/Protocol.h"

using namespace zvfuzz;
namespace fs = std::filesystem;

static fs::path root;

namespace zvfuzz {
Element* sample_job();  // FuzzJobSeed.cpp
// Each pair is a seed name and its input bytes without the selector byte, which main puts in
// front.
std::vector<std::pair<std::string, std::string>> cm_request_payloads();
std::vector<std::pair<std::string, std::string>> cm_filing_payloads();
std::vector<std::pair<std::string, std::string>> cm_resent_payloads();
std::vector<std::pair<std::string, std::string>> cm_startd_payloads();
std::vector<std::pair<std::string, std::string>> cm_session_payloads();
}

// Makes the directory first, because an ofstream creates none. Streaming the std::string writes
// its full size, so NUL bytes inside a seed survive, and binary mode keeps newlines unchanged. A
// name used twice for one target overwrites the earlier seed: put("expr", "0", e) writes
// root/expr/seed-0.
static void put(const char* target, const std::string& name, const std::string& bytes) {
    fs::create_directories(root / target);
    std::ofstream(root / target / ("seed-" + name), std::ios::binary) << bytes;
}

// The bytes of one or more records, record marks included.
static std::string records(const std::vector<std::function<int(ZvStream&)>>& fns, int peer = 0) {
    NetRecordStream w(XDR_ENCODE);
    // Set before the first function runs, so that forms that depend on the peer are written for
    // this one. A single stream collects the records, each closed by its own endofrecord.
    w.setPeerVersion(peer);
    for (const auto& fn : fns) {
        fn(w);
        w.endofrecord(TRUE);
    }
    return w.memory_bytes();
}

// One record's payload, marks removed.
static std::string payload(const std::function<int(ZvStream&)>& fn, int peer = 0) {
    return record_payload(records({fn}, peer));
}

// Builds a tree with edge values for the encoders, such as a negative int and an empty string
// between others. The caller owns the result; main deletes it at its end.
static Node* sample_node() {
    auto* n = new Node;
    n->value = 7;
    auto* l = new Leaf;
    l->i = -1;
    l->big = int64_t(1) << 40;
    l->text = "hello";
    l->ints = {1, 2, 3};
    l->texts = {"a", "", "b c"};
    l->real = 0.5;
    n->children.emplace_back(l, "seed");
    auto* inner = new Node;
    inner->members.insert_last(new Member("m"));
    n->children.emplace_back(inner, "seed");
    n->members.insert_last(new Member("a"));
    n->members.insert_last(new Member("b"));
    n->states.insert_last(new Member("x"), new State);
    // 70 bits do not fit one 64-bit word; the indexes run from 0 to 69, so the second set touches
    // the last bit.
    n->bits = BitArray(70, 0);
    n->bits.set(3);
    n->bits.set(69);
    return n;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // Must come before the first put, which would otherwise write below the current directory.
    root = argv[1];
    quiet_log();
    register_kinds();
    Node* node = sample_node();
    Leaf leaf;
    leaf.text = "leaf";
    leaf.texts = {"x", "y"};

    // Elements: byte 0 picks peer and mode.
    auto elem = [](Element* e) { return [e](ZvStream& s) { Element* const c = e; return s.route(c); }; };
    IntegerElement ie(5);
    Integer64Element i64(int64_t(1) << 50);
    StringElement se("text");
    IntArrayElement ia(std::vector<int>{1, 2, 3});
    StringArrayElement sa(std::vector<string>{"a", "bb"});
    struct { const char* name; Element* e; } elems[] = {
        {"int", &ie}, {"int64", &i64}, {"string", &se}, {"ints", &ia}, {"strings", &sa}, {"leaf", &leaf}, {"node", node},
        {"job", sample_job()},
    };
    // Each element is written for two peers. Byte 6 means peer index 6 and mode 0; 1 | (2 << 3) =
    // 17 means peer index 1 and mode 2. Indexes 6 and 1 are the places of 212 and 99 in the peers
    // table further down. The byte and the version given to payload must agree, or the input names
    // another peer than the one it was encoded for.
    for (auto& x : elems) {
        put("element", x.name, std::string(1, char(6)) + payload(elem(x.e), 212));
        put("element", std::string(x.name) + "-99", std::string(1, char(1 | (2 << 3))) + payload(elem(x.e), 99));
    }

    // Containers: byte 0 container | fast 16 | filled 32; byte 1 peer | mode << 3 | flags << 5.
    Vector<int> vi;
    for (int k : {1, -2, 300}) vi.insert(k);
    Vector<string> vs;
    for (const char* k : {"a", "", "node1"}) vs.insert(string(k));
    Vector<BitArray> vb;
    BitArray b1(40, 1);
    vb.insert(b1);
    // An empty bit array after a filled one, so that a length of zero is encoded too.
    vb.insert(BitArray(0, 0));
    Vector<std::pair<string, int>> vp;
    vp.insert({string("x"), 1});
    Vector<Context*> vc;
    vc.insert(&leaf);
    vc.insert(node);
    ContextList<Member> ml;
    ml.insert_last(new Member("a"));
    ml.insert_last(new Member("c"));
    ContextList<SharedMember> sl;
    sl.locateFlag = 1;
    sl.insert_last(new SharedMember("a"));
    sl.insert_last(new SharedMember("zz"));
    ContextList<Leaf> ll;
    ll.insert_last(new Leaf);
    AttributedList<Member, State> al;
    al.insert_last(new Member("a"), new State);
    al.insert_last(new Member("q"), new State);
    AttributedList<SharedMember, State> sal;
    sal.locate = 1;
    sal.insert_last(new SharedMember("b"), new State);
    // The value of which takes the low four bits of byte 0, where 11 is the highest used, below
    // the flags 16 and 32. A null fast marks a container without a fast path. The functions
    // capture the containers above by reference, so these must outlive them.
    struct C { const char* name; int which; std::function<int(ZvStream&)> attr, fast; };
    C cs[] = {
        {"vint", 0, [&](ZvStream& s) { return vi.route(s); }, nullptr},
        {"vstring", 1, [&](ZvStream& s) { return vs.route(s); }, nullptr},
        {"vbits", 2, [&](ZvStream& s) { return vb.route(s); }, nullptr},
        {"vheader", 3, [&](ZvStream& s) { return vi.route_size(s); }, nullptr},
        {"vpair", 4, [&](ZvStream& s) { return vp.route(s); }, nullptr},
        {"vctx", 5, [&](ZvStream& s) { return vc.route(s); }, nullptr},
        {"members", 6, [&](ZvStream& s) { return ml.route(s); }, [&](ZvStream& s) { return ml.routeFastPath(s); }},
        {"shared", 7, [&](ZvStream& s) { return sl.route(s); }, [&](ZvStream& s) { return sl.routeFastPath(s); }},
        {"leaves", 8, [&](ZvStream& s) { return ll.route(s); }, [&](ZvStream& s) { return ll.routeFastPath(s); }},
        {"states", 9, [&](ZvStream& s) { return al.route(s); }, [&](ZvStream& s) { return al.routeFastPath(s); }},
        {"sharedstates", 10, [&](ZvStream& s) { return sal.route(s); }, [&](ZvStream& s) { return sal.routeFastPath(s); }},
        {"vulong", 11, [&](ZvStream& s) { return vi.route(s); }, nullptr},
    };
    // Byte 1 carries an index into this table, not the version; eight entries fill its three low
    // bits.
    const int peers[] = {0, 99, 100, 150, 199, 200, 212, 300};
    // Lists at three peer versions, each with another decode mode; vectors
    // have no version-dependent form.
    const int picks[][2] = {{0, 1}, {1, 0}, {6, 2}};
    for (const C& c : cs) {
        for (const auto& pk : picks) {
            int pi = pk[0], mode = pk[1];
            // Containers without a fast path keep just the first pick, peer index 0 with mode 1,
            // and give one seed each; the others give two per pick, six in all.
            if (!c.fast && pi) continue;
            std::string base = std::string(c.name) + "-p" + std::to_string(peers[pi]) + "-m" + std::to_string(mode);
            // The 32 in byte 0 goes with mode 1, the flag in byte 1 with mode 2. For members (6)
            // with pick {6, 2}, byte 0 is 6 and byte 1 is 6 | 16 | 32 = 54.
            std::string h1(1, char(c.which | (mode == 1 ? 32 : 0)));
            h1 += char(pi | (mode << 3) | ((mode == 2 ? 1 : 0) << 5));
            put("containers", base, h1 + records({c.attr, c.attr}, peers[pi]));
            // The fast form sets the flag in byte 1 whatever the mode. For members with pick {0,
            // 1}, byte 0 is 6 | 16 | 32 = 54 and byte 1 is 8 | 32 = 40.
            if (c.fast) {
                std::string h2(1, char(c.which | 16 | (mode == 1 ? 32 : 0)));
                h2 += char(pi | (mode << 3) | (1 << 5));
                put("containers", base + "-fast", h2 + records({c.fast, c.fast}, peers[pi]));
            }
        }
    }

    // Requests: byte 0 (1 known peer, 2 socket pair), then the records.
    auto header = [](int number) {
        return [number](ZvStream& s) {
            // The cast holds because req passes a NetRecordStream; with another kind of stream it
            // would be undefined behaviour.
            return Protocol::write_request_header(static_cast<NetRecordStream&>(s), ZvStream::makeRouteFlag(number));
        };
    };
    auto req = [&](int number, std::function<int(ZvStream&)> body) {
        // Header and body share one record, closed once at the end. Unlike in records, no peer
        // version is set, so the stream's default applies.
        NetRecordStream w(XDR_ENCODE);
        header(number)(w);
        body(w);
        w.endofrecord(TRUE);
        return w.memory_bytes();
    };
    int n5 = 5, mode1 = 1;
    string t("text");
    std::string texts = req(11, [&](ZvStream& s) { return s.route(n5) && s.route(t) && vs.route(s) && vi.route(s); });
    std::string element = req(12, elem(node));
    std::string list = req(13, [&](ZvStream& s) { return s.route(mode1) && ml.route(s) && al.routeFastPath(s); });
    std::string trans = req(14, elem(node));
    std::string steps = req(15, [&](ZvStream& s) { return vb.route(s) && vp.route(s); });
    std::string unknown = req(99, [&](ZvStream& s) { return s.route(n5); });
    // Number 0 with an empty body ends the chain of five requests in "all".
    std::string end = req(0, [&](ZvStream&) { return 1; });
    struct { const char* name; std::string bytes; } rs[] = {
        {"texts", texts}, {"element", element}, {"list", list}, {"trans", trans},
        {"steps", steps}, {"unknown", unknown}, {"all", texts + element + list + trans + steps + end},
    };
    // 1 is a known peer without the socket pair, 3 is both. The socket pair alone, 2, gets one
    // seed after the loop.
    for (auto& r : rs) {
        put("request", std::string(r.name) + "-mem", std::string(1, char(1)) + r.bytes);
        put("request", std::string(r.name) + "-sock", std::string(1, char(3)) + r.bytes);
    }
    put("request", "unknown-peer", std::string(1, char(2)) + texts);

    // Central manager requests: byte 0 picks the request (7 171 19 23 22 180
    // 24, answers to 25 181, startd reports, a job sent again), bit 7 a
    // schedd already up.
    for (auto& [name, bytes] : cm_request_payloads()) {
        // rfind at position 0 tests for a prefix. The low bits of byte 0 are a place in the list
        // above, counted from 0: request 25 stands at 7, so 0x87 is 0x80 | 7, request 25 with the
        // schedd up.
        if (name.rfind("jobs", 0) == 0) {
            put("cmrequests", "7-" + name, std::string(1, char(0)) + bytes);
            put("cmrequests", "7-up-" + name, std::string(1, char(0x80)) + bytes);
            put("cmrequests", "25-" + name, std::string(1, char(0x87)) + bytes);
            put("cmrequests", "181-" + name, std::string(1, char(0x88)) + bytes);
        } else if (name == "recurring") {
            put("cmrequests", "171", std::string(1, char(0x81)) + bytes);
        } else if (name.rfind("report", 0) == 0) {
            put("cmrequests", "19-" + name, std::string(1, char(2)) + bytes);
            put("cmrequests", "23-" + name, std::string(1, char(0x83)) + bytes);
        } else {
            // The remaining payloads go to places 4, 5 and 6, requests 22, 180 and 24. These file
            // names begin with the place, not with the request number.
            for (int r : {4, 5, 6}) put("cmrequests", std::to_string(r) + "-" + name, std::string(1, char(r)) + bytes);
        }
    }

    // Jobs filed (7 with the schedd up, 171, 25), a job sent again (byte 0
    // 10: two reports), startd reports (byte 0 9).
    for (auto& [name, bytes] : cm_filing_payloads()) {
        put("cmrequests", "7-up-" + name, std::string(1, char(0x80)) + bytes);
        put("cmrequests", "25-" + name, std::string(1, char(0x87)) + bytes);
    }
    // Takes the first filing payload by position, so the list must not be empty, and reordering it
    // changes this seed.
    put("cmrequests", "171-first-ends", std::string(1, char(0x81)) + cm_filing_payloads()[0].second);
    for (auto& [name, bytes] : cm_resent_payloads()) put("cmrequests", "resent-" + name, std::string(1, char(0x8a)) + bytes);
    for (auto& [name, bytes] : cm_startd_payloads()) put("cmrequests", "startd-" + name, std::string(1, char(0x89)) + bytes);
    // Sessions through the request table (byte 0 above 10; 0x8b with the
    // schedd up, 0x0b with it down).
    for (auto& [name, bytes] : cm_session_payloads()) {
        put("cmrequests", "session-up-" + name, std::string(1, char(0x8b)) + bytes);
        put("cmrequests", "session-" + name, std::string(1, char(0x0b)) + bytes);
    }

    // Configuration and administration texts.
    put("config", "small",
        std::string("ZORV_ADMIN = root alice\nMACHPRIO = 0 - (LoadAvg)\nSTART = (Idle) && Memory > 10\n"
                    "LOG = /tmp/zorv\nSCHEDD_LOG = $(LOG)/ScheddLog\nSTART_CLASS[small] = (small < 2)\n"
                    "PREEMPT_CLASS[big] = ALL { small }\nMAX_JOB_REJECT = 5\n", 1) );
    // The NUL is appended as a char, since inside the literal it would end the text. The
    // configuration stands before it, the administration text after it.
    put("config", "with-admin",
        std::string("ZORV_ADMIN = root\nDEBUG = D_LOCK D_ALWAYS\n") + '\0' +
        "default: type = machine\n  central_manager = false\n\nnode1: type = machine\n  alias = n1\n"
        "small: type = class\n  maxjobs = 4\n  user alice {\n    maxjobs = 2\n  }\n"
        "alice: type = user\n  default_class = small\n\ngroup1: type = group\n  include_users = alice\n"
        "c1: type = cluster\n  local = true\n");
    // Read from the source tree, so a new run picks up changes to these files. The administration
    // text gets a NUL in front, which leaves the configuration part empty. A file that does not
    // open yields an empty text, and its seed is still written.
    for (const char* f : {"Zorv_config", "Zorv_admin"}) {
        std::ifstream in(fs::path(ZVFUZZ_SOURCE) / "etc" / f, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (std::string(f) == "Zorv_config") put("config", "etc-config", text);
        else put("config", "etc-admin", std::string(1, '\0') + text);
    }

    // Expressions.
    const char* exprs[] = {
        "START = (Memory > 1024) && (Arch == \"x86_64\")", "1 + 2 * 3", "(LoadAvg < 0.75) || !Idle",
        "Big + 1", "Small / -1", "Small % -1", "\"gpu\" == Feature", "9223372036854775807 * 2", "-(-(-1))",
        "X = A + B", "Memory / 0", "1e308 * 10", "Machine != \"node1\" && Cpus >= 4",
    };
    int k = 0;
    // Seeds are named by position, so an expression inserted in the middle renumbers those after
    // it. Number 7 doubles the largest signed 64-bit value, 10 divides by zero and 11 exceeds the
    // range of a double.
    for (const char* e : exprs) put("expr", std::to_string(k++), e);

    // Command lines: byte 0 picks the option string.
    struct { int opt; const char* line; } lines[] = {
        {0, "-l\n-u\nalice\nbob\n-j\nnode1.5.0\n12\n-f\n%jn\n%st"},
        {0, "node1.example.com.12.3\n7\n7.1\n--\n-x"},
        {1, "-d\n-30\n-U\n-\nalice\n-p\n5"},
        {2, "-s\nn1\nn2.\n-h\nHOST1\n-k"},
        {4, "-a\n-c\nval\n-d\nw1\nw2\n-e\n+3\n-f%jn\n%st\n-g+x"},
        {5, "-R\nid\n-r\nnode1.1\nnode1.2.3"},
        {0x80, "ab:c^d#e!%\n-a\n-b\nx\n-c\n1\n2"},
    };
    k = 0;
    for (auto& l : lines) put("args", std::to_string(k++), std::string(1, char(l.opt)) + l.line);

    // Deleted last, since the element table, vc and the request bodies hold this pointer.
    delete node;
    return 0;
}
