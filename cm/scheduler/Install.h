// The scheduler subsystem's part of the daemon's composition: what it fills
// when the daemon is built, and takes back when it goes.
#pragma once

class DaemonContext;

namespace cmscheduler {

// Installs the scheduler's services for the daemon: the maker of its
// scheduler kinds and of its cluster-availability virtual space.
void install(DaemonContext& daemon);
void uninstall();

}  // namespace cmscheduler
