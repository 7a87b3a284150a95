/*
 * Runs the backtest engine end to end and checks its fills, sizes, costs, equity, metrics and
 * summaries against hand-worked numbers. Bars come from memory, from CSV files in a temporary
 * directory, or from a local HTTP test server. Two scripted strategies stand for the two strategy
 * kinds the engine accepts: Scripted gives one signal per row, and ScriptedUser answers by symbol
 * and zero-based bar number and can place orders or run a hook at each step. The expected values
 * assume 1,000,000 of starting equity and 100,000 per position unless a case's config says
 * otherwise. A fresh engine is built for each run, since an engine refuses a second run.
 */
#include "velmora/trader_core/backtest/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/trader_core/portfolio/service.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace {

namespace core = velmora::core;
namespace data = velmora::data;
namespace strategies = velmora::trader_core::strategies;
using core::DateTime;
using core::Json;
using velmora::trader_core::backtest::BacktestConfig;
using velmora::trader_core::backtest::BacktestEngine;
using velmora::trader_core::backtest::BacktestResult;

// Karachi wall time on a January 2024 day.
DateTime pkt(int day, int hour, int minute = 0) { return DateTime::from_local(2024, 1, day, hour, minute, "Asia/Karachi"); }

// Builds one bar at an exchange time and stores its time in UTC, so the engine must map it back to
// Karachi days and hours.
data::HistoryRecord bar(DateTime t, double open, double close, double volume = 1'000.0) {
    data::HistoryRecord r;
    r.time = t.to_utc();
    r.open = open;
    r.close = close;
    // High and low sit one above and one below the body, so a flat bar at 100 spans 99 to 101, a
    // true range of 2 that the risk-per-trade sizing case uses.
    r.high = std::max(open, close) + 1.0;
    r.low = std::min(open, close) - 1.0;
    r.volume = volume;
    return r;
}

// One bar a day from 2 January, 10:00 exchange time: (open, close) pairs.
std::vector<data::HistoryRecord> daily(const std::vector<std::pair<double, double>>& prices) {
    std::vector<data::HistoryRecord> out;
    for (std::size_t i = 0; i < prices.size(); ++i) {
        // Row i lands on the (2 + i)th of January at 10:00, so four pairs cover the 2nd to the
        // 5th, each with the default volume of 1,000.
        out.push_back(bar(pkt(2 + static_cast<int>(i), 10), prices[i].first, prices[i].second));
    }
    return out;
}

// A built-in style strategy whose signals are given row by row.
class Scripted : public strategies::BaseStrategy {
public:
    // min_history is the number of bars that must exist before a signal counts; the default of 1
    // lets the very first row act.
    explicit Scripted(std::vector<std::int64_t> signals, std::int64_t min_history = 1) : signals_(std::move(signals)) {
        min_history_bars = min_history;
    }
    std::string class_name() const override { return "Scripted"; }
    core::Frame generate_signals(const core::Frame& bars) const override {
        core::Frame out = bars;
        core::Int64Column s(bars.rows(), 0);
        // Rows past the scripted list keep 0, and a list longer than the frame is cut to its rows,
        // so an empty list gives a strategy that never trades.
        for (std::size_t i = 0; i < std::min(s.size(), signals_.size()); ++i) s[i] = signals_[i];
        // The output is the input frame plus a signal column, where 1 asks to buy, -1 to sell and
        // 0 to hold.
        out.set("signal", std::move(s));
        return out;
    }

private:
    std::vector<std::int64_t> signals_;
};

// A user strategy scripted by (symbol, bar number): signals and orders.
class ScriptedUser : public velmora::Strategy {
public:
    std::string class_name() const override { return "ScriptedUser"; }
    std::string generate_signal(const std::string& symbol, const core::Frame& frame) override {
        // frame.rows() - 1 is the zero-based number of the newest bar, so the key {symbol, 0}
        // answers on that symbol's first bar, and any bar not scripted answers HOLD.
        const auto it = signals.find({symbol, frame.rows() - 1});
        return it == signals.end() ? "HOLD" : it->second;
    }
    void on_data(const std::map<std::string, core::Frame>& bars) override {
        // Counts one call per on_data step, which SymbolsMergeInTimeAndASymbolWithoutABarWaits
        // ties to one step per distinct bar time.
        ++calls;
        for (const auto& [symbol, frame] : bars) {
            const auto it = orders.find({symbol, frame.rows() - 1});
            if (it == orders.end()) continue;
            // A positive quantity buys that many shares and a negative one sells its absolute
            // size; the engine still applies lots and holdings to it.
            if (it->second > 0) buy(symbol, it->second);
            else sell(symbol, -it->second);
        }
        // The hook runs after this step's orders are placed, so a test can act on the engine or
        // the portfolio in the middle of a run.
        if (on_bar) on_bar(bars);
    }
    std::map<std::pair<std::string, std::size_t>, std::string> signals;
    std::map<std::pair<std::string, std::size_t>, double> orders;  // > 0 buy, < 0 sell
    std::function<void(const std::map<std::string, core::Frame>&)> on_bar;
    int calls = 0;
};

// Runs a single OGDC engine with the given bars, row signals and config, and returns its result.
BacktestResult run_one(std::vector<data::HistoryRecord> bars, std::vector<std::int64_t> signals, BacktestConfig config = {}) {
    BacktestEngine engine({"OGDC"}, std::make_shared<Scripted>(std::move(signals)), std::move(config));
    engine.set_bars("OGDC", std::move(bars));
    return engine.run();
}

// Reads one row of a named column as a double, whichever numeric type the column holds.
double col(const core::Frame& f, const char* name, std::size_t row) { return f.to_f64(name)[row]; }

// ------------------------------------------------------------------ fills

