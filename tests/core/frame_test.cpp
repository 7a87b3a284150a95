/*
 * Tests for the Frame table of named, typed columns (string, float64, int64, datetime, bool). Each
 * test takes the three-row bars() fixture through one group of operations. They check where set
 * puts a column, which error kind each misuse raises, and that copies and taken series keep their
 * own values. They also cover text and JSON conversions, and how row labels from set_index follow
 * rows through take, filter and slice and come back as a column on reset_index.
 */
#include "velmora/core/frame.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"

namespace core = velmora::core;
using core::ColumnData;
using core::Frame;
using core::Json;

namespace {
// Row 1 has a NaN close, so the conversions below each have a missing float to show.
Frame bars() {
    return Frame({{"ts", core::StringColumn{"a", "b", "c"}},
                  {"close", core::Float64Column{10.0, NAN, 12.0}},
                  {"volume", core::Int64Column{5, 6, 7}}});
}
}  // namespace

// Setting an existing name keeps its position; a new name goes last.
TEST(Frame, SetReplacesInPlaceOrAppendsAndChecksLength) {
    Frame f = bars();
    f.set("close", core::Float64Column{1, 2, 3});
    f.set("signal", core::Int64Column{0, 1, 0});
    EXPECT_EQ(f.columns(), (std::vector<std::string>{"ts", "close", "volume", "signal"}));
    // One value against three rows: a length other than the frame's row count is a ValueError.
    EXPECT_THROW(f.set("bad", core::Float64Column{1}), core::ValueError);
    EXPECT_THROW(f.column("nope"), core::KeyError);
    // Asking for float64 from an int64 column is a TypeError, not a conversion.
    EXPECT_THROW(f.f64("volume"), core::TypeError);
    f.drop("ts");
    EXPECT_EQ(f.columns().front(), "close");
    // Two columns of one name are refused when the frame is built.
    EXPECT_THROW(Frame({{"a", core::Float64Column{1}}, {"a", core::Float64Column{2}}}), core::ValueError);
}

TEST(Frame, CopiesNeverSeeEachOthersWrites) {
    const Frame original = bars();
    Frame copy = original;
    copy.f64_mut("close")[0] = 99.0;
    copy.set("volume", core::Int64Column{0, 0, 0});
    EXPECT_EQ(original.f64("close")[0], 10.0);
    EXPECT_EQ(original.i64("volume")[0], 5);
    // A series taken from a frame keeps its values when the frame changes.
    Frame f = bars();
    const auto s = f.series("close");
    f.f64_mut("close")[2] = -1.0;
    EXPECT_EQ(s.f64()[2], 12.0);
}

TEST(Frame, ToFloat64ConvertsOrNamesTheBadText) {
    EXPECT_EQ(core::to_float64(core::Int64Column{1, -2}), (core::Float64Column{1.0, -2.0}));
    // Surrounding spaces are trimmed, a null entry becomes NaN, and "-inf" parses as negative
    // infinity.
    const auto parsed = core::to_float64(core::StringColumn{" 1.5 ", std::nullopt, "-inf"});
    EXPECT_EQ(parsed[0], 1.5);
    EXPECT_TRUE(std::isnan(parsed[1]));
    EXPECT_EQ(parsed[2], -INFINITY);
    try {
        core::to_float64(core::StringColumn{"12a"});
        FAIL();
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "could not convert string to float: '12a'");
    }
}

TEST(Frame, LabelsSurviveTakeAndResetIndex) {
    // set_index moves ts out of the columns and into the row labels.
    Frame f = bars().set_index("ts");
    EXPECT_EQ(f.columns(), (std::vector<std::string>{"close", "volume"}));
    // Rows 2 then 0: after take, label "c" leads and row 0's volume (5) is second; reset_index
    // puts ts back in front.
    const std::vector<std::size_t> rows{2, 0};
    const Frame t = f.take(rows);
    const Frame r = t.reset_index();
    EXPECT_EQ(r.columns(), (std::vector<std::string>{"ts", "close", "volume"}));
    EXPECT_EQ(r.strings("ts")[0], "c");
    EXPECT_EQ(r.i64("volume")[1], 5);
    // With no labels set, reset_index adds an "index" column of the positions 0, 1, 2.
    EXPECT_EQ(bars().reset_index().i64("index"), (core::Int64Column{0, 1, 2}));
    const std::vector<std::uint8_t> keep{0, 1, 1};
    // Labels keep the original positions: filter keeps rows 1 and 2, so the index reads 1, 2
    // rather than 0, 1, and slice(1, 3) gives the same.
    EXPECT_EQ(bars().filter(keep).reset_index().i64("index"), (core::Int64Column{1, 2}));
    EXPECT_EQ(bars().slice(1, 3).reset_index().i64("index"), (core::Int64Column{1, 2}));
}

