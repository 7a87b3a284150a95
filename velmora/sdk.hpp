#pragma once
// One-call entry points that run a registered strategy template by name.
//
//   auto result = velmora::sdk::run_backtest("sma_momentum", {"ogdc", "hbl"},
//       {.config = {{"ma_period", 10}}, .start = "2024-01-02", .end = "2024-03-29",
//        .api_token = token, .settings = {.slippage_bps = 5.0}});
//
//   velmora::sdk::start_paper_trading("rsi_momentum", {"ogdc"},
//       {.api_token = token, .max_cycles = 8, .dashboard = true});
//
// run_backtest always loads history from the backend (and so always checks
// the token); use velmora::Trader directly for a CSV file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/trader.hpp"
#include "velmora/trader_core/backtest/config.hpp"

namespace velmora::sdk {

/// Start and end day, "YYYY-MM-DD"; no end is a single-day range.
using DateRange = std::pair<std::string, std::optional<std::string>>;

struct RunBacktestOptions {
    /// The template's parameters (its constructor keywords); none or empty
    /// builds it with its defaults.
    core::Json config = nullptr;
    /// Takes precedence over start and end.
    std::optional<DateRange> date_range;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::string> api_token;
    std::optional<std::string> backend_url;
    std::optional<std::string> base_url;
    /// Percent of equity per new position (25 is a quarter; below 0 counts
    /// as 0); when set it replaces settings.capital_allocation.
    std::optional<double> capital_allocation_pct;
    /// Every engine setting: cash, position size, interval, lots, costs and
    /// limits. The CSV settings are not used (history comes from the
    /// backend), and the interval always annualises the ratios.
    trader_core::backtest::BacktestConfig settings;
    ProgressCallback progress_callback;
};

/// Runs a backend backtest of the template registered as `strategy_name`
/// (looked up lower-cased and trimmed) over `symbols`, with a Trader whose
/// bot id is "backtest-<strategy_name as given>". Fails, in this order, with
/// the errors of normalise_symbols, resolve_strategy and resolve_date_range,
/// then the Trader's and its run's errors.
BacktestResult run_backtest(const std::string& strategy_name, const std::vector<std::string>& symbols,
                            RunBacktestOptions options = {});

struct StartPaperTradingOptions {
    /// The template's parameters (its constructor keywords).
    core::Json config = nullptr;
    /// Backend token for live data and telemetry; never logged.
    std::optional<std::string> api_token;
    /// Bot API key of an account-scoped session (preferred over api_token).
    std::optional<std::string> api_key;
    std::optional<std::string> account_id;
    std::optional<std::string> user_id;
    std::optional<std::string> backend_url;
    std::optional<std::string> base_url;
    /// Starting virtual cash.
    double capital = 1'000'000.0;
    double position_notional = trader_core::backtest::kDefaultPositionNotional;
    std::int64_t cycle_minutes = 15;
    /// Replay today's session before live ticks.
    bool warm_start = true;
    /// Cycles to run; none runs until stopped (Ctrl-C).
    std::optional<std::int64_t> max_cycles;
    /// Log folder; none or empty: "logs".
    std::optional<std::filesystem::path> log_dir;
    /// CSV files of the metrics and trade histories.
    std::optional<std::filesystem::path> metrics_path;
    std::optional<std::filesystem::path> trades_path;
    bool detailed_logs = false;
    bool dashboard = false;
    std::string dashboard_host = "127.0.0.1";
    int dashboard_port = 8787;
    bool dashboard_auto_open = true;
    std::string dashboard_log_level = "warning";
    /// Needed to serve the dashboard (which has no log-in) on a host other
    /// than a loopback address.
    bool dashboard_allow_remote = false;
};

/// Runs a paper-trading session of the template registered as
/// `strategy_name` until it ends, with a Trader whose bot id is
/// "paper-<strategy_name as given>" and whose starting cash is `capital`.
/// Fails, in this order, with the errors of normalise_symbols and
/// resolve_strategy, then the Trader's and its paper run's errors.
void start_paper_trading(const std::string& strategy_name, const std::vector<std::string>& symbols,
                         StartPaperTradingOptions options = {});

/// The same session with a trader of class T (Trader or a class derived from
/// it with the same constructor), as Trader::connect<T> takes one: a program
/// or a test that builds the paper engine its own way.
template <class T>
void start_paper_trading(const std::string& strategy_name, const std::vector<std::string>& symbols,
                         StartPaperTradingOptions options = {});

namespace detail {
void start_paper_trading(const LiveTraderHandle::TraderFactory& make_trader, const std::string& strategy_name,
                         const std::vector<std::string>& symbols, StartPaperTradingOptions options);
}  // namespace detail

/// The symbols trimmed and upper-cased, blank ones left out, order and
/// duplicates kept. core::ValueError "At least one symbol must be provided."
/// when none is left.
std::vector<std::string> normalise_symbols(const std::vector<std::string>& symbols);

/// A new object of the template registered under the name (lower-cased and
/// trimmed), built with `config`'s entries as keywords. core::ValueError
/// "Strategy '<name>' is not registered. Available templates: a, b, ..."
/// (sorted) for an unknown name; "Invalid configuration for '<name>':
/// <message>" with the template's core::TypeError nested for a parameter it
/// does not take; core::TypeError when `config` is neither null nor a
/// mapping. The template's own value errors pass unchanged.
trader_core::strategies::StrategyPtr resolve_strategy(const std::string& strategy_name, const core::Json& config);

/// `date_range` when given, else (start, end) when start is given and not
/// empty; else core::ValueError "Start date is required when date_range is
/// not provided."
DateRange resolve_date_range(const std::optional<DateRange>& date_range, const std::optional<std::string>& start,
                             const std::optional<std::string>& end);

template <class T>
void start_paper_trading(const std::string& strategy_name, const std::vector<std::string>& symbols,
                         StartPaperTradingOptions options) {
    static_assert(std::is_base_of_v<Trader, T>, "start_paper_trading builds traders");
    detail::start_paper_trading(
        [](planfinder::StrategySpec strategy, const std::vector<std::string>& cleaned,
           TraderOptions trader_options) -> std::unique_ptr<Trader> {
            return std::make_unique<T>(std::move(strategy), cleaned, std::move(trader_options));
        },
        strategy_name, symbols, std::move(options));
}

}  // namespace velmora::sdk
