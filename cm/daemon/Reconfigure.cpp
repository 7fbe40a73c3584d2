/*
 * Carries a changed configuration into the records, machines and steps that already exist.
 * check_records tests a candidate configuration first and only reports. users, groups, classes and
 * machines then store the new limits and mark for rescan the steps that a raised limit may
 * release. machines compares against the values saved by remember_machines, so that call has to
 * come first. Most methods list their objects with references, work on them one at a time, and put
 * off work that needs another lock until the current one is released. take_machine_settings and
 * fill_cloud_list set the same machine values without any comparison.
 */
#include "cm/daemon/Reconfigure.h"

#include <climits>

#include "cm/daemon/StepQueueHelpers.h"
#include "cm/daemon/StepQueues.h"
#include "cm/daemon/StepScans.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Clamp.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/TimeDelayQueue.h"
#include "zvapi/model/policy/FairShare.h"

namespace {
const char* const me = "void cm::reconfig()";

// The texts of the user and group limit lines.
struct OwnerLines {
    int type;
    // The argument order is fixed by take_limits: name, queued, idle, running, total tasks. A
    // format with another order would print the wrong numbers under the labels.
    const char* limits;
    const char* reservations;
    const char* duration;
    const char* expiration;
    const char* fairshare;
    const char* rescanning;
};
const OwnerLines user_lines = {
    STANZA_USER,
    "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, max_total_tasks=%d\n",
    "RES: cm::reconfig: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
    "RES: cm::reconfig: UserRec %s, max_reservation_duration = %d\n",
    "RES: cm::reconfig: UserRec %s, max_reservation_expiration = %d\n",
    "FAIRSHARE: cm::reconfig: UserRec %s, fair_shares = %d\n",
    "Rescanning all steps for user %s\n",
};
const OwnerLines group_lines = {
    STANZA_GROUP,
    "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, max_total_tasks=%d\n",
    "RES: cm::reconfig: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
    "RES: cm::reconfig: GroupRec %s, max_reservation_duration = %d\n",
    "RES: cm::reconfig: GroupRec %s, get_max_reservation_expiration = %d\n",
    "FAIRSHARE: cm::reconfig: GroupRec %s, fair_shares = %d\n",
    "Rescanning all steps for group %s\n",
};

// The stanza of a name, else the "default" one of the type (null when
// neither is configured); the result carries a reference.
const ZvStanza* stanza_or_default(const string& name, int type) {
    if (const ZvStanza* s = ZvConfig::find_stanza(name, type)) return s;
    return ZvConfig::find_stanza("default", type);
}

// Looks inside one class stanza only: the user's own sub-stanza, else that class's "default" one,
// else null. The result carries a reference, which the caller has to adopt.
const ZvStanza* substanza_or_default(const ZvStanza* cls, const string& user) {
    if (const ZvStanza* s = ZvConfig::find_substanza(cls, user)) return s;
    return ZvConfig::find_substanza(cls, "default");
}

// A raised running limit may release steps: it was a limit (0 or more),
// it changed, and it is now unlimited or above what runs.
bool raised(int before, int now, int running) { return before >= 0 && now != before && (now < 0 || now > running); }

// Stores the eight limits of a user or group stanza (a missing stanza was
// refused before the configuration was put in force; the built-in one
// stands in should a record have come since).
template <class Rec>
void take_limits(Rec& r, const OwnerLines& t) {
    // The lookup hands over a reference; adopt takes it without adding another, so it is given
    // back when s goes out of scope.
    StanzaRef s = StanzaRef::adopt(stanza_or_default(r.name, t.type), me);
    if (!s) s = StanzaRef::adopt(ZvConfig::get_stanza("default", t.type), me);
    r.maxjobs = s->maxjobs();
    r.maxqueued = s->maxqueued();
    r.maxidle = s->maxidle();
    r.max_total_tasks = s->max_total_tasks();
    dprintfx(D_FULLDEBUG, t.limits, r.name.c_str(), r.maxqueued, r.maxidle, r.maxjobs, r.max_total_tasks);
    r.max_reservations = s->max_reservations();
    dprintfx(D_RESERVATION, t.reservations, r.name.c_str(), r.max_reservations, r.cur_total_reservations);
    r.max_reservation_duration = s->max_reservation_duration();
    dprintfx(D_RESERVATION, t.duration, r.name.c_str(), r.max_reservation_duration);
    r.max_reservation_expiration = s->max_reservation_expiration();
    // The record keeps the full value; only the printed one is narrowed to fit %d.
    dprintfx(D_RESERVATION, t.expiration, r.name.c_str(), clamp32(r.max_reservation_expiration));
    // Stored even while fair share is off; only the log line depends on the switch.
    r.fair_shares = s->fair_shares();
    if (FairShare::isOn()) dprintfx(D_FAIRSHARE, t.fairshare, r.name.c_str(), r.fair_shares);
}

// Every step of the class queues of the records, each with a reference.
std::vector<Ref<cmStep>> class_queue_steps(const std::vector<AuxClassRec*>& subs) {
    // The references keep the steps alive after the queues' scans end, so the caller can mark them
    // without a scan in progress.
    std::vector<Ref<cmStep>> out;
    for (AuxClassRec* a : subs) a->queued_steps.for_each([&](cmStep* s) { out.emplace_back(s, me); });
    return out;
}

// The list holds plain pointers without references, so it is good only as long as the sub-records
// themselves stay.
std::vector<AuxClassRec*> subrecords(BTreeManager<AuxClassRec, char>& index) {
    std::vector<AuxClassRec*> out;
    index.do_scan([&](AuxClassRec* a, int, int) { out.push_back(a); }, 0, 0);
    return out;
}

// Walks the whole list and compares addresses, not names. The caller holds the list's lock.
bool in_cloud_list(cmMachine* m) {
    bool found = false;
    Cloudserverpath().do_scan([&](cmMachine* x, int, int) { found = found || x == m; }, 0, 0);
    return found;
}

// The cloud server list's lock is taken with nothing held under it (a
// machine's server-path update takes it under the machine's lock).
void cloud_list_update(cmMachine* m, int provisioning, bool removing) {
    // One write hold covers both the lookup and the change, so no other thread can add or remove
    // the machine in between.
    WriteGuard g(Cloudserverpath().lock());
    bool in = in_cloud_list(m);
    // Above 0 the machine belongs on the list; exactly 0 takes it off, but only when removing is
    // set; a negative value changes nothing. With removing set, finding the machine already listed
    // is normal and is not logged.
    if (provisioning > 0) {
        if (!in) {
            Cloudserverpath().do_enqueue(m, nullptr);
            dprintfx(D_SCHED, "Put Machine %s into cloud server list\n", m->name().c_str());
        } else if (!removing) {
            dprintfx(D_SCHED, "Machine %s already in cloud server list.\n", m->name().c_str());
        }
    } else if (provisioning == 0 && removing && in) {
        Cloudserverpath().do_dequeue(m);
        dprintfx(D_SCHED, "Delete Machine %s from cloud server list\n", m->name().c_str());
    }
}

// Machines of other types are skipped. The references let callers lock the machines one by one
// without holding anything on the index.
std::vector<Ref<cmMachine>> cm_machines() {
    std::vector<Ref<cmMachine>> out;
    for (const Ref<Machine>& m : Machine::all_machines())
        if (auto* c = dynamic_cast<cmMachine*>(m.get())) out.emplace_back(c, "Machine::all_machines");
    return out;
}
}  // namespace


