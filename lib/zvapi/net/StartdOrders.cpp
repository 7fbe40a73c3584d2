/*
 * Sends an order as a bare end of record, immediately.
 */
#include "zvapi/net/StartdOrders.h"

#include "zvapi/core/Thread.h"

void EmptyOrder::do_command() { stream->endofrecord(TRUE); }

int EmptyOrder::set_thread_control() { return Thread::loseControl(); }
