// TradingEngine: WebSocket mode (bar-close strategy runs, heartbeat
// revaluation), the revaluation payload and the two revaluation loops, the
// account-update listener and the backend sync.
//
// Threads: everything here runs on the engine's event-loop thread except the
// streaming loop's publish, which runs on a worker thread. That publish never
// touches the engine object: it works on a RevaluationContext taken on the
// loop thread (shared handles of the portfolio and the telemetry chain, a
// copy of the prices), so an engine destroyed while a publish is still on
// its way leaves nothing dangling. The portfolio service locks itself, the
// telemetry sinks serialise their own writes and the dashboard's publish is
// safe from any thread.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "velmora/client.hpp"
#include "velmora/config.hpp"
#include "velmora/core/context.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/data/quotefill.hpp"
#include "velmora/data/tickwire.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/net/websocket_client.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"
#include "velmora/trader_core/execution/marketloop_reporting_text.hpp"
#include "velmora/trader_core/execution/marketloop_streaming_quotes.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"
#include "velmora/trader_core/utils.hpp"
#include "velmora/utils/market_hours_service.hpp"

namespace velmora::trader_core::execution {

using detail::non_empty;
using detail::token_secret;
using trader_core::utils::log_line;
using trader_core::utils::now_tz;

namespace {

const std::string kRule70(70, '=');
constexpr int kExecutionPage = 100;
// A backlog larger than this many pages waits for the next pass.
constexpr int kMaxExecutionPages = 100;
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::max();
// Points of the equity curve in a revaluation payload: the latest ones. A
// payload goes out every interval and on every polled tick; each point costs
// a time text and a small mapping, and the full curve comes with each cycle
// report anyway.
constexpr std::size_t kRevaluationCurvePoints = 100;

std::shared_ptr<spdlog::logger> engine_logger() {
    static auto log = core::log::get("velmora.trader_core.execution.marketloop");
    return log;
}

// ---- Revaluation payload ------------------------------------------------------

/// What the revaluation publish reads, taken on the loop thread.
struct RevaluationContext {
    std::shared_ptr<portfolio::PortfolioService> portfolio;
    std::shared_ptr<TelemetrySink> telemetry;
    BackendClient backend;
    std::string bot_id;
    std::optional<double> initial_capital;
    bool backend_is_truth = false;
};

/// An empty mapping with room for `keys` entries. A mapping that grows
/// copies its entries, not moves them (its keys are constant): a payload
/// growing past its eighth key copied its positions and curve whole.
core::Json mapping_with_room(std::size_t keys) {
    core::Json out = core::Json::object();
    out.get_ref<core::Json::object_t&>().reserve(keys);
    return out;
}

core::Json value_or(const core::Json& map, const char* key, core::Json fallback) {
    const auto it = map.find(key);
    return it == map.end() ? std::move(fallback) : *it;
}

/// The value under `key`, moved out of `map`, or `fallback`.
core::Json take_or(core::Json& map, const char* key, core::Json fallback) {
    const auto it = map.find(key);
    return it == map.end() ? std::move(fallback) : std::move(*it);
}

core::Json backend_valuation(const BackendClient& backend, const std::string& bot_id) {
    if (const auto* client = std::get_if<std::shared_ptr<client::Velmora>>(&backend); client && *client)
        return (*client)->get_portfolio_valuation(bot_id, "PAPER", true);
    // The telemetry client posts reports; it reads no valuations.
    throw core::AttributeError("'TelemetryClient' object has no attribute 'get_portfolio_valuation'");
}

/// The nine-key payload, from the backend's valuation or built locally.
core::Json build_revaluation_payload(const RevaluationContext& ctx, const core::DateTime& now,
                                     const portfolio::PriceMap& prices) {
    if (ctx.backend_is_truth) {
        try {
            const core::Json valuation = backend_valuation(ctx.backend, ctx.bot_id);
            if (!valuation.is_object()) throw core::TypeError("backend valuation is not a mapping");
            core::Json payload = mapping_with_room(9);
            payload["timestamp"] = value_or(valuation, "timestamp", now.iso());
            payload["type"] = "revaluation";
            payload["bot_id"] = ctx.bot_id;
            payload["equity"] = value_or(valuation, "equity", nullptr);
            payload["cash"] = value_or(valuation, "cash", nullptr);
            payload["positions_value"] = value_or(valuation, "positions_value", nullptr);
            payload["positions"] = value_or(valuation, "positions", core::Json::array());
            payload["equity_curve"] = core::Json::array();
            payload["metrics"] = core::Json::object();
            return payload;
        } catch (const std::exception& e) {
            log_line(fmt::format("Backend valuation fallback failed: {}", core::text::error_text(e)));
        }
    }
    // The positions and the curve are the bulk of the payload: moved, not
    // copied. The payload shows no figure of the whole history (ratios,
    // drawdown, win/loss), so none is computed: over a long curve they cost
    // more than the rest of the payload.
    portfolio::PortfolioMetrics m = portfolio::compute_portfolio_metrics(
        *ctx.portfolio, now, prices, ctx.initial_capital, nullptr,
        {.max_curve_points = kRevaluationCurvePoints, .history_figures = false});
    core::Json payload = mapping_with_room(9);
    payload["timestamp"] = now.iso();
    payload["type"] = "revaluation";
    payload["bot_id"] = ctx.bot_id;
    payload["equity"] = value_or(m.data, "equity", nullptr);
    payload["cash"] = value_or(m.data, "cash", nullptr);
    payload["positions_value"] = value_or(m.data, "positions_value", nullptr);
    payload["positions"] = take_or(m.data, "positions", core::Json::array());
    payload["equity_curve"] = take_or(m.data, "equity_curve", core::Json::array());
    core::Json metrics = mapping_with_room(6);
    metrics["total_return_pct"] = m.metrics.total_return_pct;
    metrics["session_return_pct"] = m.metrics.session_return_pct;
    metrics["cumulative_return_pct"] = m.metrics.cumulative_return_pct;
    metrics["unrealized_pnl"] = value_or(m.data, "unrealized_pnl", nullptr);
    metrics["realized_pnl"] = value_or(m.data, "realized_pnl", nullptr);
    metrics["exposure_pct"] = m.metrics.exposure_pct;
    payload["metrics"] = std::move(metrics);
    return payload;
}

/// Calls one push callback; its ordinary errors are dropped so that the next
/// sink is still served (an interrupt passes).
void push_to(const CallbackTelemetry& sink, const core::Json& payload) {
    const auto& callback = sink._callback();
    if (!callback) return;
    try {
        callback(payload);
    } catch (const std::exception&) {
    }
}

/// Revaluations go to the in-process push sinks only: file, session and
/// backend sinks get cycle reports, never revaluations.
void publish_revaluation(const RevaluationContext& ctx, const core::DateTime& now,
                         const portfolio::PriceMap& prices) {
    if (!ctx.telemetry) return;
    try {
        const core::Json payload = build_revaluation_payload(ctx, now, prices);
        detail::push_in_process(ctx.telemetry.get(), payload);
    } catch (const std::exception& e) {
        log_line(fmt::format("Error publishing revaluation: {}", core::text::error_text(e)));
    }
}

}  // namespace

void detail::for_each_sink(TelemetrySink* telemetry, const std::function<void(TelemetrySink&)>& visit) {
    if (const auto* composite = dynamic_cast<const CompositeTelemetry*>(telemetry)) {
        for (const auto& sink : composite->_sinks())
            if (sink) visit(*sink);
    } else if (telemetry) {
        visit(*telemetry);
    }
}

void detail::push_in_process(TelemetrySink* telemetry, const core::Json& payload) {
    for_each_sink(telemetry, [&](TelemetrySink& sink) {
        if (const auto* cb = dynamic_cast<const CallbackTelemetry*>(&sink)) push_to(*cb, payload);
    });
}

namespace {

RevaluationContext revaluation_context(const TradingEngine& engine) {
    return RevaluationContext{.portfolio = engine.portfolio,
                              .telemetry = engine._telemetry,
                              .backend = engine._backend_client,
                              .bot_id = engine.bot_id,
                              .initial_capital = engine._initial_capital,
                              .backend_is_truth = engine._backend_is_source_of_truth()};
}

// ---- Strategy orders ------------------------------------------------------------

/// How the engine reaches a strategy's orders, by the kind of strategy.
struct OrderBook {
    std::function<strategies::Orders()> get;
    std::function<void()> clear;
    bool has_symbols = false;
};

std::optional<OrderBook> order_book(const strategies::StrategyPtr& strategy) {
    if (auto* s = dynamic_cast<velmora::Strategy*>(strategy.get()))
        return OrderBook{[s] { return s->get_orders(); }, [s] { s->clear_orders(); }, true};
    if (auto* a = dynamic_cast<velmora::StrategyAdapter*>(strategy.get()))
        return OrderBook{[a] { return a->get_orders(); }, [a] { a->clear_orders(); }, true};
    if (auto* b = dynamic_cast<strategies::BaseStrategy*>(strategy.get()))
        return OrderBook{[b] { return b->get_orders(); }, [b] { b->clear_orders(); }, false};
    return std::nullopt;
}

/// A value as an error message quotes it: JSON text, escaped, since JSON
/// leaves DEL, the C1 controls and the line separators as they are, and cut.
/// `secrets` (the engine's token, for a value from the backend) are masked
/// in the whole text first, so no cut leaves a part of one behind.
std::string json_text(const core::Json& value, const net::Credentials& secrets = {}) {
    return core::text::excerpt(secrets.mask(value.dump()));
}

/// An order's quantity as the order path takes it: a number truncated to a
/// whole count; anything else is a type error.
std::int64_t order_quantity(const core::Json& order) {
    const auto it = order.find("quantity");
    if (it == order.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double q = std::trunc(it->get<double>());
        if (!std::isfinite(q) || std::fabs(q) > 9.0e18)
            throw core::ValueError(fmt::format("Invalid quantity: {}", core::text::float_repr(it->get<double>())));
        return static_cast<std::int64_t>(q);
    }
    throw core::TypeError(fmt::format("quantity must be a number, got {}", json_text(*it)));
}

std::string order_side(const core::Json& order) {
    const auto it = order.find("side");
    if (it == order.end()) return "BUY";
    if (!it->is_string()) throw core::TypeError(fmt::format("side must be text, got {}", json_text(*it)));
    return it->get<std::string>();
}

std::string volume_text(double volume) {
    return volume == std::trunc(volume) ? core::text::grouped(volume, 0) : core::text::grouped(volume, 2);
}

/// The last value of a history frame's "timestamp" column as a time.
core::DateTime last_timestamp(const core::Frame& df) {
    switch (df.dtype("timestamp")) {
        case core::DType::DateTime: {
            const auto& v = df.datetimes("timestamp").back();
            if (!v) throw core::ValueError("the last bar has no timestamp");
            return *v;
        }
        case core::DType::String: {
            const auto& v = df.strings("timestamp").back();
            if (!v) throw core::ValueError("the last bar has no timestamp");
            return core::DateTime::parse_iso(*v);
        }
        default:
            throw core::TypeError(fmt::format("cannot read column 'timestamp' of type {} as times",
                                              core::dtype_name(df.dtype("timestamp"))));
    }
}

// ---- Numbers from the backend ---------------------------------------------------

/// A JSON number, or a text holding a number in decimal notation
/// (surrounding blanks allowed; no hexadecimal, inf or nan); a ValueError
/// naming `what` and quoting the value with `secrets` masked otherwise.
double to_number(const core::Json& value, std::string_view what, const net::Credentials& secrets) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string())
        if (const auto v = core::text::parse_decimal(value.get_ref<const std::string&>())) return *v;
    throw core::ValueError(fmt::format("could not convert {} to float: {}", what, json_text(value, secrets)));
}

