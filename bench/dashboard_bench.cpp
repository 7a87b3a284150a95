// Dashboard: how many payloads per second publish() takes while one page is
// connected and reading (the engine's side of the cost).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/scratch_dir.hpp"
#include "velmora/dashboard/server.hpp"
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

}  // namespace
