#pragma once
// Printed forms of numbers and values in messages, and correct decimal
// rounding. Rounding always works on the exact value a double holds, ties to
// even, through std::to_chars: never by multiplying, rounding and dividing.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/json.hpp"

namespace velmora::core::text {

/// Shortest text that reads back as the same double, with ".0" when whole:
/// 1.0, 0.1, 2.675, 1e-05, 1e+16, 1234.5; "nan", "inf", "-inf".
/// Positional notation is used for decimal exponents from -4 to 15.
std::string float_repr(double value);

/// `value` with exactly `places` decimals, correctly rounded (ties to even).
/// "nan", "inf" and "-inf" for the non-finite values.
std::string fixed(double value, int places);

/// `value` correctly rounded to `places` decimals and read back: the double
/// nearest to the rounded decimal. NaN and infinities come back unchanged and a
/// zero keeps its sign (so -0.001 rounds to -0.0).
double round_to(double value, int places);

/// `fixed` with a "," between groups of three integer digits: 1,234,567.89.
std::string grouped(double value, int places);

/// Money in whole rupees with thousands separators: 1,234,568.
inline std::string money(double value) { return grouped(value, 0); }

/// A price with two decimals: 123.40.
inline std::string price(double value) { return fixed(value, 2); }

/// "True" or "False".
inline std::string_view bool_text(bool value) { return value ? "True" : "False"; }

/// The printed form of a dynamic value: "None", "True"/"False", integers,
/// floats as `float_repr`, texts as they are, lists and mappings as JSON text.
std::string display(const Json& value);

/// Quoted form of a text for messages: 'abc' (with ' and \ escaped, and
/// the rest as `excerpt` shows it: escaped, and cut past `kQuotedChars`
/// printed bytes when it is long, the note inside the quotes).
std::string quoted(std::string_view value);

/// Text from a peer or a file as it may enter a log record or a console
/// line: one line, with every control and format character shown as an
/// escape, so that a frame or an error page can neither forge a line of its
/// own, move the cursor, clear the terminal or retitle its window, nor
/// reorder or hide what the rest of the line shows. "\n", "\r" and "\t"
/// take their usual escapes; the other C0 controls, DEL and every byte that
/// begins no well-formed UTF-8 character become "\xNN"; the C1 controls,
/// the line and paragraph separators and the format characters (Unicode's
/// category Cf: the direction marks, embeddings, overrides and isolates,
/// the zero-width characters, the byte order mark, ...) become "\u0085",
/// "\u2028", "\u202e", "\ufeff", or "\U000e0001" beyond the first plane.
/// Three format characters are part of ordinary text where they stand
/// between what they join, and stay as written there: a zero-width
/// non-joiner or joiner (U+200C, U+200D) between two letters (marks after
/// the first included: a Persian or Urdu word, an Indic conjunct) or
/// between two pictographs (an emoji sequence; a variation selector or skin
/// tone after the first included), and the tags of a region's flag right
/// after the black flag U+1F3F4: two to seven tag letters or digits
/// (U+E0061..U+E007A, U+E0030..U+E0039), then the cancel tag U+E007F.
/// Alone or elsewhere they are escaped like the others.
/// Everything else, letters of every script included, is kept as it is,
/// backslashes too, so text that has passed `printable` once comes back
/// unchanged from a second pass. Unbounded: text quoted into a message goes
/// through `excerpt`, which also cuts it.
std::string printable(std::string_view value);

/// True when `printable` would give `value` back unchanged, so a caller can
/// skip the copy for the common text that needs no escape.
bool is_printable(std::string_view value);

/// The most bytes of printed (escaped) text that a message quotes of
/// outside text by default.
inline constexpr std::size_t kQuotedChars = 1000;
/// The most bytes of printed text of a shown exception text or log record.
inline constexpr std::size_t kShownChars = 8000;

/// Outside text (a peer's, a file's) as a message quotes it: escaped as
/// `printable` escapes it and, where that form is longer than `max_bytes`,
/// cut to at most `max_bytes` of it with a note of how many bytes the text
/// itself had:
///   excerpt("qqqq...q", 3) == "qqq... (5000269 bytes in all)"
/// The bound counts what is printed, so a text of escapes is cut as short
/// as any other; a cut never splits an escape, a UTF-8 character or what
/// `printable` keeps together (a joiner and the character it joins to, a
/// flag's tags). A text whose printed form fits is that form whole.
std::string excerpt(std::string_view value, std::size_t max_bytes = kQuotedChars);

/// The first `count` characters of outside text (see `first_chars`),
/// escaped as `printable` escapes them, with no note: for messages whose
/// wording fixes how much of a text they quote ("the first 100 characters
/// of the frame"). Bounded by `count`, as each character prints in at most
/// ten bytes.
std::string head_excerpt(std::string_view value, std::size_t count);

/// The message of a caught exception as it may enter a log record, a
/// console line or a failure text kept for one: `excerpt(e.what(),
/// kShownChars)`. Messages carry text from peers and files (an error page,
/// a close reason, a line of a file); whichever path shows one, it stays
/// one line of bounded length with no control character of its own.
///
///   catch (const std::exception& e) { log_line("Sync failed: " + error_text(e)); }
std::string error_text(const std::exception& e);

/// A kind of name that comes from outside (a caller, a file, a peer): what a
/// message calls it, and the most characters (code points) it may have.
struct NameKind {
    std::string_view what;
    std::size_t max_chars;
};

/// Exchange symbols are short; ids (a bot's, a user's, a session's, an
/// account's) have more room, and any real one fits.
inline constexpr std::size_t kMaxSymbolChars = 32;
inline constexpr std::size_t kMaxIdChars = 128;

inline constexpr NameKind kSymbol{"symbol", kMaxSymbolChars};
inline constexpr NameKind kBotId{"bot id", kMaxIdChars};
inline constexpr NameKind kUserId{"user id", kMaxIdChars};
inline constexpr NameKind kSessionId{"session id", kMaxIdChars};
inline constexpr NameKind kAccountId{"account id", kMaxIdChars};
/// A signal's side ("BUY", "SELL").
inline constexpr NameKind kSide{"side", kMaxIdChars};
/// A deferred signal's id joins a bot id, a symbol and a time: room for
/// all three.
inline constexpr NameKind kSignalId{"signal id", 2 * kMaxIdChars};

/// Why `value` cannot stand as a name of `kind`, or none when it can. Names
/// are shown on console lines and written into files, ids and requests as
/// they are, so one rule holds for all of them, wherever they come in:
/// refused when they hold a control character (C0, DEL, C1), a line or
/// paragraph separator, a format character (Unicode's category Cf, joiners
/// and tags included, wherever they stand), any other character that shows
/// as nothing (variation selectors, the combining grapheme joiner, Hangul
/// fillers: Unicode's default-ignorable characters), so that no invisible
/// character makes one name look like another, or a byte of no well-formed
/// UTF-8 character, or when they are longer than `kind.max_chars` characters:
///   "bot id 'bot1\u200b' holds control or format characters"
///   "symbol 'XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX... (40 bytes in all)' is longer than 32 characters"
/// The name is shown escaped and cut. Other checks (an empty name, a symbol
/// of the run, a name that must be one file name) are the callers'.
std::optional<std::string> name_fault(const NameKind& kind, std::string_view value);
/// The same judgement of `value`, with `shown` quoted in its place: the name
/// with what must not show of it masked (a secret that a peer repeated in
/// it, masked before anything changed the name's case), so the rule is not
/// loosened by the mask and the message shows nothing of the secret.
std::optional<std::string> name_fault(const NameKind& kind, std::string_view value, std::string_view shown);

/// `value`, or core::ValueError with `name_fault`'s text.
std::string_view check_name(const NameKind& kind, std::string_view value);

/// The text without the "/" characters at its end ("http://h/api//" gives
/// "http://h/api"), for base URLs that paths are appended to.
std::string without_trailing_slashes(std::string_view value);

/// A number written in decimal notation: an optional sign, digits with an
/// optional point (at least one digit) and an optional exponent, surrounded
/// by nothing but white space: "12", "-0.5", ".5", "1e3", " 7 ". None for
/// anything else ("0x10", "inf", "nan", "1,000", "") and for a value beyond
/// the range of a double ("1e400"). Numbers from peers are read this way.
std::optional<double> parse_decimal(std::string_view text);

// ---- Text from users and files ------------------------------------------------
// Symbols, column names, registry keys and settings come from people and
// files, so they are trimmed and case-mapped by Unicode's rules rather than
// ASCII's: "café" and "CAFÉ" are one name, and a no-break space after a
// column name is a blank like any other. Pure ASCII text takes a fast path
// with no conversion, so these cost what the ASCII forms did on ordinary
// symbols; text that is not valid UTF-8 has only its ASCII letters mapped
// (other bytes are kept as they are).

/// Full Unicode upper and lower case, locale-neutral (one character may map
/// to several: "ß" upper-cases to "SS"): "stratégie" <-> "STRATÉGIE".
std::string upper(std::string_view value);
std::string lower(std::string_view value);

/// Full Unicode case folding, the form for caseless comparison.
std::string fold(std::string_view value);

/// True when the two texts are equal once case-folded: "Café" and "CAFÉ",
/// "straße" and "STRASSE". No allocation when both are ASCII.
bool iequals(std::string_view a, std::string_view b);

/// True for a code point with Unicode's White_Space property (ASCII blanks,
/// no-break spaces, the en/em spaces, the ideographic space, ...).
bool is_space(char32_t code_point);

/// The text without leading and trailing Unicode whitespace.
std::string_view strip(std::string_view value);

/// The first `count` characters (code points) of UTF-8 text, for messages
/// that quote the start of a long text; a byte that begins no well-formed
/// character counts as one.
std::string_view first_chars(std::string_view value, std::size_t count);

/// An optional argument or setting as it is used: stripped, and no value
/// when it is absent or holds nothing but whitespace.
std::optional<std::string> non_blank(const std::optional<std::string>& value);

}  // namespace velmora::core::text
