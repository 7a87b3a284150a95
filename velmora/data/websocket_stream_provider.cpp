/*
 * Connects the tick client to the bar aggregator. start() registers one tick callback on the
 * PSXTickwire, starts the client with the configured symbols and spawns a timer task that closes
 * bars at each bar boundary. Each tick then goes through on_tick, which filters by subscription,
 * takes bar volume from the growth of the day's volume, records a mark price, feeds the aggregator
 * and passes a JSON snapshot to the raw-tick callbacks. The price and history reads come from the
 * aggregator, except the mark prices, which live in the provider's own map.
 */
#include "velmora/data/websocket_stream_provider.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "velmora/core/datetime.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/quotefill.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::data {

namespace {
// The static local looks the logger up once, on first use, and returns the same one on every later
// call.
std::shared_ptr<spdlog::logger> logger() {
    static auto log = core::log::get("velmora.data.websocket_stream_provider");
    return log;
}
}  // namespace

WebSocketStreamProvider::WebSocketStreamProvider(StreamProviderOptions options)
    : mode_(options.mode),
      tickwire_(std::make_unique<PSXTickwire>(options.tickwire)),
      bars_(std::make_unique<BarAggregator>(
          BarAggregatorOptions{.bar_minutes = options.bar_minutes, .max_history = options.max_history})) {
    // Names are trimmed and upper-cased here, but on_tick compares tick symbols against them
    // exactly as they arrive.
    for (const auto& s : options.symbols) symbols_.push_back(core::text::upper(core::text::strip(s)));
    subscribed_.insert(symbols_.begin(), symbols_.end());
}

// With no tick client, start() throws StreamConnectionError, and subscribed_ stays empty so
// on_tick accepts every symbol.
WebSocketStreamProvider::WebSocketStreamProvider(NoStream) : bars_(std::make_unique<BarAggregator>()) {}

// The timer coroutine uses this object's members, so it is cancelled before they are destroyed.
WebSocketStreamProvider::~WebSocketStreamProvider() { timer_.cancel(); }

void WebSocketStreamProvider::on_bar_close(BarCallback callback) { bars_->on_bar_close(std::move(callback)); }

void WebSocketStreamProvider::on_raw_tick(TickCallback callback) { tick_callbacks_.push_back(std::move(callback)); }

core::aio::Awaitable<void> WebSocketStreamProvider::start() {
    if (started_) co_return;
    if (!tickwire_) throw StreamConnectionError("no stream to connect to");
    // The flag stops a second start after stop() from registering the callback again, which would
    // handle every tick twice.
    if (!tick_callback_registered_) {
        tickwire_->register_tick_callback([this](const TickData& tick) { on_tick(tick); });
        tick_callback_registered_ = true;
    }
    std::vector<std::string> subscribe = symbols_;
    core::aio::Awaitable<bool> connect = tickwire_->start(std::move(subscribe));
    const bool ok = co_await std::move(connect);
    if (!ok)
        throw StreamConnectionError(
            fmt::format("Could not connect to the market stream at {}", net::redact_url(tickwire_->ws_url())));
    // Set only after a successful connect, so a failed start can be tried again.
    started_ = true;
    core::aio::Executor ex = co_await boost::asio::this_coro::executor;
    core::aio::Awaitable<void> timer = bar_timer();
    // Spawned on the executor of the caller of start, so bars close on the same loop that delivers
    // ticks.
    timer_ = core::aio::Task::spawn(ex, std::move(timer), "velmora-bar-timer");
}

core::aio::Awaitable<void> WebSocketStreamProvider::stop() {
    timer_.cancel();
    started_ = false;
    if (tickwire_) {
        core::aio::Awaitable<void> halt = tickwire_->stop();
        co_await std::move(halt);
    }
}

core::aio::Awaitable<void> WebSocketStreamProvider::bar_timer() {
    // Wake at each bar boundary and close the bars whose time is over, so a
    // symbol that stops trading still reports its last bar.
    const auto step = std::chrono::minutes(bars_->bar_minutes());
    for (;;) {
        const core::DateTime now = core::now_exchange();
        // For example, with 15-minute bars at 10:07 exchange time, next is 10:00 + 15 min = 10:15.
        const core::DateTime next = now.floor(step) + step;
        co_await core::aio::sleep_until(next);
        try {
            bars_->close_due(core::now_utc());
        } catch (const std::exception& e) {
            // Cancellation must propagate so that timer_.cancel() ends the loop. Other callback
            // errors are logged, and the timer keeps running.
            if (core::aio::is_cancellation(e)) throw;
            logger()->warn("Bar close callback failed: {}", core::text::error_text(e));
        }
    }
}

void WebSocketStreamProvider::on_tick(const TickData& tick) {
    if (!subscribed_.empty() && !subscribed_.count(tick.symbol)) return;
    const core::DateTime arrived = core::now_utc();
    // The tick carries the day's volume so far; the bar takes its growth.
    // The first figure of a run has no earlier one to grow from.
    double volume = 0.0;
    // Worked example, all on one exchange day: a first figure of 1000 gives 0, then 1500 gives
    // 500, then 1200 gives 0 and the stored value stays 1500. The next day, 300 gives 300.
    if (tick.volume > 0) {
        const std::int64_t day =
            date::sys_days(arrived.to_exchange().date()).time_since_epoch().count();
        auto [it, fresh] = day_volume_.try_emplace(tick.symbol, DayVolume{day, tick.volume});
        if (!fresh) {
            DayVolume& known = it->second;
            if (day != known.day) {
                volume = static_cast<double>(tick.volume);  // a new day counts from nothing
                known = DayVolume{day, tick.volume};
            } else if (tick.volume > known.volume) {
                volume = static_cast<double>(tick.volume - known.volume);
                known.volume = tick.volume;
            }
        }
    }
    // A mark is stored only when positive. Otherwise the symbol's previous mark stays.
    const double bid = tick.bid > 0.0 ? tick.bid : synthetic_bid_ask_from_last(tick.price).first;
    if (bid > 0.0) bids_[tick.symbol] = bid;
    // The snapshot carries the tick's own bid and ask (0 when absent), not the synthetic bid, and
    // it is stamped with the arrival time.
    core::Json raw{{"symbol", tick.symbol}, {"price", tick.price}, {"bid", tick.bid}, {"ask", tick.ask},
                   {"volume", tick.volume}, {"timestamp", arrived.iso()}};
    // A failure in add_tick is logged so that the raw-tick callbacks still run.
    try {
        bars_->add_tick(tick.symbol, arrived, tick.price, volume);
    } catch (const std::exception& e) {
        logger()->warn("Bar close callback failed for {}: {}", core::text::excerpt(tick.symbol),
                       core::text::error_text(e));
    }
    // Each callback is guarded on its own, so a throwing one does not skip the rest.
    for (const auto& cb : tick_callbacks_) {
        try {
            cb(raw);
        } catch (const std::exception& e) {
            logger()->warn("Tick callback failed for {}: {}", core::text::excerpt(tick.symbol),
                           core::text::error_text(e));
        }
    }
}

std::map<std::string, double> WebSocketStreamProvider::get_latest_prices() const { return bars_->latest_prices(); }

std::optional<double> WebSocketStreamProvider::get_latest_price(const std::string& symbol) const {
    return bars_->latest_price(symbol);
}

// Returns a reference to bids_, which the next on_tick changes.
const std::map<std::string, double>& WebSocketStreamProvider::get_mtm_prices() const { return bids_; }

core::Frame WebSocketStreamProvider::get_bar_history(const std::string& symbol) const {
    return bars_->get_bar_history(symbol);
}

}  // namespace velmora::data
