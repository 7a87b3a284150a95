/*
 * Implements DateTime and the clocks that sleeps follow. A DateTime keeps an instant as UTC
 * microseconds plus an optional fixed offset. Every wall-clock field, text form and floor goes
 * through wall_micros() and civil(), which split wall microseconds into a calendar date and a time
 * of day with floor division, so times before 1970 stay correct. Public constructors check fields
 * with field_error and offsets with check_offset before building a value, and named zones are
 * resolved through the date library's tz database. ManualClock keeps its time in an atomic and its
 * pending wake-ups in a deadline-ordered map under one mutex; sleep_until parks a thread on one of
 * those wake-ups.
 */
#include "velmora/core/datetime.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <ostream>
#include <string>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::core {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
constexpr int kMaxOffset = 86'400;  // exclusive

// Indexed by weekday(), 0 = Monday; the month tables are indexed by month - 1.
constexpr std::array<const char*, 7> kDayAbbr = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<const char*, 7> kDayName = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
constexpr std::array<const char*, 12> kMonthAbbr = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 12> kMonthName = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Division rounding toward negative infinity (b > 0).
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // Truncating division rounds toward zero, so a negative a with a remainder is stepped down by
    // one. floor_div(-1, kMicrosPerDay) gives -1, which puts one microsecond before the epoch on
    // 1969-12-31 rather than 1970-01-01.
    std::int64_t q = a / b;
    if ((a % b) != 0 && (a < 0)) --q;
    return q;
}

// The bound is exclusive both ways, so offsets of exactly ±86400 seconds are rejected; nullopt, a
// naive value, always passes.
void check_offset(std::optional<int> offset) {
    if (offset && (*offset <= -kMaxOffset || *offset >= kMaxOffset)) {
        throw ValueError(fmt::format(
            "UTC offset must be strictly between -24:00 and +24:00, got {} seconds", *offset));
    }
}

// Returns nullptr when the fields make a valid date and time, else the reason.
const char* field_error(int year, int month, int day, int hour, int minute, int second,
                        int microsecond) {
    if (year < 1 || year > 9999) return "year is out of range (1..9999)";
    if (month < 1 || month > 12) return "month must be in 1..12";
    // A negative day is clamped to 0 before the cast to unsigned so it cannot wrap to a large
    // number; the day < 1 test below then rejects it. ok() catches days past the month's end, such
    // as 2023-02-29.
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day < 0 ? 0 : day)}};
    if (day < 1 || !ymd.ok()) return "day is out of range for month";
    if (hour < 0 || hour > 23) return "hour must be in 0..23";
    if (minute < 0 || minute > 59) return "minute must be in 0..59";
    if (second < 0 || second > 59) return "second must be in 0..59";
    if (microsecond < 0 || microsecond > 999'999) return "microsecond must be in 0..999999";
    return nullptr;
}

// Microseconds from 1970-01-01T00:00 to the given (already valid) wall fields.
std::int64_t wall_from_fields(int year, int month, int day, int hour, int minute, int second,
                              int microsecond) {
    // Only called with fields that field_error accepted. Example: 1970-01-02T00:00:01 gives 1 day
    // * 86400000000 + 1000000 = 86401000000.
    const date::sys_days days{date::year{year} / date::month{static_cast<unsigned>(month)} /
                              date::day{static_cast<unsigned>(day)}};
    return std::int64_t{days.time_since_epoch().count()} * kMicrosPerDay +
           ((std::int64_t{hour} * 60 + minute) * 60 + second) * kMicrosPerSecond + microsecond;
}

// The calendar split of one wall time; days is kept so day_of_year can subtract day counts without
// converting ymd back.
struct Civil {
    date::year_month_day ymd;
    std::int64_t tod;  // microseconds since midnight
    std::int64_t days;  // days since 1970-01-01
};

Civil civil(std::int64_t wall) {
    // Floor division keeps tod in 0..kMicrosPerDay-1 even for negative wall times: wall -1 gives
    // days -1 and tod 86399999999.
    const std::int64_t days = floor_div(wall, kMicrosPerDay);
    const date::sys_days sd{date::days{days}};
    return Civil{date::year_month_day{sd}, wall - days * kMicrosPerDay, days};
}

