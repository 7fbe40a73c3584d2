// The small text builders of the listings. Most answer a static buffer that
// the next call overwrites.
#include <cinttypes>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands/zvq/Zvq.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Requirements.h"

namespace {
char time_buf[64];
char IdString[1024];
char trunc_buf[4096];
// Sized for FormatAdapterReqList: 1019 characters of list text, the four of "...)" and the closing
// zero make exactly 1024.
char temp_buffer[1024];
}  // namespace

string trim_domain(const char* host) {
    if (!host) return string();
    // An address is no domain name: it stays whole.
    if (*host && strspn(host, "0123456789.") == strlen(host)) return string(host);
    const char* dot = strchr(host, '.');
    return dot ? string(host, static_cast<size_t>(dot - host)) : string(host);
}

// Divides by 1024 until the value drops below it, so 1536 gives "1.500 kb", while a count under
// 1024 is printed exactly, without decimals. Negative input reads as 0, so a caller that wants
// another text for it must test first.
string AbbreviatedByteFormat3(int64_t bytes) {
    static const char* units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
    double v = static_cast<double>(bytes < 0 ? 0 : bytes);
    int u = 0;
    // An int64_t reaches at most about 8 eb, and the bound on u keeps the index inside the table
    // of units.
    while (v >= 1024.0 && u < 6) {
        v /= 1024.0;
        u++;
    }
    char b[64];
    if (u == 0) snprintf(b, sizeof b, "%lld %s", static_cast<long long>(bytes < 0 ? 0 : bytes), units[0]);
    else snprintf(b, sizeof b, "%.3f %s", v, units[u]);
    return string(b);
}

string NLS_Time_r(int64_t t) {
    if (t <= 0) return string();
    return NLS_Time(static_cast<time_t>(t));
}

