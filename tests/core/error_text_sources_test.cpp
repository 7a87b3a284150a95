// Every place that shows an exception's text (a log record, a console line,
// a failure text kept to be shown later) goes through core::text::error_text,
// which escapes what a peer or a file put into the message. These tests read
// the sources of the library and the examples and name each what() call
// outside that helper, outside a statement that throws (a new exception's
// message is escaped where it is shown), and outside the few places listed
// below, so that a new log line cannot forget the rule. A second scan keeps
// outside text quoted into messages going through core::text::excerpt, which
// also bounds its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// Places that may read what() directly, and why.
struct Allowed {
    std::string_view file;       // relative to the source root
    std::string_view statement;  // as the scan shows it
};
constexpr Allowed kAllowed[] = {
    // The helper itself.
    {"velmora/core/text.cpp", "return excerpt(e.what(), kShownChars)"},
    // The text of a cause, for the message of the error that wraps it.
    {"velmora/core/errors.hpp", "return e.what()"},
};

struct Finding {
    std::size_t line;
    std::string statement;  // blanks collapsed, literals emptied
};

// `source` with comments and the insides of string and character literals
// turned into blanks (line breaks kept), so that neither hides or fakes a
// statement boundary.
std::string code_only(std::string_view source) {
    std::string out(source);
    const std::size_t n = source.size();
    std::size_t i = 0;
    const auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < n; ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < n) {
        if (source.substr(i, 2) == "//") {
            const std::size_t end = std::min(source.find('\n', i), n);
            blank(i, end);
            i = end;
        } else if (source.substr(i, 2) == "/*") {
            const std::size_t close = source.find("*/", i + 2);
            const std::size_t end = close == std::string_view::npos ? n : close + 2;
            blank(i, end);
            i = end;
        } else if (source[i] == 'R' && source.substr(i + 1, 1) == "\"" &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(source[i - 1])) || source[i - 1] == '_'))) {
            // R"delim( ... )delim"
            const std::size_t open = source.find('(', i + 2);
            if (open == std::string_view::npos) break;
            const std::string closing = ")" + std::string(source.substr(i + 2, open - i - 2)) + "\"";
            const std::size_t close = source.find(closing, open);
            const std::size_t end = close == std::string_view::npos ? n : close + closing.size();
            blank(i + 2, end - 1);
            i = end;
        } else if (source[i] == '"' ||
                   (source[i] == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(source[i - 1]))))) {
            // A quote after a digit is a digit separator (1'000), not a literal.
            const char quote = source[i];
            std::size_t k = i + 1;
            while (k < n && source[k] != quote && source[k] != '\n') k += source[k] == '\\' ? 2 : 1;
            blank(i + 1, k);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

bool throws(std::string_view statement) {
    for (std::size_t at = statement.find("throw"); at != std::string_view::npos; at = statement.find("throw", at + 1)) {
        const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(statement[at - 1])) ||
                                         statement[at - 1] == '_' || statement[at - 1] == ':');
        const std::string_view rest = statement.substr(at + 5);
        // "throw" itself or std::throw_with_nested; not rethrow_if_nested.
        if ((starts || statement.substr(0, at).ends_with("std::")) &&
            (rest.empty() || !(std::isalnum(static_cast<unsigned char>(rest[0])) || rest[0] == '_') ||
             rest.starts_with("_with_nested")))
            return true;
    }
    return false;
}

