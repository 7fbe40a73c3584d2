/*
 * Takes in the usage tables schedds report, answers administrators' queries, and saves, resets or
 * restores the fair-share data. All of this works on the one table from
 * cmFairShareHashtable::global(). The two administrator requests test the rights, then the
 * scheduler kind, then whether fair share is on, before they act. A save writes the table to a
 * file, while a reset or restore queues one outbound order per schedd. A reset clears the global
 * table at once; a restore replaces it only after the first schedd has acknowledged its order.
 */
#include "cm/handlers/FairShareRequests.h"
#include "cm/records/SchedulerService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cm/records/FairShareServices.h"
#include "cm/records/FairShareTable.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Clamp.h"
#include "zvapi/core/Clock.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/LogLimiter.h"
#include "zvapi/core/Time.h"
#include "zvapi/model/policy/FairShare.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/policy/ZvFairShareParms.h"
#include "zvapi/net/NetCommon.h"

namespace {
// The route flag of the fair-share query's answer (request 154).
constexpr unsigned QUERY_FAIRSHARE_ANSWER_ROUTE = 0x3800009a;

const char* scheduler_name(int type) {
    // The query handler compares this name with BACKFILL, while the order handler compares the
    // number itself, so a renamed entry here would change what the query accepts.
    switch (type) {
    case SCHEDULER_HOLD_AND_DEFER: return "HOLD_AND_DEFER";
    case SCHEDULER_BACKFILL: return "BACKFILL";
    case SCHEDULER_API: return "API";
    default: return "UNKNOWN";
    }
}

// The table name of 153 and order 155, traced as a routed attribute.
int route_table_name(ZvStream& s, string& name, const char* where) {
    // The stream's direction decides what happens: after decode() the name is filled in, after
    // encode() it is sent. That lets the receiver of 153 and the sender of order 155 share this
    // function.
    int ok = s.route(name);
    if (ok)
        dprintfx(D_XACTION, "%s: Routed %s (%ld) in %s\n", net_program_name(), "table_name",
                 static_cast<long>(ZV_FairShareTableName), where);
    else
        dprintf_limited(s.peerKey(), D_CATALOG | D_ALWAYS | D_ERROR, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                        net_program_name(), specification_name(ZV_FairShareTableName),
                        static_cast<long>(ZV_FairShareTableName), where);
    return ok;
}
}  // namespace

// ---- 153

SendFairShareDataInboundTransaction::SendFairShareDataInboundTransaction(ZvStream& s, Machine* m)
    : InboundTransAction(s, m) {}

int SendFairShareDataInboundTransaction::send_ack(ZvStream& s, int ack) {
    // Turns the stream to sending here, because the caller leaves it decoding after a table was
    // read and has not set a direction at all when it refused the sender.
    s.encode();
    return s.route(ack) && s.endofrecord(TRUE);
}

SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() {
    // A table still held at the end is emptied and deleted here, also when only part of it
    // arrived. It is created only for an accepted sender, hence the test.
    if (received) {
        received->clear("SendFairShareDataInboundTransaction");
        delete received;
    }
}

