#include "cm/scheduler/ConsumableFit.h"

#include <map>
#include <string>

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/PlanningData.h"
#include "zvapi/model/job/Node.h"

namespace consumables {

int instances_that_fit(Node* n, Question q, cmMachine* m) {
    if (!n) return UNLIMITED;
    // Per instance: the amount of each resource the node's tasks ask for.
    std::map<std::string, int64_t> need;
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks.list().next(tc); t; t = n->tasks.list().next(tc)) {
        UiList<ResourceReq>::cursor_t rc = nullptr;
        for (ResourceReq* r = t->resourceReqs.list().next(rc); r; r = t->resourceReqs.list().next(rc)) {
            if (r->amount <= 0 || t->numTasks <= 0) continue;
            need[r->name.str()] += r->amount * (int64_t)t->numTasks;
        }
    }
    ZvResourceList& scope = m ? m->resources() : planning::floating_resources();
    int64_t fit = UNLIMITED;
    for (auto& e : need) {
        ZvResource* res = scope.find(e.first.c_str());
        if (!res) continue;
        int64_t avail = res->initial_value();
        if (q == FREE_NOW) avail -= res->used.getVirtual();
        if (avail < 0) avail = 0;
        int64_t k = avail / e.second;
        if (k < fit) fit = k;
    }
    return (int)fit;
}

}  // namespace consumables
