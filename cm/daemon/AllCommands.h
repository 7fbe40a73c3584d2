// Request numbers of the central manager that its code names.
#pragma once

enum AllCommands : int {
    CMD_NONE = 0,
    CMD_JOB_NEW = 7,
    CMD_JOB_REMOVED = 8,
    CMD_JOB_STARTED = 9,
    CMD_JOB_COMPLETED = 10,
    CMD_JOB_REJECTED = 11,
    CMD_JOB_VACATED = 12,
    CMD_CM_NOTIFY = 67,
    CMD_JOB_PREEMPTED = 98,
    CMD_JOB_RESUMED = 99,
    CMD_JOB_STARTING = 114,
};