void SendFairShareDataInboundTransaction::do_command() {
    static const char* const me = "SendFairShareDataInboundTransaction";
    FairShareServices& svc = FairShareServices::get();
    ZvStream& s = *stream;
    schedd_name = svc.requester_name(machine_);
    dprintfx(D_REQUEST | D_ALWAYS, "@@@ sendFairShareData machine %s\n", schedd_name.c_str());
    bool on = FairShare::isOn();
    // The schedd learns three things from this number: the interval when fair share is on, 0 when
    // it is off, and -1 when its data was refused or did not arrive whole.
    int ack = on ? FairShare::fair_share_interval() : 0;

    // Only a schedd of the cluster, authenticated as a daemon, reports usage.
    bool trusted = s.isDaemonUser() && svc.is_schedd_machine(schedd_name);
    if (!trusted) {
        dprintf_limited(s.peerKey(), D_ALWAYS,
                        "FAIRSHARE_WARNING: %s: Refused fair share data from %s (user %s): not a schedd machine of the "
                        "cluster authenticated as a daemon.\n",
                        me, schedd_name.empty() ? "an unknown machine" : schedd_name.c_str(), s.userName());
        // The table is left unread on the stream; the sender gets only the -1.
        ack = -1;
    } else {
        s.decode();
        string table_name;
        int ok = route_table_name(s, table_name, me);
        // Created before the result of the name is looked at, but filled only if the name arrived.
        // The prefix marks the local copy's name; the warnings below use the name as it was sent.
        received = new FairShareHashtable((string("CM::") + table_name).c_str());
        if (ok) ok = received->routeFastPath(s, me);
        if (!ok) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n",
                            me, table_name.c_str(), schedd_name.c_str());
            ack = -1;
        }
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", me, ack, schedd_name.c_str());
    // The acknowledgement goes out before the table is merged, so it says that the data arrived,
    // not that it was taken over. With fair share off the schedd gets 0 and the data is then
    // dropped with a warning.
    if (!send_ack(s, ack)) status = 0;
    // A table that did not arrive whole is dropped.
    if (ack == -1) return;
    if (on)
        cmFairShareHashtable::global().receiveNewData(schedd_name, received, me);
    else
        dprintf_limited(s.peerKey(), D_ALWAYS,
                        "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n",
                        me, received->name().c_str(), schedd_name.c_str());
}

// ---- the administrator requests

namespace {
// Logs the requester line of `who`; answers the administrator test.
bool check_administrator(ZvStream& s, const char* who, bool admin) {
    // The decision is made by the caller and only passes through, so that the log line and the
    // test fit into one condition. The identity is logged as method and uid, for example
    // munge:1000.
    const ZvPeerIdentity& id = s.identity();
    char sec[64];
    std::snprintf(sec, sizeof sec, "%s:%d",
                  id.method == ZV_AUTH_MUNGE      ? "munge"
                  : id.method == ZV_AUTH_PEERCRED ? "peercred"
                  : id.method == ZV_AUTH_LOCAL    ? "local"
                                                  : "none",
                  static_cast<int>(id.uid));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: requestor=%s, isZVadmin=%s, securityId=%s\n", who, s.userName(),
             admin ? "true" : "false", sec);
    return admin;
}

// The result of a request the base refused, with its one line.
int refusal(ZvStream& s, const char* who, UserRequestBase::Refusal why, const string& claimed,
            const char* unreadable) {
    // Only an unreadable request is told apart. Any other reason is logged as a user name that
    // does not match the peer and answered with the permission code.
    if (why == UserRequestBase::UNREADABLE) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "FAIRSHARE_WARNING: %s: API_CANT_TRANSMIT: %s\n", who, unreadable);
        return FS_API_CANT_TRANSMIT;
    }
    dprintf_limited(s.peerKey(), D_ALWAYS,
                    "FAIRSHARE_WARNING: %s: API_NO_PERMISSION: the request names user %s but comes from %s.\n", who,
                    claimed.c_str(), s.userName());
    return FS_API_NO_PERMISSION;
}

const char* const QUERY = "QueryFairShareCmd";
const char* const ORDER = "FairShareOrderCmd";
}  // namespace

// ---- 154

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(ZvStream& s, Machine* m)
    : UserRequest(s, m),
      current_time(static_cast<int64_t>(Clock::now())),
      fair_share_total_shares(FairShare::fair_share_total_shares()),
      fair_share_interval(FairShare::fair_share_interval()) {}

void QueryFairShareInboundTransaction::arrived() {
    dprintfx(D_FAIRSHARE | D_FULLDEBUG, "FAIRSHARE: Got QueryFairShareCmd from %s\n",
             FairShareServices::get().requester_name(machine_).c_str());
    dprintfx(D_REQUEST, "@@@ QueryFairShare\n");
}

