// The live engine's WebSocket mode, revaluation loops, account-update
// listener and backend sync, against scripted providers and the sandbox
// backend over real sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/support/until.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/client.hpp"
#include "velmora/dashboard/histview.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/strategy.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/marketloop_streaming_quotes.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"

namespace velmora::testing {
namespace {

using core::DateTime;
using core::Json;
using trader_core::execution::BackendClient;
using trader_core::execution::CallbackTelemetry;
using trader_core::execution::CompositeTelemetry;
using trader_core::execution::QuoteSource;
using trader_core::execution::TelemetrySink;

/// A stream provider with scripted history, marks and prices.
class ScriptProvider final : public data::WebSocketStreamProvider {
public:
    // The base is built with NoStream{}, so no socket opens; every price, mark and history the
    // engine reads comes from the public fields below, which tests edit between calls.
    ScriptProvider() : data::WebSocketStreamProvider(NoStream{}) {}
    std::map<std::string, double> latest;
    std::map<std::string, double> marks;
    std::map<std::string, core::Frame> history;
    std::set<std::string> failing_history;
    // Each throwing call lowers the count, so a value of 1 makes the first call fail with "feed
    // gone" and every later call return latest.
    int latest_failures = 0;  ///< get_latest_prices throws this many times
    // When set, get_mtm_prices throws, which drives the heartbeat's "no marks" skip path.
    bool marks_fail = false;

    core::aio::Awaitable<void> start() override { co_return; }
    core::aio::Awaitable<void> stop() override { co_return; }
    void on_bar_close(BarCallback) override {}
    void on_raw_tick(TickCallback) override {}
    // The const_cast lets this const override count down latest_failures; the failure budget is
    // shared state, not a copy.
    std::map<std::string, double> get_latest_prices() const override {
        if (latest_failures > 0) {
            --const_cast<ScriptProvider*>(this)->latest_failures;
            throw core::RuntimeError("feed gone");
        }
        return latest;
    }
    // Returns a reference to marks, so marks edited after the provider is handed to the engine are
    // seen on the next heartbeat.
    const std::map<std::string, double>& get_mtm_prices() const override {
        if (marks_fail) throw core::RuntimeError("no marks");
        return marks;
    }
    // A symbol in failing_history throws with its name in the message, which tests match in
    // printed lines. A symbol with no scripted history gets an empty Frame, which the engine
    // treats as no bar history yet.
    core::Frame get_bar_history(const std::string& symbol) const override {
        if (failing_history.count(symbol)) throw core::RuntimeError("history of " + symbol + " unreadable");
        auto it = history.find(symbol);
        return it == history.end() ? core::Frame{} : it->second;
    }
};

/// A REST service that also quotes, for the polling loop's fallback.
class QuotingDesk final : public data::Exchdesk, public QuoteSource {
public:
    // Quotes keyed by symbol; a symbol in failing throws and a symbol with no quote gives nullopt,
    // so the polling fallback sees all three outcomes.
    std::map<std::string, Json> quotes;
    std::set<std::string> failing;
    // Deriving from QuoteSource as well as Exchdesk is what lets the polling loop ask this service
    // for quotes; a plain FakeDesk has no get_price and logs an attribute error instead.
    std::optional<Json> get_price(const std::string& symbol) override {
        if (failing.count(symbol)) throw core::RuntimeError("quote of " + symbol + " failed");
        auto it = quotes.find(symbol);
        return it == quotes.end() ? std::nullopt : std::optional<Json>(it->second);
    }
};

/// A user strategy that places scripted orders on every bar close.
class OrderingStrategy final : public velmora::Strategy {
public:
    using velmora::Strategy::Strategy;
    std::string class_name() const override { return "OrderingStrategy"; }
    // Every bars map the engine hands to on_data, in call order; tests read the last one to learn
    // which symbol the bar was for.
    std::vector<std::map<std::string, core::Frame>> seen;
    // Optional hook run after each recorded bar, where tests place orders through buy and sell.
    std::function<void(OrderingStrategy&)> on_bar;
    void on_data(const std::map<std::string, core::Frame>& bars) override {
        seen.push_back(bars);
        if (on_bar) on_bar(*this);
    }
};

/// A built-in-style strategy with raw orders (no symbols list).
class RawOrders final : public trader_core::strategies::BaseStrategy {
public:
    // Orders are returned exactly as scripted, malformed ones included, so the engine's per-order
    // validation is exercised.
    trader_core::strategies::Orders orders;
    // Counts clear_orders calls; tests expect one clear per non-empty batch and none when there
    // were no orders.
    int clears = 0;
    std::string class_name() const override { return "RawOrders"; }
    core::Frame generate_signals(const core::Frame& f) const override { return f; }
    trader_core::strategies::Orders get_orders() const override { return orders; }
    void clear_orders() override {
        ++clears;
        orders.clear();
    }
};

/// The engine with its streaming half real and the order path recorded (it
/// fills on the portfolio at the given time, 100.0 a share).
class StreamEngine : public ScriptedEngine {
public:
    using ScriptedEngine::ScriptedEngine;
    // The arguments of one order that reached the engine's order path.
    struct Order {
        std::string symbol, side;
        std::int64_t quantity;
        std::optional<DateTime> at;
        std::string source;
    };
    // Orders in the order they reached execute_order; refused symbols throw before being added
    // here.
    std::vector<Order> orders;
    // Symbols whose orders throw, standing for a failing order path so the engine's per-order
    // error handling can be checked.
    std::set<std::string> refuse;

    // Records the order, then books a fill at 100.0 a share at the given time, or at the clock's
    // now when none is given. A zero quantity is recorded but not booked. Example: BUY 5 of OGDC
    // at 10:00 adds a 5-share trade costing 500.
    core::Json execute_order(const std::string& symbol, const std::string& side, std::int64_t quantity,
                             std::optional<DateTime> at, std::optional<double>, std::string source) override {
        if (refuse.count(symbol)) throw core::RuntimeError("order path down for " + symbol);
        orders.push_back({symbol, side, quantity, at, source});
        // Only positive quantities reach record_trade, so an order whose quantity defaulted to 0
        // leaves the portfolio unchanged.
        if (quantity > 0) portfolio->record_trade(at.value_or(clock_now()), symbol, side, quantity, 100.0);
        return Json{{"success", true}};
    }
    static DateTime clock_now() { return core::clock().now(); }

    // The three loop overrides call TradingEngine directly, skipping ScriptedEngine, so the real
    // streaming, polling and listener loops run under test.
    core::aio::Awaitable<void> _continuous_revaluation_loop() override {
        return TradingEngine::_continuous_revaluation_loop();
    }
    core::aio::Awaitable<void> _websocket_revaluation_loop() override {
        return TradingEngine::_websocket_revaluation_loop();
    }
    core::aio::Awaitable<void> _account_update_listener_loop() override {
        return TradingEngine::_account_update_listener_loop();
    }
    void _evaluate_strategy_with_seeded_data() override { TradingEngine::_evaluate_strategy_with_seeded_data(); }
    // ScriptedEngine's handler runs first and the real one second, so the scripted record of the
    // bar exists before the real handler runs the strategy.
    void _on_websocket_bar_close(const data::AggregatedBar& bar) override {
        ScriptedEngine::_on_websocket_bar_close(bar);
        TradingEngine::_on_websocket_bar_close(bar);
    }
    // Same ordering as the bar-close override: the scripted record first, then the engine's real
    // revaluation.
    void _on_backend_heartbeat_tick(const core::Json& tick) override {
        ScriptedEngine::_on_backend_heartbeat_tick(tick);
        TradingEngine::_on_backend_heartbeat_tick(tick);
    }
};

/// Bar history rows (ISO time, close).
core::Frame bars(const std::vector<std::pair<std::string, double>>& rows) {
    // ISO times keep their offset when parsed, so a row at "10:00:00+05:00" is 05:00 UTC in the
    // frame.
    core::DateTimeColumn ts;
    core::Float64Column close;
    for (const auto& [t, c] : rows) {
        ts.push_back(DateTime::parse_iso(t));
        close.push_back(c);
    }
    // The frame has exactly the timestamp and close columns; tests that need history without
    // timestamps build their own frame.
    return core::Frame({{"timestamp", std::move(ts)}, {"close", std::move(close)}});
}

/// Waits up to 20 s of real time: these runs start and stop whole engines.
core::aio::Awaitable<bool> until(std::function<bool()> done) {
    // Forwards to the support helper with a fixed 20 s bound; on timeout the awaited value is
    // false rather than an exception, and WAIT_UNTIL turns that into a failed expectation.
    return velmora::testing::until(std::move(done), std::chrono::seconds(20));
}

// Waits in a coroutine until `cond` holds, every awaited value built into a
// named local first (the coroutine rules of core/aio.hpp).
#define WAIT_UNTIL(cond)                                                  \
    do {                                                                  \
        std::function<bool()> wait_cond = [&] { return (cond); };         \
        core::aio::Awaitable<bool> wait_op = until(std::move(wait_cond)); \
        const bool wait_ok = co_await std::move(wait_op);                 \
        EXPECT_TRUE(wait_ok) << #cond;                                    \
    } while (0)

// Shared fixture: it captures log lines at debug level, collects in-process pushes under a lock
// and builds StreamEngine instances with test defaults.
class StreamingTest : public EngineFixture {
protected:
    core::log::LogCapture logs;
    std::vector<Json> pushed;
    // Pushes can arrive from worker threads (the streaming loop test counts them), so every read
    // and write of pushed takes this lock.
    std::mutex pushed_mutex;

    // Debug level is needed because lines such as "Could not fetch ..." are matched; TearDown
    // restores info so other tests' output is not affected.
    void SetUp() override { core::log::set_level(spdlog::level::debug); }
    void TearDown() override { core::log::set_level(spdlog::level::info); }

    // Each call returns a fresh callback that appends to the shared pushed list; all callbacks
    // share the same mutex.
    std::function<void(const Json&)> push() {
        return [this](const Json& p) {
            std::scoped_lock lock(pushed_mutex);
            pushed.push_back(p);
        };
    }
    std::size_t pushed_count() {
        std::scoped_lock lock(pushed_mutex);
        return pushed.size();
    }

    // Only unset options are filled: a FakeDesk data service, the fixture's config, bot1 when
    // bot_id is still "default", and a FakeStrategy. Passing a bot_id such as bot2 keeps a second
    // engine's bot state apart from the first.
    std::unique_ptr<StreamEngine> engine(EngineOptions options = {}, std::vector<std::string> symbols = {"OGDC", "HBL"},
                                         trader_core::strategies::StrategyPtr strategy = nullptr) {
        if (std::holds_alternative<std::monostate>(options.data_service))
            options.data_service = std::make_shared<FakeDesk>();
        if (!options.config) options.config = config;
        if (options.bot_id == "default") options.bot_id = "bot1";
        if (!strategy) strategy = std::make_shared<FakeStrategy>();
        return std::make_unique<StreamEngine>(std::move(symbols), std::move(strategy), std::move(options));
    }

