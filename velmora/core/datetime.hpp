#pragma once
// Dates and times for Velmora.
//
// A DateTime is one instant, held as microseconds since the Unix epoch (UTC),
// plus an optional fixed UTC offset in seconds that only decides how the
// instant is shown (its wall-clock fields and its text form):
//
//   * aware: the offset is set. 2024-01-15T09:30:00+05:00 and
//     2024-01-15T04:30:00+00:00 are the same instant shown two ways.
//   * naive: no offset. The stored microseconds ARE the wall time read as
//     UTC, and wherever an instant is needed (comparison, subtraction,
//     to_zone) a naive value is read as UTC.
//
// Exchange time is Asia/Karachi (kExchangeTimeZone). Time zones are looked up
// in the system tz database; an unknown zone name raises core::ValueError.
//
// Text form (iso()): "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when the
// microseconds are not zero, then "+HH:MM" / "-HH:MM" for an aware value
// ("+HH:MM:SS" when the offset has seconds; UTC is "+00:00", never "Z").
//
// The clock (clock(), now_utc(), now_exchange(), sleep_for()) comes from the
// context (context.hpp): install a ManualClock with a ScopedClock or a
// ScopedContext in tests, and waits run in virtual time.
//
// DateTime is a small value type: copy it freely. It is safe to use from
// several threads as long as no thread modifies a shared instance.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "velmora/core/context.hpp"

namespace velmora::core {

/// The time zone of the Pakistan Stock Exchange.
inline constexpr std::string_view kExchangeTimeZone = "Asia/Karachi";

class DateTime {
public:
    using micros = std::chrono::microseconds;
    using sys_micros = std::chrono::sys_time<micros>;

    /// Naive 1970-01-01T00:00:00.
    DateTime() = default;

    /// `utc_micros` microseconds after the Unix epoch. With an offset the
    /// value is aware and shows that instant in that offset; without one it
    /// is naive and `utc_micros` is its wall time read as UTC.
    /// Throws ValueError when |offset_seconds| >= 86400.
    static DateTime from_utc_micros(std::int64_t utc_micros,
                                    std::optional<int> offset_seconds = std::nullopt);

    /// Same as from_utc_micros(tp.time_since_epoch().count(), offset_seconds).
    explicit DateTime(sys_micros tp, std::optional<int> offset_seconds = std::nullopt);
    static DateTime from_sys_time(sys_micros tp,
                                  std::optional<int> offset_seconds = std::nullopt) {
        return DateTime(tp, offset_seconds);
    }

    /// Wall-clock fields in the given fixed offset (naive without one).
    /// Throws ValueError for a field out of range: year 1..9999, a real
    /// month/day, hour 0..23, minute 0..59, second 0..59, microsecond
    /// 0..999999, |offset| < 24h.
    static DateTime from_fields(int year, int month, int day, int hour = 0, int minute = 0,
                                int second = 0, int microsecond = 0,
                                std::optional<int> offset_seconds = std::nullopt);

    /// Wall-clock fields in the named zone (e.g. kExchangeTimeZone); the
    /// result is aware with the zone's offset at that instant. Where the zone
    /// repeats a wall time (clocks go back) the earliest instant is taken;
    /// where it skips one (clocks go forward) the time is read with the offset
    /// in force before the gap, i.e. shifted forward by the gap's length
    /// (02:30 in a 02:00->03:00 gap becomes 03:30). Asia/Karachi has had
    /// no DST since 2009. Throws ValueError for a bad field or an unknown zone.
    static DateTime from_local(int year, int month, int day, int hour, int minute, int second,
                               int microsecond, std::string_view tz_name);
    static DateTime from_local(int year, int month, int day, int hour, int minute, int second,
                               std::string_view tz_name) {
        return from_local(year, month, day, hour, minute, second, 0, tz_name);
    }
    static DateTime from_local(int year, int month, int day, int hour, int minute,
                               std::string_view tz_name) {
        return from_local(year, month, day, hour, minute, 0, 0, tz_name);
    }
    static DateTime from_local(int year, int month, int day, std::string_view tz_name) {
        return from_local(year, month, day, 0, 0, 0, 0, tz_name);
    }

    // ---- The instant and the offset ---------------------------------------

