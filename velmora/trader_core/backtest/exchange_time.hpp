#pragma once
// Exchange-time calendar arithmetic for bar loops: the exchange day and hour
// of a UTC instant, with the zone's offset looked up once per UTC day (a
// zone lookup costs far more than a bar), and the requested date range of a
// run (docs/backtest.md, "Dates").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/core/datetime.hpp"

namespace velmora::trader_core::backtest {

inline constexpr std::int64_t kMicrosPerHour = 3'600'000'000LL;
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

/// a / b rounded towards minus infinity.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

class ZoneOffsets {
public:
    explicit ZoneOffsets(std::string zone) : zone_(std::move(zone)) {}

    /// The zone's UTC offset at `utc_us`, in microseconds.
    std::int64_t offset_micros(std::int64_t utc_us) {
        if (utc_us < lo_ || utc_us >= hi_) {
            const std::int64_t day = floor_div(utc_us, kMicrosPerDay);
            lo_ = day * kMicrosPerDay;
            hi_ = lo_ + kMicrosPerDay;
            off_ = std::int64_t{core::DateTime::from_utc_micros(utc_us, 0).to_zone(zone_).offset_seconds().value_or(0)} *
                   1'000'000;
        }
        return off_;
    }
    /// Exchange-time calendar day, counted from 1970-01-01.
    std::int64_t local_day(std::int64_t utc_us) { return floor_div(utc_us + offset_micros(utc_us), kMicrosPerDay); }
    /// Exchange-time hour, counted from 1970-01-01T00.
    std::int64_t local_hour(std::int64_t utc_us) {
        return floor_div(utc_us + offset_micros(utc_us), kMicrosPerHour);
    }
    const std::string& zone() const { return zone_; }

private:
    std::string zone_;
    std::int64_t lo_ = 1;
    std::int64_t hi_ = 0;
    std::int64_t off_ = 0;
};

/// The bar times a run covers: from `start` to `end`, each an exchange-time
/// day "YYYY-MM-DD" (whole day, inclusive) or a date-time (an instant;
/// without an offset it is exchange time); none or blank text is no bound.
class ExchangeRange {
public:
    /// core::ValueError "Invalid <start|end> date: '<text>' (expected
    /// YYYY-MM-DD)" for a bound that does not parse, "start '<a>' is after end
    /// '<b>'" for a start day after the end day (or a start instant after
    /// the end instant).
    ExchangeRange(const std::optional<std::string>& start, const std::optional<std::string>& end, ZoneOffsets& zone);

    bool bounded() const { return lo_ || hi_; }
    bool contains(std::int64_t utc_us) const;

private:
    // One end: a whole exchange day, or an instant.
    struct Bound {
        bool is_day = true;
        std::int64_t value = 0;  // exchange day number, or UTC micros
    };
    static std::optional<Bound> parse(const std::optional<std::string>& text, std::string_view what,
                                      const std::string& zone);

    ZoneOffsets* zone_;
    std::optional<Bound> lo_;
    std::optional<Bound> hi_;
};

}  // namespace velmora::trader_core::backtest
