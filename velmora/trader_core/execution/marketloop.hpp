#pragma once
// The live paper-trading engine: TradingEngine runs a strategy over the
// exchange's live data on a simulated account, one cycle per bar interval,
// and reports every cycle to its telemetry sinks and, when configured, to the
// trading backend. It is meant for the backend side and for Trader's paper
// runs, not for users' strategy code.
//
//   auto config = std::make_shared<EngineConfig>(EngineConfig{.cycle_minutes = 15, .user_id = "u1"});
//   TradingEngine engine({"ogdc", "hbl"}, strategy,
//                        {.data_service = exchdesk, .config = config, .bot_id = "bot-1"});
//   co_await engine.run_forever();   // start, loop, stop
//
// Two modes, fixed at construction by the data service:
//   polling    (a REST service, data::Exchdesk): run_forever awaits
//              cycle_once() and the wait for the next cycle in a loop; ten
//              failed cycles in a row end it, each failure followed by a
//              5-second pause;
//   WebSocket  (a data::WebSocketStreamProvider): the strategy runs on the
//              provider's bar-close events; run_forever waits and reports a
//              heartbeat every 30 seconds.
//
// State on disk: the paper account (SimwalletManager, restored at
// construction, saved by stop()), the portfolio store
// user_data/portfolios/<bot_id>.db, the trading-session records and the
// telemetry files under config->log_dir, the stream logs under
// <log_dir>/streams and the metrics and trades CSV files.
//
// stop() ends a run once: it cancels the background tasks, prints the session
// summary, ends the session record, saves the account and closes the
// telemetry. Ending the session, saving the account and closing the telemetry
// always happen, even when an earlier step of stop() fails (that error is
// then rethrown). An engine destroyed without a stop() (start-up failed, the
// loop threw) still ends its open session and closes its telemetry.
//
// One class, implemented across files by concern (docs/engine.md):
//   marketloop_records.cpp    EngineConfig, SignalSnapshot
//   marketloop_startup.cpp    construction, colour, positions snapshot,
//                             session baseline, start-up, warm start
//   marketloop_mainloop.cpp   run_forever, stop, release
//   marketloop_cycles.cpp     cycle scheduling and processing
//   marketloop_execution.cpp  signal decision and paper execution
//   marketloop_reporting.cpp  reports, publishing, telemetry chain, restore
//   marketloop_streaming.cpp  WebSocket mode, revaluation, backend sync
// The operations of cycles, decision, reporting and streaming are virtual, so
// that tests can replace one and watch the core's own behaviour.
//
// Threads: everything runs on the engine's event-loop thread; the portfolio
// service may be read from other threads (it locks itself).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/aio.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"
#include "velmora/data/bar_aggregator.hpp"
#include "velmora/data/feedkind.hpp"
#include "velmora/trader_core/execution/marketloop_fwd.hpp"
#include "velmora/trader_core/portfolio/metrics.hpp"
#include "velmora/trader_core/portfolio/service.hpp"
#include "velmora/trader_core/strategies/base.hpp"
#include "velmora/utils/paper_trading_logger.hpp"

namespace velmora::telemetry {
class TelemetryClient;
}
namespace velmora::client {
class Velmora;
}
namespace velmora::net {
class HttpClient;
}
namespace velmora::utils {
class MarketHoursService;
}
namespace velmora::trader_core::utils {
class MetricsCSVWriter;
}

