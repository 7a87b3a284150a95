#include "velmora/core/glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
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

std::string resolve(const std::string& path) {
    char* resolved = ::realpath(os_path(path), nullptr);
    if (resolved == nullptr) return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool inside(const std::string& resolved, const std::string& base) {
    if (resolved.empty() || base.empty()) return false;
    if (base == "/") return true;
    return resolved.size() >= base.size() && resolved.compare(0, base.size(), base) == 0 &&
           (resolved.size() == base.size() || resolved[base.size()] == '/');
}

// A path reached while matching. `via_link` records that its route passed
// through a link, after which a ".." no longer means the folder above it in
// the pattern's own terms.
struct Place {
    std::string path;
    bool via_link = false;
};

// Whether a confined glob may enter `path` as a folder. Only links (and ".."
// once a link was crossed) can lead somewhere other than below the folder
// already reached, so only they cost a realpath call. Sets `via_link` when
// the step crosses a link.
class Fence {
public:
    Fence(const GlobOptions& options, std::string_view pattern) : options_(options) {
        if (options_.links_stay_inside) base_ = glob_base(pattern);
    }

    bool may_enter(const std::string& path, unsigned char type, bool dot_dot, bool& via_link) const {
        if (!options_.links_stay_inside) return true;
        bool is_link = type == DT_LNK;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            is_link = ::lstat(os_path(path), &st) == 0 && S_ISLNK(st.st_mode);
        }
        if (!is_link && !(dot_dot && via_link)) return true;
        via_link = via_link || is_link;
        const std::string target = resolve(path);
        if (inside(target, base_)) return true;
        if (options_.on_link_leads_out) options_.on_link_leads_out(path, target);
        return false;
    }

private:
    const GlobOptions& options_;
    std::string base_;
};

// Expands one "**" component below `folder`: the folder itself, then in
// listing order each visible entry followed by what lies below it. With
// `folders_only` (a "**" followed by more components) only folders are
// reported. `entered` is shared by every start folder of this component, so
// each folder is entered once: link cycles end, and a folder reached by two
// routes is listed under the first only. A link the fence keeps closed is
// listed as an entry, never entered.
void expand_recursive(const Place& folder, bool folders_only, std::set<FolderId>& entered, const Fence& fence,
                      std::vector<Place>& out) {
    struct stat st {};
    if (!stat_dir(folder.path, st) || !entered.insert({st.st_dev, st.st_ino}).second) return;
    out.push_back(folder);
    for (const Entry& e : list_dir(folder.path)) {
        if (is_hidden(e.name)) continue;
        Place child{join(folder.path, e.name), folder.via_link};
        if (entry_is_dir(child.path, e.type)) {
            const std::size_t before = out.size();
            if (fence.may_enter(child.path, e.type, false, child.via_link))
                expand_recursive(child, folders_only, entered, fence, out);
            // A folder already entered, or one the fence keeps closed, is
            // still an entry of this one.
            if (out.size() == before && !folders_only) out.push_back(std::move(child));
        } else if (!folders_only) {
            out.push_back(std::move(child));
        }
    }
}

void drop_duplicates(std::vector<Place>& places) {
    std::unordered_set<std::string> seen;
    std::vector<Place> unique;
    unique.reserve(places.size());
    for (Place& p : places)
        if (seen.insert(p.path).second) unique.push_back(std::move(p));
    places = std::move(unique);
}

std::vector<std::string_view> split_components(std::string_view pattern) {
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= pattern.size();) {
        const std::size_t end = std::min(pattern.find('/', start), pattern.size());
        if (end > start) components.push_back(pattern.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// For a pattern without wildcards: whether the folders on the way to its last
// component may all be entered.
bool route_allowed(std::string_view pattern, const Fence& fence) {
    const std::vector<std::string_view> components = split_components(pattern);
    std::string path = pattern.front() == '/' ? "/" : "";
    bool via_link = false;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        path = join(path, components[i]);
        if (!fence.may_enter(path, DT_UNKNOWN, components[i] == "..", via_link)) return false;
    }
    return true;
}

}  // namespace

bool fnmatch_name(std::string_view pattern, std::string_view name) { return NamePattern(pattern).matches(name); }

std::vector<std::string> glob(std::string_view pattern) { return glob(pattern, GlobOptions{}); }

std::vector<std::string> glob(std::string_view pattern, const GlobOptions& options) {
    if (pattern.empty()) return {};
    const bool trailing_slash = pattern.back() == '/';
    const Fence fence(options, pattern);

    if (!has_wildcard(pattern)) {
        const std::string path(pattern);
        if (!route_allowed(pattern, fence)) return {};
        if (trailing_slash) {
            bool via_link = false;
            if (is_dir(path) && fence.may_enter(path, DT_UNKNOWN, false, via_link)) return {path};
            return {};
        }
        if (lexists(path)) return {path};
        return {};
    }

    const std::vector<std::string_view> components = split_components(pattern);

    std::vector<Place> current{Place{pattern.front() == '/' ? "/" : ""}};
    for (std::size_t i = 0; i < components.size() && !current.empty(); ++i) {
        const std::string_view component = components[i];
        // Only the last component may match something that is not a folder,
        // and not even that when the pattern ends in "/".
        const bool folders_only = i + 1 < components.size() || trailing_slash;
        std::vector<Place> next;
        if (component == "**") {
            std::set<FolderId> entered;
            for (const Place& folder : current) expand_recursive(folder, folders_only, entered, fence, next);
        } else if (has_wildcard(component)) {
            const NamePattern name_pattern(component);
            const bool hidden_allowed = is_hidden(component);
            for (const Place& folder : current) {
                for (const Entry& e : list_dir(folder.path)) {
                    if (is_hidden(e.name) && !hidden_allowed) continue;
                    if (!name_pattern.matches(e.name)) continue;
                    Place place{join(folder.path, e.name), folder.via_link};
                    if (folders_only && (!entry_is_dir(place.path, e.type) ||
                                         !fence.may_enter(place.path, e.type, false, place.via_link)))
                        continue;
                    next.push_back(std::move(place));
                }
            }
        } else {
            for (const Place& folder : current) {
                Place place{join(folder.path, component), folder.via_link};
                if (folders_only ? is_dir(place.path) && fence.may_enter(place.path, DT_UNKNOWN, component == "..",
                                                                         place.via_link)
                                 : lexists(place.path))
                    next.push_back(std::move(place));
            }
        }
        drop_duplicates(next);
        current = std::move(next);
    }

    // A final "**" reaches the working directory itself, which has no
    // relative name; it is not reported.
    std::vector<std::string> out;
    out.reserve(current.size());
    for (Place& p : current) {
        if (p.path.empty()) continue;
        if (trailing_slash && p.path.back() != '/') p.path += '/';
        out.push_back(std::move(p.path));
    }
    return out;
}

std::string glob_base(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') return resolve("");
    std::string base = "/";
    const std::vector<std::string_view> components = split_components(pattern);
    // Without a wildcard the last component is the entry itself, not a folder.
    const std::size_t folders =
        has_wildcard(pattern) || components.empty() ? components.size() : components.size() - 1;
    for (std::size_t i = 0; i < folders && !has_wildcard(components[i]); ++i) base = join(base, components[i]);
    return resolve(base);
}

bool resolves_inside(const std::string& path, const std::string& base) { return inside(resolve(path), base); }

}  // namespace velmora::core::fs
