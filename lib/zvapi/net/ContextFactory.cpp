/*
 * Keeps the create function of each context kind under a reader-writer lock, so that decoding
 * threads can look up kinds at the same time.
 */
#include "zvapi/net/ContextFactory.h"

#include <mutex>

ContextFactory& ContextFactory::instance() {
    static ContextFactory f;
    return f;
}

void ContextFactory::add_context_allocator(int kind, Allocator fn) {
    std::unique_lock g(lock_);
    allocators_[kind] = fn;
}

void ContextFactory::remove_context_allocator(int kind) {
    std::unique_lock g(lock_);
    allocators_.erase(kind);
}

Context* ContextFactory::allocate(int kind) const {
    Allocator fn = nullptr;
    {
        std::shared_lock g(lock_);
        auto it = allocators_.find(kind);
        if (it != allocators_.end()) fn = it->second;
    }
    // Called without the lock, so a create function may itself register kinds.
    return fn ? fn() : nullptr;
}
