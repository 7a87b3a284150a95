#pragma once
// Trader: a user's entry point. It binds one strategy to a list of exchange
// symbols and a few run settings, and runs that strategy as a backtest over
// historical bars.
//
//   velmora::Trader trader("sma_momentum", {"ogdc", "hbl"}, {.initial_cash = 1'000'000});
//   auto result = trader.run_backtest({.csv_path = "data/sample/psx_15m.csv"});
//
// The strategy may be a strategy object (a built-in BaseStrategy or a user's
// velmora::Strategy), a class derived from velmora::Strategy (built here with
// the trader's symbols), or a text that the strategy loader resolves (a
// registered name, a plug-in file or a dotted module path). A user's Strategy
// gets its on_start() once, when the trader is built, reaches the engines
// through a StrategyAdapter, and gets its on_end() after every backtest that
// completes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/planfinder.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/trader_core/backtest/config.hpp"
#include "velmora/trader_core/backtest/result.hpp"

namespace velmora::trader_core::backtest {
// velmora/trader_core/backtest/engine.hpp; include it to use backtest_engine().
class BacktestEngine;
}  // namespace velmora::trader_core::backtest

namespace velmora {

using trader_core::backtest::BacktestEngine;
using trader_core::backtest::BacktestResult;
using trader_core::backtest::ProgressCallback;

struct TraderOptions {
    /// Cycle length of paper and live runs, in minutes; checked against the
    /// exchange bar interval (see Trader::validate_cycle_minutes).
    std::int64_t cycle_minutes = 15;
    /// Starting cash; none (or 0) leaves the run's own default in force.
    std::optional<double> initial_cash;
    /// Money put into one trade.
    double position_notional = trader_core::backtest::kDefaultPositionNotional;
    std::string bot_id = "default";
    /// Further settings, kept in the run settings record under their names.
    core::Kwargs extra = core::Json::object();
};

/// What a trader asks of the live engine of its latest paper run.
class LiveEngineHandle {
public:
    virtual ~LiveEngineHandle() = default;
    virtual void stop() = 0;
    /// The per-cycle metrics records, oldest first.
    virtual const std::vector<core::Json>& metrics_history() const = 0;
};

struct BacktestRunOptions {
    /// First exchange day, "YYYY-MM-DD"; may be left out in CSV mode.
    std::optional<std::string> start;
    /// Last day; left out (or empty), the backtest covers the day `start`.
    std::optional<std::string> end;
    /// Backend token; not needed in CSV mode. Never logged.
    std::optional<std::string> api_token;
    /// Backend base URL; the first of base_url and backend_url that is not
    /// blank is used, else the configured backend URL.
    std::optional<std::string> backend_url;
    std::optional<std::string> base_url;
    /// CSV file of bars; given and not empty, the run is in CSV mode.
    std::optional<std::filesystem::path> csv_path;
    /// Canonical field ("timestamp", "price", "open", "high", "low", "close",
    /// "volume", "symbol") -> the file's column name; none or empty lets the
    /// reader detect the columns.
    std::optional<core::Json> csv_column_mapping;
    std::string csv_delimiter = ",";
    std::string csv_encoding = "utf-8";
    trader_core::backtest::ProgressCallback progress_callback;
    /// Typed backtest settings to start from (defaults when none). The
    /// trader's position size and cash, `extra` and the CSV arguments above
    /// are applied on top; in backend mode its CSV settings are cleared.
    std::optional<trader_core::backtest::BacktestConfig> settings;
    /// Further backtest settings (trader_core::backtest::BacktestConfig
    /// names), in order.
    core::Kwargs extra = core::Json::object();
};

class Trader {
public:
    /// Builds the trader: symbols upper-cased (order and duplicates kept),
    /// the cycle length checked, the strategy resolved, a user Strategy's
    /// on_start() called (an ordinary error from it is ignored) and wrapped
    /// in an adapter, and the run settings recorded.
    ///
    /// Errors: core::TypeError when options.extra is not a mapping or names
    /// a setting that has its own option ("Trader() got multiple values for
    /// keyword argument '<name>'"); the cycle-length core::ValueError; the
    /// strategy errors of load_strategy_object.
    Trader(planfinder::StrategySpec strategy, const std::vector<std::string>& symbols, TraderOptions options = {});

    /// Runs a backtest and returns its result. CSV mode when csv_path is
    /// given and not empty (the file must exist: core::ValueError "CSV file
    /// not found: <path>"); otherwise backend mode, where the token is
    /// checked first with auth::require_token. Then the backtest
    /// configuration is built from the run settings and `options`, a new
    /// BacktestEngine replaces backtest_engine(), the adapter (if any) is
    /// wired to it, the engine runs, and a user Strategy's on_end() is called
    /// (an ordinary error from it is ignored). docs/backtest.md has the
    /// details.
    BacktestResult run_backtest(BacktestRunOptions options = {});

    /// Stops the live engine of the latest paper run; nothing without one.
    void stop();
    /// The latest per-cycle metrics record of the live engine (the record
    /// itself), or null without an engine or before its first cycle.
    const core::Json* get_metrics() const;

    /// A stable id per backend token and bot: the first 16 hexadecimal digits
    /// of SHA-1("<bot_id>:<token>:<salt>"), the salt being
    /// VELMORA_ACCOUNT_SALT (empty when unset).
    std::string compute_user_id(const std::string& token) const;

    /// core::ValueError when `cycle_minutes` is below the exchange bar
    /// interval (config::settings().alignment_minutes, at least 1), unless
    /// VELMORA_ALLOW_FAST_CYCLE is "1", "true" or "yes" (any letter case).
    static void validate_cycle_minutes(std::int64_t cycle_minutes);

    const std::vector<std::string>& symbols() const { return symbols_; }
    const std::string& bot_id() const { return bot_id_; }
    /// What the engines are given: the adapter, or the strategy itself.
    const trader_core::strategies::StrategyPtr& strategy() const { return strategy_; }
    const std::shared_ptr<StrategyAdapter>& adapter() const { return adapter_; }
    /// The user's Strategy, when the strategy is one.
    const std::shared_ptr<Strategy>& strategy_instance() const { return strategy_instance_; }
    /// "cycle_minutes", "initial_cash" (null when none), "position_notional",
    /// then the extra settings.
    const core::Json& config() const { return config_; }
    /// The engine of the latest backtest (kept after it ran or failed).
    const std::shared_ptr<BacktestEngine>& backtest_engine() const { return backtest_engine_; }
    const std::shared_ptr<LiveEngineHandle>& engine() const { return engine_; }

    /// Sets the live engine that stop() and get_metrics() reach (the paper
    /// run does this when it starts one).
    void attach_engine(std::shared_ptr<LiveEngineHandle> engine) { engine_ = std::move(engine); }

private:
    /// Resolves a strategy given in any accepted form; core::ValueError
    /// "Invalid strategy type: <kind>" for anything else.
    trader_core::strategies::StrategyPtr load_strategy_object(const planfinder::StrategySpec& strategy) const;

    std::vector<std::string> symbols_;
    std::string bot_id_;
    std::shared_ptr<Strategy> strategy_instance_;
    std::shared_ptr<LiveEngineHandle> engine_;
    std::shared_ptr<BacktestEngine> backtest_engine_;
    std::shared_ptr<StrategyAdapter> adapter_;
    trader_core::strategies::StrategyPtr strategy_;
    double position_notional_ = trader_core::backtest::kDefaultPositionNotional;
    std::optional<double> initial_cash_;
    core::Json config_ = core::Json::object();
};

}  // namespace velmora
