// TradingEngine: reports, publishing, the telemetry chain with its backend
// log hook, system events and the restore of saved positions.

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"
#include "velmora/trader_core/execution/runbook.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"
#include "velmora/trader_core/utils.hpp"

namespace velmora::trader_core::execution {

using detail::non_empty;
using detail::not_built;
using trader_core::utils::log_line;

// ---- Built -----------------------------------------------------------------------

std::string TradingEngine::_determine_strategy_name(const strategies::StrategyPtr& strategy_obj) const {
    if (!strategy_obj) return "custom_strategy";
    return strategy_obj->name();
}

std::pair<std::shared_ptr<TelemetrySink>, std::shared_ptr<telemetry::TelemetryClient>>
TradingEngine::_build_telemetry(std::shared_ptr<TelemetrySink> telemetry,
                                std::function<void(const core::Json&)> in_process_push) {
    if (telemetry) return {std::move(telemetry), nullptr};

    std::vector<std::shared_ptr<TelemetrySink>> sinks;
    runbook = std::make_shared<Runbook>(bot_id, config->log_dir);
    const double initial_cash =
        config->initial_cash && *config->initial_cash != 0.0 ? *config->initial_cash : 1'000'000.0;
    core::Json session_config{{"cycle_minutes", config->cycle_minutes},
                              {"position_notional", config->position_notional},
                              {"warm_start", config->warm_start}};
    runbook->start_session(config->warm_start ? "live-warm" : "paper-live", initial_cash, symbols,
                           std::move(session_config));
    log_line(fmt::format("[{}] Started session: {}", bot_id, runbook->current_session()->session_id));
    sinks.push_back(std::make_shared<SessionTelemetry>(*runbook, bot_id));
    sinks.push_back(std::make_shared<FileTelemetry>(config->log_dir, bot_id));

    std::shared_ptr<telemetry::TelemetryClient> client;
    if (in_process_push) {
        log_line(fmt::format("[{}] Using CallbackTelemetry (dashboard mode)", bot_id));
        sinks.push_back(std::make_shared<CallbackTelemetry>(std::move(in_process_push)));
    } else if (non_empty(config->backend_url) && non_empty(config->api_token) && !config->local_mode) {
        log_line(fmt::format("[{}] ✓ Initializing BackendRelayTelemetry", bot_id));
        log_line(fmt::format("[{}]   Backend URL: {}", bot_id, *config->backend_url));
        log_line(fmt::format("[{}]   Token: ...", bot_id));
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
    return {std::make_shared<CompositeTelemetry>(std::move(sinks)), std::move(client)};
}

velmora::utils::PaperTradingLogger::BackendHook TradingEngine::_build_backend_log_hook() const {
    auto held = std::get_if<std::shared_ptr<telemetry::TelemetryClient>>(&_backend_client);
    if (!held || !*held) return {};
    // The hook keeps the client it was made with, whatever the engine holds
    // later, and the bot id by value: it may outlive neither.
    std::shared_ptr<telemetry::TelemetryClient> client = *held;
    std::string id = bot_id;
    return [client, id](const std::string& level, const std::string& message, const core::Json& context,
                        const std::string& stream) {
        try {
            client->log_event(message, telemetry::LogEventOptions{.level = level, .context = context, .stream = stream});
        } catch (const std::exception& e) {
            log_line(fmt::format("[{}] Failed to push {} log: {}", id, stream, e.what()));
        }
    };
}

void TradingEngine::_log_system_event(const std::string& event, const std::string& message, const std::string& level,
                                      const core::Json& context) {
    if (!_paper_logger) return;
    std::optional<core::Json> ctx;
    if (context.is_object() && !context.empty()) ctx = context;
    _paper_logger->log_system(event, message, level, ctx);
}

void TradingEngine::_restore_positions_from_account(const core::Json& positions) {
    if (!positions.is_object())
        throw core::TypeError(
            fmt::format("positions must be a dict, not {}", core::kind_name(positions)));
    if (positions.empty()) return;
    // Every entry is read before anything is written, and the portfolio
    // writes them in one transaction: a bad entry restores nothing.
    std::vector<portfolio::PositionRestore> rows;
    for (const auto& [symbol, entry] : positions.items()) {
        if (!entry.is_object())
            throw core::TypeError(fmt::format("position of {} must be a dict, not {}", symbol, core::kind_name(entry)));
        const std::int64_t qty = entry.contains("qty") ? core::as_int(entry.at("qty"), "qty") : 0;
        const double avg_cost = entry.contains("avg_cost") ? core::as_double(entry.at("avg_cost"), "avg_cost") : 0.0;
        if (qty == 0) continue;
        rows.push_back({symbol, static_cast<double>(qty), avg_cost});
    }
    const std::vector<bool> opened = portfolio->restore_positions(rows);
    for (std::size_t i = 0; i < rows.size(); ++i)
        log_line(fmt::format("{} position: {} x {} @ {}", opened[i] ? "Restored" : "Updated", rows[i].symbol,
                             static_cast<std::int64_t>(rows[i].quantity), core::text::fixed(rows[i].avg_cost, 2)));
    log_line(fmt::format("Restored {} positions from account state", positions.size()));
}

std::int64_t TradingEngine::_current_trade_count() {
    try {
        return static_cast<std::int64_t>(portfolio->get_trades(10000).size());
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- Filled in by later work -------------------------------------------------

std::vector<core::Json> TradingEngine::_get_recent_trades(std::optional<std::size_t>) { not_built("_get_recent_trades"); }
void TradingEngine::_log_metrics(const core::Json&, const core::DateTime&, bool,
                                 std::optional<std::vector<core::Json>>) {
    not_built("_log_metrics");
}
void TradingEngine::_print_hourly_summary(const core::DateTime&) { not_built("_print_hourly_summary"); }
void TradingEngine::_print_session_summary() { not_built("_print_session_summary"); }
core::Json TradingEngine::_serialize_trade(const portfolio::Trade&) { not_built("_serialize_trade"); }
void TradingEngine::_publish_cycle(const core::DateTime&, const core::Json&, const core::Json&, const core::Json&,
                                   const core::Json&, double, double, std::optional<core::Json>) {
    not_built("_publish_cycle");
}
void TradingEngine::_publish_snapshot(const core::DateTime&, const std::string&) { not_built("_publish_snapshot"); }
void TradingEngine::_sync_initial_portfolio() { not_built("_sync_initial_portfolio"); }
void TradingEngine::_load_queued_signals_from_storage() { not_built("_load_queued_signals_from_storage"); }
void TradingEngine::_save_signal_to_queue(SignalSnapshot&) { not_built("_save_signal_to_queue"); }

}  // namespace velmora::trader_core::execution
