// Zorv_negotiator: the central manager daemon, built by its composition
// root.
#include "cm/daemon/cm.h"
#include "cm/programs/Negotiator.h"
#include "zvapi/core/HeapPages.h"

int main(int argc, char** argv) {
    HeapPages::reexec_with_large_pages(argv);
    cm* c = build_negotiator();
    int rc = c->main(argc, argv);
    delete c;
    return rc;
}
