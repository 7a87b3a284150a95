#pragma once
// Velmora: the backend REST client of a paper bot. It reads what the backend
// holds for the bot (executions, queued orders, valuation, state), queues
// orders there and pushes portfolio updates.
//
//     velmora::client::Velmora backend({.bot_id = "bot-1", .api_token = token,
//                                       .backend_url = "https://backend.example"});
//     for (const auto& execution : backend.get_order_executions(std::nullopt, 100)) { ... }
//
// Authentication follows the telemetry client's token mode: the token is
// checked with auth::require_token and sent as "X-Velmora-Token", or, with a
// JWT bot session (use_jwt_auth, or an account id of a paper account), every
// request goes through auth::BotAuthSession. The requests of this client
// carry "x-trading-mode" with the account's mode in lower case in both ways
// (update_portfolio posts as TelemetryClient does, so with a bot session it
// carries the session's header alone). A status of 400 or more is the HTTP
// client's net::HttpStatusError, no answer a net::HttpTimeoutError or
// net::HttpTransportError; see docs/backend-protocol.md for each request.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/telemetry.hpp"

namespace velmora::client {

/// Query parameters, in order; values are percent-encoded when sent.
using Params = std::vector<std::pair<std::string, std::string>>;

/// The plain HTTP reader of a backend client: GET with query parameters.
class BackendReader {
public:
    explicit BackendReader(const net::HttpClient& client) : client_(&client) {}
    /// GET `url` with `params` appended as a query and `headers`. Returns the
    /// response whatever its status (call raise_for_status()).
    net::HttpResponse get(std::string_view url, const Params& params = {}, const net::Headers& headers = {}) const;

private:
    const net::HttpClient* client_;
};

struct VelmoraOptions {
    std::optional<std::string> bot_id;
    std::optional<std::string> api_token;
    std::optional<std::string> account_id;
    std::optional<std::string> user_id;
    std::optional<std::string> backend_url;
    /// Seconds, for every request.
    double timeout = 5.0;
    std::optional<bool> use_jwt_auth;
};

class Velmora {
public:
    explicit Velmora(VelmoraOptions options);
    ~Velmora();
    Velmora(const Velmora&) = delete;
    Velmora& operator=(const Velmora&) = delete;

    const std::string& base_url() const;
    /// The checked token (or, with a bot session, the bot's key).
    const std::string& api_token() const;
    const std::optional<std::string>& bot_id() const;
    /// The reader that callers use for requests of their own.
    const BackendReader& _reader() const { return reader_; }

    /// POST "/orders": queues an order for the bot; returns the backend's
    /// order record. `side` and `symbol` are sent upper-cased.
    core::Json create_order(const std::string& symbol, const std::string& side, double quantity,
                            const std::string& order_type = "MARKET") const;
    /// GET "/orders?status=<status>&bot_id=<bot>&limit=<limit>": the "orders"
    /// list of the answer (empty when absent).
    std::vector<core::Json> get_orders(const std::string& status = "QUEUED", int limit = 1000) const;
    /// GET "/executions?bot_id=<bot>[&since=<iso>]&limit=<limit>": the bot's
    /// executions after `since`, oldest first (a list, or the "executions"
    /// list of an object).
    std::vector<core::Json> get_order_executions(const std::optional<std::string>& since = std::nullopt,
                                                 int limit = 100) const;
    /// GET "/portfolio/valuation?bot_id=<bot>&mode=<mode>&refresh=<true|false>":
    /// the valuation mapping. core::ValueError when the answer is not a mapping.
    core::Json get_portfolio_valuation(const std::optional<std::string>& bot_id = std::nullopt,
                                       const std::string& mode = "PAPER", bool refresh = false) const;
    /// GET "/bots/<bot>/state": the bot's state mapping (cash, equity,
    /// positions). core::ValueError when the answer is not a mapping.
    core::Json get_bot_state(const std::optional<std::string>& bot_id = std::nullopt) const;
    /// POST "/portfolio_update", as TelemetryClient::update_portfolio.
    void update_portfolio(double equity, double cash, const core::Json& positions,
                          const telemetry::PortfolioUpdateExtras& extras = {}) const;
    void close();

private:
    net::HttpResponse send(std::string_view method, const std::string& url, const std::optional<core::Json>& body) const;
    std::string bot_or(const std::optional<std::string>& bot_id) const;

    std::unique_ptr<telemetry::TelemetryClient> telemetry_;
    std::unique_ptr<net::HttpClient> http_;
    BackendReader reader_;
    std::string api_token_;
};

}  // namespace velmora::client