const date::time_zone* locate(std::string_view name) {
    try {
        // Any std::exception from the lookup, not only one for an unknown name, is reported as a
        // ValueError naming the zone.
        return date::locate_zone(name);
    } catch (const std::exception&) {
        throw ValueError(fmt::format("unknown time zone: '{}'", name));
    }
}

const date::time_zone* find_zone(std::string_view name) {
    if (name == kExchangeTimeZone) {
        // A function-local static, so the exchange zone is looked up once, on first use, with
        // initialization the language makes thread-safe; other names are looked up on every call.
        static const date::time_zone* const exchange = locate(kExchangeTimeZone);
        return exchange;
    }
    return locate(name);
}

int offset_at(const date::time_zone* zone, std::int64_t utc_micros) {
    // get_info takes whole seconds, so the instant is floored first, which keeps a negative
    // instant in the second it belongs to.
    const auto tp = date::floor<std::chrono::seconds>(
        date::sys_time<std::chrono::microseconds>(std::chrono::microseconds(utc_micros)));
    return static_cast<int>(zone->get_info(tp).offset.count());
}

// The instant of a wall time in a zone: the earliest of a repeated time; a
// skipped time is read with the offset in force before the gap.
DateTime localize_wall(std::int64_t wall, std::string_view tz_name) {
    const date::time_zone* zone = find_zone(tz_name);
    const auto local = date::floor<std::chrono::seconds>(
        date::local_time<std::chrono::microseconds>(std::chrono::microseconds(wall)));
    // get_info on a local time tells whether the wall time is unique, ambiguous or nonexistent.
    // info.first is the only result, the earlier one, or the one before the gap.
    const date::local_info info = zone->get_info(local);
    // For unique, ambiguous (earlier) and nonexistent (before the gap) alike.
    const std::int64_t instant = wall - std::int64_t{info.first.offset.count()} * kMicrosPerSecond;
    // The offset shown is recomputed at the resulting instant, so a skipped time moves forward.
    // With +01:00 before a gap and +02:00 after it, wall 02:30 becomes 01:30 UTC, shown as
    // 03:30+02:00.
    return DateTime::from_utc_micros(instant, offset_at(zone, instant));
}

// "+HH:MM", "+HH:MM:SS" (colons) or "+HHMM", "+HHMMSS".
void append_offset(std::string& out, int offset, bool colons) {
    const char sign = offset < 0 ? '-' : '+';
    // The sign is taken before abs so the magnitude splits cleanly: -19800 gives '-' with 05, 30
    // and 00, written as -05:30 or -0530. Seconds are added only when not zero.
    const int a = std::abs(offset);
    const int hh = a / 3600, mm = a / 60 % 60, ss = a % 60;
    if (colons) {
        fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, hh, mm);
        if (ss != 0) fmt::format_to(std::back_inserter(out), ":{:02d}", ss);
    } else {
        fmt::format_to(std::back_inserter(out), "{}{:02d}{:02d}", sign, hh, mm);
        if (ss != 0) fmt::format_to(std::back_inserter(out), "{:02d}", ss);
    }
}

// ---- ISO parsing -------------------------------------------------------------

