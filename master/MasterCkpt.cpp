#include "master/MasterCkpt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "master/Master.h"
#include "master/MasterDriver.h"
#include "master/MasterUserProcess.h"
#include "master/RunAsUser.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetSettings.h"

namespace {
// The checkpoint class (also in full debug).
constexpr uint64_t D_CKPT = 0x200 | D_FULLDEBUG;
const char* const kTool = "zv_kvyp-checkpoint";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }
int clamp_int(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < 0 ? 0 : static_cast<int>(v); }

// The addresses of this host, with the loopback ones.
bool local_address(const string& addr) {
    if (addr.empty() || addr.str().rfind("127.", 0) == 0 || addr == "::1" || addr == "local") return true;
    const string host = Master::theMaster ? Master::theMaster->localHost() : string();
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
    bool found = false;
    char text[INET6_ADDRSTRLEN];
    for (auto* a = res; a && !found; a = a->ai_next) {
        const void* p = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (inet_ntop(a->ai_family, p, text, sizeof text) && addr == text) found = true;
    }
    freeaddrinfo(res);
    return found;
}

string short_name(const string& h) {
    int dot = h.find('.');
    return dot > 0 ? h.substr(0, dot) : h;
}
}  // namespace

int QuarrexCkptParms::route(ZvStream& s) {
    return s.route(step_id) && s.route(requesting_machine) && s.route(order_code) && s.route(job_id) &&
           s.route(ckpt_dir) && s.route(limit_abort) && s.route(limit_name) && s.route(soft_limit) &&
           s.route(hard_limit) && s.route(owner);
}

string check_ckpt_job_id(const string& id) {
    if (id.empty()) return "empty";
    if (id.length() > 255) return "too long";
    if (id[0] == '-') return "begins with '-'";
    for (int i = 0; i < id.length(); i++) {
        char c = id[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == ':'))
            return "holds a character other than letters, digits, '.', '_', '-' and ':'";
    }
    return "";
}

string check_ckpt_dir(const string& dir) {
    if (dir.empty() || dir[0] != '/') return "not an absolute path";
    if (dir.length() > 4000) return "too long";
    for (int i = 0; i < dir.length(); i++)
        if (static_cast<unsigned char>(dir[i]) < 0x20 || dir[i] == 0x7f) return "holds a control character";
    const std::string d = dir.str() + "/";
    if (d.find("/../") != std::string::npos || d.find("/./") != std::string::npos) return "holds a . or .. part";
    return "";
}

int getQuarrexCkptTag(const string& dir) {
    struct stat s0, s1;
    bool has0 = stat((dir + "/ckpt_0").c_str(), &s0) == 0;
    bool has1 = stat((dir + "/ckpt_1").c_str(), &s1) == 0;
    // The last one written stays until the next one is good.
    if (has1 && (!has0 || s1.st_mtime >= s0.st_mtime)) return 1;
    return 0;
}

std::vector<string> ckpt_command_line(const string& tool, const QuarrexCkptParms& p) {
    string file = p.ckpt_dir + "/ckpt_" + (getQuarrexCkptTag(p.ckpt_dir) == 0 ? "1" : "0");
    std::vector<string> a = {tool, p.job_id, file};
    if (p.order_code != 0 && p.order_code != 1) a.push_back("-k");
    return a;
}

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* d)
    : OutboundTransAction(93, SOCKET_STREAM), data_(d) {
    data_->get_ref("CkptUpdateOutboundTransaction");
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() { data_->rel_ref("CkptUpdateOutboundTransaction"); }

int CkptUpdateOutboundTransaction::set_thread_control() { return Thread::loseControl(); }

void CkptUpdateOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    if (!s.route(*static_cast<Element*>(data_)) || !s.endofrecord(TRUE)) {
        status = 0;
        return;
    }
    s.decode();
    int ack = 0;
    status = s.skiprecord() && s.route(ack) && ack == 1 ? 1 : 0;
}

bool MasterCkptOrderInboundTransaction::local_startd(const ZvPeerIdentity& id, string& why) {
    if (id.method == ZV_AUTH_NONE) {
        why = "the sender is not authenticated";
        return false;
    }
    const string daemons = ZvConfig::current()->cluster().get_string("ZORV_USERID");
    UserInfo du;
    const bool known = lookup_user(daemons, du);
    if (id.uid != 0 && !(known && du.uid == id.uid)) {
        why = string::format("the sender (%s) is neither root nor %s", id.userName.c_str(), daemons.c_str());
        return false;
    }
    const string& where = id.peerAddress.empty() ? id.originAddress : id.peerAddress;
    if (!local_address(where)) {
        why = string::format("the sender is not on this machine (%s)", where.c_str());
        return false;
    }
    return true;
}

