/*
 * Builds and drives the dashboard server for a trader's bot. The constructor refuses a
 * non-loopback host unless remote access is allowed, then creates the server, which is not yet
 * serving. start and ensure_running start the server, and may open a browser through a replaceable
 * opener or through xdg-open. start_dashboard builds a handle, passes it to the trader, then
 * starts it.
 */
#include "velmora/dashboard/runtime.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <exception>
#include <utility>

#include "velmora/config.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"

extern char** environ;

namespace velmora::dashboard {

DashboardHandle::DashboardHandle(DashboardHandleOptions options) {
    // Anyone who reaches the page sees the bot: it is for this machine
    // unless the user says otherwise.
    if (!config::is_loopback_host(options.host)) {
        if (!options.allow_remote) {
            throw core::ValueError("dashboard host '" + options.host +
                                   "' is not a loopback address; the dashboard has no log-in. Allow remote access "
                                   "explicitly to serve it to other machines.");
        }
        core::log::get("velmora.dashboard.runtime")
            ->warn("dashboard serves on {} without a log-in: anyone who can reach it sees the bot", options.host);
    }
    // An absent log_dir and an empty one both fall back to "logs", so an empty path never reaches
    // the server.
    std::filesystem::path log_dir = "logs";
    if (options.log_dir && !options.log_dir->empty()) log_dir = *options.log_dir;
    server_ = std::make_unique<DashboardServer>(DashboardServerOptions{.bot_id = std::move(options.bot_id),
                                                                       .symbols = std::move(options.symbols),
                                                                       .host = std::move(options.host),
                                                                       .port = options.port,
                                                                       .log_level = std::move(options.log_level),
                                                                       .log_dir = std::move(log_dir)});
}

void DashboardHandle::start(bool auto_open) {
    // The choice is stored even when the server already serves, so a later ensure_running reuses
    // the latest request.
    auto_open_ = auto_open;
    if (server_->is_running()) return;
    server_->start();
    if (auto_open) _open_browser();
}

void DashboardHandle::ensure_running() {
    if (server_->is_running()) return;
    // An un-owned handle restarts silently; only an owned handle can reopen the browser after a
    // restart.
    start(owned_by_trader_ ? auto_open_ : false);
}

void DashboardHandle::_open_browser() {
    // Any exception from url(), the custom opener or the spawn is swallowed, so start never fails
    // because of the browser.
    try {
        const std::string address = server_->url();
        if (opener_) {
            opener_(address);
        } else {
            open_in_browser(address);
        }
    } catch (...) {
        // The dashboard serves whether or not a browser could be shown.
    }
}

bool open_in_browser(const std::string& url) {
    std::string program = "xdg-open";
    std::string argument = url;
    // posix_spawnp takes non-const char pointers, so the strings are local mutable copies that
    // outlive the call.
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    // xdg-open hands the address to the browser and ends; reap it so it
    // leaves no zombie behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Success means xdg-open exited normally with status 0; a signal or a non-zero exit both give
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::shared_ptr<DashboardHandle> start_dashboard(DashboardOwner& trader, const DashboardOptions& options) {
    auto handle = std::make_shared<DashboardHandle>(DashboardHandleOptions{.bot_id = trader.dashboard_bot_id(),
                                                                           .symbols = trader.dashboard_symbols(),
                                                                           .host = options.host,
                                                                           .port = options.port,
                                                                           .log_level = options.log_level,
                                                                           .allow_remote = options.allow_remote});
    // The trader receives the handle before it starts, so if listening throws an OSError, the
    // trader still holds the unstarted handle.
    trader.set_dashboard_handle(handle);
    handle->start(options.auto_open);
    return handle;
}

}  // namespace velmora::dashboard
