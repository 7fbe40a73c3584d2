// The request numbers of the orders queued to schedds, in order, as their
// queueing trace lines show them.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"

namespace scheddtest {

inline std::vector<int> queued_orders(coretest::LogCapture& log) {
    std::vector<int> out;
    std::string t = log.text();
    std::regex re("Queueing [A-Za-z]+ \\((\\d+)\\) to Schedd ");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

}  // namespace scheddtest
