#include "velmora/data/tallyport_service.hpp"

#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::data {

std::string tallyport_base_url() {
    return core::env::get("TALLYPORT_BASE_URL").value_or(std::string(kTallyportDefaultBaseUrl));
}

TallyportService::TallyportService(TallyportOptions options)
    : base_url_(options.base_url ? *options.base_url : tallyport_base_url()),
      http_(net::HttpClientOptions{.timeout = options.timeout, .ca_file = options.ca_file}) {}

net::HttpResponse TallyportService::get(std::string_view path_and_query) const {
    return http_.get(base_url_ + std::string(path_and_query));
}

std::optional<core::Json> TallyportService::payload(std::string_view path_and_query, core::Json fallback) const {
    const net::HttpResponse response = get(path_and_query);
    if (response.status != 200) return std::nullopt;
    core::Json body = response.json();
    if (!body.is_object())
        throw core::ValueError("the answer to GET " + net::redact_url(response.url) + " is not a JSON object");
    auto it = body.find("data");
    if (it == body.end()) return fallback;
    return std::move(*it);
}

std::optional<core::Json> TallyportService::get_fundamentals(std::string_view symbol) const {
    return payload("/fundamentals/" + net::encode_path_segment(core::text::upper(symbol)), core::Json::object());
}

std::optional<core::Json> TallyportService::get_klines(std::string_view symbol, std::string_view interval,
                                                       int limit) const {
    return payload("/klines/" + net::encode_path_segment(core::text::upper(symbol)) + "/" +
                       net::encode_path_segment(interval) + "?limit=" + std::to_string(limit),
                   core::Json::array());
}

std::optional<core::Json> TallyportService::get_price(std::string_view symbol) const {
    const std::string path = "/fundamentals/" + net::encode_path_segment(core::text::upper(symbol));
    const net::HttpResponse response = get(path);
    if (response.status == 404) return std::nullopt;
    response.raise_for_status();
    core::Json body = response.json();
    if (!body.is_object())
        throw core::ValueError("the answer to GET " + net::redact_url(response.url) + " is not a JSON object");
    auto data = body.find("data");
    if (data == body.end()) return core::Json::object();
    if (!data->is_object())
        throw core::ValueError("the answer to GET " + net::redact_url(response.url) + " holds no quote object");
    static constexpr const char* kKeys[] = {"symbol", "price", "change", "change_percent", "volume", "high",
                                            "low",    "bid",   "ask",    "market_state",   "last_updated"};
    core::Json quote = core::Json::object();
    for (const char* key : kKeys) {
        auto it = data->find(key);
        if (it != data->end()) quote[key] = *it;
    }
    if (!quote.contains("change_percent")) {
        if (auto it = data->find("changePercent"); it != data->end()) quote["change_percent"] = *it;
    }
    return quote;
}

}  // namespace velmora::data
