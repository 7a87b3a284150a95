#pragma once
// Trader: a user's entry point. It binds one strategy to a list of exchange
// symbols and a few run settings, and runs that strategy as a backtest over
// historical bars, as a paper-trading session on the live engine, or as a
// live session through a handle made from a bot's credentials.
//
//   velmora::Trader trader("sma_momentum", {"ogdc"}, {.initial_cash = 1'000'000});
//   auto result = trader.run_backtest({.csv_path = "data/sample/ogdc_15m.csv"});
//
//   trader.run_paper_trading({.api_token = token, .max_cycles = 8, .dashboard = true});
//
//   auto live = velmora::Trader::connect({.user_id = "u1", .bot_id = "bot-1",
//                                         .bot_api_key = key, .symbols = {"OGDC"}});
//   live.run_live("rsi_momentum");
//
// The strategy may be a strategy object (a built-in BaseStrategy or a user's
// velmora::Strategy), a class derived from velmora::Strategy (built here with
// the trader's symbols), or a text that the strategy loader resolves (a
// registered name, a plug-in file or a dotted module path). A user's Strategy
// gets its on_start() once, when the trader is built, reaches the engines
// through a StrategyAdapter, and gets its on_end() after every backtest that
// completes and after every paper run, however it ended.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <type_traits>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/dashboard/runtime.hpp"
#include "velmora/data/feedkind.hpp"
#include "velmora/planfinder.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/trader_core/backtest/config.hpp"
#include "velmora/trader_core/backtest/result.hpp"
#include "velmora/trader_core/execution/marketloop_fwd.hpp"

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
    /// names), in order. Here commission_pct_notional is a percent (0.15 is
    /// 0.15 %); a paper run's setting of that name is a fraction.
    core::Kwargs extra = core::Json::object();
};

/// Arguments of a paper-trading run (run_paper_trading, start_paper_trading).
struct PaperRunOptions {
    /// Backend token; api_key is preferred when it is not empty. Never
    /// logged or shown.
    std::optional<std::string> api_token;
    std::optional<std::string> api_key;
    /// Account to trade for ("paper-main", "paper-bot:<id>", ...); a paper
    /// account makes the run account-scoped (the key is a bot API key).
    std::optional<std::string> account_id;
    /// The engine's user id; required for an account-scoped run. None: the
    /// id derived from the token, or "local-user" without one.
    std::optional<std::string> user_id;
    /// Backend base URL; base_url wins when both are given. None (and no
    /// token): local mode, no backend at all.
    std::optional<std::string> backend_url;
    std::optional<std::string> base_url;
    bool warm_start = false;
    /// Cycles to run; none runs until stopped.
    std::optional<std::int64_t> max_cycles;
    /// Log folder of the engine and the dashboard (the dashboard reads "logs"
    /// when none or empty).
    std::optional<std::filesystem::path> log_dir;
    /// Start the local dashboard for this run and close it when the run ends.
    bool dashboard = false;
    std::string dashboard_host = "127.0.0.1";
    int dashboard_port = 8787;
    bool dashboard_auto_open = true;
    std::string dashboard_log_level = "warning";
    /// The dashboard has no log-in: a host other than a loopback address is
    /// refused unless this is set (and then logged as a warning).
    bool dashboard_allow_remote = false;
    data::TradingMode mode = data::TradingMode::LIVE;
    /// Seconds between revaluations of the paper portfolio; 0 turns them off.
    std::int64_t revaluation_interval = 30;
    /// The market-data service; empty: a stream provider in LIVE and
    /// WARM_START, none in BACKTEST (which the engine refuses).
    trader_core::execution::DataService data_service;
    /// Further engine settings by EngineConfig name (an unknown name is a
    /// core::TypeError). Here commission_pct_notional is a fraction (0.0015
    /// is 0.15 %); a backtest's setting of that name is a percent.
    core::Kwargs extra = core::Json::object();
};

class Trader;
class LiveTraderHandle;

/// A bot's credentials for the trading backend, for Trader::connect.
struct ConnectOptions {
    std::string user_id;
    std::string bot_id;
    /// The bot's API key: a secret, handed only to the paper run.
    std::string bot_api_key;
    std::vector<std::string> symbols;
    /// None or empty: settings().backend_url, read when a run starts.
    std::optional<std::string> backend_url;
    std::int64_t cycle_minutes = 15;
    std::optional<double> initial_cash;
    double position_notional = trader_core::backtest::kDefaultPositionNotional;
};

