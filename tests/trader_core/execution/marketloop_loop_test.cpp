// The live engine's main loop in both modes, and shutdown.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/support/until.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/trader_core/execution/runbook.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::Json;

/// A sink that records its calls and can fail on close.
class RecordingSink final : public trader_core::execution::TelemetrySink {
public:
    // Counts every close() call, including one that then throws, so a test can tell a close that
    // ran and failed from one that was skipped.
    int closes = 0;
    // When set, close() still counts the call first and only then throws, so the count stays right
    // even on failure.
    bool fail_close = false;
    void publish(const trader_core::execution::CycleReport&) override {}
    void close() override {
        ++closes;
        if (fail_close) throw core::RuntimeError("close failed");
    }
    std::string name() const override { return "RecordingSink"; }
};

class EngineLoopTest : public EngineFixture {
protected:
    // Used by the polling tests; the WebSocket tests instead call make_engine with a data_service.
    // The seeded OGDC price is stamped on the fixture's trading day.
    std::unique_ptr<ScriptedEngine> polling_engine(EngineOptions options = {}) {
        auto engine = make_engine(std::move(options));
        // A trade today, so start-up takes the full path.
        engine->history["OGDC"] = intraday({{"2024-01-15T10:07:00+05:00", 100.0}});
        return engine;
    }

    // Stdout is captured and thrown away so the engine's console output stays out of the test log;
    // checks read the fixture's recorded lines instead. The exception from run_forever, if any,
    // comes back as a pointer rather than being thrown. The between callback gets the main task
    // each time it is called, so a test can cancel it or change state partway through a run.
    std::exception_ptr run(ScriptedEngine& engine, std::optional<std::int64_t> max_cycles,
                           std::function<void(core::aio::Task&)> between = {}) {
        ::testing::internal::CaptureStdout();
        auto error = run_virtual(
            clock, [&] { return engine.run_forever(max_cycles); }, std::move(between));
        ::testing::internal::GetCapturedStdout();
        return error;
    }

    // Counts lines, not occurrences: a line that holds the needle twice adds one.
    std::size_t count_lines(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& l : lines.lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

    // Reads session_info.json from the current session's directory, so it needs a runbook with a
    // current session; it is used after a run to check that end_time was written.
    Json session_info(const ScriptedEngine& engine) const {
        std::ifstream in(engine.runbook->get_session_dir(engine.runbook->current_session()->session_id) /
                         "session_info.json");
        return Json::parse(in);
    }
};

// Both budgets run exactly one cycle. With max_cycles 0 the check still comes after the first
// cycle, so one cycle runs and the log reports the budget as 0.
TEST_F(EngineLoopTest, CycleBudget) {
    struct Case {
        std::int64_t max_cycles;
        const char* budget_line;
    };
    for (const Case& c : {Case{1, "Reached max_cycles (1). Stopping."}, Case{0, "Reached max_cycles (0). Stopping."}}) {
        // Each case gets a fresh working directory, so account and session files from the earlier
        // case cannot leak in.
        TempDir sub;
        ScopedCwd in(sub.path());
        // Clears the recorded output so printed() only sees this case's lines.
        lines.clear();
        auto engine = polling_engine();
        const DateTime started = clock.now();
        EXPECT_EQ(run(*engine, c.max_cycles), nullptr);
        EXPECT_EQ(engine->cycle_calls, 1);
        EXPECT_TRUE(printed(c.budget_line));
        EXPECT_TRUE(printed("Session ended. Total cycles: 1"));
        // The clock has not moved, so the budget is checked right after the cycle and before the
        // pause between cycles.
        EXPECT_EQ(clock.now(), started);  // no wait for the next cycle
        EXPECT_FALSE(engine->is_running);
        EXPECT_TRUE(printed("Trading session stopped"));
    }
}

// Nine cycles 15 minutes apart end at +120 minutes. Summaries fall at +60 and +120, and stopping
// writes one session summary, the end time and the account.
TEST_F(EngineLoopTest, HourlySummaryAndShutdownPersistence) {
    auto engine = polling_engine();
    const DateTime started = clock.now();
    // Each scripted cycle appends a metrics entry so the hourly summaries have data to report.
    engine->cycle_script.assign(9, [&] { engine->metrics_history.push_back(Json::object()); });
    EXPECT_EQ(run(*engine, 9), nullptr);
    // Cycles at +0, +15 ... +120 min: summaries an hour after the first
    // completed cycle and an hour after that one.
    EXPECT_EQ(engine->hourly, (std::vector<DateTime>{started + std::chrono::minutes(60),
                                                      started + std::chrono::minutes(120)}));
    EXPECT_EQ(engine->session_summaries, 1);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"bot_started", "bot_stopped"}));
    EXPECT_FALSE(session_info(*engine).at("end_time").is_null());
    const auto saved = engine->account_manager->load_account();
    ASSERT_TRUE(saved);
    // The scripted cycles trade nothing, so the saved cash is the untouched 1,000,000.
    EXPECT_DOUBLE_EQ(saved->cash, 1'000'000.0);
}

