#pragma once
// Text forms of the live engine's console reports; shared by the engine's
// sources, not part of the public interface.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"
#include "velmora/core/text.hpp"

namespace velmora::trader_core::execution::detail::report_text {

/// Whole rupees with thousands separators: 1,234,568.
inline std::string amount(double value) { return core::text::grouped(value, 0); }

/// `amount` with its sign always shown; a value that rounds to zero keeps its
/// sign (-0.4 gives -0, 0.0 gives +0).
inline std::string signed_amount(double value) {
    std::string text = core::text::grouped(value, 0);
    if (!text.empty() && text.front() == '-') return text;
    if (std::signbit(value) && !std::isnan(value)) return "-" + text;
    return "+" + text;
}

/// Peer text (a backend error page, a symbol of a backend execution) on the
/// console: one line, control characters shown as escapes.
using core::text::excerpt;

/// A dynamic value read as a float: numbers and booleans, and number text
/// ("95.5", " 1e3 ", "nan", "inf"); anything else is a ValueError naming what
/// was read.
inline double to_float(const core::Json& value, std::string_view what) {
    if (value.is_number() || value.is_boolean()) return core::as_double(value, what);
    if (value.is_string()) {
        const std::string text(core::text::strip(value.get<std::string>()));
        try {
            std::size_t used = 0;
            const double v = std::stod(text, &used);
            if (used == text.size() && !text.empty()) return v;
        } catch (const std::exception&) {
        }
        throw core::ValueError(
            fmt::format("could not convert string to float: {}", core::text::quoted(value.get<std::string>())));
    }
    throw core::TypeError(fmt::format("{} must be a number, not {}", what, core::kind_name(value)));
}

/// A share count as shown and sent: a whole number as an integer, whatever
/// kind of number the store kept it in.
inline core::Json whole_shares(const core::Json& value) {
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
    }
    return value;
}
inline core::Json whole_shares(double value) { return whole_shares(core::Json(value)); }

/// The plain text of a share count: 500, not 500.0.
inline std::string shares_text(const core::Json& value) { return core::text::display(whole_shares(value)); }

}  // namespace velmora::trader_core::execution::detail::report_text
