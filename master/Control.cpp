#include "master/Control.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <vector>

#include "master/Master.h"
#include "master/MasterDriver.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/machine/Machine.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetSettings.h"

// ---- the senders

void send_drain_or_resume(int number, int destination, const LocalDaemons& d, OrderQueues& q) {
    if (d.no_daemons) return;
    auto order = [number]() -> OutboundTransAction* {
        if (number == ResumeCommand::NUMBER) return new ResumeCommand;
        return new DrainCommand;
    };
    if (destination == DEST_STARTD && d.runs[STARTD_INDEX]) q.startd(order());
    if (destination == DEST_SCHEDD && d.runs[SCHEDD_INDEX]) q.schedd(order());
}

void send_suspend(const LocalDaemons& d, OrderQueues& q) {
    if (d.runs[STARTD_INDEX]) q.startd(new SuspendCommand);
}

void send_flush(OrderQueues& q) { q.negotiator(new FlushCommand); }

void send_class_order(int number, CtlParms* p, const LocalDaemons& d, OrderQueues& q) {
    if (!p) return;
    Ref<CtlParms> hold(p, "send_class_order");
    if (p->classlist.size() == 0 || p->classlist[0].empty()) {
        if (number == 86)
            dprintfx(D_ALWAYS, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
        else
            dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n");
        return;
    }
    if (!d.runs[STARTD_INDEX]) return;
    if (number == 86) q.startd(new ResumeClassCommand(p));
    else q.startd(new DrainClassCommand(p));
}

void send_acct_event(CtlParms* p, const LocalDaemons& d, OrderQueues& q) {
    if (!p) return;
    Ref<CtlParms> hold(p, "send_acct_event");
    if (d.runs[STARTD_INDEX]) q.startd(new AcctEventCommand(p));
}

void send_dumplogs(const LocalDaemons& d, OrderQueues& q) {
    if (d.no_daemons) return;
    if (d.runs[CM_INDEX]) q.negotiator(new DumplogsCommand);
    if (d.runs[SCHEDD_INDEX]) q.schedd(new DumplogsCommand);
    if (d.runs[STARTD_INDEX]) q.startd(new DumplogsCommand);
    if (d.runs[REGMGR_INDEX]) q.region_manager(new DumplogsCommand);
    if (d.runs[RESMGR_INDEX]) q.resource_manager(new DumplogsCommand);
}

// ---- the orders

CtlParmsOrder::CtlParmsOrder(int number, CtlParms* p) : OutboundTransAction(number, SOCKET_STREAM), parms_(p) {
    if (parms_) parms_->get_ref("CtlParmsOrder");
}

CtlParmsOrder::~CtlParmsOrder() {
    if (parms_) parms_->rel_ref("CtlParmsOrder");
}

int CtlParmsOrder::set_thread_control() { return Thread::loseControl(); }

void CtlParmsOrder::do_command() {
    ZvStream& s = *stream;
    s.encode();
    Element* e = parms_;
    status = e && s.route(e) ? 1 : 0;
    if (status) s.endofrecord(TRUE);
}

// ---- the order table

namespace {
struct OrderRow {
    int code;
    const char* name;
};
const OrderRow kOrders[] = {
    {CtlParms::SHUTDOWN, "SHUTDOWN"},       {CtlParms::RECYCLE, "RECYCLE"},
    {CtlParms::RECONFIG, "RECONFIG"},       {CtlParms::DRAIN, "DRAIN"},
    {CtlParms::DRAINSTARTD, "DRAINSTARTD"}, {CtlParms::DRAINSCHEDD, "DRAINSCHEDD"},
    {CtlParms::DRAINCLASS, "DRAINCLASS"},   {CtlParms::FLUSH, "FLUSH"},
    {CtlParms::SUSPEND, "SUSPEND"},         {CtlParms::RESUME, "RESUME"},
    {CtlParms::RESUMESTARTD, "RESUMESTARTD"}, {CtlParms::RESUMESCHEDD, "RESUMESCHEDD"},
    {CtlParms::RESUMECLASS, "RESUMECLASS"}, {CtlParms::CAPTURE, "CAPTURE"},
    {CtlParms::DUMPLOGS, "DUMPLOGS"},
};
}  // namespace

const char* control_order_name(int code) {
    for (const OrderRow& r : kOrders)
        if (r.code == code) return r.name;
    return nullptr;
}

bool carry_out(int code, CtlParms* p, ControlActions& a) {
    switch (code) {
        case CtlParms::SHUTDOWN: a.shutdown(); return true;
        case CtlParms::RECYCLE: a.recycle(); return true;
        case CtlParms::RECONFIG: a.reconfig(); return true;
        // DRAIN drains the startd only, as DRAINSTARTD.
        case CtlParms::DRAIN:
        case CtlParms::DRAINSTARTD: a.drain(DEST_STARTD); return true;
        case CtlParms::DRAINSCHEDD: a.drain(DEST_SCHEDD); return true;
        case CtlParms::DRAINCLASS: a.drain_class(p); return true;
        case CtlParms::FLUSH: a.flush(); return true;
        case CtlParms::SUSPEND: a.suspend(); return true;
        case CtlParms::RESUME:
        case CtlParms::RESUMESTARTD: a.resume(DEST_STARTD); return true;
        case CtlParms::RESUMESCHEDD: a.resume(DEST_SCHEDD); return true;
        case CtlParms::RESUMECLASS: a.resume_class(p); return true;
        case CtlParms::CAPTURE: a.acct_event(p); return true;
        case CtlParms::DUMPLOGS: a.dumplogs(); return true;
        default: return false;
    }
}

bool control_administrator(const ZvPeerIdentity& id) {
    if (id.method == ZV_AUTH_NONE || id.userName.empty()) return false;
    ConfigRef c = ZvConfig::current();
    const string mech = c->cluster().get_string("SEC_ENABLEMENT");
    if (strcasecmp(mech.c_str(), "HOLVANT") == 0) {
        // The security services' administrator group, as a group of this
        // machine that the authenticated user belongs to.
        const string group = c->cluster().get_string("SEC_ADMIN_GROUP");
        struct group* g = group.empty() ? nullptr : getgrnam(group.c_str());
        struct passwd* pw = getpwnam(id.userName.c_str());
        if (!g || !pw) return false;
        if (pw->pw_gid == g->gr_gid) return true;
        int n = 64;
        std::vector<gid_t> groups(static_cast<size_t>(n));
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<size_t>(n));
            if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
        }
        for (int i = 0; i < n; i++)
            if (groups[static_cast<size_t>(i)] == g->gr_gid) return true;
        return false;
    }
    return NetSettings::isAdministrator(id.userName);
}

