// paper_demo: a paper-trading session of the built-in "sma_momentum"
// strategy against a backend (the velmora_sandbox program by default), with
// the local dashboard on. docs/paper-trading.md walks through it.
//
//   velmora_sandbox                                   # in another terminal
//   VELMORA_BACKEND_URL=http://127.0.0.1:8765 paper_demo [--token TOKEN] [--no-browser]
//
// The backend is VELMORA_BACKEND_URL (the market stream's address is derived
// from it too); --backend names another for the REST side only.
//
// The session runs until Ctrl-C; the engine then saves the paper account and
// the dashboard closes.

#include <iostream>
#include <string>
#include <string_view>

#include "velmora/config.hpp"
#include "velmora/sdk.hpp"

int main(int argc, char** argv) {
    std::string backend;
    try {
        backend = velmora::config::settings().backend_url;
    } catch (const std::exception& e) {
        std::cerr << "paper_demo: " << e.what() << "\n";
        return 2;
    }
    std::string token = "sandbox-token";
    bool browser = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--no-browser") {
            browser = false;
        } else if ((arg == "--backend" || arg == "--token") && i + 1 < argc) {
            (arg == "--backend" ? backend : token) = argv[++i];
        } else {
            std::cout << "usage: paper_demo [--backend URL] [--token TOKEN] [--no-browser]\n";
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    std::cout << "Paper trading sma_momentum on OGDC and HBL against " << backend << "\n"
              << "Dashboard: http://127.0.0.1:8787/  (Ctrl-C ends the session)" << std::endl;
    try {
        velmora::sdk::start_paper_trading("sma_momentum", {"OGDC", "HBL"},
                                          {.api_token = token,
                                           .backend_url = backend,
                                           .warm_start = false,
                                           .log_dir = "logs",
                                           .dashboard = true,
                                           .dashboard_auto_open = browser});
    } catch (const std::exception& e) {
        std::cerr << "paper_demo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
