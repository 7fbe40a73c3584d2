#include "zvapi/model/policy/PolicySpecs.h"

#include <mutex>

#include "zvapi/model/policy/FairShareData.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/model/policy/ZvFairShareParms.h"
#include "zvapi/net/ContextFactory.h"

void register_policy_specifications() {
    static std::once_flag once;
    std::call_once(once, [] {
        static const struct {
            ZV_Specification code;
            const char* name;
        } names[] = {
            {ZV_FairShareTableName, "FairShareTableName"},
            {ZV_FairShareName, "FairShareName"},
            {ZV_FairShareType, "FairShareType"},
            {ZV_FairShareCpu, "FairShareCpu"},
            {ZV_FairShareJxu, "FairShareJxu"},
            {ZV_FairShareTimeStamp, "FairShareTimeStamp"},
            {ZV_FairShareOperation, "FairShareOperation"},
            {ZV_FairShareSaveDirGiven, "FairShareSaveDirGiven"},
            {ZV_FairShareSaveDir, "FairShareSaveDir"},
            {ZV_FairShareFileName, "FairShareFileName"},
            {ZV_FairShareFileNameGiven, "FairShareFileNameGiven"},
            {ZV_CmdParmsUserName, "CmdParmsUserName"},
            {ZV_CmdParmsCmdType, "CmdParmsCmdType"},
            {ZV_QueryFlags, "QueryFlags"},
            {ZV_QuerySecondWord, "QuerySecondWord"},
            {ZV_QueryUserList, "QueryUserList"},
            {ZV_QueryHostList, "QueryHostList"},
            {ZV_QueryGroupList, "QueryGroupList"},
            {ZV_QueryClassList, "QueryClassList"},
            {ZV_QueryStepList, "QueryStepList"},
            {ZV_QueryJobList, "QueryJobList"},
            {ZV_QueryList7, "QueryList7"},
            {ZV_QueryReservationList, "QueryReservationList"},
            {ZV_QueryList9, "QueryList9"},
            {ZV_QueryList10, "QueryList10"},
            {ZV_QueryInt1, "QueryInt1"},
            {ZV_QueryInt2, "QueryInt2"},
            {ZV_QueryInt3, "QueryInt3"},
            {ZV_QueryInt4, "QueryInt4"},
            {ZV_QueryOptions, "QueryOptions"},
            {ZV_QueryRequestedFields, "QueryRequestedFields"},
        };
        for (const auto& n : names) register_specification_name(n.code, n.name);
        ContextFactory& f = context_factory();
        f.add_context_allocator(ZV_KIND_FAIRSHARE_DATA, []() -> Context* { return new FairShareData(); });
        f.add_context_allocator(ZV_KIND_FAIRSHARE_PARMS, []() -> Context* { return new ZvFairShareParms(); });
        f.add_context_allocator(ZV_KIND_CMD_PARMS, []() -> Context* { return new CmdParms(); });
        f.add_context_allocator(ZV_KIND_QUERY_PARMS, []() -> Context* { return new QueryParms(); });
    });
}
