/*
 * Reads delimited text files into rows of strings or typed column frames, and parses the numbers,
 * dates and epoch times found in their cells. Text is checked or converted to UTF-8 under one of
 * three encodings before any parsing: FileText holds a whole file, and read_rows reads a prefix
 * that grows. Reader walks the text one row at a time and hands out fields as views into the text
 * or into per-row scratch strings. TableReader and parse_frame put a header row in front of it,
 * and parse_frame also types each column from its cells. Content errors are thrown as ValueError,
 * prefixed with the quoted path where a path is known; failures to open or read a file are thrown
 * as OSError.
 */
#include "velmora/core/csv.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::core::csv {
namespace {

// Stands for a missing cell in a float column and for the text nan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers and encoding names are ASCII: their cells are trimmed of ASCII
// blanks only, which keeps the number readers free of any decoding.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

using text::iequals;

// ---- Encodings ---------------------------------------------------------------

enum class Encoding { Utf8, Latin1, Ascii };

// The name is normalised before matching: ASCII blanks are trimmed, underscores become hyphens and
// ASCII capitals are lowered, so " UTF_8 " matches utf-8. The -sig names map to plain UTF-8, whose
// decoding drops the three bytes has_bom looks for whether or not a -sig name was used.
std::optional<Encoding> lookup_encoding(std::string_view name) {
    std::string key;
    for (char c : trim(name)) {
        if (c == '_') c = '-';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        key.push_back(c);
    }
    if (key == "utf-8" || key == "utf8" || key == "utf-8-sig" || key == "utf8-sig" || key == "u8")
        return Encoding::Utf8;
    if (key == "latin-1" || key == "latin1" || key == "iso-8859-1" || key == "iso8859-1" || key == "l1")
        return Encoding::Latin1;
    if (key == "ascii" || key == "us-ascii") return Encoding::Ascii;
    return std::nullopt;
}

// The offset is that of the offending byte within the text given to the validator; for UTF-8 it is
// the offset of the sequence's lead byte.
[[noreturn]] void bad_byte(std::string_view encoding, unsigned char byte, std::size_t offset) {
    throw ValueError(fmt::format("invalid {} byte 0x{:02x} at offset {}", encoding, byte, offset));
}

// Checks UTF-8 and returns the length of the valid prefix: the whole text,
// or (for a chunk that is not the last) the text up to a sequence cut off at
// its end. Eight ASCII bytes at a time on the fast path.
std::size_t validate_utf8(std::string_view s, bool final_chunk) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    // The top bit of each of eight bytes: a word with none of them set holds only ASCII.
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (i < n) {
        // Checks 32 bytes at once by OR-ing four words; memcpy avoids unaligned loads.
        if (i + 32 <= n) {
            std::uint64_t w[4];
            std::memcpy(w, b + i, 32);
            if (((w[0] | w[1] | w[2] | w[3]) & kHigh) == 0) {
                i += 32;
                continue;
            }
        }
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, b + i, 8);
            if ((w & kHigh) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The lead byte gives the length: C2–DF means two bytes, E0–EF three and F0–F4 four. C0,
        // C1, continuation bytes and F5 and above fail here.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if ((c & 0xF0) == 0xE0) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        else bad_byte("UTF-8", c, i);
        // The sequence runs past the end. The bytes that are present must still be continuation
        // bytes, so a wrong byte is reported even inside a chunk.
        if (i + len > n) {
            // Cut-off sequence at the end: drop it when more text follows.
            for (std::size_t k = i + 1; k < n; ++k)
                if ((b[k] & 0xC0) != 0x80) bad_byte("UTF-8", c, i);
            // Returning i lets decode cut the chunk before the partial sequence; a chunk ending in
            // E2 82 keeps everything before the E2.
            if (!final_chunk) return i;
            bad_byte("UTF-8", c, i);
        }
        // The mask keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four.
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        std::uint32_t cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) bad_byte("UTF-8", c, i);
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, surrogates and values past 0x10FFFF.
        // Two-byte overlongs were already excluded by starting at C2.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            bad_byte("UTF-8", c, i);
        i += len;
    }
    return n;
}

// Any byte with the top bit set fails and is reported at its offset.
void validate_ascii(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) bad_byte("ASCII", static_cast<unsigned char>(s[i]), i);
}

