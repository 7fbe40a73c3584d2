// Zorv_qryhelper: the query helper daemon, beside the central manager.
#include "cm/qryhelper/Install.h"
#include "cm/qryhelper/QryHelper.h"
#include "zvapi/core/HeapPages.h"

int main(int argc, char** argv) {
    // The helper keeps a copy of the central manager's jobs: its heap is on
    // huge pages as the central manager's is.
    HeapPages::reexec_with_large_pages(argv);
    auto* c = new cmqryhelper::QryHelper;
    c->set_installer(&cmqryhelper::install);
    int rc = c->main(argc, argv);
    delete c;
    return rc;
}
