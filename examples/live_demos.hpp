#pragma once
// The two live-price console demonstrations, as functions so that the
// programs (tick_monitor, price_feed) and the tests run the same code.
//
// Both watch for kDemoRunTime, then print a summary and stop. The wait
// follows the context's clock, so a test runs the minute in virtual time;
// run_time exists so that a test may also shorten it.

#include <chrono>
#include <iostream>
#include <ostream>

#include "velmora/core/aio.hpp"

namespace velmora::examples {

/// How long each demonstration watches the feed.
inline constexpr std::chrono::seconds kDemoRunTime{60};

struct DemoOptions {
    std::chrono::seconds run_time = kDemoRunTime;
    std::ostream* out = &std::cout;
};

/// Tick monitor: streams the backend's market WebSocket (the address from
/// the settings, paper mode, no token) for OGDC, HBL, UBL, MCB and PPL,
/// prints every tick and connection change, then the cached prices.
core::aio::Awaitable<void> tick_monitor(DemoOptions options = {});

/// Price feed: polls the live market-data service (TALLYPORT_BASE_URL) for
/// ten symbols at high priority through the rate-limited price queue,
/// prints every new price, then the queue's statistics.
core::aio::Awaitable<void> price_feed(DemoOptions options = {});

}  // namespace velmora::examples