TEST(BacktestEngine, SignalFillsAtNextOpenAndMarksAtClose) {
    const auto bars = daily({{100, 101}, {102, 103}, {104, 105}, {106, 107}});
    // The BUY from row 0 fills at day 2's open of 102: 100,000 / 102 = 980.39, floored to 980
    // shares costing 99,960, which leaves 900,040 in cash. The SELL from row 2 fills at day 4's
    // open of 106 and realizes 980 x 4 = 3,920.
    const BacktestResult r = run_one(bars, {1, 0, -1, 1});

    // BUY on day 1's close -> 980 shares (100,000 / 102) at day 2's open;
    // SELL on day 3's close -> sold at day 4's open.
    ASSERT_EQ(r.trades.rows(), 2u);
    EXPECT_EQ(*r.trades.strings("side")[0], "BUY");
    EXPECT_EQ(*r.trades.datetimes("timestamp")[0], bars[1].time);
    EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 0), 980.0);
    EXPECT_DOUBLE_EQ(col(r.trades, "price", 0), 102.0);
    EXPECT_EQ(*r.trades.datetimes("timestamp")[1], bars[3].time);
    EXPECT_DOUBLE_EQ(col(r.trades, "price", 1), 106.0);
    EXPECT_DOUBLE_EQ(col(r.trades, "pnl_realized", 1), 980.0 * 4.0);
    EXPECT_EQ(*r.trades.strings("reason")[0], "signal");

    // Equity is marked at each close. Day 1 holds nothing, days 2 and 3 hold 980 shares at 103 and
    // 105, and day 4 is all cash at 900,040 + 980 x 106 = 1,003,920, a return of 0.392 %.
    const std::vector<double> expected{1'000'000.0, 900'040.0 + 980 * 103.0, 900'040.0 + 980 * 105.0, 1'003'920.0};
    ASSERT_EQ(r.equity_curve.rows(), 4u);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(col(r.equity_curve, "equity", i), expected[i]);

    EXPECT_EQ(r.metrics["total_trades"], 2);
    EXPECT_EQ(r.metrics["winning_trades"], 1);
    // total_trades is 2 but one win gives 100 %, so the win rate is not taken over every fill; the
    // SELL that realizes pnl is the win counted here.
    EXPECT_EQ(r.metrics["win_rate_pct"], 100.0);
    EXPECT_EQ(r.metrics["final_equity"], 1'003'920.0);
    EXPECT_EQ(r.metrics["total_return_pct"], 0.392);
    // The BUY decided on the last bar has no next bar to fill on.
    EXPECT_EQ(r.summary["unfilled_at_end"], 1);
}

TEST(BacktestEngine, SlippageAndBothCommissionsAreCharged) {
    // Slippage of 50 bps moves each fill against the trade, and the fees combine 0.05 per share
    // with 0.1 % of the traded value.
    const BacktestResult r =
        run_one(daily({{100, 101}, {102, 103}, {104, 105}, {106, 107}}), {1, 0, -1},
                {.slippage_bps = 50.0, .commission_per_share = 0.05, .commission_pct_notional = 0.1});
    ASSERT_EQ(r.trades.rows(), 2u);
    // Buy at 102 + 0.5 %, 100,000 / 102.51 -> 975 shares; sell at 106 - 0.5 %.
    EXPECT_NEAR(col(r.trades, "price", 0), 102.51, 1e-9);
    EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 0), 975.0);
    EXPECT_NEAR(col(r.trades, "fees", 0), 975 * 0.05 + 975 * 102.51 * 0.001, 1e-6);
    EXPECT_NEAR(col(r.trades, "price", 1), 105.47, 1e-9);
    EXPECT_NEAR(col(r.trades, "fees", 1), 975 * 0.05 + 975 * 105.47 * 0.001, 1e-6);
    // Buy fees are 48.75 + 99.94725 and sell fees are 48.75 + 102.83325, 300.2805 in all; the
    // price gain is 975 x 2.96 = 2,886.
    const double final_equity = 1'000'000.0 + 975 * (105.47 - 102.51) - 300.2805;
    EXPECT_NEAR(col(r.equity_curve, "equity", 3), final_equity, 1e-6);
    // Metrics are rounded to two decimals: the fees of 300.2805 read 300.28, and 1,002,585.7195
    // reads 1,002,585.72.
    EXPECT_EQ(r.metrics["total_fees"], 300.28);
    EXPECT_DOUBLE_EQ(r.metrics["final_equity"].get<double>(), 1'002'585.72);
}

// One BUY on day 1, filled at 100 on day 2; bars range 99..101 (true range 2).
TEST(BacktestEngine, SizingLotsAndLimits) {
    struct Case {
        const char* name;
        BacktestConfig config;
        double quantity;
    };
    // Sizes at a fill of 100: 100,000 / 100 = 1,000; lots of 300 floor that to 900; a quarter of
    // 1,000,000 is 2,500; a notional of 5,000,000 is capped by 1,000,000 of cash at 10,000, or at
    // 9,900 once a 1 % commission must fit too, since 9,900 x 101 = 999,900; leverage 2 doubles
    // the cap to 20,000; 5 % of equity is 500; risking 5,000 over a range of 2 gives 2,500; 100
    // bps lifts the price to 101, and 1,000,000 / 101 floors to 9,900; 10 shares fall short of a
    // 500 lot.
    const std::vector<Case> cases{
        {"notional", {}, 1000},
        {"lots of 300", {.min_lot = 300}, 900},
        {"quarter of equity", {.capital_allocation = 0.25}, 2500},
        {"paid from cash", {.position_notional = 5e6}, 10000},
        {"cash pays the commission too", {.position_notional = 5e6, .commission_pct_notional = 1.0}, 9900},
        {"leverage 2 borrows", {.position_notional = 5e6, .max_leverage = 2.0}, 20000},
        {"5 % of equity per symbol", {.max_position_pct = 5.0}, 500},
        {"0.5 % risk over a range of 2", {.position_notional = 1e6, .risk_per_trade_pct = 0.5}, 2500},
        {"slippage raises the price", {.position_notional = 1e6, .slippage_bps = 100.0}, 9900},
        {"less than a lot", {.position_notional = 1'000.0, .min_lot = 500}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flat bars at 100 make every fill price 100 and every range 2; the BUY from row 0 fills
        // at the 3rd's open.
        const BacktestResult r = run_one(daily({{100, 100}, {100, 100}, {100, 100}}), {1}, c.config);
        // A size of zero leaves no trade and is counted once under skipped.no_size.
        if (c.quantity == 0) {
            EXPECT_EQ(r.trades.rows(), 0u);
            EXPECT_EQ(r.summary["skipped"]["no_size"], 1);
        } else {
            ASSERT_EQ(r.trades.rows(), 1u);
            EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 0), c.quantity);
        }
    }
}

