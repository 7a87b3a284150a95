/*
 * Turns frames from a market-data WebSocket into TickData records, keeps the latest record per
 * symbol, and hands each new one to registered callbacks. start connects and spawns receive_loop,
 * which reads frames and passes each to handle_message and then process_message. That step parses
 * with simdjson, dispatches on "type", and either returns a ping time stamp to be answered with a
 * pong or builds ticks that are cached and delivered. When a stream ends, receive_loop disconnects
 * and, if auto_reconnect_ is set, retries with a doubling delay and spawns a fresh loop for the
 * new connection. get_tick reads the cache first and falls back to a TallyportService REST quote,
 * which it also caches; callback lists, cache, subscriptions, task handle and REST client each
 * have their own mutex.
 */
#include "velmora/data/tickwire.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <date/tz.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <spdlog/spdlog.h>

#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/quotefill.hpp"
#include "velmora/data/tallyport_service.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/net/websocket_client.hpp"

namespace velmora::data {

namespace aio = core::aio;
using core::Json;
namespace dom = simdjson::dom;

namespace {

spdlog::logger& logger() {
    // Looked up once on first use; the static shared_ptr keeps the logger alive from then on.
    static const std::shared_ptr<spdlog::logger> log = core::log::get("velmora.data.tickwire");
    return *log;
}

// ---- Time -----------------------------------------------------------------------

core::DateTime local_now() { return local_wall_time(core::now_utc()); }

// Milliseconds since the epoch as the local wall time of that instant, to
// the microsecond.
core::DateTime local_from_millis(double millis) {
    // Rounding to whole microseconds comes first, so 1.0005 ms gives 1001 us. NaN, infinity and
    // magnitudes above 2.5e17 us are refused before the cast to int64, so the cast stays within
    // range.
    const double micros = std::round(millis * 1000.0);
    if (!std::isfinite(micros) || std::fabs(micros) > 2.5e17)
        throw core::ValueError("timestamp out of range: " + core::text::float_repr(millis));
    return local_wall_time(core::DateTime::from_utc_micros(static_cast<std::int64_t>(micros), 0));
}

// ---- Text helpers -------------------------------------------------------------------

// A decimal number in text: optional sign, digits with an optional point and
// exponent, surrounding white space. No "inf" or "nan". The errors of these
// two quote the text with `secrets` (what the connection carries) masked in
// the whole of it before it is escaped and cut; the value itself is left as
// it is.
double parse_float_text(std::string_view raw, const net::Credentials& secrets) {
    // parse_decimal gives no value for any text it rejects; only then is the text masked and
    // quoted for the error.
    if (const auto value = core::text::parse_decimal(raw)) return *value;
    throw core::ValueError("could not convert string to float: " + core::text::quoted(secrets.mask(std::string(raw))));
}

std::int64_t parse_int_text(std::string_view raw, const net::Credentials& secrets) {
    // Surrounding white space is dropped first, then a single leading '+', since from_chars
    // accepts only '-'. So " +42 " gives 42, while "4.0", "" and "++1" raise.
    std::string_view s = core::text::strip(raw);
    std::string_view body = s;
    if (!body.empty() && body.front() == '+') body.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // Three cases fail: nothing left after stripping, digits that overflow int64 (from_chars
    // reports result_out_of_range), or characters left over after the number.
    if (body.empty() || ec != std::errc() || end != body.data() + body.size())
        throw core::ValueError("invalid literal for int() with base 10: " +
                               core::text::quoted(secrets.mask(std::string(raw))));
    return value;
}

std::int64_t truncate_double(double d) {
    // 9.2233720368547758e18 is 2^63 as a double, the first value past INT64_MAX, and the lower
    // bound admits exactly -2^63. The cast truncates toward zero, so -3.7 gives -3.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
        throw core::ValueError("cannot convert " + core::text::float_repr(d) + " to an integer");
    return static_cast<std::int64_t>(d);
}

// ---- Numbers out of range ----------------------------------------------------------------

// A well-formed JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // A leading zero stands alone: "01" stops after the 0 and fails the final length check.
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    // A point must be followed by at least one digit, so "1." is refused.
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    // The exponent sign is optional, but digits must follow: "1e" and "1e+" fail.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Any leftover character, such as a second '-' that the token scanner swept up, means the
    // token is not a number.
    return i == t.size();
}

// The rewritten frame, how many numbers were put in quotes, and the first of them for the log
// line.
struct RequotedNumbers {
    std::string text;
    std::size_t count = 0;
    std::string first;
};

// The parser refuses a whole frame for one number that no double or 64-bit
// integer holds (1e400, 99999999999999999999). Such a number is rewritten as
// a text holding its digits, so that it fails the floating-point or integer
// conversion of the member it stands in (a text that holds an integer too
// large for 64 bits still reads as a float), and the rest of the frame is
// handled by the usual rules. `probe` tells which numbers the parser refuses.
// No value when the frame has no such number.
std::optional<RequotedNumbers> requote_out_of_range_numbers(std::string_view text, dom::parser& probe) {
    RequotedNumbers out;
    out.text.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // String literals are copied whole, so digits inside them are never touched. A backslash
        // skips the next character so an escaped quote does not end the string, and an
        // unterminated string runs to the end of the text.
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            // min keeps j inside the text when the closing quote is missing or an escape is the
            // last character.
            j = std::min(j + 1, text.size());
            out.text.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        // Only a '-' or a digit can start a number; every other character, including the letters
        // of true, false and null, is copied one at a time.
        if (c != '-' && !(c >= '0' && c <= '9')) {
            out.text.push_back(c);
            ++i;
            continue;
        }
        std::size_t j = i;
        // The scan is greedy over number-like characters, so a run such as "1-2" is taken as one
        // token; is_json_number rejects it and it is copied unchanged.
        while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '-' || text[j] == '+' ||
                                   text[j] == '.' || text[j] == 'e' || text[j] == 'E'))
            ++j;
        const std::string_view token = text.substr(i, j - i);
        dom::element ignored;
        // A token is put in quotes only when it is a well-formed JSON number that the probe
        // refuses on its own, for example 1e400, while 123 parses and is copied as it is. The true
        // argument lets the probe copy the token into a padded buffer of its own.
        if (is_json_number(token) && probe.parse(token.data(), token.size(), true).get(ignored) != simdjson::SUCCESS) {
            // count is post-incremented, so only the first refused token is kept in first.
            if (out.count++ == 0) out.first = std::string(token);
            out.text += '"';
            out.text.append(token);
            out.text += '"';
        } else {
            out.text.append(token);
        }
        i = j;
    }
    // With nothing rewritten the caller keeps the original parse error.
    if (out.count == 0) return std::nullopt;
    return out;
}

// ---- Conversions of parsed values (simdjson DOM) -------------------------------------

const char* kind_name(dom::element_type t) {
    // The names match the kind words of the conversion error messages, and every numeric type maps
    // to "number".
    switch (t) {
        case dom::element_type::ARRAY: return "list";
        case dom::element_type::OBJECT: return "dict";
        case dom::element_type::STRING: return "str";
        case dom::element_type::BOOL: return "bool";
        case dom::element_type::NULL_VALUE: return "NoneType";
        default: return "number";
    }
}