TEST(Frame, RecordsRoundTrip) {
    const auto recs = bars().to_records();
    ASSERT_EQ(recs.size(), 3u);
    // The NaN close of row 1 is written as null.
    EXPECT_EQ(core::to_json_text(recs[1]), R"({"ts": "b", "close": null, "volume": 6})");
    const Frame back = Frame::from_records(recs);
    EXPECT_EQ(back.dtype("close"), core::DType::Float64);
    EXPECT_EQ(back.dtype("volume"), core::DType::Int64);
    EXPECT_EQ(back.dtype("ts"), core::DType::String);
    EXPECT_TRUE(std::isnan(back.f64("close")[1]));
    EXPECT_EQ(bars().to_columns()["volume"], Json::array({5, 6, 7}));
    // Records with different keys give the union of keys in first-seen order; a key missing from a
    // numeric column reads as NaN.
    const Frame ragged = Frame::from_records({Json{{"a", 1}}, Json{{"b", true}}});
    EXPECT_EQ(ragged.columns(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(std::isnan(ragged.f64("a")[1]));
}

TEST(Frame, RenameToDictAndResetIndexNeverShadow) {
    const Frame f = bars().set_index("ts");
    // A name absent from the frame is ignored, and the labels name stays ts.
    const Frame r = f.rename({{"close", "CLOSE"}, {"missing", "x"}});
    EXPECT_EQ(r.columns(), (std::vector<std::string>{"CLOSE", "volume"}));
    EXPECT_EQ(r.labels_name(), "ts");
    // Renaming a column onto another column's name is a ValueError.
    EXPECT_THROW(f.rename({{"close", "volume"}}), core::ValueError);
    // Each column's values are keyed by row label; with no labels, as on the next line, the keys
    // are positions written as text.
    EXPECT_EQ(core::to_json_text(f.to_dict()),
              R"({"close": {"a": 10.0, "b": null, "c": 12.0}, "volume": {"a": 5, "b": 6, "c": 7}})");
    EXPECT_EQ(bars().to_dict()["volume"]["2"], 7);
    // A labels column named like an existing column would make two columns of one name.
    Frame clash = bars().set_index("ts");
    clash.set("ts", core::Int64Column{1, 2, 3});
    EXPECT_THROW(clash.reset_index(), core::ValueError);
}

TEST(Frame, ColumnToText) {
    using velmora::core::DateTime;
    EXPECT_EQ(core::column_to_text(core::Float64Column{1.0, NAN, 0.5}),
              (core::StringColumn{"1.0", "nan", "0.5"}));
    EXPECT_EQ(core::column_to_text(core::DateTimeColumn{DateTime::parse_iso("2024-01-15"), std::nullopt}),
              (core::StringColumn{"2024-01-15", "NaT"}));
    // Beside a value that has a time and an offset, a bare date is printed with 00:00:00 and no
    // offset.
    EXPECT_EQ(core::column_to_text(core::DateTimeColumn{DateTime::parse_iso("2024-01-15T09:30:00+05:00"),
                                                        DateTime::parse_iso("2024-01-16")}),
              (core::StringColumn{"2024-01-15 09:30:00+05:00", "2024-01-16 00:00:00"}));
    // Bool values are stored as bytes; 1 and 0 print as True and False.
    EXPECT_EQ(core::column_to_text(core::BoolColumn{1, 0}), (core::StringColumn{"True", "False"}));
}