class Cursor {
public:
    // eat and digits consume input only when they match, leaving the position unchanged on
    // failure, so the parser can try one form after another.
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return pos_ == s_.size(); }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    // Exactly n ASCII digits.
    bool digits(int n, int& out) {
        // The length is checked first so a short tail fails without reading past the end; on a
        // non-digit nothing is consumed and out is left untouched.
        if (s_.size() - pos_ < static_cast<std::size_t>(n)) return false;
        int v = 0;
        for (int i = 0; i < n; ++i) {
            const char c = s_[pos_ + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos_ += n;
        out = v;
        return true;
    }
    // 1..9 digits as microseconds (digits past the sixth are dropped).
    bool fraction(int& micros) {
        int n = 0, v = 0;
        // Every digit is consumed but only the first six are counted; the value is then scaled up
        // to six places, so '5' gives 500000 and '1234567' gives 123456. More than nine digits
        // fails.
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            if (n < 6) v = v * 10 + (s_[pos_] - '0');
            ++n;
            ++pos_;
        }
        if (n < 1 || n > 9) return false;
        for (int i = n; i < 6; ++i) v *= 10;
        micros = v;
        return true;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

std::optional<DateTime> parse(std::string_view text) {
    Cursor c(text);
    int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0, us = 0;
    // The date part is required and fixed-width; a date with nothing after it is a naive midnight.
    if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, mo) || !c.eat('-') || !c.digits(2, d)) {
        return std::nullopt;
    }
    std::optional<int> offset;
    if (!c.done()) {
        // A date alone cannot carry an offset: anything after the date must start with T or a
        // space and a time.
        if (!c.eat('T') && !c.eat(' ')) return std::nullopt;
        if (!c.digits(2, hh) || !c.eat(':') || !c.digits(2, mi)) return std::nullopt;
        // Seconds are optional, and a fraction is accepted only after them, so 'HH:MM.5' fails.
        if (c.eat(':')) {
            if (!c.digits(2, ss)) return std::nullopt;
            if (c.eat('.') && !c.fraction(us)) return std::nullopt;
        }
        if (c.eat('Z')) {
            offset = 0;
        } else if (c.peek() == '+' || c.peek() == '-') {
            // The sign is read before it is consumed; eat(peek()) then skips whichever of + or -
            // it was.
            const int sign = c.peek() == '-' ? -1 : 1;
            c.eat(c.peek());
            int oh = 0, om = 0, os = 0;
            if (!c.digits(2, oh)) return std::nullopt;
            if (c.eat(':')) {
                if (!c.digits(2, om)) return std::nullopt;
                if (c.eat(':') && !c.digits(2, os)) return std::nullopt;
            } else if (!c.done()) {
                if (!c.digits(2, om)) return std::nullopt;
            }
            // These limits cap the offset at 23:59:59 (86399 seconds), inside check_offset's
            // range, so from_utc_micros below never throws for parsed text.
            if (oh > 23 || om > 59 || os > 59) return std::nullopt;
            offset = sign * (oh * 3600 + om * 60 + os);
        }
        if (!c.done()) return std::nullopt;
    }
    // Range checks come after the syntax, so well-formed text with an impossible field, such as
    // 2024-02-30, also gives nullopt.
    if (field_error(y, mo, d, hh, mi, ss, us) != nullptr) return std::nullopt;
    const std::int64_t wall = wall_from_fields(y, mo, d, hh, mi, ss, us);
    // The wall time minus the offset is the instant: 10:00+05:00 becomes 05:00 UTC. Without an
    // offset the wall time is taken as UTC and the value stays naive.
    return DateTime::from_utc_micros(wall - std::int64_t{offset.value_or(0)} * kMicrosPerSecond,
                                     offset);
}

}  // namespace

// ---- Construction ------------------------------------------------------------

DateTime DateTime::from_utc_micros(std::int64_t utc_micros, std::optional<int> offset_seconds) {
    check_offset(offset_seconds);
    // A naive value stores offset 0 with aware false; readers of offset_ such as wall_micros and
    // iso check aware_ first.
    return DateTime(utc_micros, offset_seconds.value_or(0), offset_seconds.has_value());
}

DateTime::DateTime(sys_micros tp, std::optional<int> offset_seconds)
    : DateTime(from_utc_micros(tp.time_since_epoch().count(), offset_seconds)) {}

DateTime DateTime::from_fields(int year, int month, int day, int hour, int minute, int second,
                               int microsecond, std::optional<int> offset_seconds) {
    // Fields are checked before the offset, so a bad field is reported even when the offset is
    // also out of range.
    if (const char* err = field_error(year, month, day, hour, minute, second, microsecond)) {
        throw ValueError(err);
    }
    check_offset(offset_seconds);
    const std::int64_t wall = wall_from_fields(year, month, day, hour, minute, second, microsecond);
    return from_utc_micros(wall - std::int64_t{offset_seconds.value_or(0)} * kMicrosPerSecond,
                           offset_seconds);
}

DateTime DateTime::from_local(int year, int month, int day, int hour, int minute, int second,
                              int microsecond, std::string_view tz_name) {
    if (const char* err = field_error(year, month, day, hour, minute, second, microsecond)) {
        throw ValueError(err);
    }
    // No offset check is needed here: the zone supplies the offset, and an unknown zone throws
    // from find_zone.
    return localize_wall(wall_from_fields(year, month, day, hour, minute, second, microsecond),
                         tz_name);
}

// ---- Fields --------------------------------------------------------------------

