#pragma once
// Exchange-time calendar arithmetic for bar loops: the exchange day and hour
// of a UTC instant, with the zone's offset looked up once per UTC day (a
// zone lookup costs far more than a bar).

#include <cstdint>
#include <string>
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

}  // namespace velmora::trader_core::backtest
