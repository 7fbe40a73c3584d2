// zvmodify: changes one attribute of one job step after submission.
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/lib/ArgLists.h"
#include "commands/lib/Clusters.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/api/ZvModify.h"
#include "zvapi/net/ZvNetProcess.h"

namespace {

// Fragments are printed in table order, so the rows must stay in reading order. Passing the text
// through %s keeps it from being read as a format.
void usage() {
    struct Piece {
        int set, number;
        const char* text;
    };
    static const Piece pieces[] = {
        {1, 44, " {"}, {1, 48, " -?"}, {1, 47, " |"}, {1, 46, " -H"}, {1, 47, " |"}, {1, 49, " -v"},
        {1, 47, " |"}, {1, 42, " ["}, {1, 65, " -q"}, {1, 43, " ]"}, {1, 42, " ["}, {38, 30, " -X cluster_name"},
        {1, 43, " ]"}, {1, 44, " {"}, {38, 14, " -c consumable_cpus"}, {1, 47, " |"},
        {38, 15, " -m consumable_real_memory"}, {1, 47, " |"}, {38, 20, " -W wclimit_add_min"}, {1, 47, " |"},
        {38, 21, " -C job_class"}, {1, 47, " |"}, {38, 22, " -a account_no"}, {1, 47, " |"},
        {38, 28, " -s q_sysprio"}, {1, 47, " |"}, {38, 26, " -p {preempt|nopreempt}"}, {1, 47, " |"},
        {38, 32, " -k keyword=value"}, {1, 45, " }"}, {1, 69, " jobstep"}, {1, 45, " }"},
    };
    dprintfx(0x83, 1, 41, "Usage: %1$s", MyName);
    for (const Piece& p : pieces) dprintfx(0x83, p.set, p.number, "%s", p.text);
    dprintfx(1, "\n");
}

void help() {
    usage();
    dprintfx(1, "\n");
    dprintfx(0x83, 1, 61, "Options:");
    dprintfx(1, "\n\n");
    dprintfx(0x83, 1, 63, " -?  Provides a short usage message.");
    dprintfx(1, "\n\n");
    dprintfx(0x83, 1, 62, " -H  Provides extended help information.");
    dprintfx(1, "\n\n");
    dprintfx(0x83, 1, 119,
             " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
             "operating system used to build the command.");
    dprintfx(1, "\n\n");
    dprintfx(0x83, 1, 66, " -q  Specifies quiet mode: print no messages other than error messages.");
    dprintfx(1, "\n\n");
    // Each row carries two number pairs, the first for the title and the second for the
    // description. A new option needs a row here, a piece in usage(), a letter in the getopt
    // string and a case in main.
    struct Option {
        int tset, tnum;
        const char* title;
        int dset, dnum;
        const char* text;
    };
    static const Option options[] = {
        {38, 30, " -X cluster_name", 38, 31,
         "     Indicates that the job step specified by jobstep should be modified\n     in the remote cluster "
         "specified by cluster_name.\n\n"},
        {38, 14, " -c consumable_cpus", 38, 17,
         "     Specifies the consumable cpu value.\n\n\t        Allows the CPU resource requirement to be reset to the "
         "specified value.\n\t        This value can be any integer equal or greater than zero (0) and should\n\t  "
         "      follow the rules for the resources keyword in the job command file.\n\n"},
        {38, 15, " -m consumable_real_memory", 38, 18,
         "     Specifies the consumable real memory value.\n\n\t        Allows the real memory requirement to be reset "
         "to the specified value.\n\t        No units should be specified, as megabytes (MB) is assumed.\n\t        "
         "This value can be any integer greater than zero (0) and should\n\t        follow the rules for the "
         "resources keyword in the job command file.\n\n"},
        {38, 20, " -W wclimit_add_min", 38, 23,
         "     Specifies the additional time in minutes to add to the wall clock limits.\n\n\t        Both the hard and "
         "soft limits will be increased by the specified value.\n\t        This value can be any integer greater "
         "than 0.\n\n\t        The increase will only be effective if a limit is originally set and\n\t        not "
         "already exceeded. Please avoid making this modification right before\n\t        a limit is going to "
         "expire. Due to the inter-daemon communication delays,\n\t        a last minute modification may not "
         "succeed, even when it appears to be successful.\n\n"},
        {38, 21, " -C job_class", 38, 24,
         "     Specifies the job class name.\n\n\t        Allows the job class name to be reset to the specified "
         "value.\n\n"},
        {38, 22, " -a account_no", 38, 25,
         "     Specifies the account number.\n\n\t        Allows the account number to be reset to the specified "
         "value.\n\n"},
        {38, 28, " -s q_sysprio", 38, 29,
         "     For Backfill scheduling only, specifies the system priority.\n\nAllows the system priority of the "
         "step to be modified.\n\n"},
        {38, 26, " -p preempt|nopreempt", 38, 27,
         "     For Backfill scheduling only, specifies if the job step is preemptable.\n\nAllows the job step to be "
         "marked as preemptable or non preemptable.\n\n"},
        {38, 32, " -k keyword=value ..", 38, 50,
         "     Allows an arbitrary JCF keyword to be changed.\n\n     Valid values for 'keyword' are:\n"
         "          account_no\n          jx_connection\n          jx_partition\n          jx_rotate\n"
         "          jx_shape\n          jx_size\n          jx_requirements\n          class\n"
         "          cluster_option\n          consumableCpus\n          consumableMemory\n"
         "          node_resources\n          preemptable\n          resources\n          sysprio\n"
         "          wclimit_add\n          dstg_resources\n          wall_clock_limit\n          startdate\n"},
    };
    for (const Option& o : options) {
        dprintfx(0x83, o.tset, o.tnum, "%s", o.title);
        dprintfx(1, "\n\n");
        dprintfx(0x83, o.dset, o.dnum, "%s", o.text);
    }
    dprintfx(0x83, 38, 19,
             " jobstep\n\nIs the name of a job step to be modified using the form host.jobid.stepid\nhost   : the name "
             "of machine to which the job was submitted.\nThe default is the local machine.\njobid  : the job ID "
             "assigned to the job when it was submitted\nusing the zvsubmit command. jobid is required.\nstepid : the "
             "step ID assigned to the job when it was submitted\nusing the zvsubmit command. stepid is required.\n");
}

[[noreturn]] void usage_exit_with(int rc) {
    usage();
    std::exit(rc);
}

[[noreturn]] void not_sent() {
    dprintfx(0x83, 1, 74, "%1$s: request has not been sent to Zorvane.\n", MyName);
    std::exit(1);
}

// Ends the command through not_sent. Callers depend on this and convert the value on the next line
// without an else.
[[noreturn]] void invalid(const char* value, const char* keyword) {
    dprintfx(0x83, 1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName,
             value, keyword);
    not_sent();
}

bool all_digits(const char* s) {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// The modification being built: its type and its value.
struct Modification {
    // Zero means that no modification has been given, which main tests after reading the options.
    // The type also decides which of the other fields counts: i64 for type 2, i for the types
    // stored with set_int, text for those stored with set_text.
    int type = 0;
    int i = 0;
    int64_t i64 = 0;
    std::string text;
};

void set_int(Modification& m, int type, int v) {
    m.type = type;
    m.i = v;
}
void set_text(Modification& m, int type, const char* v) {
    m.type = type;
    m.text = v;
}

// sysprio of -k: after blanks and one sign, all digits; atoi32x agrees.
bool sysprio_text(const char* v) {
    // The conversion here serves only to learn of an error, and keyword() converts the text again
    // for its value. A 5 with blanks and a minus before it passes, while a lone minus and +-5 fail
    // in all_digits once the one sign has been skipped.
    int err = 0;
    atoi32x(v, &err);
    if (err) return false;
    while (*v == ' ' || *v == '\t') v++;
    if (*v == '+' || *v == '-') v++;
    return all_digits(v);
}

// jx_requirements: must name Memory and read as a boolean expression of
// comparisons; an overlong text is refused.
bool jx_requirements_text(const char* v) {
    // With the 8 added, 1015 characters are the longest text accepted, since 1016 + 8 reaches
    // 1024.
    if (std::strlen(v) + 8 >= 1024) return false;
    bool memory = false;
    // Memory is matched in any letter case and at any position, also inside a longer word, so
    // (memory >= 512) satisfies this test.
    for (const char* p = v; *p; ++p)
        if (strncasecmp(p, "Memory", 6) == 0) memory = true;
    if (!memory) return false;
    // A comparison operator must join Memory to a value.
    return std::strpbrk(v, "<>=!") != nullptr;
}

// Turns one keyword=value argument into the same kind of Modification the single letter options
// build: class=large gives type 4, just like -C large. Failed checks end the command, so m is
// complete when this returns.
void keyword(Modification& m, const char* arg) {
    std::string text = arg;
    // The first = is the divider, so a value may contain more of them: jx_requirements=(Memory ==
    // 512) splits after jx_requirements. An argument that starts with = has no keyword and is
    // refused.
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        dprintfx(0x83, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, arg);
        usage_exit_with(1);
    }
    std::string k = text.substr(0, eq);
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
    std::string vs = text.substr(eq + 1);
    // Blanks before the value are dropped, so "class = large" yields large. For sysprio in lower
    // case they stay, because sysprio_text skips them itself.
    size_t lead = 0;
    while (lead < vs.size() && (vs[lead] == ' ' || vs[lead] == '\t') && k != "sysprio") lead++;
    vs = vs.substr(lead);
    // Both pointers refer to the buffers of vs and k, so neither string may change from here on.
    const char* v = vs.c_str();
    const char* kw = k.c_str();
    auto is = [&](const char* name) { return strcasecmp(kw, name) == 0; };
    if (is("consumableCpus")) {
        if (!isint(v)) invalid(v, kw);
        set_int(m, 1, atoix(v));
    } else if (is("consumableMemory")) {
        if (!isint(v)) invalid(v, kw);
        // Set by hand because set_int takes an int and this value is 64 bits wide.
        m.type = 2;
        m.i64 = atoi64(v);
    } else if (is("wclimit_add")) {
        if (!all_digits(v)) invalid(v, kw);
        set_int(m, 3, atoix(v));
    } else if (is("wall_clock_limit")) {
        set_text(m, 21, v);
    } else if (is("startdate")) {
        set_text(m, 20, v);
    } else if (is("class")) {
        set_text(m, 4, v);
    } else if (is("account_no")) {
        set_text(m, 5, v);
    } else if (is("preemptable")) {
        if (strcasecmp(v, "yes") == 0) set_int(m, 6, 1);
        else if (strcasecmp(v, "no") == 0) set_int(m, 6, 0);
        else invalid(v, kw);
    } else if (is("sysprio")) {
        if (!sysprio_text(v)) invalid(v, kw);
        set_int(m, 7, atoi32x(v));
    } else if (is("jx_size")) {
        if (!all_digits(v)) invalid(v, kw);
        set_int(m, 8, atoix(v));
    } else if (is("jx_shape")) {
        int x, y, z;
        char extra;
        // The extra %c catches text after the third number: 2x2x4 converts three items and passes,
        // 2x2x4a converts four and 2x2 only two. The numbers serve this check alone, as the shape
        // is stored as text.
        if (std::sscanf(v, "%dx%dx%d%c", &x, &y, &z, &extra) != 3) invalid(v, kw);
        set_text(m, 9, v);
    } else if (is("jx_connection")) {
        if (strcasecmp(v, "torus") == 0) set_int(m, 10, 1);
        else if (strcasecmp(v, "mesh") == 0) set_int(m, 10, 0);
        else if (strcasecmp(v, "prefer_torus") == 0) set_int(m, 10, 3);
        else invalid(v, kw);
    } else if (is("jx_partition_type")) {
        // A name's position in this table is the value that is sent, so HTC_DUAL gives 2 and the
        // order must be kept. The loop bound of 5 has to follow the table's length.
        static const char* const kinds[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
        int found = -1;
        for (int i = 0; i < 5; i++)
            if (strcasecmp(v, kinds[i]) == 0) found = i;
        if (found < 0) invalid(v, kw);
        set_int(m, 18, found);
    } else if (is("jx_user_list")) {
        set_text(m, 19, v);
    } else if (is("jx_partition")) {
        set_text(m, 11, v);
    } else if (is("jx_rotate")) {
        if (strcasecmp(v, "true") == 0) set_int(m, 12, 1);
        else if (strcasecmp(v, "false") == 0) set_int(m, 12, 0);
        else invalid(v, kw);
    } else if (is("jx_requirements")) {
        if (!jx_requirements_text(v)) invalid(v, kw);
        set_text(m, 13, v);
    } else if (k == "resources") {
        // This keyword, like node_resources and cluster_option, is compared exactly as typed, so
        // Resources=... isn't recognised and lands in the last branch.
        set_text(m, 14, v);
    } else if (is("dstg_resources")) {
        set_text(m, 17, v);
    } else if (k == "node_resources") {
        set_text(m, 15, v);
    } else if (k == "cluster_option") {
        set_text(m, 16, v);
    } else {
        dprintfx(0x83, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, arg);
        not_sent();
    }
}

}  // namespace

// Reads the options into a single Modification, checks that there is one change for one job step,
// and sends it once, or once for each cluster collected from -X.
int main(int argc, char** argv) {
    MyName = "zvmodify";
    job_request_start(argc, argv, 1);
    // Looks for -? ahead of getopt, because getopt returns ? for a bad option as well and that
    // path ends with status 1 instead of 0. Just the first two characters are compared, so -?x
    // counts too.
    for (int i = 0; i < argc; i++)
        if (std::strncmp(argv[i], "-?", 2) == 0) usage_exit_with(0);
    api_command_start(1, 1);

    Modification m;
    int modifications = 0, quiet = 0;
    SimpleVector<string> clusters(0, 5);
    int c;
    opterr = 1;
    while ((c = getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1) {
        // Letters that change the job step are counted and a second one is refused, even the same
        // letter again, since m holds one change. -X and -q aren't counted and combine with them.
        // The c != 0 test is there because strchr also finds the terminating zero.
        if (std::strchr("cmWCaspk", c) && c != 0) {
            if (++modifications > 1) {
                dprintfx(0x83, 1, 31,
                         "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: "
                         "%3$s.\n",
                         MyName, c, "-x, -c, -m, -W, -C, -a, -s, -p");
                usage_exit_with(1);
            }
        }
        switch (c) {
        case 'q': quiet = 1; break;
        case 'v': print_version(MyName); return 0;
        case 'H': help(); return 0;
        case 'X': {
            if (std::strcmp(optarg, "any") == 0) {
                msg_reserved_word(optarg);
                usage_exit_with(1);
            }
            if (!ZvNetProcess::theConfig->local_cluster()) {
                dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
                return 1;
            }
            if (std::strcmp(optarg, "all") == 0) {
                char* words[2] = {optarg, nullptr};
                char** cursor = words;
                GetClusters(&cursor, ZvNetProcess::theConfig.get(), clusters);
            } else {
                clusters.insert(string(optarg));
            }
            break;
        }
        case 'c':
            if (!isint(optarg)) invalid(optarg, "ConsumableCpus");
            set_int(m, 1, atoix(optarg));
            break;
        case 'm':
            if (!isint(optarg)) invalid(optarg, "ConsumableMemory");
            m.type = 2;
            m.i64 = atoi64(optarg);
            break;
        case 'W':
            // Whole minutes only, as wclimit_add takes them.
            if (!all_digits(optarg)) invalid(optarg, "wclimit_add_min");
            set_int(m, 3, atoix(optarg));
            break;
        case 'C': set_text(m, 4, optarg); break;
        case 'a': set_text(m, 5, optarg); break;
        case 's': {
            // One leading minus is skipped before the digit test, so -20 is accepted, while +20 is
            // refused here although sysprio=+20 passes the digit test of -k.
            int err = 0;
            int v = atoi32x(optarg, &err);
            if (err || !all_digits(optarg[0] == '-' ? optarg + 1 : optarg)) invalid(optarg, "q_sysprio");
            set_int(m, 7, v);
            break;
        }
        case 'p':
            if (strcasecmp(optarg, "preempt") == 0) set_int(m, 6, 1);
            else if (strcasecmp(optarg, "nopreempt") == 0) set_int(m, 6, 0);
            else invalid(optarg, "Preemptable");
            break;
        case 'k': keyword(m, optarg); break;
        default: usage_exit_with(1);
        }
    }
    // optind is the index of the first word getopt left over, so this demands exactly one job
    // step. A type of 0 shows that no modifying option was given.
    if (argc - optind != 1 || m.type == 0) usage_exit_with(1);

    ZV_MODIFY_PARM rec;
    rec.type = m.type;
    // The record points into m, which has to outlive the calls. The types listed below are those
    // stored with set_int; a new integer type must join them, or the empty text would be sent in
    // place of its number.
    if (m.type == 2) rec.data = &m.i64;
    else if (m.text.empty() && (m.type == 1 || m.type == 3 || m.type == 6 || m.type == 7 || m.type == 8 ||
                                m.type == 10 || m.type == 12 || m.type == 18))
        rec.data = &m.i;
    else rec.data = const_cast<char*>(m.text.c_str());
    // Both arrays end with a null entry because the call is given no counts.
    ZV_MODIFY_PARM* recs[2] = {&rec, nullptr};
    char* steps[2] = {argv[optind], nullptr};

    // With -q the success line is dropped for rc 0, but -29 is still announced as sent and
    // explained. Any other code frees err before not_sent, which exits without reaching the delete
    // below. That exit also ends the cluster loop: with three clusters, a failure at the second
    // leaves the first sent and the third untried.
    auto call = [&]() {
        ZvError* err = nullptr;
        int rc = zv_modify(ZV_API_VERSION, &err, recs, steps);
        if (rc == 0) {
            if (!quiet) dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorvane.\n", MyName);
        } else if (rc == -29) {
            dprintfx(0x83, 1, 73, "%1$s: request has been sent to Zorvane.\n", MyName);
            if (err) err->explain(1);
        } else {
            if (err) err->explain(1);
            delete err;
            not_sent();
        }
        delete err;
    };
    if (clusters.size() == 0) {
        call();
    } else {
        // Static because putenv keeps the pointer instead of copying the text, and this string
        // stays in the environment after the loop.
        static char empty[] = "ZV_CLUSTER_LIST=";
        for (int i = 0; i < clusters.size(); i++) {
            std::string env = "ZV_CLUSTER_LIST=" + clusters[i].str();
            // putenv needs a writable, zero-terminated buffer that stays alive while it is in the
            // environment. buf dies at the end of each pass, so the empty setting must replace it
            // before then.
            std::vector<char> buf(env.begin(), env.end());
            buf.push_back('\0');
            putenv(buf.data());
            call();
            putenv(empty);
        }
    }
    JobPrinters.release();
    return 0;
}