// ---- the handler

namespace {
class MasterActions : public ControlActions {
public:
    void shutdown() override {
        if (Master* m = Master::theMaster) m->sigShutdown();
    }
    void recycle() override {
        if (Master* m = Master::theMaster) m->restart_master();
    }
    void reconfig() override {
        // As SIGHUP: the reconfiguration trades the configuration lock held
        // for reading for the writer's.
        if (Master* m = Master::theMaster) {
            ReadGuard g(m->configLock(), "ControlCommand RECONFIG");
            m->reconfigCmd();
        }
    }
    void drain(int destination) override {
        if (Master* m = Master::theMaster) m->sendDrainCommand(destination);
    }
    void resume(int destination) override {
        if (Master* m = Master::theMaster) m->sendResumeCommand(destination);
    }
    void drain_class(CtlParms* p) override {
        if (Master* m = Master::theMaster) m->sendDrainClassCommand(DEST_STARTD, p);
    }
    void resume_class(CtlParms* p) override {
        if (Master* m = Master::theMaster) m->sendResumeClassCommand(DEST_STARTD, p);
    }
    void flush() override {
        if (Master* m = Master::theMaster) m->sendFlushCommand();
    }
    void suspend() override {
        if (Master* m = Master::theMaster) m->sendSuspendCommand();
    }
    void acct_event(CtlParms* p) override {
        if (Master* m = Master::theMaster) m->sendAcctEventCommand(p);
    }
    void dumplogs() override {
        if (Master* m = Master::theMaster) m->sendDumplogsCommand();
    }
};
}  // namespace

ControlActions& ControlCommand::master_actions() {
    static MasterActions a;
    return a;
}

int ControlCommand::run(ZvStream& s, Machine* m, void* arg) { return master_run<ControlCommand>(s, m, arg); }