class Trader : public dashboard::DashboardOwner {
public:
    /// Builds the trader: symbols upper-cased (order and duplicates kept),
    /// the cycle length checked, the strategy resolved, a user Strategy's
    /// on_start() called (an ordinary error from it is ignored) and wrapped
    /// in an adapter, and the run settings recorded.
    ///
    /// Errors: core::TypeError when options.extra is not a mapping or names
    /// a setting that has its own option ("Trader() got multiple values for
    /// keyword argument '<name>'"); core::ValueError for a symbol or bot id
    /// that is no name (core::text::name_fault), before the strategy is
    /// loaded; the cycle-length core::ValueError; the strategy errors of
    /// load_strategy_object.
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

    /// Runs a paper-trading session to its end on a fresh event loop on the
    /// calling thread (see start_paper_trading). SIGINT or SIGTERM ends the
    /// run through its normal shutdown, and the call then returns normally.
    /// core::RuntimeError "Cannot run paper trading inside an existing event
    /// loop.\nCall 'co_await trader.start_paper_trading(...)' instead." when an
    /// event loop already runs on this thread; every other error comes from
    /// start_paper_trading unchanged.
    void run_paper_trading(PaperRunOptions options = {});

    /// The paper-trading session on the caller's event loop: works out the
    /// token, backend URL and account, checks the token, starts the
    /// dashboard when asked, builds the engine's settings and data service,
    /// builds the engine (kept in paper_engine()) with the dashboard's
    /// publish as its in-process push, runs it, and shuts down: the engine's
    /// stop(), the strategy's on_end() and the dashboard's close() (when
    /// this run owns it), each attempted whatever the others did. A
    /// cancellation of the run ends it normally after the shutdown; other
    /// errors propagate after it. docs/paper-trading.md has the details.
    core::aio::Awaitable<void> start_paper_trading(PaperRunOptions options = {});

    /// A handle that runs strategies on a bot's behalf against the backend
    /// (see LiveTraderHandle). Checks that the texts are given
    /// (core::TypeError "connect() missing required argument: '<name>'") and
    /// that the user id, bot id and symbols are names (core::ValueError,
    /// core::text::name_fault).
    /// T is the trader class the handle builds (Trader or a class derived
    /// from it with the same constructor).
    template <class T = Trader>
    static LiveTraderHandle connect(ConnectOptions options);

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
    /// VELMORA_ALLOW_FAST_CYCLE is "1", "true" or "yes" (any letter case);
    /// a length below 1 is refused even then.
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
    /// The live engine of the latest paper run (kept after it ended).
    const std::shared_ptr<trader_core::execution::TradingEngine>& paper_engine() const { return paper_engine_; }
    /// The trader's local dashboard, or null.
    const std::shared_ptr<dashboard::DashboardHandle>& dashboard_handle() const { return dashboard_handle_; }

    /// Makes sure the dashboard is up for a run that asks for it (building
    /// the handle the first time) and marks it owned; for a run that does
    /// not, an existing handle is marked not owned and left as it is
    /// (started only by a run that asks for it). Returns the handle (or
    /// null) and whether the run owns it. A new handle refuses a host that
    /// is not a loopback address unless allow_remote (core::ValueError).
    std::pair<std::shared_ptr<dashboard::DashboardHandle>, bool> activate_dashboard(
        bool enable, const std::string& host, int port, bool auto_open, const std::string& log_level,
        const std::optional<std::filesystem::path>& log_dir, bool allow_remote = false);

    // DashboardOwner: start_dashboard() stores its handle here. A handle
    // that is replaced by another is closed, so its server and port are not
    // left behind.
    std::string dashboard_bot_id() const override { return bot_id_; }
    std::vector<std::string> dashboard_symbols() const override { return symbols_; }
    void set_dashboard_handle(std::shared_ptr<dashboard::DashboardHandle> handle) override;

