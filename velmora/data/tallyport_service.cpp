/*
 * Wraps one HttpClient bound to a base address and turns GET answers into JSON payloads. get
 * builds the full URL by plain concatenation. payload turns any status but 200 into no value and
 * otherwise hands the response to payload_of, which unwraps the "data" member. get_fundamentals
 * and get_klines go through payload, while get_price calls get itself so it can raise on a bad
 * status, then reshapes the payload into a fixed record.
 */
#include "velmora/data/tallyport_service.hpp"

#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::data {

std::string tallyport_base_url() { return config::tallyport_base_url(); }

// An empty base_url given in options is kept as it is; only a missing one falls back to the
// configured address.
TallyportService::TallyportService(TallyportOptions options)
    : base_url_(options.base_url ? *options.base_url : tallyport_base_url()),
      http_(net::HttpClientOptions{.timeout = options.timeout, .ca_file = options.ca_file}) {}

net::HttpResponse TallyportService::get(std::string_view path_and_query) const {
    // No separator is added between the two parts, so path_and_query must bring its own leading
    // slash.
    return http_.get(base_url_ + std::string(path_and_query));
}

std::optional<core::Json> TallyportService::payload(std::string_view path_and_query, core::Json fallback) const {
    const net::HttpResponse response = get(path_and_query);
    // Any status but 200, including other 2xx codes, yields no value, and the body is not read.
    if (response.status != 200) return std::nullopt;
    return payload_of(response, std::move(fallback));
}

core::Json TallyportService::payload_of(const net::HttpResponse& response, core::Json fallback) {
    core::Json body = response.json();
    if (!body.is_object())
        throw core::ValueError("the answer to GET " + net::redact_url(response.url) + " is not a JSON object");
    // A present "data" member is returned whatever its kind, even null; only an absent one gives
    // the fallback. For example, {"data": null} returns null, while {} returns the fallback.
    auto it = body.find("data");
    if (it == body.end()) return fallback;
    return std::move(*it);
}

std::optional<core::Json> TallyportService::get_fundamentals(std::string_view symbol) const {
    return payload("/fundamentals/" + net::encode_path_segment(core::text::upper(symbol)), core::Json::object());
}

std::optional<core::Json> TallyportService::get_klines(std::string_view symbol, std::string_view interval,
                                                       int limit) const {
    // Only the symbol is upper-cased; the interval is sent in the case given. With the defaults,
    // the symbol "abc" becomes "/klines/ABC/1d?limit=1".
    return payload("/klines/" + net::encode_path_segment(core::text::upper(symbol)) + "/" +
                       net::encode_path_segment(interval) + "?limit=" + std::to_string(limit),
                   core::Json::array());
}

core::Json TallyportService::get_price(std::string_view symbol) const {
    const std::string key = core::text::upper(symbol);
    const net::HttpResponse response = get("/fundamentals/" + net::encode_path_segment(key));
    // An error status is an outage or a refusal, not a symbol without a
    // price: the caller hears of it. The body stays out of the message.
    if (response.status != 200) {
        throw net::HttpStatusError(
            "HTTP " + std::to_string(response.status) + " for GET " + net::redact_url(response.url), response.status,
            response.body);
    }
    // payload_of returns "data" whatever its kind, so a list or a number under "data" is caught by
    // the check that follows.
    const core::Json data = payload_of(response, core::Json::object());
    if (!data.is_object())
        throw core::ValueError("the answer to GET /fundamentals/" + key + " holds no mapping under \"data\"");
    core::Json record = core::Json::object();
    record["symbol"] = key;
    // Only keys present in the payload are copied, so apart from "symbol" the record holds no key
    // the service did not send.
    for (const char* name : {"price", "change", "change_percent", "volume", "high", "low", "bid", "ask",
                             "market_state", "last_updated"}) {
        auto it = data.find(name);
        // A present value is copied even when it is null; "changePercent" is consulted only when
        // "change_percent" is absent.
        if (it != data.end()) record[name] = *it;
        else if (std::string_view(name) == "change_percent" && data.contains("changePercent"))
            record[name] = data["changePercent"];
    }
    return record;
}

}  // namespace velmora::data
