// The election of one manager (central, resource or region manager) among
// its candidate machines: the state of this master in the family, the
// candidate list with the last heartbeat of each, and the transitions.
//
// The family decides; what it decides goes out through FailoverHost
// (starting and stopping the manager daemon, messages, the name file, mail),
// so the same logic runs in the master and, with a fake host and clock, in
// the tests. Every operation takes the time it runs at. The master calls
// them with its configuration lock held for writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zvapi/core/String.h"

enum RecoveryState { NOT_CANDIDATE = 0, STANDBY = 1, ACTIVE = 2 };

enum FailoverKind { FAMILY_CM = 0, FAMILY_RESD = 1, FAMILY_REGMGR = 2, FAILOVER_FAMILIES = 3 };

// Role bits shared by the families.
enum FailoverRole : int {
    CM_PRIMARY = 0x1,
    CM_ALTERNATE = 0x40,
    REGMGR_PRIMARY = 0x200,
    REGMGR_ALTERNATE = 0x400,
    RESD_PRIMARY = 0x800,
    RESD_ALTERNATE = 0x1000,
};

struct RecoveryEntry {
    string machine_name;
    int64_t last_heartbeat = 0;
    int alive = 1;
};

// What differs between the families: numbers, role bits and texts.
struct FailoverTexts {
    int daemon_index;
    int primary_bit, alternate_bit;
    int notify_number, heartbeat_number, request_number, retiring_number, timeout_number;
    const char* timer_name;      // "CMRTimer::IntervalAction"
    const char* manager_log;     // "CentralManager = %s\n"
    const char* primary_log;     // "Primary CM machine is %s\n"
    const char* alternate_log;   // "%s is an alternate CM machine \n"
    const char* adding_log;      // "Adding machine %s to cmr_list\n"
    const char* cannot_log;      // null: the log line is not written
    const char* cannot_err;
    const char* cannot_mail;
    const char* check_log;       // "Checking for heartbeat.\n"
    const char* silent_log;
    const char* become_log;
    const char* become_err;
    const char* become_body;
    const char* standby_log;
    const char* standby_err;     // null: no error-log entry
    const char* retiring_trace;
    const char* standby_body;
    const char* notify_log;      // "Received CM_NOTIFY from machine = %s\n"
    const char* retiring_log;
    const char* recycle_log;     // null: recycles without a line
    const char* switching_log;
    const char* timeout_log;
    const char* mismatch_log;
    const char* active_log;
    const char* unreachable_body;
    const char* requests_log;    // "Sending CM_REQUEST to %d potential central managers\n"
    const char* request_log;     // "Sending central manager request to %s\n"
    bool schedd_timer;           // the active schedd timer follows the family
};

const FailoverTexts& failover_texts(FailoverKind k);

// The effects of a family's decisions.
class FailoverHost {
public:
    virtual ~FailoverHost() = default;
    virtual string localHost() const = 0;
    // The manager daemon of the slot can be run here.
    virtual bool validateManager(int index) = 0;
    virtual void startManager(int index) = 0;
    virtual void stopManager(int index) = 0;
    // The manager daemon's slot holds a daemon.
    virtual bool managerRunsHere(int index) = 0;
    virtual string managerProgram(int index) = 0;
    virtual void sendHeartbeat(FailoverKind k, const string& to) = 0;
    virtual void sendRetiring(FailoverKind k, const string& to) = 0;
    virtual void sendRequest(FailoverKind k, const string& to) = 0;
    virtual void sendLocalNotifications(FailoverKind k) = 0;
    // The framework's notice of the new manager and its name file.
    virtual void recordManager(FailoverKind k, const string& name) = 0;
    virtual void removeRecord(FailoverKind k) = 0;
    virtual void mail(const string& subject, const string& body, int lines) = 0;
    virtual void errorLog(const string& text) = 0;
    virtual void setFailoverTimer(FailoverKind k, int ms) = 0;
    virtual void setScheddTimer(int ms) = 0;
    // Two names of the family's lists name the same machine.
    virtual bool sameMachine(FailoverKind k, const string& a, const string& b) const;
};

class FailoverFamily {
public:
    FailoverFamily(FailoverKind k, FailoverHost& host, int& role_flags);

    // Set-up at every reading of the configuration: the candidates in
    // order (the first is the primary).
    void init(const std::vector<string>& candidates, int64_t now);
    // No candidate list for this machine (a region manager family without a
    // region): the state is reset, the previous list kept.
    void reset();
    // The configured heartbeat interval and retry count; sets the timer's
    // period (`warn` names the two keywords in the warnings).
    void set_timing(int heartbeat, int retries, const char* heartbeat_kw, const char* retries_kw);

    void tick(int64_t now);
    void check(int64_t now);
    void enter_active(int64_t now);
    void exit_active(int i, int64_t now);
    void heartbeat(const string& from, int64_t now);
    void notify(const string& name, int64_t now);
    void record(const string& name);
    void retiring(const string& from, int64_t now);
    void timeout(const string& name);
    void update_entry(int i, int64_t now);
    void send_heartbeats();
    void send_requests();
    // The manager's name when this master is active (the answer to a
    // request), else false.
    bool answer_request(string& manager) const;

    // The index of a candidate (-1: none).
    int index_of(const string& name) const;
    bool is_candidate(const string& name) const { return index_of(name) >= 0; }

    RecoveryState state() const { return state_.load(); }
    const std::vector<RecoveryEntry>& list() const { return list_; }
    const string& manager_name() const { return manager_name_; }
    int my_index() const { return my_index_; }
    int watch_index() const { return watch_index_; }
    int timeout_s() const { return timeout_; }
    int heartbeat_s() const { return heartbeat_; }
    int timer_interval() const { return timer_interval_; }
    int is_primary() const { return is_primary_; }
    int64_t state_time() const { return state_time_; }
    FailoverKind kind() const { return kind_; }
    const FailoverTexts& texts() const { return t_; }

    // The timer's own times (the tick's bookkeeping).
    int64_t last_sent = 0;
    int64_t last_check = 0;

private:
    void set_state(RecoveryState s, int64_t now);
    bool alternate() const { return (role_ & t_.alternate_bit) != 0; }
    bool primary() const { return (role_ & t_.primary_bit) != 0; }

    const FailoverKind kind_;
    const FailoverTexts& t_;
    FailoverHost& host_;
    int& role_;
    std::atomic<RecoveryState> state_{NOT_CANDIDATE};
    int timeout_ = 0;
    int heartbeat_ = 0;
    int64_t state_time_ = 0;
    string manager_name_;
    std::vector<RecoveryEntry> list_;
    int my_index_ = 0;
    int watch_index_ = 0;
    int timer_interval_ = 0;
    int is_primary_ = 0;
};

// Host names name the same machine (case aside).
bool same_host(const string& a, const string& b);
