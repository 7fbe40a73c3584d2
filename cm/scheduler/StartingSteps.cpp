#include "cm/scheduler/StartingSteps.h"

#include "cm/scheduler/PreemptResourcesTracker.h"
#include "zvapi/config/ZvCluster.h"

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* victim, int preempt_method)
    : step_(victim, "PreemptPendingCMStepContainer"), preempt_method_(preempt_method) {}

int PreemptPendingCMStepContainer::getPreemptMethod() const {
    return preempt_method_ == PREEMPT_SUSPEND ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
}

StartingCMStepContainer::StartingCMStepContainer(cmStep* starting, int method)
    : step_(starting, "StartingCMStepContainer"), method_(method) {}

StartingCMStepContainer::~StartingCMStepContainer() {
    for (PreemptPendingCMStepContainer* v : victims_) delete v;
}

void StartingCMStepContainer::add_victim(cmStep* victim, int preempt_method) {
    victims_.push_back(new PreemptPendingCMStepContainer(victim, preempt_method));
}

void StartingCMStepContainer::lock_p_steps(cmStep* skip) {
    static const char* const fn = "void StartingCMStepContainer::lock_p_steps(cmStep*)";
    for (PreemptPendingCMStepContainer* v : victims_)
        if (v->step() && v->step() != skip) Step::writeLock(v->step(), nullptr, fn, __LINE__);
}

void StartingCMStepContainer::unlock_p_steps(cmStep* skip) {
    static const char* const fn = "void StartingCMStepContainer::unlock_p_steps(cmStep*)";
    for (PreemptPendingCMStepContainer* v : victims_)
        if (v->step() && v->step() != skip) Step::unlock(v->step(), nullptr, fn, __LINE__);
}
