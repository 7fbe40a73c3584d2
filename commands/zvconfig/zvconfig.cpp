// zvconfig: prepares the configuration database (-i), and displays (-d)
// and changes (-c) keyword values kept in it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commands/lib/ArgLists.h"
#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "commands/lib/CmdStart.h"
#include "commands/lib/TextLists.h"
#include "commands/zvconfig/Staging.h"
#include "zvapi/config/ConfigDatabase.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvConfigDb.h"
#include "zvapi/model/api/ZvGetOpt.h"
#include "zvapi/model/api/ZvJobControl.h"
#include "zvdbapi/DBConnectionPool.h"
#include "zvdbapi/DBLibrary.h"
#include "zvdbapi/DBObj.h"
#include "zvdbapi/TxObject.h"

nl_catd catd = reinterpret_cast<nl_catd>(-1);
const char* sample_config_file = "/opt/zorvpkg/Zorv/scheduler/full/samples/Zorv_config.l";

namespace {

constexpr int FILE_SLOTS = 129;
CommandPrinters printers;

void usage() {
    dprintfx(0x83, 61, 21,
             "%1$s: Usage: zvconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
             "{-d keywords ... | -c keyword=value ...}\n",
             MyName);
}

[[noreturn]] void usage_exit(int status) {
    usage();
    printers.release();
    std::exit(status);
}

void help() {
    dprintfx(0x83, 61, 22,
             "%1$s: Usage: zvconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
             "{-d keywords ... | -c keyword=value ...}\n\n            Options:\n\n            -?  Provides a short "
             "usage message.\n\n            -H  Provides extended help information.\n\n            -v  Outputs the "
             "name of the command, release number, service level,\n            service level date, and operating "
             "system used to build the command.\n\n            -q  Quiet mode for initialization database "
             "procedure.\n\n            -i  Initializes the configuration database.\n\n            -f "
             "config_file_list\n\n            Is a blank-delimited list of configuration files which are used\n     "
             "       to initialize the database\n\n            -t topology_file\n\n            Specifies an Ombrila "
             "Cluster Configuration file.\n\n            -h hostlist\n\n            Is a blank-delimited list of "
             "machines.\n\n            -d keywords\n\n            Displays the value set for the specified keywords "
             "for the machines set in the\n            -h option. If no machine is specified, the value of the "
             "default\n            machine is displayed.\n\n            -c keyword=value\n\n            Changes the "
             "value of the keyword to the new value provided. The change applies\n            to machines specified "
             "by the -h option. If no machine is specified, the change\n            applies to the default "
             "machine.\n",
             MyName);
}

[[noreturn]] void incompatible(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
    usage_exit(1);
}

// One character answers; the rest of the line is dropped. The end of
// input answers "n".
bool ask_yes() {
    for (;;) {
        int c = std::getchar();
        if (c == EOF) {
            dprintfx(3, "\n");
            return false;
        }
        int rest = c;
        while (rest != '\n' && rest != EOF) rest = std::getchar();
        if (c == 'y' || c == 'Y') return true;
        if (c == 'n' || c == 'N') return false;
        if (rest == EOF) {
            dprintfx(3, "\n");
            return false;
        }
        dprintfx(0x83, 61, 9, "Enter y or n: ");
    }
}

// The master configuration file's run state.
struct MasterFile {
    string path;        // the file (or where it is created)
    bool existed = false;
    bool created = false;
    string saved;       // its text before this run changed it
};
MasterFile master;

// Puts the master configuration file back as it was before the run.
void restore_master() {
    if (master.created) {
        unlink(master.path.c_str());
        master.created = false;
        dprintfx(0x83, 61, 2, "%1$s: The database was not initialized.\n", MyName);
        return;
    }
    file_rollback(master.path.c_str(), master.saved);
}

[[noreturn]] void finish(int status) {
    printers.release();
    std::exit(status);
}

bool read_file(const char* path, string& text) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    // Byte for byte: a roll-back writes back exactly what was read.
    std::string raw;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) raw.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    text = string(raw.c_str());
    return ok;
}