// Numbers convert directly (a uint64 above 2^53 is rounded), a string goes through
// parse_float_text, and null, bool, array and object raise TypeError.
double to_float(dom::element e, const net::Credentials& secrets) {
    switch (e.type()) {
        case dom::element_type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
        case dom::element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
        case dom::element_type::DOUBLE: return e.get_double().value_unsafe();
        case dom::element_type::STRING: return parse_float_text(std::string_view(e), secrets);
        default:
            throw core::TypeError(std::string("float() argument must be a string or a real number, not '") +
                                  kind_name(e.type()) + "'");
    }
}

std::int64_t to_int(dom::element e, const net::Credentials& secrets) {
    switch (e.type()) {
        case dom::element_type::INT64: return int64_t(e);
        case dom::element_type::UINT64: {
            const uint64_t u = uint64_t(e);
            // Values above INT64_MAX are refused rather than wrapped into negatives.
            if (u > static_cast<uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw core::ValueError("integer out of range: " + std::to_string(u));
            return static_cast<std::int64_t>(u);
        }
        // A double is truncated toward zero, so 2.9 gives 2; a non-finite or out-of-range value
        // raises.
        case dom::element_type::DOUBLE: return truncate_double(double(e));
        case dom::element_type::STRING: return parse_int_text(std::string_view(e), secrets);
        default:
            throw core::TypeError(std::string("int() argument must be a string or a real number, not '") +
                                  kind_name(e.type()) + "'");
    }
}

// "Given": present and not null, false, zero, empty text, [] or {}.
inline bool given(const dom::element* e) {
    // A null pointer stands for an absent member.
    if (!e) return false;
    switch (e->type()) {
        case dom::element_type::NULL_VALUE: return false;
        case dom::element_type::BOOL: return e->get_bool().value_unsafe();
        case dom::element_type::INT64: return e->get_int64().value_unsafe() != 0;
        case dom::element_type::UINT64: return e->get_uint64().value_unsafe() != 0;
        // -0.0 compares equal to 0.0, so it is not given either.
        case dom::element_type::DOUBLE: return e->get_double().value_unsafe() != 0.0;
        case dom::element_type::STRING: return !e->get_string().value_unsafe().empty();
        case dom::element_type::ARRAY: return e->get_array().value_unsafe().size() != 0;
        case dom::element_type::OBJECT: return e->get_object().value_unsafe().size() != 0;
    }
    return false;
}

// The first argument that is given wins, in argument order, so earlier names take priority; the
// defaulted arguments are null and are never picked.
inline const dom::element* first_given(const dom::element* a, const dom::element* b = nullptr,
                                 const dom::element* c = nullptr) {
    if (given(a)) return a;
    if (given(b)) return b;
    if (given(c)) return c;
    return nullptr;
}

// How a value shows in a log line or a text field.
std::string text_form(const dom::element* e) {
    // Absent and JSON null both print as None, so the two look the same in a log line.
    if (!e) return "None";
    switch (e->type()) {
        case dom::element_type::STRING: return std::string(std::string_view(*e));
        case dom::element_type::INT64: return std::to_string(int64_t(*e));
        case dom::element_type::UINT64: return std::to_string(uint64_t(*e));
        case dom::element_type::DOUBLE: return core::text::float_repr(double(*e));
        case dom::element_type::NULL_VALUE: return "None";
        case dom::element_type::BOOL: return bool(*e) ? "True" : "False";
        // Arrays and objects print as their minified JSON.
        default: return simdjson::minify(*e);
    }
}

// A missing key gives no value.
std::optional<dom::element> member(dom::object obj, std::string_view key) {
    dom::element e;
    if (obj.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
    return e;
}

// ---- Conversions of nlohmann values (the compact form, service answers) -------------
// A value of a kind that does not convert is a ValueError here, as for a text
// that holds no number: the compact form documents one error for a present
// key that does not convert.

double json_float(const Json& v) {
    // Any JSON number, integer or float, is read as a double.
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return parse_float_text(v.get_ref<const std::string&>(), {});
    throw core::ValueError(std::string("float() argument must be a string or a real number, not '") + v.type_name() +
                           "'");
}

std::int64_t json_int(const Json& v) {
    // An integer above INT64_MAX, which nlohmann stores as unsigned, is refused rather than
    // wrapped.
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() &&
            v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw core::ValueError("integer out of range: " + v.dump());
        return v.get<std::int64_t>();
    }
    // Floats truncate toward zero: 7.9 gives 7.
    if (v.is_number_float()) return truncate_double(v.get<double>());
    if (v.is_string()) return parse_int_text(v.get_ref<const std::string&>(), {});
    throw core::ValueError(std::string("int() argument must be a string or a real number, not '") + v.type_name() +
                           "'");
}

// Text comes out without quotes. Null, floats and booleans use the same spellings as text_form,
// and integers, arrays and objects come out as their JSON dump.
std::string json_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_number_float()) return core::text::float_repr(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// The tick-object members the stream reads, in one pass over the object.
enum TickKey : std::size_t {
    // The values index TickSlots, and kTickKeyCount sizes it. last, price and current are three
    // spellings of the price, and market_state and st two spellings of the state.
    kSymbol, kLast, kPrice, kCurrent, kBid, kAsk, kChange, kChangePercent, kVolume, kTrades,
    kHigh, kLow, kBidVolume, kAskVolume, kMarketState, kSt, kTickKeyCount
};

// Key comparison against a literal with the length known at compile time,
// so the compare is inlined: this runs for every member of every tick.
template <std::size_t N>
inline bool is(std::string_view k, const char (&lit)[N]) {
    // N - 1 drops the literal's terminating NUL, and the constant length lets the GCC/Clang
    // builtin expand inline.
    return k.size() == N - 1 && __builtin_memcmp(k.data(), lit, N - 1) == 0;
}

// Dispatch on the length first, so each key is compared with at most a few literals; any other key
// gives -1 and is ignored by the caller.
inline int tick_key(std::string_view k) {
    switch (k.size()) {
        case 2: return is(k, "st") ? int(kSt) : -1;
        case 3: return is(k, "bid") ? int(kBid) : is(k, "ask") ? int(kAsk) : is(k, "low") ? int(kLow) : -1;
        case 4: return is(k, "last") ? int(kLast) : is(k, "high") ? int(kHigh) : -1;
        case 5: return is(k, "price") ? int(kPrice) : -1;
        case 6:
            return is(k, "symbol") ? int(kSymbol)
                 : is(k, "volume") ? int(kVolume)
                 : is(k, "trades") ? int(kTrades)
                 : is(k, "change") ? int(kChange)
                                   : -1;
        case 7: return is(k, "current") ? int(kCurrent) : -1;
        case 10: return is(k, "bid_volume") ? int(kBidVolume) : is(k, "ask_volume") ? int(kAskVolume) : -1;
        case 12: return is(k, "market_state") ? int(kMarketState) : -1;
        case 14: return is(k, "change_percent") ? int(kChangePercent) : -1;
        default: return -1;
    }
}

// One member of a tick object as either parser read it, so that the rules of
// a tick entry are written once.
struct Val {
    // Absent is what a key the entry did not carry keeps, as opposed to an explicit null.
    enum Kind : std::uint8_t { Absent, Null, Bool, Int, Uint, Double, String, Array, Object };
    Kind kind = Absent;
    bool b = false;
    bool non_empty = false;  // Array, Object
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    // A view into the parser's buffer, valid only until that parser parses the next frame.
    std::string_view s;
};
using TickSlots = std::array<Val, kTickKeyCount>;

// Absent reports as NoneType like null, so a missing member and a null one give the same error
// message.
const char* kind_name(Val::Kind k) {
    switch (k) {
        case Val::Array: return "list";
        case Val::Object: return "dict";
        case Val::String: return "str";
        case Val::Bool: return "bool";
        case Val::Null:
        case Val::Absent: return "NoneType";
        default: return "number";
    }
}

// Same truthiness as the dom::element version: false, 0, 0.0, "", an empty array or an empty
// object count as not given.
inline bool given(const Val& v) {
    switch (v.kind) {
        case Val::Absent:
        case Val::Null: return false;
        case Val::Bool: return v.b;
        case Val::Int: return v.i != 0;
        case Val::Uint: return v.u != 0;
        case Val::Double: return v.d != 0.0;
        case Val::String: return !v.s.empty();
        case Val::Array:
        case Val::Object: return v.non_empty;
    }
    return false;
}

// Overloads for one to three candidates; the first given one wins.
inline const Val* first_given(const Val& a) { return given(a) ? &a : nullptr; }
inline const Val* first_given(const Val& a, const Val& b) { return given(a) ? &a : given(b) ? &b : nullptr; }
inline const Val* first_given(const Val& a, const Val& b, const Val& c) {
    return given(a) ? &a : given(b) ? &b : given(c) ? &c : nullptr;
}

// Same conversions and errors as to_float on a dom::element.
double to_float(const Val& v, const net::Credentials& secrets) {
    switch (v.kind) {
        case Val::Int: return static_cast<double>(v.i);
        case Val::Uint: return static_cast<double>(v.u);
        case Val::Double: return v.d;
        case Val::String: return parse_float_text(v.s, secrets);
        default:
            throw core::TypeError(std::string("float() argument must be a string or a real number, not '") +
                                  kind_name(v.kind) + "'");
    }
}

std::int64_t to_int(const Val& v, const net::Credentials& secrets) {
    switch (v.kind) {
        case Val::Int: return v.i;
        case Val::Uint:
            if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw core::ValueError("integer out of range: " + std::to_string(v.u));
            return static_cast<std::int64_t>(v.u);
        case Val::Double: return truncate_double(v.d);
        case Val::String: return parse_int_text(v.s, secrets);
        default:
            throw core::TypeError(std::string("int() argument must be a string or a real number, not '") +
                                  kind_name(v.kind) + "'");
    }
}

// Val keeps no contents of arrays and objects, so they print only as [] and {} or as [...] and
// {...}.
std::string text_form(const Val& v) {
    switch (v.kind) {
        case Val::String: return std::string(v.s);
        case Val::Int: return std::to_string(v.i);
        case Val::Uint: return std::to_string(v.u);
        case Val::Double: return core::text::float_repr(v.d);
        case Val::Bool: return v.b ? "True" : "False";
        case Val::Array: return v.non_empty ? "[...]" : "[]";
        case Val::Object: return v.non_empty ? "{...}" : "{}";
        default: return "None";
    }
}

// Scalars are copied; for arrays and objects only whether they are empty is kept, and a string
// stays a view into the parser's buffer.
Val from_dom(dom::element e) {
    Val v;
    switch (e.type()) {
        case dom::element_type::NULL_VALUE: v.kind = Val::Null; break;
        case dom::element_type::BOOL: v.kind = Val::Bool; v.b = e.get_bool().value_unsafe(); break;
        case dom::element_type::INT64: v.kind = Val::Int; v.i = e.get_int64().value_unsafe(); break;
        case dom::element_type::UINT64: v.kind = Val::Uint; v.u = e.get_uint64().value_unsafe(); break;
        case dom::element_type::DOUBLE: v.kind = Val::Double; v.d = e.get_double().value_unsafe(); break;
        case dom::element_type::STRING: v.kind = Val::String; v.s = e.get_string().value_unsafe(); break;
        case dom::element_type::ARRAY:
            v.kind = Val::Array;
            v.non_empty = e.get_array().value_unsafe().size() != 0;
            break;
        case dom::element_type::OBJECT:
            v.kind = Val::Object;
            v.non_empty = e.get_object().value_unsafe().size() != 0;
            break;
    }
    return v;
}

// One "market_ticks" entry: its tick, or null when the entry is skipped (not
// an object is the caller's test; no symbol, no readable price, a price not
// above 0). A failed conversion of any other member throws: it ends the
// message.
TickPtr build_tick(const TickSlots& slot, std::string_view key, const core::DateTime& handled_at,
                   const net::Credentials& secrets) {
    std::string symbol;
    // An explicit symbol member wins over the entry's key, and a non-text symbol is spelled
    // through text_form, so 123 becomes "123" and true becomes "TRUE".
    if (const Val* sym = first_given(slot[kSymbol])) {
        symbol = sym->kind == Val::String ? core::text::upper(sym->s) : core::text::upper(text_form(*sym));
    } else {
        // With no symbol member given, the entry's key names the tick: key "abc" gives "ABC".
        symbol = core::text::upper(key);
    }
    // Empty only when no symbol member is given and the key is empty.
    if (symbol.empty()) return nullptr;
    double price = 0.0;
    // The first given of last, price and current is the price, so a last of 0 falls through to
    // price.
    if (const Val* p = first_given(slot[kLast], slot[kPrice], slot[kCurrent])) {
        try {
            price = to_float(*p, secrets);
        } catch (const core::Error&) {
            return nullptr;
        }
    }
    // The negated test skips NaN, 0 and negatives alike, and an entry with no price member at all
    // keeps 0 and is skipped too.
    if (!(price > 0.0)) return nullptr;
    // An absent or not-given member takes the fallback, so a bid of 0 reads the same as a missing
    // one.
    auto f = [&](TickKey k, double fallback) {
        const Val* v = first_given(slot[k]);
        return v ? to_float(*v, secrets) : fallback;
    };
    auto n = [&](TickKey k) {
        const Val* v = first_given(slot[k]);
        return v ? to_int(*v, secrets) : std::int64_t{0};
    };
    auto tick = std::make_shared<TickData>();
    tick->symbol = std::move(symbol);
    tick->price = price;
    tick->bid = f(kBid, 0.0);
    tick->ask = f(kAsk, 0.0);
    // If either side is missing or not positive, both are replaced by values derived from the
    // price, so a tick never carries one real side and one made-up one.
    if (tick->bid <= 0.0 || tick->ask <= 0.0) std::tie(tick->bid, tick->ask) = synthetic_bid_ask_from_last(price);
    tick->change = f(kChange, 0.0);
    tick->change_percent = f(kChangePercent, 0.0);
    tick->volume = n(kVolume);
    tick->trades = n(kTrades);
    // high and low default to the price, not to 0.
    tick->high = f(kHigh, price);
    tick->low = f(kLow, price);
    tick->bid_volume = n(kBidVolume);
    tick->ask_volume = n(kAskVolume);
    // Every tick of one frame carries the frame's handling time; the entry's own members are not
    // read for a time.
    tick->timestamp = handled_at;
    // market_state wins over st. A non-text state is spelled through text_form, so 1 gives "1",
    // and with neither present market_state is left untouched.
    if (const Val* st = first_given(slot[kMarketState], slot[kSt])) {
        if (st->kind == Val::String) {
            tick->market_state.assign(st->s);
        } else {
            tick->market_state = text_form(*st);
        }
    }
    return tick;
}


}  // namespace

