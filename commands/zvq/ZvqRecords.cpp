// View records of the queried jobs: flat copies of what the listings read.
#include <strings.h>

#include <cstdlib>
#include <ctime>
#include <type_traits>

#include "commands/lib/TextLists.h"
#include "commands/zvq/Zvq.h"
#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/Node.h"
#include "zvapi/model/job/Step.h"
#include "zvapi/model/job/StepVars.h"

namespace {

const char* const kJobLabel = "ZVQ_JOB* Create_ZVQ_JOB(Job*)";
const char* const kStepLabel = "ZVQ_STEP* Create_ZVQ_STEP(Step*, ZVQ_JOB*)";

template <class List, class F>
void each(const List& l, F f) {
    using T = std::remove_pointer_t<decltype(l.list().first()->element)>;
    typename UiList<T>::cursor_t c = nullptr;
    while (T* x = l.list().next(c)) f(x);
}

// The texts with a blank between each two (VectorStringToChar3's text).
string join(const std::vector<string>& v) {
    string r;
    std::string& out = r.str();
    for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ' ';
        out += v[i].str();
    }
    return r;
}

bool is_memory_resource(const char* name) {
    return strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name, "ConsumableLargePageMemory") == 0;
}

uint32_t summary_flags(Step* s, StepVars* v, int interactive) {
    uint32_t f = 0;
    const int hold = v ? v->hold : 0;
    if ((s->flags & Step::USER_HOLD) || hold == StepVars::USER_HOLD || hold == StepVars::USERSYS_HOLD)
        f |= ZVQ_USER_HOLD;
    if ((s->flags & Step::SYSTEM_HOLD) || hold == StepVars::SYSTEM_HOLD || hold == StepVars::USERSYS_HOLD)
        f |= ZVQ_SYSTEM_HOLD;
    if (v) {
        if (v->checkpoint == StepVars::CKPT_NO) f |= 0x80;
        if (v->checkpoint == StepVars::CKPT_YES) f |= 0x100;
        if (v->checkpoint == StepVars::CKPT_INTERVAL) f |= 0x200;
        f |= (v->flags & StepVars::RESTART) ? 0x400000 : 0x200000;
        if (v->flags & StepVars::DSTG_INBOUND) f |= ZVQ_DSTG_FIRST;
        else if (v->flags & StepVars::DSTG_OUTBOUND) f |= ZVQ_DSTG_SECOND;
    }
    switch (s->jobType) {
    case 0: f |= 0x400; break;
    case 1: f |= 0x800; break;
    case 2: f |= 0x1000; break;
    case 4: f |= 0x4000; break;
    }
    f |= interactive ? 0x10000 : 0x8000;
    static const uint32_t usage[] = {0x20000, 0x40000, 0x80000, 0x100000, 0x4000000};
    if (s->nodeUsage >= 0 && s->nodeUsage <= 4) f |= usage[s->nodeUsage];
    if (s->flags & Step::FAVORED) f |= ZVQ_FAVORED;
    return f;
}

}  // namespace

string& FormatResourceReq(const char* name, int64_t amount, string& out) {
    out += " ";
    out += name;
    out += "(";
    if (is_memory_resource(name)) out += AbbreviatedByteFormat3(amount);
    else out += string(static_cast<long long>(amount));
    out += ")";
    return out;
}

ZVQ_MACH* Create_ZVQ_MACH(const char* machine, Step* step, Node* node) {
    if (!machine) return nullptr;
    ZVQ_MACH* m = new ZVQ_MACH;
    m->name = machine;
    if (step) {
        m->state_name = "IDLE";
        each(step->machineStatus, [&](StepMachineStatus* st) {
            if (st->machineName == m->name && st->stateName()) m->state_name = st->stateName();
        });
    }
    if (node) {
        each(node->tasks, [&](Task* t) {
            each(t->instances, [&](TaskInstance* i) {
                if (i->machineName == m->name) {
                    string cpus = i->cpuUsage;
                    if (!cpus.empty()) m->cpus.push_back(new ZVQ_TASK_CPU{cpus});
                }
            });
        });
        m->cpu_count = static_cast<int32_t>(m->cpus.size());
        if (step && step->hasStepVars() && (step->stepVars()->flags & StepVars::QUARREX_JOB))
            m->vip = step->stepVars()->vip.str();
    }
    return m;
}

ZVQ_TASK_INST* Create_ZVQ_TASK_INST(TaskInstance* inst, ZVQ_TASK* owner) {
    if (!inst) return nullptr;
    ZVQ_TASK_INST* r = new ZVQ_TASK_INST;
    r->instance = inst->instance;
    r->state_name = inst->stateName() ? inst->stateName() : "";
    if (!inst->machineName.empty()) r->mach = Create_ZVQ_MACH(inst->machineName.c_str(), nullptr, nullptr);
    r->cpu_count = 1;
    r->cpus.push_back(new ZVQ_TASK_CPU{string(inst->cpuUsage)});
    r->task = owner;
    return r;
}

