/*
 * Tests for Trader: how it is built, how it checks symbols, ids and cycle length, how it resolves
 * each kind of strategy, how it hashes user ids, how it forwards to a live engine, how settings
 * are read from the environment, and how backtests run from a CSV file or from a loopback backend.
 * ScopedSettings sets variables and reloads settings on entry and exit, so each case sees only its
 * own values. Hooked counts its start and end hooks and can throw on demand, which shows which
 * hook failures the trader swallows. The backtest fixture writes a three-bar CSV, and FakeBackend
 * answers token checks and history requests so tests can count the calls a run makes.
 */
#include "velmora/trader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/auth.hpp"
#include "velmora/config.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/trader_core/backtest/engine.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"
#include "velmora/utils/exceptions.hpp"

namespace {

namespace core = velmora::core;
namespace strategies = velmora::trader_core::strategies;
using core::Json;
using velmora::BacktestRunOptions;
using velmora::Trader;
using velmora::testing::CannedResponse;
using velmora::testing::HttpTestServer;
using velmora::testing::SeenRequest;

// Sets environment variables for a test and rereads the settings on both
// ends, so no test sees another's backend URL or bar interval.
class ScopedSettings {
public:
    // Every guard is created before the reload, so the settings read back reflect all the listed
    // variables at once.
    ScopedSettings(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) guards_.push_back(std::make_unique<core::env::ScopedEnv>(name, value));
        velmora::config::reload_settings();
    }
    ~ScopedSettings() {
        // The guards are cleared before the second reload, so settings are reread from the
        // restored environment. In the other order, this test's values would stay cached for the
        // next test.
        guards_.clear();
        velmora::config::reload_settings();
    }

private:
    std::vector<std::unique_ptr<core::env::ScopedEnv>> guards_;
};

// A user strategy that counts its hooks.
class Hooked : public velmora::Strategy {
public:
    // Symbols default to empty. The hand-built class in the strategy test passes the trader's
    // symbols through here.
    explicit Hooked(std::vector<std::string> symbols = {}) : Strategy(std::move(symbols)) {}
    std::string class_name() const override { return "Hooked"; }
    // The count goes up before any throw, so a test can see the hook ran even when it failed.
    void on_start() override {
        ++starts;
        if (throw_on_start) throw std::runtime_error("start failed");
        if (interrupt_on_start) throw core::Interrupted{};
    }
    void on_end() override {
        ++ends;
        if (throw_on_end) throw std::runtime_error("end failed");
    }
    int starts = 0;
    int ends = 0;
    bool throw_on_start = false;
    bool interrupt_on_start = false;
    bool throw_on_end = false;
};

// Derives from the built-in StrategyObject but not from velmora::Strategy, so the trader rejects
// it and names it by its class_name.
class Neither : public strategies::StrategyObject {
public:
    std::string class_name() const override { return "Neither"; }
};

// Only std::exception is caught; other thrown types pass through. "(no error)" makes an
// expected-message check fail visibly when the call succeeds.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// ---------------------------------------------------------------- construction

