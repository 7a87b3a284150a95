/*
 * Implements the sandbox trading backend as route handlers on a SandboxServer, all reading and
 * writing one shared State under its mutex. The constructor installs every HTTP route and the
 * account-update WebSocket check. Each handler captures a shared_ptr to State, so handlers running
 * on the server's loop thread and the test-facing methods see the same orders, posts, executions
 * and sessions. Test methods either script behaviour (failures, revoked tokens, expired or refused
 * sessions) or copy out what arrived. Account-update pushes go through SandboxServer::push, which
 * delivers them on the loop thread.
 */
#include "tests/support/sandbox_backend.hpp"

#include <algorithm>
#include <utility>

#include "tests/support/sandbox_server.hpp"
#include "velmora/core/datetime.hpp"

namespace velmora::testing {

// Everything the handlers and the test methods share; every access in this file, handlers
// included, holds `mutex` while it reads or writes these members.
struct SandboxBackend::State {
    SandboxBackendOptions options;
    // Mutable so const readers such as posts() and logins() can lock it.
    mutable std::mutex mutex;
    // Session tokens issued by /auth/bot/login; they are only ever cleared all at once, by
    // expire_sessions.
    std::set<std::string> jwts;
    // When set, authorised() rejects bearer values that match only a session token; static tokens
    // still pass.
    bool sessions_refused = false;
    // Counts successful log-ins and also numbers the session tokens, so each issued token is
    // distinct: the third log-in yields "sandbox-jwt-3".
    std::size_t logins = 0;
    // Keyed by telemetry path; std::less<> lets posts() look up a string_view without building a
    // string.
    std::map<std::string, std::vector<core::Json>, std::less<>> posts;
    // The latest request per path, for last_header; only the telemetry posts and GET /orders
    // record here.
    std::map<std::string, SandboxRequest, std::less<>> last_requests;
    std::vector<core::Json> orders;
    std::vector<core::Json> executions;
    // Bots given explicit state by set_bot_state; any other bot gets a default built by
    // bot_state().
    std::map<std::string, core::Json> bot_states;
    // Query parameters of each connection the account-update check accepted, in acceptance order.
    std::vector<std::map<std::string, std::string>> account_connections;
    std::size_t executions_countdown = 0;  // 0: no scripted failure
    // Status of the scripted /executions failure; it stays set after the failure has fired.
    unsigned executions_failure = 503;

    // Who may call: a known token in X-Velmora-Token or as a bearer token, a
    // known key id with a secret, or a live bot-session JWT.
    bool authorised(const SandboxRequest& r) const {
        // X-Velmora-Token wins when present: a non-empty unknown value is refused even if a valid
        // bearer token also comes. An empty header counts as absent, since header() returns "" for
        // both.
        const std::string token = r.header("X-Velmora-Token");
        if (!token.empty()) return options.tokens.count(token) > 0;
        const std::string auth = r.header("Authorization");
        // rfind(..., 0) tests for the "Bearer " prefix; substr(7) drops those seven characters.
        if (auth.rfind("Bearer ", 0) == 0) {
            const std::string value = auth.substr(7);
            // A static token passes even while sessions are refused; only session tokens depend on
            // that switch.
            return options.tokens.count(value) > 0 || (!sessions_refused && jwts.count(value) > 0);
        }
        // For the key id and secret only presence is checked: any two non-empty values are
        // accepted.
        return !r.header("KESTRIX-API-KEY-ID").empty() && !r.header("KESTRIX-API-SECRET-KEY").empty();
    }

