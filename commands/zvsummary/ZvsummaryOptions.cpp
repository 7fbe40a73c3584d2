#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>

#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdStart.h"
#include "commands/zvsummary/Zvsummary.h"
#include "zvapi/core/Log.h"

namespace {

void usage() {
    dprintfx(0x83, 16, 8,
             "%1$s: Usage: zvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
             "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             MyName);
    dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

void extended_usage() {
    dprintfx(0x83, 16, 8,
             "%1$s: Usage: zvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
             "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d "
             "<section>] [-c <class>] [-u <user>] [<filelist>]\n",
             MyName);
    NewLine();
    dprintfx(0x83, 16, 13,
             "Options:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v  "
             "Outputs the name of the command, release number, service level,\n     service level date, and operating "
             "system used to build the command.\n\n -x  Provides extended information. This option is meaningful "
             "only when used\n     with the -l option. You must enable the recording of accounting data\n     in "
             "order to collect information with the -x flag. To do this, specify\n     ACCT = A_ON A_DETAIL in your "
             "Zorv_config file.\n\n -l  Specifies that the long form of output is displayed.\n\n -s  Specifies the "
             "range of start date (queue date) for accounting data to be\n     included in this report. The report "
             "will contain information about every\n     job that contains at least one step that falls within the "
             "specified range.\n     The format for entering date is either MM/DD/YYYY (where MM is month,\n     DD "
             "is day, YYYY is year), or is a string of digits representing the number\n     of seconds since 1970. "
             "The default is to report all the data in the report.\n\n -e  Specifies the range of end date "
             "(completion date) for accounting data\n     to be included in this report. The report will contain "
             "information about every\n     job that contains at least one step that falls within the specified "
             "range.\n     The format for entering date is either MM/DD/YYYY (where MM is month,\n     DD is day, "
             "YYYY is year), or is a string of digits representing the number \n     of seconds since 1970. The "
             "default is to report all the data in the report.\n\n -u user\n\n     Specifies the user ID for whom "
             "accounting data is reported.\n\n -c class\n\n     Specifies the class for which the accounting data "
             "is reported.\n\n -g group\n\n     Specifies the Zorvane group for which the accounting data is \n     "
             "reported.\n\n -G unixgroup\n\n     Specifies the UNIX group for which the accounting data is "
             "reported.\n\n -a allocated\n\n     Specifies the hostname that was allocated to run the job(s). You "
             "can\n     specify host in short or long form.\n\n -r report\n\n     Specifies the report type. You can "
             "choose one or more of the following:\n\n        resource       : Provides CPU usage for all submitted "
             "jobs, including\n                         those that did not run. This is the default.\n        "
             "avgthroughput  : Provides average queue time, run time, and CPU time\n                         for jobs "
             "that ran for at least some period of time.\n        maxthroughput  : Provides maximum queue time, run "
             "time, and CPU time\n                         for jobs that ran for at least some period of time.\n     "
             "   minthroughput  : Provides minimum queue time, run time, and CPU time\n                         for "
             "jobs that ran for at least some period of time.\n        throughput     : Selects all throughput "
             "reports.\n        numeric        : Reports CPU times in seconds rather than hours,\n                   "
             "      minutes and seconds.\n\n -d section\n\n     Specifies the category (data section) for which you "
             "want to generate a\n     report. You can specify one or more of the following : user, group,\n     "
             "unixgroup, class, account, day, week, month, jobid, jobname, allocated, all.\n\n -j host.jobid\n\n     "
             "Specifies the job for which accounting data is reported. host is the\n     name of the machine to which "
             "the job was submitted. The default is the\n     local machine. jobid is the job ID assigned to the job "
             "when it was\n     submitted using the zvsubmit command. The entire host.jobid string is\n     "
             "required.\n\n filelist\n\n     Is a blank-delimited list of files containing the accounting data. \n  "
             "   If not specified, the default is the local history file on the machine \n     from which the command "
             "was issued. \n     The command zvacctmrg can be used to combine history files \n     on different "
             "schedd machines into a single history file.\n\n");
    dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

bool all_digits(const char* t) {
    if (!*t) return false;
    for (; *t; t++)
        if (!std::isdigit(static_cast<unsigned char>(*t))) return false;
    return true;
}

// Reads one date of -s or -e into the window entry; -1 when it is sound,
// else the exit status (after the messages).
int read_date(const char* text, bool end_of_day, int64_t& entry) {
    if (strcasecmp(text, "all") == 0) {
        entry = 0;
        return -1;
    }
    int64_t t = 0;
    int rc = zvsummary_date(text, end_of_day, t);
    if (rc > 0) {
        usage();
        return 1;
    }
    if (rc < 0) {
        dprintfx(0x83, 16, 81, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 MyName, "date", text);
        usage();
        return 1;
    }
    entry = t;
    return -1;
}

}  // namespace

int report_bits(const char* w) {
    static const std::pair<const char*, int> k[] = {{"all", 31},           {"resource", 2},      {"throughput", 28},
                                                    {"avgthroughput", 4},  {"minthroughput", 16}, {"maxthroughput", 8},
                                                    {"numeric", 1}};
    for (const auto& p : k)
        if (strcasecmp(w, p.first) == 0) return p.second;
    return 0;
}

int section_bits(const char* w) {
    static const std::pair<const char*, int> k[] = {
        {"all", 2047},  {"user", 1},   {"group", 2},    {"unixgroup", 16}, {"account", 8},    {"class", 4},
        {"day", 32},    {"week", 64},  {"month", 128},  {"jobid", 256},    {"jobname", 512},  {"allocated", 1024}};
    for (const auto& p : k)
        if (strcasecmp(w, p.first) == 0) return p.second;
    return 0;
}

int zvsummary_date(const char* text, bool end_of_day, int64_t& out) {
    if (all_digits(text)) {
        if (std::strlen(text) > 18) return -1;
        out = std::strtoll(text, nullptr, 10);
        return 0;
    }
    int mm = 0, dd = 0, yy = 0, used = 0;
    if (std::sscanf(text, "%2d/%2d/%4d%n", &mm, &dd, &yy, &used) != 3 || text[used] != '\0') return 1;
    const char* y = std::strrchr(text, '/') + 1;
    const size_t ylen = std::strlen(y);
    if (ylen == 2) yy += yy < 70 ? 2000 : 1900;
    else if (ylen != 4) return 1;
    if (mm < 1 || mm > 12 || dd < 1 || dd > 31 || yy < 1970) return -1;
    struct tm tm = {};
    tm.tm_year = yy - 1900;
    tm.tm_mon = mm - 1;
    tm.tm_mday = dd;
    tm.tm_hour = end_of_day ? 23 : 0;
    tm.tm_min = end_of_day ? 59 : 0;
    tm.tm_sec = end_of_day ? 59 : 0;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    // A day past the month's end rolls over: not a date.
    if (t == static_cast<time_t>(-1) || tm.tm_mday != dd || tm.tm_mon != mm - 1) return -1;
    out = static_cast<int64_t>(t);
    return 0;
}

std::string get_domain() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) return "";
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_flags = AI_CANONNAME;
    std::string name = host;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
        if (res && res->ai_canonname) name = res->ai_canonname;
        freeaddrinfo(res);
    }
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return "";
    return name.substr(dot + 1, 64);
}