// Gives one of three answers: an untouched result when there is no multicluster or no local
// cluster, main alone when the local cluster is the main one, else local with the cluster's name.
ScaleAcrossRole scale_across_role(const ZvConfig& c) {
    ScaleAcrossRole r;
    if (!c.multicluster()) return r;
    const ZvStanza* local = c.local_cluster();
    if (!local) return r;
    if (local == c.main_scale_across_cluster()) {
        r.main = true;
        return r;
    }
    r.local = true;
    r.name = local->name();
    return r;
}

// Only the value 1 turns the mode on; 2, for instance, gives 0 just as 0 does.
int dstg_mode(const ZvConfig& c) { return c.cluster().get_int("DSTG_TIME") == 1 ? 1 : 0; }

Reconfiguration::Reconfiguration(StepQueues& q, BTreeManager<ClassRec, char>& classes)
    : rescan(&default_rescan), q_(q), classes_(classes) {}

Reconfiguration::~Reconfiguration() = default;

void Reconfiguration::default_rescan(cmStep* s) { StepScans::set_rescan_on(s, nullptr, nullptr); }

// Call it with no machine lock held: marking a step takes the step's lock, which comes before a
// machine's.
void Reconfiguration::rescan_all(const std::vector<Ref<cmStep>>& steps) {
    for (const Ref<cmStep>& s : steps) rescan(s.get());
}