std::string signed_money(double v) {
    std::string out(v < 0 ? "-" : "+");  // appended to, as core::text::quoted builds its text
    out += core::text::money(std::fabs(v));
    return out;
}

double clock_seconds() {
    return static_cast<double>(core::clock().now().utc_micros()) / 1e6;
}

}  // namespace

// ---- Source of truth and heartbeat --------------------------------------------------

bool TradingEngine::_backend_is_source_of_truth() const {
    return has_backend_client() && non_empty(config->backend_url) && non_empty(config->api_token) &&
           !config->local_mode;
}

void TradingEngine::_on_backend_heartbeat_tick(const core::Json&) {
    try {
        if (_backend_is_source_of_truth()) return;
        const auto provider = stream_provider();
        if (!provider) return;
        // The provider's own marks, lent for the call: no copy per tick.
        const std::map<std::string, double>& marks = provider->get_mtm_prices();
        if (marks.empty()) return;
        portfolio->revalue_and_snapshot(now_tz(), marks);
    } catch (const std::exception& e) {
        engine_logger()->debug("Heartbeat revalue skipped: {}", core::text::error_text(e));
    }
}

// ---- Bar-close strategy runs ------------------------------------------------------

void TradingEngine::_on_websocket_bar_close(const data::AggregatedBar& bar) {
    try {
        const std::string symbol = bar.symbol;
        // A stream may carry symbols the run never asked for: no bar line,
        // no history and no strategy run for them.
        if (std::find(symbols.begin(), symbols.end(), core::text::upper(symbol)) == symbols.end()) {
            engine_logger()->debug("Bar of {} ignored: not one of this run's symbols", core::text::excerpt(symbol));
            return;
        }
        const auto provider = stream_provider();
        if (!provider) throw core::AttributeError("the data service has no bar history (get_bar_history)");
        const core::Frame history = provider->get_bar_history(symbol);
        // The label says UTC, so the time is shown in UTC whatever offset the
        // bar carries.
        const std::string bar_time = bar.timestamp.to_utc().strftime("%Y-%m-%d %H:%M:%S UTC");
        const std::size_t bar_count = history.rows();
        log_line(fmt::format("📊 Bar closed: {} @ {} | OHLC: {}/{}/{}/{} | V:{} | Total bars: {} | Source: WebSocket "
                             "(aggregated from ticks)",
                             symbol, bar_time, core::text::price(bar.open), core::text::price(bar.high),
                             core::text::price(bar.low), core::text::price(bar.close), volume_text(bar.volume),
                             bar_count));
        if (bar_count > 0)
            _execute_strategy_for_symbol(symbol, history, bar.timestamp);
        else
            log_line(fmt::format("⚠️  {}: No bar history available yet (first bar)", symbol));
        _publish_bar_close(bar);
    } catch (const std::exception& e) {
        log_line(fmt::format("❌ Error handling bar close for {}: {}", core::text::excerpt(bar.symbol),
                             core::text::error_text(e)));
    }
}