int DateTime::year() const { return static_cast<int>(civil(wall_micros()).ymd.year()); }
// Each accessor recomputes civil() from the wall time, so reading several fields repeats the
// split; iso() does it once for all fields.
int DateTime::month() const {
    return static_cast<int>(static_cast<unsigned>(civil(wall_micros()).ymd.month()));
}
int DateTime::day() const {
    return static_cast<int>(static_cast<unsigned>(civil(wall_micros()).ymd.day()));
}
int DateTime::hour() const {
    return static_cast<int>(civil(wall_micros()).tod / (3600 * kMicrosPerSecond));
}
int DateTime::minute() const {
    return static_cast<int>(civil(wall_micros()).tod / (60 * kMicrosPerSecond) % 60);
}
int DateTime::second() const {
    return static_cast<int>(civil(wall_micros()).tod / kMicrosPerSecond % 60);
}
int DateTime::microsecond() const {
    return static_cast<int>(civil(wall_micros()).tod % kMicrosPerSecond);
}
int DateTime::weekday() const {
    // 1970-01-01 was a Thursday (3).
    const std::int64_t days = floor_div(wall_micros(), kMicrosPerDay);
    // The double modulo keeps a negative day count in range: days -1 gives ((2 % 7) + 7) % 7 = 2,
    // a Wednesday.
    return static_cast<int>(((days + 3) % 7 + 7) % 7);
}
int DateTime::day_of_year() const {
    const Civil cv = civil(wall_micros());
    const date::sys_days jan1{cv.ymd.year() / date::January / 1};
    // Counts from January 1 of the wall year: February 1 is 31 days later, so it gives 32.
    return static_cast<int>(cv.days - jan1.time_since_epoch().count()) + 1;
}
date::year_month_day DateTime::date() const { return civil(wall_micros()).ymd; }
DateTime::micros DateTime::time_of_day() const { return micros(civil(wall_micros()).tod); }

// ---- Conversions ---------------------------------------------------------------

DateTime DateTime::with_offset(std::optional<int> offset_seconds) const {
    // Keeps micros_, so the instant is unchanged; with nullopt the UTC microseconds become the
    // naive wall time.
    return from_utc_micros(micros_, offset_seconds);
}

// Uses the private constructor directly, since an offset of 0 needs no check.
DateTime DateTime::to_utc() const { return DateTime(micros_, 0, true); }

DateTime DateTime::to_zone(std::string_view tz_name) const {
    // micros_ is taken as the instant for naive values too, so a naive value is read as UTC here.
    return DateTime(micros_, offset_at(find_zone(tz_name), micros_), true);
}

DateTime DateTime::to_exchange() const { return to_zone(kExchangeTimeZone); }

DateTime DateTime::replace_offset(std::optional<int> offset_seconds) const {
    check_offset(offset_seconds);
    // Keeps the wall time and moves the instant: naive 09:30 with +05:00 becomes the instant 04:30
    // UTC, shown as 09:30+05:00.
    return DateTime(wall_micros() - std::int64_t{offset_seconds.value_or(0)} * kMicrosPerSecond,
                    offset_seconds.value_or(0), offset_seconds.has_value());
}

DateTime DateTime::localize(std::string_view tz_name) const {
    if (aware_) {
        throw ValueError(fmt::format("localize needs a naive DateTime, got {}", iso()));
    }
    // For a naive value micros_ is the wall time itself, so it goes to localize_wall unchanged.
    return localize_wall(micros_, tz_name);
}

DateTime DateTime::floor(micros step) const {
    if (step.count() <= 0) {
        throw ValueError(fmt::format("floor step must be positive, got {}us", step.count()));
    }
    const std::int64_t wall = wall_micros();
    // Floors the wall time, then moves the instant back by the same amount, so the offset and
    // awareness are kept. A naive value one microsecond before the epoch, with a one-day step,
    // gives 1969-12-31T00:00:00.
    const std::int64_t floored = floor_div(wall, step.count()) * step.count();
    return DateTime(micros_ - (wall - floored), offset_, aware_);
}

// ---- Text ----------------------------------------------------------------------

