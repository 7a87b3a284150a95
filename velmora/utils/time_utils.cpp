/*
 * Derives session windows and the next open from PSXMarketHours' trading-day test and the
 * exchange-local session bounds.
 */
#include "velmora/utils/time_utils.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/utils/market_hours.hpp"

namespace velmora::utils {

std::pair<core::DateTime, core::DateTime> today_session_window(const core::DateTime& t) {
    return detail::session_window_of(detail::exchange_local(t).date());
}

core::DateTime next_market_open(const core::DateTime& t) {
    // The search starts on t's own local date, so today's open still counts when t is before it.
    date::sys_days day{detail::exchange_local(t).date()};
    // A year holds far fewer holidays than this: the bound only guards
    // against a calendar that closes every day.
    for (int i = 0; i < 400; ++i, day += date::days{1}) {
        const date::year_month_day ymd{day};
        if (!PSXMarketHours::is_trading_day(ymd)) continue;
        const core::DateTime open = detail::session_window_of(ymd).first;
        // The comparison is strict: at exactly 09:30 on a trading day, today's open is skipped and
        // the next trading day's open is returned.
        if (open > t) return open;
    }
    throw core::ValueError("no trading day within 400 days of " + t.iso() + ": check the holiday list");
}

std::pair<core::DateTime, core::DateTime> trading_session_window(const core::DateTime& t) {
    if (PSXMarketHours::is_trading_day(detail::exchange_local(t).date())) return today_session_window(t);
    // On a non-trading day the window is that of the next open's date. For example, a Saturday
    // yields Monday's session unless Monday is a holiday.
    return today_session_window(next_market_open(t));
}

}  // namespace velmora::utils