    bool logged(std::string_view needle) const { return logs.contains(needle); }
    // Counts lines that contain the needle at least once; a line with two matches still counts as
    // one.
    std::size_t count_lines(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& l : lines.lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    /// Runs `body` on a fresh loop with real sockets.
    void run_real(std::function<core::aio::Awaitable<void>()> body) {
        ::testing::internal::CaptureStdout();
        // stdout is captured for the run and the captured text thrown away, so engine console
        // output during real-socket runs stays out of the test log.
        core::aio::run(std::move(body));
        ::testing::internal::GetCapturedStdout();
    }
};

// ---- Source of truth and heartbeat ------------------------------------------------------

/// A telemetry client of the sandbox backend (its token is checked there).
std::shared_ptr<telemetry::TelemetryClient> sandbox_client(const SandboxServer& server) {
    // The sandbox accepts "sandbox-token", so requests made through this client pass its token
    // check.
    return std::make_shared<telemetry::TelemetryClient>(telemetry::TelemetryClientOptions{
        .bot_id = "bot1", .api_token = "sandbox-token", .backend_url = server.http_url()});
}

// Table test: only when a client exists, the URL and token are non-empty and local mode is off
// does the backend count as the source of truth. For example, the second row differs from the
// first only in local mode and yields false.
TEST_F(StreamingTest, SourceOfTruthNeedsClientUrlTokenAndNoLocalMode) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    auto e = engine();
    auto client = sandbox_client(server);
    struct Case {
        bool client;
        std::optional<std::string> url, token;
        bool local;
        bool expected;
    };
    const Case cases[] = {
        {true, "http://127.0.0.1:1", "t", false, true},  {true, "http://127.0.0.1:1", "t", true, false},
        {true, "http://127.0.0.1:1", "", false, false},  {true, "", "t", false, false},
        {true, std::nullopt, "t", false, false},         {false, "http://127.0.0.1:1", "t", false, false},
    };
    for (const auto& c : cases) {
        // A default-constructed BackendClient stands for no client, the last row's case.
        e->_backend_client = c.client ? BackendClient(client) : BackendClient();
        config->backend_url = c.url;
        config->api_token = c.token;
        config->local_mode = c.local;
        EXPECT_EQ(e->_backend_is_source_of_truth(), c.expected)
            << c.client << " " << c.url.value_or("<none>") << " " << c.token.value_or("<none>") << " " << c.local;
    }
}

// Heartbeats revalue at the provider's marks. With 10 OGDC at cost 100 marked at 110, equity is
// 1,000,000 + 1,100; the ZZZ mark is for nothing held and is ignored.
TEST_F(StreamingTest, HeartbeatRevaluesAtTheProvidersMarks) {
    auto provider = std::make_shared<ScriptProvider>();
    auto e = engine({.data_service = provider});
    e->portfolio->upsert_position("OGDC", 10, 100.0);
    const auto before = e->portfolio->snapshot_count();

    // With empty marks no snapshot is taken, whatever the tick carries.
    e->_on_backend_heartbeat_tick(nullptr);  // no marks: nothing
    EXPECT_EQ(e->portfolio->snapshot_count(), before);

    provider->marks = {{"OGDC", 110.0}, {"ZZZ", 5.0}};
    e->_on_backend_heartbeat_tick(Json::object());
    EXPECT_EQ(e->portfolio->snapshot_count(), before + 1);
    EXPECT_DOUBLE_EQ(e->portfolio->get_summary().equity, 1'000'000.0 + 10 * 110.0);

    // A mark failure is logged and skipped without a snapshot; the next good tick revalues again,
    // giving before + 2.
    provider->marks_fail = true;
    e->_on_backend_heartbeat_tick(Json::object());
    EXPECT_TRUE(logged("Heartbeat revalue skipped: no marks"));
    EXPECT_EQ(e->portfolio->snapshot_count(), before + 1);
    provider->marks_fail = false;
    provider->marks["OGDC"] = 120.0;
    e->_on_backend_heartbeat_tick(Json::object());
    EXPECT_EQ(e->portfolio->snapshot_count(), before + 2);

    // While the backend values the account, ticks change nothing.
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    e->_backend_client = sandbox_client(server);
    config->local_mode = false;
    config->backend_url = "http://127.0.0.1:1";
    config->api_token = "t";
    e->_on_backend_heartbeat_tick(Json::object());
    EXPECT_EQ(e->portfolio->snapshot_count(), before + 2);
}

// ---- Bar-close strategy runs -------------------------------------------------------------

TEST_F(StreamingTest, BarCloseLineAndFirstBar) {
    // First bar close with no history: the line still prints, "Total bars" reads 0 and the
    // strategy is not called.
    auto provider = std::make_shared<ScriptProvider>();
    auto strategy = std::make_shared<OrderingStrategy>(std::vector<std::string>{"OGDC"});
    auto e = engine({.data_service = provider}, {"OGDC"}, strategy);
    const data::AggregatedBar bar{.symbol = "OGDC",
                                  .timestamp = DateTime::parse_iso("2024-01-15T10:00:00+05:00"),
                                  .open = 100.0, .high = 101.5, .low = 99.0, .close = 101.0, .volume = 1234567};
    e->_on_websocket_bar_close(bar);
    // The printed time is the bar's +05:00 time turned into UTC (10:00 becomes 05:00), OHLC takes
    // two decimals and volume takes thousands separators.
    EXPECT_TRUE(printed("📊 Bar closed: OGDC @ 2024-01-15 05:00:00 UTC | OHLC: 100.00/101.50/99.00/101.00 | "
                        "V:1,234,567 | Total bars: 0 | Source: WebSocket (aggregated from ticks)"));
    EXPECT_TRUE(printed("⚠️  OGDC: No bar history available yet (first bar)"));
    EXPECT_TRUE(strategy->seen.empty());

    // With two history rows the strategy sees a 2-row frame; its "ogdc" order is executed as OGDC,
    // stamped with the bar's timestamp, tagged strategy_bar_close, and the strategy's order list
    // is emptied afterward.
    provider->history["OGDC"] = bars({{"2024-01-15T09:45:00+05:00", 100.0}, {"2024-01-15T10:00:00+05:00", 101.0}});
    strategy->on_bar = [](OrderingStrategy& s) { s.buy("ogdc", 5); };
    e->_on_websocket_bar_close(bar);
    EXPECT_TRUE(printed("Total bars: 2"));
    ASSERT_EQ(strategy->seen.size(), 1u);
    EXPECT_EQ(strategy->seen[0].at("OGDC").rows(), 2u);
    ASSERT_EQ(e->orders.size(), 1u);
    EXPECT_EQ(e->orders[0].symbol, "OGDC");
    EXPECT_EQ(e->orders[0].at, bar.timestamp);
    EXPECT_EQ(e->orders[0].source, "strategy_bar_close");
    EXPECT_TRUE(strategy->get_orders().empty());

    // An exception while reading history is caught and printed with the symbol, so one broken
    // symbol does not end bar handling.
    provider->failing_history = {"OGDC"};
    e->_on_websocket_bar_close(bar);
    EXPECT_TRUE(printed("❌ Error handling bar close for OGDC: history of OGDC unreadable"));
}

TEST_F(StreamingTest, StrategyOrdersFollowTheSymbolRuleAndAreClearedOnce) {
    auto provider = std::make_shared<ScriptProvider>();
    const auto at = DateTime::parse_iso("2024-01-15T10:15:00+05:00");
    const core::Frame df = bars({{"2024-01-15T10:00:00+05:00", 100.0}});

    // A strategy with a symbols list: orders for other symbols are skipped;
    // a missing side is a BUY; a malformed order is reported and skipped,
    // the rest still run and the list is cleared.
    auto with_symbols = std::make_shared<OrderingStrategy>(std::vector<std::string>{"OGDC", "HBL"});
    // refuse is set for BAD, but this strategy never orders BAD, so only the symbol rule decides
    // here.
    auto e = engine({.data_service = provider}, {"OGDC", "HBL"}, with_symbols);
    e->refuse = {"BAD"};
    with_symbols->on_bar = [](OrderingStrategy& s) {
        s.buy("hbl", 3);   // other symbol: skipped
        s.sell("ogdc", 2);
    };
    // Run for OGDC: the HBL buy is skipped, the OGDC sell runs and the strategy's list is cleared.
    e->_execute_strategy_for_symbol("OGDC", df, at);
    ASSERT_EQ(e->orders.size(), 1u);
    EXPECT_EQ(e->orders[0].side, "SELL");
    EXPECT_TRUE(with_symbols->get_orders().empty());

    // Raw orders of a strategy without a symbols list run under their own
    // symbol when it is one of the run's; defaults and bad orders.
    auto raw = std::make_shared<RawOrders>();
    // The three run symbols include BAD, so BAD's order passes the symbol rule and reaches the
    // order path, which refuses it.
    auto r = engine({.data_service = provider, .bot_id = "bot2"}, {"OGDC", "HBL", "BAD"}, raw);
    r->refuse = {"BAD"};
    // Of the seven orders, three are recorded: HBL BUY 4 (4.9 truncated, side defaulted), OGDC
    // SELL 0 (quantity defaulted) and OGDC BUY 2. UBL fails the symbol rule, 7 is not a mapping,
    // BAD throws in the order path, and side 5 is not text.
    raw->orders = {Json{{"symbol", "hbl"}, {"quantity", 4.9}},  // BUY 4 of HBL
                   Json{{"symbol", "ubl"}, {"quantity", 1}},    // not a symbol of the run: refused
                   Json{{"symbol", "OGDC"}, {"side", "SELL"}},  // quantity 0
                   Json(7),                                     // not a mapping
                   Json{{"symbol", "BAD"}, {"side", "BUY"}, {"quantity", 1}},
                   Json{{"symbol", "OGDC"}, {"side", 5}, {"quantity", 1}},  // side not text
                   Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 2}}};
    r->_execute_strategy_for_symbol("OGDC", df, at);
    // The count of 3 shows that a bad order is reported and skipped while later orders in the same
    // batch still run.
    ASSERT_EQ(r->orders.size(), 3u);
    EXPECT_EQ(r->orders[0].symbol, "HBL");
    EXPECT_EQ(r->orders[0].side, "BUY");
    EXPECT_EQ(r->orders[0].quantity, 4);
    EXPECT_EQ(r->orders[1].quantity, 0);
    EXPECT_EQ(r->orders[2].quantity, 2);
    EXPECT_TRUE(printed("⚠️ Order for UBL refused: not one of this run's symbols (OGDC, HBL, BAD)"));
    // A non-mapping order is reported as a strategy execution error, while a bad side or a failing
    // order path is reported as a failed strategy order; both lines are expected.
    EXPECT_TRUE(printed("Strategy execution error for OGDC: order must be a mapping, got 7"));
    EXPECT_TRUE(printed("Failed to execute strategy order for BAD: order path down for BAD"));
    EXPECT_TRUE(printed("Failed to execute strategy order for OGDC: side must be text, got 5"));
    EXPECT_EQ(raw->clears, 1);
    // Nothing is executed again on the next bar.
    r->_execute_strategy_for_symbol("OGDC", df, at);
    EXPECT_EQ(r->orders.size(), 3u);
    EXPECT_EQ(raw->clears, 1);  // no orders: no clear

