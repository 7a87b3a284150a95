#include "velmora/data/filefeed.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/csv.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::data {
namespace {

using utils::DataProviderError;
namespace text = core::text;

bool is_set(const std::optional<std::string>& field) { return field && !field->empty(); }

// ['a', 'b'] form of a list of column names.
std::string list_text(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += text::quoted(names[i]);
    }
    return out + "]";
}

char delimiter_char(const std::string& delimiter) {
    if (delimiter.size() != 1)
        throw core::ValueError("delimiter must be a single character, got " + text::quoted(delimiter));
    return delimiter[0];
}

// Does a symbol cell, trimmed and upper-cased, equal the request upper-cased?
// ASCII cells, nearly all of them, are compared in place; a cell with other
// characters goes through the Unicode mapping once for a run of equal cells
// (a file's rows of one symbol mostly come together).
class SymbolMatcher {
public:
    explicit SymbolMatcher(std::string wanted) : wanted_(std::move(wanted)) {}

    bool operator()(std::string_view cell) {
        cell = text::strip(cell);
        if (std::all_of(cell.begin(), cell.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            if (cell.size() != wanted_.size()) return false;
            for (std::size_t i = 0; i < cell.size(); ++i) {
                char c = cell[i];
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                if (c != wanted_[i]) return false;
            }
            return true;
        }
        if (cell != last_cell_) {
            last_cell_.assign(cell);
            last_match_ = text::upper(cell) == wanted_;
        }
        return last_match_;
    }

private:
    std::string wanted_;
    std::string last_cell_;
    bool last_match_ = false;
};

// Line numbers of rows for messages, counted on from the last row asked
// about (rows are asked about in file order), so that naming many rows costs
// one pass over the text in all.
class LineCounter {
public:
    explicit LineCounter(std::string_view text) : text_(text) {}

    std::size_t line_at(std::size_t offset) {
        for (; pos_ < offset && pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (c == '\n' || (c == '\r' && (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '\n'))) ++line_;
        }
        return line_;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A cell read as a number, as the table reader types cells: a missing cell
// (empty, a missing-value marker, or past the end of a short row) is NaN;
// any other text must be a number.
std::optional<double> cell_number(std::string_view cell) {
    if (core::csv::is_missing(cell)) return kNaN;
    return core::csv::parse_number(cell);
}

std::optional<std::size_t> position_of(const std::vector<std::string>& columns,
                                       const std::optional<std::string>& name) {
    if (!is_set(name)) return std::nullopt;
    const auto it = std::find(columns.begin(), columns.end(), *name);
    if (it == columns.end()) return std::nullopt;
    return static_cast<std::size_t>(it - columns.begin());
}

// How the table reader would type a column, judged over all of its cells:
// numbers (every present cell a number), integers (every cell an integer,
// none missing), and the largest finite magnitude among the numbers.
struct ColumnKind {
    bool numeric = true;
    bool integer = true;
    bool compact_dates = true;  // every present cell an integer YYYYMMDD date
    double magnitude = 0.0;

    // Returns the cell's number while the column still reads as numbers.
    std::optional<double> see(std::string_view cell) {
        if (!numeric) return std::nullopt;
        if (core::csv::is_missing(cell)) {
            integer = false;
            return kNaN;
        }
        const auto v = core::csv::parse_number(cell);
        if (!v) {
            numeric = integer = false;
            return std::nullopt;
        }
        if (std::isfinite(*v)) magnitude = std::max(magnitude, std::fabs(*v));
        const auto whole = (integer || compact_dates) ? core::csv::parse_integer(cell) : std::nullopt;
        if (integer && !whole) integer = false;
        if (compact_dates && !(whole && core::date_from_compact(*whole))) compact_dates = false;
        return v;
    }
};

// Calls judge(k, verdict) for each record, in file order, with the verdict
// BarScreen gives it in time order: a close that is not a positive number;
// else the time of an earlier usable row of the file (a stable sort keeps
// file order among equal times, so the first row of a time is its bar); else
// kept. In a file out of time order the times held more than once are found
// by sorting the times alone, not the rows.
template <class Judge>
void judge_in_file_order(const std::vector<HistoryRecord>& records, bool in_time_order, Judge&& judge) {
    if (in_time_order) {
        BarScreen screen;
        for (std::size_t k = 0; k < records.size(); ++k) judge(k, screen.judge(records[k]));
        return;
    }
    std::vector<std::int64_t> times;
    times.reserve(records.size());
    for (const HistoryRecord& r : records)
        if (BarScreen::usable_price(r.close)) times.push_back(r.time.utc_micros());
    std::sort(times.begin(), times.end());
    std::vector<std::int64_t> repeated;  // in order
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] == times[i - 1] && (repeated.empty() || repeated.back() != times[i])) repeated.push_back(times[i]);
    std::vector<bool> seen(repeated.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        if (!BarScreen::usable_price(records[k].close)) {
            judge(k, BarScreen::Verdict::BadClose);
            continue;
        }
        const std::int64_t t = records[k].time.utc_micros();
        const auto it = std::lower_bound(repeated.begin(), repeated.end(), t);
        if (it == repeated.end() || *it != t) {
            judge(k, BarScreen::Verdict::Kept);
            continue;
        }
        const auto at = static_cast<std::size_t>(it - repeated.begin());
        judge(k, seen[at] ? BarScreen::Verdict::RepeatedTime : BarScreen::Verdict::Kept);
        seen[at] = true;
    }
}

// Flags of a selected row while the history is built.
constexpr std::uint8_t kTimeOk = 1;
constexpr std::uint8_t kPriceOk = 2;
constexpr std::uint8_t kVolumeBad = 4;  // a volume cell, missing or not a number
constexpr std::uint8_t kOpenHighLowBad = 8;  // an open, high or low cell that is no number: the price taken

}  // namespace

