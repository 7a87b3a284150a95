#pragma once
// Fixtures of the live engine's tests: a scripted engine whose later-built
// operations are test doubles, a REST service and a stream provider that
// answer from memory, and a run of a coroutine in virtual time.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velmora/config.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/core/context.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/utils/logger.hpp"

namespace velmora::testing {

using trader_core::execution::EngineConfig;
using trader_core::execution::EngineOptions;
using trader_core::execution::SignalSnapshot;
using trader_core::execution::TradingEngine;

class FakeStrategy final : public trader_core::strategies::StrategyObject {
public:
    std::string class_name() const override { return "FakeStrategy"; }
};

/// The REST service of polling mode; the engine's history loader is a test
/// double, so nothing here is called.
class FakeDesk final : public data::Exchdesk {};

/// A stream provider scripted by the test.
class FakeProvider final : public data::WebSocketStreamProvider {
public:
    FakeProvider() : data::WebSocketStreamProvider(NoStream{}) {}
    bool fail_start = false;
    int starts = 0;
    int stops = 0;
    std::optional<data::TradingMode> provider_mode;
    std::map<std::string, double> latest;
    std::vector<BarCallback> bar_callbacks;
    std::vector<TickCallback> tick_callbacks;

    core::aio::Awaitable<void> start() override {
        ++starts;
        if (fail_start) throw data::StreamConnectionError("connection refused");
        co_return;
    }
    core::aio::Awaitable<void> stop() override {
        ++stops;
        co_return;
    }
    void on_bar_close(BarCallback cb) override { bar_callbacks.push_back(std::move(cb)); }
    void on_raw_tick(TickCallback cb) override { tick_callbacks.push_back(std::move(cb)); }
    std::optional<data::TradingMode> mode() const override { return provider_mode; }
    std::map<std::string, double> get_latest_prices() const override { return latest; }
    std::optional<double> get_latest_price(const std::string& s) const override {
        auto it = latest.find(s);
        return it == latest.end() ? std::nullopt : std::optional<double>(it->second);
    }
    const std::map<std::string, double>& get_mtm_prices() const override { return latest; }
    core::Frame get_bar_history(const std::string&) const override { return {}; }
};

/// The engine with the operations that later work builds replaced by
/// scripted doubles, so the core's own behaviour can be observed.
class ScriptedEngine : public TradingEngine {
public:
    using TradingEngine::TradingEngine;

    // History: a frame per symbol; symbols in `failing` throw.
    std::map<std::string, core::Frame> history;
    std::set<std::string> failing;
    // One entry per cycle_once call: empty function = success.
    std::deque<std::function<void()>> cycle_script;
    int cycle_calls = 0;
    int syncs = 0;
    int first_trade_logs = 0;
    int session_summaries = 0;
    bool session_summary_throws = false;
    int evaluations = 0;
    int heartbeat_ticks = 0;
    std::vector<core::DateTime> hourly;
    std::vector<data::AggregatedBar> bars;
    std::set<std::string> buy_symbols;

