// The live engine's records, construction, positions snapshot, colour,
// session baseline, start-up and warm-start seeding.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "tests/support/http_server.hpp"
#include "velmora/core/log.hpp"
#include "velmora/net/http_client.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/trader_core/execution/runbook.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"
#include "velmora/trader_core/utils/metrics_csv.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::Json;
using trader_core::execution::PositionRow;
using trader_core::execution::SimwalletManager;
using trader_core::execution::SimwalletOptions;

// ---- Records -------------------------------------------------------------------

TEST(EngineConfigTest, DefaultsAndKeywords) {
    // Both field_names and to_dict must report 35 entries, so a field added to the record but left
    // out of either list fails here before any default is checked.
    const EngineConfig d;
    EXPECT_EQ(EngineConfig::field_names().size(), 35u);
    EXPECT_EQ(d.to_dict().size(), 35u);
    EXPECT_EQ(d.cycle_minutes, 15);
    EXPECT_EQ(d.log_dir, fs::path("logs"));
    EXPECT_EQ(d.user_id, "default");
    EXPECT_EQ(d.backend_endpoint, "/live/metrics");
    EXPECT_DOUBLE_EQ(d.commission_pct_notional, 0.0015);
    EXPECT_EQ(d.revaluation_interval, 30);
    // capital_allocation is optional and unset by default; this is kept apart from an explicit
    // 0.0, which the keyword case below must read back as set.
    EXPECT_FALSE(d.capital_allocation.has_value());

    // from_kwargs reads keyword names from a Json object. An integer 0 for fast_sleep_seconds
    // comes back as the double 0.0, and a null api_token is accepted rather than refused.
    const EngineConfig k = EngineConfig::from_kwargs(
        Json{{"capital_allocation", 0.0}, {"log_dir", "out"}, {"fast_sleep_seconds", 0}, {"api_token", nullptr}});
    ASSERT_TRUE(k.capital_allocation.has_value());  // 0.0 counts as set
    EXPECT_EQ(*k.capital_allocation, 0.0);
    EXPECT_EQ(k.log_dir, fs::path("out"));
    EXPECT_EQ(k.fast_sleep_seconds, 0.0);
    // A null Json carries no keywords, so it must yield exactly the defaults; the two records are
    // compared through their dict forms.
    EXPECT_EQ(EngineConfig::from_kwargs(nullptr).to_dict(), d.to_dict());

    // The valid cycle_minutes beside the misspelled key does not save the call. The unknown name
    // must appear in a TypeError whose text follows the constructor-style message exactly.
    try {
        EngineConfig::from_kwargs(Json{{"cycle_minutes", 5}, {"cycle_minute", 5}});
        FAIL() << "unknown keyword accepted";
    } catch (const core::TypeError& e) {
        EXPECT_STREQ(e.what(), "EngineConfig() got an unexpected keyword argument 'cycle_minute'");
    }
    // A value of the wrong type, here a string where a boolean is expected, is also a TypeError,
    // not a ValueError.
    EXPECT_THROW(EngineConfig::from_kwargs(Json{{"warm_start", "yes"}}), core::TypeError);
}

