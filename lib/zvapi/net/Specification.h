// Specification codes: the names of attributes on the wire.
//
// Each layer declares its codes once, in a header of its own, with
//   ZV_SPECIFICATION(LastDispatchTime, 40003);
// which gives `constexpr ZV_Specification ZV_LastDispatchTime` and registers
// the name "LastDispatchTime" for the log when the program starts.
#pragma once

#include <string>
#include <vector>

enum ZV_Specification : int {};

// The name of a code ("ContextListDeleteFlag"); the text lives as long as
// the process. An unknown code is named "Specification <n>" in a per-thread
// buffer that the eighth call after it on the same thread reuses.
const char* specification_name(int spec);
// Adds or replaces the name of a code.
void register_specification_name(int spec, const char* name);
// The name a ZV_SPECIFICATION declares (a text that lives as long as the
// process). A code declared twice under two names is kept under the first
// and noted: two classes would read each other's attributes.
void declare_specification_name(int spec, const char* name);
// The codes declared under two names, "code: first / second" each.
std::vector<std::string> specification_conflicts();

struct SpecificationName {
    SpecificationName(ZV_Specification spec, const char* name) { declare_specification_name(spec, name); }
};

#define ZV_SPECIFICATION(name, code)                                   \
    inline constexpr ZV_Specification ZV_##name = ZV_Specification{code}; \
    inline const SpecificationName zv_specification_name_##name { ZV_##name, #name }

ZV_SPECIFICATION(EndOfContext, 0);
