// TradingEngine: trade records, recent trades, the console reports (per
// cycle, hourly, end of session), cycle publishing, the telemetry chain with
// its backend log hook, system events, the restore of saved positions, the
// start-up portfolio sync and the link to the deferred-signal store.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "velmora/client.hpp"
#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"
#include "velmora/trader_core/execution/marketloop_reporting_text.hpp"
#include "velmora/trader_core/execution/pendbox.hpp"
#include "velmora/trader_core/execution/runbook.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"
#include "velmora/trader_core/utils.hpp"
#include "velmora/trader_core/utils/metrics_csv.hpp"

namespace velmora::trader_core::execution {

using detail::non_empty;
using trader_core::utils::log_line;
using trader_core::utils::now_tz;
using namespace detail::report_text;

namespace {

// Reports the trading engine's state: builds the telemetry chain, restores account state, reads
// trades from the portfolio store, prints console reports and publishes cycle reports.
// _build_telemetry opens a runbook session and combines its sinks into one CompositeTelemetry,
// returning any backend TelemetryClient beside it; the publishing methods send CycleReport values
// through _telemetry, and _publish_cycle also pushes to the client held in _backend_client.
// _restore_account picks between the paper account file and the portfolio store by revision, and
// _save_account_state writes the revision for the next pick. Queued signals move to and from
// pendbox.
const std::string kRule(70, '-');

/// A required key of a cycle record; its absence is a KeyError naming it.
const core::Json& required(const core::Json& record, const char* key) {
    auto it = record.find(key);
    // The message is the key in single quotes, as in 'equity', so a missing key fails with its
    // name.
    if (it == record.end()) throw core::KeyError(fmt::format("'{}'", key));
    return *it;
}

/// A key read with a fallback for a missing or null value (a copy: the
/// fallback is often a temporary).
core::Json value_or(const core::Json& record, const char* key, core::Json fallback) {
    // A record that is not a mapping reads as if every key were missing.
    if (!record.is_object()) return fallback;
    auto it = record.find(key);
    return it == record.end() || it->is_null() ? fallback : *it;
}

// Missing or null values give the fallback; a present value goes through to_float, whose error
// names `what` when given, else the key.
double float_or(const core::Json& record, const char* key, double fallback, const char* what = nullptr) {
    if (!record.is_object()) return fallback;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return fallback;
    return to_float(*it, what ? what : key);
}

/// The metrics record of a cycle payload's "metrics" entry: a cycle record
/// holding its own "metrics", a metrics mapping with every figure, or any
/// partial mapping of figures (a missing ratio is unavailable unless its
/// value is given).
portfolio::TradeMetrics metrics_of(const core::Json& entry) {
    // A cycle record is recognised by its nested metrics mapping, which TradeMetrics::from_dict
    // reads whole.
    if (entry.is_object() && entry.contains("metrics") && entry.at("metrics").is_object())
        return portfolio::TradeMetrics::from_dict(entry.at("metrics"));
    // Anything that is not a mapping becomes an empty one, so every figure takes its fallback and
    // every ratio reads unavailable.
    const core::Json m = entry.is_object() ? entry : core::Json::object();
    portfolio::TradeMetrics out;
    const auto num = [&](const char* key, double fallback) { return float_or(m, key, fallback); };
    const auto ratio = [&](const char* key) {
        // A NaN ratio is shown as 0.0, while its availability flag is decided separately below.
        const double v = num(key, 0.0);
        return std::isnan(v) ? 0.0 : v;
    };
    // An explicit flag wins; otherwise a ratio is available when its value key is present and not
    // null. Example: {sharpe_ratio: 1.2} gives true, while {sharpe_ratio_available: false,
    // sharpe_ratio: 1.2} gives false.
    const auto flag = [&](const char* flag_key, const char* value_key) {
        auto it = m.find(flag_key);
        if (it != m.end() && !it->is_null()) return core::truthy(*it);
        auto v = m.find(value_key);
        return v != m.end() && !v->is_null();
    };
    out.total_return_pct = num("total_return_pct", 0.0);
    out.daily_return_pct = num("daily_return_pct", 0.0);
    // Session return falls back to daily return and cumulative return to total return, so
    // {daily_return_pct: 0.4} gives a session return of 0.4.
    out.session_return_pct = num("session_return_pct", num("daily_return_pct", 0.0));
    out.cumulative_return_pct = num("cumulative_return_pct", num("total_return_pct", 0.0));
    out.sharpe_ratio = ratio("sharpe_ratio");
    out.session_sharpe_ratio = ratio("session_sharpe_ratio");
    out.sortino_ratio = ratio("sortino_ratio");
    out.volatility_pct = ratio("volatility_pct");
    out.win_loss_ratio = ratio("win_loss_ratio");
    out.max_drawdown_pct = num("max_drawdown_pct", 0.0);
    out.exposure_pct = num("exposure_pct", 0.0);
    out.turnover_pct = num("turnover_pct", 0.0);
    out.cumulative_pnl = num("cumulative_pnl", 0.0);
    out.sharpe_ratio_available = flag("sharpe_ratio_available", "sharpe_ratio");
    out.session_sharpe_ratio_available = flag("session_sharpe_ratio_available", "session_sharpe_ratio");
    out.sortino_ratio_available = flag("sortino_ratio_available", "sortino_ratio");
    out.volatility_available = flag("volatility_available", "volatility_pct");
    out.win_loss_ratio_available = flag("win_loss_ratio_available", "win_loss_ratio");
    return out;
}

// An available 1.234 prints as 1.23; an unavailable ratio prints as a dash whatever its value.
std::string optional_ratio(double value, bool available) { return available ? core::text::fixed(value, 2) : "-"; }

/// A trade time read from text ("Z" taken as +00:00), or none.
std::optional<core::DateTime> parse_trade_time(const core::Json& value) {
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    std::string fixed_text;
    // Every Z in the text is replaced, not only a trailing one, before the ISO parse.
    for (char c : text) {
        if (c == 'Z') fixed_text += "+00:00";
        else fixed_text += c;
    }
    return core::DateTime::try_parse_iso(fixed_text);
}

// Any row type with a to_dict method becomes one element of a JSON array, in the same order.
template <class Row>
core::Json rows_json(const std::vector<Row>& rows) {
    core::Json out = core::Json::array();
    for (const auto& r : rows) out.push_back(r.to_dict());
    return out;
}

/// The zero metrics of a report that has no cycle behind it; cumulative P&L
/// as given.
portfolio::TradeMetrics zero_metrics(double cumulative_pnl = 0.0) {
    portfolio::TradeMetrics m;
    m.cumulative_pnl = cumulative_pnl;
    return m;
}

/// A report of the account in `summary` with no cycle behind it: its cash,
/// equity and positions, and zero metrics that carry its P&L. The caller
/// sets the positions' value and anything else the report holds.
CycleReport account_report(const std::string& bot_id, const core::DateTime& ts, const std::string& status,
                           const portfolio::PortfolioSummary& summary) {
    CycleReport report;
    report.bot_id = bot_id;
    report.timestamp = ts;
    report.status = status;
    report.equity = summary.equity;
    report.cash = summary.cash;
    // Cumulative P&L is realized plus unrealized: 1500 realized and -200 unrealized give 1300,
    // while every other metric stays zero.
    report.metrics = zero_metrics(summary.realized_pnl + summary.unrealized_pnl);
    report.positions = rows_json(summary.positions);
    return report;
}

}  // namespace

// ---- Built -----------------------------------------------------------------------

std::string TradingEngine::_determine_strategy_name(const strategies::StrategyPtr& strategy_obj) const {
    // A null strategy is named custom_strategy; otherwise the strategy's own name is used.
    if (!strategy_obj) return "custom_strategy";
    return strategy_obj->name();
}

std::pair<std::shared_ptr<TelemetrySink>, std::shared_ptr<telemetry::TelemetryClient>>
TradingEngine::_build_telemetry(std::shared_ptr<TelemetrySink> telemetry,
                                std::function<void(const core::Json&)> in_process_push) {
    // A sink handed in is used as it is: no runbook session is started and no backend client is
    // returned.
    if (telemetry) return {std::move(telemetry), nullptr};

    std::vector<std::shared_ptr<TelemetrySink>> sinks;
    // The runbook and its session come before any sink, since SessionTelemetry is built over
    // *runbook and the session id is logged next.
    runbook = std::make_shared<Runbook>(bot_id, config->log_dir);
    // A missing or zero initial_cash starts the session with 1,000,000.
    const double initial_cash =
        config->initial_cash && *config->initial_cash != 0.0 ? *config->initial_cash : 1'000'000.0;
    core::Json session_config{{"cycle_minutes", config->cycle_minutes},
                              {"position_notional", config->position_notional},
                              {"warm_start", config->warm_start}};
    // Warm-start runs open a live-warm session, others paper-live; the session config keeps only
    // cycle length, position size and the warm-start flag.
    runbook->start_session(config->warm_start ? "live-warm" : "paper-live", initial_cash, symbols,
                           std::move(session_config));
    log_line(fmt::format("[{}] Started session: {}", bot_id, runbook->current_session()->session_id));
    sinks.push_back(std::make_shared<SessionTelemetry>(*runbook, bot_id));
    sinks.push_back(std::make_shared<FileTelemetry>(config->log_dir, bot_id));

    std::shared_ptr<telemetry::TelemetryClient> client;
    try {
        // At most one extra sink is added: an in-process callback wins over the backend relay,
        // which needs a non-empty URL and token with local_mode off; local mode or a missing URL
        // or token adds nothing beyond the session and file sinks.
        if (in_process_push) {
            log_line(fmt::format("[{}] Using CallbackTelemetry (dashboard mode)", bot_id));
            sinks.push_back(std::make_shared<CallbackTelemetry>(std::move(in_process_push)));
        } else if (non_empty(config->backend_url) && non_empty(config->api_token) && !config->local_mode) {
            log_line(fmt::format("[{}] ✓ Initializing BackendRelayTelemetry", bot_id));
            log_line(fmt::format("[{}]   Backend URL: {}", bot_id, *config->backend_url));
            log_line(fmt::format("[{}]   Token: ...", bot_id));
            // Building the client may throw; the catch below then closes the sinks and ends the
            // session before rethrowing.
            client = std::make_shared<telemetry::TelemetryClient>(telemetry::TelemetryClientOptions{
                .bot_id = bot_id,
                .api_token = config->api_token,
                .account_id = config->account_id,
                .backend_url = config->backend_url,
                .bot_label = bot_id,
                .user_id = config->user_id,
                .use_jwt_auth = config->use_jwt_auth,
            });
            sinks.push_back(std::make_shared<BackendRelayTelemetry>(client));
            log_line(fmt::format("[{}] ✓ Backend telemetry ready - will push to {}", bot_id, *config->backend_url));
        } else if (config->local_mode) {
            log_line(fmt::format("[{}] 📁 Local mode: Using local files only (no backend)", bot_id));
        } else {
            log_line(fmt::format("[{}] ⚠ WARNING: No backend telemetry (backend_url={}, token={})", bot_id,
                                 config->backend_url.value_or("None"),
                                 core::text::bool_text(non_empty(config->api_token))));
        }
    } catch (...) {
        // The backend client was refused (a bad token, a plain-http URL): the
        // session just started must not stay open, nor the sinks made for it.
        for (const auto& sink : sinks) {
            // Close errors are swallowed so that every sink still gets its close call.
            try {
                sink->close();
            } catch (...) {
            }
        }
        try {
            // A failure to end the session is only logged, so the rethrow below still carries the
            // original error.
            runbook->end_session();
        } catch (const std::exception& e) {
            log_line(fmt::format("Warning: Could not end session: {}", core::text::error_text(e)));
        }
        throw;
    }
    // The client is returned beside the composite so the caller can reach the backend directly; it
    // is null unless the backend relay was chosen.
    return {std::make_shared<CompositeTelemetry>(std::move(sinks)), std::move(client)};
}

velmora::utils::PaperTradingLogger::BackendHook TradingEngine::_build_backend_log_hook() const {
    // Only a non-null TelemetryClient held in _backend_client gives a hook; any other alternative
    // gives an empty hook.
    auto held = std::get_if<std::shared_ptr<telemetry::TelemetryClient>>(&_backend_client);
    if (!held || !*held) return {};
    // The hook keeps the client it was made with, whatever the engine holds
    // later, and the bot id by value: it may outlive neither.
    std::shared_ptr<telemetry::TelemetryClient> client = *held;
    std::string id = bot_id;
    return [client, id](const std::string& level, const std::string& message, const core::Json& context,
                        const std::string& stream) {
        // A failed push is logged under the copied bot id and not rethrown, so a log call never
        // fails because of the backend.
        try {
            client->log_event(message, telemetry::LogEventOptions{.level = level, .context = context, .stream = stream});
        } catch (const std::exception& e) {
            log_line(fmt::format("[{}] Failed to push {} log: {}", id, stream, core::text::error_text(e)));
        }
    };
}

void TradingEngine::_log_system_event(const std::string& event, const std::string& message, const std::string& level,
                                      core::Json context) {
    // Without a paper logger the event is dropped.
    if (!_paper_logger) return;
    std::optional<core::Json> ctx;
    // An empty or non-mapping context is passed on as no context at all.
    if (context.is_object() && !context.empty()) ctx = std::move(context);
    _paper_logger->log_system(event, message, level, std::move(ctx));
}

namespace {

/// Saved positions (symbol -> {"qty", "avg_cost"}) as rows to restore, whole
/// shares, positions of no shares left out. Every entry is read before any
/// is written: a bad entry is an error and restores nothing.
std::vector<portfolio::PositionRestore> saved_positions(const core::Json& positions) {
    if (!positions.is_object())
        throw core::TypeError(fmt::format("positions must be a dict, not {}", core::kind_name(positions)));
    std::vector<portfolio::PositionRestore> rows;
    for (const auto& [symbol, entry] : positions.items()) {
        if (!entry.is_object())
            throw core::TypeError(fmt::format("position of {} must be a dict, not {}", symbol, core::kind_name(entry)));
        // A missing qty reads as 0 and a missing avg_cost as 0.0; as_int and as_double throw on
        // values of the wrong kind, which aborts the whole list.
        const std::int64_t qty = entry.contains("qty") ? core::as_int(entry.at("qty"), "qty") : 0;
        const double avg_cost = entry.contains("avg_cost") ? core::as_double(entry.at("avg_cost"), "avg_cost") : 0.0;
        // Flat entries are skipped, so an entry with qty 0 restores nothing for its symbol.
        if (qty == 0) continue;
        rows.push_back({symbol, static_cast<double>(qty), avg_cost});
    }
    return rows;
}

}  // namespace

void TradingEngine::_restore_positions_from_account(const core::Json& positions) {
    // An empty mapping is a no-op; a non-mapping is left to saved_positions, which throws a
    // TypeError.
    if (positions.is_object() && positions.empty()) return;
    // The portfolio writes the rows in one transaction.
    const std::vector<portfolio::PositionRestore> rows = saved_positions(positions);
    // restore_positions answers one flag per row, in row order; true prints Restored, false
    // Updated.
    const std::vector<bool> opened = portfolio->restore_positions(rows);
    for (std::size_t i = 0; i < rows.size(); ++i)
        log_line(fmt::format("{} position: {} x {} @ {}", opened[i] ? "Restored" : "Updated", rows[i].symbol,
                             static_cast<std::int64_t>(rows[i].quantity), core::text::fixed(rows[i].avg_cost, 2)));
    log_line(fmt::format("Restored {} positions from account state", positions.size()));
}

// Returns true only when the portfolio store's own state was kept, false when the account file or
// the default cash was used. A store the engine did not open (own_store false) only ever gets the
// account-file restore.
bool TradingEngine::_restore_account(const SimwalletRead& read, const std::optional<std::string>& error,
                                     double default_cash, bool own_store) {
    const std::string account_file = account_manager->account_file().string();
    const auto reset_line = [&] {
        log_line(fmt::format("[INFO] Reset paper account for {}/{}: cash={}", config->user_id, bot_id,
                             core::text::money(default_cash)));
    };
    const auto restore_line = [&](const std::string& from, double cash, std::size_t positions) {
        log_line(fmt::format("📂 Restored account state from {}\n   Cash: {} | Positions: {}", from,
                             core::text::money(cash), positions));
    };
    // The account file's own restore: its cash, and its positions written
    // into the store; a store the engine opened without saved positions has
    // its cash set to the starting cash.
    const auto from_account = [&](const std::optional<SimwalletState>& saved) {
        // Without saved state the cash to reach is default_cash.
        const double starting_cash = saved ? saved->cash : default_cash;
        if (saved)
            restore_line(account_file, saved->cash, saved->positions.size());
        else if (!error)  // a failed read has its own line
            reset_line();
        const bool has_positions = saved && saved->positions.is_object() && !saved->positions.empty();
        // Only an engine-owned store without saved positions has its cash moved to the starting
        // cash: store cash 1,000,000 and saved cash 900,000 apply -100,000; differences within
        // 1e-6 are ignored.
        if (own_store && !has_positions) {
            const double delta = starting_cash - portfolio->get_summary().cash;
            if (std::fabs(delta) > 1e-6) portfolio->apply_cash_adjustment(delta);
        }
        // With saved positions present, only the positions are written; the cash is not adjusted
        // here.
        if (has_positions) _restore_positions_from_account(saved->positions);
        return false;
    };

    if (error) log_line(fmt::format("[WARN] Failed to load account state, starting fresh: {}", *error));
    // A damaged file is kept for whoever wants to look at it, whichever
    // store the engine has: the next save would replace it.
    if (!error && read.outcome == SimwalletRead::Malformed) account_manager->set_aside_damaged(read.reason);
    const std::optional<SimwalletState>& saved = read.state;
    // A store that was handed in is the caller's: only the account file's
    // restore applies to it.
    if (!own_store) return from_account(error ? std::nullopt : saved);

    const portfolio::PortfolioSummary store = portfolio->get_summary();
    // A store without a database path is named memory in the log lines.
    const std::string store_file = portfolio->db_path() ? portfolio->db_path()->string() : std::string("memory");
    // The store's state stays as it is: only its line is written.
    const auto from_store = [&] {
        restore_line(store_file, store.cash, store.positions.size());
        return true;
    };

    if (!error && read.outcome == SimwalletRead::Loaded && saved) {
        // A file without a revision, or with the store's revision, is taken as agreeing with the
        // store and restored from the file.
        if (!saved->portfolio_revision || *saved->portfolio_revision == store.revision) return from_account(saved);
        const std::int64_t theirs = *saved->portfolio_revision;
        // The higher revision wins: a file at revision 7 and a store at 9 keep the store as it is.
        if (store.revision > theirs) {
            log_line(fmt::format("[WARN] Paper account file {} is behind the portfolio store {} (revision {} < {}): "
                                 "cash and positions restored from the store",
                                 account_file, store_file, theirs, store.revision));
            return from_store();
        }
        log_line(fmt::format("[WARN] Portfolio store {} is behind the paper account file {} (revision {} < {}): "
                             "cash and positions restored from the account file",
                             store_file, account_file, store.revision, theirs));
        restore_line(account_file, saved->cash, saved->positions.size());
        // saved_positions is evaluated before restore_state runs, so a bad entry throws before the
        // store is written; the file's revision is passed along with its cash and positions.
        portfolio->restore_state(saved->cash, saved_positions(saved->positions), theirs);
        return false;
    }

    // No usable account file: the store holds the whole state when it holds
    // any; only a bot without any state starts from the default cash.
    const bool store_has_state = store.revision > 0 || !store.positions.empty() || portfolio->trade_count() > 0;
    if (!store_has_state) return from_account(std::nullopt);
    log_line(fmt::format("[WARN] No usable paper account file at {}: cash and positions restored from the "
                         "portfolio store {}",
                         account_file, store_file));
    return from_store();
}

// Positions are saved as symbol -> {qty, avg_cost}, the shape saved_positions reads back, together
// with the summary's revision so the next restore can compare revisions.
void TradingEngine::_save_account_state(const portfolio::PortfolioSummary& summary, double equity) {
    core::Json positions = core::Json::object();
    for (const auto& pos : summary.positions)
        positions[pos.symbol] = core::Json{{"qty", pos.qty}, {"avg_cost", pos.avg_cost}};
    account_manager->save_account(summary.cash, positions, equity, config->account_id, _carried_initial_capital,
                                  summary.revision);
}

std::int64_t TradingEngine::_current_trade_count() {
    try {
        // At most 10000 trades are fetched, so the count tops out there; a failing store reads as
        // zero trades.
        return static_cast<std::int64_t>(portfolio->get_trades(10000).size());
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- Trade records -------------------------------------------------------------

core::Json TradingEngine::_serialize_trade(const portfolio::Trade& trade) {
    // quantity goes through whole_shares, commission comes from the trade's fees, and source and
    // strategy_name are the engine's own, so every record from one engine carries the same
    // strategy name.
    core::Json record = core::Json::object();
    record["id"] = trade.id;
    record["timestamp"] = trade.ts.iso();
    record["symbol"] = trade.symbol;
    record["side"] = trade.side;
    record["quantity"] = whole_shares(trade.quantity);
    record["price"] = trade.price;
    record["cost"] = trade.cost;
    record["pnl_realized"] = trade.pnl_realized;
    record["commission"] = trade.fees;
    record["slippage_bps"] = trade.slippage_bps;
    record["source"] = bot_id;
    record["strategy_name"] = _strategy_name;
    record["execution_type"] = "average_cost";
    return record;
}

// ---- Recent trades ---------------------------------------------------------------

std::vector<core::Json> TradingEngine::_get_recent_trades(std::optional<std::size_t> limit) {
    try {
        // No limit, or a limit of 0, fetches up to 10000 rows.
        const std::size_t fetch = limit && *limit != 0 ? *limit : 10000;
        const std::vector<core::Json> rows = portfolio->get_trades(fetch);
        if (rows.empty()) return {};
        // _today_date, when set, replaces the current date in the day filter.
        const date::year_month_day today = _today_date ? *_today_date : now_tz().date();

        // Each kept trade paired with its parsed time as the sort key; there is no key when the
        // time could not be read.
        struct Dated {
            core::Json trade;
            std::optional<core::DateTime> key;
        };
        std::vector<Dated> kept;
        kept.reserve(rows.size());
        for (const auto& row : rows) {
            if (!row.is_object())
                throw core::TypeError(fmt::format("trade row must be a dict, not {}", core::kind_name(row)));
            // A row without ts uses empty text, and that value is copied into the trade's
            // timestamp as it is.
            const core::Json ts = row.contains("ts") ? row.at("ts") : core::Json("");
            std::optional<core::DateTime> when = parse_trade_time(ts);
            // Only rows whose time could be read are filtered by day; a row with an unreadable
            // time is kept.
            if (when) {
                // A time without zone is exchange time: the filter must not
                // depend on the zone of the machine it runs on.
                const core::DateTime local = when->is_aware() && _local_tz ? when->to_zone(*_local_tz) : *when;
                if (local.date() != today) continue;
                // A naive time is given the local zone, or the exchange zone when none is set, so
                // it sorts as an instant beside zoned ones.
                if (!when->is_aware()) when = when->localize(_local_tz.value_or(std::string(core::kExchangeTimeZone)));
            }
            core::Json trade = core::Json::object();
            trade["timestamp"] = ts;
            trade["symbol"] = value_or(row, "symbol", "");
            trade["side"] = value_or(row, "side", "");
            trade["quantity"] = whole_shares(value_or(row, "quantity", 0));
            trade["price"] = float_or(row, "price", 0.0);
            trade["pnl_realized"] = float_or(row, "pnl_realized", 0.0);
            kept.push_back({std::move(trade), when});
        }
        // Oldest first. A row whose time cannot be read has only its text to
        // go by: such rows come first, ordered by that text; dated rows follow
        // by instant. Equal keys keep the store's order.
        std::stable_sort(kept.begin(), kept.end(), [](const Dated& a, const Dated& b) {
            if (a.key.has_value() != b.key.has_value()) return !a.key.has_value();
            if (a.key) return *a.key < *b.key;
            return core::text::display(a.trade.at("timestamp")) < core::text::display(b.trade.at("timestamp"));
        });
        std::vector<core::Json> out;
        out.reserve(kept.size());
        for (auto& d : kept) out.push_back(std::move(d.trade));
        // The newest rows are kept: 12 rows with limit 5 drop the first 7.
        if (limit && *limit != 0 && out.size() > *limit) out.erase(out.begin(), out.end() - *limit);
        return out;
    } catch (const std::exception& e) {
        log_line(fmt::format("Could not retrieve recent trades: {}", core::text::error_text(e)));
        return {};
    }
}

// ---- Per-cycle console report ----------------------------------------------------------

void TradingEngine::_log_metrics(const core::Json& payload, const core::DateTime& cycle_end, bool warm_start,
                                 std::optional<std::vector<core::Json>> recent_trades) {
    // A payload that is not a mapping is a TypeError naming its kind.
    if (!payload.is_object())
        throw core::TypeError(fmt::format("payload must be a dict, not {}", core::kind_name(payload)));

    // 1-3
    const portfolio::TradeMetrics metrics = metrics_of(value_or(payload, "metrics", core::Json::object()));
    const portfolio::PortfolioSummary summary = portfolio->get_summary();
    // Equity and cash come from the payload when given, else from the live portfolio summary.
    const double equity = float_or(payload, "equity", summary.equity);
    const double cash = float_or(payload, "cash", summary.cash);
    core::Json rows = core::Json::array();
    // Payload positions are used only when they form a non-empty array; otherwise rows are built
    // from the portfolio.
    if (auto it = payload.find("positions"); it != payload.end() && it->is_array() && !it->empty()) rows = *it;
    if (rows.empty() && !summary.positions.empty()) {
        const core::Json prices = value_or(payload, "prices", core::Json::object());
        for (const auto& pos : summary.positions) {
            // Shorts are open positions too and are shown (negative quantity).
            if (pos.qty == 0.0) continue;
            // The mark is the payload price for the symbol, else the average cost: 100 shares at
            // avg 50 with a price of 52 give a market value of 5200.
            double price = pos.avg_cost;
            if (prices.is_object()) {
                if (auto p = prices.find(pos.symbol); p != prices.end() && !p->is_null())
                    price = to_float(*p, pos.symbol);
            }
            rows.push_back(core::Json{{"symbol", pos.symbol},
                                      {"qty", whole_shares(pos.qty)},
                                      {"avg_cost", pos.avg_cost},
                                      {"current_price", price},
                                      {"market_value", price * pos.qty}});
        }
    }

    // 4-5
    const std::string cycle_label = _format_local_time(cycle_end);
    if (warm_start && !config->verbose_warm_start) return;

    // 6-7
    const double total_pnl = summary.realized_pnl + summary.unrealized_pnl;
    // A stopped engine shows STOP even during warm start.
    const std::string status = !is_running ? "STOP" : warm_start ? "WARM" : "RUN";

    // 8. Compact form.
    if (!config->detailed_logs) {
        log_line(fmt::format("{} {} | Cash {} | Equity {} | PnL {} | Session {}% | Total {}% | Positions {} | "
                             "Exposure {}%",
                             status, cycle_label, amount(cash), amount(equity), signed_amount(total_pnl),
                             core::text::fixed(metrics.session_return_pct, 2),
                             core::text::fixed(metrics.total_return_pct, 2), rows.size(),
                             core::text::fixed(metrics.exposure_pct, 2)));
        return;
    }

    // 9.1-9.3 Detailed form: the logger lines.
    log_line(fmt::format(
        "Portfolio {}% today | Total {}% | Sharpe {} | Session Sharpe {} | Sortino {} | MaxDD {}% | Vol {} | "
        "Win/Loss {} | Exposure {}% | Turnover {}%",
        core::text::fixed(metrics.session_return_pct, 2), core::text::fixed(metrics.total_return_pct, 2),
        optional_ratio(metrics.sharpe_ratio, metrics.sharpe_ratio_available),
        optional_ratio(metrics.session_sharpe_ratio, metrics.session_sharpe_ratio_available),
        optional_ratio(metrics.sortino_ratio, metrics.sortino_ratio_available),
        core::text::fixed(metrics.max_drawdown_pct, 2),
        metrics.volatility_available ? core::text::fixed(metrics.volatility_pct, 2) + "%" : std::string("-"),
        optional_ratio(metrics.win_loss_ratio, metrics.win_loss_ratio_available),
        core::text::fixed(metrics.exposure_pct, 2), core::text::fixed(metrics.turnover_pct, 2)));
    if (!rows.empty()) {
        std::vector<std::string> top;
        // The first three rows in their given order, not sorted by value; required throws a
        // KeyError for any of symbol, qty, current_price or market_value a row lacks.
        for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
            const core::Json& row = rows[i];
            top.push_back(fmt::format("{} {} @ {} ({})", excerpt(core::as_string(required(row, "symbol"), "symbol")),
                                      shares_text(required(row, "qty")),
                                      core::text::fixed(to_float(required(row, "current_price"), "current_price"), 2),
                                      amount(to_float(required(row, "market_value"), "market_value"))));
        }
        log_line(fmt::format("Top positions: {}", fmt::join(top, " | ")));
    }
    const double total_fees = float_or(payload, "total_fees", 0.0);
    const double avg_slippage = float_or(payload, "avg_slippage_bps", 0.0);
    // The fees line appears only when fees or average slippage are non-zero.
    if (total_fees != 0.0 || avg_slippage != 0.0)
        log_line(fmt::format("Cycle fees {} | Avg slippage {} bps", core::text::fixed(total_fees, 2),
                             core::text::fixed(avg_slippage, 2)));

    // 9.4 The summary box.
    std::string out;
    const auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("");
    line("\n" + kRule);
    line("PORTFOLIO SUMMARY");
    line(kRule);
    line(fmt::format("{:<13}{} PKR", "Cash:", amount(cash)));
    line(fmt::format("{:<13}{} PKR", "Equity:", amount(equity)));
    line(fmt::format("{:<13}{}", "Total PnL:",
                     _colorize(signed_amount(total_pnl) + " PKR", total_pnl >= 0.0 ? "green" : "red")));
    if (!rows.empty()) {
        double total_value = 0.0;
        // Total value sums market_value, with missing values counted as 0.
        for (const auto& row : rows) total_value += float_or(row, "market_value", 0.0);
        line(fmt::format("{:<13}{} open | Total Value: {} PKR", "Positions:", rows.size(), amount(total_value)));
    } else {
        line(fmt::format("{:<13}0 open", "Positions:"));
    }
    line(fmt::format("{:<13}{}", "Status:", status));
    line(kRule);

    // 9.5 Positions.
    if (rows.empty()) {
        line("\nPOSITIONS: None");
    } else {
        line("\nPOSITIONS");
        line(kRule);
        line(fmt::format("{:<10} {:>8} {:>12} {:>12} {:>15} {:>15}", "Symbol", "Qty", "Avg Cost", "Price",
                         "Unreal PnL", "Value"));
        line(kRule);
        for (const auto& row : rows) {
            const core::Json sym = value_or(row, "symbol", "");
            const std::string symbol = excerpt(core::text::display(sym));
            // The quantity is truncated toward zero, so 2.7 lists as 2 and -0.4 is dropped as
            // flat.
            const std::int64_t qty = row.is_object() && row.contains("qty") && !row.at("qty").is_null()
                                         ? static_cast<std::int64_t>(to_float(row.at("qty"), "qty"))
                                         : 0;
            // Shorts are listed with their negative quantity; flat rows are not.
            if (symbol.empty() || qty == 0) continue;
            const double avg_cost = float_or(row, "avg_cost", 0.0);
            const double price = float_or(row, "current_price", avg_cost);
            // Unrealized P&L is (price - avg_cost) x qty: (52 - 50) x 100 = 200, and a short of
            // -100 at the same prices shows -200.
            const double unrealized = (price - avg_cost) * static_cast<double>(qty);
            // A row's own market_value wins over price x qty.
            const double value = float_or(row, "market_value", price * static_cast<double>(qty));
            line(fmt::format("{:<10} {:>8} {:>12} {:>12} {:>15} {:>15}", symbol, qty, core::text::fixed(avg_cost, 2),
                             core::text::fixed(price, 2),
                             _colorize(signed_amount(unrealized), unrealized >= 0.0 ? "green" : "red"),
                             amount(value)));
        }
        line(kRule);
    }

    // 9.6 Recent trades.
    const std::vector<core::Json> trades = recent_trades ? std::move(*recent_trades) : _get_recent_trades();
    if (!trades.empty()) {
        line("\nRECENT TRADES (since open)");
        line(kRule);
        for (const auto& trade : trades) {
            // An empty or missing timestamp falls back to the ts key.
            core::Json when = value_or(trade, "timestamp", core::Json());
            if (when.is_null() || (when.is_string() && when.get<std::string>().empty()))
                when = value_or(trade, "ts", core::Json());
            std::string time_text = "-";
            // A readable time is shown in local time; otherwise the raw text, shortened by
            // excerpt, or a dash when there is none.
            if (auto parsed = parse_trade_time(when)) time_text = _format_local_time(*parsed);
            else if (!when.is_null()) time_text = excerpt(core::text::display(when));
            const core::Json side_value = value_or(trade, "side", "");
            const std::string side = excerpt(core::text::display(side_value));
            // Only BUY and SELL are coloured; other sides print plain.
            const std::string side_text =
                side == "BUY" ? _colorize(side, "green") : side == "SELL" ? _colorize(side, "red") : side;
            const core::Json sym = value_or(trade, "symbol", "");
            const double pnl = float_or(trade, "pnl_realized", 0.0);
            line(fmt::format("{} | {:<4} {:>4} {:<8} @ {:>8} | PnL: {}", time_text, side_text,
                             shares_text(value_or(trade, "quantity", 0)),
                             excerpt(core::text::display(sym)),
                             core::text::fixed(float_or(trade, "price", 0.0), 2),
                             _colorize(signed_amount(pnl), pnl >= 0.0 ? "green" : "red")));
        }
        line(kRule);
    }

    // 9.7
    line("");
    std::cout << out << std::flush;
}

// ---- Hourly summary ------------------------------------------------------------------

void TradingEngine::_print_hourly_summary(const core::DateTime& now) {
    // No cycle yet, no summary.
    if (metrics_history.empty()) return;
    const core::Json& last = metrics_history.back();
    // The last cycle record must hold metrics; required throws a KeyError otherwise.
    const portfolio::TradeMetrics metrics = metrics_of(required(last, "metrics"));
    const portfolio::PortfolioSummary summary = portfolio->get_summary();

    std::optional<std::string> best_symbol, worst_symbol;
    double best_pnl = -std::numeric_limits<double>::infinity();
    double worst_pnl = std::numeric_limits<double>::infinity();
    // Best and worst come from the last cycle's positions by unrealized_pnl; a single position is
    // both, and on a tie the earlier row keeps the place since the comparisons are strict.
    for (const auto& row : value_or(last, "positions", core::Json::array())) {
        const double pnl = float_or(row, "unrealized_pnl", 0.0);
        const core::Json sym = value_or(row, "symbol", "");
        const std::string symbol = core::text::display(sym);
        if (pnl > best_pnl) {
            best_pnl = pnl;
            best_symbol = symbol;
        }
        if (pnl < worst_pnl) {
            worst_pnl = pnl;
            worst_symbol = symbol;
        }
    }

    // The window is the hour before now, its start included.
    const core::DateTime cutoff = now - std::chrono::hours(1);
    std::int64_t counted = 0, wins = 0, losses = 0;
    for (const auto& trade : portfolio->get_trades(10000)) {
        // Only times with a zone can be set against `now`.
        const auto when = parse_trade_time(value_or(trade, "ts", ""));
        // Trades with no readable or no zoned time are not counted.
        if (!when || !when->is_aware() || *when < cutoff) continue;
        ++counted;
        const double pnl = float_or(trade, "pnl_realized", 0.0);
        if (pnl > 0.0) ++wins;
        else if (pnl < 0.0) ++losses;
    }
    // Break-even trades count in Trades This Hour but not in the rate: 3 wins, 1 loss and 1 flat
    // give 75.0%.
    const double win_rate =
        wins + losses > 0 ? static_cast<double>(wins) / static_cast<double>(wins + losses) * 100.0 : 0.0;

    const std::string time_label = _format_local_time(now);
    const std::string heartbeat = _format_local_time(now, "%Y-%m-%d %H:%M:%S %Z");
    std::cout << "\n" << kRule << "\n" << std::flush;
    log_line(fmt::format("HOURLY SUMMARY at {}", time_label));
    std::cout << kRule << "\n" << std::flush;
    log_line(fmt::format("Equity:              {} PKR", amount(summary.equity)));
    log_line(fmt::format("Total PnL:           {} PKR", signed_amount(metrics.cumulative_pnl)));
    if (best_symbol && !best_symbol->empty()) {
        const std::string text = fmt::format("{} ({} PKR)", excerpt(*best_symbol), signed_amount(best_pnl));
        // A best performer is green only when its P&L is not negative; a worst performer below is
        // red only when negative.
        log_line("Best Performer:      " + (best_pnl >= 0.0 ? _colorize(text, "green") : text));
    } else {
        log_line("Best Performer:      None");
    }
    if (worst_symbol && !worst_symbol->empty()) {
        const std::string text = fmt::format("{} ({} PKR)", excerpt(*worst_symbol), signed_amount(worst_pnl));
        log_line("Worst Performer:     " + (worst_pnl < 0.0 ? _colorize(text, "red") : text));
    } else {
        log_line("Worst Performer:     None");
    }
    log_line(fmt::format("Trades This Hour:    {}", counted));
    log_line(fmt::format("Win Rate:            {}% ({}W/{}L)", core::text::fixed(win_rate, 1), wins, losses));
    log_line(fmt::format("Drawdown:            {}%", core::text::fixed(metrics.max_drawdown_pct, 2)));
    log_line(fmt::format("Last Heartbeat:       {}", heartbeat));
    std::cout << kRule << "\n\n" << std::flush;
}

// ---- Session summary -------------------------------------------------------------------

void TradingEngine::_print_session_summary() {
    if (metrics_history.empty()) return;
    const core::Json& last = metrics_history.back();
    const portfolio::TradeMetrics metrics = metrics_of(required(last, "metrics"));
    const portfolio::PortfolioSummary summary = portfolio->get_summary();

    const std::string sharpe = optional_ratio(metrics.sharpe_ratio, metrics.sharpe_ratio_available);
    // Trades made this session are the count above the baseline, floored at 0.
    const std::int64_t trades = std::max<std::int64_t>(0, _current_trade_count() - _trade_count_baseline);
    // A zero session start equity falls back to the portfolio's initial cash; a start of 0 or
    // below gives a 0 return.
    const double start_equity = _session_start_equity != 0.0 ? _session_start_equity : portfolio->initial_cash();
    // Example: start 1,000,000 and equity 1,025,000 give 2.50, shown as +2.50%.
    const double session_return = start_equity > 0.0 ? (summary.equity - start_equity) / start_equity * 100.0 : 0.0;
    std::string return_text = core::text::fixed(session_return, 2);
    // Any text not starting with a minus sign gets a plus, so a zero return shows +0.00.
    if (return_text.front() != '-') return_text = "+" + return_text;
    return_text = _colorize(return_text + "%", session_return >= 0.0 ? "green" : "red");

    const std::size_t cycles = metrics_history.size();
    // Live cycles are all cycles in metrics_history minus the warm-start ones.
    const auto warm = static_cast<std::int64_t>(_warm_start_cycles);
    std::cout << "\n" << kRule << "\n"
              << "SESSION SUMMARY\n"
              << kRule << "\n"
              << fmt::format("Total Cycles: {} ({} warm-start + {} live)\n", cycles, warm,
                             static_cast<std::int64_t>(cycles) - warm)
              << fmt::format("Joined Mid-Session: {}\n", _joined_mid_session ? "Yes" : "No")
              << fmt::format("Total Trades: {}\n", trades)
              << fmt::format("Final Equity: {} PKR\n", amount(summary.equity))
              << fmt::format("Final Cash: {} PKR\n", amount(summary.cash))
              << fmt::format("Total Return: {}\n", return_text)
              << fmt::format("Sharpe Ratio: {}\n", sharpe)
              << fmt::format("Max Drawdown: {}%\n", core::text::fixed(metrics.max_drawdown_pct, 2)) << std::flush;

    const core::Json positions = value_or(last, "positions", core::Json::array());
    if (positions.is_array() && !positions.empty()) {
        std::vector<std::string> items;
        for (const auto& row : positions) {
            // Each position row must hold symbol, qty and current_price; a missing one throws a
            // KeyError.
            const core::Json& sym = required(row, "symbol");
            items.push_back(fmt::format("{} {} @ {}",
                                        excerpt(core::text::display(sym)),
                                        shares_text(required(row, "qty")),
                                        core::text::fixed(to_float(required(row, "current_price"), "current_price"), 2)));
        }
        log_line(fmt::format("Positions: {}", fmt::join(items, " | ")));
    } else {
        log_line("Positions: None");
    }
    const std::filesystem::path metrics_path = csv_writer->metrics_path();
    log_line(fmt::format("Metrics CSV: {}", metrics_path.string()));
    log_line(fmt::format("Trades CSV: {}", csv_writer->trades_path().string()));
    // The positions file sits beside the metrics file with _positions added to its stem:
    // metrics.csv gives metrics_positions.csv. The exists check takes an error code, so a
    // filesystem error only hides the line.
    const std::filesystem::path positions_path =
        metrics_path.parent_path() / (metrics_path.stem().string() + "_positions.csv");
    std::error_code ec;
    if (std::filesystem::exists(positions_path, ec)) log_line(fmt::format("Positions CSV: {}", positions_path.string()));
    std::cout << "\n" << std::flush;
}

// ---- Cycle publishing --------------------------------------------------------------------

void TradingEngine::_publish_cycle(const core::DateTime& ts, const core::Json& payload, const core::Json& prices,
                                   const core::Json& trades, const core::Json& batches, double total_fees,
                                   double avg_slippage_bps, std::optional<core::Json> recent_trades) {
    if (!payload.is_object())
        throw core::TypeError(fmt::format("payload must be a dict, not {}", core::kind_name(payload)));
    // equity, cash, positions_value, metrics and positions are required; a missing one throws a
    // KeyError before anything is published.
    const double equity = to_float(required(payload, "equity"), "equity");
    const double cash = to_float(required(payload, "cash"), "cash");
    const double positions_value = to_float(required(payload, "positions_value"), "positions_value");
    const core::Json& metrics = required(payload, "metrics");
    const core::Json& positions = required(payload, "positions");

    // A copy converted in place: inserting key by key into an ordered
    // mapping searches it each time, quadratic in the number of symbols.
    core::Json report_prices = prices.is_object() ? prices : core::Json::object();
    // Each price is converted in place, with the symbol named in any conversion error; a
    // non-mapping prices value gives an empty mapping.
    for (auto& [symbol, price] : report_prices.items()) price = to_float(price, symbol);
    // Recent trades are kept only when they form an array.
    core::Json recent = recent_trades && recent_trades->is_array() ? std::move(*recent_trades) : core::Json::array();

    CycleReport report;
    report.bot_id = bot_id;
    report.timestamp = ts;
    report.status = "ok";
    report.equity = equity;
    report.cash = cash;
    report.positions_value = positions_value;
    report.metrics = metrics_of(metrics);
    report.positions = positions;
    // Null trades or batches become empty arrays.
    report.trades = trades.is_null() ? core::Json::array() : trades;
    report.prices = std::move(report_prices);
    report.batches = batches.is_null() ? core::Json::array() : batches;
    report.total_fees = total_fees;
    report.avg_slippage_bps = avg_slippage_bps;
    report.recent_trades = std::move(recent);
    report.initial_cash = portfolio->initial_cash();

    log_line(fmt::format("[{}] Publishing cycle report: equity={}, positions={}", bot_id, core::text::fixed(equity, 2),
                         positions.is_array() || positions.is_object() ? positions.size() : 0));
    if (_telemetry) _telemetry->publish(report);

    if (!has_backend_client()) return;
    try {
        // recent_trades is moved out of the report only after the report was published above.
        const telemetry::PortfolioUpdateExtras extras{.positions_value = positions_value,
                                                      .timestamp = ts,
                                                      .status = "ok",
                                                      .recent_trades = std::move(report.recent_trades),
                                                      .initial_cash = report.initial_cash};
        // The monostate alternative sends nothing; a null client throws, and the catch below turns
        // that into a warning like any other backend failure.
        std::visit(
            [&](const auto& client) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(client)>, std::monostate>) {
                    if (!client) throw core::RuntimeError("backend client is not set");
                    client->update_portfolio(equity, cash, positions, extras);
                }
            },
            _backend_client);
        log_line(fmt::format("[{}] ✓ Portfolio state sent to backend (equity={})", bot_id,
                             core::text::fixed(equity, 2)));
    } catch (const std::exception& e) {
        log_line(fmt::format("[{}] ⚠ Warning: Failed to send portfolio update to backend: {}", bot_id,
                             core::text::error_text(e)));
    }
}

