/*
 * Parses the start and end of a run into bounds and tests bar times against them. A bound written
 * without a colon becomes a whole exchange-time day, compared with the zone's local day of a bar.
 * Any other bound becomes an instant in UTC micros, compared with the bar time directly. The
 * constructor rejects a start after the end only when both bounds are of the same kind.
 */
#include "velmora/trader_core/backtest/exchange_time.hpp"

#include <fmt/format.h>

#include "velmora/core/csv.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::trader_core::backtest {

namespace text = core::text;

ExchangeRange::ExchangeRange(const std::optional<std::string>& start, const std::optional<std::string>& end,
                             ZoneOffsets& zone)
    : zone_(&zone), lo_(parse(start, "start", zone.zone())), hi_(parse(end, "end", zone.zone())) {
    // Only bounds of the same kind are compared here; a day paired with an instant is accepted as
    // given.
    if (lo_ && hi_ && lo_->is_day == hi_->is_day && lo_->value > hi_->value) {
        throw core::ValueError(fmt::format("start {} is after end {}", text::quoted(*start), text::quoted(*end)));
    }
}

bool ExchangeRange::contains(std::int64_t t) const {
    // Both ends are inclusive: a day bound keeps every bar of that local day, and an instant bound
    // keeps a bar exactly at that instant.
    if (lo_ && (lo_->is_day ? zone_->local_day(t) < lo_->value : t < lo_->value)) return false;
    if (hi_ && (hi_->is_day ? zone_->local_day(t) > hi_->value : t > hi_->value)) return false;
    return true;
}

std::optional<ExchangeRange::Bound> ExchangeRange::parse(const std::optional<std::string>& text_value,
                                                         std::string_view what, const std::string& zone) {
    if (!text_value) return std::nullopt;
    const std::string_view stripped = text::strip(*text_value);
    if (stripped.empty()) return std::nullopt;
    const std::optional<core::DateTime> parsed = core::parse_datetime_flexible(stripped);
    if (!parsed) {
        throw core::ValueError(fmt::format("Invalid {} date: {} (expected YYYY-MM-DD)", what, text::quoted(*text_value)));
    }
    // No colon means a date alone: "2024-03-05" becomes its day number counted from 1970-01-01,
    // the same count that local_day gives.
    if (stripped.find(':') == std::string_view::npos) {
        const auto days = date::sys_days(parsed->date()).time_since_epoch().count();
        return Bound{true, static_cast<std::int64_t>(days)};
    }
    // A time without an offset is exchange time, as PSX times are written.
    const core::DateTime instant = parsed->is_aware() ? *parsed : parsed->localize(zone);
    return Bound{false, instant.utc_micros()};
}

}  // namespace velmora::trader_core::backtest