namespace velmora::trader_core::execution {

class Runbook;
struct ParsedIntraday;
class SimwalletManager;
struct SimwalletRead;
class Pendbox;
class TelemetrySink;

/// The portfolio metrics record, re-exported for the engine's callers.
using portfolio::TradeMetrics;

/// The names this module exports, in order.
inline constexpr std::array<std::string_view, 4> MARKETLOOP_EXPORTS = {"TradingEngine", "EngineConfig",
                                                                      "TradeMetrics", "SignalSnapshot"};

/// The engine's settings. No field is checked when the record is built: each
/// consumer takes the value as it finds it (the engine refuses a cycle_minutes
/// below 1; from_kwargs refuses costs that take a whole trade). The engine and
/// its creator share one record; the engine writes it in one place only
/// (detailed_logs, from verbose).
struct EngineConfig {
    int cycle_minutes = 15;                          ///< length of one trading cycle
    int lookback_days = 2;                           ///< days of intraday history per request
    double position_notional = 100'000.0;            ///< rupees per trade while capital_allocation is empty
    std::optional<double> capital_allocation;        ///< fraction of equity per trade (0.0 counts as set)
    int min_lot = 1;                                 ///< traded quantities are whole multiples
    std::optional<double> initial_cash;              ///< new account's cash; empty or 0 means 1,000,000
    std::filesystem::path log_dir = "logs";
    std::optional<std::string> backend_url;          ///< empty: no backend
    std::string backend_endpoint = "/live/metrics";  ///< read by no operation
    std::optional<std::string> api_token;
    std::optional<std::string> account_id;
    bool use_jwt_auth = false;
    bool require_token = false;
    double bias_threshold_pct = 0.1;
    bool use_cache = false;
    bool verbose_warm_start = false;
    bool record_warm_start_trades = true;            ///< read by no operation
    std::optional<double> fast_sleep_seconds;        ///< fixed wait between cycles (0 included)
    double slippage_bps = 0.0;                       ///< fill price worse by this many basis points
    double commission_per_share = 0.0;               ///< rupees per share traded
    /// A fraction of the traded value: 0.0015 is 0.15 %. A backtest's
    /// setting of the same name is a percent (0.15 is 0.15 %): copied over
    /// unchanged it would charge 100 times the fee.
    double commission_pct_notional = 0.0015;
    bool warm_start = false;
    bool reset_account = false;                      ///< read by no operation
    std::string user_id = "default";
    bool allow_short = false;
    bool detailed_logs = false;
    bool verbose = false;
    std::optional<std::filesystem::path> metrics_path;
    std::optional<std::filesystem::path> trades_path;
    double price_log_threshold_pct = 0.25;
    double unrealized_log_threshold = 250.0;
    bool reset_session_metrics_on_warm_start = true;
    bool local_mode = false;
    int revaluation_interval = 30;                   ///< seconds; 0 or less: no revaluation task
    bool allow_immediate_execution = true;           ///< read by no operation

    /// The field names in declaration order.
    static const std::vector<std::string>& field_names();
    /// The record from keyword arguments (the trading interface's further
    /// keywords). TypeError "EngineConfig() got an unexpected keyword argument
    /// '<name>'" for an unknown name, and the typed readers' TypeError for a
    /// value of the wrong kind (null is accepted for the optional fields);
    /// check_costs()'s ValueError.
    static EngineConfig from_kwargs(const core::Kwargs& kwargs);
    /// The fields in declaration order (paths as text, empty as null).
    core::Json to_dict() const;
    /// ValueError "cycle_minutes must be at least 1, got <n>": a cycle of no
    /// length has no grid to wait on. The engine checks it at construction,
    /// the trader before it builds a stream provider of that bar length.
    void check_cycle_minutes() const;
    /// ValueError naming the setting for a slippage_bps,
    /// commission_per_share or commission_pct_notional below 0 or not a
    /// finite number, a commission_pct_notional of 1 or more (all of the
    /// traded value) or a slippage_bps of 10000 or more (all of the price).
    /// from_kwargs and the engine's constructor run it.
    void check_costs() const;
};

/// One symbol's decided trade signal at the end of a cycle.
struct SignalSnapshot {
    std::string symbol;
    std::optional<std::string> side;  ///< "BUY" or "SELL"
    std::string strategy_signal;      ///< "BUY", "SELL" or "HOLD"
    std::string bias;                 ///< "BUY", "SELL" or "NEUTRAL"
    core::DateTime generated_at;
    double signal_price = 0.0;
    double vwap = 0.0;
    std::int64_t target_qty = 0;
    std::string note;
    double delta_pct = 0.0;
    std::optional<core::DateTime> executed_at;
    std::optional<std::string> batch_label;
    /// The row id of the snapshot in the deferred-signal store, when it was
    /// stored there. Not part of equality.
    std::optional<std::string> signal_id;

