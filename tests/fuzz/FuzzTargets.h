// Fuzz entry functions: each takes one input and must neither crash, hang
// nor leak on any bytes. The libFuzzer programs and the corpus replay test
// call the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zvfuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

struct Target {
    const char* name;  // also the corpus directory
    Entry run;
};

// One request on a connection: header and body, run through the framework.
int fuzz_request(const uint8_t* data, size_t size);
// One element (nested contexts, arrays) decoded from a record.
int fuzz_element(const uint8_t* data, size_t size);
// Vector and list decodes; the first bytes choose container, mode and peer.
int fuzz_containers(const uint8_t* data, size_t size);
// Configuration text and administration text (split at a NUL) built into
// a ZvConfig.
int fuzz_config(const uint8_t* data, size_t size);
// An expression text scanned and evaluated.
int fuzz_expr(const uint8_t* data, size_t size);
// A command line (words split at NUL or newline) through the option reader
// and the argument-list parsers.
int fuzz_args(const uint8_t* data, size_t size);

// A request to the central manager run by its handler on a daemon object
// (a schedd's new jobs, reset, shutdown and answers, startd reports), or a
// session of requests of any number through the daemon's request table.
int fuzz_cmrequests(const uint8_t* data, size_t size);
// The request numbers whose handler the handlers' install builds, and
// those whose handler an input of fuzz_cmrequests has run in this process.
std::vector<int> cm_built_requests();
std::vector<int> cm_driven_requests();

const Target* targets();  // ends with a null name
const Target* find_target(const char* name);

// Routes the log to nowhere (once), so that fuzzing is not slowed by it.
void quiet_log();

}  // namespace zvfuzz
