// The largest record each request of the daemons may send (docs/protocol.md,
// "Largest records"): a listener closes a connection whose record passes
// its request's limit before the record is read whole.
#pragma once

#include <cstdint>

class CommandTable;

namespace record_limits {
// A report that names a step or a machine, with a few numbers.
constexpr int64_t SMALL = 64 << 10;
// A machine's state in one buffer (schedd and startd reports, adapters).
constexpr int64_t MACHINE = (4 << 20) + SMALL;
// A list of machine names.
constexpr int64_t MACHINE_LIST = 4 << 20;

// Sets the limits of the requests registered in the table.
void install(CommandTable* t);
}  // namespace record_limits
