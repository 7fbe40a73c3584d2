/*
 * Keeps a job and its steps linked to each other and defines what of them is routed. StepList's
 * insert and delete hooks set and clear a step's job pointer, so the list must know its job before
 * a step goes in; Job's constructor sees to that. Job and ClusterInfo are routed by field tables,
 * while StepList handles its order kind by hand and leaves the steps to ContextList.
 * register_job_model ties each kind number to the function that makes an object of that kind.
 */
#include "zvapi/model/job/Job.h"

#include "zvapi/core/Log.h"
#include "zvapi/net/ContextFactory.h"

// ---- StepList

int StepList::encode(ZvStream& s) {
    // The order goes out as a code and a value ahead of the steps; the first failing route stops
    // the rest.
    int code = ZV_StepListOrder;
    IntegerElement order(orderKind);
    return s.route(code) && order.route(s) && ContextList<Step>::encode(s);
}

int StepList::decode(ZV_Specification spec, ZvStream& s) {
    if (spec == ZV_StepListOrder) return Context::decode(spec, s);
    return ContextList<Step>::decode(spec, s);
}

Element* StepList::fetch(ZV_Specification spec) {
    if (spec == ZV_StepListOrder) return Element::allocate_int(orderKind);
    return ContextList<Step>::fetch(spec);
}

// For the order, the element is used up here whether accepted or refused, so the caller must not
// touch it afterwards. A null element, another type or a value other than 0 or 1 returns 0 and
// leaves orderKind as it was.
int StepList::insert(ZV_Specification spec, Element* e) {
    if (spec != ZV_StepListOrder) return ContextList<Step>::insert(spec, e);
    int v = 0;
    int ok = e && e->type() == ELEM_INTEGER && e->get_int(v) && (v == SEQUENTIAL || v == INDEPENDENT);
    if (ok) orderKind = v;
    else dprintfx(D_ALWAYS, "%s: a step list order that is not 0 or 1 was refused.\n", __PRETTY_FUNCTION__);
    if (e) e->deallocate();
    return ok;
}

int StepList::initialize() {
    // One step with a dependency is enough to make the whole list sequential, so this has to run
    // after the steps are in and their dependencies set.
    orderKind = INDEPENDENT;
    cursor_t c = nullptr;
    while (Step* s = next(c))
        if (!s->dependency.empty()) orderKind = SEQUENTIAL;
    return orderKind;
}

Step* StepList::first() const {
    cursor_t c = nullptr;
    return list().next(c);
}

void StepList::addStep(Step* s) {
    if (s) insert_last(s);
}

int StepList::removeStep(Step* s) {
    if (!s || !list().delete_elem(s)) return 0;
    // The removal above works on the inner list, so the unlinking hook is called here.
    actionOnDelete(s);
    return 1;
}

void StepList::actionOnInsert(Step* s) { s->setJob(job_); }

void StepList::actionOnDelete(Step* s) {
    // A step that already points to another job keeps that link.
    if (s->job() == job_) s->setJob(nullptr);
}

// ---- ClusterInfo

const FieldTable<ClusterInfo>& ClusterInfo::fields() {
    static const FieldTable<ClusterInfo> t = {
        {ZV_ClusterInfoScheduling, &ClusterInfo::schedulingCluster},
        {ZV_ClusterInfoSubmitting, &ClusterInfo::submittingCluster},
        {ZV_ClusterInfoSending, &ClusterInfo::sendingCluster},
        {ZV_ClusterInfoRequested, &ClusterInfo::requestedCluster},
        {ZV_ClusterInfoScheddHistory, &ClusterInfo::scheddHistory},
        {ZV_ClusterInfoOutboundSchedds, &ClusterInfo::outboundSchedds},
        {ZV_ClusterInfoSubmittingUser, &ClusterInfo::submittingUser},
        {ZV_ClusterInfoRemoteJob, &ClusterInfo::remoteJob},
    };
    return t;
}

// ---- Job

Job::AllocFcn Job::_allocFcn = nullptr;

// Without an installed function a plain Job is made.
Job* Job::allocate() { return _allocFcn ? _allocFcn() : new Job; }

