// The master's side of manager failover: the three families of the
// election, their timers, and the effects of their decisions (the manager
// daemon started and stopped, messages queued to other masters and to the
// local daemons, the manager's name file, mail).
#pragma once

#include <memory>

#include "master/ActiveSchedd.h"
#include "master/FailoverFamily.h"
#include "zvapi/core/IntervalTimer.h"
#include "zvapi/core/String.h"

class Master;
class ZvConfig;
class MachineQueue;
class OutboundTransAction;
template <class T>
class Ref;

// A family's failover timer: each tick runs the family's stand-by check or
// heartbeat fan-out, without the control lock.
class FailoverTimer : public IntervalTimer {
public:
    FailoverTimer(Master& m, FailoverKind k) : IntervalTimer(0), m_(m), k_(k) {}
    ~FailoverTimer() override { stop(); }
    void IntervalAction() override;

private:
    Master& m_;
    FailoverKind k_;
};
class CMRTimer : public FailoverTimer {
public:
    explicit CMRTimer(Master& m) : FailoverTimer(m, FAMILY_CM) {}
};
class RESDRTimer : public FailoverTimer {
public:
    explicit RESDRTimer(Master& m) : FailoverTimer(m, FAMILY_RESD) {}
};
class RegMgrRTimer : public FailoverTimer {
public:
    explicit RegMgrRTimer(Master& m) : FailoverTimer(m, FAMILY_REGMGR) {}
};

class MasterFailover : public FailoverHost {
public:
    explicit MasterFailover(Master& m);
    ~MasterFailover() override;

    // Set-up of the three families from the configuration in force (the
    // caller holds the configuration lock for writing).
    void configure();
    // Before a reconfiguration: an active alternate hands back to the
    // primary (configuration lock held for writing).
    void before_reconfig();
    // After the listeners opened, and after every reconfiguration: the
    // active schedd timer runs while the resource manager family is active.
    void start_schedd_timer(bool wake);
    void stop_timers();

    FailoverFamily& family(FailoverKind k) { return *families_[k]; }
    const FailoverFamily& family(FailoverKind k) const { return *families_[k]; }
    int role_flags() const { return role_flags_; }
    const string& record_directory() const { return record_directory_; }
    ActiveSchedds& schedds() { return schedds_; }
    FailoverTimer& timer(FailoverKind k) { return *timers_[k]; }

    // The incoming messages, from an authenticated peer (`from` its machine).
    void on_tick(FailoverKind k);
    void on_heartbeat(FailoverKind k, const string& from);
    void on_notify(FailoverKind k, const string& name);
    void on_local_notify(FailoverKind k);
    void on_request(FailoverKind k, const string& from);
    void on_retiring(FailoverKind k, const string& from);
    void on_timeout(FailoverKind k, const string& name);

    // Fan-out of a notification that the local manager runs.
    void sendNotifications(FailoverKind k);
    // The region of this machine in a configuration ("" when none), and
    // whether a host is one of its region managers.
    string my_region(const ZvConfig& c) const;
    bool region_manager_ok(const string& host) const;

    // The queue to the master of a machine (its own ports when its stanza
    // names them); datagram or stream.
    Ref<MachineQueue> master_queue(const string& machine, bool dgram);
    // The local address this master sends from: its own name when that is
    // an address (one host playing several machines), else empty.
    string source_address() const;

    // FailoverHost.
    string localHost() const override;
    bool validateManager(int index) override;
    void startManager(int index) override;
    void stopManager(int index) override;
    bool managerRunsHere(int index) override;
    string managerProgram(int index) override;
    void sendHeartbeat(FailoverKind k, const string& to) override;
    void sendRetiring(FailoverKind k, const string& to) override;
    void sendRequest(FailoverKind k, const string& to) override;
    void sendLocalNotifications(FailoverKind k) override;
    void recordManager(FailoverKind k, const string& name) override;
    void removeRecord(FailoverKind k) override;
    void mail(const string& subject, const string& body, int lines) override;
    void errorLog(const string& text) override;
    void setFailoverTimer(FailoverKind k, int ms) override;
    void setScheddTimer(int ms) override;
    bool sameMachine(FailoverKind k, const string& a, const string& b) const override;

private:
    void sendRegionNotifications();
    void queue_notify(FailoverKind k, const string& machine, const string& manager);

    Master& m_;
    int role_flags_ = 0;
    string record_directory_;
    std::unique_ptr<FailoverFamily> families_[FAILOVER_FAMILIES];
    std::unique_ptr<FailoverTimer> timers_[FAILOVER_FAMILIES];
    ActiveSchedds schedds_;
};
