// zvctl: the administrator's control of the daemons on one machine, a named
// machine or every machine of the cluster.
#pragma once

#include <string>
#include <vector>

class CtlParms;

// The whole command; its exit status.
int zvctl_main(int argc, char** argv);

// The registered-hosts path: the configurator with the order on each
// registered host (every one with `all`, else `host`), at most
// ZV_RSH_PARALLEL at once; the count of hosts that could not be served.
int reconfigureRegisteredHosts(int code, int all, const std::string& host);

// Before a reconfiguration: with MACHINE_AUTHENTICATE on and the local host
// named by no machine of the machine list, the local machine object's
// configuration count is set to 0 (under its "config_count_lock"). True
// when it was.
bool unconfigureLocalMachine(const std::string& local);
