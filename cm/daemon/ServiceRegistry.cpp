/*
 * Publishes the slots as the registry is constructed and walks them through one list of base
 * pointers, so that the log can name those whose default serves.
 */
#include "cm/daemon/ServiceRegistry.h"

#include "zvapi/core/Log.h"

ServiceRegistry::ServiceRegistry() {
    handlers.publish();
    scheduler.publish();
    preemption.publish();
    reservations.publish();
    torus.publish();
    scale_across.publish();
    staging.publish();
}

// The pointers refer to this registry's own members and are good only while it lives.
std::vector<const ServiceSlotBase*> ServiceRegistry::slots() const {
    return {&handlers, &scheduler, &preemption, &reservations, &torus, &scale_across, &staging};
}

void ServiceRegistry::log_empty_slots() const {
    for (const ServiceSlotBase* s : slots())
        if (!s->filled())
            dprintfx(D_FULLDEBUG, "Service slot %s (owner %s) is empty: its default serves.\n", s->service(),
                     s->owner());
}
