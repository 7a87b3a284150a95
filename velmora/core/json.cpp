#include "velmora/core/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::core {
namespace {

// Marked noreturn so that the as_* readers can end with this call and need no return after it.
[[noreturn]] void wrong_kind(const Json& value, std::string_view what, std::string_view expected) {
    throw TypeError(fmt::format("{} must be {}, not {}", what, expected, kind_name(value)));
}

void append_hex4(std::string& out, unsigned code) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
}

// Decodes one UTF-8 sequence starting at s[i]; returns the code point and
// advances i. Invalid bytes decode as U+FFFD so output stays valid.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int extra = 0;
    unsigned cp = 0;
    if (b0 < 0x80) { ++i; return b0; }
    // The lead byte sets how many continuation bytes follow: 110xxxxx one, 1110xxxx two, 11110xxx
    // three. A stray continuation byte or a byte of 0xF8 or above takes the else branch.
    if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; }
    else { ++i; return 0xFFFD; }
    // The last continuation byte sits at i + extra and must lie inside s. On a short or broken
    // sequence only the lead byte is consumed, so the caller examines the following bytes afresh.
    if (i + static_cast<std::size_t>(extra) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        // Each continuation byte adds six bits: E2 82 AC gives 2, then (2 << 6) | 0x02 = 0x82,
        // then (0x82 << 6) | 0x2C = 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        if (c < 0x20) { append_hex4(out, c); ++i; continue; }
        // Without ensure_ascii, bytes of 0x80 and above are copied one at a time and never
        // decoded, so the input bytes pass through unchanged.
        if (c < 0x80 || !ensure_ascii) { out += static_cast<char>(c); ++i; continue; }
        const unsigned cp = decode_utf8(s, i);
        // Code points above U+FFFF become a UTF-16 surrogate pair. For U+1F600, v = 0xF600, the
        // high half is 0xD800 + 0x3D = 0xD83D and the low half is 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            const unsigned v = cp - 0x10000;
            append_hex4(out, 0xD800 + (v >> 10));
            append_hex4(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_hex4(out, cp);
        }
    }
    out += '"';
}

void write_float(std::string& out, double v, NonFinite rule) {
    // Finite values take text::float_repr's form; the rule only decides what NaN and the
    // infinities become.
    if (std::isfinite(v)) { out += text::float_repr(v); return; }
    switch (rule) {
        case NonFinite::Null: out += "null"; return;
        case NonFinite::Error: throw ValueError("Out of range float values are not JSON compliant");
        case NonFinite::Literal:
            out += std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
            return;
    }
}

[[noreturn]] void too_deep(int limit) {
    throw ValueError(fmt::format("JSON nesting is deeper than {} levels", limit));
}

void write_value(std::string& out, const Json& v, const JsonTextOptions& o, int depth) {
    // The writer recurses once per level; the limit keeps the stack bounded
    // for values built in code, as the parser's limit does for text.
    if (depth >= kMaxJsonWriteDepth && (v.is_array() || v.is_object())) too_deep(kMaxJsonWriteDepth);
    // An indent of 0 still counts as pretty: each item goes on its own line with no leading
    // spaces.
    const bool pretty = o.indent >= 0;
    auto newline = [&](int level) {
        out += '\n';
        // Pads with indent * level spaces; with indent 2, an item at level 3 gets 6 spaces.
        out.append(static_cast<std::size_t>(o.indent * level), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        // Integers are printed exactly through to_string and never go through the float path.
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: write_float(out, v.get<double>(), o.non_finite); return;
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
        case Json::value_t::array: {
            // An empty container stays on one line even in pretty mode.
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                // The one-line form separates items with ", ". The pretty form uses only ","
                // because a newline follows.
                if (!first) out += pretty ? "," : ", ";
                first = false;
                if (pretty) newline(depth + 1);
                write_value(out, item, o, depth + 1);
            }
            if (pretty) newline(depth);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            // Pointers to the keys and values let the sort reorder them without copying any
            // subtree. They stay valid because v is not changed during this call.
            std::vector<std::pair<const std::string*, const Json*>> items;
            items.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
            // std::string's operator< compares bytes, and stable_sort keeps keys that compare
            // equal in insertion order.
            if (o.sort_keys)
                std::stable_sort(items.begin(), items.end(),
                                 [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out += '{';
            bool first = true;
            for (const auto& [key, item] : items) {
                if (!first) out += pretty ? "," : ", ";
                first = false;
                if (pretty) newline(depth + 1);
                write_string(out, *key, o.ensure_ascii);
                out += ": ";
                write_value(out, *item, o, depth + 1);
            }
            if (pretty) newline(depth);
            out += '}';
            return;
        }
        // Binary and discarded values have no JSON form and are written as null.
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; return;
    }
}

const Json* find_key(const Kwargs& kwargs, std::string_view name) {
    // A bag that is not an object, null included, has no keys, so every kw_* reader falls back to
    // its default.
    if (!kwargs.is_object()) return nullptr;
    auto it = kwargs.find(std::string(name));
    return it == kwargs.end() ? nullptr : &*it;
}

}  // namespace

// The default branch covers binary and discarded values.
std::string_view kind_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "bytes";
    }
}

