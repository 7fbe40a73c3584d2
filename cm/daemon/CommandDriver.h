// The request driver: admits one request by its row (the sender's role and
// machine), creates the handler from the stream and the peer machine, and
// runs it to its end as the row says: counted on the machine, its filter
// first, under the control lock or without it, as the thread's current
// transaction.
#pragma once

#include "cm/daemon/RequestTable.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/ZvStream.h"

class TransActionCounter;

namespace cmdriver {
// The transaction counter of the peer machine.
TransActionCounter& counter_of(Machine* m);
// Refuses a request whose sender may not send it: a daemon request from a
// peer that is not a daemon of the cluster on a machine of the row's role,
// or a schedd's or startd's request from a sender without a machine object
// (logged, counted, its record skipped); true when the request may run. The
// driver then sends the refusal of a handler class that has one
// (`static int answer_refused(ZvStream&)`), else nothing.
bool admit(ZvStream& s, Machine* m, const RequestEntry* e);
// Runs an admitted request's handler to its end; the driver's result.
int drive(InboundTransAction& t, ZvStream& s, Machine* m, const RequestEntry* e, const char* me);
}  // namespace cmdriver

// The row a handler runs by: the one its driver gave it, else the row of
// its request number (a handler built without the driver); null when the
// number has none.
inline const RequestEntry* request_row(const InboundTransAction& t) {
    if (t.arg) return static_cast<const RequestEntry*>(t.arg);
    return request_entry(t.command());
}

template <class T>
class CommandDriver {
public:
    static int run(ZvStream& s, Machine* m, void* arg) {
        const auto* e = static_cast<const RequestEntry*>(arg);
        if (!cmdriver::admit(s, m, e)) {
            // A request whose sender always waits for an answer is told.
            if constexpr (requires { T::answer_refused(s); }) T::answer_refused(s);
            return 0;
        }
        Ref<T> t(new T(s, m));
        return cmdriver::drive(*t, s, m, e, __PRETTY_FUNCTION__);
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
