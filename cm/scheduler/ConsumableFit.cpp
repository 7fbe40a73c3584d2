/*
 * Adds up what one instance of a node asks for, resource by resource, and divides what a scope
 * holds by each sum; the smallest quotient is the number of instances that fit. Needs::read builds
 * the merged list, fit_in divides, and the public functions differ in the scopes they ask and in
 * whether the needs of several nodes are summed first. A scope is one machine's resources, or the
 * floating ones for a null machine. Nothing here changes a resource's counters.
 */
#include "cm/scheduler/ConsumableFit.h"

#include <algorithm>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/CheckFacts.h"
#include "cm/scheduler/PlanningData.h"
#include "zvapi/model/job/Node.h"

namespace consumables {

void Needs::read(Node* n) {
    Needs& out = *this;
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks.list().next(tc); t; t = n->tasks.list().next(tc)) {
        UiList<ResourceReq>::cursor_t rc = nullptr;
        for (ResourceReq* r = t->resourceReqs.list().next(rc); r; r = t->resourceReqs.list().next(rc)) {
            // Requests for nothing are dropped, which also keeps the divisor in fit_in above zero
            // for needs read here.
            if (r->amount <= 0 || t->numTasks() <= 0) continue;
            // A task asking for 3 with a count of 4 adds 12 per instance.
            int64_t amount = r->amount * (int64_t)t->numTasks();
            bool merged = false;
            const int id = r->resource_id();
            for (int i = 0; i < out.count && !merged; ++i) {
                Need& e = out[i];
                // An id of 0 or more is compared as a number; a negative one falls back to the
                // name.
                if (id >= 0 ? e.id == id : *e.name == r->name) {
                    e.amount += amount;
                    merged = true;
                }
            }
            if (merged) continue;
            // The 17th distinct need, at index 16, becomes more[0], just where operator[] looks
            // for it; count may rise only after the entry is placed.
            if (out.count < 16) out.first[out.count] = {&r->name, id, amount};
            else out.more.push_back({&r->name, id, amount});
            ++out.count;
        }
    }
}

namespace {

// Inlined: a machine check asks it once or twice per machine.
[[gnu::always_inline]] inline int fit_in(const Needs& needs, Question q, cmMachine* m) {
    if (needs.count == 0) return UNLIMITED;
    ZvResourceList& scope = m ? m->resources() : planning::floating_resources();
    int64_t fit = UNLIMITED;
    for (int i = 0; i < needs.count; ++i) {
        const Need& e = needs[i];
        ZvResource* res = scope.find(e.id, e.name->c_str());
        if (!res) continue;
        int64_t avail = res->initial_value();
        if (q == FREE_NOW) avail -= res->used.getVirtual();
        // Usage above the initial value counts as nothing free, not as a negative number of
        // instances.
        if (avail < 0) avail = 0;
        // Rounds down: 10 available at 4 per instance holds 2.
        int64_t k = avail / e.amount;
        if (k < fit) fit = k;
    }
    return (int)fit;
}

// The answer of `f` for the node's needs: those a walk's check facts read,
// else read from its requests now.
template <class F>
[[gnu::always_inline]] inline int with_needs(Node* n, F f) {
    if (const Needs* known = nodesel::CheckFacts::needs_of(n)) return f(*known);
    Needs needs;
    needs.read(n);
    return f(needs);
}

}  // namespace

int instances_that_fit(Node* n, Question q, cmMachine* m) {
    if (!n) return UNLIMITED;
    return with_needs(n, [&](const Needs& needs) __attribute__((always_inline)) { return fit_in(needs, q, m); });
}

bool nodes_fit_floating(const std::vector<Node*>& nodes, Question q) {
    Needs total;
    for (Node* n : nodes) {
        if (!n) continue;
        // Two nodes asking 3 and 4 of one resource are tested once as 7; tested apart, both could
        // pass where together they do not fit.
        Needs needs;
        needs.read(n);
        for (int i = 0; i < needs.count; ++i) {
            const Need& e = needs[i];
            bool merged = false;
            for (int j = 0; j < total.count && !merged; ++j) {
                Need& t = total[j];
                if (e.id >= 0 ? t.id == e.id : *t.name == *e.name) {
                    t.amount += e.amount;
                    merged = true;
                }
            }
            if (merged) continue;
            if (total.count < 16) total.first[total.count] = e;
            else total.more.push_back(e);
            ++total.count;
        }
    }
    // With no needs at all fit_in gives UNLIMITED, so an empty list fits.
    return fit_in(total, q, nullptr) >= 1;
}

int instances_that_fit_here_and_cluster(Node* n, Question q, cmMachine* m) {
    if (!n) return UNLIMITED;
    // Without floating resources the cluster limits nothing.
    const bool floating = planning::floating_resources().count() > 0;
    return with_needs(n, [&](const Needs& needs) __attribute__((always_inline)) {
        const int here = fit_in(needs, q, m);
        return floating ? std::min(fit_in(needs, q, nullptr), here) : here;
    });
}

}  // namespace consumables
