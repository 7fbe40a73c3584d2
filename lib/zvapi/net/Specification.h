// Specification codes: the names of attributes on the wire.
#pragma once

enum ZV_Specification : int {
    ZV_EndOfContext = 0,
    ZV_ContextListEntries = 5001,
    ZV_ContextListDecodeMode = 5002,
    ZV_ContextListDeleteFlag = 5003,
    ZV_ContextListLocateFlag = 5004,
};

// The name of a code ("ContextListDeleteFlag"); an unknown code is named
// "Specification <n>". The text lives as long as the process.
const char* specification_name(int spec);
// Adds or replaces the name of a code.
void register_specification_name(int spec, const char* name);
