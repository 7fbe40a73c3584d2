/*
 * Keeps one process-wide copy of the wire settings behind a mutex; readers get copies, so a later
 * set does not change what they hold.
 */
#include "zvapi/net/NetSettings.h"

#include <cstdlib>
#include <mutex>

namespace {
std::mutex settings_lock;
// Built on first use. Callers must hold settings_lock for as long as they use the reference.
NetSettings& current() {
    static NetSettings s;
    return s;
}
}  // namespace

NetSettings NetSettings::get() {
    std::lock_guard<std::mutex> g(settings_lock);
    // The return value is copied before the guard unlocks.
    return current();
}

void NetSettings::set(const NetSettings& s) {
    std::lock_guard<std::mutex> g(settings_lock);
    current() = s;
}

bool NetSettings::isAdministrator(const string& user) {
    std::lock_guard<std::mutex> g(settings_lock);
    for (const auto& a : current().administrators)
        if (a == user) return true;
    return false;
}

NetSettings::Limits NetSettings::limits() {
    std::lock_guard<std::mutex> g(settings_lock);
    const NetSettings& c = current();
    return Limits{c.maxConnections, c.maxTransactionThreads, c.requestTimeout, c.maxRequestSize,
                  c.maxUnauthenticatedRecord, c.maxUnauthenticatedTotal};
}

string NetSettings::mungeSocketPath() {
    {
        std::lock_guard<std::mutex> g(settings_lock);
        if (!current().mungeSocket.empty()) return current().mungeSocket;
    }
    // Reached only with an empty setting, after the lock is released.
    const char* env = std::getenv("ZORV_MUNGE_SOCKET");
    return string(env ? env : "");
}