// ---- Local time ---------------------------------------------------------------------

core::DateTime local_wall_time(const core::DateTime& instant) {
    // The zone's rules are looked up only when the instant leaves the span
    // in which the last offset holds: ticks come in their thousands.
    struct Span {
        std::int64_t begin = 0, end = 0;  // seconds since the epoch
        std::int64_t offset = 0;          // seconds
        bool valid = false;
    };
    // thread_local gives each thread its own cached span, so no lock is needed.
    thread_local Span span;
    const std::int64_t micros = instant.utc_micros();
    // Floor division for negative instants: -1 us gives second -1, not 0, so the span test uses
    // the second the instant falls in.
    const std::int64_t secs = micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
    // The cached offset is reused while secs stays in [begin, end); an instant past a zone change,
    // such as a daylight-saving switch, triggers a new lookup.
    if (!span.valid || secs < span.begin || secs >= span.end) {
        try {
            // current_zone is the machine's zone, and get_info gives the span and the total offset
            // in force at that second.
            const auto info = date::current_zone()->get_info(date::sys_seconds(std::chrono::seconds(secs)));
            span = {info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(), info.offset.count(),
                    true};
        } catch (const std::exception&) {
            // No readable local zone: UTC is the machine's time.
            span = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0, true};
        }
    }
    // The result holds local wall time in a UTC-micros value: in a zone five hours ahead, 00:00
    // UTC becomes 05:00.
    return core::DateTime::from_utc_micros(micros + span.offset * 1'000'000);
}