TEST(BacktestEngine, ShortingOnlyWhenAllowed) {
    // SELL while flat on day 1, BUY on day 3 (close 90), filled at 95 on day 4.
    const auto bars = daily({{100, 100}, {100, 100}, {90, 90}, {95, 95}});
    const BacktestResult long_only = run_one(bars, {-1, 0, 1});
    ASSERT_EQ(long_only.trades.rows(), 1u);
    EXPECT_DOUBLE_EQ(col(long_only.trades, "quantity", 0), 1052.0);

    // With shorting, the SELL fills at the 3rd's open of 100 for 1,000 shares, so the 3rd's close
    // of 90 marks equity at 1,000,000 + 1,000 x 10 = 1,010,000. The BUY then writes two trade
    // rows, a cover and a new long.
    const BacktestResult with_short = run_one(bars, {-1, 0, 1}, {.allow_short = true});
    ASSERT_EQ(with_short.trades.rows(), 3u);
    // Short 1,000 at 100; the BUY covers them at 95 (+5,000) and goes long.
    EXPECT_EQ(*with_short.trades.strings("side")[0], "SELL");
    EXPECT_DOUBLE_EQ(col(with_short.trades, "quantity", 0), 1000.0);
    EXPECT_DOUBLE_EQ(col(with_short.equity_curve, "equity", 2), 1'010'000.0);
    EXPECT_DOUBLE_EQ(col(with_short.trades, "quantity", 1), 1000.0);
    EXPECT_DOUBLE_EQ(col(with_short.trades, "pnl_realized", 1), 5000.0);
    EXPECT_EQ(*with_short.trades.strings("side")[2], "BUY");
    EXPECT_DOUBLE_EQ(col(with_short.trades, "quantity", 2), 1052.0);
    // open_positions lists what is still held when the run ends, here the long opened by the
    // covering BUY.
    EXPECT_EQ(with_short.summary["open_positions"][0]["qty"], 1052.0);
}

TEST(BacktestEngine, SignalsBeforeMinimumHistoryAreIgnored) {
    // With a minimum of 3 bars the row-0 signal is ignored. The row-2 signal, on the 4th with
    // three bars seen, fills at the 5th's open of 101.
    BacktestEngine engine({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{1, 0, 1}, 3));
    engine.set_bars("OGDC", daily({{100, 100}, {100, 100}, {100, 100}, {101, 101}}));
    const BacktestResult r = engine.run();
    ASSERT_EQ(r.trades.rows(), 1u);
    EXPECT_DOUBLE_EQ(col(r.trades, "price", 0), 101.0);
}

// ------------------------------------------------------------ several symbols

TEST(BacktestEngine, SymbolsMergeInTimeAndASymbolWithoutABarWaits) {
    auto user = std::make_shared<ScriptedUser>();
    user->signals[{"HBL", 0}] = "BUY";
    user->signals[{"HBL", 1}] = "SELL";
    // The constructor gets lowercase names while set_bars gets uppercase ones, so both must
    // resolve to the same symbol.
    BacktestEngine engine({"ogdc", "hbl"}, user);
    engine.set_bars("OGDC", {bar(pkt(2, 10), 10, 10), bar(pkt(3, 10), 10, 10), bar(pkt(4, 10), 10, 10),
                             bar(pkt(5, 10), 10, 10)});
    // HBL has no bar on the 4th.
    engine.set_bars("HBL", {bar(pkt(2, 10), 20, 20), bar(pkt(3, 10), 21, 22), bar(pkt(5, 10), 25, 26)});
    const BacktestResult r = engine.run();

    ASSERT_EQ(r.trades.rows(), 2u);
    EXPECT_EQ(*r.trades.strings("symbol")[0], "HBL");
    // HBL's BUY from its first bar fills at the 3rd's open of 21: 100,000 / 21 = 4,761.9, floored
    // to 4,761, which costs 99,981 and leaves 900,019 in cash.
    EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 0), 4761.0);
    EXPECT_DOUBLE_EQ(col(r.trades, "price", 0), 21.0);
    // The SELL decided on the 3rd waits for HBL's next bar, on the 5th.
    EXPECT_EQ(*r.trades.datetimes("timestamp")[1], pkt(5, 10));
    EXPECT_DOUBLE_EQ(col(r.trades, "price", 1), 25.0);

    ASSERT_EQ(r.equity_curve.rows(), 4u);
    // On the 3rd HBL is marked at its close of 22, and OGDC adds nothing because it is never
    // bought.
    EXPECT_DOUBLE_EQ(col(r.equity_curve, "equity", 1), 900'019.0 + 4761 * 22.0);
    // On the 4th HBL keeps its last close, 22.
    EXPECT_DOUBLE_EQ(col(r.equity_curve, "equity", 2), 900'019.0 + 4761 * 22.0);
    EXPECT_DOUBLE_EQ(col(r.equity_curve, "equity", 3), 900'019.0 + 4761 * 25.0);
    // bars counts every symbol's rows, 4 + 3 = 7, while the equity curve has one row per distinct
    // bar time, 4.
    EXPECT_EQ(r.summary["bars"], 7);
    EXPECT_EQ(r.summary["bars_by_symbol"], (Json{{"OGDC", 4}, {"HBL", 3}}));
    // One on_data call per bar time, with the symbols that have a bar then.
    EXPECT_EQ(user->calls, 4);
}

TEST(BacktestEngine, MaxPositionsKeepsTheFirstSymbolOnly) {
    auto user = std::make_shared<ScriptedUser>();
    user->signals[{"OGDC", 0}] = "BUY";
    user->signals[{"HBL", 0}] = "BUY";
    // Both BUYs are decided on the 2nd and only one position may be held, so OGDC, listed first,
    // fills and HBL is counted under skipped.max_positions.
    BacktestEngine engine({"OGDC", "HBL"}, user, {.max_positions = 1});
    engine.set_bars("OGDC", daily({{10, 10}, {10, 10}}));
    engine.set_bars("HBL", daily({{20, 20}, {20, 20}}));
    const BacktestResult r = engine.run();
    ASSERT_EQ(r.trades.rows(), 1u);
    EXPECT_EQ(*r.trades.strings("symbol")[0], "OGDC");
    EXPECT_EQ(r.summary["skipped"]["max_positions"], 1);
}

// OGDC gaps from a close of 10 to an open of 20 and fills first; HBL's size
// must count OGDC's exposure at that fill price, as the equity does.
TEST(BacktestEngine, LeverageCountsAnotherFillOfTheSameOpenAtItsFillPrice) {
    auto user = std::make_shared<ScriptedUser>();
    user->signals[{"OGDC", 0}] = "BUY";
    user->signals[{"HBL", 0}] = "BUY";
    // The notional alone would let HBL buy 80,000 shares. Leverage 1 limits it to what equity
    // leaves after OGDC's exposure, taken at OGDC's fill price of 20: 1,000,000 - 800,000 =
    // 200,000, or 20,000 shares. Taken at the last close of 10, the exposure would be 400,000 and
    // HBL would get 60,000 shares.
    BacktestEngine engine({"OGDC", "HBL"}, user, {.position_notional = 800'000.0, .max_leverage = 1.0});
    engine.set_bars("OGDC", daily({{10, 10}, {20, 20}}));
    engine.set_bars("HBL", daily({{10, 10}, {10, 10}}));
    const BacktestResult r = engine.run();
    ASSERT_EQ(r.trades.rows(), 2u);
    // OGDC: 800,000 / 20. HBL: (1 x 1,000,000 - 40,000 x 20) / 10.
    EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 0), 40'000.0);
    EXPECT_EQ(*r.trades.strings("symbol")[1], "HBL");
    EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 1), 20'000.0);
}

TEST(BacktestEngine, UserOrdersFillInLotsAtTheNextOpen) {
    auto user = std::make_shared<ScriptedUser>();
    user->orders[{"OGDC", 0}] = 1234;   // 1,200 in lots of 100
    user->orders[{"OGDC", 1}] = -5000;  // only the 1,200 held can be sold
    // Bar 0's order fills at the 3rd's open of 101, and bar 1's order fills at the 4th's open of
    // 102.
    BacktestEngine engine({"OGDC"}, user, {.min_lot = 100});
    engine.set_bars("OGDC", daily({{100, 100}, {101, 101}, {102, 102}}));
    const BacktestResult r = engine.run();
    ASSERT_EQ(r.trades.rows(), 2u);
    EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 0), 1200.0);
    EXPECT_DOUBLE_EQ(col(r.trades, "price", 0), 101.0);
    EXPECT_EQ(*r.trades.strings("reason")[0], "order");
    EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 1), 1200.0);
    // The 3,800 shares past the 1,200 held would open a short, which the default config forbids,
    // and this is counted once under short_not_allowed.
    EXPECT_EQ(r.summary["skipped"]["short_not_allowed"], 1);
}