// ---- CSVColumnMapping ---------------------------------------------------------

CSVColumnMapping::CSVColumnMapping(Fields fields) : fields_(std::move(fields)) {
    if (fields_.timestamp.empty()) throw core::ValueError("timestamp column is required");
    if (!is_set(fields_.open) && !is_set(fields_.high) && !is_set(fields_.low) && !is_set(fields_.close) &&
        !is_set(fields_.price))
        throw core::ValueError("At least one price column (price, open, high, low, or close) is required");
}

CSVColumnMapping CSVColumnMapping::from_dict(const core::Json& mapping) {
    core::reject_unknown(mapping, {"timestamp", "price", "open", "high", "low", "close", "volume", "symbol"},
                         "CSVColumnMapping");
    if (!mapping.contains("timestamp"))
        throw core::TypeError("CSVColumnMapping() missing 1 required argument: 'timestamp'");
    Fields f;
    f.timestamp = core::kw_opt_string(mapping, "timestamp").value_or("");
    f.price = core::kw_opt_string(mapping, "price");
    f.open = core::kw_opt_string(mapping, "open");
    f.high = core::kw_opt_string(mapping, "high");
    f.low = core::kw_opt_string(mapping, "low");
    f.close = core::kw_opt_string(mapping, "close");
    f.volume = core::kw_opt_string(mapping, "volume");
    f.symbol = core::kw_opt_string(mapping, "symbol");
    return CSVColumnMapping(std::move(f));
}

core::Json CSVColumnMapping::to_dict() const {
    auto value = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(); };
    core::Json out = core::Json::object();
    out["timestamp"] = fields_.timestamp;
    out["price"] = value(fields_.price);
    out["open"] = value(fields_.open);
    out["high"] = value(fields_.high);
    out["low"] = value(fields_.low);
    out["close"] = value(fields_.close);
    out["volume"] = value(fields_.volume);
    out["symbol"] = value(fields_.symbol);
    return out;
}

// ---- TimeBound ------------------------------------------------------------------

bool TimeBound::empty() const {
    const auto* s = std::get_if<std::string>(&value_);
    return s && s->empty();
}

std::string TimeBound::text() const {
    if (const auto* s = std::get_if<std::string>(&value_)) return *s;
    if (const auto* d = std::get_if<date::year_month_day>(&value_))
        return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d->year()), static_cast<unsigned>(d->month()),
                           static_cast<unsigned>(d->day()));
    std::string iso = std::get<core::DateTime>(value_).iso();
    iso[10] = ' ';
    return iso;
}