std::string DateTime::iso() const {
    const Civil cv = civil(wall_micros());
    const int year = static_cast<int>(cv.ymd.year());
    const std::int64_t secs = cv.tod / kMicrosPerSecond;
    const std::int64_t us = cv.tod % kMicrosPerSecond;
    // Parsing and from_fields never produce such years, but from_utc_micros and the arithmetic
    // operators can. Those years go through fmt rather than the fixed four-digit writer below.
    if (year < 0 || year > 9999) {
        std::string out;
        fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year,
                       static_cast<unsigned>(cv.ymd.month()), static_cast<unsigned>(cv.ymd.day()), secs / 3600,
                       secs / 60 % 60, secs % 60);
        if (us != 0) fmt::format_to(std::back_inserter(out), ".{:06d}", us);
        if (aware_) append_offset(out, offset_, /*colons=*/true);
        return out;
    }
    // Written digit by digit: the text of every report, log line and record
    // time goes through here, and a format string costs several times more.
    char buf[40];
    // The longest output is 35 characters: 19 for the date and time, 7 for the fraction and 9 for
    // an offset with seconds.
    char* p = buf;
    const auto two = [&p](unsigned v) {
        *p++ = static_cast<char>('0' + v / 10);
        *p++ = static_cast<char>('0' + v % 10);
    };
    // The year is written as two pairs of digits, which works because this branch has 0 <= year <=
    // 9999.
    two(static_cast<unsigned>(year / 100));
    two(static_cast<unsigned>(year % 100));
    *p++ = '-';
    two(static_cast<unsigned>(cv.ymd.month()));
    *p++ = '-';
    two(static_cast<unsigned>(cv.ymd.day()));
    *p++ = 'T';
    two(static_cast<unsigned>(secs / 3600));
    *p++ = ':';
    two(static_cast<unsigned>(secs / 60 % 60));
    *p++ = ':';
    two(static_cast<unsigned>(secs % 60));
    if (us != 0) {
        *p++ = '.';
        auto v = static_cast<unsigned>(us);
        // Digits go right to left into six slots, so leading zeros come out on their own: 500
        // microseconds writes 000500.
        for (int i = 5; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
        p += 6;
    }
    if (aware_) {
        *p++ = offset_ < 0 ? '-' : '+';
        // Same layout as append_offset with colons: seconds are shown only when the offset has
        // them.
        const auto a = static_cast<unsigned>(std::abs(offset_));
        two(a / 3600);
        *p++ = ':';
        two(a / 60 % 60);
        if (a % 60 != 0) {
            *p++ = ':';
            two(a % 60);
        }
    }
    return std::string(buf, p);
}

std::string DateTime::strftime(std::string_view format) const {
    const Civil cv = civil(wall_micros());
    const int y = static_cast<int>(cv.ymd.year());
    const unsigned mo = static_cast<unsigned>(cv.ymd.month());
    const unsigned d = static_cast<unsigned>(cv.ymd.day());
    const std::int64_t secs = cv.tod / kMicrosPerSecond;
    const int hh = static_cast<int>(secs / 3600), mi = static_cast<int>(secs / 60 % 60),
              ss = static_cast<int>(secs % 60);
    // The fields are computed once up front; only %j calls back into day_of_year().
    const int wd = weekday();
    std::string out;
    auto it = std::back_inserter(out);
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            continue;
        }
        // A trailing % has no directive letter and is rejected rather than copied.
        if (++i == format.size()) {
            throw ValueError(fmt::format("strftime: lone '%' at the end of '{}'", format));
        }
        switch (format[i]) {
            case 'Y': fmt::format_to(it, "{:04d}", y); break;
            // The double modulo keeps %y in 00..99 for negative years too.
            case 'y': fmt::format_to(it, "{:02d}", ((y % 100) + 100) % 100); break;
            case 'm': fmt::format_to(it, "{:02d}", mo); break;
            case 'd': fmt::format_to(it, "{:02d}", d); break;
            case 'e': fmt::format_to(it, "{:2d}", d); break;
            case 'H': fmt::format_to(it, "{:02d}", hh); break;
            // Midnight and noon both read 12 on the twelve-hour clock.
            case 'I': fmt::format_to(it, "{:02d}", hh % 12 == 0 ? 12 : hh % 12); break;
            case 'M': fmt::format_to(it, "{:02d}", mi); break;
            case 'S': fmt::format_to(it, "{:02d}", ss); break;
            case 'f': fmt::format_to(it, "{:06d}", cv.tod % kMicrosPerSecond); break;
            case 'p': out += hh < 12 ? "AM" : "PM"; break;
            case 'z':
                if (aware_) append_offset(out, offset_, /*colons=*/false);
                break;
            case ':':
                // '%:' is valid only as the start of '%:z'; the extra letter is consumed here.
                if (i + 1 < format.size() && format[i + 1] == 'z') {
                    ++i;
                    if (aware_) append_offset(out, offset_, /*colons=*/true);
                    break;
                }
                throw ValueError(fmt::format("strftime: unsupported directive in '{}'", format));
            case 'Z':
                if (aware_) {
                    out += "UTC";
                    // An offset of zero prints just 'UTC'; any other offset is appended, as in
                    // UTC+05:30.
                    if (offset_ != 0) append_offset(out, offset_, /*colons=*/true);
                }
                break;
            case 'a': out += kDayAbbr[wd]; break;
            case 'A': out += kDayName[wd]; break;
            case 'b': out += kMonthAbbr[mo - 1]; break;
            case 'B': out += kMonthName[mo - 1]; break;
            case 'j': fmt::format_to(it, "{:03d}", day_of_year()); break;
            case 'u': fmt::format_to(it, "{}", wd + 1); break;
            // weekday() counts from Monday; shifting by one and wrapping puts Sunday at 0 for %w.
            case 'w': fmt::format_to(it, "{}", (wd + 1) % 7); break;
            case 'F': fmt::format_to(it, "{:04d}-{:02d}-{:02d}", y, mo, d); break;
            case 'T': fmt::format_to(it, "{:02d}:{:02d}:{:02d}", hh, mi, ss); break;
            case '%': out.push_back('%'); break;
            default:
                throw ValueError(fmt::format("strftime: unsupported directive '%{}' in '{}'",
                                             format[i], format));
        }
    }
    return out;
}

