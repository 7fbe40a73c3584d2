/*
 * Serves an external scheduler's request to start an idle step or to resume a preempted one.
 * serve() checks the scheduler mode, the requester and the step's state, gathers machines through
 * check_mach, then converts or verifies the network usages. Both kinds of step end in
 * start_step_ext2: a preempted one goes through reassign_step and gets a resume order, an idle one
 * has its nodes bound to machines before the starter takes it. The queues are locked before the
 * step, and machines are locked inside both. A helper's non-zero code becomes the answer to the
 * request.
 */
#include "cm/handlers/ExternalStart.h"

#include <strings.h>

#include <algorithm>
#include <set>

#include "cm/daemon/DaemonContext.h"
#include "cm/daemon/StartStep.h"
#include "cm/daemon/StepQueues.h"
#include "cm/handlers/ScheddReport.h"
#include "cm/handlers/StepOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordServices.h"
#include "cm/records/StepMachines.h"
#include "cm/records/SchedulerService.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/UpdateQueues.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvCluster.h"
#include "zvapi/core/Log.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/job/Requirements.h"
#include "zvapi/model/job/StepVars.h"
#include "zvapi/model/machine/ZvAdapter.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/machine/ZvNetworkUsage.h"

namespace {
const char* const ME = "virtual void StartCommand::do_command()";
const char* sid(cmStep* s) { return s->id().c_str(); }

// A return inside f ends the work for that node only and the walk goes on. Callers that can fail
// therefore keep their code outside the lambda and test it in their loop condition.
template <class F>
void each_node(cmStep* s, F f) {
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = s->nodes.list().next(c); n; n = s->nodes.list().next(c)) f(n);
}

bool dstg_step(cmStep* s) {
    return s->hasStepVars() && (s->stepVars()->flags & (StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND));
}

// Lists each machine once, in the order it is first met, even when several nodes share it: nodes
// on A, B and on B, C give A, B, C.
std::vector<cmMachine*> machines_of(cmStep* s) {
    std::vector<cmMachine*> out;
    std::set<cmMachine*> seen;
    each_node(s, [&](Node* n) {
        for (cmMachine* m : step_subsystems().node_machines(n))
            if (seen.insert(m).second) out.push_back(m);
    });
    return out;
}

// The protocol's kind: MPI 0, VTRQ 1, MPI_VTRQ 2, PVM 3; -1 unknown.
int protocol_kind(const string& p) {
    // verifyUsage uses the position in this table as an index and tests positions 2 and 3 by
    // number, so the order here and the tests there must change together.
    static const char* const names[] = {"MPI", "VTRQ", "MPI_VTRQ", "PVM"};
    for (int k = 0; k < 4; ++k)
        if (strcasecmp(p.c_str(), names[k]) == 0) return k;
    return -1;
}
}  // namespace

void StartCommand::arrived() {
    dprintfx(D_FULLDEBUG, "Got Start command\n");
    dprintfx(D_REQUEST, "@@@ Start\n");
}

int StartCommand::refused(Refusal why) {
    // The base is called for what it does, not for its result: the answer is -6 whatever the
    // reason was.
    UserRequestBase::refused(why);
    dprintfx(D_ALWAYS, "Error found processing Start command\n");
    return -6;
}

