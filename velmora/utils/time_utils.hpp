#pragma once
// The market calendar: session windows and the next open, in exchange time.
// Trading days and hours are those of PSXMarketHours (weekdays without the
// holidays, settings().market_hours).

#include <utility>

#include "velmora/core/datetime.hpp"

namespace velmora::utils {

/// (open, close) of the regular session on the exchange-local date of `t`,
/// both aware in the exchange zone. The date need not be a trading day: the
/// window is that date's hours all the same.
std::pair<core::DateTime, core::DateTime> today_session_window(const core::DateTime& t);

/// The first session open strictly after `t` (the same day when `t` is
/// before a trading day's open), aware in the exchange zone.
core::DateTime next_market_open(const core::DateTime& t);

/// (open, close) of the trading day `t` falls on: that date's session when
/// the exchange trades on it, else the session of the next trading day (a
/// weekend or holiday has no session of its own).
std::pair<core::DateTime, core::DateTime> trading_session_window(const core::DateTime& t);

}  // namespace velmora::utils
