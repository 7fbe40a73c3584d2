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