TEST(Trader, KeepsSymbolsAndRecordsSettingsInOrder) {
    // Symbols are upper-cased, but their order and the duplicate are kept: "ogdc", "Hbl", "ogdc"
    // become OGDC, HBL, OGDC.
    Trader trader("sma_momentum", {"ogdc", "Hbl", "ogdc"},
                  {.initial_cash = 250'000.0, .bot_id = "bot-1", .extra = {{"warm_start", true}, {"note", "x"}}});
    EXPECT_EQ(trader.symbols(), (std::vector<std::string>{"OGDC", "HBL", "OGDC"}));
    EXPECT_EQ(trader.bot_id(), "bot-1");
    // The config holds cycle_minutes, initial_cash and position_notional first, then the extras in
    // the order given. bot_id is kept apart and does not appear in it.
    EXPECT_EQ(trader.config().dump(),
              R"({"cycle_minutes":15,"initial_cash":250000.0,"position_notional":100000.0,"warm_start":true,"note":"x"})");
    // With no initial_cash given, the key is still present and holds null.
    EXPECT_EQ(Trader("sma_momentum", {}).config()["initial_cash"], nullptr);

    // A bot_id inside extra clashes with the named bot_id field and is refused.
    EXPECT_EQ(message_of([] { Trader("sma_momentum", {"A"}, {.extra = {{"bot_id", "x"}}}); }),
              "Trader() got multiple values for keyword argument 'bot_id'");
    // extra must be a JSON object; an array is a TypeError.
    EXPECT_THROW(Trader("sma_momentum", {"A"}, {.extra = Json::array()}), core::TypeError);
}

// The run's names come in here (and through connect()): one that is no name
// is refused, shown escaped and cut, before the strategy is even loaded.
TEST(Trader, SymbolsAndIdsThatAreNoNamesAreRefusedAtTheEntry) {
    // 33 bytes is one over the limit. The message shows the first 32 characters and the full byte
    // count.
    const std::string long_symbol(33, 'X');
    const struct {
        std::function<void()> make;
        std::string message;
    } cases[] = {
        {[] { Trader("sma_momentum", {"OGDC", "hbl\u200b"}); },
         "symbol 'HBL\\u200b' holds control or format characters"},
        {[&] { Trader("sma_momentum", {long_symbol}); },
         "symbol '" + std::string(32, 'X') + "... (33 bytes in all)' is longer than 32 characters"},
        {[] { Trader("sma_momentum", {"OGDC"}, {.bot_id = "bot\x1b[2J"}); },
         "bot id 'bot\\x1b[2J' holds control or format characters"},
        {[] { (void)Trader::connect({.user_id = "u1\ufeff", .bot_id = "b1", .bot_api_key = "k"}); },
         "user id 'u1\\ufeff' holds control or format characters"},
        {[] { (void)Trader::connect({.user_id = "u1", .bot_id = "b1", .bot_api_key = "k", .symbols = {"a\u2028"}}); },
         "symbol 'A\\u2028' holds control or format characters"},
    };
    // Messages are compared exactly: the escaping of the offending character and the upper-casing
    // of symbols are both part of the expected text.
    for (const auto& c : cases) EXPECT_EQ(message_of(c.make), c.message);
    // Exactly 32 characters is accepted, so the limit is inclusive. A 128-character bot id also
    // passes.
    EXPECT_EQ(Trader("sma_momentum", {std::string(32, 'x')}, {.bot_id = std::string(128, 'b')}).symbols(),
              std::vector<std::string>{std::string(32, 'X')});
}

// With the default 15-minute bar interval, 15 passes and 14 fails. The fast-cycle flag accepts
// "TRUE" and "yes" but not " 1" (leading space) or "0". An alignment of 5 lets a 5-minute cycle
// through, while 30 refuses 15. Zero and negative cycles fail even when fast cycles are allowed.
TEST(Trader, CycleLengthAgainstTheBarInterval) {
    struct Case {
        std::optional<std::string> allow;
        std::optional<std::string> alignment;
        std::int64_t cycle;
        bool refused;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, 15, false}, {std::nullopt, std::nullopt, 14, true},
        {"TRUE", std::nullopt, 1, false},        {"yes", std::nullopt, 5, false},
        {" 1", std::nullopt, 5, true},           {"0", std::nullopt, 5, true},
        {std::nullopt, "5", 5, false},           {std::nullopt, "30", 15, true},
        // Short cycles allowed, yet a cycle still needs a length.
        {"1", std::nullopt, 0, true},            {"yes", std::nullopt, -15, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycle);
        // Both variables are set in every case; nullopt entries keep a value from an earlier case
        // from leaking in.
        ScopedSettings env{{"VELMORA_ALLOW_FAST_CYCLE", c.allow}, {"VELMORA_ALIGNMENT_MINUTES", c.alignment}};
        if (c.refused) {
            EXPECT_THROW(Trader::validate_cycle_minutes(c.cycle), core::ValueError);
        } else {
            EXPECT_NO_THROW(Trader::validate_cycle_minutes(c.cycle));
        }
    }
    ScopedSettings env{{"VELMORA_ALLOW_FAST_CYCLE", std::nullopt}, {"VELMORA_ALIGNMENT_MINUTES", std::nullopt}};
    // Refused before the strategy is looked at: the unknown name never matters.
    EXPECT_EQ(message_of([] { Trader("no_such_strategy", {"A"}, {.cycle_minutes = 5}); }),
              "cycle_minutes=5 is shorter than the PSX bar interval (15m). Set VELMORA_ALLOW_FAST_CYCLE=1 if you "
              "really need sub-interval testing.");
    ScopedSettings fast{{"VELMORA_ALLOW_FAST_CYCLE", "1"}, {"VELMORA_ALIGNMENT_MINUTES", std::nullopt}};
    // This second ScopedSettings sits on top of the first, so fast cycles are now allowed; a zero
    // cycle still fails, with the minimum-length message.
    EXPECT_EQ(message_of([] { Trader::validate_cycle_minutes(0); }), "cycle_minutes must be at least 1, got 0");
}

TEST(Trader, ResolvesEveryKindOfStrategy) {
    // A built-in object reaches the engines as it is.
    auto builtin = std::make_shared<strategies::SMAMomentumStrategy>();
    // A built-in object is used directly: there is no adapter and no user instance.
    Trader direct(builtin, {"A"});
    EXPECT_EQ(direct.strategy(), builtin);
    EXPECT_EQ(direct.adapter(), nullptr);
    EXPECT_EQ(direct.strategy_instance(), nullptr);

    // A registered name goes through the loader.
    EXPECT_EQ(Trader("SMA_Momentum", {"A"}).strategy()->class_name(), "SMAMomentumStrategy");

    // A user object: start hook once, wrapped in an adapter.
    auto user = std::make_shared<Hooked>();
    // Building the trader wraps the user object in an adapter. starts == 1 shows on_start runs
    // once, inside the constructor.
    Trader wrapped(user, {"A"});
    EXPECT_EQ(wrapped.strategy_instance(), user);
    ASSERT_NE(wrapped.adapter(), nullptr);
    EXPECT_EQ(wrapped.adapter()->strategy(), user);
    // For a user object, strategy() returns the adapter, so engines only ever see the adapter.
    EXPECT_EQ(wrapped.strategy(), wrapped.adapter());
    EXPECT_EQ(user->starts, 1);

    // A user class is built with the trader's upper-cased symbols.
    strategies::StrategyClass cls;
    cls.name = "Hooked";
    cls.derives_strategy = true;
    cls.factory = [](const core::Kwargs&, std::vector<std::string> symbols) {
        return std::make_shared<Hooked>(std::move(symbols));
    };
    Trader built(cls, {"ogdc"});
    // The factory gets symbols that are already upper-cased: "ogdc" arrives as OGDC.
    EXPECT_EQ(built.strategy_instance()->symbols(), (std::vector<std::string>{"OGDC"}));

    struct Bad {
        velmora::planfinder::StrategySpec spec;
        std::string message;
    };
    // A built-in class object is reported as "type", a plain integer as "int", and an unrelated
    // object by its class_name. An unknown name lists every registered built-in.
    const std::vector<Bad> bad{
        {strategies::sma_momentum_class(), "Invalid strategy type: type"},
        {velmora::planfinder::StrategySpec(42), "Invalid strategy type: int"},
        {std::make_shared<Neither>(), "Invalid strategy type: Neither"},
        {"no_such_strategy", "Strategy 'no_such_strategy' not found. Available built-in strategies: ['sma_momentum', "
                             "'dual_sma_momentum', 'rsi_momentum', 'macd_crossover', 'bollinger_bandfade', "
                             "'vwap_reversion']"},
    };
    for (const Bad& b : bad) EXPECT_EQ(message_of([&] { Trader(b.spec, {"A"}); }), b.message);
}

// A std::exception from on_start is swallowed after the hook has run, while core::Interrupted is
// let out of the constructor.
TEST(Trader, StartHookErrorsAreIgnoredButInterruptsPass) {
    auto failing = std::make_shared<Hooked>();
    failing->throw_on_start = true;
    EXPECT_NO_THROW(Trader(failing, {"A"}));
    EXPECT_EQ(failing->starts, 1);

    auto interrupted = std::make_shared<Hooked>();
    interrupted->interrupt_on_start = true;
    EXPECT_THROW(Trader(interrupted, {"A"}), core::Interrupted);
}

// The expected values are fixed 16-character hex strings. The second call changes both the salt
// and the bot id, so its value differs from the first.
TEST(Trader, UserIdIsSaltedSha1OfBotAndToken) {
    ScopedSettings env{{"VELMORA_ACCOUNT_SALT", std::nullopt}};
    EXPECT_EQ(Trader("sma_momentum", {"A"}).compute_user_id("tok-123"), "b177ab792cc90a1c");
    // A raw ScopedEnv with no settings reload. It lives until the end of the test and is destroyed
    // before the outer ScopedSettings.
    core::env::ScopedEnv salt("VELMORA_ACCOUNT_SALT", "pepper");
    EXPECT_EQ(Trader("sma_momentum", {"A"}, {.bot_id = "bot-7"}).compute_user_id("tok-123"), "ad8c4e0b0b7eb6f5");
}

TEST(Trader, StopAndMetricsReachTheLiveEngine) {
    class FakeEngine : public velmora::LiveEngineHandle {
    public:
        void stop() override { ++stops; }
        const std::vector<Json>& metrics_history() const override { return history; }
        int stops = 0;
        std::vector<Json> history;
    };
    Trader trader("sma_momentum", {"A"});
    // With no engine attached, stop() does nothing and get_metrics() returns null.
    EXPECT_NO_THROW(trader.stop());
    EXPECT_EQ(trader.get_metrics(), nullptr);

    auto engine = std::make_shared<FakeEngine>();
    trader.attach_engine(engine);
    // An attached engine with an empty history still gives null.
    EXPECT_EQ(trader.get_metrics(), nullptr);
    engine->history = {Json{{"cycle", 1}}, Json{{"cycle", 2}}};
    // get_metrics() points at the last history entry itself, not at a copy.
    EXPECT_EQ(trader.get_metrics(), &engine->history.back());
    trader.stop();
    EXPECT_EQ(engine->stops, 1);
}

TEST(Settings, FromEnvironmentWithSafeBackendUrls) {
    {
        // backend_url loses its trailing slashes ("api//" becomes "api"). With true, the WebSocket
        // base comes from that URL with https turned into wss. With false, it is the live URL
        // without its trailing slash.
        ScopedSettings env{{"VELMORA_BACKEND_URL", "https://backend.invalid/api//"},
                           {"VELMORA_BACKEND_WS_URL", std::nullopt},
                           {"VELMORA_BACKEND_LIVE_WS_URL", "wss://live.invalid/"}};
        const auto& s = velmora::config::settings();
        EXPECT_EQ(s.backend_url, "https://backend.invalid/api");
        EXPECT_EQ(s.resolve_backend_ws_base(true), "wss://backend.invalid/api");
        EXPECT_EQ(s.resolve_backend_ws_base(false), "wss://live.invalid");
        // The defaults: Asia/Karachi time, 15-minute alignment, and a 360-minute session.
        EXPECT_EQ(s.timezone, "Asia/Karachi");
        EXPECT_EQ(s.alignment_minutes, 15);
        EXPECT_EQ(s.market_hours.session_minutes(), 360);
    }
    // Each case sets one bad variable on its own: a zero alignment, "9.30" in place of a colon
    // time, an unknown zone, and a close of 08:00.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"VELMORA_ALIGNMENT_MINUTES", "0"}, {"VELMORA_MARKET_OPEN", "9.30"},
             {"VELMORA_TIMEZONE", "Mars/Olympus"}, {"VELMORA_MARKET_CLOSE", "08:00"}}) {
        SCOPED_TRACE(name);
        ScopedSettings env{{name, value}};
        EXPECT_THROW(velmora::config::settings(), core::ValueError);
    }

    struct Url {
        std::string url;
        bool insecure_allowed;
        bool accepted;
    };
    for (const Url& u : {Url{"https://backend.invalid", false, true}, Url{"http://127.0.0.1:8000", false, true},
                         Url{"http://localhost/x", false, true}, Url{"http://[::1]:9/", false, true},
                         Url{"http://backend.invalid", false, false}, Url{"http://127.0.0.1.evil.invalid", false, false},
                         Url{"http://backend.invalid", true, true}, Url{"ftp://backend.invalid", true, false}}) {
        SCOPED_TRACE(u.url);
        ScopedSettings env{{"VELMORA_ALLOW_INSECURE_BACKEND", u.insecure_allowed ? "1" : "0"}};
        if (u.accepted) {
            EXPECT_NO_THROW(velmora::config::require_safe_backend_url(u.url));
        } else {
            EXPECT_THROW(velmora::config::require_safe_backend_url(u.url), core::ValueError);
        }
    }
}

