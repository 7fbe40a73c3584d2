// Every model family registers its kinds with the one context factory; a
// kind registered by two families would make the later one's objects out of
// the earlier one's records.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "zvapi/model/job/CkptUpdateData.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/model/machine/MachineSpecs.h"
#include "zvapi/model/machine/ZvClusterAttribute.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/policy/CtlParms.h"
#include "zvapi/model/policy/JobControlParms.h"
#include "zvapi/model/policy/PolicySpecs.h"
#include "zvapi/net/Context.h"
#include "zvapi/net/ContextFactory.h"

namespace {

// Checks that registering the machine and policy families leaves the job kinds with the job
// family's allocators. made_by asks the one factory for an object and answers its dynamic type
// name, or an empty string when the kind has no allocator. The test must take those names after
// the job family registers and before the other two do, then compares them with a second reading.
// A last pass needs no factory: it counts how often each kind number stands in the two lists.
std::string made_by(int kind) {
    Context* c = context_factory().allocate(kind);
    if (!c) return "";
    std::string n = typeid(*c).name();
    // The name is copied out before this pair, since the release may destroy the object.
    c->get_ref("KindsTest");
    c->rel_ref("KindsTest");
    return n;
}

TEST(ModelKinds, EveryFamilyKeepsItsOwnKinds) {
    const int job_kinds[] = {KIND_JOB, KIND_CREDENTIAL, KIND_STEPLIST, KIND_CLUSTERINFO,
                             KIND_STEP, KIND_STEPVARS, KIND_TASKVARS, KIND_NODE, KIND_TASK,
                             KIND_TASKINSTANCE, KIND_ADAPTERREQ, KIND_RESOURCEREQ,
                             KIND_CPUUSAGE, KIND_NODEMACHINEUSAGE, KIND_STEPMACHINESTATUS};
    register_job_model();
    std::map<int, std::string> job;
    for (int k : job_kinds) {
        job[k] = made_by(k);
        EXPECT_FALSE(job[k].empty()) << "job kind " << k << " has no allocator";
    }
    register_machine_model_kinds();
    register_policy_specifications();
    for (int k : job_kinds) EXPECT_EQ(made_by(k), job[k]) << "kind " << k << " taken over";

    const int others[] = {ZV_KIND_MACHINE, ZV_KIND_ADAPTER, ZV_KIND_SWITCH_ADAPTER,
                          ZV_KIND_ADAPTER_MANAGER, ZV_KIND_WINDOW_IDS, ZV_KIND_RESOURCE,
                          ZV_KIND_RESOURCE_LIST, ZV_KIND_RUNPOLICY, ZV_KIND_RUNCLASS,
                          ZV_KIND_MCLUSTER, ZV_KIND_REGION, ZV_KIND_MACHINE_GROUP_INSTANCE,
                          ZV_KIND_MACHINE_GROUP, ZV_KIND_CLUSTER_ATTRIBUTE,
                          ZV_KIND_STATUS, ZV_KIND_FAIRSHARE_DATA, ZV_KIND_FAIRSHARE_PARMS,
                          ZV_KIND_CMD_PARMS, ZV_KIND_QUERY_PARMS, KIND_CKPTUPDATEDATA,
                          ZV_KIND_HOLD_PARMS, ZV_KIND_CANCEL_PARMS, ZV_KIND_PRIO_PARMS,
                          ZV_KIND_FAVORJOB_PARMS, ZV_KIND_FAVORUSER_PARMS, ZV_KIND_PREEMPT_PARMS,
                          ZV_KIND_DAEMON_INFO_PARMS, ZV_KIND_CTL_PARMS};
    // Equal numbers under two constants land on one key: a kind in both lists counts 2 and fails.
    // The same happens to a number listed twice within one family.
    std::map<int, int> seen;
    for (int k : job_kinds) seen[k]++;
    for (int k : others) seen[k]++;
    for (auto& [k, n] : seen) EXPECT_EQ(n, 1) << "kind " << k << " is declared by two classes";
}

}  // namespace
