// Column operations of the data-frame layer over one long price column: the
// per-row cost that every indicator and backtest pays. Figures are ns per row
// (the inverse of items per second). The output-span forms are timed, so no
// allocation is counted.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmora/core/frame_ops.hpp"

namespace {

namespace ops = velmora::core::ops;

// A daily-volatility-like geometric random walk in rupees, to the paisa.
std::vector<double> price_walk(std::size_t rows) {
    std::mt19937_64 gen(2024);
    std::normal_distribution<double> step(0.0, 0.01);
    std::vector<double> x(rows);
    double p = 250.0;
    for (double& v : x) {
        p *= std::exp(step(gen));
        v = std::round(p * 100.0) / 100.0;
    }
    return x;
}

template <class Op>
void run(benchmark::State& state, Op op) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::vector<double> x = price_walk(rows);
    std::vector<double> out(rows);
    for (auto _ : state) {
        op(x, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_frame_rolling_mean(benchmark::State& state) {
    run(state, [](const std::vector<double>& x, std::vector<double>& out) { ops::rolling_mean(x, 20, 20, out); });
}
BENCHMARK(BM_frame_rolling_mean)->Arg(1000000);

// The sum alone (the VWAP strategy's two window sums).
void BM_frame_rolling_sum(benchmark::State& state) {
    run(state, [](const std::vector<double>& x, std::vector<double>& out) { ops::rolling_sum(x, 30, 30, out); });
}
BENCHMARK(BM_frame_rolling_sum)->Arg(1000000);

void BM_frame_rolling_std(benchmark::State& state) {
    run(state, [](const std::vector<double>& x, std::vector<double>& out) { ops::rolling_std(x, 20, 20, out); });
}
BENCHMARK(BM_frame_rolling_std)->Arg(1000000);

void BM_frame_ewm_mean(benchmark::State& state) {
    run(state, [](const std::vector<double>& x, std::vector<double>& out) { ops::ewm_mean(x, 2.0 / 21.0, out); });
}
BENCHMARK(BM_frame_ewm_mean)->Arg(1000000);

}  // namespace
