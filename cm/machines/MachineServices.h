// The machine model's services for the daemon core (which installs them in
// its own MachineServices at start-up), and the server path's lock.
#pragma once

#include <vector>

#include "zvapi/core/RefCounted.h"
#include "zvapi/core/Semaphore.h"

class Machine;
class cmMachine;
class TransActionCounter;
class ZvStream;

// The process's "serverpath" lock: the server path (and the cloud server
// path's order).
Semaphore& serverpath_lock();

// The transaction counter of a machine.
TransActionCounter* machine_counter(Machine* m);
// Calls fn for every machine, under Machine::MachineSync for read.
void for_each_machine(void (*fn)(Machine* m, void* arg), void* arg);
// Makes (through the creation hook) and configures every machine of the
// configuration in force, then initialises each current one (cmInit) under
// its write lock.
void init_current_machines(const char* caller);
// The process's own machine (the machine stanza of this host), or null.
// Machines stay in the index for the life of the process: no reference is
// handed out.
Machine* own_machine();
// The machine of a request's peer (by the peer's address, resolved to a
// name of a machine stanza), or null; no reference is handed out.
Machine* peer_machine(ZvStream& s);
// Marks a machine contacted (flag 0x200), under its lock.
void set_machine_contacted(Machine* m);

// The daemon's machine state beside the machine index.
struct MachineState {
    // The server path's lock (the index itself belongs to the machine model).
    Semaphore& serverpath_lock = ::serverpath_lock();
    // Machines taken down, or never up with work on them, whose steps'
    // schedds are told in the next run; used under "Update Queues". Each
    // entry holds a reference.
    std::vector<Ref<cmMachine>> machine_down_list;
};
