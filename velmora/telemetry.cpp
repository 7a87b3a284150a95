/*
 * Implements TelemetryClient. The constructor picks one of three authentication modes from the
 * options, resolves the account context and base URL, builds the HTTP client with the timeout, and
 * fixes either static headers or a bot session for later requests. Each report method checks its
 * JSON arguments, builds a body that starts with the bot's id and label, and passes it to _post.
 * _post joins base URL and path, sends through send, and rewraps HTTP-status, time-out and other
 * failures as nested exceptions naming the path. send chooses headers per mode and refuses to work
 * once close() has released the HTTP client.
 */
#include "velmora/telemetry.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "velmora/config.hpp"
#include "velmora/core/text.hpp"

namespace velmora::telemetry {
namespace {

// A text of only blanks counts as non-empty here, so it can win a URL choice and only then be
// stripped to nothing.
bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

/// The start every post's body shares: the bot's id and label, null when
/// unknown.
core::Json identity_body(const TelemetryClient& client) {
    // An absent id or label becomes JSON null rather than a missing member, so every body carries
    // both keys.
    const auto text_or_null = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(); };
    core::Json body = core::Json::object();
    body["bot_id"] = text_or_null(client.bot_id());
    body["bot_label"] = text_or_null(client.bot_label());
    return body;
}

// Rule of bearer and token mode: base_url before backend_url; a blank-only
// argument is chosen before it is stripped.
std::string base_url_rule_a(const TelemetryClientOptions& o) {
    std::string chosen = non_empty(o.base_url) ? *o.base_url : non_empty(o.backend_url) ? *o.backend_url : "";
    chosen = std::string(core::text::strip(chosen));
    if (chosen.empty()) chosen = std::string(auth::DEFAULT_BACKEND_URL);
    return core::text::without_trailing_slashes(chosen);
}

// Rule of key-id-and-secret mode: backend_url before base_url, else the
// trading API of the account's environment.
std::string base_url_rule_b(const TelemetryClientOptions& o, const std::string& mode) {
    std::string chosen = non_empty(o.backend_url) ? *o.backend_url : non_empty(o.base_url) ? *o.base_url : "";
    chosen = std::string(core::text::strip(chosen));
    if (!chosen.empty()) return core::text::without_trailing_slashes(chosen);
    // Compares the resolved mode to exactly "PAPER"; any other mode text gets the live address.
    return _resolve_trading_api_url(mode == "PAPER");
}

std::chrono::milliseconds to_millis(double seconds) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (!(seconds > 0)) throw core::ValueError("timeout must be above 0 seconds, not " + core::text::float_repr(seconds));
    // Rounds to the nearest millisecond: 2.5 s gives 2500.5, truncated to 2500 ms.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

// "HTTP <status>", then ": <detail>" when the body is JSON holding "detail"
// as a member, or ": <first 200 characters>" when the body cannot be read
// that way. Either is the peer's text, from a body whose credentials the
// HTTP client has masked, escaped for the message; the detail, which the
// wording does not bound, is also cut with a note.
std::string error_detail(long status, const std::string& body) {
    std::string detail = "HTTP " + std::to_string(status);
    const auto text_form = [&] { return detail + ": " + core::text::head_excerpt(body, 200); };
    core::Json decoded;
    try {
        decoded = core::parse_json(body);
    } catch (const std::exception&) {
        return text_form();
    }
    if (decoded.is_object()) {
        // An object without a "detail" member gives only "HTTP <status>", with no body text.
        if (!decoded.contains("detail")) return detail;
        const core::Json& value = decoded["detail"];
        // A non-text detail is serialized back to JSON text before excerpting, so {"detail": [1]}
        // gives "HTTP 422: [1]".
        return detail + ": " + core::text::excerpt(value.is_string() ? value.get<std::string>()
                                                                        : core::to_json_text(value));
    }
    // Arrays and texts get a membership test on "detail" (an equal text item, or a substring); a
    // hit gives the raw-body excerpt, a miss only the status.
    if (decoded.is_array()) {
        for (const auto& item : decoded) {
            if (item.is_string() && item.get<std::string>() == "detail") return text_form();
        }
        return detail;
    }
    if (decoded.is_string()) {
        return decoded.get<std::string>().find("detail") == std::string::npos ? detail : text_form();
    }
    return text_form();  // null, a number or a boolean: "in" cannot be asked of them
}

// Builds messages like "metrics must be dict, not <kind>", the kind coming from core::kind_name of
// the actual value.
void require_kind(const core::Json& value, bool ok, std::string_view name, std::string_view expected) {
    if (!ok) {
        throw core::TypeError(std::string(name) + " must be " + std::string(expected) + ", not " +
                              std::string(core::kind_name(value)));
    }
}

}  // namespace

