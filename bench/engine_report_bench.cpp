// Live engine: publishing one cycle's report to the engine's own telemetry
// chain (session and bot files), as every polling cycle does.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/engine_bench_support.hpp"

#include "velmora/core/datetime.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/utils/logger.hpp"

namespace {

using velmora::bench::BenchDir;
using velmora::bench::BenchStrategy;

using velmora::core::Json;
using velmora::trader_core::execution::EngineConfig;
using velmora::trader_core::execution::PositionRow;
using velmora::trader_core::execution::TradingEngine;

// Cycles per second: a report of 500 prices, 100 positions and 1,000 of
// today's trades through the session and file sinks (no backend), with the
// publishing line.
void BM_engine_publish_cycle(benchmark::State& state) {
    // The engine and the capture live in the inner braces, so they are destroyed before this
    // folder's destructor restores the working folder and removes the scratch files the engine
    // wrote.
    const BenchDir dir("velmora-bench-publish");
    {
        velmora::utils::LineCapture quiet;
        auto config = std::make_shared<EngineConfig>(EngineConfig{.local_mode = true});
        TradingEngine engine({"OGDC"}, std::make_shared<BenchStrategy>(),
                             {.data_service = std::make_shared<velmora::data::Exchdesk>(), .config = config,
                              .bot_id = "bench"});
        // Fixed seed, one generator: prices are drawn first, then the positions, then the trade
        // prices, so reordering these loops changes every value.
        std::mt19937_64 gen(7);
        std::uniform_real_distribution<double> price(10.0, 2000.0);
        Json prices = Json::object();
        for (int i = 0; i < 500; ++i) prices["SYM" + std::to_string(i)] = price(gen);
        Json positions = Json::array();
        for (int i = 0; i < 100; ++i) {
            const double p = price(gen);
            const double q = 10.0 + i;
            // Each row carries p, a price 1% above it, that price times q and the 1% gain times q;
            // for example p = 200 and q = 10 give 202, 2,020 and 20.
            positions.push_back(PositionRow{"SYM" + std::to_string(i), q, p, p * 1.01, p * 1.01 * q, p * 0.01 * q}.to_dict());
        }
        Json recent = Json::array();
        const auto open = velmora::core::DateTime::parse_iso("2024-01-15T09:30:00+05:00");
        // The trades are 20 seconds apart from 09:30, so the 1,000th falls 19,980 seconds later at
        // 15:03. The symbols cycle through SYM0 to SYM499 twice, and even i is a BUY, odd i a
        // SELL.
        for (int i = 0; i < 1000; ++i)
            recent.push_back(Json{{"timestamp", (open + std::chrono::seconds(20 * i)).iso()},
                                  {"symbol", "SYM" + std::to_string(i % 500)},
                                  {"side", i % 2 ? "SELL" : "BUY"},
                                  {"quantity", 100},
                                  {"price", price(gen)},
                                  {"pnl_realized", 0.0}});
        const Json payload{{"equity", 1'000'000.0}, {"cash", 400'000.0}, {"positions_value", 600'000.0},
                           {"metrics", velmora::trader_core::portfolio::TradeMetrics{}.to_dict()},
                           {"positions", positions}};
        // The cycle's own trade and batch lists stay empty; the 1,000 trades reach the report only
        // as the recent list.
        const Json trades = Json::array();
        const Json batches = Json::array();
        // The time moves on 15 minutes per call, so each publish carries a later time than the one
        // before, as successive cycles would.
        auto ts = velmora::core::DateTime::parse_iso("2024-01-15T10:00:00+05:00");
        for (auto _ : state) {
            engine._publish_cycle(ts, payload, prices, trades, batches, 0.0, 0.0, recent);
            ts += std::chrono::minutes(15);
        }
        // Items are whole published cycles, one per iteration.
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    }
}
BENCHMARK(BM_engine_publish_cycle)->Unit(benchmark::kMicrosecond);

}  // namespace
