// Machine monitoring: the interval timer's action that takes silent
// machines down and tells the schedds of their steps, with the daemon's
// small services around it (load averages of a starting step, sending to
// every contacted machine, the cluster-availability space), and the schedd
// side's wiring into the daemon.
#pragma once

#include <span>
#include <vector>

class cm;
class cmMachine;
class ClusterAvailabilityVSpace;
struct StepMachineTasks;

namespace machine_monitor {
// cm::adjust_loadavg_machs of the scheduler side: for each machine (under
// the server path's lock and the machine's), counts[i] load-average
// increments (1 without counts), moving it on the server path. Installed by
// the scheduler; the default does it here.
using AdjustLoadavgMachs = void (*)(std::vector<cmMachine*>& machines, std::vector<int>* counts);
extern AdjustLoadavgMachs adjust_loadavg_machs;
void default_adjust_loadavg_machs(std::vector<cmMachine*>& machines, std::vector<int>* counts);
// A start that holds its machines' write locks raises their loads itself
// (raise_loads_held, the default's work on the step's entries, each machine
// by its tasks) when the default is installed and its caller holds the
// server path for write; otherwise it calls cm::adjust_loadavg after its
// locks. Traces change neither choice.
bool raise_loads_under_start_locks();
// With the machine trace on, logs the server path's order before or after a
// raise; each machine's line is read under its own lock, so the caller holds
// no machine lock (the server path's lock may be held).
void trace_server_list(bool after);
void raise_loads_held(std::span<const StepMachineTasks> entries);

// Makes the daemon's cluster-availability space (built and initialised by
// the scheduler, which installs this); none installed: there is none.
using AvailabilitySpaceMaker = ClusterAvailabilityVSpace* (*)(cm& c);
extern AvailabilitySpaceMaker make_availability_space;

// The monitor's timer action, and the schedd side's hooks into the daemon.
void install(cm& c);
void remove();
}  // namespace machine_monitor
