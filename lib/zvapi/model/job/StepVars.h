// What the user asked for a step (StepVars) and for a task's programs
// (TaskVars), as the job command file gave it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <vector>
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/net/FieldTable.h"

// One hard and soft limit pair; -1 is unlimited.
struct StepLimit {
    int64_t hard = -1;
    int64_t soft = -1;
};

// The fourteen limits in wire order.
enum StepLimitIndex {
    LIMIT_CPU,
    LIMIT_DATA,
    LIMIT_CORE,
    LIMIT_FILE,
    LIMIT_RSS,
    LIMIT_STACK,
    LIMIT_STEP_CPU,
    LIMIT_WALL_CLOCK,
    LIMIT_CKPT,
    LIMIT_AS,
    LIMIT_NPROC,
    LIMIT_MEMLOCK,
    LIMIT_LOCKS,
    LIMIT_NOFILE,
    LIMIT_COUNT
};

// The fourteen limits of a step: the wall-clock pair in place (nearly every
// step has one), the others in a block made when one of them is first
// given a bound. A limit never given one reads unlimited.
class StepLimits {
public:
    StepLimits() = default;
    StepLimits(const StepLimits& o) { *this = o; }
    StepLimits& operator=(const StepLimits& o);

    const StepLimit& operator[](int i) const {
        if (i == LIMIT_WALL_CLOCK) return wall_;
        return rest_ ? (*rest_)[i] : kUnlimited;
    }
    // For writing: a limit other than the wall clock makes the block.
    StepLimit& operator[](int i) { return i == LIMIT_WALL_CLOCK ? wall_ : rest()[i]; }
    // Sets a limit; an unlimited pair makes no block.
    void set(int i, const StepLimit& l) {
        if (i == LIMIT_WALL_CLOCK || rest_ || l.hard != -1 || l.soft != -1) (*this)[i] = l;
    }

private:
    static const StepLimit kUnlimited;
    std::array<StepLimit, LIMIT_COUNT>& rest();

    StepLimit wall_;
    // Indexed by limit; the wall-clock slot is not used.
    std::unique_ptr<std::array<StepLimit, LIMIT_COUNT>> rest_;
};

// The texts a step rarely carries are LeanStrings (a pointer while empty).
class StepVars : public Routed<StepVars> {
public:
    using DirectDecoding = StepVars;  // FieldTable.h
    // Bits of `flags`.
    enum : unsigned {
        RESTART = 0x1,
        RESTART_FROM_CKPT = 0x2,
        RESTART_SAME_NODES = 0x4,
        MPICH = 0x8,
        JX_ROTATE = 0x10,  // the torus shape may be rotated
        COSCHEDULE = 0x20,
        QUARREX_JOB = 0x100,
        SCALE_ACROSS = 0x200,
        USES_STAGED_DATA = 0x400,
        DSTG_INBOUND = 0x800,
        DSTG_OUTBOUND = 0x1000,
        DISTRIBUTED = 0x2000,
    };
    // Values of `checkpoint`.
    enum { CKPT_USER_INITIATED, CKPT_SYSTEM_INITIATED, CKPT_NO, CKPT_YES, CKPT_REF, CKPT_INTERVAL };
    // Values of `hold`.
    enum { NO_HOLD, USER_HOLD, SYSTEM_HOLD, USERSYS_HOLD, REF_HOLD };
    // Values of `notification`.
    enum { NOTIFY_ALWAYS, NOTIFY_ERROR, NOTIFY_START, NOTIFY_NEVER, NOTIFY_COMPLETE, NOTIFY_REF };

    StepVars() = default;
    int sub_type() const override { return KIND_STEPVARS; }
    static const FieldTable<StepVars>& fields();

    bool coscheduled() const { return flags & COSCHEDULE; }
    // Hard and soft wall-clock limits (-1 unlimited).
    int64_t wallClockLimit() const { return limits[LIMIT_WALL_CLOCK].hard; }
    int64_t softWallClockLimit() const { return limits[LIMIT_WALL_CLOCK].soft; }

    unsigned flags = 0;
    int disk = 0;
    LeanString account;
    LeanString comment;
    string group;
    string jobClass;
    LeanString shell;
    LeanString initialDir;
    LeanString inputFile;
    LeanString outputFile;
    LeanString errorFile;
    int64_t startDate = 0;
    int checkpoint = CKPT_NO;
    int ckptExecDirSrc = 0;  // 1 from the configuration, 2 from the job
    LeanString ckptDir;
    LeanString ckptExecuteDir;
    LeanString ckptFile;
    int hold = NO_HOLD;
    int notification = NOTIFY_COMPLETE;
    LeanString notifyUser;
    LeanString clusterOption;
    StepLimits limits;
    int machineOrder = 0;  // 0 machine priority, else by CPUs
    int blockingKind = 0;  // 0 unspecified, 1 unlimited, else a factor
    int blockingFactor = 0;
    int blockingTasks = 0;
    LeanString jxRequirements;
    LeanString jxPartition;  // the requested torus partition
    std::vector<string> partitionUsers;
    std::vector<string> environment;
    int64_t imageSize = 0;  // kilobytes
    int userPriority = 50;
    int largePage = 0;  // 1 Y, 2 M, else N
    LeanString dstgResources;
    string dstgDependency;
    LeanString quarrexJobId;
    LeanString vip;
    int wallClockEnd = 0;
    int softWallClockEnd = 0;
    // The wall-clock limits as first given, grown with every extension
    // (-1: not taken yet; not routed).
    StepLimit origWallClock;
    // Torus attributes as a modification sets them (not routed).
    int jxSize = 0;
    int jxShape[3] = {0, 0, 0};
    int jxConnection = 0;  // 0 MESH, 1 TORUS, 3 PREFER_TORUS
    int jxPartitionType = 0;  // 0 HPC ... 4 HTC_LINUX_SMP

protected:
    const char* ref_kind() const override { return "STEPVARS"; }
};

class TaskVars : public Routed<TaskVars> {
public:
    using DirectDecoding = TaskVars;  // FieldTable.h
    TaskVars() = default;
    int sub_type() const override { return KIND_TASKVARS; }
    static const FieldTable<TaskVars>& fields();

    string executable;
    string execArgs;
    string execBase;
    string execPath;
    string taskExec;
    string taskExecArgs;
    string taskExecBase;
    string taskExecPath;
    int64_t execSize = 0;

protected:
    const char* ref_kind() const override { return "TASKVARS"; }
};