TEST(EngineConfigTest, CostsThatTakeAWholeTradeAreRefused) {
    // Here commission_pct_notional is a fraction: 1 charges the whole traded
    // value (a backtest's percent 150 copied over would be 150 times that).
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // A case with a null error must be accepted. Any other case must be refused with exactly that
    // message.
    struct Case {
        const char* name;
        double value;
        const char* error;  // nullptr: accepted
    };
    // Each bound is tried just inside and at its edge: 0.9999 passes but 1.0 fails, and 9,999 bps
    // passes but 10,000 fails. Messages print the value with one decimal or as nan or -inf, so 150
    // appears as 150.0.
    const std::vector<Case> cases = {
        {"commission_pct_notional", 0.9999, nullptr},
        {"commission_pct_notional", 1.0,
         "commission_pct_notional must be below 1 (a fraction of the traded value: 0.0015 is 0.15 %), not 1.0"},
        {"commission_pct_notional", 150.0,
         "commission_pct_notional must be below 1 (a fraction of the traded value: 0.0015 is 0.15 %), not 150.0"},
        {"slippage_bps", 9'999.0, nullptr},
        {"slippage_bps", 10'000.0,
         "slippage_bps must be below 10000 (basis points of the price: 10000 is all of it), not 10000.0"},
        // Below zero or no number at all, every order would fail at its fill.
        {"commission_pct_notional", 0.0, nullptr},
        {"commission_pct_notional", -0.5, "commission_pct_notional must be a finite number >= 0, not -0.5"},
        {"commission_pct_notional", kNaN, "commission_pct_notional must be a finite number >= 0, not nan"},
        {"slippage_bps", 0.0, nullptr},
        {"slippage_bps", -20'000.0, "slippage_bps must be a finite number >= 0, not -20000.0"},
        {"slippage_bps", -kInf, "slippage_bps must be a finite number >= 0, not -inf"},
        {"slippage_bps", kNaN, "slippage_bps must be a finite number >= 0, not nan"},
        {"commission_per_share", -1.0, "commission_per_share must be a finite number >= 0, not -1.0"},
    };
    // Only ValueError is caught. A TypeError or other exception would escape the loop and fail the
    // whole test rather than the single case.
    for (const Case& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(EngineConfig::from_kwargs(Json{{c.name, c.value}})) << c.name << " " << c.value;
            continue;
        }
        try {
            EngineConfig::from_kwargs(Json{{c.name, c.value}});
            // This is reached only when from_kwargs returned. ADD_FAILURE records the accepted
            // value and lets the remaining cases still run.
            ADD_FAILURE() << c.name << " " << c.value << " was accepted";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// The dump of the dict form is searched for the token text. Anything that logs or sends to_dict
// output therefore never carries the token.
TEST(EngineConfigTest, TokenIsNeverInItsDictForm) {
    const EngineConfig c{.api_token = "secret-token"};
    EXPECT_EQ(c.to_dict().dump().find("secret-token"), std::string::npos);
}

TEST(SignalSnapshotTest, KeywordsDefaultsAndTwoKindsOfEquality) {
    // These eight keys are the required ones. note, delta_pct, executed_at, batch_label and
    // signal_id take defaults: empty, zero and unset.
    const Json required{{"symbol", "OGDC"}, {"side", "BUY"},         {"strategy_signal", "BUY"},
                        {"bias", "BUY"},    {"generated_at", "2024-01-15T10:00:00+05:00"},
                        {"signal_price", 100.0}, {"vwap", 99.5}, {"target_qty", 10}};
    const SignalSnapshot base = SignalSnapshot::from_kwargs(required);
    EXPECT_EQ(base.note, "");
    EXPECT_EQ(base.delta_pct, 0.0);
    EXPECT_FALSE(base.executed_at || base.batch_label || base.signal_id);

    // Dropping one required key, or adding one the record does not know, must each raise
    // TypeError.
    Json missing = required;
    missing.erase("vwap");
    EXPECT_THROW(SignalSnapshot::from_kwargs(missing), core::TypeError);
    Json unknown = required;
    unknown["qty"] = 1;
    EXPECT_THROW(SignalSnapshot::from_kwargs(unknown), core::TypeError);

    // Each case changes one field on a copy. operator!= must see every change. _signals_equal
    // treats a new note, price or generation time as the same signal, and only a changed quantity
    // or side as a different one.
    struct Case {
        const char* what;
        std::function<void(SignalSnapshot&)> change;
        bool same_signal;
    };
    const std::vector<Case> cases = {
        {"note", [](SignalSnapshot& s) { s.note = "other"; }, true},
        {"signal_price", [](SignalSnapshot& s) { s.signal_price = 101.0; }, true},
        {"generated_at", [](SignalSnapshot& s) { s.generated_at = s.generated_at + std::chrono::minutes(15); },
         true},
        {"target_qty", [](SignalSnapshot& s) { s.target_qty = 20; }, false},
        {"side", [](SignalSnapshot& s) { s.side = "SELL"; }, false},
    };
    for (const auto& c : cases) {
        SignalSnapshot other = base;
        c.change(other);
        EXPECT_NE(other, base) << c.what;
        EXPECT_EQ(TradingEngine::_signals_equal(base, other), c.same_signal) << c.what;
    }
    // signal_id is the only difference here, and operator== still reports the two as equal.
    SignalSnapshot with_id = base;
    with_id.signal_id = "bot_OGDC_x";
    EXPECT_EQ(with_id, base);  // the store id is not part of the value
}

TEST(MarketloopModuleTest, ExportsInOrder) {
    using trader_core::execution::MARKETLOOP_EXPORTS;
    // The export names are compared in order, not as a set.
    EXPECT_EQ(std::vector<std::string_view>(MARKETLOOP_EXPORTS.begin(), MARKETLOOP_EXPORTS.end()),
              (std::vector<std::string_view>{"TradingEngine", "EngineConfig", "TradeMetrics", "SignalSnapshot"}));
    // static_assert checks at compile time that the execution TradeMetrics is the very type from
    // portfolio, not a copy with the same name.
    static_assert(std::is_same_v<trader_core::execution::TradeMetrics, trader_core::portfolio::TradeMetrics>);
}

// ---- Construction ----------------------------------------------------------------

using EngineConstructionTest = EngineFixture;

// Names are trimmed and uppercased while first-appearance order is kept. " ogdc" becomes OGDC at
// index 0, so the later "OGDC" is the one reported and dropped, and three symbols remain.
TEST_F(EngineConstructionTest, SymbolsAreNormalisedAndLaterDuplicatesDropped) {
    auto engine = make_engine({}, {" ogdc", "hbl ", "OGDC", "luck"});
    EXPECT_EQ(engine->symbols, (std::vector<std::string>{"OGDC", "HBL", "LUCK"}));
    EXPECT_TRUE(printed("Ignoring duplicate symbol(s): OGDC"));
    EXPECT_EQ(engine->_strategy_name, "FakeStrategy");
}

// A null data_service is refused with a ValueError whose text names the provider for each mode.
TEST_F(EngineConstructionTest, DataSourceChecks) {
    try {
        make_engine({.data_service = std::shared_ptr<data::Exchdesk>()});
        FAIL();
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "data_service is required. For LIVE mode, use WebSocketStreamProvider. For BACKTEST, use "
                     "Exchdesk.");
    }
    // No user_data folder exists after that failure, so the data-source check runs before any
    // folder is created.
    EXPECT_FALSE(fs::exists("user_data"));

    // Asking for LIVE mode without passing a provider as data_service is a RuntimeError. Only the
    // start of its message is pinned.
    try {
        make_engine({.trading_mode = data::TradingMode::LIVE});
        FAIL();
    } catch (const core::RuntimeError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("ARCHITECTURE VIOLATION: LIVE mode requires "
                                                      "WebSocketStreamProvider. LIVE mode must use"));
    }

    // With a FakeProvider and LIVE mode, streaming is used and a banner of at least seven lines is
    // printed. It opens with a 70-character rule, the mode line follows, and the REST line sits at
    // index 5.
    lines.clear();
    auto live = make_engine({.data_service = std::make_shared<FakeProvider>(), .trading_mode = data::TradingMode::LIVE});
    EXPECT_TRUE(live->_using_websocket);
    auto banner = lines.lines();
    ASSERT_GE(banner.size(), 7u);
    EXPECT_EQ(banner[0], std::string(70, '='));
    EXPECT_EQ(banner[1], "🔌 LIVE MODE: WebSocket-Only Data Source");
    EXPECT_EQ(banner[5], "🚫 REST endpoints: DISABLED for live prices");
    // The LIVE engine is destroyed before the next one is built in the same folder.
    live.reset();

    lines.clear();
    // A provider without LIVE mode still selects streaming, but only a one-line notice is printed
    // and no LIVE banner.
    auto plain = make_engine({.data_service = std::make_shared<FakeProvider>(), .bot_id = "bot2"});
    EXPECT_TRUE(printed("🔌 Using WebSocket streaming for real-time data"));
    EXPECT_FALSE(printed("LIVE MODE"));
}

// bot_id and user_id must each be a single path component, so "../escape" and "a/b" are both
// refused.
TEST_F(EngineConstructionTest, IdsThatAreNotOnePathComponentAreRefusedBeforeAnythingIsCreated) {
    EXPECT_THROW(make_engine({.bot_id = "../escape"}), core::ValueError);
    config->user_id = "a/b";
    EXPECT_THROW(make_engine({}), core::ValueError);
    // Neither user_data nor logs exists afterwards, which shows the id check precedes every folder
    // the engine creates.
    EXPECT_FALSE(fs::exists("user_data"));
    EXPECT_FALSE(fs::exists("logs"));
}

TEST_F(EngineConstructionTest, CostsThatTakeAWholeTradeAreRefusedInARecordBuiltByHand) {
    // Not through from_kwargs: the engine checks its own record too.
    config->commission_pct_notional = 0.15 * 100;  // a backtest's percent copied over
    // 0.15 * 100 gives 15.0, far above the fraction limit of 1, so the engine's own check refuses
    // the record built by hand.
    EXPECT_THROW(make_engine(), core::ValueError);
    config->commission_pct_notional = 0.0015;
    config->slippage_bps = 10'000.0;
    // The same bound as from_kwargs applies: 10,000 bps is all of the price and is refused.
    EXPECT_THROW(make_engine(), core::ValueError);
    config->slippage_bps = std::numeric_limits<double>::quiet_NaN();
    // NaN is refused as well, since it fails the finite-number rule. Even so, no user_data folder
    // is left behind.
    EXPECT_THROW(make_engine(), core::ValueError);
    EXPECT_FALSE(fs::exists("user_data"));
}

TEST_F(EngineConstructionTest, ACycleOfNoLengthIsRefusedBeforeAnythingIsCreated) {
    // Zero and negative lengths must each give the exact message with the value. Neither may leave
    // user_data or logs behind.
    for (const int minutes : {0, -15}) {
        SCOPED_TRACE(minutes);
        config->cycle_minutes = minutes;
        try {
            make_engine();
            FAIL();
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "cycle_minutes must be at least 1, got " + std::to_string(minutes));
        }
        EXPECT_FALSE(fs::exists("user_data"));
        EXPECT_FALSE(fs::exists("logs"));
    }
    // A length set on a built engine still never reaches the division.
    config->cycle_minutes = 15;
    auto engine = make_engine();
    // Setting _cycle_delta to zero on a built engine skips the construction check. _floor_to_cycle
    // must still throw a ValueError rather than divide by the zero length.
    engine->_cycle_delta = std::chrono::minutes(0);
    EXPECT_THROW(engine->_floor_to_cycle(DateTime::parse_iso("2024-01-15T10:40:00+05:00")), core::ValueError);
}

TEST_F(EngineConstructionTest, FreshAccountGetsTheDefaultCash) {
    struct Case {
        std::optional<double> initial_cash;
        double expected;
        const char* line;
    };
    // An unset initial_cash and an explicit 0.0 both fall back to 1,000,000; 250 is kept as given.
    // The printed cash uses thousands separators and no decimals.
    for (const Case& c : {Case{std::nullopt, 1'000'000.0, "cash=1,000,000"}, Case{0.0, 1'000'000.0, "cash=1,000,000"},
                          Case{250.0, 250.0, "cash=250"}}) {
        // Each case runs in its own temporary folder, so no account saved by the previous case is
        // found and restored.
        TempDir sub;
        ScopedCwd in(sub.path());
        lines.clear();
        config->initial_cash = c.initial_cash;
        auto engine = make_engine();
        EXPECT_TRUE(printed(std::string("[INFO] Reset paper account for default/bot1: ") + c.line));
        EXPECT_DOUBLE_EQ(engine->portfolio->cash(), c.expected);
        // On a fresh account, cash, initial equity and session start equity all equal the starting
        // cash, and _initial_capital stays unset.
        EXPECT_DOUBLE_EQ(engine->_initial_equity, c.expected);
        EXPECT_DOUBLE_EQ(engine->_session_start_equity, c.expected);
        EXPECT_FALSE(engine->_initial_capital);
    }
}

TEST_F(EngineConstructionTest, SavedAccountIsRestored) {
    SimwalletManager wallet(SimwalletOptions{.user_id = "default", .bot_id = "bot1"});
    // The saved account has cash 500, no positions and equity 500, with 800 as its last argument.
    // On restore, _initial_capital takes the 800 while cash and initial equity take the 500.
    wallet.save_account(500.0, Json::object(), 500.0, std::nullopt, 800.0);
    {
        auto engine = make_engine();
        EXPECT_TRUE(printed("📂 Restored account state from"));
        EXPECT_TRUE(printed("Cash: 500 | Positions: 0"));
        EXPECT_DOUBLE_EQ(engine->portfolio->cash(), 500.0);  // aligned to the saved cash
        EXPECT_DOUBLE_EQ(engine->_initial_equity, 500.0);
        EXPECT_EQ(engine->_initial_capital, 800.0);
        // The metrics baseline is seeded from the restored cash, not from the default starting
        // cash.
        EXPECT_EQ(engine->_metrics_baseline.cash, 500.0);
    }

    // With positions: they are written into the store and cash is not aligned.
    fs::remove_all("user_data/portfolios");
    lines.clear();
    // OGDC's 2.7 loses its fraction and is restored as 2. HBL's zero quantity is skipped. LUCK has
    // no avg_cost, so it comes back as a short of -3 at cost 0.00.
    wallet.save_account(9'000.0,
                        Json{{"OGDC", {{"qty", 2.7}, {"avg_cost", 100.0}}}, {"HBL", {{"qty", 0}, {"avg_cost", 5.0}}},
                             {"LUCK", {{"qty", -3}}}},
                        9'000.0);
    auto engine = make_engine();
    EXPECT_TRUE(printed("Restored position: OGDC x 2 @ 100.00"));
    EXPECT_TRUE(printed("Restored position: LUCK x -3 @ 0.00"));
    EXPECT_FALSE(printed("HBL x"));
    // The summary still counts 3, matching the saved entries, even though HBL was not restored.
    EXPECT_TRUE(printed("Restored 3 positions from account state"));
    EXPECT_EQ(engine->portfolio->position_qty("OGDC"), 2.0);
    EXPECT_EQ(engine->portfolio->position_qty("LUCK"), -3.0);
    // With positions present, cash is left at the store's starting value of 9,000 rather than
    // aligned to the saved cash.
    EXPECT_DOUBLE_EQ(engine->portfolio->cash(), 9'000.0);  // the store's starting cash
}

TEST_F(EngineConstructionTest, AccountOfAnotherBotStartsFresh) {
    fs::create_directories("user_data/accounts");
    // The file name matches default/bot1, but the bot_id inside says "other". The account is
    // ignored and a fresh one is made with the default cash.
    std::ofstream("user_data/accounts/default-bot1.json")
        << R"({"user_id": "default", "bot_id": "other", "cash": 5.0, "positions": {}, "equity": 5.0,
              "last_update": "2024-01-01T00:00:00+00:00"})";
    auto engine = make_engine();
    EXPECT_TRUE(printed("[INFO] Reset paper account for default/bot1: cash=1,000,000"));
    EXPECT_DOUBLE_EQ(engine->portfolio->cash(), 1'000'000.0);
}

// With require_token set and no token given, construction fails with the exact RuntimeError text.
TEST_F(EngineConstructionTest, RequiredTokenIsCheckedBeforeAnySessionStarts) {
    config->require_token = true;
    try {
        make_engine();
        FAIL();
    } catch (const core::RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "Velmora Live Trading requires an API token. Set VELMORA_TOKEN or provide "
                     "EngineConfig.api_token.");
    }
    // The portfolios folder already exists while no sessions file was written, so the token check
    // comes after the store is made and before the runbook starts a session.
    EXPECT_TRUE(fs::is_directory("user_data/portfolios"));
    EXPECT_FALSE(fs::exists("logs/bot1/sessions.jsonl"));
}

