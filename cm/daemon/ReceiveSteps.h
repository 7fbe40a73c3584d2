// The new-job report of a schedd (request 7): its jobs are decoded, checked
// against the sending machine and put on the daemon's new-jobs list for the
// dispatch thread (filed at once with the API scheduler); the schedd gets
// the acknowledgement 1 when the whole report was read.
#pragma once

#include "zvapi/net/TransAction.h"

class cm;
class cmMachine;

class JobNewCommand : public InboundTransAction {
public:
    JobNewCommand(ZvStream& s, Machine* m);
    // Every schedd report asks for a dispatch cycle when it ends.
    ~JobNewCommand() override;
    int set_thread_control() override;
    void log_trans_start() override;
    void do_command() override;

    // The daemon the report goes to (cm::thecm unless a test says).
    static cm* (*daemon)();

protected:
    // Reads the jobs and answers the report; `recurring` for 171.
    void receive_steps(bool recurring);
    cmMachine* schedd_ = nullptr;
};

// Installs the daemon's senders of the intake and start orders: the
// job-not-run notice of the step queues, the return of a step whose start
// order was given up, and the pass that return asks for.
void install_intake_orders();
