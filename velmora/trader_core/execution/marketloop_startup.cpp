// TradingEngine: construction, console colour, the positions snapshot and
// session baseline, start-up and warm-start history seeding.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <set>

#include <date/tz.h>
#include <fmt/format.h>

#include "velmora/client.hpp"
#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"
#include "velmora/trader_core/execution/marketloop_reporting_text.hpp"
#include "velmora/trader_core/execution/runbook.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"
#include "velmora/trader_core/utils.hpp"
#include "velmora/trader_core/utils/metrics_csv.hpp"
#include "velmora/utils/market_hours.hpp"
#include "velmora/utils/market_hours_service.hpp"
#include "velmora/utils/time_utils.hpp"

namespace velmora::trader_core::execution {

using trader_core::utils::log_line;
using detail::non_empty;

namespace {

// Seventy '=' characters, the heavy rule around the LIVE-mode banner; kDash70 below frames the
// console blocks of the polling start-up.
const std::string kRule70(70, '=');
const std::string kDash70(70, '-');

// The logger is looked up once, on the first call, and kept in a function-local static; every
// later call hands out the same shared handle.
std::shared_ptr<spdlog::logger> engine_logger() {
    static auto log = core::log::get("velmora.trader_core.execution.marketloop");
    return log;
}

/// The earliest valid time of a frame's ts column, or none.
std::optional<core::DateTime> min_ts(const core::Frame& frame) {
    // Rows whose ts is null are skipped, so an empty frame or an all-null column gives no time.
    // Example: ts values 10:05, null, 09:58 give 09:58.
    std::optional<core::DateTime> best;
    for (const auto& t : frame.datetimes("ts"))
        if (t && (!best || *t < *best)) best = *t;
    return best;
}

// The mirror of min_ts, keeping the latest valid time; the warm start uses it to set each symbol's
// last seen time.
std::optional<core::DateTime> max_ts(const core::Frame& frame) {
    std::optional<core::DateTime> best;
    for (const auto& t : frame.datetimes("ts"))
        if (t && (!best || *t > *best)) best = *t;
    return best;
}

}  // namespace

// ---- Backend session ---------------------------------------------------------

EngineBackendSession::EngineBackendSession(std::shared_ptr<const EngineConfig> config)
    : config_(std::move(config)), http_(std::make_shared<net::HttpClient>()) {}

// Built again on each call, so a token changed in the shared config is sent on the next request;
// an unset token is sent as an empty header value, not left out.
std::vector<std::pair<std::string, std::string>> EngineBackendSession::headers() const {
    return {{"X-Velmora-Token", config_->api_token.value_or("")}, {"x-trading-mode", "live"}};
}

net::HttpResponse EngineBackendSession::get(const std::string& path) const {
    // The URL and the token are read now, not at construction, so a caller
    // that changes the settings reaches the backend they now name.
    const std::string url = config_->backend_url.value_or("") + path;
    // The token goes only where Velmora may send it (https, or http to a
    // loopback host unless the user allowed otherwise).
    config::require_safe_backend_url(url);
    // The headers are read after the URL check, so a refused URL throws before the token is put
    // into any request.
    net::Headers hdrs = headers();
    return http_->get(url, hdrs);
}

// ---- Construction ------------------------------------------------------------

TradingEngine::TradingEngine(std::vector<std::string> symbols_in, strategies::StrategyPtr strategy_in,
                             EngineOptions options) {
    // 1-2
    _trading_mode = options.trading_mode;
    // A service counts as present only when the variant holds a non-null handle: the empty
    // alternative and a null Exchdesk or stream provider pointer both give false.
    const bool has_service = std::visit(
        [](const auto& s) {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) return false;
            else return s != nullptr;
        },
        options.data_service);
    // Checked first, so an engine without a data service fails before any symbol, file name or
    // account is touched.
    if (!has_service)
        throw core::ValueError(
            "data_service is required. For LIVE mode, use WebSocketStreamProvider. For BACKTEST, use Exchdesk.");