    /// Microseconds since the Unix epoch (a naive value's wall time as UTC).
    std::int64_t utc_micros() const { return micros_; }
    /// The fixed UTC offset in seconds; nullopt for a naive value.
    std::optional<int> offset_seconds() const {
        return aware_ ? std::optional<int>(offset_) : std::nullopt;
    }
    bool is_aware() const { return aware_; }
    /// The instant as a system_clock time point (naive read as UTC).
    sys_micros sys_time() const { return sys_micros(micros(micros_)); }

    // ---- Wall-clock fields, in the value's own offset ---------------------

    int year() const;
    int month() const;        ///< 1..12
    int day() const;          ///< 1..31
    int hour() const;         ///< 0..23
    int minute() const;       ///< 0..59
    int second() const;       ///< 0..59
    int microsecond() const;  ///< 0..999999
    int weekday() const;      ///< 0 = Monday .. 6 = Sunday
    int day_of_year() const;  ///< 1..366
    date::year_month_day date() const;
    /// Time since the wall-clock midnight, 0 <= t < 24h.
    micros time_of_day() const;

    // ---- Conversions -------------------------------------------------------

    /// The same instant shown in another fixed offset; nullopt gives the
    /// naive UTC wall time.
    DateTime with_offset(std::optional<int> offset_seconds) const;
    /// The same instant, aware with offset +00:00.
    DateTime to_utc() const;
    /// The same instant, aware with the zone's offset at that instant.
    /// Throws ValueError naming the zone when it is unknown.
    DateTime to_zone(std::string_view tz_name) const;
    /// to_zone(kExchangeTimeZone).
    DateTime to_exchange() const;
    /// The same wall-clock fields with another offset (a different instant):
    /// attaches a fixed offset to a naive value, or drops it (nullopt).
    DateTime replace_offset(std::optional<int> offset_seconds) const;
    /// Reads this naive value's wall time as wall time in the named zone
    /// (ambiguous and skipped times as in from_local). Throws ValueError for
    /// an aware value or an unknown zone.
    DateTime localize(std::string_view tz_name) const;

    // ---- Arithmetic --------------------------------------------------------

    /// Rounds the wall-clock time down to a multiple of `step` counted from
    /// the wall-clock 1970-01-01T00:00 (so steps that divide a day align to
    /// midnight), keeping the offset. floor(15min) of 09:44:59+05:00 is
    /// 09:30:00+05:00. Throws ValueError when step <= 0.
    DateTime floor(micros step) const;

    /// Durations convert implicitly when lossless (seconds, minutes, hours,
    /// days); the offset is kept.
    friend DateTime operator+(DateTime t, micros d) {
        t.micros_ += d.count();
        return t;
    }
    friend DateTime operator+(micros d, DateTime t) { return t + d; }
    friend DateTime operator-(DateTime t, micros d) {
        t.micros_ -= d.count();
        return t;
    }
    DateTime& operator+=(micros d) {
        micros_ += d.count();
        return *this;
    }
    DateTime& operator-=(micros d) {
        micros_ -= d.count();
        return *this;
    }
    /// Time between two instants (naive read as UTC).
    friend micros operator-(const DateTime& a, const DateTime& b) {
        return micros(a.micros_ - b.micros_);
    }

    /// Compare instants only (naive read as UTC; offsets do not matter):
    /// 09:30+05:00 == 04:30+00:00 == naive 04:30.
    friend bool operator==(const DateTime& a, const DateTime& b) {
        return a.micros_ == b.micros_;
    }
    friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
        return a.micros_ <=> b.micros_;
    }

    // ---- Text --------------------------------------------------------------

    /// ISO 8601 text, see the top of this file.
    std::string iso() const;

    /// Formats the wall-clock fields. Supported: %Y %y %m %d %e %H %I %M %S
    /// %f (6-digit microseconds) %p %z (+HHMM, "" when naive) %:z (+HH:MM)
    /// %Z ("UTC", "UTC+05:00", "" when naive) %a %A %b %B %j %u (1=Mon)
    /// %w (0=Sun) %F %T %%. Any other directive throws ValueError.
    std::string strftime(std::string_view fmt) const;