// Twelve failures are scripted, but only ten run. A failed cycle does not move the cycle number,
// so every error says cycle 1 and the total stays 0.
TEST_F(EngineLoopTest, TenFailuresInARowStopTheLoop) {
    auto engine = polling_engine();
    const DateTime started = clock.now();
    for (int i = 0; i < 12; ++i) engine->cycle_script.push_back([] { throw core::ValueError("bad data"); });
    EXPECT_EQ(run(*engine, std::nullopt), nullptr);
    EXPECT_EQ(engine->cycle_calls, 10);
    EXPECT_EQ(count_lines("Cycle 1 failed: bad data"), 10u);
    EXPECT_TRUE(printed("Too many consecutive errors (10). Stopping."));
    EXPECT_TRUE(printed("Session ended. Total cycles: 0"));
    // Ten attempts with a 5-second pause between each pair gives 9 × 5 = 45 seconds; no pause
    // follows the tenth failure.
    EXPECT_EQ(clock.now() - started, std::chrono::seconds(45));  // nine 5-second pauses
    const auto events = system_events();
    std::size_t errors = 0;
    for (const auto& e : events)
        if (e.at("event") == "cycle_error") {
            ++errors;
            EXPECT_EQ(e.at("context"), (Json{{"cycle", 1}}));
            EXPECT_EQ(e.at("level"), "error");
        }
    EXPECT_EQ(errors, 10u);
    // The limit event comes second to last, after all ten cycle_error events, and records the
    // count that stopped the loop.
    EXPECT_EQ(events.at(events.size() - 2).at("event"), "cycle_error_limit");
    EXPECT_EQ(events.at(events.size() - 2).at("context"), (Json{{"consecutive_errors", 10}}));
}

// The in-process push (the dashboard) hears the engine's state as it
// changes; an engine that ended on errors keeps saying so after its stop.
TEST_F(EngineLoopTest, TheInProcessPushHearsTheEnginesState) {
    // Each case gives a start time, a number of failing cycles and the status sequence the push
    // should deliver.
    struct Case {
        const char* name;
        DateTime start;
        int failures;
        std::vector<std::string> expected;
    };
    // Ten failures leave the final status at "error" instead of "stopped". A Saturday start
    // reports waiting for the market before stopping.
    const std::vector<Case> cases = {
        {"a run", clock.now(), 0, {"running", "stopped"}},
        {"ten failures", clock.now(), 12, {"running", "error"}},
        {"started on a Saturday", DateTime::parse_iso("2024-01-13T11:00:00+05:00"), 0,
         {"waiting for market open", "stopped"}},
    };
    for (const auto& c : cases) {
        TempDir sub;
        ScopedCwd in(sub.path());
        clock.set(c.start);
        std::vector<std::string> states;
        // Only payloads whose type is "status" are recorded; other pushes are ignored.
        auto engine = polling_engine({.in_process_push = [&](const Json& p) {
            if (p.value("type", "") == "status") states.push_back(p.at("status").get<std::string>());
        }});
        for (int i = 0; i < c.failures; ++i) engine->cycle_script.push_back([] { throw core::ValueError("bad data"); });
        // Failing cases run without a budget, so the error limit ends them; the others stop after
        // one cycle.
        EXPECT_EQ(run(*engine, c.failures > 0 ? std::nullopt : std::optional<std::int64_t>(1)), nullptr) << c.name;
        EXPECT_EQ(states, c.expected) << c.name;
    }
}

