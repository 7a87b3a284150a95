/*
 * Stores table columns as a ColumnData variant of typed vectors and builds Series and Frame on top
 * of it. A Frame keeps parallel vectors of column names and shared column pointers, a row count
 * fixed when the first column or labels arrive, and optional shared row labels. Copies and derived
 * frames share column storage, and f64_mut copies a shared column before handing out a writable
 * reference. Row selection rebuilds every column through take_rows or slice_rows, and the export
 * functions turn cells into Json, with missing cells and NaN becoming null.
 */
#include "velmora/core/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Combines several lambdas into one visitor so std::visit picks the overload matching the held
// column type; the guide below lets the template arguments be deduced from the lambdas.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Marked noreturn so visitor lambdas and typed getters may end in a call to it without a return
// statement.
[[noreturn]] void wrong_type(std::string_view name, std::string_view expected, DType got) {
    throw TypeError(fmt::format("column '{}' must be {}, not {}", name, expected, dtype_name(got)));
}

// Parses text after stripping surrounding blanks; the whole stripped text must be consumed. A
// leading '+' is skipped by hand because std::from_chars does not accept one.
double parse_decimal(const std::string& s) {
    const std::string_view t = text::strip(s);
    double v = 0.0;
    if (!t.empty()) {
        const char* first = t.data();
        if (*first == '+') ++first;
        auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), v);
        if (ec == std::errc{} && ptr == t.data() + t.size()) return v;
        // from_chars leaves v unchanged on overflow or underflow, so strtod supplies the limit
        // value instead, e.g. "1e999" gives infinity.
        if (ec == std::errc::result_out_of_range && ptr == t.data() + t.size())
            return std::strtod(std::string(t).c_str(), nullptr);
        // Spelled-out NaN and infinity are matched in any letter case.
        const std::string low = text::lower(t);
        if (low == "nan" || low == "+nan" || low == "-nan") return kNaN;
        if (low == "inf" || low == "+inf" || low == "infinity" || low == "+infinity")
            return std::numeric_limits<double>::infinity();
        if (low == "-inf" || low == "-infinity") return -std::numeric_limits<double>::infinity();
    }
    // Blank text, and any text that matched nothing above, ends here; the message quotes the
    // unstripped input.
    throw ValueError("could not convert string to float: " + text::quoted(s));
}

// Copies the cells at the given positions into a new column of the same type, in the order given
// and with repeats kept. Positions are not checked here; take validates them first.
ColumnData take_rows(const ColumnData& data, std::span<const std::size_t> positions) {
    return std::visit(
        [&](const auto& col) -> ColumnData {
            std::decay_t<decltype(col)> out;
            out.reserve(positions.size());
            for (std::size_t p : positions) out.push_back(col[p]);
            return out;
        },
        data);
}

// Copies rows from begin up to, not including, end. Requires begin <= end <= size; slice clamps
// its arguments before calling.
ColumnData slice_rows(const ColumnData& data, std::size_t begin, std::size_t end) {
    return std::visit(
        [&](const auto& col) -> ColumnData {
            using C = std::decay_t<decltype(col)>;
            return C(col.begin() + static_cast<std::ptrdiff_t>(begin), col.begin() + static_cast<std::ptrdiff_t>(end));
        },
        data);
}

// Positions 0 to n-1, used wherever an unlabelled frame must materialize its labels, e.g. n = 3
// gives [0, 1, 2].
Int64Column default_labels(std::size_t n) {
    Int64Column labels(n);
    for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i);
    return labels;
}

}  // namespace

// Relies on the variant's alternatives being declared in the same order as the DType enumerators.
DType dtype_of(const ColumnData& data) { return static_cast<DType>(data.index()); }

std::string_view dtype_name(DType type) {
    switch (type) {
        case DType::Float64: return "float64";
        case DType::Int64: return "int64";
        case DType::Bool: return "bool";
        case DType::String: return "object";
        case DType::DateTime: return "datetime";
    }
    return "unknown";
}

std::size_t column_size(const ColumnData& data) {
    return std::visit([](const auto& col) { return col.size(); }, data);
}

