/*
 * Exercises the CSV layer from raw bytes up to typed frames: the Reader's row and field splitting,
 * decoding bytes by encoding name, parsing number, integer and missing-marker cells, parse_frame's
 * column typing and header naming, and the file entry points read_frame, FileText and read_rows.
 * It also covers the flexible datetime, compact-date and epoch helpers that CSV columns feed.
 * Helpers in the anonymous namespace drain a Reader into owned rows, write test files byte for
 * byte, and turn a thrown exception into its message so that failures can be compared as exact
 * strings.
 */
#include "velmora/core/csv.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"

namespace core = velmora::core;
namespace csv = velmora::core::csv;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Copies fields() after each successful next(), so the result holds every row as owned strings; a
// blank line that is not skipped shows up as an empty inner vector. The default arguments match
// the comma-separated, keep-blank-lines setup that most cases use.
Rows read_all(std::string_view text, char delimiter = ',', bool skip_blank = false) {
    csv::Reader reader(text, delimiter, skip_blank);
    Rows rows;
    while (reader.next()) rows.emplace_back(reader.fields().begin(), reader.fields().end());
    return rows;
}

// Binary mode lets CR bytes and raw non-ASCII escapes reach the file unchanged. The temporary
// stream is destroyed at the end of the statement, so the file is flushed and complete before the
// path is returned; writing the same name again truncates and replaces the old contents.
std::filesystem::path write_file(const std::filesystem::path& folder, const std::string& name,
                                 const std::string& bytes) {
    const auto path = folder / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Returns the what() text of any std::exception that f throws, or the "(no error)" marker when f
// returns normally, so an unexpected success still fails the string comparison. Exceptions not
// derived from std::exception still propagate.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// These cases pin down several rules. A quote opens a quoted field only at the start of a field,
// and text after a closing quote is appended. CR, LF and CRLF each end a line. With skipping on,
// lines of whitespace vanish, but a delimiter or a quote in the line keeps it as a row.
TEST(CsvReader, SplitsRowsAndFields) {
    struct Case {
        const char* name;
        std::string text;
        char delimiter;
        bool skip_blank;
        Rows expected;
    };
    const std::vector<Case> cases = {
        {"plain", "a,b\n1,2\n", ',', false, {{"a", "b"}, {"1", "2"}}},
        {"no final line break", "a,b\n1,2", ',', false, {{"a", "b"}, {"1", "2"}}},
        {"crlf and lone cr", "a\r\nb\rc\n", ',', false, {{"a"}, {"b"}, {"c"}}},
        {"empty fields", ",x,\n", ',', false, {{"", "x", ""}}},
        {"quoted delimiter and line break", "\"x,y\",\"l1\nl2\"\nz\n", ',', false, {{"x,y", "l1\nl2"}, {"z"}}},
        {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", ',', false, {{"say \"hi\"", "\""}}},
        {"empty quoted field", "\"\",a\n", ',', false, {{"", "a"}}},
        {"text after a closing quote", "\"ab\"c,d\n", ',', false, {{"abc", "d"}}},
        {"quote inside an unquoted field", "a\"b,c\n", ',', false, {{"a\"b", "c"}}},
        {"blank lines kept", "a\n\n\r\nb\n", ',', false, {{"a"}, {}, {}, {"b"}}},
        {"blank lines skipped", "\na\n\n\r\nb\n\n", ',', true, {{"a"}, {"b"}}},
        {"lines of whitespace skipped", "a\n  \n\t\r\n\xC2\xA0 \xE3\x80\x80\nb\n \t", ',', true, {{"a"}, {"b"}}},
        {"lines of whitespace kept unless skipping", "a\n  \n", ',', false, {{"a"}, {"  "}}},
        {"whitespace around a field is a row", "a\n  x \n\xC2\xA0y\n", ',', true, {{"a"}, {"  x "}, {"\xC2\xA0y"}}},
        {"a delimiter makes a row of empty fields", "a\n \t \n", '\t', true, {{"a"}, {" ", " "}}},
        {"a quoted blank is a field", "a\n \" \"\n", ',', true, {{"a"}, {" \" \""}}},
        {"semicolons", "a;b,c\n", ';', false, {{"a", "b,c"}}},
        {"tabs", "a\tb\n", '\t', false, {{"a", "b"}}},
        {"utf-8 text", "Karāchi,₨\n", ',', false, {{"Karāchi", "₨"}}},
    };
    // The case name is streamed into each failure message, so a mismatch shows which input broke.
    for (const auto& c : cases) EXPECT_EQ(read_all(c.text, c.delimiter, c.skip_blank), c.expected) << c.name;
}