// Calls 1–9 fail as cycle 1 and call 10 completes it. Calls 11–19 fail as cycle 2, and call 20
// goes past the script and completes cycle 2. Nine failures in a row never reach the limit of ten,
// because the success resets the count.
TEST_F(EngineLoopTest, ASuccessResetsTheFailureCount) {
    auto engine = polling_engine();
    auto fail = [] { throw core::ValueError("bad"); };
    for (int i = 0; i < 9; ++i) engine->cycle_script.push_back(fail);
    // An empty entry stands for a cycle that succeeds.
    engine->cycle_script.push_back({});
    for (int i = 0; i < 9; ++i) engine->cycle_script.push_back(fail);
    EXPECT_EQ(run(*engine, 2), nullptr);
    EXPECT_EQ(engine->cycle_calls, 20);
    EXPECT_FALSE(printed("Too many consecutive errors"));
    EXPECT_EQ(count_lines("Cycle 2 failed: bad"), 9u);
    EXPECT_TRUE(printed("Session ended. Total cycles: 2"));
}

// The main task is cancelled on the third callback, wherever the loop happens to be. The
// cancellation must be absorbed as a normal stop, with no error returned.
TEST_F(EngineLoopTest, CancellationEndsTheLoopNormallyWithAStop) {
    auto engine = polling_engine();
    int moves = 0;
    const auto error = run(*engine, std::nullopt, [&](core::aio::Task& main) {
        if (++moves == 3) main.cancel();
    });
    EXPECT_EQ(error, nullptr);
    // Where the cancellation lands (the cycle or the wait) picks the line.
    EXPECT_TRUE(printed("Shutdown signal received. Stopping gracefully...") ||
                printed("Gracefully stopping live engine..."));
    EXPECT_TRUE(printed("Trading session stopped"));
    EXPECT_FALSE(engine->is_running);
    EXPECT_TRUE(printed("Session ended. Total cycles: "));
}

// Interrupted thrown from a cycle is treated as a manual stop, not a cycle error. No cycle
// completes, so the total is 0.
TEST_F(EngineLoopTest, InterruptInACycleEndsTheLoopWithAStop) {
    auto engine = polling_engine();
    engine->cycle_script.push_back([] { throw core::Interrupted(); });
    EXPECT_EQ(run(*engine, std::nullopt), nullptr);
    EXPECT_TRUE(printed("Manual stop detected."));
    EXPECT_TRUE(printed("Session ended. Total cycles: 0"));
    EXPECT_FALSE(engine->is_running);
}

TEST_F(EngineLoopTest, BackgroundTasksStartAndStopWithTheEngine) {
    // In local mode the engine revalues the portfolio itself and starts no account-update
    // listener.
    config->local_mode = true;
    auto engine = polling_engine();
    EXPECT_EQ(run(*engine, 1), nullptr);
    EXPECT_TRUE(printed("⚡ Started real-time portfolio revaluation (interval: 30s)"));
    EXPECT_TRUE(printed("⏹️ Stopped real-time revaluation"));
    EXPECT_FALSE(printed("ACCOUNT_UPDATE"));  // local mode: no listener
    // Stopping sets the revaluation stop event, which is how the background task is told to end.
    ASSERT_TRUE(engine->_revaluation_stop_event);
    EXPECT_TRUE(engine->_revaluation_stop_event->is_set());

    // With a backend account and local mode off, the account-update listener
    // runs beside the loop, under its name, until the engine stops.
    lines.clear();
    // The config is changed after this engine is built, yet the listener starts, so these fields
    // are read when the run starts.
    auto listening = polling_engine({.bot_id = "bot3"});
    config->local_mode = false;
    config->backend_url = "http://127.0.0.1:1";  // nothing listens: the backend client is not built
    config->api_token = "tok";
    config->account_id = "acc-1";
    EXPECT_EQ(run(*listening, 1), nullptr);
    // The task name carries the bot id, which tells one bot's listener from another's.
    EXPECT_EQ(listening->_account_update_task.name(), "velmora-account-update-bot3");
    EXPECT_TRUE(printed("Failed to initialize backend client: "));
    EXPECT_TRUE(printed("⏹️ Stopped ACCOUNT_UPDATE listener"));
    EXPECT_TRUE(listening->_account_update_stop_event->is_set());
    // Restores local mode so the last part runs without a backend.
    config->local_mode = true;

    lines.clear();
    // An interval of 0 turns revaluation off: no task is created, so its handle stays invalid and
    // nothing about revaluation is printed.
    config->revaluation_interval = 0;
    auto quiet = polling_engine({.bot_id = "bot2"});
    EXPECT_EQ(run(*quiet, 1), nullptr);
    EXPECT_FALSE(printed("revaluation"));
    EXPECT_FALSE(quiet->_revaluation_task.valid());
}