// ----------------------------------------------------------------- backtests

constexpr const char* kBars =
    "timestamp,symbol,open,high,low,close,volume\n"
    "2024-01-02T10:00:00+05:00,OGDC,100,101,99,100,500\n"
    "2024-01-03T10:00:00+05:00,OGDC,101,102,100,101,500\n"
    "2024-01-04T10:00:00+05:00,OGDC,102,103,101,102,500\n";

// Each test gets a fresh folder holding bars.csv: three daily OGDC bars from 2 to 4 January.
class TraderBacktest : public ::testing::Test {
protected:
    velmora::testing::TempDir dir;
    std::filesystem::path csv = dir.path() / "bars.csv";
    // The temporary ofstream is flushed and closed at the end of the statement, before the test
    // body runs.
    void SetUp() override { std::ofstream(csv) << kBars; }
};

TEST_F(TraderBacktest, CsvRunWiresTheAdapterAndCallsTheEndHook) {
    auto user = std::make_shared<Hooked>();
    Trader trader(user, {"ogdc"}, {.bot_id = "csv-bot"});
    const auto result = trader.run_backtest({.csv_path = csv});

    const auto engine = trader.backtest_engine();
    ASSERT_NE(engine, nullptr);
    // After a run, the adapter is wired to the new engine and to that engine's portfolio handle.
    EXPECT_EQ(trader.adapter()->engine(), engine.get());
    EXPECT_EQ(trader.adapter()->portfolio_service(), engine->portfolio_handle());
    EXPECT_EQ(engine->bot_id(), "csv-bot");
    EXPECT_EQ(result.summary["bars"], 3);
    EXPECT_EQ(user->starts, 1);
    EXPECT_EQ(user->ends, 1);

    // A second backtest replaces the engine; the start hook is not called again.
    trader.run_backtest({.csv_path = csv});
    // A second run builds a new engine and rewires the adapter to it. on_start is not repeated,
    // while on_end runs once per finished run.
    EXPECT_NE(trader.backtest_engine(), engine);
    EXPECT_EQ(trader.adapter()->engine(), trader.backtest_engine().get());
    EXPECT_EQ(user->starts, 1);
    EXPECT_EQ(user->ends, 2);
}

