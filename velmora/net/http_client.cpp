#include "velmora/net/http_client.hpp"

#include <algorithm>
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

std::string shorten(std::string_view body) {
    if (body.size() <= kBodyInMessage) return std::string(body);
    return std::string(body.substr(0, kBodyInMessage)) + "...";
}

const char hex_digits[] = "0123456789ABCDEF";

void percent_encode(std::string& out, unsigned char c) {
    out += '%';
    out += hex_digits[c >> 4];
    out += hex_digits[c & 0xF];
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

// ---- HttpResponse ------------------------------------------------------------

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

core::Json HttpResponse::json() const { return core::parse_json(body); }

const HttpResponse& HttpResponse::raise_for_status() const {
    if (status < 400) return *this;
    std::string message = fmt::format("HTTP {} for {} {}", status, method, redact_url(url));
    if (!body.empty()) message += ": " + shorten(body);
    throw HttpStatusError(message, status, body);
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

HttpResponse HttpClient::request(std::string_view method, std::string_view url, const Headers& headers,
                                 std::optional<std::string> body) const {
    const HttpClientOptions& opt = impl_->options;
    for (const auto& header : headers) check_header(header);
    const std::string method_text = core::text::upper(method);
    const std::string url_text(url);
    if (method_text.empty() || url_text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw core::ValueError("invalid HTTP request: " + method_text + " " + core::text::quoted(redact_url(url)));

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) throw HttpTransportError("cannot build the request headers");
        (void)header_list.release();
        header_list.reset(next);
    };
    for (const auto& [name, value] : opt.default_headers) add_header(name + ": " + value);
    for (const auto& [name, value] : headers) add_header(name + ": " + value);

    Transfer transfer;
    transfer.limit = opt.max_body_bytes;
    std::array<char, CURL_ERROR_SIZE> error_text{};

    CURL* handle = impl_->acquire();
    struct Release {
        Impl* impl;
        CURL* handle;
        ~Release() { impl->release(handle); }
    } release{impl_.get(), handle};

    const long timeout_ms = static_cast<long>(opt.timeout.count());
    const long connect_ms = static_cast<long>(opt.connect_timeout.value_or(opt.timeout).count());
    curl_easy_setopt(handle, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, opt.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, opt.max_redirects);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opt.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, opt.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, opt.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    if (header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

    if (method_text == "GET" && !body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (method_text == "HEAD" && !body) {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (method_text == "POST") curl_easy_setopt(handle, CURLOPT_POST, 1L);
        else curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method_text.c_str());
        if (body) {
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
        }
    }

    const CURLcode rc = curl_easy_perform(handle);
    const std::string shown_url = redact_url(url);
    if (rc == CURLE_OPERATION_TIMEDOUT)
        throw HttpTimeoutError(fmt::format("{} {} timed out after {} ms", method_text, shown_url, timeout_ms));
    if (rc == CURLE_WRITE_ERROR && transfer.overflow)
        throw HttpTransportError(fmt::format("{} {} failed: the response body exceeds {} bytes", method_text,
                                             shown_url, opt.max_body_bytes));
    if (rc != CURLE_OK) {
        const std::string why = error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(rc);
        throw HttpTransportError(fmt::format("{} {} failed: {}", method_text, shown_url, why));
    }

    HttpResponse response;
    response.method = method_text;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective ? std::string(effective) : url_text;
    response.body = std::move(transfer.body);
    response.headers = std::move(transfer.headers);
    return response;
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
    static constexpr std::array<std::string_view, 10> kSecretWords = {
        "token", "key", "secret", "password", "passwd", "signature", "sig", "auth", "session", "credential"};
    std::string out;
    std::size_t pos = 0;
    const auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        const std::size_t authority_begin = scheme_end + 3;
        std::size_t authority_end = url.find_first_of("/?#", authority_begin);
        if (authority_end == std::string_view::npos) authority_end = url.size();
        std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) authority = authority.substr(at + 1);
        out.append(url.substr(0, authority_begin));
        out.append(authority);
        pos = authority_end;
    }
    const auto query_begin = url.find('?', pos);
    if (query_begin == std::string_view::npos) {
        out.append(url.substr(pos));
        return out;
    }
    out.append(url.substr(pos, query_begin + 1 - pos));
    auto fragment = url.find('#', query_begin);
    if (fragment == std::string_view::npos) fragment = url.size();
    std::string_view query = url.substr(query_begin + 1, fragment - query_begin - 1);
    bool first = true;
    while (true) {
        const auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        if (!first) out += '&';
        first = false;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            out.append(item);
        } else {
            const std::string name = core::text::lower(item.substr(0, eq));
            const bool secret = std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::string_view w) {
                return name.find(w) != std::string::npos;
            });
            out.append(item.substr(0, eq + 1));
            out.append(secret ? std::string_view("***") : item.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    out.append(url.substr(fragment));
    return out;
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
