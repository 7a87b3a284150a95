#pragma once
// TelemetryClient: the blocking HTTP client through which a bot reports its
// portfolio, performance, trades and log events to the trading backend.
//
//     velmora::telemetry::TelemetryClient client({.bot_id = "bot-1", .api_token = token,
//                                                 .backend_url = "https://backend.example"});
//     client.update_portfolio(1'000'000.0, 400'000.0, {{"OGDC", 100}});
//
// Three ways to authenticate, the first that applies wins:
//   * bearer mode: a non-empty `bearer_jwt`; every post carries
//     "Authorization: Bearer <jwt>".
//   * key-id-and-secret mode: a non-empty `secret_key`; every post carries
//     "KESTRIX-API-KEY-ID" and "KESTRIX-API-SECRET-KEY". The key id must carry
//     the prefix of its environment (paper or live, see `deployment`).
//   * token mode: the credential is `api_key` when non-empty, else
//     `api_token`. Either the token is checked with auth::require_token and
//     sent as "X-Velmora-Token", or (JWT bot sessions, paper accounts only)
//     an auth::BotAuthSession logs in and sends the posts itself.
// Every post of the first two modes and of token mode without a session also
// carries "x-trading-mode" with the account's mode in lower case.
//
// Failures are always raised, never returned: a status of 400 or more is a
// net::HttpStatusError "HTTP <status>[: <detail or text>] for <path>" (the
// peer's detail or text escaped, the body whole in body()), a
// time-out a net::HttpTimeoutError "Timeout calling <path>: <cause>", any
// other ordinary failure a core::Error "Failed to call <path>: <cause>"; the
// cause is kept as the nested exception. Nothing retries and nothing logs.
//
// Credentials travel over plain http:// only to loopback hosts unless
// VELMORA_ALLOW_INSECURE_BACKEND allows it: any other http:// base URL is a
// core::ValueError at construction. No secret appears in a message.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/auth.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::telemetry {

/// Deployment values of the trading API, kept in one place.
namespace deployment {
/// Host of the trading API; the default trading-API base URL is
/// "https://" + this host.
inline constexpr std::string_view TRADING_API_HOST = "api.kestrix.pk";
/// Host of the paper trading API.
inline constexpr std::string_view PAPER_TRADING_API_HOST = "paper-api.kestrix.pk";
/// Every paper key id begins with this text, every live key id with the other.
inline constexpr std::string_view PAPER_KEY_ID_PREFIX = "KP_";
inline constexpr std::string_view LIVE_KEY_ID_PREFIX = "KL_";
}  // namespace deployment

struct TelemetryClientOptions {
    std::optional<std::string> bot_id;
    /// Token-mode credential when `api_key` is empty.
    std::optional<std::string> api_token;
    /// "KESTRIX-<id>", "paper-main", "paper-bot:<id>" or "live-brokerage".
    std::optional<std::string> account_id;
    /// Key id (key-id-and-secret mode) or an account-scoped key (token mode).
    std::optional<std::string> api_key;
    std::optional<std::string> secret_key;
    std::optional<std::string> backend_url;
    /// Alias of backend_url; which wins depends on the mode.
    std::optional<std::string> base_url;
    std::optional<std::string> bot_label;
    /// Seconds, for every request and for the bot session.
    double timeout = 30.0;
    std::optional<std::string> user_id;
    std::optional<bool> use_jwt_auth;
    std::string mode = "PAPER";
    /// Key-id-and-secret mode: paper environment when true or not given.
    std::optional<bool> paper;
    std::optional<std::string> bearer_jwt;
};

/// Optional fields of update_portfolio.
struct PortfolioUpdateExtras {
    std::optional<double> positions_value;
    std::optional<core::DateTime> timestamp;
    std::optional<std::string> status;
    /// A list of trade records, or no value (both give []).
    std::optional<core::Json> recent_trades;
    std::optional<double> initial_cash;
};

/// Optional fields of update_performance.
struct PerformanceUpdateExtras {
    std::optional<core::DateTime> timestamp;
    std::optional<std::string> status;
};

