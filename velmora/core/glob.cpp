#include "velmora/core/glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::core::fs {
namespace {

// File names are bytes; patterns compare them character by character, so both
// sides are decoded as UTF-8 first. A byte that does not start a valid
// sequence becomes one code point of its own (U+DC80..U+DCFF, as in the
// "surrogate escape" convention), so any name can be matched and "?" eats
// exactly one such byte.
std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            len = 1, cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        }
        bool valid = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(0xDC00 + b0);
            ++i;
        }
    }
    return out;
}

// One pattern component compiled once and then tried against many names.
class NamePattern {
public:
    explicit NamePattern(std::string_view pattern) {
        const std::u32string p = decode_utf8(pattern);
        std::size_t i = 0;
        while (i < p.size()) {
            const char32_t c = p[i];
            if (c == U'*') {
                // Runs of "*" behave as one; this keeps the matcher linear.
                if (tokens_.empty() || tokens_.back().kind != Token::Star) tokens_.push_back({Token::Star});
                ++i;
            } else if (c == U'?') {
                tokens_.push_back({Token::Any});
                ++i;
            } else if (c == U'[') {
                i = parse_set(p, i);
            } else {
                tokens_.push_back({Token::Literal, c});
                ++i;
            }
        }
    }

    bool matches(std::string_view name) const {
        const std::u32string s = decode_utf8(name);
        // Classic wildcard matching with one back-track point: every token
        // but "*" consumes exactly one character, so on a mismatch it is
        // enough to let the most recent "*" swallow one character more.
        std::size_t t = 0, n = 0;
        std::size_t star_t = kNone, star_n = 0;
        while (n < s.size()) {
            if (t < tokens_.size() && tokens_[t].kind == Token::Star) {
                star_t = t++;
                star_n = n;
            } else if (t < tokens_.size() && tokens_[t].accepts(s[n])) {
                ++t;
                ++n;
            } else if (star_t != kNone) {
                t = star_t + 1;
                n = ++star_n;
            } else {
                return false;
            }
        }
        while (t < tokens_.size() && tokens_[t].kind == Token::Star) ++t;
        return t == tokens_.size();
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    struct Token {
        enum Kind { Literal, Any, Star, Set } kind;
        char32_t ch = 0;
        bool negate = false;
        std::vector<std::pair<char32_t, char32_t>> ranges{};

        bool accepts(char32_t c) const {
            switch (kind) {
                case Literal: return c == ch;
                case Any: return true;
                case Star: return false;
                case Set: {
                    bool in = false;
                    for (const auto& [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
                    return in != negate;
                }
            }
            return false;
        }
    };

    // Reads "[...]" starting at p[open]; returns the index after it. Without
    // a closing "]" the "[" is an ordinary character.
    std::size_t parse_set(const std::u32string& p, std::size_t open) {
        std::size_t j = open + 1;
        const bool negate = j < p.size() && p[j] == U'!';
        if (negate) ++j;
        const std::size_t first = j;
        if (j < p.size() && p[j] == U']') ++j;  // a leading "]" is a member
        while (j < p.size() && p[j] != U']') ++j;
        if (j >= p.size()) {
            tokens_.push_back({Token::Literal, U'['});
            return open + 1;
        }
        Token set{Token::Set};
        set.negate = negate;
        for (std::size_t k = first; k < j;) {
            if (k + 2 < j && p[k + 1] == U'-') {
                set.ranges.emplace_back(p[k], p[k + 2]);  // "z-a" is empty and matches nothing
                k += 3;
            } else {
                set.ranges.emplace_back(p[k], p[k]);
                ++k;
            }
        }
        tokens_.push_back(std::move(set));
        return j + 1;
    }

    std::vector<Token> tokens_;
};

bool has_wildcard(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

bool is_hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Matches are built as text, exactly as they are reported; the empty text
// stands for the working directory.
std::string join(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string out = folder;
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

const char* os_path(const std::string& text) { return text.empty() ? "." : text.c_str(); }

bool stat_dir(const std::string& text, struct stat& st) {
    return ::stat(os_path(text), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dir(const std::string& text) {
    struct stat st {};
    return stat_dir(text, st);
}

bool lexists(const std::string& text) {
    struct stat st {};
    return ::lstat(os_path(text), &st) == 0;
}

struct Entry {
    std::string name;
    unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// The entries of one folder in the order the file system gives them, without
// "." and "..". The folder is read completely and closed before anything is
// done with the entries, so a deep walk does not hold one descriptor per level.
std::vector<Entry> list_dir(const std::string& folder) {
    std::vector<Entry> entries;
    DIR* dir = ::opendir(os_path(folder));
    if (dir == nullptr) return entries;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), e->d_type});
    }
    ::closedir(dir);
    return entries;
}

// Whether an entry is a folder, following links. Only links and entries of
// unknown type cost a stat call.
bool entry_is_dir(const std::string& path, unsigned char type) {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    return is_dir(path);
}

using FolderId = std::pair<dev_t, ino_t>;

// Expands one "**" component below `folder`: the folder itself, then in
// listing order each visible entry followed by what lies below it. With
// `folders_only` (a "**" followed by more components) only folders are
// reported. `entered` is shared by every start folder of this component, so
// each folder is entered once: link cycles end, and a folder reached by two
// routes is listed under the first only.
void expand_recursive(const std::string& folder, bool folders_only, std::set<FolderId>& entered,
                      std::vector<std::string>& out) {
    struct stat st {};
    if (!stat_dir(folder, st) || !entered.insert({st.st_dev, st.st_ino}).second) return;
    out.push_back(folder);
    for (const Entry& e : list_dir(folder)) {
        if (is_hidden(e.name)) continue;
        const std::string path = join(folder, e.name);
        if (entry_is_dir(path, e.type)) {
            const std::size_t before = out.size();
            expand_recursive(path, folders_only, entered, out);
            // A folder already entered is still an entry of this one.
            if (out.size() == before && !folders_only) out.push_back(path);
        } else if (!folders_only) {
            out.push_back(path);
        }
    }
}

void drop_duplicates(std::vector<std::string>& paths) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> unique;
    unique.reserve(paths.size());
    for (std::string& p : paths)
        if (seen.insert(p).second) unique.push_back(std::move(p));
    paths = std::move(unique);
}

}  // namespace

bool fnmatch_name(std::string_view pattern, std::string_view name) { return NamePattern(pattern).matches(name); }

std::vector<std::string> glob(std::string_view pattern) {
    if (pattern.empty()) return {};
    const bool trailing_slash = pattern.back() == '/';

    if (!has_wildcard(pattern)) {
        const std::string path(pattern);
        if (trailing_slash ? is_dir(path) : lexists(path)) return {path};
        return {};
    }

    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= pattern.size();) {
        const std::size_t end = std::min(pattern.find('/', start), pattern.size());
        if (end > start) components.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }

    std::vector<std::string> current{pattern.front() == '/' ? "/" : ""};
    for (std::size_t i = 0; i < components.size() && !current.empty(); ++i) {
        const std::string_view component = components[i];
        // Only the last component may match something that is not a folder,
        // and not even that when the pattern ends in "/".
        const bool folders_only = i + 1 < components.size() || trailing_slash;
        std::vector<std::string> next;
        if (component == "**") {
            std::set<FolderId> entered;
            for (const std::string& folder : current) expand_recursive(folder, folders_only, entered, next);
        } else if (has_wildcard(component)) {
            const NamePattern name_pattern(component);
            const bool hidden_allowed = is_hidden(component);
            for (const std::string& folder : current) {
                for (const Entry& e : list_dir(folder)) {
                    if (is_hidden(e.name) && !hidden_allowed) continue;
                    if (!name_pattern.matches(e.name)) continue;
                    std::string path = join(folder, e.name);
                    if (folders_only && !entry_is_dir(path, e.type)) continue;
                    next.push_back(std::move(path));
                }
            }
        } else {
            for (const std::string& folder : current) {
                std::string path = join(folder, component);
                if (folders_only ? is_dir(path) : lexists(path)) next.push_back(std::move(path));
            }
        }
        drop_duplicates(next);
        current = std::move(next);
    }

    // A final "**" reaches the working directory itself, which has no
    // relative name; it is not reported.
    std::erase(current, std::string());
    if (trailing_slash)
        for (std::string& p : current)
            if (p.back() != '/') p += '/';
    return current;
}

}  // namespace velmora::core::fs
