#include "velmora/auth.hpp"

#include <chrono>
#include <string>

#include "velmora/config.hpp"
#include "velmora/core/text.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::auth {
namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view stripped = core::text::strip(*value);
    if (stripped.empty()) return std::nullopt;
    return std::string(stripped);
}

}  // namespace

std::string require_token(const std::optional<std::string>& api_token, const std::optional<std::string>& backend_url) {
    std::optional<std::string> token = non_blank(api_token);
    if (!token) token = non_blank(config::token());
    if (!token) throw TokenError("An API token is required: pass api_token or set VELMORA_TOKEN.");

    const std::string base =
        core::text::without_trailing_slashes(non_blank(backend_url).value_or(config::settings().backend_url));
    config::require_safe_backend_url(base);

    const net::HttpClient client(net::HttpClientOptions{.timeout = std::chrono::seconds(10)});
    const net::HttpResponse response =
        client.get(base + "/auth/verify", {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}});
    if (response.status == 401 || response.status == 403) {
        throw TokenError("API token was refused by the backend (HTTP " + std::to_string(response.status) + ")");
    }
    response.raise_for_status();
    // A 2xx answer may still say no; a body that is not JSON is taken as a
    // plain acceptance.
    try {
        const core::Json body = response.json();
        if (body.is_object() && body.contains("valid") && body["valid"].is_boolean() && !body["valid"].get<bool>()) {
            throw TokenError("API token was refused by the backend (HTTP " + std::to_string(response.status) + ")");
        }
    } catch (const TokenError&) {
        throw;
    } catch (const core::ValueError&) {
    }
    return *token;
}

}  // namespace velmora::auth
