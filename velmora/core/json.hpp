#pragma once
// Dynamic records: JSON values, keyword-argument bags and their typed readers,
// and JSON text output in the byte forms that logs, files and peers expect.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::core {

/// A dynamic value whose object keys keep their insertion order.
using Json = nlohmann::ordered_json;

/// Further keyword arguments: an ordered JSON object, name to value.
using Kwargs = Json;

/// The kind word of a dynamic value, as used in type-error messages:
/// "None", "bool", "int", "float", "str", "list" or "dict".
std::string_view kind_name(const Json& value);

/// True for integers and floats (not for booleans).
bool is_number(const Json& value);

/// The truth of a dynamic value, as a test of "is there something here":
/// null, false, zero (0, 0.0, -0.0) and empty texts, lists and mappings are
/// false; everything else (NaN included) is true.
bool truthy(const Json& value);

/// Typed readers. `what` names the value (a parameter or key) in the
/// TypeError raised for a value of the wrong kind:
///   "<what> must be <expected>, not <kind>".
/// Booleans count as numbers (0 or 1) for the numeric readers, as whole-number
/// parameters accept any number and truncate it toward zero. A number outside
/// the range of int64 (18446744073709551615, 2^63, 1e19) is a ValueError for
/// as_int, never a wrapped value.
double as_double(const Json& value, std::string_view what);
std::int64_t as_int(const Json& value, std::string_view what);
bool as_bool(const Json& value, std::string_view what);
const std::string& as_string(const Json& value, std::string_view what);

/// Throws TypeError "<callee>() got an unexpected keyword argument '<name>'"
/// for the first key of `kwargs` that is not in `known`. A null `kwargs` is an
/// empty bag; any other non-object is a TypeError.
void reject_unknown(const Kwargs& kwargs, std::initializer_list<std::string_view> known,
                    std::string_view callee);

/// Keyword readers: the value under `name` read with the typed readers above,
/// or the fallback when the key is absent. A present null reads as "no value"
/// for the optional forms and is a TypeError for the plain ones.
double kw_double(const Kwargs& kwargs, std::string_view name, double fallback);
std::int64_t kw_int(const Kwargs& kwargs, std::string_view name, std::int64_t fallback);
bool kw_bool(const Kwargs& kwargs, std::string_view name, bool fallback);
std::string kw_string(const Kwargs& kwargs, std::string_view name, std::string fallback);
std::optional<double> kw_opt_double(const Kwargs& kwargs, std::string_view name);
std::optional<std::int64_t> kw_opt_int(const Kwargs& kwargs, std::string_view name);
std::optional<std::string> kw_opt_string(const Kwargs& kwargs, std::string_view name);

/// How JSON text output writes NaN and the infinities, which JSON itself cannot
/// express.
enum class NonFinite {
    Literal,  ///< the tokens NaN, Infinity and -Infinity (readable by lenient parsers)
    Null,     ///< null
    Error,    ///< ValueError "Out of range float values are not JSON compliant"
};

struct JsonTextOptions {
    /// Spaces per nesting level; negative writes everything on one line.
    int indent = -1;
    /// Escape every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF).
    bool ensure_ascii = true;
    /// Sort object keys by their UTF-8 bytes instead of keeping insertion order.
    bool sort_keys = false;
    NonFinite non_finite = NonFinite::Literal;
};

/// Deepest nesting of arrays and objects that parse_json accepts. Deeper text
/// is refused before it is parsed, so hostile input cannot exhaust the stack
/// of a recursive reader or writer.
inline constexpr int kMaxJsonDepth = 512;

/// Deepest nesting that to_json_text writes: room beyond the parser's limit,
/// so that any value that was parsed can still be written inside the records,
/// answers and messages that carry it (each adds a level or a few), while a
/// value built in code stays bounded.
inline constexpr int kMaxJsonWriteDepth = 2 * kMaxJsonDepth;

/// JSON text of a value. One line uses the separators ", " and ": "; with an
/// indent, items end their lines with "," and keys are followed by ": ".
/// Floats are written as their shortest round-trip text ("1.0", "0.1",
/// "1e-07", "1e+16"); integers as integers. ValueError for a value nested
/// deeper than kMaxJsonWriteDepth.
std::string to_json_text(const Json& value, const JsonTextOptions& options = {});

/// Parses JSON text; ValueError with the parser's explanation on bad input,
/// for a number too large for a double (1e400), and for arrays and objects
/// nested deeper than kMaxJsonDepth.
Json parse_json(std::string_view text);

}  // namespace velmora::core