    /// The record from keyword arguments: the first eight are required.
    /// TypeError for a missing required field, an unknown name or a value of
    /// the wrong kind; times are ISO text.
    static SignalSnapshot from_kwargs(const core::Kwargs& kwargs);
    /// Compares the twelve fields in declaration order (not signal_id).
    friend bool operator==(const SignalSnapshot& a, const SignalSnapshot& b);
};

/// The session's profit-and-loss baseline, taken from one portfolio summary.
struct MetricsBaseline {
    double equity = 0.0;
    double cash = 0.0;
    double unrealized_pnl = 0.0;
    double realized_pnl = 0.0;

    /// {"equity", "cash", "unrealized_pnl", "realized_pnl"}.
    core::Json to_dict() const;
    static MetricsBaseline of(const portfolio::PortfolioSummary& summary);
    friend bool operator==(const MetricsBaseline&, const MetricsBaseline&) = default;
};

/// One held position priced for a report.
struct PositionRow {
    std::string symbol;
    double qty = 0.0;  ///< signed: negative for a short
    double avg_cost = 0.0;
    double current_price = 0.0;
    double market_value = 0.0;    ///< current_price x qty
    double unrealized_pnl = 0.0;  ///< (current_price - avg_cost) x qty

    /// {"symbol", "qty", "avg_cost", "current_price", "market_value", "unrealized_pnl"}.
    core::Json to_dict() const;
    friend bool operator==(const PositionRow&, const PositionRow&) = default;
};

/// Rows in input order and the sums of their market value and unrealized P&L.
struct PositionsSnapshot {
    std::vector<PositionRow> rows;
    double total_market_value = 0.0;
    double total_unrealized_pnl = 0.0;
};

/// The backend client the engine holds: the telemetry client built with the
/// telemetry chain, the backend REST client built at polling start-up, or none.
using BackendClient = std::variant<std::monostate, std::shared_ptr<telemetry::TelemetryClient>,
                                   std::shared_ptr<client::Velmora>>;

/// Constructor arguments besides the symbols and the strategy.
struct EngineOptions {
    /// A portfolio service to use instead of building one.
    std::shared_ptr<portfolio::PortfolioService> portfolio;
    DataService data_service;
    /// Shared with the caller; a default record when null.
    std::shared_ptr<EngineConfig> config;
    std::string bot_id = "default";
    /// A ready telemetry chain to use unchanged (no session record is made).
    std::shared_ptr<TelemetrySink> telemetry;
    /// In-process push of payloads (the dashboard's publish).
    std::function<void(const core::Json&)> in_process_push;
    /// LIVE requires a stream provider.
    std::optional<data::TradingMode> trading_mode;
};

/// An HTTP session for the portfolio service's backend reads during a warm
/// start: GET of config->backend_url followed by a path, with the bot's token
/// and "x-trading-mode: live". The URL and the token are read from the
/// engine's config at each call.
class EngineBackendSession final : public portfolio::BackendApiClient {
public:
    explicit EngineBackendSession(std::shared_ptr<const EngineConfig> config);
    /// GET <backend_url><path>. The URL must be one Velmora may send a token
    /// to (config::require_safe_backend_url); errors of the request propagate.
    net::HttpResponse get(const std::string& path) const override;
    /// The session-wide headers: "X-Velmora-Token" and "x-trading-mode".
    std::vector<std::pair<std::string, std::string>> headers() const;

private:
    std::shared_ptr<const EngineConfig> config_;
    std::shared_ptr<net::HttpClient> http_;
};

class TradingEngine {
public:
    /// Builds every field and starts nothing. Throws, in this order:
    /// ValueError when data_service is empty; ValueError for a symbol that
    /// is no name (core::text::name_fault: control or format characters,
    /// more than 32 characters); ValueError for a bot or user id that is no
    /// name or not one path component, or a config->account_id that is no
    /// name;
    /// ValueError for a cycle_minutes below 1
    /// (EngineConfig::check_cycle_minutes); RuntimeError for LIVE
    /// mode without a stream provider; RuntimeError when
    /// config->require_token is set without a token (after the account and
    /// the portfolio exist, before any session or telemetry is made). Any
    /// error of the portfolio service, the telemetry chain (the backend
    /// refusing the token or the URL), the logger or the CSV writer
    /// propagates; a session record started before that error is ended and
    /// the telemetry closed first.
    TradingEngine(std::vector<std::string> symbols, strategies::StrategyPtr strategy, EngineOptions options = {});
    /// Runs release(): an open session is ended and the telemetry closed.
    virtual ~TradingEngine();
    TradingEngine(const TradingEngine&) = delete;
    TradingEngine& operator=(const TradingEngine&) = delete;