TEST_F(EngineConstructionTest, FieldsFilesAndChain) {
    config->user_id = "u1";
    config->verbose = true;
    config->price_log_threshold_pct = -1;
    config->unrealized_log_threshold = 10;
    auto engine = make_engine({.bot_id = "b1"});
    // verbose turns on detailed_logs in the caller's shared record, because engine->config is the
    // same pointer and not a copy.
    EXPECT_TRUE(config->detailed_logs);  // written into the caller's record
    EXPECT_EQ(engine->config, config);
    // A negative price threshold is raised to 0, while the unrealized threshold of 10 is kept as
    // given.
    EXPECT_EQ(engine->_price_log_threshold_pct, 0.0);
    EXPECT_EQ(engine->_unrealized_log_threshold, 10.0);
    // The CSV names are built from user and bot, as user-bot-metrics.csv under logs. The store is
    // bot.db under user_data/portfolios.
    EXPECT_EQ(engine->csv_writer->metrics_path(), fs::path("logs/u1-b1-metrics.csv"));
    EXPECT_EQ(engine->csv_writer->trades_path(), fs::path("logs/u1-b1-trades.csv"));
    EXPECT_TRUE(fs::exists("user_data/portfolios/b1.db"));
    EXPECT_EQ(engine->_cycle_delta, std::chrono::minutes(15));
    EXPECT_FALSE(engine->is_running);
    EXPECT_FALSE(engine->has_backend_client());
    EXPECT_FALSE(engine->_backend_log_hook);
    // The engine's own chain: session and file sinks, a started session.
    ASSERT_TRUE(engine->runbook);
    ASSERT_TRUE(engine->runbook->current_session());
    EXPECT_EQ(engine->runbook->current_session()->mode, "paper-live");
    EXPECT_TRUE(printed("[b1] Started session: "));
    EXPECT_TRUE(printed("[b1] 📁 Local mode: Using local files only (no backend)"));
    auto chain = std::dynamic_pointer_cast<trader_core::execution::CompositeTelemetry>(engine->_telemetry);
    ASSERT_TRUE(chain);
    // Local mode builds a chain of exactly two sinks, the session and the file, and starts a
    // session in mode "paper-live".
    EXPECT_EQ(chain->_sinks().size(), 2u);
}