TEST_F(TraderBacktest, DatesHandedToTheRun) {
    struct Case {
        std::optional<std::string> start;
        std::optional<std::string> end;
        Json expected_start;
        Json expected_end;
        int bars;
    };
    // With no dates, both summary dates are null and all 3 bars run. A start alone also sets end
    // to that day (1 bar), and an empty end counts as missing. A start and end give 2 bars. An end
    // without a start is dropped. An empty start is kept as "", but the end is still dropped.
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, nullptr, nullptr, 3},
        {"2024-01-03", std::nullopt, "2024-01-03", "2024-01-03", 1},
        {"2024-01-03", "", "2024-01-03", "2024-01-03", 1},
        {"2024-01-03", "2024-01-04", "2024-01-03", "2024-01-04", 2},
        {std::nullopt, "2024-01-03", nullptr, nullptr, 3},
        {"", "2024-01-03", "", nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.value_or("none") + " / " + c.end.value_or("none"));
        // A fresh trader each case, so no engine carries over between cases.
        Trader trader("sma_momentum", {"OGDC"});
        const auto r = trader.run_backtest({.start = c.start, .end = c.end, .csv_path = csv});
        EXPECT_EQ(r.summary["start"], c.expected_start);
        EXPECT_EQ(r.summary["end"], c.expected_end);
        EXPECT_EQ(r.summary["bars"], c.bars);
    }
}