core::DateTime TimeBound::resolve(std::string_view what) const {
    if (const auto* t = std::get_if<core::DateTime>(&value_)) return *t;
    if (const auto* d = std::get_if<date::year_month_day>(&value_)) {
        if (!d->ok()) throw core::ValueError(fmt::format("{} is not a valid date", what));
        return core::DateTime::from_fields(static_cast<int>(d->year()), static_cast<int>(static_cast<unsigned>(d->month())),
                                           static_cast<int>(static_cast<unsigned>(d->day())));
    }
    const auto& s = std::get<std::string>(value_);
    if (auto t = core::parse_datetime_flexible(s)) return *t;
    throw core::ValueError(fmt::format("{} {} is not a date or date-time", what, text::quoted(s)));
}

// ---- CSVDataProvider ----------------------------------------------------------------

CSVDataProvider::CSVDataProvider(std::filesystem::path csv_path, CSVDataProviderOptions options)
    : csv_path_(std::move(csv_path)), delimiter_(std::move(options.delimiter)), encoding_(std::move(options.encoding)) {
    std::error_code ec;
    const bool found = std::filesystem::exists(csv_path_, ec);
    // A path that cannot be looked at (a folder on the way that may not be
    // read, a loop of links) is no missing file: say why.
    if (ec)
        throw DataProviderError(fmt::format("CSV file cannot be read: {}: {}", csv_path_.string(), ec.message()));
    if (!found) throw DataProviderError("CSV file not found: " + csv_path_.string());
    if (options.symbol && !options.symbol->empty()) symbol_ = text::upper(*options.symbol);
    mapping_ = options.column_mapping ? std::move(options.column_mapping) : auto_detect_mapping();
}

