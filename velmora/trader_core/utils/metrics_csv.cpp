/*
 * Appends live-run rows to three CSV files: metrics snapshots, trades, and positions, whose path
 * is derived from the metrics path. Every write goes through append, which takes the writer's
 * mutex and writes the header only when the file is missing or empty. The TradeMetrics overload
 * builds a JSON summary and calls the JSON overload, so both write the same columns.
 */
#include "velmora/trader_core/utils/metrics_csv.hpp"

#include <system_error>
#include <utility>

#include "velmora/core/csv_write.hpp"
#include "velmora/core/fs.hpp"

namespace velmora::trader_core::utils {

std::filesystem::path MetricsCSVWriter::positions_path_for(const std::filesystem::path& metrics_path) {
    // Example: runs/metrics.csv gives runs/metrics_positions.csv, and a bare metrics.csv gives
    // metrics_positions.csv beside it.
    return metrics_path.parent_path() / (metrics_path.stem().string() + "_positions.csv");
}

// positions_path_for reads the member, not the parameter, which has already been moved from; this
// needs metrics_path_ declared before positions_path_.
MetricsCSVWriter::MetricsCSVWriter(std::filesystem::path metrics_path, std::filesystem::path trades_path)
    : metrics_path_(std::move(metrics_path)),
      trades_path_(std::move(trades_path)),
      positions_path_(positions_path_for(metrics_path_)) {}

void MetricsCSVWriter::append(const std::filesystem::path& path, const std::vector<std::string>& header,
                              const std::string& rows) {
    // One lock covers the directory, the size check and the write, so two concurrent appends
    // cannot both judge a file fresh and write two headers.
    std::scoped_lock lock(mutex_);
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    std::error_code ec;
    // With the error_code overloads, a failed exists counts as fresh. A failed file_size returns a
    // non-zero error value, so no header is written then.
    const bool fresh = !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0;
    std::string text = fresh ? core::csv::format_row(std::vector<core::Json>(header.begin(), header.end())) : "";
    text += rows;
    // rows may be empty; a new file then gets only the header.
    core::fs::append_file(path, text);
}

void MetricsCSVWriter::write_metrics(const core::DateTime& timestamp, double equity, double cash,
                                     double positions_value, const core::Json& metrics, double total_fees,
                                     double avg_slippage_bps, const core::Json& positions_snapshot) {
    // A key absent from metrics, or metrics that is not an object, gives a null cell.
    const auto cell = [&metrics](const char* key) {
        if (!metrics.is_object()) return core::Json(nullptr);
        const auto it = metrics.find(key);
        return it == metrics.end() ? core::Json(nullptr) : *it;
    };
    append(metrics_path_, METRICS_COLUMNS,
           core::csv::format_row({timestamp.iso(), equity, cash, positions_value, cell("realized_pnl"),
                                  cell("unrealized_pnl"), cell("total_return_pct"),
                                  cell("session_return_pct"), cell("sharpe_ratio"), cell("max_drawdown_pct"),
                                  cell("volatility_pct"), cell("exposure_pct"), total_fees, avg_slippage_bps,
                                  core::to_json_text(positions_snapshot)}));
}

void MetricsCSVWriter::write_metrics(const core::DateTime& timestamp, double equity, double cash,
                                     double positions_value, const portfolio::TradeMetrics& metrics,
                                     double total_fees, double avg_slippage_bps,
                                     const core::Json& positions_snapshot) {
    // An unavailable Sharpe ratio or volatility becomes null. realized_pnl and unrealized_pnl are
    // not in the summary, so those cells are always null on this path.
    const auto optional = [](bool available, double value) { return available ? core::Json(value) : core::Json(); };
    const core::Json summary = {{"total_return_pct", metrics.total_return_pct},
                                {"session_return_pct", metrics.session_return_pct},
                                {"sharpe_ratio", optional(metrics.sharpe_ratio_available, metrics.sharpe_ratio)},
                                {"max_drawdown_pct", metrics.max_drawdown_pct},
                                {"volatility_pct", optional(metrics.volatility_available, metrics.volatility_pct)},
                                {"exposure_pct", metrics.exposure_pct}};
    write_metrics(timestamp, equity, cash, positions_value, summary, total_fees, avg_slippage_bps,
                  positions_snapshot);
}

void MetricsCSVWriter::write_trade(const core::DateTime& timestamp, const std::string& symbol,
                                   const std::string& side, double quantity, double price, double realized_pnl,
                                   double cash_after, double equity_after, std::optional<double> slippage_value) {
    // When there is no slippage value, the cell is null.
    const core::Json slippage = slippage_value ? core::Json(*slippage_value) : core::Json();
    append(trades_path_, TRADES_COLUMNS,
           core::csv::format_row(
               {timestamp.iso(), symbol, side, quantity, price, realized_pnl, cash_after, equity_after, slippage}));
}

void MetricsCSVWriter::write_positions(const core::DateTime& timestamp, const core::Json& rows,
                                       const core::Json& prices) {
    // Rows that are not an array, or an empty array, write nothing, not even the header. Rows made
    // only of non-objects still reach append with empty text, so they can create the file with its
    // header.
    if (!rows.is_array() || rows.empty()) return;
    std::string text;
    const auto field = [](const core::Json& row, const char* key) {
        const auto it = row.find(key);
        return it == row.end() ? core::Json(nullptr) : *it;
    };
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const core::Json symbol = field(row, "symbol");
        core::Json price = field(row, "price");
        // Example: a row for XYZ at price 10, with prices {XYZ: 10.5}, is written at 10.5.
        if (symbol.is_string() && prices.is_object() && prices.contains(symbol.get<std::string>())) {
            price = prices[symbol.get<std::string>()];
        }
        text += core::csv::format_row({timestamp.iso(), symbol, field(row, "qty"), field(row, "avg_cost"), price,
                                       field(row, "market_value"), field(row, "unrealized_pnl")});
    }
    append(positions_path_, POSITIONS_COLUMNS, text);
}

}  // namespace velmora::trader_core::utils