void TradingEngine::_evaluate_strategy_with_seeded_data() {
    if (!_using_websocket) return;
    const auto provider = stream_provider();
    if (!provider) return;
    log_line("\n" + kRule70);
    log_line("🔍 Initial Strategy Evaluation with Seeded Historical Data");
    log_line(kRule70);
    int evaluated = 0;
    int skipped = 0;
    for (const auto& symbol : symbols) {
        try {
            const core::Frame history = provider->get_bar_history(symbol);
            if (history.empty()) {
                ++skipped;
                log_line(fmt::format("  ⏭️  {}: No historical bars (will wait for WebSocket bars)", symbol));
                continue;
            }
            log_line(fmt::format("  📊 {}: {} bar(s) available", symbol, history.rows()));
            const core::DateTime latest = history.has("timestamp") ? last_timestamp(history) : now_tz();
            _execute_strategy_for_symbol(symbol, history, latest);
            ++evaluated;
        } catch (const std::exception& e) {
            log_line(fmt::format("  ❌ {}: Error during initial evaluation: {}", symbol, core::text::error_text(e)));
            ++skipped;
        }
    }
    log_line(kRule70);
    if (evaluated > 0) {
        log_line(fmt::format("✅ Initial evaluation complete: {} symbol(s) evaluated", evaluated));
        log_line(fmt::format("⏭️  Skipped: {} symbol(s) (no historical data)", skipped));
        log_line("📊 Strategy will now react to live WebSocket bar close events");
    } else {
        log_line("ℹ️  No symbols evaluated (no seeded historical data)");
        log_line("📊 Strategy will evaluate when first bar closes from WebSocket");
    }
    log_line(kRule70 + "\n");
}

