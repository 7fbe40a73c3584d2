// The shared frame of the job-request commands (zvcancel, zvhold,
// zvfavorjob, zvfavoruser, zvprio): the start (printers, argument check),
// the command object built while the silent printer is the default, the
// active central manager for the requests, and the messages several of them
// print.
#pragma once

#include <cstdlib>

#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"
#include "zvapi/model/api/ZvJobControl.h"

// The printers of the running command.
extern CommandPrinters JobPrinters;

// Printers bound to MyName, then the argument check (2512-297 and exit 1,
// or `nls_status`).
void job_request_start(int argc, char** argv, int nls_status = 1);

// The start of a command that takes a job, user or host list: the frame's
// start, the usage line and status FAILED without an argument, and the
// help pass (-? usage, -H `help`, -v the version, each ending the command).
void job_list_command_start(int argc, char** argv, void (*help)());

// The help pass that ends the command: -? the usage line, -H `help`, -v the
// version, each with status 0; nothing happens when none is given.
void end_on_help(int argc, char** argv, void (*help)());

// The start of a command on the public interface: its process object made
// with the silent printer (a ZvError explained, the command ended with
// `failed`), the active central manager, and the configuration (none:
// its message and `no_config`).
void api_command_start(int failed, int no_config);

// Makes the command's requests go to the active central manager (the name
// in the log directory's Zorv_CM file, else the first configured one).
void use_active_central_manager();

// Builds the command object with the silent printer as the default; a
// ZvError thrown is explained on standard output and ends the command with
// 1.
template <class C>
C* make_command_object() {
    JobPrinters.use_null();
    C* c = nullptr;
    try {
        c = new C(string(MyName));
    } catch (ZvError* e) {
        JobPrinters.use_out();
        e->explain(1);
        delete e;
        std::exit(1);
    }
    JobPrinters.use_out();
    use_active_central_manager();
    return c;
}

// Copies the process's host name into OfficialHostname.
void copy_official_hostname();

// Messages shared by several of the commands (each with MyName as %1$s).
void msg_cluster_missing();                     // 2512-284
void msg_reserved_word(const char* word);       // reserved word for -X
void msg_ids_with_names();                      // 2512-019
void msg_nothing_selected(int flags = 0x83);    // 2512-282
void msg_no_password_entry(int uid);            // 2512-230
void msg_not_administrator();                   // 2512-025
void msg_keyword_required(const char* mode, const char* keyword);               // 2512-191
void msg_group_only(const char* mode, const char* mech, const char* group);     // 2512-193
void msg_not_authorized();                      // 1/38

// A new one-entry text list holding a copy of the text (2512-010 and exit
// 1 when memory runs out).
char** one_entry_list(const char* text);

// The usage line of the running command (set by it).
extern void (*job_usage)();
[[noreturn]] void usage_exit(int status);

class ZvGetOpt;

// The selection options that zvcancel and zvhold share (-q, -X, -h, -u,
// -o and the job list), read one letter at a time.
struct JobSelection {
    int quiet = 0;
    int host_or_user = 0;
    int remote = 0;
    string cluster;
    char** users = nullptr;
    char** hosts = nullptr;         // official names
    char** typed_hosts = nullptr;   // as typed, for -X
    PROC_ID* ids = nullptr;         // null: empty

    // Takes one letter of the option pass; false when the letter is not one
    // of these (the command decides). Refusals print and end the command.
    bool take(char letter, ZvGetOpt& opt);
    // Whether the job-step list holds an identifier.
    bool has_ids() const { return ids && ids[0].job != 0; }
    // With -X: the typed host list in place of the official one.
    void use_typed_hosts();
    // Frees the lists.
    void release();
};

// Status of a command that failed: always 1, whatever the request answered.
constexpr int FAILED = 1;