// ---- the candidate's faults

bool Reconfiguration::check_records(const ZvConfig& c, ConfigErrors& errs) {
    // The result covers only faults added here: with two errors already in errs and none found,
    // the size is still two and the answer is true.
    size_t before = errs.size();
    auto fault = [&](const char* text, const string& what) {
        dprintfx(D_ALWAYS, "%s", text);
        string t(text);
        t.strip();
        errs.push_back({c.config_file(), 0, t + " (" + what + ")"});
    };
    // Asks the candidate c directly, since the ZvConfig lookups used elsewhere here answer from
    // the configuration in force. A "default" stanza satisfies every record of its type.
    auto owner = [&](const string& name, int type) {
        return c.stanza(name, type) ? c.stanza(name, type) : c.stanza(string("default"), type);
    };
    // A class-user record's class is a class record too (checked below);
    // a class without the user's sub-stanza or a "default" one gives the
    // record no limits of its own, as at start-up.
    {
        // Held for both the user and the group scan, and released before the class index's lock is
        // taken.
        ReadGuard g(q_.records_lock);
        q_.userpath.do_scan(
            [&](UserRec* u, int, int) {
                if (!owner(u->name, STANZA_USER)) fault("cm::reconfig: User stanza is NULL.\n", "user " + u->name);
            },
            0, 0);
        q_.grouppath.do_scan(
            [&](GroupRec* gr, int, int) {
                if (!owner(gr->name, STANZA_GROUP))
                    fault("cm::reconfig: Group stanza is NULL.\n", "group " + gr->name);
            },
            0, 0);
    }
    {
        ReadGuard g(classes_.lock());
        classes_.do_scan(
            [&](ClassRec* r, int, int) {
                if (!owner(r->name, STANZA_CLASS)) fault("cm::reconfig: Class stanza is NULL.\n", "class " + r->name);
            },
            0, 0);
    }
    return errs.size() == before;
}

// ---- records

void Reconfiguration::users() {
    // Only the listing is done under records_lock; limits are stored and steps rescanned after its
    // release.
    std::vector<UserRec*> users;
    {
        ReadGuard g(q_.records_lock);
        q_.userpath.do_scan([&](UserRec* u, int, int) { users.push_back(u); }, 0, 0);
    }
    for (UserRec* u : users) {
        // The old limit has to be read before take_limits overwrites it, or no raise could be seen
        // below.
        int maxjobs = u->maxjobs;
        take_limits(*u, user_lines);
        std::vector<AuxClassRec*> subs = subrecords(u->classes);
        for (AuxClassRec* a : subs) {
            // The limits come from the first match: the class's stanza or the "default" class, and
            // in it the user's sub-stanza or its "default" one. The get_ calls are the last
            // resort, and their result is used without a null test.
            StanzaRef cls = StanzaRef::adopt(stanza_or_default(a->className(), STANZA_CLASS), me);
            if (!cls) cls = StanzaRef::adopt(ZvConfig::get_stanza("default", STANZA_CLASS), me);
            StanzaRef sub = StanzaRef::adopt(substanza_or_default(cls.get(), a->userName()), me);
            if (!sub) sub = StanzaRef::adopt(ZvConfig::get_substanza(cls.get(), a->userName()), me);
            a->maxqueued = sub->maxqueued();
            a->maxidle = sub->maxidle();
            a->maxjobs = sub->maxjobs();
            a->max_total_tasks = sub->max_total_tasks();
            dprintfx(D_FULLDEBUG,
                     "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
                     "max_steps_running=%d, max_total_tasks=%d\n",
                     a->userName(), a->className(), a->maxqueued, a->maxidle, a->maxjobs, a->max_total_tasks);
            // Checked after the new maxqueued is stored, so that a record marked as full is judged
            // by the new limit.
            if (a->at_maxqueued) a->check_maxqueued();
        }
        // With 10 steps running, a change from 10 to 20 rescans. With 25 running it does not, as
        // the user is still over the limit. An old limit below 0 held nothing back, so no change
        // from it rescans.
        if (raised(maxjobs, u->maxjobs, u->steps_running.getReal())) {
            dprintfx(D_SCHED, user_lines.rescanning, u->name.c_str());
            rescan_all(class_queue_steps(subs));
        }
        if (u->limit_flags & UserRec::AT_MAXQUEUED) u->check_maxqueued_user();
    }
}