TEST_F(TraderBacktest, ConfigurationEntries) {
    struct Case {
        const char* name;
        std::optional<double> trader_cash;
        BacktestRunOptions options;
        Json expected;
    };
    const std::string path = csv.string();
    // The given config starts with the trader's position_notional, then the extras in their order,
    // then the CSV entries. initial_cash is left out when the trader's cash is unset or 0.0. An
    // empty column mapping is omitted. The trader's 2e6 replaces the extra's 5e5 in the extra's
    // slot, while the extra's notional of 1e4 replaces the trader's value in the first slot.
    const std::vector<Case> cases{
        {"defaults", std::nullopt, {.csv_path = csv},
         {{"position_notional", 100000.0}, {"csv_path", path}, {"csv_delimiter", ","}, {"csv_encoding", "utf-8"}}},
        {"zero cash stays out; extras in order",
         0.0,
         {.csv_path = csv, .csv_column_mapping = Json::object(), .extra = {{"min_lot", 10}, {"initial_cash", 5e5}}},
         {{"position_notional", 100000.0},
          {"min_lot", 10},
          {"initial_cash", 5e5},
          {"csv_path", path},
          {"csv_delimiter", ","},
          {"csv_encoding", "utf-8"}}},
        {"trader cash replaces an extra; extra notional replaces the trader's",
         2e6,
         {.csv_path = csv,
          .csv_column_mapping = Json{{"timestamp", "timestamp"}, {"close", "close"}},
          .csv_encoding = "latin-1",
          .extra = {{"initial_cash", 5e5}, {"position_notional", 1e4}}},
         {{"position_notional", 1e4},
          {"initial_cash", 2e6},
          {"csv_path", path},
          {"csv_column_mapping", {{"timestamp", "timestamp"}, {"close", "close"}}},
          {"csv_delimiter", ","},
          {"csv_encoding", "latin-1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trader trader("sma_momentum", {"OGDC"}, {.initial_cash = c.trader_cash});
        trader.run_backtest(c.options);
        // given is compared as JSON here, key order included, since the expected objects are
        // spelled out in order.
        EXPECT_EQ(trader.backtest_engine()->config().given, c.expected);
    }
}

TEST_F(TraderBacktest, FailuresLeaveTheRightEngine) {
    auto user = std::make_shared<Hooked>();
    Trader trader(user, {"OGDC"});

    // No file: nothing is built and no token is checked (no backend is up).
    EXPECT_EQ(message_of([&] { trader.run_backtest({.csv_path = "data.csv"}); }), "CSV file not found: data.csv");
    EXPECT_EQ(trader.backtest_engine(), nullptr);

    // A configuration the engine refuses: still no engine.
    EXPECT_THROW(trader.run_backtest({.csv_path = csv, .extra = {{"min_lot", 0}}}), core::ValueError);
    EXPECT_EQ(trader.backtest_engine(), nullptr);

    // The run fails: the failed engine is kept and the end hook is not called.
    const auto broken = dir.path() / "broken.csv";
    // This file has no price columns, so the data provider fails during the run. The engine was
    // already built and is kept.
    std::ofstream(broken) << "timestamp,symbol,note\n2024-01-02,OGDC,x\n";
    EXPECT_THROW(trader.run_backtest({.csv_path = broken}), velmora::utils::DataProviderError);
    EXPECT_NE(trader.backtest_engine(), nullptr);
    EXPECT_EQ(user->ends, 0);

    // An end hook that throws does not cost the result.
    user->throw_on_end = true;
    // An end hook that throws is swallowed; the result still comes back and the hook was counted.
    const auto result = trader.run_backtest({.csv_path = csv});
    EXPECT_EQ(result.summary["bars"], 3);
    EXPECT_EQ(user->ends, 1);

    EXPECT_THROW(trader.run_backtest({.csv_path = csv, .csv_column_mapping = Json::array()}), core::TypeError);
    // A "start" entry in extra is refused as a TypeError, like bot_id in the constructor.
    EXPECT_THROW(trader.run_backtest({.csv_path = csv, .extra = {{"start", "2024-01-01"}}}), core::TypeError);
}

// ------------------------------------------------------------- backend mode

// A loopback backend: /auth/verify accepts the token "good"; /history/OGDC
// serves three daily bars.
class FakeBackend {
public:
    // Only the token "good", sent as a Bearer header, verifies; anything else gets a 401.
    FakeBackend() {
        server.on("GET", "/auth/verify", [](const SeenRequest& r) {
            return r.header("Authorization") == "Bearer good" ? CannedResponse{.body = R"({"valid": true})"}
                                                              : CannedResponse{.status = 401, .body = "{}"};
        });
        // The bars are at 05:00 UTC, which is 10:00 at +05:00, matching the CSV bars.
        server.on("GET", "/history/OGDC",
                  CannedResponse{.body = R"({"bars": [
                      {"timestamp": "2024-01-02T05:00:00+00:00", "open": 100, "close": 100, "volume": 5},
                      {"timestamp": "2024-01-03T05:00:00+00:00", "open": 101, "close": 101, "volume": 5},
                      {"timestamp": "2024-01-04T05:00:00+00:00", "open": 102, "close": 102, "volume": 5}]})"});
    }
    HttpTestServer server;
};

TEST(TraderBackendMode, UrlResolutionAndTokenCheck) {
    FakeBackend good;
    FakeBackend other;  // a backend that must not be asked

    struct Case {
        const char* name;
        std::string settings_url;
        BacktestRunOptions options;
        std::string expected_base;
    };
    // base_url wins over backend_url, which wins over the settings. Blank values are trimmed and
    // skipped. Trailing slashes are stripped from the settings URL but kept on a given base_url.
    // An empty csv_path still means backend mode.
    const std::vector<Case> cases{
        {"base_url first", other.server.url(), {.backend_url = other.server.url(), .base_url = good.server.url()},
         good.server.url()},
        // A blank base_url must not hide a real backend_url behind the settings.
        {"blank base_url", other.server.url(), {.backend_url = "  " + good.server.url() + " ", .base_url = "   "},
         good.server.url()},
        {"settings without trailing slashes", good.server.url("//"), {}, good.server.url()},
        {"a given trailing slash stays", other.server.url(), {.base_url = good.server.url("/")}, good.server.url("/")},
        {"empty csv path is backend mode", good.server.url(), {.csv_path = ""}, good.server.url()},
    };
    // Each Case is taken by value so its options can be filled in below.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // VELMORA_TOKEN is cleared so the token can only come from api_token.
        ScopedSettings env{{"VELMORA_BACKEND_URL", c.settings_url}, {"VELMORA_TOKEN", std::nullopt}};
        c.options.api_token = "good";
        c.options.start = "2024-01-02";
        c.options.end = "2024-01-04";
        // The good server counts across all cases, so each case checks the increase rather than
        // the total.
        const std::size_t verified = good.server.count("/auth/verify");
        Trader trader("sma_momentum", {"OGDC"});
        const auto result = trader.run_backtest(c.options);
        EXPECT_EQ(good.server.count("/auth/verify"), verified + 1);
        EXPECT_EQ(trader.backtest_engine()->backend()->base_url, c.expected_base);
        EXPECT_EQ(trader.backtest_engine()->backend()->token, "good");
        EXPECT_EQ(result.summary["bars"], 3);
    }
    // Every resolution path skipped the settings or backend_url that pointed at the other server.
    EXPECT_EQ(other.server.requests().size(), 0u);
}

TEST(TraderBackendMode, RefusedTokenBuildsNothingAndCsvEntriesStayOut) {
    FakeBackend backend;
    ScopedSettings env{{"VELMORA_TOKEN", std::nullopt}};
    Trader trader("sma_momentum", {"OGDC"});
    // A bad token and a missing token both raise TokenError before any engine is built or any
    // history is fetched.
    EXPECT_THROW(trader.run_backtest({.api_token = "bad", .base_url = backend.server.url()}), velmora::auth::TokenError);
    EXPECT_THROW(trader.run_backtest({.base_url = backend.server.url()}), velmora::auth::TokenError);
    EXPECT_EQ(trader.backtest_engine(), nullptr);
    EXPECT_EQ(backend.server.count("/history/OGDC"), 0u);

    trader.run_backtest({.start = "2024-01-02",
                         .api_token = "good",
                         .base_url = backend.server.url(),
                         .csv_column_mapping = Json{{"timestamp", "ts"}},
                         .csv_delimiter = ";",
                         .extra = {{"min_lot", 10}}});
    // The CSV-only options (column mapping, delimiter) stay out of the given config in backend
    // mode.
    EXPECT_EQ(trader.backtest_engine()->config().given, (Json{{"position_notional", 100000.0}, {"min_lot", 10}}));
    const auto requests = backend.server.requests();
    // With only a start date, the request uses the same day for start and end.
    EXPECT_EQ(requests.back().target, "/history/OGDC?interval=1d&start=2024-01-02&end=2024-01-02");
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer good");
}

}  // namespace
