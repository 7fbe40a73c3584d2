/*
 * Takes a schedd's report about a step and turns it into a queued status update. do_command reads
 * the step id, the optional dispatch time and the fields of the particular report, acknowledges
 * them, and only then looks up and checks the step. form_ steers the shared path, while
 * read_fields and take supply what differs between reports. The step's pendingState is changed
 * under its lock, and the update is queued after the lock is gone.
 */
#include "cm/handlers/ScheddReport.h"

#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/RecordServices.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Time.h"
#include "zvapi/core/zvexcept.h"

namespace {
const char* const ME = "virtual void ScheddReport::do_command()";

}  // namespace

// Keeps a reference to the step and the bare who pointer, so both must outlive the lock.
StepLock::StepLock(cmStep& s, const char* who, Mode m, int line) : s_(s), who_(who) {
    if (m == WRITE)
        s_.contextLock(nullptr, who_, line);
    else
        s_.contextReadLock(nullptr, who_, line);
}

StepLock::~StepLock() { s_.contextUnLock(nullptr, who_, 0); }

string report_time_text(int64_t t) {
    // 0 is taken as no time known, not as the start of 1970.
    if (t == 0) return string("UNKNOWN");
    char buf[NLS_TIME_BUFLEN];
    return string(NLS_Time_r(buf, static_cast<time_t>(t)));
}

ScheddReport::ScheddReport(ZvStream& s, Machine* m, const Form& form) : InboundScheddTransAction(s, m), form_(form) {}

ScheddReport::~ScheddReport() {
    // Happens at the end of each report, also one that was refused or could not be read.
    if (DaemonContext* c = daemon_context(*this)) c->tap_dispatch();
}

bool ScheddReport::read(ZvStream& s) {
    s.decode();
    if (!s.route(step_id_)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot receive stepid for %s command\n", form_.name);
        return false;
    }
    // Forms without a dispatch time must skip this read, or the next field would be taken for the
    // time.
    if (form_.dispatch_time != Form::NONE) {
        int t = 0;
        if (!s.route(t)) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "Cannot receive dispatch_time for step %s %s command\n",
                            step_id_.c_str(), form_.name);
            return false;
        }
        dispatch_time_ = t;
    }
    return read_fields(s);
}

bool ScheddReport::acknowledge(ZvStream& s) {
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(TRUE);
}

bool ScheddReport::checked(cmStep& step, StatusUpdate& u) {
    ZvStream& s = *stream;
    cmMachine* owner = step.scheddMachine.get();
    // Only the schedd that the step belongs to may report on it. The owner can be null, in which
    // case the log says unknown.
    if (owner != schedd_) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "%s: %s command for step %s from %s refused: the step's schedd is %s.\n",
                        dprintf_command(), form_.name, step_id_.c_str(), schedd_->name().c_str(),
                        owner ? owner->name().c_str() : "unknown");
        return false;
    }
    // Keeps a late report about an earlier dispatch from being applied to the present one.
    if (form_.dispatch_time == Form::CHECKED && dispatch_time_ != step.dispatchTime) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n",
                        step_id_.c_str(), report_time_text(step.dispatchTime).c_str(), report_time_text(dispatch_time_).c_str());
        return false;
    }
    return take(step, u);
}

void ScheddReport::do_command() {
    ZvStream& s = *stream;
    const RequestEntry* row = request_row(*this);
    // bind_report puts a report only on a number that queues an update.
    if (!row || row->update == CMD_NONE)
        zvexcept("%s report run for request %d, which queues no update.", form_.name, command_);
    const AllCommands update = row->update;
    dprintfx(D_XACTION, "Got %s command\n", form_.name);
    if (!read(s)) {
        status = 0;
        return;
    }
    // The acknowledgement confirms receipt, not acceptance: it goes out before the step is looked
    // up, so a refused report is acknowledged too. If sending fails, status becomes 0 but the
    // report is still processed.
    if (!acknowledge(s)) status = 0;
    Ref<cmStep> step = find_step(step_id_, ME, ME);
    if (!step) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "Step %s not found by %s command.\n", step_id_.c_str(), form_.name);
        return;
    }
    StatusUpdate u(update);
    bool again;
    {
        StepLock l(*step, ME);
        if (!checked(*step, u)) return;
        // Compared before the assignment below, which would make the two equal in every case.
        again = step->pendingState == form_.state;
        step->pendingState = form_.state;
    }
    // A report of the state the step waits for already changes nothing new:
    // a flood of them writes a bounded log.
    if (again)
        dprintf_limited(s.peerKey(), D_ALWAYS, "ZV: Step %s: %s from Schedd\n", step_id_.c_str(),
                        Step::stateName(form_.state));
    else
        dprintfx(D_ALWAYS, "ZV: Step %s: %s from Schedd\n", step_id_.c_str(), Step::stateName(form_.state));
    // release gives up this function's reference along with the step, so step must not be used
    // afterwards. Without a daemon context nothing is released and the Ref drops it as usual.
    if (DaemonContext* c = daemon_context(*this)) c->pending_status_update(step.release(), u);
}