int StartCommand::serve(ZvStartParms& p) {
    dprintfx(D_FULLDEBUG, "After route of StartParms\n");
    // The mode and the requester's rights are settled before the step is looked up, so a requester
    // without rights gets the same answer whether or not the step exists.
    if (running_scheduler().kind() != SCHEDULER_API) {
        dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
        return -14;
    }
    // The authenticated requester, never a name from the request.
    if (requester().empty() || !administrator()) {
        dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n", requester().c_str());
        return -7;
    }
    dprintfx(D_FULLDEBUG, "Received Start Command for step %s\n", p.step_id.c_str());
    // An empty id is not looked up at all and ends as -5, like an unknown one. The reference must
    // outlive the plain pointer s taken from it below.
    Ref<cmStep> found = p.step_id.empty() ? Ref<cmStep>() : find_step(p.step_id, ME, ME);
    if (!found) {
        dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", p.step_id.c_str());
        return -5;
    }
    cmStep* s = found.get();
    // Both locks are held until the return, so the state tested next still holds when the step is
    // started or requeued. Being declared after the reference, they are let go before it.
    UpdateQueuesLock q("StartCommand::do_command");
    StepLock l(*s, ME);
    // The queued mark and one of the two states are both needed: a marked step that is already
    // running gets -9, and so does an idle one without the mark.
    if (!(s->stepMarks & cmStep::MARK_QUEUED) || (s->state != STATE_IDLE && s->state != STATE_PREEMPTED)) {
        dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", sid(s));
        return -9;
    }
    // For an idle step this keeps one entry for each name in the request, repeats included,
    // because the layout checks count entries as tasks. For a preempted step it has one entry per
    // distinct machine.
    std::vector<cmMachine*> accepted;
    int code = 0;
    if (s->state == STATE_PREEMPTED) {
        // The machines named in the request are not looked at here: a preempted step goes back to
        // the ones its nodes already have.
        for (cmMachine* m : machines_of(s)) {
            MachineLock ml(m, ME);
            if ((code = check_mach(s, m, accepted)) != 0) break;
        }
    } else {
        // Without this test the loop below would run zero times and leave code at 0, as if
        // machines had been accepted.
        if (p.machines.empty()) {
            dprintfx(D_ALWAYS, "Start command for step %s names no machine.\n", sid(s));
            return -13;
        }
        for (const string& name : p.machines) {
            cmMachine* m = step_subsystems().find_machine(name);
            if (!m) {
                dprintfx(D_ALWAYS, "Cannot find machine %s.\n", name.c_str());
                code = -10;
                break;
            }
            {
                MachineLock ml(m, ME);
                code = check_mach(s, m, accepted);
            }
            // Done after the lock's scope has closed and before code is tested, so a refused
            // machine is released as well.
            step_subsystems().release_machine(m, ME);
            if (code) break;
        }
    }
    if (code) return code;

    std::vector<ZvNetworkUsage*> usages;
    // Network ids take precedence over adapters, which are then ignored. With neither, usages
    // stays empty and start_step_ext2 decides whether to build some.
    if (!p.network_ids.empty()) {
        code = convertUsages(p, usages);
    } else if (!p.adapters.empty()) {
        code = verifyUsage(s, accepted, p.adapters, p.protocols, p.subsystems);
        if (code == 0 && s->adapterReqs.count() > 0) {
            // The single network of an sn_single requirement, from the
            // first machine's adapters.
            uint64_t id = 0;
            // Windows per task: 8 protocols over 4 accepted entries give 2. The loop below then
            // reads only the first W adapters, which belong to the first task. An empty list gives
            // 0 instead of a division by zero.
            const size_t W = accepted.empty() ? 0 : p.protocols.size() / accepted.size();
            UiList<AdapterReq>::cursor_t c = nullptr;
            for (AdapterReq* r = s->adapterReqs.list().next(c); r; r = s->adapterReqs.list().next(c)) {
                // Matches sn_single in any case, or a name of more than three characters beginning
                // with ib: ib10 counts, ib0 does not.
                bool single = strcasecmp(r->name.c_str(), "sn_single") == 0 ||
                              (r->name.length() > 3 && strncasecmp(r->name.c_str(), "ib", 2) == 0);
                // One network id serves the whole step, so once it is found the remaining
                // requirements are passed over. An id of 0 means not found.
                if (!single || id != 0) continue;
                for (size_t w = 0; w < W && w < p.adapters.size(); ++w) {
                    ZvAdapter* a = accepted[0]->find_adapter(p.adapters[w]);
                    if (a && a->isType(ZvAdapter::KIND_SWITCH) && strcasecmp(r->comm.c_str(), p.protocols[w].c_str()) == 0)
                        id = static_cast<uint64_t>(a->networkId());
                }
                if (id == 0) {
                    dprintfx(D_ALWAYS,
                             "Invalid input adapter usage! Could not find valid network id for sn_single job on "
                             "machine %s.\n",
                             accepted[0]->name().c_str());
                    code = -20;
                }
            }
            if (code == 0) {
                Vector<ZvNetworkUsage*> built(0, 5);
                // id is still 0 here when the step has no requirement for a single network. The
                // built records move to usages, which is the list that gets freed.
                cmStep::buildNetworkUsage(s, built, id);
                for (int i = 0; i < built.size(); ++i) usages.push_back(built[i]);
            }
        }
    }
    if (code == 0) code = start_step_ext2(s, accepted, usages);
    // Frees what the step did not take. start_step_ext2 empties the list once the step owns the
    // records, so after a normal start nothing is left; after a refusal or a resume they are
    // deleted here.
    for (ZvNetworkUsage* u : usages) delete u;
    return code;
}

