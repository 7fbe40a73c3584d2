// Zorv_qryhelper: the query helper daemon, beside the central manager.
#include "cm/qryhelper/Install.h"
#include "cm/qryhelper/QryHelper.h"

int main(int argc, char** argv) {
    auto* c = new cmqryhelper::QryHelper;
    c->set_installer(&cmqryhelper::install);
    int rc = c->main(argc, argv);
    delete c;
    return rc;
}