CSVColumnMapping CSVDataProvider::auto_detect_mapping() const {
    // 1. The header: the first row as written, a blank line giving none.
    std::vector<std::vector<std::string>> head;
    try {
        head = core::csv::read_rows(csv_path_,
                                    {.delimiter = delimiter_char(delimiter_), .encoding = encoding_,
                                     .skip_blank_lines = false},
                                    1);
    } catch (const std::exception& e) {
        std::throw_with_nested(DataProviderError(std::string("Failed to read CSV header: ") + e.what()));
    }
    if (head.empty()) throw DataProviderError("Failed to read CSV header: ");
    const std::vector<std::string> header = std::move(head.front());

    // 2. Keys: lower-cased, then trimmed; a later column wins a shared key.
    std::vector<std::string> keys;
    std::map<std::string, std::string, std::less<>> name_of;
    for (const std::string& name : header) {
        keys.emplace_back(text::strip(text::lower(name)));
        name_of[keys.back()] = name;
    }

    // 3. Time column: a key equal to a pattern first, then one containing it.
    // Pattern order outranks column order.
    static constexpr std::array<std::string_view, 5> kTimePatterns = {"timestamp", "ts", "date", "datetime", "time"};
    std::optional<std::string> timestamp;
    for (const bool exact : {true, false}) {
        for (std::string_view pattern : kTimePatterns) {
            for (const std::string& key : keys) {
                if (exact ? key == pattern : key.find(pattern) != std::string::npos) {
                    timestamp = name_of.at(key);
                    break;
                }
            }
            if (timestamp) break;
        }
        if (timestamp) break;
    }
    if (!timestamp)
        throw DataProviderError("Could not auto-detect timestamp column. Found columns: " + list_text(header) +
                                ". Please specify column_mapping manually.");

    // 4. Named columns, whole keys only; the first matching field decides and
    // the last matching column wins.
    CSVColumnMapping::Fields f;
    f.timestamp = *timestamp;
    const std::array<std::pair<std::optional<std::string>*, std::vector<std::string_view>>, 7> kNamed = {{
        {&f.price, {"price", "p", "last_price", "last"}},
        {&f.open, {"open", "o"}},
        {&f.high, {"high", "h"}},
        {&f.low, {"low", "l"}},
        {&f.close, {"close", "c", "closing_price"}},
        {&f.volume, {"volume", "vol", "v", "qty", "quantity"}},
        {&f.symbol, {"symbol", "sym", "ticker", "stock"}},
    }};
    for (const std::string& key : keys) {
        for (const auto& [field, names] : kNamed) {
            if (std::find(names.begin(), names.end(), key) != names.end()) {
                *field = name_of.at(key);
                break;
            }
        }
    }

    // 5. The close serves as the price.
    if (!f.price && f.close) f.price = f.close;

    // 6. Probe the first data row for a numeric column, only when no price
    // column of any kind was named, and never a column already mapped: a
    // volume or a symbol is no price.
    if (!f.price && !f.open && !f.high && !f.low) {
        std::vector<std::vector<std::string>> rows;
        try {
            rows = core::csv::read_rows(
                csv_path_,
                {.delimiter = delimiter_char(delimiter_), .encoding = encoding_, .skip_blank_lines = true}, 2);
        } catch (const std::exception& e) {
            std::throw_with_nested(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
        }
        const std::string time_lower = text::lower(*timestamp);
        auto mapped = [&](const std::string& name) {
            for (const auto* field : {&f.volume, &f.symbol, &f.close})
                if (*field && **field == name) return true;
            return name == *timestamp;
        };
        for (const std::string& name : header) {
            const std::string lower = text::lower(name);
            // A column without a name cannot be named in a mapping.
            if (name.empty()) continue;
            if (lower == time_lower || lower == "symbol" || lower == "sym" || lower == "ticker" || mapped(name))
                continue;
            if (rows.size() < 2) continue;
            // A name given twice reads the later column, as a row keyed by
            // name would.
            std::size_t index = header.size();
            for (std::size_t j = 0; j < header.size(); ++j)
                if (header[j] == name) index = j;
            const auto& row = rows[1];
            if (index >= row.size()) continue;
            if (core::csv::parse_number(row[index])) {
                f.price = name;
                break;
            }
        }
    }

    // 7. Nothing to price with.
    if (!f.price && !f.open && !f.high && !f.low && !f.close)
        throw DataProviderError("Could not auto-detect price column. Found columns: " + list_text(header) +
                                ". Please specify column_mapping manually.");
    try {
        return CSVColumnMapping(std::move(f));
    } catch (const core::ValueError& e) {
        std::throw_with_nested(DataProviderError(std::string("Could not auto-detect the columns: ") + e.what()));
    }
}

std::vector<HistoryRecord> CSVDataProvider::get_historical(std::string_view symbol,
                                                           const HistoricalQuery& query) const {
    return read_history(symbol, query, nullptr);
}

std::vector<HistoryRecord> CSVDataProvider::get_historical(std::string_view symbol, const HistoricalQuery& query,
                                                           SkippedRows& skipped) const {
    skipped = {};
    return read_history(symbol, query, &skipped);
}

std::vector<HistoryRecord> CSVDataProvider::read_history(std::string_view symbol, const HistoricalQuery& query,
                                                         SkippedRows* skipped) const {
    const CSVColumnMapping& m = *mapping_;
    const std::string wanted = text::upper(symbol);
    SymbolMatcher symbol_matches(wanted);

    // One pass over the file gives what the steps below need: the selected
    // rows with their prices, and how the table reader would type the symbol
    // and time columns (which depends on every row). The results are those of
    // reading the whole table first; only the table itself is never built.
    std::vector<std::string> columns;
    std::size_t rows = 0;
    std::optional<std::size_t> symbol_at, time_at;
    bool use_symbol_column = false;
    bool symbol_refused = false;
    ColumnKind symbol_kind, time_kind;
    std::string price_column;      // the price column of the call (step 7)
    bool no_price_column = false;  // none of close, price, open, high, low usable
    std::vector<HistoryRecord> records;  // one per selected row; times filled as they parse
    std::vector<std::uint8_t> flags;     // kTimeOk, kPriceOk, kVolumeBad, kOpenHighLowBad per selected row
    std::vector<double> epochs;          // time cells as numbers, while that column reads as numbers
    std::vector<std::int64_t> epoch_ints;
    // When rows are reported: where each selected row starts in the text.
    // Lines are counted only for the few rows a message names.
    std::vector<std::size_t> row_at;
    // The earliest row of each kind reported, by its offset; turned into
    // lines at the end.
    struct FirstAt {
        SkippedRows::Reason* reason;
        std::size_t offset;
    };
    std::vector<FirstAt> firsts;
    auto count = [&](SkippedRows::Reason& reason, std::size_t k) {
        ++reason.rows;
        const auto it = std::find_if(firsts.begin(), firsts.end(), [&](const FirstAt& f) { return f.reason == &reason; });
        if (it == firsts.end()) firsts.push_back({&reason, row_at[k]});
        else it->offset = std::min(it->offset, row_at[k]);
    };
    // The order of day and month in a column of numeric dates: what its cells
    // show, and the selected rows that read either way.
    std::optional<std::string> shows_day_first, shows_month_first;
    std::vector<std::pair<std::size_t, std::string_view>> either_order;

    // 1. Read. The text stays while rows are reported, for their lines.
    std::optional<core::csv::FileText> file;
    try {
        file.emplace(csv_path_, encoding_);
        try {
            core::csv::TableReader table(file->view(), delimiter_char(delimiter_));
            columns = table.columns();

            symbol_at = position_of(columns, m.symbol());
            use_symbol_column = symbol_at.has_value();
            symbol_refused = !use_symbol_column && symbol_ && wanted != *symbol_;
            time_at = position_of(columns, m.timestamp());
            if (is_set(m.close())) {
                price_column = *m.close();
            } else if (is_set(m.price())) {
                price_column = *m.price();
            } else {
                for (const auto* field : {&m.open(), &m.high(), &m.low()}) {
                    if (position_of(columns, *field)) {
                        price_column = **field;
                        break;
                    }
                }
                no_price_column = price_column.empty();
            }
            const std::optional<std::size_t> price_at = position_of(columns, price_column);
            const std::optional<std::size_t> open_at = position_of(columns, m.open());
            const std::optional<std::size_t> high_at = position_of(columns, m.high());
            const std::optional<std::size_t> low_at = position_of(columns, m.low());
            const std::optional<std::size_t> volume_at = position_of(columns, m.volume());

            while (table.next()) {
                const auto fields = table.fields();
                auto cell = [&](const std::optional<std::size_t>& at) {
                    return *at < fields.size() ? fields[*at] : std::string_view();
                };
                if (rows++ == 0) {
                    // Size the records from the first row's length.
                    const auto& r = table.reader();
                    const std::size_t row_bytes = std::max<std::size_t>(r.offset() - r.row_offset(), 1);
                    const std::size_t estimate = (file->view().size() - r.row_offset()) / row_bytes + 16;
                    records.reserve(estimate);
                    core::csv::detail::advise_huge_pages(records.data(), estimate * sizeof(HistoryRecord));
                    flags.reserve(estimate);
                    if (skipped) row_at.reserve(estimate);
                }

                bool selected = !symbol_refused;
                if (use_symbol_column) {
                    const std::string_view s = cell(symbol_at);
                    symbol_kind.see(s);
                    selected = !core::csv::is_missing(s) && symbol_matches(s);
                }
                std::optional<double> epoch;
                std::string_view time_cell;
                if (time_at) {
                    time_cell = cell(time_at);
                    const ColumnKind before = time_kind;
                    epoch = time_kind.see(time_cell);
                    // Numbers kept for the time column are dropped as soon as
                    // it can no longer be read as numbers (or integers).
                    if (before.numeric && !time_kind.numeric) std::vector<double>().swap(epochs);
                    if (before.integer && !time_kind.integer) std::vector<std::int64_t>().swap(epoch_ints);
                }

                core::DateOrderShown shown = core::DateOrderShown::None;
                if (time_at && !epoch && !core::csv::is_missing(time_cell)) {
                    shown = core::date_order_shown(time_cell);
                    if (shown == core::DateOrderShown::DayFirst && !shows_day_first)
                        shows_day_first = std::string(time_cell);
                    if (shown == core::DateOrderShown::MonthFirst && !shows_month_first)
                        shows_month_first = std::string(time_cell);
                }
                if (!selected) continue;

                HistoryRecord r;
                std::uint8_t flag = 0;
                // A cell of digits alone may still be a compact date in a
                // column of text; a column of numbers is read in step 5.
                if (time_at && (!epoch || time_kind.compact_dates) && !core::csv::is_missing(time_cell)) {
                    if (auto t = core::parse_datetime_flexible(time_cell)) {
                        r.time = *t;
                        flag |= kTimeOk;
                        if (shown == core::DateOrderShown::Either) either_order.emplace_back(records.size(), time_cell);
                    }
                }
                if (time_at && time_kind.numeric) {
                    epochs.push_back(*epoch);
                    if (time_kind.integer) epoch_ints.push_back(*core::csv::parse_integer(time_cell));
                }
                if (price_at) {
                    if (const auto p = cell_number(cell(price_at))) {
                        flag |= kPriceOk;
                        r.close = *p;
                        // A column the file lacks gives the price; a cell that
                        // is no number too, and is reported.
                        for (const auto& [at, field] : {std::pair{&open_at, &HistoryRecord::open},
                                                        std::pair{&high_at, &HistoryRecord::high},
                                                        std::pair{&low_at, &HistoryRecord::low}}) {
                            const std::optional<double> v = *at ? cell_number(cell(*at)) : p;
                            if (!v) flag |= kOpenHighLowBad;
                            r.*field = v.value_or(*p);
                        }
                        if (volume_at) {
                            const std::optional<double> volume = cell_number(cell(volume_at));
                            r.volume = volume.value_or(0.0);
                            if (!volume) flag |= kVolumeBad;
                        }
                    }
                }
                if (skipped) row_at.push_back(table.reader().row_offset());
                records.push_back(r);
                flags.push_back(flag);
            }
            // A column that shows its dates day first is read day first
            // throughout; one that shows both orders is refused below.
            if (shows_day_first && !shows_month_first) {
                for (const auto& [k, cell] : either_order)
                    if (auto t = core::parse_datetime_flexible(cell, core::DateOrder::DayFirst)) records[k].time = *t;
            }
        } catch (const core::ValueError& e) {
            throw core::ValueError(text::quoted(csv_path_.string()) + ": " + e.what());
        }
    } catch (const std::exception& e) {
        std::throw_with_nested(DataProviderError(std::string("Failed to read CSV file: ") + e.what()));
    }

    if (!skipped) file.reset();

    // 2. A header alone.
    if (rows == 0) throw DataProviderError("CSV file is empty: " + csv_path_.string());

    // 3. The symbol. Cells of a column of numbers are no text and never match.
    if (use_symbol_column) {
        if (records.empty() || symbol_kind.numeric)
            throw DataProviderError(fmt::format("No data found for symbol {} in CSV", symbol));
    } else if (symbol_refused) {
        throw DataProviderError(fmt::format(
            "CSV file is configured for symbol {}, but {} was requested. Either provide a CSV with symbol column, "
            "or use separate CSV files per symbol.",
            *symbol_, symbol));
    }

    // 4. The time column.
    if (!time_at)
        throw DataProviderError("Timestamp column '" + m.timestamp() +
                                "' not found in CSV. Available columns: " + list_text(columns));

    // 5. Times. A column of numbers holds epoch times in the unit their size
    // shows; text cells were parsed as they came. Rows without a time go.
    // A column whose every number is a YYYYMMDD date holds dates, not
    // seconds of 1970.
    if (time_kind.numeric) {
        const core::EpochUnit unit = core::epoch_unit_for(time_kind.magnitude);
        for (std::size_t k = 0; k < records.size(); ++k) {
            flags[k] &= static_cast<std::uint8_t>(~kTimeOk);
            const auto t = time_kind.compact_dates
                               ? (std::isfinite(epochs[k]) ? core::date_from_compact(std::llround(epochs[k]))
                                                           : std::nullopt)
                           : time_kind.integer ? core::datetime_from_epoch(epoch_ints[k], unit)
                                               : core::datetime_from_epoch(epochs[k], unit);
            if (t) {
                records[k].time = *t;
                flags[k] |= kTimeOk;
            }
        }
        std::vector<double>().swap(epochs);
        std::vector<std::int64_t>().swap(epoch_ints);
    }
    // Drops the records `keep` refuses, counting them under `reason` when
    // asked; the rows' offsets follow their records.
    auto keep_if = [&](auto&& keep, SkippedRows::Reason* reason = nullptr) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < records.size(); ++k) {
            if (!keep(k)) {
                if (reason) count(*reason, k);
                continue;
            }
            records[kept] = records[k];
            flags[kept] = flags[k];
            if (skipped) row_at[kept] = row_at[k];
            ++kept;
        }
        records.resize(kept);
        flags.resize(kept);
        if (skipped) row_at.resize(kept);
    };
    if (shows_day_first && shows_month_first)
        throw DataProviderError(fmt::format(
            "Timestamp column '{}' of CSV file {} mixes dates written day first ({}) with dates written month first "
            "({})",
            m.timestamp(), csv_path_.string(), text::quoted(*shows_day_first), text::quoted(*shows_month_first)));
    keep_if([&](std::size_t k) { return (flags[k] & kTimeOk) != 0; }, skipped ? &skipped->no_time : nullptr);
    if (records.empty()) throw DataProviderError("No valid timestamps found in CSV after parsing");
    const bool aware = records.front().time.is_aware();
    if (std::any_of(records.begin(), records.end(), [&](const HistoryRecord& r) { return r.time.is_aware() != aware; }))
        throw DataProviderError(fmt::format(
            "Timestamp column '{}' of CSV file {} mixes times with and without a UTC offset", m.timestamp(),
            csv_path_.string()));

    // 6. Range, both ends inclusive. Times and bounds compare only when both
    // have an offset or neither has: a clock reading without one is no
    // instant.
    auto bound_of = [&](const std::optional<TimeBound>& bound, std::string_view what) -> std::optional<core::DateTime> {
        if (!bound || bound->empty()) return std::nullopt;
        const core::DateTime t = bound->resolve(what);
        if (t.is_aware() != aware)
            throw DataProviderError(fmt::format(
                "Cannot compare {} {}, a time {} a UTC offset, with the times of CSV file {}, which carry {}; give "
                "a bound {} a UTC offset",
                what, bound->text(), aware ? "without" : "with", csv_path_.string(), aware ? "one" : "none",
                aware ? "with" : "without"));
        return t;
    };
    const std::optional<core::DateTime> start = bound_of(query.start, "start");
    const std::optional<core::DateTime> end = bound_of(query.end, "end");
    if (start || end) {
        keep_if([&](std::size_t k) {
            return !(start && records[k].time < *start) && !(end && records[k].time > *end);
        });
        if (records.empty())
            throw DataProviderError("No data found in date range " + (query.start ? query.start->text() : "None") +
                                    " to " + (query.end ? query.end->text() : "None"));
    }

    // 7. The price column of the call must exist.
    if (no_price_column) throw DataProviderError("No price column available");
    if (!position_of(columns, price_column))
        throw DataProviderError(fmt::format("Price column '{}' not found in CSV file {}. Available columns: {}",
                                            price_column, csv_path_.string(), list_text(columns)));

    // 8. Records: rows whose price is no number go; times turn to UTC.
    keep_if([&](std::size_t k) { return (flags[k] & kPriceOk) != 0; }, skipped ? &skipped->bad_price : nullptr);
    for (HistoryRecord& r : records) r.time = core::DateTime::from_utc_micros(r.time.utc_micros(), 0);

    // 9. Time order; equal times keep file order.
    auto earlier = [](const HistoryRecord& a, const HistoryRecord& b) { return a.time < b.time; };
    const bool sorted = std::is_sorted(records.begin(), records.end(), earlier);
    if (skipped) {
        // The rows returned that a backtest drops or fills in, with their
        // offsets: judged in file order, before the sort.
        judge_in_file_order(records, sorted, [&](std::size_t k, BarScreen::Verdict verdict) {
            switch (verdict) {
                case BarScreen::Verdict::BadClose:
                    count(skipped->bad_close, k);
                    break;
                case BarScreen::Verdict::RepeatedTime:
                    count(skipped->repeated_time, k);
                    break;
                case BarScreen::Verdict::Kept:
                    if ((flags[k] & kOpenHighLowBad) || BarScreen::fills_open_high_low(records[k]))
                        count(skipped->bad_open_high_low, k);
                    if ((flags[k] & kVolumeBad) || BarScreen::fills_volume(records[k])) count(skipped->bad_volume, k);
                    break;
            }
        });
    }
    if (!sorted) std::stable_sort(records.begin(), records.end(), earlier);
    if (!skipped) return records;

    // Lines up to those rows, counted in file order in one pass.
    std::sort(firsts.begin(), firsts.end(), [](const FirstAt& a, const FirstAt& b) { return a.offset < b.offset; });
    LineCounter lines(file->view());
    for (const FirstAt& f : firsts) f.reason->first_line = lines.line_at(f.offset);
    return records;
}

}  // namespace velmora::data
