// Whole backtests of "sma_momentum" over one symbol: bars per second for a
// run over a million bars already in memory, and for the same bars read from
// a CSV file by the run. Each run builds its engine and portfolio, fills the
// signals, records the equity curve and builds the full result.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/scratch_dir.hpp"
#include "tests/support/random_walk.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/log.hpp"
#include "velmora/data/filefeed.hpp"
#include "velmora/trader_core/backtest/engine.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"

namespace {

namespace backtest = velmora::trader_core::backtest;
namespace strategies = velmora::trader_core::strategies;
using velmora::core::DateTime;
using velmora::data::HistoryRecord;

constexpr std::size_t kBars = 1'000'000;

// A random walk of one-minute bars from 2 January 2024, 09:30 exchange time.
const std::vector<HistoryRecord>& bars() {
    static const std::vector<HistoryRecord> out =
        velmora::testing::RandomWalkBars(2024).next(kBars, DateTime::from_local(2024, 1, 2, 9, 30, "Asia/Karachi").to_utc());
    return out;
}

// The same bars as a CSV file, written once per process and removed at exit.
struct CsvFile {
    velmora::bench::ScratchDir dir{"velmora-backtest-bench"};
    std::filesystem::path path = dir.path() / "bars.csv";
    CsvFile() {
        std::ofstream out(path);
        out << "timestamp,open,high,low,close,volume\n";
        for (const HistoryRecord& r : bars()) {
            out << fmt::format("{},{:.4f},{:.4f},{:.4f},{:.4f},{:.0f}\n", r.time.iso(), r.open, r.high, r.low, r.close,
                               r.volume);
        }
    }
};

const std::filesystem::path& csv_file() {
    static const CsvFile file;
    return file.path;
}

// Big result columns are allocated and freed on every run; keeping freed
// memory in the process measures the engine rather than the kernel's page
// fault path.
void setup() {
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
        velmora::core::log::set_level(spdlog::level::warn);
        return true;
    }();
    (void)done;
}

backtest::BacktestResult run_memory(const std::shared_ptr<strategies::SMAMomentumStrategy>& strategy,
                                    std::vector<HistoryRecord> records) {
    backtest::BacktestEngine engine({"OGDC"}, strategy, {.interval = "1m"});
    engine.set_bars("OGDC", std::move(records));
    return engine.run();
}

backtest::BacktestResult run_csv(const std::shared_ptr<strategies::SMAMomentumStrategy>& strategy) {
    backtest::BacktestEngine engine({"OGDC"}, strategy, {.interval = "1m", .csv_path = csv_file()});
    return engine.run();
}

// One untimed run first: the first touch of a few hundred megabytes costs
// page faults that a running process has already paid.
void BM_backtest_sma_momentum_memory(benchmark::State& state) {
    setup();
    const auto strategy = std::make_shared<strategies::SMAMomentumStrategy>();
    benchmark::DoNotOptimize(run_memory(strategy, bars()));
    std::int64_t trades = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<HistoryRecord> copy = bars();
        state.ResumeTiming();
        backtest::BacktestResult result = run_memory(strategy, std::move(copy));
        trades = static_cast<std::int64_t>(result.trades.rows());
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBars));
    state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_backtest_sma_momentum_memory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_backtest_sma_momentum_csv(benchmark::State& state) {
    setup();
    const auto strategy = std::make_shared<strategies::SMAMomentumStrategy>();
    const std::filesystem::path& path = csv_file();
    benchmark::DoNotOptimize(run_csv(strategy));
    for (auto _ : state) {
        backtest::BacktestResult result = run_csv(strategy);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBars));
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_backtest_sma_momentum_csv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
