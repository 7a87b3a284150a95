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
    EXPECT_EQ(core::to_json_text(v), R"({"b": 1, "a": [1.0, 2.5, null, true], "c": {}})");
    EXPECT_EQ(core::to_json_text(v, {.sort_keys = true}), R"({"a": [1.0, 2.5, null, true], "b": 1, "c": {}})");
    EXPECT_EQ(core::to_json_text(Json{{"k", Json::array({1, 2})}}, {.indent = 2}),
              "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonText, EscapesAndAscii) {
    Json s = "q\"\\\n\x01 Rs \u20a8 \U0001F4C8";
    EXPECT_EQ(core::to_json_text(s), R"("q\"\\\n\u0001 Rs \u20a8 \ud83d\udcc8")");
    EXPECT_EQ(core::to_json_text(s, {.ensure_ascii = false}), "\"q\\\"\\\\\\n\\u0001 Rs \u20a8 \U0001F4C8\"");
}

TEST(JsonText, NonFiniteRule) {
    Json v = Json::array({std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
    EXPECT_EQ(core::to_json_text(v), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(core::to_json_text(v, {.non_finite = NonFinite::Null}), "[null, null, null]");
    EXPECT_THROW(core::to_json_text(v, {.non_finite = NonFinite::Error}), core::ValueError);
}

TEST(JsonReaders, TypedReadsAndMessages) {
    core::Kwargs kw = {{"period", 14.9}, {"name", "x"}, {"flag", true}, {"none", nullptr}};
    EXPECT_EQ(core::kw_int(kw, "period", 0), 14);  // truncates toward zero
    EXPECT_EQ(core::kw_int(Json{{"p", -2.7}}, "p", 0), -2);
    EXPECT_EQ(core::kw_double(kw, "missing", 1.5), 1.5);
    EXPECT_EQ(core::kw_string(kw, "name", ""), "x");
    EXPECT_TRUE(core::kw_bool(kw, "flag", false));
    EXPECT_FALSE(core::kw_opt_double(kw, "none").has_value());
    try {
        core::kw_double(kw, "name", 0);
        FAIL();
    } catch (const core::TypeError& e) {
        EXPECT_STREQ(e.what(), "name must be a number, not str");
    }
    try {
        core::reject_unknown(kw, {"period", "name", "flag"}, "SMAMomentum");
        FAIL();
    } catch (const core::TypeError& e) {
        EXPECT_STREQ(e.what(), "SMAMomentum() got an unexpected keyword argument 'none'");
    }
    EXPECT_NO_THROW(core::reject_unknown(Json(), {}, "f"));
}

TEST(JsonParse, BadTextIsValueError) {
    EXPECT_EQ(core::parse_json(R"({"a": [1, 2]})")["a"][1], 2);
    EXPECT_THROW(core::parse_json("{oops"), core::ValueError);
}
