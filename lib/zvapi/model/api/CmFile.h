// The active central manager's name file "Zorv_CM" in the configured log
// directory: the master writes it, the commands read it.
#pragma once

#include <cstdio>

// Opens <dir>/Zorv_CM with an fopen mode under the file-creation mask 022;
// null for a null or empty directory, a path too long, or a failed open.
FILE* OpenCmFile(const char* dir, const char* mode);

// The central manager's name from the file's first 256 bytes: its first line
// with the white space around it removed, as a heap text. Null when the file
// cannot be read or holds no name.
char* ReadCmRec(const char* dir);

// Writes the name and a line end as the file's new content (written aside
// and renamed into place, mode 0644, so that readers never see half a name).
// 0 on success, -1 on failure.
int write_cm_rec(const char* dir, const char* host);

// Removes the file; 0 when it is gone (or was not there), -1 on failure.
int remove_cm_rec(const char* dir);

// The same for the name file of another manager ("Zorv_RESD", "Zorv_RegMgr").
int write_manager_rec(const char* dir, const char* file, const char* host);
int remove_manager_rec(const char* dir, const char* file);
