// The composition root of the central manager: makes the daemon core and
// gives it the installer of the subsystems above it, which the core runs
// once its request table exists (at initialize): each subsystem folder's
// install in order (handlers, scheduler, preemption, reservations, torus,
// scale-across) fills that folder's service slots and registers its
// requests. A folder not built yet has no install here; its slot keeps its
// default.
#pragma once

class cm;
class DaemonContext;

// Every built subsystem's install, in order, each given the daemon's
// context.
void install_subsystems(DaemonContext& daemon);
// The daemon, built whole (the caller owns it).
cm* build_negotiator();
