// Fair-share settings of the cluster, the record keys and the names of the
// orders to the schedds.
#pragma once

#include "zvapi/core/String.h"

class FairShare {
public:
    enum EntryType { USER = 0, GROUP = 1 };
    enum OrderCode { RESET = 0, RESTORE = 1 };
    // "RESET", "RESTORE".
    static const char* const fair_share_orders[2];
    static const char* order_name(int code);

    // From the configuration in force: fair-share scheduling is on while
    // FAIR_SHARE_TOTAL_SHARES and FAIR_SHARE_INTERVAL are above 0.
    static bool isOn();
    static int fair_share_total_shares();
    // Hours.
    static int fair_share_interval();
    // The settings in the log (fair-share debug class), the line naming the
    // caller's label.
    static void printData(const char* label);

    // "USER_" + name for a user, "GROUP_" + name for a group.
    static string formKey(const string& name, int type);
};