    // A strategy without orders at all.
    auto none = engine({.data_service = provider, .bot_id = "bot3"}, {"OGDC"});
    none->_execute_strategy_for_symbol("OGDC", df, at);
    EXPECT_TRUE(printed("Strategy execution error for OGDC: 'FakeStrategy' object has no attribute 'get_orders'"));
}

// A stream that carries symbols the run never asked for: their bars run no
// strategy, and a strategy that buys whatever it is handed trades only the
// run's symbols.
TEST_F(StreamingTest, BarsAndOrdersOfSymbolsOutsideTheRunAreIgnoredAndRefused) {
    // Three bars arrive, but only OGDC belongs to the run. The UBL and MCB bars print no bar line,
    // run no strategy and leave RawOrders' scripted orders untaken, so clears stays at 1.
    auto provider = std::make_shared<ScriptProvider>();
    auto raw = std::make_shared<RawOrders>();
    auto e = engine({.data_service = provider}, {"OGDC", "HBL"}, raw);
    for (const char* symbol : {"OGDC", "UBL", "MCB"}) {
        provider->history[symbol] = bars({{"2024-01-15T10:00:00+05:00", 100.0}});
        raw->orders = {Json{{"symbol", symbol}, {"side", "BUY"}, {"quantity", 1}}};
        e->_on_websocket_bar_close(data::AggregatedBar{.symbol = symbol,
                                                       .timestamp = DateTime::parse_iso("2024-01-15T10:15:00+05:00"),
                                                       .open = 100.0, .high = 100.0, .low = 100.0, .close = 100.0,
                                                       .volume = 10});
    }
    ASSERT_EQ(e->orders.size(), 1u);
    EXPECT_EQ(e->orders[0].symbol, "OGDC");
    EXPECT_EQ(count_lines("📊 Bar closed: "), 1u);
    EXPECT_FALSE(printed("UBL"));
    EXPECT_FALSE(printed("MCB"));
    EXPECT_EQ(raw->clears, 1);  // only the run's own bar took the strategy's orders
    // Handed an order for another symbol on one of its own bars: refused.
    raw->orders = {Json{{"symbol", "PPL"}, {"side", "BUY"}, {"quantity", 1}}};
    e->_execute_strategy_for_symbol("HBL", bars({{"2024-01-15T10:00:00+05:00", 50.0}}),
                                    DateTime::parse_iso("2024-01-15T10:15:00+05:00"));
    EXPECT_EQ(e->orders.size(), 1u);
    EXPECT_TRUE(printed("⚠️ Order for PPL refused: not one of this run's symbols (OGDC, HBL)"));
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("PPL"), 0.0);
}

// The strategy buys one share of whatever symbol it was last handed, so each evaluated symbol
// yields exactly one order.
TEST_F(StreamingTest, SeededEvaluationCountsAndStamps) {
    auto provider = std::make_shared<ScriptProvider>();
    auto strategy = std::make_shared<OrderingStrategy>(std::vector<std::string>{"OGDC", "HBL", "UBL"});
    strategy->on_bar = [](OrderingStrategy& s) {
        const std::string symbol = s.seen.back().begin()->first;
        s.buy(symbol, 1);
    };
    auto e = engine({.data_service = provider}, {"OGDC", "HBL", "UBL"}, strategy);
    // OGDC has two bars and is evaluated; HBL has none and is skipped; UBL's history throws and is
    // also counted as skipped, which gives "Skipped: 2".
    provider->history["OGDC"] = bars({{"2024-01-15T09:45:00+05:00", 100.0}, {"2024-01-15T10:00:00+05:00", 101.0}});
    provider->failing_history = {"UBL"};
    e->_evaluate_strategy_with_seeded_data();
    EXPECT_TRUE(printed("🔍 Initial Strategy Evaluation with Seeded Historical Data"));
    EXPECT_TRUE(printed("  📊 OGDC: 2 bar(s) available"));
    EXPECT_TRUE(printed("  ⏭️  HBL: No historical bars (will wait for WebSocket bars)"));
    EXPECT_TRUE(printed("  ❌ UBL: Error during initial evaluation: history of UBL unreadable"));
    EXPECT_TRUE(printed("✅ Initial evaluation complete: 1 symbol(s) evaluated"));
    EXPECT_TRUE(printed("⏭️  Skipped: 2 symbol(s) (no historical data)"));
    ASSERT_EQ(e->orders.size(), 1u);
    // A seeded order is stamped with the last bar's timestamp, not the clock's time.
    EXPECT_EQ(e->orders[0].at, DateTime::parse_iso("2024-01-15T10:00:00+05:00"));

    // Nothing seeded: the two waiting lines; history without a timestamp
    // column is stamped now.
    lines.clear();
    auto empty_provider = std::make_shared<ScriptProvider>();
    auto quiet = engine({.data_service = empty_provider, .bot_id = "bot2"}, {"OGDC"}, strategy);
    quiet->_evaluate_strategy_with_seeded_data();
    EXPECT_TRUE(printed("ℹ️  No symbols evaluated (no seeded historical data)"));
    EXPECT_TRUE(printed("📊 Strategy will evaluate when first bar closes from WebSocket"));
    core::Float64Column close = {100.0};
    empty_provider->history["OGDC"] = core::Frame({{"close", close}});
    quiet->_evaluate_strategy_with_seeded_data();
    ASSERT_EQ(quiet->orders.size(), 1u);
    EXPECT_EQ(quiet->orders[0].at, clock.now());

    // Polling mode: silent.
    auto polling = engine({.bot_id = "bot3"});
    lines.clear();
    polling->_evaluate_strategy_with_seeded_data();
    EXPECT_TRUE(lines.lines().empty());
}

// ---- Revaluation payload ------------------------------------------------------------------

TEST_F(StreamingTest, PayloadKeysInOrderToCallbackSinksOnly) {
    // The first sink counts its calls and throws; the test expects one call, and the good sink
    // after it still receives the payload, so one failing sink does not stop the chain.
    auto first_calls = std::make_shared<int>(0);
    auto failing = std::make_shared<CallbackTelemetry>([first_calls](const Json&) {
        ++*first_calls;
        throw core::RuntimeError("dashboard down");
    });
    auto good = std::make_shared<CallbackTelemetry>(push());
    // A sink with an empty callback sits in the chain too and must be passed over without error.
    auto empty = std::make_shared<CallbackTelemetry>(CallbackTelemetry::Callback{});
    auto chain = std::make_shared<CompositeTelemetry>(std::vector<std::shared_ptr<TelemetrySink>>{failing, empty, good});
    auto e = engine({.telemetry = chain});
    // Buying 10 at 100 moves 1,000 from cash into the position, so at a 110 mark equity is 999,000
    // + 1,100 = 1,000,100 and unrealized P&L is 10 × 10 = 100.
    e->portfolio->record_trade(clock.now(), "OGDC", "BUY", 10, 100.0);
    const DateTime now = clock.now();
    e->_publish_revaluation_update(now, {{"OGDC", 110.0}});
    EXPECT_EQ(*first_calls, 1);
    ASSERT_EQ(pushed.size(), 1u);
    const Json& p = pushed[0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    // The payload's key order is part of the expected output, as are the metric keys checked
    // below.
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "type", "bot_id", "equity", "cash", "positions_value",
                                              "positions", "equity_curve", "metrics"}));
    EXPECT_EQ(p["timestamp"], now.iso());
    EXPECT_EQ(p["type"], "revaluation");
    EXPECT_EQ(p["bot_id"], "bot1");
    EXPECT_DOUBLE_EQ(p["equity"].get<double>(), 1'000'000.0 + 100.0);
    EXPECT_DOUBLE_EQ(p["positions_value"].get<double>(), 1'100.0);
    std::vector<std::string> metric_keys;
    for (const auto& [k, v] : p["metrics"].items()) metric_keys.push_back(k);
    EXPECT_EQ(metric_keys, (std::vector<std::string>{"total_return_pct", "session_return_pct", "cumulative_return_pct",
                                                     "unrealized_pnl", "realized_pnl", "exposure_pct"}));
    EXPECT_DOUBLE_EQ(p["metrics"]["unrealized_pnl"].get<double>(), 100.0);
    EXPECT_TRUE(lines.lines().empty() || !printed("Error publishing revaluation"));

    // A lone callback sink receives it; an engine without telemetry builds nothing.
    pushed.clear();
    // A single CallbackTelemetry also receives the payload; once _telemetry is reset, publishing
    // sends nothing.
    auto lone = engine({.bot_id = "bot2", .telemetry = std::make_shared<CallbackTelemetry>(push())});
    lone->_publish_revaluation_update(now, {});
    EXPECT_EQ(pushed.size(), 1u);
    lone->_telemetry.reset();
    lone->_publish_revaluation_update(now, {});
    EXPECT_EQ(pushed.size(), 1u);
}