// ---- TickData ------------------------------------------------------------------------

bool TickData::operator==(const TickData& o) const {
    // Floating fields compare exactly, so a NaN field never compares equal; timestamps must match
    // both in value and in whether they carry an offset.
    return symbol == o.symbol && price == o.price && change == o.change && change_percent == o.change_percent &&
           volume == o.volume && trades == o.trades && high == o.high && low == o.low && bid == o.bid &&
           ask == o.ask && bid_volume == o.bid_volume && ask_volume == o.ask_volume && timestamp == o.timestamp &&
           timestamp.is_aware() == o.timestamp.is_aware() && market_state == o.market_state;
}

// Reads the compact form, a tick object under "tick" with single- or few-letter keys; unlike
// stream entries, no price test is made and no bid or ask is filled in.
TickData TickData::from_websocket(const Json& data) {
    if (!data.is_object())
        throw core::TypeError(std::string("from_websocket expects a JSON object, got ") + data.type_name());
    static const Json kEmpty = Json::object();
    const Json* tick = &kEmpty;
    // A missing "tick" reads as an empty object, so every field takes its default, while a present
    // non-object raises.
    if (auto it = data.find("tick"); it != data.end()) tick = &*it;
    if (!tick->is_object())
        throw core::TypeError(std::string("\"tick\" must be a JSON object, got ") + tick->type_name());
    auto get = [&](const char* key) -> const Json* {
        auto it = tick->find(key);
        return it == tick->end() ? nullptr : &*it;
    };
    // An absent key gives 0, but a present one must convert, null included, which json_float
    // rejects.
    auto f = [&](const char* key) { const Json* v = get(key); return v ? json_float(*v) : 0.0; };
    auto i = [&](const char* key) { const Json* v = get(key); return v ? json_int(*v) : std::int64_t{0}; };

    TickData t;
    if (const Json* s = get("s")) t.symbol = json_text(*s);
    t.price = f("c");
    t.change = f("ch");
    // pch is a fraction and is scaled to percent: 0.0125 gives 1.25.
    t.change_percent = f("pch") * 100.0;
    t.volume = i("v");
    t.trades = i("tr");
    t.high = f("h");
    t.low = f("l");
    t.bid = f("bp");
    t.ask = f("ap");
    t.bid_volume = i("bv");
    t.ask_volume = i("av");
    if (const Json* ts = get("t")) {
        if (!ts->is_number())
            throw core::ValueError(std::string("\"t\" must be a number of milliseconds, got ") + ts->type_name());
        // Milliseconds since the epoch become local wall time; a numeric text is refused here by
        // the number check.
        t.timestamp = local_from_millis(ts->get<double>());
    } else {
        // Without "t" the tick is stamped with the current local time.
        t.timestamp = local_now();
    }
    if (const Json* st = get("st")) t.market_state = json_text(*st);
    return t;
}

// ---- The client ------------------------------------------------------------------------

// A reusable parser and the padded copy of the frame it reads.
struct PSXTickwire::Parser {
    dom::parser parser;
    // A copy of the frame, kept across frames so its capacity for simdjson's padding is reused.
    std::string scratch;
};

PSXTickwire::PSXTickwire(TickwireOptions options)
    : token_(std::move(options.token)),
      market_type_(std::move(options.market_type)),
      auto_reconnect_(options.auto_reconnect),
      heartbeat_interval_(options.heartbeat_interval),
      tick_callbacks_(std::make_shared<const std::vector<TickCallback>>()),
      connection_callbacks_(std::make_shared<const std::vector<ConnectionCallback>>()),
      parser_(std::make_unique<Parser>()) {
    // An empty ws_url counts as not given; the default is the backend's WebSocket base plus
    // "/ws/market".
    if (options.ws_url && !options.ws_url->empty()) {
        ws_url_ = std::move(*options.ws_url);
    } else {
        ws_url_ = config::settings().resolve_backend_ws_base(true) + "/ws/market";
    }
    // The credentials come from the full URL including the token, so that token is masked in every
    // log excerpt made through credentials_.
    credentials_ = net::Credentials(connect_url(), {});
    logger().info("PSXTickwire initialized: {}", net::redact_url(ws_url_));
}

PSXTickwire::~PSXTickwire() {
    // Cancels the receive task and aborts the socket without waiting, since a destructor cannot
    // suspend.
    aio::Task task = receive_task();
    if (task.valid()) task.cancel();
    if (ws_) ws_->abort();
}

// Returns a copy of the handle under task_mutex_, since receive_loop may replace it from its own
// task.
aio::Task PSXTickwire::receive_task() const {
    std::scoped_lock lock(task_mutex_);
    return receive_task_;
}

std::string PSXTickwire::connect_url() const {
    std::string url = ws_url_;
    const std::string raw = token_.value_or("");
    const std::string_view token = core::text::strip(raw);
    if (!token.empty()) {
        url += url.find('?') != std::string::npos ? "&" : "?";
        url += "token=" + net::encode_query_value(token);
    }
    return url;
}

