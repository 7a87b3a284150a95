#pragma once
// DashboardServer: the local web dashboard of a paper run. One self-contained
// page (no file fetched from anywhere else) that shows, live, what the engine
// pushes through publish(): equity and cash with an equity chart, positions
// with their marks and profit, recent trades, the bot's status, and the
// bot's past sessions read back from its log folder.
//
//   DashboardServer server({.bot_id = "bot-1", .symbols = {"OGDC"}});
//   server.start();                   // serving in the background
//   server.publish(report);           // from any thread
//   server.stop();
//
// Routes: GET "/" the page, "/api/state" the current state, "/api/sessions"
// the past sessions, "/health"; WebSocket "/ws" pushes each update. The
// server binds the loopback address unless told otherwise, answers only
// requests whose Host names it (so a web page elsewhere cannot reach it
// through a rebound name) and accepts WebSocket connections only from its own
// page's origin. A request it cannot frame is answered and the connection
// closed: 400 (a Transfer-Encoding other than "chunked", bad syntax), 431 (a
// head beyond 8 kB), 413 (a body beyond 64 kB). A request whose answer cannot
// be built gets a 500 and a log line. Every answer carries
// "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY" and a
// Content-Security-Policy with "frame-ancestors 'none'".

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"

namespace velmora::dashboard {

struct DashboardServerOptions {
    std::string bot_id;
    std::vector<std::string> symbols;
    std::string host = "127.0.0.1";
    /// 0 picks a free port when the server starts.
    int port = 8787;
    /// spdlog level name of the logger "velmora.dashboard.server".
    std::string log_level = "warning";
    /// The bot's log folder root (the engine's log_dir): past sessions and
    /// the state of the latest run are read from <log_dir>/<bot_id>.
    std::filesystem::path log_dir = "logs";
};

class DashboardServer {
public:
    /// Reads the latest session's state from the log folder (a failure there
    /// is logged and the dashboard starts empty); does not start serving.
    /// core::ValueError "invalid bot id: '<id>'" for a bot id that is not one
    /// folder name (empty, "." or "..", or holding a path separator).
    explicit DashboardServer(DashboardServerOptions options);
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    /// Binds and starts serving on a background thread; returns once the
    /// server listens. Does nothing when already serving. core::OSError when
    /// the address cannot be bound.
    void start();
    /// Stops serving and closes every connection; safe to call at any time,
    /// also when never started.
    void stop();
    bool is_running() const;
    /// "http://<host>:<port>/" (the bound port once started).
    std::string url() const;
    int port() const;

    /// Merges a payload into the shown state and pushes it to every open
    /// page. Safe from any thread, serving or not.
    void publish(const core::Json& payload);
    /// The state the page shows.
    core::Json state() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

/// The dashboard page.
const std::string& dashboard_page();

}  // namespace velmora::dashboard
