// The command side of the process framework: the commands' configuration
// reader for ApiProcess, and the values of the configuration that every
// command needs.
//
// ApiCommand::create installs the reader and the configuration object's
// maker (a ZvConfigApi) and builds the process object with
// ApiProcess::create. The reader takes the configuration file that
// ZvConfig::default_config_file names ($ZORV_CONFIG, the ZorvConfig line of
// /etc/Zorv.cfg, /etc/zorv/Zorv_config):
//   - no readable file: no configuration; ZvNetProcess::theConfig stays null
//     and the command prints 2512-023;
//   - a file with errors: a ZvError listing each fault (file, line, reason)
//     is thrown from create; the command prints it with explain(1);
//   - otherwise the configuration is put in force and theConfig names it.
#pragma once

#include "zvapi/core/String.h"

class ApiProcess;
class ZvError;

class ApiCommand {
public:
    // Builds (or, with flags nonzero, reuses) the process object and reads
    // the configuration; throws ZvError* on a broken configuration.
    static ApiProcess* create(int flags);

    // The reader handed to ApiProcess: 0, or -1 with the error filled.
    static int readConfig(ApiProcess* p, ZvError*& err);

    // The configured log directory, which holds the active central
    // manager's name file (empty without configuration).
    static string logDir();
    // The first of the configured central managers (empty when none).
    static string firstCentralManager();
    // The local host's name.
    static const char* hostname();
};