    /// Parses "YYYY-MM-DD", optionally followed by "T" or " " and
    /// "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" (1-9 digits, past 6 truncated),
    /// optionally followed by "Z", "+HH:MM", "+HHMM", "+HH" or "+HH:MM:SS"
    /// (or "-"). Without an offset the result is naive. Years 0001-9999; no
    /// surrounding whitespace. Throws ValueError("Invalid isoformat string:
    /// '<text>'") for anything else, out-of-range fields included.
    static DateTime parse_iso(std::string_view text);
    /// parse_iso without the exception.
    static std::optional<DateTime> try_parse_iso(std::string_view text);

private:
    DateTime(std::int64_t utc_micros, int offset, bool aware)
        : micros_(utc_micros), offset_(offset), aware_(aware) {}
    std::int64_t wall_micros() const {
        return micros_ + (aware_ ? std::int64_t{offset_} * 1'000'000 : 0);
    }

    std::int64_t micros_ = 0;
    std::int32_t offset_ = 0;  // seconds; meaningful only when aware_
    bool aware_ = false;
};

/// Writes dt.iso() (lets GoogleTest print values).
std::ostream& operator<<(std::ostream& os, const DateTime& dt);

// ---- The clock, which is also the sleeper -------------------------------------

/// A source of the current time, and what every wait follows. A clock that
/// real time moves (SystemClock) lets a sleep wait on a real timer for its
/// duration; a clock moved by hand (ManualClock) ends a sleep when it is moved
/// to or past the sleep's deadline, so waits in tests take no wall time.
class Clock {
public:
    /// Names one wake-up registered with wake_at().
    using WakeId = std::uint64_t;

    virtual ~Clock();
    /// The current instant, aware with offset +00:00.
    virtual DateTime now() const = 0;

    /// True when real time moves the clock (the default).
    virtual bool is_real_time() const { return true; }
    /// For a clock that is not real time: calls `wake` once, from the thread
    /// that moves the clock, when the clock reaches `deadline` (at once, on
    /// this thread, when it already has). `wake` must be quick and must not
    /// move the clock. The default throws core::RuntimeError.
    virtual WakeId wake_at(DateTime deadline, std::function<void()> wake);
    /// Drops a wake-up that has not been called; false when it was already
    /// called or dropped.
    virtual bool cancel_wake(WakeId id);
};

/// The operating system's real-time clock, truncated to microseconds.
class SystemClock final : public Clock {
public:
    DateTime now() const override;
};

/// A clock that moves only when told to; moving it forward wakes the sleeps
/// whose deadline it reaches, earliest deadline first (in the order they
/// began for equal deadlines). Thread-safe.
class ManualClock final : public Clock {
public:
    /// Starts at `start` (default: the Unix epoch).
    explicit ManualClock(DateTime start = DateTime::from_utc_micros(0, 0));
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    DateTime now() const override;
    /// Jumps to the instant of `t` (its offset does not matter).
    void set(DateTime t);
    /// Moves by `d` (may be negative; moving back wakes nothing).
    void advance(std::chrono::microseconds d);

    bool is_real_time() const override { return false; }
    WakeId wake_at(DateTime deadline, std::function<void()> wake) override;
    bool cancel_wake(WakeId id) override;

    /// Number of sleeps waiting on this clock.
    std::size_t sleepers() const;
    /// The earliest deadline among them.
    std::optional<DateTime> next_wake() const;
    /// Blocks the calling thread until at least `n` sleeps wait on this
    /// clock: a test that drives another thread moves the clock only once
    /// that thread has begun its sleep.
    void wait_for_sleepers(std::size_t n) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The clock of the context in force (a SystemClock unless a ScopedContext
/// or ScopedClock, see context.hpp, has installed another).
Clock& clock();

/// Blocks the calling thread for `d` on clock(): real time on a real-time
/// clock, until the clock is moved past now + d on a ManualClock. A stop
/// request on `stop` ends the sleep early; the result is false then, true
/// when the time has passed.
bool sleep_for(std::chrono::microseconds d, std::stop_token stop = {});
/// As sleep_for, until clock() reaches `deadline`.
bool sleep_until(DateTime deadline, std::stop_token stop = {});

/// clock().now(), as aware UTC.
DateTime now_utc();
/// now_utc().to_exchange().
DateTime now_exchange();

}  // namespace velmora::core

template <>
struct std::hash<velmora::core::DateTime> {
    std::size_t operator()(const velmora::core::DateTime& t) const noexcept {
        return std::hash<std::int64_t>{}(t.utc_micros());
    }
};
