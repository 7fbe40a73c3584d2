#include "zvapi/model/api/ZvModify.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvapi/model/policy/ModifyParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/Element.h"
#include "zvapi/net/NetSettings.h"
#include "zvapi/net/TransAction.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// 35 out; the answer: 0, or -1 and the lists of codes, names and messages.
class ModifyRequest : public OutboundTransAction {
public:
    explicit ModifyRequest(Element* e) : OutboundTransAction(35, SOCKET_STREAM), element_(e) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        status = s.route(element_) && s.endofrecord(TRUE) ? 1 : 0;
        if (!status) return;
        s.decode();
        int a = 0;
        status = s.skiprecord() && s.route(a) ? 1 : 0;
        if (!status) return;
        answered = true;
        answer = a;
        if (a == 0) return;
        s.skiprecord();
        for (int list = 0; list < 3; ++list) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) break;
            if (list == 0) e->to_vector(acks);
            else if (list == 1) e->to_vector(names);
            else e->to_vector(messages);
            Element::free_decoded(e);
        }
    }
    bool answered = false;
    int answer = 0;
    std::vector<int> acks;
    std::vector<string> names, messages;

private:
    Element* element_;
};

// 84 out, one int back.
class StartRequest : public OutboundTransAction {
public:
    explicit StartRequest(Element* e) : OutboundTransAction(84, SOCKET_STREAM), element_(e) {}
    int set_thread_control() override { return 0; }
    void do_command() override {
        ZvStream& s = *stream;
        s.encode();
        status = s.route(element_) && s.endofrecord(TRUE) ? 1 : 0;
        if (!status) return;
        s.decode();
        int a = 0;
        status = s.skiprecord() && s.route(a) ? 1 : 0;
        if (status) {
            answered = true;
            answer = a;
        }
    }
    bool answered = false;
    int answer = 0;

private:
    Element* element_;
};

string invoking_user() {
    std::vector<char> buf(1024);
    char* b = buf.data();
    struct passwd pw;
    return getpwuid_zv(getuid(), &pw, &b, buf.size()) == 0 ? string(pw.pw_name) : string();
}

// "[[HH:]MM:]SS" in seconds; -1 when it is not that.
int64_t clock_seconds(const std::string& t) {
    if (t.empty()) return -1;
    int64_t total = 0;
    int parts = 0;
    size_t i = 0;
    while (i <= t.size()) {
        size_t j = t.find(':', i);
        if (j == std::string::npos) j = t.size();
        std::string p = t.substr(i, j - i);
        if (p.empty() || p.size() > 12) return -1;
        for (char c : p)
            if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        total = total * 60 + std::strtoll(p.c_str(), nullptr, 10);
        if (++parts > 3) return -1;
        i = j + 1;
    }
    return total;
}

// Seconds since 1970, or "MM/DD/YYYY HH:MM[:SS]"; -1 when neither.
int64_t start_date(const std::string& t) {
    bool digits = !t.empty();
    for (char c : t)
        if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    if (digits) return t.size() <= 10 ? std::strtoll(t.c_str(), nullptr, 10) : -1;
    struct tm tm = {};
    const char* end = strptime(t.c_str(), "%m/%d/%Y %H:%M:%S", &tm);
    if (!end || *end) {
        tm = {};
        end = strptime(t.c_str(), "%m/%d/%Y %H:%M", &tm);
    }
    if (!end || *end) return -1;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

const char* refusal_text(int code) {
    switch (code) {
    case -12: return "The job step is not in an idle-like state.";
    case -13: return "Only a Zorvane administrator may make this modification.";
    case -14: return "Only the owner of the job step or a Zorvane administrator may modify it.";
    case -15: return "The job step does not exist.";
    case -16: return "The job step is neither running nor waiting.";
    case -17: return "The class is not valid for the owner of the job.";
    case -18: return "The class is not valid for the group of the job step.";
    case -19: return "The longer wall clock limit would overlap a reservation.";
    case -20: return "The job step is in a terminating state.";
    case -21: return "The job step cannot be made non-preemptable.";
    case -22: return "The Nimbrel shape is not valid.";
    case -23: return "The job step does not require Nimbrel resources.";
    case -24: return "The Nimbrel size must be greater than zero.";
    case -25: return "The Nimbrel connection or partition type is not valid.";
    case -26: return "The Nimbrel partition name is empty.";
    case -27: return "The attribute cannot be modified while a Nimbrel partition is requested.";
    case -28: return "The resource modification is not valid.";
    case -30: return "The cluster option cannot be modified.";
    case -31: return "The attribute cannot be modified for a scale-across job step.";
    case -32: return "A scale-across top dog cannot be modified.";
    case -33: return "A job step cannot be moved from or to the class data_stage.";
    case -34: return "The job step cannot be made preemptable.";
    case -35: return "The new wall clock limit must be greater than the current one.";
    case -36: return "The account number is not valid for the owner of the job.";
    case -37: return "The consumable resource cannot be modified for this job step without affinity.";
    default: return "The central manager refused the modification.";
    }
}

}  // namespace

