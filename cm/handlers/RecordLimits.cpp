#include "cm/handlers/RecordLimits.h"

#include "zvapi/net/CommandTable.h"

namespace record_limits {

namespace {
struct Limit {
    int number;
    int64_t bytes;
};
// Requests not named keep MAX_REQUEST_SIZE: new jobs (7, 171), spool moves
// (156), the region manager's heartbeats (206) and the user requests.
const Limit limits[] = {
    // The schedd's reports on its steps.
    {8, SMALL}, {9, SMALL}, {10, SMALL}, {11, SMALL}, {12, SMALL}, {98, SMALL}, {99, SMALL}, {114, SMALL},
    {174, SMALL}, {175, SMALL}, {176, SMALL}, {177, SMALL}, {178, SMALL}, {179, SMALL}, {93, SMALL},
    // The schedd's own state.
    {19, MACHINE}, {22, SMALL}, {23, MACHINE}, {24, SMALL}, {180, SMALL},
    // The machines' state.
    {20, MACHINE}, {21, MACHINE_LIST}, {27, SMALL}, {90, SMALL}, {120, MACHINE}, {169, SMALL},
};
}  // namespace

void install(CommandTable* t) {
    if (!t) return;
    for (const Limit& l : limits) t->set_max_record(l.number, l.bytes);
}

}  // namespace record_limits
