#pragma once
// The trading backend's own endpoints on a SandboxServer: log-in and token
// check, the four telemetry posts, orders, executions, valuation and bot
// state, and the account-update stream "/ws/account_updates/me", as
// docs/backend-protocol.md writes them down.
//
//   SandboxServer server;
//   SandboxBackend backend(server);              // accepts "sandbox-token"
//   TelemetryClient client({.bot_id = "bot-1", .api_token = "sandbox-token",
//                           .backend_url = server.http_url()});
//   client.log_event("hello");
//   backend.posts("/log_event");                 // the bodies received
//
// Requests with an unknown token or session get 401 {"detail": ...}. Every
// member may be called from any thread while the server runs.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::testing {

class SandboxServer;

struct SandboxBackendOptions {
    /// Tokens (and bot keys) the backend accepts.
    std::set<std::string> tokens = {"sandbox-token"};
    /// Cash of a bot the backend has not seen before.
    double initial_cash = 1'000'000.0;
};

class SandboxBackend {
public:
    /// Adds the routes to `server`, which must outlive this object.
    explicit SandboxBackend(SandboxServer& server, SandboxBackendOptions options = {});
    ~SandboxBackend();
    SandboxBackend(const SandboxBackend&) = delete;
    SandboxBackend& operator=(const SandboxBackend&) = delete;

    /// Bodies posted to one telemetry path, in arrival order.
    std::vector<core::Json> posts(std::string_view path) const;
    /// Headers of the last request to that path ("" when none came).
    std::string last_header(std::string_view path, std::string_view name) const;
    /// Orders created so far.
    std::vector<core::Json> orders() const;
    /// Adds an execution the bot will read ({"symbol", "side", "quantity",
    /// "price"}; "id", "bot_id" and "executed_at" are filled when absent).
    void add_execution(const std::string& bot_id, core::Json execution);
    /// Answers the `nth` "/executions" request from now on (1 = the next)
    /// with `status` instead of the executions, once.
    void fail_executions_request(std::size_t nth, unsigned status = 503);
    /// Replaces a bot's state ({"cash", "equity", "positions"}).
    void set_bot_state(const std::string& bot_id, core::Json state);
    /// Forgets every bot-session token: the next request of a session gets
    /// 401 and must log in again.
    void expire_sessions();
    /// Stops accepting `token` (as a token, a bot key at log-in, or on the
    /// account-update stream); sessions it opened before stay until expired.
    void revoke_token(const std::string& token);
    /// While on, every request with a bot-session token gets 401, even right
    /// after a log-in (a backend that cannot check sessions).
    void refuse_sessions(bool refuse);
    /// How many bot log-ins succeeded.
    std::size_t logins() const;

    // ---- Account updates ----------------------------------------------------------

    /// The account-update path.
    static constexpr const char* kAccountUpdates = "/ws/account_updates/me";
    /// Sends {"event": "ACCOUNT_UPDATE", "account_id", "new_cash"} to every
    /// open account-update connection.
    void push_account_update(const std::string& account_id, double new_cash);
    /// Sends any text as one frame to every open account-update connection.
    void push_account_text(std::string text);
    /// Query parameters of every accepted account-update connection, in order.
    std::vector<std::map<std::string, std::string>> account_connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    SandboxServer* server_;
};

}  // namespace velmora::testing
