// One pass of zvclass: the query, the standard table or the long listing,
// and the texts of its values.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commands/lib/CmFile.h"
#include "commands/lib/CmdMessages.h"
#include "commands/zvclass/Zvclass.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/config/ZvStanza.h"
#include "zvapi/core/Catalog.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ApiCommand.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvQueryClasses.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// One row of the standard table.
struct CLASS_STD_RECORD {
    char* name;
    int64_t job_cpu;
    int64_t proc_cpu;
    int free_slots;
    int max_slots;
    char* comment;
    char* restart;
};

char* dup(const string& s) {
    char* p = strdup(s.c_str());
    if (!p) OutOfMemory();
    return p;
}

const char* header(int entry) {
    const DISPLAY_RECORD& r = dispRecs[entry];
    return zv_catgets(catd, r.set, r.number, r.header);
}

// One header line over entries first .. first + 5 (left-justified at the
// two ends, right in between).
void header_line(int first) {
    string line;
    for (int i = 0; i < 6; ++i) {
        DISPLAY_RECORD* r = &dispRecs[first + i];
        const char* text = header(first + i);
        resize_disp_rec(r, text);
        string cell;
        print_with_width(cell, r, text, (i == 0 || i == 5) ? 0 : 1);
        if (i) line += " ";
        line += cell;
    }
    dprintfx(0x83, 7, 11, "%1$s\n", line.c_str());
}

void separator_line() {
    const char* piece = zv_catgets(catd, 7, 75, "-");
    string line;
    for (int i = 0; i < 6; ++i) {
        string cell;
        print_separator(cell, &dispRecs[i], piece);
        if (i) line += " ";
        line += cell;
    }
    dprintfx(0x83, 7, 11, "%1$s\n", line.c_str());
}

string cpu_text(int64_t v) {
    if (v < 0) return string("undefined");
    if (v >= INT_MAX) return string("unlimited");
    return AbbreviatedTimeFormat(v);
}

string slot_text(int v) {
    if (v < 0) return string("0");
    if (!W_option && v > 9999) return string("9999+");
    return string::format("%d", v);
}

// A null-terminated array over the texts of a vector, for strings_to_string.
const char* join(const std::vector<string>& v) {
    std::vector<char*> p;
    for (const string& s : v) p.push_back(const_cast<char*>(s.c_str()));
    p.push_back(nullptr);
    return strings_to_string(v.empty() ? nullptr : p.data());
}

string resource_text(const std::vector<ZvClassResource>& rs) {
    string out;
    for (const ZvClassResource& r : rs) {
        out += r.name;
        out += "(";
        const char* n = r.name.c_str();
        if (!strcasecmp(n, "ConsumableMemory") || !strcasecmp(n, "ConsumableVirtualMemory") ||
            !strcasecmp(n, "ConsumableLargePageMemory"))
            out += AbbreviatedByteFormat3(r.amount);
        else
            out += string::format("%lld", static_cast<long long>(r.amount));
        out += ") ";
    }
    return out;
}

const char* yes_no(int v) { return v ? "True" : "False"; }

// The active central manager of the local cluster: the master's name file,
// else the first configured one.
string local_central_manager() {
    string dir = ApiCommand::logDir();
    if (char* n = ReadCmRec(dir.c_str())) {
        string s(n);
        free(n);
        return s;
    }
    return ApiCommand::firstCentralManager();
}

}  // namespace

string ZvclassCentralManager() {
    const char* env = getenv("ZV_CLUSTER_LIST");
    const ZvConfig* cfg = ZvNetProcess::theConfig.get();
    if (!env || !*env || !cfg) return local_central_manager();
    const ZvStanza* local = cfg->multicluster() ? cfg->local_cluster() : nullptr;
    if (local && local->name() == env) return local_central_manager();
    // Another cluster: it takes requests on its first inbound host.
    for (const ZvStanza* s : cfg->stanzas(STANZA_CLUSTER))
        if (s->name() == env) {
            const std::vector<string>& in = s->get_list("inbound_hosts");
            return in.empty() ? string() : in.front();
        }
    return string();
}

