#pragma once
// MetricsCSVWriter: the live engine's CSV files of a paper run. Three files,
// each with a header row written when the file is new (or empty):
//   metrics_path    METRICS_COLUMNS, one row per cycle
//   trades_path     TRADES_COLUMNS, one row per trade
//   positions file  POSITIONS_COLUMNS, one row per held position per cycle; it
//                   lies beside the metrics file, named by the metrics
//                   file's stem and "_positions.csv": "u-bot-metrics.csv"
//                   gives "u-bot-metrics_positions.csv", the file the
//                   engine's session summary names.
// Rows are appended with one write each; folders are created on first use.
// Safe to call from several threads.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"
#include "velmora/trader_core/portfolio/metrics.hpp"

namespace velmora::trader_core::utils {

inline const std::vector<std::string> METRICS_COLUMNS = {
    "timestamp",        "equity",       "cash",           "positions_value", "realized_pnl",
    "unrealized_pnl",   "total_return_pct", "session_return_pct", "sharpe_ratio", "max_drawdown_pct",
    "volatility_pct",   "exposure_pct", "total_fees",     "avg_slippage_bps", "positions"};
inline const std::vector<std::string> TRADES_COLUMNS = {"timestamp",  "symbol",     "side",         "quantity",
                                                        "price",      "realized_pnl", "cash_after", "equity_after",
                                                        "slippage_value"};
inline const std::vector<std::string> POSITIONS_COLUMNS = {"timestamp", "symbol",         "qty",          "avg_cost",
                                                           "price",     "market_value",   "unrealized_pnl"};

class MetricsCSVWriter {
public:
    MetricsCSVWriter(std::filesystem::path metrics_path, std::filesystem::path trades_path);

    /// The positions file that lies beside `metrics_path`.
    static std::filesystem::path positions_path_for(const std::filesystem::path& metrics_path);

    const std::filesystem::path& metrics_path() const { return metrics_path_; }
    const std::filesystem::path& trades_path() const { return trades_path_; }
    const std::filesystem::path& positions_path() const { return positions_path_; }

    /// One metrics row. `metrics` is the engine's metrics summary: a mapping
    /// with (at least) "realized_pnl", "unrealized_pnl" (the portfolio's own
    /// figures, not measured against a session baseline), "total_return_pct",
    /// "session_return_pct", "sharpe_ratio", "max_drawdown_pct",
    /// "volatility_pct" and "exposure_pct"; a value that is null (a ratio not
    /// available) or absent gives an empty cell. `positions_snapshot` goes
    /// into the last cell as JSON.
    void write_metrics(const core::DateTime& timestamp, double equity, double cash, double positions_value,
                       const core::Json& metrics, double total_fees, double avg_slippage_bps,
                       const core::Json& positions_snapshot);
    /// The same from a metrics record: every figure it has is written (the
    /// record has no profit and loss: those cells are empty), and a ratio
    /// whose availability flag is off gives an empty cell.
    void write_metrics(const core::DateTime& timestamp, double equity, double cash, double positions_value,
                       const portfolio::TradeMetrics& metrics, double total_fees, double avg_slippage_bps,
                       const core::Json& positions_snapshot);
    /// One trade row; an absent slippage value gives an empty cell.
    void write_trade(const core::DateTime& timestamp, const std::string& symbol, const std::string& side,
                     double quantity, double price, double realized_pnl, double cash_after, double equity_after,
                     std::optional<double> slippage_value);
    /// One row per position record of `rows` ({"symbol", "qty", "avg_cost",
    /// "market_value", "unrealized_pnl"}; a missing key gives an empty cell);
    /// the price comes from `prices` by symbol, else the row's own "price".
    void write_positions(const core::DateTime& timestamp, const core::Json& rows, const core::Json& prices);

private:
    void append(const std::filesystem::path& path, const std::vector<std::string>& header, const std::string& rows);

    std::filesystem::path metrics_path_;
    std::filesystem::path trades_path_;
    std::filesystem::path positions_path_;
    std::mutex mutex_;
};

}  // namespace velmora::trader_core::utils