void TradingEngine::_execute_strategy_for_symbol(const std::string& symbol, const core::Frame& df,
                                                 const core::DateTime& timestamp) {
    std::optional<OrderBook> book;
    bool fetched = false;
    try {
        if (auto* handler = dynamic_cast<strategies::BarHandler*>(strategy.get()))
            handler->on_data(std::map<std::string, core::Frame>{{symbol, df}});
        book = order_book(strategy);
        if (!book)
            throw core::AttributeError(fmt::format("'{}' object has no attribute 'get_orders'",
                                                   strategy ? strategy->class_name() : "NoneType"));
        const strategies::Orders orders = book->get();
        if (orders.empty()) return;
        fetched = true;
        const std::string own = core::text::upper(symbol);
        for (const auto& order : orders) {
            // A malformed order is reported and skipped; the others are still
            // handled, and the list is cleared below, so no order runs twice.
            std::string order_symbol;
            try {
                if (!order.is_object())
                    throw core::TypeError(fmt::format("order must be a mapping, got {}", json_text(order)));
                const core::Json raw_symbol = value_or(order, "symbol", "");
                if (!raw_symbol.is_string())
                    throw core::TypeError(fmt::format("order symbol must be text, got {}", json_text(raw_symbol)));
                order_symbol = core::text::upper(raw_symbol.get<std::string>());
            } catch (const std::exception& e) {
                log_line(fmt::format("Strategy execution error for {}: {}", symbol, core::text::error_text(e)));
                continue;
            }
            if (order_symbol != own && book->has_symbols) continue;
            // Orders trade only the run's symbols, whatever the strategy asks.
            if (!order_symbol.empty() && std::find(symbols.begin(), symbols.end(), order_symbol) == symbols.end()) {
                log_line(fmt::format("⚠️ Order for {} refused: not one of this run's symbols ({})", order_symbol,
                                     fmt::join(symbols, ", ")));
                continue;
            }
            try {
                const std::string side = order_side(order);
                const std::int64_t quantity = order_quantity(order);
                execute_order(order_symbol, side, quantity, timestamp, std::nullopt, "strategy_bar_close");
            } catch (const std::exception& e) {
                log_line(fmt::format("Failed to execute strategy order for {}: {}", order_symbol,
                                     core::text::error_text(e)));
            }
        }
        book->clear();
    } catch (const std::exception& e) {
        log_line(fmt::format("Strategy execution error for {}: {}", symbol, core::text::error_text(e)));
        // Orders already handed to the order path must not run again on the
        // next bar.
        if (fetched && book) {
            try {
                book->clear();
            } catch (const std::exception&) {
            }
        }
    }
}

// ---- Revaluation payload and publish ------------------------------------------------

void TradingEngine::_publish_revaluation_update(const core::DateTime& now, const portfolio::PriceMap& current_prices) {
    publish_revaluation(revaluation_context(*this), now, current_prices);
}

// ---- Streaming revaluation loop -----------------------------------------------------

core::aio::Awaitable<void> TradingEngine::_websocket_revaluation_loop() {
    if (!_revaluation_stop_event) _revaluation_stop_event.emplace();
    core::aio::Event stop_event = *_revaluation_stop_event;
    std::exception_ptr escaped;
    try {
        while (!stop_event.is_set()) {
            std::optional<std::string> failure;
            bool cancelled = false;
            try {
                const auto provider = stream_provider();
                if (!provider) throw core::AttributeError("the data service has no latest prices (get_latest_prices)");
                // The provider hands out a copy, so the worker never reads a
                // map the stream is writing.
                portfolio::PriceMap prices = provider->get_latest_prices();
                if (!prices.empty()) {
                    const core::DateTime now = now_tz();
                    RevaluationContext ctx = revaluation_context(*this);
                    auto job = [ctx = std::move(ctx), now, prices = std::move(prices)] {
                        publish_revaluation(ctx, now, prices);
                    };
                    core::aio::Awaitable<void> publish = core::aio::to_thread(std::move(job));
                    co_await std::move(publish);
                }
                const auto interval = std::chrono::seconds(config->revaluation_interval);
                co_await core::aio::sleep_for(interval);
            } catch (const std::exception& e) {
                if (core::aio::is_cancellation(e))
                    cancelled = true;
                else
                    failure = core::text::error_text(e);
            }
            if (cancelled) break;
            if (failure) {
                log_line("Revaluation error: " + *failure);
                const auto backoff = std::chrono::seconds(config->revaluation_interval);
                co_await core::aio::sleep_for(backoff);
            }
        }
    } catch (const std::exception& e) {
        if (core::aio::is_cancellation(e))
            log_line("Revaluation loop stopped");
        else
            escaped = std::current_exception();
    }
    log_line("WebSocket revaluation loop ended");
    if (escaped) std::rethrow_exception(escaped);
}

