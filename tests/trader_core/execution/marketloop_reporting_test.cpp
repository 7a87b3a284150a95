// The live engine's reports and restore: trade records, today's trades, the
// per-cycle, hourly and session reports, cycle publishing, the start-up
// portfolio sync, the deferred-signal store link and the backend log hook.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/pendbox.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::Json;
using trader_core::execution::CycleReport;
using trader_core::execution::Pendbox;
using trader_core::execution::PositionRow;
using trader_core::execution::TelemetrySink;
using trader_core::portfolio::TradeMetrics;

// Tests the live engine's reporting and restore paths: trade serialisation, today's trades in
// exchange time, the compact and detailed per-cycle reports, the hourly and session summaries,
// cycle and snapshot publishing, the start-up portfolio sync, the deferred-signal store and the
// backend log hook. Each test builds its engine through ReportingTest::make, which fits a fake
// data desk, a default bot id and a RecordingSink, so every published CycleReport can be inspected
// afterwards. Output is checked two ways: logged lines through the fixture's line capture, and raw
// console text through gtest's stdout capture. kRule is the 70-dash separator that the detailed
// reports print between blocks.
const std::string kRule(70, '-');

/// The engine with only the cycle layer's local-time formatting supplied, so
/// the reporting operations run as built.
class ReportingEngine : public TradingEngine {
public:
    using TradingEngine::TradingEngine;
    // Replaces the first %Z with the fixed label PKT, so zone names don't depend on the host's
    // zone data. Aware times are converted to exchange time before formatting and naive ones are
    // formatted as they stand; for example, 05:15Z prints as 10:15 PKT.
    std::string _format_local_time(const DateTime& when, std::string_view fmt) override {
        std::string f(fmt);
        if (auto at = f.find("%Z"); at != std::string::npos) f.replace(at, 2, "PKT");
        return (when.is_aware() ? when.to_exchange() : when).strftime(f);
    }
};

/// A telemetry chain that keeps what it is given.
class RecordingSink final : public TelemetrySink {
public:
    // Each published report is copied here in call order, so tests can count how many reached the
    // chain and read their fields.
    std::vector<CycleReport> reports;
    // When set, publish throws before recording anything, so the failed report never appears in
    // `reports`; tests use it to check whether callers propagate or swallow a failing chain.
    bool fail = false;
    void publish(const CycleReport& report) override {
        if (fail) throw core::RuntimeError("sink down");
        reports.push_back(report);
    }
    std::string name() const override { return "RecordingSink"; }
};

// Shared fixture: the engine factory, a stdout capture helper and a control-byte check for logged
// lines.
class ReportingTest : public EngineFixture {
protected:
    // One sink is shared by every engine that make builds without its own chain, so a test that
    // makes two engines sees both engines' reports here.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

    /// An engine whose reports go to `sink` (no session records), or with
    /// its own chain.
    std::unique_ptr<ReportingEngine> make(EngineOptions options = {}, bool own_chain = false) {
        // The data service is always replaced, even when the caller supplied one.
        options.data_service = std::make_shared<FakeDesk>();
        if (!options.config) options.config = config;
        // "default" is treated as unset, so make({.bot_id = "bot2"}) keeps bot2 while make() gives
        // bot1.
        if (options.bot_id == "default") options.bot_id = "bot1";
        // With own_chain the engine keeps whatever telemetry its own construction sets up; the
        // backend log hook test relies on this.
        if (!own_chain) options.telemetry = sink;
        auto engine = std::make_unique<ReportingEngine>(std::vector<std::string>{"OGDC", "HBL"},
                                                        std::make_shared<FakeStrategy>(), std::move(options));
        lines.clear();  // construction's own lines
        return engine;
    }

    // Runs body between gtest's stdout capture calls and returns only what body printed; logged
    // lines are not part of this text.
    std::string captured_stdout(const std::function<void()>& body) {
        ::testing::internal::CaptureStdout();
        body();
        return ::testing::internal::GetCapturedStdout();
    }

    // Bytes are read as unsigned, so UTF-8 bytes of marks such as ✓ or ⚠ (all 0x80 or above) don't
    // count, while a raw ESC (0x1b), BEL or CR does. Tests use it to prove a peer's text was
    // escaped before logging.
    bool any_control_character() const {
        for (const auto& line : lines.lines())
            for (unsigned char c : line)
                if (c < 0x20 || c == 0x7f) return true;
        return false;
    }
};

// An ISO string with an offset parses to an aware time; one without an offset parses to a naive
// time, which the engine treats as exchange time.
DateTime at(const std::string& iso) { return DateTime::parse_iso(iso); }

// ---- Trade records -------------------------------------------------------------

TEST_F(ReportingTest, TradeRecordCarriesTheEnginesNameAndTheTradesFigures) {
    auto engine = make();
    // The first trade gets id 1. Its cost is 100 × 95.5 = 9550.0, and an opening buy realises 0.
    const auto trade = engine->portfolio->record_trade(at("2024-01-15T10:15:00+05:00"), "OGDC", "BUY", 100, 95.5,
                                                       14.25, 5.0);
    const Json record = engine->_serialize_trade(trade);
    std::vector<std::string> keys;
    // The key order is asserted, so the record must keep its fields in the order the serializer
    // inserts them.
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "symbol", "side", "quantity", "price", "cost",
                                              "pnl_realized", "commission", "slippage_bps", "source",
                                              "strategy_name", "execution_type"}));
    // source comes from the engine's bot id, strategy_name from the strategy object and
    // execution_type is average_cost; cost and pnl_realized are derived, not passed in.
    EXPECT_EQ(record, (Json{{"id", 1}, {"timestamp", "2024-01-15T10:15:00+05:00"}, {"symbol", "OGDC"},
                            {"side", "BUY"}, {"quantity", 100}, {"price", 95.5}, {"cost", 9550.0},
                            {"pnl_realized", 0.0}, {"commission", 14.25}, {"slippage_bps", 5.0},
                            {"source", "bot1"}, {"strategy_name", "FakeStrategy"},
                            {"execution_type", "average_cost"}}));
    EXPECT_TRUE(record["quantity"].is_number_integer());  // whole shares, not 100.0

    // The engine, not the trade, names the source.
    auto other = make({.bot_id = "bot2"});
    // The same trade object serialised by another engine carries that engine's bot id.
    EXPECT_EQ(other->_serialize_trade(trade)["source"], "bot2");
}

