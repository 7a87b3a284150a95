// Whole-run fingerprints of the backtest: every fill, every equity-curve
// point, every hourly row, the metrics and the summary, printed in full
// precision and compared with a recorded run. A change to the engine's
// structure must leave these results identical to the last bit.
//
// The sample runs are compared line by line with files under golden/ (the
// first differing line is reported, and the whole new output is written to
// the test's temporary folder). The million-bar run is compared by its
// SHA-1, bar and trade counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/random_walk.hpp"
#include "velmora/core/hash.hpp"
#include "velmora/core/log.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/trader.hpp"
#include "velmora/trader_core/backtest/engine.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"

namespace {

namespace core = velmora::core;
namespace backtest = velmora::trader_core::backtest;
using core::DateTime;
using core::Json;

const std::filesystem::path kSource = VELMORA_SOURCE_DIR;
const std::filesystem::path kHere = kSource / "tests/trader_core/backtest";
const std::filesystem::path kSample = kSource / "data/sample/ogdc_15m.csv";

void dump_frame(std::ostream& out, const char* title, const core::Frame& frame) {
    out << title << ' ' << frame.rows() << " rows\n";
    std::vector<core::StringColumn> cells;
    for (const std::string& name : frame.columns()) {
        out << name << (&name == &frame.columns().back() ? "\n" : "\t");
        cells.push_back(core::column_to_text(frame.column(name)));
    }
    for (std::size_t row = 0; row < frame.rows(); ++row) {
        for (std::size_t c = 0; c < cells.size(); ++c) {
            out << cells[c][row].value_or("None") << (c + 1 == cells.size() ? "\n" : "\t");
        }
    }
}

std::string fingerprint(const backtest::BacktestResult& r) {
    std::ostringstream out;
    out << "metrics " << r.metrics.dump() << '\n';
    // The file's folder depends on where the sources are checked out.
    Json summary = r.summary;
    Json& csv_path = summary["config"]["csv_path"];
    if (csv_path.is_string()) csv_path = std::filesystem::path(csv_path.get<std::string>()).filename().string();
    out << "summary " << summary.dump() << '\n';
    dump_frame(out, "trades", r.trades);
    dump_frame(out, "equity_curve", r.equity_curve);
    dump_frame(out, "hourly_summary", r.hourly_summary);
    return out.str();
}

void expect_golden(const std::string& actual, const std::string& name) {
    const std::filesystem::path golden = kHere / "golden" / name;
    std::ifstream in(golden);
    ASSERT_TRUE(in) << "missing " << golden;
    std::ostringstream expected;
    expected << in.rdbuf();
    if (expected.str() == actual) return;
    const std::filesystem::path written = std::filesystem::path(::testing::TempDir()) / (name + ".actual");
    std::ofstream(written) << actual;
    std::istringstream a(actual), e(expected.str());
    std::string la, le;
    std::size_t line = 0;
    while (true) {
        ++line;
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_e = static_cast<bool>(std::getline(e, le));
        if (!more_a && !more_e) break;
        if (la != le || more_a != more_e) {
            ADD_FAILURE() << name << " differs at line " << line << "\n  recorded: " << le << "\n  now:      " << la
                          << "\nwhole output in " << written;
            return;
        }
    }
}

// Orders of several sizes, and immediate fills through the adapter, so that
// the order path, lots, limits and immediate fills all leave their mark.
class Trading : public velmora::Strategy {
public:
    std::string class_name() const override { return "Trading"; }
    std::string generate_signal(const std::string&, const core::Frame&) override {
        ++n;
        return n % 37 == 0 ? "BUY" : n % 23 == 0 ? "SELL" : "HOLD";
    }
    void on_data(const std::map<std::string, core::Frame>& bars) override {
        for (const auto& [symbol, frame] : bars) {
            if (n % 11 == 0) buy(symbol, 137.0 * static_cast<double>(n % 7 + 1));
            if (n % 17 == 0) sell(symbol, 251.0 * static_cast<double>(n % 5 + 1));
            if (n % 29 == 0 && adapter) {
                if (auto* engine = dynamic_cast<backtest::BacktestEngine*>(adapter->engine())) {
                    engine->execute_immediate(symbol, n % 2 == 0 ? "buy" : "sell", 333.0);
                }
            }
        }
    }
    velmora::StrategyAdapter* adapter = nullptr;
    std::size_t n = 0;  // bars seen (one symbol)
};

TEST(BacktestFingerprint, SampleSignalsThroughTheTrader) {
    velmora::Trader trader("sma_momentum", {"ogdc"}, {.initial_cash = 2'000'000.0, .position_notional = 250'000.0});
    const backtest::BacktestResult r = trader.run_backtest({
        .csv_path = kSample,
        .extra = {{"slippage_bps", 5.0},
                  {"commission_per_share", 0.01},
                  {"commission_pct_notional", 0.15},
                  {"min_lot", 10},
                  {"allow_short", true},
                  {"max_leverage", 1.5},
                  {"risk_per_trade_pct", 2.0},
                  {"interval", "15m"}},
    });
    ASSERT_GT(r.trades.rows(), 2u);
    expect_golden(fingerprint(r), "ogdc_15m_signals.txt");
}

TEST(BacktestFingerprint, SampleOrdersAndImmediateFills) {
    auto user = std::make_shared<Trading>();
    auto adapter = std::make_shared<velmora::StrategyAdapter>(user);
    user->adapter = adapter.get();
    backtest::BacktestEngine engine({"OGDC"}, adapter,
                                    backtest::BacktestConfig::from_kwargs({{"csv_path", kSample.string()},
                                                                           {"min_lot", 5},
                                                                           {"allow_short", true},
                                                                           {"slippage_bps", 3.0},
                                                                           {"commission_pct_notional", 0.1},
                                                                           {"max_position_pct", 40.0},
                                                                           {"capital_allocation", 0.3},
                                                                           {"min_volume_threshold", 120'000.0},
                                                                           {"history_bars", 30}}));
    adapter->set_engine(&engine);
    adapter->set_portfolio_service(engine.portfolio_handle());
    const backtest::BacktestResult r = engine.run("2024-01-15", "2024-01-26");
    ASSERT_GT(r.trades.rows(), 2u);
    expect_golden(fingerprint(r), "ogdc_15m_orders.txt");
}

// Two symbols of 500,000 one-minute bars each, a seeded random walk, traded
// by the moving-average strategy with costs, shorting and leverage.
TEST(BacktestFingerprint, MillionBarsOfTwoSymbols) {
    core::log::set_level(spdlog::level::warn);
    constexpr std::size_t kPerSymbol = 500'000;
    backtest::BacktestEngine engine({"OGDC", "HBL"}, std::make_shared<velmora::trader_core::strategies::SMAMomentumStrategy>(),
                                    {.capital_allocation = 0.4,
                                     .min_lot = 50,
                                     .allow_short = true,
                                     .slippage_bps = 2.0,
                                     .commission_per_share = 0.005,
                                     .commission_pct_notional = 0.05,
                                     .max_leverage = 2.0,
                                     .interval = "1m"});
    velmora::testing::RandomWalkBars walk(20240102);
    const DateTime start = DateTime::from_local(2024, 1, 2, 9, 30, "Asia/Karachi").to_utc();
    engine.set_bars("OGDC", walk.next(kPerSymbol, start));
    // HBL skips every seventh minute, so bar times do not always meet.
    engine.set_bars("HBL", walk.next(kPerSymbol, start, [](std::size_t i) { return i + i / 6; }));
    const backtest::BacktestResult r = engine.run();
    const std::string text = fingerprint(r);
    EXPECT_EQ(r.summary["bars"], 1'000'000);
    EXPECT_EQ(r.trades.rows(), 18'964u);
    EXPECT_EQ(core::sha1_hex(text), "b47b0a038d7cb27adf4f0c40cc109a523c988469");
}

}  // namespace