    // ---- Core: colour, positions, baseline ---------------------------------

    bool _check_color_support() const;
    /// `text` wrapped in the named colour's SGR code and the reset code; the
    /// text unchanged when colour is off.
    std::string _colorize(std::string_view text, std::string_view color) const;
    /// Priced rows of the non-flat positions (shorts included) and the totals.
    PositionsSnapshot _build_positions_snapshot(const std::vector<portfolio::PositionRow>& summary_positions,
                                                const std::optional<portfolio::PriceMap>& prices = std::nullopt) const;
    void _refresh_session_baseline();
    void _reset_metrics_snapshot(const portfolio::PortfolioSummary& summary);

    // ---- Start-up, main loop, shutdown -------------------------------------

    void start();
    void _validate_data_source() const;
    void _initialize_history(const core::DateTime& now);
    core::aio::Awaitable<void> run_forever(std::optional<std::int64_t> max_cycles = std::nullopt);
    /// Ends a run (see the header comment). Does nothing when not running.
    void stop();
    /// Cancels background tasks still running, ends an open session record
    /// and closes the telemetry not yet closed; the destructor (and a failed
    /// constructor) runs it, and it does nothing more after a stop(). Never
    /// throws.
    void release() noexcept;

    // ---- Cycle scheduling and processing -------------------------------------

    virtual core::aio::Awaitable<void> cycle_once();
    virtual core::aio::Awaitable<void> _sleep_until_next_cycle();
    virtual void _run_off_hours_scan();
    virtual std::optional<core::DateTime> _determine_cycle_end(const core::DateTime& now);
    virtual void _process_cycle(const core::DateTime& cycle_end, bool telemetry, bool warm_start, bool log_warm,
                                bool fallback_to_recent = false);
    virtual core::DateTime _floor_to_cycle(const core::DateTime& when);
    virtual std::string _format_local_time(const core::DateTime& when, std::string_view fmt = "%H:%M %Z");
    virtual std::optional<core::DateTime> _get_symbol_session_start(const std::string& symbol);
    virtual void _record_symbol_first_trade(const std::string& symbol, const core::DateTime& ts_utc, double price);
    virtual core::DateTime _to_utc_timestamp(const core::DateTime& value);
    virtual void _log_daily_first_trades();
    virtual core::Frame _load_symbol_history(const std::string& symbol, const core::DateTime& up_to, bool use_cache,
                                             bool publish, bool fallback_to_recent = false);
    virtual core::DateTime _next_cycle_ts(const core::DateTime& now);

    // ---- Signal decision and paper execution ---------------------------------