int QueryFairShareInboundTransaction::refused(Refusal why) {
    return refusal(*stream, QUERY, why, claimed(), "Cannot receive the query parameters.");
}

int QueryFairShareInboundTransaction::serve(QueryParms& q) {
    ZvStream& s = *stream;
    // The parameters are copied into the transaction, and the vectors filled below are members
    // too, because answer() sends the result from there.
    query_flags = static_cast<int>(q.query_flags);
    users = q.userlist;
    groups = q.grouplist;
    if (!check_administrator(s, QUERY, administrator())) {
        dprintf_limited(s.peerKey(), D_ALWAYS,
                        "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Zorvane administrator.\n",
                        requester().c_str());
        return FS_API_NO_PERMISSION;
    }
    if (strcasecmp(scheduler_name(running_scheduler().kind()), "BACKFILL") != 0) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
        return FS_API_NOT_SUPPORTED;
    }
    if (!FairShare::isOn()) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
        return FS_API_NOT_ENABLED;
    }
    cmFairShareHashtable& t = cmFairShareHashtable::global();
    // This bit wins over the user and group bits, and the lists that came with the request are
    // then not used.
    if (query_flags & QueryParms::QUERY_ALL) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
        return t.getQueryData(entry_names, entry_types, allocated_shares, used_shares, used_jx_shares);
    }
    // Each list starts empty and is filled only when its own bit is set, so a list sent without
    // its bit has no effect.
    Vector<string> u, g;
    if (query_flags & QueryParms::QUERY_USER) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n", users.size());
        u = users;
    }
    if (query_flags & QueryParms::QUERY_GROUP) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n", groups.size());
        g = groups;
    }
    return t.getQueryData(u, g, entry_names, entry_types, allocated_shares, used_shares, used_jx_shares);
}

