// What the machine checks of one walk read of its step, read once when the
// walk begins instead of at every machine: each node's consumable needs per
// instance, the ids of its adapter requirements and its class record. A
// walk holds them on its thread for its length; the checks asked about
// that step (and those nodes) find them there, others read the step. The
// step's requests do not change while one of its walks runs. The fetch
// ahead of the walk reads them too: only the step's own run-class record,
// the resources its nodes ask for and the adapters it asks for.
#pragma once

#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/AdapterMatch.h"
#include "cm/scheduler/ConsumableFit.h"

class cmStep;
class Node;

namespace nodesel {

class CheckFacts {
public:
    explicit CheckFacts(cmStep* s);
    ~CheckFacts();
    CheckFacts(const CheckFacts&) = delete;
    CheckFacts& operator=(const CheckFacts&) = delete;

    // The facts a walk of the step holds on this thread, or null.
    static const CheckFacts* of(const cmStep* s) {
        const CheckFacts* f = current_;
        return f && f->step_ == s ? f : nullptr;
    }
    // The needs of a node of the step a walk holds, or null.
    static const consumables::Needs* needs_of(const Node* n) {
        const CheckFacts* f = current_;
        if (!f) return nullptr;
        for (const NodeNeeds& e : f->nodes_)
            if (e.node == n) return &e.needs;
        return nullptr;
    }
    // The initiators of a node of the step a walk holds (initiatorCount(0)),
    // or -1.
    static int initiators_of(const Node* n) {
        const CheckFacts* f = current_;
        if (!f) return -1;
        for (const NodeNeeds& e : f->nodes_)
            if (e.node == n) return e.initiators;
        return -1;
    }
    // The step's adapter requirements in order as a walk holds them, when
    // it read `count` of them; else null.
    static const adapters::KnownReq* adapter_reqs_of(const cmStep* s, int count) {
        const CheckFacts* f = of(s);
        return f && count > 0 && (size_t)count == f->adapter_reqs_.size() ? f->adapter_reqs_.data() : nullptr;
    }
    // The ids (as their name_id()) of the step's adapter requirements in
    // order, as a walk of the step holds them, when it read `count` of them;
    // else null.
    static const int* adapter_ids_of(const cmStep* s, int count) {
        const CheckFacts* f = of(s);
        return f && count > 0 && (size_t)count == f->adapter_ids_.size() ? f->adapter_ids_.data() : nullptr;
    }

    // What the fetch ahead of a machine reads for the step: the run-class
    // record of its class, the resources of its nodes' ids (all of the
    // first ones when it asks for more or for one without an id) and the
    // adapters serving its requirements (all when one has no id).
    const cmMachine::FetchFor& fetch() const { return fetch_; }

    // The step's class has no START_CLASS rule (nor "allclasses") in the
    // configuration of generation `g`, as the first machine's test found:
    // later machines of the walk under that configuration are not tested.
    bool class_unruled_in(int g) const { return unruled_generation_ >= 0 && unruled_generation_ == g; }
    void note_class_unruled(int g) const { unruled_generation_ = g; }

private:
    struct NodeNeeds {
        const Node* node;
        consumables::Needs needs;
        int initiators;
    };
    const cmStep* step_;
    std::vector<NodeNeeds> nodes_;
    std::vector<int> adapter_ids_;
    std::vector<adapters::KnownReq> adapter_reqs_;
    cmMachine::FetchFor fetch_;
    const CheckFacts* outer_;
    mutable int unruled_generation_ = -1;
    // Defined here with its constant start, so that a read of it needs no
    // call to set it up first.
    static inline thread_local constinit const CheckFacts* current_ = nullptr;
};

}  // namespace nodesel
