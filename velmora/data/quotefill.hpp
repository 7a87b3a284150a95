#pragma once
// Synthetic bid/ask for paper trading when the upstream venue has no order
// book, and the two prices paper trading takes from a quote: the price a
// market order executes at and the price a held position is valued at.
//
// A quote here is a get_price()-style mapping (a Json object) with "price"
// (last traded or mid), and optionally "bid" and "ask". Other keys are neither
// read nor changed. Each entry is read as a number by one rule:
//   - a missing key, null, 0, false and "" read as 0;
//   - a number reads as a double (an integer is converted, true is 1);
//   - text is read as a decimal number, optionally signed and with an
//     exponent, surrounding white space allowed ("  101.5 ", "1e2");
//     anything else in text (words such as "nan" or "inf", digit separators,
//     white space alone) is a core::ValueError;
//   - any other kind (list, dict) is a core::TypeError.
// The functions hold no state; the quote belongs to the caller and is written
// in place, so it must not be shared with another thread during a call.

#include <string_view>
#include <utility>

#include "velmora/core/json.hpp"

namespace velmora::data {

/// Bid and ask 0.05 % either side of `last` (0.1 % wide), each correctly
/// rounded to 2 decimals (the exact double, ties to the even hundredth). At
/// low prices rounding can close the spread (10.0 gives (10.0, 10.0)). A price
/// that is not above 0, NaN included, gives (0.0, 0.0); +inf gives (inf, inf).
/// Allocation-free: it runs once per tick.
std::pair<double, double> synthetic_bid_ask_from_last(double last) noexcept;

/// Mutate a get_price()-style dict so bid/ask are always set when price > 0.
///
/// When "price" reads above 0 (or NaN) and either "bid" or "ask" reads 0 or
/// less, both "bid" and "ask" are replaced by the synthetic pair of the price:
/// one missing side replaces the other too, so the two always come from the
/// same source. A NaN bid or ask counts as present. Nothing is written unless
/// all three entries were read successfully. Returns `quote` itself.
/// TypeError when `quote` is not an object.
core::Json& ensure_bid_ask_on_quote(core::Json& quote);

/// Executable price for MARKET-style orders: ask for BUY, bid for SELL.
/// Falls back to mid when quote is incomplete.
///
/// `side` selects the ask only when it upper-cases to exactly "BUY" (white
/// space is not trimmed); every other side takes the bid. The quote is filled
/// first as by ensure_bid_ask_on_quote. Returns 0.0 when the quote holds no
/// usable price: callers treat a result that is not above 0 as no price.
double mark_execution_price(core::Json& quote, std::string_view side);

/// Position valuation: longs at bid (sale proceeds), shorts at ask (cover cost).
///
/// A negative `qty` is a short and takes the ask; 0, positive and NaN take the
/// bid. Fills the quote and falls back to the mid as mark_execution_price does;
/// 0.0 when there is no usable price.
double mark_to_market_price(core::Json& quote, double qty);

}  // namespace velmora::data
