// The reservations' part of the composition root: one Reservations object
// per daemon, filling the registry's reservations slot and the planner's
// reservation slot. Called after the preemption install.
#pragma once

class DaemonContext;
class Reservations;

namespace cmreservations {
void install(DaemonContext& daemon);
void uninstall(DaemonContext& daemon);
// The daemon's reservations (null before install).
Reservations* of(DaemonContext& daemon);
}  // namespace cmreservations
