#pragma once
// Reading delimited text files (CSV and its cousins) and the cell conversions
// that go with them.
//
// Three layers, each usable on its own:
//
//   * decode(): file bytes in a named encoding to UTF-8 text;
//   * Reader: splits text into rows of fields. Fields may be quoted with '"';
//     a quoted field may hold the delimiter, line breaks and doubled quotes
//     ("" stands for one "). Lines end with \n, \r\n or a lone \r;
//   * read_frame() / parse_frame(): a whole file into a core::Frame, the
//     first row naming the columns, each column typed by what its cells hold.
//
// Plus the cell readers the history files need: parse_number() for decimal
// text, parse_datetime_flexible() for the common date-time layouts, and
// datetime_from_epoch() for numeric times.
//
// Everything here is a plain function or a value type with no shared state;
// a Reader must not be used from two threads at once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/frame.hpp"

namespace velmora::core::csv {

// ---- Encodings ---------------------------------------------------------------

/// Decodes file bytes to UTF-8 text. Known names (letter case, '-' and '_'
/// do not matter): "utf-8" / "utf8" / "utf-8-sig" (a leading byte-order mark
/// is dropped with any of them), "latin-1" / "latin1" / "iso-8859-1" /
/// "l1" (every byte is one character, converted to UTF-8) and "ascii" /
/// "us-ascii". ValueError for any other name, and for bytes that are not
/// valid in the encoding (naming the byte and its offset).
///
/// With `final_chunk` false the bytes are the start of a longer file: a
/// UTF-8 sequence cut off at the very end is dropped instead of refused.
std::string decode(std::string bytes, std::string_view encoding, bool final_chunk = true);

/// True when decode() knows the encoding name.
bool is_known_encoding(std::string_view encoding);

// ---- Rows --------------------------------------------------------------------

/// Splits text into rows of fields, one row per call to next().
///
/// A line with no characters at all is a blank line: it is passed over when
/// `skip_blank_lines` is set, else it is a row with no fields. With
/// `skip_blank_lines` set, a line of whitespace alone (Unicode's, other than
/// the delimiter) is passed over as well. A quote that
/// opens a field starts a quoted field; a quote anywhere else in an unquoted
/// field is an ordinary character, and text between a closing quote and the
/// next delimiter is kept as written ("ab"c reads as abc). A quoted field
/// that never closes is a ValueError naming the line it starts on.
class Reader {
public:
    /// ValueError when `delimiter` is a quote or a line-break character.
    explicit Reader(std::string_view text, char delimiter = ',', bool skip_blank_lines = false);

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// Reads the next row; false at the end of the text. The fields stay
    /// valid until the next call (they point into the text, or into the
    /// reader for fields that held doubled quotes).
    bool next();
    std::span<const std::string_view> fields() const { return fields_; }

    /// Byte offset of the current row's first character.
    std::size_t row_offset() const { return row_begin_; }
    /// Byte offset just past the current row and its line break.
    std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }
    /// 1-based line number the current row starts on (counted on demand, so
    /// it costs a pass over the text before the row: use it for messages).
    std::size_t line_number() const;
    /// False when the current row ran to the end of the text without a line
    /// break (the text may have been cut short).
    bool row_terminated() const { return terminated_; }

private:
    std::string& scratch();

    const char* begin_;
    const char* pos_;
    const char* end_;
    char delimiter_;
    bool skip_blank_;
    bool terminated_ = false;
    std::size_t row_begin_ = 0;
    bool stop_[256] = {};
    std::vector<std::string_view> fields_;
    std::deque<std::string> scratch_;  // deque: element addresses stay put
    std::size_t scratch_used_ = 0;
};

struct FileOptions {
    char delimiter = ',';
    std::string encoding = "utf-8";
    bool skip_blank_lines = true;
};

