// The live engine's signal decision and paper execution: batch summaries, the
// execute-or-hold rule, sizing, the cycle fill, public paper orders (and the
// strategy adapter's handle), the replay of held signals and the backend's
// queued-orders report.

#include <cmath>
#include <limits>
#include <tuple>

#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/data/quotefill.hpp"
#include "velmora/data/quotepump.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/trader_core/execution/marketloop_execution_handle.hpp"
#include "velmora/trader_core/execution/pendbox.hpp"

namespace velmora::testing {
namespace {

using core::DateTime;
using core::Json;
using trader_core::execution::LiveOrderHandle;
using trader_core::execution::Pendbox;

// The cycle end shared by most tests: 10:30 exchange time (+05:00), which is 05:30 UTC, so a
// 15-minute window ending here starts at 10:15.
const DateTime kEnd = DateTime::parse_iso("2024-01-15T10:30:00+05:00");

/// A user strategy whose answer the test sets; `hook` runs inside the call.
class ScriptStrategy final : public velmora::Strategy {
public:
    std::string class_name() const override { return "ScriptStrategy"; }
    // The signal text returned on each call; tests change it between builds to steer the decision.
    std::string answer = "HOLD";
    bool fail = false;
    // Counted before the hook and the failure check, so a throwing call still counts as asked.
    int calls = 0;
    // Runs before the failure check, which lets a test place orders from inside the engine's
    // signal request.
    std::function<void()> hook;
    std::string generate_signal(const std::string&, const core::Frame&) override {
        ++calls;
        if (hook) hook();
        if (fail) throw core::ValueError("indicator blew up");
        return answer;
    }
};

/// A REST service with a company snapshot and, optionally, a quote lookup.
class QuoteDesk final : public data::Exchdesk, public data::PriceDataService {
public:
    // Returned as is by the company snapshot lookup; an empty object gives no usable price.
    Json snapshot = Json::object();
    bool snapshot_fails = false;
    // Left empty, get_price throws, so the engine has to fall back to another price source.
    std::optional<Json> quote;  // none: the lookup fails
    int snapshot_calls = 0;
    int quote_calls = 0;
    Json get_company_snapshot(const std::string&) override {
        ++snapshot_calls;
        if (snapshot_fails) throw core::RuntimeError("library down");
        return snapshot;
    }
    Json get_price(const std::string&) override {
        ++quote_calls;
        if (!quote) throw core::RuntimeError("no quotes");
        return *quote;
    }
};

/// The engine with only the operations of other concerns replaced: the
/// history loader, the local time text and the trade record.
class DecideEngine : public TradingEngine {
public:
    using TradingEngine::TradingEngine;
    // Per-symbol frames returned by the history loader; a symbol without an entry gets the empty
    // intraday frame.
    std::map<std::string, core::Frame> history;
    // Symbols whose history load throws, used to check that a held signal is skipped rather than
    // lost.
    std::set<std::string> failing;
    // Incremented on every load, including failing ones, so a test can prove which signals needed
    // history.
    int history_loads = 0;

    core::Frame _load_symbol_history(const std::string& symbol, const DateTime&, bool, bool, bool) override {
        ++history_loads;
        if (failing.count(symbol)) throw core::RuntimeError("feed down");
        auto it = history.find(symbol);
        return it == history.end() ? trader_core::execution::_empty_intraday_frame() : it->second;
    }
    // A fixed label, so snapshot batch labels compare equal whatever the clock says.
    std::string _format_local_time(const DateTime&, std::string_view) override { return "10:30 PKT"; }
    // Adds the bot id as the trade's source on top of the portfolio trade's own dictionary.
    Json _serialize_trade(const trader_core::portfolio::Trade& trade) override {
        Json out = trade.to_dict();
        out["source"] = bot_id;
        return out;
    }
};

/// Intraday rows of (ISO time, price, volume).
core::Frame trades(const std::vector<std::tuple<std::string, double, double>>& rows) {
    // Columns are filled row by row in step, so the three stay the same length.
    core::DateTimeColumn ts;
    core::Float64Column price, volume;
    for (const auto& [t, p, v] : rows) {
        ts.push_back(DateTime::parse_iso(t));
        price.push_back(p);
        volume.push_back(v);
    }
    // The frame has columns ts, price and volume, the layout the batch summaries read.
    return core::Frame({{"ts", std::move(ts)}, {"price", std::move(price)}, {"volume", std::move(volume)}});
}

// One trade at 05:00 UTC, i.e. 10:00 exchange time, inside the window that ends at kEnd.
core::Frame one_trade(double price, double volume = 100.0) {
    return trades({{"2024-01-15T05:00:00+00:00", price, volume}});
}

// Keys in the Json's iteration order; the key-order assertions compare against this list.
std::vector<std::string> keys_of(const Json& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m.items()) out.push_back(k);
    return out;
}

// Each test gets a strategy and a desk it can script and inspect after the engine has used them.
class DecideTest : public EngineFixture {
protected:
    std::shared_ptr<ScriptStrategy> strategy = std::make_shared<ScriptStrategy>();
    std::shared_ptr<QuoteDesk> desk = std::make_shared<QuoteDesk>();