// ---- Recent trades -----------------------------------------------------------------

TEST_F(ReportingTest, RecentTradesKeepTodayInExchangeTimeOldestFirst) {
    auto engine = make();
    // The trading date and zone are set by hand, so "today" is 5 March in Karachi time, whatever
    // the test clock says.
    engine->_local_tz = "Asia/Karachi";
    engine->_today_date = date::year_month_day{date::year{2024}, date::March, date::day{5}};
    auto& pf = *engine->portfolio;
    pf.record_trade(at("2024-03-05T10:15:00+05:00"), "OGDC", "BUY", 10, 100.0);
    pf.record_trade(at("2024-03-04T20:30:00Z"), "HBL", "BUY", 5, 50.0);   // 01:30 on 5 March: kept
    pf.record_trade(at("2024-03-04T18:00:00Z"), "HBL", "BUY", 5, 50.0);   // 23:00 on 4 March: dropped
    // Times without zone are exchange time, whatever zone the host runs in.
    pf.record_trade(at("2024-03-05T23:30:00"), "PPL", "BUY", 1, 30.0);    // kept
    pf.record_trade(at("2024-03-04T22:00:00"), "PPL", "BUY", 1, 30.0);    // dropped
    // Sells 4 of the 10 OGDC held at average cost 100, realising 4 × (110 − 100) = 40.
    pf.record_trade(at("2024-03-05T11:00:00+05:00"), "OGDC", "SELL", 4, 110.0);

    // With no limit, every stored trade is filtered to today's exchange-time date and sorted by
    // instant. Timestamps keep their original text, so the Z row comes back as +00:00.
    const auto trades = engine->_get_recent_trades();
    std::vector<std::string> times;
    for (const auto& t : trades) times.push_back(t.at("timestamp").get<std::string>());
    // The order is by instant: 20:30Z is 01:30 exchange time, before 10:15 and 11:00, and the
    // naive 23:30 comes last.
    EXPECT_EQ(times, (std::vector<std::string>{"2024-03-04T20:30:00+00:00", "2024-03-05T10:15:00+05:00",
                                               "2024-03-05T11:00:00+05:00", "2024-03-05T23:30:00"}));
    const Json& sell = trades[2];
    std::vector<std::string> keys;
    for (const auto& [key, value] : sell.items()) keys.push_back(key);
    // Recent-trade rows are trimmed to six fields; id, cost, commission and source are dropped.
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "symbol", "side", "quantity", "price", "pnl_realized"}));
    EXPECT_EQ(sell.at("symbol"), "OGDC");
    EXPECT_EQ(sell.at("side"), "SELL");
    EXPECT_TRUE(sell.at("quantity").is_number_integer());
    EXPECT_TRUE(sell.at("price").is_number_float());
    EXPECT_DOUBLE_EQ(sell.at("pnl_realized").get<double>(), 40.0);

    // A limit takes the latest rows of the store and keeps today's of them.
    const auto last_two = engine->_get_recent_trades(2);
    ASSERT_EQ(last_two.size(), 1u);  // the 22:00 row of 4 March is not today's
    EXPECT_EQ(last_two[0].at("side"), "SELL");

    // Without a trading date, today is the clock's date (15 January).
    engine->_today_date.reset();
    // Today is now 15 January, and no stored trade falls on that date, so the result is empty
    // rather than an error.
    EXPECT_TRUE(engine->_get_recent_trades().empty());
    pf.record_trade(at("2024-01-15T09:45:00+05:00"), "OGDC", "BUY", 1, 100.0);
    pf.record_trade(at("2024-01-15T09:45:00+05:00"), "HBL", "BUY", 1, 100.0);
    const auto same_time = engine->_get_recent_trades();
    ASSERT_EQ(same_time.size(), 2u);  // equal times keep the store's order
    EXPECT_EQ(same_time[0].at("symbol"), "OGDC");
    // The no-limit and limited calls both succeed without the retrieval warning.
    EXPECT_FALSE(printed("Could not retrieve recent trades"));
}

// ---- Per-cycle console report --------------------------------------------------------

TEST_F(ReportingTest, CompactReportIsOneLinePerCycle) {
    auto engine = make();
    // Cash 987,654.4 is printed rounded to 987,654. Only the length of positions is used, giving
    // Positions 2.
    const Json payload{{"metrics", {{"session_return_pct", 0.5}, {"total_return_pct", 1.25}, {"exposure_pct", 12.5}}},
                       {"equity", 1'000'000},
                       {"cash", 987'654.4},
                       {"positions", Json::array({{{"symbol", "OGDC"}}, {{"symbol", "HBL"}}})}};
    // running sets is_running, warm is passed to _log_metrics and verbose_warm sets
    // config->verbose_warm_start.
    struct Case {
        bool running, warm, verbose_warm;
        std::string expected;  // empty: nothing is written
    };
    // PnL is +0 because the portfolio holds no trades yet; the returns and exposure are formatted
    // to two decimals from the payload's metrics.
    const std::string rest =
        " 10:30 PKT | Cash 987,654 | Equity 1,000,000 | PnL +0 | Session 0.50% | Total 1.25% | Positions 2 | "
        "Exposure 12.50%";
    // A warm cycle is silent unless verbose_warm_start is set, and the final case shows that a
    // stopped engine prints STOP even on a verbose warm cycle.
    for (const Case& c : std::vector<Case>{{true, false, false, "RUN" + rest},
                                           {false, false, false, "STOP" + rest},
                                           {true, true, false, ""},
                                           {true, true, true, "WARM" + rest},
                                           {false, true, true, "STOP" + rest}}) {
        SCOPED_TRACE(c.expected);
        engine->is_running = c.running;
        config->verbose_warm_start = c.verbose_warm;
        lines.clear();
        // The compact report goes to the log only; nothing is written to stdout.
        const std::string out = captured_stdout([&] { engine->_log_metrics(payload, clock.now(), c.warm); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(lines.lines(), c.expected.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.expected});
    }

    // No metrics at all: every figure is zero. A loss keeps its sign.
    engine->portfolio->record_trade(clock.now(), "OGDC", "BUY", 1000, 100.0);
    // Selling all 1000 at 98.7656 against cost 100 realises 1000 × −1.2344 = −1,234.4, printed as
    // -1,234. PnL comes from the portfolio, not the payload.
    engine->portfolio->record_trade(clock.now(), "OGDC", "SELL", 1000, 98.7656);
    lines.clear();
    // Equity 0.4 rounds to 0, cash −0.4 rounds to -0 keeping its sign, and missing metrics and
    // positions print as zeros.
    engine->_log_metrics(Json{{"equity", 0.4}, {"cash", -0.4}}, clock.now());
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "STOP 10:30 PKT | Cash -0 | Equity 0 | PnL -1,234 | Session 0.00% | Total 0.00% | "
                                 "Positions 0 | Exposure 0.00%"}));
    // A payload that is not an object is rejected with a TypeError rather than reported as zeros.
    EXPECT_THROW(engine->_log_metrics(Json::array(), clock.now()), core::TypeError);
}

