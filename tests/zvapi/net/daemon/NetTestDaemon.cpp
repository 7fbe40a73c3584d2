// The wire-layer tests' daemon.
//   net_test_daemon DIR [ADMIN [LIMIT_MS] [timeout=S] [threads=N] [conns=N]]
// Listens on an ephemeral TCP stream port, an ephemeral datagram port and
// DIR/test_daemon_socket; writes "STREAM DGRAM" to DIR/ports once they are
// open and logs to DIR/daemon.log.
#include "zvapi/net/daemon/NetTestDaemon.h"

int main(int argc, char** argv) {
    auto* d = new nettest::TestDaemon;
    int rc = d->main(argc, argv);
    dprintfx(D_ALWAYS, "Stopped, status %d.\n", rc);
    delete d;
    return rc;
}