    // 3. Symbols upper-cased and stripped; a symbol listed twice would be
    // processed (and could trade) twice per cycle, so later copies go. One
    // that is no name (control or format characters, too long) is refused:
    // every line, file and order of the run shows its symbols as they are.
    std::vector<std::string> dropped;
    // The first spelling of each name wins, and order is kept. Example: "ogdc ", "OGDC", "ppl",
    // "ogdc" gives symbols OGDC, PPL and one dropped entry OGDC. check_name runs before the
    // duplicate test, so a bad name throws even when it repeats an earlier one.
    for (const auto& raw : symbols_in) {
        std::string sym(core::text::strip(core::text::upper(raw)));
        core::text::check_name(core::text::kSymbol, sym);
        if (std::find(symbols.begin(), symbols.end(), sym) != symbols.end()) {
            // Each duplicated name is recorded once, however many extra copies the input holds.
            if (std::find(dropped.begin(), dropped.end(), sym) == dropped.end()) dropped.push_back(sym);
            continue;
        }
        // Symbols are appended to the member, so it is expected to be empty when the constructor
        // starts.
        symbols.push_back(std::move(sym));
    }
    strategy = std::move(strategy_in);
    _strategy_name = _determine_strategy_name(strategy);
    config = options.config ? options.config : std::make_shared<EngineConfig>();
    service = options.data_service;
    bot_id = options.bot_id;
    // True only when the service holds a non-null WebSocketStreamProvider; an Exchdesk service
    // leaves it false, and LIVE mode then throws below.
    _using_websocket = stream_provider() != nullptr;
    // Both ids name files and folders (account, portfolio store, CSV files)
    // and, with the account id, lines, files and requests of the whole run.
    core::fs::safe_component(bot_id, core::text::kBotId);
    // Both ids are checked before any path is formed from them, so every name below is built only
    // from ids that passed.
    core::fs::safe_component(config->user_id, core::text::kUserId);
    // So must the names formed from them (the paper account checks its
    // own): checked before anything is made, not when a write first fails.
    const auto formed = [](const std::filesystem::path& path, std::string_view ids) {
        core::fs::check_file_name(path.filename().string(), ids);
        return path;
    };
    // A relative path, so the store sits under the process's working directory, named by the bot
    // id alone.
    const std::filesystem::path db_path =
        formed(std::filesystem::path("user_data") / "portfolios" / (bot_id + ".db"), "bot id");
    const std::filesystem::path log_dir = config->log_dir;
    // Example: user id "u1" and bot id "b7" give "u1-b7-metrics.csv" and "u1-b7-trades.csv" in the
    // log directory.
    const std::string stem = config->user_id + "-" + bot_id;
    constexpr std::string_view kBothIds = "user id or bot id";
    // A metrics path given in the config is taken as it stands and is not passed through the name
    // check.
    const std::filesystem::path metrics_path =
        config->metrics_path ? *config->metrics_path : formed(log_dir / (stem + "-metrics.csv"), kBothIds);
    // The positions file beside the metrics file has the longest name.
    if (!config->metrics_path) formed(utils::MetricsCSVWriter::positions_path_for(metrics_path), kBothIds);
    const std::filesystem::path trades_path =
        config->trades_path ? *config->trades_path : formed(log_dir / (stem + "-trades.csv"), kBothIds);
    // The account id is optional; a given one is checked like a symbol would be, before any file
    // or session uses it.
    if (config->account_id) core::text::check_name(core::text::kAccountId, *config->account_id);
    // The cycle grid divides by the cycle length.
    config->check_cycle_minutes();
    // A record built by hand, not read from keywords, is checked here too.
    config->check_costs();
    // Logged only after every id, name and config check has passed, so a refused engine prints no
    // duplicate notice.
    if (!dropped.empty()) log_line(fmt::format("Ignoring duplicate symbol(s): {}", fmt::join(dropped, ", ")));

