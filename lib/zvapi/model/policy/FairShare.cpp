/*
 * Reads the cluster's fair-share settings afresh on each call and builds the order names and
 * record keys.
 */
#include "zvapi/model/policy/FairShare.h"

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"

const char* const FairShare::fair_share_orders[2] = {"RESET", "RESTORE"};

const char* FairShare::order_name(int code) {
    // The code indexes a two-entry array, so anything but 0 and 1 must stop here.
    return code == RESET || code == RESTORE ? fair_share_orders[code] : "UNKNOWN";
}

bool FairShare::isOn() { return ZvConfig::this_cluster->fair_share_on(); }

int FairShare::fair_share_total_shares() { return ZvConfig::this_cluster->get_int("FAIR_SHARE_TOTAL_SHARES"); }

int FairShare::fair_share_interval() { return ZvConfig::this_cluster->get_int("FAIR_SHARE_INTERVAL"); }

void FairShare::printData(const char* label) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: fair_share_total_shares=%d, fair_share_interval=%d hours, fair share is %s\n",
             label ? label : "static void FairShare::printData(const char*)", fair_share_total_shares(),
             fair_share_interval(), isOn() ? "on" : "off");
}

// The prefix keeps a user and a group of one name apart; any type other than USER counts as a
// group.
string FairShare::formKey(const string& name, int type) { return string(type == USER ? "USER_" : "GROUP_") + name; }
