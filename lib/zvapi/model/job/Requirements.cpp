/*
 * Turns adapter, resource, CPU and machine-usage requests into wire records through static field
 * tables, renders some of them as listing text, and parses the text form of a resource list. A
 * machine usage keeps its CPU list and address in a block that may not exist yet, so its encode,
 * decode and fetch treat the CPU list by hand and leave the other fields to the table. Encoding or
 * clearing a usage does not make that block, while decoding or fetching the list does.
 */
#include "zvapi/model/job/Requirements.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "zvapi/core/LogLimiter.h"

const FieldTable<AdapterReq>& AdapterReq::fields() {
    static const FieldTable<AdapterReq> t = {
        {ZV_AdapterReqName, &AdapterReq::name},
        {ZV_AdapterReqComm, &AdapterReq::comm},
        {ZV_AdapterReqSharing, &AdapterReq::sharing},
        {ZV_AdapterReqSubsystem, &AdapterReq::subsystem},
        {ZV_AdapterReqCommLevel, &AdapterReq::commLevel},
        {ZV_AdapterReqInstances, &AdapterReq::instances},
    };
    return t;
}

const char* AdapterReq::sharingName(int v) {
    switch (v) {
    case SHARED: return "SHARED";
    case STEP_SHARED: return "STEP_SHARED";
    case NOT_SHARED: return "NOT_SHARED";
    default: return "UNKNOWN";
    }
}

const char* AdapterReq::subsystemName(int v) {
    switch (v) {
    case IP: return "IP";
    case US: return "US";
    default: return "UNKNOWN";
    }
}

const char* AdapterReq::commLevelName(int v) {
    switch (v) {
    case LOW: return "LOW";
    case AVERAGE: return "AVERAGE";
    case HIGH: return "HIGH";
    default: return "UNKNOWN";
    }
}

string AdapterReq::format() const {
    return string::format("(%s,%s,%s,%s,instances=%d)", name.c_str(), comm.c_str(), subsystemName(subsystem),
                          sharingName(sharing), instances);
}

const FieldTable<ResourceReq>& ResourceReq::fields() {
    static const FieldTable<ResourceReq> t = {
        {ZV_ResourceReqName, &ResourceReq::name},
        {ZV_ResourceReqAmount, &ResourceReq::amount},
    };
    return t;
}

const FieldTable<CpuUsage>& CpuUsage::fields() {
    static const FieldTable<CpuUsage> t = {
        {ZV_CpuUsageCpus, &CpuUsage::cpus},
    };
    return t;
}

CpuUsage::operator string() const {
    string out;
    int n = cpus.size();
    for (int i = 0; i < n;) {
        if (!cpus.test(i)) {
            ++i;
            continue;
        }
        // One pass takes a whole run of set bits, from i to j, and the scan goes on at j + 1. With
        // CPUs 0 to 3 and 8 set, the first run gives "0-3"; the second has j == i, so it adds ",8"
        // with no dash.
        int j = i;
        while (j + 1 < n && cpus.test(j + 1)) ++j;
        if (!out.empty()) out += ",";
        out += i;
        if (j > i) {
            out += "-";
            out += j;
        }
        i = j + 1;
    }
    return out;
}

int UsageCpuList::route(ZvStream& s) {
    // Decoding needs a list that outlives this call, so it makes the block. Encoding without a
    // block writes a temporary empty list and leaves the usage as small as it was.
    if (s.decoding() || block_) return get().route(s);
    ContextList<CpuUsage> empty;
    // Matches what Block's constructor sets, so an absent list and an empty one are written with
    // the same flag.
    empty.deleteFlag = 1;
    return empty.route(s);
}

// A pass keeps one usage per machine of every step it starts, in one block
// with its entry of the node's machine list.
static_assert(sizeof(NodeMachineUsage) <= 48, "a node's usage of a machine fits 48 bytes");

int NodeMachineUsage::verify_content() {
    if (count >= 0 && count <= ZV_MAX_STEP_TASKS) return 1;
    dprintf_limited(nullptr, D_ALWAYS, "%s: usage refused: %d instances on one machine, outside 0 to %lld.\n",
                    __PRETTY_FUNCTION__, count, (long long)ZV_MAX_STEP_TASKS);
    return 0;
}

