#include "cm/machines/ScheddOrders.h"

#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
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

void SendAllJobsCommand::do_command() {
    cmMachine* m = target();
    if (m && !m->check_schedd()) {
        status = 0;
        return;
    }
    finish();
}

int SendAllJobsCommand::reInit() {
    cmMachine* m = target();
    return m && m->check_schedd() ? 1 : 0;
}

void EnableNegotiatorQueueOutboundTransaction::do_command() { finish(); }

int EnableNegotiatorQueueOutboundTransaction::reInit() {
    cmMachine* m = target();
    if (!m) return 0;
    if (!m->check_schedd()) {
        dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
                 m->name().c_str());
        return 0;
    }
    dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", m->name().c_str());
    return 1;
}

void SendAllReservationsOutboundTransaction::do_command() { finish(); }

MachineDownCommand::MachineDownCommand(cmStep* s, const std::vector<string>& machines)
    : MachineOrder(MACHINE_DOWN, "MachineDownCommand"), step_(s), machines_(machines) {
    if (step_) {
        step_->get_ref("MachineDownCommand");
        step_id_ = step_->id();
    }
}

MachineDownCommand::~MachineDownCommand() {
    if (step_) step_->rel_ref("MachineDownCommand");
}

void MachineDownCommand::do_command() {
    if (!stream) {
        status = 0;
        return;
    }
    ZvStream& s = *stream;
    s.encode();
    string id = step_id_;
    int n = static_cast<int>(machines_.size());
    bool ok = s.route(id) && s.route(n);
    for (size_t i = 0; ok && i < machines_.size(); ++i) {
        string name = machines_[i];
        ok = s.route(name) != 0;
    }
    if (!ok) {
        dprintfx(D_ALWAYS, "MachineDownCommand: cannot send step %s to %s\n", step_id_.c_str(),
                 queued_machine ? queued_machine->name().c_str() : "");
        status = 0;
        return;
    }
    finish();
}

void VerifyJobsOutboundTransaction::do_command() { finish(); }