void init_default_disp_recs() {
    set_disp_rec(&dispRecs[0], "Name", 7, 64, 15);
    set_disp_rec(&dispRecs[1], "MaxJobCPU", 7, 65, 14);
    set_disp_rec(&dispRecs[2], "MaxProcCPU", 7, 67, 14);
    set_disp_rec(&dispRecs[3], "Free", 7, 69, 5);
    set_disp_rec(&dispRecs[4], "Max", 7, 71, 5);
    set_disp_rec(&dispRecs[5], "Description", 7, 73, -21);
    set_disp_rec(&dispRecs[7], " ", 7, 74, 15);
    set_disp_rec(&dispRecs[8], "d+hh:mm:ss", 7, 66, 14);
    set_disp_rec(&dispRecs[9], "d+hh:mm:ss", 7, 68, 14);
    set_disp_rec(&dispRecs[10], "Slots", 7, 70, 5);
    set_disp_rec(&dispRecs[11], "Slots", 7, 72, 5);
    set_disp_rec(&dispRecs[12], " ", 7, 74, -21);
}

string FormatClassShortRecord(int mode, const char* name, int64_t job_cpu, int64_t proc_cpu, int free_slots,
                              int max_slots, const char* description, const char* restart) {
    string n = name ? name : "";
    if (n == "data_stage") n = string("*") + n;
    if (!W_option && n.length() > 15) n = string(n.str().substr(0, 14).c_str()) + "-";
    string d = description ? description : "";
    if (!W_option && d.length() > 256) d = string(d.str().substr(0, 255).c_str()) + "-";
    string jc = cpu_text(job_cpu), pc = cpu_text(proc_cpu);
    string fs = slot_text(free_slots), ms = slot_text(max_slots);
    const char* rs = restart ? restart : "";
    if (mode == 8) {
        resize_disp_rec(&dispRecs[0], n.c_str());
        resize_disp_rec(&dispRecs[3], fs.c_str());
        resize_disp_rec(&dispRecs[4], ms.c_str());
        resize_disp_rec(&dispRecs[5], d.c_str());
        resize_disp_rec(&dispRecs[6], rs);
        return string();
    }
    struct Cell {
        int entry;
        const string* text;
        int right;
    };
    string r(rs);
    const Cell cells[] = {{0, &n, 0}, {1, &jc, 1}, {2, &pc, 1}, {3, &fs, 1}, {4, &ms, 1}, {5, &d, 0}, {6, &r, 0}};
    string row;
    for (const Cell& c : cells) {
        string cell;
        print_with_width(cell, &dispRecs[c.entry], c.text->c_str(), c.right);
        if (c.entry) row += " ";
        row += cell;
    }
    return row;
}

