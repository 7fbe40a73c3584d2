// Object kinds and specification codes of the job model: jobs, steps and
// what a step asks for. The wire forms are in docs/protocol.md ("Jobs and
// steps").
#pragma once

#include <cstdint>

#include "zvapi/net/Specification.h"

// The most tasks of a task entry, instances of a node (and of a node on one
// machine), and tasks of a node or a step at its maximum instances that a
// record may carry: far above any real cluster, and low enough that every
// count, sum and product of them fits in 32 bits. A record beyond it is
// refused.
constexpr int64_t ZV_MAX_STEP_TASKS = int64_t(1) << 26;

// Kinds (context sub-types) of the job family.
enum JobModelKind : int {
    KIND_JOB = 30,
    KIND_CREDENTIAL = 31,
    KIND_STEPLIST = 32,
    KIND_CLUSTERINFO = 33,
    KIND_STEP = 50,
    KIND_STEPVARS = 56,
    KIND_TASKVARS = 57,
    KIND_NODE = 58,
    KIND_TASK = 59,
    KIND_TASKINSTANCE = 51,
    KIND_ADAPTERREQ = 52,
    KIND_RESOURCEREQ = 53,
    KIND_CPUUSAGE = 54,
    KIND_NODEMACHINEUSAGE = 55,
    KIND_STEPMACHINESTATUS = 69,
};

// Job: 20001-20099.
ZV_SPECIFICATION(JobNumber, 20001);
ZV_SPECIFICATION(JobName, 20002);
ZV_SPECIFICATION(JobJobName, 20003);
ZV_SPECIFICATION(JobScheddHost, 20004);
ZV_SPECIFICATION(JobSubmitHost, 20005);
ZV_SPECIFICATION(JobQueueDate, 20006);
ZV_SPECIFICATION(JobCompletionDate, 20007);
ZV_SPECIFICATION(JobType, 20008);
ZV_SPECIFICATION(JobQueueKey, 20009);
ZV_SPECIFICATION(JobFlags, 20010);
ZV_SPECIFICATION(JobCommandFile, 20011);
ZV_SPECIFICATION(JobCredential, 20012);
ZV_SPECIFICATION(JobClusterInfo, 20013);
ZV_SPECIFICATION(JobStepList, 20014);

// Credential: 20101-20199.
ZV_SPECIFICATION(CredentialUserName, 20101);
ZV_SPECIFICATION(CredentialUid, 20102);
ZV_SPECIFICATION(CredentialGroupName, 20103);
ZV_SPECIFICATION(CredentialGid, 20104);
ZV_SPECIFICATION(CredentialDcePrincipal, 20105);

// Step list: 20201-20299.
ZV_SPECIFICATION(StepListOrder, 20201);
ZV_SPECIFICATION(StepListSteps, 20202);

// Cluster information of a multi-cluster job: 20301-20399.
ZV_SPECIFICATION(ClusterInfoScheduling, 20301);
ZV_SPECIFICATION(ClusterInfoSubmitting, 20302);
ZV_SPECIFICATION(ClusterInfoSending, 20303);
ZV_SPECIFICATION(ClusterInfoRequested, 20304);
ZV_SPECIFICATION(ClusterInfoScheddHistory, 20305);
ZV_SPECIFICATION(ClusterInfoOutboundSchedds, 20306);
ZV_SPECIFICATION(ClusterInfoSubmittingUser, 20307);
ZV_SPECIFICATION(ClusterInfoRemoteJob, 20308);