int MasterCkptOrderInboundTransaction::run(ZvStream& s, Machine* m, void* arg) {
    return master_run<MasterCkptOrderInboundTransaction>(s, m, arg);
}

void MasterCkptOrderInboundTransaction::send_update(CkptUpdateData* d) {
    Master* m = Master::theMaster;
    if (!m) return;
    auto* t = new CkptUpdateOutboundTransaction(d);
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(d->event), parms_.requesting_machine.c_str());
    Ref<MachineQueue> q = m->queueTo(MachineQueue::QUEUE_TCP, m->localHost().c_str(), NetSettings::get().startdPort);
    if (q) q->enqueue(t);
    else t->free_if_unheld();
}

void MasterCkptOrderInboundTransaction::do_command() {
    static const char* const me = "MasterCkptOrderInboundTransaction::do_command";
    ZvStream& s = *stream;
    dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
    dprintfx(D_REQUEST, "@@@ %s\n", "CkptOrder");
    Ref<CkptUpdateData> update(new CkptUpdateData, me);
    update->event = CkptUpdateData::CKPT_START;
    string reason;
    int line = 0;
    bool have_step = false, have_machine = false;
    s.decode();
    if (!parms_.route(s)) {
        reason = "Unable to receive CkptParms object.";
        line = __LINE__;
    } else {
        s.skiprecord();
        have_step = !parms_.step_id.empty();
        string why;
        if (!have_step) {
            reason = "Unable to receive job step id.";
            line = __LINE__;
        } else if (!local_startd(s.identity(), why)) {
            // Only this machine's startd orders checkpoints here.
            reason = string("Unable to receive requesting machine.") + " (" + why + ")";
            line = __LINE__;
        } else if (parms_.requesting_machine.empty() || !Master::theMaster ||
                   short_name(parms_.requesting_machine) != short_name(Master::theMaster->localHost())) {
            reason = "Unable to receive requesting machine.";
            line = __LINE__;
        } else if (parms_.job_id.empty()) {
            have_machine = true;
            reason = "Unable to receive Quarrex jobid.";
            line = __LINE__;
        } else {
            have_machine = true;
            string bad = check_ckpt_job_id(parms_.job_id);
            if (bad.empty() && parms_.order_code != 6) bad = check_ckpt_dir(parms_.ckpt_dir);
            UserInfo owner;
            const bool pw = parms_.order_code != 6 && lookup_user(parms_.owner, owner);
            if (!bad.empty()) {
                reason = string("The checkpoint order is not usable: ") + bad + ".";
                line = __LINE__;
            } else if (parms_.order_code != 6 && (!pw || owner.uid == 0)) {
                // Never as root, never as an unknown user.
                reason = string("The job's owner cannot run the checkpoint: ") +
                         (pw ? "root is refused." : "unknown user.");
                line = __LINE__;
            }
        }
    }
    if (reason.empty()) {
        dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s.\n", parms_.step_id.c_str(),
                 parms_.requesting_machine.c_str());
        if (parms_.order_code == 6) {
            MasterUserProcess* p = Master::theMaster->findUserProcess(1, parms_.step_id);
            if (p) {
                dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n",
                         parms_.step_id.c_str(), int(p->pid()));
                if (parms_.limit_abort) static_cast<MasterUserKvypCheckpointProcess*>(p)->limit_abort = true;
                p->signal(SIGINT);
                p->rel_ref("MasterCkptOrderInboundTransaction::do_command");
            }
            return;
        }
        start_time_ = now();
        update->stepId = parms_.step_id;
        update->startTime = clamp_int(start_time_);
        send_update(update.get());
        int n = get_ref("ckptProcessThread");
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", me, static_cast<void*>(this), n);
        int rc = Thread::start(Thread::default_attrs, &MasterCkptOrderInboundTransaction::ckptProcessThread, this, 1,
                               "MasterCkptOrderInboundTransaction::ckptProcessThread");
        if (rc < 0 && rc != Thread::QUEUED) {
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", me,
                     Thread::active_thread_count(), std::strerror(-rc));
            // The startd learns that no checkpoint follows.
            Ref<CkptUpdateData> fail(new CkptUpdateData, me);
            fail->event = CkptUpdateData::CKPT_START_FAIL;
            fail->stepId = parms_.step_id;
            fail->startTime = clamp_int(start_time_);
            fail->endTime = clamp_int(now());
            fail->returnCode = rc;
            fail->errorText = "Cannot start the checkpoint thread.\n";
            send_update(fail.get());
            rel_ref("ckptProcessThread");
        }
        return;
    }
    string text = string::format("%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", "
                                 "File: %4$s, Line: %5$d).\n",
                                 "Zorv_master", have_step ? parms_.step_id.c_str() : "<unknown>", reason.c_str(),
                                 "master/MasterCommands", line);
    status = 0;
    if (parms_.order_code == 6) return;
    if (have_step && have_machine) {
        update->event = CkptUpdateData::CKPT_START_FAIL;
        update->stepId = parms_.step_id;
        update->errorText += text;
        dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                 CkptUpdateData::eventName(update->event), parms_.requesting_machine.c_str(), text.c_str());
        send_update(update.get());
    } else {
        dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s", text.c_str());
    }
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* self) {
    auto* t = static_cast<MasterCkptOrderInboundTransaction*>(self);
    t->runCkptProcess();
    int n = t->rel_ref("ckptProcessThread");
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
             "MasterCkptOrderInboundTransaction::ckptProcessThread", self, n);
}

