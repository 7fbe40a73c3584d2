// Specification codes of the fair-share records and of the parameter
// objects of requests.
#pragma once

#include "zvapi/net/Specification.h"

// Fair-share tables and records.
constexpr ZV_Specification ZV_FairShareTableName = static_cast<ZV_Specification>(108001);
constexpr ZV_Specification ZV_FairShareName = static_cast<ZV_Specification>(108002);
constexpr ZV_Specification ZV_FairShareType = static_cast<ZV_Specification>(108003);
constexpr ZV_Specification ZV_FairShareCpu = static_cast<ZV_Specification>(108004);
constexpr ZV_Specification ZV_FairShareJxu = static_cast<ZV_Specification>(108005);
constexpr ZV_Specification ZV_FairShareTimeStamp = static_cast<ZV_Specification>(108006);

// Fair-share order parameters.
constexpr ZV_Specification ZV_FairShareOperation = static_cast<ZV_Specification>(108010);
constexpr ZV_Specification ZV_FairShareSaveDirGiven = static_cast<ZV_Specification>(108011);
constexpr ZV_Specification ZV_FairShareSaveDir = static_cast<ZV_Specification>(108012);
constexpr ZV_Specification ZV_FairShareFileName = static_cast<ZV_Specification>(108013);
constexpr ZV_Specification ZV_FairShareFileNameGiven = static_cast<ZV_Specification>(108014);

// Command parameters (the base of every parameter object).
constexpr ZV_Specification ZV_CmdParmsUserName = static_cast<ZV_Specification>(109001);
constexpr ZV_Specification ZV_CmdParmsCmdType = static_cast<ZV_Specification>(109002);

// Query parameters.
constexpr ZV_Specification ZV_QueryFlags = static_cast<ZV_Specification>(109010);
constexpr ZV_Specification ZV_QuerySecondWord = static_cast<ZV_Specification>(109011);
constexpr ZV_Specification ZV_QueryUserList = static_cast<ZV_Specification>(109012);
constexpr ZV_Specification ZV_QueryHostList = static_cast<ZV_Specification>(109013);
constexpr ZV_Specification ZV_QueryGroupList = static_cast<ZV_Specification>(109014);
constexpr ZV_Specification ZV_QueryClassList = static_cast<ZV_Specification>(109015);
constexpr ZV_Specification ZV_QueryStepList = static_cast<ZV_Specification>(109016);
constexpr ZV_Specification ZV_QueryJobList = static_cast<ZV_Specification>(109017);
constexpr ZV_Specification ZV_QueryList7 = static_cast<ZV_Specification>(109018);
constexpr ZV_Specification ZV_QueryReservationList = static_cast<ZV_Specification>(109019);
constexpr ZV_Specification ZV_QueryList9 = static_cast<ZV_Specification>(109020);
constexpr ZV_Specification ZV_QueryList10 = static_cast<ZV_Specification>(109021);
constexpr ZV_Specification ZV_QueryInt1 = static_cast<ZV_Specification>(109022);
constexpr ZV_Specification ZV_QueryInt2 = static_cast<ZV_Specification>(109023);
constexpr ZV_Specification ZV_QueryInt3 = static_cast<ZV_Specification>(109024);
constexpr ZV_Specification ZV_QueryInt4 = static_cast<ZV_Specification>(109025);
constexpr ZV_Specification ZV_QueryOptions = static_cast<ZV_Specification>(109026);
constexpr ZV_Specification ZV_QueryRequestedFields = static_cast<ZV_Specification>(109027);

// Context kinds.
constexpr int ZV_KIND_FAIRSHARE_DATA = 140;
constexpr int ZV_KIND_FAIRSHARE_PARMS = 141;
constexpr int ZV_KIND_CMD_PARMS = 142;
constexpr int ZV_KIND_QUERY_PARMS = 143;

// Registers the names of the codes above for the log and the create
// functions of the kinds with the context factory (once per process).
void register_policy_specifications();
