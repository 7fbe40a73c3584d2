// Specification codes of the fair-share records and of the parameter
// objects of requests.
#pragma once

#include "zvapi/net/Specification.h"

// Fair-share tables and records.
ZV_SPECIFICATION(FairShareTableName, 108001);
ZV_SPECIFICATION(FairShareName, 108002);
ZV_SPECIFICATION(FairShareType, 108003);
ZV_SPECIFICATION(FairShareCpu, 108004);
ZV_SPECIFICATION(FairShareJxu, 108005);
ZV_SPECIFICATION(FairShareTimeStamp, 108006);

// Fair-share order parameters.
ZV_SPECIFICATION(FairShareOperation, 108010);
ZV_SPECIFICATION(FairShareSaveDirGiven, 108011);
ZV_SPECIFICATION(FairShareSaveDir, 108012);
ZV_SPECIFICATION(FairShareFileName, 108013);
ZV_SPECIFICATION(FairShareFileNameGiven, 108014);

// Command parameters (the base of every parameter object).
ZV_SPECIFICATION(CmdParmsUserName, 109001);
ZV_SPECIFICATION(CmdParmsCmdType, 109002);

// Query parameters.
ZV_SPECIFICATION(QueryFlags, 109010);
ZV_SPECIFICATION(QuerySecondWord, 109011);
ZV_SPECIFICATION(QueryUserList, 109012);
ZV_SPECIFICATION(QueryHostList, 109013);
ZV_SPECIFICATION(QueryGroupList, 109014);
ZV_SPECIFICATION(QueryClassList, 109015);
ZV_SPECIFICATION(QueryStepList, 109016);
ZV_SPECIFICATION(QueryJobList, 109017);
ZV_SPECIFICATION(QueryList7, 109018);
ZV_SPECIFICATION(QueryReservationList, 109019);
ZV_SPECIFICATION(QueryList9, 109020);
ZV_SPECIFICATION(QueryList10, 109021);
ZV_SPECIFICATION(QueryInt1, 109022);
ZV_SPECIFICATION(QueryInt2, 109023);
ZV_SPECIFICATION(QueryInt3, 109024);
ZV_SPECIFICATION(QueryInt4, 109025);
ZV_SPECIFICATION(QueryOptions, 109026);
ZV_SPECIFICATION(QueryRequestedFields, 109027);

// Context kinds.
constexpr int ZV_KIND_FAIRSHARE_DATA = 140;
constexpr int ZV_KIND_FAIRSHARE_PARMS = 141;
constexpr int ZV_KIND_CMD_PARMS = 142;
constexpr int ZV_KIND_QUERY_PARMS = 143;

// Registers the create functions of the kinds with the context factory
// (once per process).
void register_policy_specifications();