// The order of sending is the format the client reads: the count, the time, the two settings, the
// five lists, then the ending integer. A negative count is an error code and is followed by the
// ending integer alone. A count of 0 still sends everything, with empty lists.
bool QueryFairShareInboundTransaction::answer(ZvStream& s, int number_of_entries) {
    // The answer's route flag, cleared after the ending integer.
    s.setRouteFlag(QUERY_FAIRSHARE_ANSWER_ROUTE);
    // The destructor resets the flag on every return, including the early ones after a failed
    // route. In a return of send_ending_integer the call runs first, so the ending integer still
    // goes out under the flag.
    struct Clear {
        ZvStream& s;
        ~Clear() { s.setRouteFlag(0); }
    } clear{s};
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n", number_of_entries);
    if (!s.route(number_of_entries)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send number_of_entries\n");
        return false;
    }
    if (number_of_entries < 0) return send_ending_integer(s);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", number_of_entries);
    // The time is kept in 64 bits but travels as an int; a value beyond the int range is held at
    // its limit instead of wrapping round. The log line below formats the full value.
    int now = clamp32(current_time);
    if (!s.route(now)) {
        dprintf_limited(s.peerKey(), D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send current_time\n");
        return false;
    }
    char tbuf[NLS_TIME_BUFLEN];
    dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: current_time = %d(%s)\n", now,
             NLS_Time_r(tbuf, static_cast<time_t>(current_time)));
    using Q = QueryFairShareInboundTransaction;
    // An entry uses either field or send, and value says which: the one not used is null, so a
    // wrong value would call or read through a null pointer.
    struct Item {
        const char* name;
        int (*send)(Q*, ZvStream&);
        bool value;  // logs "= value" rather than "has been sent"
        int Q::*field;
    };
    // The order of the entries is the order on the wire, so a new item or a swap changes the
    // format for the client as well.
    const Item items[] = {
        {"fair_share_total_shares", nullptr, true, &Q::fair_share_total_shares},
        {"fair_share_interval", nullptr, true, &Q::fair_share_interval},
        {"entry_names", [](Q* q, ZvStream& st) { return q->entry_names.route(st); }, false, nullptr},
        {"entry_types", [](Q* q, ZvStream& st) { return q->entry_types.route(st); }, false, nullptr},
        {"allocated_shares", [](Q* q, ZvStream& st) { return q->allocated_shares.route(st); }, false, nullptr},
        {"used_shares", [](Q* q, ZvStream& st) { return q->used_shares.route(st); }, false, nullptr},
        {"used_jx_shares", [](Q* q, ZvStream& st) { return q->used_jx_shares.route(st); }, false, nullptr},
    };
    for (const Item& it : items) {
        int ok = it.value ? s.route(this->*it.field) : it.send(this, s);
        // The first failure ends the answer without the ending integer, since the client could no
        // longer tell where it stands in the record.
        if (!ok) {
            dprintf_limited(s.peerKey(), D_ALWAYS, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", it.name);
            return false;
        }
        if (it.value)
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s = %d\n", it.name, this->*it.field);
        else
            dprintfx(D_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: %s has been sent\n", it.name);
    }
    return send_ending_integer(s);
}

// ---- 155

FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() { FairShareServices::get().tap_negotiator(); }

void FairShareOrderInboundTransaction::arrived() {
    dprintf_limited(stream->peerKey(), D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    dprintfx(D_REQUEST, "@@@ FairShareOrder\n");
}

int FairShareOrderInboundTransaction::refused(Refusal why) {
    return refusal(*stream, ORDER, why, claimed(), "Cannot receive fair_share_request.");
}

int FairShareOrderInboundTransaction::serve(ZvFairShareParms& p) {
    ZvStream& s = *stream;
    if (!check_administrator(s, ORDER, administrator())) {
        dprintf_limited(s.peerKey(), D_ALWAYS,
                        "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Zorvane administrator.\n",
                        requester().c_str());
        return FS_API_NO_PERMISSION;
    }
    int type = running_scheduler().kind();
    if (type != SCHEDULER_BACKFILL) {
        dprintf_limited(s.peerKey(), D_ALWAYS,
                        "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not "
                        "support the %s scheduler.\n",
                        scheduler_name(type));
        return FS_API_NOT_SUPPORTED;
    }
    if (!FairShare::isOn()) {
        dprintf_limited(s.peerKey(), D_ALWAYS,
                        "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned "
                        "on.\n");
        return FS_API_NOT_ENABLED;
    }
    p.printData();
    if (p.operation == ZvFairShareParms::SAVE) return save(p);
    // A good result from here does not mean that the schedds have done anything yet: their orders
    // are only queued and are sent later.
    if (p.operation == ZvFairShareParms::RESET_OR_RESTORE) return reset_or_restore(p);
    return FS_API_OK;
}

// Confines a name from a request to the configured directory. A directory of /var/fs and the name
// week1 give /var/fs/week1; ../x is refused for its slash, and .. by its own test. A refusal
// returns an empty string and sets errno to EINVAL, which reset_or_restore logs as the reason.
string FairShareOrderInboundTransaction::save_path(const string& name) {
    string dir = ZvConfig::this_cluster->get_string("FAIR_SHARE_DIR");
    if (dir.empty() || name.empty() || name == "." || name == ".." || name.find('/') >= 0) {
        errno = EINVAL;
        return string();
    }
    return dir + "/" + name;
}

int FairShareOrderInboundTransaction::save(const ZvFairShareParms& p) {
    // The directory comes from the configuration. The request's savedir is only tested for being
    // given; its value is not used.
    string dir = ZvConfig::this_cluster->get_string("FAIR_SHARE_DIR");
    if (!p.savedir_given || dir.empty()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
        return FS_API_CANT_WRITE_FILE;
    }
    if (!p.file_name_given || p.file_name.empty()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
        return FS_API_CANT_WRITE_FILE;
    }
    string path = save_path(p.file_name);
    if (path.empty()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
                 p.file_name.c_str(), EINVAL);
        return FS_API_CANT_WRITE_FILE;
    }
    ::mkdir(dir.c_str(), 0700);
    // Written beside the file and renamed over it: a failed save leaves the
    // earlier file as it was, and only our own temporary is ever removed.
    std::string tmp = (dir + "/." + p.file_name + ".XXXXXX").str();
    // The X characters are replaced in place, so from here on tmp holds the real name that the
    // rename and the unlink need. The file is newly created and open to its owner only.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (!f) {
        // Kept before the clean-up, because close and unlink may overwrite errno.
        int err = errno;
        // A valid descriptor at this point means that fdopen failed. No stream owns the descriptor
        // then, so it is closed by hand and the empty file removed.
        if (fd >= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
        }
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
                 path.c_str(), err);
        return FS_API_CANT_WRITE_FILE;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n", path.c_str());
    // rc keeps the first error, and each later step runs its check without hiding an earlier one.
    int rc = cmFairShareHashtable::global().saveToFile(f);
    if (rc == 0 && ::fsync(::fileno(f)) != 0) rc = errno;
    // Called whatever rc is, since it also frees the stream and its descriptor. Buffered data may
    // be written only now, so its failure counts; EIO stands in if errno is 0, because rc must not
    // stay 0.
    if (std::fclose(f) != 0 && rc == 0) rc = errno ? errno : EIO;
    // Reached with no error so far, and last, so readers of the path see either the earlier file
    // or the complete new one. Both names lie in the same directory, which keeps the rename within
    // one file system.
    if (rc == 0 && std::rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) {
        ::unlink(tmp.c_str());
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
                 path.c_str(), rc);
        return FS_API_CANT_WRITE_FILE;
    }
    return FS_API_OK;
}