// Widens a numeric column to float64, with booleans as 0 and 1. Text cells go through
// parse_decimal, missing text becomes NaN and unparsable text throws ValueError; a datetime column
// throws TypeError naming the column by what.
Float64Column to_float64(const ColumnData& data, std::string_view what) {
    return std::visit(
        Overloaded{
            [](const Float64Column& c) { return c; },
            [](const Int64Column& c) { return Float64Column(c.begin(), c.end()); },
            [](const BoolColumn& c) { return Float64Column(c.begin(), c.end()); },
            [](const StringColumn& c) {
                Float64Column out(c.size());
                for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[i] ? parse_decimal(*c[i]) : kNaN;
                return out;
            },
            [&](const DateTimeColumn&) -> Float64Column { wrong_type(what, "numeric", DType::DateTime); },
        },
        data);
}

// Missing text, missing datetimes and NaN floats all become Json null; datetimes are written in
// ISO form and bool bytes become true or false.
Json cell_to_json(const ColumnData& data, std::size_t row) {
    return std::visit(
        Overloaded{
            [&](const Float64Column& c) { return std::isnan(c[row]) ? Json() : Json(c[row]); },
            [&](const Int64Column& c) { return Json(c[row]); },
            [&](const BoolColumn& c) { return Json(c[row] != 0); },
            [&](const StringColumn& c) { return c[row] ? Json(*c[row]) : Json(); },
            [&](const DateTimeColumn& c) { return c[row] ? Json(c[row]->iso()) : Json(); },
        },
        data);
}

namespace {

// Date, then time, then a six-digit fraction only when non-zero (5 microseconds gives ".000005"),
// then the UTC offset only for aware values.
std::string date_time_text(const DateTime& t, bool date_only) {
    std::string out = t.strftime("%Y-%m-%d");
    if (date_only) return out;
    out += t.strftime(" %H:%M:%S");
    if (t.microsecond() != 0) out += fmt::format(".{:06}", t.microsecond());
    if (t.is_aware()) out += t.strftime("%:z");
    return out;
}

}  // namespace

StringColumn column_to_text(const ColumnData& data) {
    StringColumn out;
    out.reserve(column_size(data));
    std::visit(
        Overloaded{
            [&](const DateTimeColumn& c) {
                // Datetimes drop their time part only when every present value falls at midnight,
                // so one value with a time of day makes the whole column print full timestamps.
                bool all_midnight = true;
                for (const auto& t : c)
                    if (t && t->time_of_day().count() != 0) all_midnight = false;
                for (const auto& t : c) out.emplace_back(t ? date_time_text(*t, all_midnight) : "NaT");
            },
            [&](const StringColumn& c) {
                for (const auto& v : c) out.emplace_back(v ? *v : "None");
            },
            [&](const Float64Column& c) {
                for (double v : c) out.emplace_back(text::float_repr(v));
            },
            [&](const Int64Column& c) {
                for (std::int64_t v : c) out.emplace_back(std::to_string(v));
            },
            [&](const BoolColumn& c) {
                for (std::uint8_t v : c) out.emplace_back(text::bool_text(v != 0));
            },
        },
        data);
    return out;
}

// ---- Series ---------------------------------------------------------------

Series::Series(Float64Column values, std::string name)
    : data_(std::make_shared<const ColumnData>(std::move(values))), name_(std::move(name)) {}

Series::Series(ColumnData data, std::string name, std::shared_ptr<const ColumnData> labels)
    : Series(std::make_shared<const ColumnData>(std::move(data)), std::move(name), std::move(labels)) {}

// Labels are optional; when given they must have exactly one entry per value.
Series::Series(std::shared_ptr<const ColumnData> data, std::string name, std::shared_ptr<const ColumnData> labels)
    : data_(std::move(data)), name_(std::move(name)), labels_(std::move(labels)) {
    if (labels_ && column_size(*labels_) != size())
        throw ValueError(fmt::format("length of labels ({}) does not match length of values ({})",
                                     column_size(*labels_), size()));
}

// Throws TypeError naming the series when it holds another type; no conversion is attempted.
const Float64Column& Series::f64() const {
    if (const auto* c = std::get_if<Float64Column>(data_.get())) return *c;
    wrong_type(name_, "float64", dtype());
}