/// A whole file as UTF-8 text, for reading in place. The file is read once
/// into memory that the FileText owns (huge pages where the system offers
/// them) and checked there; a Latin-1 file with bytes above 0x7F is converted
/// into a copy. A leading UTF-8 byte-order mark is left out. Errors as
/// read_text, and an OSError naming the path when the file shrinks while it
/// is read (another process truncating it): the text never changes or
/// vanishes under a reader.
class FileText {
public:
    explicit FileText(const std::filesystem::path& path, std::string_view encoding = "utf-8");
    ~FileText();
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;

    std::string_view view() const { return view_; }

private:
    void release();

    void* map_ = nullptr;  // the read buffer (anonymous memory), when the file was read into one
    std::size_t map_size_ = 0;
    std::string decoded_;
    std::string_view view_;
};

/// The whole file decoded to UTF-8. OSError naming the path when it cannot
/// be read (a folder included); ValueError naming the path for an unknown
/// encoding or undecodable bytes.
std::string read_text(const std::filesystem::path& path, std::string_view encoding = "utf-8");

/// The first `max_rows` rows of a file (all of them by default), fields as
/// text. Only as much of the file is read and decoded as those rows need.
/// Errors as read_text and Reader, each naming the path.
std::vector<std::vector<std::string>> read_rows(const std::filesystem::path& path, const FileOptions& options = {},
                                                std::size_t max_rows = std::numeric_limits<std::size_t>::max());

// ---- Cells -------------------------------------------------------------------

/// True for an empty cell and for the missing-value markers: NA, N/A, n/a,
/// NaN, nan, -NaN, -nan, NULL, null, None, #N/A, #NA, <NA> (exact text; blanks
/// around a marker make it ordinary text).
bool is_missing(std::string_view cell);

/// A decimal number with optional sign, fraction and exponent ("-1.5e3",
/// ".5", "7."), ASCII blanks around it allowed, or the words nan, inf and
/// infinity in any letter case with an optional sign. nullopt for anything
/// else, empty text included. Correctly rounded; out-of-range magnitudes
/// give +-inf or +-0.
std::optional<double> parse_number(std::string_view text);

/// An optionally signed run of decimal digits (blanks around allowed) that
/// fits in 64 bits; nullopt otherwise.
std::optional<std::int64_t> parse_integer(std::string_view text);

// ---- Tables ------------------------------------------------------------------

/// The column names a header row gives: the names as written, an empty name
/// becoming "column_<n>" (n its 1-based position) and a repeated name getting
/// ".1", ".2", ... appended (skipping names the header already has).
std::vector<std::string> column_names(std::span<const std::string_view> header);

/// Reads the rows of a delimited text the way parse_frame does, without
/// building columns: blank lines are passed over, the first row gives the
/// column names, and next() steps through the data rows. A row may be
/// shorter than the header (the cells past its end are missing, like empty
/// ones); a longer one is a ValueError naming its line.
class TableReader {
public:
    /// Reads the header row; ValueError "no header row" when there is none.
    TableReader(std::string_view text, char delimiter = ',');

    const std::vector<std::string>& columns() const { return columns_; }
    /// Reads the next data row; false at the end of the text.
    bool next();
    std::span<const std::string_view> fields() const { return reader_.fields(); }
    const Reader& reader() const { return reader_; }

private:
    Reader reader_;
    std::vector<std::string> columns_;
};

namespace detail {
/// Asks the kernel to back a large buffer that is about to be filled with
/// huge pages, so that filling it takes a few page faults rather than one per
/// 4 KiB (where faults are dear this is most of the cost of a big read).
/// Only the whole 2 MiB pages inside the buffer are advised; a no-op for
/// smaller buffers and where the system offers no such advice.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;
}  // namespace detail

// ---- Frames ------------------------------------------------------------------

struct FrameOptions {
    char delimiter = ',';
    std::string encoding = "utf-8";
};

