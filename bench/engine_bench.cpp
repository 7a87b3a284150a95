// Live engine: pricing the held positions for a report, and turning the
// stream's ticks into bars.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmora/core/datetime.hpp"
#include "velmora/data/bar_aggregator.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/utils/logger.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::trader_core::execution::EngineConfig;
using velmora::trader_core::execution::TradingEngine;

class BenchStrategy final : public velmora::trader_core::strategies::StrategyObject {
public:
    std::string class_name() const override { return "BenchStrategy"; }
};

// Snapshots per second: 500 held positions priced from a map of 500 prices,
// as every cycle close, fill and report does.
void BM_engine_positions_snapshot(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    {
        velmora::utils::LineCapture quiet;
        auto config = std::make_shared<EngineConfig>(EngineConfig{.local_mode = true});
        TradingEngine engine({"OGDC"}, std::make_shared<BenchStrategy>(),
                             {.data_service = std::make_shared<velmora::data::Exchdesk>(), .config = config,
                              .bot_id = "bench"});
        std::mt19937_64 gen(3);
        std::uniform_real_distribution<double> price(10.0, 2000.0);
        std::vector<velmora::trader_core::portfolio::PositionRow> positions;
        velmora::trader_core::portfolio::PriceMap prices;
        for (int i = 0; i < 500; ++i) {
            const std::string symbol = "SYM" + std::to_string(i);
            positions.push_back({symbol, static_cast<double>(10 + i), price(gen)});
            prices[symbol] = price(gen);
        }
        const std::optional<velmora::trader_core::portfolio::PriceMap> given(prices);
        for (auto _ : state) {
            auto snapshot = engine._build_positions_snapshot(positions, given);
            benchmark::DoNotOptimize(snapshot);
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    }
    fs::current_path(previous);
    fs::remove_all(dir);
}
BENCHMARK(BM_engine_positions_snapshot);

// Ticks per second: ticks of 500 symbols, 10 ms apart, into 15-minute bars
// with a bar-close callback (each symbol closes a bar about every 15 minutes
// of stream time).
void BM_bar_aggregator_ticks(benchmark::State& state) {
    constexpr int kSymbols = 500;
    constexpr std::int64_t kTicks = 1'000'000;
    constexpr std::int64_t kStepMicros = 10'000;
    std::vector<std::string> symbols;
    for (int i = 0; i < kSymbols; ++i) symbols.push_back("SYM" + std::to_string(i));
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> move(-0.5, 0.5);
    std::vector<double> prices(kTicks);
    double p = 100.0;
    for (auto& x : prices) x = (p = std::max(1.0, p + move(gen)));

    velmora::data::BarAggregator bars({.bar_minutes = 15, .utc_offset_seconds = 5 * 3600});
    std::int64_t closed = 0;
    bars.on_bar_close([&](const velmora::data::AggregatedBar& bar) { closed += bar.volume > 0.0; });
    const std::int64_t start = velmora::core::DateTime::parse_iso("2024-01-15T09:30:00+05:00").utc_micros();
    std::int64_t t = start;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < kTicks; ++i) {
            t += kStepMicros;
            bars.add_tick(symbols[static_cast<std::size_t>(i % kSymbols)],
                          velmora::core::DateTime::from_utc_micros(t, 0), prices[static_cast<std::size_t>(i)], 1.0);
        }
    }
    benchmark::DoNotOptimize(closed);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTicks);
    state.counters["bars"] = static_cast<double>(closed);
}
BENCHMARK(BM_bar_aggregator_ticks)->Unit(benchmark::kMillisecond);

}  // namespace
