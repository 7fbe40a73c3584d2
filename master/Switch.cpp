/*
 * Sends on/off switches from the master to the daemons running on its machine, and keeps the
 * master's own side of two of them: its printer for logging, and a remembered value for saved
 * logs. The enable methods queue a separate BinaryControlCommand for each running target through
 * withLocalDaemons, and its do_command sends the value and reads one int back. In the other
 * direction, a daemon's report of a failed save-log write can become a mail to the administrator.
 */
#include "master/Switch.h"

#include <atomic>

#include "master/Control.h"
#include "master/Master.h"
#include "master/MasterDriver.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/Element.h"

int BinaryControlCommand::set_thread_control() { return Thread::loseControl(); }

void BinaryControlCommand::do_command() {
    ZvStream& s = *stream;
    const string name = transaction_name(command());
    const bool on = value_ == 1;
    dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name.c_str(), on ? "on" : "off");
    s.encode();
    Element* e = Element::allocate_int(on ? 1 : 0);
    if (!s.route(e)) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name.c_str());
    status = s.endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name.c_str());
    // The receiver's answer: one int, its value unused.
    s.decode();
    int answer = 0;
    const int skipped = s.skiprecord();
    // The int is read only if skiprecord succeeded. The result replaces the status of the send, so
    // the command ends well only when the receiver has answered.
    const int read = skipped && s.route(answer);
    status = read;
    Element::free_decoded(e);
}

namespace {
// The last save-log switch and the configuration it was thrown under.
std::atomic<int> savelogs_generation{-1};
std::atomic<int> savelogs_value{0};

// The switches to the startd, the schedd, the central manager and the
// region manager, each that runs here.
void send_to_four(int number, int on, const LocalDaemons& d, OrderQueues& q) {
    // Every queue gets a command object of its own, because a command carries its own status and
    // retry count.
    if (d.runs[STARTD_INDEX]) q.startd(new BinaryControlCommand(number, on));
    if (d.runs[SCHEDD_INDEX]) q.schedd(new BinaryControlCommand(number, on));
    if (d.runs[CM_INDEX]) q.negotiator(new BinaryControlCommand(number, on));
    if (d.runs[REGMGR_INDEX]) q.region_manager(new BinaryControlCommand(number, on));
}
}  // namespace

bool save_logs_enabled() {
    ConfigRef c = ZvConfig::current();
    // A switch counts only under the configuration it was thrown in. Thrown off at generation 5,
    // it gives false while the generation is 5; at 6 the comparison fails and SAVELOGS decides
    // again.
    if (savelogs_generation.load() == c->generation()) return savelogs_value.load() != 0;
    return c->cluster().get_bool("SAVELOGS");
}

int Master::enableLogs(int on) {
    withLocalDaemons([on](const LocalDaemons& d, OrderQueues& q) { send_to_four(BinaryControlCommand::LOGS, on, d, q); });
    Ref<Printer> p = Ref<Printer>::adopt(Printer::getDefPrinter(), "Master::enableLogs");
    if (!p) return 1;
    const int previous = p->printEnabled();
    if (previous && on == 0) {
        // The notice goes out before printing is disabled, and the resuming one after it is
        // enabled; in the other order this printer would be off for both.
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->enablePrint(0);
    } else if (!previous && on != 0) {
        p->enablePrint(1);
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return previous;
}

void Master::enableSavelogs(int on) {
    withLocalDaemons(
        [on](const LocalDaemons& d, OrderQueues& q) { send_to_four(BinaryControlCommand::SAVELOGS, on, d, q); });
    if (!ZvConfig::loaded()) return;
    dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
    // The value is stored before the generation, so a save_logs_enabled() on another thread that
    // sees the new generation also sees the value belonging to it.
    savelogs_value = on ? 1 : 0;
    savelogs_generation = ZvConfig::current()->generation();
}

// Only the schedd is told, and only if it runs here; the master keeps no state for this switch.
void Master::enableAccounting(int on) {
    withLocalDaemons([on](const LocalDaemons& d, OrderQueues& q) {
        if (d.runs[SCHEDD_INDEX]) q.schedd(new BinaryControlCommand(BinaryControlCommand::ACCOUNTING, on));
    });
}

void Master::enableReservationAccounting(int on) {
    withLocalDaemons([on](const LocalDaemons& d, OrderQueues& q) {
        if (d.runs[SCHEDD_INDEX])
            q.schedd(new BinaryControlCommand(BinaryControlCommand::RESERVATION_ACCOUNTING, on));
    });
}

int DisableSavelogCommandIn::run(ZvStream& s, Machine* m, void* arg) {
    return master_run<DisableSavelogCommandIn>(s, m, arg);
}

void DisableSavelogCommandIn::do_command() {
    static const char* const me = "virtual void DisableSavelogCommandIn::do_command()";
    dprintfx(D_REQUEST, "@@@ DisableSavelog\n");
    Master* m = Master::theMaster;
    // Only a daemon of the cluster reports it.
    if (!stream->isDaemonUser()) {
        dprintfx(D_ALWAYS, "%s: DisableSavelog from %s refused: the sender is not a daemon of the cluster.\n", me,
                 stream->userName());
        status = 0;
        return;
    }
    // Reached only by accepted senders, so a refused report does not touch takeSavelogMail(). When
    // that gives false, no mail is sent.
    if (!m || !m->takeSavelogMail()) return;
    string subject, body;
    dprintfToBuf(subject, 0x82, 20, 32, "Zorvane Problem\n");
    dprintfToBuf(body, 0x82, 20, 63,
                 "%1$s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
                 "disabled.\n",
                 m->myName());
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", me);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", me);
    m->mail_to_admin(subject, body, 0);
}
