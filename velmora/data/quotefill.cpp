#include "velmora/data/quotefill.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::data {
namespace {

constexpr double kBidFactor = 0.9995;
constexpr double kAskFactor = 1.0005;
constexpr int kPlaces = 2;

// Correct rounding of the exact double to `kPlaces` decimals, ties to even:
// the same rule as core::text::round_to, without allocating (this runs once per
// tick).
//
// Fast path: y = value x 100 is the product correctly rounded, and rounding
// is monotonic, so the exact product and y lie on the same side of every
// halfway point k + 0.5 (exactly representable below 2^52); y can only land on
// such a point, never cross it. So unless y is exactly a halfway point, the
// exact product rounds to nearbyint(y) = r, and r / 100 (an exact integer
// divided once, correctly rounded) is the double nearest to the decimal
// result. On a halfway point, or for values too large, the exact decimal
// expansion decides, through a stack buffer.
double round_places(double value) noexcept {
    if (!std::isfinite(value)) return value;
    constexpr double kScale = 100.0;
    static_assert(kPlaces == 2, "kScale is 10^kPlaces");
    const double y = value * kScale;
    const double ay = std::fabs(y);
    if (ay < 0x1p51 && ay - std::floor(ay) != 0.5) return std::nearbyint(y) / kScale;
    std::array<char, 400> buf;
    const auto out = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, kPlaces);
    double rounded = value;
    std::from_chars(buf.data(), out.ptr, rounded);
    return rounded;
}

[[noreturn]] void not_numeric_text(std::string_view key, const std::string& text) {
    throw core::ValueError(
        fmt::format("quote[\"{}\"] could not be read as a number: {}", key, core::text::quoted(text)));
}

// Text holding a decimal number, optionally signed and with an exponent, with
// surrounding white space. Words (nan, inf) are refused: a price feed that
// sends them is broken, and reading them as a number would hide it.
double parse_decimal(std::string_view key, const std::string& text) {
    if (const auto value = core::text::parse_decimal(text)) return *value;
    not_numeric_text(key, text);
}

// The numeric reading of one quote entry (see the header for the rule).
double read_entry(const core::Json& quote, std::string_view key) {
    const auto it = quote.find(key);
    if (it == quote.end()) return 0.0;
    const core::Json& v = *it;
    switch (v.type()) {
        case core::Json::value_t::null: return 0.0;
        case core::Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
        case core::Json::value_t::number_integer:
        case core::Json::value_t::number_unsigned:
        case core::Json::value_t::number_float: return v.get<double>();
        case core::Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            return s.empty() ? 0.0 : parse_decimal(key, s);
        }
        default:
            throw core::TypeError(fmt::format("quote[\"{}\"] must be a number or numeric text, not {}", key,
                                              core::kind_name(v)));
    }
}

void require_object(const core::Json& quote) {
    if (!quote.is_object())
        throw core::TypeError(fmt::format("quote must be a dict, not {}", core::kind_name(quote)));
}

struct Marks {
    double mid, bid, ask;
};

Marks filled_marks(core::Json& quote) {
    ensure_bid_ask_on_quote(quote);
    return {read_entry(quote, "price"), read_entry(quote, "bid"), read_entry(quote, "ask")};
}

// The stored side when usable; otherwise the synthetic side of the mid; else 0.
// After the fill the fallback matters only for a stored NaN side.
double pick(double stored, double mid, bool ask_side) {
    if (stored > 0) return stored;
    if (mid > 0) {
        const auto [bid, ask] = synthetic_bid_ask_from_last(mid);
        return ask_side ? ask : bid;
    }
    return 0.0;
}

bool is_buy(std::string_view side) { return core::text::iequals(side, "BUY"); }

}  // namespace

std::pair<double, double> synthetic_bid_ask_from_last(double last) noexcept {
    if (!(last > 0)) return {0.0, 0.0};
    return {round_places(last * kBidFactor), round_places(last * kAskFactor)};
}

core::Json& ensure_bid_ask_on_quote(core::Json& quote) {
    require_object(quote);
    const double price = read_entry(quote, "price");
    if (price <= 0) return quote;  // NaN goes on and fills (0.0, 0.0)
    const double bid = read_entry(quote, "bid");
    const double ask = read_entry(quote, "ask");
    // Both sides are replaced together so they never come from two sources.
    if (bid <= 0 || ask <= 0) {
        const auto [synthetic_bid, synthetic_ask] = synthetic_bid_ask_from_last(price);
        quote["bid"] = synthetic_bid;
        quote["ask"] = synthetic_ask;
    }
    return quote;
}

double mark_execution_price(core::Json& quote, std::string_view side) {
    const Marks m = filled_marks(quote);
    return is_buy(side) ? pick(m.ask, m.mid, true) : pick(m.bid, m.mid, false);
}

double mark_to_market_price(core::Json& quote, double qty) {
    const Marks m = filled_marks(quote);
    return qty < 0 ? pick(m.ask, m.mid, true) : pick(m.bid, m.mid, false);
}

}  // namespace velmora::data