// Every branch sets code and falls through to the end instead of returning, because the machines
// collected in up have to be released there.
int FairShareOrderInboundTransaction::reset_or_restore(const ZvFairShareParms& p) {
    static const char* const me = "FairShareOrderInboundTransaction";
    FairShareServices& svc = FairShareServices::get();
    cmFairShareHashtable& table = cmFairShareHashtable::global();
    SimpleVector<cmMachine*> up;
    Vector<string> down;
    int ndown = table.checkSchedds(up, down);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", me, up.size(), ndown);
    int code = FS_API_OK;
    // One schedd that is down refuses the request for all of them, before the table is touched or
    // any order is queued.
    if (ndown > 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request can't be "
                 "processed.\n",
                 ndown);
        code = FS_API_SCHEDD_DOWN;
    } else if (up.size() == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request "
                 "can't be processed.\n");
    } else if (!p.file_name_given) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
        // For a reset the table is emptied here, without waiting for any schedd to answer; the
        // orders that follow carry no table.
        table.clear(me);
        for (int i = 0; i < up.size(); ++i) {
            string name = svc.machine_name(up[i]);
            svc.queue_order(up[i], new FairShareOrderOutboundTransaction(FairShare::RESET, nullptr, name));
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: RESET order has been sent to Schedd %s\n", me, name.c_str());
        }
    } else {
        string path = save_path(p.file_name);
        // With a refused name nothing is opened, and errno still holds the EINVAL from save_path
        // for the log. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic
        // link.
        int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
        if (!f) {
            int err = errno;
            // Set only when fdopen failed; otherwise the stream owns the descriptor and fclose
            // closes it.
            if (fd >= 0) ::close(fd);
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
                     path.empty() ? p.file_name.c_str() : path.c_str(), err);
            code = FS_API_CANT_READ_FILE;
        } else {
            dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", path.c_str());
            string tname = string("FairShareHashtableWithDataRestoredFrom") + path;
            FairShareHashtable* restored = cmFairShareHashtable::restoreFromFile(f, tname.c_str());
            std::fclose(f);
            if (!restored) {
                dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
                         path.c_str());
                code = FS_API_CANT_READ_FILE;
            } else {
                // The table is kept until the first schedd takes the saved
                // usage over (the order's acknowledgement clears and merges).
                for (int i = 0; i < up.size(); ++i) {
                    string name = svc.machine_name(up[i]);
                    // The saved usage goes to one schedd and the others are emptied, so that it is
                    // not counted once per schedd. With three up the orders are RESTORE, RESET,
                    // RESET.
                    int oc = i == 0 ? FairShare::RESTORE : FairShare::RESET;
                    // The first order takes ownership of restored and deletes it in its
                    // destructor. The loop runs at least once, as an empty up was handled above,
                    // so the table does not go without an owner.
                    svc.queue_order(up[i], new FairShareOrderOutboundTransaction(oc, i == 0 ? restored : nullptr, name));
                    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", me,
                             FairShare::order_name(oc), name.c_str());
                }
            }
        }
    }
    // Runs for every outcome, also when schedds were down, since checkSchedds may have filled up
    // in that case too.
    for (int i = 0; i < up.size(); ++i) svc.release_machine(up[i], me);
    return code;
}

