/*
 * Computes the per-fill numbers: the price after slippage, the fees, quantities rounded down to
 * whole lots, and a trailing average true range.
 */
#include "velmora/trader_core/execution/fill_rules.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::trader_core::execution {

double fill_price(double base_price, int direction, double slippage_bps) {
    // Basis points become a fraction, so 25 bps gives 0.0025 and a buy at 100 fills at 100.25.
    const double slip = slippage_bps / 10'000.0;
    return direction > 0 ? base_price * (1.0 + slip) : base_price * (1.0 - slip);
}

double fill_fees(double quantity, double price, double commission_per_share, double commission_pct_notional) {
    // The notional rate is read as a percent: 10 shares at 50 with 0.15 pay 0.75.
    return quantity * commission_per_share + quantity * price * commission_pct_notional / 100.0;
}

double whole_lots(double quantity, std::int64_t lot) {
    const double size = static_cast<double>(lot);
    // The negated comparison also returns 0 for NaN.
    if (!(quantity > 0.0) || !std::isfinite(quantity)) return 0.0;
    return std::floor(quantity / size + 1e-9) * size;
}

double average_true_range(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                          std::size_t row, std::size_t span) {
    // The window is capped at row + 1 bars, so row 5 with span 14 averages bars 0 to 5.
    const std::size_t n = std::min(span, row + 1);
    double sum = 0.0;
    for (std::size_t i = row + 1 - n; i <= row; ++i) {
        double tr = high[i] - low[i];
        if (i > 0) {
            const double prev = close[i - 1];
            tr = std::max({tr, std::fabs(high[i] - prev), std::fabs(low[i] - prev)});
        }
        sum += tr;
    }
    return sum / static_cast<double>(n);
}

}  // namespace velmora::trader_core::execution