void NodeMachineUsage::set_vip(const string& v) {
    // Without this return, block() would allocate just to hold an empty address. When a block
    // exists, the empty text goes on to overwrite the old address.
    if (v.empty() && !cpuUsages.block_) return;
    cpuUsages.block().vip = v;
}

// The CPU usages are routed in place by encode and decode; their code
// stays out of the table.
const FieldTable<NodeMachineUsage>& NodeMachineUsage::fields() {
    static const FieldTable<NodeMachineUsage> t = {
        {ZV_NodeMachineUsageCount, &NodeMachineUsage::count},
        {ZV_NodeMachineUsageVip, [](const NodeMachineUsage& u) { return string(u.vip()); },
         [](NodeMachineUsage& u, string v) { u.set_vip(v); }},
    };
    return t;
}

int NodeMachineUsage::encode(ZvStream& s) {
    const FieldTable<NodeMachineUsage>& t = fields();
    int code = ZV_NodeMachineUsageCpus;
    // Both find() results are used unchecked, so the count and the address must keep their entries
    // in fields(). The && chain stops at the first part that fails to route.
    return Context::encode(s) && t.find(ZV_NodeMachineUsageCount)->encode(*this, s) && s.route(code) &&
           cpuUsages.route(s) && t.find(ZV_NodeMachineUsageVip)->encode(*this, s);
}

int NodeMachineUsage::decode(ZV_Specification spec, ZvStream& s) {
    if (spec == ZV_NodeMachineUsageCpus) return cpuUsages.route(s);
    return Routed::decode(spec, s);
}

Element* NodeMachineUsage::fetch(ZV_Specification spec) {
    if (spec == ZV_NodeMachineUsageCpus) return &cpuUsages.get();
    return Routed::fetch(spec);
}

Element* NodeMachineUsage::fetch(const char* name) {
    if (name && strcmpx(name, specification_name(ZV_NodeMachineUsageCpus)) == 0) return &cpuUsages.get();
    return Routed::fetch(name);
}

void NodeMachineUsage::assignAffinityUsages(const std::vector<CpuUsage*>& usages) {
    // The usages passed in are copied and stay the caller's. Null entries are skipped, and an
    // empty vector just clears the list without making a block.
    cpuUsages.clearList();
    for (CpuUsage* u : usages) {
        if (!u) continue;
        CpuUsage* c = new CpuUsage;
        c->cpus = u->cpus;
        cpuUsages.insert_last(c);
    }
}

// `out` is not cleared first: names already in it count as repeats, and entries read before a bad
// one stay there when the result is false.
bool parse_resource_list(const std::string& text, std::vector<ResourceListEntry>& out, std::string& bad,
                         std::vector<std::string>* repeated) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == ',')) i++;
        if (i >= text.size()) break;
        const size_t open = text.find('(', i);
        const size_t close = open == std::string::npos ? std::string::npos : text.find(')', open);
        if (close == std::string::npos) {
            bad = text.substr(i);
            return false;
        }
        // The name is everything up to the next "(", so "a b(2)" gives "a b", which the character
        // check below refuses.
        std::string name = text.substr(i, open - i);
        std::string amount = text.substr(open + 1, close - open - 1);
        i = close + 1;
        bool name_ok = !name.empty();
        for (char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') name_ok = false;
        if (!name_ok) {
            bad = name;
            return false;
        }
        char* end = nullptr;
        // strtoll reports overflow through errno alone, so an older ERANGE must be wiped first.
        // "12x" is refused because `end` stops at the x.
        errno = 0;
        const long long v = std::strtoll(amount.c_str(), &end, 10);
        if (amount.empty() || *end != '\0' || errno == ERANGE || v < 0) {
            bad = name + "(" + amount + ")";
            return false;
        }
        bool seen = false;
        // Names compare without regard to case: "Mem(1) mem(2)" keeps Mem with 1 and reports "mem"
        // as repeated.
        for (const ResourceListEntry& r : out)
            if (strcasecmp(r.name.c_str(), name.c_str()) == 0) seen = true;
        if (seen) {
            if (repeated) repeated->push_back(name);
            continue;
        }
        out.push_back({name, static_cast<int64_t>(v)});
    }
    return true;
}
