// velmora_sandbox: the trading backend's protocol on this machine, for trying
// the live parts of Velmora without a backend. Serves the market WebSocket
// (random-walk prices), the REST quote and kline reads, and the backend's own
// endpoints a paper run uses (token check, bot log-in, telemetry posts,
// orders, executions, bot state) until Ctrl-C. The backend accepts one token
// (and bot key), "sandbox-token" unless --token names another.
//
//   velmora_sandbox [--port 8765] [--host 127.0.0.1] [--tick-ms 1000]
//                   [--seed N] [--symbols OGDC,HBL,...] [--tls] [--token T]
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "velmora/core/text.hpp"

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "velmora_sandbox: " << problem << "\n"
              << "usage: velmora_sandbox [--port N] [--host ADDRESS] [--tick-ms N] [--seed N]"
                 " [--symbols A,B,...] [--tls] [--token T]\n";
    std::exit(2);
}

unsigned long number(std::string_view flag, const char* text, unsigned long max) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used);
        if (used != std::string_view(text).size() || value > max) throw std::out_of_range("range");
        return value;
    } catch (const std::exception&) {
        usage(std::string(flag) + " expects a whole number up to " + std::to_string(max) + ", got '" + text + "'");
    }
}

}  // namespace

int main(int argc, char** argv) {
    velmora::testing::SandboxOptions options;
    options.port = 8765;
    std::string token = "sandbox-token";
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(std::string(flag) + " needs a value");
            return argv[++i];
        };
        if (flag == "--port") {
            options.port = static_cast<unsigned short>(number(flag, value(), 65535));
        } else if (flag == "--host") {
            options.host = value();
        } else if (flag == "--tick-ms") {
            options.tick_interval = std::chrono::milliseconds(number(flag, value(), 3'600'000));
        } else if (flag == "--seed") {
            options.seed = number(flag, value(), ~0ul);
        } else if (flag == "--symbols") {
            options.default_symbols.clear();
            std::string list = value();
            std::size_t start = 0;
            while (start <= list.size()) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                if (comma > start) options.default_symbols.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
            if (options.default_symbols.empty()) usage("--symbols needs at least one symbol");
        } else if (flag == "--token") {
            token = value();
            if (token.empty()) usage("--token needs a non-empty value");
        } else if (flag == "--tls") {
            options.tls = true;
        } else if (flag == "--help" || flag == "-h") {
            usage("serves the backend protocol on this machine");
        } else {
            usage("unknown option " + std::string(flag));
        }
    }

    // Block the stop signals before the server's thread starts, then wait
    // for one here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        velmora::testing::SandboxServer server(options);
        velmora::testing::SandboxBackend backend(server, {.tokens = {token}});
        std::cout << "velmora sandbox: REST " << server.http_url() << ", market stream " << server.ws_url()
                  << std::endl;
        if (options.tls) std::cout << "certificate to trust: " << server.ca_file().string() << std::endl;
        std::cout << "Ctrl-C stops it." << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "velmora_sandbox: " << velmora::core::text::error_text(e) << "\n";
        return 1;
    }
    return 0;
}
