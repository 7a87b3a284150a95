/*
 * Carries each cycle report to its sinks. CompositeTelemetry forwards publish, publish_intraday
 * and close to each non-null sink in list order. It catches std::exception per sink and logs it
 * with the sink's name, so the sinks after a failing one still run. SessionTelemetry and
 * FileTelemetry append JSON lines and CSV rows under their own mutex and create their folder on
 * each publish. CallbackTelemetry hands mappings to a callable, and BackendRelayTelemetry forwards
 * figures and trades to a client. The shared append_trades helper writes the CSV header only into
 * a missing or empty file.
 */
#include "velmora/trader_core/execution/telemetry.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "velmora/core/csv_write.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/runbook.hpp"

namespace velmora::trader_core::execution {
namespace {

// A function-local static, so the logger is looked up once, on first use, and its initialisation
// is thread-safe by the language rules.
auto& logger() {
    static auto log = core::log::get("velmora.trader_core.execution.telemetry");
    return log;
}

// Uses the error_code overloads, so nothing throws here. A failed exists counts as missing and
// gets a header. A failed file_size returns -1, not 0, so that file counts as non-empty and gets
// no header.
bool missing_or_empty(const std::filesystem::path& path) {
    std::error_code ec;
    return !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0;
}

// One CSV line per trade of `trades` with `columns` (a missing key gives an
// empty cell), headed by the column names when the file is new.
void append_trades(const std::filesystem::path& path, const std::vector<std::string>& columns,
                   const core::Json& trades, const std::function<core::Json(const core::Json&, const std::string&)>& pick) {
    // A non-array or empty trade list writes nothing, not even a header, so no file is created
    // holding only column names.
    if (!trades.is_array() || trades.empty()) return;
    std::string text;
    // The header and every row are gathered into one string and written with a single append_file
    // call.
    if (missing_or_empty(path)) text += core::csv::format_row(std::vector<core::Json>(columns.begin(), columns.end()));
    for (const auto& trade : trades) {
        // Entries that are not mappings are skipped without a warning, so the file may get fewer
        // rows than the list has items.
        if (!trade.is_object()) continue;
        std::vector<core::Json> cells;
        // The cell order follows `columns`, and `pick` decides which record key fills each cell.
        for (const auto& c : columns) cells.push_back(pick(trade, c));
        text += core::csv::format_row(cells);
    }
    core::fs::append_file(path, text);
}

// A missing key gives a JSON null instead of throwing, so a trade lacking a column still yields a
// full row.
core::Json value_or_null(const core::Json& record, const std::string& key) {
    const auto it = record.find(key);
    return it == record.end() ? core::Json(nullptr) : *it;
}

// The newline is part of the text, so each append_file call writes one whole line.
std::string json_line(const core::Json& value) { return core::to_json_text(value) + "\n"; }

}  // namespace

core::Json CycleReport::to_dict() const {
    core::Json out = core::Json::object();
    out["bot_id"] = bot_id;
    out["timestamp"] = timestamp.iso();
    out["status"] = status;
    out["equity"] = equity;
    out["cash"] = cash;
    out["positions_value"] = positions_value;
    out["metrics"] = metrics.to_dict();
    out["positions"] = positions;
    out["trades"] = trades;
    out["prices"] = prices;
    out["batches"] = batches;
    out["total_fees"] = total_fees;
    out["avg_slippage_bps"] = avg_slippage_bps;
    out["recent_trades"] = recent_trades;
    // An absent initial cash becomes null, so the "initial_cash" key is present in every mapping.
    out["initial_cash"] = initial_cash ? core::Json(*initial_cash) : core::Json(nullptr);
    return out;
}

TelemetrySink::~TelemetrySink() = default;
// The default publish_intraday discards the points, yet the default takes_intraday answers true. A
// sink that overrides neither therefore makes the engine build points it then ignores.
void TelemetrySink::publish_intraday(const std::string&, const core::Json&) {}
bool TelemetrySink::takes_intraday() const { return true; }
void TelemetrySink::close() {}

CompositeTelemetry::CompositeTelemetry(std::vector<std::shared_ptr<TelemetrySink>> sinks) : sinks_(std::move(sinks)) {}

// Each sink under its own guard: the report still reaches the sinks after a
// failing one.
void CompositeTelemetry::publish(const CycleReport& report) {
    // Null entries in the list are skipped here and in each of the other loops.
    for (const auto& sink : sinks_) {
        if (!sink) continue;
        try {
            sink->publish(report);
        } catch (const std::exception& e) {
            // Only std::exception is caught; anything else thrown by a sink leaves this loop and
            // skips the remaining sinks.
            logger()->warn("{} failed to publish the cycle report: {}", sink->name(), core::text::error_text(e));
        }
    }
}

void CompositeTelemetry::publish_intraday(const std::string& symbol, const core::Json& rows) {
    for (const auto& sink : sinks_) {
        if (!sink) continue;
        try {
            sink->publish_intraday(symbol, rows);
        } catch (const std::exception& e) {
            // The symbol goes through core::text::excerpt before it enters the log line.
            logger()->warn("{} failed to publish intraday points of {}: {}", sink->name(), core::text::excerpt(symbol),
                           core::text::error_text(e));
        }
    }
}

bool CompositeTelemetry::takes_intraday() const {
    // An empty list, or one holding only nulls, answers false. The scan stops at the first sink
    // that takes points.
    return std::any_of(sinks_.begin(), sinks_.end(), [](const auto& sink) { return sink && sink->takes_intraday(); });
}

void CompositeTelemetry::close() {
    for (const auto& sink : sinks_) {
        if (!sink) continue;
        try {
            sink->close();
        } catch (const std::exception& e) {
            logger()->warn("{} failed to close: {}", sink->name(), core::text::error_text(e));
        }
    }
}

CallbackTelemetry::CallbackTelemetry(Callback push) : callback_(std::move(push)) {}

void CallbackTelemetry::publish(const CycleReport& report) {
    // With an empty callable the report is dropped; otherwise a fresh mapping is built on every
    // call.
    if (callback_) callback_(report.to_dict());
}

void CallbackTelemetry::publish_intraday(const std::string& symbol, const core::Json& rows) {
    if (!callback_) return;
    core::Json payload = core::Json::object();
    payload["type"] = "intraday";
    payload["symbol"] = symbol;
    payload["rows"] = rows;
    callback_(payload);
}

SessionTelemetry::SessionTelemetry(const Runbook& runbook, std::string bot_id)
    : runbook_(&runbook), bot_id_(std::move(bot_id)) {}

void SessionTelemetry::publish(const CycleReport& report) {
    // Without a current session the method returns before locking, and no folder or file is
    // touched.
    const auto& session = runbook_->current_session();
    if (!session) return;
    // One lock covers the folder and all three appends, so two reports published at once cannot
    // interleave their lines across the three files.
    std::scoped_lock lock(mutex_);
    const std::filesystem::path dir = runbook_->get_session_dir(session->session_id);
    // create_directories throws std::filesystem::error on failure. That is a std::exception, so
    // CompositeTelemetry logs it and moves on.
    std::filesystem::create_directories(dir);

    core::Json point = core::Json::object();
    point["timestamp"] = report.timestamp.iso();
    point["equity"] = report.equity;
    point["cash"] = report.cash;
    point["positions_value"] = report.positions_value;
    point["status"] = report.status;
    core::fs::append_file(dir / "equity_history.jsonl", json_line(point));

    // Session trade rows read the record keys exactly as named in TRADE_COLUMNS.
    append_trades(dir / "trades.csv", TRADE_COLUMNS, report.trades, value_or_null);

    core::Json snapshot = core::Json::object();
    snapshot["timestamp"] = report.timestamp.iso();
    snapshot["positions"] = report.positions;
    snapshot["prices"] = report.prices;
    core::fs::append_file(dir / "positions_snapshot.jsonl", json_line(snapshot));
}

FileTelemetry::FileTelemetry(const std::filesystem::path& log_dir, std::string bot_id)
    : bot_dir_(log_dir / core::fs::safe_component(bot_id, core::text::kBotId)), bot_id_(std::move(bot_id)) {}

void FileTelemetry::publish(const CycleReport& report) {
    std::scoped_lock lock(mutex_);
    // Called on every publish, so a folder removed while running is made again.
    std::filesystem::create_directories(bot_dir_);
    core::Json line = core::Json::object();
    line["timestamp"] = report.timestamp.iso();
    line["equity"] = report.equity;
    line["cash"] = report.cash;
    line["positions_value"] = report.positions_value;
    line["metrics"] = report.metrics.to_dict();
    core::fs::append_file(bot_dir_ / "metrics.jsonl", json_line(line));

    // The bot-level trade file names the realised profit "realized_pnl".
    append_trades(bot_dir_ / "trades.csv", FILE_TRADE_COLUMNS, report.trades,
                  [](const core::Json& trade, const std::string& column) {
                      // The "realized_pnl" column is filled from the record's "pnl_realized";
                      // every other column reads the key of its own name.
                      return column == "realized_pnl" ? value_or_null(trade, "pnl_realized")
                                                      : value_or_null(trade, column);
                  });
}

BackendRelayTelemetry::BackendRelayTelemetry(std::shared_ptr<telemetry::TelemetryClient> client)
    : client_(std::move(client)) {}

void BackendRelayTelemetry::publish(const CycleReport& report) {
    // Without a client the report is dropped before locking.
    if (!client_) return;
    std::scoped_lock lock(mutex_);
    // Designated initialisers: fields not named here keep their default values.
    client_->update_portfolio(report.equity, report.cash, report.positions,
                              {.positions_value = report.positions_value,
                               .timestamp = report.timestamp,
                               .status = report.status,
                               .recent_trades = report.recent_trades,
                               .initial_cash = report.initial_cash});
    // Trades are sent only after the portfolio update, and only when the cycle has at least one.
    if (report.trades.is_array() && !report.trades.empty()) client_->log_trades(report.trades);
}

void BackendRelayTelemetry::close() {
    if (!client_) return;
    // close takes the same mutex as publish, so the client is never closed while a report is being
    // sent.
    std::scoped_lock lock(mutex_);
    client_->close();
}

}  // namespace velmora::trader_core::execution