// The session summary throws and the sink's close throws too. The error that propagates is the
// summary's, and the remaining shutdown steps still run.
TEST_F(EngineLoopTest, StopPersistsEvenWhenTheSummaryFails) {
    auto sink = std::make_shared<RecordingSink>();
    sink->fail_close = true;
    auto engine = polling_engine({.telemetry = sink});
    engine->session_summary_throws = true;
    engine->cycle_script.push_back([&] {
        engine->metrics_history.push_back(Json::object());
        engine->portfolio->apply_cash_adjustment(-1'000.0);
    });
    const auto error = run(*engine, 1);
    ASSERT_NE(error, nullptr);
    try {
        std::rethrow_exception(error);
    } catch (const core::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "summary broke");
    }
    // The account, the telemetry and the run state are settled regardless.
    const auto saved = engine->account_manager->load_account();
    ASSERT_TRUE(saved);
    // 1,000,000 minus the scripted 1,000 adjustment gives 999,000, so the account is saved after
    // the cycle's changes.
    EXPECT_DOUBLE_EQ(saved->cash, 999'000.0);
    EXPECT_EQ(sink->closes, 1);
    EXPECT_FALSE(engine->is_running);
    // The summary failure comes before the closing "Total cycles" line, so that line never
    // appears.
    EXPECT_FALSE(printed("Session ended. Total cycles"));

    // A second stop does nothing.
    lines.clear();
    // A second stop prints nothing and does not close the sink again, even though the first close
    // threw.
    engine->stop();
    EXPECT_TRUE(lines.lines().empty());
    EXPECT_EQ(sink->closes, 1);
    engine.reset();  // release() finds the telemetry closed already
    EXPECT_EQ(sink->closes, 1);
}

// With the engine's own session sink, stop still ends the session and saves the account when the
// summary fails.
TEST_F(EngineLoopTest, StopEndsTheEnginesOwnSessionWhenTheSummaryFails) {
    auto engine = polling_engine();  // its own chain: the session sink and a session record
    engine->session_summary_throws = true;
    engine->cycle_script.push_back([&] { engine->metrics_history.push_back(Json::object()); });
    const auto error = run(*engine, 1);
    ASSERT_NE(error, nullptr);
    EXPECT_THROW(std::rethrow_exception(error), core::RuntimeError);
    EXPECT_FALSE(session_info(*engine).at("end_time").is_null());
    EXPECT_TRUE(printed("Session ended: " + engine->runbook->current_session()->session_id));
    EXPECT_TRUE(engine->account_manager->load_account());
}

// Two ways a run can fail before a normal stop. In each, only destroying the engine is left to end
// the session and close the backend telemetry client.
TEST_F(EngineLoopTest, AnEngineWhoseRunFailedEndsItsSessionAndClosesItsTelemetryWhenDestroyed) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    struct Case {
        std::string name;
        bool websocket;
        std::function<void(ScriptedEngine&)> fail;
    };
    const std::vector<Case> cases = {
        {"start() fails (an unknown exchange zone)", false,
         [this](ScriptedEngine& engine) {
             // An unknown timezone name makes start() throw.
             settings.timezone = "Nowhere/Zone";
             ::testing::internal::CaptureStdout();
             EXPECT_ANY_THROW(engine.start());
             ::testing::internal::GetCapturedStdout();
         }},
        {"run_forever fails (the stream does not connect)", true,
         [this](ScriptedEngine& engine) { EXPECT_NE(run(engine, std::nullopt), nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sub;
        ScopedCwd in(sub.path());
        // Each case starts from default settings, because the first case changes the timezone.
        settings = config::Settings{};
        config->local_mode = false;
        config->backend_url = server.http_url();
        config->api_token = "sandbox-token";
        auto provider = std::make_shared<FakeProvider>();
        // Only the WebSocket case uses this provider; failing to start makes run_forever return an
        // error.
        provider->fail_start = true;
        auto engine = c.websocket ? make_engine({.data_service = provider}) : polling_engine();
        // The engine's own chain, with the backend relay: its client is
        // closed exactly when the telemetry is.
        auto client = std::get<std::shared_ptr<telemetry::TelemetryClient>>(engine->_backend_client);
        // Logging works before the failure, which is compared with the throw after destruction.
        client->log_event("before");
        const std::string session_id = engine->runbook->current_session()->session_id;
        c.fail(*engine);
        engine.reset();
        // A fresh Runbook for the same bot reads the sessions from disk under the case's working
        // directory, so only what destruction persisted is seen.
        const auto sessions = trader_core::execution::Runbook("bot1", "logs").get_all_sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].session_id, session_id);
        EXPECT_TRUE(sessions[0].end_time);
        // Logging after destruction throws, which shows the client was closed along with the
        // telemetry.
        EXPECT_THROW(client->log_event("after"), core::Error);
    }
    settings = config::Settings{};
}

// Stopping an engine that never started prints nothing and writes no account file.
TEST_F(EngineLoopTest, StopBeforeStartDoesNothing) {
    auto engine = make_engine();
    lines.clear();
    engine->stop();
    EXPECT_TRUE(lines.lines().empty());
    EXPECT_FALSE(fs::exists(engine->account_manager->account_file()));
}

// Stop saves both held positions, with quantities stored as floating-point numbers.
TEST_F(EngineLoopTest, StopSavesEveryListedPosition) {
    auto engine = polling_engine();
    engine->portfolio->upsert_position("OGDC", 5, 100.0);
    engine->portfolio->upsert_position("HBL", 2, 50.0);
    EXPECT_EQ(run(*engine, 1), nullptr);
    const auto saved = engine->account_manager->load_account();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->positions,
              (Json{{"OGDC", {{"qty", 5.0}, {"avg_cost", 100.0}}}, {"HBL", {{"qty", 2.0}, {"avg_cost", 50.0}}}}));
    EXPECT_TRUE(printed("Session ended: " + engine->runbook->current_session()->session_id));
}