    // Returns a copy the caller may edit; an unseen bot gets cash and equity both at initial_cash
    // and no positions, and nothing is stored for it.
    core::Json bot_state(const std::string& bot_id) const {
        if (const auto it = bot_states.find(bot_id); it != bot_states.end()) return it->second;
        core::Json state = core::Json::object();
        state["cash"] = options.initial_cash;
        state["equity"] = options.initial_cash;
        state["positions"] = core::Json::array();
        return state;
    }
};

namespace {

// Serialises `body` as the answer text; status defaults to 200.
SandboxAnswer json_answer(const core::Json& body, unsigned status = 200) {
    return SandboxAnswer{.status = status, .body = core::to_json_text(body)};
}

// Builds the 401 answer every authentication failure in this file returns.
SandboxAnswer refused(std::string_view detail) {
    core::Json body = core::Json::object();
    body["detail"] = detail;
    return json_answer(body, 401);
}

// An empty or malformed body yields a null Json instead of throwing, so callers only test
// is_object() and answer for themselves.
core::Json parse_body(const SandboxRequest& r) {
    try {
        return core::parse_json(r.body);
    } catch (const std::exception&) {
        return core::Json();
    }
}

// A missing parameter gives `fallback`; one present but empty gives "", not the fallback.
std::string query_or(const SandboxRequest& r, const std::string& name, std::string fallback = {}) {
    const auto it = r.query.find(name);
    return it == r.query.end() ? fallback : it->second;
}

}  // namespace

// The routes capture `s`, a shared_ptr to State, so the state lives as long as any handler holding
// it; server_ is kept only for the account-update pushes.
SandboxBackend::SandboxBackend(SandboxServer& server, SandboxBackendOptions options)
    : state_(std::make_shared<State>()), server_(&server) {
    state_->options = std::move(options);
    auto s = state_;

    // Accepts only static tokens sent as a bearer value; session tokens and the X-Velmora-Token
    // header do not pass here.
    server.route("GET", "/auth/verify", [s](const SandboxRequest& r) {
        std::scoped_lock lock(s->mutex);
        const std::string auth = r.header("Authorization");
        if (auth.rfind("Bearer ", 0) != 0 || s->options.tokens.count(auth.substr(7)) == 0) {
            return refused("invalid token");
        }
        return json_answer(core::Json{{"valid", true}});
    });

    // The body is parsed before locking because parsing touches no shared state. A bot key is any
    // entry of the same token set, so a revoked token also fails log-in.
    server.route("POST", "/auth/bot/login", [s](const SandboxRequest& r) {
        const core::Json body = parse_body(r);
        std::scoped_lock lock(s->mutex);
        if (!body.is_object() || !body.contains("api_key") || !body["api_key"].is_string() ||
            s->options.tokens.count(body["api_key"].get<std::string>()) == 0) {
            return refused("invalid bot key");
        }
        ++s->logins;
        // The token text comes from the log-in count, e.g. "sandbox-jwt-1" for the first.
        const std::string jwt = "sandbox-jwt-" + std::to_string(s->logins);
        s->jwts.insert(jwt);
        return json_answer(core::Json{{"access_token", jwt}, {"token_type", "bearer"}, {"expires_in", 3600}});
    });

    // Four identical handlers, each recording bodies and the last request under its own path.
    for (const char* path : {"/portfolio_update", "/performance_update", "/trade_log", "/log_event"}) {
        // The path is copied into a std::string so it can serve as the map key.
        server.route("POST", path, [s, path = std::string(path)](const SandboxRequest& r) {
            const core::Json body = parse_body(r);
            std::scoped_lock lock(s->mutex);
            // Authorisation is checked before the body's shape, so an unauthorised malformed post
            // gets 401, not 422.
            if (!s->authorised(r)) return refused("invalid token");
            if (!body.is_object()) return json_answer(core::Json{{"detail", "body must be a JSON object"}}, 422);
            s->posts[path].push_back(body);
            s->last_requests[path] = r;
            return json_answer(core::Json{{"ok", true}});
        });
    }

    server.route("POST", "/orders", [s](const SandboxRequest& r) {
        const core::Json body = parse_body(r);
        std::scoped_lock lock(s->mutex);
        if (!s->authorised(r)) return refused("invalid token");
        if (!body.is_object()) return json_answer(core::Json{{"detail", "body must be a JSON object"}}, 422);
        // The stored order is the posted body plus id, status and creation time; body fields with
        // those names are overwritten.
        core::Json order = body;
        // Orders are never removed, so size()+1 gives distinct ids: "ord-1", "ord-2", and so on.
        order["id"] = "ord-" + std::to_string(s->orders.size() + 1);
        order["status"] = "QUEUED";
        order["created_at"] = core::clock().now().iso();
        s->orders.push_back(order);
        return json_answer(order);
    });

    server.route("GET", "/orders", [s](const SandboxRequest& r) {
        std::scoped_lock lock(s->mutex);
        if (!s->authorised(r)) return refused("invalid token");
        s->last_requests["/orders"] = r;
        const std::string status = query_or(r, "status");
        const std::string bot = query_or(r, "bot_id");
        // A non-numeric limit makes stoul throw, which SandboxServer's answer_http turns into a
        // 500 answer.
        const std::size_t limit = std::stoul(query_or(r, "limit", "1000"));
        core::Json list = core::Json::array();
        for (const auto& order : s->orders) {
            // The limit counts orders that passed the filters; limit 0 gives an empty list.
            if (list.size() >= limit) break;
            if (!status.empty() && order.value("status", "") != status) continue;
            if (!bot.empty() && order.value("bot_id", "") != bot) continue;
            list.push_back(order);
        }
        return json_answer(core::Json{{"orders", list}});
    });

    server.route("GET", "/executions", [s](const SandboxRequest& r) {
        std::scoped_lock lock(s->mutex);
        if (!s->authorised(r)) return refused("invalid token");
        // The countdown runs only for authorised requests. With nth = 2 the next request drops it
        // to 1 and is served, the one after reaches 0 and gets the scripted status; 0 means off.
        if (s->executions_countdown > 0 && --s->executions_countdown == 0)
            return json_answer(core::Json{{"detail", "scripted failure"}}, s->executions_failure);
        const std::string bot = query_or(r, "bot_id");
        // try_parse_iso yields nothing for a missing or unparseable "since", which turns the time
        // filter off.
        const auto since = core::DateTime::try_parse_iso(query_or(r, "since"));
        const std::size_t limit = std::stoul(query_or(r, "limit", "100"));
        core::Json list = core::Json::array();
        for (const auto& e : s->executions) {
            if (list.size() >= limit) break;
            if (!bot.empty() && e.value("bot_id", "") != bot) continue;
            const auto at = core::DateTime::try_parse_iso(e.value("executed_at", ""));
            // Keeps only executions strictly after `since`; an entry whose own time does not parse
            // is kept.
            if (since && at && !(*since < *at)) continue;
            list.push_back(e);
        }
        // Unlike /orders, the answer is a bare JSON array.
        return json_answer(list);
    });

    server.route("GET", "/portfolio/valuation", [s](const SandboxRequest& r) {
        std::scoped_lock lock(s->mutex);
        if (!s->authorised(r)) return refused("invalid token");
        const std::string bot = query_or(r, "bot_id");
        // An unknown bot, or no bot_id at all, gets the default initial-cash state.
        core::Json state = s->bot_state(bot);
        core::Json out = core::Json::object();
        out["bot_id"] = bot;
        out["mode"] = query_or(r, "mode", "PAPER");
        out["timestamp"] = core::clock().now().iso();
        out["equity"] = state.value("equity", 0.0);
        out["cash"] = state.value("cash", 0.0);
        // Derived value: equity 1,050,000 and cash 1,000,000 give positions_value 50,000.
        out["positions_value"] = state.value("equity", 0.0) - state.value("cash", 0.0);
        out["positions"] = state.value("positions", core::Json::array());
        return json_answer(out);
    });

    // The account's cash announcements: the token comes as the "token" query
    // parameter (a WebSocket upgrade carries no other credential here).
    server.websocket_route(kAccountUpdates, [s](const SandboxRequest& r) -> unsigned {
        // Returns 0 to accept the upgrade, otherwise the HTTP status the server refuses with.
        std::scoped_lock lock(s->mutex);
        const auto token = r.query.find("token");
        if (token == r.query.end() || s->options.tokens.count(token->second) == 0) return 401;
        // Recorded when the check passes, which is before the WebSocket handshake runs.
        s->account_connections.push_back(r.query);
        return 0;
    });

    // Matches /bots/<id>/state; the server splits what follows "/bots/" into rest, e.g. ["bot-1",
    // "state"].
    server.route("GET", "/bots/*", [s](const SandboxRequest& r) {
        std::scoped_lock lock(s->mutex);
        if (!s->authorised(r)) return refused("invalid token");
        if (r.rest.size() != 2 || r.rest[1] != "state") return json_answer(core::Json{{"detail", "not found"}}, 404);
        return json_answer(s->bot_state(r.rest[0]));
    });
}

SandboxBackend::~SandboxBackend() = default;

// Returns a copy, so the caller can keep it while handlers go on appending.
std::vector<core::Json> SandboxBackend::posts(std::string_view path) const {
    std::scoped_lock lock(state_->mutex);
    const auto it = state_->posts.find(path);
    return it == state_->posts.end() ? std::vector<core::Json>{} : it->second;
}

std::string SandboxBackend::last_header(std::string_view path, std::string_view name) const {
    std::scoped_lock lock(state_->mutex);
    const auto it = state_->last_requests.find(path);
    return it == state_->last_requests.end() ? "" : it->second.header(name);
}

std::vector<core::Json> SandboxBackend::orders() const {
    std::scoped_lock lock(state_->mutex);
    return state_->orders;
}

void SandboxBackend::add_execution(const std::string& bot_id, core::Json execution) {
    std::scoped_lock lock(state_->mutex);
    // Fields already present are kept and only missing ones filled: the third execution added gets
    // "exec-3" unless it brings an id.
    if (!execution.contains("id")) execution["id"] = "exec-" + std::to_string(state_->executions.size() + 1);
    if (!execution.contains("bot_id")) execution["bot_id"] = bot_id;
    if (!execution.contains("executed_at")) execution["executed_at"] = core::clock().now().iso();
    state_->executions.push_back(std::move(execution));
}

// Replaces any pending countdown; nth = 0 cancels it.
void SandboxBackend::fail_executions_request(std::size_t nth, unsigned status) {
    std::scoped_lock lock(state_->mutex);
    state_->executions_countdown = nth;
    state_->executions_failure = status;
}

void SandboxBackend::set_bot_state(const std::string& bot_id, core::Json state) {
    std::scoped_lock lock(state_->mutex);
    state_->bot_states[bot_id] = std::move(state);
}

void SandboxBackend::expire_sessions() {
    std::scoped_lock lock(state_->mutex);
    state_->jwts.clear();
}

void SandboxBackend::revoke_token(const std::string& token) {
    std::scoped_lock lock(state_->mutex);
    state_->options.tokens.erase(token);
}

void SandboxBackend::refuse_sessions(bool refuse) {
    std::scoped_lock lock(state_->mutex);
    state_->sessions_refused = refuse;
}

std::size_t SandboxBackend::logins() const {
    std::scoped_lock lock(state_->mutex);
    return state_->logins;
}

// Needs no lock: the message is built locally and SandboxServer::push delivers it later on the
// loop thread.
void SandboxBackend::push_account_update(const std::string& account_id, double new_cash) {
    core::Json msg = core::Json::object();
    msg["event"] = "ACCOUNT_UPDATE";
    msg["account_id"] = account_id;
    msg["new_cash"] = new_cash;
    server_->push(kAccountUpdates, core::to_json_text(msg));
}

void SandboxBackend::push_account_text(std::string text) { server_->push(kAccountUpdates, std::move(text)); }

// Copy taken under the lock.
std::vector<std::map<std::string, std::string>> SandboxBackend::account_connections() const {
    std::scoped_lock lock(state_->mutex);
    return state_->account_connections;
}

}  // namespace velmora::testing
