// Technical indicators over one long column of prices, through the public
// functions (each returns fresh series, so allocation is part of the figure).
// Figures are ns per row (the inverse of items per second).

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmora/core/frame.hpp"
#include "velmora/indicators.hpp"

namespace {

namespace core = velmora::core;
namespace ind = velmora::indicators;

// A geometric random walk in rupees, to the paisa, with bar volumes in whole
// shares.
core::Frame bars(std::size_t rows) {
    std::mt19937_64 gen(2024);
    std::normal_distribution<double> step(0.0, 0.01);
    std::lognormal_distribution<double> shares(9.0, 1.0);
    core::Float64Column close(rows);
    core::Int64Column volume(rows);
    double p = 250.0;
    for (std::size_t i = 0; i < rows; ++i) {
        p *= std::exp(step(gen));
        close[i] = std::round(p * 100.0) / 100.0;
        volume[i] = static_cast<std::int64_t>(shares(gen)) + 1;
    }
    return core::Frame({{"close", std::move(close)}, {"volume", std::move(volume)}});
}

template <class Fn>
void run(benchmark::State& state, Fn fn) {
    const core::Frame df = bars(static_cast<std::size_t>(state.range(0)));
    const core::Series close = df.series("close");
    for (auto _ : state) {
        auto out = fn(df, close);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_indicators_SMA(benchmark::State& state) {
    run(state, [](const core::Frame&, const core::Series& s) { return ind::SMA(s, 20); });
}
BENCHMARK(BM_indicators_SMA)->Arg(1000000);

void BM_indicators_EMA(benchmark::State& state) {
    run(state, [](const core::Frame&, const core::Series& s) { return ind::EMA(s, 20); });
}
BENCHMARK(BM_indicators_EMA)->Arg(1000000);

void BM_indicators_RSI(benchmark::State& state) {
    run(state, [](const core::Frame&, const core::Series& s) { return ind::RSI(s, 14); });
}
BENCHMARK(BM_indicators_RSI)->Arg(1000000);

void BM_indicators_MACD(benchmark::State& state) {
    run(state, [](const core::Frame&, const core::Series& s) { return ind::MACD(s); });
}
BENCHMARK(BM_indicators_MACD)->Arg(1000000);

void BM_indicators_BollingerBands(benchmark::State& state) {
    run(state, [](const core::Frame&, const core::Series& s) { return ind::BollingerBands(s); });
}
BENCHMARK(BM_indicators_BollingerBands)->Arg(1000000);

// Close and whole-share volume columns, as bars come from a history file.
void BM_indicators_VWAP(benchmark::State& state) {
    run(state, [](const core::Frame& df, const core::Series&) { return ind::VWAP(df, "close", "volume"); });
}
BENCHMARK(BM_indicators_VWAP)->Arg(1000000);

}  // namespace
