/*
 * Tests the JSON layer. Writing to text is checked with its options: key sorting, indent, ASCII
 * escaping and the rule for NaN and infinities. Typed readers take values from keyword objects and
 * report Python-style error messages. Parsing is checked for bad text and numbers out of range,
 * with integers also limited to the int64 range. A nesting limit is shared by parser and writer.
 * Truthiness follows the empty-and-zero rule.
 */
#include "velmora/core/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"

using velmora::core::Json;
using velmora::core::JsonTextOptions;
using velmora::core::NonFinite;
namespace core = velmora::core;

TEST(JsonText, CompactAndIndentedForms) {
    Json v = {{"b", 1}, {"a", Json::array({1.0, 2.5, nullptr, true})}, {"c", Json::object()}};
    // The compact form keeps insertion order (b, a, c) and uses ", " and ": " separators. A double
    // keeps its ".0" (1.0), while the integer 1 does not.
    EXPECT_EQ(core::to_json_text(v), R"({"b": 1, "a": [1.0, 2.5, null, true], "c": {}})");
    EXPECT_EQ(core::to_json_text(v, {.sort_keys = true}), R"({"a": [1.0, 2.5, null, true], "b": 1, "c": {}})");
    // Each element goes on its own line, two spaces deeper per level, with no space left after
    // commas.
    EXPECT_EQ(core::to_json_text(Json{{"k", Json::array({1, 2})}}, {.indent = 2}),
              "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonText, EscapesAndAscii) {
    Json s = "q\"\\\n\x01 Rs \u20a8 \U0001F4C8";
    EXPECT_EQ(core::to_json_text(s), R"("q\"\\\n\u0001 Rs \u20a8 \ud83d\udcc8")");
    // With ensure_ascii off, UTF-8 passes through unchanged, but quotes, backslashes and control
    // characters are still escaped.
    EXPECT_EQ(core::to_json_text(s, {.ensure_ascii = false}), "\"q\\\"\\\\\\n\\u0001 Rs \u20a8 \U0001F4C8\"");
}

TEST(JsonText, NonFiniteRule) {
    Json v = Json::array({std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
    // The default writes the bare tokens NaN, Infinity and -Infinity.
    EXPECT_EQ(core::to_json_text(v), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(core::to_json_text(v, {.non_finite = NonFinite::Null}), "[null, null, null]");
    EXPECT_THROW(core::to_json_text(v, {.non_finite = NonFinite::Error}), core::ValueError);
}

TEST(JsonReaders, TypedReadsAndMessages) {
    core::Kwargs kw = {{"period", 14.9}, {"name", "x"}, {"flag", true}, {"none", nullptr}};
    // Truncation, not flooring: 14.9 gives 14 and -2.7 gives -2, where floor would give -3.
    EXPECT_EQ(core::kw_int(kw, "period", 0), 14);  // truncates toward zero
    EXPECT_EQ(core::kw_int(Json{{"p", -2.7}}, "p", 0), -2);
    EXPECT_EQ(core::kw_double(kw, "missing", 1.5), 1.5);
    EXPECT_EQ(core::kw_string(kw, "name", ""), "x");
    EXPECT_TRUE(core::kw_bool(kw, "flag", false));
    // A null value reads as absent for the optional reader.
    EXPECT_FALSE(core::kw_opt_double(kw, "none").has_value());
    try {
        core::kw_double(kw, "name", 0);
        FAIL();
    } catch (const core::TypeError& e) {
        // The message names the key, the kind wanted and the Python-style name of the kind found.
        EXPECT_STREQ(e.what(), "name must be a number, not str");
    }
    try {
        // "none" is in kw but not in the allowed list, so it is the name reported.
        core::reject_unknown(kw, {"period", "name", "flag"}, "SMAMomentum");
        FAIL();
    } catch (const core::TypeError& e) {
        EXPECT_STREQ(e.what(), "SMAMomentum() got an unexpected keyword argument 'none'");
    }
    // A null Json with no allowed names is accepted.
    EXPECT_NO_THROW(core::reject_unknown(Json(), {}, "f"));
}

TEST(JsonParse, BadTextIsValueError) {
    EXPECT_EQ(core::parse_json(R"({"a": [1, 2]})")["a"][1], 2);
    EXPECT_THROW(core::parse_json("{oops"), core::ValueError);
}

TEST(JsonParse, NumbersNoDoubleHoldsAreValueErrors) {
    // A number beyond double range is refused rather than read as infinity, while the largest
    // finite double still parses exactly.
    for (const char* text : {"1e400", "-1e400", "[0.5, 1e999]", R"({"price": 2E+308})"})
        EXPECT_THROW(core::parse_json(text), core::ValueError) << text;
    EXPECT_EQ(core::parse_json("1.7976931348623157e308").get<double>(), 1.7976931348623157e308);
}

TEST(JsonReaders, WholeNumbersOutsideInt64AreValueErrors) {
    struct Case {
        const char* text;
        bool fits;
        std::int64_t value;
    };
    // A float text is accepted when it is whole and inside int64, as with 9.2e18.
    // 9.223372036854775807e18 is refused because as a double it becomes 2^63, one past the
    // maximum.
    const Case cases[] = {
        {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
        {"4294967296", true, 4294967296},
        {"9.2e18", true, 9200000000000000000},
        {"9223372036854775808", false, 0},    // 2^63
        {"18446744073709551615", false, 0},   // 2^64 - 1
        {"18446744073709551616", false, 0},   // 2^64, read as a float
        {"1e19", false, 0},
        {"-1e19", false, 0},
        {"9.223372036854775807e18", false, 0},  // rounds to 2^63 as a double
    };
    for (const Case& c : cases) {
        const Json kw = {{"n", core::parse_json(c.text)}};
        if (c.fits) {
            EXPECT_EQ(core::kw_int(kw, "n", 0), c.value) << c.text;
            EXPECT_EQ(core::kw_opt_int(kw, "n"), c.value) << c.text;
        } else {
            EXPECT_THROW(core::kw_int(kw, "n", 0), core::ValueError) << c.text;
            // as_int applies the same range rule to a bare value outside any keyword object.
            EXPECT_THROW(core::as_int(kw["n"], "n"), core::ValueError) << c.text;
        }
    }
}

TEST(JsonDepth, ParserAndWriterRefuseNestingBeyondTheLimit) {
    // For example, nested(3) is "[[[]]]", three levels.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const Json deepest = core::parse_json(nested(core::kMaxJsonDepth));
    EXPECT_EQ(core::to_json_text(deepest), nested(core::kMaxJsonDepth));
    EXPECT_THROW(core::parse_json(nested(core::kMaxJsonDepth + 1)), core::ValueError);
    // Deep and never closed: whichever rule trips first, the result must be ValueError.
    EXPECT_THROW(core::parse_json(std::string(100'000, '{')), core::ValueError);
    // Objects count as levels too, and brackets inside strings do not.
    std::string objects;
    // Each prefix opens one object level, so this text is one level past the limit without using a
    // bracket.
    for (int i = 0; i < core::kMaxJsonDepth + 1; ++i) objects += R"({"k": )";
    objects += "1" + std::string(core::kMaxJsonDepth + 1, '}');
    EXPECT_THROW(core::parse_json(objects), core::ValueError);
    // Brackets inside strings, including after an escaped quote, are not levels, so this is just a
    // two-element array.
    EXPECT_EQ(core::parse_json(R"(["[[[[", "\"{{{"])").size(), 2u);

    // What the parser accepted can be written inside the records and
    // messages that carry it: here three levels of wrapping.
    const Json carried = {{"state", {{"positions", Json::array({deepest})}}}};
    // Three wrapping levels sit above a value already at the parser's limit, and writing must
    // still succeed.
    EXPECT_EQ(core::to_json_text(carried),
              R"({"state": {"positions": [)" + nested(core::kMaxJsonDepth) + "]}}");

    // A value built in code is bounded by the writer in the same way.
    Json deep = Json::array();
    // Each pass wraps the previous value in a new array by moving it, giving 100,000 levels
    // without any parsing.
    for (int i = 0; i < 100'000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    // Both the compact and the indented writer refuse this with ValueError.
    EXPECT_THROW(core::to_json_text(deep), core::ValueError);
    EXPECT_THROW(core::to_json_text(deep, {.indent = 2}), core::ValueError);
}

TEST(JsonTruthy, EmptyAndZeroValuesAreFalse) {
    const struct { Json value; bool truth; } cases[] = {
        {Json(), false},
        {Json(false), false},
        {Json(true), true},
        {Json(0), false},
        {Json(0U), false},
        {Json(0.0), false},
        {Json(-0.0), false},
        {Json(-3), true},
        {Json(std::uint64_t{1} << 63), true},
        {Json(0.5), true},
        {Json(std::nan("")), true},
        {Json(""), false},
        {Json(" "), true},
        {Json("0"), true},
        {Json::array(), false},
        {Json::array({0}), true},
        {Json::object(), false},
        {Json::object({{"a", nullptr}}), true},
    };
    // As in Python: null, false, every zero (including -0.0 and unsigned 0) and empty strings,
    // arrays and objects are false. NaN, "0", " " and 2^63 are true. The dump is printed for the
    // failing case.
    for (const auto& c : cases) EXPECT_EQ(core::truthy(c.value), c.truth) << c.value.dump();
}
