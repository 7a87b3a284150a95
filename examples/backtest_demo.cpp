// Backtest of the built-in "sma_momentum" strategy over a CSV file of bars,
// with a progress bar and a short report.
//
//   backtest_demo [bars.csv] [ma_period]
//   backtest_demo --help
//
// Without arguments it runs over the bundled sample, 15-minute OGDC bars of
// two weeks (data/sample/ogdc_15m.csv). Rows of the file that the run passes
// over or fills in (no readable time, a close that is not a positive number,
// an open, high or low it cannot use, a volume that is not a finite number, a
// time that repeats an earlier row's) are named in one warning on standard
// error, each kind with its count and the line of its first row; a file with
// no usable row fails with an error that names them.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "velmora/core/datetime.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/planfinder.hpp"
#include "velmora/trader.hpp"

namespace {

namespace text = velmora::core::text;
using velmora::core::Json;

std::filesystem::path default_csv() {
    const std::filesystem::path local = "data/sample/ogdc_15m.csv";
    if (std::filesystem::exists(local)) return local;
    return std::filesystem::path(VELMORA_SAMPLE_DIR) / "ogdc_15m.csv";
}

// A bar redrawn in place on a terminal; milestones only when the output is
// a file or a pipe.
class ProgressBar {
public:
    ProgressBar() : tty_(::isatty(STDOUT_FILENO) != 0) {}

    void operator()(int percent, const std::string& message) {
        if (tty_) {
            constexpr int kWidth = 30;
            const int filled = percent * kWidth / 100;
            fmt::print("\r[{}{}] {:3d}%  {:<40}", std::string(filled, '#'), std::string(kWidth - filled, '.'), percent,
                       message.substr(0, 40));
            if (percent == 100) fmt::print("\n");
            std::fflush(stdout);
        } else if (percent >= next_) {
            fmt::print("{:3d}%  {}\n", percent, message);
            next_ = percent - percent % 25 + 25;
        }
    }

private:
    bool tty_;
    int next_ = 0;
};

std::string pct(const Json& value) { return value.is_null() ? "n/a" : text::fixed(value.get<double>(), 2) + " %"; }
std::string ratio(const Json& value) { return value.is_null() ? "n/a" : text::fixed(value.get<double>(), 2); }
std::string pkr(const Json& value) { return "PKR " + text::grouped(value.get<double>(), 2); }

// The moving-average period from the command line: a whole number of bars.
int parse_period(const char* arg) {
    int value = 0;
    const std::string_view text(arg);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1)
        throw std::invalid_argument("the moving-average period must be a whole number of bars above 0, not '" +
                                    std::string(text) + "'");
    return value;
}

constexpr const char* kUsage =
    "usage: backtest_demo [bars.csv] [ma_period]\n"
    "\n"
    "Backtests the built-in sma_momentum strategy on the OGDC bars of a CSV file\n"
    "and prints a short report.\n"
    "\n"
    "  bars.csv    bars with a time column and a close (or price) column, one\n"
    "              symbol or a symbol column (default: the bundled sample)\n"
    "  ma_period   the moving-average period in bars, a whole number above 0\n"
    "              (default: 20)\n"
    "  -h, --help  show this text\n";

}  // namespace

int main(int argc, char** argv) {
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg(argv[i]);
            if (arg == "-h" || arg == "--help") {
                fmt::print("{}", kUsage);
                return 0;
            }
        }
        if (argc > 3) {
            fmt::print(stderr, "{}", kUsage);
            return 2;
        }
        velmora::core::log::set_level(spdlog::level::warn);
        const std::filesystem::path csv = argc > 1 ? std::filesystem::path(argv[1]) : default_csv();
        const int ma_period = argc > 2 ? parse_period(argv[2]) : 20;

        auto strategy = velmora::planfinder::load_strategy("sma_momentum", std::nullopt, Json{{"ma_period", ma_period}});
        velmora::Trader trader(strategy, {"OGDC"},
                               {.initial_cash = 1'000'000.0, .position_notional = 250'000.0, .bot_id = "demo"});

        fmt::print("Backtest of sma_momentum (ma_period {}) on OGDC over {}\n", ma_period, csv.string());
        ProgressBar progress;
        const velmora::BacktestResult result = trader.run_backtest(
            {.csv_path = csv,
             .progress_callback = std::ref(progress),
             .extra = {{"slippage_bps", 5.0}, {"commission_pct_notional", 0.15}, {"min_lot", 10}}});

        const Json& m = result.metrics;
        const Json& s = result.summary;
        const auto local = [](const Json& iso) {
            return velmora::core::DateTime::parse_iso(iso.get<std::string>()).to_exchange().strftime("%Y-%m-%d %H:%M");
        };
        fmt::print("\nBars          {} ({} to {}, exchange time)\n", s["bars"].get<std::int64_t>(),
                   local(s["first_bar"]), local(s["last_bar"]));
        fmt::print("Trades        {} ({} closed, win rate {})\n", m["total_trades"].get<std::int64_t>(),
                   m["closed_trades"].get<std::int64_t>(), pct(m["win_rate_pct"]));
        fmt::print("Starting cash {}\n", pkr(m["initial_cash"]));
        fmt::print("Final equity  {}\n", pkr(m["final_equity"]));
        fmt::print("Net P&L       {} ({})\n", pkr(m["net_pnl"]), pct(m["total_return_pct"]));
        fmt::print("Fees          {}\n", pkr(m["total_fees"]));
        fmt::print("Max drawdown  {} ({})\n", pkr(m["max_drawdown"]), pct(m["max_drawdown_pct"]));
        fmt::print("Sharpe        {}   Sortino {}   Volatility {}\n", ratio(m["sharpe_ratio"]),
                   ratio(m["sortino_ratio"]), pct(m["volatility_pct"]));
        fmt::print("Exposure      {} of bars in the market\n", pct(m["exposure_pct"]));
        for (const Json& p : s["open_positions"]) {
            fmt::print("Still open    {} x {} at {} (last {})\n", p["qty"].get<double>(), p["symbol"].get<std::string>(),
                       text::price(p["avg_cost"].get<double>()), text::price(p["last_price"].get<double>()));
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "backtest_demo: " << text::error_text(e) << "\n";
        return 1;
    }
}
