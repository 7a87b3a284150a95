// Cached intraday reads of the market-data service: the engine asks for every
// symbol's intraday records once per cycle, and within the cache lifetime
// each answer must come from the cache. Items are symbols read.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/scratch_dir.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/core/log.hpp"
#include "velmora/data/cache/sqlite_cache.hpp"
#include "velmora/data/exchdesk.hpp"

namespace {

using velmora::core::Float64Column;
using velmora::core::Frame;
using velmora::core::Int64Column;
using velmora::core::Json;
using velmora::data::LibraryResult;

// Each timed iteration reads all symbols, which is 500 × 1,500 = 750,000 rows.
constexpr std::size_t kSymbols = 500;
constexpr std::size_t kRecords = 1500;

// Answers every intraday question with a day of 1,500 one-minute trades.
class SyntheticLibrary final : public velmora::data::MarketLibrary {
public:
    // A new frame is built on every call. Times step by 60,000 ms from a fixed start. Prices are
    // 50 plus the symbol's length, plus 0.01 × (i % 97): "SYM7" starts at 54 and "SYM123" at 56.
    // Volumes cycle from 100 to 700 in steps of 50.
    LibraryResult get_intraday(const std::string& symbol) override {
        Int64Column ts(kRecords), volume(kRecords);
        Float64Column price(kRecords);
        const double base = 50.0 + static_cast<double>(symbol.size());
        for (std::size_t i = 0; i < kRecords; ++i) {
            ts[i] = 1'705'300'000'000 + static_cast<std::int64_t>(i) * 60'000;
            price[i] = base + 0.01 * static_cast<double>(i % 97);
            volume[i] = 100 + static_cast<std::int64_t>(i % 13) * 50;
        }
        return Frame({{"ts", std::move(ts)}, {"price", std::move(price)}, {"volume", std::move(volume)}});
    }
    // The remaining queries answer with an empty Json; the benchmark asks only for intraday
    // records.
    LibraryResult get_indices() override { return Json(); }
    LibraryResult get_market_watch() override { return Json(); }
    LibraryResult get_snapshot(const std::string&) override { return Json(); }
    LibraryResult get_company_fundamentals(const std::string&) override { return Json(); }
    LibraryResult get_business_description(const std::string&) override { return Json(); }
    LibraryResult get_symbols() override { return Json(); }
    LibraryResult get_historical(const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&) override {
        return Json();
    }
    LibraryResult get_sector_constituents() override { return Json(); }
};

// The folder is declared first, so it is built before the service's cache file is placed in it and
// destroyed after the service is gone.
struct Setup {
    velmora::bench::ScratchDir folder;  // outlives the service and its cache file
    std::unique_ptr<velmora::data::Exchdesk> service;
    std::vector<std::string> symbols;

    Setup() {
        // The service's advice and warnings are not what is measured.
        velmora::core::log::get("velmora.data.exchdesk")->set_level(spdlog::level::off);
        // The synthetic library is registered before the service is built and before any read.
        velmora::data::register_market_library(std::make_shared<SyntheticLibrary>());
        auto cache = std::make_shared<velmora::data::cache::SQLiteCache>(folder.path() / "cache.sqlite3");
        service = std::make_unique<velmora::data::Exchdesk>(cache);
        for (std::size_t i = 0; i < kSymbols; ++i) symbols.push_back("SYM" + std::to_string(i));
        // These untimed first reads go to the synthetic library, so every read in the timed loop
        // finds its answer already cached.
        for (const auto& s : symbols) service->get_intraday(s);  // fill the cache
    }
};

void BM_exchdesk_get_intraday_cached(benchmark::State& state) {
    // This is static because the benchmark function is entered more than once while the iteration
    // count is chosen; registration and the cache fill happen once per process.
    static Setup setup;
    std::size_t rows = 0;
    for (auto _ : state) {
        for (const auto& symbol : setup.symbols) {
            auto records = setup.service->get_intraday(symbol);
            // Rows add up over all iterations and are checked once, after the loop.
            rows += records->size();
            benchmark::DoNotOptimize(records);
        }
    }
    // For example, 10 iterations must give 10 × 500 × 1,500 = 7,500,000 rows; any shorter answer
    // marks the run as failed instead of reporting a rate.
    if (rows != static_cast<std::size_t>(state.iterations()) * kSymbols * kRecords)
        state.SkipWithError("a cached read came back short");
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSymbols));
    // kIsRate divides the read count by the elapsed time, giving reads per second.
    state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kSymbols),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_exchdesk_get_intraday_cached)->Unit(benchmark::kMillisecond);

}  // namespace
