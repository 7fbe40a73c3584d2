// The handlers' install: every handler class it binds is at the rows that
// name it, every other row still refuses, and the binding is sound.
#include "../daemon/DaemonTestSupport.h"
#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/RequestTable.h"
#include "cm/daemon/StatusChanges.h"
#include "cm/handlers/Install.h"

using namespace cmtest;

namespace {

TEST(Install, BindsEveryBuiltHandlerAtTheRowsThatNameIt) {
    ASSERT_TRUE(load_config(""));
    cm c;
    c.set_installer(&cmhandlers::install);
    char prog[] = "Zorv_negotiator";
    char* argv[] = {prog, nullptr};
    ASSERT_EQ(c.initialize(1, argv), 0);
    EXPECT_TRUE(c.requests().faults().empty());
    CommandTable* t = c.commandTable();
    const RequestRows& rows = c.requests();
    int bound = 0;
    for (int i = 0; i < rows.count(); i++) {
        const RequestEntry& e = rows.at(i);
        const CommandTableEntry* x = t->get(e.number);
        EXPECT_EQ(x->name, string(e.name));
        EXPECT_EQ(x->arg, &e);
        const string& cls = rows.bound(e.number);
        EXPECT_EQ(x->run != &CommandDriver<UnbuiltRequest>::run, !cls.empty()) << e.number;
        if (cls.empty()) continue;
        bound++;
        EXPECT_EQ(cls, string(e.handler)) << e.number;
        // A report's state change is on the row of the update it queues.
        if (e.update != CMD_NONE) { EXPECT_NE(status_change_row(e.update)->change, nullptr) << e.number; }
    }
    EXPECT_EQ(bound, static_cast<int>(rows.bound_numbers().size()));
    // Each report is bound with its relayed form.
    for (int i = 0; i < rows.count(); i++)
        if (rows.at(i).update != CMD_NONE) {
            EXPECT_EQ(rows.bound(rows.at(i).number), rows.bound(rows.at(i).update)) << rows.at(i).number;
        }
}

}  // namespace
