// zvsubmit: submits a job command file (or standard input) to the local
// schedd, optionally dumps the submitted job (-P) and waits for its steps
// (-s). The pieces are a library of their own so that the tests run them.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <set>
#include <string>

class AdapterReq;
class Credential;
class Job;
class Node;
class Step;
class StepList;
class StepVars;
class Task;
class TaskVars;

// What the command line asked for.
struct SubmitArgs {
    int quiet = 0;
    int use_stdin = 0;
    int dump = 0;        // -P
    int scale = 0;       // -S
    int wait = 0;        // -s
    int clusters = 0;    // -X given
    std::string file;    // the job command file, "" when none
    std::string cluster_text = "ZV_CLUSTER_LIST=";
    std::string option_text;  // "ZV_CLUSTER_OPTION=scale_across" with -S
};

// The first pass: 'v', 'H' or '?' for the first argument that asks for it
// (the word after an exact "-p" is passed over), else 0.
char zvsubmit_help_scan(int argc, char** argv);
// The option pass: 0 when the line is sound, else the usage status (1).
int zvsubmit_scan(int argc, char** argv, SubmitArgs& a);

// The status of a failed command: one fixed value whatever failed.
constexpr int ZVSUBMIT_FAILED = 1;

// The step-completion listener of -s: an IPv4 stream socket on a port the
// system chooses, a per-run random token handed out with its address, and
// accept and receive time-outs. Only peers that `is_cluster_peer` accepts
// are heard; a notification counts when it begins with the marker and the
// token and names a step of the job not counted before.
class StepListener {
public:
    StepListener() = default;
    ~StepListener();
    StepListener(const StepListener&) = delete;
    StepListener& operator=(const StepListener&) = delete;

    // Makes the socket, listening, and the monitor argument
    // "host:port:token"; false (after printing 2539-860 for each failed
    // step) when it cannot.
    bool open(const char* cmd);
    const std::string& monitor_arg() const { return monitor_arg_; }
    const std::string& token() const { return token_; }
    int port() const { return port_; }

    // Counts `steps` notifications of the job `job_id`. 0 when
    // they all came; -1 after printing 2512-096 (a failed receive, or no
    // notification within `accept_ms`). A peer silent for `recv_ms` is
    // closed and not counted.
    int wait(int steps, const std::string& job_id, int accept_ms, int recv_ms, const char* cmd);
    // The steps counted so far.
    const std::set<std::string>& counted() const { return counted_; }

    std::function<bool(const sockaddr_in&)> is_cluster_peer;

private:
    int fd_ = -1;
    int port_ = 0;
    std::string monitor_arg_, token_;
    std::set<std::string> counted_;
};

// True when the address is one of the configured machines' (a loopback
// address: when this host is a configured machine).
bool zvsubmit_cluster_peer(const sockaddr_in& peer);

// The submitted-job dump (on standard output); each returns 0.
int print_job(Job* j);
int print_credential(Credential* c);
int print_environment(Job* j);
int print_steplist(StepList* l);
int print_step(Step* s);
int print_adapter_requirements(AdapterReq* a);
int print_stepvars(StepVars* v);
int print_node(Node* n);
int print_task(Task* t);
int print_taskvars(TaskVars* t);

// The whole command.
int zvsubmit_main(int argc, char** argv);
