#include "velmora/core/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "velmora/core/errors.hpp"

namespace velmora::core::text {
namespace {

std::string_view non_finite_text(double value) {
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point starting at `pos` (advanced past it); kInvalid for bytes that
// are no well-formed UTF-8 (pos then advances by one).
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos++]);
    if (b0 < 0x80) return b0;
    int extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) extra = 1, c = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0) extra = 2, c = b0 & 0x0F, min = 0x800;
    else if (b0 >= 0xF0 && b0 <= 0xF4) extra = 3, c = b0 & 0x07, min = 0x10000;
    else return kInvalid;
    if (s.size() - pos < static_cast<std::size_t>(extra)) return kInvalid;
    for (int k = 0; k < extra; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) return kInvalid;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
    pos += static_cast<std::size_t>(extra);
    return c;
}

enum class CaseMap { Upper, Lower, Fold };

// Runs one of ICU's UTF-16 string functions with a buffer grown to fit;
// nullopt when ICU refuses the input.
template <typename Char, typename Call>
std::optional<std::basic_string<Char>> icu_fill(std::size_t guess, Call&& call) {
    std::basic_string<Char> out(guess, Char{});
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = call(out.data(), static_cast<int32_t>(out.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(err)) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

std::string map_ascii(std::string_view value, CaseMap how) {
    std::string out(value);
    for (char& c : out) c = how == CaseMap::Upper ? ascii_upper(c) : ascii_lower(c);
    return out;
}

std::string map_case(std::string_view value, CaseMap how) {
    // ASCII letters map to ASCII letters under every one of these mappings.
    if (is_ascii(value) || value.size() > (1U << 28)) return map_ascii(value, how);
    const auto len = static_cast<int32_t>(value.size());
    const auto wide = icu_fill<UChar>(value.size(), [&](UChar* dest, int32_t cap, UErrorCode* err) {
        int32_t n = 0;
        u_strFromUTF8(dest, cap, &n, value.data(), len, err);
        return n;
    });
    // Not UTF-8 (Latin-1 bytes, say): map what is certainly a letter.
    if (!wide) return map_ascii(value, how);
    const auto src = static_cast<int32_t>(wide->size());
    const auto mapped = icu_fill<UChar>(wide->size() + 8, [&](UChar* dest, int32_t cap, UErrorCode* err) {
        switch (how) {
            case CaseMap::Upper: return u_strToUpper(dest, cap, wide->data(), src, "", err);
            case CaseMap::Lower: return u_strToLower(dest, cap, wide->data(), src, "", err);
            case CaseMap::Fold: break;
        }
        return u_strFoldCase(dest, cap, wide->data(), src, U_FOLD_CASE_DEFAULT, err);
    });
    if (!mapped) return map_ascii(value, how);
    const auto out = icu_fill<char>(value.size() + 8, [&](char* dest, int32_t cap, UErrorCode* err) {
        int32_t n = 0;
        u_strToUTF8(dest, cap, &n, mapped->data(), static_cast<int32_t>(mapped->size()), err);
        return n;
    });
    return out ? *out : map_ascii(value, how);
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

namespace {

// What a cut text says of its length.
std::string cut_note(std::size_t bytes) { return "... (" + std::to_string(bytes) + " bytes in all)"; }

bool plain_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
}

// A code point (or kInvalid for an ill-formed byte) that printable shows as
// an escape: C0 controls, DEL, C1 controls, line and paragraph separators,
// and the format characters, which reorder (U+202E) or hide (U+200B) what a
// line shows.
bool shown_escaped(char32_t c) {
    if (c == kInvalid || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
        return true;
    return c >= 0xA0 && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

// A code point a name refuses: what printable escapes, and every other
// character that shows as nothing (Unicode's default-ignorable ones:
// variation selectors, the combining grapheme joiner, Hangul fillers),
// since "HBL" with one of them looks like "HBL". Running text keeps those,
// as an emoji keeps its variation selector.
bool hidden_in_name(char32_t c) {
    return shown_escaped(c) ||
           (c >= 0xA0 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT));
}

// ---- The pieces of printed text ----
// A joiner between two letters or two pictographs and a flag's tags after
// its pictograph are ordinary text; what they stay with is decided by the
// characters beside them, which are never escaped themselves, so a second
// pass decides the same.

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kCancelTag = 0xE007F;

bool is_letter(char32_t c) { return c != kInvalid && u_isalpha(static_cast<UChar32>(c)); }

bool is_pictograph(char32_t c) {
    return c != kInvalid && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

// What may stand between the character a joiner joins and the joiner: a
// combining mark (an Indic virama, the emoji variation selector U+FE0F) or a
// skin tone.
bool is_mark_or_modifier(char32_t c) {
    if (c < 0x300 || c == kInvalid) return false;  // no mark comes before U+0300
    return (c >= 0x1F3FB && c <= 0x1F3FF) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// A flag's tags name a region or a subdivision code: two to seven tag
// letters (a-z) or digits after the black flag, then the cancel tag
// (England's is U+1F3F4 then "gbeng" in tags). A longer run, or other tag
// characters, would be text hidden in a line, and stays escaped.
constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr std::size_t kMinFlagTags = 2;
constexpr std::size_t kMaxFlagTags = 7;

bool is_flag_tag(char32_t c) { return (c >= 0xE0030 && c <= 0xE0039) || (c >= 0xE0061 && c <= 0xE007A); }

// The end of a flag's tags starting at `pos`, or `pos` when no such run
// starts there.
std::size_t tag_run_end(std::string_view value, std::size_t pos) {
    std::size_t at = pos;
    std::size_t tags = 0;
    while (at < value.size() && tags <= kMaxFlagTags) {
        const char32_t c = next_code_point(value, at);
        if (c == kCancelTag) return tags >= kMinFlagTags ? at : pos;
        if (!is_flag_tag(c)) return pos;
        ++tags;
    }
    return pos;
}

// One piece of `printable`'s form: bytes [begin, end) of the text kept as
// written, or, when `escaped`, the code point `code` (kInvalid: the byte at
// begin) shown as an escape.
struct Piece {
    std::size_t begin;
    std::size_t end;
    bool escaped;
    char32_t code;
};

// How a text is shown: running text keeps joiners and a flag's tags where
// they join; a name shows every one of them escaped, and every other
// character that shows as nothing, since no context makes an invisible
// character in a name harmless.
enum class Joins { kept, escaped };

// Calls `visit` with each piece of `value` in order until it returns false.
template <typename Visit>
void for_each_piece(std::string_view value, Joins joins, Visit&& visit) {
    char32_t before = kInvalid;  // the character before, when kept
    char32_t base = kInvalid;    // the last one kept that is no mark or modifier
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(value, pos);
        Piece piece{start, pos, joins == Joins::kept ? shown_escaped(c) : hidden_in_name(c), c};
        const bool may_join = piece.escaped && joins == Joins::kept;
        if (may_join && (c == kZeroWidthNonJoiner || c == kZeroWidthJoiner) && pos < value.size()) {
            // Kept together with the character it joins to.
            std::size_t after = pos;
            const char32_t next = next_code_point(value, after);
            if ((is_letter(base) && is_letter(next)) || (is_pictograph(base) && is_pictograph(next))) {
                piece = {start, after, false, next};
                pos = after;
            }
        } else if (may_join && before == kBlackFlag) {
            if (const std::size_t end = tag_run_end(value, start); end != start) {
                piece = {start, end, false, kCancelTag};
                pos = end;
            }
        }
        if (!visit(piece)) return;
        before = piece.escaped ? kInvalid : piece.code;
        if (piece.escaped || !is_mark_or_modifier(piece.code)) base = before;
    }
}

// How many bytes the escape of `piece` takes; append_escape writes it.
std::size_t escape_size(const Piece& piece, std::string_view value) {
    if (piece.code == kInvalid || piece.code < 0x20 || piece.code == 0x7F) {
        const char b = value[piece.begin];
        return b == '\n' || b == '\r' || b == '\t' ? 2 : 4;
    }
    return piece.code > 0xFFFF ? 10 : 6;
}

void append_escape(std::string& out, const Piece& piece, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char32_t c = piece.code;
    if (c == kInvalid || c < 0x20 || c == 0x7F) {
        const auto b = static_cast<unsigned char>(value[piece.begin]);
        switch (b) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
        }
        return;
    }
    const bool wide = c > 0xFFFF;
    out += wide ? "\\U" : "\\u";
    for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

// Appends `printable`'s form of `value` to `out`, whole pieces only, while
// at most `max_bytes` are appended; `quote_marks`: ' and \ kept as written
// take a backslash, as inside `quoted`. True when all of `value` went.
bool append_shown(std::string& out, std::string_view value, std::size_t max_bytes, bool quote_marks,
                  Joins joins = Joins::kept) {
    std::size_t room = max_bytes;
    bool complete = true;
    for_each_piece(value, joins, [&](const Piece& piece) {
        const std::string_view kept = value.substr(piece.begin, piece.end - piece.begin);
        std::size_t size = piece.escaped ? escape_size(piece, value) : kept.size();
        if (quote_marks && !piece.escaped) size += static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\'')) +
                                                   static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\\'));
        if (size > room) {
            complete = false;
            return false;
        }
        room -= size;
        if (piece.escaped) {
            append_escape(out, piece, value);
        } else if (!quote_marks) {
            out.append(kept);
        } else {
            for (const char c : kept) {
                if (c == '\'' || c == '\\') out += '\\';
                out += c;
            }
        }
        return true;
    });
    return complete;
}

// `printable`'s form of `value`, cut as `excerpt` cuts it.
std::string shown(std::string_view value, std::size_t max_bytes, bool quote_marks, Joins joins = Joins::kept) {
    std::string out;
    if (append_shown(out, value, max_bytes, quote_marks, joins)) return out;
    return out + cut_note(value.size());
}

}  // namespace

// Built by appending, not as "'" + text: GCC 12 takes the insert at the front
// of a temporary for a copy of exabytes and warns (-Wrestrict) in Release.
std::string quoted(std::string_view value) {
    std::string out = "'";
    out += shown(value, kQuotedChars, true);
    out += '\'';
    return out;
}

bool is_printable(std::string_view value) {
    if (plain_ascii(value)) return true;
    bool kept = true;
    for_each_piece(value, Joins::kept, [&](const Piece& piece) {
        kept = !piece.escaped;
        return kept;
    });
    return kept;
}

std::string error_text(const std::exception& e) { return excerpt(e.what(), kShownChars); }

std::string excerpt(std::string_view value, std::size_t max_bytes) {
    // Plain ASCII prints as it is: only what may be shown needs a look.
    if (const std::string_view head = value.substr(0, max_bytes); plain_ascii(head))
        return head.size() == value.size() ? std::string(value) : std::string(head) + cut_note(value.size());
    return shown(value, max_bytes, false);
}

std::string head_excerpt(std::string_view value, std::size_t count) { return printable(first_chars(value, count)); }

namespace {

// A name quoted as `quoted` quotes text, but with every character that
// `printable` may escape shown escaped, joiners between letters too: the
// message then shows what made the name bad input.
std::string quoted_name(std::string_view value) {
    std::string out = "'";
    out += shown(value, kQuotedChars, true, Joins::escaped);
    out += '\'';
    return out;
}

}  // namespace

std::optional<std::string> name_fault(const NameKind& kind, std::string_view value) {
    return name_fault(kind, value, value);
}

std::optional<std::string> name_fault(const NameKind& kind, std::string_view value, std::string_view shown) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    bool refused = false;
    while (pos < value.size() && !refused) {
        // A name is refused whole, so no context makes a joiner or a tag in
        // it harmless: every character printable may escape is refused, and
        // every other one that shows as nothing.
        refused = hidden_in_name(next_code_point(value, pos));
        ++chars;
    }
    if (refused) return std::string(kind.what) + " " + quoted_name(shown) + " holds control or format characters";
    if (chars <= kind.max_chars) return std::nullopt;
    // Shown as far as a name of this kind may go.
    std::string head = quoted(first_chars(shown, kind.max_chars));
    head.insert(head.size() - 1, cut_note(value.size()));
    return std::string(kind.what) + " " + head + " is longer than " + std::to_string(kind.max_chars) + " characters";
}

std::string_view check_name(const NameKind& kind, std::string_view value) {
    if (auto fault = name_fault(kind, value)) throw ValueError(*fault);
    return value;
}

std::string printable(std::string_view value) {
    if (plain_ascii(value)) return std::string(value);
    std::string out;
    out.reserve(value.size() + 16);
    append_shown(out, value, std::string::npos, false);
    return out;
}

std::string upper(std::string_view value) { return map_case(value, CaseMap::Upper); }
std::string lower(std::string_view value) { return map_case(value, CaseMap::Lower); }
std::string fold(std::string_view value) { return map_case(value, CaseMap::Fold); }

bool iequals(std::string_view a, std::string_view b) {
    // Compare the ASCII prefix byte by byte; only a non-ASCII tail needs the
    // full folding (one character may fold to several, so lengths may differ).
    std::size_t i = 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if ((x | y) >= 0x80) break;
        if (ascii_lower(static_cast<char>(x)) != ascii_lower(static_cast<char>(y))) return false;
    }
    a.remove_prefix(i);
    b.remove_prefix(i);
    if (a.empty() && b.empty()) return true;
    if (is_ascii(a) && is_ascii(b)) return false;
    return fold(a) == fold(b);
}

