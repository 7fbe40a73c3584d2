// Captures the log lines of the process during a test.
#pragma once

#include "zvapi/core/CoreTestSupport.h"

using coretest::LogCapture;
