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
//   const double p = execution::fill_price(open, +1, rules.slippage_bps);
//   const execution::OpeningSize s = execution::opening_size(rules, {.direction = +1, .price = p, ...});
//   if (s.skipped) ++skipped[s.skipped];

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::trader_core::execution {

/// The costs and limits a fill is subject to. Percentages are percentages
/// (2.5 is 2.5 %); capital_allocation is a fraction of equity.
struct FillRules {
    double position_notional = 0.0;
    std::optional<double> capital_allocation;
    std::int64_t min_lot = 1;
    double slippage_bps = 0.0;
    double commission_per_share = 0.0;
    double commission_pct_notional = 0.0;
    std::optional<double> max_leverage;
    std::optional<double> max_position_pct;
    std::optional<std::int64_t> max_positions;
    std::optional<double> risk_per_trade_pct;
};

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
OpeningSize opening_size(const FillRules& rules, const OpeningContext& at);

}  // namespace velmora::trader_core::execution
