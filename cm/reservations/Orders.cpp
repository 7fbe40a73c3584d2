// The orders to the schedd that keeps a reservation's copy (change 124,
// remove 125, job bind 126) and the reservation mails.
#include "cm/reservations/Orders.h"

#include "cm/records/cmStep.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservations/Query.h"
#include "cm/reservations/Reservations.h"
#include "zvapi/core/Clamp.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/LocalMailer.h"
#include "zvapi/net/ZvStream.h"

#include <algorithm>
#include <ctime>

namespace {
// The acknowledgement: one int, then the rest of its record skipped.
bool read_ack(ZvStream& s, int& ack) {
    // Set before anything is read, so a caller that logs ack after a failed read prints -1 instead
    // of an uninitialised int.
    ack = -1;
    s.decode();
    // The && keeps the order: when skiprecord fails, route is not tried and ack stays -1. The
    // result tells only whether an int arrived; its value is left to the caller.
    return s.skiprecord() && s.route(ack);
}
}  // namespace

// The name is kept as a pointer, not copied, so it must outlive the order. The classes derived
// here pass string literals, which live as long as the program.
ReservationOrder::ReservationOrder(int command, const char* name)
    : OutboundTransAction(command, SOCKET_STREAM), name_(name) {
    route_code_hi = 3;
    route_code_lo = 2;
}

int ReservationOrder::set_thread_control() { return Thread::loseControl(); }

// Decides after a failed attempt whether the order goes out again: 1 to send again, 0 to stop.
// With max_attempts at 5, attempts() of 1 to 4 returns 1 and 5 returns 0. The limit is tested
// first, so the last failure is logged as giving up and not as another try.
int ReservationOrder::reInit() {
    if (attempts() >= max_attempts) {
        dprintfx(D_ALWAYS, "RES: %s: giving up after %d attempts.\n", name_, attempts());
        return 0;
    }
    dprintfx(D_RESERVATION, "RES: %s: attempt %d failed; sending again.\n", name_, attempts());
    return 1;
}

// The order runs later than it is made, so r_ holds a counted reference that keeps the record in
// being until the order itself goes. The string names the holder of that reference.
ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* r)
    : ReservationOrder(124, "ChangeReservationOutboundTransaction"),
      r_(r, "ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)") {}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() = default;

// Sends the whole record as one element, closes the record and waits for the acknowledgement. Each
// step leaves its result in status, and the first failure returns at once, so a later step cannot
// overwrite a 0 with a success.
void ChangeReservationOutboundTransaction::do_command() {
    // Without a stream or a record there is nothing to send; status 0 marks the attempt as failed
    // before either is dereferenced.
    if (!stream || !r_) {
        status = 0;
        return;
    }
    ZvStream& s = *stream;
    s.encode();
    // The record is copied under its read lock and sent without it (a
    // recurring reservation with its current occurrence).
    Reservation copy = reservation_wire_copy(*r_);
    dprintfx(D_RESERVATION, "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to Schedd.\n",
             copy.id.c_str());
    // The element is the local copy, so it must stay in scope until route has returned; a change
    // to the live record during the send does not reach the wire.
    Element* e = &copy;
    status = s.route(e);
    if (!status) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to Schedd.\n");
        return;
    }
    // The outgoing record is closed before read_ack turns the stream to decoding; the schedd
    // cannot answer a record it has not received whole.
    status = s.endofrecord(TRUE);
    if (!status) {
        dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
        return;
    }
    // Left without a value because read_ack sets it first on every path, including those that
    // fail.
    int ack;
    status = read_ack(s, ack);
    if (!status)
        dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
                 ack);
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(cmReservation* r)
    : ReservationOrder(125, "RemoveReservationOutboundTransaction"),
      r_(r, "RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)") {}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() = default;

