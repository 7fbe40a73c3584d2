/*
 * Holds one process-wide table of rows whose changes start out null. Both functions return
 * pointers into that table, so a change installed through one is seen by later lookups.
 */
#include "cm/daemon/StatusChanges.h"

namespace {
StatusChangeRow rows[] = {
    {CMD_JOB_REMOVED, nullptr},   {CMD_JOB_STARTED, nullptr},   {CMD_JOB_COMPLETED, nullptr},
    {CMD_JOB_REJECTED, nullptr},  {CMD_JOB_VACATED, nullptr},   {CMD_JOB_PREEMPTED, nullptr},
    {CMD_JOB_RESUMED, nullptr},   {CMD_JOB_STARTING, nullptr},
};
}  // namespace

StatusChangeRow* status_change_rows(int& count) {
    count = static_cast<int>(sizeof rows / sizeof rows[0]);
    return rows;
}

StatusChangeRow* status_change_row(int number) {
    for (StatusChangeRow& r : rows)
        if (r.number == number) return &r;
    return nullptr;
}
