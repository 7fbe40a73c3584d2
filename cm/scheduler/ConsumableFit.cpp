#include "cm/scheduler/ConsumableFit.h"

#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/PlanningData.h"
#include "zvapi/model/job/Node.h"

namespace consumables {

int instances_that_fit(Node* n, Question q, cmMachine* m) {
    if (!n) return UNLIMITED;
    // Per instance: the amount of each resource the node's tasks ask for
    // (a node asks for a few resources: a short list serves).
    struct Need {
        const string* name;
        int64_t amount;
    };
    Need needs[16];
    std::vector<Need> more;
    int count = 0;
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks.list().next(tc); t; t = n->tasks.list().next(tc)) {
        UiList<ResourceReq>::cursor_t rc = nullptr;
        for (ResourceReq* r = t->resourceReqs.list().next(rc); r; r = t->resourceReqs.list().next(rc)) {
            if (r->amount <= 0 || t->numTasks <= 0) continue;
            int64_t amount = r->amount * (int64_t)t->numTasks;
            bool merged = false;
            for (int i = 0; i < count && !merged; ++i) {
                Need& e = i < 16 ? needs[i] : more[(size_t)(i - 16)];
                if (*e.name == r->name) {
                    e.amount += amount;
                    merged = true;
                }
            }
            if (merged) continue;
            if (count < 16) needs[count] = {&r->name, amount};
            else more.push_back({&r->name, amount});
            ++count;
        }
    }
    if (count == 0) return UNLIMITED;
    ZvResourceList& scope = m ? m->resources() : planning::floating_resources();
    int64_t fit = UNLIMITED;
    for (int i = 0; i < count; ++i) {
        const Need& e = i < 16 ? needs[i] : more[(size_t)(i - 16)];
        ZvResource* res = scope.find(e.name->c_str());
        if (!res) continue;
        int64_t avail = res->initial_value();
        if (q == FREE_NOW) avail -= res->used.getVirtual();
        if (avail < 0) avail = 0;
        int64_t k = avail / e.amount;
        if (k < fit) fit = k;
    }
    return (int)fit;
}

}  // namespace consumables
