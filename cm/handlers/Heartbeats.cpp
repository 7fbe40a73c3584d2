/*
 * Takes in a regional manager's heartbeat report and brings the machine records into line with it.
 * The inbound transaction only buffers the report, acknowledges it and hands a local transaction
 * to the queue. The local transaction then decodes the buffer and walks through the machines,
 * setting each known one's heartbeat status and having its state evaluated again. When that
 * evaluation leaves the startd unavailable, the machine is marked down and a machine-down pass is
 * run for the steps on it. Decoding errors found in that second stage are only logged, since the
 * acknowledgement has already gone out.
 */
#include "cm/handlers/Heartbeats.h"

#include <cerrno>

#include "cm/handlers/MachineCleanup.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/UpdateQueues.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/net/ZvStream.h"

// The order matters: the body is read whole first, then room on the local queue is tested, and
// only then is the acknowledgement written. The sender therefore gets its 1 only for a report that
// had room to wait when it was tested.
void HeartbeatStatusInboundTransaction::do_command() {
    dprintfx(D_REQUEST, "@@@ Heartbeat status from regional manager %s\n", peer_->name().c_str());
    ReportBuffer b;
    if (!read_body(b, HEARTBEAT_REPORT_CAP,
                   "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager "
                   "at %s\n"))
        return;
    // No answer for a report that cannot wait: its sender sends it again.
    if (!StatusLocalTransaction::room_for(peer_, b.bytes().dsize)) {
        StatusLocalTransaction::hand_off(new HeartbeatStatusLocalTransaction(peer_, b));
        status = 0;
        return;
    }
    ZvStream& s = *stream;
    // The stream was being read until now. It has to be turned to writing before the 1 is routed,
    // and the end of record completes the answer.
    s.encode();
    int one = 1;
    if (!s.route(one) || !s.endofrecord(TRUE)) {
        dprintf_limited(peer_->name().c_str(), D_ALWAYS,
                        "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        status = 0;
        return;
    }
    if (!StatusLocalTransaction::hand_off(new HeartbeatStatusLocalTransaction(peer_, b))) status = 0;
}

// The buffer holds a machine count, then a name and a full machine record for each. A record that
// cannot be read ends the whole report, because the start of the next one is then unknown;
// machines handled before it keep their new status. A count of 0 is valid and changes nothing.
void HeartbeatStatusLocalTransaction::apply(ZvStream& s) {
    static const char* const fn = "virtual void HeartbeatStatusLocalTransaction::do_command()";
    const char* sender = machine_->name().c_str();
    dprintfx(D_REQUEST, "@@@ Heartbeat status local transaction %s\n", sender);
    int n = 0;
    if (!s.route(n) || n < 0) {
        dprintf_limited(sender, D_ALWAYS,
                        "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional "
                        "manager at %s.\n",
                        sender);
        return;
    }
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n", n,
             sender);
    for (int i = 0; i < n; ++i) {
        string name;
        if (!s.route_name(name)) {
            dprintf_limited(sender, D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n",
                            i);
            return;
        }
        // Each machine is read whole into a scratch object: only its
        // heartbeat status is taken.
        int read = 0;
        Ref<ZvMachine> scratch = ZvMachine::read_report(s, name, fn, read);
        if (!read) {
            dprintf_limited(sender, D_ALWAYS,
                            "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional "
                            "manager %s. Number of machines %d\n",
                            i, sender, n);
            return;
        }
        Ref<Machine> found = Ref<Machine>::adopt(Machine::find_machine(name.c_str(), 0), fn);
        // The cast gives null both for a name that was not found and for a machine of another
        // type. Skipping is possible here because the record has already been read in full, so the
        // stream stands at the next name.
        auto* m = dynamic_cast<cmMachine*>(found.get());
        if (!m) {
            dprintf_limited(sender, D_ALWAYS,
                            "HeartbeatStatusLocalTransaction: Machine %s of the report from %s is not known; it is "
                            "skipped.\n",
                            name.c_str(), sender);
            continue;
        }
        const HeartbeatStatus_t hb = scratch->machineHeartbeatStatusValue();
        // The value comes straight off the wire, so it is checked against the enum's range before
        // it can reach the machine record.
        if (hb < HB_UNKNOWN || hb > HB_DOWN) {
            dprintf_limited(sender, D_ALWAYS,
                            "HeartbeatStatusLocalTransaction: Machine %s has the undefined heartbeat status %d; it is "
                            "skipped.\n",
                            name.c_str(), hb);
            continue;
        }
        dprintfx(D_REQUEST, "@@@ Heartbeat status for machine %s\n", name.c_str());
        bool gone = false;
        std::vector<Ref<cmStep>> on_machine;
        {
            MachineLock l(m, fn);
            m->setMachineHeartbeatStatusValue(hb);
            StateChangeType_t kind = m->evalMachineStatus();
            if (kind != STATE_NO_CHANGE) running_scheduler().inform_changes(m);
            // A pending adapter reset does not hide a change of availability.
            if (kind & STATE_AVAILABILITY_CHANGE) {
                m->time_stamp = static_cast<int>(Clock::now());
                if (!(m->flags & cmMachine::startd_available)) {
                    dprintfx(D_ALWAYS, "Startd machine %s is down now.\n", name.c_str());
                    m->set_startd_running(0);
                    m->set_startd_state("Down");
                    m->update_serverpath();
                    gone = true;
                }
            }
        }
        if (gone) {
            // The machine lock was given up above so that "Update Queues" can be taken first and
            // the machine locked again inside it. The steps are collected under that second lock,
            // and "Update Queues" is kept until the pass has been sent.
            UpdateQueuesLock uq("HeartbeatStatusLocalTransaction");
            {
                MachineLock l(m, fn);
                on_machine = MachineDownPass::steps_on(m);
            }
            MachineDownPass pass(MachineDownPass::HEARTBEAT);
            if (!on_machine.empty()) pass.add(m, on_machine);
            pass.send();
        }
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
    }
}
