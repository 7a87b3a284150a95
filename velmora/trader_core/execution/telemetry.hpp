#pragma once
// Telemetry sinks of the live engine: where each cycle's report goes.
//
// The engine builds one CompositeTelemetry over an ordered list of sinks:
//   SessionTelemetry   files of the current trading session (Runbook)
//   FileTelemetry      bot-level files under <log_dir>/<bot_id>
//   CallbackTelemetry  an in-process callable (the dashboard)
//   BackendRelayTelemetry  the backend, through a TelemetryClient
// A failing sink is logged (logger "velmora.trader_core.execution.telemetry")
// and never stops the sinks after it. Every sink may be called from any
// thread: each serialises its own writes.
//
// Files, all UTF-8; the dashboard's session reader reads exactly these:
//   <session dir>/equity_history.jsonl     {"timestamp", "equity", "cash",
//                                           "positions_value", "status"} a cycle
//   <session dir>/trades.csv               one row per trade, TRADE_COLUMNS
//   <session dir>/positions_snapshot.jsonl {"timestamp", "positions", "prices"}
//   <log_dir>/<bot_id>/metrics.jsonl       {"timestamp", "equity", "cash",
//                                           "positions_value", "metrics"} a cycle
//   <log_dir>/<bot_id>/trades.csv          FILE_TRADE_COLUMNS
// Lines and rows are appended with one write each, so a crash leaves at most
// a missing last line, never a torn one.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"
#include "velmora/trader_core/portfolio/metrics.hpp"

namespace velmora::telemetry {
class TelemetryClient;
}

namespace velmora::trader_core::execution {

class Runbook;

/// One cycle as the engine reports it.
struct CycleReport {
    std::string bot_id;
    core::DateTime timestamp;
    std::string status = "ok";
    double equity = 0.0;
    double cash = 0.0;
    double positions_value = 0.0;
    portfolio::TradeMetrics metrics;
    /// Position rows (or a mapping of symbol to quantity).
    core::Json positions = core::Json::array();
    /// The cycle's trade records.
    core::Json trades = core::Json::array();
    /// Symbol to last price.
    core::Json prices = core::Json::object();
    core::Json batches = core::Json::array();
    double total_fees = 0.0;
    double avg_slippage_bps = 0.0;
    core::Json recent_trades = core::Json::array();
    std::optional<double> initial_cash;

    /// The fields in declaration order, the time as ISO text and the metrics
    /// as their mapping.
    core::Json to_dict() const;
};

/// Columns of the session's trades.csv: the keys of a trade record.
inline const std::vector<std::string> TRADE_COLUMNS = {
    "id",   "timestamp",    "symbol",     "side",         "quantity",      "price",         "cost",
    "pnl_realized", "commission", "slippage_bps", "source", "strategy_name", "execution_type"};
/// Columns of the bot-level trades.csv.
inline const std::vector<std::string> FILE_TRADE_COLUMNS = {"timestamp", "symbol",       "side",      "quantity",
                                                            "price",     "realized_pnl", "commission"};

class TelemetrySink {
public:
    virtual ~TelemetrySink();
    virtual void publish(const CycleReport& report) = 0;
    /// New intraday points of one symbol; most sinks ignore them.
    virtual void publish_intraday(const std::string& symbol, const core::Json& rows);
    /// Whether publish_intraday does anything: the engine builds the points
    /// (a time text and a mapping per trade) only for a sink that takes them.
    /// True unless a sink says otherwise.
    virtual bool takes_intraday() const;
    virtual void close();
    /// Used in log lines.
    virtual std::string name() const = 0;
};

class NullTelemetry final : public TelemetrySink {
public:
    void publish(const CycleReport&) override {}
    bool takes_intraday() const override { return false; }
    std::string name() const override { return "NullTelemetry"; }
};

/// Hands every call to each sink in order; a sink's failure is logged and the
/// next sink still runs.
class CompositeTelemetry final : public TelemetrySink {
public:
    explicit CompositeTelemetry(std::vector<std::shared_ptr<TelemetrySink>> sinks);
    void publish(const CycleReport& report) override;
    void publish_intraday(const std::string& symbol, const core::Json& rows) override;
    /// Whether any of its sinks takes them.
    bool takes_intraday() const override;
    void close() override;
    std::string name() const override { return "CompositeTelemetry"; }
    const std::vector<std::shared_ptr<TelemetrySink>>& _sinks() const { return sinks_; }

private:
    std::vector<std::shared_ptr<TelemetrySink>> sinks_;
};

/// Calls an in-process callable with each report's mapping, and with
/// {"type": "intraday", "symbol", "rows"} for intraday points. The engine also
/// calls _callback() directly with revaluation payloads.
class CallbackTelemetry final : public TelemetrySink {
public:
    using Callback = std::function<void(const core::Json&)>;
    explicit CallbackTelemetry(Callback push);
    void publish(const CycleReport& report) override;
    void publish_intraday(const std::string& symbol, const core::Json& rows) override;
    bool takes_intraday() const override { return static_cast<bool>(callback_); }
    std::string name() const override { return "CallbackTelemetry"; }
    const Callback& _callback() const { return callback_; }

private:
    Callback callback_;
};

/// Writes the current session's files (see above). Without a current session
/// in the Runbook a report is skipped.
class SessionTelemetry final : public TelemetrySink {
public:
    /// `runbook` must outlive the sink.
    SessionTelemetry(const Runbook& runbook, std::string bot_id);
    void publish(const CycleReport& report) override;
    bool takes_intraday() const override { return false; }
    std::string name() const override { return "SessionTelemetry"; }

private:
    const Runbook* runbook_;
    std::string bot_id_;
    std::mutex mutex_;
};

/// Writes the bot-level files under <log_dir>/<bot_id> (created on first
/// use). The bot id must be one path component (ValueError).
class FileTelemetry final : public TelemetrySink {
public:
    FileTelemetry(const std::filesystem::path& log_dir, std::string bot_id);
    void publish(const CycleReport& report) override;
    bool takes_intraday() const override { return false; }
    std::string name() const override { return "FileTelemetry"; }
    const std::filesystem::path& bot_dir() const { return bot_dir_; }

private:
    std::filesystem::path bot_dir_;
    std::string bot_id_;
    std::mutex mutex_;
};

/// Sends each report to the backend: update_portfolio with the report's
/// figures, then log_trades when the cycle traded. close() closes the client.
class BackendRelayTelemetry final : public TelemetrySink {
public:
    explicit BackendRelayTelemetry(std::shared_ptr<telemetry::TelemetryClient> client);
    void publish(const CycleReport& report) override;
    void close() override;
    bool takes_intraday() const override { return false; }
    std::string name() const override { return "BackendRelayTelemetry"; }
    const std::shared_ptr<telemetry::TelemetryClient>& client() const { return client_; }

private:
    std::shared_ptr<telemetry::TelemetryClient> client_;
    std::mutex mutex_;
};

}  // namespace velmora::trader_core::execution
