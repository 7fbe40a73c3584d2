#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdMessages.h"
#include "commands/zvstatus/ZvStatus.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Printer.h"
#include "zvapi/model/machine/ZvMachine.h"

int Cmd_Debug = 0;
int W_option = 0;
int negotiatorIntervalDisabled = 0;
std::vector<string>* schedule_by_resources_list = nullptr;
int schedule_by_resources_flag1 = 0, resources_from_startd = 0, resource_generated = 0, some_startd_is_down = 0;
int cluster_is_remote = 0;
int ShortFormat_wide = 0, F_FORMAT_virt_mem_64 = 0, F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0,
    F_FORMAT_load_avg_large = 0, F_resource_larger = 0;
int cur_len = 0, max_len = 128, first_trip = 1;
DISPLAY_RECORD dispRecs[DISP_RECS];
string CentralManager;
char* activeCM = nullptr;
nl_catd catd = reinterpret_cast<nl_catd>(-1);

void reset_zvstatus_globals() {
    Cmd_Debug = W_option = negotiatorIntervalDisabled = 0;
    schedule_by_resources_flag1 = resources_from_startd = resource_generated = some_startd_is_down = 0;
    cluster_is_remote = 0;
    ShortFormat_wide = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = 0;
    F_FORMAT_load_avg_large = F_resource_larger = 0;
    cur_len = 0;
    max_len = 128;
    first_trip = 1;
    init_default_disp_recs();
}

char* zvs_strdup(const char* s) {
    char* p = strdup(s ? s : "");
    if (!p) OutOfMemory();
    return p;
}

void zvs_set(char** field, const char* s) {
    std::free(*field);
    *field = zvs_strdup(s);
}

const char* schedd_state_name(int code) {
    switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
    }
}

int CmpNoCase(const string& a, const string& b) { return strcasecmp(a.c_str(), b.c_str()); }

namespace {

int nonneg(int v) { return v < 0 ? 0 : v; }

// The marks of the -R footnotes after the resource's name.
string marked(const string& text, const string& name, int bits) {
    string marks;
    if (bits & 1) marks += "*";
    if (bits & 2) marks += "+";
    if (bits & 4) marks += "<";
    if (marks.empty()) return text;
    std::string t = text.str();
    size_t at = std::min((size_t)name.length(), t.size());
    t.insert(at, marks.str());
    return string(t.c_str());
}

}  // namespace

