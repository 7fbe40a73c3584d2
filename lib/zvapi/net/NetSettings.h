// Settings of the wire layer, filled by the process's configuration hook
// (the daemons take them from their configuration).
#pragma once

#include <vector>

#include "zvapi/core/String.h"

struct NetSettings {
    std::vector<string> administrators;  // user names with administrator rights
    string communicationDirectory;       // where Unix-domain sockets live
    string logDirectory;
    string mungeSocket;                  // empty: ZORV_MUNGE_SOCKET, else munge's default
    string mailProgram;                  // local mailer; empty: /usr/sbin/sendmail
    // Users whose requests count as daemon requests (besides root).
    std::vector<string> daemonUsers;

    // The process-wide copy.
    static NetSettings get();
    static void set(const NetSettings& s);
    static bool isAdministrator(const string& user);
    // The MUNGE socket to use: the setting, else ZORV_MUNGE_SOCKET, else "".
    static string mungeSocketPath();
};
