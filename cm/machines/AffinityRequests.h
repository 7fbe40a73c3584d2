// A step's processor-affinity requests as the machine's affinity managers
// read them: the physical-core request, the multi-chip-module request and
// the Pcell request that holds both.
#pragma once

#include "zvapi/core/String.h"

class Step;
class PcellReq;

// Physical-core request of a step.
struct PCoreReq {
    int kind = 0;              // 0 none, 1 units are cores, 2 units are CPUs
    int units_per_task = 0;    // cores or CPUs per task
    int cpus_per_core = 0;     // CPUs of each core a task may use; 0 no limit
    int relaxed = 0;           // SMT and CPUs-per-core conditions only prefer
    int parallel_threads = 0;  // threads per task to bind

    // CPUs per task on a machine of `machine_cpus_per_core` CPUs per core.
    int cpuReq(int machine_cpus_per_core) const;
};

// Adapter part of an MCM request.
struct AffinityAdapterReq {
    string network;  // e.g. "sn_single"
    int count = 1;
};

// Multi-chip-module request of a step.
struct McmReq {
    const AffinityAdapterReq* adapter = nullptr;  // none when null
    const PcellReq* pcell = nullptr;
    int cpus_per_task = 0;
    int memory_kind = 0;     // 1 may span MCMs (a preference); 0, 2, 8 within one
    int adapter_kind = 5;    // 3 required, 4 preferred, 5 and 8 not counted
    int placement_kind = 0;  // 7 one task per MCM in turn

    int cpuReq() const { return cpus_per_task; }
    const AffinityAdapterReq* adpReq() const { return adapter; }
};

// Processor-affinity request of a step.
class PcellReq {
public:
    Step* step = nullptr;
    McmReq mcm;
    int type = 2;  // 0 MCM, 1 CPU, 2 none, 3 any machine type
    PCoreReq pcore;
    int cpus_per_task = 1;
    // The step's count of scheduling messages it collects; the fit test
    // appends its texts to the step's messages while it is above 0.
    int collect_messages = 0;

    // CPUs per task on a machine of `machine_cpus_per_core` CPUs per core.
    int cpuReq(int machine_cpus_per_core) const;
};
