// Runs one inbound request of the master: the handler is made from the
// stream, filtered, run to its end and released.
#pragma once

#include "zvapi/core/Thread.h"
#include "zvapi/net/TransAction.h"

template <class T>
int master_run(ZvStream& s, Machine* m, void* arg) {
    Ref<T> t(new T(s, m), "master_run");
    t->arg = arg;
    if (t->commandFilter() != 0) return t->validateFailure();
    TransAction::Running r(t.get());
    while (!t->reExecute()) {
    }
    if (Thread::holdsControl()) Thread::loseControl();
    return t->getStatus();
}
