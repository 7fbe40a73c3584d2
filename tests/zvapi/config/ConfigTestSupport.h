// Helpers of the tests that need a configuration in force.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zvapi/config/ZvConfig.h"

namespace configtest {

// Puts a configuration from text in force; each error fails the test. True
// when it loaded.
inline bool load_text(const std::string& config, const std::string& admin = "") {
    ConfigSource src;
    src.config_text = config;
    src.admin_text = admin;
    ConfigErrors errs;
    bool ok = ZvConfig::load(src, &errs);
    for (const ConfigError& e : errs) ADD_FAILURE() << e.text().c_str();
    return ok;
}

}  // namespace configtest
