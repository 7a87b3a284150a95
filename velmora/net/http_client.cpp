#include "velmora/net/http_client.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <array>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "velmora/core/text.hpp"

namespace velmora::net {
namespace {

constexpr std::size_t kMaxIdleHandles = 8;
constexpr std::size_t kBodyInMessage = 1000;

void ensure_curl_initialised() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw HttpTransportError(std::string("cannot initialise the HTTP library: ") + curl_easy_strerror(rc));
}

using core::text::iequals;

// A header name is an HTTP token; a value may hold anything but line breaks
// and NUL, which would let a caller's data start a header of its own.
void check_header(const std::pair<std::string, std::string>& header) {
    static constexpr std::string_view kTokenPunct = "!#$%&'*+-.^_`|~";
    const auto& [name, value] = header;
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kTokenPunct.find(c) != std::string_view::npos;
    });
    if (!name_ok) throw core::ValueError("invalid HTTP header name: " + core::text::quoted(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw core::ValueError("invalid value for HTTP header " + core::text::quoted(name));
}

struct Transfer {
    std::string body;
    Headers headers;
    std::size_t limit = 0;
    bool overflow = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->body.size() + n > t->limit) {
        t->overflow = true;
        return 0;  // makes the transfer fail with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // Every response of a redirect chain starts with its status line; keep
    // the headers of the last one only.
    if (line.starts_with("HTTP/")) {
        t->headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->headers.emplace_back(std::string(core::text::strip(line.substr(0, colon))),
                            std::string(core::text::strip(line.substr(colon + 1))));
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

const char hex_digits[] = "0123456789ABCDEF";

void percent_encode(std::string& out, unsigned char c) {
    out += '%';
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0xF];
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

template <std::size_t N>
bool names_any(std::string_view name, const std::array<std::string_view, N>& words) {
    const std::string lower = core::text::lower(name);
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// Headers that prove who the caller is. Besides the standard ones, any name
// that speaks of a token, key, secret or session (X-Api-Key, X-Bot-Token...).
bool is_credential_header(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kWords = {"authorization", "cookie", "token", "key",
                                                                "secret", "password", "passwd", "auth",
                                                                "session", "signature", "credential"};
    return names_any(name, kWords);
}

// Query parameters whose values redact_url masks.
bool is_credential_parameter(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kWords = {
        "token", "key", "secret", "password", "passwd", "signature", "sig", "auth", "session", "credential"};
    return names_any(name, kWords);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` with its %XX escapes decoded (a "%" without two hex digits stays).
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where the parts of a URL that may carry a credential lie, as offsets into
// it: the authority after "://" with its user information before the last
// '@', and the query between '?' and '#'. Without a scheme the authority is
// empty, at 0.
struct UrlLayout {
    std::size_t authority = 0;  // where the authority begins
    std::size_t host = 0;       // where its host begins, after the user information's '@'
    std::size_t path = 0;       // where the authority ends
    std::size_t query = std::string_view::npos;  // after the '?'; npos without a query
    std::size_t fragment = 0;   // where the query ends, at '#' or the end
};

UrlLayout layout_of(std::string_view url) {
    UrlLayout u;
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        u.authority = scheme_end + 3;
        u.path = std::min(url.find_first_of("/?#", u.authority), url.size());
        const auto at = url.substr(u.authority, u.path - u.authority).rfind('@');
        u.host = at == std::string_view::npos ? u.authority : u.authority + at + 1;
    }
    if (const auto mark = url.find('?', u.path); mark != std::string_view::npos) {
        u.query = mark + 1;
        u.fragment = std::min(url.find('#', u.query), url.size());
    }
    return u;
}

// Calls `visit(item)` for each '&'-separated item of `query`, in order.
template <class Visit>
void for_each_query_item(std::string_view query, Visit visit) {
    while (true) {
        const auto amp = query.find('&');
        visit(query.substr(0, amp));
        if (amp == std::string_view::npos) return;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

// ---- Credentials -------------------------------------------------------------

Credentials::Credentials(std::string_view url, const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!is_credential_header(name)) continue;
        add(value);
        // "Bearer <token>", "Basic <key>": a peer may echo the credential alone.
        const std::string_view v = core::text::strip(value);
        if (const auto space = v.find(' '); space != std::string_view::npos) add(core::text::strip(v.substr(space)));
    }
    const UrlLayout u = layout_of(url);
    if (u.host > u.authority) {
        const std::string_view user_info = url.substr(u.authority, u.host - 1 - u.authority);
        if (const auto colon = user_info.find(':'); colon != std::string_view::npos) {
            add(user_info.substr(colon + 1));
            add(percent_decoded(user_info.substr(colon + 1)));
        }
    }
    if (u.query == std::string_view::npos) return;
    for_each_query_item(url.substr(u.query, u.fragment - u.query), [&](std::string_view item) {
        if (const auto eq = item.find('='); eq != std::string_view::npos && is_credential_parameter(item.substr(0, eq))) {
            const std::string_view value = item.substr(eq + 1);
            add(value);
            add(percent_decoded(value));
            // As a server that reads the query as a form takes it: "+" is a space.
            std::string spaced(value);
            std::replace(spaced.begin(), spaced.end(), '+', ' ');
            add(percent_decoded(spaced));
        }
    });
}

// Only the credential as sent is kept: mask() finds its escaped forms by
// decoding the text, and masks overlapping finds as one, so neither forms
// nor an order are needed here.
void Credentials::add(std::string_view secret) {
    if (secret.empty()) return;
    if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) secrets_.emplace_back(secret);
}

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Appends `code` (a code point) to `out` as UTF-8.
void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The value of "\uXXXX" at `text[at]`, or -1.
int json_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Decodes the escape at `text[i]`, if one begins there, onto `out`, and
// returns how many characters of `text` it took (0: none begins there): %XX
// (either case of hex digit), as a URL or a form carries text, and a JSON
// string's escapes (\uXXXX, a surrogate pair of them included, and \" \\ \/
// \b \f \n \r \t).
std::size_t decode_escape(std::string_view text, std::size_t i, std::string& out) {
    if (text[i] == '%') {
        if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return 0;
        out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        return 3;
    }
    if (text[i] != '\\' || i + 1 >= text.size()) return 0;
    static constexpr std::string_view kShort = "\"\\/bfnrt";
    static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (const auto k = kShort.find(text[i + 1]); k != std::string_view::npos) {
        out += kMeant[k];
        return 2;
    }
    const int unit = json_unit(text, i);
    if (unit < 0) return 0;
    if (unit < 0xD800 || unit > 0xDFFF) {
        append_utf8(out, static_cast<unsigned>(unit));
        return 6;
    }
    const int low = unit < 0xDC00 ? json_unit(text, i + 6) : -1;
    if (low < 0xDC00 || low > 0xDFFF) return 0;  // half a pair stands for no character
    append_utf8(out, 0x10000 + ((static_cast<unsigned>(unit) - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00));
    return 12;
}

// Adds to `spans` ([begin, end) in `text`) every stretch of `text` that reads
// as one of `secrets` once its escapes are decoded (decode_escape), in any
// mixture, a peer's encoder escaping all of a credential or only some
// characters. A "+" may stand for a space (a form) or for itself: when
// `plus`, both readings are searched.
void find_encoded(const std::string& text, const std::vector<std::string>& secrets, bool plus, Spans& spans) {
    // Literal characters decode one to one, so only where each escape begins
    // is recorded, in the decoded text and in `text` (offsets fit 32 bits:
    // bodies are far smaller), and a byte between escapes lies as far after
    // the last one's end in both.
    std::string decoded;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> escapes;
    decoded.reserve(text.size());
    escapes.reserve(static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return c == '%' || c == '\\'; })));
    bool any_plus = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t before = decoded.size();
        if (const std::size_t taken = decode_escape(text, i, decoded); taken > 0) {
            escapes.emplace_back(static_cast<std::uint32_t>(before), static_cast<std::uint32_t>(i));
            i += taken;
        } else {
            any_plus = any_plus || text[i] == '+';
            decoded += text[i++];
        }
    }
    // Where decoded offset `d` lies in `text`; inside the bytes of one escape,
    // its start, or its end when `end`, so that a span never cuts an escape.
    const auto at_text = [&](std::size_t d, bool end) -> std::size_t {
        auto it = std::upper_bound(escapes.begin(), escapes.end(), d,
                                   [](std::size_t v, const auto& e) { return v < e.first; });
        if (it == escapes.begin()) return d;
        const auto [from, at] = *std::prev(it);
        std::string bytes;
        const std::size_t taken = decode_escape(text, at, bytes);
        if (d == from) return at;
        if (d < from + bytes.size()) return end ? at + taken : at;
        return at + taken + (d - from - bytes.size());
    };
    const auto search = [&](const std::string& view) {
        for (const std::string& secret : secrets)
            for (auto at = view.find(secret); at != std::string::npos; at = view.find(secret, at + 1))
                spans.emplace_back(at_text(at, false), at_text(at + secret.size(), true));
    };
    search(decoded);
    if (!plus || !any_plus) return;
    // The same text with each "+" that stands as written read as a space.
    for (std::size_t k = 0; k < decoded.size(); ++k)
        if (decoded[k] == '+' && text[at_text(k, false)] == '+') decoded[k] = ' ';
    search(decoded);
}

// `text` with each of `spans` replaced by "***"; spans that overlap are
// replaced as one.
std::string masked_spans(const std::string& text, Spans spans) {
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::size_t k = 0; k < spans.size();) {
        auto [begin, end] = spans[k];
        for (++k; k < spans.size() && spans[k].first < end; ++k) end = std::max(end, spans[k].second);
        out.append(text, done, begin - done);
        out += "***";
        done = end;
    }
    out.append(text, done);
    return out;
}

}  // namespace

std::string Credentials::mask(std::string text) const {
    // Every stretch that is a credential as written, or reads as one once
    // decoded, is found in the text as it came, and stretches that overlap
    // are masked as one, so that no reading leaves a part of a longer one.
    Spans spans;
    for (const std::string& secret : secrets_)
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
            spans.emplace_back(at, at + secret.size());
    // Encoded forms: only a text with an escape can hold one, or with a "+"
    // where a credential has a space.
    const bool spaced = std::any_of(secrets_.begin(), secrets_.end(),
                                    [](const std::string& s) { return s.find(' ') != std::string::npos; });
    if (!secrets_.empty() && (text.find_first_of("%\\") != std::string::npos ||
                              (spaced && text.find('+') != std::string::npos)))
        find_encoded(text, secrets_, spaced, spans);
    return spans.empty() ? text : masked_spans(text, std::move(spans));
}

// ---- HttpResponse ------------------------------------------------------------

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

core::Json HttpResponse::json() const {
    try {
        return core::parse_json(body);
    } catch (const core::ValueError&) {
        // The parser's message quotes the text where it stopped: told of the
        // masked body, it shows no credential the peer echoed.
        const std::string shown = credentials.mask(body);
        if (shown == body) throw;
        (void)core::parse_json(shown);
        throw core::ValueError("invalid JSON: the answer is not JSON");
    }
}

const HttpResponse& HttpResponse::raise_for_status() const {
    if (status < 400) return *this;
    // Callers print this message and quote body(): the peer's page enters
    // both with the request's credentials masked in the whole of it, and the
    // message shows it escaped and cut.
    std::string shown = credentials.mask(body);
    std::string message = fmt::format("HTTP {} for {} {}", status, method, redact_url(url));
    if (!shown.empty()) message += ": " + core::text::excerpt(shown, kBodyInMessage);
    throw HttpStatusError(message, status, std::move(shown));
}

// ---- HttpClient --------------------------------------------------------------

struct HttpClient::Impl {
    HttpClientOptions options;
    std::mutex mutex;
    std::vector<CURL*> idle;

    ~Impl() {
        for (CURL* handle : idle) curl_easy_cleanup(handle);
    }

    CURL* acquire() {
        {
            std::scoped_lock lock(mutex);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                curl_easy_reset(handle);
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (!handle) throw HttpTransportError("cannot create an HTTP connection handle");
        return handle;
    }

    void release(CURL* handle) {
        {
            std::scoped_lock lock(mutex);
            if (idle.size() < kMaxIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
    ensure_curl_initialised();
    for (const auto& header : options.default_headers) check_header(header);
    impl_->options = std::move(options);
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

// What one exchange of a redirect chain sends.
struct Hop {
    std::string method;
    std::string url;
    Headers headers;  ///< caller-set: the client's defaults, then the request's own
    std::optional<std::string> body;
};

// What one exchange got back.
struct HopResult {
    long status = 0;
    std::string url;           ///< the URL that answered
    std::string redirect_url;  ///< Location resolved against `url`; empty when none
    Transfer transfer;
};

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool has_user = false;
};

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string out(text);
        curl_free(text);
        return out;
    };
    Origin origin;
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    origin.scheme = core::text::lower(*scheme);
    origin.host = core::text::lower(*host);
    origin.port = *port;
    origin.has_user = part(CURLUPART_USER, 0).has_value() || part(CURLUPART_PASSWORD, 0).has_value();
    return origin;
}

// Headers that may follow a request to another origin: they describe what the
// client accepts and carry nothing of the caller's identity.
constexpr std::array<std::string_view, 4> kCrossOriginSafeHeaders = {"Accept", "Accept-Language", "Cache-Control",
                                                                     "User-Agent"};


bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpResponse HttpClient::request(std::string_view method, std::string_view url, const Headers& headers,
                                 std::optional<std::string> body) const {
    const HttpClientOptions& opt = impl_->options;
    for (const auto& header : headers) check_header(header);
    const std::string method_text = core::text::upper(method);
    const std::string url_text(url);
    if (method_text.empty() || url_text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw core::ValueError("invalid HTTP request: " + method_text + " " + core::text::quoted(redact_url(url)));

    const std::string shown_url = redact_url(url);
    const long timeout_ms = static_cast<long>(opt.timeout.count());
    const auto deadline = std::chrono::steady_clock::now() + opt.timeout;
    Headers sent = opt.default_headers;
    sent.insert(sent.end(), headers.begin(), headers.end());
    Credentials credentials(url_text, sent);
    for (const std::string& secret : opt.secrets) credentials.add(secret);
    // The reason may quote the peer (the library's error text, a Location).
    auto failed = [&](const std::string& why) {
        return HttpTransportError(
            fmt::format("{} {} failed: {}", method_text, shown_url, core::text::excerpt(credentials.mask(why))));
    };

    CURL* handle = impl_->acquire();
    struct Release {
        Impl* impl;
        CURL* handle;
        ~Release() { impl->release(handle); }
    } release{impl_.get(), handle};

    // One exchange, redirects not followed: the chain is walked below, so that
    // every hop is checked before anything of the caller's goes to it.
    auto perform = [&](const Hop& hop) {
        std::unique_ptr<curl_slist, SlistDeleter> header_list;
        for (const auto& [name, value] : hop.headers) {
            const std::string line = name + ": " + value;
            curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
            if (!next) throw HttpTransportError("cannot build the request headers");
            (void)header_list.release();
            header_list.reset(next);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw HttpTimeoutError(fmt::format("{} {} timed out after {} ms", method_text, shown_url, timeout_ms));
        const long left_ms = static_cast<long>(left.count());
        const long connect_ms = std::min(static_cast<long>(opt.connect_timeout.value_or(opt.timeout).count()), left_ms);

        HopResult result;
        result.transfer.limit = opt.max_body_bytes;
        std::array<char, CURL_ERROR_SIZE> error_text{};
        curl_easy_reset(handle);  // keeps the open connections
        curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, left_ms);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!opt.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, opt.ca_file.c_str());
        curl_easy_setopt(handle, CURLOPT_USERAGENT, opt.user_agent.c_str());
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.transfer);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result.transfer);
        if (header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

        if (hop.method == "GET" && !hop.body) {
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        } else if (hop.method == "HEAD" && !hop.body) {
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else {
            if (hop.method == "POST") curl_easy_setopt(handle, CURLOPT_POST, 1L);
            else curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
            if (hop.body) {
                curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
                curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hop.body->data());
            }
        }

        const CURLcode rc = curl_easy_perform(handle);
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw HttpTimeoutError(fmt::format("{} {} timed out after {} ms", method_text, shown_url, timeout_ms));
        if (rc == CURLE_WRITE_ERROR && result.transfer.overflow)
            throw failed(fmt::format("the response body exceeds {} bytes", opt.max_body_bytes));
        if (rc != CURLE_OK) throw failed(error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(rc));

        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
        char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
        result.url = effective ? std::string(effective) : hop.url;
        char* location = nullptr;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
        if (location) result.redirect_url = location;
        return result;
    };

    Hop hop{method_text, url_text, std::move(sent), std::move(body)};
    long redirects = 0;
    while (true) {
        HopResult result = perform(hop);
        if (!opt.follow_redirects || !is_redirect(result.status) || result.redirect_url.empty()) {
            HttpResponse response;
            response.method = method_text;
            response.status = result.status;
            response.url = std::move(result.url);
            response.body = std::move(result.transfer.body);
            response.headers = std::move(result.transfer.headers);
            response.credentials = credentials;
            return response;
        }
        if (opt.max_redirects >= 0 && redirects >= opt.max_redirects)
            throw failed(fmt::format("more than {} redirects", opt.max_redirects));
        ++redirects;

        // A Location may echo what the request carried, anywhere in it.
        const std::string shown_next = redact_url(credentials.mask(result.redirect_url));
        const std::optional<Origin> from = origin_of(result.url);
        const std::optional<Origin> to = origin_of(result.redirect_url);
        if (!from || !to || (to->scheme != "http" && to->scheme != "https"))
            throw failed(fmt::format("redirect to {} refused: only http and https are followed", shown_next));
        if (from->scheme == "https" && to->scheme == "http")
            throw failed(fmt::format("redirect to {} refused: it would downgrade https to http", shown_next));

        // The method as browsers rewrite it: 303 turns anything but HEAD into
        // GET, 301 and 302 turn POST into GET; those drop the body and the
        // headers that describe it. 307 and 308 repeat the request as it was.
        const bool to_get = (result.status == 303 && hop.method != "HEAD") ||
                            ((result.status == 301 || result.status == 302) && hop.method == "POST");
        if (to_get) {
            hop.method = "GET";
            hop.body.reset();
            std::erase_if(hop.headers, [](const auto& h) {
                return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length") ||
                       iequals(h.first, "Content-Encoding");
            });
        }

        const bool cross_origin = from->scheme != to->scheme || from->host != to->host || from->port != to->port;
        if (cross_origin) {
            if (hop.body)
                throw failed(fmt::format("redirect to {} refused: the request body would go to another origin",
                                         shown_next));
            const bool credentials =
                from->has_user || std::any_of(hop.headers.begin(), hop.headers.end(),
                                            [](const auto& h) { return is_credential_header(h.first); });
            if (credentials)
                throw failed(fmt::format("redirect to {} refused: the request's credentials would go to another "
                                         "origin",
                                         shown_next));
            std::erase_if(hop.headers, [](const auto& h) {
                return std::none_of(kCrossOriginSafeHeaders.begin(), kCrossOriginSafeHeaders.end(),
                                    [&](std::string_view safe) { return iequals(h.first, safe); });
            });
        }
        hop.url = std::move(result.redirect_url);
    }
}

HttpResponse HttpClient::get(std::string_view url, const Headers& headers) const {
    return request("GET", url, headers);
}

HttpResponse HttpClient::post_json(std::string_view url, const core::Json& body, const Headers& headers) const {
    Headers all = headers;
    all.emplace_back("Content-Type", "application/json");
    std::string text = core::to_json_text(body, {.ensure_ascii = false, .non_finite = core::NonFinite::Error});
    return request("POST", url, all, std::move(text));
}

core::Json HttpClient::get_json(std::string_view url, const Headers& headers) const {
    HttpResponse response = get(url, headers);
    response.raise_for_status();
    return response.json();
}

// ---- URL helpers -------------------------------------------------------------

std::string redact_url(std::string_view url) {
    const UrlLayout u = layout_of(url);
    // The scheme, then the authority without its user information.
    std::string out(url.substr(0, u.authority));
    out.append(url.substr(u.host, u.path - u.host));
    if (u.query == std::string_view::npos) {
        out.append(url.substr(u.path));
        return core::text::excerpt(out);
    }
    out.append(url.substr(u.path, u.query - u.path));
    bool first = true;
    for_each_query_item(url.substr(u.query, u.fragment - u.query), [&](std::string_view item) {
        if (!first) out += '&';
        first = false;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            out.append(item);
        } else {
            out.append(item.substr(0, eq + 1));
            out.append(is_credential_parameter(item.substr(0, eq)) ? std::string_view("***") : item.substr(eq + 1));
        }
    });
    out.append(url.substr(u.fragment));
    return core::text::excerpt(out);
}

std::string encode_path_segment(std::string_view text) {
    const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) && !(only_dots && c == '.')) out += ch;
        else percent_encode(out, c);
    }
    return out;
}

std::string encode_query_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) out += ch;
        else percent_encode(out, c);
    }
    return out;
}

}  // namespace velmora::net