void TradingEngine::_publish_snapshot(const core::DateTime& ts, const std::string& status) {
    const portfolio::PortfolioSummary summary = portfolio->get_summary();
    std::vector<core::Json> recent = _get_recent_trades();
    CycleReport report = account_report(bot_id, ts, status, summary);
    // Positions value is equity minus cash, floored at zero: equity 990 and cash 1000 give 0.
    report.positions_value = std::max(summary.equity - summary.cash, 0.0);
    report.recent_trades = core::Json(std::move(recent));
    if (_telemetry) _telemetry->publish(report);
}

void TradingEngine::_publish_bar_close(const data::AggregatedBar& bar) {
    if (!_telemetry) return;
    portfolio::PriceMap marks;
    // Marks come from the stream provider when there is one; without it the summary is computed
    // with an empty price map.
    if (const auto provider = stream_provider())
        for (const auto& [symbol, mark] : provider->get_mtm_prices()) marks.emplace(symbol, mark);
    const portfolio::PortfolioSummary summary = portfolio->get_summary(marks);

    CycleReport report =
        account_report(bot_id, _local_tz ? bar.timestamp.to_zone(*_local_tz) : bar.timestamp, "ok", summary);
    report.positions_value = summary.equity - summary.cash;
    // The fills since the previous report: the bar's own, and any the
    // start-up pass over seeded history made.
    const std::size_t count = portfolio->trade_count();
    // Only trades not yet reported are sent: with 12 trades and 9 reported, trades(3) is
    // serialised; _reported_trades is then set to the count even when nothing was new.
    if (count > _reported_trades) {
        for (const auto& trade : portfolio->trades(count - _reported_trades))
            report.trades.push_back(_serialize_trade(trade));
    }
    _reported_trades = count;
    core::Json prices = core::Json::object();
    for (const auto& [symbol, mark] : marks) prices[symbol] = mark;
    report.prices = std::move(prices);
    report.initial_cash = portfolio->initial_cash();

    // The backend hears of a streaming run through its own sync, not a
    // report per bar.
    detail::for_each_sink(_telemetry.get(), [&](TelemetrySink& sink) {
        // BackendRelayTelemetry sinks are skipped, and a sink that throws is logged without
        // stopping the report from reaching the rest.
        if (dynamic_cast<BackendRelayTelemetry*>(&sink)) return;
        try {
            sink.publish(report);
        } catch (const std::exception& e) {
            log_line(fmt::format("⚠️ Bar report to {} failed: {}", sink.name(), core::text::error_text(e)));
        }
    });
}

