#pragma once
// Fill rules shared by every simulated fill: the price after slippage, the
// fees, whole lots, the average true range that bounds risk, and the size of
// a position being opened or grown under the account's limits. The backtest
// applies them to every fill; a paper engine applies the same ones, so both
// give the same numbers for the same inputs. docs/backtest.md states the
// rules ("Prices and costs", "Sizing and limits").
//
// Everything here is a pure function of its arguments.
//
//   const double p = execution::fill_price(open, +1, config.slippage_bps);
//   const execution::OpeningSize s = execution::opening_size(config, {.direction = +1, .price = p, ...});
//   if (s.skipped) ++skipped[s.skipped];

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::trader_core::execution {

/// `base_price` worsened by the slippage: up for a buy (direction > 0), down
/// for a sell.
double fill_price(double base_price, int direction, double slippage_bps);

/// quantity x per-share commission + quantity x price x pct_notional / 100.
double fill_fees(double quantity, double price, double commission_per_share, double commission_pct_notional);

/// `quantity` rounded down to a whole multiple of `lot` (a hair of tolerance
/// keeps 3 x 0.1 / 0.1 from losing a lot); 0 for a quantity that is not a
/// positive finite number.
double whole_lots(double quantity, std::int64_t lot);

/// Mean true range of the `span` bars up to and including `row` (fewer at the
/// start); the first bar's range is its high minus its low.
double average_true_range(std::span<const double> high, std::span<const double> low, std::span<const double> close,
                          std::size_t row, std::size_t span = 14);

/// The account as an opening fill sees it.
struct OpeningContext {
    int direction = 0;                 ///< +1 buy, -1 sell
    std::optional<double> requested;   ///< an order's quantity; none for a signal
    double price = 0.0;                ///< the fill price (slippage included)
    double held = 0.0;                 ///< signed quantity of this symbol held
    double equity = 0.0;               ///< cash plus every position at its mark
    double cash = 0.0;
    double gross_exposure = 0.0;       ///< sum of |qty| x mark, this symbol at `price`
    std::int64_t open_positions = 0;   ///< positions open, this one included
    /// Average true range up to the decision bar; read only with
    /// risk_per_trade_pct.
    double atr = 0.0;
};

/// The size of an opening fill, or why there is none.
struct OpeningSize {
    double quantity = 0.0;
    /// "max_positions", "no_equity" or "no_size" when nothing is opened.
    const char* skipped = nullptr;
};

/// Sizing rules 1 to 7 of docs/backtest.md: the wanted quantity (the
/// request in whole lots, or the notional or equity share at `price`), then
/// max_positions, risk per trade, position share, leverage, cash for an
/// unlevered buy, and whole lots.
///
/// `rules` is the run's settings record (the backtest's BacktestConfig, or a
/// live engine's): it needs position_notional, capital_allocation (fraction,
/// optional), min_lot, commission_per_share, commission_pct_notional and the
/// optional limits max_leverage, max_position_pct, max_positions and
/// risk_per_trade_pct, as BacktestConfig declares them.
template <class Rules>
OpeningSize opening_size(const Rules& rules, const OpeningContext& at) {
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