void PSXTickwire::notify_connection(bool connected) {
    // The list is taken under the lock and called outside it, so a callback may register another
    // one without deadlock; the new one is reached only from the next notification.
    std::shared_ptr<const std::vector<ConnectionCallback>> callbacks;
    {
        std::scoped_lock lock(callbacks_mutex_);
        callbacks = connection_callbacks_;
    }
    for (const auto& cb : *callbacks) {
        // A callback that throws a std::exception is logged and the others still run.
        try {
            cb(connected);
        } catch (const std::exception& e) {
            logger().error("Connection callback error: {}", core::text::error_text(e));
        }
    }
}

aio::Awaitable<bool> PSXTickwire::connect() {
    logger().info("Connecting to {}...", net::redact_url(ws_url_));
    // A client already connected closes that connection first, so it never
    // holds two.
    if (ws_ && ws_->is_open()) {
        // The copy keeps the old client alive across the await even if ws_ changes meanwhile.
        auto previous = ws_;
        co_await previous->close();
    }
    bool ok = false;
    std::string failure;
    try {
        // The same transport rule as every backend call: TLS, or a loopback
        // host, or an explicit opt-in.
        std::string http_form = ws_url_;
        if (http_form.starts_with("wss://")) {
            http_form.replace(0, 3, "https");
        } else if (http_form.starts_with("ws://")) {
            http_form.replace(0, 2, "http");
        }
        // Anything this rule throws fails the connect through the catch below.
        config::require_safe_backend_url(http_form);
        auto ex = co_await boost::asio::this_coro::executor;
        // The server's own pings keep the stream alive; no idle time-out
        // here, since quiet markets are normal.
        net::WebSocketOptions options;
        options.keep_alive_pings = false;
        auto client = std::make_shared<net::WebSocketClient>(ex, options);
        // The URL with the token goes only to the connect call; log lines use ws_url_, redacted.
        std::string url = connect_url();
        co_await client->connect(url);
        // ws_ is replaced only after a successful connect, so a failed attempt leaves it as it
        // was.
        ws_ = std::move(client);
        ok = true;
    } catch (const std::exception& e) {
        // Cancellation is rethrown so a cancelled task ends; every other failure becomes a false
        // result.
        if (aio::is_cancellation(e)) throw;
        failure = core::text::error_text(e);
    }
    if (!ok) {
        logger().error("WebSocket connection failed: {}", failure);
        connected_ = false;
        co_return false;
    }
    connected_ = true;
    // A successful connect resets the back-off to its start of one second.
    reconnect_delay = 1.0;
    logger().info("✅ WebSocket connected");
    // Listeners hear true only after ws_ and connected_ are set.
    notify_connection(true);
    co_return true;
}

aio::Awaitable<void> PSXTickwire::disconnect() {
    if (ws_) {
        // Closed connections are released here, on the loop they belong to.
        auto ws = std::move(ws_);
        co_await ws->close();
    }
    // Listeners are told false even when there was no connection to close.
    connected_ = false;
    notify_connection(false);
    logger().info("WebSocket disconnected");
}

void PSXTickwire::drop_connection_now() {
    // abort does not wait for a close handshake, so this runs where no await is possible.
    if (ws_) ws_->abort();
    ws_.reset();
    connected_ = false;
    notify_connection(false);
    logger().info("WebSocket disconnected");
}

aio::Awaitable<void> PSXTickwire::receive_loop() {
    // The connection this task reads: a later connect() replaces ws_, and
    // then this task ends without touching the new one.
    const std::shared_ptr<net::WebSocketClient> ws = ws_;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(aio::from_seconds(kReceiveTimeoutSeconds));
    std::exception_ptr cancelled;
    try {
        // The loop ends when stop() clears running_, when ws_ is replaced or cleared, or on a
        // close or an error below.
        while (running_ && ws && ws == ws_) {
            std::optional<std::string> message;
            bool closed = false;
            try {
                message = co_await ws->receive(limit);
            } catch (const net::WebSocketClosedError&) {
                // A close raised by receive is the normal end of a stream, not an error.
                closed = true;
            }
            if (closed) {
                logger().warn("WebSocket connection closed");
                break;
            }
            // No frame within the limit is only logged; the loop keeps waiting on the same
            // connection.
            if (!message) {
                logger().warn("WebSocket receive timeout (60s)");
                continue;
            }
            // Frames are handled one at a time on this task, so the next receive waits until any
            // pong has been sent.
            co_await handle_message(std::move(*message));
        }
    } catch (const std::exception& e) {
        if (aio::is_cancellation(e)) {
            // The cancellation is kept and rethrown after the cleanup below, outside the handler.
            cancelled = std::current_exception();
        } else {
            logger().error("Error in receive loop: {}", core::text::error_text(e));
        }
    }
    if (cancelled) {
        // Closing steps that cannot wait: a cancelled task drops the
        // connection at once and ends.
        if (ws == ws_) drop_connection_now();
        std::rethrow_exception(cancelled);
    }
    // A newer connection belongs to another loop, and this one leaves it alone.
    if (ws != ws_) co_return;
    if (!running_) {
        // stop() is under way and has cancelled this task: close without
        // waiting, as a cancelled task cannot wait any more.
        drop_connection_now();
        co_return;
    }
    // A remote close or a read error ends here: the connection is closed and listeners are told
    // before any retry.
    co_await disconnect();
    // Retry with capped exponential back-off until connected or stopped.
    while (auto_reconnect_ && running_) {
        logger().info("Attempting reconnection in {}s...", core::text::float_repr(reconnect_delay));
        const auto pause = aio::from_seconds(reconnect_delay);
        co_await aio::sleep_for(pause);
        // The delay doubles after each wait, up to max_reconnect_delay: starting from 1 s the
        // waits are 1, 2, 4, 8 s and so on until the cap.
        reconnect_delay = std::min(reconnect_delay * 2.0, max_reconnect_delay);
        // stop() may have run during the sleep.
        if (!running_) break;
        const bool ok = co_await connect();
        if (ok) {
            auto ex = co_await boost::asio::this_coro::executor;
            // The new connection gets a reader task of its own, and this one returns right after.
            aio::Awaitable<void> body = receive_loop();
            aio::Task next = aio::spawn(ex, std::move(body), "tickwire-receive");
            std::scoped_lock lock(task_mutex_);
            // The handle is replaced so stop() and the destructor cancel the new task, not this
            // finished one.
            receive_task_ = next;
            break;
        }
    }
}

aio::Awaitable<bool> PSXTickwire::start(std::vector<std::string> symbols) {
    // A second start while running is refused and reports false.
    if (running_) {
        logger().warn("WebSocket client already running");
        co_return false;
    }
    running_ = true;
    // An empty list keeps the previous subscriptions; a non-empty one replaces them, upper-cased
    // and without duplicates.
    if (!symbols.empty()) {
        std::set<std::string> next;
        for (const auto& s : symbols) next.insert(core::text::upper(s));
        std::scoped_lock lock(subscription_mutex_);
        subscribed_ = std::move(next);
    }
    const bool ok = co_await connect();
    if (!ok) {
        // A failed first connect does not reconnect: running_ is cleared and start reports false.
        running_ = false;
        co_return false;
    }
    auto ex = co_await boost::asio::this_coro::executor;
    aio::Awaitable<void> body = receive_loop();
    aio::Task task = aio::spawn(ex, std::move(body), "tickwire-receive");
    {
        std::scoped_lock lock(task_mutex_);
        receive_task_ = task;
    }
    logger().info("WebSocket client started");
    co_return true;
}

