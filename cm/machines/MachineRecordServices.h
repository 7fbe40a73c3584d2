// The machine parts of what the records ask of the folders above them: a
// step's machines (StepSubsystems) and fair share's machine lookups
// (FairShareServices). The daemon installs these, or classes derived from
// them that add the other subsystems' parts.
#pragma once

#include "cm/records/FairShareServices.h"
#include "cm/records/StepSubsystems.h"

class MachineStepSubsystems : public StepSubsystems {
public:
    cmMachine* get_machine(const string& host, const RefCounted*& counted) override;
    cmMachine* find_machine(const string& host) override;
    void release_machine(cmMachine* m, const char* label) override;
    string machine_name(cmMachine* m) override;
    int last_known_version(cmMachine* m) override;
    std::vector<cmMachine*> node_machines(Node* n) override;
    cmMachine* first_node_machine(Node* n) override;
    void append_node_machines(Node* n, std::vector<cmMachine*>& out) override;
    void remove_node_machine(Node* n, cmMachine* m) override;
    void mark_machines_of(cmStep* s, int mark) override;
    bool machine_marked(cmMachine* m) override;
    int primary_adapter_info(cmMachine* m, string& adapter, string& network) override;
    string cluster_name(ZvMCluster* c) override;
    // The node's consumables on the machine: the amounts per task that its
    // tasks ask for (ResourceReq) times its tasks there, added to or taken
    // from the amount in use of the machine's resource of that name (never
    // below none).
    void consume_node_resources(cmStep* s, Node* n, cmMachine* m) override;
    void release_node_resources(cmStep* s, Node* n, cmMachine* m) override;
    void cluster_ref(ZvMCluster* c, bool take) override;
};

class MachineFairShareServices : public FairShareServices {
public:
    string requester_name(Machine* m) override;
    cmMachine* find_machine(const string& name) override;
    string machine_name(cmMachine* m) override;
    bool schedd_up(cmMachine* m) override;
    void release_machine(cmMachine* m, const char* label) override;
    int queue_order(cmMachine* m, OutboundTransAction* t) override;
};

// Makes every node's machine list a list of machines of the model (done by
// the first central-manager machine; idempotent).
void install_machine_lists();
