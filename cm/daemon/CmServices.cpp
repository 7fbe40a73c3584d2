#include "cm/daemon/CmServices.h"

#include "cm/daemon/StepQueues.h"
#include "cm/daemon/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/TransAction.h"

namespace {
cmMachine* lookup(const string& host, int create) {
    Machine* m = Machine::find_machine(host.c_str(), create);
    cmMachine* c = dynamic_cast<cmMachine*>(m);
    if (m && !c) m->rel_ref("lookup");
    return c;
}
int hand_to_schedd(cmMachine* m, OutboundTransAction* t) {
    if (!t) return 0;
    if (!m) {
        t->get_ref(__PRETTY_FUNCTION__);
        t->rel_ref(__PRETTY_FUNCTION__);
        return 0;
    }
    return m->queueSchedd(t);
}
}  // namespace

cmMachine* CmStepSubsystems::get_machine(const string& host, const RefCounted*& counted) {
    cmMachine* m = lookup(host, 1);
    counted = m;
    return m;
}
cmMachine* CmStepSubsystems::find_machine(const string& host) { return lookup(host, 0); }
void CmStepSubsystems::release_machine(cmMachine* m, const char* label) {
    if (m) m->rel_ref(label);
}
string CmStepSubsystems::machine_name(cmMachine* m) { return m ? m->name() : string(); }
int CmStepSubsystems::last_known_version(cmMachine* m) { return m ? m->getLastKnownVersion() : 0; }
UserRec* CmStepSubsystems::do_get_user(const string& name) { return q_.do_get_user(name.c_str()); }
GroupRec* CmStepSubsystems::do_get_group(const string& name) { return q_.do_get_group(name.c_str()); }
void CmStepSubsystems::addmax_step(cmStep* s) { q_.addmax_step(s); }
void CmStepSubsystems::queue_step_order(cmStep*, cmMachine* schedd, OutboundTransAction* t) {
    hand_to_schedd(schedd, t);
}

string CmFairShareServices::requester_name(Machine* m) { return m ? m->name() : string(); }
cmMachine* CmFairShareServices::find_machine(const string& name) { return lookup(name, 0); }
string CmFairShareServices::machine_name(cmMachine* m) { return m ? m->name() : string(); }
bool CmFairShareServices::schedd_up(cmMachine* m) { return m && (m->flags & cmMachine::schedd_up); }
void CmFairShareServices::release_machine(cmMachine* m, const char* label) {
    if (m) m->rel_ref(label);
}
int CmFairShareServices::queue_order(cmMachine* m, OutboundTransAction* t) { return hand_to_schedd(m, t); }
int CmFairShareServices::allotted_shares(const string& name, int type) {
    // The held record's shares, else the stanza's, without making a record.
    if (type == 0) {
        ReadGuard g(q_.records_lock);
        if (UserRec* u = q_.userpath.do_find(const_cast<char*>(name.c_str()))) return u->fair_shares;
    } else {
        ReadGuard g(q_.records_lock);
        if (GroupRec* r = q_.grouppath.do_find(const_cast<char*>(name.c_str()))) return r->fair_shares;
    }
    return FairShareServices::allotted_shares(name, type);
}
void CmFairShareServices::tap_negotiator() {
    if (cm::thecm) cm::thecm->tapNegotiatorThread();
}
