/*
 * Raises zvexcept for a null entry or list, or a non-null third argument, before any reference is
 * taken.
 */
#include "cm/daemon/insert_context.h"

#include "util/SimpleVector.h"
#include "zvapi/core/zvexcept.h"
#include "zvapi/net/Context.h"

void insert_context(Context* c, void* list, void* third) {
    if (!c || !list || third) zvexcept("Invalid entry to insert_context (%p %p %p).", c, list, third);
    c->get_ref();
    static_cast<SimpleVector<Context*>*>(list)->insert(c);
}