    // 4
    if (_trading_mode && *_trading_mode == data::TradingMode::LIVE) {
        // LIVE mode without a stream provider throws before the market hours service, the paper
        // account or the store is made.
        if (!_using_websocket)
            throw core::RuntimeError(
                "ARCHITECTURE VIOLATION: LIVE mode requires WebSocketStreamProvider. LIVE mode must use "
                "WebSocket-only data source (tallyport). Ensure mode=TradingMode.LIVE and WebSocketStreamProvider "
                "is provided.");
        log_line(kRule70);
        log_line("🔌 LIVE MODE: WebSocket-Only Data Source");
        log_line(kRule70);
        log_line("📡 Live prices: tallyport WebSocket (real-time, no delay)");
        log_line("📚 Historical data: kestrix library (separate install, optional, for indicators only)");
        log_line("🚫 REST endpoints: DISABLED for live prices");
        log_line(kRule70);
    } else if (_using_websocket) {
        log_line("🔌 Using WebSocket streaming for real-time data");
    }

    // 5-7
    _market_hours_service =
        std::make_shared<velmora::utils::MarketHoursService>(config->backend_url, config->api_token);
    // An unset or zero initial cash falls back to 1,000,000; any other value, negative included,
    // is kept.
    const double default_cash =
        config->initial_cash && *config->initial_cash != 0.0 ? *config->initial_cash : 1'000'000.0;
    account_manager = std::make_shared<SimwalletManager>(
        SimwalletOptions{.user_id = config->user_id, .bot_id = bot_id, .default_cash = default_cash});

    // 8. Read the paper account. Its console line waits until the portfolio
    // store is open: the two files hold one state, and when one of them is
    // behind (a crash between the store's commit and the account save) or
    // unusable, the line says which whole state was restored.
    // A new store starts with the saved cash.
    double starting_cash = default_cash;
    // On a read failure the error text is kept for _restore_account and the read is reset to
    // empty, so starting_cash stays the default and no partial state is used.
    SimwalletRead read;
    std::optional<std::string> restore_error;
    try {
        read = account_manager->read_account();
        if (read.state) starting_cash = read.state->cash;
    } catch (const std::exception& e) {
        restore_error = core::text::error_text(e);
        read = SimwalletRead{};
    }

    // 10-13
    std::filesystem::create_directories(db_path.parent_path());
    // The store is named by the bot id alone; it records whose account it
    // holds, so that another user's engine on the same bot id is refused
    // before either account changes.
    portfolio::PortfolioOptions popts{.initial_cash = starting_cash,
                                      .allow_short = config->allow_short,
                                      .db_url = "sqlite:///" + db_path.string(),
                                      .user_id = config->user_id};
    // The backend session is built only for a warm start with a non-empty token and URL; if
    // building it throws, the store is still made, just without an API client.
    if (config->warm_start && non_empty(config->api_token) && non_empty(config->backend_url)) {
        try {
            _backend_session = std::make_shared<EngineBackendSession>(config);
            popts.api_client = _backend_session;
            popts.bot_id = bot_id;
        } catch (const std::exception& e) {
            log_line(fmt::format("Warning: Could not create API client for portfolio sync: {}",
                                 core::text::error_text(e)));
        }
    }
    // A portfolio passed in options replaces the one built from popts, so the store options above
    // then go unused; _restore_account is told whether the store is the engine's own.
    const bool given_portfolio = options.portfolio != nullptr;
    portfolio = given_portfolio ? options.portfolio : std::make_shared<portfolio::PortfolioService>(popts);

    // 8, 14-16
    const bool restored_from_store = _restore_account(read, restore_error, default_cash, !given_portfolio);

    // 9
    if (config->warm_start) {
        log_line(fmt::format(
            "Warm start enabled: Portfolio will be synced from backend (user_id={}, bot_id={}).", config->user_id,
            bot_id));
        log_line(
            "NOTE: warm_start syncs portfolio state (cash, positions) from backend. Historical data seeding is "
            "separate and user-controlled.");
    }