ZVQ_TASK* Create_ZVQ_TASK(Task* task, ZVQ_NODE* owner) {
    if (!task) return nullptr;
    ZVQ_TASK* t = new ZVQ_TASK;
    t->name = task->name;
    t->task_type = task->isMaster() ? 1 : 0;
    if (const TaskVars* tv = task->taskVarsIfAny()) {
        t->executable = tv->executable;
        t->exec_args = tv->execArgs;
    }
    std::vector<string> items;
    each(task->resourceReqs, [&](ResourceReq* r) {
        string item;
        FormatResourceReq(r->name.c_str(), r->amount, item);
        item = item.substr(1);
        for (const string& x : items)
            if (x == item) return;
        items.push_back(item);
    });
    t->resources = join(items);
    each(task->instances, [&](TaskInstance* i) { t->instances.push_back(Create_ZVQ_TASK_INST(i, t)); });
    t->instance_count = static_cast<int32_t>(t->instances.size());
    t->node = owner;
    t->task_object = task;
    return t;
}

ZVQ_NODE* Create_ZVQ_NODE(Node* node, ZVQ_STEP* owner, Step* step) {
    if (!node) return nullptr;
    ZVQ_NODE* n = new ZVQ_NODE;
    n->name = node->name;
    n->min = node->minInstances;
    n->max = node->maxInstances;
    n->requirements = node->requirements;
    n->preferences = node->preferences.str();
    // The node's machines: those its task instances run on, in order.
    std::vector<string> seen;
    each(node->tasks, [&](Task* t) {
        each(t->instances, [&](TaskInstance* i) {
            if (i->machineName.empty()) return;
            for (const string& s : seen)
                if (s == i->machineName) return;
            seen.push_back(i->machineName);
        });
    });
    for (const string& m : seen) n->machines.push_back(Create_ZVQ_MACH(m.c_str(), step, node));
    n->machine_count = static_cast<int32_t>(n->machines.size());
    // Node resources: each whole "name(amount)" item once.
    std::vector<string> items;
    each(node->resourceReqs, [&](ResourceReq* r) {
        string item = r->name + "(" + string(static_cast<long long>(r->amount)) + ")";
        for (const string& x : items)
            if (x == item) return;
        items.push_back(item);
    });
    n->resources = join(items);
    each(node->tasks, [&](Task* t) { n->tasks.push_back(Create_ZVQ_TASK(t, n)); });
    n->task_count = static_cast<int32_t>(n->tasks.size());
    n->step = owner;
    n->node_object = node;
    return n;
}

ZVQ_LIMITS* Create_ZVQ_LIMITS(Step* step) {
    if (!step || !step->hasStepVars()) return nullptr;
    const StepVars* v = step->stepVars();
    ZVQ_LIMITS* l = new ZVQ_LIMITS;
    auto pair = [v](int i) { return ZvqLimit{v->limits[i].hard, v->limits[i].soft}; };
    l->cpu = pair(LIMIT_CPU);
    l->data = pair(LIMIT_DATA);
    l->core = pair(LIMIT_CORE);
    l->file = pair(LIMIT_FILE);
    l->rss = pair(LIMIT_RSS);
    l->stack = pair(LIMIT_STACK);
    l->step_cpu = pair(LIMIT_STEP_CPU);
    l->wall_clock = pair(LIMIT_WALL_CLOCK);
    l->ckpt = pair(LIMIT_CKPT);
    l->as = pair(LIMIT_AS);
    l->nproc = pair(LIMIT_NPROC);
    l->memlock = pair(LIMIT_MEMLOCK);
    l->locks = pair(LIMIT_LOCKS);
    l->nofile = pair(LIMIT_NOFILE);
    // A soft limit above its hard limit is the hard limit.
    for (ZvqLimit* p : {&l->cpu, &l->data, &l->core, &l->file, &l->rss, &l->stack, &l->step_cpu, &l->wall_clock,
                        &l->ckpt, &l->as, &l->nproc, &l->memlock, &l->locks, &l->nofile})
        if (p->hard >= 0 && (p->soft < 0 || p->soft > p->hard)) p->soft = p->hard;
    return l;
}

ZVQ_USAGE* Create_ZVQ_USAGE(Step* step) {
    if (!step) return nullptr;
    string first = step->getFirstMachine();
    if (first.empty()) return nullptr;
    ZVQ_USAGE* u = new ZVQ_USAGE;
    u->host = first;
    u->machine_speed = 1.0;
    for (int i = 0; i < RusageWords::WORDS; i++) {
        u->starter_rusage[i] = step->starterRusage[i];
        u->step_rusage[i] = step->stepRusage[i];
    }
    return u;
}