bool is_number(const Json& value) { return value.is_number(); }

// NaN != 0.0 holds, so NaN is true; -0.0 == 0.0, so negative zero is false.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

double as_double(const Json& value, std::string_view what) {
    // Integers convert through get<double>, so values above 2^53 may round to the nearest double.
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    wrong_kind(value, what, "a number");
}

std::int64_t as_int(const Json& value, std::string_view what) {
    if (value.is_number_unsigned()) {
        // JSON text above INT64_MAX is kept unsigned by the parser; reading
        // it as int64 would wrap (18446744073709551615 to -1).
        const std::uint64_t u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ValueError(fmt::format("{} is out of range: {}", what, u));
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Floats truncate toward zero: 2.9 reads as 2 and -2.9 as -2.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) throw ValueError(fmt::format("{} must be a finite number, not {}", what, text::float_repr(d)));
        // [-2^63, 2^63) holds every double whose truncation fits int64.
        const double t = std::trunc(d);
        // -2^63 is a double and fits int64, while 2^63 is one past its maximum. So 1e19 is refused
        // here instead of reaching a cast that cannot hold it.
        if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
            throw ValueError(fmt::format("{} is out of range: {}", what, text::float_repr(d)));
        return static_cast<std::int64_t>(t);
    }
    wrong_kind(value, what, "a number");
}

bool as_bool(const Json& value, std::string_view what) {
    if (value.is_boolean()) return value.get<bool>();
    wrong_kind(value, what, "a bool");
}

const std::string& as_string(const Json& value, std::string_view what) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    wrong_kind(value, what, "a str");
}

void reject_unknown(const Kwargs& kwargs, std::initializer_list<std::string_view> known, std::string_view callee) {
    // Only the first unknown key, in insertion order, is reported.
    if (kwargs.is_null()) return;
    if (!kwargs.is_object()) wrong_kind(kwargs, "keyword arguments", "a dict");
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) == known.end())
            throw TypeError(fmt::format("{}() got an unexpected keyword argument {}", callee, text::quoted(it.key())));
    }
}

double kw_double(const Kwargs& kwargs, std::string_view name, double fallback) {
    const Json* v = find_key(kwargs, name);
    // A present key is read strictly: a null there reaches as_double and raises TypeError, and the
    // fallback is not used.
    return v ? as_double(*v, name) : fallback;
}

std::int64_t kw_int(const Kwargs& kwargs, std::string_view name, std::int64_t fallback) {
    const Json* v = find_key(kwargs, name);
    return v ? as_int(*v, name) : fallback;
}

bool kw_bool(const Kwargs& kwargs, std::string_view name, bool fallback) {
    const Json* v = find_key(kwargs, name);
    return v ? as_bool(*v, name) : fallback;
}

std::string kw_string(const Kwargs& kwargs, std::string_view name, std::string fallback) {
    const Json* v = find_key(kwargs, name);
    return v ? as_string(*v, name) : std::move(fallback);
}

std::optional<double> kw_opt_double(const Kwargs& kwargs, std::string_view name) {
    const Json* v = find_key(kwargs, name);
    // In the optional readers a present null counts the same as an absent key.
    if (!v || v->is_null()) return std::nullopt;
    return as_double(*v, name);
}

std::optional<std::int64_t> kw_opt_int(const Kwargs& kwargs, std::string_view name) {
    const Json* v = find_key(kwargs, name);
    if (!v || v->is_null()) return std::nullopt;
    return as_int(*v, name);
}

std::optional<std::string> kw_opt_string(const Kwargs& kwargs, std::string_view name) {
    const Json* v = find_key(kwargs, name);
    if (!v || v->is_null()) return std::nullopt;
    return as_string(*v, name);
}

std::string to_json_text(const Json& value, const JsonTextOptions& options) {
    std::string out;
    write_value(out, value, options, 0);
    return out;
}

namespace {

// Refuses text nested deeper than kMaxJsonDepth before the parser builds it:
// one pass over the bytes, counting brackets outside strings. Brackets that a
// malformed text leaves unbalanced are the parser's to report.
void check_depth(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the next character, so an escaped quote \" does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // depth is the number of containers open at this point, so the 513th nested
                // bracket throws. Stray closing brackets can drive depth below zero; the parser
                // reports those.
                if (++depth > kMaxJsonDepth) too_deep(kMaxJsonDepth);
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
}

}  // namespace

Json parse_json(std::string_view text) {
    check_depth(text);
    try {
        // The arguments pass no callback, allow exceptions, and keep comments disallowed, so a
        // comment in the text is a syntax error.
        return Json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const Json::exception& e) {
        // parse_error for bad syntax, out_of_range for a number no double
        // holds (1e400): both are bad input. The library's message quotes
        // the text it stopped at, so it is escaped and cut.
        throw ValueError("invalid JSON: " + text::excerpt(e.what()));
    }
}

}  // namespace velmora::core