/// Optional fields of log_event.
struct LogEventOptions {
    std::string level = "info";
    /// A mapping, or no value (both an empty and no mapping give {}).
    std::optional<core::Json> context;
    std::optional<core::DateTime> timestamp;
    /// Sent only when not empty.
    std::optional<std::string> stream;
};

/// ISO text of `value` with an offset: no value gives the current UTC time,
/// a naive value gets +00:00 without shifting its clock, an aware value keeps
/// its own offset. "2024-01-02T03:04:05+00:00", with ".ffffff" only when the
/// microseconds are not zero.
std::string _ensure_iso_timestamp(const std::optional<core::DateTime>& value);

/// Base URL of the trading API, read from the environment at every call:
/// KESTRIX_API_BASE_URL when it holds more than blanks (stripped), else
/// KESTRIX_PAPER_API_URL (paper) or KESTRIX_LIVE_API_URL (live) when set, even
/// to empty text, else "https://" + deployment::TRADING_API_HOST; trailing
/// "/" removed.
std::string _resolve_trading_api_url(bool paper);

/// Token mode's rewrite: "http://" + a trading-API host (plain,
/// case-sensitive prefix) becomes "https://" + the host; the rest is kept.
std::string _https_rewrite(std::string url);

/// core::ValueError unless `api_key`, stripped and upper-cased, begins with
/// the key-id prefix of its environment.
void _validate_key_environment(std::string_view api_key, bool paper);

class TelemetryClient {
public:
    explicit TelemetryClient(TelemetryClientOptions options);
    ~TelemetryClient();
    TelemetryClient(const TelemetryClient&) = delete;
    TelemetryClient& operator=(const TelemetryClient&) = delete;

    /// POST "/portfolio_update". `positions` is sent as given (a mapping of
    /// symbol to quantity, or a list of position records).
    void update_portfolio(double equity, double cash, const core::Json& positions,
                          const PortfolioUpdateExtras& extras = {}) const;
    /// POST "/performance_update". `metrics` must be a mapping (TypeError).
    void update_performance(double equity, double cash, std::optional<double> positions_value,
                            const core::Json& metrics, const PerformanceUpdateExtras& extras = {}) const;
    /// POST "/trade_log" with a copy of each trade (a list of mappings,
    /// TypeError otherwise): a "timestamp" that is readable ISO text is kept
    /// (written with its offset, +00:00 when it had none); an absent or
    /// unreadable one becomes the current UTC time; a text "symbol" is
    /// upper-cased. Sends nothing for an empty list.
    void log_trades(const core::Json& trades) const;
    /// POST "/log_event".
    void log_event(const std::string& message, const LogEventOptions& options = {}) const;
    /// Closes the bot session (when there is one), then the HTTP client. A
    /// later post fails with "Failed to call <path>: ..." in every mode and
    /// sends nothing: a closed session does not log in again.
    void close();

    /// One POST of `body` to base_url + path, with the mode's headers and
    /// the error mapping described above.
    void _post(std::string_view path, const core::Json& body) const;
    /// {"x-trading-mode": mode in lower case}.
    net::Headers _mode_headers() const;

    const auth::AccountContext& account() const { return account_; }
    const std::optional<std::string>& account_id() const { return account_.account_id; }
    const std::string& mode() const { return account_.mode; }
    const std::optional<std::string>& bot_id() const { return account_.bot_id; }
    const std::optional<std::string>& bot_label() const { return bot_label_; }
    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& api_token() const { return api_token_; }
    const std::optional<std::string>& api_key() const { return api_key_; }
    const std::optional<std::string>& secret_key() const { return secret_key_; }
    const std::optional<net::Headers>& _static_headers() const { return static_headers_; }
    auth::BotAuthSession* _bot_session() const { return bot_session_.get(); }

private:
    net::HttpResponse send(std::string_view url, const core::Json& body) const;

    std::optional<net::Headers> static_headers_;
    auth::AccountContext account_;
    std::optional<std::string> bot_label_;
    std::string base_url_;
    std::unique_ptr<net::HttpClient> client_;
    std::unique_ptr<auth::BotAuthSession> bot_session_;
    std::optional<std::string> api_token_;
    std::optional<std::string> api_key_;
    std::optional<std::string> secret_key_;
};

}  // namespace velmora::telemetry
