// The preemption subsystem's part of the composition root: the start
// collection fills the registry's preemption slot and the planner's
// start-collection slot. Called after the scheduler's install.
#pragma once

class DaemonContext;

namespace cmpreemption {
void install(DaemonContext& daemon);
void uninstall(DaemonContext& daemon);
}  // namespace cmpreemption
