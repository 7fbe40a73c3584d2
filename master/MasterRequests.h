// The master's request table.
#pragma once

class CommandTable;

// Fills the master's 25 entries.
void fill_master_table(CommandTable& t);

#include "zvapi/net/TransAction.h"

// Tells the central manager that neither a startd nor a schedd runs on this
// machine (request 169: the two flags).
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
        : OutboundTransAction(169, SOCKET_STREAM), startd_(startd), schedd_(schedd) {}
    void do_command() override;
    int set_thread_control() override;

private:
    int startd_, schedd_;
};
