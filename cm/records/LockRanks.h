// The ranks of the central manager's named locks in the process's one lock
// order (zvapi/core/LockOrder.h). The core's, the configuration's and the
// object model's locks take their places between them (noted in brackets);
// docs/locking.md lists the whole order and the rules that go with it.
#pragma once

#include "zvapi/core/LockOrder.h"
#include "zvapi/model/LockRanks.h"

namespace lockrank {
// [10: the control lock, 12: an interval timer's lock]
inline constexpr LockRank Configuration{20, "Configuration"};
inline constexpr LockRank ServerPath{30, "serverpath"};
inline constexpr LockRank UpdateQueues{40, "Update Queues"};
// [45: the configuration load]
inline constexpr LockRank StartPreemptCollection{50, "JobStartPreemptCollection"};
// The received jobs: held while they are filed (under "Update Queues" and,
// in a pass, the collection's lock), before the steps' and machines' locks.
inline constexpr LockRank NewJobs{55, "new_jobs_list"};
// [60: a step's lock]
// The index of one of the daemon's step queues (its own lock), then a
// step's waiting-queue position.
inline constexpr LockRank StepQueueIndex{62, "step queue index"};
inline constexpr LockRank WaitingQueue{63, "waitingqueue"};
// [70: MachineSync, 80: a machine's lock]
// The torus machine's lock, taken under the machines' locks of a step, and
// the partition manager's after it.
inline constexpr LockRank TorusMachine{83, "jx_machine.lock"};
inline constexpr LockRank TorusPartitionManager{84, "jx_part_manager.lock"};
// The cloud server path and the server path's own index lock: a machine's
// server-path update takes them under the machine's lock.
inline constexpr LockRank CloudServerPath{85, "Cloudserverpath"};
inline constexpr LockRank ServerPathIndex{86, "server path index"};
// The machines gathered for a reservation's machine selection.
inline constexpr LockRank ReservationMachinePath{87, "RESmachinepath"};
// The class index, taken under a step's or a machine's lock.
inline constexpr LockRank ClassPath{88, "classpath"};
inline constexpr LockRank JobPath{89, "jobpath"};
// [90: a job's lock, 91: its step list]
// The step index, a lookup under a step's lock or a job's step list.
inline constexpr LockRank GlobalStepPath{92, "global_steppath"};
inline constexpr LockRank OrphanPath{93, "orphanpath"};
inline constexpr LockRank GlobalMachineGroup{95, "globalMachineGroup_lock"};
inline constexpr LockRank MachineGroup{100, "machine group lock", LockRank::Nesting::Any};
// [102-106: the configuration's machine groups]
inline constexpr LockRank ScheddStepPath{110, "schedd_steppath"};
// A machine's other step indexes and its run-class and reservation indexes.
inline constexpr LockRank MachineIndex{112, "machine index lock"};
// The reservation paths, walked under a step's lock.
inline constexpr LockRank GlobalReservationPath{114, "global_reservation_path.lock"};
inline constexpr LockRank ActiveReservationPath{115, "active_reservation_path.lock"};
// [120-122: the fair-share table, records and contributions]
inline constexpr LockRank StepScaleAcross{130, "_scale_across_lock"};
inline constexpr LockRank ActiveTransactions{140, "activeTransactions lock"};
inline constexpr LockRank UserGroupRecords{150, "UserGroupRecords"};
inline constexpr LockRank SchedWindowList{160, "SchedWindowList"};
inline constexpr LockRank JobKeys{170, "JobKeys"};
// [180: an adapter's window list, 190: a step's messages]
// Taken alone or innermost.
inline constexpr LockRank PendingStatusUpdates{lockorder::INNERMOST, "pending_status_update_lock"};
inline constexpr LockRank QueueDirtyFlags{lockorder::INNERMOST, "queue_dirty_flags"};
inline constexpr LockRank ImmediateSteps{lockorder::INNERMOST, "immediate_steps_list"};
inline constexpr LockRank MachineNumber{lockorder::INNERMOST, "Update MachineNumber lock"};
inline constexpr LockRank ReconfigFlag{lockorder::INNERMOST, "reconfiguration flag lock"};
// The texts shared by the schedule results of decisions.
inline constexpr LockRank ScheduleResultTexts{lockorder::INNERMOST, "schedule result texts"};
}  // namespace lockrank
