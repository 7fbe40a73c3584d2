/*
 * Carries out orders queued for a machine's schedd, using the stream each order is given. A
 * command writes its record and ends it, and where an answer is due turns the stream to decoding.
 * The status field carries success from step to step and is 0 after a failure, which skips the
 * steps that follow.
 */
#include "cm/machines/ScheddOrders.h"

#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
#include "zvapi/net/Element.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/ZvStream.h"

int MachineOrder::set_thread_control() { return Thread::loseControl(); }

cmMachine* MachineOrder::target() const { return dynamic_cast<cmMachine*>(queued_machine); }

bool MachineOrder::finish() {
    if (stream && stream->endofrecord(TRUE)) {
        status = 1;
        return true;
    }
    status = 0;
    return false;
}

string local_cluster_name() {
    ClusterPin c = ZvConfig::this_cluster.get();
    // The name is empty unless the configuration is a multicluster one with a local stanza.
    const ZvStanza* local = c->multicluster() ? c->local_cluster() : nullptr;
    return local ? local->name() : string();
}

MachineDownCommand::MachineDownCommand(cmStep* s, const std::vector<string>& machines)
    : MachineOrder(MACHINE_DOWN, "MachineDownCommand"), step_(s, "MachineDownCommand"), machines_(machines) {
    // The id is copied so that sending and logging the order need not touch the step.
    if (step_) step_id_ = step_->id();
}

MachineDownCommand::~MachineDownCommand() = default;

void MachineDownCommand::enqueued() {
    MachineOrder::enqueued();
    if (step_) step_->enqueued(this);
}

void MachineDownCommand::dequeued() {
    // The reverse of the order in enqueued: the step is told first, the base class last.
    if (step_) step_->dequeued(this);
    MachineOrder::dequeued();
}

void MachineDownCommand::do_command() {
    const char* schedd = queued_machine ? queued_machine->name().c_str() : "";
    dprintfx(D_FULLDEBUG, "Sent MachineDown transaction for %s\n", step_id_.c_str());
    if (!stream) {
        status = 0;
        return;
    }
    ZvStream& s = *stream;
    s.encode();
    // The step id as a text element, the names as a text-array element.
    Element* id = Element::allocate_string(step_id_);
    status = id->route(s);
    id->deallocate();
    if (status) {
        Element* names = Element::allocate_array(machines_);
        status = names->route(s);
        names->deallocate();
    }
    if (status) status = s.endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", schedd);
        return;
    }
    s.decode();
    // The value is only logged: an answer that can be read makes the order a success, whatever
    // number it holds.
    int ack = -1;
    // The rest of the answer is skipped by the next read's start: skipping
    // it here too would skip the answer of the next order on the queue's
    // connection.
    status = s.skiprecord() && s.route(ack);
    if (!status) {
        dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", schedd);
        return;
    }
    dprintfx(D_FULLDEBUG, "Received ack=%d from MachineDown for %s\n", ack, step_id_.c_str());
}

// No body is added here: the record is just ended, and finish leaves the outcome in status, so its
// return value is not needed.
void VerifyJobsOutboundTransaction::do_command() { finish(); }