ZVQ_STEP* Create_ZVQ_STEP(Step* s, ZVQ_JOB* job) {
    if (!s) return nullptr;
    ZVQ_STEP* r = new ZVQ_STEP;
    s->get_ref(kStepLabel);
    r->step_object = s;
    r->job = job;
    r->job_number = job ? job->job_number : 0;
    r->step_number = s->number;
    Job* j = s->job();
    string jid = j ? j->id() : string();
    int dot = jid.rfind('.');
    r->schedd_host = dot >= 0 ? jid.substr(0, dot) : jid;
    r->step_name = s->name;
    r->step_type = s->jobType;
    r->interactive = j && j->jobType == Job::INTERACTIVE ? 1 : 0;
    r->dispatch_time = s->dispatchTime;
    r->eligibility_time = s->eligibleTime;
    r->completion_date = s->completionDate;
    r->completion_code = s->completionCode;
    r->state = s->state;
    r->user_priority = s->userPriority;
    r->sys_priority = s->sysprio;
    r->user_hold_time = s->userHoldTime + (s->holdStartTime > 0 ? time(nullptr) - s->holdStartTime : 0);
    r->class_sysprio = s->classPriority;
    r->group_sysprio = s->groupPriority;
    r->user_sysprio = s->userPriority;
    r->q_sysprio = s->qSysprio;
    r->prev_q_sysprio = s->prevQSysprio;
    for (auto it = s->machines.begin(); it != s->machines.end(); ++it) {
        string m = *it;
        r->machines.push_back(Create_ZVQ_MACH(m.c_str(), nullptr, nullptr));
    }
    r->machine_count = static_cast<int32_t>(r->machines.size());
    r->node_usage = s->nodeUsage;
    r->dependency = s->dependency.str();
    r->task_geometry = s->taskGeometry.str();
    r->step_usage = Create_ZVQ_USAGE(s);
    r->bulk_transfer = (s->flags & Step::BULKXFER) || s->bulkTransfer ? 1 : 0;
    each(s->adapterReqs, [&](AdapterReq* a) {
        ZVQ_ADAPTER_REQ* q = new ZVQ_ADAPTER_REQ;
        q->name = a->name;
        q->protocol = a->comm;
        q->mode = a->subsystem;
        q->request = a;
        r->adapter_reqs.push_back(q);
    });
    r->adapter_req_count = static_cast<int32_t>(r->adapter_reqs.size());
    r->ckpt_start_time = s->ckptStartTime;
    r->good_ckpt_time = s->goodCkptTime;
    r->fail_ckpt_time = s->failCkptTime;
    r->ckpt_elapse_time = s->ckptElapseTime;
    r->ckpt_accum_time = s->ckptAccumTime;
    r->reservation_id = s->reservationId;
    r->requested_res_id = s->requestedResId.str();
    r->preemptable = s->preemptable;
    r->pcell_info = s->pcellInfo.str();
    {
        std::vector<string> a;
        for (int v : s->mcmAffinity) a.push_back(string(v));
        r->mcm_affinity = join(a);
    }
    r->task_affinity = s->taskAffinity.str();
    r->cpus_per_core = s->cpusPerCore;
    r->parallel_threads = s->parallelThreads;
    StepVars* v = s->hasStepVars() ? s->stepVars() : nullptr;
    if (v) {
        r->account = v->account.str();
        r->blocking = v->blockingKind == 0   ? string("UNSPECIFIED")
                      : v->blockingKind == 1 ? string("UNLIMITED")
                                             : string(v->blockingFactor);
        r->limits = Create_ZVQ_LIMITS(s);
        r->checkpoint = v->checkpoint;
        r->class_name = v->jobClass;
        r->comment = v->comment.str();
        r->env = join(v->environment);
        r->err_file = v->errorFile.str();
        r->in_file = v->inputFile.str();
        r->out_file = v->outputFile.str();
        r->iwd = v->initialDir.str();
        r->shell = v->shell.str();
        r->image_size = v->imageSize < 0 ? 0 : v->imageSize;
        r->group_name = v->group;
        r->large_page = v->largePage;
        r->quarrex_job = (v->flags & StepVars::QUARREX_JOB) ? 1 : 0;
        if (r->quarrex_job) {
            char* end = nullptr;
            const char* t = v->quarrexJobId.c_str();
            long id = strtol(t, &end, 10);
            r->quarrex_job_id = (*t && end && !*end) ? static_cast<int32_t>(id) : -1;
            r->vip = v->vip.str();
        }
        r->notification = v->notification;
        r->notify_user = v->notifyUser.str();
        r->restart = (v->flags & StepVars::RESTART) ? 1 : 0;
        r->restart_same_nodes = (v->flags & StepVars::RESTART_SAME_NODES) ? 1 : 0;
        r->restart_from_ckpt = (v->flags & StepVars::RESTART_FROM_CKPT) ? 1 : 0;
        r->ckpt_dir = v->ckptDir.str();
        if (r->ckpt_dir.length() > 1 && r->ckpt_dir.ends_with("/")) r->ckpt_dir = r->ckpt_dir.substr(0, r->ckpt_dir.length() - 1);
        r->ckpt_file = v->ckptFile.str();
        r->ckpt_execute_dir = v->ckptExecuteDir.str();
        r->mpich = (v->flags & StepVars::MPICH) ? 1 : 0;
        r->cluster_option = v->clusterOption.str();
        r->data_stg_dependency = v->dstgDependency;
        r->hold_until = v->startDate;
        r->coschedule = (v->flags & StepVars::COSCHEDULE) ? 1 : 0;
    }
    each(s->nodes, [&](Node* n) { r->nodes.push_back(Create_ZVQ_NODE(n, r, s)); });
    r->node_count = static_cast<int32_t>(r->nodes.size());
    r->flags = summary_flags(s, v, r->interactive);
    r->smt_required = s->smtRequired;
    r->preempt_detail = s->preemptDetail.str();
    r->fanout = s->fanout;
    r->stripe_min_networks = s->stripeMinNetworks ? "True" : "False";
    r->recurring = s->recurring == 1 ? "True" : "False";
    r->reservation_soft = s->softReservation ? "(soft)" : "";
    r->preempt_history = s->preemptHistory;
    return r;
}

