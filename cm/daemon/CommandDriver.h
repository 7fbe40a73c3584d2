// The request driver: creates the handler of one request from the stream
// and the peer machine, counts it on the machine, runs its filter and then
// its do_command to the end, and releases it.
#pragma once

#include "cm/daemon/RequestTable.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/TransActionCounter.h"
#include "zvapi/net/ZvStream.h"

namespace cmdriver {
// The transaction counter of the peer machine.
TransActionCounter& counter_of(Machine* m);
// Refuses a daemon request from a peer that is not a daemon of the cluster
// (logged, counted, its record skipped); true when the request may run. The
// driver then sends the refusal of a handler class that has one
// (`static int answer_refused(ZvStream&)`), else nothing.
bool peer_allowed(ZvStream& s, Machine* m, const RequestEntry* e);
// The stream still holds its descriptor.
bool connected(ZvStream& s);
}  // namespace cmdriver

template <class T>
class CommandDriver {
public:
    static int run(ZvStream& s, Machine* m, void* arg) {
        const auto* e = static_cast<const RequestEntry*>(arg);
        if (!cmdriver::peer_allowed(s, m, e)) {
            // A request whose sender always waits for an answer is told.
            if constexpr (requires { T::answer_refused(s); }) T::answer_refused(s);
            return 0;
        }
        TransActionCounter& counter = cmdriver::counter_of(m);
        Ref<T> t(new T(s, m));
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t.get()), t->display_ref());
        t->arg = arg;
        counter.incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
        if (t->commandFilter() == 0) {
            while (t->reExecute() == 0) {
            }
            Thread::loseControl();
        } else {
            dprintfx(0x88, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
        }
        int rc;
        if (t->getStatus() == 0) {
            counter.incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
            rc = 0;
        } else {
            rc = cmdriver::connected(s) ? 1 : 0;
        }
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t.get()), t->display_ref() - 1);
        return rc;
    }
};

// Puts handler class T in the table for its number (keeping the entry's
// name); -1 when the number has no entry.
template <class T>
int register_request(CommandTable* table, int number) {
    const RequestEntry* e = request_entry(number);
    if (!e || !table) return -1;
    return table->set(number, e->name, &CommandDriver<T>::run, const_cast<RequestEntry*>(e));
}
