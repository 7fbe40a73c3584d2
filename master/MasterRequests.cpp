#include "master/MasterRequests.h"

#include "master/ActiveSchedd.h"
#include "master/FailoverMessages.h"
#include "master/CfgRequests.h"
#include "master/MasterCkpt.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/CommandTable.h"
#include "zvapi/net/NetCommon.h"
#include "zvapi/net/ZvStream.h"

namespace {
struct Entry {
    int number;
    const char* name;
};
// The requests whose handlers come with failover, control orders and the
// configuration requests.
const Entry kLater[] = {
    {13, "ConfigStats"},    {15, "GetScheddListTx"},   {36, "ProtocolReset"},    {66, "CMtimeout"},
    {67, "CMnotify"},       {68, "CMheartbeat"},       {69, "CMrequest"},        {70, "CMretiring"},
    {71, "Control"},        {79, "RawCfgCmd"},         {102, "HierarchicalFailure"}, {103, "HierarchicalMessage"},
    {121, "DisableSavelog"}, {189, "RegMgrNotify"},    {192, "RESDtimeout"},     {193, "RESDnotify"},
    {194, "RESDheartbeat"}, {195, "RESDrequest"},      {196, "RESDretiring"},    {197, "RegMgrTimeout"},
    {198, "RegMgrHeartbeat"}, {199, "RegMgrRequest"},  {200, "RegMgrRetiring"},  {224, "DeregisterHostCmd"},
};

// Read and dropped, with a line in the log.
int not_built(ZvStream& s, Machine*, void*) {
    const int number = s.command();
    const string name = CommandTable::name_of(number);
    dprintfx(D_REQUEST, "@@@ %s\n", name.c_str());
    dprintfx(D_ALWAYS, "%s: %s (%d) from %s refused: its handler is not built yet.\n", net_program_name(), name.c_str(),
             number, s.userName());
    s.skiprecord();
    return 0;
}
}  // namespace

void fill_master_table(CommandTable& t) {
    for (const Entry& e : kLater) t.set(e.number, e.name, &not_built);
    t.set(94, "CkptOrder", &MasterCkptOrderInboundTransaction::run);
    // Failover and the active schedd list.
    for (const Entry& e : kLater) {
        FailoverKind k;
        FailoverMessage msg;
        if (failover_message(e.number, k, msg)) t.set(e.number, e.name, &FailoverCommandIn::run);
    }
    t.set(15, "GetScheddListTx", &GetScheddListInboundTransaction::run);
    // Control orders, switches, configuration and protocol requests.
    fill_control_requests(t);
}

int SendCMDaemonsRunsHereOutboundTransaction::set_thread_control() { return Thread::loseControl(); }

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    ZvStream& s = *stream;
    s.encode();
    status = s.route(startd_);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        return;
    }
    status = s.route(schedd_);
    if (!status) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        return;
    }
    status = s.endofrecord(TRUE);
}
