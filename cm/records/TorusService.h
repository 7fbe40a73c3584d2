// What the records and the daemon core ask of the torus support: its
// objects, its partitions and base partitions, and the bridge library's
// message settings. Held in the registry's torus slot; without it no
// partition is known and a torus step's requirements find no base
// partition.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zvapi/core/String.h"

class cmJxBP;
class cmJxPartition;
class cmStep;
class ExprContext;

class TorusService {
public:
    static constexpr const char* service_name = "Torus support";
    static constexpr const char* owner_name = "torus";
    virtual ~TorusService() = default;

    // Makes the torus manager and machine objects (once, when the cluster
    // enables torus support).
    virtual void make_objects() {}
    // The bridge library's message settings, once the library is loaded.
    virtual void say_message_params(FILE* stream, int level) {
        (void)stream;
        (void)level;
    }
    // The torus manager's running or queued step counts of a torus step
    // (job type 4) entering or leaving a state.
    virtual void increment_job_counts(cmStep* s, int state) {
        (void)s;
        (void)state;
    }
    virtual void decrement_job_counts(cmStep* s, int state) {
        (void)s;
        (void)state;
    }
    // A partition by id (no reference), whether it is free, its reference
    // count, and the clearing of its running-step link.
    virtual cmJxPartition* find_partition(const string& id) {
        (void)id;
        return nullptr;
    }
    virtual bool partition_free(cmJxPartition* p) {
        (void)p;
        return true;
    }
    virtual void partition_ref(cmJxPartition* p, bool take) {
        (void)p;
        (void)take;
    }
    virtual void clear_partition_step(cmJxPartition* p) { (void)p; }
    // A base partition's name, its c-node memory (megabytes) and its
    // variables for a torus requirements expression (null: none).
    virtual string bp_name(cmJxBP* bp) {
        (void)bp;
        return string();
    }
    virtual int64_t bp_real_memory(cmJxBP* bp) {
        (void)bp;
        return 0;
    }
    virtual const ExprContext* bp_variables(cmJxBP* bp) {
        (void)bp;
        return nullptr;
    }
};
