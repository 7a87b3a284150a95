/*
 * Tests the CSV feed reader: checking column mappings, finding columns from the header and the
 * first data row, and how get_historical turns rows into sorted, UTC-timed records for one symbol
 * within an inclusive range. Each TEST_F writes its file into its own temporary folder through the
 * FileFeed fixture, builds a CSVDataProvider, and compares record times, closes or whole error
 * texts with expected values. Errors are compared as exact text through error_of and cause_of. A
 * SkippedRows report passed to get_historical is checked for which rows were dropped, kept as read
 * or filled in, and for the first file line of each kind.
 */
#include "velmora/data/filefeed.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/csv.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace core = velmora::core;
namespace data = velmora::data;
using data::CSVColumnMapping;
using data::CSVDataProvider;
using data::HistoryRecord;
using velmora::utils::DataProviderError;
using Fields = CSVColumnMapping::Fields;

namespace {

// Runs f and returns the what() text of the std::exception it throws, or "(no error)" when it
// returns normally, so a whole message can be checked with one EXPECT_EQ; an exception not derived
// from std::exception is not caught here.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The text of the error nested in the one `f` throws, or "" when none is.
template <class F>
std::string cause_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        try {
            // Throws the nested exception only when e carries one; otherwise control falls through
            // to the empty return.
            std::rethrow_if_nested(e);
        } catch (const std::exception& inner) {
            return inner.what();
        }
    }
    return "";
}

// Collects the ISO times in returned order, so sorting and UTC conversion are checked as one
// vector.
std::vector<std::string> times_of(const std::vector<HistoryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.datetime());
    return out;
}

std::vector<double> closes_of(const std::vector<HistoryRecord>& records) {
    std::vector<double> out;
    for (const auto& r : records) out.push_back(r.close);
    return out;
}

// Gives each test a fresh TempDir, so file names reused inside one test, like detect.csv, are
// overwritten there and never seen by another test.
class FileFeed : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        // Binary mode writes the bytes unchanged, so carriage returns, byte order marks and
        // non-UTF-8 bytes reach the reader exactly as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Builds a path under the folder without creating a file, for the missing-file check.
    std::string at(const std::string& name) const { return (dir.path() / name).string(); }

    static CSVColumnMapping mapping(Fields f) { return CSVColumnMapping(std::move(f)); }

    velmora::testing::TempDir dir;
};

}  // namespace

// ---- Mapping ---------------------------------------------------------------

TEST(CSVColumnMappingTest, ValidatesOnConstruction) {
    // The missing timestamp is reported even though a close is given. An empty price string counts
    // as no price column, so a volume alone is refused, while a single low column is enough.
    EXPECT_EQ(error_of([] { CSVColumnMapping({.close = "close"}); }), "timestamp column is required");
    EXPECT_EQ(error_of([] { CSVColumnMapping({.timestamp = "ts", .price = "", .volume = "v"}); }),
              "At least one price column (price, open, high, low, or close) is required");
    EXPECT_NO_THROW(CSVColumnMapping({.timestamp = "ts", .low = "l"}));
}

TEST(CSVColumnMappingTest, ReadsTheSettingsMapping) {
    const auto m = CSVColumnMapping::from_dict({{"timestamp", "ts"}, {"price", "close"}, {"volume", "vol"}});
    EXPECT_EQ(m, CSVColumnMapping({.timestamp = "ts", .price = "close", .volume = "vol"}));
    // to_dict lists every field in a fixed order with unset ones as null, and reading that back
    // gives an equal mapping.
    EXPECT_EQ(m.to_dict().dump(),
              R"({"timestamp":"ts","price":"close","open":null,"high":null,"low":null,"close":null,"volume":"vol",)"
              R"("symbol":null})");
    EXPECT_EQ(CSVColumnMapping::from_dict(m.to_dict()), m);

    // Unknown keys, a missing timestamp key and non-string values raise TypeError, while a null
    // timestamp raises ValueError.
    EXPECT_EQ(error_of([] { CSVColumnMapping::from_dict({{"timestamp", "ts"}, {"px", "p"}}); }),
              "CSVColumnMapping() got an unexpected keyword argument 'px'");
    EXPECT_THROW(CSVColumnMapping::from_dict({{"close", "c"}}), core::TypeError);
    EXPECT_THROW(CSVColumnMapping::from_dict({{"timestamp", "ts"}, {"close", 3}}), core::TypeError);
    EXPECT_THROW(CSVColumnMapping::from_dict({{"timestamp", nullptr}, {"close", "c"}}), core::ValueError);
}

// ---- Column detection --------------------------------------------------------

TEST_F(FileFeed, DetectsColumnsFromTheHeader) {
    struct Case {
        const char* name;
        std::string file;
        Fields expected;
    };
    // Names are matched without case and after trimming but are stored as written, so " Open " and
    // "Close " keep their blanks. A close column also serves as price. When no price name is
    // found, a probe takes the first numeric cell of the first non-blank data row, trimming blanks
    // and skipping columns already mapped.
    const std::vector<Case> cases = {
        // An exact name beats a name that merely contains a pattern.
        {"date over contracts", "Date,Contracts,Close\n2024-01-15,10,95.5\n",
         {.timestamp = "Date", .price = "Close", .close = "Close"}},
        {"substring when nothing is exact", "trade_time,Contracts,last\n2024-01-15,10,95.5\n",
         {.timestamp = "Contracts", .price = "last"}},
        {"last match wins", "Time,Price,Last\n2024-01-15,1,2\n", {.timestamp = "Time", .price = "Last"}},
        {"close doubles as price", "timestamp,close\n2024-01-15,1\n",
         {.timestamp = "timestamp", .price = "close", .close = "close"}},
        {"names kept as written", "Datetime, Open ,HIGH,low,Close,Vol,Ticker\n",
         {.timestamp = "Datetime",
          .price = "Close",
          .open = " Open ",
          .high = "HIGH",
          .low = "low",
          .close = "Close",
          .volume = "Vol",
          .symbol = "Ticker"}},
        {"a later column wins a shared key", "ts,close,Close \n2024-01-15,1,2\n",
         {.timestamp = "ts", .price = "Close ", .close = "Close "}},
        // Volumes never become prices when open, high or low exist.
        {"no probe beside open/high/low", "ts,volume,open,high,low\n2024-01-15,500,1,2,0.5\n",
         {.timestamp = "ts", .open = "open", .high = "high", .low = "low", .volume = "volume"}},
        // The probe passes over mapped columns (volume, symbol).
        {"probe skips mapped columns", "ts,qty,stock,value\n2024-01-15,500,OGDC,95.5\n",
         {.timestamp = "ts", .price = "value", .volume = "qty", .symbol = "stock"}},
        {"probe passes over blank lines and blanks in numbers", "ts,note,px\n\n2024-01-15,hello, 95.5 \n",
         {.timestamp = "ts", .price = "px"}},
    };
    // The provider reads the header in its constructor, so the mapping is settled before any
    // get_historical call.
    for (const auto& c : cases) {
        const auto path = write("detect.csv", c.file);
        CSVDataProvider provider(path);
        EXPECT_EQ(provider.column_mapping().fields(), c.expected) << c.name;
    }
}

