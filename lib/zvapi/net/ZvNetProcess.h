// The daemons' process base: communication directory, the process's
// outgoing queues, and synchronous orders for commands.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>

#include "zvapi/core/RefCounted.h"
#include "zvapi/net/MachineQueue.h"
#include "zvapi/net/NetProcess.h"
#include "zvapi/net/NetSettings.h"

class OutboundTransAction;
class ZvConfig;

class ZvNetProcess : public NetProcess {
public:
    explicit ZvNetProcess(int kind = 0);
    ~ZvNetProcess() override;

    static ZvNetProcess* theZvNetProcess;
    // Output switches of the process's commands and messages (a daemon sets
    // both to 1 at start-up).
    static std::atomic<int> Terse;
    static std::atomic<int> Silent;
    // The process's configuration, held by a ConfigRef (defined by the
    // configuration layer; only code that includes zvapi/config/ZvConfig.h
    // uses it).
    static Ref<const ZvConfig> theConfig;

    // Puts an object of allocateConfig in theConfig (installed by the
    // configuration layer, which alone knows the class).
    static void (*adoptConfig)(ZvConfig* c);

    // Makes the configuration object (allocateConfig) and puts it in
    // theConfig, then runs the framework's main loop.
    int main(int argc, char** argv) override;
    // The process's configuration object, a new one that theConfig will
    // hold; none by default.
    virtual ZvConfig* allocateConfig() { return nullptr; }
    // Reads the process's parameters from the configuration (called by the
    // daemon's config hook).
    virtual void init_params() {}
    virtual const char* myDCEName() { return "ZvNetProcess_DCE"; }
    virtual int init_cm() { return 0; }
    virtual int init_resd() { return 0; }
    virtual void init_cm_recovery() {}
    // Prints the process's usage and exits with status 1.
    virtual void usage();
    // Ends the process with the status.
    virtual void exit(int status);
    // A daemon whose parent (the master that started it) is gone stops:
    // answers 1 after starting the shutdown, else 0.
    virtual int check_orphan();
    // Mails the configured administrators through the local mail program; 0
    // when the mail went out.
    virtual int sendLocalMailAdmin(const string& subject, const string& body);

    // The communication directory; the first call with an empty value takes
    // the setting's and keeps it.
    virtual const char* commDirectory();
    void setCommDirectory(const char* dir) { comm_dir_ = dir ? dir : ""; }

    // The process's queues. Each hands the order over (see MachineQueue);
    // 1 when queued, 0 when not (the order has then been released).
    virtual int queueNegotiator(OutboundTransAction* t);
    virtual int queueCollector(OutboundTransAction* t);
    virtual int queueLocalNegotiator(OutboundTransAction* t);  // the central manager of this machine
    virtual int queueMaster(OutboundTransAction* t);        // the local master's stream port
    virtual int queueMasterDgram(OutboundTransAction* t);   // the local master's datagram port
    virtual int queueResourceManager(OutboundTransAction* t);
    virtual int queueRegionalManager(OutboundTransAction* t);
    // The queue to a host and port (made on first use), held by the caller's
    // handle: a queue dropped meanwhile (reset_cm_queues) lives until the
    // last handle goes.
    Ref<MachineQueue> queueTo(MachineQueue::Kind kind, const char* host, int port);
    Ref<MachineQueue> queueToUnix(const char* path);
    // Stops the process's queues and waits for their threads.
    void stop_queues();
    // Drops the queues to the central manager (its pending orders are
    // cancelled and released), as after a failover.
    virtual void reset_cm_queues();
    virtual void reset_resd_queues();

    // Runs an order on a new connection on the calling thread: connects,
    // writes the header, runs do_command, closes. Answers the status (0 when
    // the connection failed); with `from`, from that local address.
    static int executeOrder(OutboundTransAction& t, const char* host, int port, const char* from = nullptr);
    static int executeOrderUnix(OutboundTransAction& t, const char* path);

    void shutdown() override;

private:
    Ref<MachineQueue> queue_locked(const string& key, MachineQueue::Kind kind, const char* host, int port,
                                   const char* path);
    void drop_queues(const char* host, int port);

    string comm_dir_;
    pid_t parent_ = 0;
    std::mutex queues_lock_;
    std::map<std::string, Ref<MachineQueue>> queues_;
};

// The process object of the commands.
class ApiProcess : public ZvNetProcess {
public:
    explicit ApiProcess(int kind = 0) : ZvNetProcess(kind) {}

    static ApiProcess* theApiProcess;
    // Reads the configuration for a command (installed by the configuration
    // layer); answers 0, or fills the error and answers -1.
    using ConfigReader = int (*)(ApiProcess* p, class ZvError*& err);
    static void setConfigReader(ConfigReader r);
    // Makes the commands' configuration object (installed by the command
    // layer, a ZvConfigApi); allocateConfig answers null until then.
    using ConfigFactory = ZvConfig* (*)();
    static void setConfigFactory(ConfigFactory f);
    ZvConfig* allocateConfig() override;

    // Builds the process object (once) and reads the configuration; throws a
    // ZvError pointer when reading fails. With `reuse` nonzero an existing
    // object is answered again.
    static ApiProcess* create(int reuse);
};
