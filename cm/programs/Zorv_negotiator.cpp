// Zorv_negotiator: the central manager daemon.
#include "cm/daemon/cm.h"

int main(int argc, char** argv) {
    cm* c = new cm;
    int rc = c->main(argc, argv);
    delete c;
    return rc;
}