// The file's lines with those matching `keep_out` commented, `tail`
// appended.
string commented(const string& text, bool (*match)(const char* lower), const string& tail) {
    string out;
    const char* p = text.c_str();
    while (*p) {
        const char* e = std::strchr(p, '\n');
        std::string line(p, e ? static_cast<size_t>(e - p) : std::strlen(p));
        p = e ? e + 1 : p + line.size();
        std::string low = line;
        lower_case(low.data());
        if (ckcommentln(line.c_str()) || (!line.empty() && line[0] == '#') || blankline(line.c_str()) ||
            !match(low.c_str()))
            out += string(line.c_str()) + "\n";
        else
            out += string(("#" + line).c_str()) + "\n";
    }
    return out + tail;
}

bool is_zorvdb(const char* low) { return std::strstr(low, "zorvdb") != nullptr; }
bool is_zorvconfig(const char* low) {
    return std::strstr(low, "zorvconfig") != nullptr && std::strstr(low, "zorvconfigshmkey") == nullptr;
}

void rewrite_master(const string& text) {
    if (replace_file(master.path.c_str(), text, g_master_mode) != 0) {
        dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, master.path.c_str());
        restore_master();
        finish(1);
    }
}

// Step 12: the ZorvConfig line commented out.
void comment_zorvconfig(const char* zorvconfig) {
    string now;
    if (!read_file(master.path.c_str(), now)) return;
    if (master.saved.empty()) master.saved = now;
    rewrite_master(commented(now, is_zorvconfig, string()));
    dprintfx(0x1000000, "DEBUG - configure ZorvConfig = %s is commented in %s.\n", zorvconfig, master.path.c_str());
}