    // Options left at their defaults are filled in here, so a test only names what it changes.
    std::unique_ptr<DecideEngine> make(EngineOptions options = {}, std::vector<std::string> syms = {"OGDC", "HBL"},
                                       trader_core::strategies::StrategyPtr strat = nullptr) {
        // An unset data service is the monostate alternative; it becomes the scripted REST desk.
        if (std::holds_alternative<std::monostate>(options.data_service)) options.data_service = desk;
        if (!options.config) options.config = config;
        // Set unconditionally, because the paper-trade path and the report lines all carry "bot1".
        options.bot_id = "bot1";
        return std::make_unique<DecideEngine>(std::move(syms), strat ? strat : strategy, std::move(options));
    }
    // The engine's paper-trade log for bot1, one JSON object per line.
    std::vector<Json> paper_trades() const { return read_jsonl(dir.path() / "logs" / "streams" / "bot1" / "trades.jsonl"); }
    static SignalSnapshot signal(const std::string& symbol, std::optional<std::string> side, double price,
                                 std::int64_t qty, DateTime at = kEnd) {
        // Every built signal carries a BUY strategy signal and a BUY bias, with the VWAP equal to
        // the price.
        return SignalSnapshot{.symbol = symbol, .side = std::move(side), .strategy_signal = "BUY", .bias = "BUY",
                              .generated_at = at, .signal_price = price, .vwap = price, .target_qty = qty};
    }
};

// ---- Batch summary -------------------------------------------------------------------

TEST_F(DecideTest, EmptyAndFullSummariesHaveTheirKeysInOrder) {
    auto e = make();
    const DateTime start = kEnd - std::chrono::minutes(15);
    // The empty form fills all fifteen keys with placeholders, so consumers see the same shape as
    // a real summary.
    const Json empty = e->_summarize_empty_batch("OGDC", start, kEnd);
    EXPECT_EQ(keys_of(empty), (std::vector<std::string>{"symbol", "window_start", "window_end", "status", "bias",
                                                        "delta_pct", "total_volume", "trades", "vwap",
                                                        "strategy_signal", "execution_side", "executed_qty",
                                                        "execution_price", "note", "last_price"}));
    EXPECT_EQ(empty["status"], "no_data");
    EXPECT_EQ(empty["note"], "no trades in window");
    EXPECT_EQ(empty["window_start"], "2024-01-15T10:15:00+05:00");
    EXPECT_TRUE(empty["vwap"].is_null());

    // An empty frame is "no_trades", distinct from the empty form's "no_data", and adds no
    // first_price.
    const Json none = e->_summarize_batch("OGDC", trader_core::execution::_empty_intraday_frame(), start, kEnd);
    EXPECT_EQ(none["status"], "no_trades");
    EXPECT_EQ(none["note"], "");
    EXPECT_FALSE(none.contains("first_price"));
    // Without trades no VWAP is remembered, so the next summary still measures its delta inside
    // its own rows.
    EXPECT_TRUE(e->_last_vwap.empty());

    // First summary of the day: the delta is measured inside its own rows.
    const Json full = e->_summarize_batch(
        "OGDC", trades({{"2024-01-15T05:00:00+00:00", 100.0, 100}, {"2024-01-15T05:05:00+00:00", 101.0, 300}}), start,
        kEnd);
    EXPECT_EQ(keys_of(full).back(), "first_price");
    // Fifteen keys plus first_price, which only a summary with trades carries.
    EXPECT_EQ(full.size(), 16u);
    EXPECT_EQ(full["status"], "ok");
    // With no remembered VWAP the delta is first to last price: (101 - 100) / 100 = 1%.
    EXPECT_DOUBLE_EQ(full["delta_pct"].get<double>(), 1.0);
    EXPECT_EQ(full["bias"], "BUY");
    // (100 x 100 + 101 x 300) / 400 = 40300 / 400 = 100.75.
    EXPECT_DOUBLE_EQ(full["vwap"].get<double>(), 100.75);
    EXPECT_DOUBLE_EQ(full["total_volume"].get<double>(), 400.0);
    EXPECT_EQ(full["trades"], 2);
    EXPECT_EQ(full["last_price"], 101.0);
    // This VWAP becomes the base for the next summary of the same symbol.
    EXPECT_EQ(e->_last_vwap.at("OGDC"), 100.75);

    // The next one compares VWAPs, not its own first and last price; an
    // empty form in between changes nothing.
    e->_summarize_empty_batch("OGDC", start, kEnd);
    // One trade at 2% above the stored 100.75, so the delta is 2% against that VWAP.
    const Json second = e->_summarize_batch("OGDC", one_trade(100.75 * 1.02), start, kEnd);
    EXPECT_NEAR(second["delta_pct"].get<double>(), 2.0, 1e-9);
}

TEST_F(DecideTest, BiasAndDeltaRules) {
    // With a 0.5% threshold, a move must exceed 0.5% either way to set a bias.
    config->bias_threshold_pct = 0.5;
    auto e = make();
    struct Case {
        std::optional<double> previous;
        core::Frame rows;
        double delta;
        const char* bias;
    };
    // Cases with a zero previous VWAP or none fall back to first versus last price; a first price
    // of 0 gives a delta of 0.
    const std::vector<Case> cases = {
        {100.0, one_trade(100.5), 0.5, "NEUTRAL"},  // the threshold itself is neutral
        {100.0, one_trade(99.5), -0.5, "NEUTRAL"},
        {100.0, one_trade(102.0), 2.0, "BUY"},
        {100.0, one_trade(98.0), -2.0, "SELL"},
        {0.0, trades({{"2024-01-15T05:00:00+00:00", 50.0, 1}, {"2024-01-15T05:01:00+00:00", 51.0, 1}}), 2.0, "BUY"},
        {std::nullopt, trades({{"2024-01-15T05:00:00+00:00", 0.0, 1}, {"2024-01-15T05:01:00+00:00", 5.0, 1}}), 0.0,
         "NEUTRAL"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Cleared per case so one case's VWAP never becomes the next case's base.
        e->_last_vwap.clear();
        if (c.previous) e->_last_vwap["X"] = *c.previous;
        // The window bounds do not affect delta or bias, so both are kEnd here.
        const Json s = e->_summarize_batch("X", c.rows, kEnd, kEnd);
        EXPECT_NEAR(s["delta_pct"].get<double>(), c.delta, 1e-9) << "case " << i;
        EXPECT_EQ(s["bias"], c.bias) << "case " << i;
    }
}

TEST_F(DecideTest, VolumeEdgesAndBadTables) {
    auto e = make();
    // Volumes summing to 0: the VWAP is the last price.
    Json s = e->_summarize_batch(
        "X", trades({{"2024-01-15T05:00:00+00:00", 10.0, 0}, {"2024-01-15T05:01:00+00:00", 12.0, 0}}), kEnd, kEnd);
    // The volume-weighted mean would divide by zero, so the last price stands in.
    EXPECT_EQ(s["vwap"], 12.0);
    EXPECT_EQ(s["total_volume"], 0.0);
    // First to last: (12 - 10) / 10 = 20%.
    EXPECT_DOUBLE_EQ(s["delta_pct"].get<double>(), 20.0);

    // A row without a volume drops out of both sums.
    e->_last_vwap.clear();
    // Cleared above so Y's delta is measured inside its own rows.
    s = e->_summarize_batch("Y",
                            trades({{"2024-01-15T05:00:00+00:00", 10.0, 100},
                                    {"2024-01-15T05:01:00+00:00", 50.0, std::numeric_limits<double>::quiet_NaN()}}),
                            kEnd, kEnd);
    // Only the 10.0 row has a volume, so it alone makes up the VWAP.
    EXPECT_EQ(s["vwap"], 10.0);
    EXPECT_EQ(s["total_volume"], 100.0);

    // A table without a volume column is an error and leaves the VWAP memory.
    core::Frame no_volume({{"price", core::Float64Column{1.0}}});
    // The frame has a price column but no volume column, so the summary throws instead of guessing
    // volumes.
    EXPECT_ANY_THROW(e->_summarize_batch("Z", no_volume, kEnd, kEnd));
    // The failed summary stores nothing, so Z's next summary starts without a base VWAP.
    EXPECT_FALSE(e->_last_vwap.count("Z"));
}

// ---- Decision and sizing -----------------------------------------------------------------

TEST_F(DecideTest, ExecutionDecisionTable) {
    // The decision reads only bias and total_volume from the summary and writes its reason into
    // the summary's note.
    auto e = make();
    struct Case {
        Json summary;
        const char* signal;
        const char* note;
        std::optional<std::string> side;
    };
    // Zero volume vetoes everything; a neutral bias lets the strategy decide; a firm bias trades
    // its own side, and the note quotes the strategy's signal text as it came.
    const std::vector<Case> cases = {
        {{{"bias", "BUY"}, {"total_volume", 0.0}}, "BUY", "zero volume", std::nullopt},
        {{{"bias", "BUY"}}, "BUY", "zero volume", std::nullopt},  // no volume key: zero volume
        {{{"bias", "NEUTRAL"}, {"total_volume", 5.0}}, "BUY", "strategy-driven trade", "BUY"},
        {{{"total_volume", 5.0}}, "SELL", "strategy-driven trade", "SELL"},  // no bias: neutral
        {{{"bias", "NEUTRAL"}, {"total_volume", 5.0}}, "HOLD", "neutral bias", std::nullopt},
        {{{"bias", "BUY"}, {"total_volume", 5.0}}, "BUY", "bias aligned with strategy", "BUY"},
        {{{"bias", "SELL"}, {"total_volume", 5.0}}, "HOLD", "bias-driven trade", "SELL"},
        {{{"bias", "SELL"}, {"total_volume", 5.0}}, "BUY", "bias overrode strategy (BUY)", "SELL"},
        {{{"bias", "SELL"}, {"total_volume", 5.0}}, "sell", "bias overrode strategy (sell)", "SELL"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Copied per case because the decision writes its note into the summary.
        Json summary = cases[i].summary;
        EXPECT_EQ(e->_decide_execution(summary, cases[i].signal), cases[i].side) << "case " << i;
        EXPECT_EQ(summary["note"], cases[i].note) << "case " << i;
    }
}

TEST_F(DecideTest, PositionSizing) {
    struct Case {
        std::optional<double> allocation;
        int min_lot;
        double price;
        std::int64_t qty;
    };
    // With no allocation the notional is 100,000: 100,000 / 250 = 400 shares, raised to one lot of
    // 500 when the lot is larger.
    const std::vector<Case> cases = {
        {std::nullopt, 1, 250.0, 400},     {std::nullopt, 500, 250.0, 500},  // never below one unit
        {std::nullopt, 100, 81.0, 1200},   // 1234 shares in whole lots of 100
        {0.0, 10, 50.0, 10},               // a zero notional still trades one unit
        {0.1, 1, 100.0, 1000},             // 10 % of the 1,000,000 equity
    };
    // A new engine per case, because sizing reads the allocation and lot from the config at
    // construction.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        config->capital_allocation = cases[i].allocation;
        config->min_lot = cases[i].min_lot;
        auto e = make();
        EXPECT_EQ(e->_position_size_for(cases[i].price), cases[i].qty) << "case " << i;
    }
    // A price that is no price sizes nothing (not 10^11 shares at 0).
    auto e = make();
    // Zero, negative, NaN and infinite prices are all refused with a ValueError before any
    // quantity is worked out.
    for (double bad : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(e->_position_size_for(bad), core::ValueError) << bad;
}

TEST_F(DecideTest, SignalSnapshotBuild) {
    auto e = make();
    // The start of the session, used as window_start once the history has trades.
    e->_session_start = DateTime::parse_iso("2024-01-15T09:30:00+05:00");
    const core::Frame day =
        trades({{"2024-01-15T04:30:00+00:00", 250.0, 100}, {"2024-01-15T05:00:00+00:00", 250.0, 100}});

    // Empty history: the empty form over one cycle, the strategy not asked.
    auto [none, empty] = e->_build_signal_snapshot("OGDC", trader_core::execution::_empty_intraday_frame(), kEnd);
    EXPECT_FALSE(none);
    EXPECT_EQ(empty["status"], "no_data");
    EXPECT_EQ(empty["window_start"], "2024-01-15T10:15:00+05:00");
    EXPECT_EQ(strategy->calls, 0);

    // Neutral bias, the strategy buys: a sized snapshot.
    strategy->answer = "BUY";
    // Both trades are at 250, so the delta is 0 and the bias neutral; the BUY signal then sizes to
    // 100,000 / 250 = 400.
    auto [snap, summary] = e->_build_signal_snapshot("OGDC", day, kEnd);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->side, "BUY");
    EXPECT_EQ(snap->bias, "NEUTRAL");
    EXPECT_EQ(snap->note, "strategy-driven trade");
    EXPECT_EQ(snap->target_qty, 400);
    EXPECT_EQ(snap->signal_price, 250.0);
    EXPECT_EQ(snap->vwap, 250.0);
    EXPECT_EQ(snap->generated_at, kEnd);
    EXPECT_EQ(snap->batch_label, "10:30 PKT");
    EXPECT_FALSE(snap->executed_at);
    // With trades, the window runs from the session start, not from one cycle back.
    EXPECT_EQ(summary["window_start"], "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(summary["execution_side"], "BUY");
    EXPECT_EQ(summary["target_qty"], 400);
    EXPECT_EQ(summary["signal_price"], 250.0);

    // Zero volume: the strategy is still asked, nothing trades.
    strategy->answer = "SELL";
    // The strategy's SELL is recorded, but zero volume forbids the trade and no target_qty is
    // written.
    auto [quiet, quiet_summary] = e->_build_signal_snapshot("HBL", one_trade(10.0, 0.0), kEnd);
    EXPECT_FALSE(quiet);
    EXPECT_EQ(quiet_summary["note"], "zero volume");
    EXPECT_EQ(quiet_summary["strategy_signal"], "SELL");
    EXPECT_EQ(quiet_summary["execution_side"], "HOLD");
    EXPECT_FALSE(quiet_summary.contains("target_qty"));

    // A last price of 0 is no price: the build fails with a clear error
    // rather than sizing a snapshot.
    EXPECT_THROW(e->_build_signal_snapshot("HBL", one_trade(0.0), kEnd), core::ValueError);
}

TEST_F(DecideTest, StrategyErrorHoldsTheSymbol) {
    auto e = make();
    // The failure is caught: the symbol holds, the message is printed and a system event is
    // logged.
    strategy->fail = true;
    auto [snap, summary] = e->_build_signal_snapshot("OGDC", one_trade(100.0), kEnd);
    EXPECT_FALSE(snap);
    EXPECT_EQ(summary["note"], "strategy_error");
    EXPECT_EQ(summary["execution_side"], "HOLD");
    EXPECT_EQ(summary["strategy_signal"], "HOLD");
    EXPECT_TRUE(printed("Strategy error for OGDC: indicator blew up"));
    const auto events = system_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "strategy_error");
    EXPECT_EQ(events[0]["level"], "error");
    EXPECT_EQ(events[0]["context"]["symbol"], "OGDC");
}

// ---- Cycle fill ------------------------------------------------------------------------------

TEST_F(DecideTest, CycleFillWorkedExample) {
    // 5 bps of slippage: buys fill 0.05% above the signal price, sells 0.05% below.
    config->slippage_bps = 5.0;
    auto e = make();
    // A last seen price for another symbol, which this fill at an explicit price does not use.
    e->_last_seen_price["HBL"] = 90.0;
    // The cycle's running positions and cash, which each fill updates so later signals in a cycle
    // see earlier ones.
    Json positions = Json::object();
    Json cash{{"value", 500'000.0}};

    SignalSnapshot buy = signal("OGDC", "BUY", 200.0, 100);
    Json summary{{"total_volume", 1234.0}, {"window_end", "2024-01-15T10:30:00+05:00"}, {"note", "strategy-driven trade"}};
    // BUY 100 at 200 x 1.0005 = 200.1: notional 20,010, commission 0.15% = 30.015, cash down
    // 20,040.015.
    const Json fill = *e->_execute_signal(buy, summary, kEnd, positions, cash);
    EXPECT_EQ(keys_of(fill), (std::vector<std::string>{"summary", "trade", "commission", "slippage_bps"}));
    EXPECT_NEAR(fill["commission"].get<double>(), 30.015, 1e-9);
    EXPECT_EQ(fill["slippage_bps"], 5.0);
    EXPECT_NEAR(cash["value"].get<double>(), 500'000.0 - 20'040.015, 1e-6);
    EXPECT_EQ(positions["OGDC"], 100.0);
    // The fill stamps the snapshot with the execution time, which marks it as done.
    EXPECT_EQ(buy.executed_at, kEnd);
    const Json& s = fill["summary"];
    EXPECT_EQ(s["note"], "strategy-driven trade");  // the decision's note stays
    EXPECT_EQ(s["requested_qty"], 100);
    EXPECT_EQ(s["executed_qty"], 100);
    EXPECT_NEAR(s["execution_price"].get<double>(), 200.1, 1e-9);
    EXPECT_EQ(s["execution_price_raw"], 200.0);
    EXPECT_NEAR(s["slippage_value"].get<double>(), 0.1, 1e-9);
    const Json& t = fill["trade"];
    EXPECT_EQ(t["bias"], "BUY");
    // Volume and window end are copied from the summary; the bias comes from the snapshot.
    EXPECT_EQ(t["volume"], 1234.0);
    EXPECT_EQ(t["window_end"], "2024-01-15T10:30:00+05:00");
    EXPECT_NEAR(t["price_executed"].get<double>(), 200.1, 1e-9);
    EXPECT_EQ(t["price_raw"], 200.0);
    EXPECT_EQ(e->portfolio->position_qty("OGDC"), 100.0);

    SignalSnapshot sell = signal("OGDC", "SELL", 200.0, 100);
    Json sell_summary = Json::object();
    const double cash_before = cash["value"].get<double>();
    // SELL 100 at 199.9: notional 19,990, commission 29.985, cash up 19,960.015.
    const Json sold = *e->_execute_signal(sell, sell_summary, kEnd, positions, cash);
    EXPECT_EQ(sold["slippage_bps"], -5.0);
    EXPECT_NEAR(sold["summary"]["execution_price"].get<double>(), 199.9, 1e-9);
    EXPECT_NEAR(sold["commission"].get<double>(), 29.985, 1e-9);
    EXPECT_NEAR(cash["value"].get<double>() - cash_before, 19'960.015, 1e-6);
    EXPECT_EQ(positions["OGDC"], 0.0);

    // The paper log carries the cycle's running cash and positions.
    const auto logged = paper_trades();
    ASSERT_EQ(logged.size(), 2u);
    // The log records the running cash and position handed in, not the portfolio's own figures.
    EXPECT_EQ(logged[0]["cash_before"], 500'000.0);
    EXPECT_EQ(logged[0]["position_before"], 0.0);
    EXPECT_EQ(logged[0]["position_after"], 100.0);
    EXPECT_EQ(logged[1]["position_after"], 0.0);
    EXPECT_NEAR(logged[1]["cash_after"].get<double>(), cash["value"].get<double>(), 1e-6);
}

TEST_F(DecideTest, CycleFillQuantities) {
    struct Case {
        const char* side;
        int min_lot;
        bool allow_short;
        std::int64_t target;
        double cash;      // the cycle's running cash
        double held;      // the cycle's running position
        std::int64_t filled;  // 0: rejected
        const char* note;
        double position_after;
    };
    // At 100.0 with the default fees a share costs 100.15 of cash.
    const std::vector<Case> cases = {
        {"BUY", 100, false, 500, 250 * 100.15, 0, 200, "", 200},
        {"BUY", 100, false, 500, 37 * 100.15, 0, 100, "", 100},  // one unit even when less is affordable
        {"BUY", 1, false, 500, 0.0, 0, 0, "insufficient_cash", 0},
        {"BUY", 1, false, 0, 1e6, 0, 1, "", 1},  // a target of 0 asks for one share
        {"SELL", 100, false, 500, 0.0, 120, 120, "", 0},  // sells are not rounded to units
        {"SELL", 1, false, 500, 0.0, 0, 0, "no_position_to_sell", 0},
        {"SELL", 1, true, 500, 0.0, 0, 500, "", -500},
        {"SELL", 1, true, 500, 0.0, -200, 500, "", -700},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        config->min_lot = c.min_lot;
        config->allow_short = c.allow_short;
        // A fresh working directory per case, so each engine's stores start empty.
        TempDir own;
        ScopedCwd in(own.path());
        auto e = make();
        // Only long holdings are recorded in the portfolio; a short start exists only in the
        // running positions.
        if (c.held > 0) e->portfolio->record_trade(kEnd, "OGDC", "BUY", c.held, 100.0);
        Json positions{{"OGDC", c.held}};
        Json cash{{"value", c.cash}};
        SignalSnapshot snap = signal("OGDC", c.side, 100.0, c.target);
        Json summary = Json::object();
        const Json fill = *e->_execute_signal(snap, summary, kEnd, positions, cash);
        if (c.filled == 0) {
            EXPECT_TRUE(fill["trade"].is_null()) << "case " << i;
            EXPECT_EQ(summary["note"], c.note) << "case " << i;
            EXPECT_FALSE(snap.executed_at) << "case " << i;
            EXPECT_EQ(cash["value"], c.cash) << "case " << i;
        } else {
            EXPECT_EQ(summary["executed_qty"], c.filled) << "case " << i;
            EXPECT_EQ(positions["OGDC"], c.position_after) << "case " << i;
            EXPECT_GE(cash["value"].get<double>(), 0.0) << "case " << i;
        }
        // The one unit bought beyond the running cash leaves that cash at 0.
        if (i == 1) {
            EXPECT_EQ(cash["value"], 0.0);
        }
    }
}

TEST_F(DecideTest, CycleFillRejections) {
    auto e = make();
    Json positions = Json::object();
    Json cash{{"value", 1e6}};

    // HOLD, an empty side and no side at all are each no signal: no quantity, commission 0.
    for (std::optional<std::string> side : {std::optional<std::string>("HOLD"), std::optional<std::string>(""),
                                            std::optional<std::string>()}) {
        SignalSnapshot snap = signal("OGDC", side, 100.0, 10);
        Json summary = Json::object();
        const Json fill = *e->_execute_signal(snap, summary, kEnd, positions, cash);
        EXPECT_EQ(summary["note"], "no_signal");
        // An empty or missing side is reported as HOLD; any other side is reported as given.
        EXPECT_EQ(summary["execution_side"], side && !side->empty() ? *side : "HOLD");
        EXPECT_FALSE(summary.contains("requested_qty"));
        EXPECT_EQ(fill["commission"], 0.0);
    }

    // A held signal with a price of 0 is refused, not filled.
    SignalSnapshot free = signal("OGDC", "BUY", 0.0, 10);
    Json free_summary = Json::object();
    // A held signal with a price of 0 gets the note invalid_price and no trade.
    e->_execute_signal(free, free_summary, kEnd, positions, cash);
    EXPECT_EQ(free_summary["note"], "invalid_price");

    // The portfolio refuses (its cash is short of the cycle's bucket).
    e->portfolio->overwrite_cash(50.0);
    SignalSnapshot snap = signal("OGDC", "BUY", 100.0, 10);
    Json summary = Json::object();
    const Json fill = *e->_execute_signal(snap, summary, kEnd, positions, cash);
    EXPECT_TRUE(fill["trade"].is_null());
    EXPECT_TRUE(summary["note"].get<std::string>().starts_with("insufficient_cash:_need_")) << summary["note"];
    // A refused fill leaves the running cash, positions and the snapshot untouched.
    EXPECT_EQ(cash["value"], 1e6);
    EXPECT_TRUE(positions.empty());
    EXPECT_FALSE(snap.executed_at);
    const auto events = system_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "order_rejected");
    EXPECT_EQ(events[0]["level"], "warning");
    EXPECT_TRUE(events[0]["message"].get<std::string>().starts_with("Insufficient cash: need "));
    EXPECT_EQ(events[0]["context"], (Json{{"symbol", "OGDC"}, {"side", "BUY"}}));

    Json not_a_mapping = Json::array();
    // The summary must be a JSON object; an array is a TypeError.
    EXPECT_THROW(e->_execute_signal(snap, not_a_mapping, kEnd, positions, cash), core::TypeError);
}

TEST_F(DecideTest, CycleFillWithoutPaperLoggerGivesTheSameResult) {
    auto e = make();
    // With no paper logger, the fill still happens and is reported; only the log lines are
    // missing.
    e->_paper_logger = nullptr;
    Json positions = Json::object();
    Json cash{{"value", 1e6}};
    SignalSnapshot snap = signal("OGDC", "BUY", 100.0, 10);
    Json summary = Json::object();
    const Json fill = *e->_execute_signal(snap, summary, kEnd, positions, cash);
    EXPECT_EQ(summary["executed_qty"], 10);
    EXPECT_FALSE(fill["trade"].is_null());
    EXPECT_TRUE(paper_trades().empty());
}

// ---- Public simulated orders ---------------------------------------------------------------------

TEST_F(DecideTest, OrderRejectionsBeforeAnyPrice) {
    auto e = make();
    struct Case {
        std::string side;
        std::int64_t qty;
        std::optional<double> price;
        std::string error;
    };
    // Checks run side, then quantity, then price: the side is upper-cased but not trimmed, and
    // with no price given and no source answering the error names the upper-cased symbol.
    const std::vector<Case> cases = {
        {" buy", 10, 10.0, "Invalid side:  BUY. Must be 'BUY' or 'SELL'"},  // upper-cased, not trimmed
        {"HOLD", 0, 10.0, "Invalid side: HOLD. Must be 'BUY' or 'SELL'"},
        {"buy", 0, 10.0, "Invalid quantity: 0. Must be > 0"},
        {"sell", -5, 10.0, "Invalid quantity: -5. Must be > 0"},
        {"BUY", 5, 0.0, "Invalid price: 0.0. Must be a finite number > 0"},
        {"BUY", 5, -2.5, "Invalid price: -2.5. Must be a finite number > 0"},
        {"BUY", 5, std::numeric_limits<double>::quiet_NaN(), "Invalid price: nan. Must be a finite number > 0"},
        {"BUY", 5, std::nullopt, "Unable to determine execution price for OGDC"},
    };
    for (const Case& c : cases) {
        // The lower-case symbol is accepted and upper-cased, as the error text shows.
        const Json r = e->execute_order("ogdc", c.side, c.qty, std::nullopt, c.price);
        // Every rejection has this fixed shape with zeroed price, quantity, commission and
        // slippage.
        EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}, {"execution_price", 0.0}, {"quantity", 0},
                           {"commission", 0.0}, {"slippage_bps", 0.0}}))
            << c.side << " " << c.qty;
    }
    // No rejected order reaches the portfolio.
    EXPECT_EQ(e->portfolio->trade_count(), 0u);
}

TEST_F(DecideTest, OrderPriceSources) {
    config->slippage_bps = 10.0;
    auto e = make();

    // A given price: no lookup, no mark; slippage on top.
    Json r = e->execute_order("OGDC", "BUY", 10, std::nullopt, 101.5);
    ASSERT_TRUE(r["success"]) << r;
    EXPECT_NEAR(r["execution_price"].get<double>(), 101.6015, 1e-9);
    EXPECT_EQ(desk->snapshot_calls + desk->quote_calls, 0);
    r = e->execute_order("OGDC", "sell", 10, std::nullopt, 101.5);
    EXPECT_NEAR(r["execution_price"].get<double>(), 101.3985, 1e-9);
    EXPECT_EQ(r["slippage_bps"], -10.0);

    // The company snapshot: "current" 0 falls to "ldcp"; then the ask is
    // synthesised around it (the quote lookup fails and is ignored).
    config->slippage_bps = 0.0;
    // A "current" of 0 is not a price, so "ldcp" is used; the buy is then marked to 95.55 around
    // it.
    desk->snapshot = {{"current", 0}, {"ldcp", 95.5}};
    r = e->execute_order("HBL", "BUY", 1);
    EXPECT_EQ(r["execution_price"], 95.55);
    EXPECT_EQ(r["trade"]["price_raw"], 95.55);

    // The last seen price (the executed one) comes before the snapshot; a
    // quote mapping replaces the price-only quote.
    desk->quote = Json{{"price", 95.0}, {"bid", 94.0}, {"ask", 96.0}};
    // HBL now has a last seen price, so the snapshot is not asked again; the quote's ask of 96 is
    // used for the buy.
    r = e->execute_order("HBL", "BUY", 1);
    EXPECT_EQ(r["execution_price"], 96.0);
    EXPECT_EQ(desk->snapshot_calls, 1);

    // Nothing usable anywhere.
    desk->snapshot_fails = true;
    // The snapshot throws and PSO has no last seen price, so there is nothing to price the order
    // with.
    EXPECT_EQ(e->execute_order("PSO", "BUY", 1)["error"], "Unable to determine execution price for PSO");
    desk->snapshot_fails = false;
    // A price given as text is not a price, so the order fails the same way.
    desk->snapshot = {{"current", "12.5"}};  // text is not parsed
    EXPECT_EQ(e->execute_order("PSO", "BUY", 1)["error"], "Unable to determine execution price for PSO");
}

TEST_F(DecideTest, OrderPriceFromTheStream) {
    // A streaming provider's latest price is used as the order's base price.
    auto provider = std::make_shared<FakeProvider>();
    provider->latest["OGDC"] = 77.0;
    auto e = make({.data_service = provider});
    const Json r = e->execute_order("OGDC", "SELL", 5);
    // The sale fails for lack of a holding, yet the marked price is still reported.
    EXPECT_EQ(r["error"], "Insufficient position: have 0, need 5");
    EXPECT_EQ(r["execution_price"], 76.96);  // the bid around the stream's price
    EXPECT_EQ(e->execute_order("OGDC", "BUY", 5)["execution_price"], 77.04);
}

TEST_F(DecideTest, OrderHoldingAndCash) {
    config->min_lot = 10;
    auto e = make();
    // 60 OGDC held at 100 before the orders below.
    e->portfolio->record_trade(kEnd, "OGDC", "BUY", 60, 100.0);

    // Without shorting, selling more than is held fails outright instead of selling the 60.
    Json r = e->execute_order("OGDC", "SELL", 100, std::nullopt, 100.0);
    EXPECT_EQ(r, (Json{{"success", false}, {"error", "Insufficient position: have 60, need 100"},
                       {"execution_price", 100.0}, {"quantity", 0}, {"commission", 0.0}, {"slippage_bps", -0.0}}));

    // Cash: exactly enough fills the order as asked, no rounding to lots.
    e->portfolio->overwrite_cash(100.0 * 15 + std::fabs(100.0 * 15) * 0.0015);
    r = e->execute_order("HBL", "BUY", 15, std::nullopt, 100.0);
    EXPECT_EQ(r["quantity"], 15);

    // More than the cash: cut to the affordable quantity in whole lots.
    e->portfolio->overwrite_cash(37 * 100.15 + 1.0);
    r = e->execute_order("HBL", "BUY", 100, std::nullopt, 100.0);
    EXPECT_EQ(r["quantity"], 30);
    EXPECT_NEAR(r["commission"].get<double>(), 30 * 100.0 * 0.0015, 1e-9);  // of the 30 bought

    // Less than one lot affordable: one lot goes to the portfolio, which
    // refuses it with its own text.
    e->portfolio->overwrite_cash(7 * 100.15 + 1.0);
    r = e->execute_order("HBL", "BUY", 100, std::nullopt, 100.0);
    EXPECT_FALSE(r["success"]);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Insufficient cash: need 1001.50")) << r;
    // The refused order still reports the lot that was tried and its commission.
    EXPECT_EQ(r["quantity"], 10);
    EXPECT_NEAR(r["commission"].get<double>(), 1.5, 1e-9);

    // Nothing affordable at all.
    e->portfolio->overwrite_cash(10.0);
    r = e->execute_order("HBL", "BUY", 100, std::nullopt, 100.0);
    EXPECT_EQ(r["error"], "Insufficient cash: need 10015.00, have 10.00");
}

TEST_F(DecideTest, ShortSellingOrders) {
    // With shorting on, a sale larger than the holding is capped at the holding.
    config->allow_short = true;
    auto e = make();
    e->portfolio->record_trade(kEnd, "OGDC", "BUY", 60, 100.0);

    // A holding caps the sale; the costs are those of the 60 sold.
    Json r = e->execute_order("OGDC", "SELL", 100, std::nullopt, 100.0);
    ASSERT_TRUE(r["success"]) << r;
    EXPECT_EQ(r["quantity"], 60);
    // 60 x 100 x 0.15% = 9, the costs of the shares actually sold.
    EXPECT_NEAR(r["commission"].get<double>(), 60 * 100.0 * 0.0015, 1e-9);
    EXPECT_EQ(e->portfolio->position_qty("OGDC"), 0.0);

    // Nothing held: the requested quantity is sold short.
    r = e->execute_order("OGDC", "SELL", 40, std::nullopt, 100.0);
    EXPECT_EQ(r["quantity"], 40);
    EXPECT_EQ(e->portfolio->position_qty("OGDC"), -40.0);
}

TEST_F(DecideTest, FilledOrderRecordsEverything) {
    auto e = make();
    // Lower-case symbol and side are upper-cased; 20 x 25 = 500, commission 0.75.
    Json r = e->execute_order("ogdc", "buy", 20, std::nullopt, 25.0);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"success", "trade", "execution_price", "quantity", "commission",
                                                    "slippage_bps"}));
    EXPECT_NEAR(r["commission"].get<double>(), 0.75, 1e-12);
    EXPECT_EQ(r["trade"]["source"], "manual");
    EXPECT_EQ(r["trade"]["commission"], r["commission"]);
    EXPECT_EQ(r["trade"]["slippage_value"], 0.0);
    EXPECT_TRUE(printed("✅ [manual] BUY 20 OGDC @ 25.00 | Commission: 0.75 | Slippage: 0.0 bps"));
    // The executed price is remembered as the symbol's base for later orders.
    EXPECT_EQ(e->_last_seen_price.at("OGDC"), 25.0);

    // The next order starts from the executed price, marked to its side.
    r = e->execute_immediate("OGDC", "SELL", 5);
    EXPECT_EQ(r["trade"]["source"], "strategy_immediate");
    Json quote{{"price", 25.0}};
    EXPECT_EQ(r["trade"]["price_raw"], data::mark_execution_price(quote, "SELL"));  // the bid around 25.0
    EXPECT_EQ(DateTime::parse_iso(r["trade"]["ts"].get<std::string>()), kEnd);

    // The paper log has the real cash and positions on both sides.
    const auto logged = paper_trades();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["cash_before"], 1'000'000.0);
    EXPECT_EQ(logged[0]["position_before"], 0.0);
    EXPECT_EQ(logged[0]["position_after"], 20.0);
    // The second entry starts from the portfolio's cash after the buy: 1,000,000 - 500 - 0.75.
    EXPECT_NEAR(logged[1]["cash_before"].get<double>(), 1'000'000.0 - 500.75, 1e-6);
    EXPECT_GT(logged[1]["cash_after"].get<double>(), logged[1]["cash_before"].get<double>());
    EXPECT_EQ(logged[1]["position_before"], 20.0);
    EXPECT_EQ(logged[1]["position_after"], 15.0);

    // Without a paper logger the order still fills and prints; the log keeps its two lines.
    e->_paper_logger = nullptr;
    EXPECT_TRUE(e->execute_order("OGDC", "SELL", 5, std::nullopt, 25.0)["success"]);
    EXPECT_TRUE(printed("✅ [manual] SELL 5 OGDC"));
    EXPECT_EQ(paper_trades().size(), 2u);
}