void ControlCommand::do_command() {
    ZvStream& s = *stream;
    Ref<CtlParms> p(new CtlParms(0), "ControlCommand::do_command");
    dprintfx(D_REQUEST, "@@@ Control\n");
    s.decode();
    Element* e = p.get();
    status = Element::route_decode(s, e);
    if (!status) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        return;
    }
    dprintfx(D_FULLDEBUG, "Received Control command \n");
    // The authenticated identity decides; the name in the parameters is
    // only shown.
    const ZvPeerIdentity& id = s.identity();
    const bool admin = control_administrator(id);
    if (!admin) {
        dprintfx(D_ALWAYS, "Only the Zorvane administrator is permitted to issue control commands.\n");
        if (!p->user_name.empty() && p->user_name != id.userName)
            dprintfx(D_ALWAYS, "Control: the request names user \"%s\"; the sender is \"%s\".\n",
                     p->user_name.c_str(), id.userName.c_str());
    }
    s.encode();
    int answer = admin ? 0 : -1;
    status = s.route(answer);
    if (status) status = s.endofrecord(TRUE);
    if (!admin) return;
    // Carried out whether or not the answer got through.
    const string host = machine_ ? machine_->name() : (id.peerAddress.empty() ? string("local") : id.peerAddress);
    const int uid = static_cast<int>(id.uid);
    if (const char* name = control_order_name(p->order)) {
        dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", name, id.userName.c_str(),
                 uid, host.c_str());
        auto* a = static_cast<ControlActions*>(arg);
        carry_out(p->order, p.get(), a ? *a : master_actions());
    } else {
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n", id.userName.c_str(), uid,
                 host.c_str());
    }
}

// ---- the master's senders

namespace {
class MasterQueues : public OrderQueues {
public:
    explicit MasterQueues(Master& m) : m_(m) {}
    int startd(OutboundTransAction* t) override { return local(t, NetSettings::get().startdPort); }
    int schedd(OutboundTransAction* t) override { return local(t, NetSettings::get().scheddPort); }
    int negotiator(OutboundTransAction* t) override { return m_.queueNegotiator(t); }
    int region_manager(OutboundTransAction* t) override { return m_.queueRegionalManager(t); }
    int resource_manager(OutboundTransAction* t) override { return m_.queueResourceManager(t); }

private:
    int local(OutboundTransAction* t, int port) {
        Ref<MachineQueue> q = m_.queueTo(MachineQueue::QUEUE_TCP, m_.localHost().c_str(), port);
        if (!q) {
            t->free_if_unheld();
            return 0;
        }
        return q->enqueue(t);
    }
    Master& m_;
};
}  // namespace

void Master::withLocalDaemons(const std::function<void(const LocalDaemons&, OrderQueues&)>& fn) {
    MasterQueues q(*this);
    ReadGuard g(daemon_list_lock, "Master::withLocalDaemons", "daemon_list_lock");
    LocalDaemons d;
    for (int i = 0; i < DAEMON_SLOTS; i++) d.runs[i] = daemons[static_cast<size_t>(i)] != nullptr;
    d.no_daemons = no_daemons;
    fn(d, q);
}

void Master::sendDrainCommand(int destination) {
    if (no_daemons) return;
    withLocalDaemons([&](const LocalDaemons& d, OrderQueues& q) { send_drain_or_resume(45, destination, d, q); });
}

void Master::sendResumeCommand(int destination) {
    if (no_daemons) return;
    withLocalDaemons([&](const LocalDaemons& d, OrderQueues& q) {
        send_drain_or_resume(ResumeCommand::NUMBER, destination, d, q);
    });
}

void Master::sendSuspendCommand() {
    withLocalDaemons([](const LocalDaemons& d, OrderQueues& q) { send_suspend(d, q); });
}

void Master::sendFlushCommand() {
    withLocalDaemons([](const LocalDaemons&, OrderQueues& q) { send_flush(q); });
}

void Master::sendDrainClassCommand(int, CtlParms* p) {
    withLocalDaemons([p](const LocalDaemons& d, OrderQueues& q) { send_class_order(85, p, d, q); });
}

void Master::sendResumeClassCommand(int, CtlParms* p) {
    withLocalDaemons([p](const LocalDaemons& d, OrderQueues& q) { send_class_order(86, p, d, q); });
}

void Master::sendAcctEventCommand(CtlParms* p) {
    withLocalDaemons([p](const LocalDaemons& d, OrderQueues& q) { send_acct_event(p, d, q); });
}

void Master::sendDumplogsCommand() {
    static const char* const me = "void Master::sendDumplogsCommand()";
    if (no_daemons) return;
    if (Printer* pr = Printer::defPrinter()) {
        int rc = pr->dumpLogsToFile();
        if (rc == -3) dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", me);
        else if (rc == -4) dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", me);
        else if (rc != 0) dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", me);
    }
    withLocalDaemons([](const LocalDaemons& d, OrderQueues& q) { send_dumplogs(d, q); });
}
