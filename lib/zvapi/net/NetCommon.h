// Small helpers shared by the wire layer.
#pragma once

#include "zvapi/core/String.h"

// The program's short name, used in user-visible messages.
const char* net_program_name();
void set_net_program_name(const char* name);

// Fatal internal inconsistency: logs the text with its source and line
// and ends the process.
[[noreturn]] void net_fatal(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define NET_FATAL(...) net_fatal(__FILE__, __LINE__, __VA_ARGS__)

