// The polling engine end to end against the sandbox backend, in virtual
// time: two exchange days, a stop and a fresh start in between.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/strategy.hpp"
#include "velmora/trader_core/execution/pendbox.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/utils/market_hours.hpp"

namespace velmora::testing {
namespace {

using core::DateTime;
using core::Json;
using trader_core::execution::Pendbox;
using trader_core::execution::PendboxOptions;

constexpr const char* kZone = "Asia/Karachi";

/// Exchange time on Monday 2024-01-15 (day 0) or Tuesday (day 1).
DateTime T(int h, int m, int day = 0) { return DateTime::from_local(2024, 1, 15 + day, h, m, 0, kZone); }

/// The exchange's trades: every symbol trades every minute from 09:32 up to
/// the clock (at most 15:30) at a steady price, as epoch milliseconds.
class DayDesk final : public data::Exchdesk {
public:
    std::map<std::string, double> price = {{"OGDC", 100.0}, {"HBL", 50.0}};
    std::shared_ptr<const Json> get_intraday(const std::string& symbol, data::IntradayOptions) override {
        Json out = Json::array();
        const DateTime now = core::clock().now().to_zone(kZone);
        if (!velmora::utils::PSXMarketHours::is_trading_day(now.date())) return std::make_shared<const Json>(out);
        const DateTime open = DateTime::from_local(now.year(), now.month(), now.day(), 9, 32, 0, kZone);
        for (int i = 0; i < 360; ++i) {
            const DateTime t = open + std::chrono::minutes(i);
            if (t > now) break;
            out.push_back({{"ts", t.utc_micros() / 1000}, {"price", price.at(symbol)}, {"volume", 10}});
        }
        return std::make_shared<const Json>(out);
    }
};

/// Buys OGDC, holds everything else.
class BuyOgdc final : public velmora::Strategy {
public:
    std::string class_name() const override { return "BuyOgdc"; }
    std::string generate_signal(const std::string& symbol, const core::Frame&) override {
        return symbol == "OGDC" ? "BUY" : "HOLD";
    }
};

/// The engine as a user runs it; only the backend execution sync, which
/// belongs to the streaming layer, does nothing here.
class PollingEngine final : public TradingEngine {
public:
    using TradingEngine::TradingEngine;
    int syncs = 0;
    core::aio::Awaitable<void> _sync_positions_with_backend() override {
        ++syncs;
        co_return;
    }
};

class EndToEndTest : public EngineFixture {
protected:
    EndToEndTest() { velmora::utils::PSXMarketHours::clear_holidays(); }
    ~EndToEndTest() override { velmora::utils::PSXMarketHours::clear_holidays(); }

    SandboxServer server{{.tick_interval = std::chrono::milliseconds(0)}};
    SandboxBackend backend{server};
    std::shared_ptr<DayDesk> desk = std::make_shared<DayDesk>();

    std::unique_ptr<PollingEngine> make() {
        config->local_mode = false;
        config->backend_url = server.http_url();
        config->api_token = "sandbox-token";
        config->revaluation_interval = 0;
        config->bias_threshold_pct = 50.0;  // a steady market: the strategy alone decides
        return std::make_unique<PollingEngine>(std::vector<std::string>{"OGDC", "HBL"}, std::make_shared<BuyOgdc>(),
                                               EngineOptions{.data_service = desk, .config = config, .bot_id = "bot1"});
    }

    /// Runs the engine until the clock reaches `until`, then cancels it as
    /// an interrupt would. Returns standard output.
    std::string run_until(PollingEngine& engine, const DateTime& until) {
        ::testing::internal::CaptureStdout();
        const auto error = run_virtual(clock, [&] { return engine.run_forever(); },
                                       [&](core::aio::Task& main) {
                                           if (clock.now() >= until) main.cancel();
                                       });
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (error) std::rethrow_exception(error);
        return out;
    }