// The backend's state has cash 400,000 and equity 450,000, far from the local 1,000,000, so the
// pushed figures show which valuation was used.
TEST_F(StreamingTest, PayloadFromTheBackendValuationOrItsFallback) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    backend.set_bot_state("bot1", Json{{"cash", 400'000.0}, {"equity", 450'000.0}, {"positions", Json::array()}});
    config->local_mode = false;
    config->backend_url = server.http_url();
    config->api_token = "sandbox-token";
    auto e = engine({.in_process_push = push()});
    const DateTime now = clock.now();

    // The telemetry client reads no valuations: logged, and the local
    // payload goes out.
    e->_backend_client = sandbox_client(server);
    ASSERT_TRUE(e->_backend_is_source_of_truth());
    e->_publish_revaluation_update(now, {});
    EXPECT_TRUE(printed("Backend valuation fallback failed: 'TelemetryClient' object has no attribute "
                        "'get_portfolio_valuation'"));
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_DOUBLE_EQ(pushed[0]["equity"].get<double>(), 1'000'000.0);

    // With a full client the payload takes cash and equity from the backend and sends an empty
    // equity curve and empty metrics.
    e->_backend_client = std::make_shared<client::Velmora>(client::VelmoraOptions{
        .bot_id = "bot1", .api_token = "sandbox-token", .backend_url = server.http_url()});
    e->_publish_revaluation_update(now, {});
    ASSERT_EQ(pushed.size(), 2u);
    const Json& p = pushed[1];
    EXPECT_DOUBLE_EQ(p["equity"].get<double>(), 450'000.0);
    EXPECT_DOUBLE_EQ(p["cash"].get<double>(), 400'000.0);
    EXPECT_EQ(p["equity_curve"], Json::array());
    EXPECT_EQ(p["metrics"], Json::object());
    EXPECT_EQ(p["type"], "revaluation");
    // The token the client was built with must not reach any printed line.
    EXPECT_FALSE(printed("sandbox-token"));
}

// ---- Streaming revaluation loop -------------------------------------------------------------

TEST_F(StreamingTest, StreamingLoopPublishesOnAWorkerEveryInterval) {
    // The push callback counts calls made off the test's own thread, showing where the loop
    // publishes.
    auto provider = std::make_shared<ScriptProvider>();
    std::atomic<int> off_loop{0};
    const auto loop_thread = std::this_thread::get_id();
    auto e = engine({.data_service = provider, .in_process_push = [&](const Json& p) {
                         if (std::this_thread::get_id() != loop_thread) ++off_loop;
                         std::scoped_lock lock(pushed_mutex);
                         pushed.push_back(p);
                     }});
    e->portfolio->upsert_position("OGDC", 10, 100.0);
    e->_revaluation_stop_event.emplace();
    const DateTime started = clock.now();
    // The first pass throws. From 30 s of virtual time on, latest has an OGDC price; at 90 s the
    // stop event is set.
    provider->latest_failures = 1;
    int moves = 0;
    // The hook runs as the virtual clock moves and scripts the feed and the stop by elapsed time.
    const auto error = run_virtual(clock, [&] { return e->_websocket_revaluation_loop(); }, [&](core::aio::Task&) {
        ++moves;
        if (clock.now() - started >= std::chrono::seconds(30)) provider->latest = {{"OGDC", 105.0}};
        if (clock.now() - started >= std::chrono::seconds(90)) e->_revaluation_stop_event->set();
    });
    EXPECT_EQ(error, nullptr);
    // Pass 1 fails (back-off to 30 s), passes at 30 s and 60 s publish, and
    // the stop set at 90 s is seen when that sleep ends.
    EXPECT_TRUE(printed("Revaluation error: feed gone"));
    EXPECT_EQ(pushed.size(), 2u);
    EXPECT_EQ(off_loop.load(), 2);
    EXPECT_EQ(count_lines("WebSocket revaluation loop ended"), 1u);
    // A stop through the event ends the loop with only the "ended" line; "Revaluation loop
    // stopped" belongs to cancellation in the back-off.
    EXPECT_FALSE(printed("Revaluation loop stopped"));
    EXPECT_EQ(pushed.back()["positions"].at(0)["price"], 105.0);
}

/// Runs the engine's streaming loop until `ready()` holds, then cancels it
/// without moving the clock; returns the task.
core::aio::Task cancel_when(StreamEngine& e, std::function<bool()> ready) {
    core::aio::Task loop;
    ::testing::internal::CaptureStdout();
    core::aio::run([&]() -> core::aio::Awaitable<void> {
        core::aio::Executor ex = co_await boost::asio::this_coro::executor;
        loop = core::aio::Task::spawn(ex, e._websocket_revaluation_loop(), "revaluation");
        core::aio::Awaitable<bool> waiting = until(ready);
        const bool reached = co_await std::move(waiting);
        EXPECT_TRUE(reached);
        loop.cancel();
        co_await loop.join();
    });
    ::testing::internal::GetCapturedStdout();
    return loop;
}

TEST_F(StreamingTest, StreamingLoopEndings) {
    auto provider = std::make_shared<ScriptProvider>();
    auto e = engine({.data_service = provider});
    // Stop already set: no pass.
    e->_revaluation_stop_event.emplace();
    e->_revaluation_stop_event->set();
    lines.clear();
    EXPECT_EQ(run_virtual(clock, [&] { return e->_websocket_revaluation_loop(); }), nullptr);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"WebSocket revaluation loop ended"}));

    // Cancelled in the back-off after an error.
    lines.clear();
    e->_revaluation_stop_event->clear();
    // Five failures guarantee the first pass errors, so the loop is parked in its back-off sleep
    // when clock.sleepers() > 0 and the cancel lands there.
    provider->latest_failures = 5;
    auto loop = cancel_when(*e, [&] { return clock.sleepers() > 0; });
    EXPECT_EQ(loop.error(), nullptr);
    // Cancellation in the back-off prints the error, the stopped line and the end line, and the
    // task reports no error.
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"Revaluation error: feed gone", "Revaluation loop stopped",
                                                       "WebSocket revaluation loop ended"}));

    // Cancelled in its interval sleep.
    lines.clear();
    // With no failures the loop sleeps its interval, and a cancel there prints only the end line.
    provider->latest_failures = 0;
    loop = cancel_when(*e, [&] { return clock.sleepers() > 0; });
    EXPECT_EQ(loop.error(), nullptr);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"WebSocket revaluation loop ended"}));

    // The polling loop on a WebSocket engine: LIVE is refused, otherwise the
    // streaming loop runs in its place.
    auto live = engine({.data_service = provider, .bot_id = "bot2", .trading_mode = data::TradingMode::LIVE});
    lines.clear();
    const auto refused = run_virtual(clock, [&] { return live->_continuous_revaluation_loop(); });
    ASSERT_NE(refused, nullptr);
    try {
        std::rethrow_exception(refused);
    } catch (const core::RuntimeError& err) {
        EXPECT_TRUE(std::string(err.what()).starts_with("ARCHITECTURE VIOLATION: _continuous_revaluation_loop()"));
    }
    lines.clear();
    e->_revaluation_stop_event->set();
    EXPECT_EQ(run_virtual(clock, [&] { return e->_continuous_revaluation_loop(); }), nullptr);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"WebSocket revaluation loop ended"}));
    EXPECT_EQ(count_lines("ARCHITECTURE"), 0u);
}

// ---- Polling revaluation loop ---------------------------------------------------------------

TEST_F(StreamingTest, PollingLoopRevaluesFromTheTickStream) {
    // The sandbox quotes OGDC and BBB; CCC is held but never quoted, to check that a missing price
    // is not taken as 0.
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0), .default_symbols = {"OGDC", "BBB"}});
    settings.backend_url = server.http_url();
    auto e = engine({.in_process_push = push()}, {"OGDC"});
    e->portfolio->upsert_position("OGDC", 10, 100.0);
    e->portfolio->upsert_position("BBB", 5, 50.0);
    e->portfolio->upsert_position("CCC", 1, 10.0);  // never quoted
    e->_revaluation_stop_event.emplace();
    // Counted before the stream starts so that only tick-driven snapshots are compared afterward.
    const auto snapshots = e->portfolio->snapshot_count();
    core::aio::Task loop;
    run_real([&]() -> core::aio::Awaitable<void> {
        core::aio::Executor ex = co_await boost::asio::this_coro::executor;
        loop = core::aio::Task::spawn(ex, e->_continuous_revaluation_loop(), "revaluation");
        WAIT_UNTIL(logged("✅ WebSocket connected - real-time streaming active"));
        EXPECT_TRUE(server.wait_accepted(1));
        // Ticks closer than one second apart are throttled, so the clock moves 2 s before each
        // round to let its revaluation through.
        clock.advance(std::chrono::seconds(2));  // past the one-second throttle
        server.push_round();
        WAIT_UNTIL(pushed_count() >= 1);
        clock.advance(std::chrono::seconds(2));
        server.push_round();  // BBB is cached now
        WAIT_UNTIL(pushed_count() >= 2);
        e->portfolio->upsert_position("NEWSYM", 1, 10.0);
        // After 5 s the loop's subscription check finds the newly held NEWSYM and adds it to the
        // stream.
        clock.advance(std::chrono::seconds(5));  // the subscription check
        WAIT_UNTIL(logged("Added symbol: NEWSYM"));
        e->_revaluation_stop_event->set();
        loop.cancel();
        co_await loop.join();
    });
    EXPECT_EQ(loop.error(), nullptr);
    // The engine's symbol, then the held ones.
    EXPECT_TRUE(logged("🔌 Starting WebSocket for 3 symbols..."));
    // One round is two ticks; the second comes within the second.
    EXPECT_EQ(e->portfolio->snapshot_count(), snapshots + 2);
    EXPECT_DOUBLE_EQ(e->_last_seen_price.at("OGDC"), server.price("OGDC"));
    EXPECT_GT(e->_last_seen_price.at("BBB"), 0.0);
    // A symbol with no price anywhere is no price: not marked at 0.
    EXPECT_FALSE(e->_last_seen_price.count("CCC"));
    EXPECT_DOUBLE_EQ(e->portfolio->get_summary().positions.at(2).avg_cost, 10.0);
    EXPECT_EQ(pushed.at(0)["type"], "revaluation");
    // No connection remains open after the loop is cancelled.
    EXPECT_TRUE(server.wait_open(0));  // the client was stopped
}

