/*
 * Holds the context in force as one process-wide atomic pointer. context() reads it and falls back
 * to a process context built on first use; each ScopedContext points it at its own merged copy and
 * puts back the pointer it replaced when destroyed.
 */
#include "velmora/core/context.hpp"

#include <atomic>

#include "velmora/core/datetime.hpp"

namespace velmora::core {
namespace {

std::atomic<const Context*> g_installed{nullptr};  // nullptr: the process context

const Context& process_context() {
    // Never destroyed, so code running at exit can still read the time.
    static const Context* const c = new Context{new SystemClock(), nullptr};
    return *c;
}

}  // namespace

const Context& context() {
    const Context* c = g_installed.load(std::memory_order_acquire);
    return c != nullptr ? *c : process_context();
}

ScopedContext::ScopedContext(Context overrides) : previous_(g_installed.load(std::memory_order_acquire)) {
    const Context& outer = previous_ != nullptr ? *previous_ : process_context();
    // A null override takes the outer context's value, so a nested scope changes only what it
    // names.
    context_.clock = overrides.clock != nullptr ? overrides.clock : outer.clock;
    context_.settings = overrides.settings != nullptr ? overrides.settings : outer.settings;
    g_installed.store(&context_, std::memory_order_release);
}

ScopedContext::~ScopedContext() { g_installed.store(previous_, std::memory_order_release); }

ScopedClock::ScopedClock(Clock& c) : ScopedContext(Context{.clock = &c}) {}

}  // namespace velmora::core