void MasterCkptOrderInboundTransaction::runCkptProcess() {
    static const char* const me = "MasterCkptOrderInboundTransaction::runCkptProcess";
    const string starter = ZvConfig::current()->cluster().get_string("STARTER");
    int slash = starter.rfind('/');
    const string tool = (slash >= 0 ? starter.substr(0, slash) : string(".")) + "/" + kTool;
    std::vector<string> argv = ckpt_command_line(tool, parms_);
    string shown;
    for (const string& a : argv) shown += (shown.empty() ? "" : " ") + a;
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", shown.c_str());

    Ref<CkptUpdateData> end(new CkptUpdateData, me);
    end->event = CkptUpdateData::CKPT_END;
    end->stepId = parms_.step_id;
    end->startTime = clamp_int(start_time_);
    UserInfo owner;
    if (!lookup_user(parms_.owner, owner) || owner.uid == 0) return;
    auto* p = new MasterUserKvypCheckpointProcess(owner.uid, owner.gid, owner.name, kTool, parms_.step_id);
    Ref<MasterUserProcess> proc(p, me);
    Master* m = Master::theMaster;
    // With the checkpoint debug class the tool logs into the log directory.
    const ZvCluster& k = ZvConfig::current()->cluster();
    const string kvyp_log = string("ZV_KVYP_LOG=") + k.get_string("LOG") + "/ckptlog.";
    const bool ckpt_debug = (k.get_debug("MASTER_DEBUG") & 0x200) != 0;
    RunResult r = run_as_user(
        p->uid(), p->gid(), p->user().c_str(), argv, -1, true,
        [&](pid_t pid) {
            p->set_pid(pid);
            if (m) m->addUserProcess(p);
        },
        ckpt_debug ? kvyp_log.c_str() : nullptr);
    p->set_pid(-1);
    if (m && r.started) m->removeUserProcess(p);
    end->endTime = clamp_int(now());
    if (!r.started) {
        end->returnCode = -r.error;
        end->errorText += string::format("%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                                         "Zorv_master", kTool, static_cast<long>(r.error), std::strerror(r.error));
    } else {
        const int st = r.status;
        dprintfx(D_CKPT, "CKPT: zv_kvyp-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n",
                 WIFEXITED(st) ? WEXITSTATUS(st) : 0, WIFSIGNALED(st) ? WTERMSIG(st) : 0, WCOREDUMP(st) ? 128 : 0);
        if (!WIFSIGNALED(st)) {
            const int code = WEXITSTATUS(st);
            if (code == 1 && p->limit_abort.load())
                end->errorText += string::format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                                                 "Zorv_master", parms_.limit_name.c_str(),
                                                 static_cast<long long>(parms_.soft_limit),
                                                 static_cast<long long>(parms_.hard_limit));
            else
                end->errorText += r.stderr_text;
            end->returnCode = code;
        } else {
            end->errorText += string::format(
                "%1$s: 2512-841 Checkpoint operation failed because the process initiating the checkpoint terminated "
                "abnormally (exit code = %2$d signal = %3$d).\n",
                "Zorv_master", 0, WTERMSIG(st));
            end->returnCode = -1;
        }
    }
    send_update(end.get());
}