TEST_F(ReportingTest, DetailedReportPrintsTheSummaryPositionsAndTrades) {
    // detailed_logs is set before make, so the engine is built in detailed mode.
    config->detailed_logs = true;
    auto engine = make();
    engine->is_running = true;
    engine->portfolio->record_trade(clock.now(), "OGDC", "BUY", 1000, 100.0);
    engine->portfolio->record_trade(clock.now(), "OGDC", "SELL", 1000, 98.7656);  // realised -1,234.4
    const Json payload{
        {"metrics",
         {{"session_return_pct", 0.5}, {"total_return_pct", 1.25}, {"sharpe_ratio", 1.234},
          {"sortino_ratio_available", true}, {"max_drawdown_pct", 2.0}, {"volatility_pct", 3.0},
          {"volatility_available", false}, {"exposure_pct", 7.5}, {"turnover_pct", 1.0}, {"win_loss_ratio", 0.0}}},
        {"equity", 1'077'615.0},
        {"cash", 998'765.0},
        {"total_fees", 12.5},
        {"positions", Json::array({
                          {{"symbol", "OGDC"}, {"qty", 500}, {"avg_cost", 95.0}, {"current_price", 95.5}, {"market_value", 47'750.0}},
                          {{"symbol", "PPL"}, {"qty", 200}, {"avg_cost", 121.0}, {"current_price", 120.0}, {"market_value", 24'000.0}},
                          {{"symbol", "HBL"}, {"qty", 0}, {"avg_cost", 10.0}, {"current_price", 10.0}, {"market_value", 0.0}},
                          {{"symbol", "LUCK"}, {"qty", 10}, {"avg_cost", 700.0}, {"current_price", 710.0}, {"market_value", 7'100.0}},
                      })}};
    // Symbols of backend executions may carry terminal controls; they show as
    // escapes on the console.
    const std::vector<Json> recent({
        {{"timestamp", "2024-01-15T05:15:00Z"}, {"side", "BUY"}, {"quantity", 100}, {"symbol", "ABC"}, {"price", 52.5}, {"pnl_realized", 0.0}},
        {{"timestamp", ""}, {"ts", "2024-01-15T10:20:00+05:00"}, {"side", "buy"}, {"quantity", 5}, {"symbol", "X\x1b[2J"}, {"price", 1}, {"pnl_realized", -3.0}},
        {{"timestamp", "garbage"}, {"side", "SELL"}, {"quantity", 1}, {"symbol", "Y"}, {"price", 2.0}},
    });
    // The recent trades are passed in, so the report prints these rows instead of reading today's
    // trades from the portfolio.
    const std::string out = captured_stdout([&] { engine->_log_metrics(payload, clock.now(), false, recent); });
    // Sharpe 1.234 rounds to 1.23. Session Sharpe and Vol print "-" where availability is missing
    // or false, while Sortino prints 0.00 because its flag is true but it has no value. Top
    // positions are the first three payload rows in payload order, so HBL at qty 0 appears and
    // LUCK (7,100) does not. Fees come from total_fees, and the missing slippage prints 0.00.
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{
                  "Portfolio 0.50% today | Total 1.25% | Sharpe 1.23 | Session Sharpe - | Sortino 0.00 | MaxDD 2.00% | "
                  "Vol - | Win/Loss 0.00 | Exposure 7.50% | Turnover 1.00%",
                  "Top positions: OGDC 500 @ 95.50 (47,750) | PPL 200 @ 120.00 (24,000) | HBL 0 @ 10.00 (0)",
                  "Cycle fees 12.50 | Avg slippage 0.00 bps"}));
    // Four positions are counted open, including HBL at qty 0, and the total value is 47,750 +
    // 24,000 + 0 + 7,100 = 78,850. The table skips qty 0 and computes unrealised PnL as (price −
    // avg) × qty: +250, −200 and +100. Trade 05:15Z prints as 10:15 PKT, an empty timestamp falls
    // back to ts, an unparsable one is printed verbatim, and a missing pnl prints +0.
    const std::string expected = "\n\n" + kRule + "\nPORTFOLIO SUMMARY\n" + kRule +
                                 "\n"
                                 "Cash:        998,765 PKR\n"
                                 "Equity:      1,077,615 PKR\n"
                                 "Total PnL:   -1,234 PKR\n"
                                 "Positions:   4 open | Total Value: 78,850 PKR\n"
                                 "Status:      RUN\n" +
                                 kRule + "\n\nPOSITIONS\n" + kRule +
                                 "\n"
                                 "Symbol          Qty     Avg Cost        Price      Unreal PnL           Value\n" +
                                 kRule +
                                 "\n"
                                 "OGDC            500        95.00        95.50            +250          47,750\n"
                                 "PPL             200       121.00       120.00            -200          24,000\n"
                                 "LUCK             10       700.00       710.00            +100           7,100\n" +
                                 kRule + "\n\nRECENT TRADES (since open)\n" + kRule +
                                 "\n"
                                 "10:15 PKT | BUY   100 ABC      @    52.50 | PnL: +0\n"
                                 "10:20 PKT | buy     5 X\\x1b[2J @     1.00 | PnL: -3\n"
                                 "garbage | SELL    1 Y        @     2.00 | PnL: +0\n" +
                                 kRule + "\n\n";
    EXPECT_EQ(out, expected);

    // Colour goes only where the report marks gains and losses; the column
    // widths count the colour codes.
    engine->_supports_color = true;
    const std::string coloured = captured_stdout([&] { engine->_log_metrics(payload, clock.now(), false, recent); });
    // Negative total PnL is wrapped in red with a reset after it.
    EXPECT_NE(coloured.find("Total PnL:   \x1b[31m-1,234 PKR\x1b[0m\n"), std::string::npos);
    // The cell stays 16 characters wide including the 9 bytes of colour codes, so only 3 spaces
    // precede the coloured −200 instead of 12.
    EXPECT_NE(coloured.find("PPL             200       121.00       120.00   \x1b[31m-200\x1b[0m          24,000\n"),
              std::string::npos);
    // The side field is padded counting the colour codes, so one fewer space separates the
    // coloured BUY from its quantity.
    EXPECT_NE(coloured.find("10:15 PKT | \x1b[32mBUY\x1b[0m  100 ABC"), std::string::npos);
    EXPECT_NE(coloured.find("| buy     5 X\\x1b[2J"), std::string::npos);  // lower case is not a side
}

TEST_F(ReportingTest, DetailedReportRebuildsPositionsFromThePortfolio) {
    config->detailed_logs = true;
    auto engine = make();
    // Nothing held, nothing traded today: empty blocks, no top-positions line.
    std::string out = captured_stdout([&] { engine->_log_metrics(Json::object(), clock.now()); });
    EXPECT_NE(out.find("Positions:   0 open\nStatus:      STOP\n"), std::string::npos);
    EXPECT_NE(out.find("\n\nPOSITIONS: None\n\n"), std::string::npos);
    EXPECT_EQ(out.find("RECENT TRADES"), std::string::npos);
    EXPECT_FALSE(printed("Top positions"));
    EXPECT_FALSE(printed("Cycle fees"));

    // Held but not in the payload: priced from the payload's prices, today's
    // trades fetched from the portfolio.
    engine->portfolio->record_trade(clock.now(), "OGDC", "BUY", 100, 50.0);
    // The payload's position list is empty but the portfolio holds OGDC, so the row is rebuilt
    // from the holding and priced from "prices": (55 − 50) × 100 = +500 and value 5,500. The trade
    // at the clock's 10:30 is listed as today's.
    out = captured_stdout([&] {
        engine->_log_metrics(Json{{"positions", Json::array()}, {"prices", {{"OGDC", 55}}}}, clock.now());
    });
    EXPECT_NE(out.find("OGDC            100        50.00        55.00            +500           5,500\n"),
              std::string::npos);
    EXPECT_NE(out.find("10:30 PKT | BUY   100 OGDC     @    50.00 | PnL: +0\n"), std::string::npos);
    // The top-positions line also uses the rebuilt row, priced at 55.
    EXPECT_TRUE(printed("Top positions: OGDC 100 @ 55.00 (5,500)"));
}

// ---- Hourly summary ---------------------------------------------------------------------

TEST_F(ReportingTest, HourlySummary) {
    auto engine = make();
    const DateTime now = at("2024-01-15T11:30:00+05:00");
    // With an empty metrics_history the summary prints nothing at all, neither to stdout nor to
    // the log.
    EXPECT_EQ(captured_stdout([&] { engine->_print_hourly_summary(now); }), "");  // no cycle yet
    EXPECT_TRUE(lines.lines().empty());

    auto& pf = *engine->portfolio;
    pf.record_trade(at("2024-01-15T10:29:59+05:00"), "OGDC", "BUY", 100, 100.0);   // a second too early
    pf.record_trade(at("2024-01-15T10:30:00+05:00"), "OGDC", "SELL", 50, 102.0);   // +100, counts
    pf.record_trade(at("2024-01-15T10:45:00+05:00"), "OGDC", "SELL", 50, 99.0);    // -50
    pf.record_trade(at("2024-01-15T11:00:00+05:00"), "HBL", "BUY", 10, 10.0);      // 0
    // The summary reads the latest history entry: total PnL from cumulative_pnl (1500.4 prints as
    // +1,500), drawdown from max_drawdown_pct, and best and worst from the rows' unrealized_pnl.
    engine->metrics_history.push_back(
        Json{{"metrics", TradeMetrics{.max_drawdown_pct = 1.5, .cumulative_pnl = 1500.4}.to_dict()},
             {"positions", Json::array({{{"symbol", "OGDC"}, {"unrealized_pnl", 500.0}},
                                        {{"symbol", "HBL"}, {"unrealized_pnl", -200.0}},
                                        {{"symbol", "PPL"}, {"unrealized_pnl", 500.0}}})}});
    engine->_supports_color = true;
    const std::string out = captured_stdout([&] { engine->_print_hourly_summary(now); });
    // On stdout only the rules and blank lines appear; every content line goes through the log.
    EXPECT_EQ(out, "\n" + kRule + "\n" + kRule + "\n" + kRule + "\n\n");
    // Equity 1,000,050 equals the initial 1,000,000 plus the hour's realised +100 − 50. The hour
    // runs from 10:30:00 inclusive to 11:30, so three trades count. The zero-result HBL buy is
    // neither a win nor a loss, giving 1W/1L and 50.0%. OGDC and PPL tie at +500 and the earlier
    // row, OGDC, is best.
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "HOURLY SUMMARY at 11:30 PKT",
                                 "Equity:              1,000,050 PKR",
                                 "Total PnL:           +1,500 PKR",
                                 "Best Performer:      \x1b[32mOGDC (+500 PKR)\x1b[0m",
                                 "Worst Performer:     \x1b[31mHBL (-200 PKR)\x1b[0m",
                                 "Trades This Hour:    3",
                                 "Win Rate:            50.0% (1W/1L)",
                                 "Drawdown:            1.50%",
                                 "Last Heartbeat:       2024-01-15 11:30:00 PKT"}));

    // Best and worst, colour off: one row is both; a nameless best is none.
    engine->_supports_color = false;
    struct Case {
        Json positions;
        std::string best, worst;
    };
    // Empty positions give None for both. A single row is both best and worst. With all losses,
    // best is the smallest loss (−5). A nameless row that would be best prints None instead of
    // yielding to the next row.
    for (const Case& c : std::vector<Case>{
             {Json::array(), "None", "None"},
             {Json::array({{{"symbol", "OGDC"}, {"unrealized_pnl", 500}}}), "OGDC (+500 PKR)", "OGDC (+500 PKR)"},
             {Json::array({{{"symbol", "A"}, {"unrealized_pnl", -5}}, {{"symbol", "B"}, {"unrealized_pnl", -9}}}),
              "A (-5 PKR)", "B (-9 PKR)"},
             {Json::array({{{"symbol", ""}, {"unrealized_pnl", 9}}, {{"symbol", "B"}, {"unrealized_pnl", 1}}}), "None",
              "B (+1 PKR)"}}) {
        SCOPED_TRACE(c.positions.dump());
        engine->metrics_history.back()["positions"] = c.positions;
        lines.clear();
        captured_stdout([&] { engine->_print_hourly_summary(now); });
        // The best and worst lines are the fourth and fifth logged lines, after the header, equity
        // and total PnL.
        EXPECT_EQ(lines.lines().at(3), "Best Performer:      " + c.best);
        EXPECT_EQ(lines.lines().at(4), "Worst Performer:     " + c.worst);
    }

    // No trade with a non-zero result in the hour.
    lines.clear();
    // The 12:00–13:00 window holds no trades, so the win rate prints 0.0% instead of dividing by
    // zero.
    captured_stdout([&] { engine->_print_hourly_summary(at("2024-01-15T13:00:00+05:00")); });
    EXPECT_TRUE(printed("Trades This Hour:    0"));
    EXPECT_TRUE(printed("Win Rate:            0.0% (0W/0L)"));
}

// ---- Session summary ---------------------------------------------------------------------

TEST_F(ReportingTest, SessionSummary) {
    auto engine = make();
    // With no cycles recorded, the session summary prints nothing.
    EXPECT_EQ(captured_stdout([&] { engine->_print_session_summary(); }), "");
    EXPECT_TRUE(lines.lines().empty());

    const Json metrics = TradeMetrics{.sharpe_ratio = 1.5, .max_drawdown_pct = 0.75, .sharpe_ratio_available = true}.to_dict();
    engine->metrics_history.push_back(Json{{"metrics", metrics}});
    // Two history entries make two live cycles. The positions line is built from the last entry
    // only, and the earlier entry has none.
    engine->metrics_history.push_back(
        Json{{"metrics", metrics},
             {"positions", Json::array({{{"symbol", "OGDC"}, {"qty", 500.0}, {"current_price", 95.5}},
                                        {{"symbol", "PPL"}, {"qty", 200}, {"current_price", 120}}})}});
    engine->_trade_count_baseline = 5;  // more than the store holds now
    // Cash of 1,000,000 + 12,500 makes final cash and equity 1,012,500, so the return against the
    // initial cash is 12,500 / 1,000,000 = +1.25%.
    engine->portfolio->apply_cash_adjustment(12'500.0);
    const std::string out = captured_stdout([&] { engine->_print_session_summary(); });
    // Total Trades prints 0 although the trade count minus the baseline of 5 would be negative.
    EXPECT_EQ(out, "\n" + kRule + "\nSESSION SUMMARY\n" + kRule +
                       "\n"
                       "Total Cycles: 2 (0 warm-start + 2 live)\n"
                       "Joined Mid-Session: No\n"
                       "Total Trades: 0\n"
                       "Final Equity: 1,012,500 PKR\n"
                       "Final Cash: 1,012,500 PKR\n"
                       "Total Return: +1.25%\n"
                       "Sharpe Ratio: 1.50\n"
                       "Max Drawdown: 0.75%\n"
                       "\n");
    // A qty of 500.0 prints as 500. No "Positions CSV" line appears because that file doesn't
    // exist yet.
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"Positions: OGDC 500 @ 95.50 | PPL 200 @ 120.00",
                                                       "Metrics CSV: logs/default-bot1-metrics.csv",
                                                       "Trades CSV: logs/default-bot1-trades.csv"}));

    // The positions file is named when it exists.
    fs::create_directories("logs");
    // Only the file's existence matters for the summary, not its content.
    std::ofstream("logs/default-bot1-metrics_positions.csv") << "timestamp\n";
    engine->metrics_history.back().erase("positions");
    // With the Sharpe flag false, the ratio prints "-" even though a value is present.
    engine->metrics_history.back()["metrics"]["sharpe_ratio_available"] = false;
    lines.clear();
    EXPECT_NE(captured_stdout([&] { engine->_print_session_summary(); }).find("Sharpe Ratio: -\n"), std::string::npos);
    EXPECT_TRUE(printed("Positions: None"));
    EXPECT_TRUE(printed("Positions CSV: logs/default-bot1-metrics_positions.csv"));

    // The return: against the session's start equity, else the initial cash.
    engine->_supports_color = true;
    struct Case {
        double start_equity, cash_change;
        std::string text;
    };
    // The cash adjustments accumulate across the cases. First, equity 1,012,500 against start
    // 1,012,500 gives +0.00%, shown in green. Then −22,625 brings equity to 989,875, and −22,625 /
    // 1,012,500 gives −2.23%. With start equity 0 the initial cash is used instead: (989,875 −
    // 1,000,000) / 1,000,000 gives −1.01%.
    for (const Case& c : std::vector<Case>{{1'012'500.0, 0.0, "\x1b[32m+0.00%\x1b[0m"},
                                           {1'012'500.0, -22'625.0, "\x1b[31m-2.23%\x1b[0m"},
                                           {0.0, 0.0, "\x1b[31m-1.01%\x1b[0m"}}) {
        SCOPED_TRACE(c.text);
        engine->_session_start_equity = c.start_equity;
        engine->portfolio->apply_cash_adjustment(c.cash_change);
        const std::string text = captured_stdout([&] { engine->_print_session_summary(); });
        EXPECT_NE(text.find("Total Return: " + c.text + "\n"), std::string::npos) << text;
    }
}

// ---- Cycle publishing ----------------------------------------------------------------------

TEST_F(ReportingTest, PublishCycleHandsOneReportToTheChainThenPushesToTheBackend) {
    auto engine = make();
    const TradeMetrics metrics{.total_return_pct = 1.0, .sharpe_ratio = 2.0, .sharpe_ratio_available = true};
    const Json positions = Json::array({PositionRow{"OGDC", 100, 90, 95, 9500, 500}.to_dict(),
                                        PositionRow{"HBL", 10, 50, 50, 500, 0}.to_dict()});
    const Json payload{{"equity", 1'000'000}, {"cash", 990'000}, {"positions_value", 10'000},
                       {"metrics", metrics.to_dict()}, {"positions", positions}};
    // The OGDC price is an integer so the test can see the report's copy converted to float while
    // this mapping stays integer.
    const Json prices{{"OGDC", 95}, {"HBL", 50.0}};
    const Json trades = Json::array({{{"id", 1}}});
    const Json batches = Json::array({{{"symbol", "OGDC"}}});
    const DateTime ts = at("2024-01-15T10:30:00+05:00");

    // The last two arguments become total_fees 1.5 and avg_slippage_bps 2.0. The status defaults
    // to "ok".
    engine->_publish_cycle(ts, payload, prices, trades, batches, 1.5, 2.0);
    ASSERT_EQ(sink->reports.size(), 1u);
    const CycleReport& r = sink->reports[0];
    EXPECT_EQ(r.bot_id, "bot1");
    EXPECT_EQ(r.timestamp, ts);
    EXPECT_EQ(r.status, "ok");
    EXPECT_EQ(r.equity, 1'000'000.0);
    EXPECT_EQ(r.cash, 990'000.0);
    EXPECT_EQ(r.positions_value, 10'000.0);
    EXPECT_EQ(r.metrics, metrics);
    EXPECT_EQ(r.positions, positions);
    EXPECT_EQ(r.trades, trades);
    EXPECT_EQ(r.batches, batches);
    EXPECT_TRUE(r.prices["OGDC"].is_number_float());
    EXPECT_TRUE(prices["OGDC"].is_number_integer());  // the caller's mapping is not changed
    EXPECT_EQ(r.total_fees, 1.5);
    EXPECT_EQ(r.avg_slippage_bps, 2.0);
    // Without a recent-trades argument the report carries an empty array, and initial_cash is
    // filled in as 1,000,000.
    EXPECT_EQ(r.recent_trades, Json::array());
    EXPECT_EQ(r.initial_cash, 1'000'000.0);
    // Without a backend client: the publishing line and nothing else.
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"[bot1] Publishing cycle report: equity=1000000.00, positions=2"}));

    // A missing figure and a failing chain reach the caller.
    Json partial = payload;
    partial.erase("cash");
    // A payload missing a required figure throws before anything reaches the chain; the sink still
    // holds one report afterwards.
    EXPECT_THROW(engine->_publish_cycle(ts, partial, prices, trades, batches, 0, 0), core::KeyError);

    SandboxServer server;
    SandboxBackend backend(server);
    // Attaching a telemetry client adds a POST to /portfolio_update after the chain has published.
    engine->_backend_client = std::make_shared<telemetry::TelemetryClient>(telemetry::TelemetryClientOptions{
        .bot_id = "bot1", .api_token = "sandbox-token", .backend_url = server.http_url()});
    sink->fail = true;
    // The chain publishes before the backend push, so a failing sink stops the call and nothing is
    // posted.
    EXPECT_THROW(engine->_publish_cycle(ts, payload, prices, trades, batches, 0, 0), core::RuntimeError);
    EXPECT_TRUE(backend.posts("/portfolio_update").empty());
    sink->fail = false;

    const Json recent = Json::array({{{"symbol", "OGDC"}, {"side", "BUY"}}});
    lines.clear();
    // The recent trades passed here are forwarded to the backend as recent_trades.
    engine->_publish_cycle(ts, payload, prices, trades, batches, 0, 0, recent);
    const auto posts = backend.posts("/portfolio_update");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].at("equity"), 1'000'000.0);
    EXPECT_EQ(posts[0].at("cash"), 990'000.0);
    EXPECT_EQ(posts[0].at("positions_value"), 10'000.0);
    EXPECT_EQ(posts[0].at("positions"), positions);
    EXPECT_EQ(posts[0].at("status"), "ok");
    // The timestamp is posted as ISO text with its offset.
    EXPECT_EQ(posts[0].at("timestamp"), "2024-01-15T10:30:00+05:00");
    EXPECT_EQ(posts[0].at("recent_trades"), recent);
    EXPECT_EQ(posts[0].at("initial_cash"), 1'000'000.0);
    EXPECT_TRUE(printed("[bot1] ✓ Portfolio state sent to backend (equity=1000000.00)"));

    // A failing backend is one warning line, with the peer's text made safe
    // for the terminal; the report was already published.
    server.route("POST", "/portfolio_update", [](const SandboxRequest&) {
        // The 500 body carries an OSC title sequence, BEL and a screen clear, to check that they
        // are escaped in the warning.
        return SandboxAnswer{.status = 500, .body = "boom\x1b]0;owned\x07\x1b[2J", .content_type = "text/plain"};
    });
    lines.clear();
    // The report reaches the sink before the backend fails, making three recorded reports: the
    // first call, the one with recent trades and this one.
    engine->_publish_cycle(ts, payload, prices, trades, batches, 0, 0);
    EXPECT_EQ(sink->reports.size(), 3u);
    ASSERT_EQ(lines.lines().size(), 2u);
    // Each control byte from the peer's body appears as literal \x text, and the warning names the
    // endpoint.
    EXPECT_EQ(lines.lines()[1],
              "[bot1] ⚠ Warning: Failed to send portfolio update to backend: HTTP 500: boom\\x1b]0;owned\\x07\\x1b[2J for "
              "/portfolio_update");
    EXPECT_FALSE(any_control_character());
}

TEST_F(ReportingTest, SnapshotReportsThePortfolioWithZeroMetrics) {
    // Shorting is allowed so that the later oversell opens a short instead of being refused.
    config->allow_short = true;
    auto engine = make();
    engine->portfolio->record_trade(clock.now(), "OGDC", "BUY", 100, 100.0);
    // Cash is 1,000,000 − 10,000 + 4,400 = 994,400. The 60 left at cost 100, marked at 105, are
    // worth 6,300, so equity is 1,000,700 and cumulative PnL is 400 + 300 = 700.
    engine->portfolio->record_trade(clock.now(), "OGDC", "SELL", 40, 110.0);  // realised +400
    engine->portfolio->mark("OGDC", 105.0);                                     // unrealised +300
    const DateTime ts = at("2024-01-15T10:45:00+05:00");
    // The status is passed through as given.
    engine->_publish_snapshot(ts, "no_prices");
    ASSERT_EQ(sink->reports.size(), 1u);
    const CycleReport& r = sink->reports[0];
    EXPECT_EQ(r.status, "no_prices");
    EXPECT_EQ(r.timestamp, ts);
    EXPECT_DOUBLE_EQ(r.cash, 994'400.0);
    EXPECT_DOUBLE_EQ(r.equity, 1'000'700.0);
    EXPECT_DOUBLE_EQ(r.positions_value, 6'300.0);
    // Every metric is zero except cumulative_pnl, which the snapshot fills from the portfolio.
    EXPECT_EQ(r.metrics, TradeMetrics{.cumulative_pnl = 700.0});
    // Snapshot rows hold only symbol, quantity as a float and average cost.
    EXPECT_EQ(r.positions, Json::array({{{"symbol", "OGDC"}, {"qty", 60.0}, {"avg_cost", 100.0}}}));
    EXPECT_EQ(r.trades, Json::array());
    EXPECT_EQ(r.batches, Json::array());
    EXPECT_EQ(r.prices, Json::object());
    // The snapshot fetches today's trades itself: the buy and the sell.
    EXPECT_EQ(r.recent_trades.size(), 2u);
    EXPECT_FALSE(r.initial_cash);
    // Unlike _publish_cycle, a snapshot logs no publishing line.
    EXPECT_TRUE(lines.lines().empty());

    // Short: cash above equity, no negative positions value.
    engine->portfolio->record_trade(clock.now(), "OGDC", "SELL", 160, 105.0);
    // Selling 160 against 60 held leaves a short of 100; positions_value is reported as 0, not
    // negative.
    engine->_publish_snapshot(ts, "no_prices");
    EXPECT_EQ(sink->reports.back().positions_value, 0.0);
    EXPECT_GT(sink->reports.back().cash, sink->reports.back().equity);
}

// ---- Start-up portfolio sync ------------------------------------------------------------------

TEST_F(ReportingTest, InitialSyncPricesHeldPositionsFromTheBestKnownPrice) {
    auto engine = make();
    auto& pf = *engine->portfolio;
    engine->_sync_initial_portfolio();  // nothing held: silent
    EXPECT_TRUE(sink->reports.empty());
    EXPECT_EQ(pf.snapshot_count(), 0u);
    EXPECT_TRUE(lines.lines().empty());

    // Each entry gives symbol, quantity and average cost. LUCK's cost of 0 gives it no fallback
    // price.
    pf.restore_positions({{"OGDC", 100, 50.0}, {"HBL", 10, 20.0}, {"LUCK", 5, 0.0}, {"PPL", 3, 30.0}});
    // Of a close column, the last value (56) is the price.
    engine->_intraday_cache["OGDC"] = core::Frame({{"close", core::Float64Column{55.0, 56.0}}});
    engine->_intraday_cache["HBL"] = intraday({{"2024-01-15T10:00:00+05:00", 21.0}});
    engine->_intraday_cache["PPL"] = core::Frame({{"volume", core::Float64Column{1.0}}});  // no price column
    // PPL's intraday frame has no price column, so the last seen price of 33 is used.
    engine->_last_seen_price["PPL"] = 33.0;
    lines.clear();
    // Values are 100 × 56 = 5,600, 10 × 21 = 210 and 3 × 33 = 99. LUCK has no price and adds
    // nothing, so equity is 1,000,000 + 5,909.
    engine->_sync_initial_portfolio();
    EXPECT_EQ(pf.snapshot_count(), 1u);
    ASSERT_EQ(sink->reports.size(), 1u);
    const CycleReport& r = sink->reports[0];
    EXPECT_EQ(r.status, "running");
    EXPECT_EQ(r.timestamp, clock.now());
    EXPECT_EQ(r.cash, 1'000'000.0);
    EXPECT_DOUBLE_EQ(r.positions_value, 5'600.0 + 210.0 + 99.0);
    EXPECT_DOUBLE_EQ(r.equity, 1'005'909.0);
    // LUCK has no usable price, so it is absent from prices.
    EXPECT_EQ(r.prices, (Json{{"HBL", 21.0}, {"OGDC", 56.0}, {"PPL", 33.0}}));
    // All four held positions are reported, including the unpriced LUCK.
    EXPECT_EQ(r.positions.size(), 4u);
    EXPECT_EQ(r.metrics, TradeMetrics{});
    EXPECT_EQ(r.trades, Json::array());
    EXPECT_FALSE(r.initial_cash);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "✅ Synced initial portfolio to backend: 4 position(s), equity Rs. 1,005,909.00",
                                 "   Positions: OGDC x 100, HBL x 10, LUCK x 5, PPL x 3"}));
    engine->_sync_initial_portfolio();  // every call revalues and publishes anew
    EXPECT_EQ(pf.snapshot_count(), 2u);
    EXPECT_EQ(sink->reports.size(), 2u);
}

TEST_F(ReportingTest, InitialSyncWithoutUsablePrices) {
    auto engine = make();
    auto& pf = *engine->portfolio;
    // A price that is not a number is no price; the average cost stands in.
    pf.restore_positions({{"OGDC", 100, 50.0}});
    // A NaN price counts as no price, so the average cost of 50 is used and the first warning is
    // logged. The second warning is not logged, because a price was found.
    engine->_intraday_cache["OGDC"] = core::Frame({{"price", core::Float64Column{std::nan("")}}});
    engine->_sync_initial_portfolio();
    EXPECT_TRUE(printed("⚠️ No market prices available for initial sync, using avg_cost"));
    EXPECT_FALSE(printed("will sync on first cycle"));
    ASSERT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(sink->reports[0].prices, (Json{{"OGDC", 50.0}}));

    // Nothing to price at all: both warnings, nothing revalued or published.
    pf.restore_positions({{"OGDC", 100, 0.0}});
    // With no cache and an average cost of 0, no price exists for anything, so both warnings
    // appear and neither a snapshot nor a report is made.
    engine->_intraday_cache.clear();
    lines.clear();
    engine->_sync_initial_portfolio();
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{
                                 "⚠️ No market prices available for initial sync, using avg_cost",
                                 "⚠️ No prices available for initial portfolio sync, will sync on first cycle"}));
    EXPECT_EQ(sink->reports.size(), 1u);
    EXPECT_EQ(pf.snapshot_count(), 1u);

    // A failing chain is logged, never raised.
    pf.restore_positions({{"OGDC", 100, 50.0}});
    sink->fail = true;
    lines.clear();
    ::testing::internal::CaptureStderr();
    // The sink's exception is caught and logged as a warning line; stderr is captured only to keep
    // the run quiet.
    EXPECT_NO_THROW(engine->_sync_initial_portfolio());
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(printed("⚠️ Failed to sync initial portfolio: sink down"));
}