// ---- WebSocket mode --------------------------------------------------------------

TEST_F(EngineLoopTest, WebSocketModeHeartbeatsUntilStopped) {
    // The price for OGDC appears after 31 seconds and stop is called at 65 seconds. The first
    // heartbeat sees no prices and the second sees one symbol.
    auto provider = std::make_shared<FakeProvider>();
    auto engine = make_engine({.data_service = provider});
    const DateTime started = clock.now();
    const auto error = run(*engine, std::nullopt, [&](core::aio::Task&) {
        if (clock.now() - started >= std::chrono::seconds(31)) provider->latest["OGDC"] = 100.0;
        if (clock.now() - started >= std::chrono::seconds(65)) engine->stop();
    });
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(provider->starts, 1);
    EXPECT_EQ(provider->stops, 1);
    // The engine registers exactly one bar callback and one tick callback with the provider.
    EXPECT_EQ(provider->bar_callbacks.size(), 1u);
    EXPECT_EQ(provider->tick_callbacks.size(), 1u);
    EXPECT_EQ(engine->evaluations, 1);
    EXPECT_TRUE(printed("📊 Subscribed to 2 symbol(s): OGDC, HBL"));
    EXPECT_TRUE(printed("💓 WebSocket active | Waiting for ticks... (market may be closed)"));
    EXPECT_TRUE(printed("💓 WebSocket active | 1 symbol(s) with price data | Waiting for bar close..."));
    EXPECT_EQ(count_lines("💓"), 2u);
    EXPECT_TRUE(printed("WebSocket connection closed"));
    // WebSocket mode has no cycle count, so the polling loop's closing line is absent.
    EXPECT_FALSE(printed("Session ended. Total cycles"));

    // The callbacks reach the engine.
    provider->bar_callbacks[0](data::AggregatedBar{.symbol = "OGDC", .timestamp = started, .close = 101.0});
    provider->tick_callbacks[0](Json::object());
    EXPECT_EQ(engine->bars.size(), 1u);
    EXPECT_EQ(engine->heartbeat_ticks, 1);

    // The provider may outlive the engine: its callbacks then reach nothing.
    engine.reset();
    provider->bar_callbacks[0](data::AggregatedBar{.symbol = "OGDC", .timestamp = started, .close = 101.0});
    provider->tick_callbacks[0](Json::object());
}

