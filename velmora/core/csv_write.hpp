#pragma once
// Writing CSV: one record as a line of comma-separated cells, quoted where
// the reader of velmora/core/csv.hpp (and any other) needs it.

#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::core::csv {

/// One cell: text as it is, whole numbers as digits, other numbers in their
/// shortest round-trip form ("0.1", "100.0"), null empty, booleans
/// "True"/"False", lists and mappings as compact JSON; quoted (with doubled
/// quotes) when it holds a comma, a quote or a line break.
std::string format_cell(const Json& value);

/// The cells joined by commas, with a line feed.
std::string format_row(const std::vector<Json>& cells);

}  // namespace velmora::core::csv