// Token mode sends the trading API's own hosts over https even when the URL
// says http.
std::string _https_rewrite(std::string url) {
    for (const std::string_view host : {deployment::TRADING_API_HOST, deployment::PAPER_TRADING_API_HOST}) {
        const std::string plain = "http://" + std::string(host);
        if (url.rfind(plain, 0) == 0) url = "https://" + std::string(host) + url.substr(plain.size());
    }
    return url;
}

std::string _ensure_iso_timestamp(const std::optional<core::DateTime>& value) {
    core::DateTime t = value ? *value : core::clock().now();
    // Reinterprets the naive clock reading as UTC with offset 0, so the wall-clock fields stay as
    // they were.
    if (!t.is_aware()) t = core::DateTime::from_utc_micros(t.utc_micros(), 0);
    return t.iso();
}

std::string _resolve_trading_api_url(bool paper) {
    if (const auto base = core::text::non_blank(config::trading_api_base_url()))
        return core::text::without_trailing_slashes(*base);
    const auto value = paper ? config::paper_trading_api_url() : config::live_trading_api_url();
    return core::text::without_trailing_slashes(value ? *value : "https://" + std::string(deployment::TRADING_API_HOST));
}

void _validate_key_environment(std::string_view api_key, bool paper) {
    // Stripping and upper-casing first lets a lower-case key with surrounding blanks still match
    // its prefix.
    const std::string normalized = core::text::upper(core::text::strip(api_key));
    const std::string_view prefix = paper ? deployment::PAPER_KEY_ID_PREFIX : deployment::LIVE_KEY_ID_PREFIX;
    if (normalized.rfind(prefix, 0) != 0) {
        throw core::ValueError(std::string(paper ? "Paper" : "Live") + " environment requires a key_id starting with " +
                               std::string(prefix) + ".");
    }
}

