// Public helpers of the command interface: job-step identifiers, host-name
// adjustment, the character-set check of arguments.
#pragma once

#include <cstdint>

#include "zvapi/core/String.h"

// One job-step identifier; arrays of them end with an entry whose job number
// is 0.
struct PROC_ID {
    int32_t job;     // the job's number at its schedd
    int32_t step;    // the step's number; -1 for the whole job
    char* host;      // the schedd host named in the identifier (heap text)
};

// Converts "host.job.step", "host.job", "job.step" or "job" (host defaulting
// to the local machine, step to -1) into a job-step identifier. Returns a
// pointer to a per-thread record that the next call overwrites, whose host is
// a new heap text that the caller takes over; null when the text is no valid
// identifier (job numbers above 0, step numbers 0 or above, decimal digits
// only, a non-empty host of at most 255 characters).
PROC_ID* ConvertToProcId(const char* text);

// Rewrites a host name into the form by which the system knows the machine:
// surrounding blanks and a final '.' removed, lower case.
void adjustHostName(string& name);

// Nonzero when the text holds a character outside the ASCII set.
int nls_verify_string(const char* command, const char* text);

// The local machine's host name (as gethostname gives it).
const char* zv_local_hostname();

class ZvError;

// The library's last error: the query and request functions leave their
// failure here. Setting one deletes the previous; the library owns it.
void zv_set_last_error(ZvError* err);
ZvError* zv_last_error();

// Prints an error object with ZvError::explain (mode 1: on the default
// printer), then deletes it and nulls the caller's pointer. With a null
// address, or a null object, the library's last error is printed and
// cleared instead. Returns 1 when something was printed, else 0.
int zv_error(ZvError** err, int mode);