TEST_F(StreamingTest, PollingFallbackMarksFromQuotesOrLastSeenPrices) {
    // Port 9 on localhost has no listener, so the stream cannot open and the loop marks from
    // quotes.
    settings.backend_url = "http://127.0.0.1:9";  // nothing listens: the stream cannot open
    auto desk = std::make_shared<QuotingDesk>();
    desk->quotes["LONG"] = Json{{"price", 100.0}, {"bid", 99.0}, {"ask", 101.0}};
    desk->quotes["SHORT"] = Json{{"price", 100.0}, {"bid", 99.0}, {"ask", 101.0}};
    desk->quotes["ZERO"] = Json{{"price", 0.0}};
    desk->quotes["NOPRICE"] = Json{{"bid", 1.0}};
    // These three quotes throw; SEENL and SEENS have last-seen prices and UNSEEN has none.
    desk->failing = {"SEENL", "SEENS", "UNSEEN"};
    // Shorts are allowed so SHORT and SEENS can hold -10 and be marked on the ask side.
    config->allow_short = true;
    auto e = engine({.data_service = desk, .in_process_push = push()}, {"LONG"});
    for (const auto& [s, q] : std::vector<std::pair<std::string, double>>{
             {"LONG", 10}, {"SHORT", -10}, {"ZERO", 1}, {"NOPRICE", 1}, {"SEENL", 10}, {"SEENS", -10}, {"UNSEEN", 1}})
        e->portfolio->upsert_position(s, q, 90.0);
    e->_last_seen_price = {{"SEENL", 100.0}, {"SEENS", 100.0}, {"NOPRICE", 70.0}};
    e->_revaluation_stop_event.emplace();
    // The hook stops the loop on the first clock move, so exactly one pass runs and one payload is
    // pushed.
    const auto error = run_virtual(clock, [&] { return e->_continuous_revaluation_loop(); }, [&](core::aio::Task&) {
        e->_revaluation_stop_event->set();
    });
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(pushed.size(), 1u);
    // Worked marks: LONG at its 99 bid and SHORT at its 101 ask. Failed fetches with a last price
    // of 100 move it 0.05% against the holder: 99.95 for the long, 100.05 for the short. NOPRICE's
    // quote has no price, so its last 70 is kept as is. ZERO and UNSEEN get no entry.
    const std::map<std::string, double> expected = {
        {"LONG", 99.0}, {"SHORT", 101.0}, {"SEENL", 99.95}, {"SEENS", 100.05}, {"NOPRICE", 70.0}};
    EXPECT_EQ(e->_last_seen_price, expected);
    EXPECT_TRUE(logged("Could not fetch SEENL: quote of SEENL failed"));
    EXPECT_TRUE(logged("Could not fetch UNSEEN: quote of UNSEEN failed"));
    // A quote of 0 is not a fetch failure and logs nothing; it is simply no price, and ZERO keeps
    // its 90 mark.
    EXPECT_FALSE(logged("Could not fetch ZERO"));
    std::map<std::string, double> marked;
    for (const auto& row : pushed[0]["positions"]) marked[row["symbol"]] = row["price"];
    EXPECT_DOUBLE_EQ(marked.at("SHORT"), 101.0);
    EXPECT_DOUBLE_EQ(marked.at("ZERO"), 90.0);  // keeps its mark: 0 is no price

    // A service without quotes: every symbol falls back to its last price.
    logs.clear();
    // With a FakeDesk, which has no quotes, every symbol falls back to its last-seen price with
    // the same 0.05% move: 100 becomes 99.95.
    auto plain = engine({.bot_id = "bot2"}, {"LONG"});
    plain->portfolio->upsert_position("LONG", 10, 90.0);
    plain->_last_seen_price = {{"LONG", 100.0}};
    plain->_revaluation_stop_event.emplace();
    EXPECT_EQ(run_virtual(clock, [&] { return plain->_continuous_revaluation_loop(); },
                          [&](core::aio::Task&) { plain->_revaluation_stop_event->set(); }),
              nullptr);
    EXPECT_TRUE(logged("Could not fetch LONG: 'Exchdesk' object has no attribute 'get_price'"));
    EXPECT_DOUBLE_EQ(plain->_last_seen_price.at("LONG"), 99.95);
}

TEST_F(StreamingTest, PollingFallbackWaitsWhileClosedOrFlat) {
    settings.backend_url = "http://127.0.0.1:9";
    // Each row gives whether a position is held, the clock's time, the configured interval and the
    // expected first sleep in seconds.
    struct Case {
        bool positions;
        const char* at;
        int interval;
        int expected_wait;
    };
    // Flat at 10:30+05:00 with a 30 s interval waits 30 s; holding at 20:00+05:00 waits 120 s with
    // a 30 s interval and 300 s with a 100 s interval.
    const Case cases[] = {{false, "2024-01-15T10:30:00+05:00", 30, 30},
                          {true, "2024-01-15T20:00:00+05:00", 30, 120},
                          {true, "2024-01-15T20:00:00+05:00", 100, 300}};
    int n = 0;
    for (const auto& c : cases) {
        clock.set(DateTime::parse_iso(c.at));
        config->revaluation_interval = c.interval;
        auto desk = std::make_shared<QuotingDesk>();
        auto e = engine({.data_service = desk, .bot_id = "bot" + std::to_string(++n)}, {"OGDC"});
        if (c.positions) e->portfolio->upsert_position("OGDC", 1, 10.0);
        e->_revaluation_stop_event.emplace();
        const DateTime started = clock.now();
        std::optional<DateTime> first_wake;
        EXPECT_EQ(run_virtual(clock, [&] { return e->_continuous_revaluation_loop(); },
                              [&](core::aio::Task&) {
                                  // The first clock move marks the end of the first sleep;
                                  // stopping there keeps each run to one pass.
                                  if (!first_wake) first_wake = clock.now();
                                  e->_revaluation_stop_event->set();
                              }),
                  nullptr);
        ASSERT_TRUE(first_wake);
        EXPECT_EQ(*first_wake - started, std::chrono::seconds(c.expected_wait)) << c.at << " " << c.interval;
        EXPECT_FALSE(logged("Fatal error"));
    }
}

// ---- Account-update listener ----------------------------------------------------------------

class AccountListenerTest : public StreamingTest {
protected:
    // The token holds a space, slash, plus and ampersand, and the account id a colon and a space,
    // so URL percent-encoding of both is tested.
    SandboxServer server{{.tick_interval = std::chrono::milliseconds(0)}};
    std::unique_ptr<SandboxBackend> backend;
    const std::string token = "tok en/+&1";

    void SetUp() override {
        StreamingTest::SetUp();
        backend = std::make_unique<SandboxBackend>(server, SandboxBackendOptions{.tokens = {token}});
        config->local_mode = false;
        // The trailing slash on the backend URL must not produce a doubled slash in the listener's
        // path.
        config->backend_url = server.http_url() + "/";
        config->api_token = token;
        config->account_id = "paper-bot:b 1";
    }
};

