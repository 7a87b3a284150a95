/*
 * Answers exchange-calendar questions for an instant. Each query converts the instant to the
 * exchange zone to find its local date, rejects weekends and dates on the process-wide holiday
 * list, and builds that date's session window from the settings. It then compares the given
 * instant itself against those zone-aware bounds. The holiday list is a mutex-guarded vector
 * behind a function-local static, and every query and edit goes through it.
 */
#include "velmora/utils/market_hours.hpp"

#include <algorithm>
#include <mutex>

#include "velmora/config.hpp"

namespace velmora::utils {
namespace detail {

core::DateTime exchange_local(const core::DateTime& t) { return t.to_zone(config::settings().timezone); }

std::pair<core::DateTime, core::DateTime> session_window_of(const date::year_month_day& day) {
    const config::Settings& s = config::settings();
    const int y = static_cast<int>(day.year());
    const int m = static_cast<int>(static_cast<unsigned>(day.month()));
    const int d = static_cast<int>(static_cast<unsigned>(day.day()));
    // Both bounds are wall-clock times on the given date in the exchange zone, so the window
    // follows that date's local offset.
    return {core::DateTime::from_local(y, m, d, s.market_hours.open_hour, s.market_hours.open_minute, 0, s.timezone),
            core::DateTime::from_local(y, m, d, s.market_hours.close_hour, s.market_hours.close_minute, 0, s.timezone)};
}

}  // namespace detail
namespace {

struct Holidays {
    std::mutex mutex;
    std::vector<date::year_month_day> days;
};

Holidays& holiday_list() {
    static Holidays h;
    return h;
}

using detail::exchange_local;
using detail::session_window_of;

}  // namespace

bool PSXMarketHours::is_trading_day(const date::year_month_day& day) {
    const date::weekday wd{date::sys_days(day)};
    // Weekends are rejected before the lock is taken, so they never touch the holiday mutex.
    if (wd == date::Saturday || wd == date::Sunday) return false;
    Holidays& h = holiday_list();
    std::scoped_lock lock(h.mutex);
    // Linear search. add_holiday keeps each date at most once.
    return std::find(h.days.begin(), h.days.end(), day) == h.days.end();
}

bool PSXMarketHours::is_open(const core::DateTime& t) {
    const core::DateTime here = exchange_local(t);
    if (!is_trading_day(here.date())) return false;
    const auto [open, close] = session_window_of(here.date());
    // The window is half-open: with a 15:30 close, 15:30:00 itself counts as closed.
    return open <= t && t < close;
}

bool PSXMarketHours::can_trade(const core::DateTime& t) {
    if (!is_open(t)) return false;
    // With a 09:30 open and the 15-minute delay, trading starts at 09:45. Passing is_open already
    // guarantees t < close.
    return t >= session_window_of(exchange_local(t).date()).first + DATA_DELAY;
}

bool PSXMarketHours::can_paper_trade(const core::DateTime& t) {
    const core::DateTime here = exchange_local(t);
    if (!is_trading_day(here.date())) return false;
    const auto [open, close] = session_window_of(here.date());
    // The window is built directly rather than through is_open, so it runs past the close by
    // DATA_DELAY. With a 15:30 close, 15:40 still counts and 15:45 does not.
    return open <= t && t < close + DATA_DELAY;
}

void PSXMarketHours::add_holiday(const date::year_month_day& day) {
    Holidays& h = holiday_list();
    std::scoped_lock lock(h.mutex);
    // Duplicates are ignored, so the list holds each date once.
    if (std::find(h.days.begin(), h.days.end(), day) == h.days.end()) h.days.push_back(day);
}

void PSXMarketHours::remove_holiday(const date::year_month_day& day) {
    Holidays& h = holiday_list();
    std::scoped_lock lock(h.mutex);
    // Erase-remove drops every matching entry. A date that is not listed is a no-op.
    h.days.erase(std::remove(h.days.begin(), h.days.end(), day), h.days.end());
}

void PSXMarketHours::clear_holidays() {
    Holidays& h = holiday_list();
    std::scoped_lock lock(h.mutex);
    h.days.clear();
}

std::vector<date::year_month_day> PSXMarketHours::holidays() {
    Holidays& h = holiday_list();
    std::scoped_lock lock(h.mutex);
    // Returns a copy taken under the lock, so callers can iterate it while other threads edit the
    // list.
    return h.days;
}

}  // namespace velmora::utils
