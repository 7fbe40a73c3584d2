/*
 * Works out the CPUs one task needs, a core request taking precedence over the plain CPUs per
 * task.
 */
#include "cm/machines/AffinityRequests.h"

#include <algorithm>

int PCoreReq::cpuReq(int machine_cpus_per_core) const {
    int units = std::max(units_per_task, 1);
    if (kind == 1) {
        int per_core = machine_cpus_per_core;
        // The request can only lower the machine's figure: 2 cores of 8 CPUs, limited to 4, need 8
        // CPUs.
        if (cpus_per_core > 0 && cpus_per_core < per_core) per_core = cpus_per_core;
        return units * std::max(per_core, 1);
    }
    if (kind == 2) return units;
    return units_per_task;
}

int PcellReq::cpuReq(int machine_cpus_per_core) const {
    if (pcore.kind != 0) return pcore.cpuReq(machine_cpus_per_core);
    return cpus_per_task;
}