Job::Job() { steps_.setJob(this); }

// Emptied while the job's members and StepList's overrides still exist; from a base class
// destructor, actionOnDelete would no longer reach StepList's version.
Job::~Job() { steps_.clearList(); }

const FieldTable<Job>& Job::fields() {
    static const FieldTable<Job> t = {
        {ZV_JobNumber, &Job::number},
        {ZV_JobName, &Job::name_},
        {ZV_JobJobName, &Job::jobName},
        {ZV_JobScheddHost, &Job::scheddHost},
        {ZV_JobSubmitHost, &Job::submitHost},
        {ZV_JobQueueDate, &Job::queueDate},
        {ZV_JobCompletionDate, &Job::completionDate},
        {ZV_JobType, &Job::jobType},
        {ZV_JobQueueKey, &Job::queueKey},
        {ZV_JobFlags, &Job::jobFlags},
        {ZV_JobCommandFile, &Job::jobCommandFile},
        {ZV_JobCredential, &Job::credential_},
        {ZV_JobClusterInfo, &Job::clusterInfo_},
        {ZV_JobStepList, &Job::steps_},
    };
    return t;
}

// Only a missing name refuses the job. Steps are linked to the job before createId runs, and an id
// that is already there is kept.
int Job::verify_content() {
    if (name_.empty()) {
        dprintfx(D_ALWAYS, "%s: a job without a name was refused.\n", __PRETTY_FUNCTION__);
        return 0;
    }
    StepList::cursor_t c = nullptr;
    while (Step* s = steps_.next(c)) {
        s->setJob(this);
        if (s->id().empty()) s->createId();
    }
    return 1;
}

// Counterpart of key(): a null key or one that is not a string matches nothing.
int Job::matches(Element* key) {
    string k;
    return key && key->type() == ELEM_STRING && key->get_string(k) && k == name_;
}

// The address tells two objects for the same job apart in traces.
string Job::ref_id() const { return string::format("%s (%p)", name_.c_str(), static_cast<const void*>(this)); }

Step* Job::getFirstCoscheduleStep(UiList<Step>::cursor_t& c) {
    c = nullptr;
    return getNextCoscheduleStep(c);
}

Step* Job::getNextCoscheduleStep(UiList<Step>::cursor_t& c) {
    while (Step* s = steps_.next(c))
        if (s->hasStepVars() && s->stepVars()->coscheduled()) return s;
    return nullptr;
}

// ---- registration

void register_job_model() {
    ContextFactory& f = context_factory();
    // Calls Job::allocate at each creation, so an _allocFcn installed after registration still
    // takes effect.
    f.add_context_allocator(KIND_JOB, []() -> Context* { return Job::allocate(); });
    f.add_context_allocator(KIND_STEP, []() -> Context* { return Step::allocate(); });
    f.add_context_allocator(KIND_CREDENTIAL, []() -> Context* { return new Credential; });
    f.add_context_allocator(KIND_STEPLIST, []() -> Context* { return new StepList; });
    f.add_context_allocator(KIND_CLUSTERINFO, []() -> Context* { return new ClusterInfo; });
    f.add_context_allocator(KIND_STEPVARS, []() -> Context* { return new StepVars; });
    f.add_context_allocator(KIND_TASKVARS, []() -> Context* { return new TaskVars; });
    f.add_context_allocator(KIND_NODE, []() -> Context* { return new Node; });
    f.add_context_allocator(KIND_TASK, []() -> Context* { return new Task; });
    f.add_context_allocator(KIND_TASKINSTANCE, []() -> Context* { return new TaskInstance; });
    f.add_context_allocator(KIND_ADAPTERREQ, []() -> Context* { return new AdapterReq; });
    f.add_context_allocator(KIND_RESOURCEREQ, []() -> Context* { return new ResourceReq; });
    f.add_context_allocator(KIND_CPUUSAGE, []() -> Context* { return new CpuUsage; });
    f.add_context_allocator(KIND_NODEMACHINEUSAGE, []() -> Context* { return new NodeMachineUsage; });
    f.add_context_allocator(KIND_STEPMACHINESTATUS, []() -> Context* { return new StepMachineStatus; });
}
