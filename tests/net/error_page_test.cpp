// A backend behind a failing proxy answers every request with an error page
// that tries to forge a log line and colour the terminal. Whatever path the
// page takes (the token check, the backend posts, the REST fallbacks), the
// console shows it on the line of the message that quotes it, escaped, and
// the error keeps the page as it came for callers that want it.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "velmora/auth.hpp"
#include "velmora/client.hpp"
#include "velmora/core/env.hpp"
#include "velmora/data/bar_source.hpp"
#include "velmora/data/tickwire.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/telemetry.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::core::env::ScopedEnv;
using velmora::net::HttpError;
using velmora::testing::SandboxAnswer;
using velmora::testing::SandboxBackend;
using velmora::testing::SandboxServer;
namespace execution = velmora::trader_core::execution;

constexpr const char* kForgedTime = "2099-01-01 00:00:00.000";
const std::string kPage = "oops\n2099-01-01 00:00:00.000 critical velmora.auth: forged line\x1b[31m";
const std::string kPageEscaped = "oops\\n2099-01-01 00:00:00.000 critical velmora.auth: forged line\\x1b[31m";

/// The lines of `text` that begin with the forged time stamp.
std::vector<std::string> forged_lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(kForgedTime)) found.push_back(line);
    return found;
}

TEST(ErrorPage, NeverForgesAConsoleLineAndStaysWholeInTheError) {
    for (const unsigned status : {500u, 502u}) {
        SCOPED_TRACE(status);
        SandboxServer server({.tick_interval = 0ms});
        SandboxBackend backend(server);
        const std::string url = server.http_url();
        ScopedEnv tallyport("TALLYPORT_BASE_URL", url);

        // The clients are made while the backend still answers (the token
        // check passes); then the proxy fails.
        auto telemetry = std::make_shared<velmora::telemetry::TelemetryClient>(
            velmora::telemetry::TelemetryClientOptions{.bot_id = "bot-1", .api_token = "sandbox-token",
                                                       .backend_url = url});
        velmora::client::Velmora client({.bot_id = "bot-1", .api_token = "sandbox-token", .backend_url = url});
        execution::CompositeTelemetry relay({std::make_shared<execution::BackendRelayTelemetry>(telemetry)});
        velmora::data::BackendBarSource history({.base_url = url, .token = "sandbox-token"});
        velmora::data::PSXTickwire ticks({.ws_url = server.ws_url(), .auto_reconnect = false});
        server.answer_every_request(SandboxAnswer{status, kPage, "text/plain"});

        // Each failing call's error is printed as any user program prints it.
        std::vector<std::string> bodies;
        const std::vector<std::pair<const char*, std::function<void()>>> calls = {
            {"token check", [&] { velmora::auth::require_token("sandbox-token", url); }},
            {"log event", [&] { telemetry->log_event("hello"); }},
            {"order", [&] { client.create_order("OGDC", "BUY", 10); }},
            {"backend history", [&] { history.bars("OGDC", {}); }},
        };
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        for (const auto& [name, call] : calls) {
            try {
                call();
                std::cerr << name << ": no error\n";
            } catch (const HttpError& e) {
                std::cerr << name << " failed: " << e.what() << std::endl;
                bodies.push_back(e.body());
            }
        }
        // These log the failure themselves.
        relay.publish(execution::CycleReport{.bot_id = "bot-1"});
        const bool fallback_priced = ticks.get_tick("OGDC") != nullptr;
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_FALSE(fallback_priced);
        EXPECT_EQ(bodies, std::vector<std::string>(calls.size(), kPage)) << err;
        for (const std::string& text : {out, err}) {
            EXPECT_EQ(forged_lines(text), std::vector<std::string>{}) << text;
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        }
        // The page did reach the console, escaped on the line that quotes it.
        for (const auto& [name, call] : calls)
            EXPECT_NE(err.find(std::string(name) + " failed: HTTP " + std::to_string(status)), std::string::npos)
                << err;
        EXPECT_NE(err.find("token check failed: HTTP " + std::to_string(status) + " for GET " + url +
                           "/auth/verify: " + kPageEscaped),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("BackendRelayTelemetry failed to publish the cycle report: HTTP " +
                           std::to_string(status) + ": " + kPageEscaped),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("Fallback get_tick failed for OGDC: HTTP " + std::to_string(status)), std::string::npos)
            << err;
    }
}

}  // namespace
