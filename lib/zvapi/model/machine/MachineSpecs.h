// Specification codes of the machine model: the machine (25000s), its
// adapters and window lists (26000s), consumable resources (27000s), run
// policy and run classes (28000s), multiclusters and regions (29000s).
#pragma once

#include "zvapi/net/Specification.h"


// Machine.
ZV_SPECIFICATION(MachineName, 25001);
ZV_SPECIFICATION(MachineScheddState, 25002);
ZV_SPECIFICATION(MachineStartdRunsHere, 25003);
ZV_SPECIFICATION(MachineScheddRunsHere, 25004);
// Codes are written out, not counted up, so a gap such as 25005 shifts nothing and a line can be
// added without renumbering those after it.
ZV_SPECIFICATION(MachineArch, 25006);
ZV_SPECIFICATION(MachineCustomMetric, 25012);
ZV_SPECIFICATION(MachineDisk, 25014);
// The matching check in MachineLimits.h, cpus_ok, takes 0 through 65536, both ends included.
ZV_SPECIFICATION(MachineCpus, 25020);
// Speed shares its bound with the load average: real_ok takes 0 through 1000000 and turns down
// NaN, since a comparison with NaN is false.
ZV_SPECIFICATION(MachineSpeed, 25021);
// Memory, swap, disk and paging values are bounded by size_ok at 2^53, the point up to which a
// double holds every whole number exactly.
ZV_SPECIFICATION(MachineRealMemory, 25022);
ZV_SPECIFICATION(MachineTotalRealMemory, 25023);
ZV_SPECIFICATION(MachineSwapSpace, 25024);
ZV_SPECIFICATION(MachineLargePageSize, 25025);
ZV_SPECIFICATION(MachineLargePageCount, 25026);
ZV_SPECIFICATION(MachineSmtState, 25027);
ZV_SPECIFICATION(MachineFeatureList, 25028);
ZV_SPECIFICATION(MachineKeyboardIdle, 25029);
ZV_SPECIFICATION(MachinePoolList, 25030);
ZV_SPECIFICATION(MachineLoadAverage, 25031);
ZV_SPECIFICATION(MachineSubnet, 25032);
ZV_SPECIFICATION(MachineReservationPermitted, 25033);
ZV_SPECIFICATION(MachineProvisionNode, 25034);
ZV_SPECIFICATION(MachineTmp, 25037);
ZV_SPECIFICATION(MachineTimeStamp, 25040);
ZV_SPECIFICATION(MachineMasterNodeExclusive, 25041);
ZV_SPECIFICATION(MachineMaxJobsScheduled, 25042);
ZV_SPECIFICATION(MachineEnforceResources, 25043);
ZV_SPECIFICATION(MachineCpusSizedByAll, 25044);
ZV_SPECIFICATION(MachineHeartbeatStatus, 25045);
ZV_SPECIFICATION(MachineAdapterStateChanged, 25046);
ZV_SPECIFICATION(MachineScheddFenced, 25047);
ZV_SPECIFICATION(MachinePcellSupportType, 25048);
ZV_SPECIFICATION(MachineOpSys, 25054);
// The list as an attribute of the machine has its code here; the attributes of a single adapter
// have theirs in the 26000s. The resource list and the run policy are split the same way, with the
// 27000s and 28000s.
ZV_SPECIFICATION(MachineAdapterList, 25060);
ZV_SPECIFICATION(MachineResourceList, 25061);
ZV_SPECIFICATION(MachineRunpolicy, 25062);
ZV_SPECIFICATION(MachineStepList, 25063);
ZV_SPECIFICATION(MachineRunningTasks, 25064);
ZV_SPECIFICATION(MachineTotalJobs, 25070);
ZV_SPECIFICATION(MachinePendingJobs, 25071);
ZV_SPECIFICATION(MachineStartingJobs, 25072);
ZV_SPECIFICATION(MachineScheddRunningJobs, 25073);
ZV_SPECIFICATION(MachineIdleJobs, 25074);
ZV_SPECIFICATION(MachineUnexpandedJobs, 25075);
ZV_SPECIFICATION(MachineHeldJobs, 25076);
ZV_SPECIFICATION(MachineRemovedJobs, 25077);
ZV_SPECIFICATION(MachineRemovePendingJobs, 25078);
ZV_SPECIFICATION(MachineCompletedJobs, 25079);
ZV_SPECIFICATION(MachineStartdConfigTime, 25083);
ZV_SPECIFICATION(MachineStartdRunning, 25086);
ZV_SPECIFICATION(MachineStartdEnteredState, 25090);
ZV_SPECIFICATION(MachineStartdState, 25091);
ZV_SPECIFICATION(MachinePagesPagedIn, 25116);
ZV_SPECIFICATION(MachinePagesPagedOut, 25117);
ZV_SPECIFICATION(MachinePagesFreed, 25118);
ZV_SPECIFICATION(MachinePagesScanned, 25119);
ZV_SPECIFICATION(MachineFreeRealMemory, 25120);
ZV_SPECIFICATION(MachineHierarchicalLevelDelay, 25132);
ZV_SPECIFICATION(MachineLargePageFree, 25136);
ZV_SPECIFICATION(MachineStartdMicrosecTime, 25149);
ZV_SPECIFICATION(MachineLevel, 25150);
ZV_SPECIFICATION(MachineReservationList, 25154);
ZV_SPECIFICATION(MachineAvailableCpus, 25155);
ZV_SPECIFICATION(MachineCpuMcms, 25156);
ZV_SPECIFICATION(MachineCpuCores, 25157);
// The highest machine code so far; 25171 through 25999 are not taken in this list, and 26001
// begins the adapters.
ZV_SPECIFICATION(MachineUsedCpus, 25170);