bool is_space(char32_t code_point) {
    if (code_point < 0x80) return code_point == ' ' || (code_point >= '\t' && code_point <= '\r');
    return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

std::string without_trailing_slashes(std::string_view value) {
    const auto last = value.find_last_not_of('/');
    return std::string(value.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

std::optional<double> parse_decimal(std::string_view text) {
    std::string_view s = strip(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // from_chars would also take "inf", "nan" and, after a sign, nothing we
    // want; a decimal number starts with a digit or a point.
    if (s.empty() || !((s.front() >= '0' && s.front() <= '9') || s.front() == '.')) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return negative ? -value : value;
}

std::string_view strip(std::string_view value) {
    // The usual case first: text that starts and ends with a visible ASCII
    // character needs no decoding at all.
    const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
    if (value.empty() || (visible(value.front()) && visible(value.back()))) return value;
    std::size_t first = 0;
    while (first < value.size()) {
        std::size_t next = first;
        const char32_t c = next_code_point(value, next);
        if (c == kInvalid || !is_space(c)) break;
        first = next;
    }
    std::size_t last = value.size();
    while (last > first) {
        // Back up to the lead byte of the last character.
        std::size_t lead = last - 1;
        while (lead > first && last - lead < 4 && (static_cast<unsigned char>(value[lead]) & 0xC0) == 0x80) --lead;
        std::size_t next = lead;
        const char32_t c = next_code_point(value, next);
        if (c == kInvalid || next != last || !is_space(c)) break;
        last = lead;
    }
    return value.substr(first, last - first);
}

std::string_view first_chars(std::string_view value, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t seen = 0; end < value.size() && seen < count; ++seen) (void)next_code_point(value, end);
    return value.substr(0, end);
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view stripped = strip(*value);
    if (stripped.empty()) return std::nullopt;
    return std::string(stripped);
}

}  // namespace velmora::core::text