TEST_F(FileFeed, DetectionFailuresListTheHeader) {
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
    // The message lists the columns found. A blank first line is taken as the header, which gives
    // an empty list. A header with no data row, or a first row too short to reach px, leaves the
    // probe no numeric cell. An empty file fails while reading the header, with nothing after the
    // colon.
    const std::vector<Case> cases = {
        {"no time column", "when,amount\n1,2\n",
         "Could not auto-detect timestamp column. Found columns: ['when', 'amount']. Please specify column_mapping "
         "manually."},
        {"blank first line", "\nts,close\n1,2\n",
         "Could not auto-detect timestamp column. Found columns: []. Please specify column_mapping manually."},
        {"no numeric cell", "ts,note\n2024-01-15,hello\n",
         "Could not auto-detect price column. Found columns: ['ts', 'note']. Please specify column_mapping "
         "manually."},
        {"header alone without price", "ts,note\n",
         "Could not auto-detect price column. Found columns: ['ts', 'note']. Please specify column_mapping "
         "manually."},
        {"short first row", "ts,note,px\n2024-01-15,x\n",
         "Could not auto-detect price column. Found columns: ['ts', 'note', 'px']. Please specify column_mapping "
         "manually."},
        {"empty file", "", "Failed to read CSV header: "},
    };
    for (const auto& c : cases) {
        const auto path = write("detect.csv", c.file);
        // The braced temporary is thrown away at once, so any error comes from the constructor
        // alone.
        EXPECT_EQ(error_of([&] { CSVDataProvider{path}; }), c.message) << c.name;
    }
}

TEST_F(FileFeed, ConstructorChecksThePathAndKeepsTheSettings) {
    // A missing path is refused in the constructor, and the message shows the path as given.
    EXPECT_EQ(error_of([&] { CSVDataProvider(at("missing.csv")); }), "CSV file not found: " + at("missing.csv"));

    const auto path = write("p.csv", "ts;close\n2024-01-15;1\n");
    // The symbol setting is upper-cased but not trimmed, so " hbl" keeps its blank, and an empty
    // symbol means none. Header detection already splits on the given delimiter, which is how
    // close is found in a file separated by ';'.
    const CSVDataProvider lower(path, {.symbol = "ogdc", .delimiter = ";"});
    EXPECT_EQ(lower.symbol(), "OGDC");
    EXPECT_EQ(lower.delimiter(), ";");
    EXPECT_EQ(lower.column_mapping().close(), "close");
    EXPECT_EQ(CSVDataProvider(path, {.symbol = "", .delimiter = ";"}).symbol(), std::nullopt);
    EXPECT_EQ(CSVDataProvider(path, {.symbol = " hbl", .delimiter = ";"}).symbol(), " HBL");

    // A given mapping is kept as it is, without looking at the file.
    const auto m = mapping({.timestamp = "nope", .close = "nothing"});
    // A given mapping is stored as is, even when it names columns the file lacks.
    EXPECT_EQ(CSVDataProvider(path, {.column_mapping = m}).column_mapping(), m);
}

TEST_F(FileFeed, ReadFailuresCarryTheirCauseAndNameTheFile) {
    const auto folder = dir.path();
    const auto m = mapping({.timestamp = "ts", .close = "close"});
    // With a mapping given, construction does not fail on a folder, so the read error appears only
    // in get_historical, wrapping the system's error as its nested cause. Without a mapping the
    // header read fails at construction.
    const CSVDataProvider on_folder(folder, {.column_mapping = m});
    EXPECT_EQ(error_of([&] { on_folder.get_historical("X"); }),
              "Failed to read CSV file: cannot read '" + folder.string() + "': Is a directory");
    EXPECT_EQ(cause_of([&] { on_folder.get_historical("X"); }),
              "cannot read '" + folder.string() + "': Is a directory");
    EXPECT_THROW(CSVDataProvider{folder}, DataProviderError);

    const auto ragged = write("ragged.csv", "ts,close\n2024-01-15,1\n2024-01-16,2,3\n");
    EXPECT_EQ(error_of([&] { CSVDataProvider(ragged).get_historical("X"); }),
              "Failed to read CSV file: '" + ragged.string() + "': line 3: 3 fields, but the header has 2");

    const auto empty = write("empty.csv", "");
    EXPECT_EQ(error_of([&] { CSVDataProvider(empty, {.column_mapping = m}).get_historical("X"); }),
              "Failed to read CSV file: '" + empty.string() + "': no header row");

    const auto header_only = write("header.csv", "ts,close\n");
    EXPECT_EQ(error_of([&] { CSVDataProvider(header_only).get_historical("X"); }),
              "CSV file is empty: " + header_only.string());

    const auto good = write("good.csv", "ts,close\n2024-01-15,1\n");
    // Header detection decodes the file, so an unknown encoding is refused at construction, and
    // the message lists the accepted names.
    EXPECT_EQ(error_of([&] { CSVDataProvider(good, {.encoding = "utf-16"}); }),
              "Failed to read CSV header: '" + good.string() +
                  "': unknown encoding 'utf-16' (known: utf-8, utf-8-sig, latin-1, ascii)");
    // The delimiter check is the nested cause of the header-read error.
    EXPECT_EQ(cause_of([&] { CSVDataProvider(good, {.delimiter = ";;"}); }),
              "delimiter must be a single character, got ';;'");
    // With a mapping given, the same encoding error is raised only by get_historical.
    EXPECT_THROW(CSVDataProvider(good, {.column_mapping = m, .encoding = "utf-16"}).get_historical("X"),
                 DataProviderError);
}