// Sends only what a removal needs, in a fixed order: id, end time, type, count of pending
// occurrences, then their numbers. The receiver reads by position, so a field added, dropped or
// moved here must change there as well.
void RemoveReservationOutboundTransaction::do_command() {
    static const char* const fn = "virtual void RemoveReservationOutboundTransaction::do_command()";
    if (!stream || !r_) {
        status = 0;
        return;
    }
    ZvStream& s = *stream;
    s.encode();
    // One snapshot gives all the fields from the same moment, and no record lock is held while the
    // stream may block. It is taken when the order runs, so changes made to the record after
    // queueing are included.
    Reservation copy = r_->snapshot();
    dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", fn, copy.id.c_str());
    string id = copy.id;
    // The wire's end time is 32 bits: its low word.
    int end = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(copy.actual_end_time)));
    int type = copy.reservation_type;
    if (!(status = s.route(id))) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation_id to Schedd.\n", fn);
        return;
    }
    // An end time that does not fit is cut and not refused: 4294967297, which is 2^32 + 1, travels
    // as 1.
    if (!(status = s.route(end))) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the actual end time to Schedd.\n", fn);
        return;
    }
    if (!(status = s.route(type))) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation type to Schedd.\n", fn);
        return;
    }
    // The count goes ahead of the numbers so that the receiver knows how many to read. Pending
    // occurrences 2 and 5 travel as 2, 2, 5; an empty list travels as a single 0.
    int n = static_cast<int>(copy.HistoryPendingOccurrences.size());
    status = s.route(n);
    // The status test in the loop condition stops at the first number that fails, and also skips
    // the loop when the count itself could not be sent.
    for (int i = 0; status && i < n; i++) status = s.route(copy.HistoryPendingOccurrences[i]);
    if (!status) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n", fn);
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", fn);
        return;
    }
    int ack;
    status = read_ack(s, ack);
    if (!status) dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", fn);
}

// Unlike the other two orders this one holds no record: the step id, reservation id and method are
// copied into members here. What is sent is therefore the binding as it stood when the order was
// made, whatever happens to the step afterwards, and each new attempt sends the same values.
JobBindOutboundTransaction::JobBindOutboundTransaction(const string& step, const string& reservation, int method)
    : ReservationOrder(126, "JobBindOutboundTransaction"), step_(step), reservation_(reservation), method_(method) {}

