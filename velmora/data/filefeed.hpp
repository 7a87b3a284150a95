#pragma once
// CSV data provider for backtesting with flexible column mapping.
//
// Reads historical prices from one delimited text file in any of these
// layouts, among others:
//   * OHLCV:  timestamp, open, high, low, close, volume
//   * simple: symbol, timestamp, price, volume
//   * custom: any column names, given by a CSVColumnMapping.
// When no mapping is given the columns are worked out from the header row
// (see CSVDataProvider). get_historical() returns the rows of one symbol in
// time order, every time in UTC. Nothing is cached: each call reads the file
// again, so a provider holds no open file and never changes after it is
// built (calls from several threads are safe).
//
// Every failure about the file or its data is a utils::DataProviderError;
// read failures carry the underlying error nested (std::throw_with_nested).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <date/date.h>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"
#include "velmora/data/bar.hpp"
#include "velmora/utils/exceptions.hpp"

namespace velmora::data {

/// The column names of a history file, each exactly as the header row writes
/// it (letter case and surrounding blanks count). An empty name counts as
/// not set.
class CSVColumnMapping {
public:
    struct Fields {
        std::string timestamp;                 ///< each row's time (required)
        std::optional<std::string> price;      ///< traded or last price
        std::optional<std::string> open;
        std::optional<std::string> high;
        std::optional<std::string> low;
        std::optional<std::string> close;
        std::optional<std::string> volume;
        std::optional<std::string> symbol;     ///< each row's symbol
        bool operator==(const Fields&) const = default;
    };

    /// Checks the fields, in this order: core::ValueError "timestamp column
    /// is required" when `timestamp` is not set; "At least one price column
    /// (price, open, high, low, or close) is required" when none of those is.
    explicit CSVColumnMapping(Fields fields);

    /// From a settings mapping keyed by the field names ("timestamp",
    /// "price", "open", "high", "low", "close", "volume", "symbol"), each a
    /// column name or null. core::TypeError for another key, a value that is
    /// neither text nor null, or a missing "timestamp"; then validated.
    static CSVColumnMapping from_dict(const core::Json& mapping);
    /// All eight fields in order, null where not set.
    core::Json to_dict() const;

    const Fields& fields() const { return fields_; }
    const std::string& timestamp() const { return fields_.timestamp; }
    const std::optional<std::string>& price() const { return fields_.price; }
    const std::optional<std::string>& open() const { return fields_.open; }
    const std::optional<std::string>& high() const { return fields_.high; }
    const std::optional<std::string>& low() const { return fields_.low; }
    const std::optional<std::string>& close() const { return fields_.close; }
    const std::optional<std::string>& volume() const { return fields_.volume; }
    const std::optional<std::string>& symbol() const { return fields_.symbol; }

    bool operator==(const CSVColumnMapping&) const = default;

private:
    Fields fields_;
};

/// One end of a requested time range: a date-time, a calendar date (its
/// midnight) or text in a layout core::parse_datetime_flexible reads (a date
/// alone is its midnight). Empty text means no bound.
class TimeBound {
public:
    TimeBound(core::DateTime value) : value_(value) {}
    TimeBound(date::year_month_day value) : value_(value) {}
    TimeBound(std::string value) : value_(std::move(value)) {}
    TimeBound(const char* value) : value_(std::string(value)) {}