// The line (from 1) of position `at` in `code`.
std::size_t line_of(std::string_view code, std::size_t at) {
    return static_cast<std::size_t>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

// Calls `visit` with the path (relative to the source root) and the text of
// every C++ source of the library and the examples; returns how many.
std::size_t for_each_source(const std::function<void(const std::string& file, const std::string& source)>& visit) {
    const stdfs::path root = VELMORA_SOURCE_DIR;
    std::size_t files = 0;
    for (const char* folder : {"velmora", "examples"}) {
        for (const auto& entry : stdfs::recursive_directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
            ++files;
            std::ifstream in(entry.path(), std::ios::binary);
            visit(entry.path().lexically_relative(root).generic_string(),
                  std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        }
    }
    return files;
}

// The what() calls of `source` outside a throwing statement. A statement is
// the text between two of ";", "{" and "}".
std::vector<Finding> unescaped_what(std::string_view source) {
    const std::string code = code_only(source);
    std::vector<Finding> found;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= code.size(); ++i) {
        if (i < code.size() && code[i] != ';' && code[i] != '{' && code[i] != '}') continue;
        const std::string_view statement = std::string_view(code).substr(start, i - start);
        std::size_t call = statement.find(".what()");
        if (call == std::string_view::npos) call = statement.find("->what()");
        if (call != std::string_view::npos && !throws(statement)) {
            std::string shown;
            std::istringstream words{std::string(statement)};
            for (std::string w; words >> w;) shown += (shown.empty() ? "" : " ") + w;
            found.push_back({line_of(code, start + call), shown});
        }
        start = i + 1;
    }
    return found;
}

TEST(ErrorTextSources, TheScanFindsWhatReachesAMessageUnescaped) {
    const struct {
        const char* source;
        std::vector<std::size_t> lines;
    } cases[] = {
        {"catch (const std::exception& e) {\n  log_line(fmt::format(\"failed: {}\", e.what()));\n}", {2}},
        {"catch (const std::exception& e) { failure = e.what(); }", {1}},
        {"catch (const std::exception& e) { std::cerr << \"x: \" << e.what() << \"\\n\"; }", {1}},
        {"catch (const E& e) {\n  throw ValueError(std::string(\"a {\") +\n e.what());\n}", {}},
        {"catch (const E& e) { std::throw_with_nested(Error(\"x; \" + std::string(e.what()))); }", {}},
        {"catch (const E& e) { std::rethrow_if_nested(e); log(ex->what()); }", {1}},
        {"catch (const E& e) { log(error_text(e)); }  // not e.what()\n/* e.what(); */", {}},
        {"auto n = 1'000; auto c = '{'; log(e.what());", {1}},
        {"auto s = R\"(a; { e.what() )\"; auto t = \"}\";\nlog(e.what());", {2}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> lines;
        for (const auto& f : unescaped_what(c.source)) lines.push_back(f.line);
        EXPECT_EQ(lines, c.lines) << c.source;
    }
}

TEST(ErrorTextSources, ExceptionTextIsShownOnlyThroughErrorText) {
    std::vector<bool> used(std::size(kAllowed), false);
    std::string report;
    const std::size_t files = for_each_source([&](const std::string& file, const std::string& source) {
        for (const auto& f : unescaped_what(source)) {
            const auto allowed = std::find_if(std::begin(kAllowed), std::end(kAllowed), [&](const Allowed& a) {
                return a.file == file && a.statement == f.statement;
            });
            if (allowed != std::end(kAllowed)) {
                used[static_cast<std::size_t>(allowed - std::begin(kAllowed))] = true;
                continue;
            }
            report += file + ":" + std::to_string(f.line) + ": " + f.statement + "\n";
        }
    });
    EXPECT_GT(files, 100u) << "the sources were not found under " << VELMORA_SOURCE_DIR;
    EXPECT_EQ(report, "") << "show an exception's text through core::text::error_text(e):\n" << report;
    for (std::size_t i = 0; i < used.size(); ++i)
        EXPECT_TRUE(used[i]) << "no longer needed: " << kAllowed[i].file << ": " << kAllowed[i].statement;
}

// Outside text quoted into a message goes through core::text::excerpt,
// which escapes it and cuts it to a bounded length; printable, the escape
// alone, is for the text helpers themselves. Names each other call.
TEST(ErrorTextSources, OutsideTextIsQuotedOnlyThroughExcerpt) {
    std::string report;
    const std::size_t files = for_each_source([&](const std::string& file, const std::string& source) {
        if (file == "velmora/core/text.cpp" || file == "velmora/core/text.hpp") return;
        const std::string code = code_only(source);
        for (std::size_t at = code.find("printable("); at != std::string::npos; at = code.find("printable(", at + 1)) {
            const char before = at == 0 ? ' ' : code[at - 1];
            if (std::isalnum(static_cast<unsigned char>(before)) || before == '_') continue;  // is_printable
            report += file + ":" + std::to_string(line_of(code, at)) + "\n";
        }
    });
    EXPECT_GT(files, 100u) << "the sources were not found under " << VELMORA_SOURCE_DIR;
    EXPECT_EQ(report, "") << "quote outside text through core::text::excerpt:\n" << report;
}

}  // namespace