// ---- Deferred-signal store ------------------------------------------------------------------

TEST_F(ReportingTest, HeldSignalsGoToTheStoreAndComeBack) {
    auto engine = make();
    SignalSnapshot held{.symbol = "OGDC", .side = "BUY", .strategy_signal = "BUY", .bias = "NEUTRAL",
                        .generated_at = at("2024-01-15T15:30:00+05:00"), .signal_price = 95.5, .vwap = 95.1,
                        .target_qty = 100, .note = "after close", .delta_pct = 0.25};
    // No store attached: a warning each way, never an error.
    engine->_save_signal_to_queue(held);
    engine->_load_queued_signals_from_storage();
    // A failed save leaves signal_id unset.
    EXPECT_FALSE(held.signal_id);
    EXPECT_TRUE(printed("⚠️ Failed to save signal to persistent storage: no signal queue is attached to the engine"));
    EXPECT_TRUE(printed("⚠️ Failed to load queued signals from storage: no signal queue is attached to the engine"));

    // The store is a database file in the fixture's temporary directory, keyed by bot id.
    engine->pendbox = std::make_shared<Pendbox>(
        trader_core::execution::PendboxOptions{.db_path = dir.path() / "signals.db", .bot_id = "bot1"});
    lines.clear();
    engine->_load_queued_signals_from_storage();  // empty store: silent
    EXPECT_TRUE(lines.lines().empty());

    // A successful save assigns the id back onto the caller's snapshot.
    engine->_save_signal_to_queue(held);
    ASSERT_TRUE(held.signal_id);
    const std::string id = *held.signal_id;
    engine->_save_signal_to_queue(held);  // the same signal is one record
    EXPECT_EQ(held.signal_id, id);
    EXPECT_EQ(engine->pendbox->count_queued(), 1);

    SignalSnapshot second = held;
    second.symbol = "HBL";
    // This second signal differs in symbol and batch label, and has an earlier generated_at than
    // held.
    second.batch_label = "10:30";
    second.generated_at = at("2024-01-15T15:00:00+05:00");
    engine->_save_signal_to_queue(second);

    // A signal already in memory before the load; loaded signals are appended after it.
    engine->_queued_signals.push_back(SignalSnapshot{.symbol = "PPL"});
    lines.clear();
    engine->_load_queued_signals_from_storage();
    ASSERT_EQ(engine->_queued_signals.size(), 3u);
    EXPECT_EQ(engine->_queued_signals[0].symbol, "PPL");  // loaded signals go after those held
    // The 15:00 signal precedes the 15:30 one, and each comes back equal to what was saved, with
    // its id kept.
    EXPECT_EQ(engine->_queued_signals[1], second);        // oldest signal first
    EXPECT_EQ(engine->_queued_signals[1].signal_id, second.signal_id);
    EXPECT_EQ(engine->_queued_signals[2], held);
    EXPECT_EQ(engine->_queued_signals[2].signal_id, id);
    // A loaded signal has no executed_at, since none was ever set.
    EXPECT_FALSE(engine->_queued_signals[2].executed_at);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"Loading 2 queued signal(s) from persistent storage...",
                                                       "✅ Loaded 2 queued signal(s) from storage"}));
    // Loading does not check for duplicates, so both stored signals are appended again: 3 + 2 = 5.
    engine->_load_queued_signals_from_storage();  // a second load holds them twice
    EXPECT_EQ(engine->_queued_signals.size(), 5u);
}

