// A place where a subsystem plugs in its implementation of an interface
// that a folder below it declares. The daemon's registry (cm/daemon) holds
// one slot per owning subsystem and publishes it; the lower folders reach
// the published slot through service<I>() and never include the owner.
// An empty slot answers with the interface's own default (its base
// implementation, which does the least that works) and logs
// "<service> is not built yet" the first time it does.
//
// An interface I names its service and owner:
//   static constexpr const char* service_name = "Torus support";
//   static constexpr const char* owner_name = "torus";
#pragma once

#include <atomic>

class ServiceSlotBase {
public:
    ServiceSlotBase(const char* service, const char* owner) : service_(service), owner_(owner) {}
    virtual ~ServiceSlotBase() = default;
    ServiceSlotBase(const ServiceSlotBase&) = delete;
    ServiceSlotBase& operator=(const ServiceSlotBase&) = delete;

    const char* service() const { return service_; }
    const char* owner() const { return owner_; }
    virtual bool filled() const = 0;

protected:
    // Logs "<service> is not built yet" once per slot.
    void note_default() const;

private:
    const char* service_;
    const char* owner_;
    mutable std::atomic<bool> noted_{false};
};

template <class I>
class ServiceSlot : public ServiceSlotBase {
public:
    ServiceSlot() : ServiceSlotBase(I::service_name, I::owner_name) {}
    ~ServiceSlot() override { unpublish(); }

    // The implementation in force: the filled one, else the default.
    I& get() const {
        if (I* p = filled_.load(std::memory_order_acquire)) return *p;
        note_default();
        return default_;
    }
    I* operator->() const { return &get(); }
    // Fills the slot (not owned; null empties it again).
    void fill(I* impl) { filled_.store(impl, std::memory_order_release); }
    I* filled_with() const { return filled_.load(std::memory_order_acquire); }
    bool filled() const override { return filled_with() != nullptr; }

    // The lower folders reach this slot once it is published; before, and
    // after it is gone, they reach the process's fallback slot.
    void publish() { live_.store(this, std::memory_order_release); }
    void unpublish() {
        ServiceSlot* me = this;
        live_.compare_exchange_strong(me, nullptr);
    }
    static ServiceSlot& current() {
        if (ServiceSlot* s = live_.load(std::memory_order_acquire)) return *s;
        static ServiceSlot fallback;
        return fallback;
    }

private:
    std::atomic<I*> filled_{nullptr};
    mutable I default_;
    static inline std::atomic<ServiceSlot*> live_{nullptr};
};

// The implementation of I in force for the lower folders.
template <class I>
I& service() {
    return ServiceSlot<I>::current().get();
}

// Fills the current slot of I for a scope and restores what it held
// (tests, and the daemon's own wiring of its lifetime).
template <class I>
class ScopedService {
public:
    explicit ScopedService(I* impl) : slot_(ServiceSlot<I>::current()), saved_(slot_.filled_with()) {
        slot_.fill(impl);
    }
    ~ScopedService() { slot_.fill(saved_); }
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

private:
    ServiceSlot<I>& slot_;
    I* saved_ = nullptr;
};
