/*
 * Checks the exchange session calendar. status_at maps a moment to open, trade and paper-trade
 * flags and a named phase. next_market_open and today_session_window give session bounds in
 * exchange time, and holidays added to PSXMarketHours are skipped until they are cleared. The last
 * test shows that the service takes the current time from the context's clock and the open time
 * from the context's settings.
 */
#include "velmora/utils/market_hours.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velmora/config.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/trader_core/utils.hpp"
#include "velmora/utils/market_hours_service.hpp"
#include "velmora/utils/time_utils.hpp"

namespace {

using velmora::core::DateTime;
using velmora::utils::MarketHoursService;
using velmora::utils::PSXMarketHours;

DateTime at(const std::string& iso) { return DateTime::parse_iso(iso); }

// 2024-01-15 is a Monday; exchange time is UTC+05:00.
TEST(MarketHours, StatusThroughTheDay) {
    struct Case {
        const char* time;
        bool is_open, can_trade, can_paper_trade;
        const char* phase;
    };
    // Phases as the cases show them: pre_open before 09:30; data_delay from 09:30 until 09:45,
    // open but not tradable; open from 09:45 until 15:29:59; post_close at 15:30, with paper
    // trading only; closed at 15:45 and all day on a Saturday.
    const Case cases[] = {
        {"2024-01-15T09:29:59+05:00", false, false, false, "pre_open"},
        {"2024-01-15T09:30:00+05:00", true, false, true, "data_delay"},
        {"2024-01-15T09:44:59+05:00", true, false, true, "data_delay"},
        {"2024-01-15T09:45:00+05:00", true, true, true, "open"},
        {"2024-01-15T10:29:00Z", true, true, true, "open"},  // 15:29 local
        {"2024-01-15T15:29:59+05:00", true, true, true, "open"},
        {"2024-01-15T15:30:00+05:00", false, false, true, "post_close"},
        {"2024-01-15T15:45:00+05:00", false, false, false, "closed"},
        {"2024-01-13T11:00:00+05:00", false, false, false, "closed"},  // Saturday
    };
    for (const auto& c : cases) {
        const auto s = MarketHoursService::status_at(at(c.time));
        EXPECT_EQ(s.is_open, c.is_open) << c.time;
        EXPECT_EQ(s.can_trade, c.can_trade) << c.time;
        EXPECT_EQ(s.can_paper_trade, c.can_paper_trade) << c.time;
        EXPECT_EQ(s.phase, c.phase) << c.time;
    }
}

TEST(MarketHours, CalendarSkipsWeekendsAndHolidays) {
    using velmora::utils::next_market_open;
    using velmora::utils::today_session_window;
    const auto [open, close] = today_session_window(at("2024-01-15T02:00:00Z"));
    EXPECT_EQ(open.iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(close.iso(), "2024-01-15T15:30:00+05:00");

    EXPECT_EQ(next_market_open(at("2024-01-15T08:00:00+05:00")).iso(), "2024-01-15T09:30:00+05:00");
    // A time exactly at the open gives the next day's open, so the result lies strictly after the
    // given time.
    EXPECT_EQ(next_market_open(at("2024-01-15T09:30:00+05:00")).iso(), "2024-01-16T09:30:00+05:00");
    EXPECT_EQ(next_market_open(at("2024-01-19T16:00:00+05:00")).iso(), "2024-01-22T09:30:00+05:00");  // Fri -> Mon

    const date::year_month_day monday{date::year{2024}, date::month{1}, date::day{22}};
    // Holidays live in shared static state, so the test clears them again to leave other tests
    // unaffected.
    PSXMarketHours::add_holiday(monday);
    EXPECT_EQ(next_market_open(at("2024-01-19T16:00:00+05:00")).iso(), "2024-01-23T09:30:00+05:00");
    EXPECT_FALSE(PSXMarketHours::is_open(at("2024-01-22T11:00:00+05:00")));
    PSXMarketHours::clear_holidays();
    EXPECT_TRUE(PSXMarketHours::is_open(at("2024-01-22T11:00:00+05:00")));
}

TEST(MarketHours, HoursAndZoneComeFromTheSettingsAndTimeFromTheClock) {
    velmora::config::Settings settings;
    settings.market_hours.open_hour = 10;
    settings.market_hours.open_minute = 0;
    // 04:50 UTC is 09:50 at +05:00, before the 10:00 open set above. 25 minutes later it is 10:15,
    // 15 minutes after the open, the same gap as 09:30 to 09:45 above.
    velmora::core::ManualClock clock(at("2024-01-15T04:50:00Z"));  // 09:50 local
    velmora::core::ScopedContext ctx({.clock = &clock, .settings = &settings});
    EXPECT_EQ(velmora::trader_core::utils::now_tz().iso(), "2024-01-15T09:50:00+05:00");
    EXPECT_EQ(MarketHoursService().get_status().phase, "pre_open");
    clock.advance(std::chrono::minutes(25));
    EXPECT_EQ(MarketHoursService().get_status().phase, "open");
}

}  // namespace