TEST_F(FileFeed, ReadsEncodingsAndByteOrderMarks) {
    const auto bom = write("bom.csv", "\xEF\xBB\xBFts,symbol,close\n2024-01-15,OGDC,1\n");
    // The byte order mark is dropped before the header is split, so the first column is named ts
    // and is found as the time.
    EXPECT_EQ(CSVDataProvider(bom).column_mapping().timestamp(), "ts");
    EXPECT_EQ(closes_of(CSVDataProvider(bom).get_historical("OGDC")), (std::vector<double>{1}));

    const auto latin = write("latin.csv", "ts;sym;close\n2024-01-15;PR\xC9;1,5\n2024-01-16;PR\xC9;2\n");
    // Read as latin-1, the requested symbol matches the cells in any casing; without the encoding
    // setting the same bytes make get_historical throw.
    const CSVDataProvider provider(latin, {.delimiter = ";", .encoding = "latin-1"});
    // With ';' between fields, "1,5" is no number: its row is dropped.
    EXPECT_EQ(closes_of(provider.get_historical("pRÉ")), (std::vector<double>{2}));
    EXPECT_THROW(CSVDataProvider(latin, {.delimiter = ";"}).get_historical("PRÉ"), DataProviderError);
}

// ---- Symbols -------------------------------------------------------------------

TEST_F(FileFeed, SelectsTheRowsOfTheSymbol) {
    const auto with_column = write("sym.csv",
                                   "ts,symbol,close\n"
                                   "2024-01-15, ogdc ,1\n"
                                   "2024-01-16,OGDC,2\n"
                                   "2024-01-17,hbl,3\n"
                                   "2024-01-18,,4\n");
    const CSVDataProvider provider(with_column);
    // Cells are trimmed and compared without case, so " ogdc " and OGDC both match, and the row
    // with an empty symbol matches no request.
    EXPECT_EQ(closes_of(provider.get_historical("Ogdc")), (std::vector<double>{1, 2}));
    EXPECT_EQ(closes_of(provider.get_historical("HBL")), (std::vector<double>{3}));
    // The requested symbol is not trimmed: its leading blank makes it match nothing, and the
    // message shows it with that blank.
    EXPECT_EQ(error_of([&] { provider.get_historical(" OGDC"); }), "No data found for symbol  OGDC in CSV");

    const auto numeric = write("num.csv", "ts,symbol,close\n2024-01-15,1,1\n");
    // A symbol column holding only digits matches no request, not even the same digits.
    EXPECT_EQ(error_of([&] { CSVDataProvider(numeric).get_historical("1"); }), "No data found for symbol 1 in CSV");

    const auto without = write("plain.csv", "ts,close\n2024-01-15,1\n2024-01-16,2\n");
    const CSVDataProvider fixed(without, {.symbol = "ogdc"});
    // A symbol fixed in the settings serves a file with no symbol column. Any casing of it returns
    // every row, another symbol is refused, and with no symbol set every request returns every
    // row.
    EXPECT_EQ(closes_of(fixed.get_historical("oGdC")), (std::vector<double>{1, 2}));
    EXPECT_EQ(error_of([&] { fixed.get_historical("hbl"); }),
              "CSV file is configured for symbol OGDC, but hbl was requested. Either provide a CSV with symbol "
              "column, or use separate CSV files per symbol.");
    EXPECT_EQ(closes_of(CSVDataProvider(without).get_historical("anything")), (std::vector<double>{1, 2}));

    // A symbol column that the file lacks is passed over.
    const CSVDataProvider absent(without, {.column_mapping = mapping({.timestamp = "ts", .close = "close",
                                                                       .symbol = "symbol"})});
    EXPECT_EQ(closes_of(absent.get_historical("X")).size(), 2u);
}

// ---- Times ----------------------------------------------------------------------------

TEST_F(FileFeed, TimesComeOutInUtc) {
    struct Case {
        const char* cell;
        const char* datetime;
        const char* date;
    };
    // Offsets are converted to UTC and date() follows the UTC day, so 03:00 at +05:00 falls on the
    // 14th. Fractions print with six digits. The three integer cells are read as seconds,
    // milliseconds and nanoseconds, which is why each gives the same 09:30 UTC.
    const std::vector<Case> cases = {
        {"2024-01-15 09:30:00", "2024-01-15T09:30:00+00:00", "2024-01-15"},
        {"2024-01-15T03:00:00+05:00", "2024-01-14T22:00:00+00:00", "2024-01-14"},
        {"2024-01-15 09:30:00.250", "2024-01-15T09:30:00.250000+00:00", "2024-01-15"},
        {"2024-01-15", "2024-01-15T00:00:00+00:00", "2024-01-15"},
        {"1705311000", "2024-01-15T09:30:00+00:00", "2024-01-15"},           // seconds
        {"1705311000000", "2024-01-15T09:30:00+00:00", "2024-01-15"},        // milliseconds
        {"1705311000000000000", "2024-01-15T09:30:00+00:00", "2024-01-15"},  // nanoseconds
        {"1705311000.5", "2024-01-15T09:30:00.500000+00:00", "2024-01-15"},
    };
    for (const auto& c : cases) {
        const auto path = write("t.csv", std::string("ts,close\n") + c.cell + ",1\n");
        const auto records = CSVDataProvider(path).get_historical("X");
        ASSERT_EQ(records.size(), 1u) << c.cell;
        EXPECT_EQ(records[0].datetime(), c.datetime) << c.cell;
        // ts() gives the same text as datetime().
        EXPECT_EQ(records[0].ts(), c.datetime) << c.cell;
        EXPECT_EQ(records[0].date(), c.date) << c.cell;
    }
}