    virtual core::Json _summarize_empty_batch(const std::string& symbol, const core::DateTime& cycle_start,
                                              const core::DateTime& cycle_end);
    virtual core::Json _summarize_batch(const std::string& symbol, const core::Frame& df,
                                        const core::DateTime& cycle_start, const core::DateTime& cycle_end);
    virtual std::pair<std::optional<SignalSnapshot>, core::Json> _build_signal_snapshot(
        const std::string& symbol, const core::Frame& df_full, const core::DateTime& cycle_end);
    /// Same side, strategy signal and target quantity.
    static bool _signals_equal(const SignalSnapshot& a, const SignalSnapshot& b);
    virtual std::optional<std::string> _decide_execution(core::Json& summary, const std::string& signal);
    virtual void _process_queued_signals(const core::DateTime& now);
    virtual void _process_backend_queued_orders(const std::vector<core::Json>& orders, const core::DateTime& now);
    virtual std::optional<core::Json> _execute_signal(SignalSnapshot& snapshot, core::Json& summary,
                                                      const core::DateTime& now, core::Json& summary_positions,
                                                      core::Json& cash_bucket);
    /// One market order filled against the paper account; refusals come
    /// back as {"success": false, "error": ...} (a symbol that holds control
    /// or format characters among them, before any price is looked up).
    virtual core::Json execute_order(const std::string& symbol, const std::string& side, std::int64_t quantity,
                                     std::optional<core::DateTime> execution_timestamp = std::nullopt,
                                     std::optional<double> price = std::nullopt, std::string source = "manual");
    virtual core::Json execute_immediate(const std::string& symbol, const std::string& side, std::int64_t quantity,
                                         std::optional<double> price = std::nullopt);
    virtual std::int64_t _position_size_for(double price);

    // ---- Reporting, publishing and state restore -----------------------------

    virtual std::vector<core::Json> _get_recent_trades(std::optional<std::size_t> limit = std::nullopt);
    /// The per-cycle console report of one closed cycle (`payload` is the
    /// CyclePayload of the cycle close).
    virtual void _log_metrics(const core::Json& payload, const core::DateTime& cycle_end, bool warm_start = false,
                              std::optional<std::vector<core::Json>> recent_trades = std::nullopt);
    virtual void _print_hourly_summary(const core::DateTime& now);
    virtual void _print_session_summary();
    virtual core::Json _serialize_trade(const portfolio::Trade& trade);
    /// Trades the portfolio holds (at most 10,000), or 0 when that fails.
    virtual std::int64_t _current_trade_count();
    virtual void _publish_cycle(const core::DateTime& ts, const core::Json& payload, const core::Json& prices,
                                const core::Json& trades, const core::Json& batches, double total_fees,
                                double avg_slippage_bps, std::optional<core::Json> recent_trades = std::nullopt);
    /// The strategy's display name.
    std::string _determine_strategy_name(const strategies::StrategyPtr& strategy) const;
    virtual void _publish_snapshot(const core::DateTime& ts, const std::string& status);
    /// WebSocket mode: one report per bar close to the local sinks (the
    /// session's and the bot's files, the in-process push; never the
    /// backend relay), with the account valued at the stream's marks and the
    /// fills since the previous report. What the session files and the
    /// dashboard hold of a streaming run comes from these.
    virtual void _publish_bar_close(const data::AggregatedBar& bar);
    /// Tells the in-process push (the dashboard) the engine's state when it
    /// changes: {"timestamp", "type": "status", "bot_id", "status"}, the state
    /// one of "running", "waiting for market open" (polling mode, paper
    /// trading closed), "stopped" and "error". A streaming run is "running"
    /// once connected.
    void _publish_status(const std::string& status);
    /// The sink chain and the backend telemetry client.
    std::pair<std::shared_ptr<TelemetrySink>, std::shared_ptr<telemetry::TelemetryClient>> _build_telemetry(
        std::shared_ptr<TelemetrySink> telemetry, std::function<void(const core::Json&)> in_process_push);
    /// The hook forwarding paper-log records to the backend, or empty.
    velmora::utils::PaperTradingLogger::BackendHook _build_backend_log_hook() const;
    /// One structured system event through the paper logger.
    void _log_system_event(const std::string& event, const std::string& message, const std::string& level = "info",
                           core::Json context = core::Json());
    /// Writes saved positions (symbol -> {"qty", "avg_cost"}) into the
    /// portfolio in one transaction.
    void _restore_positions_from_account(const core::Json& positions);
    /// Restores one whole account into the portfolio at construction, from
    /// what reading the account file gave (`error`: reading it threw) and
    /// the store just opened (`own_store`: the engine opened it itself),
    /// and writes the account's console lines. When both files say which
    /// state they hold and agree, or the account file names none, this is
    /// the account file's restore; otherwise the newer whole state wins.
    /// True when the cash and positions came from the engine's own store.
    bool _restore_account(const SimwalletRead& read, const std::optional<std::string>& error, double default_cash,
                          bool own_store);
    /// Saves cash and positions of `summary` to the paper account file,
    /// with `equity`, the configured account id and the store revision the
    /// summary was read at. Every save of the engine goes through here.
    virtual void _save_account_state(const portfolio::PortfolioSummary& summary, double equity);
    virtual std::optional<double> get_today_first_price(const std::string& symbol);
    virtual std::optional<core::DateTime> get_today_first_trade_time(const std::string& symbol);
    virtual void _sync_initial_portfolio();
    virtual void _load_queued_signals_from_storage();
    virtual void _save_signal_to_queue(SignalSnapshot& snapshot);