aio::Awaitable<void> PSXTickwire::stop() {
    if (!running_) co_return;
    // running_ is cleared before the cancel, so the loop sees it and drops the connection instead
    // of reconnecting.
    running_ = false;
    aio::Task task = receive_task();
    if (task.valid()) {
        task.cancel();
        co_await task.join();
        // A failure of the task other than its own cancellation propagates out of stop.
        std::exception_ptr error = task.error();
        if (error && !aio::is_cancellation(error)) std::rethrow_exception(error);
    }
    co_await disconnect();
    logger().info("WebSocket client stopped");
}

// ---- Messages ----------------------------------------------------------------------------

aio::Awaitable<void> PSXTickwire::send_pong(std::int64_t timestamp) {
    // Without a connection the pong is dropped silently.
    if (!ws_) co_return;
    // The copy keeps the client alive across the send.
    auto ws = ws_;
    // The pong echoes the ping's time stamp; for 12345 the frame is {"type": "pong", "timestamp":
    // 12345}.
    std::string frame = fmt::format(R"({{"type": "pong", "timestamp": {}}})", timestamp);
    co_await ws->send_text(std::move(frame));
}

aio::Awaitable<void> PSXTickwire::handle_message(std::string message) {
    // Parsing and delivery run without suspending; only the pong needs an await.
    const std::optional<std::int64_t> ping = process_message(message);
    if (!ping) co_return;
    std::string failure;
    try {
        co_await send_pong(*ping);
    } catch (const std::exception& e) {
        // A failed send is logged and does not end the receive loop, while cancellation still
        // propagates.
        if (aio::is_cancellation(e)) throw;
        failure = core::text::error_text(e);
    }
    if (!failure.empty()) logger().error("Error handling message: {}", failure);
}

void PSXTickwire::publish(TickPtr tick) {
    std::scoped_lock lock(cache_mutex_);
    // cache_index_ maps a symbol to its slot in cache_, so a symbol keeps its first position and
    // later ticks overwrite that slot.
    auto it = cache_index_.find(tick->symbol);
    if (it != cache_index_.end()) {
        cache_[it->second].second = std::move(tick);
    } else {
        cache_index_.emplace(tick->symbol, cache_.size());
        // Inside the pair, first is built from tick->symbol before second takes the pointer, so
        // the name is read before the move.
        cache_.emplace_back(tick->symbol, std::move(tick));
    }
}

std::string PSXTickwire::shown(std::string_view text) const {
    // Masking runs on the whole text before the excerpt is cut.
    return core::text::excerpt(credentials_.mask(std::string(text)));
}

