/*
 * Lists TradingMode's members in declaration order, finds a member by its exact text, and writes a
 * member's text to a stream.
 */
#include "velmora/data/feedkind.hpp"

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::data {

const std::array<TradingMode, 3>& TradingMode::members() {
    static const std::array<TradingMode, 3> all{LIVE, BACKTEST, WARM_START};
    return all;
}

TradingMode TradingMode::from_value(std::string_view value) {
    // Texts are compared exactly, so "LIVE" or " live" matches no member and raises the
    // ValueError.
    for (const auto& m : members())
        if (m.value() == value) return m;
    throw core::ValueError(core::text::quoted(value) + " is not a valid TradingMode");
}

std::ostream& operator<<(std::ostream& out, TradingMode mode) { return out << mode.value(); }

}  // namespace velmora::data