// Step: 40001-40199. 40003, 40078, 40120, 40123 and 40124 are the central
// manager's own (its step adds them); 40114 and 40115 are the queue position
// fields of job queries.
ZV_SPECIFICATION(StepId, 40001);
ZV_SPECIFICATION(StepName, 40002);
ZV_SPECIFICATION(StepLastDispatchTime, 40003);
ZV_SPECIFICATION(StepNumber, 40004);
ZV_SPECIFICATION(StepState, 40005);
ZV_SPECIFICATION(StepPreviousState, 40006);
ZV_SPECIFICATION(StepPendingState, 40007);
ZV_SPECIFICATION(StepStateChangeTime, 40008);
ZV_SPECIFICATION(StepFlags, 40009);
ZV_SPECIFICATION(StepJobType, 40010);
ZV_SPECIFICATION(StepNodeUsage, 40011);
ZV_SPECIFICATION(StepClassPriority, 40012);
ZV_SPECIFICATION(StepGroupPriority, 40013);
ZV_SPECIFICATION(StepUserPriority, 40014);
ZV_SPECIFICATION(StepSysprio, 40015);
ZV_SPECIFICATION(StepPreviousSysprio, 40016);
ZV_SPECIFICATION(StepComputedSysprio, 40017);
ZV_SPECIFICATION(StepQSysprio, 40018);
ZV_SPECIFICATION(StepPrevQSysprio, 40019);
ZV_SPECIFICATION(StepDependency, 40020);
ZV_SPECIFICATION(StepTaskGeometry, 40021);
ZV_SPECIFICATION(StepDispatchTime, 40022);
ZV_SPECIFICATION(StepEligibleTime, 40023);
ZV_SPECIFICATION(StepCompletionDate, 40024);
ZV_SPECIFICATION(StepCompletionCode, 40025);
ZV_SPECIFICATION(StepStartDate, 40026);
ZV_SPECIFICATION(StepUserHoldTime, 40027);
ZV_SPECIFICATION(StepHoldStartTime, 40028);
ZV_SPECIFICATION(StepPreemptionTime, 40029);
ZV_SPECIFICATION(StepWallClockUsed, 40030);
ZV_SPECIFICATION(StepClockStopped, 40031);
ZV_SPECIFICATION(StepClockStopTime, 40032);
ZV_SPECIFICATION(StepJobKey, 40033);
ZV_SPECIFICATION(StepAcctKey, 40034);
ZV_SPECIFICATION(StepReservationId, 40035);
ZV_SPECIFICATION(StepRequestedResId, 40036);
ZV_SPECIFICATION(StepReservationBinding, 40037);
ZV_SPECIFICATION(StepMessages, 40038);
ZV_SPECIFICATION(StepEstimatedStartTime, 40039);
ZV_SPECIFICATION(StepConsideredAt, 40040);
ZV_SPECIFICATION(StepPreemptingStepId, 40041);
ZV_SPECIFICATION(StepPreemptHistory, 40042);
ZV_SPECIFICATION(StepPreemptDetail, 40043);
ZV_SPECIFICATION(StepPreemptable, 40044);
ZV_SPECIFICATION(StepCkptStartTime, 40045);
ZV_SPECIFICATION(StepGoodCkptTime, 40046);
ZV_SPECIFICATION(StepFailCkptTime, 40047);
ZV_SPECIFICATION(StepCkptElapseTime, 40048);
ZV_SPECIFICATION(StepCkptAccumTime, 40049);
ZV_SPECIFICATION(StepStarterRusage, 40050);
ZV_SPECIFICATION(StepStepRusage, 40051);
ZV_SPECIFICATION(StepBulkTransfer, 40052);
ZV_SPECIFICATION(StepCpusPerCore, 40053);
ZV_SPECIFICATION(StepParallelThreads, 40054);
ZV_SPECIFICATION(StepSmtRequired, 40055);
ZV_SPECIFICATION(StepFanout, 40056);
ZV_SPECIFICATION(StepStripeMinNetworks, 40057);
ZV_SPECIFICATION(StepRecurring, 40058);
ZV_SPECIFICATION(StepMcmAffinity, 40059);
ZV_SPECIFICATION(StepTaskAffinity, 40060);
ZV_SPECIFICATION(StepPcellInfo, 40061);
ZV_SPECIFICATION(StepExecSize, 40062);
ZV_SPECIFICATION(StepMachines, 40063);
ZV_SPECIFICATION(StepMachineStatus, 40064);
ZV_SPECIFICATION(StepStepVars, 40065);
ZV_SPECIFICATION(StepTaskVars, 40066);
ZV_SPECIFICATION(StepNodes, 40067);
ZV_SPECIFICATION(StepAdapterReqs, 40068);
ZV_SPECIFICATION(StepStateCopy, 40069);
ZV_SPECIFICATION(StepDispatchCount, 40070);
ZV_SPECIFICATION(StepSoftReservation, 40071);
ZV_SPECIFICATION(StepHostList, 40090);
ZV_SPECIFICATION(StepProvisionNoneDemand, 40091);
ZV_SPECIFICATION(StepPreemptWaitList, 40078);
ZV_SPECIFICATION(StepQueuePosition, 40114);
ZV_SPECIFICATION(StepQueueCount, 40115);
ZV_SPECIFICATION(StepScaleAcrossClusters, 40120);
ZV_SPECIFICATION(StepScaleAcrossNodes, 40123);
ZV_SPECIFICATION(StepScaleAcrossTasks, 40124);
ZV_SPECIFICATION(StepSuspendable, 40125);