int zvsummary_options(int argc, char** argv, SummaryOptions& o) {
    for (int i = 0; i < argc; i++)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage();
            return 0;
        }
    opterr = 1;
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, "H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1) {
        switch (c) {
        case 'H': extended_usage(); return 0;
        case 'v': print_version(MyName); return 0;
        case 'x': o.mode |= 1; break;
        case 'l': o.long_form = 1; break;
        case 'g': o.group = optarg; break;
        case 'G': o.unixgroup = optarg; break;
        case 'u': o.user = optarg; break;
        case 'c': o.cls = optarg; break;
        case 'j': o.job = optarg; break;
        case 'a': {
            o.allocated = optarg;
            const std::string d = get_domain();
            o.allocated_qualified = d.empty() ? std::string() : std::string(optarg) + "." + d;
            break;
        }
        case 'r': {
            const int b = report_bits(optarg);
            if (!b) {
                dprintfx(0x83, 16, 4,
                         "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: all, "
                         "resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n",
                         MyName, optarg);
                return 1;
            }
            o.reports |= b;
            break;
        }
        case 'd': {
            const int b = section_bits(optarg);
            if (!b) {
                dprintfx(0x83, 16, 7,
                         "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: all, "
                         "user, group, class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n",
                         MyName, optarg);
                return 1;
            }
            o.sections |= b;
            break;
        }
        case 's':
        case 'e': {
            int64_t* w = c == 's' ? &o.window[0] : &o.window[2];
            int rc = read_date(optarg, false, w[0]);
            if (rc >= 0) return rc;
            if (optind < argc && std::strcmp(argv[optind], "to") == 0) {
                optind++;
                if (optind >= argc || argv[optind][0] == '\0') {
                    dprintfx(0x83, 16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n", MyName);
                    usage();
                    return 1;
                }
                const char* second = argv[optind++];
                rc = read_date(second, true, w[1]);
                if (rc >= 0) return rc;
                if (w[1] != 0 && w[1] < w[0]) {
                    dprintfx(0x83, 16, 6, "%1$s: 2512-313 The date range specified is not valid.\n", MyName);
                    usage();
                    return 1;
                }
            }
            break;
        }
        default: usage(); return 1;
        }
    }
    if (o.reports == 0) o.reports = 2;
    if (o.sections == 0) o.sections = 15;
    for (int i = optind; i < argc; i++) o.files.push_back(argv[i]);
    return -1;
}