TEST_F(AccountListenerTest, AppliesUpdatesOfItsOwnAccount) {
    auto e = engine({.telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
    e->portfolio->upsert_position("OGDC", 10, 100.0);
    e->_account_update_stop_event.emplace();
    core::aio::Task listener;
    run_real([&]() -> core::aio::Awaitable<void> {
        core::aio::Executor ex = co_await boost::asio::this_coro::executor;
        listener = core::aio::Task::spawn(ex, e->_account_update_listener_loop(), "listener");
        // The listener is connected only once this line is printed; pushes sent before it would
        // have nowhere to go.
        WAIT_UNTIL(printed("🔔 ACCOUNT_UPDATE listener connected | account_id=paper-bot:b 1"));
        // Bad input before the real update: text that is not JSON, an array, an event without
        // account or cash, missing or empty cash, and two updates for another account. None may
        // change cash.
        backend->push_account_text("not json");
        backend->push_account_text("[1, 2]");
        backend->push_account_text(R"({"event": "account_update", "new_cash": 5})");
        backend->push_account_text(R"({"event": "ACCOUNT_UPDATE", "account_id": "paper-bot:b 1"})");  // no cash: skipped
        backend->push_account_text(R"({"event": "ACCOUNT_UPDATE", "account_id": "paper-bot:b 1", "new_cash": ""})");
        backend->push_account_update("other", 1.0);
        backend->push_account_update("other", 2.0);
        backend->push_account_update("paper-bot:b 1", 1'050'000.0);
        WAIT_UNTIL(printed("💰 ACCOUNT_UPDATE received"));
        e->_account_update_stop_event->set();
        listener.cancel();
        co_await listener.join();
    });
    EXPECT_TRUE(listener.done());
    // Only the last push for the listener's own account is applied, so "received" appears once.
    EXPECT_EQ(count_lines("💰 ACCOUNT_UPDATE received"), 1u);
    EXPECT_TRUE(printed("💰 ACCOUNT_UPDATE received | new_cash=1,050,000"));
    // Two updates for "other" produce one "ignored" line.
    EXPECT_EQ(count_lines("ACCOUNT_UPDATE for another account ignored"), 1u);
    EXPECT_DOUBLE_EQ(e->portfolio->cash(), 1'050'000.0);
    // The applied update is saved through the account manager with the account id and the held
    // OGDC position.
    const auto saved = e->account_manager->load_account();
    ASSERT_TRUE(saved);
    EXPECT_DOUBLE_EQ(saved->cash, 1'050'000.0);
    EXPECT_EQ(saved->account_id, "paper-bot:b 1");
    EXPECT_EQ(saved->positions, (Json{{"OGDC", {{"qty", 10.0}, {"avg_cost", 100.0}}}}));
    // The token and account went percent-encoded, in that order, and the
    // token is in no line.
    const auto targets = server.upgrade_targets();
    ASSERT_FALSE(targets.empty());
    // Token first, then account id, each percent-encoded: space as %20, / as %2F, + as %2B, & as
    // %26 and : as %3A.
    EXPECT_EQ(targets.back(), "/ws/account_updates/me?token=tok%20en%2F%2B%261&account_id=paper-bot%3Ab%201");
    ASSERT_EQ(backend->account_connections().size(), 1u);
    // The sandbox decodes the query back to the exact token, showing the encoding loses nothing.
    EXPECT_EQ(backend->account_connections()[0].at("token"), token);
    for (const auto& l : lines.lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
}

TEST_F(AccountListenerTest, ReconnectsWithGrowingBackOff) {
    auto e = engine({.telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
    e->_account_update_stop_event.emplace();
    // The next six upgrades are answered 503, so the listener fails and reconnects six times.
    server.refuse_next(6, 503);
    core::aio::Task listener;
    run_real([&]() -> core::aio::Awaitable<void> {
        core::aio::Executor ex = co_await boost::asio::this_coro::executor;
        listener = core::aio::Task::spawn(ex, e->_account_update_listener_loop(), "listener");
        for (int i = 1; i <= 6; ++i) {
            WAIT_UNTIL(count_lines("ACCOUNT_UPDATE listener error") >= std::size_t(i));
            // Moving 30 s after each failure covers every wait in the sequence, capped at 30 s, so
            // each retry happens.
            clock.advance(std::chrono::seconds(30));
        }
        WAIT_UNTIL(printed("ACCOUNT_UPDATE listener connected"));
        // A bad cash figure closes the connection; the wait starts again at 1 s.
        backend->push_account_text(R"({"event": "ACCOUNT_UPDATE", "account_id": "paper-bot:b 1", "new_cash": "lots"})");
        WAIT_UNTIL(count_lines("ACCOUNT_UPDATE listener error") >= 7);
        clock.advance(std::chrono::seconds(1));
        WAIT_UNTIL(count_lines("ACCOUNT_UPDATE listener connected") >= 2);
        // The backend closing the stream is a failure like any other. The
        // client may report the connection before the server has it among
        // its open ones; a drop before that would find nothing to close.
        WAIT_UNTIL(server.open_on(SandboxBackend::kAccountUpdates) == 1);
        server.drop_connections_on(SandboxBackend::kAccountUpdates);
        WAIT_UNTIL(count_lines("ACCOUNT_UPDATE listener error") >= 8);
        listener.cancel();
        co_await listener.join();
    });
    std::vector<std::string> waits;
    for (const auto& l : lines.lines())
        if (auto at = l.find("Reconnecting in "); at != std::string::npos) waits.push_back(l.substr(at + 16));
    // Doubling from 1 s, capped at 30 s, over the six refusals; then 1 s after the bad cash and 1
    // s after the drop.
    EXPECT_EQ(waits, (std::vector<std::string>{"1.0s", "2.0s", "4.0s", "8.0s", "16.0s", "30.0s", "1.0s", "1.0s"}));
    EXPECT_TRUE(printed("could not convert new_cash to float: \"lots\""));
    // No update was ever applied, so cash stays at the starting 1,000,000.
    EXPECT_DOUBLE_EQ(e->portfolio->cash(), 1'000'000.0);
    for (const auto& l : lines.lines()) EXPECT_EQ(l.find(token), std::string::npos) << l;
    // Cancelled during a back-off wait: the task ends cancelled.
    EXPECT_TRUE(listener.cancelled());
}

TEST_F(AccountListenerTest, RefusesToSendTheTokenInTheClearToARemoteHost) {
    // A plain-http URL to a host other than localhost: the listener refuses to start, ends without
    // error and opens no connection.
    config->backend_url = "http://backend.invalid:8000";
    auto e = engine({.telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
    EXPECT_EQ(run_virtual(clock, [&] { return e->_account_update_listener_loop(); }), nullptr);
    EXPECT_TRUE(printed("⚠️ ACCOUNT_UPDATE listener not started: "));
    EXPECT_EQ(server.accepted(), 0u);
}

// ---- Backend sync ------------------------------------------------------------------------

class BackendSyncTest : public StreamingTest {
protected:
    SandboxServer server{{.tick_interval = std::chrono::milliseconds(0)}};
    SandboxBackend backend{server};

    // The engine's client is a full client authenticated to the sandbox, so the executions
    // requests pass.
    std::unique_ptr<StreamEngine> synced_engine() {
        auto e = engine();
        e->_backend_client = std::make_shared<client::Velmora>(client::VelmoraOptions{
            .bot_id = "bot1", .api_token = "sandbox-token", .backend_url = server.http_url()});
        return e;
    }
    // Runs one sync pass to completion on a real loop.
    void sync(StreamEngine& e) {
        run_real([&]() -> core::aio::Awaitable<void> {
            core::aio::Awaitable<void> pass = e._sync_positions_with_backend();
            co_await std::move(pass);
        });
    }
    // UTC ISO times on the same minute, so execution order follows the seconds.
    static std::string at(int second) { return fmt::format("2024-01-15T05:00:{:02d}+00:00", second); }
};

// The first pass finds no executions, prints nothing and leaves no sync time.
TEST_F(BackendSyncTest, ReplaysExecutionsOnceInOrder) {
    auto e = synced_engine();
    sync(*e);  // nothing yet
    EXPECT_FALSE(printed("Syncing"));
    EXPECT_FALSE(e->_last_sync_time);

    // Symbol case, side case and a quantity given as text are all normalized before replay.
    backend.add_execution("bot1", Json{{"symbol", "ogdc"}, {"side", "BUY"}, {"quantity", 100}, {"price", 10.5},
                                       {"executed_at", at(1)}});
    backend.add_execution("bot1", Json{{"symbol", "OGDC"}, {"side", "sell"}, {"quantity", "40"}, {"price", 11},
                                       {"executed_at", at(2)}});
    backend.add_execution("bot1", Json{{"symbol", "HBL"}, {"side", "buy"}, {"quantity", 5}, {"price", 20.0},
                                       {"executed_at", at(3)}});
    backend.add_execution("bot1", Json{{"symbol", "HBL"}, {"side", "HOLD"}, {"quantity", 5}, {"price", 20.0},
                                       {"executed_at", at(4)}});
    sync(*e);
    EXPECT_TRUE(printed("Syncing 4 executions from backend..."));
    EXPECT_TRUE(printed("Skipping backend execution with unknown side HOLD for HBL"));
    EXPECT_TRUE(printed("Portfolio synced with backend executions."));
    // OGDC: +100 - 40 = 60. Cash: -100 × 10.5 = -1,050, +40 × 11 = +440, HBL -5 × 20 = -100. HOLD
    // is skipped.
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("OGDC"), 60.0);
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("HBL"), 5.0);
    EXPECT_DOUBLE_EQ(e->portfolio->cash(), 1'000'000.0 - 1050.0 + 440.0 - 100.0);
    ASSERT_TRUE(e->_last_sync_time);
    // The stored sync time is the latest execution's time, the skipped HOLD at 05:00:04 included.
    EXPECT_EQ(*e->_last_sync_time, DateTime::parse_iso(at(4)));

    // The next pass asks from the stored UTC time and applies nothing twice.
    lines.clear();
    sync(*e);
    EXPECT_FALSE(printed("Syncing"));
    const auto requests = server.http_requests();
    // The next request asks from one microsecond before the stored 05:00:04, so executions at that
    // instant come back again, yet none is applied twice.
    EXPECT_NE(requests.back().find("since=2024-01-15T05%3A00%3A03.999999%2B00%3A00"), std::string::npos)
        << requests.back();
    // Pages are requested 100 at a time.
    EXPECT_NE(requests.at(requests.size() - 3).find("limit=100"), std::string::npos);
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("OGDC"), 60.0);

    // Without a client: nothing, not even a line.
    lines.clear();
    // Without a client the pass returns at once and prints nothing.
    e->_backend_client = BackendClient();
    sync(*e);
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(BackendSyncTest, PagesThroughABacklogAndResumesAfterAFailure) {
    auto e = synced_engine();
    // 150 executions; the 100th and the 101st share one instant, across the
    // page boundary.
    for (int i = 1; i <= 150; ++i) {
        const int second = i <= 100 ? i / 2 : (i == 101 ? 50 : 50 + (i - 100));
        backend.add_execution("bot1", Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 1}, {"price", 10.0},
                                           {"executed_at", fmt::format("2024-01-15T05:{:02d}:{:02d}+00:00",
                                                                       second / 60, second % 60)}});
    }
    // The second page request fails once with 503, so the first pass stops after 100.
    backend.fail_executions_request(2, 503);  // the second page fails once
    sync(*e);
    EXPECT_TRUE(printed("Syncing 100 executions from backend..."));
    EXPECT_TRUE(printed("Failed to sync with backend: HTTP 503"));
    EXPECT_FALSE(printed("Portfolio synced with backend executions."));
    // The first page's 100 stay applied even though the pass failed and printed no completion
    // line.
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("OGDC"), 100.0);
    lines.clear();
    sync(*e);
    // The retry applies the remaining 50, the 101st included despite sharing the 100th's instant:
    // 150 trades, none doubled or lost.
    EXPECT_TRUE(printed("Syncing 50 executions from backend..."));
    EXPECT_TRUE(printed("Portfolio synced with backend executions."));
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("OGDC"), 150.0);
    EXPECT_EQ(e->portfolio->trade_count(), 150u);

    // A broken execution ends the pass; the ones before it stay applied and
    // are not applied again.
    backend.add_execution("bot1", Json{{"symbol", "HBL"}, {"side", "BUY"}, {"quantity", 2}, {"price", 5.0},
                                       {"executed_at", "2024-01-15T06:00:00+00:00"}});
    // This execution has no price, so every pass stops on it; the HBL buy before it is applied
    // once across both passes (2, not 4).
    backend.add_execution("bot1", Json{{"symbol", "HBL"}, {"side", "BUY"}, {"quantity", 2},
                                       {"executed_at", "2024-01-15T06:00:01+00:00"}});
    lines.clear();
    sync(*e);
    sync(*e);
    EXPECT_EQ(count_lines("Failed to sync with backend: "), 2u);
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("HBL"), 2.0);
}