TEST(BacktestEngine, ExecuteImmediateFillsAtTheCurrentClose) {
    auto user = std::make_shared<ScriptedUser>();
    auto adapter = std::make_shared<velmora::StrategyAdapter>(user);
    // The adapter wraps the user strategy; its engine and portfolio handles are set before the run
    // so that the hook can reach them.
    BacktestEngine engine({"OGDC"}, adapter, {.slippage_bps = 10.0});
    adapter->set_engine(&engine);
    adapter->set_portfolio_service(engine.portfolio_handle());
    user->on_bar = [&](const std::map<std::string, core::Frame>& bars) {
        // Acts only on the first step, when OGDC's frame has one row.
        if (bars.at("OGDC").rows() != 1) return;
        auto* reached = dynamic_cast<BacktestEngine*>(adapter->engine());
        ASSERT_NE(reached, nullptr);
        // A lowercase symbol and side are accepted, and the call returns one fill.
        EXPECT_EQ(reached->execute_immediate("ogdc", "buy", 100).size(), 1u);
        // HBL is not among this engine's symbols, so it is refused with ValueError.
        EXPECT_THROW(reached->execute_immediate("HBL", "BUY", 1), core::ValueError);
    };
    engine.set_bars("OGDC", daily({{100, 110}, {120, 120}}));
    const BacktestResult r = engine.run();
    ASSERT_EQ(r.trades.rows(), 1u);
    EXPECT_EQ(*r.trades.datetimes("timestamp")[0], pkt(2, 10));
    // The fill is at the current bar's close of 110 plus 10 bps, 110.11, and carries the current
    // bar's time, not the next open.
    EXPECT_NEAR(col(r.trades, "price", 0), 110.11, 1e-9);
    EXPECT_EQ(*r.trades.strings("reason")[0], "immediate");
}

// A strategy reaches immediate orders and its portfolio through the
// adapter's handles, without knowing which engine runs it.
TEST(BacktestEngine, StrategyUsesTheEngineAndPortfolioHandles) {
    auto user = std::make_shared<ScriptedUser>();
    auto adapter = std::make_shared<velmora::StrategyAdapter>(user);
    BacktestEngine engine({"OGDC"}, adapter);
    adapter->set_engine(&engine);
    adapter->set_portfolio_service(engine.portfolio_handle());
    std::vector<double> held;
    user->on_bar = [&](const std::map<std::string, core::Frame>& bars) {
        velmora::StrategyAdapter::PortfolioService& book = *adapter->portfolio_service();
        // This is read before any order on the step, so the first step sees 0 and the second sees
        // the 300 shares bought on the first.
        held.push_back(book.position_qty("OGDC"));
        if (bars.at("OGDC").rows() == 1) {
            const auto fills = adapter->engine()->execute_immediate("OGDC", "BUY", 300);
            ASSERT_EQ(fills.size(), 1u);
            EXPECT_DOUBLE_EQ(fills[0].price, 110.0);
            // With no slippage the fill is at the close of 110, so cash falls by 33,000 while
            // equity stays at 1,000,000: the shares are marked at the same 110.
            EXPECT_DOUBLE_EQ(book.cash(), 1'000'000.0 - 300 * 110.0);
            EXPECT_DOUBLE_EQ(book.equity(), 1'000'000.0);
            EXPECT_EQ(book.trades().size(), 1u);
            EXPECT_DOUBLE_EQ(book.get_summary().cash, book.cash());
            // HOLD is no side for an immediate order and is refused.
            EXPECT_THROW(adapter->engine()->execute_immediate("OGDC", "HOLD", 1), core::ValueError);
        }
    };
    engine.set_bars("OGDC", daily({{100, 110}, {120, 120}}));
    engine.run();
    EXPECT_EQ(held, (std::vector<double>{0.0, 300.0}));
}

// The one field table reads, writes and names every setting alike.
TEST(BacktestConfig, SettingsRecordReadsBackAsTheSameConfiguration) {
    // The keyword record mixes integers, doubles, strings and a nested mapping.
    const BacktestConfig config = BacktestConfig::from_kwargs({{"min_lot", 10},
                                                               {"max_leverage", 2.0},
                                                               {"interval", "15m"},
                                                               {"csv_path", "bars.csv"},
                                                               {"csv_column_mapping", {{"timestamp", "t"}, {"close", "c"}}},
                                                               {"history_bars", 50}});
    const Json record = config.to_dict();
    std::vector<std::string> keys;
    // Collects the record's keys in the order it iterates them.
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    const auto& names = BacktestConfig::field_names();
    // The record's keys must come in field_names order, since both are driven by the same field
    // table.
    EXPECT_EQ(keys, std::vector<std::string>(names.begin(), names.end()));
    // Reading the record back and writing it again gives the same record.
    EXPECT_EQ(BacktestConfig::from_kwargs(record).to_dict(), record);
    // interval_given is set because interval was among the keywords passed.
    EXPECT_TRUE(config.interval_given);

    // update() keeps what it is not given, and null unsets an optional.
    BacktestConfig updated = config;
    updated.update({{"max_leverage", nullptr}, {"slippage_bps", 4.0}});
    // The optional max_leverage is empty after null, while the fields not passed keep their
    // values.
    EXPECT_FALSE(updated.max_leverage);
    EXPECT_EQ(updated.min_lot, 10);
    EXPECT_EQ(updated.slippage_bps, 4.0);
    EXPECT_EQ(updated.history_bars, 50);
}