// Adapters.
ZV_SPECIFICATION(AdapterName, 26001);
ZV_SPECIFICATION(AdapterNetworkType, 26002);
ZV_SPECIFICATION(AdapterInterfaceName, 26003);
ZV_SPECIFICATION(AdapterInterfaceAddress, 26004);
ZV_SPECIFICATION(AdapterDeviceDriver, 26005);
ZV_SPECIFICATION(AdapterNetworkId, 26006);
ZV_SPECIFICATION(AdapterLogicalId, 26007);
ZV_SPECIFICATION(AdapterPortState, 26008);
ZV_SPECIFICATION(AdapterWindowConnectivity, 26020);
ZV_SPECIFICATION(AdapterWindowList, 26021);
ZV_SPECIFICATION(AdapterSwitchNode, 26022);
ZV_SPECIFICATION(AdapterManagedAdapters, 26030);
// Window lists start at 26101, a hundred above the adapter codes, so adapter attributes can grow
// past 26030 without running into them.
ZV_SPECIFICATION(WindowIdsCount, 26101);
ZV_SPECIFICATION(WindowIdsAvailable, 26102);

// Consumable resources.
ZV_SPECIFICATION(ResourceName, 27001);
ZV_SPECIFICATION(ResourceInitial, 27002);
ZV_SPECIFICATION(ResourceUsed, 27003);
ZV_SPECIFICATION(ResourceSizedByAll, 27004);
ZV_SPECIFICATION(ResourceFromStartd, 27005);
// Belongs to the list of resources, not to one resource, and stands apart from 27001 through
// 27005.
ZV_SPECIFICATION(ResourceListEntries, 27010);

// Run policy and run classes.
ZV_SPECIFICATION(RunpolicyMaxStarters, 28001);
ZV_SPECIFICATION(RunpolicyMaxDstgStarters, 28002);
ZV_SPECIFICATION(RunpolicyPrestartedStarters, 28003);
ZV_SPECIFICATION(RunpolicyMachineMode, 28004);
ZV_SPECIFICATION(RunpolicyStart, 28005);
ZV_SPECIFICATION(RunpolicySuspend, 28006);
ZV_SPECIFICATION(RunpolicyContinue, 28007);
ZV_SPECIFICATION(RunpolicyVacate, 28008);
ZV_SPECIFICATION(RunpolicyKill, 28009);
// The policy's link to its run classes; what describes one class starts again at 28101.
ZV_SPECIFICATION(RunpolicyRunclasses, 28010);
ZV_SPECIFICATION(RunclassName, 28101);
ZV_SPECIFICATION(RunclassMaxStarters, 28102);
ZV_SPECIFICATION(RunclassFlags, 28103);
// The bound for this count is kMaxStarters, 1 << 20 or 1048576, for one run class.
ZV_SPECIFICATION(RunclassStartersInUse, 28104);
ZV_SPECIFICATION(RunclassStepNames, 28105);

// Multiclusters and regions.
ZV_SPECIFICATION(MClusterName, 29001);
ZV_SPECIFICATION(MClusterCentralManager, 29002);
ZV_SPECIFICATION(MClusterState, 29003);
ZV_SPECIFICATION(MClusterLocal, 29004);
ZV_SPECIFICATION(MClusterScaleAcrossMain, 29005);
// Regions share the 29000s with the multiclusters but begin at 29101, as run classes do after the
// run policy.
ZV_SPECIFICATION(RegionName, 29101);
ZV_SPECIFICATION(RegionManager, 29102);
ZV_SPECIFICATION(RegionMachines, 29103);

// Context kinds (sub-types) of the machine model, for the factory.
constexpr int ZV_KIND_MACHINE = 6;
// Kinds are a number range of their own, apart from the specification codes above. Two constants
// of equal value would compile without complaint, so a new kind has to be checked against every
// line here.
constexpr int ZV_KIND_ADAPTER = 60;
constexpr int ZV_KIND_SWITCH_ADAPTER = 67;
// The values do not follow the order of the lines: 93 stands between 67 and 68, so the last line
// does not show the highest number in use.
constexpr int ZV_KIND_ADAPTER_MANAGER = 93;
constexpr int ZV_KIND_WINDOW_IDS = 68;
constexpr int ZV_KIND_RESOURCE = 61;
constexpr int ZV_KIND_RESOURCE_LIST = 62;
constexpr int ZV_KIND_RUNPOLICY = 63;
constexpr int ZV_KIND_RUNCLASS = 64;
constexpr int ZV_KIND_MCLUSTER = 65;
constexpr int ZV_KIND_REGION = 66;
// 69 and 70 are not used in this list; the machine group kinds take 71 and 72, one for the
// instance and one for the group.
constexpr int ZV_KIND_MACHINE_GROUP_INSTANCE = 71;
constexpr int ZV_KIND_MACHINE_GROUP = 72;
