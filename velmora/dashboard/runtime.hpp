#pragma once
// DashboardHandle: how a trading run, or the user's program, controls the
// local dashboard. It builds the dashboard server, starts it when it is not
// serving, opens the browser on it, forwards payloads and stops it, and
// remembers whether a trading run took charge of stopping it (owned).
//
//   auto handle = velmora::dashboard::start_dashboard(trader);   // serving, un-owned
//   ...                                                             // a paper run publishes
//   handle->close();
//
// The browser is opened with xdg-open started directly (posix_spawnp with an
// argument vector, never a shell); any failure there is ignored.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/json.hpp"
#include "velmora/dashboard/server.hpp"

namespace velmora::dashboard {

/// The dashboard's start-up options, with start_dashboard's defaults.
struct DashboardOptions {
    std::string host = "127.0.0.1";
    int port = 8787;
    bool auto_open = true;
    std::string log_level = "warning";
    /// The dashboard has no log-in: a host other than a loopback address is
    /// refused unless this is set (and is then logged as a warning).
    bool allow_remote = false;
};

struct DashboardHandleOptions {
    std::string bot_id;
    std::vector<std::string> symbols;
    std::string host;
    int port = 0;
    std::string log_level = "warning";
    /// Empty or no value: the server reads "logs".
    std::optional<std::filesystem::path> log_dir;
    /// See DashboardOptions::allow_remote.
    bool allow_remote = false;
};

class DashboardHandle {
public:
    /// Builds the server (not started). core::ValueError for a host that is
    /// not a loopback address unless options.allow_remote (allowed, it is
    /// logged as a warning on "velmora.dashboard.runtime"), and for a bot id
    /// that is not one folder name.
    explicit DashboardHandle(DashboardHandleOptions options);

    std::string url() const { return server_->url(); }
    bool owned_by_trader() const { return owned_by_trader_; }
    bool is_running() const { return server_->is_running(); }
    DashboardServer& server() { return *server_; }

    void mark_owned(bool owned) { owned_by_trader_ = owned; }
    /// Records the browser choice; starts the server (and opens the browser
    /// when asked) unless it already serves.
    void start(bool auto_open = true);
    /// Starts a stopped server, opening the browser only for an owned handle
    /// whose last start asked for it.
    void ensure_running();
    /// Hands the payload to the server, serving or not; safe from any thread.
    void publish(const core::Json& payload) { server_->publish(payload); }
    /// Stops the server, whatever its state and ownership.
    void close() { server_->stop(); }

    bool _auto_open() const { return auto_open_; }
    /// Replaces the browser opener (tests, programs without a desktop).
    void _set_browser_opener(std::function<void(const std::string& url)> opener) { opener_ = std::move(opener); }
    void _open_browser();

private:
    std::unique_ptr<DashboardServer> server_;
    bool owned_by_trader_ = false;
    bool auto_open_ = true;
    std::function<void(const std::string& url)> opener_;
};

/// Opens `url` in the desktop's default browser through xdg-open, without a
/// shell; returns false when it could not be started.
bool open_in_browser(const std::string& url);

/// What start_dashboard needs of a trader: its bot id and symbols, and the
/// slot that keeps its dashboard handle.
class DashboardOwner {
public:
    virtual ~DashboardOwner() = default;
    virtual std::string dashboard_bot_id() const = 0;
    virtual std::vector<std::string> dashboard_symbols() const = 0;
    /// Keeps `handle` as the owner's dashboard. What happens to a handle it
    /// replaces is the owner's choice: velmora::Trader closes it, so that its
    /// server and port are not left behind.
    virtual void set_dashboard_handle(std::shared_ptr<DashboardHandle> handle) = 0;
};

/// Builds a handle for the trader's bot ("logs" as its log folder), hands it
/// to the trader's set_dashboard_handle (a velmora::Trader closes the handle
/// it held before), starts it and returns it, un-owned. A handle that cannot
/// be built (a host or bot id refused) reaches the trader not at all.
std::shared_ptr<DashboardHandle> start_dashboard(DashboardOwner& trader, const DashboardOptions& options = {});

}  // namespace velmora::dashboard
