#include "zvapi/model/policy/FairShare.h"

#include "zvapi/config/ZvConfig.h"

const char* const FairShare::fair_share_orders[2] = {"RESET", "RESTORE"};

const char* FairShare::order_name(int code) {
    return code == RESET || code == RESTORE ? fair_share_orders[code] : "UNKNOWN";
}

bool FairShare::isOn() { return ZvConfig::this_cluster->fair_share_on(); }

int FairShare::fair_share_total_shares() { return ZvConfig::this_cluster->get_int("FAIR_SHARE_TOTAL_SHARES"); }

int FairShare::fair_share_interval() { return ZvConfig::this_cluster->get_int("FAIR_SHARE_INTERVAL"); }

string FairShare::formKey(const string& name, int type) { return string(type == USER ? "USER_" : "GROUP_") + name; }