TEST_F(DecideTest, StrategyReachesImmediateOrdersThroughItsAdapter) {
    auto user = std::make_shared<ScriptStrategy>();
    auto adapter = std::make_shared<velmora::StrategyAdapter>(user);
    // The engine gets the adapter as its strategy, so the adapter's generate_signal is what the
    // engine calls.
    auto e = make({}, {"OGDC", "HBL"}, adapter);
    e->_last_seen_price["OGDC"] = 100.0;
    std::vector<trader_core::portfolio::Trade> fills;
    {
        // Attaches the engine to the adapter for the handle's lifetime; leaving the scope detaches
        // it.
        LiveOrderHandle handle(*e);
        handle.attach(*adapter);
        // The strategy orders while the engine asks it for its signal.
        user->hook = [&] { fills = adapter->engine()->execute_immediate("ogdc", "buy", 10.7); };
        // The hook orders 10.7 shares; 10 fill at 100.05, the last seen 100 marked to the buy
        // side.
        e->_build_signal_snapshot("OGDC", one_trade(100.0), kEnd);
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_EQ(fills[0].quantity, 10.0);
        EXPECT_EQ(fills[0].price, 100.05);

        auto* engine = adapter->engine();
        // Rejected: PSO is not one of the engine's symbols, HBL has no price yet, HOLD is no side,
        // and 0.5 is under one share.
        EXPECT_THROW(engine->execute_immediate("PSO", "BUY", 1), core::ValueError);   // not traded here
        EXPECT_THROW(engine->execute_immediate("HBL", "BUY", 1), core::ValueError);   // no price yet
        EXPECT_THROW(engine->execute_immediate("OGDC", "HOLD", 1), core::ValueError);
        EXPECT_THROW(engine->execute_immediate("OGDC", "BUY", 0.5), core::ValueError);
        // A sale over the holding returns no fills instead of throwing.
        EXPECT_TRUE(engine->execute_immediate("OGDC", "SELL", 500).empty());  // only 10 held
    }
    EXPECT_EQ(adapter->engine(), nullptr);  // detached with the handle
}

