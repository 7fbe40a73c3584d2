// The request driver: admits one request by its row (the sender's role and
// machine), creates the handler from the stream and the peer machine, and
// runs it to its end as the row says: counted on the machine, its filter
// first, under the control lock or without it, as the thread's current
// transaction.
#pragma once

#include <optional>
#include <typeinfo>

#include "cm/daemon/RequestTable.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/ZvStream.h"

class TransActionCounter;

namespace cmdriver {
// The transaction counter of the peer machine; for a peer without one, the
// row's daemon's counter of such peers.
TransActionCounter& counter_of(Machine* m, const RequestEntry* e = nullptr);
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

// The name of handler class T as the rows name it (without namespaces).
string handler_class_name(const std::type_info& t);
template <class T>
string handler_class_name() {
    return handler_class_name(typeid(T));
}

// Binds handler classes at the numbers they declare: a handler class names
// its requests (`static constexpr AllCommands requests[] = {CMD_...};`),
// and bind<T> puts T's driver at each of them. A binding the rows do not
// name is a fault, and the daemon does not start (RequestRows::faults).
class RequestBinder {
public:
    RequestBinder(CommandTable* t, RequestRows& rows) : table_(t), rows_(rows) {}

    template <class T>
    void bind() {
        for (int number : T::requests) bind_at<T>(number);
    }
    // The daemon's row of a number, or null.
    const RequestEntry* row(int number) const { return rows_.row(number); }
    // Notes a fault of the binding (the daemon does not start).
    void fault(const string& why) { rows_.fault(why); }
    CommandTable* table() const { return table_; }

private:
    template <class T>
    bool bind_at(int number) {
        constexpr bool serves = requires { T::serves_under_declared_locks; };
        return rows_.bind(table_, number, handler_class_name<T>(), &CommandDriver<T>::run, serves);
    }

    CommandTable* table_;
    RequestRows& rows_;
};

// The locks a row declares beyond the control lock, taken in rank order
// ("serverpath" for write, then "Update Queues") for a scope and released
// in reverse; the control lock, when declared, is asserted (debug builds).
// A user request's base holds them around serve.
class DeclaredLocks {
public:
    DeclaredLocks(const RequestEntry* row, const char* who);
    ~DeclaredLocks();
    DeclaredLocks(const DeclaredLocks&) = delete;
    DeclaredLocks& operator=(const DeclaredLocks&) = delete;

private:
    std::optional<WriteGuard> serverpath_;
    std::optional<UpdateQueuesLock> queues_;
};