    // 17-18. The initial capital is the account file's to carry, whichever
    // file held the newer cash and positions. A damaged file that still
    // names one hands it on when the store restored the account it belongs
    // to: the file has been moved aside, so no save would find it there. An
    // account that starts over from the default cash is a new account, with
    // no initial capital but its own cash.
    if (read.state && read.state->initial_capital && *read.state->initial_capital != 0.0) {
        // The account file's initial capital wins when it names a non-zero one, whichever file
        // held the newer state.
        _initial_capital = *read.state->initial_capital;
    } else if (restored_from_store && read.outcome == SimwalletRead::Malformed && read.salvaged_capital &&
               *read.salvaged_capital != 0.0) {
        // Only this branch sets _carried_initial_capital, marking capital taken from a damaged
        // file that the store's restore made current again.
        _initial_capital = *read.salvaged_capital;
        _carried_initial_capital = _initial_capital;
    }
    // The equity and metrics baselines are taken from this one summary, after the restore, so they
    // describe the same state.
    const portfolio::PortfolioSummary summary = portfolio->get_summary();
    _initial_equity = summary.equity;
    _session_start_equity = _initial_equity;
    _trade_count_baseline = 0;
    _joined_mid_session = false;
    _metrics_baseline = MetricsBaseline::of(summary);

    // 19
    is_running = false;
    // The cycle length is fixed here from the config; a later change to cycle_minutes does not
    // alter _cycle_delta.
    _cycle_delta = std::chrono::minutes(config->cycle_minutes);
    _sleep_seconds = config->fast_sleep_seconds;
    // Decided once at construction; a NO_COLOR or TERM change later in the run has no effect.
    _supports_color = _check_color_support();

    // 20
    if (config->require_token && !non_empty(config->api_token))
        throw core::RuntimeError(
            "Velmora Live Trading requires an API token. Set VELMORA_TOKEN or provide EngineConfig.api_token.");

    // 21-23. From here on a session record may be open: a step that fails
    // (the backend refusing the token, a logger that cannot write) must not
    // leave it open, so release() ends it and closes the telemetry before
    // the error goes on. No destructor runs for an engine whose constructor
    // threw.
    _backend_client = std::monostate{};
    // catch (...) takes every exception, not only std::exception, so release() runs on any
    // failure; the bare throw sends the original exception on unchanged.
    try {
        auto [chain, client] = _build_telemetry(options.telemetry, options.in_process_push);
        _telemetry = std::move(chain);
        // A null client leaves _backend_client empty; start() later resets it again before
        // building its own backend client.
        if (client) _backend_client = std::move(client);
        _backend_log_hook = _build_backend_log_hook();
        _paper_logger = std::make_shared<velmora::utils::PaperTradingLogger>(bot_id, log_dir / "streams",
                                                                             _backend_log_hook);

        // 24
        _price_log_threshold_pct = config->price_log_threshold_pct > 0.0 ? config->price_log_threshold_pct : 0.0;
        // Negative or zero thresholds both become 0; example: -2.5 gives 0, 1.5 stays 1.5.
        _unrealized_log_threshold =
            config->unrealized_log_threshold > 0.0 ? config->unrealized_log_threshold : 0.0;

        // 25
        csv_writer = std::make_shared<utils::MetricsCSVWriter>(metrics_path, trades_path);
    } catch (...) {
        // The same cleanup the destructor runs, since no destructor runs for an engine whose
        // constructor threw.
        release();
        throw;
    }

    // 26
    if (config->verbose && !config->detailed_logs) config->detailed_logs = config->verbose;
}

TradingEngine::~TradingEngine() {
    alive_.reset();
    release();
}

// Returns null when the service holds another alternative; the caller gets its own shared handle
// to the provider.
std::shared_ptr<data::WebSocketStreamProvider> TradingEngine::stream_provider() const {
    if (auto p = std::get_if<std::shared_ptr<data::WebSocketStreamProvider>>(&service)) return *p;
    return nullptr;
}

// Returns null unless the service holds an Exchdesk, as in WebSocket mode.
std::shared_ptr<data::Exchdesk> TradingEngine::rest_service() const {
    if (auto p = std::get_if<std::shared_ptr<data::Exchdesk>>(&service)) return *p;
    return nullptr;
}

// ---- Console colour ------------------------------------------------------------