std::optional<std::int64_t> PSXTickwire::process_message(std::string_view message) {
    Parser& p = *parser_;
    // simdjson needs SIMDJSON_PADDING bytes of capacity past the end of the input, and scratch
    // keeps that capacity from frame to frame.
    p.scratch.assign(message);
    p.scratch.reserve(message.size() + simdjson::SIMDJSON_PADDING);
    std::shared_ptr<const std::vector<TickCallback>> callbacks;
    {
        std::scoped_lock lock(callbacks_mutex_);
        // Callbacks are taken once per frame, so a registration made during delivery applies from
        // the next frame.
        callbacks = tick_callbacks_;
    }
    auto deliver = [&](const TickPtr& tick) {
        for (const auto& cb : *callbacks) {
            try {
                // Each callback gets the tick by reference, and the TickPtr keeps it alive for the
                // call.
                cb(*tick);
            } catch (const std::exception& e) {
                logger().error("Tick callback error: {}", core::text::error_text(e));
            }
        }
    };

    dom::element doc;
    simdjson::error_code parsed = p.parser.parse(p.scratch).get(doc);
    std::optional<RequotedNumbers> requoted;
    // Only a number error leads to the requote pass; any other parse error is final.
    if (parsed == simdjson::NUMBER_ERROR) {
        // The original message, not the scratch copy, is scanned, and the same parser serves as
        // the probe.
        requoted = requote_out_of_range_numbers(message, p.parser);
        if (requoted) {
            p.scratch = std::move(requoted->text);
            p.scratch.reserve(p.scratch.size() + simdjson::SIMDJSON_PADDING);
            // The rewritten frame is parsed again, and a second failure is logged as invalid JSON
            // below.
            parsed = p.parser.parse(p.scratch).get(doc);
        }
    }
    if (parsed != simdjson::SUCCESS) {
        // At most the first 100 characters of the masked frame are logged.
        logger().error("Invalid JSON message: {}",
                       core::text::head_excerpt(credentials_.mask(std::string(message)), 100));
        return std::nullopt;
    }
    if (requoted) {
        if (requoted->count == 1) {
            logger().warn("Number out of range in message: {}", shown(requoted->first));
        } else {
            logger().warn("Number out of range in message: {} (and {} more)", shown(requoted->first),
                          requoted->count - 1);
        }
    }

    try {
        // Anything a handler below throws as a std::exception is caught at the end and logged,
        // ending only this frame.
        if (!doc.is_object())
            throw core::TypeError(std::string("expected a JSON object, got ") + kind_name(doc.type()));
        const dom::object msg = doc;
        const std::optional<dom::element> type_el = member(msg, "type");
        std::string_view type;
        // A missing or non-text type leaves type empty, which matches no case and reaches the
        // unknown-type log.
        if (type_el && type_el->is_string()) type = std::string_view(*type_el);

        if (type == "ping") {
            const std::optional<dom::element> ts = member(msg, "timestamp");
            // A ping without a usable time stamp is still answered, with the
            // current time, so the server keeps the stream.
            if (ts && (ts->is_int64() || ts->is_uint64() || ts->is_double())) return to_int(*ts, credentials_);
            // The current time in milliseconds since the epoch.
            return core::now_utc().utc_micros() / 1000;
        }

        if (type == "market_ticks") {
            const std::optional<dom::element> ticks_el = member(msg, "ticks");
            // An absent, empty or non-object "ticks" ends the frame without ticks.
            if (!ticks_el || !given(&*ticks_el) || !ticks_el->is_object()) return std::nullopt;
            // The frame is handled at one instant: one clock read for all of
            // its ticks.
            const core::DateTime handled_at = local_now();
            for (auto [key, value] : dom::object(*ticks_el)) {
                // Non-object entries are skipped, and the other entries are still handled.
                if (!value.is_object()) continue;
                // Value-initialised, so every key the entry lacks stays Absent.
                TickSlots slot{};
                for (auto [k, v] : dom::object(value)) {
                    const int idx = tick_key(k);
                    // A key repeated within one entry keeps its last value.
                    if (idx >= 0) slot[idx] = from_dom(v);
                }
                // The entry's key is the fallback symbol.
                TickPtr tick = build_tick(slot, key, handled_at, credentials_);
                if (!tick) continue;
                // Each tick is cached before the callbacks run, so a callback calling get_tick
                // sees it.
                publish(tick);
                deliver(tick);
            }
            return std::nullopt;
        }

        // hb frames share the market_prices layout: a map of symbol to price, with optional bid
        // and ask maps.
        if (type == "market_prices" || type == "hb") {
            const std::optional<dom::element> prices_el = member(msg, "prices");
            if (!prices_el || !given(&*prices_el) || !prices_el->is_object()) return std::nullopt;
            const core::DateTime handled_at = local_now();
            const std::optional<dom::element> bid_el = member(msg, "bid");
            const std::optional<dom::element> ask_el = member(msg, "ask");
            const std::optional<dom::object> bids =
                bid_el && bid_el->is_object() ? std::optional<dom::object>(dom::object(*bid_el)) : std::nullopt;
            const std::optional<dom::object> asks =
                ask_el && ask_el->is_object() ? std::optional<dom::object>(dom::object(*ask_el)) : std::nullopt;
            // A side is looked up under the key as sent, then under its upper-case form. A side
            // value that does not convert throws and ends the rest of the frame.
            auto side = [this](const std::optional<dom::object>& map, std::string_view raw, const std::string& sym) {
                if (!map) return 0.0;
                std::optional<dom::element> a = member(*map, raw);
                std::optional<dom::element> b = member(*map, sym);
                const dom::element* pick = first_given(a ? &*a : nullptr, b ? &*b : nullptr);
                return pick ? to_float(*pick, credentials_) : 0.0;
            };
            for (auto [key, value] : dom::object(*prices_el)) {
                std::string symbol = core::text::upper(key);
                // Only an empty key upper-cases to empty, and it is skipped.
                if (symbol.empty()) continue;
                double price = 0.0;
                try {
                    // A price may be a number or a numeric text; one that does not convert skips
                    // only this symbol.
                    price = to_float(value, credentials_);
                } catch (const core::Error&) {
                    continue;
                }
                if (!(price > 0.0)) continue;
                auto tick = std::make_shared<TickData>();
                // Both sides are read before symbol is moved into the tick.
                tick->bid = side(bids, key, symbol);
                tick->ask = side(asks, key, symbol);
                if (tick->bid <= 0.0 || tick->ask <= 0.0) std::tie(tick->bid, tick->ask) = synthetic_bid_ask_from_last(price);
                tick->symbol = std::move(symbol);
                tick->price = price;
                // A price frame carries no range, so high and low are the price; change, volume
                // and trades are not set here.
                tick->high = price;
                tick->low = price;
                tick->timestamp = handled_at;
                TickPtr shared = std::move(tick);
                publish(shared);
                deliver(shared);
            }
            return std::nullopt;
        }

        // A bar sits under "kline" or, when that member is missing, is the message itself.
        if (type == "kline") {
            const std::optional<dom::element> kline_el = member(msg, "kline");
            const dom::element bar_el = kline_el ? *kline_el : doc;
            if (!bar_el.is_object())
                throw core::TypeError(std::string("\"kline\" must be a JSON object, got ") + kind_name(bar_el.type()));
            const dom::object bar = bar_el;
            const std::optional<dom::element> msg_sym = member(msg, "symbol");
            const std::optional<dom::element> bar_sym = member(bar, "symbol");
            // The message's symbol wins over the bar's, and with neither given the frame is
            // dropped without a log.
            const dom::element* sym_el = first_given(msg_sym ? &*msg_sym : nullptr, bar_sym ? &*bar_sym : nullptr);
            if (!sym_el) return std::nullopt;
            if (!sym_el->is_string())
                throw core::TypeError(std::string("a kline's symbol must be text, got ") + kind_name(sym_el->type()));
            auto read = [&](std::string_view k) { return member(bar, k); };
            const auto close = read("close");
            const auto volume = read("volume");
            const auto high = read("high");
            const auto low = read("low");
            const auto ts = read("timestamp");
            auto tick = std::make_shared<TickData>();
            tick->symbol = core::text::upper(std::string_view(*sym_el));
            // Unlike stream entries, a member that fails to convert throws here, and the whole
            // frame is logged as an error.
            tick->price = close ? to_float(*close, credentials_) : 0.0;
            tick->volume = volume ? to_int(*volume, credentials_) : 0;
            tick->high = high ? to_float(*high, credentials_) : 0.0;
            tick->low = low ? to_float(*low, credentials_) : 0.0;
            if (ts) {
                // Only numbers pass: a numeric text time stamp is a TypeError here, though
                // to_float would read it.
                if (!(ts->is_int64() || ts->is_uint64() || ts->is_double()))
                    throw core::TypeError(std::string("a kline's timestamp must be a number, got ") +
                                          kind_name(ts->type()));
                // 1500.0 ms becomes 1.5 s after the epoch, as local wall time.
                tick->timestamp = local_from_millis(to_float(*ts, credentials_));
            } else {
                tick->timestamp = local_now();
            }
            // A bar without a close above 0 carries no price: the symbol's
            // previous tick stays, rather than a position being marked at 0.
            if (!(tick->price > 0.0)) {
                // Named upper-cased as the cache holds it, the token masked
                // as the frame sent it (upper-cased, it would pass the mask).
                logger().debug("Kline for {} has no close above 0; kept the previous tick",
                               core::text::excerpt(core::text::upper(credentials_.mask(std::string(*sym_el)))));
                return std::nullopt;
            }
            TickPtr shared;
            {
                // change and change_percent carry over from the cached tick, since a bar holds
                // neither. Reading the old values and storing the new tick happen under one lock,
                // so no other tick for the symbol can come in between.
                std::scoped_lock lock(cache_mutex_);
                if (auto it = cache_index_.find(tick->symbol); it != cache_index_.end()) {
                    tick->change = cache_[it->second].second->change;
                    tick->change_percent = cache_[it->second].second->change_percent;
                    shared = std::move(tick);
                    cache_[it->second].second = shared;
                } else {
                    shared = std::move(tick);
                    cache_index_.emplace(shared->symbol, cache_.size());
                    cache_.emplace_back(shared->symbol, shared);
                }
            }
            // Delivery happens outside the cache lock.
            deliver(shared);
            return std::nullopt;
        }

        if (type == "subscribeResponse") {
            const auto request_id = member(msg, "requestId");
            const auto status = member(msg, "status");
            const auto key = member(msg, "subscriptionKey");
            // Only status "success" records a key; any other or missing status is logged as a
            // failure with the request id.
            if (status && status->is_string() && std::string_view(*status) == "success") {
                std::optional<std::string> stored;
                // A null or missing key is recorded as no value, so subscription_keys_ gains one
                // entry per success, in arrival order.
                if (key && !key->is_null()) stored = text_form(&*key);
                {
                    std::scoped_lock lock(subscription_mutex_);
                    subscription_keys_.push_back(stored);
                }
                logger().info("✅ Subscribed: {}", shown(text_form(key ? &*key : nullptr)));
            } else {
                logger().error("❌ Subscription failed: {}",
                               shown(text_form(request_id ? &*request_id : nullptr)));
            }
            return std::nullopt;
        }

        if (type == "error") {
            const auto text = member(msg, "message");
            // The server's message text is masked and cut before it is logged.
            logger().error("WebSocket error message: {}", shown(text_form(text ? &*text : nullptr)));
            return std::nullopt;
        }

        // Unknown types are logged at debug level and otherwise ignored.
        logger().debug("Unknown message type: {}", shown(text_form(type_el ? &*type_el : nullptr)));
    } catch (const std::exception& e) {
        // Ticks already delivered from this frame stay delivered when a later part of it fails.
        logger().error("Error handling message: {}", core::text::error_text(e));
    }
    return std::nullopt;
}