TEST_F(FileFeed, NumericTimesFollowTheWholeColumn) {
    // A gap makes the column floats; the row without a time is dropped.
    const auto gap = write("gap.csv", "ts,close\n1705311000,1\n,2\n1705311060.5,3\n");
    // 1705311060.5 is 60.5 s after 1705311000, hence 09:31:00.5.
    EXPECT_EQ(times_of(CSVDataProvider(gap).get_historical("X")),
              (std::vector<std::string>{"2024-01-15T09:30:00+00:00", "2024-01-15T09:31:00.500000+00:00"}));

    // One text cell makes the column text: plain numbers then are no times.
    const auto text = write("text.csv", "ts,close\n1705311000,1\n2024-01-15 10:00,2\n");
    // Only the row whose time parses as text survives, with close 2.
    EXPECT_EQ(closes_of(CSVDataProvider(text).get_historical("X")), (std::vector<double>{2}));

    // The unit is the column's, other symbols' rows included: beside
    // milliseconds, a 5 is 5 ms.
    const auto units = write("units.csv", "ts,symbol,close\n1705311000000,HBL,1\n5,OGDC,2\n");
    EXPECT_EQ(times_of(CSVDataProvider(units).get_historical("OGDC")),
              (std::vector<std::string>{"1970-01-01T00:00:00.005000+00:00"}));
}

TEST_F(FileFeed, TimeColumnRules) {
    const auto sorted = write("sorted.csv", "ts,close\n2024-01-17,1\nyesterday,2\n2024-01-15,3\n,4\n2024-01-17,5\n");
    // Of five rows, "yesterday" and the empty cell are dropped. Sorting puts 01-15 (close 3)
    // first, then the two 01-17 rows in file order, 1 before 5.
    const auto records = CSVDataProvider(sorted).get_historical("X");
    // Rows without a time are dropped; equal times keep their file order.
    EXPECT_EQ(closes_of(records), (std::vector<double>{3, 1, 5}));
    EXPECT_EQ(times_of(records), (std::vector<std::string>{"2024-01-15T00:00:00+00:00", "2024-01-17T00:00:00+00:00",
                                                           "2024-01-17T00:00:00+00:00"}));

    const auto no_times = write("bad.csv", "ts,close\nsoon,1\nlater,2\n");
    // When no row has a usable time the call fails instead of returning an empty list.
    EXPECT_EQ(error_of([&] { CSVDataProvider(no_times).get_historical("X"); }),
              "No valid timestamps found in CSV after parsing");

    const auto mixed = write("mixed.csv", "ts,close\n2024-01-15 09:30,1\n2024-01-15 09:30+05:00,2\n");
    // One row with an offset beside one without is refused for the whole column, naming the column
    // and the file.
    EXPECT_EQ(error_of([&] { CSVDataProvider(mixed).get_historical("X"); }),
              "Timestamp column 'ts' of CSV file " + mixed.string() +
                  " mixes times with and without a UTC offset");

    // Offsets may differ from row to row: times are instants, and 10:00 in
    // Karachi comes after 04:30 UTC.
    const auto offsets = write("offsets.csv", "ts,close\n2024-01-15T10:00+05:00,1\n2024-01-15T04:30Z,2\n");
    // 10:00 at +05:00 is 05:00 UTC, later than 04:30, so close 2 comes first.
    EXPECT_EQ(closes_of(CSVDataProvider(offsets).get_historical("X")), (std::vector<double>{2, 1}));

    const auto m = mapping({.timestamp = "Time", .close = "close"});
    // A given time column the file lacks is reported by get_historical, with the file's columns
    // listed.
    EXPECT_EQ(error_of([&] { CSVDataProvider(sorted, {.column_mapping = m}).get_historical("X"); }),
              "Timestamp column 'Time' not found in CSV. Available columns: ['ts', 'close']");
}

TEST_F(FileFeed, DateLayoutsAreReadForTheWholeColumn) {
    struct Case {
        const char* name;
        std::string rows;  // ts,symbol,close
        std::vector<std::string> ogdc;
    };
    // The layout is settled for the whole column, so evidence in any row, of any symbol, fixes how
    // every slash or dash date is read, and with no evidence month comes first. In the third case
    // 05/01 becomes 1 May and sorts after 13 January. One impossible compact date turns the column
    // into seconds: 20240115 s is 1970-08-23 06:15:15, and 20241399 is 1284 s later, 06:36:39.
    const std::vector<Case> cases = {
        {"ambiguous: month first", "01/02/2024,OGDC,1\n01/03/2024 09:30,OGDC,2\n",
         {"2024-01-02T00:00:00+00:00", "2024-01-03T09:30:00+00:00"}},
        {"a first field above 12 shows day first, in another symbol's row too",
         "05/01/2024,OGDC,1\n13-01-2024,HBL,2\n06/01/2024,OGDC,3\n",
         {"2024-01-05T00:00:00+00:00", "2024-01-06T00:00:00+00:00"}},
        {"a second field above 12 shows month first", "05/01/2024,OGDC,1\n01/13/2024,OGDC,2\n",
         {"2024-01-13T00:00:00+00:00", "2024-05-01T00:00:00+00:00"}},
        {"month names", "Jan 15 2024,OGDC,1\n16-Jan-2024 10:00,OGDC,2\n\"February 1, 2024\",OGDC,3\n",
         {"2024-01-15T00:00:00+00:00", "2024-01-16T10:00:00+00:00", "2024-02-01T00:00:00+00:00"}},
        {"compact dates among text", "20240115,OGDC,1\n20240116 09:30,OGDC,2\n",
         {"2024-01-15T00:00:00+00:00", "2024-01-16T09:30:00+00:00"}},
        {"a column of YYYYMMDD integers holds dates", "20240115,OGDC,1\n,OGDC,2\n20240229,OGDC,3\n",
         {"2024-01-15T00:00:00+00:00", "2024-02-29T00:00:00+00:00"}},
        {"one integer that is no date: seconds", "20240115,OGDC,1\n20241399,OGDC,2\n",
         {"1970-08-23T06:15:15+00:00", "1970-08-23T06:36:39+00:00"}},
    };
    for (const auto& c : cases) {
        const auto path = write("dates.csv", "ts,symbol,close\n" + c.rows);
        EXPECT_EQ(times_of(CSVDataProvider(path).get_historical("OGDC")), c.ogdc) << c.name;
    }

    const auto both = write("both.csv", "ts,close\n13/01/2024,1\n01/14/2024,2\n05/01/2024,3\n");
    // Evidence for both layouts is refused, and the message quotes the first cell showing each.
    EXPECT_EQ(error_of([&] { CSVDataProvider(both).get_historical("X"); }),
              "Timestamp column 'ts' of CSV file " + both.string() +
                  " mixes dates written day first ('13/01/2024') with dates written month first ('01/14/2024')");
    // Bounds read the same layouts.
    const auto path = write("b.csv", "ts,close\n15/01/2024,1\n16/01/2024,2\n");
    // Bounds are read with the same layouts: "Jan 16 2024" keeps only the day-first 16/01 row.
    EXPECT_EQ(closes_of(CSVDataProvider(path).get_historical("X", {.start = "Jan 16 2024"})), (std::vector<double>{2}));
}