    std::vector<std::string> lines_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines.lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(EndToEndTest, TwoExchangeDaysWithARestartInBetween) {
    // ---- Monday: the first run trades, reports and stops after the close.
    clock.set(T(9, 40));
    auto engine = make();
    const std::string monday = run_until(*engine, T(16, 0));

    const auto trades = engine->portfolio->trades();
    ASSERT_EQ(trades.size(), 1u);  // one decided signal, filled once
    EXPECT_EQ(trades[0].symbol, "OGDC");
    EXPECT_EQ(trades[0].side, "BUY");
    EXPECT_EQ(trades[0].quantity, 1000.0);  // 100,000 rupees at 100
    EXPECT_EQ(trades[0].price, 100.0);
    EXPECT_DOUBLE_EQ(trades[0].fees, 150.0);  // 0.15% of the notional
    EXPECT_EQ(trades[0].ts, T(9, 45));

    // One compact report line per cycle, 09:45 to 15:30, each with the day's
    // state; the first shows the fill.
    const auto reports = lines_starting("RUN ");
    ASSERT_EQ(reports.size(), 24u);
    EXPECT_EQ(reports.front(),
              "RUN 09:45 PKT | Cash 899,850 | Equity 999,850 | PnL -150 | Session -0.01% | Total -0.01% | "
              "Positions 1 | Exposure 10.00%");
    EXPECT_EQ(reports.back().substr(0, 13), "RUN 15:30 PKT");
    EXPECT_TRUE(printed("[bot1] Publishing cycle report: equity=999850.00, positions=1"));
    EXPECT_TRUE(printed("[bot1] ✓ Portfolio state sent to backend (equity=999850.00)"));
    EXPECT_FALSE(printed("Failed to send portfolio update"));
    EXPECT_NE(monday.find("SESSION SUMMARY\n" + std::string(70, '-') +
                          "\nTotal Cycles: 24 (0 warm-start + 24 live)\nJoined Mid-Session: No\nTotal Trades: 1\n"
                          "Final Equity: 999,850 PKR\nFinal Cash: 899,850 PKR\n"),
              std::string::npos)
        << monday;
    EXPECT_TRUE(printed("Positions: OGDC 1000 @ 100.00"));

    // The backend saw every cycle (the relay and the engine's own push), the
    // fill and the engine's events.
    const auto updates = backend.posts("/portfolio_update");
    EXPECT_EQ(updates.size(), 2u * 24u);
    EXPECT_EQ(updates.front().at("equity"), 999'850.0);
    EXPECT_EQ(updates.front().at("positions").at(0).at("symbol"), "OGDC");
    const auto trade_logs = backend.posts("/trade_log");
    ASSERT_EQ(trade_logs.size(), 1u);
    EXPECT_EQ(trade_logs[0].at("trades").at(0).at("symbol"), "OGDC");
    std::vector<std::string> events;
    for (const auto& e : backend.posts("/log_event")) events.push_back(e.at("message").get<std::string>());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "Paper trading engine started");
    EXPECT_EQ(events.back(), "Paper trading engine stopped");

    // A signal decided after the close waits in the deferred-signal store for
    // the next open.
    engine->pendbox = std::make_shared<Pendbox>(PendboxOptions{.bot_id = "bot1"});
    SignalSnapshot held{.symbol = "HBL", .side = "BUY", .strategy_signal = "BUY", .bias = "NEUTRAL",
                        .generated_at = T(15, 45), .signal_price = 50.0, .vwap = 50.0, .target_qty = 2000,
                        .note = "strategy-driven trade", .batch_label = "15:30-15:45"};
    engine->_save_signal_to_queue(held);
    ASSERT_TRUE(held.signal_id);

    const auto monday_summary = engine->portfolio->get_summary();
    engine.reset();  // the process ends

    // ---- Tuesday: a new process restores the account and the held signal.
    clock.set(T(10, 0, 1));
    lines.clear();
    auto restarted = make();
    const auto restored = restarted->portfolio->get_summary();
    EXPECT_EQ(restored.cash, monday_summary.cash);
    EXPECT_EQ(restored.positions, monday_summary.positions);
    EXPECT_EQ(restarted->_initial_equity, monday_summary.equity);
    EXPECT_TRUE(printed("Updated position: OGDC x 1000 @ 100.15"));
    const auto account = restarted->account_manager->load_account();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->cash, monday_summary.cash);

    restarted->pendbox = std::make_shared<Pendbox>(PendboxOptions{.bot_id = "bot1"});
    restarted->_load_queued_signals_from_storage();
    ASSERT_EQ(restarted->_queued_signals.size(), 1u);
    EXPECT_EQ(restarted->_queued_signals[0], held);
    EXPECT_EQ(restarted->_queued_signals[0].signal_id, held.signal_id);

    // The market is open at start: the held signal is filled first. The new
    // process holds no active signal, so the strategy's standing BUY of OGDC
    // is a new signal at the first cycle and is filled once more.
    const std::string tuesday = run_until(*restarted, T(11, 0, 1));
    EXPECT_TRUE(printed("Market is open on startup. Processing queued signals..."));
    EXPECT_TRUE(restarted->_queued_signals.empty());
    const auto all = restarted->portfolio->trades();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].symbol, "HBL");
    EXPECT_EQ(all[1].quantity, 2000.0);
    EXPECT_EQ(all[1].ts, T(10, 0, 1));
    EXPECT_EQ(all[2].symbol, "OGDC");
    EXPECT_EQ(all[2].quantity, 1000.0);
    Pendbox store(PendboxOptions{.bot_id = "bot1"});
    const auto executed = store.get_queued_signals("executed");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0].signal_id, *held.signal_id);
    EXPECT_EQ(store.count_queued(), 0);
    // 10:00 to 10:45: four cycles of the new session, reported and pushed.
    EXPECT_EQ(lines_starting("RUN ").size(), 4u);
    EXPECT_NE(tuesday.find("Total Trades: 2\n"), std::string::npos) << tuesday;  // this session's trades
    EXPECT_TRUE(printed("Positions: OGDC 2000 @ 100.00 | HBL 2000 @ 50.00"));
    // The start-up sync published the restored book once before the cycles.
    const auto tuesday_updates = backend.posts("/portfolio_update");
    ASSERT_EQ(tuesday_updates.size(), 2u * 24u + 1u + 2u * 4u);
    EXPECT_EQ(tuesday_updates[48].at("status"), "running");
    EXPECT_EQ(tuesday_updates[48].at("equity"), 1'000'000.0);  // held at its average cost
    EXPECT_EQ(tuesday_updates.back().at("equity"), 999'550.0);
}

}  // namespace
}  // namespace velmora::testing
