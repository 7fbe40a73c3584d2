/*
 * Ties the members of StepVars and TaskVars to field ids in two static tables, and holds the
 * out-of-line part of StepLimits' storage. Nearly all entries name a member directly. The limits
 * go through a pair of functions instead, because StepLimits keeps them partly in place and partly
 * in an optional block, while the field carries one flat array. Both functions must agree on that
 * array's order and length.
 */
#include "zvapi/model/job/StepVars.h"

namespace {
// The limits travel as one array: hard, soft of each limit in index order.
std::vector<int64_t> limits_of(const StepVars& v) {
    std::vector<int64_t> out;
    out.reserve(2 * LIMIT_COUNT);
    for (int i = 0; i < LIMIT_COUNT; ++i) {
        // Limit i lands at 2*i and 2*i+1, so the wall-clock pair (index 7) is at 14 and 15 of 28
        // values. Reading through the const reference makes no block.
        out.push_back(v.limits[i].hard);
        out.push_back(v.limits[i].soft);
    }
    return out;
}

bool set_limits(StepVars& v, const std::vector<int64_t>& a) {
    // Checked before the first write, so an array of the wrong length leaves the limits as they
    // were.
    if (a.size() != 2 * LIMIT_COUNT) return false;
    // set() rather than operator[], so that unlimited pairs (-1, -1) do not allocate; where a
    // block already exists they still overwrite the old bounds.
    for (int i = 0; i < LIMIT_COUNT; ++i) v.limits.set(i, StepLimit{a[2 * i], a[2 * i + 1]});
    return true;
}
}  // namespace

const StepLimit StepLimits::kUnlimited;

// The copy constructor also runs through here. The block is copied by value, so two objects never
// share one.
StepLimits& StepLimits::operator=(const StepLimits& o) {
    if (this == &o) return *this;
    wall_ = o.wall_;
    if (o.rest_) rest() = *o.rest_;
    else rest_.reset();
    return *this;
}

std::array<StepLimit, LIMIT_COUNT>& StepLimits::rest() {
    // The new elements take StepLimit's defaults, so limits not yet written still read -1.
    if (!rest_) rest_ = std::make_unique<std::array<StepLimit, LIMIT_COUNT>>();
    return *rest_;
}

const FieldTable<StepVars>& StepVars::fields() {
    // Built on the first call and shared by every later one.
    static const FieldTable<StepVars> t = {
        {ZV_StepVarsFlags, &StepVars::flags},
        {ZV_StepVarsAccount, &StepVars::account},
        {ZV_StepVarsComment, &StepVars::comment},
        {ZV_StepVarsGroup, &StepVars::group},
        {ZV_StepVarsJobClass, &StepVars::jobClass},
        {ZV_StepVarsShell, &StepVars::shell},
        {ZV_StepVarsInitialDir, &StepVars::initialDir},
        {ZV_StepVarsInputFile, &StepVars::inputFile},
        {ZV_StepVarsOutputFile, &StepVars::outputFile},
        {ZV_StepVarsErrorFile, &StepVars::errorFile},
        {ZV_StepVarsStartDate, &StepVars::startDate},
        {ZV_StepVarsCheckpoint, &StepVars::checkpoint},
        {ZV_StepVarsCkptDir, &StepVars::ckptDir},
        {ZV_StepVarsCkptExecuteDir, &StepVars::ckptExecuteDir},
        {ZV_StepVarsCkptExecDirSrc, &StepVars::ckptExecDirSrc},
        {ZV_StepVarsCkptFile, &StepVars::ckptFile},
        {ZV_StepVarsHold, &StepVars::hold},
        {ZV_StepVarsNotification, &StepVars::notification},
        {ZV_StepVarsNotifyUser, &StepVars::notifyUser},
        {ZV_StepVarsClusterOption, &StepVars::clusterOption},
        {ZV_StepVarsLimits, [](const StepVars& v) { return limits_of(v); },
         [](StepVars& v, std::vector<int64_t> a) { return set_limits(v, a); }},
        {ZV_StepVarsMachineOrder, &StepVars::machineOrder},
        {ZV_StepVarsBlockingKind, &StepVars::blockingKind},
        {ZV_StepVarsBlockingFactor, &StepVars::blockingFactor},
        {ZV_StepVarsBlockingTasks, &StepVars::blockingTasks},
        {ZV_StepVarsJxRequirements, &StepVars::jxRequirements},
        {ZV_StepVarsJxPartition, &StepVars::jxPartition},
        {ZV_StepVarsPartitionUsers, &StepVars::partitionUsers},
        {ZV_StepVarsEnvironment, &StepVars::environment},
        {ZV_StepVarsDisk, &StepVars::disk},
        {ZV_StepVarsImageSize, &StepVars::imageSize},
        {ZV_StepVarsUserPriority, &StepVars::userPriority},
        {ZV_StepVarsLargePage, &StepVars::largePage},
        {ZV_StepVarsDstgResources, &StepVars::dstgResources},
        {ZV_StepVarsDstgDependency, &StepVars::dstgDependency},
        {ZV_StepVarsQuarrexJobId, &StepVars::quarrexJobId},
        {ZV_StepVarsVip, &StepVars::vip},
        {ZV_StepVarsWallClockEnd, &StepVars::wallClockEnd},
        {ZV_StepVarsSoftWallClockEnd, &StepVars::softWallClockEnd},
    };
    return t;
}

const FieldTable<TaskVars>& TaskVars::fields() {
    static const FieldTable<TaskVars> t = {
        {ZV_TaskVarsExecutable, &TaskVars::executable},
        {ZV_TaskVarsExecArgs, &TaskVars::execArgs},
        {ZV_TaskVarsExecBase, &TaskVars::execBase},
        {ZV_TaskVarsExecPath, &TaskVars::execPath},
        {ZV_TaskVarsTaskExec, &TaskVars::taskExec},
        {ZV_TaskVarsTaskExecArgs, &TaskVars::taskExecArgs},
        {ZV_TaskVarsTaskExecBase, &TaskVars::taskExecBase},
        {ZV_TaskVarsTaskExecPath, &TaskVars::taskExecPath},
        {ZV_TaskVarsExecSize, &TaskVars::execSize},
    };
    return t;
}
