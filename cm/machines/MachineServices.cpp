/*
 * Turns the configuration's machine stanzas into machines of the index, and host names or peer
 * addresses back into those machines. Start-up creates and configures each one; later lookups go
 * through the stanzas first, so a host without one gives null. Pointers handed out are borrowed
 * from the index, and flags are changed under the machine's MachineLock.
 */
#include "cm/machines/MachineServices.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "cm/machines/cmMachine.h"
#include "cm/records/LockRanks.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/ZvStream.h"

namespace {

// A machine of the index by a host name that names a machine stanza (the
// short name of a dotted name matches too).
Machine* machine_of_host(const string& host) {
    ConfigRef cfg = ZvConfig::current();
    const ZvStanza* st = cfg->machine(host);
    if (!st) return nullptr;
    // The index keeps it.
    return Ref<Machine>::adopt(Machine::find_machine(st->name().c_str(), 0), "machine_of_host").get();
}
}  // namespace

Semaphore& serverpath_lock() {
    static Semaphore lock{lockrank::ServerPath, "serverpath"};
    return lock;
}

TransActionCounter* machine_counter(Machine* m) { return m ? &m->counter : nullptr; }

void for_each_machine(void (*fn)(Machine* m, void* arg), void* arg) {
    if (!fn) return;
    for (const Ref<Machine>& m : Machine::all_machines()) fn(m.get(), arg);
}

void init_current_machines(const char* caller) {
    // Must come before the lookups below: machines made there are then cmMachine objects, while
    // one of another type fails the cast and stays unconfigured.
    Machine::setAllocator(&cmMachine::alloccmMachine);
    ConfigRef cfg = ZvConfig::current();
    for (const string& name : cfg->machine_list()) {
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 1), "init_current_machines");
        auto* cm = dynamic_cast<cmMachine*>(m.get());
        if (cm) {
            MachineLock l(cm, caller);
            cm->configure(*cfg, cfg->stanza(name, STANZA_MACHINE));
            cm->max_jobs_scheduled = cm->get_max_jobs_scheduled();
            if (cm->get_master_node_exclusive()) cm->flags |= cmMachine::master_only;
            else cm->flags &= ~cmMachine::master_only;
            if (cm->isCurrent()) cm->cmInit(cm->name());
        }
    }
}

Machine* own_machine() {
    char host[256] = {0};
    // The last byte is kept out of the call, so the name stays terminated even when it is cut
    // short.
    if (gethostname(host, sizeof host - 1) != 0) return nullptr;
    return machine_of_host(host);
}

Machine* peer_machine(ZvStream& s) {
    const ZvPeerIdentity& id = s.identity();
    string addr = id.peerAddress.empty() ? id.originAddress : id.peerAddress;
    if (addr.empty() || addr == "local") return own_machine();
    // "address:port" or "[v6]:port"
    string a = addr;
    // For "[::1]:700" e is 4 and substr(1, 3) leaves "::1". An unbracketed address with several
    // colons is taken to hold no port and stays whole.
    if (a[0] == '[') {
        int e = a.find(']');
        a = e > 0 ? a.substr(1, e - 1) : a;
    } else if (a.count(':') == 1) {
        a = a.substr(0, a.find(':'));
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (inet_pton(AF_INET, a.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
        ss.ss_family = AF_INET;
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, a.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
        ss.ss_family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        return machine_of_host(a);
    }
    // An address that names a machine (one host playing several machines
    // from its loopback addresses) is that machine.
    if (Machine* m = machine_of_host(a)) return m;
    char host[NI_MAXHOST] = {0};
    // NI_NAMEREQD makes an address without a name an error instead of returning its digits, so
    // such a peer gives null here.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    if (Machine* m = machine_of_host(host)) return m;
    // A loopback peer is this host.
    if (a == "127.0.0.1" || a == "::1") return own_machine();
    return nullptr;
}

void set_machine_contacted(Machine* m) {
    // Null, or a machine that is not a cmMachine, is ignored. The lock matters because the bit is
    // merged into a word that init_current_machines also changes.
    auto* cm = dynamic_cast<cmMachine*>(m);
    if (!cm) return;
    MachineLock l(cm, "set_machine_contacted");
    cm->flags |= cmMachine::contacted;
}
