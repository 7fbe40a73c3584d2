// The master's configuration and protocol requests: the statistics of a
// configuration kept in the database (13 "ConfigStats"), its raw texts for
// the configurator of another host (79 "RawCfgCmd"), a host's removal from
// the registered hosts (224 "DeregisterHostCmd"), and the protocol reset
// (36 "ProtocolReset") passed on to the daemons of this machine.
//
// Each is taken only from an authenticated daemon of the cluster (root or
// the daemons' user) or an administrator.
#pragma once

#include <functional>
#include <vector>

#include "zvapi/core/String.h"
#include "zvapi/net/TransAction.h"

struct LocalDaemons;
class OrderQueues;

// The sender of a configuration or protocol request may send it; else
// false with the reason.
bool config_peer(const ZvStream& s, string& why);

// The raw configuration texts handed to a configurator: the configuration
// and the administration texts in force, without the database's access
// data (every ZORV_DB line and its continuations).
std::vector<std::string> raw_config_buffers();
std::string without_access_data(const std::string& text);

// The hosts registered by their configurator's RawCfgCmd.
void register_config_host(const string& host, const string& here);
void deregister_config_host(const string& host);
std::vector<string> registered_config_hosts();

class ZvConfigStats;

// The answer of a ConfigStats request: 0 with the statistics (a reference
// under "ZvConfigStats* ZvConfig::configStats()" for the caller), -1 when
// the configuration is not kept in the database, -2 when no statistics can
// be had. When the database or the master configuration file changed since
// the configuration was read, `reconfigure` runs first and the answer is of
// the configuration read afresh.
int config_stats_answer(const std::function<void()>& reconfigure, ZvConfigStats*& stats);

class ZvConfigStatsInboundTx : public InboundTransAction {
public:
    ZvConfigStatsInboundTx(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    static int run(ZvStream& s, Machine* m, void* arg);
    void do_command() override;
};

class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    InboundRawConfiguratorTransAction(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    static int run(ZvStream& s, Machine* m, void* arg);
    void do_command() override;
};

class DeregisterHostCommandIn : public InboundTransAction {
public:
    DeregisterHostCommandIn(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    static int run(ZvStream& s, Machine* m, void* arg);
    void do_command() override;
};

class MasterProtocolResetCommand : public InboundTransAction {
public:
    MasterProtocolResetCommand(ZvStream& s, Machine* m) : InboundTransAction(s, m) {}
    static int run(ZvStream& s, Machine* m, void* arg);
    void do_command() override;
};

// The reset passed on (36): the name, the value, the end of the record.
class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(const string& name, int value)
        : OutboundTransAction(36, SOCKET_STREAM), name_(name), value_(value) {}
    void do_command() override;
    int set_thread_control() override;

private:
    string name_;
    int value_;
};

// The orders of a reset, in their order: central manager, startd, schedd,
// resource manager, region manager (each that runs here).
void send_protocol_reset(const string& name, int value, const LocalDaemons& d, OrderQueues& q);

// Puts the handlers of 13, 36, 71, 79, 121 and 224 in the master's table.
class CommandTable;
void fill_control_requests(CommandTable& t);