    /// Sets the live engine that stop() and get_metrics() reach (the paper
    /// run does this when it starts one).
    void attach_engine(std::shared_ptr<LiveEngineHandle> engine) { engine_ = std::move(engine); }

protected:
    /// Builds the paper run's engine; a test may put a scripted engine here.
    virtual std::shared_ptr<trader_core::execution::TradingEngine> make_engine(
        std::vector<std::string> symbols, trader_core::strategies::StrategyPtr strategy,
        trader_core::execution::EngineOptions options);

private:
    /// Resolves a strategy given in any accepted form; core::ValueError
    /// "Invalid strategy type: <kind>" for anything else.
    trader_core::strategies::StrategyPtr load_strategy_object(const planfinder::StrategySpec& strategy) const;

    std::vector<std::string> symbols_;
    std::string bot_id_;
    std::shared_ptr<Strategy> strategy_instance_;
    std::shared_ptr<LiveEngineHandle> engine_;
    std::shared_ptr<trader_core::execution::TradingEngine> paper_engine_;
    std::shared_ptr<dashboard::DashboardHandle> dashboard_handle_;
    // What the adapter reaches of the paper engine: its portfolio and its
    // immediate orders (held here, as the adapter holds plain pointers).
    std::shared_ptr<StrategyAdapter::PortfolioService> paper_portfolio_view_;
    std::shared_ptr<StrategyAdapter::Engine> paper_orders_;
    std::shared_ptr<BacktestEngine> backtest_engine_;
    std::shared_ptr<StrategyAdapter> adapter_;
    trader_core::strategies::StrategyPtr strategy_;
    double position_notional_ = trader_core::backtest::kDefaultPositionNotional;
    std::optional<double> initial_cash_;
    core::Json config_ = core::Json::object();
};

/// Runs strategies for one bot against the trading backend: each run_live
/// builds a fresh trader from the held settings and runs it to its end as a
/// LIVE paper run with the bot's key as the token, a warm start and a
/// 30-second revaluation. The key is never logged, shown or returned.
class LiveTraderHandle {
public:
    using TraderFactory = std::function<std::unique_ptr<Trader>(planfinder::StrategySpec,
                                                                const std::vector<std::string>&, TraderOptions)>;

    LiveTraderHandle(ConnectOptions options, TraderFactory make_trader);

    /// Builds the trader (its construction checks and hooks apply) and runs
    /// it; returns when the run has ended. `extra` holds further run
    /// settings: the paper run's own (max_cycles, log_dir, user_id,
    /// account_id, dashboard, dashboard_host, dashboard_port,
    /// dashboard_auto_open, dashboard_log_level, dashboard_allow_remote) and
    /// engine settings by EngineConfig name. A name the handle sets itself
    /// (strategy, symbols, cycle_minutes, initial_cash, position_notional,
    /// bot_id, api_token, api_key, backend_url, base_url, warm_start, mode,
    /// revaluation_interval) is core::TypeError "run_live() got multiple
    /// values for keyword argument '<name>'", any other unknown name
    /// core::TypeError "run_live() got an unexpected keyword argument
    /// '<name>'"; nothing is built then.
    void run_live(planfinder::StrategySpec strategy, core::Kwargs extra = core::Json::object()) const;

    const std::string& user_id() const { return user_id_; }
    const std::string& bot_id() const { return bot_id_; }
    const std::vector<std::string>& symbols() const { return symbols_; }
    const std::optional<std::string>& backend_url() const { return backend_url_; }
    std::int64_t cycle_minutes() const { return cycle_minutes_; }
    const std::optional<double>& initial_cash() const { return initial_cash_; }
    double position_notional() const { return position_notional_; }

private:
    std::string user_id_;
    std::string bot_id_;
    std::string bot_api_key_;
    std::vector<std::string> symbols_;
    std::optional<std::string> backend_url_;
    std::int64_t cycle_minutes_ = 15;
    std::optional<double> initial_cash_;
    double position_notional_ = trader_core::backtest::kDefaultPositionNotional;
    TraderFactory make_trader_;
};

template <class T>
LiveTraderHandle Trader::connect(ConnectOptions options) {
    static_assert(std::is_base_of_v<Trader, T>, "connect builds traders");
    return LiveTraderHandle(std::move(options), [](planfinder::StrategySpec strategy,
                                                   const std::vector<std::string>& symbols,
                                                   TraderOptions trader_options) -> std::unique_ptr<Trader> {
        return std::make_unique<T>(std::move(strategy), symbols, std::move(trader_options));
    });
}

}  // namespace velmora