TelemetryClient::TelemetryClient(TelemetryClientOptions o) : bot_label_(o.bot_label) {
    // Deferred so the timeout is validated only after account and URL resolution; an invalid
    // timeout throws after those have run.
    const auto make_client = [&] {
        client_ = std::make_unique<net::HttpClient>(net::HttpClientOptions{.timeout = to_millis(o.timeout)});
    };
    // Bearer mode wins even when secret_key or api_key are also set.
    if (non_empty(o.bearer_jwt)) {
        // Bearer and token modes pass o.mode as given; key-id mode instead derives the mode from
        // the paper flag and ignores o.mode.
        account_ = auth::resolve_account_context(o.account_id, o.bot_id, o.mode);
        base_url_ = config::require_safe_backend_url(base_url_rule_a(o));
        make_client();
        static_headers_ = net::Headers{{"Authorization", "Bearer " + *o.bearer_jwt}};
        return;
    }
    if (non_empty(o.secret_key)) {
        // Checked before any resolution, so a secret without a key id fails without touching the
        // account context.
        if (!non_empty(o.api_key)) throw core::ValueError("api_key is required when secret_key is provided.");
        const bool resolved_paper = o.paper.value_or(true);
        _validate_key_environment(*o.api_key, resolved_paper);
        account_ = auth::resolve_account_context(o.account_id, o.bot_id, resolved_paper ? "PAPER" : "LIVE");
        // Receives account_.mode, the already resolved "PAPER" or "LIVE", not o.mode.
        base_url_ = config::require_safe_backend_url(base_url_rule_b(o, account_.mode));
        make_client();
        api_key_ = o.api_key;
        secret_key_ = o.secret_key;
        static_headers_ =
            net::Headers{{"KESTRIX-API-KEY-ID", *o.api_key}, {"KESTRIX-API-SECRET-KEY", *o.secret_key}};
        return;
    }
    // Token mode.
    const std::optional<std::string> credential = non_empty(o.api_key) ? o.api_key : o.api_token;
    if (!non_empty(credential)) throw core::ValueError("api_key, api_token, or api_key + secret_key is required.");
    account_ = auth::resolve_account_context(o.account_id, o.bot_id, o.mode);
    // An explicit use_jwt_auth decides; otherwise JWT is used only when an account_id is given and
    // the account is paper.
    const bool use_jwt = o.use_jwt_auth.value_or(non_empty(o.account_id) && account_.is_paper);
    // The https rewrite runs before the safety check, so a plain-http address of a trading-API
    // host passes as https.
    base_url_ = config::require_safe_backend_url(_https_rewrite(base_url_rule_a(o)));
    make_client();
    if (use_jwt) {
        if (!non_empty(o.user_id)) throw core::ValueError("user_id is required when using account-scoped paper keys.");
        if (!account_.is_paper) throw core::ValueError("JWT bot sessions are supported for paper accounts only.");
        bot_session_ = std::make_unique<auth::BotAuthSession>(*o.user_id, account_.bot_id, *credential, base_url_,
                                                              o.timeout);
        // Logs in during construction, so a login failure propagates out of the constructor.
        bot_session_->login();
        api_token_ = credential;
    } else {
        // The value auth::require_token returns is what send later puts in "X-Velmora-Token".
        api_token_ = auth::require_token(credential, base_url_);
    }
}

TelemetryClient::~TelemetryClient() = default;

net::Headers TelemetryClient::_mode_headers() const {
    // Example: mode "PAPER" gives the header value "paper".
    return {{"x-trading-mode", core::text::lower(account_.mode)}};
}

void TelemetryClient::update_portfolio(double equity, double cash, const core::Json& positions,
                                       const PortfolioUpdateExtras& extras) const {
    // A null recent_trades passes the check; any other non-list value is a TypeError.
    if (extras.recent_trades) {
        require_kind(*extras.recent_trades, extras.recent_trades->is_array() || extras.recent_trades->is_null(),
                     "recent_trades", "list");
    }
    core::Json body = identity_body(*this);
    body["timestamp"] = _ensure_iso_timestamp(extras.timestamp);
    body["equity"] = equity;
    body["cash"] = cash;
    body["positions_value"] = extras.positions_value ? core::Json(*extras.positions_value) : core::Json(nullptr);
    body["positions"] = positions;
    body["status"] = extras.status ? core::Json(*extras.status) : core::Json(nullptr);
    // Null, absent or an empty list all become [].
    body["recent_trades"] = extras.recent_trades && extras.recent_trades->is_array() && !extras.recent_trades->empty()
                                ? *extras.recent_trades
                                : core::Json::array();
    body["initial_cash"] = extras.initial_cash ? core::Json(*extras.initial_cash) : core::Json(nullptr);
    _post("/portfolio_update", body);
}

void TelemetryClient::update_performance(double equity, double cash, std::optional<double> positions_value,
                                         const core::Json& metrics, const PerformanceUpdateExtras& extras) const {
    require_kind(metrics, metrics.is_object(), "metrics", "dict");
    core::Json body = identity_body(*this);
    body["timestamp"] = _ensure_iso_timestamp(extras.timestamp);
    body["equity"] = equity;
    body["cash"] = cash;
    body["positions_value"] = positions_value ? core::Json(*positions_value) : core::Json(nullptr);
    body["metrics"] = metrics;
    body["status"] = extras.status ? core::Json(*extras.status) : core::Json(nullptr);
    _post("/performance_update", body);
}

