// Paper pricing and risk figures: synthetic bid/ask per tick, and the Sharpe
// ratio over a long return series.

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "velmora/data/quotefill.hpp"
#include "velmora/trader_core/utils/risk.hpp"

namespace {

// ns per quote: the per-tick cost of filling a missing bid/ask.
void BM_quotefill_synthetic_bid_ask(benchmark::State& state) {
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> price(1.0, 2000.0);
    std::vector<double> lasts(1024);
    for (double& p : lasts) p = price(gen);
    for (auto _ : state) {
        for (const double last : lasts) {
            auto pair = velmora::data::synthetic_bid_ask_from_last(last);
            benchmark::DoNotOptimize(pair);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(lasts.size()));
}
BENCHMARK(BM_quotefill_synthetic_bid_ask);

// ns per return: the Sharpe ratio of a long daily series.
void BM_risk_sharpe(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 gen(7);
    std::normal_distribution<double> daily(0.0005, 0.01);
    std::vector<double> returns(rows);
    for (double& r : returns) r = daily(gen);
    for (auto _ : state) {
        auto sharpe = velmora::trader_core::utils::calculate_sharpe_ratio(returns);
        benchmark::DoNotOptimize(sharpe);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_risk_sharpe)->Arg(1000000);

}  // namespace
