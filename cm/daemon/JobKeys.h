// The daemon's table of job keys: 16-bit keys handed to dispatched steps,
// each in use by one step at a time. Keys are drawn in rotation, so a key
// given back is the last to be handed out again. A key recorded in use by
// a second step after a restart is kept as a duplicate: it stays in use
// until every holder has given it back.
#pragma once

#include <vector>

#include "cm/records/LockRanks.h"
#include "zvapi/core/BitVector.h"
#include "zvapi/core/Semaphore.h"
#include "zvapi/core/String.h"

class cmStep;

class JobKeys {
public:
    // Keys 1..65535 (0 is never handed out).
    enum : int { KEY_COUNT = 65536 };

    // A key in use by more than one step: one entry per extra holder.
    struct DuplicateKey {
        int key = 0;
        string step_id;
    };

    JobKeys();
    JobKeys(const JobKeys&) = delete;
    JobKeys& operator=(const JobKeys&) = delete;

    // A free key now in use; -1 (logged) when every key is in use.
    int createJobKey();
    // Gives a step's key back; a key not in use is logged and ignored.
    void returnJobKey(cmStep* s, int key);
    // Marks a step's key (re-read after a restart) as in use.
    void recordJobKey(cmStep* s, int key);

    bool in_use(int key);
    int keys_in_use();
    int duplicates();

private:
    static bool valid(int key) { return key > 0 && key < KEY_COUNT; }
    Semaphore lock_{lockrank::JobKeys};
    BitVector map_;
    int next_ = 1;
    int used_ = 0;
    std::vector<DuplicateKey> pool_;
};
