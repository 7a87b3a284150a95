// Paper runs of Trader, the live handle and the sdk's paper session: the
// engine's settings, the account and token checks, the data service, the
// dashboard hand-off and the shutdown order. The engine is the scripted one
// of the engine tests, run in virtual time; the backend is the sandbox.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/auth.hpp"
#include "velmora/core/log.hpp"
#include "velmora/dashboard/histview.hpp"
#include "velmora/dashboard/runtime.hpp"
#include "velmora/sdk.hpp"
#include "velmora/trader.hpp"

namespace velmora::testing {
namespace {

using core::Json;
using data::TradingMode;

// What the last paper run handed to its engine.
struct Captured {
    // Counts make_engine calls. Tests expect 0 to show that a refusal came before any engine was
    // built, and 1 for a run that really built one.
    int engines = 0;
    // Copied from the options before build_only can throw, so a run that ends with BuildOnly still
    // leaves its settings here.
    std::shared_ptr<EngineConfig> config;
    std::string bot_id;
    std::optional<TradingMode> mode;
    // A variant. It stays std::monostate after a reset until make_engine stores a service, so a
    // monostate value means no service was ever built.
    trader_core::execution::DataService service;
    // Recorded apart from push, so a test can check whether an in-process push was offered without
    // calling it.
    bool has_push = false;
    // Kept so a test can call the engine's push itself after the run and watch where the data
    // lands.
    std::function<void(const Json&)> push;
    // BuildOnly is thrown only after every field above is filled. The run then fails, and tests
    // inspect only what was captured.
    bool build_only = false;  // throw instead of building (the run is not wanted)
    // Run the scripted engine in polling mode whatever the run chose, its
    // waits between cycles passing at once (the third one stops it).
    bool polling = false;
    // sleeps counts the polling waits and cycles counts cycle_once calls. With max_cycles 2, two
    // cycles run with one wait between them, so the third wait is never reached.
    int sleeps = 0;
    int cycles = 0;
    // Filled by RecordingEngine::_print_session_summary ("stop") and by Ending::on_end ("on_end").
    // The vector gives the order the two shutdown steps ran in.
    std::vector<std::string> events;  // shutdown order, shared with the strategy
    // Runs last in make_engine, after the history and the cycle script are set. It can therefore
    // replace or prepend script steps, or set flags such as session_summary_throws.
    std::function<void(ScriptedEngine&)> prepare;
};
// Global because the trader and engine are built by the code under test and cannot be handed a
// pointer. PaperRunTest::SetUp resets it before each test.
Captured captured;

// The scripted engine, recording the shutdown order.
class RecordingEngine : public ScriptedEngine {
public:
    using ScriptedEngine::ScriptedEngine;
    // Records "stop" before calling the base summary. The entry is therefore present even when the
    // base throws, as in ShutdownRunsEveryStepWhenStopFails.
    void _print_session_summary() override {
        captured.events.push_back("stop");
        ScriptedEngine::_print_session_summary();
    }
    // Counts the cycle before running the base one, so a cycle that fails still counts.
    core::aio::Awaitable<void> cycle_once() override {
        ++captured.cycles;
        core::aio::Awaitable<void> cycle = ScriptedEngine::cycle_once();
        co_await std::move(cycle);
    }
    // Without polling, the base wait runs as it is. With polling, the wait returns at once and the
    // third call stops the engine, so a run without max_cycles still ends.
    core::aio::Awaitable<void> _sleep_until_next_cycle() override {
        if (!captured.polling) {
            core::aio::Awaitable<void> wait = ScriptedEngine::_sleep_until_next_cycle();
            co_await std::move(wait);
            co_return;
        }
        if (++captured.sleeps >= 3) stop();
    }
};

// An error type of its own, so EXPECT_THROW can tell the deliberate abort apart from real start-up
// errors.
class BuildOnly : public core::Error {
public:
    BuildOnly() : core::Error("engine settings captured") {}
};

// A trader whose paper runs use the scripted engine.
class TestTrader : public Trader {
public:
    using Trader::Trader;

protected:
    // Captures every option the run chose before deciding anything else. The test therefore sees
    // the run's own service and mode even when polling later swaps them.
    std::shared_ptr<TradingEngine> make_engine(std::vector<std::string> symbols,
                                               trader_core::strategies::StrategyPtr,
                                               EngineOptions options) override {
        ++captured.engines;
        captured.config = options.config;
        captured.bot_id = options.bot_id;
        captured.mode = options.trading_mode;
        captured.service = options.data_service;
        captured.has_push = static_cast<bool>(options.in_process_push);
        captured.push = options.in_process_push;
        // Thrown after capture and before construction: the settings are recorded but no engine
        // exists.
        if (captured.build_only) throw BuildOnly();
        // Swaps in an offline desk and BACKTEST only for the engine. captured.service and
        // captured.mode keep what the run picked, for example LIVE in
        // LiveHandleForwardsMaxCyclesToTheRun.
        if (captured.polling) {
            options.data_service = std::make_shared<FakeDesk>();
            options.trading_mode = TradingMode::BACKTEST;
        }
        // Always uses FakeStrategy. The strategy the run resolved is ignored, and only the
        // shutdown hooks of the engine are real.
        auto engine = std::make_shared<RecordingEngine>(std::move(symbols), std::make_shared<FakeStrategy>(),
                                                        std::move(options));
        // One bar of history for OGDC, so the first cycle has data to work on.
        engine->history["OGDC"] = intraday({{"2024-01-15T10:07:00+05:00", 100.0}});
        // One metrics record per cycle, so stop() prints (and records) the summary.
        for (int i = 0; i < 8; ++i)
            engine->cycle_script.push_back([e = engine.get()] { e->metrics_history.push_back(Json{{"equity", 1.0}}); });
        // Runs after the default script is pushed. InterruptShutsDownInOrderAndReturns uses
        // push_front so that its SIGINT step becomes cycle one.
        if (captured.prepare) captured.prepare(*engine);
        return engine;
    }
};

// on_end records itself and then throws. The tests show that this throw neither replaces the run's
// error nor escapes an interrupted run.
class Ending : public velmora::Strategy {
public:
    Ending() : Strategy({}) {}
    std::string class_name() const override { return "Ending"; }
    void on_end() override {
        captured.events.push_back("on_end");
        throw std::runtime_error("ignored");
    }
};

// Returns what() of a std::exception, or "" when the call returns normally. Other exception types
// propagate.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class PaperRunTest : public EngineFixture {
protected:
    void SetUp() override { captured = Captured{}; }

