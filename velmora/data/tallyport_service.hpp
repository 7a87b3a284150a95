#pragma once
// REST client of the live market-data service ("tallyport").
//
// The service's base address comes from TALLYPORT_BASE_URL, read when a
// client is made and used exactly as given (nothing trimmed or added), or
// kTallyportDefaultBaseUrl when the variable is not set. Symbols travel in
// upper case as one percent-encoded path segment, so no symbol can change the
// path it is placed in.
//
// Answers are JSON objects whose payload sits under "data". A 200 answer
// gives its payload; any other status gives no value (the caller decides
// whether that is an error), except for get_price, which raises it as
// net::HttpStatusError. A 200 answer whose body is not a JSON object, and
// transport failures and timeouts, raise (core::ValueError,
// net::HttpTransportError, net::HttpTimeoutError).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/config.hpp"
#include "velmora/core/json.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::data {

/// The public REST API of the live market-data service.
inline constexpr std::string_view kTallyportDefaultBaseUrl = config::kTallyportDefaultBaseUrl;

/// TALLYPORT_BASE_URL when it is set (even to an odd value), else the default.
std::string tallyport_base_url();

struct TallyportOptions {
    /// Base address; no value reads tallyport_base_url().
    std::optional<std::string> base_url;
    /// For the connection and for the answer, per request.
    std::chrono::milliseconds timeout{10'000};
    /// See net::HttpClientOptions::ca_file.
    std::string ca_file;
};

class TallyportService {
public:
    explicit TallyportService(TallyportOptions options = {});

    const std::string& base_url() const { return base_url_; }

    /// GET base + `path_and_query` (which starts with "/" and is already
    /// encoded); the response whatever its status.
    net::HttpResponse get(std::string_view path_and_query) const;

    /// "/fundamentals/<SYMBOL>": the payload of a 200 answer (an empty
    /// mapping when it has none; expected: "price", "change",
    /// "changePercent"), else no value.
    std::optional<core::Json> get_fundamentals(std::string_view symbol) const;

    /// "/klines/<SYMBOL>/<interval>?limit=<limit>": the payload of a 200
    /// answer (an empty list when it has none; expected: klines with "close"
    /// and "volume", newest last), else no value.
    std::optional<core::Json> get_klines(std::string_view symbol, std::string_view interval = "1d",
                                         int limit = 1) const;

    /// The service's record of one symbol, for price polling: the payload of
    /// "/fundamentals/<SYMBOL>" as a mapping with "symbol" (upper case) and
    /// whichever of "price", "change", "change_percent" (also read from
    /// "changePercent"), "volume", "high", "low", "bid", "ask",
    /// "market_state" and "last_updated" it holds. A status other than 200
    /// is net::HttpStatusError "HTTP <status> for GET <url>" (the answer's
    /// body in body(), not in the message): an outage must not look like a
    /// symbol without a price. A payload that is not a mapping is a
    /// core::ValueError.
    core::Json get_price(std::string_view symbol) const;

private:
    std::optional<core::Json> payload(std::string_view path_and_query, core::Json fallback) const;
    /// The "data" member of a 200 answer (`fallback` when it has none).
    static core::Json payload_of(const net::HttpResponse& response, core::Json fallback);

    std::string base_url_;
    net::HttpClient http_;
};

}  // namespace velmora::data