// Sends step id, reservation id and binding method in that order, then waits for the
// acknowledgement. Only the stream has to be tested, as the data are the order's own members.
void JobBindOutboundTransaction::do_command() {
    if (!stream) {
        status = 0;
        return;
    }
    ZvStream& s = *stream;
    s.encode();
    dprintfx(D_RESERVATION, "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with reservation_id=%s.\n",
             step_.c_str(), reservation_.c_str());
    if (!(status = s.route(step_))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing stepid.\n");
        return;
    }
    if (!(status = s.route(reservation_))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing reservation_id.\n");
        return;
    }
    if (!(status = s.route(method_))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing step reservation_binding_method.\n");
        return;
    }
    if (!(status = s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n");
        return;
    }
    int ack;
    status = read_ack(s, ack);
    if (!status)
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n", ack);
}

// ---- the send functions

namespace {
// Hands an order to the host's queue for the named schedd. An order that cannot be queued is
// logged under the name in what and dropped; the repeats of reInit apply only to orders that were
// started.
void queue_order(Reservations& rs, const string& host, OutboundTransAction* order, const char* what) {
    // Holds the order for the length of the call, so callers can pass a new object directly and
    // keep no pointer of their own.
    Ref<OutboundTransAction> keep(order, "Reservations::queue_order");
    // A host that supplies no queue function is treated like one that refuses the order; the first
    // test also prevents a call through an empty function.
    if (!rs.host().queue_order || !rs.host().queue_order(host, order))
        dprintfx(D_ALWAYS, "RES: %s: schedd %s is not known; the order is not sent.\n", what, host.c_str());
}
}  // namespace

// Only the target host is read now. The record's contents are read when the order runs, so several
// changes in quick succession may each send the latest state.
void Reservations::sendReservationData(cmReservation* r) {
    if (!r) return;
    queue_order(*this, r->rec.schedd_host, new ChangeReservationOutboundTransaction(r), "sendReservationData");
}

void Reservations::sendReservationRemoveOrder(cmReservation* r) {
    if (!r) return;
    queue_order(*this, r->rec.schedd_host, new RemoveReservationOutboundTransaction(r), "sendReservationRemoveOrder");
}

// The target is the schedd of the step, not the one that keeps the reservation. A step without a
// schedd machine is passed over without a message.
void Reservations::sendJobBindInfo(cmStep* s) {
    if (!s) return;
    cmMachine* schedd = s->scheddMachine.get();
    if (!schedd) return;
    queue_order(*this, schedd->name(),
                new JobBindOutboundTransaction(s->id(), s->reservationId, s->reservationBinding), "sendJobBindInfo");
}

// ---- mails

namespace {
// Collects the valid administrators in their configured order, then the owner. Invalid names are
// left out, so the list can be empty and callers must test for that; an owner who is also an
// administrator appears twice.
std::vector<string> recipients(const Reservations& rs, const string& owner) {
    std::vector<string> to;
    for (const string& a : rs.settings().admins)
        if (LocalMailer::valid_recipient(a)) to.push_back(a);
    if (LocalMailer::valid_recipient(owner)) to.push_back(owner);
    return to;
}

// Turns a machine's availability code into its message. Code 0 is filtered out by
// setup_error_mail_body before it gets here, and a code outside 1 to 6 gives UNKNOWN. The texts
// are literals, so the caller frees nothing.
const char* availability_text(int code) {
    switch (code) {
    case 1: return "2544-802 This machine is not in the Central Manager's machine list.";
    case 2: return "2544-803 Startd is not running.";
    case 3: return "2544-804 One or more nonpreemptable steps are running.";
    case 4: return "2544-805 Startd is in flush state.";
    case 5: return "2544-806 Startd is in draining or drained state.";
    case 6: return "2544-807 Startd is in suspend state.";
    default: return "UNKNOWN";
    }
}
}  // namespace

// Builds the text from its arguments alone and sends nothing. The entries of availability run
// parallel to r.reserved_nodes: entry i is the code of machine i.
string setup_error_mail_body(const Reservation& r, const std::vector<int>& availability, const string& invading,
                             const string& torus) {
    char when[64] = "";
    time_t t = static_cast<time_t>(r.start_time);
    // ctime_r writes 26 bytes at most for a usual date and ends the text with a newline. That is
    // why the format below has no space or line break between the time and the word that follows
    // it.
    ctime_r(&t, when);
    // The head is cut at 2047 characters if the id and owner are very long. The machine lines go
    // to a string instead, so their number is not limited.
    char head[2048];
    snprintf(head, sizeof head,
             "%s: 2544-801\nReservation \"%s\" (owner=%s)\nis scheduled to start at %sand one or more reserved "
             "resources are not available for use.\n\nThe following machines are not available:\n\n",
             "Zorv_negotiator", r.id.c_str(), r.owner.c_str(), when);
    string body(head);
    for (size_t i = 0; i < availability.size(); i++) {
        // Zero means available. With codes 0 and 2 for machines a and b, only b gets a line, with
        // the text for code 2.
        if (availability[i] == 0) continue;
        char line[512];
        // More codes than machine names does not read past the names: the extra lines have an
        // empty name.
        snprintf(line, sizeof line, "   %s:\t%s\n", i < r.reserved_nodes.size() ? r.reserved_nodes[i].c_str() : "",
                 availability_text(availability[i]));
        body += line;
    }
    if (!torus.empty()) body += torus;
    if (!invading.empty()) {
        body += "2544-813 The following nonpreemptable steps are running:\n\n";
        body += invading;
    }
    return body;
}

// Mails the administrators and the owner from one snapshot, so subject, body and recipients agree
// with each other. The record must not be null.
void Reservations::setupErrorMail(cmReservation* r, const std::vector<int>& availability, const string& invading,
                                  const string& torus) {
    Reservation copy = r->snapshot();
    char subject[512];
    snprintf(subject, sizeof subject, "%s: 2544-800 Action Required for Reservation %s", "Zorv_negotiator",
             copy.id.c_str());
    string body = setup_error_mail_body(copy, availability, invading, torus);
    std::vector<string> to = recipients(*this, copy.owner);
    // With nobody to write to, or no mail function in the host, the mail is dropped without a
    // message.
    if (to.empty() || !host_.mail) return;
    if (host_.mail(to, string(subject), body) != 0)
        dprintfx(D_ALWAYS, "RES: the mail about reservation %s could not be sent.\n", copy.id.c_str());
}

// The new mode is taken from the record and the old one from arrived_mode, so the record's mode
// must already have been reset when this is called. Otherwise the mail would name the arrived mode
// twice.
void Reservations::modeResetMail(cmReservation* r, int arrived_mode) {
    Reservation copy = r->snapshot();
    char subject[512];
    snprintf(subject, sizeof subject, "%s: 2544-808 Mode Reset For Reservation %s", "Zorv_negotiator",
             copy.id.c_str());
    char body[2048];
    // The strings returned by reservation_mode are temporaries that live until the end of this
    // statement, which is long enough for snprintf to read them; their c_str pointers must not be
    // stored.
    snprintf(body, sizeof body,
             "2544-809 Reservation %s was received from the\nSchedd on %s in state %s\nwith mode %s after a Central "
             "Manager restart.\nThe reservation's mode has been set to %s.\nThe mode can be restored to its previous "
             "value using the zvchres command.\n",
             copy.id.c_str(), copy.schedd_host.c_str(), reservation_state(copy.state),
             reservation_mode(arrived_mode).c_str(), reservation_mode(copy.mode).c_str());
    std::vector<string> to = recipients(*this, copy.owner);
    if (to.empty() || !host_.mail) return;
    if (host_.mail(to, string(subject), string(body)) != 0)
        dprintfx(D_ALWAYS, "RES: the mail about reservation %s could not be sent.\n", copy.id.c_str());
}