    // ---- WebSocket mode, revaluation and backend sync -------------------------

    virtual core::aio::Awaitable<void> _websocket_revaluation_loop();
    virtual core::aio::Awaitable<void> _account_update_listener_loop();
    virtual core::aio::Awaitable<void> _continuous_revaluation_loop();
    virtual core::aio::Awaitable<void> _sync_positions_with_backend();
    virtual void _sync_portfolio_from_backend();
    virtual void _on_backend_heartbeat_tick(const core::Json& tick);
    virtual void _on_websocket_bar_close(const data::AggregatedBar& bar);
    /// Backend client set, backend URL and token non-empty, local mode off.
    virtual bool _backend_is_source_of_truth() const;
    virtual void _evaluate_strategy_with_seeded_data();
    virtual void _execute_strategy_for_symbol(const std::string& symbol, const core::Frame& df,
                                              const core::DateTime& timestamp);
    virtual void _publish_revaluation_update(const core::DateTime& now, const portfolio::PriceMap& current_prices);

    // ---- Fields ---------------------------------------------------------------
    // Set by the constructor unless noted; later work reads and writes them.

    std::optional<data::TradingMode> _trading_mode;
    std::vector<std::string> symbols;
    strategies::StrategyPtr strategy;
    std::string _strategy_name;
    std::shared_ptr<EngineConfig> config;
    DataService service;
    std::string bot_id;
    bool _using_websocket = false;
    std::shared_ptr<velmora::utils::MarketHoursService> _market_hours_service;
    std::shared_ptr<SimwalletManager> account_manager;
    std::shared_ptr<portfolio::PortfolioService> portfolio;
    std::optional<double> _initial_capital;
    /// The initial capital of a damaged account file, moved aside at
    /// construction (or, when it could not be, by the first save that can
    /// move it), that every save hands on (the file it was read from is no
    /// longer there to carry it); none otherwise.
    std::optional<double> _carried_initial_capital;
    double _initial_equity = 0.0;
    double _session_start_equity = 0.0;
    std::int64_t _trade_count_baseline = 0;
    bool _joined_mid_session = false;
    MetricsBaseline _metrics_baseline;
    bool is_running = false;
    std::chrono::minutes _cycle_delta{15};
    std::optional<double> _sleep_seconds;
    std::map<std::string, core::Frame> _intraday_cache;
    std::map<std::string, core::Frame> _session_data;
    /// Per symbol, the data service's last intraday records read into rows.
    /// The service shares immutable records from its cache, so records
    /// that are the same object as last time are not read again.
    std::map<std::string, std::shared_ptr<const ParsedIntraday>> _parsed_intraday;
    std::vector<core::Json> metrics_history;
    std::map<std::string, core::DateTime> _last_seen_ts;
    std::map<std::string, double> _last_vwap;
    std::optional<core::DateTime> _session_start;
    bool _warm_start_complete = false;
    int _warm_start_cycles = 0;
    bool _supports_color = false;
    std::optional<core::DateTime> _session_end;
    std::optional<core::DateTime> _last_cycle_close;
    /// IANA name of the exchange zone (set by start-up).
    std::optional<std::string> _local_tz;
    std::map<std::string, core::DateTime> _symbol_first_trade_time;
    std::map<std::string, double> _symbol_open_price_today;
    std::optional<date::year_month_day> _today_date;
    bool _off_hours_scan_done = false;
    BackendClient _backend_client;
    std::shared_ptr<TelemetrySink> _telemetry;
    velmora::utils::PaperTradingLogger::BackendHook _backend_log_hook;
    std::shared_ptr<velmora::utils::PaperTradingLogger> _paper_logger;
    double _price_log_threshold_pct = 0.0;
    double _unrealized_log_threshold = 0.0;
    std::map<std::string, double> _last_seen_price;
    std::map<std::string, double> _last_logged_price;
    std::map<std::string, double> _last_logged_unrealized;
    std::map<std::string, double> _last_logged_qty;
    std::map<std::string, SignalSnapshot> _active_signals;
    std::vector<SignalSnapshot> _queued_signals;
    /// Signals the latest cycle pass handed to the backend's order queue
    /// (trading closed), in the order they were queued; the off-hours scan
    /// reports them. Each one is marked executed when handed off, so it is
    /// never queued or filled locally again.
    std::vector<SignalSnapshot> _backend_handed_off;
    core::aio::Task _revaluation_task;
    std::optional<core::aio::Event> _revaluation_stop_event;
    core::aio::Task _account_update_task;
    std::optional<core::aio::Event> _account_update_stop_event;
    std::shared_ptr<utils::MetricsCSVWriter> csv_writer;
    /// Session records; null when a ready telemetry chain was given.
    std::shared_ptr<Runbook> runbook;
    /// Deferred-signal queue; no engine operation sets it: a caller that
    /// keeps held signals across restarts attaches one (docs/engine.md).
    std::shared_ptr<Pendbox> pendbox;
    /// Time of the last applied backend execution sync (backend sync sets it).
    std::optional<core::DateTime> _last_sync_time;
    /// Backend executions applied at or after _last_sync_time (key: the
    /// execution's id, else its text; value: its time in UTC microseconds,
    /// INT64_MAX without one), so that none is applied twice.
    std::map<std::string, std::int64_t> _synced_executions;
    /// The backend session handed to the portfolio service on a warm start.
    std::shared_ptr<EngineBackendSession> _backend_session;
    /// The state last told to the in-process push (_publish_status).
    std::string _dashboard_status;
    /// WebSocket mode: the portfolio's trades already in a bar-close report
    /// (those of earlier runs count as reported).
    std::size_t _reported_trades = 0;

    /// True when _backend_client holds a client.
    bool has_backend_client() const { return !std::holds_alternative<std::monostate>(_backend_client); }
    /// The stream provider in WebSocket mode, else null.
    std::shared_ptr<data::WebSocketStreamProvider> stream_provider() const;
    /// The REST service in polling mode, else null.
    std::shared_ptr<data::Exchdesk> rest_service() const;

private:
    core::aio::Awaitable<void> _run_websocket_mode();
    core::aio::Awaitable<void> _run_polling_mode(std::optional<std::int64_t> max_cycles);
    /// Starts the revaluation task of the mode when the interval is positive
    /// and the backend is not the source of truth.
    void _start_revaluation_task(core::aio::Executor ex, bool websocket);

    bool telemetry_closed_ = false;
    /// Expires with the engine: callbacks handed to the stream provider, which
    /// may outlive the engine, check it before they reach the engine.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

/// An empty intraday table: columns ts (time), price, volume.
core::Frame _empty_intraday_frame();

}  // namespace velmora::trader_core::execution
