// A step's side of scale-across scheduling: its data, the arrival states of
// its distribution rebuilt from a copy of the step, the wait for the
// clusters' answers; and two start preparations of every step (the oldest
// protocol version of its machines, the adapter texts of a checkpointable
// parallel step).
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/FoundMachine.h"
#include "cm/records/StepSubsystems.h"
#include "cm/records/ScaleAcrossService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/zvexcept.h"

namespace {
// Keeps a step's record of which clusters have been sent it and have answered, and prepares its
// machine versions and adapter data for a start. reconcileStepClusters() rebuilds the arrival
// states from another copy of the step and either distributes the job again or starts a timer;
// waitForDistribute() then blocks until nothing is pending or that timer expires. The distribution
// exists only after the scale-across data has been created, and getScaleAcross() raises an
// exception without it.
constexpr int CLUSTER_UP = 0x4;
constexpr int CLUSTER_READY = 0x8;
// Step flags of a held step.
constexpr unsigned HELD_FLAGS = 0x10 | 0x8000 | 0x8 | 0x2;
}  // namespace

void cmStep::initializeScaleAcrossStepData() {
    // Does nothing for other steps or when data exists, so repeated calls keep the recorded
    // states.
    if (!(stepVars()->flags & StepVars::SCALE_ACROSS) || scaleAcrossData) return;
    scaleAcrossData.set(new ScaleAcrossStepData(id(), &scaleAcrossLock.get()));
}

ScaleAcrossStepData* cmStep::getScaleAcross() {
    if (!scaleAcrossData) zvexcept("%s", "_scale_across_step_data != __null");
    return scaleAcrossData.get();
}

void cmStep::reconcileStepClusters(cmStep* other) {
    static const char* const me = "void cmStep::reconcileStepClusters(cmStep*)";
    StepSubsystems& svc = step_subsystems();
    ScaleAcrossClusterStates& x = getScaleAcross()->distribution;
    string lock_name = string("_scale_across_lock, step=") + id();
    // The other step's list is copied before this step's lock is taken; an empty copy means that
    // no clusters were named.
    std::vector<ZvMCluster*> named = other->scaleAcrossClusters();
    int sent = 0;
    {
        WriteGuard g(scaleAcrossLock, me, lock_name.c_str());
        if (named.empty()) {
            for (StepCluster* e : x.clusters) x.setState(e, ScaleAcross::NOT_SENT);
        } else {
            x.clear();
            bool trace = dprintf_flag_is_set(D_FULLDEBUG);
            for (ZvMCluster* c : named) {
                int f = service<ScaleAcrossService>().cluster_flags(c);
                // Both bits are required: flags of 0xc make the cluster ready, 0x4 alone does not.
                bool ready = (f & CLUSTER_UP) && (f & CLUSTER_READY);
                StepCluster* e = x.find(c);
                int old = e ? e->state : ScaleAcross::NOT_FOUND;
                // The lookup keeps a cluster that is named twice from getting two entries.
                if (!e) {
                    e = new StepCluster(c, old);
                    x.clusters.push_back(e);
                }
                // A cluster that is not ready is entered as timed out straight away and does not
                // count towards starting the timer.
                int st = ready ? ScaleAcross::SENT : ScaleAcross::TIMEOUT;
                if (trace)
                    dprintfx(D_FULLDEBUG, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", x.name.c_str(),
                             svc.cluster_name(c).c_str(), ScaleAcross::arrivalStateName(old),
                             ScaleAcross::arrivalStateName(st));
                e->state = st;
                if (ready) ++sent;
            }
        }
    }
    // Distribution and timer start run after the guard's block has ended, so neither is called
    // with this write lock held.
    if (named.empty()) {
        // A held step has its states reset but is not distributed.
        if (!(flags & HELD_FLAGS)) service<ScaleAcrossService>().distribute_job(job_rec());
    } else if (sent > 0) {
        int secs = ZvConfig::this_cluster->scale_across_wait_time();
        // The timer takes milliseconds, so a wait of 30 seconds is passed as 30000. It is started
        // only if at least one cluster was entered as sent.
        x.timer->enable(static_cast<long>(secs) * 1000, x.event);
        dprintfx(D_FULLDEBUG, "SA: Timer started for %s. Will timeout in %d seconds\n", x.name.c_str(), secs);
    }
}

void cmStep::waitForDistribute() {
    ScaleAcrossClusterStates& x = getScaleAcross()->distribution;
    for (;;) {
        // Checked before each wait, so a step whose answers are already in does not block.
        if (!x.isPending()) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: step %s all StepArrived responses received\n", id().c_str());
            break;
        }
        x.wait();
        // A wake-up may come from an answer or from the timer; only expiry ends the wait with
        // answers outstanding, and timeout() is called on the distribution before leaving.
        if (x.timer->expired()) {
            dprintfx(D_FULLDEBUG, "SA: Distribute: step %s timeout waiting for StepArrived\n", id().c_str());
            x.timeout();
            break;
        }
    }
    // Cancelled ahead of the event reset, so the timer is no longer running when the event is
    // cleared.
    x.timer->cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", x.name.c_str());
    x.event->lock();
    // An event nobody has posted is posted before being cleared, all under its lock, so both paths
    // leave it in the same state.
    if (!x.event->posted()) x.event->do_post(0);
    x.event->clear();
    x.event->unlock();
    dprintfx(D_FULLDEBUG, "SA: Distribute: step %s is ready\n", id().c_str());
}

