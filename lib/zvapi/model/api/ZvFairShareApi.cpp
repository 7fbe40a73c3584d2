#include "zvapi/model/api/ZvFairShareApi.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/policy/ZvFairShareParms.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"
#include "zvapi/net/ZvStream.h"

namespace {

constexpr int REQ_FAIRSHARE_ORDER = 155;

// A directory path in a form two spellings of one directory share: no "."
// parts, no doubled or trailing '/'. Empty for a path with "..".
std::string normal_dir(const std::string& dir) {
    std::filesystem::path p(dir);
    for (const auto& part : p)
        if (part == "..") return std::string();
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

string fair_share_dir() { return ZvConfig::current()->cluster().get_string("FAIR_SHARE_DIR"); }

int fail(ZvError** err, int rc, const string& text) {
    ZvError* e = new ZvError(text.c_str());
    if (err) *err = e;
    else delete e;
    return rc;
}

class FairShareOrderCommand : public ZvRequestCommand {
public:
    FairShareOrderCommand() : ZvRequestCommand(string("zv_fair_share"), REQ_FAIRSHARE_ORDER) {}
};

struct QueryFairShareOrder : OutboundTransAction {
    explicit QueryFairShareOrder(ZvQueryFairShare& q)
        : OutboundTransAction(ZvQueryFairShare::REQUEST_QUERY_FAIRSHARE, SOCKET_STREAM), query(q) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& st = *stream;
        st.encode();
        sent = query.encodeRequest(st) && st.endofrecord(TRUE);
        if (!sent) {
            status = 0;
            return;
        }
        st.decode();
        status = st.skiprecord() && query.readAnswer(st);
    }
    ZvQueryFairShare& query;
    bool sent = false;
};

template <class T>
T* heap_copy(const Vector<T>& v) {
    T* a = static_cast<T*>(std::calloc(static_cast<size_t>(v.size()) + 1, sizeof(T)));
    if (a)
        for (int i = 0; i < v.size(); ++i) a[i] = v[i];
    return a;
}

}  // namespace

string fair_share_save_name(time_t when) {
    struct tm tm;
    localtime_r(&when, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "fair_share.%Y%m%d.%H%M%S", &tm);
    return string(buf);
}

int zv_fair_share(int version, ZvError** err, ZV_FAIR_SHARE_PARM* parm) {
    if (err) *err = nullptr;
    if (version != ZV_API_VERSION) return fail(err, -1, "The request interface version is not supported.\n");
    if (!parm) return fail(err, -1, "No fair share request was given.\n");
    FairShareOrderCommand cmd;
    if (cmd.verifyConfig() != 0) return fail(err, -1, "The configuration could not be read.\n");

    const std::string dir = normal_dir(fair_share_dir().str());
    auto parms = Ref<ZvFairShareParms>::make("zv_fair_share", 0);
    string saved_path;
    if (parm->operation == ZV_FAIR_SHARE_PARM::SAVE) {
        if (!parm->savedir || !*parm->savedir) return fail(err, -43, "No directory was given to save fair share data in.\n");
        // The central manager writes only into its own directory.
        if (dir.empty() || normal_dir(parm->savedir) != dir)
            return fail(err, -43,
                        string::format("The central manager saves fair share data only in its directory %s "
                                       "(FAIR_SHARE_DIR), not in %s.\n",
                                       dir.empty() ? "(none)" : dir.c_str(), parm->savedir));
        parms->operation = ZvFairShareParms::SAVE;
        parms->savedir_given = 1;
        parms->savedir = parm->savedir;
        parms->file_name = fair_share_save_name(time(nullptr));
        parms->file_name_given = 1;
        saved_path = string(dir.c_str()) + "/" + parms->file_name;
    } else {
        parms->operation = ZvFairShareParms::RESET_OR_RESTORE;
        if (parm->savedfile) {
            std::filesystem::path p(parm->savedfile);
            std::string name = p.filename().string();
            bool ok = !name.empty() && name != "." && name != "..";
            if (ok && p.has_parent_path() && p.parent_path() != "")
                ok = !dir.empty() && normal_dir(p.parent_path().string()) == dir;
            if (!ok)
                return fail(err, -42,
                            string::format("The central manager restores fair share data only from files in its "
                                           "directory %s (FAIR_SHARE_DIR), not from %s.\n",
                                           dir.empty() ? "(none)" : dir.c_str(), parm->savedfile));
            parms->file_name = name.c_str();
            parms->file_name_given = 1;
        }
    }

    int rc = cmd.sendTransaction(parms.get(), ZV_CM, nullptr);
    if (rc == 0)
        return fail(err, -2,
                    string::format("The central manager %s cannot be reached.\n", ZvRequestCommand::centralManager().c_str()));
    int answer = cmd.answer();
    switch (answer) {
    case 0:
        if (parm->operation == ZV_FAIR_SHARE_PARM::SAVE)
            return fail(err, 0, string::format("Fair share data has been saved in the file %s.\n", saved_path.c_str()));
        return 0;
    case -6: return fail(err, -6, "The central manager could not receive the request.\n");
    case -38: return fail(err, -38, "A schedd that reported fair share data is down: the request cannot be processed.\n");
    case -39: return fail(err, -39, "The scheduler in use does not support fair share scheduling.\n");
    case -40: return fail(err, -40, "Fair share scheduling is not enabled.\n");
    case -41: return fail(err, -41, "Only a Zorvane administrator may save, restore or reset fair share data.\n");
    case -42: return fail(err, -42, string::format("The central manager cannot read the saved file %s.\n", parms->file_name.c_str()));
    case -43: return fail(err, -43, string::format("The central manager cannot write the file %s.\n", saved_path.c_str()));
    default: return fail(err, answer < 0 ? answer : -1, string::format("The central manager refused the request (%d).\n", answer));
    }
}