// ---- Symbols, cache and callbacks -------------------------------------------------------

void PSXTickwire::add_symbol(std::string_view symbol) {
    {
        std::scoped_lock lock(subscription_mutex_);
        // Only the local set changes; no frame is sent to the server here.
        subscribed_.insert(core::text::upper(symbol));
    }
    // The log shows the symbol as given, not upper-cased.
    logger().debug("Added symbol: {}", core::text::excerpt(symbol));
}

void PSXTickwire::remove_symbol(std::string_view symbol) {
    const std::string key = core::text::upper(symbol);
    {
        std::scoped_lock lock(subscription_mutex_);
        subscribed_.erase(key);
    }
    {
        std::scoped_lock lock(cache_mutex_);
        if (auto it = cache_index_.find(key); it != cache_index_.end()) {
            const std::size_t at = it->second;
            // Erasing shifts every later slot down by one, so each index above the erased one is
            // decremented to keep cache_index_ in step. Removing slot 1 of [A, B, C] moves C from
            // slot 2 to slot 1.
            cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(at));
            cache_index_.erase(it);
            for (auto& [sym, index] : cache_index_)
                if (index > at) --index;
        }
    }
    logger().debug("Removed symbol: {}", core::text::excerpt(symbol));
}

std::set<std::string> PSXTickwire::subscribed_symbols() const {
    std::scoped_lock lock(subscription_mutex_);
    // Returns a copy, so callers hold no reference into state guarded by the mutex.
    return subscribed_;
}

std::vector<std::optional<std::string>> PSXTickwire::subscription_keys() const {
    std::scoped_lock lock(subscription_mutex_);
    return subscription_keys_;
}

TickPtr PSXTickwire::get_tick(std::string_view symbol) {
    const std::string key = core::text::upper(symbol);
    {
        std::scoped_lock lock(cache_mutex_);
        // A cached tick, from the stream or an earlier fallback, is returned at once, however old
        // it is.
        if (auto it = cache_index_.find(key); it != cache_index_.end()) return cache_[it->second].second;
    }
    try {
        std::shared_ptr<TallyportService> service;
        {
            std::scoped_lock lock(rest_mutex_);
            // The REST client is made on the first miss and shared by later calls.
            if (!rest_service_) rest_service_ = std::make_shared<TallyportService>();
            service = rest_service_;
        }
        // A status other than 200 or a bad payload throws, and the catch below turns that into a
        // null result.
        const Json quote = service->get_price(key);
        if (quote.is_null()) throw core::ValueError("the service has no quote for " + key);
        if (!quote.is_object()) throw core::TypeError("the service's answer is not a mapping");
        const Json* answer = &quote;
        auto value = [&](const char* k) -> const Json* {
            auto it = answer->find(k);
            // A null value counts as missing, so it takes the default rather than failing to
            // convert.
            return it == answer->end() || it->is_null() ? nullptr : &*it;
        };
        auto f = [&](const char* k) { const Json* v = value(k); return v ? json_float(*v) : 0.0; };
        auto tick = std::make_shared<TickData>();
        // get_price always sets "symbol" to the upper-cased key, so the cached name and the key
        // agree.
        tick->symbol = value("symbol") ? json_text(*value("symbol")) : key;
        tick->price = f("price");
        // A quote without a price above 0 is no price: nothing is cached, so
        // no position is ever marked at 0 from it.
        if (!(tick->price > 0.0)) throw core::ValueError("the service's answer has no price above 0");
        tick->change = f("change");
        tick->change_percent = f("change_percent");
        tick->volume = value("volume") ? json_int(*value("volume")) : 0;
        tick->high = f("high");
        tick->low = f("low");
        // A missing bid or ask stays 0; unlike stream ticks, no sides are filled in from the
        // price.
        tick->bid = f("bid");
        tick->ask = f("ask");
        if (const Json* st = value("market_state")) tick->market_state = json_text(*st);
        tick->timestamp = local_now();
        // last_updated replaces the current time only when it is text that parses as ISO;
        // otherwise the stamp stays the current time.
        if (const Json* when = value("last_updated"); when && when->is_string()) {
            if (auto parsed = core::DateTime::try_parse_iso(when->get_ref<const std::string&>())) {
                // A time with an offset is converted to local time before the
                // offset is dropped; one without is local time already.
                tick->timestamp = parsed->is_aware() ? local_wall_time(*parsed) : *parsed;
            }
        }
        TickPtr shared = std::move(tick);
        {
            std::scoped_lock lock(cache_mutex_);
            // The cache is checked again because the stream may have stored a tick for the key
            // while the request ran; the REST tick then overwrites it.
            if (auto it = cache_index_.find(key); it != cache_index_.end()) {
                cache_[it->second].second = shared;
            } else {
                cache_index_.emplace(key, cache_.size());
                cache_.emplace_back(key, shared);
            }
        }
        return shared;
    } catch (const std::exception& e) {
        // Any failure is logged and returns null, so the caller cannot tell a missing quote from
        // an outage.
        logger().error("Fallback get_tick failed for {}: {}", core::text::excerpt(symbol),
                        core::text::error_text(e));
        return nullptr;
    }
}

std::optional<double> PSXTickwire::get_price(std::string_view symbol) {
    TickPtr tick = get_tick(symbol);
    if (!tick) return std::nullopt;
    // A null tick, from a failed fallback, becomes no value.
    return tick->price;
}

PriceList PSXTickwire::get_cached_prices() const {
    std::scoped_lock lock(cache_mutex_);
    PriceList out;
    out.reserve(cache_.size());
    // Prices come in cache order: the order in which symbols were first cached, less removed ones.
    for (const auto& [sym, tick] : cache_) out.emplace_back(sym, tick->price);
    return out;
}

void PSXTickwire::register_tick_callback(TickCallback callback) {
    std::scoped_lock lock(callbacks_mutex_);
    // Copy-on-write: the list is copied with the new callback added and then swapped in, so a list
    // already taken by process_message is never changed while it is walked.
    auto next = std::make_shared<std::vector<TickCallback>>(*tick_callbacks_);
    next->push_back(std::move(callback));
    tick_callbacks_ = std::move(next);
}

void PSXTickwire::register_connection_callback(ConnectionCallback callback) {
    std::scoped_lock lock(callbacks_mutex_);
    // Same copy-on-write swap as for tick callbacks, so notify_connection walks an unchanging
    // list.
    auto next = std::make_shared<std::vector<ConnectionCallback>>(*connection_callbacks_);
    next->push_back(std::move(callback));
    connection_callbacks_ = std::move(next);
}

}  // namespace velmora::data
