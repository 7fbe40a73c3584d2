// The configuration database's call of the command interface (zvconfig).
#pragma once

class ZvError;

// Modes of zv_config.
enum { ZV_CONFIG_INIT = 0, ZV_CONFIG_CHANGE = 1, ZV_CONFIG_DISPLAY = 2 };

// On the database that the master configuration file's ZorvDB names:
// mode 0 loads the configuration files of `list` (hosts null); mode 1 sets
// the "keyword=value" items of `list` for each host; mode 2 gives, in
// *result, "host:keyword=value" for each keyword of `list` and each host
// (the value "NULL" when none is set, "#default#value" when the host takes
// the default machine's). The result is a null-terminated heap array of
// heap texts. 0 on success; otherwise -3 configuration errors, -2 no
// connection, -4 a failed statement, -6 a host the database does not hold,
// -10 no ODBC driver manager, -11 no ZorvDB, -1 bad arguments; *err then
// holds the reason.
int zv_config(int version, int mode, char** list, char*** result, char** hosts, ZvError** err);