// ------------------------------------------------------------------- liquidity

TEST(BacktestEngine, VolumeThresholdByBarOrByDaySoFar) {
    // Three bars of one day with 60 shares each; the BUY comes on the second.
    const std::vector<data::HistoryRecord> bars{bar(pkt(2, 10), 100, 100, 60), bar(pkt(2, 10, 15), 100, 100, 60),
                                                bar(pkt(2, 10, 30), 100, 100, 60)};
    // The BUY's bar traded 60 shares, below the threshold of 100, so the BUY is dropped and
    // counted once under skipped.illiquid.
    const BacktestResult by_bar = run_one(bars, {0, 1}, {.min_volume_threshold = 100.0});
    EXPECT_EQ(by_bar.trades.rows(), 0u);
    EXPECT_EQ(by_bar.summary["skipped"]["illiquid"], 1);
    // 120 shares traded in the day so far clear the threshold.
    const BacktestResult by_day =
        run_one(bars, {0, 1}, {.min_volume_threshold = 100.0, .skip_illiquid_days = true});
    EXPECT_EQ(by_day.trades.rows(), 1u);
}

// ------------------------------------------------------------ dates and result

TEST(BacktestEngine, DatesAreExchangeDays) {
    std::vector<data::HistoryRecord> bars = daily({{100, 100}, {101, 101}, {102, 102}});
    // 00:30 on the 5th in Karachi is still the 4th in UTC.
    bars.push_back(bar(pkt(5, 0, 30), 103, 103));
    BacktestEngine engine({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{}));
    engine.set_bars("OGDC", bars);
    // Start and end are inclusive exchange dates: the bars of the 3rd, the 4th and 00:30 on the
    // 5th fall in range, three in all.
    const BacktestResult r = engine.run("2024-01-03", "2024-01-05");
    EXPECT_EQ(r.summary["bars"], 3);
    // first_bar is the first bar in range written as a UTC ISO string.
    EXPECT_EQ(r.summary["first_bar"], pkt(3, 10).to_utc().iso());

    struct Bad {
        const char* start;
        const char* end;
    };
    // An impossible month, an end before the start, and a start after all the data each throw
    // ValueError.
    for (const Bad& b : {Bad{"2024-13-01", ""}, Bad{"2024-01-05", "2024-01-03"}, Bad{"2025-01-01", ""}}) {
        SCOPED_TRACE(b.start);
        BacktestEngine e({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{}));
        e.set_bars("OGDC", bars);
        EXPECT_THROW(e.run(std::string(b.start), std::string(b.end)), core::ValueError);
    }
}

TEST(BacktestEngine, HourlySummaryProgressAndSingleUse) {
    std::vector<data::HistoryRecord> bars;
    // Six bars run from 9:30 to 10:45 every 15 minutes, with closes rising from 100 to 105.
    for (int i = 0; i < 6; ++i) bars.push_back(bar(pkt(2, 9, 30) + std::chrono::minutes(15 * i), 100, 100 + i));
    BacktestEngine engine({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{1}));
    engine.set_bars("OGDC", bars);
    std::vector<std::pair<int, std::string>> progress;
    // The callback receives a percent and a message as the run goes on.
    const BacktestResult r = engine.run(std::nullopt, std::nullopt, [&](int p, const std::string& m) {
        progress.emplace_back(p, m);
    });

    ASSERT_EQ(r.hourly_summary.rows(), 2u);
    // Each hour row starts on the hour and is written with the exchange offset.
    EXPECT_EQ(r.hourly_summary.datetimes("hour")[0]->iso(), "2024-01-02T09:00:00+05:00");
    // The 9:30 and 9:45 bars fall in hour 9, and the other four in hour 10.
    EXPECT_EQ(r.hourly_summary.i64("bars"), (core::Int64Column{2, 4}));
    // The BUY from 9:30 fills at 9:45's open, inside hour 9.
    EXPECT_EQ(r.hourly_summary.i64("trades"), (core::Int64Column{1, 0}));
    // An hour's equity is the equity at its last bar, here 10:45.
    EXPECT_DOUBLE_EQ(col(r.hourly_summary, "equity", 1), col(r.equity_curve, "equity", 5));
    // 15-minute bars over a 6-hour session.
    EXPECT_EQ(r.metrics["periods_per_year"], 252.0 * 24);

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().first, 0);
    EXPECT_EQ(progress.back(), (std::pair<int, std::string>{100, "Backtest complete"}));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));

    // The same engine refuses a second run.
    EXPECT_THROW(engine.run(), core::ValueError);
    // to_dict writes each frame as a list of row objects, one per equity point or trade.
    const Json whole = r.to_dict();
    EXPECT_EQ(whole["equity_curve"].size(), 6u);
    EXPECT_EQ(whole["trades"][0]["symbol"], "OGDC");
}