TEST_F(EngineConstructionTest, GivenTelemetryIsUsedUnchanged) {
    // A telemetry object passed in replaces the whole chain. No runbook is made, no backend client
    // is created and no sessions file is written.
    auto sink = std::make_shared<trader_core::execution::NullTelemetry>();
    auto engine = make_engine({.telemetry = sink});
    EXPECT_EQ(engine->_telemetry, sink);
    EXPECT_FALSE(engine->runbook);
    EXPECT_FALSE(engine->has_backend_client());
    EXPECT_FALSE(fs::exists("logs/bot1/sessions.jsonl"));
}

TEST_F(EngineConstructionTest, InProcessPushExcludesTheBackendRelay) {
    // Backend settings alone would add a relay. An in_process_push callback takes that place as
    // the third sink, CallbackTelemetry, and no backend client is created.
    config->local_mode = false;
    config->backend_url = "http://127.0.0.1:1";
    config->api_token = "tok";
    config->warm_start = true;
    auto engine = make_engine({.in_process_push = [](const Json&) {}});
    auto chain = std::dynamic_pointer_cast<trader_core::execution::CompositeTelemetry>(engine->_telemetry);
    ASSERT_EQ(chain->_sinks().size(), 3u);
    EXPECT_EQ(chain->_sinks()[2]->name(), "CallbackTelemetry");
    EXPECT_FALSE(engine->has_backend_client());
    // Warm start changes the session mode from "paper-live" to "live-warm".
    EXPECT_EQ(engine->runbook->current_session()->mode, "live-warm");
}

