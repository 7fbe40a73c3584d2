/*
 * Takes a schedd's report of new jobs and puts them on the daemon's new-jobs list, then
 * acknowledges it. Both requests run through receive_steps, which decodes the jobs, samples the
 * schedd's up flag and, for a recurring job, binds the steps to an occurrence before the
 * hand-over. With the API scheduler the same call also takes the jobs off the list and files them
 * under "Update Queues".
 */
#include "cm/handlers/NewJobs.h"

#include <vector>

#include "cm/machines/ReservationService.h"
#include "cm/records/ServiceSlot.h"


#include "cm/daemon/Scheduler.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/cmJob.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Thread.h"

namespace {
const char* const RECEIVE = "virtual void InboundScheddTransAction::receive_steps(bool)";
}  // namespace

JobNewCommand::~JobNewCommand() {
    if (DaemonContext* c = daemon_context(*this)) c->tap_dispatch();
}

void JobNewCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got JobNewCmd command from %s\n", schedd_->name().c_str());
    receive_steps(false);
}


void RecurringJobArrivedCommand::do_command() {
    dprintfx(D_REQUEST, "@@@ RecurringJobArrived machine %s\n", schedd_->name().c_str());
    dprintfx(D_FULLDEBUG, "Got RecurringJobArrivedInboundTransaction command from %s\n", schedd_->name().c_str());
    receive_steps(true);
}

void JobNewCommand::bind_occurrences(SimpleVector<cmJob*>& jobs) {
    // The answer is the last job's occurrence number (-1 for none).
    int number = -1;
    for (int i = 0; i < jobs.size(); ++i) {
        number = -1;
        cmJob* j = jobs[i];
        string occurrence;
        // The first step's reservation stands for the whole job; it is read here because the loop
        // below overwrites reservationId.
        Step* first = j->firstStep();
        string reservation = first ? first->reservationId : string();
        if (!service<ReservationService>().occurrence_of(reservation, occurrence, number)) {
            dprintfx(D_FULLDEBUG, "receive_steps: Can not find Reservation: %s for job %s \n", reservation.c_str(),
                     j->name().c_str());
            occurrence = string();
            number = -1;
        }
        UiList<Step>::cursor_t c = nullptr;
        for (Step* s = j->steps().list().next(c); s; s = j->steps().list().next(c)) {
            s->reservationId = occurrence;
            s->requestedResId = string();
        }
    }
    ZvStream& s = *stream;
    s.encode();
    if (!s.route(number)) dprintfx(D_FULLDEBUG, "receive_steps: Get error occurrence_id.\n");
}

void JobNewCommand::receive_steps(bool recurring) {
    DaemonContext* ctx = daemon_context(*this);
    cm* c = ctx ? &ctx->core() : nullptr;
    if (!c) {
        status = 0;
        return;
    }
    ZvStream& s = *stream;
    SimpleVector<cmJob*> jobs(0, 5);
    status = c->intake.receive_steps(s, jobs, recurring ? 171 : 7, machine_);
    // The report's references on its jobs: handed to the new-jobs list, or
    // given back when this request ends.
    std::vector<Ref<cmJob>> held;
    for (int i = 0; i < jobs.size(); ++i) held.push_back(Ref<cmJob>::adopt(jobs[i], RECEIVE));
    if (status != 1) {
        // Nothing of a report that was not read whole is kept.
        status = 0;
        return;
    }
    bool up;
    {
        dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", RECEIVE, schedd_->name().c_str());
        // The lock covers just the flag read and is let go before new_jobs_lock or "Update Queues"
        // is taken, so neither is nested in it here.
        WriteGuard g(schedd_->lock());
        dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", RECEIVE, schedd_->name().c_str());
        up = (schedd_->flags & cmMachine::schedd_up) != 0;
    }
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", RECEIVE, schedd_->name().c_str());
    if (up && recurring) bind_occurrences(jobs);
    if (up) {
        for (Ref<cmJob>& j : held) {
            WriteGuard g(c->dispatch.new_jobs_lock, RECEIVE);
            // release() gives the reference to the list and leaves the holder empty, so the end of
            // this function does not drop it a second time. The lock is taken per job, so a reader
            // of the list may see part of a report.
            c->dispatch.new_jobs_list.insert(j.release());
        }
    }
    if (c->scheduler && c->scheduler->kind() == Scheduler::API) {
        static const char* const me = "InboundScheddTransAction::receive_steps";
        UpdateQueuesLock uq(me);
        SimpleVector<cmJob*> filed(0, 5);
        c->take_new_jobs(filed);
        std::vector<Ref<cmJob>> taken;
        // The references that came off the list are adopted here and dropped at the end of this
        // block, after the filing and with "Update Queues" still held, since uq is destroyed last.
        for (int i = 0; i < filed.size(); ++i) taken.push_back(Ref<cmJob>::adopt(filed[i], RECEIVE));
        c->process_received_steps(filed);
    }
    s.encode();
    int ack = 1;
    if (s.route(ack)) s.endofrecord(TRUE);
    // With the schedd down nothing was released, so the holders still have their jobs and the
    // names can be read.
    if (!up)
        for (const Ref<cmJob>& j : held)
            dprintfx(D_FULLDEBUG, "receive_steps:Deleting cm job %s because schedd is down\n", j->name().c_str());
}
