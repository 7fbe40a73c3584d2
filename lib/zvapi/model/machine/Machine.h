// Machine: the library's record of one host by name. Every machine the
// library meets (configuration, a request from a new host) is made through
// the creation hook, so a process gets machines of its own class; all live
// in one index by name (machineNamePath, guarded by MachineSync), which
// holds a reference on each.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "zvapi/config/ConfigCount.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/model/LockRanks.h"
#include "zvapi/core/String.h"
#include "zvapi/model/machine/MachineSpecs.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/TransActionCounter.h"

#include "zvapi/net/MachineQueue.h"
class OutboundTransAction;

class Machine : public Context {
public:
    using Allocator = Machine* (*)();

    Machine();
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    int type() const override { return ELEM_CONTEXT; }
    int sub_type() const override { return ZV_KIND_MACHINE; }
    virtual const char* type_name() const { return "Machine"; }

    const string& name() const { return name_; }
    // The name's place in byte order among the names the index has filed, as
    // a number: for two machines of nonzero numbers, comparing the numbers
    // answers as comparing the names (equal names, equal numbers). 0 when
    // the machine was not made by the index, or no number fitted between its
    // neighbours'. Given once, when the index makes the machine.
    uint64_t name_order() const { return name_order_; }

    // ---- the index of machines by name
    static void setAllocator(Allocator a);
    static Semaphore MachineSync;
    // The machine of a name with a reference for the caller (released with
    // rel_ref); with `create` a machine not yet known is made through the
    // creation hook and filed. Null for an empty name or when not found.
    static Machine* find_machine(const char* name, int create = 0);
    // Every filed machine, each held; with a caller, the read hold on
    // MachineSync is traced naming it.
    static std::vector<Ref<Machine>> all_machines(const char* caller = nullptr);
    // Takes a machine out of the index (its index reference released); 1
    // removed, 0 absent.
    static int remove_machine(const char* name);
    static int machine_count();

    // ---- the machine lock, traced
    //   "%s: Requesting lock for machine %s.\n", "%s: Acquired ...", "%s: Released ..."
    void write_lock(const char* caller) const {
        if (dprintf_flag_is_set(D_LOCK)) [[unlikely]]
            traced_lock(caller, true);
        else
            lock_.p(caller);
    }
    void read_lock(const char* caller) const {
        if (dprintf_flag_is_set(D_LOCK)) [[unlikely]]
            traced_lock(caller, false);
        else
            lock_.pr(caller);
    }
    void unlock(const char* caller) const {
        if (dprintf_flag_is_set(D_LOCK)) [[unlikely]]
            traced_unlock(caller);
        else
            lock_.v(caller);
    }
    Semaphore& lock() const { return lock_; }

    // ---- versions of the peer: set together under the "protocol lock", each
    // read alone without it
    int getLastKnownVersion() const;
    int getSenderVersion() const;
    void setVersion(int last_known, int sender);

    // ---- order queues: a local queue and the queues to the machine's schedd
    // and startd (the machine holds a reference on each). A queue set here
    // is used as it is; otherwise the process's maker (installed at start-up)
    // makes it on first use. An order handed over belongs to the queue;
    // without a queue it is cancelled and released: answer 0.
    enum QueueRole { LOCAL_QUEUE = 0, SCHEDD_QUEUE = 1, STARTD_QUEUE = 2 };
    using QueueMaker = Ref<MachineQueue> (*)(Machine& m, QueueRole role);
    static void setQueueMaker(QueueMaker f);
    static QueueMaker queueMaker();
    // Made queues are asked of the maker again at their next use (the ports
    // they go to may have changed); queues set by hand stay.
    static void renewQueues();
    // Stops every made queue of every machine, waits for their threads and
    // takes the queues off: a daemon going away lets no order run on into
    // what it frees.
    static void stopAllQueues();
    // The daemons' maker: a local queue of the machine's own, and the
    // process's TCP queues to the machine's host at the schedd and startd
    // stream ports of the wire settings.
    static Ref<MachineQueue> processQueues(Machine& m, QueueRole role);

    void setLocalQueue(MachineQueue* q);
    void setScheddQueue(MachineQueue* q);
    void setStartdQueue(MachineQueue* q);
    // The queue of a role: the one set, else the one made (null when no
    // maker is installed or it makes none).
    Ref<MachineQueue> queueOf(QueueRole role);
    MachineQueue* scheddQueue() { return queueOf(SCHEDD_QUEUE).get(); }
    MachineQueue* startdQueue() { return queueOf(STARTD_QUEUE).get(); }
    int queueLocal(OutboundTransAction* t);
    int queueSchedd(OutboundTransAction* t);
    int queueStartd(OutboundTransAction* t);

    // Requests from and orders to the machine, by kind.
    TransActionCounter counter;

    // The configuration generation the machine's settings were made from:
    // current while it equals ZvConfig::global_config_count.
    ConfigCount config_count;

protected:
    const char* ref_kind() const override { return "MACHINE"; }
    string ref_id() const override { return name_; }

    string name_;

private:
    uint64_t name_order_ = 0;
    int queue_on(const Ref<MachineQueue>& q, OutboundTransAction* t);
    void set_queue(QueueRole role, MachineQueue* q);

    void traced_lock(const char* caller, bool write) const;
    void traced_unlock(const char* caller) const;

    mutable Semaphore lock_;
    mutable Semaphore protocol_lock_;
    std::atomic<int> last_known_version_{0};
    std::atomic<int> sender_version_{0};
    struct QueueSlot {
        Ref<MachineQueue> queue;
        bool set = false;  // set by hand, not made
        unsigned generation = 0;
    };
    std::mutex queues_lock_;
    QueueSlot queues_[3];
};

// Holds a machine's lock for a scope, with the machine lock's trace lines
// naming the caller.
class MachineLock {
public:
    enum Mode { WRITE, READ };
    MachineLock(const Machine* m, const char* caller, Mode mode = WRITE) : m_(m), caller_(caller) {
        if (!m_) return;
        if (mode == WRITE) m_->write_lock(caller_);
        else m_->read_lock(caller_);
    }
    ~MachineLock() { release(); }
    void release() {
        if (m_) m_->unlock(caller_);
        m_ = nullptr;
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    const Machine* m_;
    const char* caller_;
};