std::vector<string> MachineResourceTexts(const ZvMachine* m) {
    std::vector<string> out;
    static const std::vector<string> none;
    const std::vector<string>& sbr = schedule_by_resources_list ? *schedule_by_resources_list : none;
    int cursor = 0;
    for (ZvResource* r = m->resources().getFirstResource(cursor); r; r = m->resources().getNextResource(cursor)) {
        string text;
        if (m->pcell_support_type <= 1 && strcasecmp(r->name().c_str(), "ConsumableCpus") == 0) {
            text = r->name() + m->used_cpus_text();
        } else if (strcasecmp(r->name().c_str(), "RDMA") == 0 && isMachineHasIBswitchAdapters(m)) {
            continue;
        } else {
            int bits = r->display(text, sbr, 1);
            if (bits & 1) schedule_by_resources_flag1 = 1;
            if (bits & 2) resources_from_startd = 1;
            if (bits & 4) resource_generated = 1;
            text = marked(text, r->name(), bits);
        }
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    return out;
}

string MachineMcmText(const ZvMachine* m) {
    string text;
    auto add = [&](const ZvMcm& mcm) {
        if (!text.empty()) text += "\n";
        text += mcm.to_string(0);
    };
    if (m->mcm_manager) {
        int c = 0;
        for (ZvMcm* mcm = m->mcm_manager->getFirstMCM(c); mcm; mcm = m->mcm_manager->getNextMCM(c)) add(*mcm);
        return text;
    }
    // A machine as a query answered it carries its layout, not its managers.
    for (const ProcessorLayout::Unit& u : m->processor_layout().mcms) add(ZvMcm(u.id, u.cpus));
    return text;
}

void CreateMachStatusShort(const ZvMachine* m, MACH_STATUS_SHORT* rec, string cluster_name) {
    zvs_set(&rec->name, m->name().c_str());
    rec->schedd_avail = m->schedd_state() == 7 ? 0 : 1;
    rec->startd_avail = m->startd_state() == "Down" ? 0 : 1;
    zvs_set(&rec->schedd_state, schedd_state_name(m->schedd_state()));
    rec->inq = m->total_jobs;
    rec->act = nonneg(m->pending_jobs) + nonneg(m->remove_pending_jobs) + nonneg(m->schedd_running_jobs) +
               nonneg(m->starting_jobs);
    rec->run = m->running_task_count();
    const char* st = m->startd_state().c_str();
    if (m->startd_state() == "Drain") st = rec->run != 0 ? "Draining" : "Drained";
    zvs_set(&rec->startd_state, st);

    double ld = m->get_load_average();
    rec->ldavg = ld < 0 ? 0.0 : ld;
    rec->idle = m->get_keyboard_idle() > 9999 ? 9999 : m->get_keyboard_idle();
    zvs_set(&rec->arch, m->get_arch().c_str());
    zvs_set(&rec->opsys, m->get_opsys().c_str());

    rec->free_vmemory = m->get_swap_space();
    rec->memory = m->get_real_memory();
    rec->disk = m->get_disk();
    rec->maxt = m->runpolicy ? m->runpolicy->max_starters() : -1;
    rec->cpus = m->get_cpus();
    rec->custom_metric = m->get_custom_metric();

    std::vector<string> texts = MachineResourceTexts(m);
    std::free(rec->resources);
    rec->resources = VectorStringToChar4(texts, " ", W_option ? 0 : 2048);

    std::free(rec->mcm);
    rec->mcm = nullptr;
    if (m->pcell_support_type == 0) {
        string text = MachineMcmText(m);
        text.margin("             ");
        rec->mcm = zvs_strdup(text.c_str());
    }
    zvs_set(&rec->cluster_name, cluster_name.c_str());
}

void FreeMachStatusShort(MACH_STATUS_SHORT* rec) {
    if (!rec) return;
    for (char* p : {rec->name, rec->schedd_state, rec->startd_state, rec->arch, rec->opsys, rec->resources,
                    rec->cluster_name, rec->mcm})
        std::free(p);
    std::memset(rec, 0, sizeof *rec);
}

int Name_Comp(const void* a, const void* b) {
    const MACH_STATUS_SHORT* x = *static_cast<MACH_STATUS_SHORT* const*>(a);
    const MACH_STATUS_SHORT* y = *static_cast<MACH_STATUS_SHORT* const*>(b);
    const char* keys[3][2] = {{x->arch, y->arch}, {x->opsys, y->opsys}, {x->name, y->name}};
    for (auto& k : keys) {
        if (!k[0] || !k[1]) continue;
        int c = std::strcmp(k[0], k[1]);
        if (c != 0) return c;
    }
    return 0;
}

int MachineHasAggregateAdapter(const ZvMachine* m) {
    if (!m) return 0;
    for (ZvAdapter* a : m->adapters())
        if (a && a->isType(ZvAdapter::KIND_AGGREGATE)) return 1;
    return 0;
}

int isMachineHasIBswitchAdapters(const ZvMachine* m) {
    if (!m) return 0;
    for (ZvAdapter* a : m->adapters())
        if (a && (a->isType(144) || a->isType(145))) return 1;
    return 0;
}

char* VectorStringToChar3(const std::vector<string>* v, int flag) {
    if (!v) return nullptr;
    constexpr size_t BUF = 8192;
    std::string sep = flag ? std::string("\n") + std::string(22, ' ') : std::string();
    std::string text;
    for (size_t i = 0; i < v->size(); ++i) {
        const string& e = (*v)[i];
        size_t add = (size_t)e.length() + (i ? sep.size() : 0);
        if (text.size() + add > BUF - 2) {
            if (Cmd_Debug) {
                dprintfx(3, "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                dprintfx(3, "%s\n", text.c_str());
            }
            break;
        }
        if (i) text += sep;
        text += e.c_str();
    }
    return zvs_strdup(text.c_str());
}

char* VectorStringToChar4(const std::vector<string>& v, const char* sep, int limit) {
    std::string text;
    const size_t slen = std::strlen(sep);
    for (size_t i = 0; i < v.size(); ++i) {
        size_t add = (size_t)v[i].length() + (i ? slen : 0);
        if (limit > 0 && text.size() + add > (size_t)limit - 1) break;
        if (i) text += sep;
        text += v[i].c_str();
    }
    return zvs_strdup(text.c_str());
}