// ---- Polling revaluation loop -------------------------------------------------------

namespace {

/// State of one run of the polling revaluation loop, shared with its tick
/// callback (both on the loop thread).
struct PollingRun {
    std::unique_ptr<data::PSXTickwire> client;
    bool use_websocket = true;
    double last_revaluation = 0.0;
};

}  // namespace

core::aio::Awaitable<void> TradingEngine::_continuous_revaluation_loop() {
    if (_using_websocket && _trading_mode == data::TradingMode::LIVE)
        throw core::RuntimeError(
            "ARCHITECTURE VIOLATION: _continuous_revaluation_loop() should not be called in WebSocket LIVE mode. Use "
            "_websocket_revaluation_loop() instead.");
    if (_using_websocket) {
        core::aio::Awaitable<void> streaming = _websocket_revaluation_loop();
        co_await std::move(streaming);
        co_return;
    }
    if (!_revaluation_stop_event) _revaluation_stop_event.emplace();
    core::aio::Event stop_event = *_revaluation_stop_event;
    auto log = engine_logger();
    PollingRun run;
    run.last_revaluation = clock_seconds();

    // Tick-driven revaluation, at most once a second.
    auto on_price_update = [this, &run, log](const data::TickData&) {
        const double now_s = clock_seconds();
        if (now_s - run.last_revaluation < 1.0) return;
        try {
            const portfolio::PortfolioSummary summary = portfolio->get_summary();
            if (summary.positions.empty()) return;
            const data::PriceList cached = run.client->get_cached_prices();
            if (cached.empty()) return;
            const std::map<std::string, double> by_symbol(cached.begin(), cached.end());
            portfolio::PriceMap prices;
            for (const auto& pos : summary.positions) {
                // A price that is not above 0 is no price: such a symbol keeps
                // its mark instead of being valued at nothing.
                if (const auto it = by_symbol.find(pos.symbol); it != by_symbol.end() && it->second > 0) {
                    prices[pos.symbol] = it->second;
                } else if (const auto seen = _last_seen_price.find(pos.symbol);
                           seen != _last_seen_price.end() && seen->second > 0) {
                    prices[pos.symbol] = seen->second;
                }
            }
            if (prices.empty()) return;
            const core::DateTime now = now_tz();
            portfolio->revalue_and_snapshot(now, prices);
            for (const auto& [sym, price] : prices) _last_seen_price[sym] = price;
            _publish_revaluation_update(now, prices);
            run.last_revaluation = now_s;
        } catch (const std::exception& e) {
            log->debug("Error in WebSocket callback: {}", core::text::error_text(e));
        }
    };

    enum class After { Next, Wait, Leave };
    try {
        // Stream set-up.
        try {
            run.client = std::make_unique<data::PSXTickwire>();
            run.client->register_tick_callback(on_price_update);
            std::vector<std::string> subscription = symbols;
            for (const auto& pos : portfolio->get_summary().positions)
                if (std::find(subscription.begin(), subscription.end(), pos.symbol) == subscription.end())
                    subscription.push_back(pos.symbol);
            log->info("🔌 Starting WebSocket for {} symbols...", subscription.size());
            core::aio::Awaitable<bool> starting = run.client->start(std::move(subscription));
            const bool started = co_await std::move(starting);
            if (started) log->info("✅ WebSocket connected - real-time streaming active");
        } catch (const std::exception& e) {
            if (core::aio::is_cancellation(e)) throw;
            log->warn("WebSocket failed: {}. Using REST fallback (traditional mode only).", core::text::error_text(e));
            run.use_websocket = false;
            run.client.reset();
        }

        while (!stop_event.is_set()) {
            After after = After::Wait;
            bool streaming = false;
            try {
                if (run.use_websocket && run.client && run.client->is_connected()) {
                    streaming = true;
                    after = After::Next;
                    const auto subscription_check = std::chrono::seconds(5);
                    co_await core::aio::sleep_for(subscription_check);
                    const std::set<std::string> subscribed = run.client->subscribed_symbols();
                    for (const auto& pos : portfolio->get_summary().positions)
                        if (!subscribed.count(pos.symbol)) run.client->add_symbol(pos.symbol);
                } else if (_trading_mode == data::TradingMode::LIVE) {
                    log->error(
                        "❌ ARCHITECTURE VIOLATION: REST fallback attempted in LIVE mode! This should never happen. "
                        "WebSocket should be the only data source. Stopping revaluation loop.");
                    after = After::Leave;
                } else {
                    const portfolio::PortfolioSummary summary = portfolio->get_summary();
                    const int interval = config->revaluation_interval;
                    if (summary.positions.empty()) {
                        after = After::Next;
                        const auto idle_wait = std::chrono::seconds(interval);
                        co_await core::aio::sleep_for(idle_wait);
                    } else if (!_market_hours_service->get_status().is_open) {
                        after = After::Next;
                        const auto closed_wait = std::chrono::seconds(std::min(4 * interval, 300));
                        co_await core::aio::sleep_for(closed_wait);
                    } else {
                        portfolio::PriceMap prices;
                        auto* quotes = dynamic_cast<QuoteSource*>(rest_service().get());
                        for (const auto& pos : summary.positions) {
                            const std::string& symbol = pos.symbol;
                            try {
                                if (!quotes) throw core::AttributeError("'Exchdesk' object has no attribute 'get_price'");
                                std::optional<core::Json> quote = quotes->get_price(symbol);
                                if (quote && quote->is_object() && !quote->empty() && quote->contains("price")) {
                                    const double mark = data::mark_to_market_price(*quote, pos.qty);
                                    if (mark > 0) prices[symbol] = mark;
                                }
                            } catch (const std::exception& e) {
                                log->debug("Could not fetch {}: {}", symbol, core::text::error_text(e));
                                if (const auto seen = _last_seen_price.find(symbol); seen != _last_seen_price.end()) {
                                    const auto [bid, ask] = data::synthetic_bid_ask_from_last(seen->second);
                                    const double mark = pos.qty < 0 ? ask : bid;
                                    if (mark > 0) prices[symbol] = mark;
                                }
                            }
                        }
                        if (!prices.empty()) {
                            const core::DateTime now = now_tz();
                            portfolio->revalue_and_snapshot(now, prices);
                            for (const auto& [sym, price] : prices) _last_seen_price[sym] = price;
                            _publish_revaluation_update(now, prices);
                        }
                    }
                }
            } catch (const std::exception& e) {
                if (core::aio::is_cancellation(e)) {
                    after = After::Leave;
                } else {
                    log->debug("Error in revaluation loop: {}", core::text::error_text(e));
                    after = streaming ? After::Next : After::Wait;
                }
            }
            if (after == After::Leave) break;
            if (after == After::Wait) {
                const auto interval = std::chrono::seconds(config->revaluation_interval);
                core::aio::Awaitable<void> waiting = stop_event.wait();
                try {
                    core::aio::Awaitable<void> bounded = core::aio::wait_for(std::move(waiting), interval);
                    co_await std::move(bounded);
                } catch (const core::TimeoutError&) {
                }
            }
        }
    } catch (const std::exception& e) {
        if (!core::aio::is_cancellation(e))
            log_line(fmt::format("Fatal error in revaluation loop: {}", core::text::error_text(e)));
    }
    if (run.client) {
        // The client must be stopped even after a cancellation.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        try {
            core::aio::Awaitable<void> closing = run.client->stop();
            co_await std::move(closing);
        } catch (const std::exception&) {
        }
    }
}

