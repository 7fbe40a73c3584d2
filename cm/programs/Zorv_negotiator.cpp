// Zorv_negotiator: the central manager daemon. This is its composition
// root: the daemon core, then every subsystem above it.
#include "cm/daemon/cm.h"
#include "cm/handlers/Install.h"

namespace {
void install_subsystems(cm& c) { cmhandlers::install(c); }
}  // namespace

int main(int argc, char** argv) {
    cm* c = new cm;
    c->set_installer(&install_subsystems);
    int rc = c->main(argc, argv);
    delete c;
    return rc;
}