void TradingEngine::_publish_status(const std::string& status) {
    // A repeated status is not sent again; the new status is remembered even when no telemetry
    // exists.
    if (status == _dashboard_status) return;
    _dashboard_status = status;
    if (!_telemetry) return;
    core::Json payload = core::Json::object();
    payload["timestamp"] = now_tz().iso();
    payload["type"] = "status";
    payload["bot_id"] = bot_id;
    payload["status"] = status;
    detail::push_in_process(_telemetry.get(), payload);
}

// ---- Start-up portfolio sync ---------------------------------------------------------

void TradingEngine::_sync_initial_portfolio() {
    if (!_telemetry) return;
    try {
        const portfolio::PortfolioSummary summary = portfolio->get_summary();
        // No positions, no start-up sync.
        if (summary.positions.empty()) return;

        portfolio::PriceMap prices;
        for (const auto& pos : summary.positions) {
            if (pos.symbol.empty()) continue;
            std::optional<double> price;
            // Each position's price is, in order: the last close or price of its intraday table,
            // its last seen price, its average cost; each step is taken only when the one before
            // is missing or not positive.
            if (auto it = _intraday_cache.find(pos.symbol); it != _intraday_cache.end() && it->second.rows() > 0) {
                const core::Frame& table = it->second;
                if (table.has("close")) price = table.to_f64("close").back();
                else if (table.has("price")) price = table.to_f64("price").back();
            }
            if (!price || *price <= 0.0) {
                auto seen = _last_seen_price.find(pos.symbol);
                price = seen == _last_seen_price.end() ? std::nullopt : std::optional<double>(seen->second);
            }
            if (!price || *price <= 0.0) price = pos.avg_cost;
            // A price that is not a number is none: it never reaches a mark.
            if (price && *price > 0.0) prices[pos.symbol] = *price;
        }
        if (prices.empty()) {
            log_line("⚠️ No market prices available for initial sync, using avg_cost");
            for (const auto& pos : summary.positions)
                if (!pos.symbol.empty() && pos.avg_cost > 0.0) prices[pos.symbol] = pos.avg_cost;
        }
        // With no positive price at all, the sync is left to the first cycle.
        if (prices.empty()) {
            log_line("⚠️ No prices available for initial portfolio sync, will sync on first cycle");
            return;
        }

        // The portfolio is revalued at these prices before the snapshot rows are built.
        portfolio->revalue_and_snapshot(now_tz(), prices);
        const PositionsSnapshot snapshot = _build_positions_snapshot(summary.positions, prices);
        // Equity is cash plus the snapshot's market value, not the summary's equity read before
        // revaluation.
        const double equity = summary.cash + snapshot.total_market_value;

        CycleReport report;
        report.bot_id = bot_id;
        report.timestamp = now_tz();
        report.status = "running";
        report.equity = equity;
        report.cash = summary.cash;
        report.positions_value = snapshot.total_market_value;
        report.metrics = zero_metrics();
        report.positions = rows_json(snapshot.rows);
        core::Json price_json = core::Json::object();
        for (const auto& [symbol, price] : prices) price_json[symbol] = price;
        report.prices = std::move(price_json);
        _telemetry->publish(report);

        std::vector<std::string> held;
        for (const auto& row : snapshot.rows) held.push_back(fmt::format("{} x {}", excerpt(row.symbol), shares_text(row.qty)));
        log_line(fmt::format("✅ Synced initial portfolio to backend: {} position(s), equity Rs. {}",
                             snapshot.rows.size(), core::text::grouped(equity, 2)));
        log_line(fmt::format("   Positions: {}", fmt::join(held, ", ")));
    } catch (const std::exception& e) {
        log_line(fmt::format("⚠️ Failed to sync initial portfolio: {}", core::text::error_text(e)));
        std::cerr << "Initial portfolio sync failed: " << core::text::error_text(e) << std::endl;
    }
}