void cmStep::getScaleAcrossActiveSynchronizedClusters(std::vector<ZvMCluster*>& out) {
    std::vector<ZvMCluster*> arrived;
    for (StepCluster* e : getScaleAcross()->distribution.clusters)
        if (e->state == ScaleAcross::RECEIVED) arrived.push_back(e->cluster);
    // The result follows the order of the synchronized clusters and is appended to out, which is
    // not emptied first. The break adds a cluster once even if it is listed twice as arrived.
    for (ZvMCluster* c : service<ScaleAcrossService>().synchronized_clusters())
        for (ZvMCluster* a : arrived)
            if (a == c) {
                out.push_back(c);
                break;
            }
}

namespace {
// One machine of the step's list: its version lowers the step's oldest one
// (`host` names it for the log).
template <typename Name>
void lower_oldest_version(cmStep* s, StepSubsystems& svc, cmMachine* m, Name host) {
    // The version can only go down here: starting from 5, machines at 4, 6 and 3 leave 3. host is
    // a callable so that the name is fetched only when a lower version is found.
    int v = svc.last_known_version(m);
    if (v < s->oldestVersion) {
        dprintfx(D_SCHED,
                 "The Oldest ZV version of Step is %d  and the ZV verison  on the machine (%s) assigned to Step is "
                 "%d.\n",
                 s->oldestVersion, host().c_str(), v);
        s->oldestVersion = v;
    }
}
}  // namespace

void cmStep::updateOldestZVVersion() {
    StepSubsystems& svc = step_subsystems();
    for (const string& host : machines) {
        // Holds the machine for one pass of the loop; a host that is not found is skipped and does
        // not affect the version.
        FoundMachine<StepSubsystems> m(svc, host, "void cmStep::updateOldestZVVersion()");
        if (m) lower_oldest_version(this, svc, m.get(), [&host] { return host; });
    }
}

void cmStep::updateOldestZVVersion(const std::vector<cmMachine*>& list) {
    StepSubsystems& svc = step_subsystems();
    for (cmMachine* m : list)
        if (m) lower_oldest_version(this, svc, m, [&svc, m] { return svc.machine_name(m); });
}

const cmStep::PeHome& cmStep::peHome() const {
    // One shared empty record stands in until setPeHome() is called, so readers need no null test
    // and steps without this data allocate nothing.
    static const PeHome none;
    return peHome_ ? *peHome_ : none;
}

void cmStep::setPeHome(const string& host, const string& adapter, const string& network, const string& physnet) {
    if (!peHome_) peHome_ = std::make_unique<PeHome>();
    peHome_->host = host;
    peHome_->adapter = adapter;
    peHome_->network = network;
    peHome_->physnet = physnet;
}

// Returns 0 both on success and when the step is not a checkpointable parallel one with
// QUARREX_JOB set; -1 means that a machine or its adapter data could not be had.
int cmStep::quarrexAddVarnHubxAdapterInfo() {
    static const char* const me = "int cmStep::quarrexAddVarnHubxAdapterInfo()";
    StepVars* v = stepVars();
    if (v->checkpoint == StepVars::CKPT_NO || jobType != PARALLEL || !(v->flags & StepVars::QUARREX_JOB)) return 0;
    StepSubsystems& svc = step_subsystems();
    Job* j = job();
    cmMachine* home = nullptr;
    FoundMachine<StepSubsystems> submit;
    // An interactive job's home is its submitting host; otherwise it is the first machine of the
    // first node, and a step without one fails.
    if (j && j->jobType == Job::INTERACTIVE) {
        submit = FoundMachine<StepSubsystems>(svc, j->submitHost, me);
        if (!submit) {
            dprintfx(D_ALWAYS, "Cannot find machine %s.\n", j->submitHost.c_str());
            return -1;
        }
        home = submit.get();
    } else {
        UiList<Node>::cursor_t first = nullptr;
        Node* n = nodes.list().next(first);
        std::vector<cmMachine*> ms = n ? svc.node_machines(n) : std::vector<cmMachine*>();
        if (ms.empty()) return -1;
        home = ms.front();
    }
    string adapter, network;
    int rc = svc.primary_adapter_info(home, adapter, network);
    string host = svc.machine_name(home);
    // The found machine is let go only after its adapter texts and name have been copied; home
    // must not be used below this point.
    submit.reset();
    if (rc != 0) return -1;
    // The physical network is derived only when both adapter and network are known; otherwise the
    // configured default is used.
    setPeHome(host, adapter, network,
              !adapter.empty() && !network.empty() ? svc.evaluate_adapter_physnet(adapter, network)
                                                   : ZvConfig::this_cluster->get_string("DEFAULT_PHYSNET"));
    UiList<Node>::cursor_t c = nullptr;
    for (Node* n = nodes.list().next(c); n; n = nodes.list().next(c)) {
        for (cmMachine* m : svc.node_machines(n)) {
            string a, b;
            // A failure here leaves the home data and the usages of earlier machines set.
            if (svc.primary_adapter_info(m, a, b) != 0) return -1;
            if (!svc.set_usage_adapter(n, m, a, b)) return -1;
        }
    }
    return 0;
}

std::vector<ZvMCluster*> cmStep::scaleAcrossClusters() const {
    // Returns a copy, and an empty one when no list was ever set, so callers can test empty()
    // alone.
    return scaleAcrossClusters_ ? scaleAcrossClusters_->get() : std::vector<ZvMCluster*>();
}

void cmStep::setScaleAcrossClusters(const std::vector<ZvMCluster*>& clusters) {
    if (!scaleAcrossClusters_) {
        // An empty list is not worth an allocation, but it does clear a list that already exists.
        if (clusters.empty()) return;
        scaleAcrossClusters_ = std::make_unique<ClusterList>();
    }
    scaleAcrossClusters_->replace(clusters);
}
