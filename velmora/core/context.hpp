#pragma once
// The context of code that reads the time, waits or reads settings: one
// clock (which is also the sleeper: every wait follows it) and one settings
// record. The process context is the system clock and the settings read from
// the environment; a test installs another for a scope and everything below
// it (time stamps, cache lifetimes, cycle waits, back-offs, settings) runs on
// it, in virtual time when the clock is a ManualClock:
//
//     core::ManualClock clock(DateTime::parse_iso("2024-01-15T04:30:00Z"));
//     config::Settings settings;             // defaults, no environment
//     settings.alignment_minutes = 5;
//     core::ScopedContext ctx({.clock = &clock, .settings = &settings});
//     ...                                    // aio::sleep_for(15min) ends when
//     clock.advance(15min);                  // the clock is moved past it
//
// The settings record is defined by velmora/config, a layer above this one:
// the slot is only carried here, and config::settings() reads it.

namespace velmora::config {
struct Settings;
}

namespace velmora::core {

class Clock;

/// What a ScopedContext installs. A field left null keeps the value of the
/// context it is installed over.
struct Context {
    /// The time source and sleeper. Never null in context().
    Clock* clock = nullptr;
    /// The settings; null in context() means the process settings, read
    /// from the environment by velmora/config.
    const config::Settings* settings = nullptr;
};

/// The context in force: the innermost ScopedContext's, else the process one.
const Context& context();

/// Installs a context for its lifetime, over the one in force, and restores
/// that one when destroyed. What it points to must outlive it; nest scoped
/// contexts last-in first-out. The context is process-wide (threads started
/// inside the scope see it too): install and remove it while no other thread
/// reads it, i.e. in tests and program set-up.
class ScopedContext {
public:
    explicit ScopedContext(Context overrides);
    ~ScopedContext();
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;

private:
    Context context_;
    const Context* previous_;
};

/// A ScopedContext that replaces only the clock.
class ScopedClock : public ScopedContext {
public:
    explicit ScopedClock(Clock& c);
};

}  // namespace velmora::core
