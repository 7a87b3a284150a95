/*
 * Both demos follow the same path: build a market-data client, register callbacks that write to
 * options.out, start it, wait run_time on the context's clock while the callbacks print, then
 * print a summary and stop the client. The callbacks capture the local reference out, which lives
 * in the coroutine frame alongside the client, so they stay valid until stop returns.
 */
#include "live_demos.hpp"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velmora/core/text.hpp"
#include "velmora/data/quotepump.hpp"
#include "velmora/data/tallyport_service.hpp"
#include "velmora/data/tickwire.hpp"

namespace velmora::examples {

namespace aio = core::aio;

aio::Awaitable<void> tick_monitor(DemoOptions options) {
    std::ostream& out = *options.out;
    data::PSXTickwire client;
    // Ticks arrive through this callback while the coroutine is suspended in sleep_for below.
    client.register_tick_callback([&out](const data::TickData& t) {
        // The symbol is the stream's: shown escaped, one tick per line.
        out << fmt::format("📊 {}: Rs. {:.2f} ({:+.2f}%) [Bid: {:.2f}, Ask: {:.2f}]", core::text::excerpt(t.symbol),
                           t.price, t.change_percent, t.bid, t.ask)
            << std::endl;
    });
    client.register_connection_callback(
        [&out](bool connected) { out << "🔌 " << (connected ? "Connected" : "Disconnected") << std::endl; });
    std::vector<std::string> symbols{"OGDC", "HBL", "UBL", "MCB", "PPL"};
    co_await client.start(symbols);  // on failure the minute passes all the same
    // The seconds value is converted to the context's own Duration so the wait runs on the
    // context's clock.
    const auto run_time = std::chrono::duration_cast<aio::Duration>(options.run_time);
    co_await aio::sleep_for(run_time);
    out << "\n📈 Cached Prices:" << std::endl;
    for (const auto& [symbol, price] : client.get_cached_prices())
        out << fmt::format("  {}: Rs. {:.2f}", core::text::excerpt(symbol), price) << std::endl;
    co_await client.stop();
}

aio::Awaitable<void> price_feed(DemoOptions options) {
    std::ostream& out = *options.out;
    auto service = std::make_shared<data::TallyportService>();
    // Ten symbols share this queue's request-rate settings; cached prices expire after 30 seconds.
    data::PriceFetcherQueue queue(
        service, {.max_rpm = 100, .safety_buffer = 1.1, .batch_size = 1, .cache_ttl_seconds = 30});
    queue.register_callback([&out](const data::PriceUpdate& u) {
        out << fmt::format("📊 {}: Rs. {:.2f} ({:+.2f}%)", u.symbol, u.price, u.change_percent) << std::endl;
    });
    const std::vector<std::string> symbols{"OGDC", "HBL", "UBL", "MCB", "PPL", "LUCK", "FFC", "EFERT", "PSO", "HUBC"};
    // All ten symbols are queued at one priority, so none is favoured over another.
    queue.set_tickers(symbols, data::FetchPriority::HIGH);
    co_await queue.start();
    const auto run_time = std::chrono::duration_cast<aio::Duration>(options.run_time);
    co_await aio::sleep_for(run_time);
    out << "\n📈 Statistics:" << std::endl;
    const core::Json stats = queue.get_stats();
    // The statistics are a JSON object; each value goes through text::display, so values of any
    // JSON type print on one line.
    for (const auto& [key, value] : stats.items()) out << "  " << key << ": " << core::text::display(value) << std::endl;
    co_await queue.stop();
}

}  // namespace velmora::examples
