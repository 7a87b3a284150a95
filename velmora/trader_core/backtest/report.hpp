#pragma once
// What a backtest run records while it runs, and how the result is built
// from it and from the run's portfolio: the equity curve, the fills, the
// hourly summary, the metrics and the summary (docs/backtest.md, "The
// result"). Used by the engine only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/data/bar.hpp"
#include "velmora/trader_core/backtest/config.hpp"
#include "velmora/trader_core/backtest/exchange_time.hpp"
#include "velmora/trader_core/backtest/result.hpp"

namespace velmora::trader_core::portfolio {
class PortfolioService;
}

namespace velmora::trader_core::backtest {

/// One exchange-time hour of a run.
struct HourRow {
    std::int64_t hour = 0;  ///< exchange-time hour number (local_hour)
    std::int64_t bars = 0;
    std::int64_t trades = 0;
    double fees = 0.0;
    double realized = 0.0;
    double equity = 0.0;
};

/// One traded symbol as the summary reports it.
struct SymbolRecord {
    std::string name;
    std::span<const std::int64_t> times;  ///< its bar times, UTC micros, ascending (not empty)
    double last_close = 0.0;
    std::int64_t unfilled = 0;  ///< decisions still waiting at the end
};

/// Everything the result needs besides the portfolio.
struct RunRecord {
    std::string strategy;
    std::string bot_id;
    std::string mode;
    std::vector<std::string> symbols;  ///< as asked for
    std::vector<std::string> missing;  ///< asked for, without bars in the range
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::size_t total_bars = 0;
    std::vector<SymbolRecord> traded;
    std::vector<HourRow> hours;
    /// By trade id - 1: why each fill was made and whether it reduced a
    /// position.
    std::vector<std::string> fill_reasons;
    std::vector<bool> fill_closing;
    std::map<std::string, std::int64_t> skipped;
    /// Rows of the history passed over or filled in, over every symbol.
    data::SkippedRows bad_rows;
    std::size_t times_with_position = 0;
};

/// The periods per year the ratios are annualised with: the setting, else
/// from the interval when it was given, else from the median spacing of the
/// first symbol with at least two bars (docs/backtest.md).
double periods_per_year(const BacktestConfig& config, const std::vector<SymbolRecord>& traded);

BacktestResult build_report(const BacktestConfig& config, const portfolio::PortfolioService& book,
                            const RunRecord& run, ZoneOffsets& zone);

}  // namespace velmora::trader_core::backtest
