// Live engine, WebSocket mode: the revaluation on every backend heartbeat
// tick, and building and pushing one revaluation payload to the dashboard.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/engine_bench_support.hpp"

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/utils.hpp"
#include "velmora/utils/logger.hpp"

namespace {

using velmora::bench::BenchDir;
using velmora::bench::BenchStrategy;

using velmora::trader_core::execution::EngineConfig;
using velmora::trader_core::execution::TradingEngine;

/// A provider whose marks and prices are fixed maps: it lends its marks, as
/// the live provider does, and copies its prices, as the live provider does.
class MarksProvider final : public velmora::data::WebSocketStreamProvider {
public:
    MarksProvider() : velmora::data::WebSocketStreamProvider(NoStream{}) {}
    std::map<std::string, double> marks;
    const std::map<std::string, double>& get_mtm_prices() const override { return marks; }
    std::map<std::string, double> get_latest_prices() const override { return marks; }
};

/// A WebSocket-mode engine that values the account itself, holding 100
/// positions, with marks for each.
std::unique_ptr<TradingEngine> engine_with_positions(std::shared_ptr<MarksProvider> provider,
                                                     std::function<void(const velmora::core::Json&)> push) {
    auto config = std::make_shared<EngineConfig>(EngineConfig{.local_mode = true});
    auto engine = std::make_unique<TradingEngine>(
        std::vector<std::string>{"OGDC"}, std::make_shared<BenchStrategy>(),
        velmora::trader_core::execution::EngineOptions{
            .data_service = provider, .config = config, .bot_id = "bench", .in_process_push = std::move(push)});
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> price(10.0, 2000.0);
    for (int i = 0; i < 100; ++i) {
        const std::string symbol = "SYM" + std::to_string(i);
        const double p = price(gen);
        engine->portfolio->upsert_position(symbol, 10 + i, p);
        provider->marks[symbol] = p * 1.01;
    }
    return engine;
}

// Ticks per second: each raw tick revalues 100 held positions at the
// provider's marks and appends an equity snapshot.
void BM_engine_heartbeat_revalue(benchmark::State& state) {
    const BenchDir dir("velmora-stream-bench");
    velmora::utils::LineCapture quiet;
    auto provider = std::make_shared<MarksProvider>();
    auto engine = engine_with_positions(provider, nullptr);
    const velmora::core::Json tick = velmora::core::Json::object();
    for (auto _ : state) engine->_on_backend_heartbeat_tick(tick);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_engine_heartbeat_revalue);

// Payloads per second: the nine-key revaluation payload of 100 positions
// over a 10,000-point equity curve, built and pushed to a dashboard callback.
void BM_engine_revaluation_payload(benchmark::State& state) {
    const BenchDir dir("velmora-stream-bench");
    velmora::utils::LineCapture quiet;
    auto provider = std::make_shared<MarksProvider>();
    std::size_t pushed = 0;
    auto engine = engine_with_positions(provider, [&pushed](const velmora::core::Json& payload) {
        pushed += payload.size();
    });
    velmora::core::DateTime t = velmora::trader_core::utils::now_tz();
    for (int i = 0; i < 10'000; ++i) {
        t += std::chrono::seconds(30);
        engine->portfolio->revalue_and_snapshot(t, provider->marks);
    }
    for (auto _ : state) engine->_publish_revaluation_update(t, provider->marks);
    benchmark::DoNotOptimize(pushed);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_engine_revaluation_payload)->Unit(benchmark::kMicrosecond);

}  // namespace