void Reconfiguration::groups() {
    std::vector<GroupRec*> groups;
    {
        ReadGuard g(q_.records_lock);
        q_.grouppath.do_scan([&](GroupRec* gr, int, int) { groups.push_back(gr); }, 0, 0);
    }
    for (GroupRec* gr : groups) {
        int maxjobs = gr->maxjobs;
        take_limits(*gr, group_lines);
        if (raised(maxjobs, gr->maxjobs, gr->steps_running.getReal())) {
            dprintfx(D_SCHED, group_lines.rescanning, gr->name.c_str());
            // The sub-records are fetched only for a rescan; unlike in users, no limits of theirs
            // are set here.
            rescan_all(class_queue_steps(subrecords(gr->classes)));
        }
        if (gr->limit_flags & GroupRec::AT_MAXQUEUED) gr->check_maxqueued_group();
    }
}

void Reconfiguration::classes() {
    // The preempt rules' missing classes are made after the scan, never
    // during it; both under the class index's lock. The steps of a changed
    // class are stamped after it is released: a step's lock comes first.
    std::vector<ClassRec*> restamp;
    {
        WriteGuard g(classes_.lock());
        classes_.do_scan(&ClassRec::reconfig, nullptr, nullptr);
        ClassRec::makePreemptClasses();
        // Collected last, so a RESTAMP flag set by either step above is seen.
        classes_.do_scan(
            [&](ClassRec* r, int, int) {
                if (r->class_flags & ClassRec::RESTAMP) restamp.push_back(r);
            },
            0, 0);
    }
    for (ClassRec* r : restamp) r->rescan_class();
}

// ---- machines

void Reconfiguration::remember_machines() {
    // Has to run before the machines' limits and master_only flags are rewritten, because
    // machines() takes these entries as the old values. The references keep each address from
    // being reused, which its comparison by pointer relies on.
    before_.clear();
    for (const Ref<cmMachine>& m : cm_machines()) {
        MachineLock l(m.get(), me, MachineLock::READ);
        before_.push_back({Ref<cmMachine>(m.get(), me), m->max_jobs_scheduled, (m->flags & cmMachine::master_only) != 0});
    }
}

