// Specification codes: the names of attributes on the wire.
#pragma once

enum ZV_Specification : int {
    ZV_EndOfContext = 0,
    ZV_ContextListEntries = 5001,
    ZV_ContextListDecodeMode = 5002,
    ZV_ContextListDeleteFlag = 5003,
    ZV_ContextListLocateFlag = 5004,
};

// The name of a code ("ContextListDeleteFlag"); the text lives as long as
// the process. An unknown code is named "Specification <n>" in a per-thread
// buffer that the eighth call after it on the same thread reuses.
const char* specification_name(int spec);
// Adds or replaces the name of a code.
void register_specification_name(int spec, const char* name);