// ---- Account-update listener ----------------------------------------------------------

namespace {

std::string websocket_base(std::string base) {
    if (base.starts_with("https://")) return "wss://" + base.substr(8);
    if (base.starts_with("http://")) return "ws://" + base.substr(7);
    return base;
}

/// The http(s) form of a WebSocket URL, for the check that decides whether
/// a token may travel to it.
std::string http_form(const std::string& url) {
    if (url.starts_with("wss://")) return "https://" + url.substr(6);
    if (url.starts_with("ws://")) return "http://" + url.substr(5);
    return url;
}

}  // namespace

core::aio::Awaitable<void> TradingEngine::_account_update_listener_loop() {
    if (!_account_update_stop_event) _account_update_stop_event.emplace();
    core::aio::Event stop_event = *_account_update_stop_event;
    core::aio::Executor ex = co_await boost::asio::this_coro::executor;

    const std::string token = config->api_token.value_or("");
    const net::Credentials secrets = token_secret(config->api_token);
    const std::string account = config->account_id.value_or("");
    const std::string ws_base = websocket_base(core::text::without_trailing_slashes(config->backend_url.value_or("")));
    const std::string ws_url = ws_base + "/ws/account_updates/me?token=" + net::encode_query_value(token) +
                               "&account_id=" + net::encode_query_value(account);
    if (ws_base.starts_with("ws://") || ws_base.starts_with("wss://")) {
        // The token travels in the query: never in the clear to a host that
        // is not loopback unless the user allowed insecure backends.
        try {
            config::require_safe_backend_url(http_form(ws_base));
        } catch (const std::exception& e) {
            log_line(fmt::format("⚠️ ACCOUNT_UPDATE listener not started: {}", core::text::error_text(e)));
            co_return;
        }
    }

    bool warned_other_account = false;
    double backoff_s = 1.0;
    while (!stop_event.is_set()) {
        auto ws = std::make_shared<net::WebSocketClient>(
            ex, net::WebSocketOptions{.idle_timeout = std::chrono::seconds(60), .keep_alive_pings = true});
        std::optional<std::string> failure;
        bool cancelled = false;
        try {
            core::aio::Awaitable<void> opening = ws->connect(ws_url);
            co_await std::move(opening);
            backoff_s = 1.0;
            log_line(fmt::format("🔔 ACCOUNT_UPDATE listener connected | account_id={}", account));
            while (!stop_event.is_set()) {
                core::aio::Awaitable<std::optional<std::string>> receiving = ws->receive(std::chrono::seconds(60));
                const std::optional<std::string> raw = co_await std::move(receiving);
                if (!raw) continue;
                core::Json msg;
                try {
                    msg = core::parse_json(*raw);
                } catch (const std::exception&) {
                    continue;
                }
                if (!msg.is_object()) continue;
                const auto event = msg.find("event");
                if (event == msg.end() || !event->is_string() || *event != "ACCOUNT_UPDATE") continue;
                const auto other = msg.find("account_id");
                if (other != msg.end() && !other->is_null() &&
                    !(other->is_string() ? other->get<std::string>() == account : other->dump() == account)) {
                    if (!warned_other_account) {
                        log_line(fmt::format("⚠️ ACCOUNT_UPDATE for another account ignored (account_id={})",
                                             core::text::excerpt(secrets.mask(core::text::display(*other)))));
                        warned_other_account = true;
                    }
                    continue;
                }
                // An update without a cash figure says nothing about the cash:
                // it must not zero the account.
                const auto cash_it = msg.find("new_cash");
                if (cash_it == msg.end() || cash_it->is_null() || (cash_it->is_boolean() && !cash_it->get<bool>()) ||
                    (cash_it->is_string() && core::text::strip(cash_it->get_ref<const std::string&>()).empty()))
                    continue;
                const double new_cash = to_number(*cash_it, "new_cash", secrets);
                portfolio->overwrite_cash(new_cash);
                try {
                    const portfolio::PortfolioSummary summary = portfolio->get_summary();
                    _save_account_state(summary, summary.equity);
                } catch (const std::exception&) {
                }
                log_line(fmt::format("💰 ACCOUNT_UPDATE received | new_cash={}", core::text::money(new_cash)));
            }
            core::aio::Awaitable<void> closing = ws->close();
            co_await std::move(closing);
        } catch (const std::exception& e) {
            if (core::aio::is_cancellation(e))
                cancelled = true;
            else
                failure = core::text::error_text(e);
        }
        if (cancelled) {
            ws->abort();
            co_return;
        }
        if (!failure) break;  // stop event seen
        ws->abort();
        if (stop_event.is_set()) break;
        log_line(fmt::format("⚠️ ACCOUNT_UPDATE listener error: {}. Reconnecting in {:.1f}s", *failure, backoff_s));
        const core::aio::Duration wait = core::aio::from_seconds(backoff_s);
        co_await core::aio::sleep_for(wait);
        backoff_s = std::min(backoff_s * 2.0, 30.0);
    }
}

