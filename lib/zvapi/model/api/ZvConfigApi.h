// The commands' kind of configuration object (what ApiProcess's
// allocateConfig makes): it stands for the command's process and holds only
// built-in values; the configuration in force is ZvConfig::current().
#pragma once

#include "zvapi/config/ZvConfig.h"

class ZvConfigApi : public ZvConfig {
public:
    ZvConfigApi() = default;
    ~ZvConfigApi() override = default;
};