// ---- Replay of held signals ---------------------------------------------------------------------

class ReplayTest : public DecideTest {
protected:
    // A store kept by the fixture, so tests can read back what the engine wrote to it.
    Pendbox box{{.db_path = dir.path() / "signals.db", .bot_id = "bot1", .user_id = "u1"}};

    SignalSnapshot stored(const std::string& symbol, std::optional<std::string> side, std::int64_t qty,
                          DateTime at) {
        // Enqueues the signal in the fixture's store and keeps the id, which marks the signal as
        // stored.
        SignalSnapshot s = signal(symbol, side, 50.0, qty, at);
        s.signal_id = box.enqueue_signal(symbol, side, s.strategy_signal, s.bias, at, 50.0, 50.0, qty);
        return s;
    }
};

TEST_F(ReplayTest, EmptyHeldListDoesNothing) {
    auto e = make();
    // Cleared so that any line the replay prints would show.
    lines.clear();
    e->_process_queued_signals(kEnd);
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(ReplayTest, HeldSignalsFillAgainstOneRunningAccount) {
    auto e = make();
    // A shared pointer with a no-op deleter, so the engine never deletes the fixture's store.
    e->pendbox = std::shared_ptr<Pendbox>(&box, [](Pendbox*) {});
    // One account of 10,000 that all held signals draw from in order.
    e->portfolio->overwrite_cash(10'000.0);
    e->history["OGDC"] = one_trade(100.0);
    e->_last_seen_price["HBL"] = 50.0;
    const DateTime old = kEnd - std::chrono::hours(30);
    // A 30-hour-old OGDC buy, a 24-hour-old HBL buy, a PSO sell with nothing held, and an ENGRO
    // signal that has no side and was never stored.
    e->_queued_signals = {stored("OGDC", "BUY", 60, old), stored("HBL", "BUY", 150, kEnd - std::chrono::hours(24)),
                          stored("PSO", "SELL", 10, kEnd), signal("ENGRO", std::nullopt, 10.0, 1)};
    e->_last_seen_price["PSO"] = 10.0;
    e->_last_seen_price["ENGRO"] = 10.0;
    e->_process_queued_signals(kEnd);

    EXPECT_TRUE(printed("Processing 4 queued signal(s) from previous session..."));
    // Held signals older than 24 hours get a warning with their generation time.
    EXPECT_TRUE(printed("[OGDC] Warning: Signal is 30.0 hours old (generated at 2024-01-14 04:30:00)"));
    EXPECT_FALSE(printed("[HBL] Warning"));  // exactly 24 hours: no warning
    EXPECT_TRUE(printed("[OGDC] Queued BUY signal executed successfully."));
    EXPECT_TRUE(printed("[HBL] Queued BUY signal executed successfully."));
    EXPECT_TRUE(printed("Processed 4 queued signal(s)."));
    EXPECT_EQ(e->history_loads, 1);  // HBL, PSO and ENGRO had prices already

    // OGDC took 6,009 of the 10,000; HBL was cut to what was left.
    EXPECT_EQ(e->portfolio->position_qty("OGDC"), 60.0);
    EXPECT_EQ(e->portfolio->position_qty("HBL"), 79.0);
    // Every processed signal leaves the held list, filled or refused.
    EXPECT_TRUE(e->_queued_signals.empty());

    // Filled signals are executed in the store at the replay time; the
    // refused sale is failed with its reason, never reported as executed.
    const auto executed = box.get_queued_signals("executed");
    ASSERT_EQ(executed.size(), 2u);
    EXPECT_EQ(executed[0].executed_at, kEnd);
    const auto failed = box.get_queued_signals("failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].symbol, "PSO");
    EXPECT_NE(failed[0].note.find("no_position_to_sell"), std::string::npos);
    EXPECT_TRUE(printed("[PSO] Queued SELL signal not executed: no_position_to_sell."));
    // The default query returns nothing, so no stored signal is left waiting.
    EXPECT_TRUE(box.get_queued_signals().empty());

    std::vector<std::string> events = event_names();
    EXPECT_EQ(std::count(events.begin(), events.end(), "queued_signal_executed"), 2);
    // The first system event is OGDC's execution, with symbol, side and the filled quantity.
    EXPECT_EQ(system_events()[0]["context"], (Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"qty", 60}}));
}

TEST_F(ReplayTest, SkippedSignalsStayHeld) {
    auto e = make();
    // An empty frame for HBL and a failing load for PSO: both are skipped.
    e->history["HBL"] = trader_core::execution::_empty_intraday_frame();
    e->failing.insert("PSO");
    const DateTime at = kEnd - std::chrono::hours(1);
    e->_queued_signals = {signal("HBL", "BUY", 40.0, 5, at), signal("PSO", "BUY", 40.0, 5, at)};
    e->_process_queued_signals(kEnd);
    EXPECT_TRUE(printed("[HBL] No data available for queued signal. Skipping."));
    EXPECT_TRUE(printed("[PSO] Error loading data for queued signal: feed down. Skipping."));
    EXPECT_FALSE(printed("Processed"));
    // Skipped signals keep their time and price, ready for the next replay.
    ASSERT_EQ(e->_queued_signals.size(), 2u);
    EXPECT_EQ(e->_queued_signals[0].generated_at, at);
    EXPECT_EQ(e->_queued_signals[0].signal_price, 40.0);

    // Streaming: no usable latest price skips the same way.
    e.reset();  // one portfolio store writer at a time
    auto provider = std::make_shared<FakeProvider>();
    // A latest price of 0 is no price, and HBL has no entry at all.
    provider->latest["OGDC"] = 0.0;
    auto ws = make({.data_service = provider});
    ws->_queued_signals = {signal("OGDC", "BUY", 40.0, 5, at), signal("HBL", "BUY", 40.0, 5, at)};
    ws->_process_queued_signals(kEnd);
    EXPECT_TRUE(printed("[OGDC] No WebSocket price available for queued signal. Skipping."));
    EXPECT_TRUE(printed("[HBL] No WebSocket price available for queued signal. Skipping."));
    EXPECT_EQ(ws->_queued_signals.size(), 2u);
}

TEST_F(ReplayTest, StoredSignalWithoutQueueIsAnError) {
    auto e = make();
    e->_last_seen_price["OGDC"] = 50.0;
    // A signal with an id, while the engine has no store to mark it in.
    e->_queued_signals = {stored("OGDC", "BUY", 1, kEnd)};
    EXPECT_THROW(e->_process_queued_signals(kEnd), core::RuntimeError);
    EXPECT_TRUE(e->_queued_signals.empty());  // it left the held list before the store failed
    // The store still holds its one queued signal, since the engine never reached it.
    EXPECT_EQ(box.get_queued_signals().size(), 1u);
}

// ---- Backend queued-orders report -----------------------------------------------------------------

TEST_F(DecideTest, BackendQueuedOrdersReport) {
    auto e = make();
    lines.clear();
    // No orders: not even the header is printed.
    e->_process_backend_queued_orders({}, kEnd);
    EXPECT_TRUE(lines.lines().empty());

    // Missing fields print as UNKNOWN, 0 and unknown; control characters are printed as escape
    // text so each order stays on one line.
    e->_process_backend_queued_orders(
        {Json{{"symbol", "OGDC"}, {"side", "BUY"}, {"quantity", 100}, {"submission_time", "2024-01-16T09:30:00"}},
         Json::object(),
         Json{{"symbol", "HBL\x1b[2J\r\nFAKE"}, {"side", "SELL"}, {"quantity", 2.5}, {"submission_time", "x\u0085y"}}},
        kEnd);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "ℹ️ Found 3 queued order(s) from backend:",
                                 "  - BUY 100 OGDC (scheduled for 2024-01-16T09:30:00)",
                                 "  - UNKNOWN 0 UNKNOWN (scheduled for unknown)",
                                 R"(  - SELL 2.5 HBL\x1b[2J\r\nFAKE (scheduled for x\u0085y))",
                                 "✓ Backend will auto-execute these orders when market opens",
                                 "✓ SDK will sync executions and create positions afterward",
                             }));

    lines.clear();
    // A non-object entry throws a TypeError only when reached; the lines before it are already
    // printed.
    EXPECT_THROW(e->_process_backend_queued_orders({Json::object(), Json(5)}, kEnd), core::TypeError);
    EXPECT_EQ(lines.lines().size(), 2u);  // the header and the first order stay written

    // The backend repeats the engine's token in an order's values: masked
    // in each value before it is cut (the side would be cut in the token).
    config->api_token = "sandbox-token";
    lines.clear();
    // The side is 995 + 13 + 10 = 1,018 bytes; masking the token to *** makes it 1,008, and the
    // cut keeps the first 1,000.
    e->_process_backend_queued_orders({Json{{"symbol", "sandbox-token"},
                                            {"side", std::string(995, 'x') + "sandbox-token" + std::string(10, 'y')},
                                            {"quantity", "sandbox-token"},
                                            {"submission_time", "at sandbox-token"}}},
                                      kEnd);
    ASSERT_EQ(lines.lines().size(), 4u);
    // Quantity and symbol were the token alone and print as ***; the time keeps its own text
    // around the mask.
    EXPECT_EQ(lines.lines()[1], "  - " + std::string(995, 'x') + "***yy... (1008 bytes in all) *** *** (scheduled for at ***)");
}

}  // namespace
}  // namespace velmora::testing
