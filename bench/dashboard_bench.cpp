// Dashboard: how many payloads per second publish() takes while one page is
// connected and reading (the engine's side of the cost), and how long
// /health takes while two pages have the past sessions read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/scratch_dir.hpp"
#include "tests/support/past_sessions.hpp"
#include "velmora/dashboard/server.hpp"
#include "velmora/net/http_client.hpp"
#include "velmora/net/websocket_client.hpp"

namespace {

using velmora::core::Json;

Json payload_with_positions(int n) {
    Json positions = Json::array();
    Json prices = Json::object();
    for (int i = 0; i < n; ++i) {
        const std::string symbol = "SYM" + std::to_string(i);
        positions.push_back(Json{{"symbol", symbol}, {"qty", 100 + i}, {"avg_cost", 50.0 + i},
                                 {"market_value", (100.0 + i) * (51.0 + i)}, {"unrealized_pnl", 100.0 + i}});
        prices[symbol] = 51.0 + i;
    }
    return Json{{"timestamp", "2024-05-06T10:15:00+05:00"}, {"status", "running"}, {"equity", 1'000'000.0},
                {"cash", 400'000.0}, {"positions_value", 600'000.0}, {"positions", positions}, {"prices", prices}};
}

void BM_dashboard_publish(benchmark::State& state) {
    const velmora::bench::ScratchDir dir("velmora-bench-dashboard");  // no past sessions
    velmora::dashboard::DashboardServer server({.bot_id = "bench", .symbols = {}, .port = 0, .log_dir = dir.path()});
    server.start();

    boost::asio::io_context io;
    std::atomic<long> received{0};
    velmora::net::WebSocketClient page(io.get_executor());
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            std::string target = url;
            co_await page.connect(target);
            for (;;) {
                std::string message = co_await page.receive();
                benchmark::DoNotOptimize(message);
                received.fetch_add(1, std::memory_order_relaxed);
            }
        },
        boost::asio::detached);
    std::thread reader([&] { io.run(); });
    while (received.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const Json payload = payload_with_positions(100);
    for (auto _ : state) server.publish(payload);
    state.SetItemsProcessed(state.iterations());
    state.counters["pushed_to_page"] = static_cast<double>(received.load());

    page.abort();
    io.stop();
    reader.join();
    server.stop();
}
BENCHMARK(BM_dashboard_publish)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Past sessions holding range(0) equity points in all (ten sessions, each
// point with the positions record a run writes beside it), asked for by two
// pages at once: the time is that of a /health asked meanwhile; the
// counters give the pages' wait for the sessions and the slowest /health.
void BM_dashboard_health_while_past_sessions_read(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const velmora::bench::ScratchDir dir("velmora-bench-dashboard-sessions");
    velmora::testing::write_past_sessions(dir.path() / "bench", 10, static_cast<int>(state.range(0) / 10));
    velmora::dashboard::DashboardServer server({.bot_id = "bench", .symbols = {}, .port = 0, .log_dir = dir.path()});
    server.start();
    const velmora::net::HttpClient http;
    double sessions_ms = 0.0;
    double worst_health_ms = 0.0;
    for (auto _ : state) {
        const auto asked = clock::now();
        std::vector<std::thread> pages;
        std::vector<double> waits(2);
        for (double& wait : waits) {
            pages.emplace_back([&, asked] {
                const velmora::net::HttpClient page;
                benchmark::DoNotOptimize(page.get(server.url() + "api/sessions"));
                wait = ms(clock::now() - asked);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reads are under way
        const auto before = clock::now();
        benchmark::DoNotOptimize(http.get(server.url() + "health"));
        const auto health = clock::now() - before;
        state.SetIterationTime(std::chrono::duration<double>(health).count());
        worst_health_ms = std::max(worst_health_ms, ms(health));
        for (auto& page : pages) page.join();
        for (const double wait : waits) sessions_ms = std::max(sessions_ms, wait);
    }
    state.counters["sessions_ms"] = sessions_ms;
    state.counters["worst_health_ms"] = worst_health_ms;
    server.stop();
}
BENCHMARK(BM_dashboard_health_while_past_sessions_read)
    ->Arg(100'000)
    ->Arg(400'000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
