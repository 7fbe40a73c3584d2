/*
 * Checks the process object that the commands share: the configurations it makes and the debug
 * flags it keeps. Both tests reach it through command_process, so state left by one is seen by the
 * other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvConfigApi.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// The commands' process object, built without a configuration file (the
// file named is in an empty private directory, gone afterwards).
ApiProcess* command_process() {
    if (ApiProcess::theApiProcess) return ApiCommand::create(1);
    char tmpl[] = "/tmp/zorv-apicmd-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The variable must be set before create, and the file it names is never made. The directory
    // therefore stays empty, as rmdir requires.
    setenv("ZORV_CONFIG", (dir + "/none").c_str(), 1);
    ApiProcess* p = ApiCommand::create(1);
    rmdir(dir.c_str());
    return p;
}

TEST(ApiProcess, MakesTheCommandsConfiguration) {
    ApiProcess* p = command_process();
    ASSERT_NE(p, nullptr);
    ConfigRef made = ConfigRef::adopt(p->allocateConfig());
    ASSERT_TRUE(made);
    EXPECT_NE(dynamic_cast<const ZvConfigApi*>(made.get()), nullptr) << "a ZvConfig of the commands' kind";
    // The first configuration is still held here, so a new one cannot reuse its address.
    ConfigRef other = ConfigRef::adopt(p->allocateConfig());
    EXPECT_NE(other.get(), made.get()) << "each call makes a new one";
}

TEST(ApiProcess, DebugFlagsAreTheProcesssOwn) {
    ApiProcess* p = command_process();
    EXPECT_EQ(p->get_debugflags(), string());
    p->set_debugflags("D_LOCKING D_XACTION");
    EXPECT_EQ(p->get_debugflags(), string("D_LOCKING D_XACTION"));
    // Cleared again because the object outlives the test, which expects empty flags at its start.
    p->set_debugflags("");
}

}  // namespace