TEST(CsvReader, ReportsWhereAnUnclosedQuoteStartsAndRefusesBadDelimiters) {
    EXPECT_EQ(error_of([] { read_all("a\r\nb\n\"open,\nmore\n"); }), "line 3: quoted field never closes");
    // The quote, LF and CR are the characters the splitter itself gives meaning to, so none of
    // them can act as a field delimiter.
    for (char bad : {'"', '\n', '\r'}) EXPECT_THROW(csv::Reader("a", bad), core::ValueError);
}

TEST(CsvReader, TellsWhetherTheLastRowEnded) {
    // row_terminated() reports whether the row just returned ended with a line break: "a" did,
    // while "b" ran into the end of the input.
    csv::Reader reader("a\nb", ',');
    ASSERT_TRUE(reader.next());
    EXPECT_TRUE(reader.row_terminated());
    ASSERT_TRUE(reader.next());
    EXPECT_FALSE(reader.row_terminated());
    EXPECT_EQ(reader.line_number(), 2u);
    EXPECT_FALSE(reader.next());
}

TEST(CsvDecode, ConvertsKnownEncodingsAndNamesBadBytes) {
    // In both of the first two cases the three leading bytes are dropped. The second case shows
    // that the encoding name is matched regardless of case and with an underscore in place of the
    // dash. For latin-1, each byte becomes the code point of the same value, re-encoded as UTF-8.
    EXPECT_EQ(csv::decode("\xEF\xBB\xBFts,close", "utf-8"), "ts,close");
    EXPECT_EQ(csv::decode("\xEF\xBB\xBFts", "UTF_8_sig"), "ts");
    EXPECT_EQ(csv::decode("caf\xE9 \xA3", "latin-1"), "café £");
    EXPECT_EQ(csv::decode("plain", "ascii"), "plain");
    EXPECT_EQ(error_of([] { csv::decode("x", "cp1252"); }),
              "unknown encoding 'cp1252' (known: utf-8, utf-8-sig, latin-1, ascii)");
    // Offsets are zero-based byte positions, and the byte is printed in lowercase hex: in "ab\xFF"
    // the bad byte is the third one, at offset 2.
    EXPECT_EQ(error_of([] { csv::decode("ab\xFF", "utf-8"); }), "invalid UTF-8 byte 0xff at offset 2");
    EXPECT_EQ(error_of([] { csv::decode("caf\xE9", "ascii"); }), "invalid ASCII byte 0xe9 at offset 3");
    // Overlong forms, surrogates, stray continuation bytes and a sequence cut
    // off at the end of the file are all refused.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\x80", "abcdefgh\xF4\x90\x80\x80", "ok\xE2\x82"})
        EXPECT_THROW(csv::decode(bad, "utf-8"), core::ValueError) << bad;
    // ...unless more of the file follows the cut.
    EXPECT_EQ(csv::decode("ok\xE2\x82", "utf-8", false), "ok");
    // With the third argument false, the input is treated as a prefix of a longer file, so an
    // incomplete trailing sequence is dropped. A byte that cannot continue that sequence, here
    // 0x41, is still refused.
    EXPECT_THROW(csv::decode("ok\xE2\x41", "utf-8", false), core::ValueError);
}

