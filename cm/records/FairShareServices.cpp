/*
 * Holds the fallback answers for a process without machines and the atomic pointer to the
 * implementation in force. get reads that pointer on each call and hands out a plain reference, so
 * an installed object must outlive its last use, even after another one was installed.
 */
#include "cm/records/FairShareServices.h"

#include <atomic>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/TransAction.h"

namespace {
FairShareServices default_services;
std::atomic<FairShareServices*> installed{nullptr};
}  // namespace

string FairShareServices::requester_name(Machine*) { return string(); }

bool FairShareServices::is_schedd_machine(const string& host) {
    if (host.empty()) return false;
    ConfigRef c = ZvConfig::current();
    const ZvStanza* m = c->machine(host);
    // A host without a machine stanza counts as no schedd.
    return m && m->get_bool("schedd_runs_here");
}

cmMachine* FairShareServices::find_machine(const string&) { return nullptr; }

string FairShareServices::machine_name(cmMachine*) { return string(); }

bool FairShareServices::schedd_up(cmMachine*) { return false; }

void FairShareServices::release_machine(cmMachine*, const char*) {}

int FairShareServices::queue_order(cmMachine*, OutboundTransAction* t) {
    // The order is let go here because a return of 0 tells the caller that it no longer has it.
    if (t) t->free_if_unheld();  // no queue to take it
    return 0;
}

int FairShareServices::allotted_shares(const string& name, int type) {
    // Every type other than 0 is looked up as a group.
    StanzaRef s = StanzaRef::adopt(ZvConfig::get_stanza(name, type == 0 ? STANZA_USER : STANZA_GROUP), __PRETTY_FUNCTION__);
    return s->fair_shares();
}

FairShareServices& FairShareServices::get() {
    FairShareServices* s = installed.load();
    return s ? *s : default_services;
}

void FairShareServices::install(FairShareServices* s) { installed.store(s); }
