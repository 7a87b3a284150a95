// paper_demo: a short paper-trading session with the local dashboard on, of a
// small strategy written here: a moving-average cross that buys and sells on
// bar closes. docs/paper-trading.md walks through it.
//
//   paper_demo [--cycles N] [--cycle-minutes M] [--seconds S] [--no-browser]
//              [--dashboard-port P] [--backend URL] [--token TOKEN]
//
// By default it starts the sandbox backend inside this program (random-walk
// prices on a free loopback port) and runs against it until N bar cycles
// (3) of M minutes (1) have closed. --backend runs against a backend that is
// already up instead: the velmora_sandbox program (http://127.0.0.1:8765) or
// a real one; the market stream's address is derived from that URL.
// --seconds ends the session after that many seconds even if the cycles have
// not closed (0: no time limit); Ctrl-C ends it at any time. Either way the
// engine saves the paper account, the session files stay under logs/ and the
// dashboard closes.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "velmora/config.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/dashboard/runtime.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/sdk.hpp"
#include "velmora/strategy.hpp"
#include "velmora/trader.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"

namespace {

namespace aio = velmora::core::aio;

// A user strategy: on each closed bar it compares the last close with the
// mean of the last three closes (of as many as there are), buys 100 shares
// when flat and the close is at or above the mean, and sells them when it
// falls below. Streaming runs execute the orders a strategy places, so this
// trades from the first bar on; the built-in signal strategies trade in the
// polling mode instead (docs/paper-trading.md).
class MovingAverageCross final : public velmora::Strategy {
public:
    using velmora::Strategy::Strategy;
    std::string class_name() const override { return "MovingAverageCross"; }

    void on_data(const std::map<std::string, velmora::core::Frame>& bars) override {
        for (const auto& [symbol, frame] : bars) {
            if (!frame.has("close") || frame.rows() == 0) continue;
            const velmora::core::Float64Column closes = frame.to_f64("close");
            const std::size_t n = std::min<std::size_t>(closes.size(), 3);
            double mean = 0.0;
            for (std::size_t i = closes.size() - n; i < closes.size(); ++i) mean += closes[i];
            mean /= static_cast<double>(n);
            const double last = closes.back();
            bool& held = holding_[symbol];
            if (!held && last >= mean) {
                buy(symbol, kShares);
                held = true;
            } else if (held && last < mean) {
                sell(symbol, kShares);
                held = false;
            }
        }
    }

private:
    static constexpr double kShares = 100;
    std::map<std::string, bool> holding_;
};

struct DemoOptions {
    long cycles = 3;
    long cycle_minutes = 1;
    long seconds = 0;
    bool browser = true;
    int dashboard_port = 8787;
    std::optional<std::string> backend;
    std::string token = "sandbox-token";
};

constexpr const char* kUsage =
    "usage: paper_demo [--cycles N] [--cycle-minutes M] [--seconds S] [--no-browser]\n"
    "                  [--dashboard-port P] [--backend URL] [--token TOKEN]\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "paper_demo: " << problem << "\n" << kUsage;
    std::exit(2);
}

long number(std::string_view flag, const char* text, long min, long max) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used != std::string_view(text).size() || value < min || value > max) throw std::out_of_range("range");
        return value;
    } catch (const std::exception&) {
        usage(std::string(flag) + " expects a whole number from " + std::to_string(min) + " to " +
              std::to_string(max) + ", got '" + text + "'");
    }
}

DemoOptions parse(int argc, char** argv) {
    DemoOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(std::string(flag) + " needs a value");
            return argv[++i];
        };
        if (flag == "--cycles") {
            o.cycles = number(flag, value(), 0, 1000);
        } else if (flag == "--cycle-minutes") {
            o.cycle_minutes = number(flag, value(), 1, 1440);
        } else if (flag == "--seconds") {
            o.seconds = number(flag, value(), 0, 86400);
        } else if (flag == "--no-browser") {
            o.browser = false;
        } else if (flag == "--dashboard-port") {
            o.dashboard_port = static_cast<int>(number(flag, value(), 0, 65535));
        } else if (flag == "--backend") {
            o.backend = value();
        } else if (flag == "--token") {
            o.token = value();
        } else if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            usage("unknown option " + std::string(flag));
        }
    }
    if (o.cycles == 0 && o.seconds == 0) usage("--cycles 0 needs --seconds");
    return o;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Ends the session once `cycles` bars of the first symbol have closed or
