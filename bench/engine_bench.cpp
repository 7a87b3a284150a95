// Live engine: pricing the held positions for a report, turning the stream's
// ticks into bars, and one whole polling cycle.

#include <cstdint>
#include <iostream>
#include <streambuf>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/engine_bench_support.hpp"

#include "velmora/config.hpp"
#include "velmora/core/context.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/data/bar_aggregator.hpp"
#include "velmora/data/cache/sqlite_cache.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"
#include "velmora/utils/logger.hpp"

namespace {

using velmora::bench::BenchDir;
using velmora::bench::BenchStrategy;

using velmora::trader_core::execution::EngineConfig;
using velmora::trader_core::execution::TradingEngine;

/// Sends std::cout nowhere while it lives.
class NullConsole {
public:
    NullConsole() : previous_(std::cout.rdbuf(&sink_)) {}
    ~NullConsole() { std::cout.rdbuf(previous_); }
    NullConsole(const NullConsole&) = delete;
    NullConsole& operator=(const NullConsole&) = delete;

private:
    struct Sink final : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } sink_;
    std::streambuf* previous_;
};

// Snapshots per second: 500 held positions priced from a map of 500 prices,
// as every cycle close, fill and report does.
void BM_engine_positions_snapshot(benchmark::State& state) {
    const BenchDir dir("velmora-bench");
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

// Symbols per second through one polling cycle of the whole engine: 500
// symbols, each with a day of 1-minute trades (375, 09:15 to 15:29) answered
// from the data service's warm cache, the built-in sma_momentum, market open,
// signals decided and filled on paper, the console report, the paper logs,
// the metrics files and the saved account; no backend. The console goes to a
// null stream. Target: the whole cycle in 25 ms or less (20,000 symbols per
// second).
void BM_engine_cycle_once_500(benchmark::State& state) {
    constexpr int kSymbols = 500;
    constexpr int kBars = 375;
    const BenchDir dir("velmora-bench-cycle");
    {
        using velmora::core::DateTime;
        const DateTime end = DateTime::from_local(2024, 1, 15, 15, 29, 30, "Asia/Karachi");
        velmora::core::ManualClock clock(end);
        velmora::config::Settings settings;
        velmora::core::ScopedContext context({.clock = &clock, .settings = &settings});
        velmora::utils::LineCapture quiet;

        auto cache = std::make_shared<velmora::data::cache::SQLiteCache>(dir.path() / "cache.db");
        auto desk = std::make_shared<velmora::data::Exchdesk>(cache);
        std::vector<std::string> symbols;
        std::mt19937_64 gen(11);
        std::normal_distribution<double> step(0.0, 0.002);
        const std::int64_t open_ms = DateTime::from_local(2024, 1, 15, 9, 15, 0, "Asia/Karachi").utc_micros() / 1000;
        for (int i = 0; i < kSymbols; ++i) {
            symbols.push_back("SYM" + std::to_string(i));
            auto records = std::make_shared<velmora::core::Json>(velmora::core::Json::array());
            double p = 50.0 + i;
            for (int b = 0; b < kBars; ++b) {
                p *= 1.0 + step(gen);
                records->push_back({{"ts", open_ms + 60'000LL * b}, {"price", p}, {"volume", 100 + b}});
            }
            cache->set(velmora::data::build_cache_key("intraday", {symbols.back()}), records, 3600);
        }
        auto config = std::make_shared<EngineConfig>(EngineConfig{.local_mode = true});
        auto strategy = velmora::trader_core::strategies::sma_momentum_class().factory({}, symbols);
        NullConsole console;
        TradingEngine engine(symbols, strategy, {.data_service = desk, .config = config, .bot_id = "bench"});
        engine.start();
        for (auto _ : state) {
            engine._process_cycle(end, /*telemetry=*/true, /*warm_start=*/false, /*log_warm=*/false);
            quiet.clear();
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSymbols);
        state.counters["fills"] = static_cast<double>(engine.portfolio->trade_count());
        engine.stop();
    }
}
BENCHMARK(BM_engine_cycle_once_500)->Unit(benchmark::kMillisecond);

}  // namespace
