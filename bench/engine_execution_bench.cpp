// Live engine: public paper orders, each filled into the portfolio with its
// trade record (price from the last seen price, marked to the quote's side,
// slippage and commission), without a backend.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/engine_bench_support.hpp"

#include "velmora/data/exchdesk.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/portfolio/service.hpp"
#include "velmora/utils/logger.hpp"

namespace {

using velmora::bench::BenchDir;
using velmora::bench::BenchStrategy;

using velmora::trader_core::execution::EngineConfig;
using velmora::trader_core::execution::TradingEngine;

/// The engine with a plain trade record, so the figure does not depend on
/// the report code's record.
class OrderEngine final : public TradingEngine {
public:
    using TradingEngine::TradingEngine;
    velmora::core::Json _serialize_trade(const velmora::trader_core::portfolio::Trade& trade) override {
        return trade.to_dict();
    }
};

// Orders per second: a BUY and a SELL of 10 shares in turn, no price given.
// Argument 1: with the paper log (one JSON line per fill), 0: without.
void BM_engine_execute_order(benchmark::State& state) {
    const BenchDir dir("velmora-bench-orders");
    {
        velmora::utils::LineCapture quiet;
        auto config = std::make_shared<EngineConfig>(EngineConfig{.slippage_bps = 5.0, .local_mode = true});
        auto book = std::make_shared<velmora::trader_core::portfolio::PortfolioService>(
            velmora::trader_core::portfolio::PortfolioOptions{.initial_cash = 1e12, .bot_id = "bench"});
        OrderEngine engine({"OGDC"}, std::make_shared<BenchStrategy>(),
                           {.portfolio = book,
                            .data_service = std::make_shared<velmora::data::Exchdesk>(),
                            .config = config,
                            .bot_id = "bench"});
        if (state.range(0) == 0) engine._paper_logger = nullptr;
        bool buy = true;
        for (auto _ : state) {
            engine._last_seen_price["OGDC"] = 100.0;  // no drift of the price over millions of fills
            auto result = engine.execute_order("OGDC", buy ? "BUY" : "SELL", 10);
            benchmark::DoNotOptimize(result);
            buy = !buy;
            if (state.iterations() % 4096 == 0) quiet.clear();
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    }
}
BENCHMARK(BM_engine_execute_order)->Arg(0)->Arg(1);

}  // namespace
