// velmora_sandbox: a stand-in trading backend on this machine, so that a
// paper run can be tried with no backend account. It serves the market
// stream (random-walk prices), the token check, the bot log-in, the
// telemetry posts, orders, executions and bot state on the loopback
// address, and accepts the token "sandbox-token".
//
//   velmora_sandbox [--port 8000] [--tick-ms 1000] [--token TOKEN]
//
// Port 8000 is the backend address Velmora uses when VELMORA_BACKEND_URL is
// not set, so a paper run finds the sandbox without further settings. Stop
// it with Ctrl-C.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"

namespace {

int usage(int code) {
    std::cout << "usage: velmora_sandbox [--port N] [--tick-ms N] [--token TOKEN]\n"
                 "  --port     port on 127.0.0.1 (default 8000; 0 picks a free one)\n"
                 "  --tick-ms  milliseconds between two rounds of market data (default 1000)\n"
                 "  --token    token (and bot key) the backend accepts (default sandbox-token)\n";
    return code;
}

bool parse_number(const char* text, long max, long& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > max) return false;
    out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 8000;
    long tick_ms = 1000;
    std::string token = "sandbox-token";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(0);
        if (i + 1 >= argc) return usage(2);
        const char* value = argv[++i];
        if (arg == "--port") {
            if (!parse_number(value, 65535, port)) return usage(2);
        } else if (arg == "--tick-ms") {
            if (!parse_number(value, 3'600'000, tick_ms) || tick_ms == 0) return usage(2);
        } else if (arg == "--token") {
            token = value;
            if (token.empty()) return usage(2);
        } else {
            return usage(2);
        }
    }

    // Block the stop signals before any thread starts, so they all arrive
    // here, in sigwait, and the server shuts down in order.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        velmora::testing::SandboxServer server({.port = static_cast<unsigned short>(port),
                                                .tick_interval = std::chrono::milliseconds(tick_ms)});
        velmora::testing::SandboxBackend backend(server, {.tokens = {token}});
        std::cout << "Sandbox backend at " << server.http_url() << " (market stream " << server.ws_url() << ")\n"
                  << "Accepted token: " << (token == "sandbox-token" ? token : std::string("the one given")) << "\n"
                  << "Ctrl-C stops it." << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
        std::cout << "Stopping the sandbox backend." << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "velmora_sandbox: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