// The machine is appended only after every test has passed, so accepted holds no refused machine.
// The tests go from the machine, to the step's class on it, to the machine's total load.
int StartCommand::check_mach(cmStep* s, cmMachine* m, std::vector<cmMachine*>& accepted) {
    if (!(m->flags & cmMachine::on_serverpath)) {
        dprintfx(D_ALWAYS, "Machine %s not available.\n", m->name().c_str());
        return -10;
    }
    const string& cls = s->stepVars()->jobClass;
    RunClassRec* rc = m->find_runclass(cls.c_str());
    if (!rc) {
        dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", cls.c_str(), m->name().c_str());
        return -11;
    }
    // The limit itself is already full: with max_count 4, three starters in use pass and four are
    // refused.
    if (rc->count.getReal() >= rc->max_count) {
        dprintfx(D_ALWAYS, "count %d max_count %d.\n", rc->count.getReal(), rc->max_count);
        dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", cls.c_str(), m->name().c_str());
        return -11;
    }
    dprintfx(D_FULLDEBUG, "machine:%s class: %s starter_inuse=%d\n", m->name().c_str(), cls.c_str(),
             rc->count.getReal());
    // The starters in use over every run class of the machine, by kind.
    int totals[2] = {0, 0};  // ordinary, data staging
    // The scan takes a plain function, so the lambda captures nothing and reaches totals through
    // the void pointer. A run class without a class record counts as ordinary. Two ordinary
    // classes using 3 and 2 and a data_stage class using 1 give 5 and 1.
    m->runclasses.scan(
        [](RunClassRec* r, void* a, void*) {
            bool d = r->class_rec && r->class_rec->name == "data_stage";
            static_cast<int*>(a)[d ? 1 : 0] += r->count.getReal();
        },
        static_cast<void*>(totals), nullptr);
    const int ordinary = totals[0], staging = totals[1];
    if (dstg_step(s)) {
        // -1: no limit.
        int max = m->runpolicy ? m->runpolicy->max_dstg_starters() : 0;
        if (max >= 0 && staging >= max) {
            dprintfx(D_ALWAYS, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n",
                     m->name().c_str(), staging, max);
            return -10;
        }
    } else {
        // This limit covers all ordinary classes together, so a machine can be refused here
        // although the step's own class still has free starters. Data staging starters are not
        // counted against it.
        int max = m->runpolicy ? m->runpolicy->max_starters() : 0;
        if (max >= 0 && ordinary >= max) {
            dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", m->name().c_str(),
                     ordinary, max);
            return -10;
        }
    }
    accepted.push_back(m);
    return 0;
}

