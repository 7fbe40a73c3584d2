#include "cm/daemon/CMnotifyTxOut.h"

#include "zvapi/core/Thread.h"

namespace {
// The end of record traces itself ("%s, fd = %d.").
int end_record(ZvStream* s) { return s && s->endofrecord(TRUE) ? 1 : 0; }
}  // namespace

void CMnotifyTxOut::do_command() { status = end_record(stream); }

int CMnotifyTxOut::set_thread_control() { return Thread::loseControl(); }

// Without SSL streams in this platform there is no SSL shutdown to make.
void EOTCmd::do_command() { end_record(stream); }

int EOTCmd::set_thread_control() { return Thread::loseControl(); }