TEST(CsvCells, ReadsNumbers) {
    // Surrounding whitespace is trimmed, infinity is accepted in several spellings, overflow
    // becomes infinity, and underflow keeps its sign as negative zero. signbit is compared because
    // -0.0 == 0.0, so EXPECT_EQ alone would accept the wrong sign. The 9007199254740993 row shows
    // rounding to the nearest double, which is 9007199254740992.
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, double>> good = {
        {"1.5", 1.5},      {" -2e3\t", -2000.0}, {".5", 0.5},       {"7.", 7.0},   {"+3", 3.0},
        {"0.1", 0.1},      {"-0", -0.0},         {"1E+2", 100.0},   {"-Infinity", -inf},
        {"INF", inf},      {"1e400", inf},       {"-1e-400", -0.0}, {"0.000123", 0.000123},
        {"123456789012345678901234567890", 1.2345678901234568e29}, {"9007199254740993", 9007199254740992.0},
    };
    for (const auto& [text, value] : good) {
        const auto got = csv::parse_number(text);
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, value) << text;
        EXPECT_EQ(std::signbit(*got), std::signbit(value)) << text;
    }
    // NaN never compares equal, even to itself, so it is checked with isnan and kept out of the
    // table.
    EXPECT_TRUE(std::isnan(*csv::parse_number(" NaN ")));
    // Besides the empty and blank inputs, the refusals are a comma decimal, hex, digit separators,
    // doubled signs, a bare exponent or point, and trailing junk.
    for (const char* bad : {"", " ", "1,5", "abc", "1e", "e5", ".", "--1", "0x10", "1_000", "1.5x", "nanx", "+-1"})
        EXPECT_FALSE(csv::parse_number(bad)) << bad;
}

TEST(CsvCells, NumbersAreCorrectlyRounded) {
    // Prices written with 0 to 17 digits, against the C library's reading.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> price(0.0, 5000.0);
    std::uniform_int_distribution<int> digits(0, 17);
    char buf[64];
    for (int i = 0; i < 20000; ++i) {
        // Even i draws a price scaled by 10^(digits-9), which spans very small to very large
        // magnitudes; odd i draws a plain price in [0, 5000).
        const double x = i % 2 ? price(gen) : price(gen) * std::pow(10.0, digits(gen) - 9);
        // One i in three is written with %e and the rest with %f, using a separate draw of 0 to 17
        // digits. The parsed value must match strtod exactly, not merely approximately.
        std::snprintf(buf, sizeof buf, i % 3 ? "%.*f" : "%.*e", digits(gen), x);
        ASSERT_EQ(*csv::parse_number(buf), std::strtod(buf, nullptr)) << buf;
    }
}

