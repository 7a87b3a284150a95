#pragma once
// The exchange's trading hours, in exchange time (settings().timezone,
// Asia/Karachi by default).
//
// A trading day is a Monday to Friday that is not a holiday. Its regular
// session runs from settings().market_hours' open to its close (09:30 to
// 15:30 by default). Market data comes DATA_DELAY late, so:
//   is_open          open <= t < close on a trading day
//   can_trade        is_open, and t >= open + DATA_DELAY (the first bar's data
//                    has arrived)
//   can_paper_trade  open <= t < close + DATA_DELAY on a trading day (the last
//                    bar of the session is still processed)
// Holidays are a process-wide list that a program extends with
// add_holiday(); it starts empty. Every function reads the settings and the
// holiday list at each call and takes the time it is given, so tests drive it
// with any clock.
//
//   if (PSXMarketHours::can_trade(now_tz())) { ... }

#include <chrono>
#include <utility>
#include <vector>

#include <date/date.h>

#include "velmora/core/datetime.hpp"

namespace velmora::utils {

class PSXMarketHours {
public:
    static constexpr std::chrono::minutes DATA_DELAY{15};

    /// Weekday and not a holiday.
    static bool is_trading_day(const date::year_month_day& day);
    static bool is_open(const core::DateTime& t);
    static bool can_trade(const core::DateTime& t);
    static bool can_paper_trade(const core::DateTime& t);

    /// Adds an exchange holiday (an exchange-local date).
    static void add_holiday(const date::year_month_day& day);
    static void remove_holiday(const date::year_month_day& day);
    static void clear_holidays();
    static std::vector<date::year_month_day> holidays();
};

namespace detail {
/// `t` in the exchange zone.
core::DateTime exchange_local(const core::DateTime& t);
/// (open, close) of an exchange-local date, aware in the exchange zone.
std::pair<core::DateTime, core::DateTime> session_window_of(const date::year_month_day& day);
}  // namespace detail

}  // namespace velmora::utils
