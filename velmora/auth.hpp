#pragma once
// Authentication against the trading backend: the token check that runs
// before anything is asked of the backend on a user's behalf.
//
// Tokens are secrets: they travel only in the Authorization header and never
// appear in a log line, a message or an exception text.

#include <optional>
#include <string>

#include "velmora/core/errors.hpp"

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

}  // namespace velmora::auth