std::optional<DateTime> DateTime::try_parse_iso(std::string_view text) { return parse(text); }

DateTime DateTime::parse_iso(std::string_view text) {
    if (auto t = parse(text)) return *t;
    // The text is passed through text::excerpt before it goes into the message.
    throw ValueError(fmt::format("Invalid isoformat string: '{}'", core::text::excerpt(text)));
}

std::ostream& operator<<(std::ostream& os, const DateTime& dt) { return os << dt.iso(); }

// ---- Clocks --------------------------------------------------------------------

Clock::~Clock() = default;

Clock::WakeId Clock::wake_at(DateTime, std::function<void()>) {
    // sleep_until and sleep_for check is_real_time() and use a real timed wait instead, so they
    // never reach this on a real-time clock.
    throw RuntimeError("a real-time clock has no wake-ups: sleep on a timer instead");
}

// Nothing is ever registered by default, so there is never anything to drop.
bool Clock::cancel_wake(WakeId) { return false; }

DateTime SystemClock::now() const {
    const auto t = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Flooring keeps times before the epoch in the right microsecond; the result is aware UTC.
    return DateTime::from_utc_micros(t.time_since_epoch().count(), 0);
}

struct ManualClock::State {
    explicit State(std::int64_t start) : micros(start) {}

    // Atomic so that now() can read it without the mutex; writes still happen under the mutex
    // inside move().
    std::atomic<std::int64_t> micros;
    mutable std::mutex mutex;
    mutable std::condition_variable sleepers_changed;
    // Starts at 1 and grows with every wake_at call, including wake-ups run at once, so an id is
    // never handed out twice.
    WakeId next_id = 1;
    // Ordered by deadline, then by registration, which is the wake order.
    std::map<std::pair<std::int64_t, WakeId>, std::function<void()>> wakes;

    // Moves the time under the lock (so no wake-up registered meanwhile is
    // missed) and calls the wake-ups that are due outside it.
    template <class Move>
    void move(Move&& how) {
        std::vector<std::function<void()>> due;
        {
            std::scoped_lock lock(mutex);
            // how() applies the move and returns the new time. Every wake-up with a deadline at or
            // before it is taken out in map order.
            const std::int64_t t = how();
            while (!wakes.empty() && wakes.begin()->first.first <= t) {
                due.push_back(std::move(wakes.begin()->second));
                wakes.erase(wakes.begin());
            }
        }
        // Run after the lock is released, so a wake-up can take its own mutex and other threads
        // can register or cancel in the meantime.
        for (auto& wake : due) wake();
    }
};

// Only the instant of start is kept; its offset is dropped.
ManualClock::ManualClock(DateTime start) : state_(std::make_unique<State>(start.utc_micros())) {}