TEST_F(BackendSyncTest, StateSyncAlignsCashAndEquity) {
    struct Case {
        Json state;
        double local_cash;
        double expected_cash;
        double expected_equity;
        const char* line;  ///< expected, or "" for no adjustment line
    };
    // Worked cases: a 0.005 gap is ignored; 0.02 is applied and printed rounded as +0; "1025000"
    // as text is parsed and gives +25,000; 998,500 gives -1,500 and equity equals cash when no
    // equity is sent; with no cash the local 500,000 stays.
    const Case cases[] = {
        {Json{{"cash", 1'000'000.005}, {"equity", 1'200'000}}, 1'000'000.0, 1'000'000.0, 1'200'000.0, ""},
        {Json{{"cash", 1'000'000.02}}, 1'000'000.0, 1'000'000.02, 1'000'000.02,
         "💰 Adjusted cash by +0 to match backend"},
        {Json{{"cash", "1025000"}, {"equity", 1'030'000}}, 1'000'000.0, 1'025'000.0, 1'030'000.0,
         "💰 Adjusted cash by +25,000 to match backend"},
        {Json{{"cash", 998'500.0}}, 1'000'000.0, 998'500.0, 998'500.0, "💰 Adjusted cash by -1,500 to match backend"},
        // Without a cash figure the local cash stays.
        {Json{{"equity", 900'000}, {"positions", Json::array({Json::object(), Json::object()})}}, 500'000.0, 500'000.0,
         900'000.0, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        lines.clear();
        const std::string bot = "bot" + std::to_string(++n);
        backend.set_bot_state(bot, c.state);
        config->local_mode = false;
        // The trailing slash is kept, and the final request must still read "GET
        // /bots/bot5/state".
        config->backend_url = server.http_url() + "/";
        config->api_token = "sandbox-token";
        auto e = engine({.bot_id = bot, .telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
        e->portfolio->overwrite_cash(c.local_cash);
        e->_sync_portfolio_from_backend();
        EXPECT_NEAR(e->portfolio->cash(), c.expected_cash, 1e-9) << c.state.dump();
        // Both the initial and the session-start equity take the synced figure.
        EXPECT_DOUBLE_EQ(e->_initial_equity, c.expected_equity);
        EXPECT_DOUBLE_EQ(e->_session_start_equity, c.expected_equity);
        if (*c.line) EXPECT_TRUE(printed(c.line)) << c.state.dump();
        else EXPECT_FALSE(printed("Adjusted cash")) << c.state.dump();
        EXPECT_TRUE(printed("✅ Synced from backend: Equity=Rs."));
        // A state GET must carry no x-trading-mode header.
        EXPECT_EQ(backend.last_header("/bots/" + bot + "/state", "x-trading-mode"), "");  // GETs are not posts
    }
    EXPECT_TRUE(printed(", 2 position(s)"));
    const auto requests = server.http_requests();
    EXPECT_EQ(requests.back(), "GET /bots/bot5/state");

    // Refused, local mode, no backend, a bad value.
    struct Failure {
        std::optional<std::string> url, token;
        bool local;
        std::vector<std::string> expected;
    };
    // bot1's state now has unparseable cash, used by the last failure row.
    backend.set_bot_state("bot1", Json{{"cash", "plenty"}});
    // Wrong token (401), local mode, no token, and a cash value that cannot be converted; each
    // prints its warning and keeps the 1,000,000 start.
    const Failure failures[] = {
        {server.http_url(), "wrong-token", false,
         {"⚠️ Warning: Could not fetch state from backend: HTTP 401", "Continuing with local initial cash"}},
        {server.http_url(), "sandbox-token", true, {"📁 Local mode: Skipping backend sync (using local files only)"}},
        {server.http_url(), std::nullopt, false, {"⚠️ Warning: No backend configured, skipping portfolio sync"}},
        {server.http_url(), "sandbox-token", false,
         {"⚠️ Warning: Failed to sync from backend: could not convert cash to float: \"plenty\"",
          "Continuing with local state"}},
    };
    for (const auto& f : failures) {
        lines.clear();
        config->backend_url = f.url;
        config->api_token = f.token;
        config->local_mode = f.local;
        auto e = engine({.telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
        e->_sync_portfolio_from_backend();
        for (const auto& line : f.expected) EXPECT_TRUE(printed(line)) << line;
        EXPECT_DOUBLE_EQ(e->portfolio->cash(), 1'000'000.0);
        EXPECT_FALSE(printed("wrong-token"));
    }
    // Numbers in text are decimal notation only: hexadecimal is no amount.
    for (const char* text : {"0x10", "inf", "nan"}) {
        lines.clear();
        backend.set_bot_state("bot1", Json{{"cash", text}, {"equity", text}});
        auto e = engine({.telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
        e->_sync_portfolio_from_backend();
        EXPECT_TRUE(printed(fmt::format("could not convert cash to float: \"{}\"", text))) << text;
        EXPECT_DOUBLE_EQ(e->portfolio->cash(), 1'000'000.0) << text;
    }
}

// A backend whose state is 5 MB of text that is not JSON: the warning quotes
// the start of the parser's message, escaped, and says how long it was; no
// console line carries the whole text, and the local cash stays.
TEST_F(BackendSyncTest, AStateThatIsNotJsonIsQuotedCut) {
    config->local_mode = false;
    config->backend_url = server.http_url();
    config->api_token = "sandbox-token";
    auto e = engine({.telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
    // About 5 MB of q's with a raw control byte inside a JSON string, so the body does not parse.
    server.answer_every_request(
        SandboxAnswer{200, "{\"cash\": \"q" + std::string(5'000'000, 'q') + "\x01\"}", "application/json"});
    lines.clear();
    e->_sync_portfolio_from_backend();
    // Clears the canned answer so later requests get the sandbox's normal answers.
    server.answer_every_request(std::nullopt);
    std::size_t longest = 0;
    for (const auto& line : lines.lines()) longest = std::max(longest, line.size());
    // No line may come near the full body: each must stay under twice the quoting bound.
    EXPECT_LT(longest, 2 * core::text::kQuotedChars);
    EXPECT_TRUE(printed("⚠️ Warning: Could not fetch state from backend: invalid JSON: "));
    EXPECT_TRUE(printed("qqq... (")) << (lines.lines().empty() ? "" : lines.lines().front().substr(0, 300));
    // Cut once, where the parser's text entered the message, and said so
    // with the length of that text: the warning line does not cut the
    // message again (which would count the bytes of the message instead).
    for (const auto& line : lines.lines()) {
        if (!line.starts_with("⚠️ Warning: Could not fetch state from backend: ")) continue;
        std::size_t notes = 0;
        // Counts the length notes on a warning line; there must be exactly one.
        for (auto at = line.find("bytes in all)"); at != std::string::npos; at = line.find("bytes in all)", at + 1))
            ++notes;
        EXPECT_EQ(notes, 1u) << line.substr(line.size() - 200);
        const auto open = line.rfind("... (");
        ASSERT_NE(open, std::string::npos) << line.substr(line.size() - 200);
        // The length after "... (" is the parser message's, which exceeds the 5,000,000 q's it
        // quotes.
        EXPECT_GT(std::stoull(line.substr(open + 5)), 5'000'000u) << line.substr(line.size() - 200);
    }
    EXPECT_TRUE(printed("Continuing with local initial cash"));
    EXPECT_DOUBLE_EQ(e->portfolio->cash(), 1'000'000.0);
}

// A backend that refuses the token and repeats it in its answer, the answer
// quoted cut: wherever the token falls, around the cut included, no part of
// it reaches a line, whether the engine asked for its state or for the
// executions, and whether its client sends the token or, in a bot session,
// the session's JWT alone. Nor when the backend repeats it in a value that
// a line quotes (upper-cased, as a symbol is).
TEST_F(BackendSyncTest, ATokenTheBackendEchoesShowsInNoLine) {
    const std::string token = "sandbox-token";
    config->local_mode = false;
    config->backend_url = server.http_url();
    config->api_token = token;
    auto e = engine({.bot_id = "bot2", .telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
    auto executions = synced_engine();
    // A bot session authenticates with the session's JWT; its requests are made to fail too.
    auto session = engine({.bot_id = "bot3", .telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
    session->_backend_client = std::make_shared<client::Velmora>(client::VelmoraOptions{
        .bot_id = "bot1", .api_token = token, .user_id = "default", .backend_url = server.http_url(),
        .use_jwt_auth = true});
    lines.clear();
    // Offsets 980 to 1010 (31 in all) move the token across the point where quoted answers are
    // cut.
    for (std::size_t at = 980; at <= 1010; ++at) {
        const std::string echo = std::string(at, 'x') + token + std::string(30, 'y');
        server.answer_every_request(SandboxAnswer{401, echo, "text/plain"});
        e->_sync_portfolio_from_backend();
        sync(*executions);
        // A 401 would send the session to log in again: its request fails.
        server.answer_every_request(SandboxAnswer{500, echo, "text/plain"});
        sync(*session);
    }
    // A backend that answers 200 and echoes it in a value of its answer: the
    // state is no mapping; an execution's side is none the engine knows, its
    // symbol holds a control character, is too long or is shown beside an
    // unknown side, and the last execution's quantity is no number. Each
    // line quotes the value, cut at the same bound (a symbol too long at 32
    // characters).
    std::vector<std::size_t> offsets;
    // Offsets 0 to 32 and 950 to 1010, 94 in all; each runs one state sync and one executions
    // sync.
    for (std::size_t at = 0; at <= 32; ++at) offsets.push_back(at);
    for (std::size_t at = 950; at <= 1010; ++at) offsets.push_back(at);
    for (const std::size_t at : offsets) {
        const std::string echo = std::string(at, 'x') + token;
        const std::string id = std::to_string(at);
        const auto execution = [&](const std::string& kind, const std::string& symbol, const std::string& side,
                                   const core::Json& quantity) {
            return core::Json{{"id", kind + id}, {"symbol", symbol}, {"side", side}, {"price", 1}, {"quantity", quantity}};
        };
        // The side execution has an unknown side; the control execution's symbol ends in a control
        // byte; the symbol execution has a symbol that may be too long, with side HOLD; the
        // quantity execution's quantity is no number.
        const core::Json answer = core::Json::array({execution("side", "OGDC", echo, 1),
                                                     execution("control", echo + "\x01", "BUY", 1),
                                                     execution("symbol", echo, "HOLD", 1),
                                                     execution("quantity", "OGDC", "BUY", echo + std::string(30, 'y'))});
        server.answer_every_request(SandboxAnswer{200, answer.dump(), "application/json"});
        e->_sync_portfolio_from_backend();
        sync(*executions);
    }
    server.answer_every_request(std::nullopt);
    // 31 each, one per offset of the first loop.
    EXPECT_EQ(count_lines("Could not fetch state from backend: HTTP 401"), 31u);
    EXPECT_EQ(count_lines("Failed to sync with backend: HTTP 401"), 31u);
    EXPECT_EQ(count_lines("Failed to sync with backend: HTTP 500"), 31u);
    EXPECT_EQ(count_lines("bot state must be a JSON object, got"), offsets.size());
    // The symbol is at + 13 characters long, so it fits in 32 only for offsets 0 to 19: those 20
    // give the HOLD line, and the rest give "longer than 32 characters".
    EXPECT_EQ(count_lines("Skipping backend execution with unknown side HOLD for "), 20u);
    EXPECT_EQ(count_lines("Skipping backend execution with unknown side "), 20u + offsets.size());
    EXPECT_EQ(count_lines("holds control or format characters"), offsets.size());
    EXPECT_EQ(count_lines("is longer than 32 characters"), offsets.size() - 20);
    EXPECT_EQ(count_lines("could not convert quantity to float"), offsets.size());
    const std::string upper = core::text::upper(token);
    std::vector<std::string> leaks;
    for (const auto& line : lines.lines())
        for (std::size_t i = 0; i + 4 <= token.size(); ++i)
            if (line.find(token.substr(i, 4)) != std::string::npos || line.find(upper.substr(i, 4)) != std::string::npos) {
                leaks.push_back(line.substr(line.size() - std::min<std::size_t>(line.size(), 120)));
                break;
            }
    // The failure message, with its front() and back(), is only built when the expectation fails,
    // that is when leaks is non-empty.
    EXPECT_TRUE(leaks.empty()) << leaks.size() << " lines show a part of the token, as ..." << leaks.front()
                               << "\n and ..." << leaks.back();
}

// A token with characters a URL escapes, echoed as a URL or a form would
// carry it (every escape upper- or lower-case, or only some characters
// escaped), in an error page and in a value of an answer: no line shows it.
TEST_F(BackendSyncTest, ATokenTheBackendEchoesPercentEncodedShowsInNoLine) {
    const std::string token = "sk/Live+AbCdEf=Gh&Ij";
    config->local_mode = false;
    config->backend_url = server.http_url();
    config->api_token = token;
    auto e = engine({.bot_id = "bot2", .telemetry = std::make_shared<trader_core::execution::NullTelemetry>()});
    // Letters and digits stay as they are, as do characters in keep; any other byte becomes % and
    // two hex digits taken from digits, high nibble first: '/' (0x2F) becomes %2F or %2f.
    const auto encoded = [&](const char* digits, std::string_view keep) {
        std::string out;
        for (const char c : token) {
            if (std::isalnum(static_cast<unsigned char>(c)) || keep.find(c) != std::string_view::npos) {
                out += c;
            } else {
                out += '%';
                out += digits[static_cast<unsigned char>(c) >> 4];
                out += digits[c & 0xF];
            }
        }
        return out;
    };
    // Three echoed forms: every escape in upper case, every escape in lower case, and '/' left
    // raw.
    const std::string forms[] = {encoded("0123456789ABCDEF", ""), encoded("0123456789abcdef", ""),
                                 encoded("0123456789ABCDEF", "/")};
    lines.clear();
    for (const std::string& form : forms) {
        // The token is echoed in a 401 error page and then as a JSON string that is not a state
        // object; both produce quoted lines.
        server.answer_every_request(SandboxAnswer{401, "token " + form + " refused", "text/plain"});
        e->_sync_portfolio_from_backend();
        server.answer_every_request(SandboxAnswer{200, core::Json("state of " + form).dump(), "application/json"});
        e->_sync_portfolio_from_backend();
    }
    server.answer_every_request(std::nullopt);
    EXPECT_EQ(count_lines("Could not fetch state from backend: HTTP 401"), 3u);
    EXPECT_EQ(count_lines("bot state must be a JSON object, got"), 3u);
    for (const auto& line : lines.lines()) {
        // Eight characters from index 2 span the first escape and "Live"; for the first form that
        // is "%2FLive%". No line may contain them, nor "Live" alone.
        for (const std::string& form : forms) EXPECT_EQ(line.find(form.substr(2, 8)), std::string::npos) << line;
        EXPECT_EQ(line.find("Live"), std::string::npos) << line;
    }
}

// ---- End to end: WebSocket mode against the sandbox ----------------------------------------

TEST_F(StreamingTest, WebSocketRunTradesRevaluesAndFollowsTheAccount) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    // The run starts at 10:14+05:00, so each 15-minute advance crosses a bar boundary.
    clock.set(DateTime::parse_iso("2024-01-15T10:14:00+05:00"));
    config->local_mode = false;
    config->backend_url = server.http_url();
    config->api_token = "sandbox-token";
    config->account_id = "paper-bot:b1";
    config->revaluation_interval = 30;
    // A real stream provider reading the sandbox's market socket.
    auto provider = std::make_shared<data::WebSocketStreamProvider>(data::StreamProviderOptions{
        .symbols = {"OGDC", "HBL"}, .tickwire = {.ws_url = server.ws_url("/ws/market") + "?symbols=OGDC,HBL"}});
    auto strategy = std::make_shared<OrderingStrategy>(std::vector<std::string>{"OGDC", "HBL"});
    // Buys one share of the symbol of each closed bar, so three bars over two symbols give 3
    // shares of each.
    strategy->on_bar = [](OrderingStrategy& s) { s.buy(s.seen.back().begin()->first, 1); };
    // The caller's own chain: the engine values the account itself.
    auto chain = std::make_shared<CompositeTelemetry>(
        std::vector<std::shared_ptr<TelemetrySink>>{std::make_shared<CallbackTelemetry>(push())});
    // The whole engine, nothing scripted.
    auto e = std::make_unique<TradingEngine>(
        std::vector<std::string>{"OGDC", "HBL"}, strategy,
        EngineOptions{.data_service = provider, .config = config, .bot_id = "bot1", .telemetry = chain,
                      .trading_mode = data::TradingMode::LIVE});
    std::exception_ptr error;
    std::size_t snapshots_before_ticks = 0;
    run_real([&]() -> core::aio::Awaitable<void> {
        core::aio::Executor ex = co_await boost::asio::this_coro::executor;
        core::aio::Task main = core::aio::Task::spawn(ex, e->run_forever(), "engine");
        WAIT_UNTIL(printed("Waiting for ticks and bar close events"));
        WAIT_UNTIL(printed("ACCOUNT_UPDATE listener connected"));
        EXPECT_TRUE(server.wait_open_on("/ws/market", 1));
        snapshots_before_ticks = e->portfolio->snapshot_count();
        for (int bar = 1; bar <= 3; ++bar) {
            const std::size_t snapshots = e->portfolio->snapshot_count();
            server.push_round();
            // Each of the round's two ticks revalues the account.
            WAIT_UNTIL(e->portfolio->snapshot_count() >= snapshots + 2);
            // The bar timer closes both symbols' open bars, giving two bar-closed lines per round.
            clock.advance(std::chrono::minutes(15));  // the bar timer closes the open bars
            WAIT_UNTIL(count_lines("📊 Bar closed: ") >= std::size_t(2 * bar));
            WAIT_UNTIL(pushed_count() >= std::size_t(bar));
        }
        backend.push_account_update("paper-bot:b1", 2'000'000.0);
        WAIT_UNTIL(printed("💰 ACCOUNT_UPDATE received | new_cash=2,000,000"));
        e->stop();
        // After stop, moving the clock 1 s wakes loops sleeping on it, so run_forever can return.
        clock.advance(std::chrono::seconds(1));
        co_await main.join();
        error = main.error();
    });
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(printed("⚡ Started real-time portfolio revaluation (interval: 30s)"));
    EXPECT_TRUE(printed("⏹️ Stopped real-time revaluation"));
    EXPECT_TRUE(printed("⏹️ Stopped ACCOUNT_UPDATE listener"));
    EXPECT_EQ(count_lines("No bar history available yet (first bar)"), 0u);
    // One buy per symbol and bar, filled through the engine's order path.
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("OGDC"), 3.0);
    EXPECT_DOUBLE_EQ(e->portfolio->position_qty("HBL"), 3.0);
    // Heartbeats revalued between bars.
    EXPECT_GE(e->portfolio->snapshot_count(), snapshots_before_ticks + 6);
    EXPECT_TRUE(printed("📊 Bar closed: OGDC @ 2024-01-15 05:30:00 UTC"));
    EXPECT_GE(pushed_count(), 3u);
    bool revaluation_seen = false;
    for (const auto& p : pushed) revaluation_seen = revaluation_seen || p.value("type", "") == "revaluation";
    EXPECT_TRUE(revaluation_seen);
    const auto saved = e->account_manager->load_account();
    ASSERT_TRUE(saved);
    // The applied account update was saved, so the stored cash matches the portfolio's.
    EXPECT_DOUBLE_EQ(saved->cash, e->portfolio->cash());
}

// A streaming run with the engine's own telemetry chain against the sandbox:
// the in-process push hears the engine's state as it changes and every bar
// close's fills, and the session's files hold the run's equity points and
// trades, so the session loader lists it as a past session.
TEST_F(StreamingTest, AWebSocketRunRecordsItsSessionAndTellsItsStateAndFills) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    clock.set(DateTime::parse_iso("2024-01-15T10:14:00+05:00"));
    // An interval of 0 is used for this run's configuration.
    config->revaluation_interval = 0;
    auto provider = std::make_shared<data::WebSocketStreamProvider>(data::StreamProviderOptions{
        .symbols = {"OGDC", "HBL"}, .tickwire = {.ws_url = server.ws_url("/ws/market")}});
    auto strategy = std::make_shared<OrderingStrategy>(std::vector<std::string>{"OGDC", "HBL"});
    strategy->on_bar = [](OrderingStrategy& s) { s.buy(s.seen.back().begin()->first, 10); };
    auto e = std::make_unique<TradingEngine>(
        std::vector<std::string>{"OGDC", "HBL"}, strategy,
        EngineOptions{.data_service = provider, .config = config, .bot_id = "bot1", .in_process_push = push()});
    std::exception_ptr error;
    run_real([&]() -> core::aio::Awaitable<void> {
        core::aio::Executor ex = co_await boost::asio::this_coro::executor;
        core::aio::Task main = core::aio::Task::spawn(ex, e->run_forever(), "engine");
        WAIT_UNTIL(printed("Waiting for ticks and bar close events"));
        EXPECT_TRUE(server.wait_open_on("/ws/market", 1));
        for (int bar = 1; bar <= 2; ++bar) {
            const std::size_t snapshots = e->portfolio->snapshot_count();
            server.push_round();
            WAIT_UNTIL(e->portfolio->snapshot_count() >= snapshots + 2);
            clock.advance(std::chrono::minutes(15));
            WAIT_UNTIL(count_lines("📊 Bar closed: ") >= std::size_t(2 * bar));
        }
        e->stop();
        clock.advance(std::chrono::seconds(1));
        co_await main.join();
        error = main.error();
    });
    EXPECT_EQ(error, nullptr);

    std::vector<std::string> states;
    std::vector<Json> fills;
    for (const auto& p : pushed) {
        // Status payloads give the engine's states in order; payloads with trades give the fills
        // of each bar close.
        if (p.value("type", "") == "status") states.push_back(p.at("status").get<std::string>());
        if (p.contains("trades"))
            for (const auto& t : p.at("trades")) fills.push_back(t);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"running", "stopped"}));
    // Two bars over two symbols give 4 buys of 10, each told once.
    ASSERT_EQ(fills.size(), 4u);  // one buy per symbol and bar, each told once
    for (const auto& t : fills) {
        EXPECT_EQ(t.at("side"), "BUY");
        EXPECT_EQ(t.at("quantity"), 10.0);
    }

    // The session files of the run, read back as the dashboard reads them.
    const dashboard::SessionHistview reader("bot1", "logs");
    const std::vector<Json> sessions = reader.load_all_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // One equity point per bar close: 2 bars over 2 symbols give 4.
    EXPECT_EQ(sessions[0].at("equity_history").size(), 4u);  // a point per bar close
    EXPECT_EQ(sessions[0].at("trades").size(), 4u);
    // With no trading mode given, the session is recorded as paper-live.
    EXPECT_EQ(sessions[0].at("session_info").at("mode"), "paper-live");
    EXPECT_GT(sessions[0].at("snapshot").at("equity").get<double>(), 0.0);
    EXPECT_EQ(sessions[0].at("snapshot").at("positions").size(), 2u);
}

}  // namespace
}  // namespace velmora::testing