// A failed connection is closed, the provider is stopped once, and then StreamConnectionError is
// rethrown to the caller.
TEST_F(EngineLoopTest, WebSocketConnectionFailurePropagatesAfterClosing) {
    auto provider = std::make_shared<FakeProvider>();
    provider->fail_start = true;
    auto engine = make_engine({.data_service = provider});
    const auto error = run(*engine, std::nullopt);
    ASSERT_NE(error, nullptr);
    EXPECT_THROW(std::rethrow_exception(error), data::StreamConnectionError);
    EXPECT_TRUE(printed("❌ WebSocket connection failed: connection refused"));
    EXPECT_TRUE(printed("LIVE mode requires WebSocket connection. Stopping."));
    EXPECT_TRUE(printed("WebSocket connection closed"));
    EXPECT_EQ(provider->stops, 1);
    // run_forever leaves the engine marked running after this failure; only the explicit stop
    // below clears the flag.
    EXPECT_TRUE(engine->is_running);  // the caller's stop() ends the run
    engine->stop();
    EXPECT_FALSE(engine->is_running);
}

// Cancelling on the fifth callback must close the stream, stop the provider once and return
// without an error.
TEST_F(EngineLoopTest, WebSocketCancellationClosesAndReturns) {
    auto provider = std::make_shared<FakeProvider>();
    auto engine = make_engine({.data_service = provider});
    int moves = 0;
    const auto error = run(*engine, std::nullopt, [&](core::aio::Task& main) {
        if (++moves == 5) main.cancel();
    });
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(printed("Gracefully stopping WebSocket engine..."));
    EXPECT_EQ(provider->stops, 1);
    EXPECT_TRUE(printed("WebSocket connection closed"));
}

// ---- Against the sandbox backend ---------------------------------------------------

/// Waits up to 20 s of real time: these runs start and stop whole engines.
core::aio::Awaitable<bool> until(std::function<bool()> done) {
    return velmora::testing::until(std::move(done), std::chrono::seconds(20));
}

// With a backend configured, the engine sends start and stop log events carrying the token in a
// header, while the token never appears in the console output.
TEST_F(EngineLoopTest, PollingRunReportsToTheSandboxBackend) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    config->local_mode = false;
    config->backend_url = server.http_url();
    config->api_token = "sandbox-token";
    auto engine = polling_engine();
    // The log hook and the readiness line exist right after construction, before any run.
    ASSERT_TRUE(engine->_backend_log_hook);
    EXPECT_TRUE(printed("[bot1] ✓ Backend telemetry ready - will push to " + server.http_url()));
    EXPECT_FALSE(printed("sandbox-token"));
    EXPECT_EQ(run(*engine, 3), nullptr);
    EXPECT_EQ(engine->cycle_calls, 3);
    EXPECT_TRUE(printed("Backend client initialized for bot1"));
    std::vector<std::string> messages;
    for (const auto& post : backend.posts("/log_event")) messages.push_back(post.at("message").get<std::string>());
    EXPECT_EQ(messages, (std::vector<std::string>{"Paper trading engine started", "Paper trading engine stopped"}));
    EXPECT_EQ(backend.last_header("/log_event", "X-Velmora-Token"), "sandbox-token");
    EXPECT_TRUE(printed("Session ended. Total cycles: 3"));
    // The backend is the source of truth: no local revaluation task.
    EXPECT_FALSE(engine->_revaluation_task.valid());
}