// ---- System events and the backend log hook ---------------------------------------------

TEST_F(ReportingTest, SystemEventsReachThePaperLogAndABackendFailureIsOneSafeLine) {
    SandboxServer server;
    SandboxBackend backend(server);
    // Leaving local mode with a backend URL and token makes the engine build its own backend log
    // hook, since make is told not to fit the sink.
    config->local_mode = false;
    config->backend_url = server.http_url();
    config->api_token = "sandbox-token";
    auto engine = make({}, /*own_chain=*/true);
    ASSERT_TRUE(engine->_backend_log_hook);

    // Without a level the event is logged as info, with no context.
    engine->_log_system_event("bot_started", "plain");
    engine->_log_system_event("missing_market_data", "no data", "warning", Json{{"symbol", "OGDC"}});
    const auto events = system_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("level"), "info");
    // An event without context may omit the key, hold null, or hold an empty value.
    EXPECT_TRUE(!events[0].contains("context") || events[0].at("context").is_null() ||
                events[0].at("context").empty());
    EXPECT_EQ(events[1].at("context"), (Json{{"symbol", "OGDC"}}));
    // Each system event is also posted to /log_event, with stream "system" and its own level.
    const auto posts = backend.posts("/log_event");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].at("level"), "warning");
    EXPECT_EQ(posts[1].at("stream"), "system");

    server.route("POST", "/log_event", [](const SandboxRequest&) {
        // The 502 body contains a colour sequence and a carriage return, to check that they are
        // escaped before logging.
        return SandboxAnswer{.status = 502, .body = "gateway\x1b[31m down\r", .content_type = "text/plain"};
    });
    lines.clear();
    // A failed push neither throws nor stops the event; it produces exactly one log line with the
    // peer's text escaped.
    EXPECT_NO_THROW(engine->_log_system_event("cycle_error", "Cycle 1 failed", "error"));
    EXPECT_EQ(lines.lines(),
              (std::vector<std::string>{R"([bot1] Failed to push system log: HTTP 502: gateway\x1b[31m down\r for /log_event)"}));
    EXPECT_FALSE(any_control_character());
}

}  // namespace
}  // namespace velmora::testing
