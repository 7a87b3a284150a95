/*
 * Tests two file writers. PaperTradingLogger writes each kind of event as one JSON value per line
 * to <root>/<bot id>/<stream>.jsonl and forwards system events and trades to a backend hook. It
 * can hold a stream's lines until the last Hold on that stream ends, and it reports write and hook
 * failures through the core log instead of throwing. MetricsCSVWriter appends metrics, trade and
 * position rows under one header per file, derives the positions path from the metrics path, and
 * writes unavailable values as empty cells.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/csv.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/trader_core/utils/metrics_csv.hpp"
#include "velmora/utils/paper_trading_logger.hpp"

namespace {

using velmora::core::DateTime;
using velmora::core::Json;
using velmora::testing::TempDir;

// Each line of the file is parsed as one JSON value; a file that cannot be opened gives an empty
// vector.
std::vector<Json> json_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) out.push_back(velmora::core::parse_json(line));
    return out;
}

TEST(PaperTradingLogger, WritesStreamsAndForwardsSystemEventsAndTrades) {
    TempDir tmp;
    std::vector<std::string> forwarded;
    velmora::utils::PaperTradingLogger log("bot-1", tmp.path() / "streams",
                                           [&](const std::string& level, const std::string& message, const Json& ctx,
                                               const std::string& stream) {
                                               forwarded.push_back(stream + "|" + level + "|" + message + "|" +
                                                                   ctx.value("event", ""));
                                           });
    // The fields are year, month, day, hour, minute, second and a sub-second part, then an offset
    // of 5 × 3600 = 18000 seconds, which is +05:00.
    const DateTime t = DateTime::from_fields(2024, 1, 15, 10, 0, 0, 0, 5 * 3600);
    log.log_system("bot_started", "Bot started", "info", Json{{"symbols", 2}});
    log.log_trade({.timestamp = t, .symbol = "OGDC", .side = "BUY", .quantity = 10, .price = 100.5});
    log.log_price_update(t, "OGDC", 100.0, 100.5, 10, 5.0, 1000.0);
    log.log_portfolio_snapshot(t, 900.0, 100.5, 1000.5, 0.0, 5.0);

    const auto dir = tmp.path() / "streams" / "bot-1";
    EXPECT_EQ(json_lines(dir / "system.jsonl").at(0)["event"], "bot_started");
    EXPECT_EQ(json_lines(dir / "trades.jsonl").at(0)["price"], 100.5);
    EXPECT_EQ(json_lines(dir / "prices.jsonl").at(0)["new_price"], 100.5);
    EXPECT_EQ(json_lines(dir / "portfolio.jsonl").at(0)["equity"], 1000.5);
    // Only the system event and the trade reach the hook; the price update and the snapshot do
    // not. The trade's message is side then symbol, and its context has no "event" field, which
    // gives the empty last part.
    EXPECT_EQ(forwarded, (std::vector<std::string>{"system|info|Bot started|bot_started", "trades|info|BUY OGDC|"}));
}

// A held stream's lines reach the file, in order, when the last hold ends;
// other streams and the backend hook are not held.
TEST(PaperTradingLogger, HeldLinesAreWrittenInOrderWhenTheHoldEnds) {
    TempDir tmp;
    int forwarded = 0;
    // The hook only counts calls, whatever their arguments.
    velmora::utils::PaperTradingLogger log("bot-1", tmp.path(), [&](auto&&...) { ++forwarded; });
    const auto dir = tmp.path() / "bot-1";
    const auto events = [&] {
        std::vector<std::string> out;
        for (const Json& line : json_lines(dir / "system.jsonl")) out.push_back(line["event"]);
        return out;
    };
    log.log_system("before", "m");
    {
        velmora::utils::PaperTradingLogger::Hold outer(log, "system");
        log.log_system("a", "m");
        {
            velmora::utils::PaperTradingLogger::Hold inner(log, "system");
            log.log_system("b", "m");
        }
        log.log_trade({.symbol = "OGDC", .side = "BUY", .quantity = 1, .price = 1.0});
        // "a" and "b" are not yet in the file even after the inner hold ends, because the outer
        // hold is still open. Trades are not held, and all four calls so far reached the hook.
        EXPECT_EQ(events(), (std::vector<std::string>{"before"}));
        EXPECT_EQ(json_lines(dir / "trades.jsonl").size(), 1u);
        EXPECT_EQ(forwarded, 4);
    }
    log.log_system("after", "m");
    // Ending the outer hold writes "a" and "b" in order, before "after" is written.
    EXPECT_EQ(events(), (std::vector<std::string>{"before", "a", "b", "after"}));
}

TEST(PaperTradingLogger, FailuresAreLoggedNotRaised) {
    TempDir tmp;
    // A bot id containing a slash is refused in the constructor with ValueError, whereas write
    // failures later are only logged.
    EXPECT_THROW(velmora::utils::PaperTradingLogger("a/b", tmp.path()), velmora::core::ValueError);
    // The stream folder is a file: nothing can be written there.
    std::ofstream(tmp.path() / "blocked") << "x";
    // The hook throws as well, so one log_system call goes through both failure paths.
    velmora::utils::PaperTradingLogger log("blocked", tmp.path(), [](auto&&...) {
        throw velmora::core::RuntimeError("backend down");
    });
    velmora::core::log::LogCapture capture;
    EXPECT_NO_THROW(log.log_system("e", "m"));
    // Both failures are reported to the captured core log.
    EXPECT_TRUE(capture.contains("system stream not written"));
    EXPECT_TRUE(capture.contains("backend log hook failed: backend down"));
}

TEST(MetricsCSVWriter, RowsUnderOneHeaderReadBackByTheCsvReader) {
    TempDir tmp;
    velmora::trader_core::utils::MetricsCSVWriter w(tmp.path() / "logs" / "u-bot-metrics.csv",
                                                    tmp.path() / "logs" / "u-bot-trades.csv");
    // The positions path is the metrics path with "_positions" inserted before the extension.
    EXPECT_EQ(w.positions_path(), tmp.path() / "logs" / "u-bot-metrics_positions.csv");
    const DateTime t = DateTime::from_fields(2024, 1, 15, 10, 0, 0, 0, 5 * 3600);
    // Two rounds of writes give one header plus two rows in each file, which is why each file
    // reads back as 3 rows.
    for (int i = 0; i < 2; ++i) {
        w.write_metrics(t, 1000.0, 900.0, 100.0, velmora::trader_core::portfolio::TradeMetrics{}, 1.5, 2.0,
                        Json::parse(R"([{"symbol": "OGDC", "qty": 1}])"));
        w.write_trade(t, "OGDC", "BUY", 10, 100.0, 0.0, 900.0, 1000.0, 0.05);
        w.write_positions(t, Json::parse(R"([{"symbol": "OGDC", "qty": 10, "avg_cost": 99.0, "market_value": 1000.0}])"),
                          Json{{"OGDC", 100.0}});
    }
    const auto metrics = velmora::core::csv::read_rows(w.metrics_path());
    ASSERT_EQ(metrics.size(), 3u);
    EXPECT_EQ(metrics[0], velmora::trader_core::utils::METRICS_COLUMNS);
    // The positions list is stored as JSON text in column 14, and the CSV reader returns it
    // unchanged despite its commas and quotes.
    EXPECT_EQ(metrics[1][14], R"([{"symbol": "OGDC", "qty": 1}])");
    EXPECT_EQ(metrics[1][8], "");  // a Sharpe ratio that is not available is an empty cell
    EXPECT_EQ(metrics[1][4], "");  // a metrics record carries no profit and loss
    const auto trades = velmora::core::csv::read_rows(w.trades_path());
    ASSERT_EQ(trades.size(), 3u);
    // Quantity 10 is written as "10.0", since numeric cells carry a decimal point even for whole
    // values; the last column, 0.05, is the slippage.
    EXPECT_EQ(trades[1], (std::vector<std::string>{"2024-01-15T10:00:00+05:00", "OGDC", "BUY", "10.0", "100.0", "0.0",
                                                   "900.0", "1000.0", "0.05"}));
    const auto positions = velmora::core::csv::read_rows(w.positions_path());
    ASSERT_EQ(positions.size(), 3u);
    // Column 4 takes the symbol's price from the separate prices object.
    EXPECT_EQ(positions[1][4], "100.0");
    EXPECT_EQ(positions[1][6], "");
}

TEST(MetricsCSVWriter, TheEnginesMetricsSummaryAndAbsentSlippageGiveEmptyCells) {
    TempDir tmp;
    velmora::trader_core::utils::MetricsCSVWriter w(tmp.path() / "m.csv", tmp.path() / "t.csv");
    const DateTime t = DateTime::from_fields(2024, 1, 15, 10, 0, 0, 0, 5 * 3600);
    // Given the engine's summary as Json instead of TradeMetrics, columns 4 to 11 come from its
    // keys: realized then unrealized P&L, total and session return, Sharpe, drawdown, volatility
    // and exposure. The null volatility becomes an empty cell.
    w.write_metrics(t, 1000.0, 900.0, 100.0,
                    Json{{"total_return_pct", 1.5}, {"session_return_pct", 0.5}, {"unrealized_pnl", 350.0},
                         {"realized_pnl", 800.0}, {"sharpe_ratio", 1.25}, {"max_drawdown_pct", 2.0},
                         {"volatility_pct", nullptr}, {"exposure_pct", 10.0}},
                    0.0, 0.0, Json::array());
    // A std::nullopt slippage leaves the last cell empty.
    w.write_trade(t, "OGDC", "SELL", 5, 101.0, 4.0, 905.0, 1000.0, std::nullopt);
    const auto metrics = velmora::core::csv::read_rows(w.metrics_path());
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ((std::vector<std::string>(metrics[1].begin() + 4, metrics[1].begin() + 12)),
              (std::vector<std::string>{"800.0", "350.0", "1.5", "0.5", "1.25", "2.0", "", "10.0"}));
    const auto trades = velmora::core::csv::read_rows(w.trades_path());
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[1][8], "");
}

}  // namespace
