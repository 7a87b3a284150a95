// Local stores, each as the engine uses it: one connection per operation for
// the order store and the signal queue (items are rows written), one whole
// file replaced per save for the paper account (items are saves). Files live
// in a fresh folder under the temporary directory: point TMPDIR at the disk
// to measure (a memory file system has no flush cost). The work waits on
// disk flushes, so the figures are wall-clock time.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/scratch_dir.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/data/ledgerbase.hpp"
#include "velmora/trader_core/execution/pendbox.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/utils/logger.hpp"

namespace {

using velmora::bench::ScratchDir;
using velmora::core::DateTime;
using velmora::core::Json;

void BM_ledgerbase_save_order(benchmark::State& state) {
    const ScratchDir dir;
    velmora::data::Ledgerbase store(dir.path() / "velmora.db");
    velmora::data::Order order{.id = "", .symbol = "OGDC", .qty = 100, .side = velmora::data::OrderSide::BUY,
                               .order_type = velmora::data::OrderType::MARKET,
                               .status = velmora::data::OrderStatus::FILLED,
                               .time_in_force = velmora::data::TimeInForce::DAY, .price = 201.5,
                               .filled_avg_price = 201.55, .filled_qty = 100, .commission = 20.15,
                               .slippage_applied = 0.05, .total_cost = 20175.15,
                               .created_at = DateTime::from_fields(2025, 3, 14, 9, 30, 0, 0, 5 * 3600)};
    std::int64_t n = 0;
    for (auto _ : state) {
        order.id = "order-" + std::to_string(++n);
        store.save_order(order);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ledgerbase_save_order)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_pendbox_enqueue_signal(benchmark::State& state) {
    const ScratchDir dir;
    velmora::utils::LineSink previous = velmora::utils::set_line_sink([](std::string_view) {});
    velmora::trader_core::execution::Pendbox box({.db_path = dir.path() / "signals.db", .bot_id = "b1"});
    const DateTime start = DateTime::from_fields(2025, 3, 14, 16, 0, 0, 0, 5 * 3600);
    std::int64_t n = 0;
    for (auto _ : state) {
        box.enqueue_signal("OGDC", "BUY", "BUY", "BUY", start + std::chrono::seconds(++n), 201.5, 200.9, 100,
                           "after hours", 0.3, "batch-1");
    }
    state.SetItemsProcessed(state.iterations());
    velmora::utils::set_line_sink(std::move(previous));
}
BENCHMARK(BM_pendbox_enqueue_signal)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_simwallet_save_account(benchmark::State& state) {
    const ScratchDir dir;
    velmora::trader_core::execution::SimwalletManager wallet(
        {.user_id = "u1", .bot_id = "b1", .data_dir = dir.path() / "accounts"});
    Json positions = Json::object();
    for (int k = 0; k < 50; ++k)
        positions["SYM" + std::to_string(k)] = {{"qty", 100 + k}, {"avg_cost", 50.25 + k}};
    wallet.save_account(1'000'000.0, Json::object(), 1'000'000.0, std::nullopt, 1'000'000.0);
    double cash = 500'000.0;
    for (auto _ : state) {
        // As the engine saves: no initial capital given, so each save reads
        // the stored one first.
        wallet.save_account(cash, positions, cash + 250'000.0);
        cash += 1.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_simwallet_save_account)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