bool has_bom(std::string_view s) { return s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF"; }

// Each Latin-1 byte is the code point of the same value, so bytes from 0x80 up take two UTF-8
// bytes: 0xE9 becomes 0xC3 0xA9. The reserve guesses one high byte in eight.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// ---- Files -------------------------------------------------------------------

std::string path_text(const std::filesystem::path& path) { return text::quoted(path.string()); }

[[noreturn]] void os_failure(const std::filesystem::path& path, int err) {
    throw OSError(fmt::format("cannot read {}: {}", path_text(path), std::generic_category().message(err)));
}

// Owns one read-only descriptor and closes it on destruction. A failed open throws OSError, so a
// constructed handle always holds a descriptor. O_CLOEXEC keeps it out of programs started by
// exec.
class FileHandle {
public:
    explicit FileHandle(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) os_failure(path, errno);
    }
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Up to `limit` bytes from the start of the file; `eof` tells whether that is
// the whole file.
std::string read_bytes(const std::filesystem::path& path, std::size_t limit, bool& eof) {
    FileHandle file(path);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) os_failure(path, errno);
    if (S_ISDIR(st.st_mode)) os_failure(path, EISDIR);
    // A size of zero, as pipes and special files report, counts as unknown: the buffer then starts
    // at one byte and grows.
    const std::size_t known = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    // One byte beyond the known size, so that the end shows without growing
    // the buffer; a file that grows meanwhile is read to its new end.
    std::string out(std::min(limit, known + 1), '\0');
    std::size_t got = 0;
    eof = false;
    for (;;) {
        // When the buffer is full, stop at the limit or else double it (at least 4096 bytes, at
        // most limit). A 10-byte file read with a 64 KiB limit gets an 11-byte buffer, and the
        // next read returns 0 and sets eof.
        if (got == out.size()) {
            // eof stays false here even when the file ends exactly at the limit, since no read has
            // returned 0.
            if (got >= limit) break;
            out.resize(std::min(limit, std::max<std::size_t>(2 * got, 4096)));
        }
        const ssize_t r = ::read(file.fd(), out.data() + got, out.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            os_failure(path, errno);
        }
        if (r == 0) {
            eof = true;
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

std::string decode_for(const std::filesystem::path& path, std::string bytes, std::string_view encoding,
                       bool final_chunk) {
    try {
        return decode(std::move(bytes), encoding, final_chunk);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", path_text(path), e.what()));
    }
}

// Called before any file is opened, so a bad encoding name is reported even for a path that does
// not exist.
void check_encoding(const std::filesystem::path& path, std::string_view encoding) {
    if (!lookup_encoding(encoding))
        throw ValueError(fmt::format("{}: unknown encoding {} (known: utf-8, utf-8-sig, latin-1, ascii)",
                                     path_text(path), text::quoted(encoding)));
}

// ---- Rows --------------------------------------------------------------------

// Can a line starting with `c` be whitespace alone? Cheap enough for every
// row: ordinary rows start with a digit, a letter or a quote.
bool maybe_blank(char c, char delimiter) {
    // The delimiter is excluded: with a tab or space delimiter, a line starting with it begins
    // with an empty field, not with blanks.
    return c != delimiter && (c == ' ' || c == '\t' || c == '\v' || c == '\f' || static_cast<unsigned char>(c) >= 0x80);
}

// The line break ending the line at `p` when the line holds nothing but
// whitespace (Unicode's, the delimiter excepted); nullptr otherwise.
const char* whitespace_line_end(const char* p, const char* end, char delimiter) {
    // For "   " followed by a line break, the result points at the break; for "  x", the x makes
    // it nullptr.
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\t' || *q == '\v' || *q == '\f') && *q != delimiter) ++q;
    // A non-ASCII byte may start Unicode whitespace, so the rest of the line up to its break goes
    // to text::strip. A delimiter in that rest makes the line a row.
    if (q < end && *q != '\n' && *q != '\r') {
        if (static_cast<unsigned char>(*q) < 0x80) return nullptr;
        const char* eol = q;
        while (eol < end && *eol != '\n' && *eol != '\r' && *eol != delimiter) ++eol;
        if (eol < end && *eol == delimiter) return nullptr;
        if (!text::strip(std::string_view(q, static_cast<std::size_t>(eol - q))).empty()) return nullptr;
        q = eol;
    }
    return q;
}

// ---- Frames ------------------------------------------------------------------

[[noreturn]] void throw_long_row(const Reader& reader, std::size_t columns) {
    throw ValueError(
        fmt::format("line {}: {} fields, but the header has {}", reader.line_number(), reader.fields().size(), columns));
}

// One column being typed while the rows stream past: integers until a cell
// is not one, then floats, then text. Turning to text re-reads the column's
// earlier cells as written, at most once per column.
struct ColumnBuilder {
    enum class Kind { Int, Float, Text };
    Kind kind = Kind::Int;
    Int64Column ints;
    Float64Column floats;
    StringColumn texts;

    // Keeps at least the int column's capacity, so the size estimate made from the first row still
    // holds. It then converts the integers read so far to doubles and frees the int storage.
    void to_float() {
        floats.reserve(std::max(floats.capacity(), ints.capacity()));
        detail::advise_huge_pages(floats.data(), floats.capacity() * sizeof(double));
        floats.assign(ints.begin(), ints.end());
        // Swapping with an empty vector frees the memory, which clear() would keep.
        Int64Column().swap(ints);
        kind = Kind::Float;
    }
};

}  // namespace

// ---- Encodings ---------------------------------------------------------------

bool is_known_encoding(std::string_view encoding) { return lookup_encoding(encoding).has_value(); }

std::string decode(std::string bytes, std::string_view encoding, bool final_chunk) {
    const auto enc = lookup_encoding(encoding);
    if (!enc)
        throw ValueError(fmt::format("unknown encoding {} (known: utf-8, utf-8-sig, latin-1, ascii)",
                                     text::quoted(encoding)));
    switch (*enc) {
        case Encoding::Utf8:
            bytes.resize(validate_utf8(bytes, final_chunk));
            if (has_bom(bytes)) bytes.erase(0, 3);
            return bytes;
        case Encoding::Ascii:
            validate_ascii(bytes);
            return bytes;
        case Encoding::Latin1:
            if (std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                return bytes;
            return latin1_to_utf8(bytes);
    }
    return bytes;
}

// ---- FileText ----------------------------------------------------------------

namespace {

// Anonymous memory for a whole file's bytes, aligned to 2 MiB and advised to
// use huge pages: filling it takes a few faults rather than one per 4 KiB
// page, and unlike a mapping of the file itself nothing another process does
// to the file can take it away.
struct ReadBuffer {
    // base and size describe the whole mapping and are what munmap takes; data is the 2
    // MiB-aligned start inside it where the bytes go.
    void* base = nullptr;
    std::size_t size = 0;
    char* data = nullptr;
};

ReadBuffer allocate_read_buffer(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    ReadBuffer buf;
    // One extra huge page of room. Rounding base up moves data forward by less than 2 MiB, so the
    // bytes still fit after it: a base 4 KiB past a 2 MiB boundary puts data 2 MiB − 4 KiB further
    // on.
    buf.size = bytes + kHuge;
    buf.base = ::mmap(nullptr, buf.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mmap is reported as bad_alloc, as a failed new would be.
    if (buf.base == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<std::uintptr_t>(buf.base);
    buf.data = reinterpret_cast<char*>((begin + kHuge - 1) & ~(std::uintptr_t{kHuge} - 1));
    detail::advise_huge_pages(buf.data, bytes);
    return buf;
}

}  // namespace

// Leaves view_ on the checked text: the aligned buffer for a non-empty regular file, otherwise
// decoded_. Latin-1 text with high bytes is the one case that replaces the buffer with a converted
// copy.
FileText::FileText(const std::filesystem::path& path, std::string_view encoding) {
    check_encoding(path, encoding);
    const Encoding enc = *lookup_encoding(encoding);
    {
        // Scoped, so the descriptor closes once the bytes are in memory and before validation.
        FileHandle file(path);
        struct stat st {};
        if (::fstat(file.fd(), &st) != 0) os_failure(path, errno);
        if (S_ISDIR(st.st_mode)) os_failure(path, EISDIR);
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            // The file is read, not mapped: a mapped file that another process
            // truncates kills the reader with a signal when it touches the
            // lost pages. Reading into fresh memory costs one kernel copy.
            const auto size = static_cast<std::size_t>(st.st_size);
            const ReadBuffer buf = allocate_read_buffer(size);
            // Stored before reading so that release() can unmap the buffer on the failure paths
            // below.
            map_ = buf.base;
            map_size_ = buf.size;
            std::size_t got = 0;
            while (got < size) {
                const ssize_t r = ::read(file.fd(), buf.data + got, size - got);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    // errno is saved before release(), whose munmap may overwrite it.
                    const int err = errno;
                    release();
                    os_failure(path, err);
                }
                // A read returning 0 before the size that fstat reported means the file shrank. A
                // file that grows is read only up to its first size.
                if (r == 0) {
                    release();
                    throw OSError(fmt::format("cannot read {}: the file shrank from {} to {} bytes while it was read",
                                              path_text(path), size, got));
                }
                got += static_cast<std::size_t>(r);
            }
            // view_ covers only the aligned bytes, not the slack before them.
            view_ = std::string_view(buf.data, size);
        }
    }
    // map_ is still null for a special file or an empty one.
    if (!map_) {
        // Not a plain file (a pipe, a special file), or empty: read to its end.
        bool eof = false;
        decoded_ = read_bytes(path, std::numeric_limits<std::size_t>::max(), eof);
        view_ = decoded_;
    }
    // Every failure below unmaps before leaving, because a constructor that throws runs no
    // destructor.
    try {
        switch (enc) {
            case Encoding::Utf8:
                // The whole file is the final chunk, so a cut-off sequence at its end fails rather
                // than being dropped.
                validate_utf8(view_, true);
                if (has_bom(view_)) view_.remove_prefix(3);
                break;
            case Encoding::Ascii:
                validate_ascii(view_);
                break;
            case Encoding::Latin1:
                if (std::any_of(view_.begin(), view_.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                    std::string utf8 = latin1_to_utf8(view_);
                    // The converted copy is built before release(), because view_ points into the
                    // buffer being unmapped.
                    release();
                    decoded_ = std::move(utf8);
                    view_ = decoded_;
                }
                break;
        }
    } catch (const ValueError& e) {
        release();
        throw ValueError(fmt::format("{}: {}", path_text(path), e.what()));
    } catch (...) {
        release();
        throw;
    }
}

FileText::~FileText() { release(); }

// Resetting the fields lets the destructor call release() again after the Latin-1 path already
// has.
void FileText::release() {
    if (map_) ::munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
}

// ---- Reader ------------------------------------------------------------------

Reader::Reader(std::string_view text, char delimiter, bool skip_blank_lines)
    : begin_(text.data()),
      pos_(text.data()),
      end_(text.data() + text.size()),
      delimiter_(delimiter),
      skip_blank_(skip_blank_lines) {
    // A quote or line break as the delimiter would clash with quoting and with row ends.
    if (delimiter == '"' || delimiter == '\n' || delimiter == '\r')
        throw ValueError("delimiter must be one character other than a quote or a line break, got " +
                         text::quoted(std::string_view(&delimiter, 1)));
    // stop_ marks the bytes that end an unquoted field, so the field scan costs one table lookup
    // per byte.
    stop_[static_cast<unsigned char>(delimiter)] = true;
    stop_[static_cast<unsigned char>('\n')] = true;
    stop_[static_cast<unsigned char>('\r')] = true;
}

// Hands out the next string of a pool kept across rows and reuses its capacity. next() resets the
// count, so a field built here is overwritten once the following row is read.
std::string& Reader::scratch() {
    if (scratch_used_ == scratch_.size()) scratch_.emplace_back();
    std::string& s = scratch_[scratch_used_++];
    s.clear();
    return s;
}

// Scans from the start of the text to the row's first byte, so the cost grows with the offset. A
// \r\n pair counts as one break, and so does a lone \r.
std::size_t Reader::line_number() const {
    std::size_t line = 1;
    for (const char* p = begin_; p < begin_ + row_begin_; ++p)
        if (*p == '\n' || (*p == '\r' && (p + 1 >= end_ || p[1] != '\n'))) ++line;
    return line;
}

// Skips blank lines when skip_blank_ is set and otherwise returns each one as a row with no
// fields. It then reads fields up to a line break or the end of the text, and returns false when
// no text is left.
bool Reader::next() {
    fields_.clear();
    scratch_used_ = 0;
    const char* p = pos_;
    const char* const end = end_;
    for (;;) {
        if (p >= end) {
            pos_ = p;
            return false;
        }
        // Reset for every skipped line, so it ends on the returned row's first byte.
        row_begin_ = static_cast<std::size_t>(p - begin_);
        if (*p != '\n' && *p != '\r') {
            if (!skip_blank_ || !maybe_blank(*p, delimiter_)) break;
            const char* eol = whitespace_line_end(p, end, delimiter_);
            if (!eol) break;
            // A line of whitespace alone is blank too; step onto its break.
            p = eol;
            // A whitespace line at the very end of the text: looping back lets the end test return
            // false.
            if (p >= end) continue;
        }
        // A blank line.
        if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
        ++p;
        // Without skipping, only a truly empty line gets here, and it becomes a row of zero
        // fields.
        if (!skip_blank_) {
            pos_ = p;
            terminated_ = true;
            return true;
        }
    }
    for (;;) {
        // A quote opens a quoted field only as the field's first byte; anywhere else it is
        // ordinary text.
        if (p < end && *p == '"') {
            const char* start = ++p;
            // Delimiters and line breaks between the quotes are field text.
            const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
            std::string* buf = nullptr;
            // With "a""b", the loop appends a" to the buffer and skips the second quote, and the
            // closing quote then ends the field as a"b.
            while (q && q + 1 < end && q[1] == '"') {
                // A doubled quote: the field needs a copy without the doubling.
                if (!buf) buf = &scratch();
                buf->append(p, static_cast<std::size_t>(q + 1 - p));
                p = q + 2;
                q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
            }
            // pos_ moves to the end, so a later call returns false instead of failing again.
            if (!q) {
                pos_ = end;
                throw ValueError(fmt::format("line {}: quoted field never closes", line_number()));
            }
            if (buf) buf->append(p, static_cast<std::size_t>(q - p));
            p = q + 1;
            // "ab"cd, gives the field abcd.
            if (p < end && !stop_[static_cast<unsigned char>(*p)]) {
                // Text after the closing quote is kept as written.
                if (!buf) {
                    buf = &scratch();
                    buf->assign(start, static_cast<std::size_t>(q - start));
                }
                const char* t = p;
                while (p < end && !stop_[static_cast<unsigned char>(*p)]) ++p;
                buf->append(t, static_cast<std::size_t>(p - t));
            }
            // The field views the text directly unless a scratch copy had to be built.
            fields_.emplace_back(buf ? std::string_view(*buf) : std::string_view(start, static_cast<std::size_t>(q - start)));
        } else {
            const char* start = p;
            while (p < end && !stop_[static_cast<unsigned char>(*p)]) ++p;
            fields_.emplace_back(start, static_cast<std::size_t>(p - start));
        }
        // terminated_ tells a row ended by a line break from one cut by the end of the text.
        if (p >= end) {
            terminated_ = false;
            break;
        }
        // A delimiter at the very end of the text still yields a trailing empty field.
        if (*p == delimiter_) {
            ++p;
            continue;
        }
        // A \r\n pair is one break.
        if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
        ++p;
        terminated_ = true;
        break;
    }
    pos_ = p;
    return true;
}

// ---- Files -------------------------------------------------------------------

std::string read_text(const std::filesystem::path& path, std::string_view encoding) {
    // Copies the view out before the FileText, and the memory it owns, is destroyed.
    return std::string(FileText(path, encoding).view());
}

std::vector<std::vector<std::string>> read_rows(const std::filesystem::path& path, const FileOptions& options,
                                                std::size_t max_rows) {
    check_encoding(path, options.encoding);
    std::vector<std::vector<std::string>> rows;
    // Asking for no rows returns without opening the file.
    if (max_rows == 0) return rows;
    // The maximum size_t means all rows, read from the whole file in one pass.
    const bool all = max_rows == std::numeric_limits<std::size_t>::max();
    // Read a prefix that grows until it holds the rows asked for, so that a
    // header of a large file costs a few kilobytes.
    std::size_t limit = all ? std::numeric_limits<std::size_t>::max() : std::size_t{64} << 10;
    for (;;) {
        bool eof = false;
        // Each pass rereads from the start of the file. Decoding with final_chunk equal to eof
        // drops a UTF-8 sequence split at the prefix's end instead of failing.
        std::string text = decode_for(path, read_bytes(path, limit, eof), options.encoding, eof);
        rows.clear();
        bool complete = false;
        try {
            Reader reader(text, options.delimiter, options.skip_blank_lines);
            while (rows.size() < max_rows && reader.next()) {
                const auto f = reader.fields();
                rows.emplace_back(f.begin(), f.end());
            }
            // Enough rows count as complete only if the last one ended with a line break, because
            // a row ending at the prefix's end may go on past it.
            complete = eof || (rows.size() == max_rows && reader.row_terminated());
        } catch (const ValueError& e) {
            // A quoted field may only look unterminated because the prefix
            // ends inside it.
            if (eof) throw ValueError(fmt::format("{}: {}", path_text(path), e.what()));
        }
        if (complete) return rows;
        // Prefixes grow from 64 KiB to 256 KiB, 1 MiB and so on, until the rows fit or the whole
        // file has been read.
        limit *= 4;
    }
}

// ---- Cells -------------------------------------------------------------------

bool is_missing(std::string_view cell) {
    // Matched exactly, with no trimming, so " NA" and "Na" are not missing.
    switch (cell.size()) {
        case 0: return true;
        case 2: return cell == "NA";
        case 3: return cell == "N/A" || cell == "n/a" || cell == "NaN" || cell == "nan" || cell == "#NA";
        case 4: return cell == "NULL" || cell == "null" || cell == "None" || cell == "-NaN" || cell == "-nan" ||
                       cell == "#N/A" || cell == "<NA>";
        default: return false;
    }
}

// Builds up to 19 significant digits into a 64-bit mantissa with a decimal exponent and computes
// the double directly when both are exact; other inputs go to std::from_chars. Blanks around the
// text are allowed, as are nan, inf and infinity in any case.
std::optional<double> parse_number(std::string_view text) {
    // Every power of ten up to 1e22 is an exact double, which the fast path needs.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    const char* p = s.data();
    const char* const e = p + s.size();
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const char* const number = p;
    std::uint64_t mantissa = 0;
    int digits = 0;       // significant digits held in `mantissa`
    long exponent = 0;    // value = mantissa * 10^exponent
    bool inexact = false; // significant digits beyond what `mantissa` holds
    bool any = false;
    for (; p < e && is_digit(*p); ++p) {
        any = true;
        const int d = *p - '0';
        // Leading zeros add nothing: "007" builds mantissa 7.
        if (mantissa == 0 && d == 0) continue;
        if (digits < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(d);
            ++digits;
        } else {
            // Past 19 digits a digit is dropped but its place is kept in the exponent; a nonzero
            // dropped digit sends the value to from_chars.
            ++exponent;
            inexact = inexact || d != 0;
        }
    }
    if (p < e && *p == '.') {
        for (++p; p < e && is_digit(*p); ++p) {
            any = true;
            const int d = *p - '0';
            // Zeros before the first significant digit only shift the exponent: "0.05" gives
            // mantissa 5 and exponent -2.
            if (mantissa == 0 && d == 0) {
                --exponent;
            } else if (digits < 19) {
                mantissa = mantissa * 10 + static_cast<unsigned>(d);
                ++digits;
                --exponent;
            } else {
                inexact = inexact || d != 0;
            }
        }
    }
    // No digits at all, so the text may be a word. "-inf" gives minus infinity, while "-nan" gives
    // plain NaN.
    if (!any) {
        const std::string_view word(number, static_cast<std::size_t>(e - number));
        if (iequals(word, "nan")) return kNaN;
        if (iequals(word, "inf") || iequals(word, "infinity")) return negative ? -kInf : kInf;
        return std::nullopt;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exp_negative = false;
        if (p < e && (*p == '+' || *p == '-')) {
            exp_negative = *p == '-';
            ++p;
        }
        // An e must be followed by digits, so "1e" and "1e+" fail.
        if (p >= e || !is_digit(*p)) return std::nullopt;
        long written = 0;
        // Capped at 100000 so that a very long exponent cannot overflow.
        for (; p < e && is_digit(*p); ++p) written = std::min(written * 10 + (*p - '0'), 100000L);
        exponent += exp_negative ? -written : written;
    }
    // Anything left over, as in "1.2.3" or "12abc", means the text is not a number.
    if (p != e) return std::nullopt;
    if (mantissa == 0) return negative ? -0.0 : 0.0;
    double value;
    // "12.5" gives 125 / 10.
    if (!inexact && digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
        // Both operands are exact doubles, so one correctly rounded operation
        // gives the correctly rounded value.
        const auto m = static_cast<double>(mantissa);
        value = exponent < 0 ? m / kPow10[-exponent] : m * kPow10[exponent];
    } else {
        const auto [ptr, ec] = std::from_chars(number, e, value);
        // The value lies below 10 to the power digits + exponent, so 1e400 (1 + 400 > 0) becomes
        // infinity and 1e-400 becomes zero. The sign is applied after.
        if (ec == std::errc::result_out_of_range) value = digits + exponent > 0 ? kInf : 0.0;
        else if (ec != std::errc{} || ptr != e) return std::nullopt;
    }
    return negative ? -value : value;
}

// Accepts an optional sign and digits, with blanks around them. A '+' is dropped only when a digit
// follows, and a sign before a non-digit fails. std::from_chars rejects values outside int64.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::string_view s = trim(text);
    if (s.size() >= 2 && s.front() == '+' && is_digit(s[1])) s.remove_prefix(1);
    if (s.empty() || (s.front() == '-' ? s.size() == 1 || !is_digit(s[1]) : !is_digit(s.front())))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Trailing text, as in "12.0" or "1e3", fails, so such cells push a column to floats.
    if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

// ---- Tables ------------------------------------------------------------------

std::vector<std::string> column_names(std::span<const std::string_view> header) {
    // Holds the header names as written, so a generated suffix never takes a name that a later
    // column already has.
    std::set<std::string, std::less<>> original;
    for (std::string_view name : header) original.emplace(name);
    std::set<std::string, std::less<>> used;
    std::vector<std::string> names;
    names.reserve(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        std::string name(header[i]);
        // An empty name gets its 1-based position, such as column_3.
        if (name.empty()) name = fmt::format("column_{}", i + 1);
        // The header a, a, a.1 gives a, a.2, a.1: a.1 is passed over for the second a because the
        // header holds it.
        if (used.count(name)) {
            const std::string base = name;
            for (int k = 1;; ++k) {
                name = fmt::format("{}.{}", base, k);
                if (!used.count(name) && !original.count(name)) break;
            }
        }
        used.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

// Blank lines are skipped, so the header is the first non-blank row; a text with no such row
// fails.
TableReader::TableReader(std::string_view text, char delimiter) : reader_(text, delimiter, true) {
    if (!reader_.next()) throw ValueError("no header row");
    columns_ = column_names(reader_.fields());
}

// Rows shorter than the header are allowed; longer ones throw.
bool TableReader::next() {
    if (!reader_.next()) return false;
    if (reader_.fields().size() > columns_.size()) throw_long_row(reader_, columns_.size());
    return true;
}

// Advises only the whole 2 MiB pages inside the range, rounding the start up and the end down. 4
// MiB starting at 1 MiB advises only the page from 2 MiB to 4 MiB, and a range under 2 MiB may
// advise nothing. The madvise result is ignored.
void detail::advise_huge_pages(const void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// ---- Frames ------------------------------------------------------------------

Frame parse_frame(std::string_view text, char delimiter) {
    // A column stays Int64 while every cell parses as an integer. It becomes Float64 at the first
    // missing cell or non-integer number, and text at the first cell that is neither.
    Reader reader(text, delimiter, true);
    if (!reader.next()) throw ValueError("no header row");
    const std::vector<std::string> names = column_names(reader.fields());
    const std::size_t ncols = names.size();
    // Byte offset where the data rows begin, used for the size estimate and to reread a column
    // that turns to text.
    const std::size_t data_begin = reader.offset();

    std::vector<ColumnBuilder> columns(ncols);
    std::size_t rows = 0;
    std::size_t estimate = 0;
    while (reader.next()) {
        const auto fields = reader.fields();
        if (fields.size() > ncols) throw_long_row(reader, ncols);
        if (rows == 0) {
            // Size the columns from the first row's length.
            const std::size_t row_bytes = std::max<std::size_t>(reader.offset() - reader.row_offset(), 1);
            // With 1,000,000 bytes after the header and a first row of 20 bytes, each column
            // reserves 50,016 rows.
            estimate = (text.size() - data_begin) / row_bytes + 16;
            for (auto& c : columns) {
                c.ints.reserve(estimate);
                detail::advise_huge_pages(c.ints.data(), estimate * sizeof(std::int64_t));
            }
        }
        for (std::size_t j = 0; j < ncols; ++j) {
            // Cells past the end of a short row read as empty, which is_missing counts as missing.
            const std::string_view cell = j < fields.size() ? fields[j] : std::string_view();
            ColumnBuilder& col = columns[j];
            const bool missing = is_missing(cell);
            if (col.kind == ColumnBuilder::Kind::Int) {
                if (!missing) {
                    if (auto v = parse_integer(cell)) {
                        col.ints.push_back(*v);
                        continue;
                    }
                }
                // A missing cell or a non-integer ends the Int stage, since int64 has no missing
                // value; the cell is then tried as a float below.
                col.to_float();
            }
            if (col.kind == ColumnBuilder::Kind::Float) {
                if (missing) {
                    // Missing cells in a float column are NaN.
                    col.floats.push_back(kNaN);
                    continue;
                }
                if (auto v = parse_number(cell)) {
                    col.floats.push_back(*v);
                    continue;
                }
                // Not a number: the column is text. Read its earlier cells
                // again as written.
                col.kind = ColumnBuilder::Kind::Text;
                Float64Column().swap(col.floats);
                col.texts.reserve(std::max(estimate, rows + 1));
                detail::advise_huge_pages(col.texts.data(), col.texts.capacity() * sizeof(col.texts[0]));
                // The reread starts at the data rows and stops after the rows already counted; the
                // current row's cell is appended just below.
                Reader again(text.substr(data_begin), delimiter, true);
                for (std::size_t r = 0; r < rows && again.next(); ++r) {
                    const auto f = again.fields();
                    if (j < f.size() && !is_missing(f[j])) col.texts.emplace_back(std::string(f[j]));
                    else col.texts.emplace_back(std::nullopt);
                }
            }
            if (missing) col.texts.emplace_back(std::nullopt);
            else col.texts.emplace_back(std::string(cell));
        }
        ++rows;
    }

    std::vector<std::pair<std::string, ColumnData>> out;
    out.reserve(ncols);
    for (std::size_t j = 0; j < ncols; ++j) {
        ColumnBuilder& col = columns[j];
        // A header with no data rows gives empty text columns.
        if (rows == 0) out.emplace_back(names[j], StringColumn{});
        else if (col.kind == ColumnBuilder::Kind::Int) out.emplace_back(names[j], std::move(col.ints));
        else if (col.kind == ColumnBuilder::Kind::Float) out.emplace_back(names[j], std::move(col.floats));
        else out.emplace_back(names[j], std::move(col.texts));
    }
    return Frame(std::move(out));
}

Frame read_frame(const std::filesystem::path& path, const FrameOptions& options) {
    // text must stay alive through parse_frame, whose fields view it. The text columns it builds
    // hold their own strings.
    const FileText text(path, options.encoding);
    try {
        return parse_frame(text.view(), options.delimiter);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", path_text(path), e.what()));
    }
}

}  // namespace velmora::core::csv

namespace velmora::core {
namespace {

// Reads between `min` and `max` digits into `out`.
bool read_digits(const char*& p, const char* e, int min, int max, int& out) {
    // Stops at a non-digit or after max digits. out is set and p advanced even when fewer than min
    // digits were read.
    int n = 0;
    int v = 0;
    while (p < e && n < max && p[0] >= '0' && p[0] <= '9') {
        v = v * 10 + (*p - '0');
        ++p;
        ++n;
    }
    out = v;
    return n >= min;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// Microseconds of 0001-01-01T00:00 and 9999-12-31T23:59:59.999999.
std::int64_t min_micros() {
    // The day count of the date times microseconds per day; it is negative, since 0001-01-01 lies
    // before the epoch.
    return date::sys_days(date::year(1) / 1 / 1).time_since_epoch().count() * kMicrosPerDay;
}
std::int64_t max_micros() {
    // The start of the day after 9999-12-31, minus one microsecond.
    return (date::sys_days(date::year(9999) / 12 / 31).time_since_epoch().count() + 1) * kMicrosPerDay - 1;
}

}  // namespace

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An English month name, full or cut to its first three letters (or
// "Sept"), any letter case; 0 when the letters are none.
int read_month_name(const char*& p, const char* e) {
    static constexpr std::array<std::string_view, 12> kNames = {"january", "february", "march",     "april",
                                                               "may",     "june",     "july",      "august",
                                                               "september", "october", "november", "december"};
    // The whole run of letters must match, so "Janu" and "Mayday" give 0 and leave p where it was.
    const char* q = p;
    while (q < e && is_letter(*q)) ++q;
    const std::string word = text::lower(std::string_view(p, static_cast<std::size_t>(q - p)));
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (word == kNames[i] || (word.size() == 3 && kNames[i].substr(0, 3) == word) ||
            (i == 8 && word == "sept")) {
            p = q;
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

bool is_date_sep(char c) { return c == '-' || c == '/' || c == '.'; }

// Reads one separator of a date with a month name: blanks, or one of - / .
// with blanks around it.
bool read_name_sep(const char*& p, const char* e) {
    // " - ", " " and "-" all succeed; nothing at all fails, so "Jan15" has no separator.
    const char* start = p;
    while (p < e && is_space(*p)) ++p;
    if (p < e && is_date_sep(*p)) {
        ++p;
        while (p < e && is_space(*p)) ++p;
    }
    return p > start;
}

bool read_year(const char*& p, const char* e, int& year) {
    // Exactly four digits with no digit after them, so 20240 fails rather than reading 2024.
    return read_digits(p, e, 4, 4, year) && !(p < e && *p >= '0' && *p <= '9');
}

// The leading "A/B/YYYY" of a text (separator '/', '-' or '.'), if it has one.
bool read_day_month_fields(const char*& p, const char* e, int& a, int& b) {
    // Both separators must be the same character, so 1/2-2024 fails.
    if (!read_digits(p, e, 1, 2, a) || p >= e || !is_date_sep(*p)) return false;
    const char sep = *p++;
    if (!read_digits(p, e, 1, 2, b) || p >= e || *p != sep) return false;
    ++p;
    return true;
}

// The date at the start of a date-time text, in any layout the reader knows.
bool read_date(const char*& p, const char* e, DateOrder order, int& year, int& month, int& day) {
    if (p >= e) return false;
    if (is_letter(*p)) {
        // Jan 15 2024, January 15, 2024, Jan-15-2024.
        if (!(month = read_month_name(p, e)) || !read_name_sep(p, e) || !read_digits(p, e, 1, 2, day)) return false;
        bool comma = false;
        // A comma may stand without blanks after it, so "Jan 15,2024" reads.
        if (p < e && *p == ',') comma = true, ++p;
        return (read_name_sep(p, e) || comma) && read_year(p, e, year);
    }
    const char* digits_end = p;
    while (digits_end < e && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
    const auto n = digits_end - p;
    // Eight digits in a row are YYYYMMDD.
    if (n == 8) {
        // 20240115
        return read_digits(p, e, 4, 4, year) && read_digits(p, e, 2, 2, month) && read_digits(p, e, 2, 2, day);
    }
    // Four leading digits mean the year comes first; '.' is not accepted as its separator here.
    if (n == 4) {
        // 2024-01-15, 2024/1/5, 2024-Jan-15
        read_digits(p, e, 4, 4, year);
        if (p >= e || (*p != '-' && *p != '/')) return false;
        const char sep = *p++;
        if (p < e && is_letter(*p)) {
            if (!(month = read_month_name(p, e))) return false;
        } else if (!read_digits(p, e, 1, 2, month)) {
            return false;
        }
        if (p >= e || *p != sep) return false;
        ++p;
        // A third digit after the day fails, as in 2024-01-150.
        return read_digits(p, e, 1, 2, day) && !(p < e && *p >= '0' && *p <= '9');
    }
    // Any other run of digits, or none at all, matches no layout.
    if (n != 1 && n != 2) return false;
    const char* start = p;
    int a = 0, b = 0;
    if (read_day_month_fields(p, e, a, b)) {
        // 01/15/2024 or 15/01/2024: the order decides unless one field
        // cannot be a month.
        if (!read_year(p, e, year)) return false;
        // 03/04/2024 is 3 April with DayFirst and 4 March otherwise. 13/04/2024 is day first
        // whatever the order, and 04/13/2024 is month first. When both fields exceed 12, a becomes
        // the day and the caller's month check rejects the date.
        const bool day_first = a > 12 ? true : b > 12 ? false : order == DateOrder::DayFirst;
        day = day_first ? a : b;
        month = day_first ? b : a;
        return true;
    }
    // 15-Jan-2024, 15 January 2024
    p = start;
    // Not A/B/YYYY, so the text is read again from its start as a day followed by a month name.
    read_digits(p, e, 1, 2, day);
    return read_name_sep(p, e) && (month = read_month_name(p, e)) != 0 && read_name_sep(p, e) &&
           read_year(p, e, year);
}

}  // namespace

// DayFirst when only the first field exceeds 12, MonthFirst when only the second does, and Either
// when both are 12 or less and differ. None when the fields are equal (05/05/2024 reads the same
// both ways), when both exceed 12, or when no A/B/YYYY date leads the text.
DateOrderShown date_order_shown(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    const char* p = text.data();
    const char* const e = p + text.size();
    int a = 0, b = 0, year = 0;
    if (!read_day_month_fields(p, e, a, b) || !read_year(p, e, year)) return DateOrderShown::None;
    if (a > 12 && b > 12) return DateOrderShown::None;
    if (a > 12) return DateOrderShown::DayFirst;
    if (b > 12) return DateOrderShown::MonthFirst;
    return a == b ? DateOrderShown::None : DateOrderShown::Either;
}

// 20240115 splits into 2024, 1 and 15; 20240230 fails ok() and gives nullopt.
std::optional<DateTime> date_from_compact(std::int64_t yyyymmdd) {
    if (yyyymmdd < 10000101 || yyyymmdd > 99991231) return std::nullopt;
    const date::year_month_day ymd{date::year(static_cast<int>(yyyymmdd / 10000)),
                                   date::month(static_cast<unsigned>(yyyymmdd / 100 % 100)),
                                   date::day(static_cast<unsigned>(yyyymmdd % 100))};
    if (!ymd.ok()) return std::nullopt;
    return DateTime::from_utc_micros(date::sys_days(ymd).time_since_epoch().count() * kMicrosPerDay);
}

std::optional<DateTime> parse_datetime_flexible(std::string_view text, DateOrder order) {
    while (!text.empty() && (is_space(text.front()) || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (is_space(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    const char* p = text.data();
    const char* const e = p + text.size();

    int year = 0, month = 0, day = 0;
    // Month and day are range-checked before the date is built. ok() then rejects days past the
    // month's end, such as 2023-02-29, and year 0 is refused.
    if (!read_date(p, e, order, year, month, day) || month < 1 || month > 12 || day < 1) return std::nullopt;
    const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                   date::day(static_cast<unsigned>(day))};
    if (year < 1 || !ymd.ok()) return std::nullopt;

    int hour = 0, minute = 0, second = 0, micro = 0;
    std::optional<int> offset;
    if (p < e) {
        // The time follows a T or one or more blanks; any other character after the date fails.
        if (*p == 'T') {
            ++p;
        } else if (is_space(*p)) {
            while (p < e && is_space(*p)) ++p;
        } else {
            return std::nullopt;
        }
        // The hour may have one digit, but minutes and seconds need two: "9:05" reads and "9:5"
        // does not.
        if (!read_digits(p, e, 1, 2, hour) || p >= e || *p != ':') return std::nullopt;
        ++p;
        if (!read_digits(p, e, 2, 2, minute)) return std::nullopt;
        if (p < e && *p == ':') {
            ++p;
            if (!read_digits(p, e, 2, 2, second)) return std::nullopt;
            if (p < e && (*p == '.' || *p == ',')) {
                ++p;
                int n = 0;
                // Up to nine fraction digits are accepted, but only six are kept, cut rather than
                // rounded: ".5" gives 500000 µs and ".1234567" gives 123456.
                for (; p < e && *p >= '0' && *p <= '9'; ++p, ++n)
                    if (n < 6) micro = micro * 10 + (*p - '0');
                if (n == 0 || n > 9) return std::nullopt;
                for (int k = std::min(n, 6); k < 6; ++k) micro *= 10;
            }
        }
        // Second 60 is refused.
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        while (p < e && is_space(*p)) ++p;
        if (p < e) {
            const std::string_view rest(p, static_cast<std::size_t>(e - p));
            // A zone word must be the whole rest of the text, in exactly these letters.
            if (rest == "Z" || rest == "UTC" || rest == "GMT") {
                offset = 0;
                p = e;
            } else if (*p == '+' || *p == '-') {
                const int sign = *p == '-' ? -1 : 1;
                ++p;
                int oh = 0, om = 0;
                if (!read_digits(p, e, 2, 2, oh)) return std::nullopt;
                // Offsets may be written +HH, +HH:MM or +HHMM.
                if (p < e && *p == ':') {
                    ++p;
                    if (!read_digits(p, e, 2, 2, om)) return std::nullopt;
                } else if (p < e && !read_digits(p, e, 2, 2, om)) {
                    return std::nullopt;
                }
                if (oh > 23 || om > 59) return std::nullopt;
                // +05:30 gives 19800 seconds.
                offset = sign * (oh * 3600 + om * 60);
            } else {
                return std::nullopt;
            }
            if (p != e) return std::nullopt;
        }
    }
    // wall is the written time counted as if it were UTC.
    const std::int64_t wall = date::sys_days(ymd).time_since_epoch().count() * kMicrosPerDay +
                              ((hour * 60LL + minute) * 60LL + second) * 1'000'000LL + micro;
    if (!offset) return DateTime::from_utc_micros(wall);
    // Subtracting the offset gives the instant: 10:00+02:00 is 08:00 UTC, kept with offset 7200.
    return DateTime::from_utc_micros(wall - std::int64_t{*offset} * 1'000'000, *offset);
}

// Picks the unit from the largest magnitude seen: 1.7e9 reads as seconds, 1.7e12 as milliseconds,
// 1.7e15 as microseconds and 1.7e18 as nanoseconds.
EpochUnit epoch_unit_for(double max_magnitude) {
    if (max_magnitude < 1e11) return EpochUnit::Seconds;
    if (max_magnitude < 1e14) return EpochUnit::Milliseconds;
    if (max_magnitude < 1e17) return EpochUnit::Microseconds;
    return EpochUnit::Nanoseconds;
}

std::optional<DateTime> datetime_from_epoch(double value, EpochUnit unit) {
    // NaN and the infinities have no time.
    if (!std::isfinite(value)) return std::nullopt;
    double micros = value;
    switch (unit) {
        case EpochUnit::Seconds: micros = value * 1e6; break;
        case EpochUnit::Milliseconds: micros = value * 1e3; break;
        case EpochUnit::Microseconds: break;
        case EpochUnit::Nanoseconds: micros = value / 1e3; break;
    }
    // floor rounds toward the past, so -1.5 µs becomes -2 µs. The range check then keeps the cast
    // to int64 between years 1 and 9999.
    micros = std::floor(micros);
    if (micros < static_cast<double>(min_micros()) || micros > static_cast<double>(max_micros())) return std::nullopt;
    return DateTime::from_utc_micros(static_cast<std::int64_t>(micros));
}

std::optional<DateTime> datetime_from_epoch(std::int64_t value, EpochUnit unit) {
    std::int64_t per = 1;  // microseconds per unit, or units per microsecond for nanoseconds
    switch (unit) {
        case EpochUnit::Seconds: per = 1'000'000; break;
        case EpochUnit::Milliseconds: per = 1'000; break;
        case EpochUnit::Microseconds: per = 1; break;
        case EpochUnit::Nanoseconds: {
            std::int64_t q = value / 1000;
            // Division truncates toward zero, and stepping down for a negative remainder floors
            // it: -1500 ns gives -2 µs, not -1.
            if (value % 1000 < 0) --q;  // toward the past
            if (q < min_micros() || q > max_micros()) return std::nullopt;
            return DateTime::from_utc_micros(q);
        }
    }
    // Comparing with the bounds divided by per keeps value * per from overflowing int64.
    if (value < min_micros() / per || value > max_micros() / per) return std::nullopt;
    return DateTime::from_utc_micros(value * per);
}

}  // namespace velmora::core
