/*
 * Keeps a locked list of counted step references without duplicates; callers get copies, never the
 * list itself.
 */
#include "cm/daemon/ImmediateSteps.h"

#include <algorithm>

#include "cm/records/cmStep.h"

namespace {
constexpr const char* kLabel = "immediate_steps_list";
}  // namespace

bool ImmediateSteps::add(cmStep* s) {
    if (!s) return false;
    // Taken before the lock and so destroyed after it: for a duplicate, the extra reference is
    // given back with the list unlocked.
    Ref<cmStep> held(s, kLabel);
    WriteGuard g(lock_, kLabel);
    for (const Ref<cmStep>& r : steps_)
        if (r.get() == s) return false;
    steps_.push_back(std::move(held));
    return true;
}

void ImmediateSteps::remove(cmStep* s) {
    Ref<cmStep> gone;  // given back after the lock
    WriteGuard g(lock_, kLabel);
    auto it = std::find_if(steps_.begin(), steps_.end(), [s](const Ref<cmStep>& r) { return r.get() == s; });
    if (it == steps_.end()) return;
    gone = std::move(*it);
    steps_.erase(it);
}

bool ImmediateSteps::contains(cmStep* s) {
    ReadGuard g(lock_, kLabel);
    return std::any_of(steps_.begin(), steps_.end(), [s](const Ref<cmStep>& r) { return r.get() == s; });
}

int ImmediateSteps::size() {
    ReadGuard g(lock_, kLabel);
    return static_cast<int>(steps_.size());
}

std::vector<Ref<cmStep>> ImmediateSteps::steps() {
    ReadGuard g(lock_, kLabel);
    // The copy is made under the read lock, so the caller can walk it, and its steps stay alive,
    // while others change the list.
    return steps_;
}
