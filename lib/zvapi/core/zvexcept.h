// Fatal internal errors: the message, with the source file and line of the
// call, is logged (always printed) and the process exits with a non-zero
// status (1 unless given; a given 0 is taken as 1). Only for our own broken invariants; bad input from
// outside is refused, never fatal.
//
//   zvexcept("Step %s already in user class queue.", id);
//   zvexcept_code(2, "No storage for a user record.");
#pragma once

[[noreturn]] void zvexcept_at(const char* file, int line, int exit_code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#define zvexcept(...) zvexcept_at(__FILE__, __LINE__, 1, __VA_ARGS__)
#define zvexcept_code(code, ...) zvexcept_at(__FILE__, __LINE__, (code), __VA_ARGS__)

// The source file as shown in the message: relative to the project root.
const char* zvexcept_source_name(const char* file);
