#include "velmora/core/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "velmora/core/errors.hpp"

namespace velmora::core::text {
namespace {

std::string_view non_finite_text(double value) {
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string float_repr(double value) {
    if (!std::isfinite(value)) return std::string(non_finite_text(value));
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto e_pos = sci.find('e');
    const std::string_view mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);

    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int mag = std::abs(exponent);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

std::string fixed(double value, int places) {
    if (!std::isfinite(value)) return std::string(non_finite_text(value));
    if (places < 0) throw ValueError("places must be >= 0");
    // A double needs at most 309 integer digits; the buffer covers any places
    // a caller can sensibly ask for.
    std::array<char, 400> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, places);
    if (res.ec != std::errc{}) throw ValueError("too many decimal places");
    return std::string(buf.data(), res.ptr);
}

double round_to(double value, int places) {
    if (!std::isfinite(value)) return value;
    const std::string s = fixed(value, places);
    double out = 0.0;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
}

std::string grouped(double value, int places) {
    std::string s = fixed(value, places);
    if (!std::isfinite(value)) return s;
    const std::size_t start = (s.front() == '-') ? 1 : 0;
    std::size_t int_end = s.find('.');
    if (int_end == std::string::npos) int_end = s.size();
    std::string out = s.substr(0, start);
    const std::size_t int_len = int_end - start;
    for (std::size_t i = 0; i < int_len; ++i) {
        if (i > 0 && (int_len - i) % 3 == 0) out += ',';
        out += s[start + i];
    }
    out += s.substr(int_end);
    return out;
}

std::string display(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return std::string(bool_text(value.get<bool>()));
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return float_repr(value.get<double>());
        case Json::value_t::string: return value.get<std::string>();
        default: return to_json_text(value, {.ensure_ascii = false});
    }
}

std::string quoted(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string upper(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string without_trailing_slashes(std::string_view value) {
    const auto last = value.find_last_not_of('/');
    return std::string(value.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

std::string_view strip(std::string_view value) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto first = value.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    const auto last = value.find_last_not_of(ws);
    return value.substr(first, last - first + 1);
}

}  // namespace velmora::core::text
