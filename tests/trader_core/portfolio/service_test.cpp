#include "velmora/trader_core/portfolio/service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/trader_core/portfolio/metrics.hpp"
#include "velmora/trader_core/utils/risk.hpp"

using velmora::core::DateTime;
using velmora::core::Json;
using velmora::core::RuntimeError;
using velmora::core::TypeError;
using velmora::core::ValueError;
using namespace velmora::trader_core::portfolio;
namespace risk = velmora::trader_core::utils;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Karachi wall time on a January 2024 day.
DateTime pkt(int day, int hour, int minute = 0) {
    return DateTime::from_local(2024, 1, day, hour, minute, "Asia/Karachi");
}

PortfolioService memory_portfolio(double cash = 100'000.0, bool allow_short = false) {
    return PortfolioService({.initial_cash = cash, .allow_short = allow_short});
}

std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<accepted>";
}

// equity = initial cash + realised + unrealised holds whenever no cash was
// adjusted by hand: the book neither creates nor loses money.
void expect_balanced(const PortfolioService& p, const PortfolioSummary& s) {
    EXPECT_NEAR(s.equity, p.initial_cash() + s.realized_pnl + s.unrealized_pnl, 1e-6);
}

}  // namespace

// ---- Fills -------------------------------------------------------------------------

TEST(PortfolioFills, BuyThenSellWithFees) {
    auto p = memory_portfolio();
    const Trade buy = p.record_trade(pkt(15, 10), "ogdc", "buy", 100, 50.0, 10.0, 5.0);
    EXPECT_EQ(buy.id, 1);
    EXPECT_EQ(buy.symbol, "OGDC");
    EXPECT_EQ(buy.side, "BUY");
    EXPECT_DOUBLE_EQ(buy.cost, 5'000.0);
    EXPECT_DOUBLE_EQ(buy.pnl_realized, 0.0);
    EXPECT_DOUBLE_EQ(buy.slippage_bps, 5.0);
    EXPECT_DOUBLE_EQ(p.cash(), 94'990.0);

    PortfolioSummary s = p.get_summary();
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_EQ(s.positions[0], (PositionRow{"OGDC", 100.0, 50.10}));
    // Marked at the fill price: the buy's fees are the only loss so far.
    EXPECT_NEAR(s.unrealized_pnl, -10.0, 1e-9);
    EXPECT_DOUBLE_EQ(s.equity, 99'990.0);
    EXPECT_EQ(s.last_updated, pkt(15, 10));

    const Trade sell = p.record_trade(pkt(15, 11), "OGDC", Side::Sell, 100, 55.0, 11.0);
    EXPECT_EQ(sell.id, 2);
    EXPECT_NEAR(sell.pnl_realized, (55.0 - 50.10) * 100 - 11.0, 1e-9);  // 479
    s = p.get_summary();
    EXPECT_TRUE(s.positions.empty());
    EXPECT_NEAR(s.realized_pnl, 479.0, 1e-9);
    EXPECT_NEAR(s.cash, 100'479.0, 1e-9);
    EXPECT_DOUBLE_EQ(s.unrealized_pnl, 0.0);
    expect_balanced(p, s);
}

TEST(PortfolioFills, AveragingUpAndPartialSale) {
    auto p = memory_portfolio();
    p.record_trade(pkt(15, 10), "HBL", "BUY", 100, 10.0);
    p.record_trade(pkt(15, 11), "HBL", "BUY", 100, 12.0);
    EXPECT_EQ(p.get_summary().positions.at(0), (PositionRow{"HBL", 200.0, 11.0}));

    const Trade t = p.record_trade(pkt(15, 12), "HBL", "SELL", 50, 13.0);
    EXPECT_DOUBLE_EQ(t.pnl_realized, 100.0);
    const PortfolioSummary s = p.get_summary();
    // A reduction keeps the average cost of what is left.
    EXPECT_EQ(s.positions.at(0), (PositionRow{"HBL", 150.0, 11.0}));
    EXPECT_DOUBLE_EQ(s.unrealized_pnl, 150 * 2.0);  // marked at the last fill, 13
    expect_balanced(p, s);
}

TEST(PortfolioFills, FlipThroughZeroBothWays) {
    auto p = memory_portfolio(100'000.0, /*allow_short=*/true);
    p.record_trade(pkt(15, 10), "LUCK", "BUY", 100, 10.0);
    // Sell 150: closes 100 (with 100/150 of the fees) and opens a short of 50
    // whose basis is the price less the rest of the fees per share.
    const Trade flip = p.record_trade(pkt(15, 11), "LUCK", "SELL", 150, 12.0, 15.0);
    EXPECT_NEAR(flip.pnl_realized, 2.0 * 100 - 10.0, 1e-9);
    PortfolioSummary s = p.get_summary();
    ASSERT_EQ(s.positions.size(), 1u);
    EXPECT_DOUBLE_EQ(s.positions[0].qty, -50.0);
    EXPECT_NEAR(s.positions[0].avg_cost, 12.0 - 5.0 / 50, 1e-12);
    EXPECT_NEAR(s.cash, 100'000.0 - 1'000.0 + 1'800.0 - 15.0, 1e-9);
    EXPECT_NEAR(s.unrealized_pnl, -5.0, 1e-9);  // short of 50 at 11.9 marked at 12
    expect_balanced(p, s);

    // Back through zero with a buy: the short covers at a profit, a long opens.
    const Trade back = p.record_trade(pkt(15, 12), "LUCK", "BUY", 80, 11.0);
    EXPECT_NEAR(back.pnl_realized, (11.9 - 11.0) * 50, 1e-9);
    s = p.get_summary();
    EXPECT_EQ(s.positions.at(0), (PositionRow{"LUCK", 30.0, 11.0}));
    EXPECT_NEAR(s.realized_pnl, 190.0 + 45.0, 1e-9);
    expect_balanced(p, s);
}

TEST(PortfolioFills, RefusalsGiveTheReasonAndChangeNothing) {
    auto p = memory_portfolio(10'000.0);
    p.record_trade(pkt(15, 10), "OGDC", "BUY", 50, 100.0);  // cash 5,000
    const DateTime t = pkt(15, 11);
    const struct {
        const char* symbol;
        const char* side;
        double qty, price, fees;
        std::string reason;
    } cases[] = {
        {"OGDC", "SELL", 60, 100.0, 0.0, "Short selling not allowed: hold 50 OGDC, cannot sell 60"},
        {"HBL", "sell", 1, 100.0, 0.0, "Short selling not allowed: hold 0 HBL, cannot sell 1"},
        {"OGDC", "BUY", 50, 100.0, 0.01, "Insufficient cash: need 5000.01, have 5000.00"},
        {"OGDC", "BUY", 0, 100.0, 0.0, "Quantity must be positive, got 0"},
        {"OGDC", "BUY", -5, 100.0, 0.0, "Quantity must be positive, got -5"},
        {"OGDC", "BUY", kNan, 100.0, 0.0, "Quantity must be positive, got nan"},
        {"OGDC", "BUY", 1, 0.0, 0.0, "Price must be positive, got 0"},
        {"OGDC", "BUY", 1, -2.5, 0.0, "Price must be positive, got -2.5"},
        {"OGDC", "BUY", 1, 100.0, -1.0, "Fees must not be negative, got -1"},
        {"OGDC", "HOLD", 1, 100.0, 0.0, "Side must be BUY or SELL, got 'HOLD'"},
        {"", "BUY", 1, 100.0, 0.0, "Symbol must not be empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { p.record_trade(t, c.symbol, c.side, c.qty, c.price, c.fees); }), c.reason)
            << c.symbol << " " << c.side << " " << c.qty;
    }
    EXPECT_DOUBLE_EQ(p.cash(), 5'000.0);
    EXPECT_EQ(p.trade_count(), 1u);
    EXPECT_EQ(p.get_summary().positions, (std::vector<PositionRow>{{"OGDC", 50.0, 100.0}}));

    // Exactly the cash is affordable; selling exactly the holding is allowed.
    EXPECT_NO_THROW(p.record_trade(t, "OGDC", "BUY", 50, 100.0));
    EXPECT_NO_THROW(p.record_trade(t, "OGDC", "SELL", 100, 100.0));
    EXPECT_DOUBLE_EQ(p.cash(), 10'000.0);
}

TEST(PortfolioFills, ShortingAndMarginOnlyWhenAllowed) {
    auto shorting = memory_portfolio(1'000.0, /*allow_short=*/true);
    shorting.record_trade(pkt(15, 10), "PSO", "SELL", 10, 200.0, 4.0);
    PortfolioSummary s = shorting.get_summary();
    EXPECT_EQ(s.positions.at(0), (PositionRow{"PSO", -10.0, 199.6}));
    EXPECT_DOUBLE_EQ(s.cash, 2'996.0);
    // A short loses when the price rises.
    s = shorting.get_summary({{"PSO", 210.0}});
    EXPECT_NEAR(s.unrealized_pnl, -10 * (210.0 - 199.6), 1e-9);
    EXPECT_NEAR(s.equity, 2'996.0 - 2'100.0, 1e-9);

    PortfolioService margin({.initial_cash = 1'000.0, .allow_negative_cash = true});
    margin.record_trade(pkt(15, 10), "PSO", "BUY", 10, 200.0);
    EXPECT_DOUBLE_EQ(margin.cash(), -1'000.0);
    EXPECT_DOUBLE_EQ(margin.equity(), 1'000.0);
}

TEST(PortfolioFills, ExecutionsFromElsewhereAreAppliedWithoutLimits) {
    // buy/sell mirror executions that already happened: the book follows them
    // even where a local order would have been refused.
    auto p = memory_portfolio(1'000.0);
    p.buy("efert", 20, 100.0);
    EXPECT_DOUBLE_EQ(p.cash(), -1'000.0);
    p.sell("EFERT", 30, 110.0);
    EXPECT_DOUBLE_EQ(p.position_qty("EFERT"), -10.0);
    EXPECT_DOUBLE_EQ(p.realized_pnl(), 200.0);
    EXPECT_EQ(refusal([&] { p.buy("EFERT", 0, 100.0); }), "Quantity must be positive, got 0");
    const std::vector<Json> rows = p.get_trades();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["side"], "SELL");
    EXPECT_EQ(rows[1]["fees"], 0.0);
}

TEST(PortfolioFills, TradesListTheLatestOldestFirst) {
    auto p = memory_portfolio();
    for (int i = 1; i <= 5; ++i) p.record_trade(pkt(15, 9 + i), "OGDC", "BUY", i, 10.0);
    const std::vector<Json> last2 = p.get_trades(2);
    ASSERT_EQ(last2.size(), 2u);
    EXPECT_EQ(last2[0]["id"], 4);
    EXPECT_EQ(last2[1]["id"], 5);
    EXPECT_EQ(last2[1]["ts"], "2024-01-15T14:00:00+05:00");
    EXPECT_EQ(last2[1]["quantity"], 5.0);
    EXPECT_TRUE(p.get_trades(0).empty());
    EXPECT_EQ(p.get_trades(100).size(), 5u);
    EXPECT_EQ(p.trades(1).at(0).id, 5);
    EXPECT_TRUE(memory_portfolio().get_trades().empty());
}

// ---- Affordable quantity -------------------------------------------------------------

TEST(PortfolioAffordable, WholeSharesWithFeesAndSlippage) {
    const struct {
        double price, per_share, pct, slippage_bps, cash;
        std::int64_t lot;
        std::int64_t expected;
    } cases[] = {
        {100.0, 0.0, 0.0, 0.0, 1'000.0, 1, 10},  // exactly ten
        {100.0, 0.0, 0.0, 0.0, 999.99, 1, 9},
        // 100 x 1.001 (slippage) x 1.001 (fee on notional) + 0.5 = 100.7001 per share
        {100.0, 0.5, 0.001, 10.0, 10'000.0, 1, 99},
        {100.0, 0.5, 0.001, -10.0, 10'000.0, 1, 99},  // slippage always counts as a cost
        {30.0, 0.0, 0.0, 0.0, 10'000.0, 50, 300},     // 333 shares, whole lots of 50
        {30.0, 0.0, 0.0, 0.0, 1'000.0, 50, 0},
        {100.0, 0.0, 0.0, 0.0, 0.0, 1, 0},
        {100.0, 0.0, 0.0, 0.0, -50.0, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortfolioService::calculate_affordable_quantity(c.price, c.per_share, c.pct, c.slippage_bps,
                                                                   c.cash, c.lot),
                  c.expected)
            << c.price << " " << c.cash << " lot " << c.lot;

    EXPECT_THROW(PortfolioService::calculate_affordable_quantity(0.0, 0, 0, 0, 1'000.0), ValueError);
    EXPECT_THROW(PortfolioService::calculate_affordable_quantity(10.0, -1.0, 0, 0, 1'000.0), ValueError);
    EXPECT_THROW(PortfolioService::calculate_affordable_quantity(10.0, 0, 0, 0, 1'000.0, 0), ValueError);
}

TEST(PortfolioAffordable, TheAnswerIsABuyTheBookAccepts) {
    // Awkward prices: the largest affordable quantity with its fees fits the
    // cash, one share more does not.
    for (const double price : {0.07, 3.33, 17.95, 123.456, 999.99}) {
        const double cash = 12'345.67, per_share = 0.03, pct = 0.0015;
        const std::int64_t q = PortfolioService::calculate_affordable_quantity(price, per_share, pct, 0.0, cash);
        auto fees = [&](double n) { return n * per_share + n * price * pct; };
        auto p = memory_portfolio(cash);
        EXPECT_NO_THROW(p.record_trade(pkt(15, 10), "X", "BUY", static_cast<double>(q), price, fees(q))) << price;
        auto p2 = memory_portfolio(cash);
        EXPECT_THROW(p2.record_trade(pkt(15, 10), "X", "BUY", q + 1.0, price, fees(q + 1.0)), ValueError) << price;
    }
}

// ---- Valuation ----------------------------------------------------------------------------

TEST(PortfolioValuation, SummaryAtGivenPricesLeavesMarksAlone) {
    auto p = memory_portfolio(100'000.0, /*allow_short=*/true);
    p.record_trade(pkt(15, 10), "OGDC", "BUY", 100, 100.0);
    p.record_trade(pkt(15, 10), "HBL", "SELL", 50, 80.0);
    // OGDC by a lower-case key, HBL's price unusable: HBL keeps its mark 80.
    const PortfolioSummary s = p.get_summary({{"ogdc", 110.0}, {"HBL", kNan}, {"PSO", 5.0}});
    EXPECT_DOUBLE_EQ(s.equity, 100'000.0 - 10'000.0 + 4'000.0 + 11'000.0 - 4'000.0);
    EXPECT_DOUBLE_EQ(s.unrealized_pnl, 1'000.0);
    ASSERT_NE(s.find("hbl"), nullptr);
    EXPECT_DOUBLE_EQ(s.find("hbl")->qty, -50.0);
    EXPECT_EQ(s.find("PSO"), nullptr);
    EXPECT_DOUBLE_EQ(p.get_summary().equity, 100'000.0);

    const Json d = s.to_dict();
    EXPECT_EQ(d["positions"][0], (Json{{"symbol", "OGDC"}, {"qty", 100.0}, {"avg_cost", 100.0}}));
    EXPECT_EQ(d["last_updated"], "2024-01-15T10:00:00+05:00");
    EXPECT_TRUE(memory_portfolio().get_summary().to_dict()["last_updated"].is_null());
}

TEST(PortfolioValuation, RevalueAndFastPathAgree) {
    auto by_map = memory_portfolio();
    auto by_slot = memory_portfolio();
    for (auto* p : {&by_map, &by_slot}) {
        p->record_trade(pkt(15, 10), "OGDC", "BUY", 100, 100.0);
        p->record_trade(pkt(15, 10), "HBL", "BUY", 10, 50.0);
    }
    const SlotId ogdc = by_slot.slot("ogdc");
    const SlotId hbl = by_slot.slot("HBL");
    EXPECT_EQ(ogdc, by_slot.slot("OGDC"));

    const double prices[][2] = {{101.0, 49.0}, {0.0, 51.0}, {99.5, kNan}};
    for (int i = 0; i < 3; ++i) {
        const DateTime t = pkt(15, 11 + i);
        const double a = by_map.revalue_and_snapshot(t, PriceMap{{"OGDC", prices[i][0]}, {"hbl", prices[i][1]},
                                                                 {"NOTHELD", 7.0}});
        const SlotPrice marks[] = {{ogdc, prices[i][0]}, {hbl, prices[i][1]}};
        const double b = by_slot.revalue_and_snapshot(t, marks);
        EXPECT_DOUBLE_EQ(a, b);
    }
    // Unusable prices kept the previous marks: 101 for OGDC at 12:00, 51 for HBL at 13:00.
    const std::vector<EquitySnapshot> snaps = by_slot.snapshots();
    ASSERT_EQ(snaps.size(), 3u);
    EXPECT_DOUBLE_EQ(snaps[1].positions_value, 100 * 101.0 + 10 * 51.0);
    EXPECT_DOUBLE_EQ(snaps[2].equity, 89'500.0 + 9'950.0 + 510.0);
    EXPECT_DOUBLE_EQ(snaps[2].cash, 89'500.0);
    EXPECT_EQ(snaps[2].timestamp, pkt(15, 13));
    EXPECT_DOUBLE_EQ(by_map.snapshots()[2].equity, snaps[2].equity);
    EXPECT_EQ(by_map.get_summary().last_updated, pkt(15, 13));

    by_slot.mark(ogdc, 102.0);
    EXPECT_DOUBLE_EQ(by_slot.equity(), 89'500.0 + 10'200.0 + 510.0);
    EXPECT_EQ(by_slot.equity_curve(2).size(), 2u);
    EXPECT_THROW(by_slot.mark(SlotId{99}, 1.0), ValueError);
}

TEST(PortfolioValuation, RevaluingAtAMappingMarksAsOneLookUpPerKey) {
    // Against mark(symbol, price) for each key in the mapping's order: held
    // and unheld keys, lower-case keys (also beside their upper-case form,
    // which sorts first, so the lower-case price wins), unusable prices,
    // mappings much smaller than the book, symbols added between revaluations.
    std::mt19937 gen(11);
    auto fast = memory_portfolio(1e9);
    auto reference = memory_portfolio(1e9);
    std::vector<std::string> pool;
    for (int i = 0; i < 60; ++i) pool.push_back("S" + std::to_string(i));
    auto hold = [&](const std::string& symbol, double qty) {
        for (auto* p : {&fast, &reference}) p->upsert_position(symbol, qty, 10.0);
    };
    for (int i = 0; i < 30; ++i) hold(pool[i], i + 1);
    auto marks = [](const PortfolioService& p) {
        const PortfolioMetrics valued = compute_portfolio_metrics(p, pkt(20, 10));
        std::vector<double> out;
        for (const Json& row : valued.data["positions"]) out.push_back(row["price"].get<double>());
        return out;
    };
    for (int round = 0; round < 200; ++round) {
        if (round % 20 == 10) hold(pool[30 + round / 20], 7.0 + round);
        PriceMap prices;
        const int keys = round % 4 == 0 ? 2 : 40;
        for (int k = 0; k < keys; ++k) {
            std::string symbol = pool[gen() % pool.size()];
            if (gen() % 4 == 0) symbol[0] = 's';
            double price = 1.0 + static_cast<double>(gen() % 1000) / 10.0;
            if (gen() % 10 == 0) price = gen() % 2 ? kNan : -1.0;
            prices[symbol] = price;
        }
        const DateTime t = pkt(15, 10, 0) + std::chrono::seconds(round);
        fast.revalue_and_snapshot(t, prices);
        for (const auto& [symbol, price] : prices) reference.mark(symbol, price);
        reference.snapshot(t);
        ASSERT_EQ(marks(fast), marks(reference)) << "round " << round;
        ASSERT_EQ(fast.equity(), reference.equity()) << "round " << round;
    }
}

// ---- Storage -------------------------------------------------------------------------------

TEST(PortfolioStore, RestoringPositionsIsAllOrNothing) {
    velmora::testing::TempDir dir;
    const std::string url = "sqlite:///" + (dir.path() / "p.db").string();
    {
        PortfolioService p({.db_url = url});
        p.upsert_position("HBL", 3, 50.0);
        // A bad entry anywhere in the batch stores none of it.
        EXPECT_THROW(p.restore_positions({{"OGDC", 5, 100.0}, {"LUCK", std::nan(""), 1.0}}), ValueError);
        EXPECT_EQ(p.position_qty("OGDC"), 0.0);
        EXPECT_EQ(p.restore_positions({{"OGDC", 5, 100.0}, {"hbl", -2, 55.0}, {"PSO", 0, 9.0}}),
                  (std::vector<bool>{true, false, true}));
        EXPECT_TRUE(p.restore_positions({}).empty());
    }
    PortfolioService p({.db_url = url});
    const auto s = p.get_summary();
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0], (PositionRow{"HBL", -2.0, 55.0}));
    EXPECT_EQ(s.positions[1], (PositionRow{"OGDC", 5.0, 100.0}));
}

// The revision counts the changes of cash and positions (what the paper
// account file must match), nothing else, and is kept in the file.
TEST(PortfolioStore, RevisionCountsChangesOfCashAndPositions) {
    velmora::testing::TempDir dir;
    const std::string url = "sqlite:///" + (dir.path() / "p.db").string();
    {
        PortfolioService p({.initial_cash = 10'000.0, .db_url = url});
        EXPECT_EQ(p.revision(), 0);
        p.revalue_and_snapshot(pkt(15, 10), {{"OGDC", 100.0}});
        p.flush();
        EXPECT_EQ(p.revision(), 0);  // marks and snapshots are not the account
        p.record_trade(pkt(15, 10), "OGDC", "BUY", 10, 100.0);
        EXPECT_EQ(p.revision(), 1);
        EXPECT_THROW(p.record_trade(pkt(15, 10), "OGDC", "BUY", 1'000, 100.0), ValueError);
        EXPECT_EQ(p.revision(), 1);  // a refused fill changes nothing
        p.apply_cash_adjustment(50.0);
        p.overwrite_cash(9'000.0);
        p.upsert_position("HBL", 3, 50.0);
        EXPECT_EQ(p.revision(), 4);
        // Setting what is held already is no change.
        p.upsert_position("hbl", 3, 50.0);
        p.restore_positions({{"HBL", 3, 50.0}, {"OGDC", 10, 100.0}});
        EXPECT_EQ(p.revision(), 4);
        p.restore_positions({{"HBL", 4, 50.0}});
        {
            PortfolioService::WriteBatch batch(p);
            p.record_trade(pkt(15, 11), "OGDC", "SELL", 5, 101.0);
        }
        EXPECT_EQ(p.revision(), 6);
        EXPECT_EQ(p.get_summary().revision, 6);
    }
    EXPECT_EQ(PortfolioService({.db_url = url}).revision(), 6);
}

// A saved account that is newer than the store replaces the store's cash
// and positions whole, and the store takes its revision.
TEST(PortfolioStore, RestoringAWholeStateReplacesCashPositionsAndRevision) {
    velmora::testing::TempDir dir;
    const std::string url = "sqlite:///" + (dir.path() / "p.db").string();
    {
        PortfolioService p({.initial_cash = 10'000.0, .db_url = url});
        p.record_trade(pkt(15, 10), "OGDC", "BUY", 10, 100.0);
        p.record_trade(pkt(15, 10), "HBL", "BUY", 5, 50.0);
        for (const auto& bad : std::vector<std::function<void()>>{
                 [&] { p.restore_state(kNan, {}, 3); },
                 [&] { p.restore_state(1.0, {{"", 1, 1.0}}, 3); },
                 [&] { p.restore_state(1.0, {{"LUCK", 1, kNan}}, 3); },
                 [&] { p.restore_state(1.0, {}, -1); }})
            EXPECT_THROW(bad(), ValueError);
        EXPECT_EQ(p.revision(), 2);
        p.restore_state(7'000.0, {{"hbl", 8, 52.0}, {"LUCK", 2, 600.0}}, 9);
        const PortfolioSummary s = p.get_summary();
        EXPECT_EQ(s.cash, 7'000.0);
        EXPECT_EQ(s.positions, (std::vector<PositionRow>{{"HBL", 8.0, 52.0}, {"LUCK", 2.0, 600.0}}));
        EXPECT_EQ(s.revision, 9);
        EXPECT_EQ(p.trade_count(), 2u);  // the trades stay
    }
    PortfolioService p({.db_url = url});
    EXPECT_EQ(p.cash(), 7'000.0);
    EXPECT_EQ(p.get_summary().positions, (std::vector<PositionRow>{{"HBL", 8.0, 52.0}, {"LUCK", 2.0, 600.0}}));
    EXPECT_EQ(p.revision(), 9);
}

// A file of the first layout, without revisions: one that holds anything
// counts as changed, an untouched one as new.
TEST(PortfolioStore, FilesWithoutRevisionsAreCountedOnOpening) {
    velmora::testing::TempDir dir;
    const auto old_file = [&](const std::string& name, const char* rows) {
        const auto file = dir.path() / name;
        velmora::core::sqlite::Connection c(file, {});
        c.exec(
            "CREATE TABLE portfolio_account (id INTEGER PRIMARY KEY CHECK (id = 1), bot_id TEXT NOT NULL,"
            " initial_cash REAL NOT NULL, cash REAL NOT NULL, realized_pnl REAL NOT NULL, last_updated TEXT);"
            "CREATE TABLE positions (symbol TEXT PRIMARY KEY NOT NULL, quantity REAL NOT NULL,"
            " avg_cost REAL NOT NULL, last_price REAL);"
            "CREATE TABLE trades (id INTEGER PRIMARY KEY, ts TEXT NOT NULL, symbol TEXT NOT NULL, side TEXT NOT NULL,"
            " quantity REAL NOT NULL, price REAL NOT NULL, cost REAL NOT NULL, fees REAL NOT NULL,"
            " slippage_bps REAL NOT NULL, pnl_realized REAL NOT NULL);"
            "CREATE TABLE equity_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL,"
            " equity REAL NOT NULL, cash REAL NOT NULL, positions_value REAL NOT NULL);"
            "PRAGMA user_version = 1;");
        c.exec(rows);
        return "sqlite:///" + file.string();
    };
    const std::string untouched =
        old_file("new.db", "INSERT INTO portfolio_account VALUES (1, 'b', 500.0, 500.0, 0.0, NULL);");
    const std::string traded = old_file(
        "traded.db",
        "INSERT INTO portfolio_account VALUES (1, 'b', 500.0, 400.0, 0.0, NULL);"
        "INSERT INTO positions VALUES ('OGDC', 1.0, 100.0, 100.0);"
        "INSERT INTO trades VALUES (1, '2024-01-15T10:00:00+05:00', 'OGDC', 'BUY', 1.0, 100.0, 100.0, 0.0, 0.0, 0.0);");
    EXPECT_EQ(PortfolioService({.db_url = untouched}).revision(), 0);
    PortfolioService p({.db_url = traded});
    EXPECT_EQ(p.revision(), 1);
    EXPECT_EQ(p.cash(), 400.0);
    p.record_trade(pkt(15, 11), "OGDC", "SELL", 1, 101.0);
    EXPECT_EQ(p.revision(), 2);
}

// A store records the user whose account it holds: another user is refused
// and writes nothing; a store that names no user, a new one or one of the
// layout before owners, takes the first user that opens it.
TEST(PortfolioStore, HoldsOneUsersAccount) {
    velmora::testing::TempDir dir;
    const std::string url = "sqlite:///" + (dir.path() / "bot.db").string();
    {
        PortfolioService p({.db_url = url});  // no user: no owner recorded
        p.record_trade(pkt(15, 10), "OGDC", "BUY", 100, 100.0);
    }
    // The layout before owners: no owner column at all.
    velmora::core::sqlite::Connection(dir.path() / "bot.db", {})
        .exec("ALTER TABLE portfolio_account DROP COLUMN user_id; PRAGMA user_version = 2;");
    EXPECT_EQ(PortfolioService({.db_url = url, .user_id = "alice"}).user_id(), "alice");
    try {
        PortfolioService({.db_url = url, .user_id = "bob"});
        ADD_FAILURE() << "bob opened alice's store";
    } catch (const StoreOwnerError& e) {
        EXPECT_NE(std::string(e.what()).find("holds the account of user 'alice', not of user 'bob'; give this engine another bot id"),
                  std::string::npos)
            << e.what();
    }
    PortfolioService reopened({.db_url = url});
    EXPECT_EQ(reopened.user_id(), "alice");
    EXPECT_EQ(reopened.revision(), 1);
    EXPECT_EQ(reopened.cash(), 1'000'000.0 - 100 * 100.0);

    // A new store is its first user's from its first write.
    const std::string fresh = "sqlite:///" + (dir.path() / "new.db").string();
    PortfolioService({.db_url = fresh, .user_id = "bob"});
    EXPECT_THROW(PortfolioService({.db_url = fresh, .user_id = "alice"}), StoreOwnerError);

    // An owner recorded as the empty text names no one: the first user
    // claims the store as one that names none, and the next is refused.
    velmora::core::sqlite::Connection(dir.path() / "new.db", {}).exec("UPDATE portfolio_account SET user_id = ''");
    EXPECT_EQ(PortfolioService({.db_url = fresh, .user_id = "carol"}).user_id(), "carol");
    EXPECT_THROW(PortfolioService({.db_url = fresh, .user_id = "dave"}), StoreOwnerError);
    EXPECT_EQ(PortfolioService({.db_url = fresh}).user_id(), "carol");
}

// Full batches of snapshots wait for the flush interval; trades never wait,
// and whatever is pending goes with them.
TEST(PortfolioStore, SnapshotBatchesWaitForTheFlushInterval) {
    struct Case {
        std::chrono::milliseconds interval;
        std::int64_t stored_after_ten;  // of 10 snapshots in batches of 2
    };
    for (const Case& c : {Case{std::chrono::milliseconds(0), 10}, Case{std::chrono::hours(1), 2}}) {
        SCOPED_TRACE(c.interval.count());
        velmora::testing::TempDir dir;
        const auto file = dir.path() / "portfolio.db";
        PortfolioService p({.initial_cash = 50'000.0, .db_url = "sqlite:///" + file.string(), .bot_id = "alpha",
                            .snapshot_batch = 2, .snapshot_flush_interval = c.interval});
        const auto stored = [&] {
            velmora::core::sqlite::Connection reader(file, {.read_only = true});
            return reader.scalar<std::int64_t>("SELECT COUNT(*) FROM equity_snapshots").value_or(-1);
        };
        // The first full batch is written at once: nothing was written before.
        for (int i = 0; i < 10; ++i) p.revalue_and_snapshot(pkt(15, 13, i), {{"OGDC", 120.0 + i}});
        EXPECT_EQ(stored(), c.stored_after_ten);
        p.record_trade(pkt(15, 14), "OGDC", "BUY", 10, 100.0);
        EXPECT_EQ(stored(), 10);
    }
}

TEST(PortfolioStore, ReopeningRestoresEverything) {
    velmora::testing::TempDir dir;
    const std::string url = "sqlite:///" + (dir.path() / "bots" / "alpha" / "portfolio.db").string();
    const PortfolioOptions options{.initial_cash = 50'000.0, .db_url = url, .bot_id = "alpha", .snapshot_batch = 2};
    Json trades_before;
    {
        PortfolioService p(options);
        p.record_trade(pkt(15, 10), "OGDC", "BUY", 100, 100.0, 5.0, 3.0);
        p.record_trade(pkt(15, 11), "OGDC", "SELL", 40, 110.0, 2.0);
        p.record_trade(pkt(15, 11), "HBL", "BUY", 10, 50.0);
        p.record_trade(pkt(15, 12), "HBL", "SELL", 10, 55.0);  // closed: not a stored position
        EXPECT_THROW(p.record_trade(pkt(15, 12), "PSO", "SELL", 1, 10.0), ValueError);
        p.apply_cash_adjustment(-500.0);
        EXPECT_TRUE(p.upsert_position("luck", 7, 600.0));
        EXPECT_FALSE(p.upsert_position("LUCK", 8, 610.0));
        for (int i = 0; i < 5; ++i) p.revalue_and_snapshot(pkt(15, 13, i), {{"OGDC", 120.0 + i}});
        trades_before = p.get_trades();
    }  // the fifth snapshot is written on the way out

    PortfolioService p({.initial_cash = 1.0, .db_url = url, .bot_id = "alpha"});
    EXPECT_DOUBLE_EQ(p.initial_cash(), 50'000.0);
    const double cash = 50'000.0 - 10'005.0 + 4'398.0 - 500.0 - 500.0 + 550.0;
    EXPECT_NEAR(p.cash(), cash, 1e-9);
    EXPECT_NEAR(p.realized_pnl(), 40 * (110.0 - 100.05) - 2.0 + 50.0, 1e-9);
    const PortfolioSummary s = p.get_summary();
    ASSERT_EQ(s.positions.size(), 2u);
    EXPECT_EQ(s.positions[0].symbol, "OGDC");
    EXPECT_DOUBLE_EQ(s.positions[0].qty, 60.0);
    EXPECT_NEAR(s.positions[0].avg_cost, 100.05, 1e-12);
    EXPECT_EQ(s.positions[1], (PositionRow{"LUCK", 8.0, 610.0}));
    // OGDC keeps its last mark (124); LUCK the mark of its first restore, as a
    // restore keeps a mark the symbol already has.
    EXPECT_NEAR(s.equity, cash + 60 * 124.0 + 8 * 600.0, 1e-9);
    EXPECT_EQ(p.get_trades(), trades_before.get<std::vector<Json>>());
    const std::vector<EquitySnapshot> snaps = p.snapshots();
    ASSERT_EQ(snaps.size(), 5u);
    EXPECT_EQ(snaps[4].timestamp.iso(), "2024-01-15T13:04:00+05:00");
    EXPECT_EQ(p.session_start_snapshot(), 5u);
    EXPECT_NEAR(p.session_start_equity(), s.equity, 1e-9);

    // Ids go on where they stopped.
    EXPECT_EQ(p.record_trade(pkt(16, 10), "OGDC", "SELL", 60, 120.0).id, 5);
}

// A batch of fills reaches the file in one transaction: another connection
// sees none of them until the batch commits, then all of them.
TEST(PortfolioStore, ABatchOfWritesCommitsOnce) {
    velmora::testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "p.db";
    const std::string url = "sqlite:///" + file.string();
    const auto stored_trades = [&] {
        velmora::core::sqlite::Connection reader(file, {.read_only = true});
        return reader.scalar<std::int64_t>("SELECT COUNT(*) FROM trades").value_or(-1);
    };
    {
        PortfolioService p({.initial_cash = 10'000.0, .db_url = url});
        {
            PortfolioService::WriteBatch outer(p);
            p.record_trade(pkt(15, 10), "OGDC", "BUY", 10, 100.0, 1.0);
            {
                PortfolioService::WriteBatch inner(p);
                p.record_trade(pkt(15, 10), "HBL", "BUY", 10, 50.0);
                inner.commit();  // the outer batch still holds the transaction
            }
            // A refused fill changes nothing and leaves the others in place.
            EXPECT_THROW(p.record_trade(pkt(15, 11), "PSO", "BUY", 1'000, 100.0), ValueError);
            p.apply_cash_adjustment(-1.0);
            EXPECT_EQ(stored_trades(), 0);
            EXPECT_EQ(p.trade_count(), 2u);
            outer.commit();
            EXPECT_EQ(stored_trades(), 2);
        }
        {
            PortfolioService::WriteBatch batch(p);
            p.record_trade(pkt(15, 12), "OGDC", "SELL", 4, 110.0);
        }  // a batch left without commit() commits on the way out
        EXPECT_EQ(stored_trades(), 3);
    }
    PortfolioService p({.db_url = url});
    EXPECT_EQ(p.trade_count(), 3u);
    EXPECT_NEAR(p.cash(), 10'000.0 - 1'001.0 - 500.0 - 1.0 + 440.0, 1e-9);
    EXPECT_EQ(p.position_qty("OGDC"), 6.0);
    EXPECT_EQ(p.position_qty("HBL"), 10.0);
}

// A batch whose commit fails (here a reader holds the file for longer than
// the store waits) rolls the file back and puts memory back with it, so
// neither shows fills the other lacks.
TEST(PortfolioStore, AFailedBatchCommitPutsMemoryBackToTheFile) {
    velmora::testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "p.db";
    const std::string url = "sqlite:///" + file.string();
    double cash = 0.0;
    {
        // A short write wait: the reader below holds its lock until the
        // commit has given up.
        PortfolioService p({.initial_cash = 10'000.0, .db_url = url, .write_wait = std::chrono::milliseconds(300)});
        p.record_trade(pkt(15, 10), "OGDC", "BUY", 10, 100.0);
        const PortfolioSummary before = p.get_summary();
        {
            velmora::core::sqlite::Connection reader(file, {.read_only = true});
            reader.exec("BEGIN");
            EXPECT_EQ(reader.scalar<std::int64_t>("SELECT COUNT(*) FROM trades"), 1);  // holds a read lock
            PortfolioService::WriteBatch batch(p);
            p.record_trade(pkt(15, 11), "OGDC", "BUY", 5, 101.0);
            p.record_trade(pkt(15, 11), "LUCK", "BUY", 1, 600.0);
            EXPECT_THROW(batch.commit(), RuntimeError);  // once the write wait is over
            reader.exec("COMMIT");
        }
        const PortfolioSummary after = p.get_summary();
        EXPECT_EQ(after.cash, before.cash);
        EXPECT_EQ(after.positions, before.positions);
        EXPECT_EQ(after.revision, before.revision);
        EXPECT_EQ(p.trade_count(), 1u);
        // The book goes on from there.
        EXPECT_EQ(p.record_trade(pkt(15, 12), "OGDC", "SELL", 10, 105.0).id, 2);
        cash = p.cash();
    }
    PortfolioService p({.db_url = url});
    EXPECT_EQ(p.trade_count(), 2u);
    EXPECT_EQ(p.cash(), cash);
    EXPECT_TRUE(p.get_summary().positions.empty());
}

TEST(PortfolioStore, BadUrlsAndForeignStoresAreRefused) {
    velmora::testing::TempDir dir;
    const std::string url = "sqlite:///" + (dir.path() / "p.db").string();
    { PortfolioService p({.db_url = url, .bot_id = "alpha"}); }
    EXPECT_THROW(PortfolioService({.db_url = url, .bot_id = "beta"}), ValueError);
    EXPECT_NO_THROW(PortfolioService({.db_url = url}));
    EXPECT_THROW(PortfolioService({.db_url = "postgres://x/y"}), ValueError);
    EXPECT_THROW(PortfolioService({.db_url = "sqlite:///"}), ValueError);
    EXPECT_THROW(PortfolioService({.initial_cash = -1.0}), ValueError);
    EXPECT_FALSE(PortfolioService({.db_url = "sqlite:///:memory:"}).db_path());
    // A folder where the file should be cannot be opened.
    std::filesystem::create_directories(dir.path() / "taken.db");
    EXPECT_THROW(PortfolioService({.db_url = "sqlite:///" + (dir.path() / "taken.db").string()}), RuntimeError);
}

// Two processes start trading on one store file at the same moment: each
// opens it, says so, and waits until both have tried before it trades. Only
// one may write; the other is refused at open with an error naming the file,
// so no trade and no cash change is lost.
TEST(PortfolioStore, OneWriterPerFileAcrossProcesses) {
    velmora::testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "bots" / "alpha" / "portfolio.db";
    const std::string url = "sqlite:///" + file.string();
    { PortfolioService created({.initial_cash = 1'000'000.0, .db_url = url, .bot_id = "alpha"}); }
    const std::string named = std::filesystem::canonical(file).string();  // as messages name it

    constexpr int kFills = 200;
    enum Outcome { kTraded = 0, kRefusedNamingFile = 1, kOtherFailure = 2 };
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid > 0) {
            children.push_back(pid);
            continue;
        }
        close(go[1]);
        const char byte = 'r';
        int outcome = kOtherFailure;
        try {
            std::optional<PortfolioService> book;
            try {
                book.emplace(PortfolioOptions{.db_url = url, .bot_id = "alpha"});
            } catch (const RuntimeError& e) {
                outcome = std::string(e.what()).find(named) != std::string::npos ? kRefusedNamingFile : kOtherFailure;
            }
            if (write(ready[1], &byte, 1) != 1) _exit(kOtherFailure);
            if (book) {
                char none;
                while (read(go[0], &none, 1) > 0) {
                }
                for (int f = 0; f < kFills; ++f) book->record_trade(pkt(15, 10), "OGDC", "BUY", 1, 10.0);
                outcome = kTraded;
            }
        } catch (...) {
            outcome = kOtherFailure;
        }
        _exit(outcome);
    }
    close(ready[1]);
    close(go[0]);
    char byte;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(go[1]);  // both have tried to open: let the writers trade
    std::vector<int> outcomes;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        outcomes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    close(ready[0]);
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<int>{kTraded, kRefusedNamingFile}));

    PortfolioService after({.db_url = url, .bot_id = "alpha"});
    EXPECT_EQ(after.trade_count(), static_cast<std::size_t>(kFills));
    EXPECT_DOUBLE_EQ(after.cash(), 1'000'000.0 - 10.0 * kFills);
    EXPECT_DOUBLE_EQ(after.position_qty("OGDC"), kFills);
    // The same holds inside one process: a second service on the file is refused.
    try {
        PortfolioService second({.db_url = url});
        FAIL() << "a second writer opened " << file;
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
}

// ---- Threads ---------------------------------------------------------------------------------

TEST(PortfolioThreads, ReadsDuringWritesSeeWholeChanges) {
    auto p = memory_portfolio(10'000'000.0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2'000; ++i) {
            const double price = 100.0 + (i % 17);
            p.record_trade(pkt(15, 10), "OGDC", "BUY", 10, price, 1.0);
            p.revalue_and_snapshot(pkt(15, 10, i % 60), {{"OGDC", price + 3.0}});
            p.record_trade(pkt(15, 10), "OGDC", "SELL", 5, price + 1.0, 1.0);
        }
        done = true;
    });
    int reads = 0;
    while (!done || reads < 10) {
        const PortfolioSummary s = p.get_summary();
        expect_balanced(p, s);
        if (++reads % 50 == 0) {
            const PortfolioMetrics m = compute_portfolio_metrics(p, pkt(15, 11));
            EXPECT_NEAR(m.data["equity"].get<double>(),
                        10'000'000.0 + m.data["realized_pnl"].get<double>() + m.data["unrealized_pnl"].get<double>(),
                        1e-6);
        }
    }
    writer.join();
    EXPECT_EQ(p.trade_count(), 4'000u);
    EXPECT_DOUBLE_EQ(p.position_qty("OGDC"), 10'000.0);
}

// ---- Metrics ---------------------------------------------------------------------------------

class PortfolioMetricsTest : public ::testing::Test {
protected:
    // Three exchange days: curve 100,000 / 101,000 | 99,500 | 100,500, then
    // valued at 100,650 on day 3.
    void SetUp() override {
        p.record_trade(pkt(15, 10), "ABC", "BUY", 100, 100.0);
        p.snapshot(pkt(15, 10));
        p.revalue_and_snapshot(pkt(15, 15), {{"ABC", 110.0}});
        p.revalue_and_snapshot(pkt(16, 15), {{"ABC", 95.0}});
        p.record_trade(pkt(17, 11), "ABC", "SELL", 50, 105.0);
        p.snapshot(pkt(17, 11));
    }

    PortfolioService p{{.initial_cash = 100'000.0}};
};

TEST_F(PortfolioMetricsTest, FiguresFromTheCurveAndTrades) {
    const PortfolioMetrics r = compute_portfolio_metrics(p, pkt(17, 15), {{"ABC", 108.0}});
    const TradeMetrics& m = r.metrics;
    const double equity = 95'250.0 + 50 * 108.0;  // 100,650
    EXPECT_DOUBLE_EQ(r.data["equity"].get<double>(), equity);
    EXPECT_DOUBLE_EQ(r.data["positions_value"].get<double>(), 5'400.0);
    EXPECT_DOUBLE_EQ(r.data["realized_pnl"].get<double>(), 250.0);
    EXPECT_DOUBLE_EQ(r.data["unrealized_pnl"].get<double>(), 400.0);
    EXPECT_EQ(r.data["positions"][0], (Json{{"symbol", "ABC"}, {"qty", 50.0}, {"avg_cost", 100.0}, {"price", 108.0},
                                            {"market_value", 5'400.0}, {"unrealized_pnl", 400.0}}));
    EXPECT_EQ(r.data["equity_curve"].size(), 5u);
    EXPECT_EQ(r.data["equity_curve"][4], (Json{{"timestamp", "2024-01-17T15:00:00+05:00"}, {"equity", equity}}));
    EXPECT_EQ(r.data["metrics"], m.to_dict());

    EXPECT_NEAR(m.total_return_pct, 0.65, 1e-9);
    EXPECT_NEAR(m.cumulative_return_pct, 0.65, 1e-9);
    EXPECT_NEAR(m.cumulative_pnl, 650.0, 1e-9);
    EXPECT_NEAR(m.session_return_pct, 0.65, 1e-9);
    // Against the last valuation of the day before (99,500).
    EXPECT_NEAR(m.daily_return_pct, (equity - 99'500.0) / 99'500.0 * 100, 1e-9);
    EXPECT_DOUBLE_EQ(m.max_drawdown_pct, 1.49);  // 101,000 -> 99,500
    EXPECT_NEAR(m.exposure_pct, 5'400.0 / equity * 100, 1e-9);
    EXPECT_NEAR(m.turnover_pct, (10'000.0 + 5'250.0) / 100'000.0 * 100, 1e-9);
    EXPECT_FALSE(m.win_loss_ratio_available);  // one win, no loss

    // One return per exchange day, from the first valuation through each day's last.
    const std::vector<double> daily = risk::calculate_returns(std::vector<double>{100'000, 101'000, 99'500, equity});
    ASSERT_TRUE(m.sharpe_ratio_available && m.volatility_available);
    EXPECT_DOUBLE_EQ(m.sharpe_ratio, *risk::calculate_sharpe_ratio(daily, 0.0, 252));
    EXPECT_DOUBLE_EQ(m.volatility_pct, *risk::calculate_volatility(daily, 252) * 100);
    // A single losing day gives no downside deviation.
    EXPECT_FALSE(m.sortino_ratio_available);
    EXPECT_DOUBLE_EQ(m.sortino_ratio, 0.0);
    // Session: every valuation since opening, five returns over three days.
    const std::vector<double> session =
        risk::calculate_returns(std::vector<double>{100'000, 100'000, 101'000, 99'500, 100'500, equity});
    ASSERT_TRUE(m.session_sharpe_ratio_available);
    EXPECT_DOUBLE_EQ(m.session_sharpe_ratio, *risk::calculate_sharpe_ratio(session, 0.0, 420));
}

TEST_F(PortfolioMetricsTest, TradesSnapshotCapitalAndCurveLength) {
    const Json trades = Json::array({Json{{"quantity", 50}, {"price", 105.0}, {"pnl_realized", 250.0}},
                                     Json{{"quantity", 10}, {"price", 40.0}, {"pnl_realized", -100.0}},
                                     Json{{"quantity", 10}, {"price", 30.0}, {"pnl_realized", -20.0}},
                                     Json{{"symbol", "NOPNL"}}});
    // Valued at the time of the last snapshot: no extra curve point.
    const PortfolioMetrics r = compute_portfolio_metrics(p, pkt(17, 11), {}, 200'000.0, trades);
    EXPECT_TRUE(r.metrics.win_loss_ratio_available);
    EXPECT_DOUBLE_EQ(r.metrics.win_loss_ratio, 0.5);
    EXPECT_NEAR(r.metrics.turnover_pct, (5'250.0 + 400.0 + 300.0) / 200'000.0 * 100, 1e-9);
    EXPECT_NEAR(r.metrics.total_return_pct, (100'500.0 - 200'000.0) / 200'000.0 * 100, 1e-9);
    EXPECT_EQ(r.data["equity_curve"].size(), 4u);
    EXPECT_EQ(r.data["initial_capital"], 200'000.0);
    EXPECT_EQ(compute_portfolio_metrics(p, pkt(17, 11), {}, std::nullopt, Json::array(), {.max_curve_points = 2})
                  .data["equity_curve"]
                  .size(),
              2u);

    EXPECT_THROW(compute_portfolio_metrics(p, pkt(17, 11), {}, std::nullopt, Json::object()), TypeError);
    EXPECT_THROW(compute_portfolio_metrics(p, pkt(17, 11), {}, std::nullopt, Json::array({Json{{"price", "x"}}})),
                 TypeError);
}

TEST_F(PortfolioMetricsTest, WithoutHistoryFiguresTheRestIsUnchanged) {
    struct Case {
        DateTime at;
        PriceMap prices;
        std::optional<double> capital;
        std::size_t curve_points;
    };
    const Case cases[] = {
        {pkt(17, 15), {{"abc", 108.0}}, std::nullopt, 500},  // a later valuation: one more curve point
        {pkt(17, 11), {}, 200'000.0, 500},                   // at the last snapshot's time
        {pkt(18, 10), {{"ABC", 90.0}}, std::nullopt, 2},     // fewer points than stored
        {pkt(18, 10), {}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const PortfolioMetrics full =
            compute_portfolio_metrics(p, c.at, c.prices, c.capital, nullptr, {.max_curve_points = c.curve_points});
        const PortfolioMetrics lean = compute_portfolio_metrics(
            p, c.at, c.prices, c.capital, nullptr, {.max_curve_points = c.curve_points, .history_figures = false});
        TradeMetrics expected;
        expected.total_return_pct = full.metrics.total_return_pct;
        expected.session_return_pct = full.metrics.session_return_pct;
        expected.cumulative_return_pct = full.metrics.cumulative_return_pct;
        expected.cumulative_pnl = full.metrics.cumulative_pnl;
        expected.exposure_pct = full.metrics.exposure_pct;
        EXPECT_EQ(lean.metrics, expected) << c.at.iso();
        Json without_metrics = full.data;
        without_metrics["metrics"] = expected.to_dict();
        EXPECT_EQ(lean.data, without_metrics) << c.at.iso();
    }
    // The case without snapshots.
    auto empty = memory_portfolio();
    EXPECT_EQ(compute_portfolio_metrics(empty, pkt(15, 10), {}, std::nullopt, nullptr, {.history_figures = false}).data,
              compute_portfolio_metrics(empty, pkt(15, 10)).data);
}

TEST(PortfolioMetricsEmpty, NewPortfolioHasNoRatios) {
    auto p = memory_portfolio();
    const PortfolioMetrics r = compute_portfolio_metrics(p, pkt(15, 10));
    EXPECT_EQ(r.metrics, TradeMetrics{});
    EXPECT_EQ(r.data["equity"], 100'000.0);
    EXPECT_EQ(r.data["equity_curve"].size(), 1u);
    EXPECT_TRUE(r.data["positions"].empty());
}

TEST(PortfolioMetricsRecord, DictRoundTrip) {
    TradeMetrics m;
    m.total_return_pct = 1.5;
    m.cumulative_pnl = -20.0;
    m.sharpe_ratio = 0.7;
    m.sharpe_ratio_available = true;
    const Json d = m.to_dict();
    EXPECT_EQ(d.size(), 18u);
    EXPECT_EQ(d.begin().key(), "total_return_pct");
    EXPECT_EQ(TradeMetrics::from_dict(d), m);
    EXPECT_EQ(TradeMetrics::from_dict(Json::object()), TradeMetrics{});
    EXPECT_THROW(TradeMetrics::from_dict(Json{{"sharpe_ratio", "high"}}), TypeError);
}