TEST(BacktestEngine, VolatilityKeepsFourDecimalsOfAPercent) {
    // Daily closes that move by uneven amounts while a position is held.
    const auto bars = daily({{100, 100}, {100, 101.3}, {101, 99.7}, {100, 102.9}, {103, 101.1}, {101, 104.7}});
    // The BUY from row 0 fills at day 2's open of 100 and is held to the end, so every later close
    // moves the equity.
    const BacktestResult r = run_one(bars, {1}, {.position_notional = 900'000.0});
    const std::span<const double> equity = r.equity_curve.f64("equity");
    std::vector<double> returns;
    for (std::size_t i = 1; i < equity.size(); ++i) returns.push_back(equity[i] / equity[i - 1] - 1.0);
    double mean = 0.0;
    for (const double x : returns) mean += x;
    mean /= static_cast<double>(returns.size());
    double squares = 0.0;
    for (const double x : returns) squares += (x - mean) * (x - mean);
    // This is the sample standard deviation (divided by n - 1) of per-bar returns, scaled by the
    // square root of 252 and written in percent.
    const double pct = std::sqrt(squares / static_cast<double>(returns.size() - 1)) * std::sqrt(252.0) * 100.0;
    EXPECT_EQ(r.metrics["volatility_pct"].get<double>(), core::text::round_to(pct, 4));
    // This makes sure the value has digits past the second decimal, so the check above tells
    // rounding to 4 places from rounding to 2.
    EXPECT_NE(core::text::round_to(pct, 4), core::text::round_to(pct, 2));
}

TEST(BacktestEngine, RejectsWhatItCannotRun) {
    // Neither derives from StrategyObject but from neither BaseStrategy nor velmora::Strategy,
    // which the other cases use.
    class Neither : public strategies::StrategyObject {
    public:
        std::string class_name() const override { return "Neither"; }
    };
    // An empty symbol list, a null strategy and a strategy of neither kind are refused when the
    // engine is built.
    EXPECT_THROW(BacktestEngine({}, std::make_shared<Scripted>(std::vector<std::int64_t>{})), core::ValueError);
    EXPECT_THROW(BacktestEngine({"OGDC"}, nullptr), core::ValueError);
    EXPECT_THROW(BacktestEngine({"OGDC"}, std::make_shared<Neither>()), core::ValueError);
    EXPECT_THROW(BacktestConfig::from_kwargs({{"min_lot", 0}}), core::ValueError);
    EXPECT_THROW(BacktestConfig::from_kwargs({{"interval", "fortnightly"}}), core::ValueError);
    // An unknown key and a value of the wrong type throw TypeError, while a bad value of the right
    // type throws ValueError.
    EXPECT_THROW(BacktestConfig::from_kwargs({{"lot", 1}}), core::TypeError);
    EXPECT_THROW(BacktestConfig::from_kwargs({{"slippage_bps", "5"}}), core::TypeError);
}

TEST(BacktestEngine, SymbolsAndABotIdThatAreNoNamesAreRefusedBeforeItRuns) {
    // A symbol the account would refuse at every fill must not give a run
    // of no trades: it is refused where it comes in, as the paper engine
    // refuses it.
    const auto strategy = [] { return std::make_shared<Scripted>(std::vector<std::int64_t>{}); };
    const struct {
        std::vector<std::string> symbols;
        std::string bot_id;
        std::string error;
    } cases[] = {
        {{"OGDC", "og\u200bdc"}, "backtest", "symbol 'OG\\u200bDC' holds control or format characters"},
        {{std::string(33, 's')}, "backtest",
         "symbol '" + std::string(32, 'S') + "... (33 bytes in all)' is longer than 32 characters"},
        {{"OGDC"}, "bot\x1b[2J", "bot id 'bot\\x1b[2J' holds control or format characters"},
        {{"OGDC"}, std::string(129, 'b'),
         "bot id '" + std::string(128, 'b') + "... (129 bytes in all)' is longer than 128 characters"},
    };
    // Each case must throw ValueError with exactly its message, which shows the symbol uppercased,
    // escapes the offending character, and cuts an overlong value at its limit while giving its
    // length in bytes.
    for (const auto& c : cases) {
        try {
            BacktestEngine engine(c.symbols, strategy(), {}, c.bot_id);
            ADD_FAILURE() << c.error << " was accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // The limits are inclusive: a 32-character symbol and a 128-character bot id are accepted, and
    // the symbol is kept uppercased.
    BacktestEngine engine({std::string(32, 's')}, strategy(), {}, std::string(128, 'b'));
    EXPECT_EQ(engine.symbols(), std::vector<std::string>{std::string(32, 'S')});
    // What the constructor takes, set_bars takes: white space about a symbol
    // is no part of it.
    EXPECT_NO_THROW(engine.set_bars(" " + std::string(32, 's') + "\r\n", {}));
    // A symbol handed to a built engine shows what makes it no name, not a
    // name that looks like one it trades.
    const std::string hidden = std::string(32, 'S') + "\ufe0f";
    const std::string fault = "symbol '" + std::string(32, 'S') + "\\ufe0f' holds control or format characters";
    // set_bars and execute_immediate refuse the name with the same message, in which the trailing
    // character is escaped.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { engine.set_bars(hidden, {}); }, [&] { engine.execute_immediate(hidden, "BUY", 1); }}) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), fault);
        }
    }
}

TEST(BacktestConfig, CostsThatTakeAWholeTradeAreRefused) {
    // commission_pct_notional is a percent: 100 charges the whole traded
    // value. 10,000 bps of slippage prices a sell at zero.
    struct Case {
        const char* name;
        double value;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"commission_pct_notional", 99.99, nullptr},
        {"commission_pct_notional", 100.0,
         "commission_pct_notional must be below 100 (a percent of the traded value: 0.15 is 0.15 %), not 100.0"},
        {"commission_pct_notional", 150.0,
         "commission_pct_notional must be below 100 (a percent of the traded value: 0.15 is 0.15 %), not 150.0"},
        {"slippage_bps", 9'999.0, nullptr},
        {"slippage_bps", 20'000.0,
         "slippage_bps must be below 10000 (basis points of the price: 10000 is all of it), not 20000.0"},
    };
    // An accepted value must build a config; a refused one must throw ValueError with exactly its
    // message.
    for (const Case& c : cases) {
        if (!c.error) {
            EXPECT_NO_THROW(BacktestConfig::from_kwargs({{c.name, c.value}})) << c.name << " " << c.value;
            continue;
        }
        try {
            BacktestConfig::from_kwargs({{c.name, c.value}});
            ADD_FAILURE() << c.name << " " << c.value << " was accepted";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // The engine checks a configuration built field by field as well.
    EXPECT_THROW(BacktestEngine({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{}),
                                {.commission_pct_notional = 150.0}),
                 core::ValueError);
}

// ------------------------------------------------------------------ sources

class BacktestSources : public ::testing::Test {
protected:
    // Each fixture gets its own temporary directory, so file names may repeat across tests.
    velmora::testing::TempDir dir;

    // Writes the text to a file under the directory and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir.path() / name;
        std::ofstream(path) << content;
        return path;
    }
};

TEST_F(BacktestSources, CsvWithMappingAndDelimiter) {
    const auto path = write("bars.csv",
                            "when;ticker;o;h;l;px;qty\n"
                            "2024-01-02T10:00:00+05:00;OGDC;100;101;99;100;500\n"
                            "2024-01-02T10:00:00+05:00;HBL;50;51;49;50;500\n"
                            "2024-01-03T10:00:00+05:00;OGDC;104;105;103;104;500\n"
                            "2024-01-03T10:00:00+05:00;HBL;52;53;51;52;500\n");
    auto user = std::make_shared<ScriptedUser>();
    user->signals[{"HBL", 0}] = "BUY";
    // Keys are the engine's column names and values are the file's headers.
    const Json mapping{{"timestamp", "when"}, {"symbol", "ticker"}, {"open", "o"}, {"high", "h"},
                       {"low", "l"},          {"close", "px"},      {"volume", "qty"}};
    BacktestEngine engine({"OGDC", "HBL"}, user,
                          BacktestConfig::from_kwargs({{"csv_path", path.string()},
                                                       {"csv_column_mapping", mapping},
                                                       {"csv_delimiter", ";"}}));
    const BacktestResult r = engine.run();
    EXPECT_EQ(r.summary["mode"], "csv");
    EXPECT_EQ(r.summary["bars_by_symbol"], (Json{{"OGDC", 2}, {"HBL", 2}}));
    ASSERT_EQ(r.trades.rows(), 1u);
    // HBL's BUY from its first bar fills at the 3rd's open of 52: 100,000 / 52 = 1,923.08, floored
    // to 1,923.
    EXPECT_DOUBLE_EQ(col(r.trades, "price", 0), 52.0);
    EXPECT_DOUBLE_EQ(col(r.trades, "quantity", 0), 1923.0);
}

TEST_F(BacktestSources, CsvWithoutSymbolColumnServesOneSymbolOnly) {
    const auto path = write("one.csv",
                            "timestamp,open,high,low,close,volume\n"
                            "2024-01-02T10:00:00+05:00,100,101,99,100,500\n"
                            "2024-01-03T10:00:00+05:00,104,105,103,104,500\n");
    // With no symbol column, every row belongs to the single symbol traded.
    BacktestEngine one({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{1}),
                       {.csv_path = path});
    EXPECT_EQ(one.run().trades.rows(), 1u);
    BacktestEngine two({"OGDC", "HBL"}, std::make_shared<Scripted>(std::vector<std::int64_t>{1}),
                       {.csv_path = path});
    // With two symbols the rows cannot be assigned, and this fails when run is called, not when
    // the engine is built.
    EXPECT_THROW(two.run(), core::ValueError);
}

// The warnings the backtest logged.
std::vector<std::string> warnings_of(const core::log::LogCapture& logs) {
    // Keeps only the messages logged at warn level, in the order they were logged.
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.level == spdlog::level::warn) out.push_back(r.message);
    return out;
}

TEST_F(BacktestSources, RowsItCannotTakeAsWrittenAreNamedOnceAndCounted) {
    const auto path = write("vendor.csv",
                            "timestamp,open,high,low,close,volume\n"
                            "2024-01-02T10:00:00+05:00,100,101,99,100,\"1,234,567\"\n"  // 2: volume no number
                            "2024-01-03T10:00:00+05:00,100,101,99,0,500\n"              // 3: bad close
                            "2024-01-03T10:00:00+05:00,104,105,103,104,500\n"           // 4: the 3rd's bar
                            "2024-01-04T10:00:00+05:00,104,105,103,104,500\n"
                            "2024-01-04T10:00:00+05:00,10,11,9,10,500\n"                // 6: repeated time
                            "2024-01-05T10:00:00+05:00,105,106,104,abc,500\n"           // 7: close no number
                            "2024-01-08T10:00:00+05:00,0,inf,103,104,inf\n");           // 8: open, high, volume
    core::log::LogCapture logs;
    BacktestEngine engine({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{}), {.csv_path = path});
    const BacktestResult r = engine.run();
    EXPECT_EQ(warnings_of(logs),
              std::vector<std::string>{"rows of OGDC in CSV file " + core::text::quoted(path.string()) +
                                       ": 2 rows whose close is not a positive number, dropped (first at line 3); 1 "
                                       "row whose open, high or low could not be used as written, filled in from "
                                       "open and close (first at line 8); 2 rows whose volume is missing or not a "
                                       "finite number, taken as 0 (first at line 2); 1 row repeating the time of an "
                                       "earlier row, dropped (first at line 6)"});
    EXPECT_EQ(r.summary.value("bad_rows", Json()),
              (Json{{"bad_close", 2}, {"bad_open_high_low", 1}, {"bad_volume", 2}, {"repeated_time", 1}}));
    // One bar, and one equity point, per bar time: the first usable row of
    // a time is its bar.
    EXPECT_EQ(r.summary["bars"], 4);
    ASSERT_EQ(r.equity_curve.rows(), 4u);
    // No trade is ever made, so equity stays flat and the largest drawdown is 0.
    EXPECT_EQ(col(r.equity_curve, "equity", 2), 1'000'000.0);
    EXPECT_EQ(r.metrics["max_drawdown_pct"], 0.0);

    // A clean file says nothing.
    logs.clear();
    const auto clean = write("clean.csv",
                             "timestamp,close,volume\n2024-01-02T10:00:00+05:00,100,5\n2024-01-03T10:00:00+05:00,101,6\n");
    BacktestEngine quiet({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{}), {.csv_path = clean});
    // A file with nothing to fix reports an empty bad_rows object and logs nothing.
    EXPECT_EQ(quiet.run().summary.value("bad_rows", Json()), Json::object());
    EXPECT_EQ(warnings_of(logs), std::vector<std::string>{});

    // Nor does one without volumes, until a volume threshold judges them:
    // then every decision would be dropped as illiquid, and that is named.
    const auto no_volume = write("no_volume.csv",
                                 "timestamp,close\n2024-01-02T10:00:00+05:00,100\n2024-01-03T10:00:00+05:00,101\n");
    // A file without a volume column takes every volume as 0 without a warning while no threshold
    // uses volume.
    BacktestEngine plain({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{1}), {.csv_path = no_volume});
    EXPECT_EQ(plain.run().trades.rows(), 1u);
    EXPECT_EQ(warnings_of(logs), std::vector<std::string>{});
    // With a threshold every volume of 0 fails it, so the single signal is dropped as illiquid,
    // and the warning says why.
    BacktestEngine judged({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{1}),
                          {.min_volume_threshold = 100'000.0, .csv_path = no_volume});
    const BacktestResult dropped = judged.run();
    EXPECT_EQ(dropped.summary["skipped"]["illiquid"], 1);
    EXPECT_EQ(warnings_of(logs),
              std::vector<std::string>{"no bar of OGDC in CSV file " + core::text::quoted(no_volume.string()) +
                                       " has a volume (a volume that is missing or cannot be read is taken as 0): "
                                       "min_volume_threshold 100000.0 drops every signal and order as illiquid"});
}

TEST(BacktestEngine, BarsGivenInMemoryAreScreenedAlike) {
    auto bars = daily({{100, 100}, {101, 101}, {102, 102}, {103, 103}});
    bars.push_back(bars[1]);  // the 3rd again, with other prices
    bars.back().close = 5.0;
    // This copy of the 4th's row has a NaN volume. Because the original's close is set to -1
    // below, the original is dropped and the copy becomes the 4th's bar rather than a repeat.
    bars.push_back(bars[2]);
    bars.back().volume = std::nan("");
    bars[2].close = -1.0;     // the 4th's first row: no usable close
    // A NaN open and a low of minus infinity are filled in from open and close instead of dropping
    // the row.
    bars[3].open = std::nan("");
    bars[3].low = -std::numeric_limits<double>::infinity();
    core::log::LogCapture logs;
    const BacktestResult r = run_one(bars, {});
    // Bars given in memory have no line numbers, so the warning gives counts only.
    EXPECT_EQ(warnings_of(logs),
              std::vector<std::string>{"rows of OGDC (memory bars): 1 row whose close is not a positive number, dropped; "
                                       "1 row whose open, high or low could not be used as written, filled in from "
                                       "open and close; 1 row whose volume is missing or not a finite number, taken "
                                       "as 0; 1 row repeating the time of an earlier row, dropped"});
    EXPECT_EQ(r.equity_curve.rows(), 4u);
    // The bar times are the 2nd to the 5th, each kept once.
    EXPECT_EQ(r.summary["bar_times"], 4);
    EXPECT_EQ(r.summary.value("bad_rows", Json()),
              (Json{{"bad_close", 1}, {"bad_open_high_low", 1}, {"bad_volume", 1}, {"repeated_time", 1}}));
}

TEST(BacktestBackend, LoadsHistoryWithTheTokenAndSkipsUnknownSymbols) {
    velmora::testing::HttpTestServer server;
    server.on("GET", "/history/OGDC",
              velmora::testing::CannedResponse{
                  .body = R"({"symbol": "OGDC", "bars": [
                      {"timestamp": "2024-01-02T05:00:00Z", "open": 0, "high": "n/a", "close": 100, "volume": true},
                      {"ts": 1704258000, "open": "104", "close": 104.0},
                      {"timestamp": "garbage", "close": 1},
                      [1704258000, 104],
                      {"ts": 1704258000, "open": 104},
                      {"ts": 1704344400, "close": 0, "volume": 5}]})"});
    core::log::LogCapture logs;
    // Both symbols are asked of the backend, but only OGDC has a route on the server.
    BacktestEngine engine({"OGDC", "HBL"}, std::make_shared<Scripted>(std::vector<std::int64_t>{1}),
                          {.interval = "1d"});
    engine.set_backend({server.url("/"), "secret-token"});
    const BacktestResult r = engine.run("2024-01-02", "2024-01-03");

    // Bars it drops or fills in are named and counted as a file's rows are;
    // what the protocol lets a bar leave out (the 2nd's high, low and
    // volume) takes its default, as a file without the column does.
    EXPECT_EQ(warnings_of(logs), (std::vector<std::string>{
                                     "rows of OGDC (backend bars): 2 rows without a readable time, dropped; 2 rows "
                                     "whose close is not a positive number, dropped; 1 row whose open, high or low "
                                     "could not be used as written, filled in from open and close; 1 row whose "
                                     "volume is missing or not a finite number, taken as 0",
                                     "backend has no history for HBL"}));
    EXPECT_EQ(r.summary.value("bad_rows", Json()),
              (Json{{"no_time", 2}, {"bad_close", 2}, {"bad_open_high_low", 1}, {"bad_volume", 1}}));
    EXPECT_EQ(r.summary["mode"], "backend");
    EXPECT_EQ(r.summary["bars_by_symbol"], (Json{{"OGDC", 2}}));
    EXPECT_EQ(r.summary["symbols_without_bars"], (Json{"HBL"}));
    ASSERT_EQ(r.trades.rows(), 1u);
    // The BUY from the first kept bar fills at the second kept bar's open of 104.
    EXPECT_DOUBLE_EQ(col(r.trades, "price", 0), 104.0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The request carries the interval and the run's start and end dates as given.
    EXPECT_EQ(requests[0].target, "/history/OGDC?interval=1d&start=2024-01-02&end=2024-01-03");
    // The given token is sent as a bearer credential.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
    // HBL is requested too, even though the server has no history for it.
    EXPECT_EQ(requests[1].target.rfind("/history/HBL?", 0), 0u);

    // A left-out low is the smaller of open and close as the cleaning takes
    // them: an open of 0 stands for the close, so the low is not 0.
    data::BackendBarSource source({server.url("/"), "secret-token"});
    data::SkippedRows skipped;
    const data::BarColumns bars = source.clean_bars("OGDC", {}, skipped);
    ASSERT_EQ(bars.size(), 2u);
    // The open of 0 is taken as the close of 100, and the high that cannot be read is filled in,
    // so open, high and low all come to 100.
    EXPECT_EQ((std::vector<double>{bars.open[0], bars.high[0], bars.low[0]}), (std::vector<double>{100, 100, 100}));
    EXPECT_EQ((std::vector<double>{bars.open[1], bars.high[1], bars.low[1]}), (std::vector<double>{104, 104, 104}));
}

TEST(BacktestBackend, NoBarsAtAllAndErrorPagesFail) {
    velmora::testing::HttpTestServer server;
    server.on("GET", "/history/HBL", velmora::testing::CannedResponse{.status = 500, .body = "down"});
    {
        BacktestEngine engine({"OGDC"}, std::make_shared<Scripted>(std::vector<std::int64_t>{}));
        // The server has no route for OGDC, so no symbol gets any bar and the run throws
        // ValueError.
        engine.set_backend({server.url(), std::nullopt});
        EXPECT_THROW(engine.run(), core::ValueError);
    }
    {
        BacktestEngine engine({"HBL"}, std::make_shared<Scripted>(std::vector<std::int64_t>{}));
        engine.set_backend({server.url(), std::nullopt});
        // A 500 response is raised as HttpStatusError, not treated as a symbol without history.
        EXPECT_THROW(engine.run(), velmora::net::HttpStatusError);
    }
}

}  // namespace
