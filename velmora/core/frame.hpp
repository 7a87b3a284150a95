#pragma once
// Frame: ordered, named, typed columns with row labels; the data-frame layer
// that bars, signals and history tables live in.
//
// Columns are contiguous vectors: float64 (NaN is missing), int64, bool,
// text (nullable) and date-time (nullable). A Frame is a value: copying it is
// cheap because columns are shared until one side writes to a column (copy on
// write), so "work on a copy, never change the caller's frame" costs nothing
// until a column really changes.
//
// The numeric column operations (rolling sums, means and standard deviations,
// exponential means, differences, shifts, clips, keep-where, cumulative sums)
// live in velmora/core/frame_ops.hpp as plain loops over spans.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"

namespace velmora::core {

using Float64Column = std::vector<double>;
using Int64Column = std::vector<std::int64_t>;
/// Booleans as bytes (0 or 1), so the column is contiguous and addressable.
using BoolColumn = std::vector<std::uint8_t>;
using StringColumn = std::vector<std::optional<std::string>>;
using DateTimeColumn = std::vector<std::optional<DateTime>>;
using ColumnData = std::variant<Float64Column, Int64Column, BoolColumn, StringColumn, DateTimeColumn>;

enum class DType { Float64, Int64, Bool, String, DateTime };

DType dtype_of(const ColumnData& data);
/// "float64", "int64", "bool", "object" or "datetime".
std::string_view dtype_name(DType type);
std::size_t column_size(const ColumnData& data);

/// A column read as float64: ints and bools convert, float64 is copied, text
/// is parsed as a decimal number (surrounding blanks allowed; a missing text
/// is NaN). ValueError "could not convert string to float: '<text>'" for text
/// that is not a number; TypeError for date-times. `what` names the column in
/// that TypeError.
Float64Column to_float64(const ColumnData& data, std::string_view what = "column");

/// One value of a column as a dynamic value: NaN and missing entries become
/// null, date-times their ISO text.
Json cell_to_json(const ColumnData& data, std::size_t row);

/// The text form of every value of a column: numbers by their printed form
/// (core::text::float_repr, integers, "True"/"False"), text unchanged, a
/// missing text "None"; date-times as "YYYY-MM-DD HH:MM:SS" (with ".ffffff"
/// when not zero and the offset when aware), or as the date alone when every
/// one of them is at midnight; a missing date-time "NaT".
StringColumn column_to_text(const ColumnData& data);

/// One named column with the row labels of the frame it came from.
class Series {
public:
    Series() = default;
    Series(Float64Column values, std::string name = {});
    Series(ColumnData data, std::string name, std::shared_ptr<const ColumnData> labels = nullptr);
    /// A series sharing `data` (no copy).
    Series(std::shared_ptr<const ColumnData> data, std::string name, std::shared_ptr<const ColumnData> labels);

    std::size_t size() const { return column_size(*data_); }
    DType dtype() const { return dtype_of(*data_); }
    const std::string& name() const { return name_; }
    const ColumnData& data() const { return *data_; }
    std::shared_ptr<const ColumnData> shared_data() const { return data_; }
    /// Row labels; null for the default labels 0..n-1.
    const std::shared_ptr<const ColumnData>& labels() const { return labels_; }

    /// The float64 values; TypeError when the column holds another type.
    const Float64Column& f64() const;
    /// The values converted to float64 (see to_float64).
    Float64Column to_f64() const { return to_float64(*data_, name_); }

    /// A series with other values and the same name and row labels.
    Series with_values(Float64Column values) const;

private:
    std::shared_ptr<const ColumnData> data_ = std::make_shared<const ColumnData>(Float64Column{});
    std::string name_;
    std::shared_ptr<const ColumnData> labels_;
};

class Frame {
public:
    Frame() = default;
    /// Columns in order; ValueError for columns of different lengths or a
    /// name given twice.
    explicit Frame(std::vector<std::pair<std::string, ColumnData>> columns);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return names_.size(); }
    bool empty() const { return rows_ == 0; }
    const std::vector<std::string>& columns() const { return names_; }
    bool has(std::string_view name) const { return find(name).has_value(); }
    std::optional<std::size_t> find(std::string_view name) const;

    /// The column of that name; KeyError "'<name>'" when there is none.
    const ColumnData& column(std::string_view name) const;
    DType dtype(std::string_view name) const { return dtype_of(column(name)); }
    Series series(std::string_view name) const;

    /// Typed views; TypeError when the column holds another type.
    const Float64Column& f64(std::string_view name) const;
    const Int64Column& i64(std::string_view name) const;
    const BoolColumn& bools(std::string_view name) const;
    const StringColumn& strings(std::string_view name) const;
    const DateTimeColumn& datetimes(std::string_view name) const;
    /// The column converted to float64 (see to_float64).
    Float64Column to_f64(std::string_view name) const { return to_float64(column(name), name); }

    /// Adds a column at the end, or replaces the column of that name in its
    /// position. ValueError when the length differs from the frame's rows
    /// (a frame without columns takes the length of its first column).
    void set(std::string name, ColumnData data);
    void set(std::string name, const Series& series);
    void set(std::string name, std::vector<double> values);
    /// Writable float64 column (copied first if another frame shares it);
    /// TypeError when the column holds another type.
    Float64Column& f64_mut(std::string_view name);
    /// Removes a column; KeyError when there is none.
    void drop(std::string_view name);

    /// Row labels; null for the default labels 0..n-1.
    const std::shared_ptr<const ColumnData>& labels() const { return labels_; }
    const std::string& labels_name() const { return labels_name_; }
    /// Sets the row labels; ValueError on a length mismatch.
    void set_labels(ColumnData labels, std::string name = {});
    /// Uses a column as the row labels and removes it from the columns.
    Frame set_index(std::string_view column) const;
    /// A copy whose row labels become the first column (named after the
    /// labels, or "index") and whose labels are 0..n-1 again. ValueError
    /// "cannot insert <name>, already exists" when a column has that name.
    Frame reset_index() const;
    /// A copy with the columns named as a key of `mapping` renamed to its
    /// value (other columns, the order and the labels stay); ValueError when
    /// two columns would end up with one name.
    Frame rename(const std::vector<std::pair<std::string, std::string>>& mapping) const;

    /// The rows at the given positions, in that order, with their labels.
    Frame take(std::span<const std::size_t> positions) const;
    /// The rows where `keep` is non-zero, in order, with their labels.
    Frame filter(std::span<const std::uint8_t> keep) const;
    /// Rows [begin, end) with their labels.
    Frame slice(std::size_t begin, std::size_t end) const;

    /// One mapping per row, keys in column order (see cell_to_json).
    std::vector<Json> to_records() const;
    /// Column name to the list of its values, in column order.
    Json to_columns() const;
    /// Column name to a mapping from each row label's printed form (see
    /// text::display; the row position for default labels) to the value.
    Json to_dict() const;
    /// A frame from a list of mappings: columns in order of first appearance,
    /// types inferred per column (all ints -> int64; numbers -> float64;
    /// bools -> bool; otherwise text with null as missing); a key missing in
    /// a row is a missing value.
    static Frame from_records(const std::vector<Json>& records);

private:
    std::vector<std::string> names_;
    std::vector<std::shared_ptr<ColumnData>> data_;
    std::size_t rows_ = 0;
    std::shared_ptr<const ColumnData> labels_;
    std::string labels_name_;

    std::size_t require(std::string_view name) const;
    template <class T>
    const T& typed(std::string_view name, std::string_view type) const;
};

}  // namespace velmora::core
