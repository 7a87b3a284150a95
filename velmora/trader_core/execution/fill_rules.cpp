#include "velmora/trader_core/execution/fill_rules.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::trader_core::execution {

double fill_price(double base_price, int direction, double slippage_bps) {
    const double slip = slippage_bps / 10'000.0;
    return direction > 0 ? base_price * (1.0 + slip) : base_price * (1.0 - slip);
}

double fill_fees(double quantity, double price, double commission_per_share, double commission_pct_notional) {
    return quantity * commission_per_share + quantity * price * commission_pct_notional / 100.0;
}

double whole_lots(double quantity, std::int64_t lot) {
    const double size = static_cast<double>(lot);
    if (!(quantity > 0.0) || !std::isfinite(quantity)) return 0.0;
    return std::floor(quantity / size + 1e-9) * size;
}

double average_true_range(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                          std::size_t row, std::size_t span) {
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

OpeningSize opening_size(const FillRules& rules, const OpeningContext& at) {
    if (at.held == 0.0 && rules.max_positions && at.open_positions >= *rules.max_positions) {
        return {0.0, "max_positions"};
    }
    const double equity = at.equity;
    if (!(equity > 0.0)) return {0.0, "no_equity"};
    const double price = at.price;
    double q = at.requested
                   ? whole_lots(*at.requested, rules.min_lot)
                   : (rules.capital_allocation ? *rules.capital_allocation * equity : rules.position_notional) / price;
    if (rules.risk_per_trade_pct && at.atr > 0.0) {
        q = std::min(q, equity * *rules.risk_per_trade_pct / 100.0 / at.atr);
    }
    if (rules.max_position_pct) {
        q = std::min(q, equity * *rules.max_position_pct / 100.0 / price - std::fabs(at.held));
    }
    const double leverage = rules.max_leverage.value_or(1.0);
    q = std::min(q, (leverage * equity - at.gross_exposure) / price);
    if (!rules.max_leverage && at.direction > 0) {
        const double per_share = price * (1.0 + rules.commission_pct_notional / 100.0) + rules.commission_per_share;
        q = std::min(q, at.cash / per_share);
    }
    q = whole_lots(q, rules.min_lot);
    if (q <= 0.0) return {q, "no_size"};
    return {q, nullptr};
}

}  // namespace velmora::trader_core::execution