// `seconds` have passed (0: that limit is off). The engine streams bars; its
// own cycle limit applies to the polling mode only, so the count is kept here.
aio::Awaitable<void> stop_when_done(velmora::Trader* trader, DemoOptions o) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const aio::Duration tick = std::chrono::seconds(1);
        co_await aio::sleep_for(tick);
        const auto engine = trader->paper_engine();
        if (!engine || !engine->is_running) continue;
        const auto provider = engine->stream_provider();
        const long closed = provider ? static_cast<long>(provider->get_bar_history(trader->symbols().front()).rows()) : 0;
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (o.cycles > 0 && closed >= o.cycles) {
            std::cout << "paper_demo: " << closed << " cycle(s) closed; stopping." << std::endl;
        } else if (o.seconds > 0 && elapsed >= std::chrono::seconds(o.seconds)) {
            std::cout << "paper_demo: " << o.seconds << " second(s) passed (" << closed
                      << " cycle(s) closed); stopping." << std::endl;
        } else {
            continue;
        }
        trader->stop();
        co_return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const DemoOptions o = parse(argc, argv);
    const std::vector<std::string> symbols = {"OGDC", "HBL"};
    try {
        // The backend: the sandbox in this program unless one was named. The
        // run's market stream comes from the configured backend, so the
        // settings are pointed at it.
        std::optional<velmora::testing::SandboxServer> sandbox;
        std::optional<velmora::testing::SandboxBackend> sandbox_backend;
        if (!o.backend) {
            sandbox.emplace(velmora::testing::SandboxOptions{.port = 0,
                                                             .tick_interval = std::chrono::milliseconds(250),
                                                             .default_symbols = symbols});
            sandbox_backend.emplace(*sandbox, velmora::testing::SandboxBackendOptions{.tokens = {o.token}});
            std::cout << "Sandbox backend: " << sandbox->http_url() << " (market stream " << sandbox->ws_url()
                      << ")" << std::endl;
        }
        if (sandbox) {
            set_env("VELMORA_BACKEND_URL", sandbox->http_url());
            ::unsetenv("VELMORA_BACKEND_WS_URL");
            ::unsetenv("VELMORA_BACKEND_LIVE_WS_URL");
        } else {
            set_env("VELMORA_BACKEND_URL", *o.backend);
        }
        // A demo shows a few cycles in minutes, not hours: bars shorter than
        // the exchange's 15 minutes are allowed here.
        set_env("VELMORA_ALLOW_FAST_CYCLE", "1");
        velmora::config::reload_settings();
        const std::string backend_url = velmora::config::settings().backend_url;

        velmora::Trader trader(std::make_shared<MovingAverageCross>(symbols), symbols,
                               {.cycle_minutes = o.cycle_minutes, .initial_cash = 1'000'000.0,
                                .bot_id = "paper-demo"});
        auto dashboard = velmora::dashboard::start_dashboard(
            trader, {.port = o.dashboard_port, .auto_open = o.browser});
        std::cout << "Dashboard: " << dashboard->url() << std::endl;
        std::cout << "Paper trading a moving-average cross on OGDC and HBL against " << backend_url << ": ";
        if (o.cycles > 0) std::cout << o.cycles << " cycle(s) of " << o.cycle_minutes << " minute(s)";
        if (o.cycles > 0 && o.seconds > 0) std::cout << ", ";
        if (o.seconds > 0) std::cout << "at most " << o.seconds << " second(s)";
        std::cout << " (Ctrl-C ends it sooner)" << std::endl;

        const velmora::core::DateTime started = velmora::core::now_utc();
        try {
            aio::run(
                [&]() -> aio::Awaitable<void> {
                    const aio::Executor ex = co_await boost::asio::this_coro::executor;
                    aio::Awaitable<void> watch = stop_when_done(&trader, o);
                    aio::Task watcher = aio::Task::spawn(ex, std::move(watch), "paper-demo-stop");
                    velmora::PaperRunOptions run{.api_token = o.token,
                                                 .backend_url = backend_url,
                                                 .log_dir = "logs",
                                                 .dashboard = true,
                                                 .dashboard_auto_open = o.browser,
                                                 .revaluation_interval = 5};
                    std::exception_ptr failure;
                    try {
                        aio::Awaitable<void> session = trader.start_paper_trading(std::move(run));
                        co_await std::move(session);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    watcher.cancel();
                    if (failure) std::rethrow_exception(failure);
                },
                {.handle_signals = true});
        } catch (const velmora::core::Interrupted&) {
            // Ctrl-C: the session has been shut down in order.
        }
        if (const auto& engine = trader.paper_engine()) {
            const auto summary = engine->portfolio->get_summary();
            // The account carries on from earlier sessions: count this one's.
            long fills = 0;
            for (const auto& trade : engine->portfolio->trades())
                if (trade.ts >= started) ++fills;
            std::cout << "Fills this session: " << fills << " | holding:";
            if (summary.positions.empty()) std::cout << " nothing";
            for (const auto& p : summary.positions) std::cout << " " << p.symbol << " " << p.qty;
            std::cout << " | cash " << velmora::core::text::money(summary.cash) << " PKR" << std::endl;
        }
        std::cout << "Session files: logs/" << trader.bot_id() << "/ (the dashboard shows them as past sessions)"
                  << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "paper_demo: " << velmora::core::text::error_text(e) << "\n";
        return 1;
    }
    return 0;
}