    core::Frame _load_symbol_history(const std::string& symbol, const core::DateTime&, bool, bool, bool) override {
        if (failing.count(symbol)) throw core::RuntimeError("feed down for " + symbol);
        auto it = history.find(symbol);
        return it == history.end() ? trader_core::execution::_empty_intraday_frame() : it->second;
    }
    void _sync_initial_portfolio() override { ++syncs; }
    core::aio::Awaitable<void> cycle_once() override {
        ++cycle_calls;
        if (!cycle_script.empty()) {
            auto step = std::move(cycle_script.front());
            cycle_script.pop_front();
            if (step) step();
        }
        co_return;
    }
    core::aio::Awaitable<void> _sleep_until_next_cycle() override {
        const core::aio::Duration wait = std::chrono::minutes(15);
        co_await core::aio::sleep_for(wait);
    }
    void _print_hourly_summary(const core::DateTime& now) override { hourly.push_back(now); }
    void _print_session_summary() override {
        ++session_summaries;
        if (session_summary_throws) throw core::RuntimeError("summary broke");
    }
    std::string _format_local_time(const core::DateTime&, std::string_view) override { return "10:30 PKT"; }
    void _log_daily_first_trades() override { ++first_trade_logs; }
    std::pair<std::optional<SignalSnapshot>, core::Json> _build_signal_snapshot(const std::string& symbol,
                                                                                const core::Frame& df,
                                                                                const core::DateTime& end) override {
        if (!buy_symbols.count(symbol)) return {std::nullopt, core::Json::object()};
        SignalSnapshot s{.symbol = symbol, .side = "BUY", .strategy_signal = "BUY", .bias = "BUY",
                         .generated_at = end, .signal_price = df.to_f64("price").back(), .vwap = 0.0,
                         .target_qty = 10};
        return {s, core::Json::object()};
    }
    core::aio::Awaitable<void> _continuous_revaluation_loop() override {
        co_await _revaluation_stop_event->wait();
    }
    core::aio::Awaitable<void> _websocket_revaluation_loop() override {
        co_await _revaluation_stop_event->wait();
    }
    core::aio::Awaitable<void> _account_update_listener_loop() override {
        co_await _account_update_stop_event->wait();
    }
    void _evaluate_strategy_with_seeded_data() override { ++evaluations; }
    void _on_websocket_bar_close(const data::AggregatedBar& bar) override { bars.push_back(bar); }
    void _on_backend_heartbeat_tick(const core::Json&) override { ++heartbeat_ticks; }
};

/// Intraday table of (ISO time, price) rows.
inline core::Frame intraday(const std::vector<std::pair<std::string, double>>& rows) {
    core::DateTimeColumn ts;
    core::Float64Column price, volume;
    for (const auto& [t, p] : rows) {
        ts.push_back(core::DateTime::parse_iso(t));
        price.push_back(p);
        volume.push_back(100.0);
    }
    return core::Frame({{"ts", std::move(ts)}, {"price", std::move(price)}, {"volume", std::move(volume)}});
}

/// JSON lines of a file.
inline std::vector<core::Json> read_jsonl(const std::filesystem::path& path) {
    std::vector<core::Json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(core::parse_json(line));
    return out;
}

/// Runs `make()`'s coroutine as a task on a fresh loop, moving the clock to
/// the next sleeper's deadline whenever the loop has nothing else to do.
/// `between` is called after each move (the test may stop or cancel there).
/// Returns the task's error, or null.
inline std::exception_ptr run_virtual(core::ManualClock& clock, std::function<core::aio::Awaitable<void>()> make,
                                      std::function<void(core::aio::Task&)> between = {}) {
    std::exception_ptr error;
    core::aio::run([&]() -> core::aio::Awaitable<void> {
        core::aio::Executor ex = co_await boost::asio::this_coro::executor;
        core::aio::Task main = core::aio::Task::spawn(ex, make(), "main");
        int idle_rounds = 0;
        while (!main.done()) {
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
            if (main.done()) break;
            if (++idle_rounds < 3) continue;  // let ready work finish first
            idle_rounds = 0;
            if (clock.sleepers() > 0) {
                clock.set(*clock.next_wake());
                if (between) between(main);
            }
        }
        error = main.error();
    });
    return error;
}

/// A temporary working folder, a manual clock at Monday 2024-01-15 10:30
/// exchange time, default settings and captured console lines.
class EngineFixture : public ::testing::Test {
protected:
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    core::ManualClock clock{core::DateTime::parse_iso("2024-01-15T10:30:00+05:00")};
    config::Settings settings;
    core::ScopedContext context{{.clock = &clock, .settings = &settings}};
    velmora::utils::LineCapture lines;

    std::shared_ptr<EngineConfig> config = std::make_shared<EngineConfig>(EngineConfig{.local_mode = true});

    std::unique_ptr<ScriptedEngine> make_engine(EngineOptions options = {},
                                                std::vector<std::string> symbols = {"OGDC", "HBL"}) {
        if (std::holds_alternative<std::monostate>(options.data_service))
            options.data_service = std::make_shared<FakeDesk>();
        if (!options.config) options.config = config;
        if (options.bot_id == "default") options.bot_id = "bot1";
        return std::make_unique<ScriptedEngine>(std::move(symbols), std::make_shared<FakeStrategy>(),
                                                std::move(options));
    }

    std::vector<core::Json> system_events(const std::string& bot = "bot1") const {
        return read_jsonl(dir.path() / "logs" / "streams" / bot / "system.jsonl");
    }
    std::vector<std::string> event_names(const std::string& bot = "bot1") const {
        std::vector<std::string> out;
        for (const auto& e : system_events(bot)) out.push_back(e.at("event").get<std::string>());
        return out;
    }
    bool printed(std::string_view needle) const { return lines.contains(needle); }
};

}  // namespace velmora::testing
