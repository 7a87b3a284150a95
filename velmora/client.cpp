/*
 * Wraps a telemetry client and a plain HTTP client into a backend client for one bot. Each public
 * request builds its URL with with_query or a path segment and takes its bot id from bot_or. It
 * then goes through send, which picks bot-session or token authentication from the telemetry
 * client and turns an error status into an exception. list_from and mapping_from then check the
 * shape of the JSON answer. The telemetry client must exist first, because the token and the bot
 * id are read from it afterwards.
 */
#include "velmora/client.hpp"

#include <chrono>

#include "velmora/core/text.hpp"

namespace velmora::client {
namespace {

// The negated test rejects zero, negative and NaN timeouts alike, since NaN fails any comparison.
// Seconds are rounded to whole milliseconds by adding a half and truncating: 2.5 s gives 2500.5,
// kept as 2500 ms.
std::unique_ptr<net::HttpClient> make_http(double timeout) {
    if (!(timeout > 0)) throw core::ValueError("timeout must be above 0 seconds");
    return std::make_unique<net::HttpClient>(
        net::HttpClientOptions{.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000.0 + 0.5))});
}

// Pairs are appended in order, with name and value percent-encoded. The first separator is '?'
// unless the URL already holds a query, in which case it is '&'. For example, "/orders" with
// status=QUEUED and limit=5 gives "/orders?status=QUEUED&limit=5". Empty params leave the URL
// unchanged.
std::string with_query(std::string_view url, const Params& params) {
    std::string out(url);
    char sep = out.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : params) {
        out += sep;
        out += net::encode_query_value(name);
        out += '=';
        out += net::encode_query_value(value);
        sep = '&';
    }
    return out;
}

// Accepts a bare array or an object holding one under `key`. {"orders": [a, b]} gives [a, b] and
// [a] gives [a]. An object without the key, or with null under it, gives an empty list, and so
// does a null answer. A string, a number, or a non-array under the key is a ValueError naming its
// JSON kind.
std::vector<core::Json> list_from(const core::Json& answer, std::string_view key) {
    const core::Json* list = &answer;
    if (answer.is_object()) {
        const auto it = answer.find(std::string(key));
        if (it == answer.end() || it->is_null()) return {};
        list = &*it;
    }
    if (answer.is_null()) return {};
    if (!list->is_array()) {
        throw core::ValueError("backend answer: expected a list of " + std::string(key) + ", got " +
                               std::string(core::kind_name(*list)));
    }
    return std::vector<core::Json>(list->begin(), list->end());
}

// Returns an object answer unchanged; a list, null or scalar is a ValueError naming what was
// expected.
core::Json mapping_from(const core::Json& answer, std::string_view what) {
    if (!answer.is_object()) {
        throw core::ValueError("backend answer: expected " + std::string(what) + " as a mapping, got " +
                               std::string(core::kind_name(answer)));
    }
    return answer;
}

}  // namespace

net::HttpResponse BackendReader::get(std::string_view url, const Params& params, const net::Headers& headers) const {
    return client_->get(with_query(url, params), headers);
}

// Members are built in declaration order. http_ must exist before reader_ binds to it, and
// api_token_ is read from the already built telemetry client. An unset token becomes the empty
// text. A bad timeout throws from make_http after the telemetry client has been built.
Velmora::Velmora(VelmoraOptions o)
    : telemetry_(std::make_unique<telemetry::TelemetryClient>(telemetry::TelemetryClientOptions{
          .bot_id = o.bot_id,
          .api_token = o.api_token,
          .account_id = o.account_id,
          .backend_url = o.backend_url,
          .bot_label = o.bot_id,
          .timeout = o.timeout,
          .user_id = o.user_id,
          .use_jwt_auth = o.use_jwt_auth})),
      http_(make_http(o.timeout)),
      reader_(*http_),
      api_token_(telemetry_->api_token().value_or("")) {}

Velmora::~Velmora() = default;

const std::string& Velmora::base_url() const { return telemetry_->base_url(); }
const std::string& Velmora::api_token() const { return api_token_; }
const std::optional<std::string>& Velmora::bot_id() const { return telemetry_->bot_id(); }