void print_result(int i, const char* text) {
    dprintfx(0x1000000, "DEBUG - result[%d]: %s.\n", i, text);
    std::string t = text;
    size_t eq = t.find('=');
    std::string left = t.substr(0, eq), value = eq == std::string::npos ? "" : t.substr(eq + 1);
    size_t colon = left.find(':');
    std::string host = left.substr(0, colon), keyword = colon == std::string::npos ? "" : left.substr(colon + 1);
    const bool dflt = strcasecmp(host.c_str(), "default") == 0;
    if (value == "NULL") {
        if (dflt)
            dprintfx(0x83, 61, 14, "No configured default value has been set for %1$s.\n", keyword.c_str());
        else
            dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(), host.c_str());
    } else if (dflt) {
        dprintfx(0x83, 61, 17, "%1$s = %2$s\n", keyword.c_str(), value.c_str());
    } else if (!value.empty() && value[0] == '#') {
        dprintfx(0x83, 61, 15, "No configured value has been set for %1$s on %2$s.\n", keyword.c_str(), host.c_str());
        std::string rest = value.substr(1);
        size_t hash = rest.find('#');
        std::string group = rest.substr(0, hash), v = hash == std::string::npos ? "" : rest.substr(hash + 1);
        if (strcasecmp(group.c_str(), "default") == 0)
            dprintfx(0x83, 61, 18, "The configured default value: %1$s is used.\n", v.c_str());
        else
            dprintfx(0x83, 61, 20, "The configured value from machine group %1$s %2$s is used.\n", group.c_str(),
                     v.c_str());
    } else {
        dprintfx(0x83, 61, 16, "%1$s:%2$s = %3$s\n", host.c_str(), keyword.c_str(), value.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "zvconfig";
    printers.init(MyName);
    catd = printers.out_printer->getCatd();
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(0x83, 15, 89,
                 "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        finish(255);
    }
    switch (help_pass(argc, argv)) {
    case 'H': help(); finish(0);
    case 'v': print_version(MyName); finish(0);
    case '?': usage_exit(1);
    default: break;
    }

    int mode = -1, count = 0;
    bool quiet = false, init = false, change = false, display = false, files_opt = false, hosts_opt = false,
         topology_opt = false;
    char **files = nullptr, **hosts = nullptr, **keywords = nullptr, **changes = nullptr;
    char* topology = nullptr;
    ZvGetOpt opt(argc, argv, "qit:f^h^d^c^");
    opt.check_valid_optlist();
    char c = 0;
    while (opt.next(c) != -1) {
        switch (c) {
        case 'q': quiet = true; break;
        case 'i':
            if (change) incompatible("-i", "-c");
            if (display) incompatible("-i", "-d");
            init = true;
            mode = ZV_CONFIG_INIT;
            ++count;
            break;
        case 'c':
            if (display) incompatible("-d", "-c");
            if (init) incompatible("-i", "-c");
            changes = opt.list();
            if (!changes) usage_exit(255);
            change = true;
            mode = ZV_CONFIG_CHANGE;
            ++count;
            break;
        case 'd':
            if (change) incompatible("-d", "-c");
            if (init) incompatible("-i", "-d");
            keywords = opt.list();
            if (!keywords) usage_exit(255);
            display = true;
            mode = ZV_CONFIG_DISPLAY;
            ++count;
            break;
        case 'f': {
            char** w = opt.list();
            char** cursor = w;
            files = w ? GetStrings(&cursor) : nullptr;
            ZvGetOpt::freelist(w);
            if (!files || !*files) usage_exit(255);
            files_opt = true;
            ++count;
            break;
        }
        case 'h': {
            char** w = opt.list();
            char** cursor = w;
            hosts = w ? GetHosts(&cursor, 0) : nullptr;
            ZvGetOpt::freelist(w);
            if (!hosts || !*hosts) usage_exit(255);
            hosts_opt = true;
            ++count;
            break;
        }
        case 't':
            if (opt.listsize() == 0) usage_exit(255);
            topology = opt.value();
            topology_opt = true;
            ++count;
            break;
        default: usage_exit(255);
        }
    }
    char** converted = changes ? strings_convert(changes, '=') : nullptr;
    if (count == 0 || ((files_opt || topology_opt) && !init) || (hosts_opt && !change && !display) ||
        (change && !converted))
        usage_exit(255);
    if (files_opt && TextListCount(files) > FILE_SLOTS - 1 - (topology_opt ? 1 : 0)) {
        dprintfx(1, "%s: At most %d configuration files can initialize the database; %d were given.\n", MyName,
                 FILE_SLOTS - 1 - (topology_opt ? 1 : 0), TextListCount(files));
        finish(255);
    }

    dbtrace_config(1);
    dbtrace_register(&vvdprintf);
    if (!DBLibrary::init("libodbc.so")) {
        dprintfx(1, "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n",
                 MyName, "libodbc.so");
        finish(255);
    }
    std::signal(SIGTERM, sigHandler);
    std::signal(SIGINT, sigHandler);
    std::signal(SIGQUIT, sigHandler);

    char* zorvconfig = nullptr;
    if (mode != ZV_CONFIG_INIT) {
        char* cfg = get_zorv_cfg();
        if (!cfg) {
            dprintfx(0x83, 26, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", MyName, "Zorv.cfg");
            finish(255);
        }
        char* db = get_config_value(cfg, "ZorvDB", 0);
        std::free(cfg);
        if (!db || strcasecmp(db, "none") == 0) {
            dprintfx(0x83, 59, 17,
                     "%1$s: 2544-017 A value for the keyword ZorvDB is not specified in the master configuration "
                     "file.\n",
                     MyName);
            std::free(db);
            finish(255);
        }
        std::free(db);
        if (!hosts) hosts = create_new_list("default");
    } else {
        if (geteuid() != 0 || getegid() != 0) {
            dprintfx(0x83, 32, 31, "%1$s: 2539-615 The %2$s command must be run as root.\n", MyName, "-i");
            finish(255);
        }
        dprintfx(0x1000000, "DEBUG - Extract DSN from file %s ...\n", defcfgloc);
        char* dsn = get_dsn(defcfgloc);
        if (!dsn) dprintfx(0x1000000, "DEBUG - No DSN found in cfglog file.\n");
        else dprintfx(0x1000000, "DEBUG - %s is configured in cfgloc file.\n", dsn);
        master.path = zorv_cfg_path();
        char* cfg = get_zorv_cfg();
        master.existed = cfg != nullptr;
        std::free(cfg);
        dprintfx(0x1000000, "DEBUG - The Zorvane master configuration file %s.\n",
                 master.existed ? "exists" : "does not exist");
        if (!master.existed) {
            g_master_mode = 0644;
        } else {
            struct stat st;
            if (stat(master.path.c_str(), &st) != 0) {
                dprintfx(0x83, 1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n", MyName, master.path.c_str());
                finish(1);
            }
            g_master_mode = st.st_mode & 07777;
        }
        if (!dsn) {
            char* db = nullptr;
            if (master.existed) {
                dprintfx(0x1000000, "DEBUG - Checking if ZorvDB is configured in %s ...\n", master.path.c_str());
                db = get_config_value(master.path.c_str(), "ZorvDB", 0);
            }
            if (db && strcasecmp(db, "none") != 0) {
                dprintfx(0x1000000, "DEBUG - ZorvDB is configured.\n");
                dsn = db;
                zorvconfig = get_config_value(master.path.c_str(), "ZorvConfig", 0);
                if (zorvconfig) comment_zorvconfig(zorvconfig);
            } else {
                if (master.existed) dprintfx(0x1000000, "DEBUG - ZorvDB is not configured or configured to none.\n");
                std::free(db);
                dprintfx(0x83, 59, 11,
                         "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will "
                         "contain Zorvane database tables.\n",
                         MyName);
                finish(1);
            }
        } else if (!master.existed) {
            dprintfx(0x1000000, "DEBUG - Creating %s ...\n", master.path.c_str());
            string text = string("ZorvUserid = zorv\nZorvGroupid = zorv\nZorvDB = ") + dsn + "\n";
            if (replace_file(master.path.c_str(), text, g_master_mode) != 0) {
                dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, master.path.c_str());
                finish(1);
            }
            master.created = true;
            dprintfx(0x1000000, "DEBUG - %s is created.\n", master.path.c_str());
        } else {
            zorvconfig = get_config_value(master.path.c_str(), "ZorvConfig", 0);
            dprintfx(0x1000000, "DEBUG - extract configure value of ZorvDB from %s ...\n", master.path.c_str());
            char* db = get_config_value(master.path.c_str(), "ZorvDB", 0);
            bool rewrite = true;
            if (!db) {
                dprintfx(0x1000000, "DEBUG - ZorvDB is not configured, and will be configured to %s in %s.\n", dsn,
                         master.path.c_str());
            } else if (strcasecmp(db, dsn) != 0) {
                dprintfx(0x1000000, "DEBUG - ZorvDB is configured to %s, and will be changed to %s.\n", db, dsn);
            } else {
                dprintfx(0x1000000, "DEBUG - ZorvDB is configured to %s, and match with the configuration in %s.\n",
                         db, defcfgloc);
                rewrite = false;
            }
            std::free(db);
            if (rewrite) {
                string now;
                if (!read_file(master.path.c_str(), now)) {
                    dprintfx(0x83, 26, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", MyName,
                             master.path.c_str());
                    finish(255);
                }
                master.saved = now;
                rewrite_master(commented(now, is_zorvdb, string("ZorvDB = ") + dsn + "\n"));
            }
            if (zorvconfig) comment_zorvconfig(zorvconfig);
        }

        // The database itself.
        if (DBConnectionPool::init(dsn, nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr) < 1 ||
            DBConnectionPool::Instance()->availableCount() < 1) {
            dprintfx(0x83, 59, 1, "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n",
                     MyName, dsn);
            restore_master();
            finish(255);
        }
        {
            TxObject tx(DBConnectionPool::Instance());
            if (!tx.connection()) {
                dprintfx(0x83, 59, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n",
                         MyName);
                restore_master();
                finish(255);
            }
            tx.setAutoCommit(false);
            TZV_Cluster cluster;
            cluster.columns = column_selection(ColumnSet().set(0));
            if (tx.query(cluster, nullptr, false) == 0) {
                if (!quiet) {
                    dprintfx(0x83, 61, 4,
                             "The database specified, %1$s, already contains Zorvane configuration data.\nDo you want "
                             "to replace the Zorvane configuration data? (y/n): ",
                             dsn);
                    if (!ask_yes()) {
                        restore_master();
                        finish(0);
                    }
                } else {
                    dprintfx(0x83, 61, 5,
                             "The database specified, %1$s, already contains Zorvane configuration data.\nAll "
                             "configuration data in the Zorvane tables is replaced.\n",
                             dsn);
                }
            } else {
                dprintfx(0x83, 61, 6, "Zorvane tables are being created in the %1$s database.\n", dsn);
            }
        }
        DBConnectionPool::terminate();
        std::free(dsn);

        // The files that initialise it.
        TextList list;
        if (!list.init()) {
            print_no_memory();
            restore_master();
            finish(255);
        }
        string shown;
        auto add = [&](const char* f) {
            if (!list.append(strdupx(f))) {
                print_no_memory();
                restore_master();
                finish(255);
            }
            shown += string(f) + "\n";
        };
        if (files_opt) {
            for (char** f = files; *f; ++f) add(*f);
        } else if (zorvconfig) {
            add(zorvconfig);
        } else {
            char buf[128];
            struct passwd pw;
            char* b = buf;
            struct passwd* res = nullptr;
            if (getpwnam_r("zorv", &pw, b, sizeof buf, &res) == 0 && res) {
                string home = string(pw.pw_dir) + "/Zorv_config";
                if (access(home.c_str(), F_OK) == 0) add(home.c_str());
            }
        }
        if (list.count == 0 && access(sample_config_file, F_OK) == 0) add(sample_config_file);
        if (topology_opt) {
            if (!make_tmp_names()) {
                dprintfx(0x83, 1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, "/tmp/Zorv_config");
                restore_master();
                finish(1);
            }
            std::atexit(atexit_cleanup_tmp_config);
            int n = gen_tmp_configs(topology, topology_config, topology_admin);
            if (n < 0) {
                restore_master();
                finish(1);
            }
            if (n > 0) {
                if (!list.append(strdupx(topology_config))) {
                    print_no_memory();
                    restore_master();
                    finish(255);
                }
                shown += string(topology) + "\n";
            }
        }
        if (list.count == 0) {
            dprintfx(0x83, 59, 12, "%1$s: 2544-012 No configuration files are found for initializing the database.\n",
                     MyName);
            restore_master();
            finish(1);
        }
        if (!quiet) {
            dprintfx(0x83, 61, 7,
                     "Initializing configuration data in the Zorvane tables from the following file or files:\n%1$s\n"
                     "Continue? (y/n): ",
                     shown.c_str());
            if (!ask_yes()) {
                restore_master();
                finish(0);
            }
        } else {
            dprintfx(0x83, 61, 8,
                     "Initializing configuration data in the Zorvane tables from the following file or files:\n%1$s\n",
                     shown.c_str());
        }
        FreeTextList(files);
        files = list.release();
    }

    DBLibrary::release();
    char** result = nullptr;
    ZvError* err = nullptr;
    char** what = mode == ZV_CONFIG_INIT ? files : mode == ZV_CONFIG_CHANGE ? converted : keywords;
    int rc = zv_config(ZV_API_VERSION, mode, what, &result, mode == ZV_CONFIG_INIT ? nullptr : hosts, &err);
    if (rc == 0) {
        delete err;
        if (mode == ZV_CONFIG_INIT) {
            dprintfx(0x83, 61, 1, "%1$s: The database initialization has completed.\n", MyName);
            chmod(master.path.c_str(), g_master_mode);
        } else if (mode == ZV_CONFIG_DISPLAY) {
            for (int i = 0; result && result[i]; ++i) print_result(i, result[i]);
        }
    } else {
        zv_error(&err, 1);
        switch (rc) {
        case -3:
            dprintfx(0x83, 59, 13,
                     "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n", MyName);
            break;
        case -2:
        case -4: dprintfx(0x83, 61, 3, "%1$s: A database operation was not successful.\n", MyName); break;
        case -10:
            dprintfx(1,
                     "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and "
                     "retry.\n",
                     MyName, "libodbc.so");
            break;
        case -11:
            dprintfx(0x83, 59, 17,
                     "%1$s: 2544-017 A value for the keyword ZorvDB is not specified in the master configuration "
                     "file.\n",
                     MyName);
            break;
        case -1: case -5: case -6: case -7: case -8: case -9: case -12: case -13: case -14:
            dprintfx(0x1000000, "Ret %d from zv_config.\n", rc);
            break;
        default: dprintfx(0x1000000, "Unknown return code %d from zv_config.\n", rc); break;
        }
        if (mode == ZV_CONFIG_INIT) restore_master();
    }
    FreeTextList(result);
    if (topology_opt) atexit_cleanup_tmp_config();
    FreeTextList(files);
    FreeTextList(hosts);
    FreeTextList(converted);
    ZvGetOpt::freelist(keywords);
    ZvGetOpt::freelist(changes);
    std::free(topology);
    std::free(zorvconfig);
    finish(rc < 0 ? 256 + rc : rc);
}