ZvQueryFairShare::ZvQueryFairShare() : parms_(new QueryParms(0), "ZvQueryFairShare::parms") {}

int ZvQueryFairShare::setRequest(int flags, char** names) {
    QueryParms& p = *parms_;
    if (flags == QueryParms::QUERY_ALL) {
        p.query_flags = QueryParms::QUERY_ALL;
        return 0;
    }
    if (flags != QueryParms::QUERY_USER && flags != QueryParms::QUERY_GROUP) return -1;
    if (!names || !*names) return -1;
    Vector<string>& list = flags == QueryParms::QUERY_USER ? p.userlist : p.grouplist;
    for (char** w = names; *w; ++w) list.insert(string(*w));
    p.query_flags = (p.query_flags & ~QueryParms::QUERY_ALL) | flags;
    return 0;
}

int ZvQueryFairShare::encodeRequest(ZvStream& s) { return s.route(static_cast<Element&>(*parms_)); }

int ZvQueryFairShare::readAnswer(ZvStream& s) {
    freeObjs();
    int n = 0;
    if (!s.route(n)) return 0;
    if (n < 0) {
        result_ = n;
        int ending = 0;
        s.route(ending);
        return 1;
    }
    if (n > MOST_ENTRIES) return 0;
    int now = 0;
    if (!s.route(now) || !s.route(total_shares_) || !s.route(interval_)) return 0;
    if (!names_.route(s) || !types_.route(s) || !allocated_.route(s) || !used_.route(s) || !jx_used_.route(s)) {
        freeObjs();
        return 0;
    }
    if (names_.size() != n || types_.size() != n || allocated_.size() != n || used_.size() != n || jx_used_.size() != n) {
        freeObjs();
        return 0;
    }
    int ending = 0;
    if (!s.route(ending)) {
        freeObjs();
        return 0;
    }
    current_time_ = now;
    answered_ = true;
    return 1;
}

int ZvQueryFairShare::getObjs(int, const char* host, int* count, int* err, int port) {
    freeObjs();
    if (count) *count = 0;
    auto give = [&](int e) {
        if (err) *err = e;
        return 0;
    };
    if (parms_->query_flags == 0) return give(ERR_BAD_REQUEST);
    string cm = host && *host ? string(host) : ZvRequestCommand::centralManager();
    if (cm.empty()) {
        zv_set_last_error(new ZvError("No central manager is configured.\n"));
        return give(ERR_NO_DAEMON);
    }
    if (parms_->user_name.empty()) {
        char buf[1024];
        struct passwd pw;
        char* b = buf;
        if (getpwuid_zv(getuid(), &pw, &b, sizeof buf) == 0) parms_->user_name = pw.pw_name;
    }
    if (port <= 0) port = ZvConfig::current()->cluster().get_int("NEGOTIATOR_STREAM_PORT");
    QueryFairShareOrder order(*this);
    int ok = ZvNetProcess::executeOrder(order, cm.c_str(), port);
    if (!order.sent) {
        zv_set_last_error(new ZvError(string::format("Cannot send the fair share query to %s port %d.\n", cm.c_str(), port).c_str()));
        return give(ERR_NO_DAEMON);
    }
    if (!ok) {
        freeObjs();
        zv_set_last_error(new ZvError(string::format("The fair share answer from %s could not be read.\n", cm.c_str()).c_str()));
        return give(ERR_BROKEN_ANSWER);
    }
    if (result_ < 0) return give(result_);
    if (err) *err = ERR_OK;
    if (count) *count = 1;
    return 1;
}

int ZvQueryFairShare::getData(int code, void* var) const {
    if (!answered_ || !var) return -1;
    switch (code) {
    case CURRENT_TIME: *static_cast<time_t*>(var) = static_cast<time_t>(current_time_); return 0;
    case TOTAL_SHARES: *static_cast<int*>(var) = total_shares_; return 0;
    case INTERVAL: *static_cast<int*>(var) = interval_; return 0;
    case COUNT: *static_cast<int*>(var) = names_.size(); return 0;
    case NAMES: {
        char** a = static_cast<char**>(std::calloc(static_cast<size_t>(names_.size()) + 1, sizeof(char*)));
        for (int i = 0; a && i < names_.size(); ++i) a[i] = strdupx(names_[i].c_str());
        *static_cast<char***>(var) = a;
        return a ? 0 : -1;
    }
    case TYPES: *static_cast<int**>(var) = heap_copy(types_); return 0;
    case ALLOCATED_SHARES: *static_cast<int**>(var) = heap_copy(allocated_); return 0;
    case USED_SHARES: *static_cast<int**>(var) = heap_copy(used_); return 0;
    case JX_USED_SHARES: *static_cast<int**>(var) = heap_copy(jx_used_); return 0;
    default: return -1;
    }
}

void ZvQueryFairShare::freeObjs() {
    answered_ = false;
    result_ = 0;
    current_time_ = 0;
    total_shares_ = interval_ = 0;
    names_.clear();
    types_.clear();
    allocated_.clear();
    used_.clear();
    jx_used_.clear();
}