ZVQ_JOB* Create_ZVQ_JOB(Job* j) {
    if (!j) return nullptr;
    ZVQ_JOB* r = new ZVQ_JOB;
    j->get_ref(kJobLabel);
    r->job_object = j;
    r->job_number = j->number;
    r->job_name = j->name();
    r->schedd_host = j->scheddHost;
    r->submit_host = j->submitHost;
    r->queue_date = j->queueDate;
    r->queue_key = j->queueKey;
    if (Credential* c = j->credential()) {
        r->owner = c->uname;
        r->unix_group = c->gname;
    }
    if (ClusterInfo* ci = j->clusterInfo()) {
        r->scheduling_cluster = ci->schedulingCluster;
        r->submitting_cluster = ci->submittingCluster;
        r->sending_cluster = ci->sendingCluster;
        r->requested_cluster = ci->requestedCluster;
        r->schedd_history = join(ci->scheddHistory).substr(0, 2048);
        r->outbound_schedds = join(ci->outboundSchedds);
        r->submitting_user = ci->submittingUser;
    }
    StepList::cursor_t c = nullptr;
    while (Step* s = j->steps().next(c)) r->steps.push_back(Create_ZVQ_STEP(s, r));
    r->step_count = static_cast<int32_t>(r->steps.size());
    return r;
}

void Free_ZVQ_MACH(ZVQ_MACH* m) {
    if (!m) return;
    for (ZVQ_TASK_CPU* c : m->cpus) delete c;
    delete m;
}

void Free_ZVQ_NODE(ZVQ_NODE* n) {
    if (!n) return;
    for (ZVQ_MACH* m : n->machines) Free_ZVQ_MACH(m);
    for (ZVQ_TASK* t : n->tasks) {
        if (!t) continue;
        for (ZVQ_TASK_INST* i : t->instances) {
            if (!i) continue;
            Free_ZVQ_MACH(i->mach);
            for (ZVQ_TASK_CPU* c : i->cpus) delete c;
            delete i;
        }
        delete t;
    }
    delete n;
}

void Free_ZVQ_STEP(ZVQ_STEP* s) {
    if (!s) return;
    delete s->step_usage;
    for (ZVQ_MACH* m : s->machines) Free_ZVQ_MACH(m);
    for (ZVQ_ADAPTER_REQ* a : s->adapter_reqs) delete a;
    delete s->limits;
    for (ZVQ_NODE* n : s->nodes) Free_ZVQ_NODE(n);
    if (s->step_object) s->step_object->rel_ref("void Free_ZVQ_STEP(ZVQ_STEP*)");
    delete s;
}

void Free_ZVQ_JOB(ZVQ_JOB* j) {
    if (!j) return;
    for (ZVQ_STEP* s : j->steps) Free_ZVQ_STEP(s);
    if (j->job_object) j->job_object->rel_ref("void Free_ZVQ_JOB(ZVQ_JOB*)");
    delete j;
}
