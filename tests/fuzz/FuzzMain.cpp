// The libFuzzer program of one target (ZVFUZZ_ENTRY names its function).
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return zvfuzz::ZVFUZZ_ENTRY(data, size); }