// Keeps the name and shares the labels pointer, so the new values must match the labels' length or
// the delegated constructor throws.
Series Series::with_values(Float64Column values) const {
    return Series(ColumnData(std::move(values)), name_, labels_);
}

// ---- Frame ----------------------------------------------------------------

Frame::Frame(std::vector<std::pair<std::string, ColumnData>> columns) {
    // Checked here because set would silently replace an earlier column of the same name.
    for (auto& [name, data] : columns) {
        if (has(name)) throw ValueError(fmt::format("duplicate column name '{}'", name));
        set(std::move(name), std::move(data));
    }
}

std::optional<std::size_t> Frame::find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return i;
    return std::nullopt;
}

std::size_t Frame::require(std::string_view name) const {
    if (auto i = find(name)) return *i;
    throw KeyError(text::quoted(name));
}

const ColumnData& Frame::column(std::string_view name) const { return *data_[require(name)]; }

Series Frame::series(std::string_view name) const {
    const std::size_t i = require(name);
    // The series shares the column; the frame copies it before its next write.
    return Series(std::shared_ptr<const ColumnData>(data_[i]), names_[i], labels_);
}

// Returns a reference into the stored column, which stays tied to that column only while the frame
// keeps it; set, drop or f64_mut may replace it.
template <class T>
const T& Frame::typed(std::string_view name, std::string_view type) const {
    const ColumnData& c = column(name);
    if (const auto* p = std::get_if<T>(&c)) return *p;
    wrong_type(name, type, dtype_of(c));
}

const Float64Column& Frame::f64(std::string_view name) const { return typed<Float64Column>(name, "float64"); }
const Int64Column& Frame::i64(std::string_view name) const { return typed<Int64Column>(name, "int64"); }
const BoolColumn& Frame::bools(std::string_view name) const { return typed<BoolColumn>(name, "bool"); }
const StringColumn& Frame::strings(std::string_view name) const { return typed<StringColumn>(name, "object"); }
const DateTimeColumn& Frame::datetimes(std::string_view name) const {
    return typed<DateTimeColumn>(name, "datetime");
}

// The first column fixes the row count only when the frame has neither columns nor labels; after
// that each column must match it. An existing name is replaced in place, keeping its position,
// while a Series already holding the old column keeps the old data.
void Frame::set(std::string name, ColumnData data) {
    const std::size_t n = column_size(data);
    if (names_.empty() && !labels_) {
        rows_ = n;
    } else if (n != rows_) {
        throw ValueError(fmt::format("Length of values ({}) does not match length of index ({})", n, rows_));
    }
    auto shared = std::make_shared<ColumnData>(std::move(data));
    if (auto i = find(name)) {
        data_[*i] = std::move(shared);
    } else {
        names_.push_back(std::move(name));
        data_.push_back(std::move(shared));
    }
}

void Frame::set(std::string name, const Series& series) { set(std::move(name), series.data()); }

void Frame::set(std::string name, std::vector<double> values) { set(std::move(name), ColumnData(std::move(values))); }

Float64Column& Frame::f64_mut(std::string_view name) {
    const std::size_t i = require(name);
    if (!std::holds_alternative<Float64Column>(*data_[i])) wrong_type(name, "float64", dtype_of(*data_[i]));
    // Copy-on-write: a Series from series(), a copied Frame or labels from set_index may hold the
    // same column, and writing through it would change them too. E.g. after series("x") the use
    // count is 2, so the column is copied here.
    if (data_[i].use_count() > 1) data_[i] = std::make_shared<ColumnData>(*data_[i]);
    return std::get<Float64Column>(*data_[i]);
}

// Removes name and column at the same position so the two vectors stay parallel; the row count is
// kept even when no columns remain.
void Frame::drop(std::string_view name) {
    const std::size_t i = require(name);
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
    data_.erase(data_.begin() + static_cast<std::ptrdiff_t>(i));
}