TEST_F(FileFeed, HeaderNamesAndSymbolsAreTrimmedAndCaseMappedByUnicodeRules) {
    // A no-break space after "Symbol" and around "Close": still the symbol
    // and close columns, so one symbol's rows come back, not every row.
    const auto path = write("u.csv",
                            "ts,Symbol\xC2\xA0,\xC2\xA0" "Close\xE2\x80\x83\n"
                            "2024-01-15,OGDC,1\n"
                            "2024-01-15,HBL,2\n"
                            "2024-01-16,caf\xC3\xA9\xC2\xA0,3\n"
                            "2024-01-17,CAF\xC3\x89,4\n"
                            "2024-01-18,stra\xC3\x9F" "e,5\n");
    const CSVDataProvider provider(path);
    // Header names keep their Unicode blanks as written, though matching trims them.
    EXPECT_EQ(provider.column_mapping().symbol(), "Symbol\xC2\xA0");
    EXPECT_EQ(provider.column_mapping().close(), "\xC2\xA0" "Close\xE2\x80\x83");
    EXPECT_EQ(closes_of(provider.get_historical("OGDC")), (std::vector<double>{1}));
    // Symbols compare after Unicode trimming and case mapping. The café cell with a trailing
    // no-break space and the upper-case cell both match "Café". Full upper-casing can turn one
    // letter into two, which is how the last cell matches STRASSE.
    EXPECT_EQ(closes_of(provider.get_historical("Café")), (std::vector<double>{3, 4}));
    EXPECT_EQ(closes_of(provider.get_historical("STRASSE")), (std::vector<double>{5}));

    const auto plain = write("plain.csv", "ts,close\n2024-01-15,1\n");
    const CSVDataProvider fixed(plain, {.symbol = "café"});
    // The fixed symbol is upper-cased by the same Unicode rules, so "café" becomes "CAFÉ".
    EXPECT_EQ(fixed.symbol(), "CAFÉ");
    EXPECT_EQ(closes_of(fixed.get_historical("Café")), (std::vector<double>{1}));
}

TEST_F(FileFeed, WhitespaceOnlyLinesAreBlank) {
    // A line of blanks would be a row whose time is text, turning a column of
    // epoch seconds into text and losing every time.
    const auto path = write("ws.csv", "ts,close\n1705311000,1\n   \n\t\xC2\xA0\r\n1705311060,2\n  ");
    // The final blanks without a newline also count as a blank last line, so only the two timed
    // rows come back.
    EXPECT_EQ(closes_of(CSVDataProvider(path).get_historical("X")), (std::vector<double>{1, 2}));
}

TEST_F(FileFeed, HeaderWithAnEmptyNameGivesTheProvidersError) {
    // An empty name at the end, at the start or between names must fail construction with
    // DataProviderError about the price column; another exception type, or none at all, fails the
    // test.
    for (const std::string file : {"ts,\n2024-01-15,5\n", ",ts\n5,2024-01-15\n", "ts,,note\n2024-01-15,5,x\n"}) {
        const auto path = write("e.csv", file);
        try {
            CSVDataProvider provider(path);
            ADD_FAILURE() << "no error for " << file;
        } catch (const DataProviderError& e) {
            EXPECT_NE(std::string(e.what()).find("price column"), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << file << ": " << e.what();
        }
    }
    // Named columns beside an empty one are found as before.
    const auto path = write("e2.csv", "ts,,close\n2024-01-15,x,5\n");
    // The cell under the empty name is ignored, and the close beside it is read.
    EXPECT_EQ(closes_of(CSVDataProvider(path).get_historical("X")), (std::vector<double>{5}));
}

TEST_F(FileFeed, APathThatCannotBeLookedAtIsNoMissingFile) {
    // A loop of links stands for any path the system refuses to look at,
    // and works as root too.
    std::filesystem::create_directory_symlink(dir.path() / "loop", dir.path() / "loop");
    const auto looped = dir.path() / "loop" / "x.csv";
    // A path the system refuses to look at is reported as unreadable, with the system's reason,
    // and not as a missing file.
    EXPECT_EQ(error_of([&] { CSVDataProvider{looped}; }),
              "CSV file cannot be read: " + looped.string() + ": Too many levels of symbolic links");
}

TEST_F(FileFeed, AFileInAFolderThatMayNotBeReadIsReportedAsUnreadable) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
    const auto folder = dir.path() / "locked";
    std::filesystem::create_directory(folder);
    const auto path = write("locked/x.csv", "ts,close\n2024-01-15,1\n");
    std::filesystem::permissions(folder, std::filesystem::perms::none);
    const std::string error = error_of([&] { CSVDataProvider{path}; });
    // The permissions are restored before the check, so the folder can be entered and cleaned up
    // even when the expectation fails.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_EQ(error, "CSV file cannot be read: " + path.string() + ": Permission denied");
}

