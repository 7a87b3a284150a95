#pragma once
// Portfolio metrics: returns, risk ratios, drawdown, exposure and turnover of a
// PortfolioService, valued at the latest prices. docs/portfolio.md defines
// every figure.

#include <cstddef>
#include <optional>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"
#include "velmora/trader_core/portfolio/service.hpp"

namespace velmora::trader_core::portfolio {

/// Thirteen figures and five availability flags. A ratio that cannot be
/// computed is 0.0 with its flag false.
struct TradeMetrics {
    double total_return_pct = 0.0;
    double daily_return_pct = 0.0;
    double session_return_pct = 0.0;
    double cumulative_return_pct = 0.0;
    double sharpe_ratio = 0.0;
    double session_sharpe_ratio = 0.0;
    double sortino_ratio = 0.0;
    double max_drawdown_pct = 0.0;
    double volatility_pct = 0.0;
    double win_loss_ratio = 0.0;
    double exposure_pct = 0.0;
    double turnover_pct = 0.0;
    double cumulative_pnl = 0.0;
    bool sharpe_ratio_available = false;
    bool session_sharpe_ratio_available = false;
    bool sortino_ratio_available = false;
    bool volatility_available = false;
    bool win_loss_ratio_available = false;

    /// The eighteen fields under their own names, in declaration order.
    core::Json to_dict() const;
    /// Reads the keys of to_dict; a missing key keeps its default. A value of
    /// the wrong kind is a core::TypeError naming the key.
    static TradeMetrics from_dict(const core::Json& data);

    friend bool operator==(const TradeMetrics&, const TradeMetrics&) = default;
};

/// The result of compute_portfolio_metrics.
struct PortfolioMetrics {
    /// {"timestamp", "equity", "cash", "positions_value", "positions",
    ///  "equity_curve", "unrealized_pnl", "realized_pnl", "initial_capital",
    ///  "metrics"}: "positions" holds {"symbol", "qty", "avg_cost", "price",
    ///  "market_value", "unrealized_pnl"} rows, "equity_curve" the latest
    ///  {"timestamp", "equity"} points and "metrics" metrics.to_dict().
    core::Json data;
    TradeMetrics metrics;
};

struct MetricsOptions {
    /// At most this many of the latest points go into data["equity_curve"]
    /// (the figures always use the whole curve).
    std::size_t max_curve_points = 500;
    /// Whether to compute the figures that read the whole history: the
    /// daily return, Sharpe, Sortino, volatility, session Sharpe and maximum
    /// drawdown (every snapshot) and the win/loss ratio and turnover (every
    /// trade). Off, they stay 0 with their flags false and `trades_snapshot`
    /// is not read; the returns, cumulative P&L, exposure, positions and the
    /// latest curve points are as with it on. For a caller that shows only
    /// those, many times a minute, over a long curve (a revaluation).
    bool history_figures = true;
};

/// Values `portfolio` at `latest_prices` (a held symbol without a price there
/// keeps its last mark) at `timestamp` and computes the figures.
/// `initial_capital`: the base of the returns; none or not above 0 uses the
/// portfolio's initial cash. `trades_snapshot`: the trades that win/loss and
/// turnover count, a list of mappings with "quantity", "price" and
/// "pnl_realized" (missing keys count as 0); null counts every trade of the
/// portfolio. Anything but null or a list, or a non-numeric value under one of
/// those keys, is a core::TypeError. Thread-safe against writers of
/// `portfolio` (its state is read under its lock).
PortfolioMetrics compute_portfolio_metrics(const PortfolioService& portfolio, const core::DateTime& timestamp,
                                           const PriceMap& latest_prices = {},
                                           std::optional<double> initial_capital = std::nullopt,
                                           const core::Json& trades_snapshot = nullptr,
                                           const MetricsOptions& options = {});

}  // namespace velmora::trader_core::portfolio