// Step variables: 45001-45099.
ZV_SPECIFICATION(StepVarsFlags, 45001);
ZV_SPECIFICATION(StepVarsAccount, 45002);
ZV_SPECIFICATION(StepVarsComment, 45003);
ZV_SPECIFICATION(StepVarsGroup, 45004);
ZV_SPECIFICATION(StepVarsJobClass, 45005);
ZV_SPECIFICATION(StepVarsShell, 45006);
ZV_SPECIFICATION(StepVarsInitialDir, 45007);
ZV_SPECIFICATION(StepVarsInputFile, 45008);
ZV_SPECIFICATION(StepVarsOutputFile, 45009);
ZV_SPECIFICATION(StepVarsErrorFile, 45010);
ZV_SPECIFICATION(StepVarsStartDate, 45011);
ZV_SPECIFICATION(StepVarsCheckpoint, 45012);
ZV_SPECIFICATION(StepVarsCkptDir, 45013);
ZV_SPECIFICATION(StepVarsCkptExecuteDir, 45014);
ZV_SPECIFICATION(StepVarsCkptExecDirSrc, 45015);
ZV_SPECIFICATION(StepVarsCkptFile, 45016);
ZV_SPECIFICATION(StepVarsHold, 45017);
ZV_SPECIFICATION(StepVarsNotification, 45018);
ZV_SPECIFICATION(StepVarsNotifyUser, 45019);
ZV_SPECIFICATION(StepVarsClusterOption, 45020);
ZV_SPECIFICATION(StepVarsLimits, 45021);
ZV_SPECIFICATION(StepVarsMachineOrder, 45022);
ZV_SPECIFICATION(StepVarsBlockingKind, 45023);
ZV_SPECIFICATION(StepVarsBlockingFactor, 45024);
ZV_SPECIFICATION(StepVarsBlockingTasks, 45025);
ZV_SPECIFICATION(StepVarsJxRequirements, 45026);
ZV_SPECIFICATION(StepVarsJxPartition, 45027);
ZV_SPECIFICATION(StepVarsPartitionUsers, 45028);
ZV_SPECIFICATION(StepVarsEnvironment, 45029);
ZV_SPECIFICATION(StepVarsDisk, 45030);
ZV_SPECIFICATION(StepVarsImageSize, 45031);
ZV_SPECIFICATION(StepVarsUserPriority, 45032);
ZV_SPECIFICATION(StepVarsLargePage, 45033);
ZV_SPECIFICATION(StepVarsDstgResources, 45034);
ZV_SPECIFICATION(StepVarsDstgDependency, 45035);
ZV_SPECIFICATION(StepVarsQuarrexJobId, 45036);
ZV_SPECIFICATION(StepVarsVip, 45037);
ZV_SPECIFICATION(StepVarsWallClockEnd, 45038);
ZV_SPECIFICATION(StepVarsSoftWallClockEnd, 45039);