// ---- Backend sync ------------------------------------------------------------------

core::aio::Awaitable<void> TradingEngine::_sync_positions_with_backend() {
    if (!has_backend_client()) co_return;
    const net::Credentials secrets = token_secret(config->api_token);
    bool applied_any = false;
    try {
        const auto* holder = std::get_if<std::shared_ptr<client::Velmora>>(&_backend_client);
        if (!holder || !*holder)
            throw core::AttributeError("'TelemetryClient' object has no attribute 'get_order_executions'");
        const client::Velmora& backend = **holder;
        for (int page = 0; page < kMaxExecutionPages; ++page) {
            // Ask from just before the cursor: executions that share the
            // cursor's instant but were not on the last page come back too,
            // and the ones already applied are recognised by their key.
            std::optional<std::string> since;
            if (_last_sync_time)
                since = (_last_sync_time->to_utc() - std::chrono::microseconds(1)).iso();
            const std::vector<core::Json> executions = backend.get_order_executions(since, kExecutionPage);
            if (executions.empty()) break;
            struct Pending {
                const core::Json* execution;
                std::string key;
                std::int64_t at;
            };
            std::vector<Pending> fresh;
            for (const auto& e : executions) {
                if (!e.is_object())
                    throw core::TypeError(fmt::format("execution must be a mapping, got {}", json_text(e, secrets)));
                const auto id = e.find("id");
                std::string key = (id != e.end() && !id->is_null()) ? "id:" + core::text::display(*id) : e.dump();
                std::int64_t at = kNoTime;
                if (const auto t = e.find("executed_at"); t != e.end() && t->is_string())
                    if (const auto parsed = core::DateTime::try_parse_iso(t->get<std::string>())) at = parsed->utc_micros();
                if (_synced_executions.count(key)) continue;
                fresh.push_back({&e, std::move(key), at});
            }
            if (fresh.empty()) break;
            log_line(fmt::format("Syncing {} executions from backend...", fresh.size()));
            for (const auto& p : fresh) {
                const core::Json& e = *p.execution;
                const std::string raw_symbol = e.at("symbol").get<std::string>();
                const std::string sym = core::text::upper(raw_symbol);
                // Lines show the symbol with the token masked as the backend
                // sent it: upper-cased first, the token would pass the mask.
                const std::string shown_sym = core::text::upper(secrets.mask(raw_symbol));
                // A symbol that holds control or format characters is no
                // holding: refused here, so that no console line, account
                // file or order ever carries it; the execution counts as
                // seen, and the others go on.
                if (const std::optional<std::string> fault =
                        core::text::name_fault(core::text::kSymbol, sym, shown_sym)) {
                    log_line(fmt::format("Skipping backend execution: {}", *fault));
                } else {
                    const double qty = to_number(e.at("quantity"), "quantity", secrets);
                    const double price = to_number(e.at("price"), "price", secrets);
                    const core::Json& side_value = e.at("side");
                    const std::string side =
                        side_value.is_string() ? core::text::upper(side_value.get<std::string>()) : "";
                    if (side == "BUY") {
                        portfolio->buy(sym, qty, price);
                    } else if (side == "SELL") {
                        portfolio->sell(sym, qty, price);
                    } else {
                        log_line(fmt::format("Skipping backend execution with unknown side {} for {}",
                                             core::text::excerpt(secrets.mask(core::text::display(side_value))),
                                             shown_sym));
                    }
                }
                // Recorded one by one: a later failure must not bring this
                // execution back.
                _synced_executions[p.key] = p.at;
                applied_any = true;
                if (p.at != kNoTime) {
                    const core::DateTime at = core::DateTime::from_utc_micros(p.at, 0);
                    if (!_last_sync_time || *_last_sync_time < at) {
                        _last_sync_time = at;
                        std::erase_if(_synced_executions, [&](const auto& kv) { return kv.second < p.at; });
                    }
                }
            }
            if (static_cast<int>(executions.size()) < kExecutionPage) break;
        }
        if (applied_any) log_line("Portfolio synced with backend executions.");
    } catch (const std::exception& e) {
        log_line(fmt::format("Failed to sync with backend: {}", core::text::error_text(e)));
    }
    co_return;
}