// ---- order 155 to a schedd

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int code, FairShareHashtable* t, const string& schedd)
    : OutboundTransAction(FAIRSHARE_ORDER_REQUEST, SOCKET_STREAM), order_code(code), table(t), schedd_name(schedd) {}

FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() {
    // The order owns its table until it is destroyed, so the data is still there when a failed
    // sending is tried again. A RESET order has none.
    if (table) {
        table->clear("FairShareOrderOutboundTransaction");
        delete table;
    }
}

// Asks for another try until attempts() has reached 3.
int FairShareOrderOutboundTransaction::reInit() { return attempts() < 3; }

void FairShareOrderOutboundTransaction::do_command() {
    static const char* const me = "FairShareOrderOutboundTransaction";
    ZvStream& s = *stream;
    const char* oname = FairShare::order_name(order_code);
    s.encode();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", me, oname, schedd_name.c_str());
    // A local copy, since route takes a variable it could also write to, and order_code is needed
    // unchanged further down.
    int code = order_code;
    if (!s.route(code)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", me, oname,
                 schedd_name.c_str());
        status = 0;
        return;
    }
    if (order_code == FairShare::RESTORE) {
        // A RESTORE without a table must still have a name to log; the test below then fails it
        // before anything more is sent.
        string tname = table ? table->name() : string();
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", me, tname.c_str(), schedd_name.c_str());
        // The name goes before the contents, in the same order in which the receiver of 153 reads
        // a table. A failure sets status to 0 and returns before the end of record.
        if (!table || !route_table_name(s, tname, me) || !table->routeFastPath(s, nullptr)) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", me, tname.c_str(),
                     schedd_name.c_str());
            status = 0;
            return;
        }
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", me, schedd_name.c_str());
        status = 0;
        return;
    }
    // The same stream is turned round to read the schedd's answer, which is possible only after
    // the end of record has been sent.
    s.decode();
    int ack = -1;
    if (!s.skiprecord() || !s.route(ack)) {
        // Set again because a failed route may have changed it; a stray 0 would pass for an
        // acceptance below.
        ack = -1;
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", me, schedd_name.c_str());
        status = 0;
    }
    // Only 0 counts as accepted. With any other answer the global table keeps its present
    // contents.
    if (ack != 0) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order received by Schedd %s.\n", me, oname, schedd_name.c_str());
    if (order_code == FairShare::RESTORE) {
        cmFairShareHashtable& g = cmFairShareHashtable::global();
        dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n");
        // Clearing comes first, so the restored usage replaces the present data instead of being
        // added to it. It is entered under the name of the schedd that has just taken it.
        g.clear(me);
        g.receiveNewData(schedd_name, table, me);
    }
}