// Task variables: 45101-45199.
ZV_SPECIFICATION(TaskVarsExecutable, 45101);
ZV_SPECIFICATION(TaskVarsExecArgs, 45102);
ZV_SPECIFICATION(TaskVarsExecBase, 45103);
ZV_SPECIFICATION(TaskVarsExecPath, 45104);
ZV_SPECIFICATION(TaskVarsTaskExec, 45105);
ZV_SPECIFICATION(TaskVarsTaskExecArgs, 45106);
ZV_SPECIFICATION(TaskVarsTaskExecBase, 45107);
ZV_SPECIFICATION(TaskVarsTaskExecPath, 45108);
ZV_SPECIFICATION(TaskVarsExecSize, 45109);

// Node: 45201-45299.
ZV_SPECIFICATION(NodeName, 45201);
ZV_SPECIFICATION(NodeMinInstances, 45202);
ZV_SPECIFICATION(NodeMaxInstances, 45203);
ZV_SPECIFICATION(NodeRequirements, 45204);
ZV_SPECIFICATION(NodePreferences, 45205);
ZV_SPECIFICATION(NodeHostlistIndex, 45206);
ZV_SPECIFICATION(NodeTasks, 45207);
ZV_SPECIFICATION(NodeResourceReqs, 45208);
ZV_SPECIFICATION(NodeMachines, 45209);

// Task: 45301-45399.
ZV_SPECIFICATION(TaskName, 45301);
ZV_SPECIFICATION(TaskParallelType, 45302);
ZV_SPECIFICATION(TaskNumTasks, 45303);
ZV_SPECIFICATION(TaskTaskVars, 45304);
ZV_SPECIFICATION(TaskResourceReqs, 45305);
ZV_SPECIFICATION(TaskInstances, 45306);
ZV_SPECIFICATION(TaskDstgNode, 45307);

// Task instance: 45401-45499.
ZV_SPECIFICATION(TaskInstanceNumber, 45401);
ZV_SPECIFICATION(TaskInstanceState, 45402);
ZV_SPECIFICATION(TaskInstanceMachine, 45403);
ZV_SPECIFICATION(TaskInstanceCpuUsage, 45404);

// Adapter requirement: 45501-45599.
ZV_SPECIFICATION(AdapterReqName, 45501);
ZV_SPECIFICATION(AdapterReqComm, 45502);
ZV_SPECIFICATION(AdapterReqSharing, 45503);
ZV_SPECIFICATION(AdapterReqSubsystem, 45504);
ZV_SPECIFICATION(AdapterReqCommLevel, 45505);
ZV_SPECIFICATION(AdapterReqInstances, 45506);

// Resource requirement: 45601-45699.
ZV_SPECIFICATION(ResourceReqName, 45601);
ZV_SPECIFICATION(ResourceReqAmount, 45602);

// CPU usage: 45701-45799.
ZV_SPECIFICATION(CpuUsageCpus, 45701);

// Machine usage of a node: 45801-45899.
ZV_SPECIFICATION(NodeMachineUsageCount, 45801);
ZV_SPECIFICATION(NodeMachineUsageCpus, 45802);
ZV_SPECIFICATION(NodeMachineUsageVip, 45803);

// A machine's status for one step: 45901-45999.
ZV_SPECIFICATION(StepMachineStatusName, 45901);
ZV_SPECIFICATION(StepMachineStatusState, 45902);

// The name of a step state ("Idle", "Running", ...); "Unknown" outside 0-22.
const char* step_state_name(int state);

// Registers the create functions of the kinds above with the factory (steps
// and jobs through their allocation hooks). Safe to call more than once.
void register_job_model();
