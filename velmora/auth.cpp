/*
 * Implements the backend authentication steps. require_token picks a token and verifies it with
 * one GET, and resolve_account_context turns an account id and a mode into an AccountContext.
 * BotAuthSession exchanges a bot key for a bearer token and sends requests with it. The session
 * creates its HTTP client on the first login and keeps it, together with the token, until close(),
 * which resets both so that the next request logs in again. handle_401_and_retry logs in itself
 * when no token is held, so callers need not call login() first.
 */
#include "velmora/auth.hpp"

#include <chrono>
#include <string>

#include "velmora/config.hpp"
#include "velmora/core/text.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::auth {

std::string require_token(const std::optional<std::string>& api_token, const std::optional<std::string>& backend_url) {
    // An explicit token that is not blank wins; the configured token is consulted only when it is
    // absent or blank.
    std::optional<std::string> token = core::text::non_blank(api_token);
    if (!token) token = core::text::non_blank(config::token());
    if (!token) throw TokenError("An API token is required: pass api_token or set VELMORA_TOKEN.");

    // Trailing slashes are removed before the safety check, so appending "/auth/verify" gives a
    // single slash.
    const std::string base =
        core::text::without_trailing_slashes(core::text::non_blank(backend_url).value_or(config::settings().backend_url));
    config::require_safe_backend_url(base);

    // A separate client with a 10-second timeout serves this one verification call.
    const net::HttpClient client(net::HttpClientOptions{.timeout = std::chrono::seconds(10)});
    const net::HttpResponse response =
        client.get(base + "/auth/verify", {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}});
    // Refusals are checked before raise_for_status so that they surface as TokenError and not as
    // the client's status error.
    if (response.status == 401 || response.status == 403) {
        throw TokenError("API token was refused by the backend (HTTP " + std::to_string(response.status) + ")");
    }
    response.raise_for_status();
    // A 2xx answer may still say no; a body that is not JSON is taken as a
    // plain acceptance.
    try {
        const core::Json body = response.json();
        // Only an explicit boolean false refuses the token; a missing key, a "valid" that is not
        // boolean, or a body that is not an object all pass.
        if (body.is_object() && body.contains("valid") && body["valid"].is_boolean() && !body["valid"].get<bool>()) {
            throw TokenError("API token was refused by the backend (HTTP " + std::to_string(response.status) + ")");
        }
    } catch (const TokenError&) {
        throw;
    } catch (const core::ValueError&) {
    }
    return *token;
}

AccountContext resolve_account_context(const std::optional<std::string>& account_id,
                                       const std::optional<std::string>& bot_id, std::string_view mode) {
    // The mode is trimmed and upper-cased, so " paper " is accepted, while the error message
    // quotes the mode exactly as passed.
    const std::string wanted = core::text::upper(core::text::strip(mode));
    if (wanted != "PAPER" && wanted != "LIVE") {
        throw core::ValueError("mode must be PAPER or LIVE, not '" + std::string(mode) + "'");
    }
    // Without an account id, the given bot_id is kept as it is.
    AccountContext ctx{.account_id = std::nullopt, .mode = wanted, .bot_id = bot_id, .is_paper = wanted == "PAPER"};
    const std::optional<std::string> id = core::text::non_blank(account_id);
    if (!id) return ctx;
    // Shown and sent as it is from here on.
    core::text::check_name(core::text::kAccountId, *id);
    ctx.account_id = id;
    // Known ids override the requested mode; for example, mode LIVE with "paper-main" gives PAPER.
    if (*id == "paper-main") {
        ctx.mode = "PAPER";
    } else if (*id == "live-brokerage") {
        ctx.mode = "LIVE";
    } else if (id->starts_with("paper-bot:")) {
        // 10 is the length of "paper-bot:", so for "paper-bot:b7" the named bot is "b7".
        const std::string named = id->substr(10);
        if (named.empty()) throw core::ValueError("account_id 'paper-bot:' names no bot");
        // An absent or empty bot_id gives way to the named bot; only a differing non-empty one is
        // refused.
        if (bot_id && !bot_id->empty() && *bot_id != named) {
            throw core::ValueError("account_id names bot '" + named + "' but bot_id is '" + *bot_id + "'");
        }
        ctx.mode = "PAPER";
        ctx.bot_id = named;
    } else if (id->starts_with("KESTRIX-")) {
        // 8 is the length of the prefix, so this refuses the prefix alone; ids of this form keep
        // the requested mode.
        if (id->size() == 8) throw core::ValueError("account_id 'KESTRIX-' names no account");
    } else {
        throw core::ValueError("Unknown account_id '" + *id +
                               "': expected KESTRIX-<id>, paper-main, paper-bot:<id> or live-brokerage");
    }
    // is_paper is recomputed because the branches above may have changed the mode.
    ctx.is_paper = ctx.mode == "PAPER";
    return ctx;
}

