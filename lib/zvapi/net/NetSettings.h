// Settings of the wire layer, filled by the process's configuration hook
// (the daemons take them from their configuration).
#pragma once

#include <cstdint>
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

    // Where the process's outgoing queues send.
    string negotiatorHost = "localhost";
    int negotiatorPort = 9614;
    int collectorPort = 9612;
    int masterPort = 9616;
    int masterDgramPort = 9617;
    int scheddPort = 9605;   // every machine's schedd stream port
    int startdPort = 9611;   // every machine's startd stream port
    string resourceManagerHost;
    int resourceManagerPort = 0;
    string regionalManagerHost;
    int regionalManagerPort = 0;

    // Admission of connections and requests (docs/configuration.md).
    int maxConnections = 16000;               // MAX_CONNECTIONS: open connections in all (ConnectionBudget)
    int maxTransactionThreads = 128;          // MAX_TRANSACTION_THREADS
    int requestTimeout = 60;                  // REQUEST_TIMEOUT: seconds to receive a whole record
    int64_t maxRequestSize = 16 << 20;        // MAX_REQUEST_SIZE: bytes of a request's first record
    // Bytes a TCP connection may hold before its record's header is
    // authenticated (the header with its credential fits many times), and
    // all such connections together.
    int64_t maxUnauthenticatedRecord = 64 << 10;
    int64_t maxUnauthenticatedTotal = 32 << 20;

    struct Limits {
        int maxConnections;
        int maxTransactionThreads;
        int requestTimeout;
        int64_t maxRequestSize;
        int64_t maxUnauthenticatedRecord;
        int64_t maxUnauthenticatedTotal;
    };

    // The process-wide copy.
    static NetSettings get();
    static void set(const NetSettings& s);
    static bool isAdministrator(const string& user);
    // The admission settings alone (cheap, for every connection).
    static Limits limits();
    // The MUNGE socket to use: the setting, else ZORV_MUNGE_SOCKET, else "".
    static string mungeSocketPath();
};
