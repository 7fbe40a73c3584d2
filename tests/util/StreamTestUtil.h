// Memory-stream helpers for the container stream tests (the wire helpers
// of WireTestUtil.h, and list members).
#pragma once

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <mutex>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/WireTestUtil.h"
#include "zvapi/core/Printer.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/FieldTable.h"
#include "zvapi/net/NetRecordStream.h"

namespace zvtest {

// The object a text key names in a registry of shared objects, with a
// reference for the caller (as the platform's locate hands them out).
template <class T>
T* locate_by_name(std::map<std::string, T*>& registry, Element* key) {
    string n;
    if (!key || !key->get_string(n)) return nullptr;
    auto it = registry.find(n.str());
    if (it == registry.end()) return nullptr;
    it->second->get_ref("locate");
    return it->second;
}

using coretest::LogCapture;

// A list member with a name and a value, keyed and matched by its name, routed
// as the attributes NameSpec and ValueSpec (fast form: name, value).
template <ZV_Specification NameSpec, ZV_Specification ValueSpec>
struct NamedValue : Routed<NamedValue<NameSpec, ValueSpec>> {
    static constexpr bool matchesByKey = true;
    NamedValue() = default;
    explicit NamedValue(const char* n, int v = 0) : name(n), value(v) {}
    string name;
    int value = 0;
    Element* key() override { return Element::allocate_string(name); }
    int matches(Element* k) override {
        string v;
        return k && k->get_string(v) && v == name;
    }
    static const FieldTable<NamedValue>& fields() {
        static const FieldTable<NamedValue> t = {{NameSpec, &NamedValue::name}, {ValueSpec, &NamedValue::value}};
        return t;
    }
    int routeFastPath(ZvStream& s) override { return s.route(name) && s.route(value); }
};

inline std::vector<int> as_ints(const std::string& bytes) {
    std::vector<int> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t n;
        std::memcpy(&n, bytes.data() + i, 4);
        out.push_back((int)ntohl(n));
    }
    return out;
}

}  // namespace zvtest