BotAuthSession::BotAuthSession(std::string user_id, std::optional<std::string> bot_id, std::string bot_api_key,
                               std::string backend_url, double timeout)
    : user_id_(std::move(user_id)),
      bot_id_(std::move(bot_id)),
      api_key_(std::move(bot_api_key)),
      backend_url_(std::move(backend_url)),
      timeout_(timeout) {
    // Normalized before the check, so later joins such as backend_url_ + "/auth/bot/login" have
    // one slash.
    backend_url_ = core::text::without_trailing_slashes(backend_url_);
    config::require_safe_backend_url(backend_url_);
    // Written as !(timeout_ > 0) so that NaN fails as well as zero and negative values.
    if (!(timeout_ > 0)) throw core::ValueError("timeout must be above 0 seconds");
}

BotAuthSession::~BotAuthSession() = default;

bool BotAuthSession::logged_in() const { return jwt_.has_value(); }

void BotAuthSession::login() {
    // The client is built once and reused across logins; its timeout turns seconds into whole
    // milliseconds, so 30.0 becomes 30000 ms.
    if (!client_) {
        // The key goes in the log-in's body, and every later request stands
        // for it: whatever the backend says to any of them (an answer, a
        // Location) is shown with the key masked.
        client_ = std::make_unique<net::HttpClient>(net::HttpClientOptions{
            .timeout = std::chrono::milliseconds(static_cast<long long>(timeout_ * 1000.0)), .secrets = {api_key_}});
    }
    core::Json body = core::Json::object();
    body["user_id"] = user_id_;
    body["bot_id"] = bot_id_ ? core::Json(*bot_id_) : core::Json(nullptr);
    body["api_key"] = api_key_;
    // The old token is dropped before the request, so a failed login leaves the session logged out
    // instead of holding a stale token.
    jwt_.reset();
    const net::HttpResponse response = client_->post_json(backend_url_ + "/auth/bot/login", body);
    if (response.status == 401 || response.status == 403) {
        throw TokenError("Bot login was refused by the backend (HTTP " + std::to_string(response.status) + ")");
    }
    response.raise_for_status();
    const core::Json answer = response.json();
    // An empty token string is refused like a missing one.
    if (!answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string() ||
        answer["access_token"].get<std::string>().empty()) {
        throw core::ValueError("Bot login answer holds no access_token");
    }
    jwt_ = answer["access_token"].get<std::string>();
}

net::HttpResponse BotAuthSession::handle_401_and_retry(std::string_view method, std::string_view url,
                                                       const std::optional<core::Json>& json,
                                                       const net::Headers& headers) {
    // login() also creates client_, so the send lambda below can rely on it.
    if (!jwt_) login();
    std::optional<std::string> body;
    // The body is serialized once, with non-finite numbers an error, so a retry resends the same
    // text and a bad body fails before the request is sent.
    if (json) body = core::to_json_text(*json, {.non_finite = core::NonFinite::Error});
    // Headers are rebuilt on each send, so the retry carries the token from the second login.
    auto send = [&]() {
        net::Headers all = headers;
        all.emplace_back("Authorization", "Bearer " + *jwt_);
        if (body) all.emplace_back("Content-Type", "application/json");
        return client_->request(method, url, all, body);
    };
    net::HttpResponse response = send();
    // There is only one retry: a second 401 is returned to the caller as it is, and other statuses
    // are not retried.
    if (response.status == 401) {
        login();
        response = send();
    }
    return response;
}

void BotAuthSession::close() {
    jwt_.reset();
    client_.reset();
}

}  // namespace velmora::auth