TEST_F(FileFeed, ReadingWhileAnotherProcessTruncatesTheFileNeverCrashes) {
    std::string body = "ts,symbol,close\n";
    while (body.size() < (4u << 20)) body += "2024-01-15 09:30:00,OGDC,101.25\n";
    const auto path = write("live.csv", body);
    // Built before the thread starts, so header detection sees the whole file.
    const CSVDataProvider provider(path);
    std::atomic<bool> stop{false};
    std::thread truncator([&] {
        while (!stop) {
            // Each pass cuts the file to 100 bytes, mid-row, and then rewrites it whole, so reads
            // meet a short, partial or complete file.
            std::filesystem::resize_file(path, 100);
            std::ofstream(path, std::ios::binary) << body;
        }
    });
    std::size_t failures = 0;
    for (int i = 0; i < 40; ++i) {
        try {
            provider.get_historical("OGDC");
        } catch (const DataProviderError&) {
            ++failures;  // a clear error is fine; a signal is not
        }
    }
    stop = true;
    truncator.join();
    // The bound holds for any count. The test fails only if a read crashes, or throws something
    // other than DataProviderError, which would escape the loop.
    EXPECT_LE(failures, 40u);
}

TEST_F(FileFeed, TellsWhichRowsWerePassedOverAndWhy) {
    const auto path = write("skips.csv",
                            "ts,symbol,close\n"
                            "2024-01-15,OGDC,1\n"
                            "2024-01-16,OGDC,n/a\n"  // missing marker: a NaN close, kept
                            "soon,OGDC,2\n"
                            "2024-01-17,HBL,x\n"      // another symbol: not counted
                            "2024-01-18,OGDC,abc\n"
                            "2024-01-19,OGDC,1.5.0\n"
                            ",OGDC,3\n");
    data::SkippedRows skipped;
    const auto records = CSVDataProvider(path).get_historical("OGDC", {}, skipped);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(skipped.no_time.rows, 2u);
    EXPECT_EQ(skipped.no_time.first_line, 4u);
    EXPECT_EQ(skipped.bad_price.rows, 2u);
    EXPECT_EQ(skipped.bad_price.first_line, 6u);
    // The NaN close is returned, and named as one a backtest drops.
    EXPECT_EQ(skipped.bad_close.rows, 1u);
    EXPECT_EQ(skipped.bad_close.first_line, 3u);
    EXPECT_EQ(skipped.total(), 5u);

    // Rows outside the range are not counted as passed over.
    CSVDataProvider(path).get_historical("OGDC", {.start = "2024-01-19"}, skipped);
    EXPECT_EQ(skipped.bad_price.rows, 1u);
    EXPECT_EQ(skipped.bad_price.first_line, 7u);
}

TEST_F(FileFeed, NamesTheRowsItReturnsThatABacktestCannotTakeAsWritten) {
    // Every row is returned as the file has it; the report names what a
    // backtest will drop or fill in, judged in time order.
    const auto path = write("vendor.csv",
                            "ts,open,high,low,close,volume\n"
                            "2024-01-15 09:30,100,101,99,100,\"1,234,567\"\n"  // 2: a volume that is no number
                            "2024-01-15 09:45,0,1,0,0,500\n"              // 3: bad close (its open is not named)
                            "2024-01-15 10:00,-3,1,-4,-3,500\n"           // 4: bad close
                            "2024-01-15 10:15,1,inf,1,inf,500\n"          // 5: bad close
                            "2024-01-15 10:30,1,1,1,nan,500\n"            // 6: bad close (missing)
                            "2024-01-15 10:45,101,102,100,101,\n"         // 7: a missing volume
                            "2024-01-15 09:30,99,100,98,99,700\n"         // 8: 09:30 again
                            "2024-01-15 10:45,102,103,101,102,800\n"      // 9: 10:45 again
                            "2024-01-15 09:45,98,99,97,98,600\n"          // 10: 09:45's first usable row
                            "2024-01-15 11:00,100,101,99,100,inf\n"       // 11: volumes that are no finite number
                            "2024-01-15 11:15,100,101,99,100,Infinity\n"  // 12
                            "2024-01-15 11:30,100,101,99,100,1e400\n"     // 13
                            "2024-01-15 11:45,0,101,99,100,500\n"         // 14: opens a backtest replaces
                            "2024-01-15 12:00,n/a,101,99,100,500\n"       // 15
                            "2024-01-15 12:15,abc,101,99,100,500\n"       // 16 (the reader takes the price)
                            "2024-01-15 12:30,-1,101,99,100,500\n"        // 17
                            "2024-01-15 12:45,100,inf,99,100,500\n"       // 18: a high, a low
                            "2024-01-15 13:00,100,101,x,100,500\n");      // 19
    const CSVDataProvider feed(path);
    data::SkippedRows skipped;
    const auto records = feed.get_historical("OGDC", {}, skipped);
    // Passing a report does not change what is returned.
    const auto plain = feed.get_historical("OGDC");
    EXPECT_EQ(times_of(records), times_of(plain));
    ASSERT_EQ(records.size(), 18u);
    EXPECT_EQ(records[0].close, 100.0);  // equal times keep file order
    EXPECT_EQ(records[1].close, 99.0);
    // The quoted "1,234,567" is one cell but not a number, so the volume is 0.
    EXPECT_EQ(records[0].volume, 0.0);

    struct Expected {
        const char* kind;
        const data::SkippedRows::Reason& reason;
        std::size_t rows, first_line;
    };
    for (const Expected& e : {Expected{"no_time", skipped.no_time, 0, 0}, Expected{"bad_price", skipped.bad_price, 0, 0},
                              Expected{"bad_close", skipped.bad_close, 4, 3},
                              Expected{"bad_open_high_low", skipped.bad_open_high_low, 6, 14},
                              Expected{"bad_volume", skipped.bad_volume, 5, 2},
                              Expected{"repeated_time", skipped.repeated_time, 2, 8}}) {
        EXPECT_EQ(e.reason.rows, e.rows) << e.kind;
        EXPECT_EQ(e.reason.first_line, e.first_line) << e.kind;
    }
    // Kinds are described in this fixed order, with counts of zero left out.
    EXPECT_EQ(skipped.describe(),
              "4 rows whose close is not a positive number, dropped (first at line 3); 6 rows whose open, high or low "
              "could not be used as written, filled in from open and close (first at line 14); 5 rows whose volume is "
              "missing or not a finite number, taken as 0 (first at line 2); 2 rows repeating the time of an earlier "
              "row, dropped (first at line 8)");
    // The cleaning a backtest runs drops the same rows, and fills in what
    // the reader left as the file has it.
    data::SkippedRows cleaned;
    const data::BarColumns bars = data::BarColumns::from_bars(records, &cleaned);
    // 18 records less 4 bad closes and 2 repeated times leave 12 bars.
    EXPECT_EQ(bars.size(), 12u);
    EXPECT_EQ(cleaned.bad_close.rows, 4u);
    EXPECT_EQ(cleaned.repeated_time.rows, 2u);
    EXPECT_EQ(cleaned.bad_open_high_low.rows, 4u);  // not the cells the reader replaced by the price
    EXPECT_EQ(cleaned.bad_volume.rows, 4u);         // nor the volume it took as 0
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_TRUE(bars.open[i] > 0.0 && std::isfinite(bars.open[i]) && std::isfinite(bars.high[i]) &&
                    std::isfinite(bars.low[i]) && std::isfinite(bars.volume[i]))
            << "bar " << i;
    }

    const auto clean = write("clean.csv", "ts,close,volume\n2024-01-15 09:30,100,5\n2024-01-15 09:45,101,6\n");
    // A file with nothing to report resets the reused report to zero, and describe() gives empty
    // text.
    CSVDataProvider(clean).get_historical("OGDC", {}, skipped);
    EXPECT_EQ(skipped.total(), 0u);
    EXPECT_EQ(skipped.describe(), "");
}

