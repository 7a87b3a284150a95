/*
 * Turns JSON values into CSV text. format_cell picks a text form by the value's JSON kind, then
 * wraps it in quotes only when the text holds a comma, quote or line break. format_row joins one
 * record's cells with commas.
 */
#include "velmora/core/csv_write.hpp"

#include "velmora/core/text.hpp"

namespace velmora::core::csv {

std::string format_cell(const Json& value) {
    std::string text;
    if (value.is_null()) {
        return text;
    } else if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_boolean()) {
        text = value.get<bool>() ? "True" : "False";
    } else if (value.is_number_float()) {
        text = text::float_repr(value.get<double>());
    } else if (value.is_number()) {
        text = value.dump();
    } else {
        text = to_json_text(value);
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        // Each quote inside a quoted cell is doubled, so a"b is written as "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string format_row(const std::vector<Json>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) line += ',';
        line += format_cell(cells[i]);
    }
    line += '\n';
    return line;
}

}  // namespace velmora::core::csv
