// Makes contexts by their kind (sub-type) while decoding.
#pragma once

#include <map>
#include <shared_mutex>

class Context;

class ContextFactory {
public:
    using Allocator = Context* (*)();

    static ContextFactory& instance();
    // Registers (or replaces) the create function of a kind.
    void add_context_allocator(int kind, Allocator fn);
    void remove_context_allocator(int kind);
    // A new object of the kind, or null when none is registered.
    Context* allocate(int kind) const;

private:
    mutable std::shared_mutex lock_;
    std::map<int, Allocator> allocators_;
};

// The process's one factory.
inline ContextFactory& context_factory() { return ContextFactory::instance(); }