// As in set, labels fix the row count only on an empty frame without labels; otherwise their
// length must equal it.
void Frame::set_labels(ColumnData labels, std::string name) {
    const std::size_t n = column_size(labels);
    if (names_.empty() && !labels_) rows_ = n;
    if (n != rows_)
        throw ValueError(fmt::format("Length mismatch: expected {} labels, got {}", rows_, n));
    labels_ = std::make_shared<const ColumnData>(std::move(labels));
    labels_name_ = std::move(name);
}

// The new frame reuses the column's storage as its labels without copying, then drops it from its
// columns; this frame is unchanged.
Frame Frame::set_index(std::string_view column_name) const {
    Frame out = *this;
    const std::size_t i = require(column_name);
    out.labels_ = data_[i];
    out.labels_name_ = names_[i];
    out.drop(column_name);
    return out;
}

// Turns the labels into the first column, named after them or "index"; the result has no labels,
// so its rows fall back to default positions.
Frame Frame::reset_index() const {
    std::string name = labels_name_.empty() ? "index" : labels_name_;
    if (has(name)) throw ValueError(fmt::format("cannot insert {}, already exists", name));
    Frame out;
    out.rows_ = rows_;
    out.names_.push_back(std::move(name));
    // Labels are held as a const column, so they are copied into a new writable one; without
    // labels the positions 0 to rows-1 are written out.
    out.data_.push_back(labels_ ? std::make_shared<ColumnData>(*labels_)
                                : std::make_shared<ColumnData>(default_labels(rows_)));
    for (std::size_t i = 0; i < names_.size(); ++i) {
        out.names_.push_back(names_[i]);
        out.data_.push_back(data_[i]);
    }
    return out;
}

// Each name is renamed by the first matching pair only and not looked up again, so mapping a to b
// and b to c on columns [a, b] gives [b, c].
Frame Frame::rename(const std::vector<std::pair<std::string, std::string>>& mapping) const {
    Frame out = *this;
    for (auto& name : out.names_)
        for (const auto& [from, to] : mapping)
            if (name == from) {
                name = to;
                break;
            }
    // Collisions, such as a to b when b already exists, are rejected after the whole mapping is
    // applied.
    std::set<std::string_view> seen;
    for (const auto& name : out.names_)
        if (!seen.insert(name).second) throw ValueError(fmt::format("duplicate column name '{}'", name));
    return out;
}

// Every position is checked before any copying, so a bad one throws without partial work; repeats
// and any order are allowed.
Frame Frame::take(std::span<const std::size_t> positions) const {
    for (std::size_t p : positions)
        if (p >= rows_) throw ValueError(fmt::format("row position {} out of range for {} rows", p, rows_));
    Frame out;
    out.rows_ = positions.size();
    out.names_ = names_;
    for (const auto& d : data_) out.data_.push_back(std::make_shared<ColumnData>(take_rows(*d, positions)));
    // Default positions are materialized first so the result records where each row came from,
    // e.g. take({2, 0}) on three unlabelled rows gives labels [2, 0].
    const ColumnData labels = labels_ ? *labels_ : ColumnData(default_labels(rows_));
    out.labels_ = std::make_shared<const ColumnData>(take_rows(labels, positions));
    out.labels_name_ = labels_name_;
    return out;
}

// Any non-zero byte keeps its row; the mask must have one byte per row.
Frame Frame::filter(std::span<const std::uint8_t> keep) const {
    if (keep.size() != rows_)
        throw ValueError(fmt::format("filter of {} rows given for a frame of {} rows", keep.size(), rows_));
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) positions.push_back(i);
    return take(positions);
}

// Clamps instead of throwing: on 10 rows, slice(5, 100) gives rows 5 to 9 and slice(20, 30) gives
// an empty frame.
Frame Frame::slice(std::size_t begin, std::size_t end) const {
    end = std::min(end, rows_);
    begin = std::min(begin, end);
    Frame out;
    out.rows_ = end - begin;
    out.names_ = names_;
    for (const auto& d : data_) out.data_.push_back(std::make_shared<ColumnData>(slice_rows(*d, begin, end)));
    // A slice starting at row 0 of an unlabelled frame needs no labels, since default positions
    // already match; any other start keeps the original positions as labels.
    if (labels_ || begin != 0) {
        const ColumnData labels = labels_ ? *labels_ : ColumnData(default_labels(rows_));
        out.labels_ = std::make_shared<const ColumnData>(slice_rows(labels, begin, end));
    }
    out.labels_name_ = labels_name_;
    return out;
}