// A non-empty explicit id wins, then the telemetry client's non-empty id. If both are missing or
// empty, a ValueError is raised before any request is sent.
std::string Velmora::bot_or(const std::optional<std::string>& bot_id) const {
    if (bot_id && !bot_id->empty()) return *bot_id;
    if (telemetry_->bot_id() && !telemetry_->bot_id()->empty()) return *telemetry_->bot_id();
    throw core::ValueError("a bot_id is required for this backend request");
}

net::HttpResponse Velmora::send(std::string_view method, const std::string& url,
                                const std::optional<core::Json>& body) const {
    // The mode header goes with every request of this client; a bot session
    // authenticates instead of the token header.
    auto* session = telemetry_->_bot_session();
    // Headers go out in this order: the token (only without a session), then the mode headers,
    // then Accept.
    net::Headers headers;
    if (!session) headers.emplace_back("X-Velmora-Token", api_token_);
    for (auto& header : telemetry_->_mode_headers()) headers.push_back(std::move(header));
    headers.emplace_back("Accept", "application/json");
    // Every path ends in raise_for_status, so callers only receive successful responses. A request
    // with a body always goes out through post_json, whatever `method` holds.
    if (session) return session->handle_401_and_retry(method, url, body, headers).raise_for_status();
    if (body) return http_->post_json(url, *body, headers).raise_for_status();
    return http_->request(method, url, headers).raise_for_status();
}

core::Json Velmora::create_order(const std::string& symbol, const std::string& side, double quantity,
                                 const std::string& order_type) const {
    // The negated test also rejects NaN. The text fields are trimmed and upper-cased, so " buy "
    // is sent as "BUY".
    if (!(quantity > 0)) throw core::ValueError("quantity must be above 0, not " + core::text::float_repr(quantity));
    core::Json body = core::Json::object();
    body["bot_id"] = bot_or(std::nullopt);
    body["symbol"] = core::text::upper(core::text::strip(symbol));
    body["side"] = core::text::upper(core::text::strip(side));
    body["quantity"] = quantity;
    body["order_type"] = core::text::upper(core::text::strip(order_type));
    return send("POST", base_url() + "/orders", body).json();
}

std::vector<core::Json> Velmora::get_orders(const std::string& status, int limit) const {
    // bot_or runs while the URL is built, so a missing bot id fails before anything is sent.
    const std::string url = with_query(
        base_url() + "/orders", {{"status", status}, {"bot_id", bot_or(std::nullopt)}, {"limit", std::to_string(limit)}});
    return list_from(send("GET", url, std::nullopt).json(), "orders");
}

std::vector<core::Json> Velmora::get_order_executions(const std::optional<std::string>& since, int limit) const {
    Params params{{"bot_id", bot_or(std::nullopt)}};
    // `since` is added only when given, between bot_id and limit.
    if (since) params.emplace_back("since", *since);
    params.emplace_back("limit", std::to_string(limit));
    return list_from(send("GET", with_query(base_url() + "/executions", params), std::nullopt).json(), "executions");
}

core::Json Velmora::get_portfolio_valuation(const std::optional<std::string>& bot_id, const std::string& mode,
                                            bool refresh) const {
    // `mode` is passed as given, not trimmed or upper-cased. `refresh` becomes the literal "true"
    // or "false".
    const std::string url = with_query(base_url() + "/portfolio/valuation",
                                       {{"bot_id", bot_or(bot_id)}, {"mode", mode}, {"refresh", refresh ? "true" : "false"}});
    return mapping_from(send("GET", url, std::nullopt).json(), "the valuation");
}

core::Json Velmora::get_bot_state(const std::optional<std::string>& bot_id) const {
    const std::string url = base_url() + "/bots/" + net::encode_path_segment(bot_or(bot_id)) + "/state";
    return mapping_from(send("GET", url, std::nullopt).json(), "the bot state");
}

void Velmora::update_portfolio(double equity, double cash, const core::Json& positions,
                               const telemetry::PortfolioUpdateExtras& extras) const {
    // Delegates entirely, so the headers and authentication of this call follow the telemetry
    // client's rules, not send's.
    telemetry_->update_portfolio(equity, cash, positions, extras);
}

void Velmora::close() {
    // The reader keeps using the plain client, whose idle connections are
    // released when the object goes.
    telemetry_->close();
}

}  // namespace velmora::client
