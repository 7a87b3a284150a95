// The price queue's token bucket: the cost every service call and every
// get_stats pays before anything else.

#include <cstdint>

#include <benchmark/benchmark.h>

#include "velmora/core/log.hpp"
#include "velmora/data/quotepump.hpp"

namespace {

// Calls per second of consume(1) on a full bucket: lock, monotonic clock
// read, refill, take. The refill rate is high enough that the bucket is back
// at its capacity before every call, so every call succeeds.
void BM_quotepump_token_bucket(benchmark::State& state) {
    velmora::core::log::set_level(spdlog::level::warn);  // no construction line in the figures
    velmora::data::TokenBucket bucket(100, 1e12);
    for (auto _ : state) {
        const bool taken = bucket.consume(1);
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_quotepump_token_bucket);

}  // namespace
