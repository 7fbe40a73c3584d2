// A machine looked up through a service that hands out references (the
// step subsystems, the fair-share services), given back through the same
// service when the handle lets go: the records only name cmMachine.
#pragma once

#include <utility>

#include "zvapi/core/String.h"

class cmMachine;

template <class Services>
class FoundMachine {
public:
    FoundMachine() = default;
    // The machine of `host` (null when there is none), given back with `label`.
    FoundMachine(Services& svc, const string& host, const char* label)
        : svc_(&svc), m_(svc.find_machine(host)), label_(label) {}
    FoundMachine(const FoundMachine&) = delete;
    FoundMachine& operator=(const FoundMachine&) = delete;
    FoundMachine(FoundMachine&& o) noexcept
        : svc_(o.svc_), m_(std::exchange(o.m_, nullptr)), label_(o.label_) {}
    FoundMachine& operator=(FoundMachine&& o) noexcept {
        if (this != &o) {
            reset();
            svc_ = o.svc_;
            m_ = std::exchange(o.m_, nullptr);
            label_ = o.label_;
        }
        return *this;
    }
    ~FoundMachine() { reset(); }

    // Gives the reference back now.
    void reset() {
        if (cmMachine* m = std::exchange(m_, nullptr)) svc_->release_machine(m, label_);
    }

    // Hands the reference to the caller, who gives it back itself.
    cmMachine* release() { return std::exchange(m_, nullptr); }

    cmMachine* get() const { return m_; }
    cmMachine* operator->() const { return m_; }
    explicit operator bool() const { return m_ != nullptr; }

private:
    Services* svc_ = nullptr;
    cmMachine* m_ = nullptr;
    const char* label_ = nullptr;
};
