// Stream message handling of the tick client: what one market frame costs
// from text to callbacks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "velmora/data/tickwire.hpp"

namespace {

// One "market_ticks" frame as the backend sends it: 50 symbols, every member
// of a tick object present.
std::string market_ticks_frame(int symbols) {
    std::string ticks;
    for (int i = 0; i < symbols; ++i) {
        const double last = 50.0 + i * 3.17;
        if (!ticks.empty()) ticks += ", ";
        ticks += fmt::format(
            R"("SYM{:02d}": {{"symbol": "SYM{:02d}", "last": {:.2f}, "change": 0.35, "change_percent": 0.72, )"
            R"("volume": {}, "trades": {}, "high": {:.2f}, "low": {:.2f}, "bid": {:.2f}, "ask": {:.2f}, )"
            R"("bid_volume": 500, "ask_volume": 700, "market_state": "OPEN"}})",
            i, i, last, 125000 + i * 100, 310 + i, last * 1.01, last * 0.99, last - 0.05, last + 0.05);
    }
    return R"({"type": "market_ticks", "ticks": {)" + ticks + "}}";
}

// Parse, one tick record per symbol, cache update, one callback per tick.
void BM_tickwire_market_ticks(benchmark::State& state) {
    constexpr int kSymbols = 50;
    const std::string frame = market_ticks_frame(kSymbols);
    velmora::data::PSXTickwire client({.ws_url = "ws://127.0.0.1:9/ws/market"});
    std::int64_t seen = 0;
    double last_price = 0;
    client.register_tick_callback([&](const velmora::data::TickData& t) {
        ++seen;
        last_price = t.price;
    });
    for (auto _ : state) {
        client.process_message(frame);
        benchmark::DoNotOptimize(last_price);
    }
    if (seen != static_cast<std::int64_t>(state.iterations()) * kSymbols) state.SkipWithError("ticks were lost");
    state.SetItemsProcessed(seen);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_tickwire_market_ticks);

}  // namespace
