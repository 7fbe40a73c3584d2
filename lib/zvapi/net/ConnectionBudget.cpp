/*
 * Decides whether a new connection fits under the limits that caps() works out. admit counts a
 * slot and puts it at the end of the fresh list, settle takes it off that list, and release undoes
 * whatever is still recorded for it. The counters, the list and the private slot flags change only
 * under m_, which all listeners share.
 */
#include "zvapi/net/ConnectionBudget.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

int64_t ConnectionBudget::reserve(int transaction_threads, int64_t descriptor_limit) {
    // With 10 threads and a limit of 1024 this is 64 + 20 + 64 = 148.
    return 64 + 2 * static_cast<int64_t>(std::max(transaction_threads, 1)) + descriptor_limit / 16;
}

ConnectionBudget::Caps ConnectionBudget::caps(int max_connections, int transaction_threads, int64_t descriptor_limit) {
    if (descriptor_limit < 0) {
        struct rlimit rl = {};
        descriptor_limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                               ? static_cast<int64_t>(rl.rlim_cur)
                               : INT_MAX;
    }
    Caps c;
    c.descriptors = descriptor_limit;
    // A small limit still admits a quarter of it.
    int64_t total = std::max(descriptor_limit - reserve(transaction_threads, descriptor_limit), descriptor_limit / 4);
    if (max_connections > 0) total = std::min<int64_t>(total, max_connections);
    c.total = static_cast<int>(std::clamp<int64_t>(total, 1, INT_MAX));
    // For 1024 descriptors, 10 threads and no MAX_CONNECTIONS, total is 876, the local share 54
    // and inet 822. A total of 1 still gives inet 1.
    int local_share = std::clamp(c.total / 16, 1, 256);
    c.inet = std::max(c.total - local_share, 1);
    return c;
}

bool ConnectionBudget::room(bool local, const Caps& c) const {
    return open_ < c.total && (local || open_inet_ < c.inet);
}

ConnectionBudget::Admit ConnectionBudget::admit(Slot& s, const Caps& caps, Dropped& dropped) {
    std::lock_guard<std::mutex> g(m_);
    Admit result = ADMITTED;
    if (!room(s.local, caps)) {
        // The oldest fresh connection whose going gives room.
        auto v = std::find_if(fresh_.begin(), fresh_.end(), [&](Slot* f) {
            // Tests the counts as they would be without f. When only the TCP cap is full, a
            // Unix-domain f is passed over, because dropping it frees no TCP slot.
            return open_ - 1 < caps.total && (s.local || open_inet_ - (f->local ? 0 : 1) < caps.inet);
        });
        if (v == fresh_.end()) return REFUSED;
        Slot* victim = *v;
        fresh_.erase(v);
        victim->fresh = false;
        victim->counted = false;
        open_--;
        if (!victim->local) open_inet_--;
        dropped.peer = victim->peer;
        if (victim->owner == s.owner) {
            dropped.mine = victim;
        } else {
            // Still open: its listener closes it only after release(),
            // which waits for this lock.
            ::shutdown(victim->fd, SHUT_RDWR);
            victim->closing = true;
            closing_++;
        }
        result = MADE_ROOM;
    }
    s.counted = true;
    open_++;
    if (!s.local) open_inet_++;
    s.fresh = true;
    // The list holds the slot's address, so a slot must not move or go away while it is fresh.
    s.at = fresh_.insert(fresh_.end(), &s);
    return result;
}

void ConnectionBudget::settle(Slot& s) {
    std::lock_guard<std::mutex> g(m_);
    if (!s.fresh) return;
    fresh_.erase(s.at);
    s.fresh = false;
}

// admit may call shutdown on the slot's fd under this lock. If the descriptor were closed before
// release, that number could already belong to another connection.
void ConnectionBudget::release(Slot& s) {
    std::lock_guard<std::mutex> g(m_);
    if (s.fresh) fresh_.erase(s.at);
    s.fresh = false;
    if (s.closing) closing_--;
    s.closing = false;
    // A slot that was refused, dropped or released before is not counted, so the totals are not
    // lowered twice.
    if (!s.counted) return;
    s.counted = false;
    open_--;
    if (!s.local) open_inet_--;
}

int ConnectionBudget::open() const {
    std::lock_guard<std::mutex> g(m_);
    return open_;
}

int ConnectionBudget::closing() const {
    std::lock_guard<std::mutex> g(m_);
    return closing_;
}

int ConnectionBudget::open_inet() const {
    std::lock_guard<std::mutex> g(m_);
    return open_inet_;
}