// ---- Deferred-signal store link -------------------------------------------------------

void TradingEngine::_load_queued_signals_from_storage() {
    try {
        // A missing pendbox is turned into a logged error like any storage failure.
        if (!pendbox) throw core::RuntimeError("no signal queue is attached to the engine");
        // Only signals with status queued are loaded.
        const std::vector<QueuedSignal> stored = pendbox->get_queued_signals("queued");
        if (stored.empty()) return;
        log_line(fmt::format("Loading {} queued signal(s) from persistent storage...", stored.size()));
        for (const auto& row : stored) {
            // executed_at is cleared and signal_id is carried over from storage.
            SignalSnapshot snapshot{.symbol = row.symbol,
                                    .side = row.side,
                                    .strategy_signal = row.strategy_signal,
                                    .bias = row.bias,
                                    .generated_at = row.generated_at,
                                    .signal_price = row.signal_price,
                                    .vwap = row.vwap,
                                    .target_qty = row.target_qty,
                                    .note = row.note,
                                    .delta_pct = row.delta_pct,
                                    .executed_at = std::nullopt,
                                    .batch_label = row.batch_label,
                                    .signal_id = row.signal_id};
            // Loaded signals are appended after any already queued in memory.
            _queued_signals.push_back(std::move(snapshot));
        }
        log_line(fmt::format("✅ Loaded {} queued signal(s) from storage", stored.size()));
    } catch (const std::exception& e) {
        log_line(fmt::format("⚠️ Failed to load queued signals from storage: {}", core::text::error_text(e)));
    }
}

void TradingEngine::_save_signal_to_queue(SignalSnapshot& snapshot) {
    try {
        if (!pendbox) throw core::RuntimeError("no signal queue is attached to the engine");
        std::string id = pendbox->enqueue_signal(snapshot.symbol, snapshot.side, snapshot.strategy_signal,
                                                 snapshot.bias, snapshot.generated_at, snapshot.signal_price,
                                                 snapshot.vwap, snapshot.target_qty, snapshot.note, snapshot.delta_pct,
                                                 snapshot.batch_label);
        // The stored id is written back only on success; on failure the snapshot keeps the id it
        // had and the error is logged.
        snapshot.signal_id = std::move(id);
    } catch (const std::exception& e) {
        log_line(fmt::format("⚠️ Failed to save signal to persistent storage: {}", core::text::error_text(e)));
    }
}

}  // namespace velmora::trader_core::execution
