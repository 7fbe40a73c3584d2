/*
 * Looks the required name up on the machine, among the floating resources, or in both, as the mode
 * says, and raises or lowers the resource found by count times amount; a name that is not found
 * changes nothing.
 */
#include "cm/scheduler/StepResources.h"

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/PlanningData.h"
#include "zvapi/model/job/Requirements.h"

bool StepResources::operator()(ResourceReq* r) {
    if (!r) return true;
    const char* name = r->name.c_str();
    if ((mode_ == 1 || mode_ == 2) && machine_) {
        ZvResourceList& l = machine_->resources();
        if (ZvResource* res = l.find(name)) {
            l.mark_requirements();
            apply(res, r);
            return true;
        }
    }
    if (mode_ == 2) return true;
    ZvResourceList& floating = planning::floating_resources();
    if (ZvResource* res = floating.find(name)) {
        floating.mark_requirements();
        apply(res, r);
    }
    return true;
}

void StepResources::apply(ZvResource* resource, const ResourceReq* r) const {
    if (!count_all_ && resource->kind() != ZvResource::PREEMPTABLE) return;
    // Widened to 64 bits before multiplying, so a large count cannot overflow int.
    int64_t amount = (int64_t)count_ * r->amount;
    if (positive_) resource->used.increaseRequirement(amount);
    else resource->used.decreaseRequirement(amount);
}
