/*
 * Connects the commands to the process framework by supplying a configuration reader and a
 * factory, and answers simple questions from the configuration that was read. The getters depend
 * on theConfig, which the reader sets, and give an empty string while it is null.
 */
#include "zvapi/model/api/ApiCommand.h"

#include <unistd.h>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvConfigApi.h"
#include "zvapi/net/ZvNetProcess.h"

ApiProcess* ApiCommand::create(int flags) {
    // Both hooks must be in place before ApiProcess::create runs, since the configuration is read
    // during that call.
    ApiProcess::setConfigReader(&ApiCommand::readConfig);
    ApiProcess::setConfigFactory([]() -> ZvConfig* { return new ZvConfigApi; });
    return ApiProcess::create(flags);
}

int ApiCommand::readConfig(ApiProcess*, ZvError*& err) {
    // Dropped first, so that both early returns below leave no earlier configuration visible.
    ZvNetProcess::theConfig = ConfigRef();

    string file = ZvConfig::default_config_file();
    if (file.empty() || access(file.c_str(), R_OK) != 0) {
        dprintfx(D_CONFIG, "The configuration file %s cannot be read.\n", file.c_str());
        return 0;
    }
    ConfigErrors errs;
    if (!ZvConfig::load(file, &errs)) {
        err = new ZvError();
        err->add(string::format("The configuration file %s has errors:\n", file.c_str()).c_str());
        // ZvError joins its texts without separators, hence the line end added to every fault.
        for (const ConfigError& e : errs) err->add((e.text() + "\n").c_str());
        return -1;
    }
    ZvNetProcess::theConfig = ZvConfig::current();
    return 0;
}

string ApiCommand::logDir() {
    if (!ZvNetProcess::theConfig) return string();
    return ZvNetProcess::theConfig->cluster().get_string("LOG");
}

string ApiCommand::firstCentralManager() {
    if (!ZvNetProcess::theConfig) return string();
    auto cms = ZvNetProcess::theConfig->central_managers();
    return cms.empty() ? string() : cms.front()->name();
}

const char* ApiCommand::hostname() { return zv_local_hostname(); }
