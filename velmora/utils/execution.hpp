#pragma once
// Market order execution simulation with slippage and fees.
//
// A simulated fill worsens the quoted price by slippage plus spread (both
// fractions of the price: 0.001 is 0.1 %), charges a flat commission per
// order, draws an execution delay from the process-wide generator
// (core::random) and reports the order's value and total cost in rupees.
// Money in results is correctly rounded to 2 decimals (utils::format_pkr /
// format_price). Sides are "buy" and "sell" in any letter case; white space
// around them is not removed, so " buy" is invalid.
//
// Nothing here waits: the delay is drawn and reported. A caller that wants the
// pause passes a sleeper; core::sleep_for follows the context's clock, so a
// test with a ManualClock installed waits in virtual time:
//   {.sleeper = [](std::chrono::milliseconds d) { velmora::core::sleep_for(d); }}

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "velmora/core/json.hpp"

namespace velmora::utils {

/// `base_price` x (1 + slippage + spread) for a buy, x (1 - slippage - spread)
/// for a sell, rounded by format_price. Neither fraction is bounded: a negative
/// one improves the price. ValueError "Invalid side: <side>. Must be 'buy' or
/// 'sell'" (side as given) for any other side.
double calculate_execution_price(double base_price, std::string_view side, double slippage_pct = 0.001,
                                 double spread_pct = 0.001);

/// A delay drawn uniformly as a whole number of milliseconds from
/// [min_ms, max_ms] (both ends included), in seconds: 250..250 gives 0.25.
/// One draw from core::random. ValueError when min_ms > max_ms.
double simulate_execution_delay(std::int64_t min_ms = 100, std::int64_t max_ms = 500);

/// The flat fee per order, rounded by format_pkr; the order value does not
/// change it.
double calculate_commission(double order_value, double commission_per_trade = 0.0);

/// Receives the drawn execution delay when a fill is simulated.
using DelaySleeper = std::function<void(std::chrono::milliseconds)>;

struct MarketOrderOptions {
    /// Slippage fraction; the spread fraction is always 0.001 on top of it.
    double slippage_pct = 0.001;
    double commission_per_trade = 0.0;
    /// Closed range of the drawn delay, in milliseconds.
    std::pair<std::int64_t, std::int64_t> execution_delay_ms{100, 500};
    /// Called once with the drawn delay before the result is returned. Empty
    /// (the default): the delay is only reported, nothing waits.
    DelaySleeper sleeper{};
};

/// Simulates the fill of a market order of `qty` shares against `quote` (a
/// quote record with "ask", "bid" and "last_price"; other keys are ignored).
///
/// The base price is "ask" for a buy and "bid" for any other side, when that
/// entry holds a non-zero number; otherwise "last_price". Result, keys in this
/// order:
///   "execution_price"  base price worsened by slippage and spread, 2 decimals
///   "slippage_applied" the slippage fraction used (not an amount)
///   "commission"       the flat fee, 2 decimals
///   "total_cost"       buy: order value + commission; sell: order value -
///                      commission (net proceeds); 2 decimals
///   "execution_delay"  the drawn delay in seconds
///   "base_price"       the quote's entry exactly as it was stored
///   "order_value"      execution price x qty, 2 decimals
///
/// Errors, all raised before the delay is drawn:
///   TypeError  quote is not an object, or the base price entry is not a number;
///   ValueError qty is not above 0; the quote has no base price ("Quote must
///              contain 'last_price', 'bid', or 'ask'"); the base price is not
///              a finite number above 0; the side is invalid; the delay range
///              is inverted.
core::Json execute_market_order(const core::Json& quote, std::string_view side, std::int64_t qty,
                                const MarketOrderOptions& options = {});

}  // namespace velmora::utils