// ---- Range ------------------------------------------------------------------------------

TEST_F(FileFeed, RangeIsInclusive) {
    const auto naive = write("naive.csv",
                             "ts,close\n"
                             "2024-01-15 09:30:00,1\n"
                             "2024-01-16 00:00:00,2\n"
                             "2024-01-16 15:30:00,3\n"
                             "2024-01-17 09:30:00,4\n");
    const CSVDataProvider provider(naive);
    struct Case {
        const char* name;
        data::HistoricalQuery query;
        std::vector<double> closes;
    };
    // A date bound means its midnight, so end 2024-01-16 keeps the 00:00 row but not the 15:30
    // one. A start and end on the same date keep only that midnight row. Empty text sets no bound.
    const std::vector<Case> cases = {
        {"open ends", {}, {1, 2, 3, 4}},
        {"equal ends are in", {.start = "2024-01-15 09:30:00", .end = "2024-01-16 15:30:00"}, {1, 2, 3}},
        {"a date means its midnight", {.end = date::year_month_day{date::year(2024) / 1 / 16}}, {1, 2}},
        {"date text", {.start = "2024-01-16", .end = "2024-01-16"}, {2}},
        {"date-time bound", {.start = core::DateTime::parse_iso("2024-01-16T15:30")}, {3, 4}},
        {"empty text is no bound", {.start = "", .end = "2024-01-15 23:59"}, {1}},
    };
    for (const auto& c : cases) EXPECT_EQ(closes_of(provider.get_historical("X", c.query)), c.closes) << c.name;

    // The message names an open end as None, prints a date bound as a date and a date-time bound
    // with a six-digit fraction.
    EXPECT_EQ(error_of([&] { provider.get_historical("X", {.start = "2030-01-01"}); }),
              "No data found in date range 2030-01-01 to None");
    EXPECT_EQ(error_of([&] {
                  provider.get_historical("X", {.start = date::year_month_day{date::year(2030) / 1 / 2},
                                                .end = core::DateTime::parse_iso("2030-01-03T04:05:06.5")});
              }),
              "No data found in date range 2030-01-02 to 2030-01-03 04:05:06.500000");
    // A bound that reads as neither a date nor a date-time is refused, and the message quotes it.
    EXPECT_EQ(error_of([&] { provider.get_historical("X", {.start = "someday"}); }),
              "start 'someday' is not a date or date-time");
}

TEST_F(FileFeed, RangeRefusesToMixTimesWithAndWithoutOffset) {
    const auto aware = write("aware.csv",
                             "ts,close\n"
                             "2024-01-15T09:30:00+05:00,1\n"
                             "2024-01-15T15:30:00+05:00,2\n");
    const CSVDataProvider zoned(aware);
    // Aware bounds compare as instants: 05:00 UTC is 10:00 in Karachi.
    EXPECT_EQ(closes_of(zoned.get_historical("X", {.start = "2024-01-15T05:00:00Z"})), (std::vector<double>{2}));
    // A date-only bound has no offset, so it cannot be compared with a file whose times carry one.
    EXPECT_EQ(error_of([&] { zoned.get_historical("X", {.start = "2024-01-15"}); }),
              "Cannot compare start 2024-01-15, a time without a UTC offset, with the times of CSV file " +
                  aware.string() + ", which carry one; give a bound with a UTC offset");

    const auto naive = write("naive.csv", "ts,close\n2024-01-15 09:30:00,1\n");
    // The reverse case is refused too: a bound with an offset against a file whose times have
    // none.
    EXPECT_EQ(error_of([&] {
                  CSVDataProvider(naive).get_historical(
                      "X", {.end = core::DateTime::parse_iso("2024-01-16T00:00:00+05:00")});
              }),
              "Cannot compare end 2024-01-16 00:00:00+05:00, a time with a UTC offset, with the times of CSV file " +
                  naive.string() + ", which carry none; give a bound without a UTC offset");
}

// ---- Prices ----------------------------------------------------------------------------

