/*
 * Pins down DateTime, an instant kept as UTC microseconds with an optional fixed offset, together
 * with the clock layer around it. Values are built from fields, UTC microseconds, system time,
 * local zone times or ISO text. They are compared and hashed by instant alone, while iso(),
 * strftime and the field getters use the wall time in their own offset. Named zones, including the
 * exchange zone, supply offsets, and floor() aligns to wall-clock buckets. A process-wide Clock
 * reached through clock() and context() can be swapped for a ManualClock by ScopedClock or
 * ScopedContext, and sleep_for and sleep_until then follow it.
 */
#include "velmora/core/datetime.hpp"

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

// Offsets are seconds east of UTC, so this is 18,000.
constexpr int kPkt = 5 * 3600;  // Pakistan Standard Time, +05:00

// ---- Construction and fields ----------------------------------------------------

TEST(DateTimeTest, DefaultIsNaiveEpoch) {
    DateTime t;
    // A default value has no offset and sits at utc_micros 0, shown without any offset suffix.
    EXPECT_FALSE(t.is_aware());
    EXPECT_EQ(t.offset_seconds(), std::nullopt);
    EXPECT_EQ(t.utc_micros(), 0);
    EXPECT_EQ(t.iso(), "1970-01-01T00:00:00");
}

TEST(DateTimeTest, FromUtcMicrosAndSysTime) {
    const auto t = DateTime::from_utc_micros(1'705'293'000'000'000, 0);  // 2024-01-15T04:30Z
    EXPECT_EQ(t.iso(), "2024-01-15T04:30:00+00:00");
    const DateTime u(t.sys_time(), kPkt);
    EXPECT_EQ(u.iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(u.utc_micros(), t.utc_micros());
    // Building from sys_time without an offset gives a naive value, so the same instant prints
    // with no suffix.
    EXPECT_EQ(DateTime(t.sys_time()).iso(), "2024-01-15T04:30:00");
    const std::chrono::sys_seconds secs{std::chrono::seconds(1'705'293'000)};
    EXPECT_EQ(DateTime::from_sys_time(secs, kPkt).iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(DateTime::from_sys_time(secs).sys_time(), secs);
    // An offset must stay strictly within one day: ±86,400 throws, while 86,399 is accepted.
    EXPECT_THROW(DateTime::from_utc_micros(0, 86'400), ValueError);
    EXPECT_THROW(DateTime::from_utc_micros(0, -86'400), ValueError);
    EXPECT_NO_THROW(DateTime::from_utc_micros(0, 86'399));
}

TEST(DateTimeTest, FieldsInOwnOffset) {
    const auto t = DateTime::from_fields(2024, 1, 15, 9, 30, 12, 345'678, kPkt);
    EXPECT_EQ(t.year(), 2024);
    EXPECT_EQ(t.month(), 1);
    EXPECT_EQ(t.day(), 15);
    EXPECT_EQ(t.hour(), 9);
    EXPECT_EQ(t.minute(), 30);
    EXPECT_EQ(t.second(), 12);
    EXPECT_EQ(t.microsecond(), 345'678);
    // Weekday numbering starts at 0 for Monday, so 2024-01-15 gives 0.
    EXPECT_EQ(t.weekday(), 0);  // Monday
    EXPECT_EQ(t.day_of_year(), 15);
    EXPECT_EQ(t.date(), date::year{2024} / date::January / 15);
    EXPECT_EQ(t.time_of_day(), 9h + 30min + 12s + 345'678us);
    EXPECT_EQ(t.offset_seconds(), kPkt);
    // The instant is 04:30:12.345678 UTC.
    EXPECT_EQ(t.to_utc().hour(), 4);
    EXPECT_EQ(t.to_utc().iso(), "2024-01-15T04:30:12.345678+00:00");
}

TEST(DateTimeTest, WeekdayAcrossTheWeek) {
    // 2024-01-15 is a Monday.
    for (int i = 0; i < 14; ++i) {
        // Days 15 to 28 cover two full weeks, so i % 7 walks Monday through Sunday twice and
        // checks each weekday across the month.
        EXPECT_EQ(DateTime::from_fields(2024, 1, 15 + i).weekday(), i % 7) << i;
    }
    EXPECT_EQ(DateTime::from_fields(1969, 12, 31).weekday(), 2);  // Wednesday, before the epoch
    EXPECT_EQ(DateTime::from_fields(1, 1, 1).weekday(), 0);       // proleptic Gregorian Monday
}

TEST(DateTimeTest, BeforeTheEpoch) {
    const auto t = DateTime::from_fields(1969, 12, 31, 23, 59, 59, 999'999);
    // One microsecond before the epoch is -1, so times before 1970 use negative counts.
    EXPECT_EQ(t.utc_micros(), -1);
    EXPECT_EQ(t.iso(), "1969-12-31T23:59:59.999999");
    // Flooring goes toward the past even for negative counts: the one-day floor gives midnight of
    // Dec 31, not 1970-01-01.
    EXPECT_EQ(t.floor(1s).iso(), "1969-12-31T23:59:59");
    EXPECT_EQ(t.floor(24h).iso(), "1969-12-31T00:00:00");
}

TEST(DateTimeTest, FromFieldsRejectsInvalid) {
    // The checked ranges are: months 1 to 12, days valid for the month and leap year, years 1 to
    // 9999, hours below 24, minutes and seconds below 60, microseconds below 1,000,000, and
    // offsets below a full day.
    EXPECT_THROW(DateTime::from_fields(2024, 13, 1), ValueError);
    EXPECT_THROW(DateTime::from_fields(2024, 0, 1), ValueError);
    EXPECT_THROW(DateTime::from_fields(2023, 2, 29), ValueError);
    EXPECT_NO_THROW(DateTime::from_fields(2024, 2, 29));
    EXPECT_THROW(DateTime::from_fields(2024, 4, 31), ValueError);
    EXPECT_THROW(DateTime::from_fields(2024, 1, 0), ValueError);
    EXPECT_THROW(DateTime::from_fields(0, 1, 1), ValueError);
    EXPECT_THROW(DateTime::from_fields(10000, 1, 1), ValueError);
    EXPECT_THROW(DateTime::from_fields(2024, 1, 1, 24), ValueError);
    EXPECT_THROW(DateTime::from_fields(2024, 1, 1, -1), ValueError);
    EXPECT_THROW(DateTime::from_fields(2024, 1, 1, 0, 60), ValueError);
    EXPECT_THROW(DateTime::from_fields(2024, 1, 1, 0, 0, 60), ValueError);
    EXPECT_THROW(DateTime::from_fields(2024, 1, 1, 0, 0, 0, 1'000'000), ValueError);
    EXPECT_THROW(DateTime::from_fields(2024, 1, 1, 0, 0, 0, 0, 24 * 3600), ValueError);
}

// ---- Text form ------------------------------------------------------------------

TEST(DateTimeTest, IsoTextForm) {
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30).iso(), "2024-01-15T09:30:00");
    // An offset of 0 still prints "+00:00", so aware UTC and naive values stay distinguishable in
    // text.
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30, 0, 0, 0).iso(),
              "2024-01-15T09:30:00+00:00");
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30, 0, 0, kPkt).iso(),
              "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30, 0, 0, -(4 * 3600 + 30 * 60)).iso(),
              "2024-01-15T09:30:00-04:30");
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30, 0, 0, -3600).iso(),
              "2024-01-15T09:30:00-01:00");
    // Seconds are added to the offset only when they are nonzero, as in +04:28:12. A 5-second
    // negative offset prints as -00:00:05.
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30, 0, 0, 4 * 3600 + 28 * 60 + 12).iso(),
              "2024-01-15T09:30:00+04:28:12");
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30, 0, 0, -5).iso(),
              "2024-01-15T09:30:00-00:00:05");
    // A fraction only when the microseconds are not zero, always 6 digits.
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30, 5, 500'000, kPkt).iso(),
              "2024-01-15T09:30:05.500000+05:00");
    EXPECT_EQ(DateTime::from_fields(2024, 1, 15, 9, 30, 5, 1).iso(),
              "2024-01-15T09:30:05.000001");
    EXPECT_EQ(DateTime::from_fields(1, 1, 1).iso(), "0001-01-01T00:00:00");
    EXPECT_EQ(DateTime::from_fields(9999, 12, 31, 23, 59, 59, 999'999).iso(),
              "9999-12-31T23:59:59.999999");
}

TEST(DateTimeTest, StreamWritesIso) {
    std::ostringstream os;
    os << DateTime::from_fields(2024, 1, 15, 9, 30, 0, 0, kPkt);
    EXPECT_EQ(os.str(), "2024-01-15T09:30:00+05:00");
}

TEST(DateTimeTest, Strftime) {
    // The value is 14:07:09.000042 on Tuesday, day 65 of 2024, at +05:00.
    const auto t = DateTime::from_fields(2024, 3, 5, 14, 7, 9, 42, kPkt);
    EXPECT_EQ(t.strftime("%Y-%m-%d %H:%M:%S.%f %z"), "2024-03-05 14:07:09.000042 +0500");
    // %e pads the day with a space ("  5"), and %j is zero-padded to three digits.
    EXPECT_EQ(t.strftime("%a %A %b %B %j %y %e"), "Tue Tuesday Mar March 065 24  5");
    // %u counts Monday as 1 and %w counts Sunday as 0, so both give 2 for a Tuesday. 14:07 in
    // twelve-hour form is 02 PM.
    EXPECT_EQ(t.strftime("%I:%M %p %u %w"), "02:07 PM 2 2");
    // %Z prints "UTC" plus the offset when the offset is nonzero, and plain "UTC" at zero.
    EXPECT_EQ(t.strftime("%F %T %:z %Z 100%%"), "2024-03-05 14:07:09 +05:00 UTC+05:00 100%");
    EXPECT_EQ(t.to_utc().strftime("%z %Z"), "+0000 UTC");
    // 14:07+05:00 is 09:07Z, and moving to -03:30 gives 05:37. The %z form has no colon.
    EXPECT_EQ(t.with_offset(-3 * 3600 - 1800).strftime("%H:%M%z"), "05:37-0330");
    // A naive value renders %z and %Z as empty.
    EXPECT_EQ(t.replace_offset(std::nullopt).strftime("[%z][%Z]"), "[][]");
    // 2024 is a leap year, so Dec 31 is day 366. Midnight in twelve-hour form is 12 AM.
    EXPECT_EQ(DateTime::from_fields(2024, 12, 31).strftime("%j"), "366");
    EXPECT_EQ(DateTime::from_fields(2024, 1, 1).strftime("%I %p"), "12 AM");
    // An unknown directive throws, and so does a lone % at the end of the format.
    EXPECT_THROW(t.strftime("%Q"), ValueError);
    EXPECT_THROW(t.strftime("abc %"), ValueError);
}

// ---- Parsing --------------------------------------------------------------------

struct RoundTrip {
    const char* text;
    const char* iso;  // the text form of the parsed value
};

TEST(DateTimeTest, ParseIsoAccepts) {
    const std::vector<RoundTrip> cases = {
        {"2024-01-15", "2024-01-15T00:00:00"},
        {"2024-01-15T09:30", "2024-01-15T09:30:00"},
        {"2024-01-15 09:30", "2024-01-15T09:30:00"},
        {"2024-01-15T09:30:15", "2024-01-15T09:30:15"},
        {"2024-01-15T09:30:15.5", "2024-01-15T09:30:15.500000"},
        {"2024-01-15T09:30:15.123", "2024-01-15T09:30:15.123000"},
        {"2024-01-15T09:30:15.123456", "2024-01-15T09:30:15.123456"},
        {"2024-01-15T09:30:15.123456789", "2024-01-15T09:30:15.123456"},
        {"2024-01-15T09:30:15.000000", "2024-01-15T09:30:15"},
        {"2024-01-15T09:30:15Z", "2024-01-15T09:30:15+00:00"},
        {"2024-01-15T09:30Z", "2024-01-15T09:30:00+00:00"},
        {"2024-01-15T09:30:15+05:00", "2024-01-15T09:30:15+05:00"},
        {"2024-01-15T09:30:15+0500", "2024-01-15T09:30:15+05:00"},
        {"2024-01-15T09:30:15+05", "2024-01-15T09:30:15+05:00"},
        {"2024-01-15T09:30+05:30", "2024-01-15T09:30:00+05:30"},
        {"2024-01-15T09:30:15-03:30", "2024-01-15T09:30:15-03:30"},
        {"2024-01-15T09:30:15-00:00", "2024-01-15T09:30:15+00:00"},
        {"2024-01-15T09:30:15+04:28:12", "2024-01-15T09:30:15+04:28:12"},
        {"2024-01-15T09:30:15.25+05:00", "2024-01-15T09:30:15.250000+05:00"},
        {"2024-01-15 09:30:15.999999999Z", "2024-01-15T09:30:15.999999+00:00"},
        {"2024-01-15T23:59:59+23:59", "2024-01-15T23:59:59+23:59"},
        {"2024-02-29T00:00:00", "2024-02-29T00:00:00"},
        {"0001-01-01T00:00:00", "0001-01-01T00:00:00"},
        {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DateTime t = DateTime::parse_iso(c.text);
        EXPECT_EQ(t.iso(), c.iso);
        // The text form parses back to the same instant and offset.
        const DateTime back = DateTime::parse_iso(t.iso());
        EXPECT_EQ(back.utc_micros(), t.utc_micros());
        EXPECT_EQ(back.offset_seconds(), t.offset_seconds());
        EXPECT_EQ(back.iso(), t.iso());
        ASSERT_TRUE(DateTime::try_parse_iso(c.text).has_value());
    }
}

TEST(DateTimeTest, ParseIsoKeepsTheInstant) {
    const DateTime t = DateTime::parse_iso("2024-01-15T09:30:00+05:00");
    // Equality compares instants, so 09:30+05:00 equals 04:30Z. The stored offset still differs,
    // as the next check shows.
    EXPECT_EQ(t, DateTime::parse_iso("2024-01-15T04:30:00Z"));
    EXPECT_EQ(t.utc_micros(), 1'705'293'000'000'000);
    EXPECT_EQ(t.offset_seconds(), kPkt);
    EXPECT_FALSE(DateTime::parse_iso("2024-01-15T04:30:00").is_aware());
}

TEST(DateTimeTest, ParseIsoRejects) {
    const std::vector<std::string> bad = {
        "",
        "2024",
        "2024-01",
        "2024-1-15",
        "24-01-15",
        "20240115",
        "2024/01/15",
        "2024-01-15T",
        "2024-01-15T9:30",
        "2024-01-15T09",
        "2024-01-15T0930",
        "2024-01-15T09:30:",
        "2024-01-15T09:30:1",
        "2024-01-15T09:30:15.",
        "2024-01-15T09:30:15.1234567890",
        "2024-01-15T09:30:15,5",
        "2024-01-15T09:30.5",
        "2024-01-15t09:30",
        "2024-01-15_09:30",
        "2024-01-15  09:30",
        " 2024-01-15",
        "2024-01-15 ",
        "2024-01-15T09:30:00 ",
        "\t2024-01-15T09:30:00",
        "2024-01-15T09:30:00z",
        "2024-01-15T09:30:00+",
        "2024-01-15T09:30:00+5",
        "2024-01-15T09:30:00+5:00",
        "2024-01-15T09:30:00+05:0",
        "2024-01-15T09:30:00+050",
        "2024-01-15T09:30:00+05:00:",
        "2024-01-15T09:30:00+05:00:0",
        "2024-01-15T09:30:00+050000",
        "2024-01-15T09:30:00+05:00:00.5",
        "2024-01-15T09:30:00+24:00",
        "2024-01-15T09:30:00+05:60",
        "2024-01-15T09:30:00+05:00:60",
        "2024-01-15T09:30:00Z+05:00",
        "2024-01-15T09:30:00+05:00Z",
        "2024-01-15+05:00",
        "2024-01-15Z",
        "2024-13-01",
        "2024-00-10",
        "2024-02-30",
        "2023-02-29",
        "2024-04-31",
        "2024-01-00",
        "2024-01-32",
        "0000-01-01",
        "2024-01-15T24:00",
        "2024-01-15T23:60",
        "2024-01-15T23:59:60",
        "-2024-01-15",
        "+2024-01-15",
        "2024-01-15T09:30:00x",
        "2024-01-15T09:30:00.123abc",
        "2024-0a-15",
        "hello",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        // try_parse_iso and parse_iso must agree on every input: the first returns empty, the
        // second throws ValueError.
        EXPECT_FALSE(DateTime::try_parse_iso(text).has_value());
        try {
            DateTime::parse_iso(text);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            // The text comes from peers and files: its control characters
            // show as escapes ("\t2024-..." gives '\\t2024-...').
            EXPECT_EQ(std::string(e.what()), "Invalid isoformat string: '" + text::printable(text) + "'");
        }
    }
}

// ---- Zones ----------------------------------------------------------------------

TEST(DateTimeTest, ToKarachi) {
    const DateTime utc = DateTime::parse_iso("2024-01-15T04:30:00+00:00");
    // to_exchange keeps the instant and only changes the offset, so pkt still equals utc.
    const DateTime pkt = utc.to_exchange();
    EXPECT_EQ(pkt.iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(pkt, utc);
    EXPECT_EQ(utc.to_zone("Asia/Karachi").iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(utc.to_zone(kExchangeTimeZone).offset_seconds(), kPkt);
    // Naive values are read as UTC.
    EXPECT_EQ(DateTime::parse_iso("2024-01-15T04:30:00").to_exchange().iso(),
              "2024-01-15T09:30:00+05:00");
}

TEST(DateTimeTest, LateEveningUtcIsNextDayInKarachi) {
    // 21:15Z is 02:15 the next day at +05:00, so day() and weekday() read the wall time in the
    // value's own offset.
    const DateTime utc = DateTime::parse_iso("2024-03-29T21:15:00Z");  // a Friday
    const DateTime pkt = utc.to_exchange();
    EXPECT_EQ(pkt.iso(), "2024-03-30T02:15:00+05:00");
    EXPECT_EQ(utc.day(), 29);
    EXPECT_EQ(pkt.day(), 30);
    EXPECT_EQ(utc.weekday(), 4);  // Friday
    EXPECT_EQ(pkt.weekday(), 5);  // Saturday
    EXPECT_EQ(pkt.date(), date::year{2024} / date::March / 30);
    // The year turns too.
    EXPECT_EQ(DateTime::parse_iso("2023-12-31T19:00:00Z").to_exchange().iso(),
              "2024-01-01T00:00:00+05:00");
}

TEST(DateTimeTest, KarachiHistoricalOffsets) {
    // Pakistan observed summer time in 2008 (+06:00), used +05:30 before 1951
    // and local mean time (+04:28:12) before 1907.
    EXPECT_EQ(DateTime::parse_iso("2008-07-01T00:00:00Z").to_exchange().iso(),
              "2008-07-01T06:00:00+06:00");
    EXPECT_EQ(DateTime::parse_iso("1950-01-01T00:00:00Z").to_exchange().iso(),
              "1950-01-01T05:30:00+05:30");
    EXPECT_EQ(DateTime::parse_iso("1900-01-01T00:00:00Z").to_exchange().iso(),
              "1900-01-01T04:28:12+04:28:12");
}

TEST(DateTimeTest, ToOtherZones) {
    const DateTime t = DateTime::parse_iso("2024-07-01T12:00:00Z");
    // In July, New York and London are on summer time, so their offsets are -04:00 and +01:00.
    EXPECT_EQ(t.to_zone("America/New_York").iso(), "2024-07-01T08:00:00-04:00");
    EXPECT_EQ(t.to_zone("Europe/London").iso(), "2024-07-01T13:00:00+01:00");
    EXPECT_EQ(t.to_zone("UTC").iso(), "2024-07-01T12:00:00+00:00");
    EXPECT_EQ(t.to_zone("Asia/Kolkata").iso(), "2024-07-01T17:30:00+05:30");
}

TEST(DateTimeTest, UnknownZoneNamesTheZone) {
    // An unknown zone throws ValueError whose message includes the zone name. This holds for
    // to_zone, localize and from_local, and an empty name is refused as well.
    const DateTime t;
    try {
        t.to_zone("Asia/Lahore_Nowhere");
        ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("Asia/Lahore_Nowhere"), std::string::npos);
    }
    EXPECT_THROW(t.to_zone(""), ValueError);
    EXPECT_THROW(t.localize("Mars/Olympus"), ValueError);
    EXPECT_THROW(DateTime::from_local(2024, 1, 15, "No/Such_Zone"), ValueError);
}

TEST(DateTimeTest, FromLocalKarachi) {
    // from_local takes the wall time in the named zone and stores the offset in force then. Its
    // overloads accept a date alone, hours and minutes, seconds, or microseconds as well.
    const DateTime t = DateTime::from_local(2024, 1, 15, 9, 30, "Asia/Karachi");
    EXPECT_EQ(t.iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(t.to_utc().iso(), "2024-01-15T04:30:00+00:00");
    EXPECT_EQ(DateTime::from_local(2024, 1, 15, kExchangeTimeZone).iso(),
              "2024-01-15T00:00:00+05:00");
    EXPECT_EQ(DateTime::from_local(2024, 1, 15, 15, 30, 5, kExchangeTimeZone).iso(),
              "2024-01-15T15:30:05+05:00");
    EXPECT_EQ(DateTime::from_local(2024, 1, 15, 15, 30, 5, 250'000, kExchangeTimeZone).iso(),
              "2024-01-15T15:30:05.250000+05:00");
    EXPECT_THROW(DateTime::from_local(2024, 2, 30, kExchangeTimeZone), ValueError);
}

TEST(DateTimeTest, LocalizeNaive) {
    const DateTime naive = DateTime::parse_iso("2024-01-15T09:30:00");
    // localize keeps the wall clock and attaches the zone's offset, which changes the instant. It
    // is allowed only on naive values.
    const DateTime pkt = naive.localize(kExchangeTimeZone);
    EXPECT_EQ(pkt.iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(pkt, DateTime::parse_iso("2024-01-15T04:30:00Z"));
    EXPECT_THROW(pkt.localize(kExchangeTimeZone), ValueError);  // already aware
}

TEST(DateTimeTest, LocalTimesAroundDstTransitions) {
    // New York 2024-11-03: 01:30 happens twice; the earliest (EDT) is taken.
    EXPECT_EQ(DateTime::from_local(2024, 11, 3, 1, 30, "America/New_York").iso(),
              "2024-11-03T01:30:00-04:00");
    // New York 2024-03-10: 02:30 does not exist; shifted forward by the gap.
    EXPECT_EQ(DateTime::from_local(2024, 3, 10, 2, 30, "America/New_York").iso(),
              "2024-03-10T03:30:00-04:00");
    // Karachi's last summer time: clocks went from 2009-04-15 00:00 +05:00 to
    // 01:00 +06:00, and back from 2009-11-01 00:00 +06:00 to 2009-10-31 23:00 +05:00.
    EXPECT_EQ(DateTime::from_local(2009, 4, 15, 0, 30, kExchangeTimeZone).iso(),
              "2009-04-15T01:30:00+06:00");
    EXPECT_EQ(DateTime::from_local(2009, 10, 31, 23, 30, kExchangeTimeZone).iso(),
              "2009-10-31T23:30:00+06:00");
    EXPECT_EQ(DateTime::parse_iso("2009-10-31T23:30:00").localize(kExchangeTimeZone).to_utc().iso(),
              "2009-10-31T17:30:00+00:00");
}

TEST(DateTimeTest, ReplaceAndWithOffset) {
    const DateTime naive = DateTime::parse_iso("2024-01-15T09:30:00");
    // replace_offset keeps the wall clock and moves the instant. with_offset keeps the instant and
    // moves the wall clock, and with nullopt it gives the UTC wall time as a naive value.
    const DateTime aware = naive.replace_offset(kPkt);
    EXPECT_EQ(aware.iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(aware.replace_offset(std::nullopt).iso(), "2024-01-15T09:30:00");
    EXPECT_EQ(aware.replace_offset(0).iso(), "2024-01-15T09:30:00+00:00");
    EXPECT_EQ(aware.with_offset(0).iso(), "2024-01-15T04:30:00+00:00");
    EXPECT_EQ(aware.with_offset(std::nullopt).iso(), "2024-01-15T04:30:00");
    EXPECT_EQ(aware.with_offset(-3600).iso(), "2024-01-15T03:30:00-01:00");
    EXPECT_EQ(aware.with_offset(-3600), aware);
    // A naive value is read as UTC, so 09:30 becomes 14:30 at +05:00.
    EXPECT_EQ(naive.with_offset(kPkt).iso(), "2024-01-15T14:30:00+05:00");
    EXPECT_EQ(aware.to_utc().iso(), "2024-01-15T04:30:00+00:00");
    // Both reject an offset of 100,000 seconds, which is more than a day.
    EXPECT_THROW(naive.replace_offset(100'000), ValueError);
    EXPECT_THROW(naive.with_offset(-100'000), ValueError);
}

// ---- Arithmetic and comparison ------------------------------------------------------

TEST(DateTimeTest, Arithmetic) {
    const DateTime t = DateTime::parse_iso("2024-01-15T09:30:00+05:00");
    EXPECT_EQ((t + 15min).iso(), "2024-01-15T09:45:00+05:00");
    EXPECT_EQ((15min + t).iso(), "2024-01-15T09:45:00+05:00");
    // Durations use std::chrono. Crossing midnight keeps the offset, so 09:30 - 10h gives the
    // previous day at 23:30+05:00.
    EXPECT_EQ((t - 10h).iso(), "2024-01-14T23:30:00+05:00");
    EXPECT_EQ((t + std::chrono::days(1)).iso(), "2024-01-16T09:30:00+05:00");
    EXPECT_EQ((t + 1us).iso(), "2024-01-15T09:30:00.000001+05:00");
    EXPECT_EQ((t + 1500ms).iso(), "2024-01-15T09:30:01.500000+05:00");
    DateTime u = t;
    u += 1h;
    u -= 30min;
    EXPECT_EQ(u.iso(), "2024-01-15T10:00:00+05:00");
    // The difference of two DateTimes is a microsecond duration: 10:00 - 09:30 is 30 minutes.
    EXPECT_EQ(u - t, std::chrono::microseconds(30min));
    EXPECT_EQ(t - u, -30min);
    // Naive minus aware: the naive value is read as UTC.
    EXPECT_EQ(DateTime::parse_iso("2024-01-15T05:30:00") - t, 1h);
}

TEST(DateTimeTest, ComparesInstants) {
    const DateTime pkt = DateTime::parse_iso("2024-01-15T09:30:00+05:00");
    const DateTime utc = DateTime::parse_iso("2024-01-15T04:30:00+00:00");
    const DateTime naive = DateTime::parse_iso("2024-01-15T04:30:00");
    // Read as UTC, this is 09:30Z, five hours after pkt, which is why it compares greater.
    const DateTime naive_pkt_wall = DateTime::parse_iso("2024-01-15T09:30:00");
    EXPECT_EQ(pkt, utc);
    EXPECT_EQ(pkt, naive);
    EXPECT_EQ(utc, naive);
    EXPECT_NE(pkt, naive_pkt_wall);
    EXPECT_LT(pkt, naive_pkt_wall);
    EXPECT_GT(naive_pkt_wall, utc);
    EXPECT_LE(pkt, naive);
    EXPECT_GE(pkt, naive);
    EXPECT_TRUE((pkt <=> naive) == std::strong_ordering::equal);
    EXPECT_TRUE((pkt + 1us) > naive);
    // All three values are the same instant, so the set keeps one. Hashing must depend on the
    // instant alone, matching operator==.
    std::unordered_set<DateTime> set{pkt, utc, naive};
    EXPECT_EQ(set.size(), 1u);
}

TEST(DateTimeTest, FloorToFifteenMinutesInExchangeTime) {
    // 04:44:59.999 UTC is 09:44:59.999 in Karachi: its bar opens at 09:30.
    const DateTime tick = DateTime::parse_iso("2024-01-15T04:44:59.999Z").to_exchange();
    const DateTime bar = tick.floor(15min);
    EXPECT_EQ(bar.iso(), "2024-01-15T09:30:00+05:00");
    EXPECT_EQ(bar.offset_seconds(), kPkt);
    EXPECT_EQ(DateTime::parse_iso("2024-01-15T09:45:00+05:00").floor(15min).iso(),
              "2024-01-15T09:45:00+05:00");
    EXPECT_EQ(DateTime::parse_iso("2024-01-15T09:59:00+05:00").floor(15min).iso(),
              "2024-01-15T09:45:00+05:00");
    // Wall-clock alignment matters for a half-hour offset: 09:40+05:30 is 04:10Z.
    const DateTime ist = DateTime::parse_iso("2024-01-15T09:40:00+05:30");
    EXPECT_EQ(ist.floor(1h).iso(), "2024-01-15T09:00:00+05:30");
    EXPECT_EQ(ist.floor(15min).iso(), "2024-01-15T09:30:00+05:30");
    // A day in exchange time starts at Karachi midnight, not UTC midnight.
    EXPECT_EQ(DateTime::parse_iso("2024-01-15T20:00:00Z").to_exchange().floor(24h).iso(),
              "2024-01-16T00:00:00+05:00");
    EXPECT_EQ(DateTime::parse_iso("2024-01-15T09:44:00").floor(15min).iso(),
              "2024-01-15T09:30:00");
    // A zero or negative bucket width throws.
    EXPECT_THROW(tick.floor(0us), ValueError);
    EXPECT_THROW(tick.floor(-15min), ValueError);
}

// ---- Clock ------------------------------------------------------------------------

TEST(ClockTest, SystemClockIsDefaultAndAwareUtc) {
    // Captured before now_utc() and floored to microseconds, so t >= before holds even though
    // DateTime keeps no finer digits.
    const DateTime before = DateTime(std::chrono::floor<std::chrono::microseconds>(
        std::chrono::system_clock::now()));
    const DateTime t = now_utc();
    EXPECT_TRUE(t.is_aware());
    EXPECT_EQ(t.offset_seconds(), 0);
    EXPECT_GE(t, before);
    EXPECT_LT(t - before, std::chrono::microseconds(std::chrono::minutes(1)));
    // now_exchange reads the same clock and shows it at the exchange offset.
    EXPECT_EQ(now_exchange().offset_seconds(), kPkt);
}

TEST(ClockTest, ManualClockWithScopedClock) {
    // The ManualClock starts at the given instant and moves only through advance() or set().
    ManualClock manual(DateTime::parse_iso("2024-01-15T04:30:00Z"));
    Clock* const system = &velmora::core::clock();
    {
        // ScopedClock installs the manual clock for its scope and restores the previous one when
        // it ends, so nested scopes unwind in order.
        ScopedClock scoped(manual);
        EXPECT_EQ(&velmora::core::clock(), &manual);
        EXPECT_EQ(now_utc().iso(), "2024-01-15T04:30:00+00:00");
        EXPECT_EQ(now_exchange().iso(), "2024-01-15T09:30:00+05:00");
        manual.advance(15min);
        EXPECT_EQ(now_exchange().iso(), "2024-01-15T09:45:00+05:00");
        // set() takes the instant, whatever the offset it is shown in.
        manual.set(DateTime::parse_iso("2024-01-16T09:15:00+05:00"));
        EXPECT_EQ(now_utc().iso(), "2024-01-16T04:15:00+00:00");
        // A naive 10:00 is taken as 10:00Z, which shows as 15:00 at +05:00.
        manual.set(DateTime::parse_iso("2024-01-16T10:00:00"));  // naive: read as UTC
        EXPECT_EQ(now_exchange().iso(), "2024-01-16T15:00:00+05:00");
        {
            ManualClock inner;
            ScopedClock nested(inner);
            // A default ManualClock starts at the epoch.
            EXPECT_EQ(now_utc().iso(), "1970-01-01T00:00:00+00:00");
        }
        EXPECT_EQ(now_utc().iso(), "2024-01-16T10:00:00+00:00");
    }
    EXPECT_EQ(&velmora::core::clock(), system);
}

TEST(ClockTest, ManualClockIsThreadSafe) {
    ManualClock manual;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&manual] {
            for (int j = 0; j < 10'000; ++j) {
                // Four threads each advance 10,000 times by 1 microsecond. The total of 40,000
                // shows no advance was lost to concurrent updates.
                manual.advance(1us);
                (void)manual.now();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(manual.now().utc_micros(), 40'000);
}

TEST(ClockTest, ThreadSleepsFollowTheManualClock) {
    ManualClock manual(DateTime::parse_iso("2024-01-15T04:30:00Z"));
    ScopedClock scoped(manual);
    // Three threads: a 15-minute sleep, a sleep to a time, and one stopped early.
    bool fifteen = false;
    bool until = false;
    // stopped starts true, so reading false afterwards proves the stopped sleep returned false.
    bool stopped = true;
    std::thread a([&] { fifteen = sleep_for(15min); });
    // The target 10:00+05:00 is 05:00Z, thirty minutes after the start.
    std::thread b([&] { until = sleep_until(DateTime::parse_iso("2024-01-15T10:00:00+05:00")); });
    std::jthread c([&](std::stop_token stop) { stopped = sleep_for(1h, stop); });
    // Blocks until all three threads are registered as sleepers, so next_wake and the sleeper
    // counts below do not depend on thread timing.
    manual.wait_for_sleepers(3);
    // The earliest deadline is a's: 04:30Z plus 15 minutes.
    EXPECT_EQ(manual.next_wake(), DateTime::parse_iso("2024-01-15T04:45:00Z"));
    // A stop request ends c's sleep with false and removes it from the sleepers.
    c.request_stop();
    c.join();
    EXPECT_FALSE(stopped);
    EXPECT_EQ(manual.sleepers(), 2u);
    // The first 15 minutes reach a's deadline only. The next 15 reach 05:00Z and wake b.
    manual.advance(15min);
    a.join();
    EXPECT_TRUE(fifteen);
    EXPECT_EQ(manual.sleepers(), 1u);
    manual.advance(15min);
    b.join();
    EXPECT_TRUE(until);
    // A deadline already reached returns at once.
    EXPECT_TRUE(sleep_until(manual.now() - 1min));
    EXPECT_TRUE(sleep_for(0us));
}

TEST(ClockTest, RealTimeSleepsEndEarlyOnAStopRequest) {
    std::stop_source stop;
    // The stop is requested before sleeping, so both sleeps must return false at once instead of
    // waiting an hour.
    stop.request_stop();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleep_for(1h, stop.get_token()));
    EXPECT_FALSE(sleep_until(now_utc() + 1h, stop.get_token()));
    // A real 1 ms sleep completes and returns true. The 30-second bound guards against either long
    // sleep actually having waited.
    EXPECT_TRUE(sleep_for(1ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(ClockTest, ScopedContextKeepsWhatItDoesNotReplace) {
    ManualClock outer;
    ManualClock inner;
    const Context& process = context();
    EXPECT_TRUE(process.clock->is_real_time());
    {
        ScopedClock first(outer);
        {
            // An empty Context replaces nothing, so the clock installed by the outer ScopedClock
            // stays current.
            ScopedContext nothing_new(Context{});
            EXPECT_EQ(context().clock, &outer);
            ScopedContext second(Context{.clock = &inner});
            EXPECT_EQ(&clock(), &inner);
        }
        EXPECT_EQ(&clock(), &outer);
    }
    // After every scope unwinds, the process context's real-time clock is back.
    EXPECT_EQ(context().clock, process.clock);
    // The real-time clock refuses wake_at with RuntimeError.
    EXPECT_THROW(process.clock->wake_at(now_utc(), [] {}), RuntimeError);
}

}  // namespace
}  // namespace velmora::core