TEST_F(EngineConstructionTest, WarmStartBackendSessionSendsTokenAndModeToTheBackend) {
    HttpTestServer server;
    // The local server answers one canned route, so the request below can be checked for its
    // headers.
    server.on("GET", "/bots/bot1/state", CannedResponse{.body = R"({"cash": 1.0})"});
    config->warm_start = true;
    config->backend_url = server.url();
    config->api_token = "tok-123";
    auto engine = make_engine();
    auto client = engine->portfolio->api_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(engine->portfolio->bot_id(), "bot1");
    // The portfolio's client sends the token in X-Velmora-Token and tags the request with
    // x-trading-mode live. The server sees exactly one request.
    const auto response = client->get("/bots/bot1/state");
    EXPECT_EQ(response.status, 200);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-Velmora-Token"), "tok-123");
    EXPECT_EQ(seen[0].header("x-trading-mode"), "live");

    // The URL is read at each call; a token never goes to a plain-http host
    // other than loopback.
    config->backend_url = "http://backend.invalid";
    EXPECT_THROW(client->get("/x"), core::ValueError);

    // Without a backend URL the service gets no client.
    fs::remove_all("user_data/portfolios");
    // With no backend URL, a new engine under another bot id gets no API client at all.
    config->backend_url.reset();
    EXPECT_FALSE(make_engine({.bot_id = "bot2"})->portfolio->api_client());
}

TEST_F(EngineConstructionTest, DestroyingAnEngineThatNeverRanEndsItsSession) {
    fs::path info;
    {
        auto engine = make_engine();
        // The info path must be taken while the engine lives. It is read after the scope ends to
        // see what destruction wrote.
        info = engine->runbook->get_session_dir(engine->runbook->current_session()->session_id) / "session_info.json";
    }
    std::ifstream in(info);
    const Json record = Json::parse(in);
    // An engine that never ran still records an end_time when it is destroyed.
    EXPECT_FALSE(record.at("end_time").is_null());
}

TEST_F(EngineConstructionTest, ABackendThatRefusesTheChainEndsTheSessionItStarted) {
    HttpTestServer refusing;
    refusing.on("GET", "/auth/verify", CannedResponse{.status = 401, .body = R"({"detail": "bad token"})"});
    struct Case {
        std::string name;
        std::string url;
    };
    // Both a 401 from /auth/verify and a URL refused before any request make construction throw.
    const std::vector<Case> cases = {
        {"refused token", refusing.url()},
        // The token would travel in the clear: refused before any request.
        {"plain http to a host that is not loopback", "http://backend.invalid"},
    };
    // Each case runs in a fresh folder. The session is announced first, then ended when
    // construction fails, so the runbook lists exactly one session and it has an end_time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sub;
        ScopedCwd in(sub.path());
        config->local_mode = false;
        config->backend_url = c.url;
        config->api_token = "tok";
        EXPECT_THROW(make_engine(), std::exception);
        EXPECT_TRUE(printed("[bot1] Started session: "));
        const auto sessions = trader_core::execution::Runbook("bot1", "logs").get_all_sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_TRUE(sessions[0].end_time);
        lines.clear();
    }
}

// ---- Positions snapshot, colour, baseline -------------------------------------

using EngineCoreTest = EngineFixture;

