// Applying the configuration to the running daemon: the start-up hook's
// part (machine working fields, the cloud server list) and the rewriting of
// records, machines and steps when the configuration is reread.
#pragma once

#include <vector>

#include "util/BTreeManager.h"
#include "zvapi/config/ZvConfig.h"

class ClassRec;
class cmMachine;
class cmStep;
class StepQueues;
class Context;
template <class T>
class TimeDelayQueue;

// This cluster's place in a scale-across setup, as a configuration says.
struct ScaleAcrossRole {
    bool main = false;   // the main cluster
    bool local = false;  // a local cluster (configured, not the main one)
    string name;         // the local cluster's name
};
ScaleAcrossRole scale_across_role(const ZvConfig& c);
// DSTG_TIME: 0 just in time, 1 at submit.
int dstg_mode(const ZvConfig& c);

// The configuration's values in the records, machines and steps. The caller
// holds the daemon's configuration lock for write and "Update Queues" for
// write.
class Reconfiguration {
public:
    Reconfiguration(StepQueues& q, BTreeManager<ClassRec, char>& classes);
    ~Reconfiguration();
    Reconfiguration(const Reconfiguration&) = delete;
    Reconfiguration& operator=(const Reconfiguration&) = delete;

    // Marks an Idle step for a fresh look (the daemon's set_rescan_on).
    void (*rescan)(cmStep* s);

    // A candidate configuration's faults for the records held now: a user,
    // group or class without its stanza and without the "default" one. One
    // error (and log line) each; true when none.
    bool check_records(const ZvConfig& c, ConfigErrors& errs);

    // The working values of every machine before the reread (the parameter
    // initialisation configures the machines again).
    void remember_machines();

    // Limits of every user and its class-user records, of every group and
    // of every class from the configuration in force; steps that a raised
    // limit may release are marked for rescan; held-back steps are admitted
    // where the new limits allow.
    void users();
    void groups();
    void classes();
    // Every machine brought in line with the configuration; machines that
    // left it (with `machine_list` on) are taken down, fenced schedds too.
    void machines(bool machine_list);
    // The external scheduler's assigned steps, filed again and marked.
    void requeue_assigned(TimeDelayQueue<Context>& assigned);
    // Every step's system priority reset.
    static void reset_sysprio(BTreeManager<cmStep, char>& steps);

    // ---- start-up
    // The configured max_jobs_scheduled and master-node exclusiveness in
    // every current machine's working fields.
    static void take_machine_settings(const char* caller);
    // Every current machine with a positive provisioning setting in the
    // cloud server list.
    static void fill_cloud_list(const char* caller);

private:
    struct Before {
        Ref<cmMachine> m;
        int max_jobs_scheduled = 0;
        bool master_only = false;
    };
    static void default_rescan(cmStep* s);
    void rescan_all(const std::vector<Ref<cmStep>>& steps);

    StepQueues& q_;
    BTreeManager<ClassRec, char>& classes_;
    std::vector<Before> before_;
};