ManualClock::~ManualClock() = default;

DateTime ManualClock::now() const { return DateTime::from_utc_micros(state_->micros.load(), 0); }

void ManualClock::set(DateTime t) {
    state_->move([&] {
        // The store happens inside move()'s lock, so no wake_at can register between the jump and
        // the scan for due wake-ups.
        state_->micros.store(t.utc_micros());
        return t.utc_micros();
    });
}

void ManualClock::advance(std::chrono::microseconds d) {
    // fetch_add returns the old time, so adding d again gives the new time the scan compares
    // against.
    state_->move([&] { return state_->micros.fetch_add(d.count()) + d.count(); });
}

Clock::WakeId ManualClock::wake_at(DateTime deadline, std::function<void()> wake) {
    WakeId id = 0;
    {
        std::scoped_lock lock(state_->mutex);
        id = state_->next_id++;
        // A deadline already reached is not stored. Its wake-up runs at once on this thread after
        // the lock is released, and cancel_wake on its id later returns false.
        if (deadline.utc_micros() > state_->micros.load()) {
            state_->wakes.emplace(std::pair(deadline.utc_micros(), id), std::move(wake));
            // Lets wait_for_sleepers re-check the count.
            state_->sleepers_changed.notify_all();
            return id;
        }
    }
    wake();
    return id;
}

bool ManualClock::cancel_wake(WakeId id) {
    std::scoped_lock lock(state_->mutex);
    // The map is keyed by deadline, so finding an id takes a scan of every pending wake-up.
    return std::erase_if(state_->wakes, [id](const auto& entry) { return entry.first.second == id; }) > 0;
}

std::size_t ManualClock::sleepers() const {
    std::scoped_lock lock(state_->mutex);
    return state_->wakes.size();
}

std::optional<DateTime> ManualClock::next_wake() const {
    std::scoped_lock lock(state_->mutex);
    if (state_->wakes.empty()) return std::nullopt;
    // The map's first key is the earliest deadline, with equal deadlines ordered by registration.
    return DateTime::from_utc_micros(state_->wakes.begin()->first.first, 0);
}

void ManualClock::wait_for_sleepers(std::size_t n) const {
    std::unique_lock lock(state_->mutex);
    // Only wake_at notifies, so the count is re-checked on each new registration; cancels and
    // moves do not wake this wait.
    state_->sleepers_changed.wait(lock, [&] { return state_->wakes.size() >= n; });
}

Clock& clock() { return *context().clock; }

namespace {

bool sleep_real(std::chrono::microseconds d, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate never becomes true, so the wait lasts until the duration runs out or a stop is
    // requested. A non-positive duration returns at once.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace

bool sleep_until(DateTime deadline, std::stop_token stop) {
    Clock& c = clock();
    // A deadline already past gives a negative duration, so the real sleep ends at once.
    if (c.is_real_time()) return sleep_real(deadline - c.now(), stop);
    // The wake-up points into this frame, so the frame stays until it has
    // been dropped or has run.
    std::mutex mutex;
    std::condition_variable_any cv;
    bool woken = false;
    // wake_at may run the wake-up at once on this thread, and the wake-up locks mutex, so the lock
    // below is taken only after wake_at returns.
    const Clock::WakeId id = c.wake_at(deadline, [&] {
        std::scoped_lock lock(mutex);
        woken = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    // Ends on the wake-up or on a stop request, whichever comes first.
    cv.wait(lock, stop, [&] { return woken; });
    if (woken) return true;
    lock.unlock();
    // A successful cancel means the wake-up will never run, so the sleep was ended by the stop
    // request alone.
    if (c.cancel_wake(id)) return false;
    // Taken by a move of the clock that is calling it now: let it finish.
    lock.lock();
    cv.wait(lock, [&] { return woken; });
    return true;
}

bool sleep_for(std::chrono::microseconds d, std::stop_token stop) {
    Clock& c = clock();
    if (c.is_real_time()) return sleep_real(d, stop);
    // On a manual clock the duration becomes a deadline counted from the clock's own time.
    return sleep_until(c.now() + d, std::move(stop));
}

// to_utc makes the result aware with +00:00, whatever offset the clock gave.
DateTime now_utc() { return clock().now().to_utc(); }

DateTime now_exchange() { return now_utc().to_exchange(); }

}  // namespace velmora::core