std::vector<Json> Frame::to_records() const {
    std::vector<Json> out;
    out.reserve(rows_);
    for (std::size_t r = 0; r < rows_; ++r) {
        Json rec = Json::object();
        for (std::size_t c = 0; c < names_.size(); ++c) rec[names_[c]] = cell_to_json(*data_[c], r);
        out.push_back(std::move(rec));
    }
    return out;
}

Json Frame::to_columns() const {
    Json out = Json::object();
    for (std::size_t c = 0; c < names_.size(); ++c) {
        Json values = Json::array();
        for (std::size_t r = 0; r < rows_; ++r) values.push_back(cell_to_json(*data_[c], r));
        out[names_[c]] = std::move(values);
    }
    return out;
}

// Nested by column then row key; each key is the label shown as text, or the row position when
// there are no labels.
Json Frame::to_dict() const {
    std::vector<std::string> keys(rows_);
    for (std::size_t r = 0; r < rows_; ++r)
        keys[r] = labels_ ? text::display(cell_to_json(*labels_, r)) : std::to_string(r);
    Json out = Json::object();
    for (std::size_t c = 0; c < names_.size(); ++c) {
        Json values = Json::object();
        // Rows whose labels show as the same text share one key, so the later row overwrites the
        // earlier one.
        for (std::size_t r = 0; r < rows_; ++r) values[keys[r]] = cell_to_json(*data_[c], r);
        out[names_[c]] = std::move(values);
    }
    return out;
}

// Column names follow the order in which they first appear across the records; any record that is
// not an object throws TypeError.
Frame Frame::from_records(const std::vector<Json>& records) {
    std::vector<std::string> names;
    std::set<std::string, std::less<>> seen;
    for (const auto& rec : records) {
        if (!rec.is_object()) throw TypeError(fmt::format("record must be a dict, not {}", kind_name(rec)));
        for (auto it = rec.begin(); it != rec.end(); ++it)
            if (seen.insert(it.key()).second) names.push_back(it.key());
    }
    Frame out;
    out.rows_ = records.size();
    for (const auto& name : names) {
        // Each column's type is inferred from its present cells; a missing key and an explicit
        // null count the same.
        bool all_int = true, all_num = true, all_bool = true, any = false;
        for (const auto& rec : records) {
            auto it = rec.find(name);
            if (it == rec.end() || it->is_null()) {
                all_int = all_bool = false;  // a gap needs NaN or a missing text
                continue;
            }
            any = true;
            all_int = all_int && it->is_number_integer();
            all_num = all_num && it->is_number();
            all_bool = all_bool && it->is_boolean();
        }
        ColumnData data;
        // Integer and bool columns have no missing marker, so they need a value in every record;
        // the at() calls below rely on that.
        if (any && all_int) {
            Int64Column c;
            for (const auto& rec : records) c.push_back(rec.at(name).get<std::int64_t>());
            data = std::move(c);
        } else if (any && all_bool) {
            BoolColumn c;
            for (const auto& rec : records) c.push_back(rec.at(name).get<bool>() ? 1 : 0);
            data = std::move(c);
        } else if (all_num) {
            Float64Column c;
            for (const auto& rec : records) {
                auto it = rec.find(name);
                c.push_back(it == rec.end() || it->is_null() ? kNaN : it->get<double>());
            }
            data = std::move(c);
        } else {
            StringColumn c;
            for (const auto& rec : records) {
                auto it = rec.find(name);
                if (it == rec.end() || it->is_null()) c.emplace_back();
                else if (it->is_string()) c.emplace_back(it->get<std::string>());
                else c.emplace_back(text::display(*it));
            }
            data = std::move(c);
        }
        out.names_.push_back(name);
        out.data_.push_back(std::make_shared<ColumnData>(std::move(data)));
    }
    return out;
}

}  // namespace velmora::core
