/*
 * Renders a network usage as one line of text; an id of NO_NETWORK is printed as
 * 18446744073709551615.
 */
#include "zvapi/model/machine/ZvNetworkUsage.h"

string ZvNetworkUsage::to_string() const {
    return string::format("network id %llu, protocol %s, mode %d, kind %d, instances %d, windows %d, index %d%s",
                          (unsigned long long)network_id, protocol.c_str(), mode, network_kind, instances,
                          window_flag, index, exclusive ? ", exclusive" : "");
}