// The clock starts at 10:14, one minute before the bars that opened at 10:00 close.
TEST_F(EngineLoopTest, WebSocketRunTradesOnSandboxBars) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    clock.set(DateTime::parse_iso("2024-01-15T10:14:00+05:00"));
    // The stream URL names both symbols, matching the symbols the provider subscribes to.
    auto provider = std::make_shared<data::WebSocketStreamProvider>(data::StreamProviderOptions{
        .symbols = {"OGDC", "HBL"}, .tickwire = {.ws_url = server.ws_url("/ws/market") + "?symbols=OGDC,HBL"}});
    auto engine = make_engine({.data_service = provider, .trading_mode = data::TradingMode::LIVE});
    std::exception_ptr error;
    ::testing::internal::CaptureStdout();
    core::aio::run([&]() -> core::aio::Awaitable<void> {
        core::aio::Executor ex = co_await boost::asio::this_coro::executor;
        // The engine runs as a separate task so this coroutine can drive the server and the clock
        // while it waits.
        core::aio::Task main = core::aio::Task::spawn(ex, engine->run_forever(), "engine");
        {
            // Waits until the engine says it is listening before checking the server for the
            // connection.
            std::function<bool()> cond = [&] { return printed("Waiting for ticks and bar close events"); };
            core::aio::Awaitable<bool> wait = until(std::move(cond));
            const bool reached = co_await std::move(wait);
            EXPECT_TRUE(reached) << "printed('Waiting for ticks and bar close events')";
        }
        {
            // The server registers the connection on its own thread.
            std::function<bool()> open = [&] { return server.open_connections() >= 1; };
            core::aio::Awaitable<bool> wait = until(std::move(open));
            const bool reached = co_await std::move(wait);
            EXPECT_TRUE(reached) << "no connection";
        }
        // One round of server ticks must raise the engine's tick count to at least two, one for
        // each subscribed symbol.
        server.push_round();
        {
            std::function<bool()> cond = [&] { return engine->heartbeat_ticks >= 2; };
            core::aio::Awaitable<bool> wait = until(std::move(cond));
            const bool reached = co_await std::move(wait);
            EXPECT_TRUE(reached) << "engine->heartbeat_ticks >= 2";
        }
        clock.set(DateTime::parse_iso("2024-01-15T10:15:00+05:00"));  // the bar timer closes the 10:00 bars
        {
            // Moving the clock past 10:15 should yield one closed bar per symbol.
            std::function<bool()> cond = [&] { return engine->bars.size() >= 2; };
            core::aio::Awaitable<bool> wait = until(std::move(cond));
            const bool reached = co_await std::move(wait);
            EXPECT_TRUE(reached) << "engine->bars.size() >= 2";
        }
        engine->stop();
        clock.advance(std::chrono::seconds(1));  // the loop notices at its next wake
        co_await main.join();
        error = main.error();
    });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(engine->bars.size(), 2u);
    EXPECT_EQ(engine->bars[0].timestamp, DateTime::parse_iso("2024-01-15T10:15:00+05:00"));  // its close
    EXPECT_TRUE(printed("💓 WebSocket active | 2 symbol(s) with price data | Waiting for bar close..."));
    EXPECT_TRUE(printed("WebSocket connection closed"));
    // Stopping the engine also stops the stream client underneath the provider.
    EXPECT_FALSE(provider->tickwire()->is_running());
    EXPECT_TRUE(engine->account_manager->load_account());
}

}  // namespace
}  // namespace velmora::testing