int zv_modify(int version, ZvError** err, ZV_MODIFY_PARM** parms, char** steps) {
    if (err) *err = nullptr;
    auto fail = [&](int rc, const string& text) {
        auto* e = new ZvError((text + "\n").c_str());
        if (err) *err = e;
        else delete e;
        return rc;
    };
    if (version != ZV_API_VERSION) return fail(-1, "The request interface version is not supported.");
    if (!parms || !parms[0] || !parms[0]->data) return fail(-3, "No modification was given.");
    if (!steps || !steps[0]) return fail(-3, "No job step was given.");
    if (!ZvNetProcess::theConfig) return fail(-1, "The configuration could not be read.");
    register_policy_specifications();
    const ZV_MODIFY_PARM& r = *parms[0];
    auto p = Ref<ZvModifyParms>::make("zv_modify", 0);
    p->type_words.push_back(r.type);
    switch (r.type) {
    case 1: case 3: case 6: case 7: case 8: case 10: case 12: case 18:
        p->add_int(*static_cast<int*>(r.data));
        break;
    case 2: p->add_int64(*static_cast<int64_t*>(r.data)); break;
    case 20: {
        int64_t t = start_date(static_cast<const char*>(r.data));
        if (t < 0 || t > 0x7fffffff)
            return fail(-3, string::format("\"%s\" is not a valid start date.", static_cast<const char*>(r.data)));
        p->add_int(static_cast<int>(t));
        break;
    }
    case 21: {
        std::string t = static_cast<const char*>(r.data);
        size_t comma = t.find(',');
        int64_t hard = clock_seconds(t.substr(0, comma));
        int64_t soft = comma == std::string::npos ? hard : clock_seconds(t.substr(comma + 1));
        if (hard <= 0 || soft <= 0 || soft > hard)
            return fail(-3, string::format("\"%s\" is not a valid wall clock limit.", t.c_str()));
        p->add_int64(hard);
        p->add_int64(soft);
        break;
    }
    default:
        if (r.type < 1 || r.type > 21) return fail(-3, "The modification type is not valid.");
        p->add_string(string(static_cast<const char*>(r.data)));
        break;
    }
    p->steplist.insert(string(steps[0]));
    p->user_name = invoking_user();

    string cm = ZvRequestCommand::centralManager();
    if (cm.empty()) return fail(-2, "No central manager is configured.");
    auto* t = new ModifyRequest(p.get());
    t->get_ref("zv_modify");
    int ok = ZvNetProcess::executeOrder(*t, cm.c_str(), NetSettings::get().negotiatorPort);
    int rc = 0;
    string text;
    if (!ok || !t->answered) {
        rc = -2;
        text = string::format("The central manager %s cannot be reached.", cm.c_str());
    } else if (t->answer != 0) {
        rc = t->acks.empty() ? -1 : t->acks[0];
        for (const string& m : t->messages) {
            if (!text.empty()) text += "\n";
            text += m;
        }
        if (text.empty()) text = refusal_text(rc);
    }
    t->rel_ref("zv_modify");
    return rc == 0 ? 0 : fail(rc, text);
}

int zv_start_step(ZvStartParms* parms) {
    if (!parms || !ZvNetProcess::theConfig) return 1;
    register_policy_specifications();
    if (parms->user_name.empty()) parms->user_name = invoking_user();
    string cm = ZvRequestCommand::centralManager();
    if (cm.empty()) return 1;
    auto* t = new StartRequest(parms);
    t->get_ref("zv_start_step");
    int ok = ZvNetProcess::executeOrder(*t, cm.c_str(), NetSettings::get().negotiatorPort);
    int rc = ok && t->answered ? t->answer : 1;
    t->rel_ref("zv_start_step");
    return rc;
}