void TelemetryClient::log_trades(const core::Json& trades) const {
    require_kind(trades, trades.is_array(), "trades", "list");
    core::Json trade_list = core::Json::array();
    for (const core::Json& trade : trades) {
        // Stops at the first non-mapping entry, before anything is sent.
        require_kind(trade, trade.is_object(), "each trade", "dict");
        core::Json payload = trade;
        std::optional<core::DateTime> when;
        // A non-text timestamp is treated as absent and replaced with the current time below.
        if (payload.contains("timestamp") && payload["timestamp"].is_string()) {
            when = core::DateTime::try_parse_iso(payload["timestamp"].get<std::string>());
        }
        payload["timestamp"] = when ? _ensure_iso_timestamp(when) : _ensure_iso_timestamp(std::nullopt);
        if (payload.contains("symbol") && payload["symbol"].is_string()) {
            payload["symbol"] = core::text::upper(payload["symbol"].get<std::string>());
        }
        trade_list.push_back(std::move(payload));
    }
    // Only an empty input list leaves this empty, and then no request is made.
    if (trade_list.empty()) return;
    core::Json body = identity_body(*this);
    body["trades"] = std::move(trade_list);
    _post("/trade_log", body);
}

void TelemetryClient::log_event(const std::string& message, const LogEventOptions& options) const {
    if (options.context) {
        require_kind(*options.context, options.context->is_object() || options.context->is_null(), "context",
                     "dict");
    }
    core::Json body = identity_body(*this);
    body["message"] = message;
    body["level"] = options.level;
    // Null, absent and {} all become {}.
    body["context"] = options.context && options.context->is_object() && !options.context->empty()
                          ? *options.context
                          : core::Json::object();
    body["timestamp"] = _ensure_iso_timestamp(options.timestamp);
    // The member is omitted entirely, not sent as null, when the stream is empty or absent.
    if (options.stream && !options.stream->empty()) body["stream"] = *options.stream;
    _post("/log_event", body);
}

void TelemetryClient::close() {
    // The session is closed first; resetting client_ makes every later send throw, whatever the
    // mode.
    if (bot_session_) bot_session_->close();
    client_.reset();
}

net::HttpResponse TelemetryClient::send(std::string_view url, const core::Json& body) const {
    // close() releases the HTTP client in every mode. The bot session on its
    // own would log in again for a later request, so the check comes first.
    if (!client_) throw core::RuntimeError("the HTTP client is closed");
    // The session sends the request with its own authentication, so neither static nor mode
    // headers are added.
    if (bot_session_) return bot_session_->handle_401_and_retry("POST", url, body);
    net::Headers headers;
    // Static headers exist in bearer and key-id modes; token mode without a session falls back to
    // the token header.
    if (static_headers_ && !static_headers_->empty()) {
        headers = *static_headers_;
    } else {
        headers = {{"X-Velmora-Token", api_token_.value_or("")}};
    }
    // The mode header is appended after the credential headers.
    for (auto& header : _mode_headers()) headers.push_back(std::move(header));
    return client_->post_json(url, body, headers);
}

void TelemetryClient::_post(std::string_view path, const core::Json& body) const {
    // Bodies are core::Json, which holds no date-time values: times already
    // cross as ISO text, so the body is sent as it is.
    const std::string url = base_url_ + std::string(path);
    try {
        // raise_for_status turns a status of 400 or more into net::HttpStatusError, handled below.
        send(url, body).raise_for_status();
    } catch (const net::HttpStatusError& e) {
        std::throw_with_nested(
            net::HttpStatusError(error_detail(e.status(), e.body()) + " for " + std::string(path), e.status(), e.body()));
    } catch (const net::HttpTimeoutError& e) {
        std::throw_with_nested(net::HttpTimeoutError("Timeout calling " + std::string(path) + ": " + e.what()));
    } catch (const std::exception& e) {
        // Also catches the closed-client RuntimeError from send, giving "Failed to call <path>:
        // the HTTP client is closed".
        std::throw_with_nested(core::Error("Failed to call " + std::string(path) + ": " + e.what()));
    }
}

}  // namespace velmora::telemetry
