#pragma once
// BacktestResult: what a backtest returns, and the progress callback a run
// reports to. Kept apart from the engine so that callers that only read
// results (velmora::Trader's users) do not compile the engine's header.

#include <functional>
#include <string>

#include "velmora/core/frame.hpp"
#include "velmora/core/json.hpp"

namespace velmora::trader_core::backtest {

/// Progress of a run: a whole percentage (0 to 100, never going down) and
/// a short text saying what is being done.
using ProgressCallback = std::function<void(int percent, const std::string& message)>;

/// The result of a run. Every table is a core::Frame so that long runs stay
/// cheap; to_dict() gives the whole result as one mapping.
struct BacktestResult {
    /// Figures of the run: returns, risk ratios, drawdown, trade counts and
    /// fees (docs/backtest.md lists every key). Undefined ratios are null.
    core::Json metrics = core::Json::object();
    /// One row per bar time: "timestamp" (UTC), "equity", "cash",
    /// "positions_value".
    core::Frame equity_curve;
    /// One row per fill: "id", "timestamp", "symbol", "side", "quantity",
    /// "price", "cost", "fees", "slippage_bps", "pnl_realized", "reason"
    /// ("signal", "order" or "immediate").
    core::Frame trades;
    /// One row per exchange-time hour with bars: "hour" (exchange time),
    /// "bars", "trades", "fees", "realized_pnl", "equity" (at the hour's last
    /// bar), "return_pct" (against the previous hour's equity, or the
    /// starting cash).
    core::Frame hourly_summary;
    /// What ran: strategy, symbols, dates, bar counts, final account,
    /// skipped decisions by reason, and the configuration.
    core::Json summary = core::Json::object();

    /// {"metrics", "equity_curve", "trades", "hourly_summary", "summary"},
    /// tables as lists of row mappings.
    core::Json to_dict() const;
};

}  // namespace velmora::trader_core::backtest