TEST_F(EngineCoreTest, PositionsSnapshot) {
    auto engine = make_engine();
    using Positions = std::vector<trader_core::portfolio::PositionRow>;
    using Prices = std::optional<trader_core::portfolio::PriceMap>;
    auto P = [](trader_core::portfolio::PriceMap m) { return Prices(std::move(m)); };
    struct Case {
        const char* what;
        Positions positions;
        Prices prices;
        std::vector<PositionRow> rows;
        double value, unrealized;
    };
    // Each row holds symbol, quantity, average cost, price used, market value and unrealized P&L.
    // Without a price for the symbol, the average cost is used and P&L is 0. Rows with quantity 0
    // are dropped.
    const std::vector<Case> cases = {
        {"priced", {{"S", 2, 100.0}}, P({{"S", 110.0}}), {{"S", 2, 100.0, 110.0, 220.0, 20.0}}, 220.0, 20.0},
        {"no prices", {{"S", 2, 100.0}}, std::nullopt, {{"S", 2, 100.0, 100.0, 200.0, 0.0}}, 200.0, 0.0},
        {"empty prices", {{"S", 2, 100.0}}, P({}), {{"S", 2, 100.0, 100.0, 200.0, 0.0}}, 200.0, 0.0},
        {"flat skipped", {{"S", 0, 100.0}}, std::nullopt, {}, 0.0, 0.0},
        {"zero cost", {{"S", 2, 0.0}}, P({{"S", 5.0}}), {{"S", 2, 0.0, 5.0, 10.0, 10.0}}, 10.0, 10.0},
        {"price zero is a price", {{"S", 2, 100.0}}, P({{"S", 0.0}}), {{"S", 2, 100.0, 0.0, 0.0, -200.0}}, 0.0,
         -200.0},
        // A short counts in the totals: its value is negative and it gains
        // when the price falls.
        {"short", {{"L", 1, 10.0}, {"S", -2, 50.0}}, P({{"S", 40.0}}),
         {{"L", 1, 10.0, 10.0, 10.0, 0.0}, {"S", -2, 50.0, 40.0, -80.0, 20.0}}, -70.0, 20.0},
        {"empty", {}, std::nullopt, {}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const auto snap = engine->_build_positions_snapshot(c.positions, c.prices);
        EXPECT_EQ(snap.rows, c.rows) << c.what;
        EXPECT_DOUBLE_EQ(snap.total_market_value, c.value) << c.what;
        EXPECT_DOUBLE_EQ(snap.total_unrealized_pnl, c.unrealized) << c.what;
    }
}

TEST_F(EngineCoreTest, ColourSupportAndColouring) {
    struct EnvCase {
        std::optional<std::string> no_color, term;
    };
    // Tests run with standard output redirected, so every case is off; the
    // NO_COLOR and TERM values (from the installed settings) must switch it
    // off before the terminal test is reached.
    for (const auto& c : {EnvCase{"1", std::nullopt}, EnvCase{"0", "xterm"}, EnvCase{std::nullopt, "dumb"},
                          EnvCase{"", "DUMB"}, EnvCase{std::nullopt, std::nullopt}}) {
        settings.no_color = c.no_color;
        settings.term = c.term;
        EXPECT_FALSE(make_engine()->_supports_color);
    }

    auto engine = make_engine();
    // With colour off, _colorize returns the text unchanged, with no codes at all.
    EXPECT_EQ(engine->_colorize("x", "green"), "x");
    engine->_supports_color = true;
    struct Case {
        const char* text;
        const char* color;
        std::string expected;
    };
    // Once enabled, a known name puts its escape code before the text and the reset code after it.
    // An unknown or differently cased name ("purple", "Green") adds only the reset. Empty text
    // still gets both codes.
    for (const auto& c : {Case{"x", "green", "\x1b[32mx\x1b[0m"}, Case{"x", "purple", "x\x1b[0m"},
                          Case{"", "red", "\x1b[31m\x1b[0m"}, Case{"x", "Green", "x\x1b[0m"},
                          Case{"x", "reset", "\x1b[0mx\x1b[0m"}, Case{"x", "bold", "\x1b[1mx\x1b[0m"}})
        EXPECT_EQ(engine->_colorize(c.text, c.color), c.expected) << c.color;
}

TEST_F(EngineCoreTest, SessionBaselineRefresh) {
    auto engine = make_engine();
    // Adding 500 to cash brings equity to 1,000,500 against the default 1,000,000.
    engine->portfolio->apply_cash_adjustment(500.0);

    config->reset_session_metrics_on_warm_start = false;
    const auto old_baseline = engine->_metrics_baseline;
    // With the reset flag off, only _session_start_equity moves to the new equity. The metrics
    // baseline is untouched and no event is sent.
    engine->_refresh_session_baseline();
    EXPECT_DOUBLE_EQ(engine->_session_start_equity, 1'000'500.0);
    EXPECT_EQ(engine->_metrics_baseline, old_baseline);
    EXPECT_TRUE(event_names().empty());

    config->reset_session_metrics_on_warm_start = true;
    // With the flag on, the baseline is rebuilt from the current equity and cash with zero P&L,
    // and exactly one session_metrics_reset system event is sent.
    engine->_refresh_session_baseline();
    EXPECT_EQ(engine->_metrics_baseline.to_dict(),
              (Json{{"equity", 1'000'500.0}, {"cash", 1'000'500.0}, {"unrealized_pnl", 0.0}, {"realized_pnl", 0.0}}));
    const auto events = system_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event"), "session_metrics_reset");
    EXPECT_EQ(events[0].at("message"), "Session metrics reset at warm start");
}

// ---- Start-up --------------------------------------------------------------------

using EngineStartTest = EngineFixture;

TEST_F(EngineStartTest, PollingWithTradesAlignsTheGridToTheFirstTrade) {
    auto engine = make_engine();
    // The earliest trade over all symbols is OGDC's at 10:07. It floors to 10:00 on the 15-minute
    // grid, and that becomes the session start and the first cycle close.
    engine->history["OGDC"] = intraday({{"2024-01-15T10:07:00+05:00", 100.0}, {"2024-01-15T10:20:00+05:00", 101.0}});
    engine->history["HBL"] = intraday({{"2024-01-15T10:12:00+05:00", 50.0}});
    ::testing::internal::CaptureStdout();
    engine->start();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(engine->is_running);
    EXPECT_EQ(*engine->_session_start, DateTime::parse_iso("2024-01-15T10:00:00+05:00"));
    EXPECT_EQ(*engine->_session_end, DateTime::parse_iso("2024-01-15T15:45:00+05:00"));
    EXPECT_EQ(engine->_last_cycle_close, engine->_session_start);
    EXPECT_EQ(engine->_local_tz, "Asia/Karachi");
    EXPECT_EQ(*engine->_today_date, date::year_month_day(date::year(2024), date::month(1), date::day(15)));
    EXPECT_NE(out.find("MODE: LIVE | Symbols: OGDC, HBL | Interval: 15m"), std::string::npos);
    EXPECT_NE(out.find("\n\nStarting fresh from current time\nCash: 1,000,000 PKR | Equity: 1,000,000 PKR\n\n"),
              std::string::npos);
    EXPECT_TRUE(engine->_warm_start_complete);
    EXPECT_FALSE(engine->_joined_mid_session);
    // A fresh start without warm start runs no sync. The bot_started event carries the symbols,
    // cycle length and both flags as false.
    EXPECT_EQ(engine->syncs, 0);
    const auto events = system_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("event"), "bot_started");
    EXPECT_EQ(events[0].at("context"),
              (Json{{"symbols", {"OGDC", "HBL"}}, {"cycle_minutes", 15}, {"warm_start", false},
                    {"joined_mid_session", false}}));

    lines.clear();
    // is_running is already set, so a second start prints nothing and sends nothing.
    engine->start();  // a second call does nothing
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(EngineStartTest, FirstTradeInTheFirstCycleKeepsTheWindowStart) {
    auto engine = make_engine();
    // 09:31 lies in the first 15-minute cycle, so the session start stays at the window's own
    // 09:30.
    engine->history["OGDC"] = intraday({{"2024-01-15T09:31:00+05:00", 100.0}});
    ::testing::internal::CaptureStdout();
    engine->start();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(*engine->_session_start, DateTime::parse_iso("2024-01-15T09:30:00+05:00"));
}

TEST_F(EngineStartTest, NoTradesYet) {
    auto engine = make_engine();
    ::testing::internal::CaptureStdout();
    engine->start();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // With no trades yet, only the waiting banner is written to standard output, framed by 70-dash
    // rules.
    EXPECT_EQ(out, "\n" + std::string(70, '-') + "\n⏳ WAITING FOR FIRST MARKET TRADE\n" + std::string(70, '-') +
                       "\nNo trades available for today yet.\nPortfolio loaded. Waiting for first price update...\n" +
                       std::string(70, '-') + "\n\n");
    EXPECT_TRUE(engine->is_running);
    // The first cycle close falls back to the clock's current time, and no event is sent.
    EXPECT_EQ(*engine->_last_cycle_close, clock.now());
    EXPECT_TRUE(event_names().empty());

    // Market closed: only the off-hours line.
    clock.set(DateTime::parse_iso("2024-01-15T18:00:00+05:00"));
    auto closed = make_engine({.bot_id = "bot2"});
    ::testing::internal::CaptureStdout();
    closed->start();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(printed("Market is closed. Bot will run off-hours scan to generate queued signals."));
}

TEST_F(EngineStartTest, ProbeFailuresAreWarnedPerSymbolAndSkipped) {
    core::log::LogCapture logs;
    auto engine = make_engine();
    // The probe for OGDC fails. The failure is logged as a warning for that symbol, and HBL's
    // 10:07 trade alone still sets the 10:00 start.
    engine->failing = {"OGDC"};
    engine->history["HBL"] = intraday({{"2024-01-15T10:07:00+05:00", 50.0}});
    ::testing::internal::CaptureStdout();
    engine->start();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logs.contains("History probe failed for OGDC: feed down for OGDC"));
    EXPECT_TRUE(engine->is_running);
    EXPECT_EQ(*engine->_session_start, DateTime::parse_iso("2024-01-15T10:00:00+05:00"));
}

