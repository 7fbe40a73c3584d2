// The file work of zvconfig: a cluster topology file turned into temporary
// configuration and administration files, the -c words turned into
// keyword=value items, the master configuration file replaced and rolled
// back, and the temporary files removed at the end or on a signal.
#pragma once

#include <sys/types.h>

#include "zvapi/core/String.h"

// Names of the two temporary files ("" while unused).
extern char topology_config[4096];
extern char topology_admin[4096];
// The master configuration file's mode, kept over every rewrite.
extern mode_t g_master_mode;

// 1 for a label line: no comment, no '#' first, not blank, a ':' in it.
int is_label_line(const char* line);
// Creates both temporary files (mkstemp under /tmp); false when it cannot.
bool make_tmp_names();
// Writes the "zv-config" and "zv-setup" stanzas of the topology file into
// the configuration file and the "zv-regions" stanzas into the
// administration file, which the configuration file then names. The number
// of "zv-config" and "zv-regions" stanzas; 0 when the topology file cannot
// be read; -1 when a temporary file cannot be written (2512-409 printed).
int gen_tmp_configs(const char* topology, const char* config, const char* admin);
// The -c words as keyword=value items (null-terminated heap array of heap
// texts), or null when malformed or empty.
char** strings_convert(char** words, char sep);
// Replaces a file by the text: written to a temporary file in the same
// directory, flushed to disk and renamed over it, with the mode given.
// 0, or -1 with errno (the file is then as it was).
int replace_file(const char* path, const string& text, mode_t mode);
// Puts the saved text back (when there is one) with g_master_mode and
// prints "The database was not initialized."; true when it was put back
// or nothing was to be put back.
bool file_rollback(const char* path, const string& saved);
void atexit_cleanup_tmp_config();
// SIGTERM, SIGINT, SIGQUIT: removes the temporary files and ends with 1.
void sigHandler(int sig);