TEST(CsvCells, ReadsIntegersAndMissingMarkers) {
    EXPECT_EQ(csv::parse_integer(" 42 "), 42);
    EXPECT_EQ(csv::parse_integer("+5"), 5);
    // The int64 minimum parses while one past the maximum is refused, so negation must not pass
    // through an overflowing positive value.
    EXPECT_EQ(csv::parse_integer("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    for (const char* bad : {"9223372036854775808", "1.0", "-", "+", "1e3", "", "+-1"})
        EXPECT_FALSE(csv::parse_integer(bad)) << bad;

    // The markers are matched exactly and by case: "NA" counts as missing, while " NA", "na" and
    // "none" do not.
    for (const char* marker : {"", "NA", "N/A", "n/a", "NaN", "nan", "-NaN", "NULL", "null", "None", "#N/A", "<NA>"})
        EXPECT_TRUE(csv::is_missing(marker)) << marker;
    for (const char* text : {" ", " NA", "na", "0", "none", "OGDC"}) EXPECT_FALSE(csv::is_missing(text)) << text;
}

TEST(CsvFrame, TypesColumnsByTheirCells) {
    // The leading blank line comes before the header and the blank line between rows is skipped.
    // The last data row has 4 of the 6 fields, so its note cell becomes nullopt and its empty cell
    // becomes NaN.
    const core::Frame f = csv::parse_frame(
        "\n"
        "id,price,qty,code,note,empty\n"
        "1,95.5,100,007,x,\n"
        "\n"
        "2,96,NA,12,\"a,\"\"b\"\"\nc\",NA\n"
        "3,-1e2,300,OGDC\n");
    EXPECT_EQ(f.columns(), (std::vector<std::string>{"id", "price", "qty", "code", "note", "empty"}));
    ASSERT_EQ(f.rows(), 3u);
    EXPECT_EQ(f.i64("id"), (core::Int64Column{1, 2, 3}));
    EXPECT_EQ(f.f64("price"), (core::Float64Column{95.5, 96.0, -100.0}));
    // An integer column with a gap holds floats, the gap as NaN.
    const auto& qty = f.f64("qty");
    EXPECT_EQ(qty[0], 100.0);
    EXPECT_TRUE(std::isnan(qty[1]));
    // Once a cell is text, earlier numbers are kept as written.
    EXPECT_EQ(f.strings("code"), (core::StringColumn{"007", "12", "OGDC"}));
    EXPECT_EQ(f.strings("note"), (core::StringColumn{"x", "a,\"b\"\nc", std::nullopt}));
    for (double v : f.f64("empty")) EXPECT_TRUE(std::isnan(v));
}

TEST(CsvFrame, NamesEmptyAndRepeatedHeadersAndRefusesLongRows) {
    // An empty header becomes column_ plus its 1-based position. Repeats get .N suffixes that skip
    // names already taken: the second "a" becomes a.2 because a.1 is a real header, and the third
    // becomes a.3.
    const core::Frame f = csv::parse_frame("a,,a,a.1,a\n1,2,3,4,5\n");
    EXPECT_EQ(f.columns(), (std::vector<std::string>{"a", "column_2", "a.2", "a.1", "a.3"}));

    const core::Frame header_only = csv::parse_frame("ts,close\r\n");
    EXPECT_EQ(header_only.columns(), (std::vector<std::string>{"ts", "close"}));
    EXPECT_EQ(header_only.rows(), 0u);

    EXPECT_EQ(error_of([] { csv::parse_frame("a,b\n1,2\n\n1,2,3\n"); }), "line 4: 3 fields, but the header has 2");
    EXPECT_EQ(error_of([] { csv::parse_frame("\n\n"); }), "no header row");
}

TEST(CsvFile, FailuresNameTheFile) {
    velmora::testing::TempDir dir;
    const auto ragged = write_file(dir.path(), "ragged.csv", "a,b\n1,2,3\n");
    const auto empty = write_file(dir.path(), "empty.csv", "");
    const auto latin = write_file(dir.path(), "latin.csv", "sym\nP\xC9L\n");
    const std::string d = dir.path().string();

    // Every failure is prefixed with the quoted path. For the latin file, offset 5 is the byte
    // after "sym\nP" (0 to 4), and choosing latin-1 reads that same file as "PÉL".
    EXPECT_EQ(error_of([&] { csv::read_frame(ragged); }), "'" + d + "/ragged.csv': line 2: 3 fields, but the header has 2");
    EXPECT_EQ(error_of([&] { csv::read_frame(empty); }), "'" + d + "/empty.csv': no header row");
    EXPECT_EQ(error_of([&] { csv::read_frame(latin); }), "'" + d + "/latin.csv': invalid UTF-8 byte 0xc9 at offset 5");
    EXPECT_EQ(csv::read_frame(latin, {.encoding = "latin-1"}).strings("sym")[0], "PÉL");
    EXPECT_EQ(error_of([&] { csv::read_frame(latin, {.encoding = "ebcdic"}); }),
              "'" + d + "/latin.csv': unknown encoding 'ebcdic' (known: utf-8, utf-8-sig, latin-1, ascii)");
    EXPECT_EQ(error_of([&] { csv::read_frame(dir.path() / "none.csv"); }),
              "cannot read '" + d + "/none.csv': No such file or directory");
    EXPECT_THROW(csv::read_frame(dir.path()), core::OSError);
}

TEST(CsvFile, TextSurvivesTheFileBeingTruncated) {
    // Another process truncating or rewriting a file must not take the text
    // away from a reader that already holds it.
    velmora::testing::TempDir dir;
    std::string body = "ts,close\n";
    while (body.size() < (3u << 20)) body += "2024-01-15 09:30:00,101.25\n";
    const auto path = write_file(dir.path(), "live.csv", body);
    const csv::FileText text(path);
    std::filesystem::resize_file(path, 0);
    write_file(dir.path(), "live.csv", "x\n");
    std::size_t rows = 0;
    csv::Reader reader(text.view());
    while (reader.next()) ++rows;
    // Every line ends in a newline, so the row count equals the newline count. This holds only if
    // FileText kept the full original text after the file was cut to zero and rewritten as "x\n".
    EXPECT_EQ(rows, static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')));
    EXPECT_EQ(text.view(), body);
}

TEST(CsvFile, ReadRowsReadsOnlyWhatTheRowsNeed) {
    velmora::testing::TempDir dir;
    // A header longer than the first chunk read, then a broken byte far
    // behind the rows asked for.
    const std::string long_name(200'000, 'x');
    const auto path = write_file(dir.path(), "big.csv",
                                 "\"" + long_name + "\",b\n\n1,2\n" + std::string(300'000, 'z') + "\xFF\n");
    // With blank lines kept, the second row is the empty line after the header. With the default
    // skipping, the second row is "1,2". The bad byte 300,000 bytes later is never decoded in
    // either case, so only the unbounded read throws.
    const Rows head = csv::read_rows(path, {.skip_blank_lines = false}, 2);
    EXPECT_EQ(head, (Rows{{long_name, "b"}, {}}));
    EXPECT_EQ(csv::read_rows(path, {}, 2), (Rows{{long_name, "b"}, {"1", "2"}}));
    EXPECT_THROW(csv::read_rows(path), core::ValueError);
    // An empty file yields no rows rather than an error, unlike read_frame, which reports a
    // missing header.
    EXPECT_EQ(csv::read_rows(write_file(dir.path(), "e.csv", "")), Rows{});
}

TEST(CsvDateTime, ReadsTheCommonLayouts) {
    struct Case {
        const char* text;
        const char* iso;  // nullptr: refused
    };
    const std::vector<Case> cases = {
        {"2024-01-15", "2024-01-15T00:00:00"},
        {"2024-01-15 09:30:00", "2024-01-15T09:30:00"},
        {"2024-01-15T09:30", "2024-01-15T09:30:00"},
        {"2024/1/5 9:05:07", "2024-01-05T09:05:07"},
        {" 2024-01-15 09:30:00.25 ", "2024-01-15T09:30:00.250000"},
        {"2024-01-15T09:30:00,123456789", "2024-01-15T09:30:00.123456"},
        {"2024-01-15 09:30:00+05:00", "2024-01-15T09:30:00+05:00"},
        {"2024-01-15T09:30:00-0330", "2024-01-15T09:30:00-03:30"},
        {"2024-01-15 09:30:00 +05", "2024-01-15T09:30:00+05:00"},
        {"2024-01-15T04:30:00Z", "2024-01-15T04:30:00+00:00"},
        {"2024-01-15 04:30 UTC", "2024-01-15T04:30:00+00:00"},
        {"2024-02-29", "2024-02-29T00:00:00"},
        {"2023-02-29", nullptr},
        {"2024-13-01", nullptr},
        {"2024-01-15 24:00", nullptr},
        {"2024-01-15 09:30:60", nullptr},
        {"2024-01-15 09:30:00+24:00", nullptr},
        {"2024-01-15 09:30:00+05:", nullptr},
        {"2024-01-15+05:00", nullptr},
        {"2024-01-15X", nullptr},
        {"2024-01/15", nullptr},
        // Day and month before the year: month first unless a field shows
        // otherwise; month names; compact dates.
        {"01/15/2024", "2024-01-15T00:00:00"},
        {"15/01/2024", "2024-01-15T00:00:00"},
        {"15-01-2024 09:30", "2024-01-15T09:30:00"},
        {"05.01.2024", "2024-05-01T00:00:00"},
        {"5/1/2024T09:30:00+05:00", "2024-05-01T09:30:00+05:00"},
        {"13/13/2024", nullptr},
        {"02/30/2024", nullptr},
        {"01/15-2024", nullptr},
        {"01/15/24", nullptr},
        {"01/15/20245", nullptr},
        {"Jan 15 2024", "2024-01-15T00:00:00"},
        {"january 15, 2024 09:30", "2024-01-15T09:30:00"},
        {"Sept 5 2024", "2024-09-05T00:00:00"},
        {"Mar 5,2024", "2024-03-05T00:00:00"},
        {"Mar 52024", nullptr},
        {"15-Jan-2024", "2024-01-15T00:00:00"},
        {"15 JAN 2024 15:30:00", "2024-01-15T15:30:00"},
        {"2024-Feb-29", "2024-02-29T00:00:00"},
        {"Feb 30 2024", nullptr},
        {"Janu 15 2024", nullptr},
        {"15-Jan-24", nullptr},
        {"20240115", "2024-01-15T00:00:00"},
        {"20240115 09:30", "2024-01-15T09:30:00"},
        {"20241315", nullptr},
        {"2024011", nullptr},
        {"0000-01-01", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto t = core::parse_datetime_flexible(c.text);
        if (!c.iso) {
            EXPECT_FALSE(t) << c.text;
            continue;
        }
        // A null iso marks an input that must be refused. ASSERT stops the case before an empty
        // result could be dereferenced.
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->iso(), c.iso) << c.text;
    }
}

TEST(CsvDateTime, DayFirstWhenTheOrderSaysSoOrTheTextShowsIt) {
    using core::DateOrder;
    using core::DateOrderShown;
    // DayFirst only settles ambiguous slashed dates. "01/15/2024" stays January 15 because 15
    // cannot be a month, and the ISO layout ignores the order entirely.
    EXPECT_EQ(core::parse_datetime_flexible("05/01/2024", DateOrder::DayFirst)->iso(), "2024-01-05T00:00:00");
    EXPECT_EQ(core::parse_datetime_flexible("01/15/2024", DateOrder::DayFirst)->iso(), "2024-01-15T00:00:00");
    EXPECT_EQ(core::parse_datetime_flexible("2024-05-01", DateOrder::DayFirst)->iso(), "2024-05-01T00:00:00");
    const struct { const char* text; DateOrderShown shown; } cases[] = {
        {"13/01/2024", DateOrderShown::DayFirst},  {"01/13/2024 10:00", DateOrderShown::MonthFirst},
        {"05-01-2024", DateOrderShown::Either},    {"05/05/2024", DateOrderShown::None},
        {"2024-01-13", DateOrderShown::None},      {"Jan 13 2024", DateOrderShown::None},
        {"13/13/2024", DateOrderShown::None},      {"20240113", DateOrderShown::None},
    };
    // A field above 12 shows the order: 13/01 is DayFirst. 05-01 could be read either way, so it
    // is Either. 05/05 gives None because swapping changes nothing, and invalid or non-slashed
    // layouts also give None.
    for (const auto& c : cases) EXPECT_EQ(core::date_order_shown(c.text), c.shown) << c.text;
    EXPECT_EQ(core::date_from_compact(20240229)->iso(), "2024-02-29T00:00:00");
    // The compact form is an eight-digit YYYYMMDD integer. The invalid dates, the ten-digit
    // epoch-like value, the seven-digit value and the negative value are all refused.
    for (std::int64_t bad : {20230229LL, 20241301LL, 1705311000LL, 9999999LL, -20240115LL})
        EXPECT_FALSE(core::date_from_compact(bad)) << bad;
}

TEST(CsvDateTime, ReadsEpochNumbersInTheUnitTheirSizeShows) {
    using core::EpochUnit;
    // The unit follows the magnitude: each factor of 1000 above about 1.7e9 moves one unit finer.
    EXPECT_EQ(core::epoch_unit_for(1.7e9), EpochUnit::Seconds);
    EXPECT_EQ(core::epoch_unit_for(1.7e12), EpochUnit::Milliseconds);
    EXPECT_EQ(core::epoch_unit_for(1.7e15), EpochUnit::Microseconds);
    EXPECT_EQ(core::epoch_unit_for(1.7e18), EpochUnit::Nanoseconds);

    const auto expected = core::DateTime::parse_iso("2024-01-15T09:30:00.5");
    // All four produce the same naive value, 2024-01-15T09:30:00.5. The trailing 999 nanoseconds
    // are dropped because DateTime keeps only microseconds.
    EXPECT_EQ(*core::datetime_from_epoch(1705311000.5, EpochUnit::Seconds), expected);
    EXPECT_EQ(*core::datetime_from_epoch(std::int64_t{1705311000500}, EpochUnit::Milliseconds), expected);
    EXPECT_EQ(*core::datetime_from_epoch(std::int64_t{1705311000500000}, EpochUnit::Microseconds), expected);
    EXPECT_EQ(*core::datetime_from_epoch(std::int64_t{1705311000500000999}, EpochUnit::Nanoseconds), expected);
    EXPECT_FALSE(core::datetime_from_epoch(1705311000.5, EpochUnit::Seconds)->is_aware());
    // Truncation goes toward the past, also before 1970.
    EXPECT_EQ(core::datetime_from_epoch(std::int64_t{-1}, EpochUnit::Nanoseconds)->iso(),
              "1969-12-31T23:59:59.999999");
    // NaN, a value far beyond the representable years, and int64 max seconds all yield an empty
    // result rather than throwing.
    EXPECT_FALSE(core::datetime_from_epoch(std::nan(""), EpochUnit::Seconds));
    EXPECT_FALSE(core::datetime_from_epoch(1e300, EpochUnit::Seconds));
    EXPECT_FALSE(core::datetime_from_epoch(std::numeric_limits<std::int64_t>::max(), EpochUnit::Seconds));
}