TEST_F(FileFeed, CellsConvertOrFallBack) {
    const auto path = write("cells.csv",
                            "ts,open,high,low,close,volume\n"
                            "2024-01-15,1,2,0.5,1.5,100\n"
                            "2024-01-16,x,y,z,2.5,many\n"
                            "2024-01-17,1,2,0.5,n/a?,100\n"
                            "2024-01-18,,,,,\n"
                            "2024-01-19, 3 ,4,2,3.5, 7 \n");
    const auto records = CSVDataProvider(path).get_historical("X");
    ASSERT_EQ(records.size(), 4u);  // the row whose close is no number is dropped
    auto fields = [](const HistoryRecord& r) { return std::vector<double>{r.open, r.high, r.low, r.close, r.volume}; };
    EXPECT_EQ(fields(records[0]), (std::vector<double>{1, 2, 0.5, 1.5, 100}));
    // Opens, highs and lows that are not numbers take the close, 2.5, and a volume that is not a
    // number becomes 0.
    EXPECT_EQ(fields(records[1]), (std::vector<double>{2.5, 2.5, 2.5, 2.5, 0.0}));
    // A row of empty cells is kept with NaN in every field.
    for (double v : fields(records[2])) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(fields(records[3]), (std::vector<double>{3, 4, 2, 3.5, 7}));
    // to_dict prints whole floats with ".0" and repeats the UTC time as both datetime and ts.
    EXPECT_EQ(records[3].to_dict().dump(),
              R"({"datetime":"2024-01-19T00:00:00+00:00","date":"2024-01-19","ts":"2024-01-19T00:00:00+00:00",)"
              R"("open":3.0,"high":4.0,"low":2.0,"close":3.5,"volume":7.0})");
}

TEST_F(FileFeed, ChoosesThePriceColumn) {
    const auto path = write("prices.csv", "ts,last,lo,hi,close\n2024-01-15,1,2,3,4\n");
    struct Case {
        const char* name;
        Fields fields;
        std::string outcome;  // the close of the one record, or the error
    };
    // close is chosen before price, and price before open, high and low. A missing open, high or
    // low column is passed over, so hi gives 3.0; a close or price column named but missing from
    // the file is an error that lists the file's columns.
    const std::vector<Case> cases = {
        {"close before price", {.timestamp = "ts", .price = "last", .close = "close"}, "4.0"},
        {"price", {.timestamp = "ts", .price = "last"}, "1.0"},
        {"first present of open, high, low", {.timestamp = "ts", .open = "op", .high = "hi", .low = "lo"}, "3.0"},
        {"none present", {.timestamp = "ts", .open = "op", .high = "hh"}, "No price column available"},
        {"close missing from the file",
         {.timestamp = "ts", .price = "last", .close = "Close"},
         "Price column 'Close' not found in CSV file " + path.string() +
             ". Available columns: ['ts', 'last', 'lo', 'hi', 'close']"},
        {"price missing from the file",
         {.timestamp = "ts", .price = "px"},
         "Price column 'px' not found in CSV file " + path.string() +
             ". Available columns: ['ts', 'last', 'lo', 'hi', 'close']"},
    };
    for (const auto& c : cases) {
        const CSVDataProvider provider(path, {.column_mapping = mapping(c.fields)});
        std::string outcome;
        try {
            const auto records = provider.get_historical("X");
            // float_repr prints 4 as "4.0", which keeps each outcome comparable as text.
            outcome = records.size() == 1 ? core::text::float_repr(records[0].close) : "rows: " + std::to_string(records.size());
        } catch (const DataProviderError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

// ---- The sample file ---------------------------------------------------------------------

TEST(SampleData, ReadsBackExactly) {
    // The path is built from VELMORA_SOURCE_DIR, so the test reads the sample file from the source
    // tree.
    const auto path = std::filesystem::path(VELMORA_SOURCE_DIR) / "data/sample/ogdc_15m.csv";
    const CSVDataProvider provider(path);
    EXPECT_EQ(provider.column_mapping().fields(), (Fields{.timestamp = "timestamp",
                                                           .price = "close",
                                                           .open = "open",
                                                           .high = "high",
                                                           .low = "low",
                                                           .close = "close",
                                                           .volume = "volume",
                                                           .symbol = "symbol"}));
    // The request is lower case, and the file's symbol cells still match it.
    const auto records = provider.get_historical("ogdc");
    ASSERT_EQ(records.size(), 240u);
    EXPECT_EQ(records.front().to_dict().dump(),
              R"({"datetime":"2024-01-15T04:30:00+00:00","date":"2024-01-15","ts":"2024-01-15T04:30:00+00:00",)"
              R"("open":95.44,"high":95.44,"low":94.33,"close":94.54,"volume":156905.0})");

    // Every cell comes back as the plain row reader and the C library read it.
    const auto rows = core::csv::read_rows(path);
    // The plain reader also returns the header row, hence one row more than the records.
    ASSERT_EQ(rows.size(), records.size() + 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& row = rows[i + 1];
        const auto& r = records[i];
        // Each record time is the row's ISO text converted to UTC; row[0] is the time cell and
        // row[2] to row[6] hold open, high, low, close and volume.
        ASSERT_EQ(r.datetime(), core::DateTime::parse_iso(row[0]).to_utc().iso()) << i;
        EXPECT_EQ(r.open, std::strtod(row[2].c_str(), nullptr)) << i;
        EXPECT_EQ(r.high, std::strtod(row[3].c_str(), nullptr)) << i;
        EXPECT_EQ(r.low, std::strtod(row[4].c_str(), nullptr)) << i;
        EXPECT_EQ(r.close, std::strtod(row[5].c_str(), nullptr)) << i;
        EXPECT_EQ(r.volume, std::strtod(row[6].c_str(), nullptr)) << i;
        // The sample's bars are well formed: each low is at most the lower of open and close, and
        // each high is at least the higher.
        EXPECT_LE(r.low, std::min(r.open, r.close)) << i;
        EXPECT_GE(r.high, std::max(r.open, r.close)) << i;
    }
}