void DisplayClassInformation() {
    string host = ZvclassCentralManager();
    obj_count = 0;
    err_code = 0;
    a_class = queryObject->getObjs(ZvQueryClasses::DAEMON_CM, host.c_str(), &obj_count, &err_code);
    auto end_pass = [] {
        queryObject->freeObjs();
        delete queryObject;
        queryObject = nullptr;
    };
    if (err_code == -17) {
        dprintfx(0x83, 1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n", MyName, MyName);
        exit(1);
    }
    if (err_code != 0) {
        const char* env = getenv("ZV_CLUSTER_LIST");
        if (env && *env) {
            ZvError* e = nullptr;
            zv_error(&e, 1);
            dprintfx(3, "%1$s: Failed to connect to Zorvane in %2$s.\n", "zvclass", env);
            // The pass failed: the next one still runs, the exit code tells.
            set_rc(1);
            end_pass();
            return;
        }
        dprintfx(0x83, 1, 33, "%1$s: 2512-041 Failed to connect to Zorvane.\n", MyName);
        exit(1);
    }
    // A cluster without classes: nothing to list; the next pass runs.
    if (obj_count < 1) {
        end_pass();
        return;
    }
    ListClasses(a_class);
    end_pass();
}

void ListClasses(ZvClassInfo* first) {
    SimpleVector<CLASS_STD_RECORD*> records(0, 5);
    for (a_class = first; a_class; a_class = queryObject ? queryObject->nextObj() : nullptr) {
        const ZvClassInfo& c = *a_class;
        FileConstrainedClass(c.name, c.constraints);
        if (Verbose) {
            DisplayClassLong(c);
        } else {
            auto* r = static_cast<CLASS_STD_RECORD*>(calloc(1, sizeof(CLASS_STD_RECORD)));
            if (!r) OutOfMemory();
            r->name = dup(c.name);
            r->job_cpu = c.job_cpu.hard;
            r->proc_cpu = c.cpu.hard;
            r->free_slots = c.free_slots;
            r->max_slots = c.maximum_slots;
            r->comment = dup(c.comment);
            r->restart = dup(c.restart);
            records.insert(r);
            if (W_option)
                FormatClassShortRecord(8, r->name, r->job_cpu, r->proc_cpu, r->free_slots, r->max_slots,
                                       RemoveQuotes(r->comment), r->restart);
        }
        if (!queryObject) break;
    }
    if (records.size() > 0) {
        for (int i = 0; i < 6; ++i) dispRecs[7 + i].width = dispRecs[i].width;
        header_line(0);
        header_line(7);
        separator_line();
        for (int i = 0; i < records.size(); ++i) {
            CLASS_STD_RECORD* r = records[i];
            string row = FormatClassShortRecord(4, r->name, r->job_cpu, r->proc_cpu, r->free_slots, r->max_slots,
                                                RemoveQuotes(r->comment), r->restart);
            dprintfx(0x83, 7, 11, "%1$s\n", row.c_str());
            free(r->name);
            free(r->comment);
            free(r->restart);
            free(r);
        }
        records.clear();
    }
    if (Selected_Classes) DisplayConstrainedClassListInfo();
    else DisplayConstrainedGlobalInfo();
    ClearConstrainedLists();
}

void DisplayClassLong(const ZvClassInfo& c) {
    auto line = [](int number, const char* text, const string& value) {
        dprintfx(0x83, 7, number, text, value.c_str());
    };
    auto num = [](int64_t v) { return string::format("%lld", static_cast<long long>(v)); };
    line(12, "=============== Class %1$s ===============\n", c.name);
    line(5, "                    Name: %1$s\n", c.name);
    dprintfx(0x83, 7, 6, "                Priority: %1$d\n", c.priority);
    line(7, "           Exclude_Users: %1$s\n", join(c.exclude_users));
    line(8, "           Include_Users: %1$s\n", join(c.include_users));
    line(13, "          Exclude_Groups: %1$s\n", join(c.exclude_groups));
    line(14, "          Include_Groups: %1$s\n", join(c.include_groups));
    line(82, "              Exclude_Jx: %1$s\n", join(c.exclude_jx));
    line(83, "              Include_Jx: %1$s\n", join(c.include_jx));
    line(10, "                   Admin: %1$s\n", join(c.admin));
    const ZvConfig* cfg = ZvNetProcess::theConfig.get();
    if (cfg && cfg->cluster().scale_across_scheduling())
        line(84, "      Allow_Scale_Across: %1$s\n", yes_no(c.allow_scale_across));
    line(88, "                Max_node: %1$s\n", num(c.max_node));
    line(19, "                 Maxjobs: %1$s\n", num(c.maxjobs));
    line(35, "    Resource_requirement: %1$s\n", resource_text(c.resource_requirement));
    line(76, "       Node Resource Req: %1$s\n", resource_text(c.node_resource_requirement));
    line(85, "           Max Resources: %1$s\n", resource_text(c.max_resources));
    line(86, "      Max Node Resources: %1$s\n", resource_text(c.max_node_resources));
    line(20, "           Class_comment: %1$s\n", RemoveQuotes(c.comment.c_str()));
    line(36, "          Class_ckpt_dir: %1$s\n", c.ckpt_dir);
    line(53, "              Ckpt_limit: %1$s\n", FormatTimeLimits(c.ckpt.hard, c.ckpt.soft));
    line(45, "        Wall_clock_limit: %1$s\n", FormatTimeLimits(c.wall_clock.hard, c.wall_clock.soft));
    line(63, "Default_wall_clock_limit: %1$s\n",
         FormatTimeLimits(c.default_wall_clock.hard, c.default_wall_clock.soft));
    line(46, "           Job_cpu_limit: %1$s\n", FormatTimeLimits(c.job_cpu.hard, c.job_cpu.soft));
    line(47, "               Cpu_limit: %1$s\n", FormatTimeLimits(c.cpu.hard, c.cpu.soft));
    line(48, "              Data_limit: %1$s\n", FormatByteLimits(c.data.hard, c.data.soft));
    line(77, "                As_limit: %1$s\n", FormatByteLimits(c.as.hard, c.as.soft));
    line(78, "             Nproc_limit: %1$s\n", FormatUnitLimits(c.nproc.hard, c.nproc.soft));
    line(79, "           Memlock_limit: %1$s\n", FormatByteLimits(c.memlock.hard, c.memlock.soft));
    line(80, "             Locks_limit: %1$s\n", FormatUnitLimits(c.locks.hard, c.locks.soft));
    line(81, "            Nofile_limit: %1$s\n", FormatUnitLimits(c.nofile.hard, c.nofile.soft));
    line(49, "              Core_limit: %1$s\n", FormatByteLimits(c.core.hard, c.core.soft));
    line(50, "              File_limit: %1$s\n", FormatByteLimits(c.file.hard, c.file.soft));
    line(51, "             Stack_limit: %1$s\n", FormatByteLimits(c.stack.hard, c.stack.soft));
    line(52, "               Rss_limit: %1$s\n", FormatByteLimits(c.rss.hard, c.rss.soft));
    line(29, "                    Nice: %1$s\n", num(c.nice));
    line(30, "              Free_slots: %1$s\n", num(c.free_slots));
    line(31, "           Maximum_slots: %1$s\n", num(c.maximum_slots));
    line(39, "         Max_total_tasks: %1$s\n", num(c.max_total_tasks));
    line(61, "     Max_proto_instances: %1$s\n", num(c.max_proto_instances));
    line(87, "     Stripe_min_networks: %1$s\n", yes_no(c.stripe_min_networks));
    line(89, "       Provision_job: %1$s\n", yes_no(c.provision_job));
    line(40, "           Preempt_class: %1$s\n", c.preempt_class);
    line(41, "             Start_class: %1$s\n", c.start_class);
    for (const ZvClassUser& u : c.users) {
        if (u.name.empty()) continue;
        char* label = pad_class_user_name(u.name.c_str(), 24);
        dprintfx(0x83, 7, 62, "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n", label,
                 u.maxidle, u.maxqueued, u.maxjobs, u.max_total_tasks);
        free(label);
    }
    line(90, "         Restart: %1$s\n", c.restart);
}

const char* RemoveQuotes(const char* text) {
    static char* buf = nullptr;
    static size_t room = 0;
    if (!text) return "";
    if (text[0] != '"') return text;
    size_t len = strlen(text);
    if (room < len + 2) {
        char* grown = static_cast<char*>(realloc(buf, len + 2));
        if (!grown) OutOfMemory();
        buf = grown;
        room = len + 2;
    }
    strcpy(buf, text + 1);
    size_t n = strlen(buf);
    if (n > 0 && buf[n - 1] == '"') buf[n - 1] = '\0';
    return buf;
}

char* pad_class_user_name(const char* name, int width) {
    string n = name ? name : "";
    string out;
    const int len = static_cast<int>(n.length());
    if (len < width - 5) out = string(std::string(static_cast<size_t>(width - 5 - len), ' ').c_str());
    out += "User ";
    out += n;
    std::string s = out.str();
    if (width >= 0 && s.size() > static_cast<size_t>(width)) s.resize(static_cast<size_t>(width));
    char* p = strdup(s.c_str());
    if (!p) OutOfMemory();
    return p;
}

const char* strings_to_string(char** list) {
    static char* last = nullptr;
    free(last);
    last = nullptr;
    std::string s;
    for (char** w = list; w && *w; ++w) {
        s += *w;
        s += ' ';
    }
    last = strdup(s.c_str());
    if (!last) OutOfMemory();
    return last;
}

string AbbreviatedTimeFormat(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const int64_t days = seconds / 86400;
    const int rest = static_cast<int>(seconds % 86400);
    return string::format("%lld+%02d:%02d:%02d", static_cast<long long>(days), rest / 3600, rest / 60 % 60,
                          rest % 60);
}

string AbbreviatedByteFormat3(int64_t bytes) {
    static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    double v = static_cast<double>(bytes < 0 ? 0 : bytes);
    int u = 0;
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        ++u;
    }
    if (u == 0) return string::format("%lld %s", static_cast<long long>(bytes < 0 ? 0 : bytes), units[0]);
    return string::format("%.3f %s", v, units[u]);
}

namespace {
string limit_text(int64_t v, string (*value)(int64_t)) {
    if (v < 0) return string("undefined");
    if (v == ZvClassInfo::UNLIMITED) return string("unlimited");
    return value(v);
}
string pair_text(int64_t hard, int64_t soft, string (*value)(int64_t)) {
    return limit_text(hard, value) + ", " + limit_text(soft, value);
}
string seconds_text(int64_t v) {
    return AbbreviatedTimeFormat(v) + string::format(" (%lld seconds)", static_cast<long long>(v));
}
string units_text(int64_t v) { return string::format("%lld", static_cast<long long>(v)); }
}  // namespace

string FormatTimeLimits(int64_t hard, int64_t soft) { return pair_text(hard, soft, &seconds_text); }
string FormatByteLimits(int64_t hard, int64_t soft) { return pair_text(hard, soft, &AbbreviatedByteFormat3); }
string FormatUnitLimits(int64_t hard, int64_t soft) { return pair_text(hard, soft, &units_text); }
