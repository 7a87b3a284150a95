#pragma once
// Authentication against the trading backend: the token check that runs
// before anything is asked of the backend on a user's behalf.
//
// Tokens are secrets: they travel only in the Authorization header and never
// appear in a log line, a message or an exception text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/core/errors.hpp"
#include "velmora/core/json.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::auth {

/// The token is missing, or the backend refused it. A core::ValueError, so
/// guards that catch value errors catch it too.
class TokenError : public core::ValueError {
public:
    using core::ValueError::ValueError;
};

/// Checks an API token with the backend and returns the token to send from
/// now on (the given one, surrounding blanks removed).
///
/// The token is `api_token` when it is given and not blank, else the
/// environment variable VELMORA_TOKEN; when neither holds one, TokenError
/// "An API token is required: pass api_token or set VELMORA_TOKEN." The
/// backend is `backend_url` when given and not blank (blanks around it and
/// trailing "/" removed), else settings().backend_url; it must pass
/// config::require_safe_backend_url (core::ValueError otherwise).
///
/// The check is GET <backend>/auth/verify with "Authorization: Bearer
/// <token>" (see docs/backend-protocol.md). 401 or 403, or a 2xx answer whose
/// JSON says "valid": false, is TokenError "API token was refused by the
/// backend (HTTP <status>)". Any other status of 400 or more is the client's
/// net::HttpStatusError; no answer at all is net::HttpTimeoutError or
/// net::HttpTransportError.
std::string require_token(const std::optional<std::string>& api_token,
                          const std::optional<std::string>& backend_url = std::nullopt);

/// The backend a client talks to when it is given no URL at all.
inline constexpr std::string_view DEFAULT_BACKEND_URL = "http://127.0.0.1:8000";

/// Which account a bot acts for, and whether that account trades on paper.
struct AccountContext {
    std::optional<std::string> account_id;
    std::string mode = "PAPER";  ///< "PAPER" or "LIVE"
    std::optional<std::string> bot_id;
    bool is_paper = true;
};

/// Resolves the account a client acts for.
///
/// `account_id` (blanks around it ignored; empty counts as none) takes one of
/// four forms:
///   "paper-main"         the user's main paper account            PAPER
///   "paper-bot:<id>"     the paper account of bot <id>             PAPER, bot_id <id>
///   "live-brokerage"     the user's brokerage account              LIVE
///   "KESTRIX-<id>"       an account of the trading API             `mode`
/// Without an account id the context is `mode` with no account id. `mode`
/// is "PAPER" or "LIVE" in any case (blanks ignored); anything else is a
/// core::ValueError, and so is an unknown account form, an empty id after
/// "paper-bot:" or "KESTRIX-", or a "paper-bot:<id>" whose id differs from a
/// given `bot_id`. An account id that is no name (core::text::name_fault:
/// control or format characters, more than 128 characters) is refused first,
/// with the fault's text.
AccountContext resolve_account_context(const std::optional<std::string>& account_id = std::nullopt,
                                       const std::optional<std::string>& bot_id = std::nullopt,
                                       std::string_view mode = "PAPER");

/// A logged-in bot session: a bot's API key exchanged for a short-lived
/// bearer token (JWT) that authenticates every request of the session.
///
/// login() is POST <backend>/auth/bot/login with {"user_id", "bot_id",
/// "api_key"}; the answer's "access_token" is kept in memory only (never
/// logged, never in a message). handle_401_and_retry() sends one request with
/// "Authorization: Bearer <jwt>"; when the backend answers 401 it logs in
/// again once and repeats the request once. Every request of the session
/// stands for the key: an answer or an error of any of them shows it masked
/// (net::HttpClientOptions::secrets). The backend URL must pass
/// config::require_safe_backend_url, so a key never travels over plain http
/// to a host other than loopback unless the user allowed it.
class BotAuthSession {
public:
    BotAuthSession(std::string user_id, std::optional<std::string> bot_id, std::string bot_api_key,
                   std::string backend_url, double timeout = 30.0);
    ~BotAuthSession();
    BotAuthSession(const BotAuthSession&) = delete;
    BotAuthSession& operator=(const BotAuthSession&) = delete;

    /// Logs in (again). TokenError when the backend refuses the key (401 or
    /// 403); the client's HttpError kinds for other failures; a 2xx answer
    /// without an "access_token" text is a core::ValueError.
    void login();

    /// Sends `method` `url` (with `json` as the body when given), logging in
    /// first when the session has no token yet, and once more after a 401.
    /// Returns the response whatever its status; transport failures are the
    /// client's HttpTimeoutError / HttpTransportError.
    net::HttpResponse handle_401_and_retry(std::string_view method, std::string_view url,
                                           const std::optional<core::Json>& json = std::nullopt,
                                           const net::Headers& headers = {});

    /// Forgets the token and releases the connection pool; a later request
    /// logs in again.
    void close();

    bool logged_in() const;
    const std::string& backend_url() const { return backend_url_; }
    const std::optional<std::string>& bot_id() const { return bot_id_; }
    const std::string& user_id() const { return user_id_; }

private:
    std::string user_id_;
    std::optional<std::string> bot_id_;
    std::string api_key_;
    std::string backend_url_;
    double timeout_;
    std::unique_ptr<net::HttpClient> client_;
    std::optional<std::string> jwt_;
};

}  // namespace velmora::auth