    /// True for empty text.
    bool empty() const;
    /// The bound as written in messages: text unchanged, a date as
    /// YYYY-MM-DD, a date-time as "YYYY-MM-DD HH:MM:SS" with ".ffffff" when
    /// its microseconds are not zero and "+HH:MM" when it has an offset.
    std::string text() const;
    /// The point in time; core::ValueError naming `what` for text that is no
    /// date or date-time.
    core::DateTime resolve(std::string_view what) const;

private:
    std::variant<core::DateTime, date::year_month_day, std::string> value_;
};

// Rows come back as data::HistoryRecord, the one bar type (velmora/data/bar.hpp).

struct CSVDataProviderOptions {
    /// The file's columns; nullopt works them out from the header row.
    std::optional<CSVColumnMapping> column_mapping;
    /// The one symbol of a file without a symbol column (stored upper-cased;
    /// empty text counts as none).
    std::optional<std::string> symbol;
    /// One character.
    std::string delimiter = ",";
    /// utf-8 (with or without byte-order mark), utf-8-sig, latin-1, ascii.
    std::string encoding = "utf-8";
};

struct HistoricalQuery {
    std::optional<TimeBound> start;  ///< first time wanted (inclusive)
    std::optional<TimeBound> end;    ///< last time wanted (inclusive)
    /// Accepted so the call matches the other history sources; not used.
    std::string interval = "1d";
};

class CSVDataProvider {
public:
    /// Builds a provider over `csv_path`. DataProviderError "CSV file not
    /// found: <path>" when nothing exists there (a folder passes), "CSV file
    /// cannot be read: <path>: <reason>" when the path cannot be looked at
    /// (a folder on the way that may not be read). Without a mapping the
    /// columns are detected from the header row:
    ///   * time: the first of "timestamp", "ts", "date", "datetime", "time"
    ///     that equals a column's key (its name lower-cased and trimmed, by
    ///     Unicode's rules);
    ///     failing that, the first pattern contained in a key, keys in header
    ///     order for each pattern;
    ///   * price "price"/"p"/"last_price"/"last", open "open"/"o", high
    ///     "high"/"h", low "low"/"l", close "close"/"c"/"closing_price",
    ///     volume "volume"/"vol"/"v"/"qty"/"quantity", symbol
    ///     "symbol"/"sym"/"ticker"/"stock" (whole keys; the last match wins);
    ///   * no price column: the close column; failing that, and when no
    ///     open, high or low column exists either, the first column not yet
    ///     mapped (nor named symbol, sym or ticker) whose first data cell is
    ///     a number.
    /// DataProviderError when the header cannot be read or no time or price
    /// column is found.
    explicit CSVDataProvider(std::filesystem::path csv_path, CSVDataProviderOptions options = {});

    /// The rows for `symbol` within the query's range, in time order (rows of
    /// equal time in file order). See docs/history.md for every rule and
    /// message. Row-level problems skip or fill: a time that does not parse
    /// drops its row, so does a price cell that is not a number; an open,
    /// high or low cell that is not a number takes the price, a volume cell
    /// 0.0; an empty cell gives NaN. Symbol cells match the request
    /// trimmed and upper-cased by Unicode's rules. Dates are read in the
    /// layouts of core::parse_datetime_flexible, one day-month order for the
    /// whole column.
    std::vector<HistoryRecord> get_historical(std::string_view symbol, const HistoricalQuery& query = {}) const;
    /// The same, also telling (data::SkippedRows, with the line of the first
    /// row of each kind) which of the symbol's rows in the range it passed
    /// over (no_time, bad_price), and which of those it returns a backtest
    /// cannot take as they stand: bad_close and repeated_time as
    /// data::BarScreen judges them, and of the rows a backtest keeps
    /// bad_open_high_low (an open, high or low cell that is no number, or
    /// that BarScreen fills in) and bad_volume (a volume cell that is
    /// missing or not a finite number).
    std::vector<HistoryRecord> get_historical(std::string_view symbol, const HistoricalQuery& query,
                                              SkippedRows& skipped) const;

    const std::filesystem::path& csv_path() const { return csv_path_; }
    const std::string& delimiter() const { return delimiter_; }
    const std::string& encoding() const { return encoding_; }
    const std::optional<std::string>& symbol() const { return symbol_; }
    const CSVColumnMapping& column_mapping() const { return *mapping_; }

private:
    CSVColumnMapping auto_detect_mapping() const;
    std::vector<HistoryRecord> read_history(std::string_view symbol, const HistoricalQuery& query,
                                            SkippedRows* skipped) const;

    std::filesystem::path csv_path_;
    std::string delimiter_;
    std::string encoding_;
    std::optional<std::string> symbol_;
    std::optional<CSVColumnMapping> mapping_;  // always set once constructed
};

}  // namespace velmora::data