/// Reads a delimited file into a Frame: see parse_frame for the rules.
/// Every failure names the path: OSError when the file cannot be read,
/// ValueError for an unknown encoding, undecodable bytes, a file with no
/// header row (an empty file included), a row with more fields than the
/// header or an unterminated quoted field.
Frame read_frame(const std::filesystem::path& path, const FrameOptions& options = {});

/// A Frame from UTF-8 text. Blank lines are passed over everywhere; the first
/// row names the columns as written (an empty name becomes "column_<n>", n
/// its 1-based position; a repeated name gets ".1", ".2", ... appended).
/// Empty cells and is_missing() markers are missing values. A row shorter
/// than the header is padded with missing values; a longer one is a
/// ValueError naming its line. Each column is typed by its cells:
///   * every present cell an integer (parse_integer) and none missing: int64;
///   * every present cell a number (parse_number): float64, missing as NaN;
///   * otherwise text, exactly as written, missing as nullopt.
/// A file with a header alone gives a Frame with those columns (text) and no
/// rows.
Frame parse_frame(std::string_view text, char delimiter = ',');

}  // namespace velmora::core::csv

namespace velmora::core {

/// How a numeric date with its day and month before the year is read when
/// either reading is a valid date ("05/01/2024").
enum class DateOrder { MonthFirst, DayFirst };

/// Date-time text in the common layouts, or nullopt:
///   date:    YYYY-MM-DD or YYYY/MM/DD (month and day of one or two digits);
///            MM/DD/YYYY or DD/MM/YYYY ('/', '-' or '.' between the fields):
///            `order` decides, unless a first field above 12 shows the day
///            (15/01/2024) or a second one above 12 the month (01/15/2024);
///            a month name, English, full or of three letters, any case:
///            "Jan 15 2024", "January 15, 2024", "15-Jan-2024",
///            "15 Jan 2024", "2024-Jan-15"; compact YYYYMMDD ("20240115");
///   time:    after 'T' or blanks: HH:MM, HH:MM:SS or HH:MM:SS.f (1-9
///            fraction digits, '.' or ','; digits past the sixth are dropped);
///   offset:  directly or after blanks: Z, UTC, GMT, +HH, +HHMM, +HH:MM (or -).
/// Blanks around the whole text are allowed. A date alone is its midnight.
/// With an offset the result is aware, else naive. Fields out of range
/// (month 13, Feb 30, hour 24, second 60, offset of 24 hours) give nullopt.
std::optional<DateTime> parse_datetime_flexible(std::string_view text, DateOrder order = DateOrder::MonthFirst);

/// What a text in the numeric day-and-month-first layout shows about its
/// order: DayFirst when its first field is above 12, MonthFirst when its
/// second is, Either when both readings are dates that differ; None for
/// texts in other layouts (and for equal fields, which read alike). A column
/// is read in one order: day first when any of its cells shows it.
enum class DateOrderShown { None, Either, MonthFirst, DayFirst };
DateOrderShown date_order_shown(std::string_view text);

/// A compact YYYYMMDD date held as an integer (20240115), as a naive
/// midnight; nullopt when the number is no such date.
std::optional<DateTime> date_from_compact(std::int64_t yyyymmdd);

/// Units of a numeric time since the Unix epoch.
enum class EpochUnit { Seconds, Milliseconds, Microseconds, Nanoseconds };

/// The unit a column of epoch numbers is read in, judged by the largest
/// magnitude in it: below 1e11 seconds, below 1e14 milliseconds, below 1e17
/// microseconds, else nanoseconds. Every time from 1973 to 5138 is then read
/// in the unit it was written in.
EpochUnit epoch_unit_for(double max_magnitude);

/// A naive date-time `value` units after the Unix epoch (truncated to whole
/// microseconds, toward the past); nullopt for NaN, infinities and times
/// outside the years 1 to 9999.
std::optional<DateTime> datetime_from_epoch(double value, EpochUnit unit);
std::optional<DateTime> datetime_from_epoch(std::int64_t value, EpochUnit unit);

}  // namespace velmora::core