void TradingEngine::_sync_portfolio_from_backend() {
    const net::Credentials secrets = token_secret(config->api_token);
    if (config->local_mode) {
        log_line("📁 Local mode: Skipping backend sync (using local files only)");
        return;
    }
    if (!non_empty(config->backend_url) || !non_empty(config->api_token)) {
        log_line("⚠️ Warning: No backend configured, skipping portfolio sync");
        return;
    }
    try {
        log_line("🔄 Syncing portfolio from backend state...");
        core::Json state;
        try {
            const std::string base = core::text::without_trailing_slashes(*config->backend_url);
            const std::string url = base + "/bots/" + net::encode_path_segment(bot_id) + "/state";
            // The token goes in a header, never in the URL, and only to a
            // backend it may be sent to.
            config::require_safe_backend_url(url);
            const net::HttpClient http({.timeout = std::chrono::seconds(30)});
            const net::Headers headers = {{"X-Velmora-Token", *config->api_token}, {"x-trading-mode", "live"}};
            const net::HttpResponse resp = http.get(url, headers);
            resp.raise_for_status();
            state = resp.json();
        } catch (const std::exception& e) {
            log_line(fmt::format("⚠️ Warning: Could not fetch state from backend: {}",
                                 core::text::error_text(e)));
            log_line("Continuing with local initial cash");
            return;
        }
        if (!state.is_object())
            throw core::TypeError(fmt::format("bot state must be a JSON object, got {}", json_text(state, secrets)));
        // A state without a cash figure says nothing about the cash: the
        // local cash stays as it is.
        std::optional<double> backend_cash;
        if (const auto it = state.find("cash"); it != state.end() && !it->is_null()) backend_cash = to_number(*it, "cash", secrets);
        double backend_equity = backend_cash.value_or(portfolio->initial_cash());
        if (const auto it = state.find("equity"); it != state.end() && !it->is_null())
            backend_equity = to_number(*it, "equity", secrets);
        std::size_t position_count = 0;
        if (const auto it = state.find("positions"); it != state.end() && (it->is_array() || it->is_object()))
            position_count = it->size();
        const portfolio::PortfolioSummary summary = portfolio->get_summary();
        if (backend_cash) {
            const double cash_delta = *backend_cash - summary.cash;
            if (std::fabs(cash_delta) > 0.01) {
                portfolio->apply_cash_adjustment(cash_delta);
                log_line(fmt::format("💰 Adjusted cash by {} to match backend", signed_money(cash_delta)));
            }
        }
        log_line(fmt::format("✅ Synced from backend: Equity=Rs.{}, Cash=Rs.{}, {} position(s)",
                             core::text::money(backend_equity), core::text::money(backend_cash.value_or(summary.cash)),
                             position_count));
        _initial_equity = backend_equity;
        _session_start_equity = backend_equity;
    } catch (const std::exception& e) {
        log_line(fmt::format("⚠️ Warning: Failed to sync from backend: {}",
                             core::text::error_text(e)));
        log_line("Continuing with local state");
    }
}

}  // namespace velmora::trader_core::execution
