// Built-in strategies: ns per bar for one signal-frame run over a long bar
// history (a bar frame with "close" and "volume" in, the signal frame out),
// one benchmark per registry key with the default parameters.

#include <cstdint>
#include <algorithm>
#include <random>

#include <malloc.h>

#include <benchmark/benchmark.h>

#include "velmora/core/frame.hpp"
#include "velmora/trader_core/strategies/bandfade.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"

namespace {

using velmora::core::Float64Column;
using velmora::core::Frame;
namespace strategies = velmora::trader_core::strategies;

// A random walk of closes around 100 rupees with positive volumes.
Frame bar_frame(std::size_t rows) {
    std::mt19937_64 gen(2024);
    std::normal_distribution<double> step(0.0, 0.5);
    std::uniform_real_distribution<double> lots(100.0, 10000.0);
    Float64Column close(rows);
    Float64Column volume(rows);
    double price = 100.0;
    for (std::size_t i = 0; i < rows; ++i) {
        price = std::max(1.0, price + step(gen));
        close[i] = price;
        volume[i] = lots(gen);
    }
    return Frame({{"close", std::move(close)}, {"volume", std::move(volume)}});
}

// A run allocates its result columns (8 MB each at a million bars) and the
// caller frees them. With the allocator's default trimming those pages go back
// to the kernel after every run and come back as page faults in the next, so
// the figure would measure the kernel's fault path (very slow under
// virtualisation) instead of the strategy. Keeping freed memory in the
// process, as a long backtest would want anyway, measures the strategy.
void keep_freed_memory() {
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
        return true;
    }();
    (void)done;
}

void run(benchmark::State& state, const strategies::BaseStrategy& strategy) {
    keep_freed_memory();
    const Frame bars = bar_frame(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Frame signals = strategy.generate_signals(bars);
        benchmark::DoNotOptimize(signals);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_strategy_sma_momentum(benchmark::State& state) { run(state, strategies::SMAMomentumStrategy()); }
void BM_strategy_dual_sma_momentum(benchmark::State& state) { run(state, strategies::DualSMAMomentumStrategy()); }
void BM_strategy_rsi_momentum(benchmark::State& state) { run(state, strategies::RSIMomentumStrategy()); }
void BM_strategy_macd_crossover(benchmark::State& state) { run(state, strategies::MACDCrossoverStrategy()); }
void BM_strategy_bollinger_bandfade(benchmark::State& state) {
    run(state, strategies::BollingerBandfadeStrategy());
}
void BM_strategy_vwap_reversion(benchmark::State& state) { run(state, strategies::VWAPReversionStrategy()); }

BENCHMARK(BM_strategy_sma_momentum)->Arg(1000000);
BENCHMARK(BM_strategy_dual_sma_momentum)->Arg(1000000);
BENCHMARK(BM_strategy_rsi_momentum)->Arg(1000000);
BENCHMARK(BM_strategy_macd_crossover)->Arg(1000000);
BENCHMARK(BM_strategy_bollinger_bandfade)->Arg(1000000);
BENCHMARK(BM_strategy_vwap_reversion)->Arg(1000000);

}  // namespace