void Reconfiguration::machines(bool machine_list) {
    std::vector<Ref<cmMachine>> down, schedds;
    std::vector<Ref<cmStep>> marked;
    for (const Ref<cmMachine>& held : cm_machines()) {
        cmMachine* m = held.get();
        const Before* before = nullptr;
        // No entry is found for a machine that appeared after remember_machines; its present
        // values then serve as the old ones.
        for (const Before& b : before_)
            if (b.m.get() == m) before = &b;
        int provisioning;
        {
            // A report's thread changes the flags under the machine's lock.
            MachineLock l(m, me);
            const int old_max = before ? before->max_jobs_scheduled : m->max_jobs_scheduled;
            const bool old_master = before ? before->master_only : (m->flags & cmMachine::master_only) != 0;
            // Clearing contacted here means a machine that left the list is not picked again by
            // the next run, unless it has made contact since.
            if (machine_list && (m->flags & cmMachine::contacted) && !m->isCurrent()) {
                m->flags &= ~cmMachine::contacted;
                down.emplace_back(m, me);
            }
            // Only noted here; schedd_up is tested later under a fresh hold of the lock, since it
            // may change in between.
            if (m->schedd_fenced) schedds.emplace_back(m, me);
            m->max_jobs_scheduled = m->get_max_jobs_scheduled();
            if (raised(old_max, m->max_jobs_scheduled, m->scheduled_jobs.getReal())) {
                dprintfx(D_SCHED, "Rescanning all steps for schedd %s\n", m->name().c_str());
                // Marked once the machine's lock is released: step locks
                // are never taken under a machine lock.
                ReadGuard sg(m->schedd_steppath.lock());
                m->schedd_steppath.do_scan([&](cmStep* s, int, int) { marked.emplace_back(s, me); }, 0, 0);
            }
            bool exclusive = m->get_master_node_exclusive() != 0;
            // A change in either direction clears the run classes' scan results. The comparison
            // uses the remembered flag, as the flag itself is rewritten just below.
            if (exclusive != old_master) m->runclasses.do_scan([](RunClassRec* r, void*, void*) { r->clearScan(); },
                                                               nullptr, nullptr);
            if (exclusive) m->flags |= cmMachine::master_only;
            else m->flags &= ~cmMachine::master_only;
            provisioning = m->get_provision_node();
        }
        // The value was read under the machine's lock, which is released by now. Passing true lets
        // a machine whose setting became 0 leave the list.
        cloud_list_update(m, provisioning, true);
    }
    // Runs after the loop, when no machine lock is held any more.
    rescan_all(marked);
    for (const Ref<cmMachine>& m : down) {
        MachineLock l(m.get(), me);
        m->machine_down();
    }
    for (const Ref<cmMachine>& m : schedds) {
        MachineLock l(m.get(), me);
        if (m->flags & cmMachine::schedd_up) m->schedd_down();
    }
}

// ---- steps

void Reconfiguration::requeue_assigned(TimeDelayQueue<Context>& assigned) {
    // The steps are gathered first, so that the assigned queue is not being scanned while they are
    // requeued.
    std::vector<Ref<cmStep>> steps;
    assigned.scan([&](Context* c) {
        if (auto* s = dynamic_cast<cmStep*>(c)) steps.emplace_back(s, me);
    });
    for (const Ref<cmStep>& held : steps) {
        cmStep* s = held.get();
        // One hold of the step's lock spans the removal, the refiling and the rescan mark, so no
        // other holder of that lock finds the step between queues.
        s->contextLock(nullptr, me, __LINE__);
        q_.dequeue_step(s);
        q_.enqueue_step(s);
        stepq::mark_rescan(s);
        s->contextUnLock(nullptr, me, __LINE__);
    }
}

void Reconfiguration::reset_sysprio(BTreeManager<cmStep, char>& steps) {
    // Listed under the index's lock, each changed under its own lock after
    // it: a step's lock comes before the index's.
    std::vector<Ref<cmStep>> all;
    {
        ReadGuard g(steps.lock());
        steps.do_scan([&](cmStep* s, int, int) { all.emplace_back(s, me); }, 0, 0);
    }
    for (Ref<cmStep>& s : all) {
        s->contextLock(nullptr, me, __LINE__);
        s->resetSysprio();
        s->contextUnLock(nullptr, me, __LINE__);
    }
}

// ---- start-up

void Reconfiguration::take_machine_settings(const char* caller) {
    // Sets the values without comparing them to old ones, so nothing is rescanned or taken down.
    // Machines that are not current are left as they are.
    for (const Ref<cmMachine>& m : cm_machines()) {
        if (!m->isCurrent()) continue;
        MachineLock l(m.get(), caller);
        m->max_jobs_scheduled = m->get_max_jobs_scheduled();
        if (m->get_master_node_exclusive()) m->flags |= cmMachine::master_only;
        else m->flags &= ~cmMachine::master_only;
    }
}

void Reconfiguration::fill_cloud_list(const char* caller) {
    for (const Ref<cmMachine>& m : cm_machines()) {
        if (!m->isCurrent()) continue;
        int provisioning;
        {
            // The lock ends with this block, because the cloud list's lock must be taken with no
            // machine lock held.
            MachineLock l(m.get(), caller, MachineLock::READ);
            provisioning = m->get_provision_node();
        }
        // Only adds: removing is false, so 0 would change nothing and the call is spared. A
        // machine already listed is logged and left in place.
        if (provisioning > 0) cloud_list_update(m.get(), provisioning, false);
    }
}