TEST_F(EngineStartTest, WarmStartWithoutBackendClientStops) {
    // Warm start needs a backend client. Here the token check fails, so start must throw even in
    // local mode.
    HttpTestServer server;  // refuses every token check with 404
    config->local_mode = true;
    config->warm_start = true;
    config->backend_url = server.url();
    config->api_token = "tok";
    auto engine = make_engine();
    engine->history["OGDC"] = intraday({{"2024-01-15T10:07:00+05:00", 100.0}});
    ::testing::internal::CaptureStdout();
    try {
        engine->start();
        FAIL();
    } catch (const core::RuntimeError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Warm start requires backend connection but initialization failed: "));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("MODE: LIVE-WARM"), std::string::npos);
    // The warm mode and the clock's current time are printed before the failure.
    EXPECT_NE(out.find("Warm starting from current time: 10:30 PKT"), std::string::npos);
    EXPECT_TRUE(printed("Failed to initialize backend client: "));
    EXPECT_FALSE(engine->is_running);
    EXPECT_FALSE(engine->has_backend_client());
    // The warm flags are set and one sync ran before the throw, so the backend check comes after
    // seeding. The engine is left not running.
    EXPECT_TRUE(engine->_warm_start_complete);
    EXPECT_TRUE(engine->_joined_mid_session);
    EXPECT_EQ(engine->syncs, 1);
    EXPECT_TRUE(event_names().empty());
}

TEST_F(EngineStartTest, WebSocketModeAnnouncesAndLeavesTheBackendClient) {
    core::log::LogCapture logs;
    // The provider reports backtest mode while the engine runs LIVE. This is only logged as a
    // warning and start still succeeds.
    auto provider = std::make_shared<FakeProvider>();
    provider->provider_mode = data::TradingMode::BACKTEST;
    auto engine = make_engine({.data_service = provider, .trading_mode = data::TradingMode::LIVE});
    lines.clear();
    engine->start();
    const auto out = lines.lines();
    // The fixed lines come in order: validation, initialisation, symbols, and the fresh-start cash
    // at index 5. The last line is the wait for bar closes.
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ(out[0], "✅ Data source validation passed: WebSocket-only mode confirmed");
    EXPECT_EQ(out[1], "🚀 LIVE MODE: Initializing WebSocket streaming...");
    EXPECT_EQ(out[2], "   📡 Symbols: OGDC, HBL");
    EXPECT_EQ(out[5], "💰 Starting fresh | Cash: 1,000,000 PKR");
    EXPECT_EQ(out.back(), "✅ WebSocket LIVE mode initialized. Waiting for bar close events...");
    EXPECT_TRUE(logs.contains("WebSocketStreamProvider mode is backtest, but engine is in LIVE mode"));
    EXPECT_TRUE(engine->is_running);
    EXPECT_EQ(engine->syncs, 1);
    EXPECT_TRUE(event_names().empty());

    // Warm: the REST seeding is skipped.
    config->warm_start = true;
    // In warm mode the REST history seeding is skipped. The warm-complete line reports cash and
    // equity.
    auto warm = make_engine({.data_service = std::make_shared<FakeProvider>(), .bot_id = "bot2"});
    lines.clear();
    warm->start();
    EXPECT_TRUE(printed("WebSocket mode: Skipping REST-based history initialization."));
    EXPECT_TRUE(printed("✅ Warm start complete | Cash: 1,000,000 PKR | Equity: 1,000,000 PKR"));
    // This engine was given no trading mode, so no validation line is printed.
    EXPECT_FALSE(printed("validation passed"));  // no trading mode: no check line
    EXPECT_TRUE(warm->_warm_start_complete);
}

// ---- Warm-start seeding ------------------------------------------------------------

TEST_F(EngineStartTest, WarmStartSeedsPricesSignalsAndBaseline) {
    SimwalletManager wallet(SimwalletOptions{.user_id = "default", .bot_id = "bot1"});
    // Two positions are saved with cash 10,000. The saved equity of 11,500 is not reused; equity
    // is recomputed at restore.
    wallet.save_account(10'000.0,
                        Json{{"OGDC", {{"qty", 10}, {"avg_cost", 90.0}}}, {"HBL", {{"qty", 4}, {"avg_cost", 150.0}}}},
                        11'500.0);
    // Each of the four symbols takes a different path. OGDC has intraday history. HBL's feed
    // fails. LUCK has only today's open price of 700. PSO has nothing.
    auto engine = make_engine({}, {"OGDC", "HBL", "LUCK", "PSO"});
    engine->history["OGDC"] = intraday({{"2024-01-15T10:00:00+05:00", 95.0}, {"2024-01-15T10:20:00+05:00", 100.0}});
    engine->failing = {"HBL"};
    engine->_symbol_open_price_today["LUCK"] = 700.0;
    engine->buy_symbols = {"OGDC"};
    const DateTime now = clock.now();
    lines.clear();
    engine->_initialize_history(now);

    // HBL's failure is printed and the loop continues. HBL also gets no session data.
    EXPECT_TRUE(printed("Could not load price for HBL during warm start: feed down for HBL"));
    EXPECT_TRUE(printed("[LUCK] Using today's first price: 700.00"));
    EXPECT_TRUE(printed("Revalued portfolio with current market prices for 3 symbols"));
    // Equity is 10,000 + 10 × 100 + 4 × 150 = 11,600. OGDC uses its last price and HBL its average
    // cost, and the session start equity is set to that same sum.
    EXPECT_TRUE(printed("Warm start: Restored 2 positions, cash: 10,000 PKR, equity: 11,600 PKR"));
    EXPECT_TRUE(printed("Warm start: Signals primed from cumulative intraday data (no trades executed)."));
    // The last seen time is the latest OGDC bar, 10:20, so those bars are not processed again.
    EXPECT_EQ(engine->_last_seen_ts.at("OGDC"), DateTime::parse_iso("2024-01-15T10:20:00+05:00"));
    EXPECT_DOUBLE_EQ(engine->_session_start_equity, 10'000.0 + 10 * 100.0 + 4 * 150.0);
    EXPECT_EQ(engine->_session_data.count("HBL"), 0u);
    EXPECT_EQ(engine->first_trade_logs, 1);
    // Only OGDC is in buy_symbols, so it alone gets an active signal, priced at the last intraday
    // price of 100.
    ASSERT_EQ(engine->_active_signals.size(), 1u);
    EXPECT_EQ(engine->_active_signals.at("OGDC").signal_price, 100.0);
    // Priming signals during warm start records no trade.
    EXPECT_EQ(engine->portfolio->trade_count(), 0u);  // priming never trades
}

TEST_F(EngineStartTest, WarmStartWithoutAnyPriceDoesNotRevalue) {
    auto engine = make_engine();
    const auto snapshots = engine->portfolio->snapshot_count();
    // With no history, no failures and no open prices, no price is found for any symbol.
    engine->_initialize_history(clock.now());
    EXPECT_TRUE(printed("Warning: No prices available for warm start. Portfolio not revalued."));
    EXPECT_TRUE(printed("Warm start: No previous positions, cash: 1,000,000 PKR, equity: 1,000,000 PKR"));
    // The unchanged snapshot count shows that no revaluation snapshot was written when there was
    // no price.
    EXPECT_EQ(engine->portfolio->snapshot_count(), snapshots);
}

}  // namespace
}  // namespace velmora::testing