    // A paper run on the trader in virtual time; its error or null.
    std::exception_ptr run(Trader& trader, PaperRunOptions options) {
        // Runs with no service get an offline desk in BACKTEST mode, so they never reach a stream.
        // Tests that need the run's own service choice call start_paper_trading directly.
        if (std::holds_alternative<std::monostate>(options.data_service)) {
            options.data_service = std::make_shared<FakeDesk>();
            options.mode = TradingMode::BACKTEST;
        }
        // Runs that set no max_cycles get two cycles, so each run ends by itself in virtual time.
        if (!options.max_cycles) options.max_cycles = 2;
        ::testing::internal::CaptureStdout();
        // run_virtual returns the run's error as an exception_ptr, or null on success. stdout is
        // captured and dropped to keep the test output quiet.
        auto error = run_virtual(clock, [&] { return trader.start_paper_trading(options); });
        ::testing::internal::GetCapturedStdout();
        return error;
    }

    TestTrader make_trader(std::string bot_id = "bot1") {
        // Symbols are given in lower case. Tests see them upper-cased, for example ["OGDC", "HBL"]
        // in the stream provider.
        return TestTrader("sma_momentum", {"ogdc", "hbl"}, {.bot_id = std::move(bot_id)});
    }
};

// ---- Settings handed to the engine ----------------------------------------------------

TEST_F(PaperRunTest, EngineSettingsFollowTheTokenUrlAndAccount) {
    // A tick interval of 0: the server sends no market ticks that could drive the runs.
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    // A trailing "//" on the configured URL. The token-only case expects plain url, so the run
    // strips the trailing slashes.
    settings.backend_url = server.http_url() + "//";
    const std::string url = server.http_url();
    // The same server under another host spelling, so each case shows which of base_url,
    // backend_url or settings won.
    const std::string local_url = "http://localhost:" + std::to_string(server.port());

    struct Case {
        std::string name;
        PaperRunOptions options;
        bool local_mode;
        std::optional<std::string> backend_url;
        std::optional<std::string> api_token;
        bool require_token;
        bool use_jwt;
        std::string user_id;  // "derived": compute_user_id(token)
        std::string bot_id = "bot1";
    };
    // In the blank base_url case, a base_url of only spaces is ignored and backend_url stays. In
    // the base_url wins case, the padded base_url is trimmed and beats backend_url.
    const std::vector<Case> cases = {
        {"all defaults: local", {}, true, std::nullopt, std::nullopt, false, false, "local-user"},
        {"local with a user id", {.user_id = "u7"}, true, std::nullopt, std::nullopt, false, false, "u7"},
        {"token only: configured URL, checked",
         {.api_token = "sandbox-token"}, false, url, "sandbox-token", true, false, "derived"},
        {"blank base_url does not hide backend_url",
         {.api_token = "sandbox-token", .api_key = "", .backend_url = local_url, .base_url = "   "},
         false, local_url, "sandbox-token", true, false, "derived"},
        {"base_url wins", {.api_token = "sandbox-token", .backend_url = url, .base_url = " " + local_url + " "},
         false, local_url, "sandbox-token", true, false, "derived"},
        {"account-scoped: key taken as it is after the bot logs in",
         {.api_key = "sandbox-token", .account_id = "paper-main", .user_id = "u1", .backend_url = url},
         false, url, "sandbox-token", true, true, "u1"},
        {"account-scoped without token or URL: local",
         {.account_id = "paper-main"}, true, std::nullopt, std::nullopt, false, false, "local-user"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The cases name several users on one bot id; each runs in a folder
        // of its own, as a store holds one user's account.
        const auto folder = dir.path() / ("case" + std::to_string(i));
        std::filesystem::create_directories(folder);
        // The working directory is changed only for this case and is restored when in_case goes
        // out of scope.
        ScopedCwd in_case(folder);
        auto trader = make_trader();
        ASSERT_EQ(run(trader, c.options), nullptr);
        ASSERT_TRUE(captured.config);
        const EngineConfig& cfg = *captured.config;
        EXPECT_EQ(cfg.local_mode, c.local_mode);
        EXPECT_EQ(cfg.backend_url, c.backend_url);
        EXPECT_EQ(cfg.api_token, c.api_token);
        EXPECT_EQ(cfg.require_token, c.require_token);
        EXPECT_EQ(cfg.use_jwt_auth, c.use_jwt);
        // "derived" stands for the user id the trader computes from the token. Every derived case
        // uses "sandbox-token".
        EXPECT_EQ(cfg.user_id, c.user_id == "derived" ? trader.compute_user_id("sandbox-token") : c.user_id);
        EXPECT_EQ(trader.bot_id(), c.bot_id);
        EXPECT_EQ(captured.bot_id, c.bot_id);
        // No case sets a cycle length, so every case sees the default of 15 minutes.
        EXPECT_EQ(cfg.cycle_minutes, 15);
        // No dashboard was asked for, so no push reaches the engine.
        EXPECT_FALSE(captured.has_push);
        // The run is over and shut down; the engine stays reachable.
        ASSERT_TRUE(trader.paper_engine());
        EXPECT_FALSE(trader.paper_engine()->is_running);
        ASSERT_NE(trader.get_metrics(), nullptr);
        // lines is the fixture's record of logged lines. The token must appear in none of them, in
        // any case.
        EXPECT_FALSE(lines.contains("sandbox-token"));
    }
    // At least the account-scoped case logs in to the backend. The local cases never contact it.
    EXPECT_GE(backend.logins(), 1u);
}

TEST_F(PaperRunTest, ExtraSettingsAndCashReachTheEngine) {
    // Set before the trader is built with a 5-minute cycle.
    settings.allow_fast_cycle = true;
    TestTrader trader("sma_momentum", {"ogdc"}, {.cycle_minutes = 5, .initial_cash = 250'000.0, .bot_id = "bot1"});
    // The extra map may set engine settings, but initial_cash from the trader's own options
    // outweighs it.
    ASSERT_EQ(run(trader, {.log_dir = "runs", .extra = {{"initial_cash", 1.0}, {"slippage_bps", 7.5}}}), nullptr);
    EXPECT_EQ(captured.config->cycle_minutes, 5);
    EXPECT_EQ(captured.config->initial_cash, 250'000.0);  // the trader's cash wins
    EXPECT_EQ(captured.config->slippage_bps, 7.5);
    EXPECT_EQ(captured.config->log_dir, "runs");

    auto other = make_trader("bot2");
    // An unknown extra key is refused with TypeError. A second trader is used so the first
    // trader's state plays no part.
    EXPECT_THROW(std::rethrow_exception(run(other, {.extra = {{"no_such_setting", 1}}})), core::TypeError);
}

// ---- Account and token checks ----------------------------------------------------------

TEST_F(PaperRunTest, AccountAndTokenErrorsStopStartUpBeforeTheEngine) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    const std::string url = server.http_url();
    struct Case {
        std::string name;
        PaperRunOptions options;
        // Some messages are left empty because they come from the backend or the auth check. For
        // those, only the presence of an error is asserted.
        std::string message;  // empty: only the kind is checked
        std::string bot = "bot1";
    };
    const std::vector<Case> cases = {
        {"live account", {.account_id = "live-brokerage"},
         "Trader.start_paper_trading() supports paper accounts only. Use KestrixClient(account_id='live-brokerage', "
         "...) for live brokerage reads and orders."},
        {"scoped without key", {.account_id = "paper-main", .backend_url = url},
         "api_key is required for account-scoped paper trading."},
        {"scoped without user", {.api_key = "sandbox-token", .account_id = "paper-main", .backend_url = url},
         "user_id is required for account-scoped paper trading."},
        {"scoped with a refused key",
         {.api_key = "stolen", .account_id = "paper-main", .user_id = "u1", .backend_url = url}, ""},
        {"URL without token", {.backend_url = url}, ""},
        {"refused token", {.api_token = "wrong", .backend_url = url}, ""},
        {"bot id that is no folder name", {.account_id = "paper-bot:.."}, "invalid bot id: '..'", ".."},
        {"account id that is no name", {.account_id = "paper-bot:bot1\u200b"},
         "account id 'paper-bot:bot1\\u200b' holds control or format characters"},
    };
    // Each case uses a new trader, so no state from a failed start-up carries over to the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto trader = make_trader(c.bot);
        std::exception_ptr error = run(trader, c.options);
        ASSERT_NE(error, nullptr);
        const std::string message = message_of([&] { std::rethrow_exception(error); });
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        // The refused key "stolen" must never be echoed in any error message.
        EXPECT_EQ(message.find("stolen"), std::string::npos);
        EXPECT_EQ(captured.engines, 0);
        // A failed start-up leaves the trader's bot id as it was built.
        EXPECT_EQ(trader.bot_id(), c.bot);
    }
    // No case reached a login: every refusal happens before the backend is asked.
    EXPECT_EQ(backend.logins(), 0u);
}

// ---- Data service ------------------------------------------------------------------------

TEST_F(PaperRunTest, DataServiceIsChosenByMode) {
    // Every run in this test aborts at make_engine, so only the chosen service and config are
    // examined.
    captured.build_only = true;
    auto trader = make_trader();
    // LIVE without a service: a stream provider of the run's cycle length.
    {
        // LIVE with no data_service: the run builds a stream provider itself, and its cycle length
        // comes from extra.
        PaperRunOptions live{.mode = TradingMode::LIVE, .extra = {{"cycle_minutes", 30}}};
        ::testing::internal::CaptureStdout();
        auto error = run_virtual(clock, [&] { return trader.start_paper_trading(live); });
        ::testing::internal::GetCapturedStdout();
        ASSERT_NE(error, nullptr);
        // std::get throws if the variant holds another alternative, so this line also asserts the
        // service type.
        auto provider = std::get<std::shared_ptr<data::WebSocketStreamProvider>>(captured.service);
        EXPECT_EQ(provider->mode(), TradingMode::LIVE);
        EXPECT_EQ(provider->symbols(), (std::vector<std::string>{"OGDC", "HBL"}));
        // No token or URL was given, so the run is local and the provider's tickwire carries no
        // token.
        EXPECT_FALSE(provider->tickwire()->token());  // local mode: no token
        EXPECT_EQ(captured.config->cycle_minutes, 30);
    }
    {
        // WARM_START also gets a stream provider. Its error, BuildOnly, is deliberately ignored.
        PaperRunOptions warm{.mode = TradingMode::WARM_START};
        ::testing::internal::CaptureStdout();
        (void)run_virtual(clock, [&] { return trader.start_paper_trading(warm); });
        ::testing::internal::GetCapturedStdout();
        auto provider = std::get<std::shared_ptr<data::WebSocketStreamProvider>>(captured.service);
        EXPECT_EQ(provider->mode(), TradingMode::WARM_START);
    }
    // A cycle of no length from the run's extra settings: refused before a
    // stream provider (or an engine) is built with it.
    captured = Captured{};
    PaperRunOptions no_length{.mode = TradingMode::LIVE, .extra = {{"cycle_minutes", 0}}};
    auto refused = run_virtual(clock, [&] { return trader.start_paper_trading(no_length); });
    EXPECT_EQ(message_of([&] { std::rethrow_exception(refused); }), "cycle_minutes must be at least 1, got 0");
    EXPECT_EQ(captured.engines, 0);
    // The service is still monostate, so no provider was built before the refusal.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(captured.service));

    captured = Captured{};
    // An explicit offline desk with LIVE is refused before make_engine. The message names the type
    // of the given service.
    PaperRunOptions wrong{.mode = TradingMode::LIVE, .data_service = std::make_shared<FakeDesk>()};
    auto error = run_virtual(clock, [&] { return trader.start_paper_trading(wrong); });
    EXPECT_EQ(message_of([&] { std::rethrow_exception(error); }),
              "LIVE mode requires WebSocketStreamProvider, but got Exchdesk. Ensure data_service is a "
              "WebSocketStreamProvider instance.");
    EXPECT_EQ(captured.engines, 0);
}

// ---- Dashboard and shutdown --------------------------------------------------------------

PaperRunOptions with_dashboard(PaperRunOptions o) {
    // Turns on the dashboard on any free port without opening a browser, keeping the caller's
    // other options.
    o.dashboard = true;
    o.dashboard_port = 0;  // any free port
    o.dashboard_auto_open = false;
    return o;
}

TEST_F(PaperRunTest, OwnedDashboardGetsThePushAndClosesAfterTheRun) {
    auto trader = make_trader();
    ASSERT_EQ(run(trader, with_dashboard({})), nullptr);
    auto handle = trader.dashboard_handle();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(captured.has_push);
    EXPECT_TRUE(handle->owned_by_trader());
    // The dashboard this run started and owns is closed when the run ends.
    EXPECT_FALSE(handle->is_running());
    // The engine's push is the dashboard's publish.
    captured.push(Json{{"type", "revaluation"}, {"equity", 1'012'345.5}, {"cash", 900'000.0}});
    EXPECT_EQ(handle->server().state()["equity"], 1'012'345.5);

    // A later run that does not ask for it publishes into it but neither
    // owns it nor starts it again.
    auto second = run(trader, {});
    // Rethrows only on failure, so a failure shows its message instead of a bare non-null pointer.
    ASSERT_EQ(message_of([&] { if (second) std::rethrow_exception(second); }), "");
    EXPECT_EQ(trader.dashboard_handle(), handle);
    EXPECT_TRUE(captured.has_push);
    // The run did not ask for the dashboard, so it does not own it and does not start it.
    EXPECT_FALSE(handle->owned_by_trader());
    EXPECT_FALSE(handle->is_running());

    // Asked again: the same handle, started again, closed again.
    ASSERT_EQ(run(trader, with_dashboard({})), nullptr);
    EXPECT_EQ(trader.dashboard_handle(), handle);
    EXPECT_FALSE(handle->is_running());
}

TEST_F(PaperRunTest, DashboardFromStartDashboardIsNotClosedByARunThatDoesNotOwnIt) {
    auto trader = make_trader();
    // A second start_dashboard replaces the first handle on the trader and closes the first one.
    auto first = dashboard::start_dashboard(trader, {.port = 0, .auto_open = false});
    auto handle = dashboard::start_dashboard(trader, {.port = 0, .auto_open = false});
    EXPECT_FALSE(first->is_running());  // replaced: its server is released
    ASSERT_TRUE(handle->is_running());
    ASSERT_EQ(run(trader, {}), nullptr);
    EXPECT_TRUE(captured.has_push);
    // The run did not start this dashboard, so it leaves it open. The test closes it itself.
    EXPECT_TRUE(handle->is_running());
    EXPECT_FALSE(handle->owned_by_trader());
    handle->close();
}

TEST_F(PaperRunTest, DashboardHostMustBeLoopbackUnlessAllowed) {
    auto trader = make_trader();
    // A non-loopback host without allow_remote is refused before any handle or engine exists.
    auto error = run(trader, with_dashboard({.dashboard_host = "0.0.0.0"}));
    EXPECT_EQ(message_of([&] { std::rethrow_exception(error); }),
              "dashboard host '0.0.0.0' is not a loopback address; the dashboard has no log-in. Allow remote "
              "access explicitly to serve it to other machines.");
    EXPECT_FALSE(trader.dashboard_handle());
    EXPECT_EQ(captured.engines, 0);
    // The same for a dashboard the program starts itself.
    EXPECT_THROW((void)dashboard::start_dashboard(trader, {.host = "dashboard.invalid", .port = 0, .auto_open = false}),
                 core::ValueError);
    EXPECT_FALSE(trader.dashboard_handle());
    // Allowed explicitly, and then said in a warning; a loopback host says nothing.
    core::log::LogCapture logs;
    auto local = dashboard::start_dashboard(trader, {.port = 0, .auto_open = false});
    EXPECT_TRUE(logs.records().empty());
    auto handle = dashboard::start_dashboard(trader, {.host = "0.0.0.0", .port = 0, .auto_open = false,
                                                      .allow_remote = true});
    EXPECT_TRUE(handle->is_running());
    // Starting the remote dashboard replaced and closed the local one.
    EXPECT_FALSE(local->is_running());  // the trader closed the handle it replaced
    const auto records = logs.records();
    // Exactly one record: the loopback start logged nothing and the remote one warned once.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, "velmora.dashboard.runtime");
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].message,
              "dashboard serves on 0.0.0.0 without a log-in: anyone who can reach it sees the bot");
    handle->close();
}

TEST_F(PaperRunTest, FailedStartUpClosesTheDashboardItStarted) {
    auto trader = make_trader();
    // BACKTEST without a service: the engine refuses it after the dashboard started.
    PaperRunOptions o = with_dashboard({.max_cycles = 1, .mode = TradingMode::BACKTEST});
    ::testing::internal::CaptureStdout();
    auto error = run_virtual(clock, [&] { return trader.start_paper_trading(o); });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(message_of([&] { std::rethrow_exception(error); }),
              "data_service is required. For LIVE mode, use WebSocketStreamProvider. For BACKTEST, use Exchdesk.");
    // The handle stays on the trader but is closed by the failed start-up.
    ASSERT_TRUE(trader.dashboard_handle());
    EXPECT_FALSE(trader.dashboard_handle()->is_running());
}

TEST_F(PaperRunTest, ShutdownRunsEveryStepWhenStopFails) {
    // Ending is the real strategy here. TestTrader still builds its engine with FakeStrategy, yet
    // "on_end" is recorded, so the trader calls this instance's on_end itself during shutdown.
    TestTrader trader(std::static_pointer_cast<trader_core::strategies::StrategyObject>(std::make_shared<Ending>()),
                      {"OGDC"}, {.bot_id = "bot1"});
    // Makes the engine's summary throw "summary broke" during stop().
    captured.prepare = [](ScriptedEngine& engine) { engine.session_summary_throws = true; };
    auto error = run(trader, with_dashboard({}));
    // The error of stop() is the one returned. The later "ignored" thrown from on_end does not
    // replace it.
    EXPECT_EQ(message_of([&] { std::rethrow_exception(error); }), "summary broke");
    // Stop and on_end both ran, in that order, despite the throws.
    EXPECT_EQ(captured.events, (std::vector<std::string>{"stop", "on_end"}));
    // The dashboard is closed even though stop() failed.
    EXPECT_FALSE(trader.dashboard_handle()->is_running());
}

TEST_F(PaperRunTest, InterruptShutsDownInOrderAndReturns) {
    TestTrader trader(std::static_pointer_cast<trader_core::strategies::StrategyObject>(std::make_shared<Ending>()),
                      {"OGDC"}, {.bot_id = "bot1"});
    // The first cycle raises SIGINT; the run then waits for its next cycle
    // (virtual time that nobody moves) until the signal cancels it.
    captured.prepare = [](ScriptedEngine& engine) {
        // Prepended so the first cycle adds a metrics record, letting the summary run, and then
        // raises SIGINT.
        engine.cycle_script.push_front([e = &engine] {
            e->metrics_history.push_back(Json{{"equity", 1.0}});
            std::raise(SIGINT);
        });
    };
    ::testing::internal::CaptureStdout();
    // The blocking call treats the interrupt as an ordinary end and throws nothing.
    EXPECT_NO_THROW(trader.run_paper_trading(
        with_dashboard({.mode = TradingMode::BACKTEST, .data_service = std::make_shared<FakeDesk>()})));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(captured.events, (std::vector<std::string>{"stop", "on_end"}));
    EXPECT_FALSE(trader.paper_engine()->is_running);
    EXPECT_FALSE(trader.dashboard_handle()->is_running());
}

TEST_F(PaperRunTest, BlockingRunRefusesARunningLoop) {
    auto trader = make_trader();
    std::string message;
    // Runs the call inside an event loop that is already running, which the blocking form refuses.
    core::aio::run([&]() -> core::aio::Awaitable<void> {
        message = message_of([&] { trader.run_paper_trading({}); });
        co_return;
    });
    EXPECT_EQ(message,
              "Cannot run paper trading inside an existing event loop.\nCall 'co_await "
              "trader.start_paper_trading(...)' instead.");
    // Refused before any engine was built.
    EXPECT_EQ(captured.engines, 0);
}

// ---- Live handle ---------------------------------------------------------------------------

TEST_F(PaperRunTest, LiveHandleRunsALiveWarmStartWithTheBotKey) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    settings.backend_url = server.http_url();
    captured.build_only = true;

    // Connecting with no bot_api_key is refused with TypeError.
    EXPECT_THROW((void)Trader::connect({.user_id = "u1", .bot_id = "b1"}), core::TypeError);
    auto live = Trader::connect<TestTrader>(
        {.user_id = "u1", .bot_id = "b1", .bot_api_key = "sandbox-token", .symbols = {"ogdc", "hbl"}});
    EXPECT_EQ(live.symbols(), (std::vector<std::string>{"OGDC", "HBL"}));

    // The handle's run aborts at make_engine with BuildOnly, so the settings it chose can be read
    // below.
    EXPECT_THROW(live.run_live("sma_momentum", {{"slippage_bps", 2.0}}), BuildOnly);
    ASSERT_TRUE(captured.config);
    EXPECT_EQ(captured.config->api_token, "sandbox-token");
    EXPECT_EQ(captured.config->backend_url, server.http_url());
    EXPECT_TRUE(captured.config->warm_start);
    // The handle sets warm start and a revaluation interval of 30 on its own.
    EXPECT_EQ(captured.config->revaluation_interval, 30);
    EXPECT_EQ(captured.config->slippage_bps, 2.0);  // an engine setting is forwarded
    EXPECT_EQ(captured.mode, TradingMode::LIVE);
    EXPECT_EQ(captured.bot_id, "b1");
    auto provider = std::get<std::shared_ptr<data::WebSocketStreamProvider>>(captured.service);
    // The stream is authenticated with the bot key, unlike the tokenless provider of the local
    // run.
    EXPECT_EQ(provider->tickwire()->token(), "sandbox-token");

    // Settings the handle sets itself, and names nothing knows, are refused
    // before any trader is built.
    captured = Captured{.build_only = true};
    // bot_id is set by the handle itself, so passing it again is refused. A misspelled name is
    // refused the same way.
    EXPECT_EQ(message_of([&] { live.run_live("sma_momentum", {{"bot_id", "x"}}); }),
              "run_live() got multiple values for keyword argument 'bot_id'");
    EXPECT_EQ(message_of([&] { live.run_live("sma_momentum", {{"max_cyclez", 3}}); }),
              "run_live() got an unexpected keyword argument 'max_cyclez'");
    EXPECT_EQ(captured.engines, 0);
}

TEST_F(PaperRunTest, LiveHandleForwardsMaxCyclesToTheRun) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    settings.backend_url = server.http_url();
    // Makes the engine run offline with instant waits while the handle chooses LIVE.
    captured.polling = true;
    auto live = Trader::connect<TestTrader>(
        {.user_id = "u1", .bot_id = "b1", .bot_api_key = "sandbox-token", .symbols = {"ogdc"}});
    ::testing::internal::CaptureStdout();
    // max_cycles 2 gives two cycles with one wait between them, and the run ends before the
    // engine's own third-wait stop.
    live.run_live("sma_momentum", {{"max_cycles", 2}});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(captured.engines, 1);
    EXPECT_EQ(captured.cycles, 2);
    EXPECT_EQ(captured.sleeps, 1);
    EXPECT_TRUE(lines.contains("Reached max_cycles (2). Stopping."));
}

// ---- sdk -------------------------------------------------------------------------------------

// What the sdk's session handed to its engine.
struct SdkCaptured {
    std::shared_ptr<EngineConfig> config;
    std::string bot_id;
    std::optional<TradingMode> mode;
    // Counts only ticks that reached a running engine.
    int ticks = 0;
};
SdkCaptured sdk_captured;

// The real engine, streaming from the sandbox; the first tick that reaches
// it stops it through its own stop() (as Trader::stop() does), and the run
// then ends as a user's stop ends it.
class StopAtFirstTick final : public TradingEngine {
public:
    using TradingEngine::TradingEngine;
    void _on_backend_heartbeat_tick(const Json& tick) override {
        // Ticks arriving after stop are dropped uncounted.
        if (!is_running) return;
        TradingEngine::_on_backend_heartbeat_tick(tick);
        // stop() is posted to the executor, so it runs after this tick handler returns rather than
        // inside it. Only the first counted tick posts it.
        if (++sdk_captured.ticks == 1) boost::asio::post(core::aio::current_executor(), [this] { stop(); });
    }
};

class StreamingTrader : public Trader {
public:
    using Trader::Trader;

protected:
    std::shared_ptr<TradingEngine> make_engine(std::vector<std::string> symbols,
                                               trader_core::strategies::StrategyPtr strategy,
                                               EngineOptions options) override {
        sdk_captured.config = options.config;
        sdk_captured.bot_id = options.bot_id;
        sdk_captured.mode = options.trading_mode;
        // Unlike TestTrader, the strategy the session resolved is passed on unchanged.
        return std::make_shared<StopAtFirstTick>(std::move(symbols), std::move(strategy), std::move(options));
    }
};

// A plain TEST, so it builds its own folder, settings, context and line capture instead of using
// the fixture's.
TEST(SdkPaperSession, RunsAgainstTheBackendWithTheSessionSettings) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    // Ticks every 20 ms drive the real engine until the first tick stops it.
    SandboxServer server({.tick_interval = std::chrono::milliseconds(20)});
    SandboxBackend backend(server);
    config::Settings settings;
    settings.backend_url = server.http_url();
    // Installs these settings for the duration of the test, so the session reads this backend_url.
    core::ScopedContext context({.settings = &settings});
    velmora::utils::LineCapture lines;
    // Reset the global, since no fixture does it here.
    sdk_captured = SdkCaptured{};

    ::testing::internal::CaptureStdout();
    // " ogdc" is trimmed and upper-cased, as session_info shows ["OGDC", "HBL"].
    sdk::start_paper_trading<StreamingTrader>("sma_momentum", {" ogdc", "hbl"},
                                              {.api_token = "sandbox-token",
                                               .capital = 1'234'567.0,
                                               .warm_start = false,
                                               .metrics_path = dir.path() / "m.csv",
                                               .trades_path = dir.path() / "t.csv",
                                               .detailed_logs = true});
    ::testing::internal::GetCapturedStdout();

    // The session's trader and engine settings.
    EXPECT_EQ(sdk_captured.bot_id, "paper-sma_momentum");
    // The session runs in LIVE mode against the sandbox's stream.
    EXPECT_EQ(sdk_captured.mode, TradingMode::LIVE);
    ASSERT_TRUE(sdk_captured.config);
    const EngineConfig& cfg = *sdk_captured.config;
    EXPECT_EQ(cfg.initial_cash, 1'234'567.0);
    // The session writes under "logs" in the temp folder, where SessionHistview reads it back
    // below.
    EXPECT_EQ(cfg.log_dir, "logs");
    EXPECT_EQ(cfg.metrics_path, dir.path() / "m.csv");
    EXPECT_EQ(cfg.trades_path, dir.path() / "t.csv");
    EXPECT_TRUE(cfg.detailed_logs);
    EXPECT_FALSE(cfg.warm_start);
    EXPECT_EQ(cfg.backend_url, server.http_url());  // the configured backend, as a token was given
    EXPECT_EQ(cfg.api_token, "sandbox-token");

    // It ran against the backend: the token was checked there, the market
    // stream delivered ticks, and the session was written under "logs".
    const auto requests = server.http_requests();
    // The token was checked by a GET on /auth/verify at the backend.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.starts_with("GET /auth/verify"); }));
    EXPECT_GE(sdk_captured.ticks, 1);
    // The start line prints the cash with thousands separators.
    EXPECT_TRUE(lines.contains("Starting fresh | Cash: 1,234,567"));
    // Loads the newest session the run wrote for bot "paper-sma_momentum" under "logs".
    const Json state = dashboard::SessionHistview("paper-sma_momentum", "logs").load_latest_session();
    EXPECT_EQ(state["session_info"]["initial_cash"], 1'234'567.0);
    EXPECT_EQ(state["session_info"]["symbols"], Json::array({"OGDC", "HBL"}));
    EXPECT_TRUE(state["session_info"]["end_time"].is_string());  // the session was ended
    // The token never appears in the captured lines.
    EXPECT_FALSE(lines.contains("sandbox-token"));
}

TEST_F(PaperRunTest, SdkPaperSessionChecksSymbolsAndTemplateFirst) {
    // Blank symbols are dropped, so none are left and the call is refused.
    EXPECT_EQ(message_of([] { sdk::start_paper_trading("sma_momentum", {" ", ""}); }),
              "At least one symbol must be provided.");
    // rfind(prefix, 0) == 0 checks only the start of the message, so the rest of the template list
    // may grow.
    EXPECT_EQ(message_of([] { sdk::start_paper_trading("nope", {"ogdc"}); }).rfind(
                  "Strategy 'nope' is not registered. Available templates: bollinger_bandfade", 0),
              0u);
    EXPECT_EQ(message_of([] { sdk::start_paper_trading("sma_momentum", {"ogdc"}, {.config = {{"bogus", 1}}}); })
                  .rfind("Invalid configuration for 'sma_momentum': ", 0),
              0u);
    // A config that is not an object is refused with TypeError.
    EXPECT_THROW(sdk::start_paper_trading("sma_momentum", {"ogdc"}, {.config = Json::array()}), core::TypeError);
    // A refused cycle length stops it at the trader, before any run.
    EXPECT_THROW(sdk::start_paper_trading("sma_momentum", {"ogdc"}, {.cycle_minutes = 1}), core::ValueError);
}

}  // namespace
}  // namespace velmora::testing