// The lists are flat and run task by task: machines has one entry per task, and adapters has the
// same number of windows for each of them. Protocols and subsystems run parallel to the adapters.
// The total is checked first, then the grouping by machine, then the protocols.
int StartCommand::verifyUsage(cmStep* s, const std::vector<cmMachine*>& machines, const std::vector<string>& adapters,
                              const std::vector<string>& protocols, const std::vector<string>& subsystems) {
    const int M = static_cast<int>(machines.size());
    int64_t min_tasks = 0, max_tasks = 0, min_inst = 0, max_inst = 0;
    each_node(s, [&](Node* n) {
        // Widened before multiplying so that large instance counts do not overflow an int. A node
        // of 2 to 4 instances with 3 tasks each adds 6 to the minimum and 12 to the maximum.
        min_tasks += int64_t(n->minInstances) * n->initiatorCount(0);
        max_tasks += int64_t(n->maxInstances) * n->initiatorCount(0);
        min_inst += n->minInstances;
        max_inst += n->maxInstances;
    });
    if (M < min_tasks || M > max_tasks) {
        dprintfx(D_FULLDEBUG, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", __func__, int(min_tasks), M,
                 int(max_tasks));
        return -13;
    }
    // Windows per task, rounded down: 8 adapters for 4 entries give 2, but 3 adapters for 4
    // entries give 0, and then no adapter is looked up in the layout checks.
    const int Wa = M ? static_cast<int>(adapters.size()) / M : 0;
    auto adapters_of = [&](int task, cmMachine* m) {
        for (int w = 0; w < Wa; ++w) {
            // With two windows per task, task 3 owns adapters 6 and 7.
            size_t i = size_t(task) * Wa + w;
            if (i >= adapters.size()) break;
            if (!m->find_adapter(adapters[i])) {
                dprintfx(D_ALWAYS, "Adapter %s could not be found for machine %s\n", adapters[i].c_str(),
                         m->name().c_str());
                return -21;
            }
        }
        return 0;
    };
    // The kind selects how strictly machines must be grouped. Kind 0 wants each node instance
    // whole on its own machine, kind 1 skips the grouping and its adapter lookups, and other kinds
    // want runs of blockingFactor equal entries.
    const int blocking = s->stepVars()->blockingKind;
    if (blocking == 0) {
        std::set<cmMachine*> seen;
        for (int i = 0; i < M; ++i) {
            // Repeats must stand together: A A B B passes, while A B A is refused at the third
            // entry because A was left and comes back.
            if (i > 0 && machines[i] != machines[i - 1] && seen.count(machines[i])) {
                dprintfx(D_FULLDEBUG, "%s: Out of order node %s (follows %s)\n", __func__, machines[i]->name().c_str(),
                         machines[i - 1]->name().c_str());
                return -15;
            }
            seen.insert(machines[i]);
        }
        const int64_t distinct = static_cast<int64_t>(seen.size());
        // The range is the sum over all nodes, so this bounds the number of distinct machines for
        // the step as a whole. The walk below then checks the instances one by one.
        if (distinct < min_inst || distinct > max_inst) {
            dprintfx(D_FULLDEBUG, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", __func__,
                     int(min_inst), int(distinct), int(max_inst));
            return -13;
        }
        int at = 0, code = 0;
        cmMachine* previous = nullptr;
        each_node(s, [&](Node* n) {
            const int per = n->initiatorCount(0);
            for (int k = 0; k < n->maxInstances && at < M && code == 0; ++k) {
                cmMachine* m = machines[at];
                // Two instances in a row may not share a machine, not even across two nodes. With
                // two tasks per instance, A A A A fails at the third entry. Looking at the
                // previous machine alone is enough, because returning to an earlier one was
                // refused above.
                if (m == previous) {
                    dprintfx(D_FULLDEBUG, "%s: Machine %s assigned to node after  %s\n", __func__,
                             m->name().c_str(), previous->name().c_str());
                    code = -13;
                    return;
                }
                for (int t = 0; t < per; ++t) {
                    // An instance needs all its entries: a list that ends in the middle of one is
                    // refused, not accepted as a shorter instance.
                    if (at + t >= M || machines[at + t] != m) {
                        dprintfx(D_FULLDEBUG, "%s: Found Machine %s instead of %d occurances of %s\n", __func__,
                                 at + t < M ? machines[at + t]->name().c_str() : "", per, m->name().c_str());
                        code = -13;
                        return;
                    }
                    // This return leaves only the current node; the non-zero code keeps the loops
                    // of the following nodes from running.
                    if ((code = adapters_of(at + t, m)) != 0) return;
                }
                previous = m;
                at += per;
            }
        });
        if (code) return code;
    } else if (blocking != 1) {
        // At least 1, so that the position moves forward on every pass.
        const int B = std::max(1, s->stepVars()->blockingFactor);
        int at = 0, code = 0;
        each_node(s, [&](Node* n) {
            for (int k = 0; k < n->maxInstances && at < M && code == 0; ++k) {
                cmMachine* m = machines[at];
                // The last block may be short: 10 entries with a factor of 4 are checked as 4, 4
                // and 2. Unlike kind 0, two neighbouring blocks may name the same machine.
                for (int t = 0; t < B && at + t < M; ++t) {
                    if (machines[at + t] != m) {
                        dprintfx(D_FULLDEBUG, "%s: Found Machine %s instead of %d occurances of %s\n", __func__,
                                 machines[at + t]->name().c_str(), B, m->name().c_str());
                        code = -13;
                        return;
                    }
                    if ((code = adapters_of(at + t, m)) != 0) return;
                }
                at += B;
            }
        });
        if (code) return code;
    }
    // Without protocols no windows are being assigned, so the layout alone decides and the checks
    // below are skipped.
    if (protocols.empty()) {
        dprintfx(D_FULLDEBUG, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", __func__);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Protocols = %d, Machines = %d\n", __func__, int(protocols.size()), M);
    // A width of 0 (fewer adapters than machines) is refused, never divided by.
    if (Wa == 0 || protocols.size() % size_t(Wa) != 0 || subsystems.size() < protocols.size()) return -22;
    // The first task's windows are the pattern for the others. With two windows per task, entry 5
    // is window 1 of task 2 and must equal entry 1.
    for (size_t i = size_t(Wa); i < protocols.size(); ++i) {
        size_t w = i % size_t(Wa);
        if (protocols[i] != protocols[w]) {
            dprintfx(D_ALWAYS, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", int(w),
                     int(i / size_t(Wa)), protocols[i].c_str(), protocols[w].c_str());
            return -1;
        }
    }
    // Each protocol kind keeps the subsystem of its first window, and later windows of that kind
    // must repeat it: MPI over US in one window and over IP in another gives -23.
    string fixed[4];
    bool used[4] = {false, false, false, false};
    for (size_t i = 0; i < protocols.size(); ++i) {
        int k = protocol_kind(protocols[i]);
        if (k < 0) return -24;
        if (!used[k]) {
            used[k] = true;
            fixed[k] = subsystems[i];
        } else if (fixed[k] != subsystems[i]) {
            dprintfx(D_ALWAYS, "The protocol for %s communication is specified as both IP and User\n",
                     protocols[i].c_str());
            return -23;
        }
    }
    // After the two tests below, MPI together with VTRQ is the only mix that passes.
    int kinds = int(used[0]) + int(used[1]) + int(used[2]) + int(used[3]);
    if (used[2] && kinds > 1) {
        dprintfx(D_ALWAYS, "MPI_VTRQ cannot be specified with any other protocol\n");
        return -25;
    }
    if (used[3] && kinds > 1) {
        dprintfx(D_ALWAYS, "PVM cannot be specified with any other protocol\n");
        return -25;
    }
    for (int k = 0; k < 4; ++k)
        if (used[k] && strcasecmp(fixed[k].c_str(), "US") != 0 && strcasecmp(fixed[k].c_str(), "IP") != 0) {
            dprintfx(D_ALWAYS, "%s is an unrecognized protocol\n", fixed[k].c_str());
            return -26;
        }
    dprintfx(D_FULLDEBUG, "%s successful\n", __func__);
    return 0;
}

// On a refusal the record being built is deleted here, but the ones already appended stay in out,
// and the caller has to free them.
int StartCommand::convertUsages(const ZvStartParms& p, std::vector<ZvNetworkUsage*>& out) {
    const size_t n = p.network_ids.size();
    // Every record needs an entry in each list: a short list is refused.
    if (p.network_types.size() < n || p.protocols.size() < n || p.subsystems.size() < n ||
        p.windows_per_instance.size() < n || p.instances_per_task.size() < n || p.exclusive.size() < n) {
        dprintfx(D_ALWAYS, "Start command: the network usage lists are shorter than its %d network ids.\n", int(n));
        return -45;
    }
    for (size_t i = 0; i < n; ++i) {
        dprintfx(D_FULLDEBUG,
                 "NetworkId = %llu, NetworkType = %s, Protocol = %s, Subsystem = %s, WindowPerInstance = %d, "
                 "InstancePerTask = %d, exclusive = %d\n",
                 (unsigned long long)p.network_ids[i], p.network_types[i].c_str(), p.protocols[i].c_str(),
                 p.subsystems[i].c_str(), p.windows_per_instance[i], p.instances_per_task[i], p.exclusive[i]);
        auto* u = new ZvNetworkUsage;
        const char* type = p.network_types[i].c_str();
        // Only a switch usage keeps the id from the request; the other two kinds get NO_NETWORK
        // whatever id was sent.
        if (strcasecmp(type, "switch") == 0) {
            u->network_id = static_cast<uint64_t>(p.network_ids[i]);
            u->network_kind = ZvNetworkUsage::KIND_SWITCH;
        } else if (strcasecmp(type, "multilink") == 0) {
            u->network_id = ZvNetworkUsage::NO_NETWORK;
            u->network_kind = ZvNetworkUsage::KIND_MULTILINK;
        } else if (strcasecmp(type, "ethernet") == 0) {
            u->network_id = ZvNetworkUsage::NO_NETWORK;
            u->network_kind = ZvNetworkUsage::KIND_ETHERNET;
        } else {
            delete u;
            return -48;
        }
        // The mode is 1 for ip and 0 for us; verifyNetworkUsage relies on the 1 when it checks
        // implicit parallel IP.
        if (strcasecmp(p.subsystems[i].c_str(), "ip") == 0) u->mode = 1;
        else if (strcasecmp(p.subsystems[i].c_str(), "us") == 0) u->mode = 0;
        else {
            delete u;
            return -26;
        }
        u->protocol = p.protocols[i];
        u->window_flag = static_cast<uint16_t>(p.windows_per_instance[i]);
        u->instances = static_cast<uint16_t>(p.instances_per_task[i]);
        u->reserved = 0;
        u->index = static_cast<int32_t>(i);
        u->exclusive = p.exclusive[i] != 0;
        out.push_back(u);
    }
    return 0;
}

// What is checked depends on which sides are present. Usages with requirements must agree in
// number and name known networks. Usages alone matter only for a parallel step, which needs
// exactly one, in IP mode. With no usages nothing is refused, and a network may be proposed
// through network_id.
int StartCommand::verifyNetworkUsage(cmStep* s, const std::vector<cmMachine*>&, std::vector<ZvNetworkUsage*>& usages,
                                     uint64_t& network_id) {
    std::vector<uint64_t> ids;
    ZvCluster::get_networkid_list_copy(ids);
    const int U = static_cast<int>(usages.size());
    const int R = s->adapterReqs.count();
    const bool parallel = s->jobType == Step::PARALLEL;
    if (U > 0 && R > 0) {
        if (U != R) {
            dprintfx(D_ALWAYS, "rc = %d, Input network usages are not sufficient. has %d, requires %d\n", -45, U, R);
            return -45;
        }
        // Only switch usages are compared with the cluster's networks, and a switch usage with id
        // 0 passes without being looked up.
        for (ZvNetworkUsage* u : usages)
            if (u->network_kind == ZvNetworkUsage::KIND_SWITCH && u->network_id != 0 &&
                std::find(ids.begin(), ids.end(), u->network_id) == ids.end()) {
                dprintfx(D_ALWAYS, "rc = %d. Do not find required fabric %llu in this cluster.\n", -47,
                         (unsigned long long)u->network_id);
                return -47;
            }
        return 0;
    }
    if (U > 0) {
        if (!parallel) return 0;
        if (U != 1) {
            dprintfx(D_ALWAYS,
                     "rc = %d, Input network usages are not sufficient: has %d, requires 1 for implicit parallel IP.\n",
                     -45, U);
            return -45;
        }
        if (usages[0]->mode != 1) {
            dprintfx(D_ALWAYS, "rc = %d, Input network usages for implicit parallel IP are not correct.\n", -46);
            return -46;
        }
        return 0;
    }
    // network_id is written only here. When the cluster knows no network it keeps the caller's 0
    // and the result is still 0.
    if (R > 0 || parallel) {
        // The first network the cluster knows (the only one for sn_all).
        if (!ids.empty()) {
            network_id = ids[0];
            dprintfx(D_FULLDEBUG, "%s: network %llu could satisfy.\n", __func__, (unsigned long long)network_id);
        }
    }
    return 0;
}

int StartCommand::start_step_ext2(cmStep* s, std::vector<cmMachine*>& machines, std::vector<ZvNetworkUsage*>& usages) {
    dprintfx(D_FULLDEBUG, "%s: %s\n", __func__, sid(s));
    dprintfx(D_FULLDEBUG, "network usage size is %d\n", int(usages.size()));
    for (size_t i = 0; i < machines.size(); ++i)
        dprintfx(D_FULLDEBUG, "mach_list[%d] = %s\n", int(i), machines[i]->name().c_str());
    DaemonContext* d = daemon_context(*this);
    // The usages are not used for a resume; they stay in the caller's list, which frees them. The
    // resume order is queued only if reassign_step has moved the step to its new state.
    if (s->state == STATE_PREEMPTED) {
        int rc = reassign_step(s);
        if (rc == 0)
            step_subsystems().queue_step_order(s, s->scheddMachine.get(), new ResumeJobOutboundTransaction(s->id()));
        return rc;
    }
    if (s->nodes.count() == 0) return 0;
    uint64_t network_id = 0;
    int rc = verifyNetworkUsage(s, machines, usages, network_id);
    if (rc) return rc;
    // Records are built only when the request brought none. A parallel step without requirements
    // gets here through network_id, and a step with requirements gets here even if no network was
    // found.
    if (usages.empty() && (network_id != 0 || s->adapterReqs.count() > 0)) {
        Vector<ZvNetworkUsage*> built(0, 5);
        cmStep::buildNetworkUsage(s, built, network_id);
        for (int i = 0; i < built.size(); ++i) usages.push_back(built[i]);
    }
    // The step keeps the usages (and frees them at its end).
    for (ZvNetworkUsage* u : usages) s->networkUsages.push_back(u);
    // The caller deletes whatever remains in this list, so a pointer left in it would be freed
    // while the step still uses it.
    usages.clear();
    // One node instance per entry at its first task.
    size_t at = 0;
    each_node(s, [&](Node* n) {
        // At least 1, so that the position below moves on after every instance.
        const int per = std::max(1, n->initiatorCount(0));
        auto* list = node_machines<ZvMachine>(n, true);
        for (int k = 0; k < n->maxInstances && at < machines.size(); ++k) {
            cmMachine* m = machines[at];
            MachineLock ml(m, __func__, MachineLock::READ);
            list->insert_last_new(m)->attribute->count = per;
            dprintfx(0x120002, "mach_list[%d] = %s added to node\n", int(at), m->name().c_str());
            // Steps over the other tasks of the same instance: with two tasks each, A A B B adds A
            // from entry 0 and B from entry 2, both with a count of 2.
            at += size_t(per);
        }
    });
    s->firstRunMachine = machines.empty() ? nullptr : machines[0];
    if (!d) return -6;
    // The usages, the nodes' machines and the first machine are all in place before the starter is
    // given the step.
    d->starter().start_step(s);
    dprintfx(D_FULLDEBUG, "Started step %s\n", sid(s));
    return 0;
}

// A sign of 1 takes the step's initiators off the machines' preempted counters, and -1 puts the
// same amounts back. The two calls cancel out only if the step's machines and task counts have not
// changed in between.
void StartCommand::decrement_preempted_initiators(cmStep* s, int sign) {
    const bool d = dstg_step(s);
    for (const StepMachineTasks& e : step_machine_tasks(s)) {
        cmMachine* m = e.machine;
        // Two initiators per instance and a usage count of 3 give 6. With sign -1 the result is
        // -6, and subtracting it adds 6. An entry without a usage counts as one instance.
        const int cnt = e.node->initiatorCount(0) * (e.usage ? e.usage->count : 1) * sign;
        MachineLock ml(m, __func__);
        if (d) {
            m->dstg_preempted_initiators -= cnt;
            dprintfx(D_FULLDEBUG,
                     "decrement_preempted_initiators: dstg_preempted_initiators decremented to %d on machine %s\n",
                     m->dstg_preempted_initiators, m->name().c_str());
        } else {
            m->preempted_initiators -= cnt;
            dprintfx(D_FULLDEBUG, "decrement_preempted_initiators: preempted_initiators decremented to %d on machine %s\n",
                     m->preempted_initiators, m->name().c_str());
        }
    }
}

int StartCommand::reassign_step(cmStep* s) {
    DaemonContext* d = daemon_context(*this);
    if (!d) return -5;
    // Taken off before the step is known to be on the queue, so each refusal after this point has
    // to give the initiators back.
    decrement_preempted_initiators(s);
    if (!d->queues().dequeue_systempreempted(s)) {
        dprintfx(D_ALWAYS,
                 " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
                 sid(s));
        // Refused: the initiators are given back as they were.
        decrement_preempted_initiators(s, -1);
        return -5;
    }
    // The adapters are asked before anything else changes, so that a
    // refusal leaves the step Preempted on the system-preempted queue with
    // its initiators as they were.
    if (s->adapterReqs.count() == 0) {
        dprintfx(D_FULLDEBUG, "%s: No adapter resources need to be assigned. \n", __func__);
    } else {
        for (const StepMachineTasks& e : step_machine_tasks(s)) {
            bool served;
            {
                // The lock covers the question only. The undo below takes the machines' locks
                // itself, so it runs after this scope has ended.
                MachineLock ml(e.machine, __func__);
                served = running_scheduler().adapters_can_serve(s, e.node, e.machine);
            }
            if (!served) {
                dprintfx(D_ALWAYS, "%s: the adapters of machine %s cannot serve step %s now.\n", __func__,
                         e.machine->name().c_str(), sid(s));
                // Undoes both earlier changes, the queue and the counters. The step's state has
                // not been touched yet, so it needs no repair.
                d->queues().enqueue_systempreempted(s);
                decrement_preempted_initiators(s, -1);
                return -12;
            }
        }
    }
    s->preemptedBy = LeanString();
    dprintfx(D_ALWAYS, "ZV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", sid(s),
             Step::stateName(s->previousState), s->stateName(), Step::stateName(STATE_RESUME_PENDING));
    // Saved before changeState replaces it; the log line above has to run first too, since it
    // prints the older previousState.
    s->previousState = s->state;
    s->changeState(STATE_RESUME_PENDING);
    s->pendingState = STATE_RESUME_PENDING;
    s->stateChangeTime = Clock::now();
    s->mplID = 0;
    // Queued last, when the state, the pending state and the time of the change are already set.
    d->queues().enqueue_step(s);
    return 0;
}
