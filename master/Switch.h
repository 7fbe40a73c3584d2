// The switches the master throws for the daemons of its machine: logging
// (111), the saving of old logs (112), job accounting (113) and reservation
// accounting (145), each one on/off value; and the daemons' report that the
// save-log directory cannot be written (121).
#pragma once

#include "zvapi/net/TransAction.h"

class BinaryControlCommand : public OutboundTransAction {
public:
    static constexpr int LOGS = 111, SAVELOGS = 112, ACCOUNTING = 113, RESERVATION_ACCOUNTING = 145;
    // `value` exactly 1 is on, anything else off.
    BinaryControlCommand(int number, int value) : OutboundTransAction(number, SOCKET_STREAM), value_(value) {}
    void do_command() override;
    int set_thread_control() override;
    // Sent at most four times in all.
    int reInit() override { return retries_left_-- > 0 ? 1 : 0; }
    int value() const { return value_; }

private:
    int value_;
    int retries_left_ = 3;
};

// Whether old logs are saved: what the last save-log switch of the
// configuration in force set, else its SAVELOGS.
bool save_logs_enabled();

class DisableSavelogCommandIn : public InboundTransAction {
public:
    DisableSavelogCommandIn(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    static int run(ZvStream& s, Machine* m, void* arg);
    void do_command() override;
};