bool TradingEngine::_check_color_support() const {
    // Any non-empty NO_COLOR turns colour off, as does TERM set to dumb; otherwise colour is used
    // only when stdout is a terminal, so output piped to a file stays plain.
    if (non_empty(config::no_color())) return false;
    if (config::term() == "dumb") return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

// Without colour support the text comes back unchanged, with no escape codes at all.
std::string TradingEngine::_colorize(std::string_view text, std::string_view color) const {
    if (!_supports_color) return std::string(text);
    // Built once; std::less<> lets find take the string_view without building a std::string for
    // each lookup.
    static const std::map<std::string, std::string, std::less<>> codes = {
        {"green", "\x1b[32m"}, {"red", "\x1b[31m"},  {"yellow", "\x1b[33m"}, {"blue", "\x1b[34m"},
        {"cyan", "\x1b[36m"},  {"reset", "\x1b[0m"}, {"bold", "\x1b[1m"}};
    const auto it = codes.find(color);
    // An unknown colour name gives no start code but the reset is still appended: _colorize("x",
    // "pink") gives "x" followed by the reset sequence.
    std::string out = it == codes.end() ? std::string() : it->second;
    out += text;
    out += "\x1b[0m";
    return out;
}

// ---- Positions snapshot and session baseline ---------------------------------

PositionsSnapshot TradingEngine::_build_positions_snapshot(
    const std::vector<portfolio::PositionRow>& summary_positions,
    const std::optional<portfolio::PriceMap>& prices) const {
    // Totals sum only the rows kept; flat positions add nothing and a short adds a negative market
    // value.
    PositionsSnapshot out;
    out.rows.reserve(summary_positions.size());
    for (const auto& pos : summary_positions) {
        // Flat positions carry no value; shorts do (negative market value).
        if (pos.qty == 0.0) continue;
        // With no price map, or no price for the symbol, the average cost is used, so that row's
        // unrealized P&L is 0.
        double price = pos.avg_cost;
        if (prices) {
            if (auto it = prices->find(pos.symbol); it != prices->end()) price = it->second;
        }
        const double market_value = price * pos.qty;
        // Example for a short: qty -100, avg cost 50, price 45 gives market value -4,500 and
        // unrealized (45 - 50) * -100 = +500.
        const double unrealized = (price - pos.avg_cost) * pos.qty;
        out.rows.push_back(PositionRow{pos.symbol, pos.qty, pos.avg_cost, price, market_value, unrealized});
        out.total_market_value += market_value;
        out.total_unrealized_pnl += unrealized;
    }
    return out;
}

void TradingEngine::_refresh_session_baseline() {
    // The session's starting equity is always moved to the current equity; the metrics baseline
    // and its event change only when the config asks for a reset.
    const portfolio::PortfolioSummary summary = portfolio->get_summary();
    _session_start_equity = summary.equity;
    if (config->reset_session_metrics_on_warm_start) {
        _reset_metrics_snapshot(summary);
        _log_system_event("session_metrics_reset", "Session metrics reset at warm start", "info");
    }
}

void TradingEngine::_reset_metrics_snapshot(const portfolio::PortfolioSummary& summary) {
    _metrics_baseline = MetricsBaseline::of(summary);
}

// ---- Start-up ------------------------------------------------------------------

void TradingEngine::_validate_data_source() const {
    // A stream provider outside LIVE mode passes without checks; REST in LIVE mode throws; a
    // provider whose own mode differs from LIVE only warns.
    const bool live = _trading_mode && *_trading_mode == data::TradingMode::LIVE;
    if (_using_websocket && live) {
        auto provider = stream_provider();
        if (!provider) {
            const char* type = std::holds_alternative<std::shared_ptr<data::Exchdesk>>(service) ? "Exchdesk" : "None";
            throw core::RuntimeError(fmt::format(
                "ARCHITECTURE VIOLATION: LIVE mode requires WebSocketStreamProvider, but got {}. LIVE mode must use "
                "WebSocket-only data source.",
                type));
        }
        if (auto mode = provider->mode(); mode && *mode != data::TradingMode::LIVE)
            engine_logger()->warn("WebSocketStreamProvider mode is {}, but engine is in LIVE mode. This may cause issues.",
                                  mode->value());
        log_line("✅ Data source validation passed: WebSocket-only mode confirmed");
    } else if (live && !_using_websocket) {
        throw core::RuntimeError(
            "ARCHITECTURE VIOLATION: LIVE mode requires WebSocket data source, but WebSocketStreamProvider is not "
            "being used. LIVE mode cannot use REST-based data sources.");
    }
}

// A second call while running does nothing; the data source is validated before any session time
// or state is set.
void TradingEngine::start() {
    if (is_running) return;
    _validate_data_source();
    const core::DateTime now = trader_core::utils::now_tz();
    // A start on a closed day takes the next trading day's session.
    const auto [window_start, window_close] = velmora::utils::trading_session_window(now);
    // _session_end lies 15 minutes after the trading window's close.
    _session_start = window_start;
    _session_end = window_close + std::chrono::minutes(15);
    const std::string tz_name = config::settings().timezone;
    // locate_zone throws for an unknown zone name, so a bad timezone stops the start before any
    // state below is reset or history read.
    date::locate_zone(tz_name);  // an unknown zone fails here, before any history is read
    _local_tz = tz_name;
    _today_date = now.to_zone(tz_name).date();
    _symbol_first_trade_time.clear();
    _symbol_open_price_today.clear();

    const std::string symbols_text = fmt::format("{}", fmt::join(symbols, ", "));
    if (_using_websocket) {
        log_line("🚀 LIVE MODE: Initializing WebSocket streaming...");
        log_line(fmt::format("   📡 Symbols: {}", symbols_text));
        log_line(fmt::format("   ⏱️  Bar interval: {} minutes", config->cycle_minutes));
        log_line("   🔔 Strategy executes on bar close events");
        _last_cycle_close = now;
        _last_seen_ts.clear();
        _last_vwap.clear();
        // The store's existing trade count is taken before is_running is set, so counting starts
        // from the trades already in the store.
        _reported_trades = portfolio->trade_count();
        is_running = true;
        if (config->warm_start) {
            log_line("⏳ Warm start: Restoring account state...");
            _initialize_history(now);
            const auto summary = portfolio->get_summary();
            log_line(fmt::format("✅ Warm start complete | Cash: {} PKR | Equity: {} PKR",
                                 core::text::money(summary.cash), core::text::money(summary.equity)));
            _warm_start_complete = true;
            _sync_initial_portfolio();
        } else {
            const auto summary = portfolio->get_summary();
            log_line(fmt::format("💰 Starting fresh | Cash: {} PKR", core::text::money(summary.cash)));
            _sync_initial_portfolio();
        }
        log_line("✅ WebSocket LIVE mode initialized. Waiting for bar close events...");
        return;
    }

    // Polling: probe today's trades to find the day's first one.
    std::optional<core::DateTime> earliest_ts;
    bool has_today_trades = false;
    const std::vector<std::string> probe = symbols;
    for (const auto& symbol : probe) {
        try {
            const core::Frame frame =
                _load_symbol_history(symbol, now, config->use_cache, /*publish=*/false);
            if (frame.empty()) continue;
            has_today_trades = true;
            if (auto first = min_ts(frame); first && (!earliest_ts || *first < *earliest_ts)) earliest_ts = first;
        } catch (const std::exception& e) {
            // A cancellation is passed on so a shutdown is not taken for a failed probe; every
            // other error only warns and the next symbol is probed.
            if (core::aio::is_cancellation(e)) throw;
            // Keep going, but a dead data service must not look like a quiet
            // morning forever: say so once per symbol.
            engine_logger()->warn("History probe failed for {}: {}", symbol, core::text::error_text(e));
        }
    }

    // With no trade today the engine runs without a backend client, without bot_started and
    // without marking the warm start complete.
    if (!has_today_trades || !earliest_ts) {
        if (!velmora::utils::PSXMarketHours::can_paper_trade(now)) {
            log_line("Market is closed. Bot will run off-hours scan to generate queued signals.");
        } else {
            std::cout << "\n" << kDash70 << "\n"
                      << "⏳ WAITING FOR FIRST MARKET TRADE\n"
                      << kDash70 << "\n"
                      << "No trades available for today yet.\n"
                      << "Portfolio loaded. Waiting for first price update...\n"
                      << kDash70 << "\n\n"
                      << std::flush;
        }
        _last_cycle_close = now;
        _last_seen_ts.clear();
        _last_vwap.clear();
        is_running = true;
        _publish_status(detail::polling_state(velmora::utils::PSXMarketHours::can_paper_trade(now)));
        return;
    }

    // The first trade is floored to the cycle grid in UTC: 09:32:10 with 5-minute cycles gives
    // 09:30. The session start moves only later, never earlier.
    const core::DateTime aligned = earliest_ts->to_utc().floor(std::chrono::minutes(config->cycle_minutes));
    if (aligned > *_session_start) _session_start = aligned;
    _last_cycle_close = _session_start;
    _last_seen_ts.clear();
    _last_vwap.clear();
    std::cout << "\n" << kDash70 << "\n";
    if (config->warm_start) {
        std::cout << fmt::format("MODE: LIVE-WARM | Symbols: {} | Interval: {}m\n", symbols_text,
                                 config->cycle_minutes)
                  << kDash70 << "\n";
        std::cout << fmt::format("\nWarm starting from current time: {}\n", _format_local_time(now));
        std::cout << "ARCHITECTURE: warm_start syncs portfolio from backend (cash, positions)\n"
                  << "Historical data seeding is separate and user-controlled.\n\n"
                  << "Restoring account state and revaluing with current market prices...\n\n"
                  << std::flush;
        _initialize_history(now);
        const auto summary = portfolio->get_summary();
        std::cout << "\n" << kDash70 << "\n"
                  << "✅ Warm Start Completed (Portfolio synced from backend)\n"
                  << fmt::format("Cash: {} PKR | Equity: {} PKR\n", core::text::money(summary.cash),
                                 core::text::money(summary.equity));
        if (!summary.positions.empty()) std::cout << fmt::format("Positions: {} open\n", summary.positions.size());
        std::cout << "Now entering LIVE PAPER TRADING...\n" << kDash70 << "\n\n" << std::flush;
        _warm_start_complete = true;
        _joined_mid_session = has_today_trades;
        _sync_initial_portfolio();
    } else {
        std::cout << fmt::format("MODE: LIVE | Symbols: {} | Interval: {}m\n", symbols_text, config->cycle_minutes)
                  << kDash70 << "\n";
        const auto summary = portfolio->get_summary();
        std::cout << "\nStarting fresh from current time\n"
                  << fmt::format("Cash: {} PKR | Equity: {} PKR\n\n", core::text::money(summary.cash),
                                 core::text::money(summary.equity))
                  << std::flush;
        _warm_start_complete = true;
    }

    // Taken after the warm start's history and revaluation, so trades already restored are not
    // counted as the session's own.
    _trade_count_baseline = _current_trade_count();

    // Clears any client the constructor's telemetry build set; with no URL or token it stays empty
    // for the rest of the run.
    _backend_client = std::monostate{};
    if (non_empty(config->backend_url) && non_empty(config->api_token)) {
        try {
            auto client = std::make_shared<client::Velmora>(client::VelmoraOptions{
                .bot_id = bot_id,
                .api_token = config->api_token,
                .account_id = config->account_id,
                .user_id = config->user_id,
                .backend_url = config->backend_url,
                .timeout = 5.0,
                .use_jwt_auth = config->use_jwt_auth,
            });
            _backend_client = std::move(client);
            log_line(fmt::format("Backend client initialized for {}", bot_id));
        } catch (const std::exception& e) {
            if (core::aio::is_cancellation(e)) throw;
            log_line(fmt::format("Failed to initialize backend client: {}",
                                 core::text::error_text(e)));
            // Outside a warm start a failed client only logs and the engine runs without one; a
            // warm start needs the backend, so the failure ends start() before is_running is set.
            if (config->warm_start)
                throw core::RuntimeError(
                    fmt::format("Warm start requires backend connection but initialization failed: {}", e.what()));
        }
    }

    // Running is set, status published and bot_started logged only after the backend client
    // attempt, so a failing warm start never reports a started engine.
    is_running = true;
    _publish_status(detail::polling_state(velmora::utils::PSXMarketHours::can_paper_trade(now)));
    _log_system_event("bot_started", "Paper trading engine started", "info",
                      core::Json{{"symbols", symbols},
                                 {"cycle_minutes", config->cycle_minutes},
                                 {"warm_start", config->warm_start},
                                 {"joined_mid_session", _joined_mid_session}});
}

// ---- Warm-start history seeding -----------------------------------------------

void TradingEngine::_initialize_history(const core::DateTime& now) {
    // In WebSocket mode nothing is loaded or revalued here; start() still calls this and only gets
    // the log line.
    if (_using_websocket) {
        log_line(
            "WebSocket mode: Skipping REST-based history initialization. History will come from WebSocket "
            "aggregator.");
        return;
    }
    portfolio::PriceMap current_prices;
    for (const auto& symbol : symbols) {
        try {
            core::Frame frame = _load_symbol_history(symbol, now, config->use_cache, /*publish=*/false);
            // Both caches get the frame even when it is empty, so every symbol has an entry after
            // a warm start.
            _intraday_cache[symbol] = frame;
            _session_data[symbol] = frame;
            if (!frame.empty()) {
                const auto prices = frame.to_f64("price");
                // The last row's price is the current one; frame is non-empty here, so back() has
                // an element.
                current_prices[symbol] = prices.back();
                if (auto last = max_ts(frame)) _last_seen_ts[symbol] = *last;
            } else if (auto it = _symbol_open_price_today.find(symbol); it != _symbol_open_price_today.end()) {
                current_prices[symbol] = it->second;
                log_line(fmt::format("[{}] Using today's first price: {}", symbol, core::text::price(it->second)));
            }
        } catch (const std::exception& e) {
            if (core::aio::is_cancellation(e)) throw;
            log_line(fmt::format("Could not load price for {} during warm start: {}", symbol,
                                 core::text::error_text(e)));
            // On a failed load, a held position with a positive average cost is valued at that
            // cost; the first matching position wins.
            for (const auto& pos : portfolio->get_summary().positions) {
                if (pos.symbol == symbol && pos.avg_cost > 0.0) {
                    current_prices[symbol] = pos.avg_cost;
                    break;
                }
            }
        }
    }
    // Revaluation needs at least one price; with none the portfolio keeps its stored valuation.
    if (!current_prices.empty()) {
        portfolio->revalue_and_snapshot(now, current_prices);
        log_line(fmt::format("Revalued portfolio with current market prices for {} symbols", current_prices.size()));
    } else {
        log_line("Warning: No prices available for warm start. Portfolio not revalued.");
    }
    _log_daily_first_trades();
    const auto summary = portfolio->get_summary();
    if (!summary.positions.empty())
        log_line(fmt::format("Warm start: Restored {} positions, cash: {} PKR, equity: {} PKR",
                             summary.positions.size(), core::text::money(summary.cash),
                             core::text::money(summary.equity)));
    else
        log_line(fmt::format("Warm start: No previous positions, cash: {} PKR, equity: {} PKR",
                             core::text::money(summary.cash), core::text::money(summary.equity)));
    // The session's starting equity is the equity after revaluation, replacing the one set at
    // construction.
    _session_start_equity = summary.equity;
    for (const auto& [symbol, frame] : _session_data) {
        if (frame.empty()) continue;
        // The batch is not used: signals are only primed from each non-empty frame, and
        // insert_or_assign replaces any older signal for the symbol.
        auto [snapshot, batch] = _build_signal_snapshot(symbol, frame, now);
        if (snapshot) _active_signals.insert_or_assign(symbol, std::move(*snapshot));
    }
    log_line("Warm start: Signals primed from cumulative intraday data (no trades executed).");
}

}  // namespace velmora::trader_core::execution