const char* CreateTimeString(const int64_t* t, int form) {
    time_t tt = static_cast<time_t>(t ? *t : 0);
    struct tm tm;
    localtime_r(&tt, &tm);
    if (form == 1)
        snprintf(time_buf, sizeof time_buf, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                 tm.tm_hour, tm.tm_min);
    else snprintf(time_buf, sizeof time_buf, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return time_buf;
}

// Fits "host.number" into total characters unless W_option is set. With total 20, host_width 10
// and number_width 8, host "longhostname12" and number "1234.0" need 21, so the host is cut to 20
// - 6 - 2 = 12 characters plus '-', giving "longhostname-.1234.0".
const char* CreateIdString(const ZVQ_STEP* step, int total, int host_width, int number_width) {
    std::string host = trim_domain(step ? step->schedd_host.c_str() : "").str();
    // "<job number>.<step number>"
    char nb[32];
    char* e = std::to_chars(nb, nb + 12, step ? step->job_number : 0).ptr;
    *e++ = '.';
    e = std::to_chars(e, e + 12, step ? step->step_number : 0).ptr;
    std::string number(nb, static_cast<size_t>(e - nb));
    const int hl = static_cast<int>(host.size()), nl = static_cast<int>(number.size());
    if (!W_option && hl + nl > total - 1) {
        auto cut = [](std::string& s, int n) {
            // A narrow column can make n negative, which resize would take as a huge size.
            if (n < 0) n = 0;
            if (static_cast<int>(s.size()) > n) s.resize(n);
            s += '-';
        };
        if (hl > host_width && nl > number_width) {
            cut(host, host_width - 1);
            cut(number, number_width - 1);
        } else if (nl > number_width) {
            cut(number, total - hl - 2);
        } else {
            cut(host, total - nl - 2);
        }
    }
    std::string id = host + "." + number;
    // trunc_string may hand back the text of id itself, which dies on return, hence the copy into
    // IdString.
    const char* t = trunc_string(id.c_str(), 1023);
    const size_t n = strnlen(t, sizeof IdString - 1);
    memcpy(IdString, t, n);
    IdString[n] = '\0';
    return IdString;
}

// Hands back text itself when it is shorter than length, so the result may live no longer than the
// argument. Otherwise at most 4095 characters are copied to trunc_buf, and a negative length gives
// an empty string.
const char* trunc_string(const char* text, int length) {
    if (!text) return "";
    if (static_cast<int>(strlen(text)) < length) return text;
    int n = length < 0 ? 0 : (length > 4095 ? 4095 : length);
    memcpy(trunc_buf, text, n);
    trunc_buf[n] = '\0';
    return trunc_buf;
}

namespace {

// r must hold 18 entries: seconds and microseconds of user time, the same pair for system time,
// then 14 counters in the order of names.
void rusage_block(const int64_t* r, bool starter) {
    int64_t usec = r[1] + r[3], sec = r[0] + r[2];
    // One carry is enough while both parts are below a million: 700000 + 600000 becomes one more
    // second and 300000.
    if (usec >= 1000000) {
        usec -= 1000000;
        sec += 1;
    }
    if (starter) {
        dprintfx(0x83, 14, 504, "  Starter User Time: %1$s.%2$6.6d\n", format_time(r[0]).c_str(), (int)r[1]);
        dprintfx(0x83, 14, 505, "Starter System Time: %1$s.%2$6.6d\n", format_time(r[2]).c_str(), (int)r[3]);
        dprintfx(0x83, 14, 506, " Starter Total Time: %1$s.%2$6.6d\n", format_time(sec).c_str(), (int)usec);
    } else {
        dprintfx(0x83, 14, 507, "     Step User Time: %1$s.%2$6.6d\n", format_time(r[0]).c_str(), (int)r[1]);
        dprintfx(0x83, 14, 508, "   Step System Time: %1$s.%2$6.6d\n", format_time(r[2]).c_str(), (int)r[3]);
        dprintfx(0x83, 14, 509, "    Step Total Time: %1$s.%2$6.6d\n", format_time(sec).c_str(), (int)usec);
    }
    static const char* names[] = {"maxrss", "ixrss",  "idrss",  "isrss",    "minflt", "majflt", "nswap",
                                  "inblock", "oublock", "msgsnd", "msgrcv", "nsignals", "nvcsw", "nivcsw"};
    for (int i = 0; i < 14; i++) {
        // Right-aligned so that the colon stands in column 20.
        std::string label = std::string(starter ? "Starter " : "Step ") + names[i];
        // The label must not exceed 19 characters, or the unsigned subtraction wraps. The longest
        // now, "Starter nsignals", has 16 and gets 3 blanks.
        std::string line = std::string(19 - label.size(), ' ') + label + ": %1$lld\n";
        dprintfx(0x83, 14, (starter ? 455 : 469) + i, line.c_str(), static_cast<long long>(r[4 + i]));
    }
}

}  // namespace

void display_rusage_starter(const ZVQ_USAGE* u) {
    if (u) rusage_block(u->starter_rusage, true);
}
void display_rusage_step(const ZVQ_USAGE* u) {
    if (u) rusage_block(u->step_rusage, false);
}

void FormatNetworkUsage(Step*, string& out) {
    // Steps carry no network usages on this system.
    out.clear();
}

const char* FormatAdapterReqList(const std::vector<ZVQ_ADAPTER_REQ*>& reqs, int count) {
    temp_buffer[0] = '\0';
    if (count <= 0) return temp_buffer;
    std::string all;
    for (int i = 0; i < count && i < static_cast<int>(reqs.size()); i++) {
        if (i) all += ",";
        if (reqs[i] && reqs[i]->request) all += reqs[i]->request->format().str();
    }
    if (all.size() < 1019) snprintf(temp_buffer, sizeof temp_buffer, "%s", all.c_str());
    else snprintf(temp_buffer, sizeof temp_buffer, "%.1019s...)", all.c_str());
    return temp_buffer;
}

// Appends to out without clearing it and puts a comma before each entry, the first included. A
// null entry leaves just its comma.
void FormatCpuList(const std::vector<ZVQ_TASK_CPU*>& cpus, int count, string& out) {
    for (int i = 0; i < count && i < static_cast<int>(cpus.size()); i++) {
        out += ",";
        if (cpus[i]) out += cpus[i]->text;
    }
}

// Builds "host:instance:" followed by the cpu list. The string is created once and reused, so the
// answer holds until the next call.
const char* FormatTaskInstance(const ZVQ_TASK_INST* inst) {
    static string* text = new string;
    text->clear();
    if (!inst) return text->c_str();
    if (inst->mach && !inst->mach->name.empty()) {
        std::string n = inst->mach->name.str();
        size_t dot = n.find('.');
        if (dot != std::string::npos) n.resize(dot);
        if (n.size() > 48) n = n.substr(0, 47) + "-";
        *text += n.c_str();
    } else {
        *text += "null";
    }
    *text += ":";
    *text += inst->instance;
    *text += ":";
    if (inst->cpu_count > 0) FormatCpuList(inst->cpus, inst->cpu_count, *text);
    return text->c_str();
}
