// The handlers' install: every built handler class is in the daemon's
// request table, every other entry still refuses.
#include "../daemon/DaemonTestSupport.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/handlers/Install.h"

using namespace cmtest;

namespace {

TEST(Install, PutsEveryBuiltHandlerInTheTable) {
    ASSERT_TRUE(load_config(""));
    cm c;
    c.set_installer(&cmhandlers::install);
    char prog[] = "Zorv_negotiator";
    char* argv[] = {prog, nullptr};
    ASSERT_EQ(c.initialize(1, argv), 0);
    CommandTable* t = c.commandTable();
    int n = 0;
    const RequestEntry* e = request_entries(n);
    for (int i = 0; i < n; i++) {
        const CommandTableEntry* x = t->get(e[i].number);
        EXPECT_EQ(x->name, string(e[i].name));
        EXPECT_EQ(x->arg, &e[i]);
        // fair share, new jobs, the schedd's reports on its steps, the schedd's state
        int k = e[i].number;
        bool built = (k >= 153 && k <= 155) || k == 7 || k == 171 || (k >= 8 && k <= 12) || k == 98 || k == 99 ||
                     k == 114 || k == 93 || k == 156 || (k >= 174 && k <= 179) || k == 19 || (k >= 22 && k <= 24) || k == 180;
        // the machines' state
        built = built || k == 20 || k == 21 || k == 27 || k == 90 || k == 120 || k == 169 || k == 206;
        EXPECT_EQ(x->run != &CommandDriver<UnbuiltRequest>::run, built) << k;
    }
}

}  // namespace
