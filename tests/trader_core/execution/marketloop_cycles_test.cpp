// The live engine's cycle scheduling in polling mode: the cycle grid, local
// time, intraday history loading, the polling step in every market state, the
// per-cycle pass and close, the off-hours scan and the wait between cycles.
// Everything runs on a ManualClock. The operations of signal decision and
// reporting are test doubles here (CycleEngine).

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "tests/support/http_server.hpp"
#include "tests/support/locked_folder.hpp"
#include "tests/support/sandbox_backend.hpp"
#include "tests/support/sandbox_server.hpp"
#include "tests/trader_core/execution/marketloop_support.hpp"
#include "velmora/client.hpp"
#include "velmora/core/csv.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/sqlite.hpp"
#include "velmora/data/quotepump.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"
#include "velmora/trader_core/utils/metrics_csv.hpp"
#include "velmora/utils/exceptions.hpp"
#include "velmora/utils/market_hours.hpp"

namespace velmora::testing {
namespace {

using core::DateTime;
using core::Json;
using trader_core::execution::CycleReport;
using trader_core::execution::TelemetrySink;

constexpr const char* kZone = "Asia/Karachi";

/// Exchange time on Monday 2024-01-15 (day 0), Tuesday (1), ...
DateTime T(int h, int m, int s = 0, int day = 0) { return DateTime::from_local(2024, 1, 15 + day, h, m, s, kZone); }

/// A REST service whose intraday records the test sets per symbol; with
/// `generate`, each symbol trades every minute from 09:32 up to the clock
/// (at most to 15:30) on trading days, as epoch milliseconds.
class ScriptDesk : public data::Exchdesk {
public:
    std::map<std::string, Json> records;
    std::set<std::string> provider_errors;
    std::set<std::string> other_errors;
    bool generate = false;
    /// Answer with one shared records object per symbol, as a warm cache does.
    bool shared = false;
    std::map<std::string, std::shared_ptr<const Json>> answers;
    int calls = 0;

    std::shared_ptr<const Json> get_intraday(const std::string& symbol, data::IntradayOptions) override {
        ++calls;
        if (provider_errors.count(symbol)) throw velmora::utils::DataProviderError("Library call failed: boom");
        if (other_errors.count(symbol)) throw core::RuntimeError("feed down for " + symbol);
        if (generate) return std::make_shared<const Json>(generated(symbol));
        const auto it = records.find(symbol);
        auto answer = std::make_shared<const Json>(it == records.end() ? Json::array() : it->second);
        if (!shared) return answer;
        auto& kept = answers[symbol];
        if (!kept || *kept != *answer) kept = answer;
        return kept;
    }

    static Json generated(const std::string& symbol) {
        Json out = Json::array();
        const DateTime now = core::clock().now().to_zone(kZone);
        if (!velmora::utils::PSXMarketHours::is_trading_day(now.date())) return out;
        const DateTime open = DateTime::from_local(now.year(), now.month(), now.day(), 9, 32, 0, kZone);
        const double base = symbol == "OGDC" ? 100.0 : 50.0;
        for (int i = 0; i < 360; ++i) {
            const DateTime t = open + std::chrono::minutes(i);
            if (t > now) break;
            out.push_back({{"ts", t.utc_micros() / 1000}, {"price", base + 0.01 * (i % 50)}, {"volume", 10}});
        }
        return out;
    }
};

/// A REST service that also quotes prices (the optional get_price).
class QuoteDesk final : public ScriptDesk, public data::PriceDataService {
public:
    std::map<std::string, Json> quotes;
    Json get_price(const std::string& symbol) override {
        const auto it = quotes.find(symbol);
        return it == quotes.end() ? Json() : it->second;
    }
};

class RecordingSink final : public TelemetrySink {
public:
    std::vector<CycleReport> reports;
    std::vector<std::pair<std::string, Json>> intraday;
    void publish(const CycleReport& r) override { reports.push_back(r); }
    void publish_intraday(const std::string& symbol, const Json& rows) override { intraday.emplace_back(symbol, rows); }
    std::string name() const override { return "RecordingSink"; }
};

/// The engine with the operations of signal decision and reporting replaced
/// by scripted doubles; its own cycle scheduling is the real one.
class CycleEngine : public TradingEngine {
public:
    using TradingEngine::TradingEngine;

    /// Signals per symbol: side and quantity; absent = no signal.
    std::map<std::string, std::pair<std::string, std::int64_t>> signals;
    /// Per symbol: the slippage a fill reports.
    std::map<std::string, double> fill_slippage;
    std::vector<std::pair<std::string, std::int64_t>> fills;
    std::vector<Json> payloads;
    std::vector<std::string> snapshots;
    std::vector<std::vector<Json>> backend_orders;
    int publishes = 0;
    int publish_failures = 0;  // the next n _publish_cycle calls throw
    int syncs = 0;

    Json _summarize_empty_batch(const std::string& symbol, const DateTime&, const DateTime&) override {
        return Json{{"symbol", symbol}, {"status", "empty"}, {"note", "no trades in window"}};
    }
    std::pair<std::optional<SignalSnapshot>, Json> _build_signal_snapshot(const std::string& symbol,
                                                                          const core::Frame& df,
                                                                          const DateTime& end) override {
        Json summary = {{"symbol", symbol}, {"status", "ok"}};
        const auto it = signals.find(symbol);
        if (it == signals.end()) return {std::nullopt, summary};
        SignalSnapshot s{.symbol = symbol, .side = it->second.first, .strategy_signal = it->second.first,
                         .bias = it->second.first, .generated_at = end, .signal_price = df.to_f64("price").back(),
                         .vwap = 0.0, .target_qty = it->second.second};
        return {s, summary};
    }
    std::optional<Json> _execute_signal(SignalSnapshot& s, Json& summary, const DateTime& now, Json& positions,
                                        Json& cash) override {
        fills.emplace_back(s.symbol, s.target_qty);
        const double price = s.signal_price;
        portfolio->record_trade(now, s.symbol, *s.side, static_cast<double>(s.target_qty), price, 1.0);
        s.executed_at = now;
        cash["value"] = cash["value"].get<double>() - price * static_cast<double>(s.target_qty);
        positions[s.symbol] = s.target_qty;
        Json out = summary;
        out["executed_qty"] = s.target_qty;
        out["note"] = "filled";
        return Json{{"summary", out},
                    {"trade", {{"symbol", s.symbol}, {"side", *s.side}, {"quantity", s.target_qty}, {"price", price}}},
                    {"commission", 1.0},
                    {"slippage_bps", fill_slippage.count(s.symbol) ? fill_slippage[s.symbol] : 0.0}};
    }
    void _process_backend_queued_orders(const std::vector<Json>& orders, const DateTime&) override {
        backend_orders.push_back(orders);
    }
    std::vector<Json> _get_recent_trades(std::optional<std::size_t>) override { return {}; }
    void _log_metrics(const Json& payload, const DateTime&, bool, std::optional<std::vector<Json>>) override {
        payloads.push_back(payload);
    }
    void _publish_cycle(const DateTime&, const Json&, const Json&, const Json&, const Json&, double, double,
                        std::optional<Json>) override {
        if (publish_failures > 0) {
            --publish_failures;
            throw core::RuntimeError("dashboard down");
        }
        ++publishes;
    }
    void _publish_snapshot(const DateTime&, const std::string& status) override { snapshots.push_back(status); }
    void _sync_initial_portfolio() override {}
    core::aio::Awaitable<void> _sync_positions_with_backend() override {
        ++syncs;
        co_return;
    }
    void _print_hourly_summary(const DateTime&) override {}
    void _print_session_summary() override {}
};

class CyclesTest : public EngineFixture {
protected:
    CyclesTest() {
        config->revaluation_interval = 0;
        clock.set(T(10, 30));
        velmora::utils::PSXMarketHours::clear_holidays();
    }
    ~CyclesTest() override { velmora::utils::PSXMarketHours::clear_holidays(); }

    std::shared_ptr<ScriptDesk> desk = std::make_shared<ScriptDesk>();

    std::unique_ptr<CycleEngine> engine_with(std::shared_ptr<data::Exchdesk> service,
                                             std::vector<std::string> syms = {"OGDC", "HBL"},
                                             std::string bot = "bot1") {
        auto e = std::make_unique<CycleEngine>(std::move(syms), std::make_shared<FakeStrategy>(),
                                               EngineOptions{.data_service = std::move(service), .config = config,
                                                             .bot_id = std::move(bot)});
        // The state start-up leaves on Monday 2024-01-15.
        e->_session_start = T(9, 30);
        e->_session_end = T(15, 45);
        e->_local_tz = kZone;
        e->_today_date = T(12, 0).date();
        e->is_running = true;
        return e;
    }
    std::unique_ptr<CycleEngine> engine() { return engine_with(desk); }

    /// Runs one awaitable in virtual time; returns the virtual seconds it took.
    double timed(std::function<core::aio::Awaitable<void>()> make) {
        const DateTime before = clock.now();
        ::testing::internal::CaptureStdout();
        const auto error = run_virtual(clock, std::move(make));
        stdout_text = ::testing::internal::GetCapturedStdout();
        if (error) std::rethrow_exception(error);
        return static_cast<double>((clock.now() - before).count()) / 1e6;
    }
    std::string stdout_text;

    std::size_t count_lines(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& l : lines.lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

    /// Intraday records at exchange times `hm` (hour, minute), epoch seconds.
    static Json trades_at(const std::vector<std::tuple<int, int, double>>& rows, int day = 0) {
        Json out = Json::array();
        for (const auto& [h, m, p] : rows)
            out.push_back({{"ts", T(h, m, 0, day).utc_micros() / 1'000'000}, {"price", p}, {"volume", 100}});
        return out;
    }
};

// ---- 9.102: the cycle grid ----------------------------------------------------------------

TEST_F(CyclesTest, FloorAndCycleEndFollowTheWorkedExamples) {
    auto e = engine();
    for (const auto& [when, slot] : std::vector<std::pair<DateTime, DateTime>>{
             {T(9, 0), T(9, 30)}, {T(9, 30), T(9, 30)}, {T(9, 44, 59), T(9, 30)}, {T(9, 45), T(9, 45)},
             {T(10, 7), T(10, 0)}})
        EXPECT_EQ(e->_floor_to_cycle(when), slot) << when;

    struct Case {
        std::optional<DateTime> last, now, expected;
    };
    const std::vector<Case> cases = {
        {T(9, 30), T(9, 40), std::nullopt},   {T(9, 30), T(9, 45), T(9, 45)},  {T(9, 45), T(9, 59), std::nullopt},
        {T(9, 45), T(11, 7), T(11, 0)},       {T(15, 30), T(15, 44), std::nullopt},
        {T(15, 30), T(15, 45), T(15, 45)},    {T(15, 30), T(16, 0), std::nullopt},
        {T(9, 30), T(9, 0), std::nullopt},    {std::nullopt, T(9, 30), T(9, 30)},
        {T(10, 0), T(10, 0), std::nullopt}};
    for (const auto& c : cases) {
        e->_last_cycle_close = c.last;
        EXPECT_EQ(e->_determine_cycle_end(*c.now), c.expected)
            << "last " << (c.last ? c.last->iso() : "none") << ", now " << *c.now;
    }
}

TEST_F(CyclesTest, NextBoundaryFollowsTheWorkedExamples) {
    auto e = engine();
    struct Case {
        std::optional<DateTime> last;
        DateTime now, expected;
    };
    const std::vector<Case> cases = {
        {T(10, 15), T(10, 16, 30), T(10, 30)},
        {T(10, 15), T(10, 31, 10), T(10, 45)},
        {T(10, 15), T(10, 44, 58), T(10, 45, 3)},           // now + 5 s is later than the grid point
        {T(15, 30), T(15, 31), T(9, 30, 0, 1)},             // next is the session end: next open
        {std::nullopt, T(9, 52), T(10, 0)},
    };
    for (const auto& c : cases) {
        e->_last_cycle_close = c.last;
        EXPECT_EQ(e->_next_cycle_ts(c.now), c.expected) << "now " << c.now;
    }
}

TEST_F(CyclesTest, DailyAndLongerCyclesStepWeekdays) {
    struct Case {
        int minutes;
        std::optional<DateTime> last;
        DateTime now, expected;
    };
    // Monday is day 0; Friday day 4; the next Monday day 7.
    const std::vector<Case> cases = {
        {1440, T(9, 30), T(10, 0), T(9, 30, 0, 1)},
        {1440, T(9, 30, 0, 4), T(10, 0, 0, 4), T(9, 30, 0, 7)},
        {1440, T(8, 0, 0, 1), T(10, 0, 0, 1), T(9, 30, 0, 2)},
        // After 15:30 the boundary would be Thursday's open, which would skip
        // Wednesday's cycle: it is Wednesday's session start instead.
        {1440, T(15, 45, 0, 1), T(16, 0, 0, 1), T(9, 30, 0, 2)},
        {1440, T(15, 30, 0, 1), T(16, 0, 0, 1), T(15, 30, 0, 2)},
        {1440, std::nullopt, T(14, 0, 0, 4), T(9, 30, 0, 7)},
        {2880, T(9, 30, 0, 3), T(10, 0, 0, 3), T(9, 30, 0, 7)},
        {10080, T(9, 30, 0, 1), T(10, 0, 0, 1), T(9, 30, 0, 8)},
    };
    for (const auto& c : cases) {
        config->cycle_minutes = c.minutes;
        auto e = engine();
        e->_cycle_delta = std::chrono::minutes(c.minutes);
        e->_last_cycle_close = c.last;
        EXPECT_EQ(e->_next_cycle_ts(c.now), c.expected) << c.minutes << " min, now " << c.now;
    }
    config->cycle_minutes = 1440;
    auto e = engine();
    EXPECT_EQ(e->_floor_to_cycle(T(10, 0, 0, 5)), T(9, 30, 0, 7));  // Saturday maps to Monday's start
}

TEST_F(CyclesTest, FastModeStepsFromTheLastCloseWhateverTheTime) {
    config->fast_sleep_seconds = 0.0;
    auto e = engine();
    e->_last_cycle_close = T(10, 0);
    EXPECT_EQ(e->_determine_cycle_end(T(17, 0)), T(10, 15));
    EXPECT_EQ(e->_determine_cycle_end(T(9, 0)), std::nullopt);
    e->_last_cycle_close.reset();
    EXPECT_EQ(e->_determine_cycle_end(T(9, 31)), T(9, 45));
    // A missing window half is filled from now's day.
    e->_session_end.reset();
    EXPECT_EQ(e->_determine_cycle_end(T(9, 31, 0, 1)), T(9, 45, 0, 1));
    EXPECT_EQ(e->_session_start, T(9, 30, 0, 1));
    EXPECT_EQ(e->_session_end, T(15, 45, 0, 1));
}

// ---- 9.106: local time and first trades --------------------------------------------------

TEST_F(CyclesTest, LocalTimeAndFirstTradesOfTheDay) {
    auto e = engine();
    EXPECT_EQ(e->_format_local_time(DateTime::parse_iso("2025-03-14T09:30:00")), "09:30 PKT");
    EXPECT_EQ(e->_format_local_time(DateTime::parse_iso("2025-03-14T04:30:00+00:00")), "09:30 PKT");
    EXPECT_EQ(e->_to_utc_timestamp(DateTime::parse_iso("2025-03-14T09:30:00")).iso(), "2025-03-14T04:30:00+00:00");

    e->_record_symbol_first_trade("OGDC", DateTime::parse_iso("2024-01-15T04:32:05+00:00"), 245.1);
    e->_record_symbol_first_trade("OGDC", DateTime::parse_iso("2024-01-15T04:31:00+00:00"), 1.0);
    EXPECT_EQ(count_lines("First trade today"), 1u);
    EXPECT_TRUE(printed("[OGDC] First trade today: 09:32:05 PKT @ 245.10"));
    EXPECT_EQ(e->get_today_first_price("OGDC"), 245.1);
    EXPECT_EQ(e->get_today_first_trade_time("HBL"), std::nullopt);
    e->_log_daily_first_trades();
    EXPECT_TRUE(printed("Today's first trades (PKT):"));
    EXPECT_TRUE(printed("[OGDC] 09:32 PKT @ 245.10"));
    EXPECT_TRUE(printed("[HBL] No trades yet today."));

    // A zone the database does not know: times are shown as they are.
    settings.timezone = "Nowhere/Atlantis";
    e->_local_tz.reset();
    EXPECT_EQ(e->_format_local_time(DateTime::parse_iso("2025-03-14T09:30:00"), "%H:%M"), "09:30");
    EXPECT_EQ(e->_local_tz, std::nullopt);
}

// ---- 9.107: intraday history -------------------------------------------------------------------

TEST_F(CyclesTest, HistoryRecordsBecomeOneDayOfTradesInUtc) {
    auto e = engine();
    const std::int64_t t0930 = T(9, 30).utc_micros() / 1'000'000;  // epoch seconds
    struct Case {
        std::string name;
        Json records;
        std::vector<double> prices;
        std::vector<double> volumes;
    };
    const std::vector<Case> cases = {
        {"milliseconds", Json::array({{{"ts", (t0930 + 60) * 1000}, {"price", 10.0}, {"volume", 5}}}), {10.0}, {5.0}},
        {"seconds", Json::array({{{"ts", t0930 + 60}, {"price", 11.0}, {"volume", 5}}}), {11.0}, {5.0}},
        {"first value in ms, a later one in s falls in 1970",
         Json::array({{{"ts", (t0930 + 60) * 1000}, {"price", 1.0}}, {{"ts", t0930 + 120}, {"price", 2.0}}}),
         {1.0},
         {0.0}},
        {"aliases and no volume",
         Json::array({{{"timestamp", "2024-01-15T05:00:00"}, {"PRICE", 12.0}}}),  // naive text is UTC: 10:00 PKT
         {12.0},
         {0.0}},
        {"bad rows", Json::array({{{"ts", t0930 + 60}, {"price", nullptr}}, {{"ts", "garbage"}, {"price", 3.0}},
                                  {{"ts", t0930 + 180}, {"price", 4.0}, {"volume", "n/a"}}}),
         {4.0},
         {0.0}},
        {"other days and after up_to are cut",
         Json::array({{{"ts", T(10, 0, 0, -1).utc_micros() / 1'000'000}, {"price", 8.0}},
                      {{"ts", t0930 + 3600}, {"price", 9.0}},                  // 10:30 exactly: kept
                      {{"ts", t0930 + 3601}, {"price", 7.0}},                  // a second later
                      {{"ts", t0930 + 1800}, {"price", 6.0}}}),                // unsorted input
         {6.0, 9.0},
         {0.0, 0.0}},
    };
    for (const auto& c : cases) {
        desk->records["OGDC"] = c.records;
        e->_symbol_first_trade_time.clear();
        e->_last_seen_ts.clear();
        const core::Frame f = e->_load_symbol_history("OGDC", T(10, 30), false, false);
        EXPECT_EQ(f.to_f64("price"), c.prices) << c.name;
        EXPECT_EQ(f.to_f64("volume"), c.volumes) << c.name;
        for (const auto& t : f.datetimes("ts")) EXPECT_EQ(t->offset_seconds(), 0) << c.name;
    }
    // ts and timestamp both: ts is used and timestamp comes back as a column.
    desk->records["OGDC"] = Json::array({{{"ts", t0930 + 60}, {"timestamp", "x"}, {"price", 1.0}}});
    e->_symbol_first_trade_time.clear();
    const core::Frame both = e->_load_symbol_history("OGDC", T(10, 30), false, false);
    EXPECT_TRUE(both.has("timestamp"));
    EXPECT_EQ(both.columns().front(), "ts");
    // Exactly 1e12 is read as seconds (year 33658), so nothing of today is left.
    desk->records["OGDC"] = Json::array({{{"ts", 1'000'000'000'000LL}, {"price", 1.0}}});
    EXPECT_TRUE(e->_load_symbol_history("OGDC", T(10, 30), false, false).empty());
    // No price column at all is an error of the load.
    desk->records["OGDC"] = Json::array({{{"ts", t0930}, {"last", 1.0}}});
    EXPECT_THROW(e->_load_symbol_history("OGDC", T(10, 30), false, false), core::KeyError);
}

// Records that span a change of the zone's offset are filtered row by row
// (under one offset the day's rows are found by search).
TEST_F(CyclesTest, HistoryAcrossAnOffsetChangeKeepsTodaysRowsUpToTheCycle) {
    auto e = engine();
    e->_local_tz = "Europe/London";  // summer time from 2024-03-31 01:00 UTC
    const auto utc = [](int day, int h) { return DateTime::from_fields(2024, 3, day, h, 0, 0, 0, 0); };
    const DateTime monday = DateTime::from_fields(2024, 4, 1, 10, 30, 0, 0, 3600);  // 09:30 UTC
    e->_today_date = monday.date();
    Json records = Json::array();
    for (const auto& [t, p] : std::vector<std::pair<DateTime, double>>{
             {utc(29, 12), 1.0},                   // Friday, before the change
             {utc(31, 23) + std::chrono::hours(1), 2.0},  // Monday 01:00 summer time
             {utc(31, 23) + std::chrono::hours(9), 3.0},  // 09:00 summer time
             {utc(31, 23) + std::chrono::hours(11), 4.0},  // 11:00: after the cycle
         })
        records.push_back({{"ts", t.utc_micros() / 1000}, {"price", p}, {"volume", 1}});
    // 00:30 summer time on Monday is 23:30 UTC on Sunday: Monday by the zone.
    records.push_back({{"ts", (utc(31, 23) + std::chrono::minutes(30)).utc_micros() / 1000}, {"price", 5.0}});
    desk->records["OGDC"] = records;
    const core::Frame f = e->_load_symbol_history("OGDC", monday, false, false);
    EXPECT_EQ(f.to_f64("price"), (std::vector<double>{5.0, 2.0, 3.0}));
}

TEST_F(CyclesTest, HistoryRecordsTheFirstTradePublishesOnceAndFallsBackWhenAsked) {
    auto e = engine();
    desk->shared = true;  // the same records object each time: read once, filtered at each load
    auto sink = std::make_shared<RecordingSink>();
    e->_telemetry = sink;
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}, {9, 40, 101.0}, {10, 0, 102.0}});
    (void)e->_load_symbol_history("OGDC", T(9, 45), false, /*publish=*/false);
    EXPECT_TRUE(printed("[OGDC] First trade today: 09:32:00 PKT @ 100.00"));
    const core::Frame f = e->_load_symbol_history("OGDC", T(10, 30), false, /*publish=*/true);
    EXPECT_EQ(f.rows(), 3u);
    ASSERT_EQ(sink->intraday.size(), 1u);  // only the trade the first load had not seen
    EXPECT_EQ(sink->intraday[0].second,
              Json::array({{{"ts", "2024-01-15T05:00:00+00:00"}, {"price", 102.0}, {"volume", 100.0}}}));
    (void)e->_load_symbol_history("OGDC", T(10, 30), false, true);
    EXPECT_EQ(sink->intraday.size(), 1u);

    // Nothing today: empty, or the latest day with trades when asked.
    desk->records["HBL"] = trades_at({{10, 0, 50.0}, {15, 0, 51.0}}, -3);  // Friday
    EXPECT_TRUE(e->_load_symbol_history("HBL", T(10, 30), false, true).empty());
    const core::Frame recent = e->_load_symbol_history("HBL", T(10, 30), false, true, /*fallback_to_recent=*/true);
    EXPECT_EQ(recent.to_f64("price"), (std::vector<double>{50.0, 51.0}));
    EXPECT_TRUE(printed("[HBL] No data for today. Falling back to most recent data: 2024-01-12"));
    EXPECT_FALSE(e->get_today_first_price("HBL"));
    EXPECT_EQ(sink->intraday.size(), 1u);
    EXPECT_EQ(e->_last_seen_ts.at("HBL"), T(15, 0, 0, -3));
}

TEST_F(CyclesTest, HistoryLoadFailures) {
    auto e = engine();
    // A data-provider error: the stored table, a line and an event.
    desk->provider_errors = {"OGDC"};
    e->_intraday_cache["OGDC"] = intraday({{"2024-01-15T09:45:00+05:00", 99.0}});
    const core::Frame cached = e->_load_symbol_history("OGDC", T(10, 30), false, true);
    EXPECT_EQ(cached.to_f64("price"), (std::vector<double>{99.0}));
    EXPECT_TRUE(printed("Intraday fetch failed for OGDC: Library call failed: boom"));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"data_provider_error"}));
    EXPECT_TRUE(e->_load_symbol_history("HBL", T(10, 30), false, true).empty());
    // Any other error of the service reaches the caller.
    desk->other_errors = {"HBL"};
    EXPECT_THROW(e->_load_symbol_history("HBL", T(10, 30), false, true), core::RuntimeError);
    // An empty answer changes nothing.
    desk->other_errors.clear();
    e->_today_date.reset();
    EXPECT_TRUE(e->_load_symbol_history("HBL", T(10, 30), false, true).empty());
    EXPECT_EQ(e->_today_date, std::nullopt);
    // WebSocket LIVE mode refuses before any request.
    auto provider = std::make_shared<FakeProvider>();
    auto live = std::make_unique<CycleEngine>(
        std::vector<std::string>{"OGDC"}, std::make_shared<FakeStrategy>(),
        EngineOptions{.data_service = provider, .config = config, .bot_id = "bot2",
                      .trading_mode = data::TradingMode::LIVE});
    try {
        (void)live->_load_symbol_history("OGDC", T(10, 30), false, false);
        FAIL();
    } catch (const core::RuntimeError& err) {
        EXPECT_TRUE(std::string(err.what()).starts_with(
            "ARCHITECTURE VIOLATION: Cannot call _load_symbol_history() for OGDC in WebSocket LIVE mode."));
    }
    EXPECT_THROW(live->_process_cycle(T(10, 30), true, false, false), core::RuntimeError);
}

// ---- 9.104: the signal rule -----------------------------------------------------------------------

TEST_F(CyclesTest, SignalRuleTable) {
    enum Prev { None, Pending, Executed };
    struct Case {
        Prev previous;
        std::optional<std::int64_t> signal_qty;  // previous has qty 10
        std::string status;
        std::optional<std::int64_t> filled;
        std::optional<std::int64_t> active_after;
    };
    const std::vector<Case> cases = {
        {Pending, 20, "execute_pending", 10, 20},   {Pending, 10, "execute_pending", 10, 10},
        {Pending, std::nullopt, "execute_pending", 10, 10}, {Executed, 10, "unchanged", std::nullopt, 10},
        {Executed, 20, "refreshed", 20, 20},         {None, 20, "refreshed", 20, 20},
        {Executed, std::nullopt, "no_signal", std::nullopt, std::nullopt},
        {None, std::nullopt, "no_signal", std::nullopt, std::nullopt},
    };
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}, {10, 20, 101.0}});
    for (const auto& c : cases) {
        auto e = engine_with(desk, {"OGDC"});
        if (c.previous != None) {
            SignalSnapshot prev{.symbol = "OGDC", .side = "BUY", .strategy_signal = "BUY", .bias = "BUY",
                                .generated_at = T(10, 15), .signal_price = 100.0, .vwap = 0.0, .target_qty = 10};
            if (c.previous == Executed) prev.executed_at = T(10, 15);
            e->_active_signals["OGDC"] = prev;
        }
        if (c.signal_qty) e->signals["OGDC"] = {"BUY", *c.signal_qty};
        e->_last_cycle_close = T(10, 15);
        e->_process_cycle(T(10, 30), true, false, false);
        const std::string label = fmt::format("previous {} signal {}", static_cast<int>(c.previous),
                                              c.signal_qty ? *c.signal_qty : -1);
        ASSERT_EQ(e->payloads.size(), 1u) << label;
        EXPECT_EQ(e->fills.size(), c.filled ? 1u : 0u) << label;
        if (c.filled && !e->fills.empty()) {
            EXPECT_EQ(e->fills[0].second, *c.filled) << label;
        }
        const auto active = e->_active_signals.find("OGDC");
        EXPECT_EQ(active == e->_active_signals.end() ? std::nullopt : std::optional(active->second.target_qty),
                  c.active_after)
            << label;
        const auto events = system_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("context").at("status"), c.status) << label;
    }
}

// ---- 9.104: backend queue while trading is closed (mended: handed off once) ------------------------

TEST_F(CyclesTest, ASignalHandedToTheBackendIsNeverQueuedOrFilledAgain) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    auto e = engine_with(desk, {"OGDC", "HBL"});
    e->_backend_client = std::make_shared<client::Velmora>(client::VelmoraOptions{
        .bot_id = "bot1", .api_token = "sandbox-token", .backend_url = server.http_url()});
    e->signals["OGDC"] = {"BUY", 100};
    e->signals["HBL"] = {"HOLD", 5};  // neither BUY nor SELL: nothing queued
    desk->records["OGDC"] = trades_at({{9, 32, 95.5}, {15, 20, 95.5}});
    desk->records["HBL"] = trades_at({{9, 40, 50.0}});

    // Evening, first closed step of the day: the off-hours scan queues the
    // order and says so.
    clock.set(T(17, 0));
    e->_off_hours_scan_done = false;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(run_virtual(clock, [&] { return e->cycle_once(); }), nullptr);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(backend.orders().size(), 1u);
    EXPECT_EQ(backend.orders()[0].at("order_type"), "MARKET");
    EXPECT_EQ(backend.orders()[0].at("quantity"), 100.0);
    EXPECT_TRUE(printed("[bot1] ✓ Order queued to backend: OGDC BUY x 100"));
    EXPECT_TRUE(printed("✅ OFF-HOURS SCAN COMPLETE: 1 signal(s) queued for next market open."));
    EXPECT_TRUE(printed("   -> OGDC: BUY 100 @ ~95.50"));
    EXPECT_FALSE(printed("No signals generated."));
    EXPECT_TRUE(e->_active_signals.at("OGDC").executed_at);

    // Later closed cycles of the same signal queue nothing more.
    e->_process_cycle(T(17, 15), false, false, false);
    e->_process_cycle(T(17, 30), false, false, false);
    EXPECT_EQ(backend.orders().size(), 1u);
    // Nor does the open fill it locally on top of the backend's execution.
    clock.set(T(10, 30, 0, 1));
    desk->records["OGDC"] = trades_at({{9, 32, 96.0}, {10, 15, 96.5}}, 1);
    e->_today_date = T(12, 0, 0, 1).date();
    e->_symbol_first_trade_time.clear();
    e->_session_start = T(9, 30, 0, 1);
    e->_session_end = T(15, 45, 0, 1);
    e->_last_cycle_close = T(10, 15, 0, 1);
    e->_process_cycle(T(10, 30, 0, 1), true, false, false);
    EXPECT_TRUE(e->fills.empty());
    EXPECT_EQ(e->portfolio->trade_count(), 0u);
    // A new, different signal is a new order.
    e->signals["OGDC"] = {"SELL", 40};
    clock.set(T(17, 0, 0, 1));
    e->_process_cycle(T(17, 0, 0, 1), false, false, false);
    ASSERT_EQ(backend.orders().size(), 2u);
    EXPECT_EQ(backend.orders()[1].at("side"), "SELL");
}

TEST_F(CyclesTest, QueueingWithoutABackendOrWithAFailingOneKeepsTheSignalPending) {
    auto e = engine_with(desk, {"OGDC"});
    e->signals["OGDC"] = {"BUY", 10};
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}});
    clock.set(T(17, 0));
    e->_process_cycle(T(17, 0), false, false, false);
    EXPECT_TRUE(printed("[bot1] ⚠️ No backend client configured - cannot queue order"));
    EXPECT_FALSE(e->_active_signals.at("OGDC").executed_at);
    // A backend client that cannot queue orders (the telemetry client): the
    // failure line, the signal stays pending.
    e->_backend_client = trader_core::execution::BackendClient(std::in_place_index<1>, nullptr);
    e->_process_cycle(T(17, 15), false, false, false);
    EXPECT_TRUE(printed("[bot1] ❌ FAILED to queue order to backend:"));
    EXPECT_FALSE(e->_active_signals.at("OGDC").executed_at);
    // Nothing generated, nothing held: the scan says so.
    e->signals.clear();
    e->_active_signals.clear();
    e->_backend_client = {};
    e->_run_off_hours_scan();
    EXPECT_TRUE(printed("✅ OFF-HOURS SCAN COMPLETE: No signals generated.\n"));
}

TEST_F(CyclesTest, BackendErrorTextReachesTheConsoleWithoutControlCharacters) {
    // A backend whose error pages try to clear the screen, retitle the
    // window and ring the bell.
    const std::string hostile = "\x1b[2J\x1b]0;owned\x07refused\r\nFAKE LINE";
    HttpTestServer server;
    server.on("GET", "/auth/verify", CannedResponse{.body = R"({"valid": true})"});
    server.on("GET", "/orders", CannedResponse{.status = 500, .body = hostile, .content_type = "text/plain"});
    server.on("POST", "/orders", CannedResponse{.status = 500, .body = hostile, .content_type = "text/plain"});
    config->backend_url = server.url();
    auto e = engine_with(desk, {"OGDC"});
    e->_backend_client = std::make_shared<client::Velmora>(
        client::VelmoraOptions{.bot_id = "bot1", .api_token = "tok", .backend_url = server.url()});
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}});

    clock.set(T(10, 31));  // open: the queued orders are read first
    timed([&] { return e->cycle_once(); });
    e->signals["OGDC"] = {"BUY", 10};
    clock.set(T(17, 0));  // closed: the signal is queued to the backend
    e->_process_cycle(T(17, 0), false, false, false);

    for (const char* prefix :
         {"❌ Failed to load queued orders from backend: ", "[bot1] ❌ FAILED to queue order to backend: "}) {
        SCOPED_TRACE(prefix);
        const auto& all = lines.lines();
        const auto it =
            std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
        ASSERT_NE(it, all.end());
        EXPECT_TRUE(it->ends_with(R"(\x1b[2J\x1b]0;owned\x07refused\r\nFAKE LINE)")) << *it;
        EXPECT_EQ(it->find_first_of("\x1b\x07\r\n"), std::string::npos) << *it;
    }
}

// ---- 9.104 / 9.105: the pass and the close ------------------------------------------------------------

TEST_F(CyclesTest, CycleCloseWithPricesRecordsEveryOutput) {
    auto e = engine_with(desk, {"OGDC", "HBL", "PSO"});
    e->signals["OGDC"] = {"BUY", 100};
    e->signals["HBL"] = {"BUY", 300};
    e->fill_slippage = {{"OGDC", 5.0}, {"HBL", 10.0}};
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}, {10, 20, 101.0}});
    desk->records["HBL"] = trades_at({{9, 35, 50.0}});
    desk->other_errors = {"PSO"};
    e->_last_cycle_close = T(10, 15);
    e->_process_cycle(T(10, 30), true, false, false);

    EXPECT_EQ(e->fills.size(), 2u);
    ASSERT_EQ(e->metrics_history.size(), 1u);
    const Json& m = e->metrics_history[0];
    EXPECT_DOUBLE_EQ(m.at("avg_slippage_bps").get<double>(), 8.75);
    EXPECT_DOUBLE_EQ(m.at("total_fees").get<double>(), 2.0);
    EXPECT_EQ(m.at("positions").size(), 2u);
    EXPECT_TRUE(m.contains("session_sharpe_ratio"));
    ASSERT_EQ(e->payloads.size(), 1u);
    EXPECT_EQ(e->payloads[0].at("prices"), (Json{{"OGDC", 101.0}, {"HBL", 50.0}}));
    EXPECT_EQ(e->publishes, 1);
    EXPECT_EQ(e->_last_cycle_close, T(10, 30));
    EXPECT_TRUE(printed("Error processing PSO in cycle 2024-01-15T10:30:00+05:00: feed down for PSO. Continuing..."));
    // Files: metrics row, two trade rows, the saved account, price lines.
    EXPECT_EQ(core::csv::read_rows(e->csv_writer->trades_path()).size(), 3u);
    EXPECT_EQ(core::csv::read_rows(e->csv_writer->metrics_path()).size(), 2u);
    const auto prices = read_jsonl(dir.path() / "logs" / "streams" / "bot1" / "prices.jsonl");
    ASSERT_EQ(prices.size(), 2u);
    EXPECT_TRUE(prices[0].at("old_price").is_null());  // first sight of the symbol
    const auto account = e->account_manager->load_account();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->positions.at("HBL").at("qty"), 300.0);
}

TEST_F(CyclesTest, CycleCloseReportsProfitAndLossAgainstTheSessionBaselineAndFilesTheRawFigures) {
    struct Case {
        bool reset;
        double realized, unrealized;  // reported in the cycle record, the payload and the portfolio line
    };
    for (const Case& c : {Case{true, 300.0, 150.0}, Case{false, 800.0, 350.0}}) {
        SCOPED_TRACE(c.reset);
        TempDir sub;
        ScopedCwd in(sub.path());
        config->reset_session_metrics_on_warm_start = c.reset;
        auto e = engine_with(desk, {"OGDC"});
        // Realized 800 (100 shares bought at 90, sold at 98); 100 held at 90
        // and marked at 93.5: unrealized 350.
        e->portfolio->record_trade(T(9, 40), "OGDC", "BUY", 200, 90.0);
        e->portfolio->record_trade(T(9, 50), "OGDC", "SELL", 100, 98.0);
        e->_metrics_baseline = {.equity = 1'000'000.0, .cash = 1'000'000.0, .unrealized_pnl = 200.0,
                                .realized_pnl = 500.0};
        desk->records["OGDC"] = trades_at({{9, 32, 93.5}});
        e->_last_cycle_close = T(10, 15);
        e->_process_cycle(T(10, 30), true, false, false);

        ASSERT_EQ(e->metrics_history.size(), 1u);
        EXPECT_DOUBLE_EQ(e->metrics_history[0].at("realized_pnl").get<double>(), c.realized);
        EXPECT_DOUBLE_EQ(e->metrics_history[0].at("unrealized_pnl").get<double>(), c.unrealized);
        ASSERT_EQ(e->payloads.size(), 1u);
        EXPECT_DOUBLE_EQ(e->payloads[0].at("realized_pnl").get<double>(), c.realized);
        EXPECT_DOUBLE_EQ(e->payloads[0].at("unrealized_pnl").get<double>(), c.unrealized);
        const auto lines_written = read_jsonl(sub.path() / "logs" / "streams" / "bot1" / "portfolio.jsonl");
        ASSERT_EQ(lines_written.size(), 1u);
        EXPECT_DOUBLE_EQ(lines_written[0].at("realized_pnl").get<double>(), c.realized);
        EXPECT_DOUBLE_EQ(lines_written[0].at("unrealized_pnl").get<double>(), c.unrealized);
        // The metrics file keeps the portfolio's own figures.
        const auto rows = core::csv::read_rows(e->csv_writer->metrics_path());
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0][4], "realized_pnl");
        EXPECT_EQ(rows[0][5], "unrealized_pnl");
        EXPECT_EQ(rows[1][4], "800.0");
        EXPECT_EQ(rows[1][5], "350.0");
        // The positions file is the one the session summary names.
        EXPECT_EQ(core::csv::read_rows("logs/default-bot1-metrics_positions.csv").size(), 2u);
    }
}

TEST_F(CyclesTest, CycleCloseReturnsAreRoundedAndTheirBasesFilledFromTheStartingCash) {
    struct Case {
        double session_base, initial_base;  // 0: empty
        double cash_change;                 // cycle equity = 1,000,000 + this (nothing held)
        double session_return, cumulative_return;
    };
    const std::vector<Case> cases = {
        {1'000'000.0, 1'000'000.0, 12'345.678, 1.23, 1.23},
        {1'000'000.0, 990'000.0, 12'345.678, 1.23, 2.26},
        {1'010'000.0, 1'000'000.0, -5'000.0, -1.49, -0.5},
        // Both empty: both become the portfolio's starting cash first.
        {0.0, 0.0, 5'000.0, 0.5, 0.5},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        auto e = engine_with(desk, {"OGDC"}, "bot" + std::to_string(++n));
        e->portfolio->apply_cash_adjustment(c.cash_change);
        e->_session_start_equity = c.session_base;
        e->_initial_equity = c.initial_base;
        desk->records["OGDC"] = trades_at({{9, 32, 100.0}});
        e->_last_cycle_close = T(10, 15);
        e->_process_cycle(T(10, 30), false, false, false);
        ASSERT_EQ(e->metrics_history.size(), 1u);
        EXPECT_EQ(e->metrics_history[0].at("session_return_pct").get<double>(), c.session_return);
        EXPECT_EQ(e->metrics_history[0].at("cumulative_return_pct").get<double>(), c.cumulative_return);
        EXPECT_EQ(e->_session_start_equity, c.session_base != 0.0 ? c.session_base : 1'000'000.0);
        EXPECT_EQ(e->_initial_equity, c.initial_base != 0.0 ? c.initial_base : 1'000'000.0);
    }
}

TEST_F(CyclesTest, LaterPriceLinesOnlyWhenQuantityPriceOrUnrealizedMovedPastTheirThresholds) {
    // Thresholds 0.25 % of the last logged price and 250 of unrealized P&L.
    struct Step {
        double price;
        std::optional<double> hold;  // shares held at 100.3 from this cycle on
        bool line;
        std::optional<double> old_price;  // the last price seen before the cycle
    };
    const std::vector<Step> steps = {
        {100.0, std::nullopt, true, std::nullopt},  // first sight: always a line
        {100.2, std::nullopt, false, {}},           // 0.2 % from the logged 100.0
        {100.3, std::nullopt, true, 100.2},         // 0.3 % from the logged 100.0
        {100.3, 10'000.0, true, 100.3},             // the quantity changed
        {100.31, std::nullopt, false, {}},          // unrealized moved by 100
        {100.33, std::nullopt, true, 100.31},       // unrealized moved by 300
        {100.33, std::nullopt, false, {}},          // nothing moved
    };
    auto e = engine_with(desk, {"OGDC"});
    const auto price_lines = [&] { return read_jsonl(dir.path() / "logs" / "streams" / "bot1" / "prices.jsonl"); };
    DateTime end = T(10, 0);
    e->_last_cycle_close = end;
    std::size_t written = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        if (s.hold) e->portfolio->upsert_position("OGDC", *s.hold, 100.3);
        desk->records["OGDC"] = trades_at({{9, 32, s.price}});
        end += std::chrono::minutes(15);
        e->_process_cycle(end, false, false, false);
        const auto all = price_lines();
        ASSERT_EQ(all.size(), written + (s.line ? 1 : 0));
        EXPECT_EQ(e->_last_seen_price.at("OGDC"), s.price);
        if (!s.line) continue;
        written = all.size();
        const Json& line = all.back();
        EXPECT_EQ(line.at("new_price").get<double>(), s.price);
        if (s.old_price)
            EXPECT_EQ(line.at("old_price").get<double>(), *s.old_price);
        else
            EXPECT_TRUE(line.at("old_price").is_null());
        EXPECT_EQ(e->_last_logged_price.at("OGDC"), s.price);
    }
}

// A pass's fills reach the portfolio file in one commit. When that commit
// fails (a reader holds the file past the store's 5 s wait) the portfolio is
// back where the pass found it, the cycle fails, and the signal stays due:
// the retried window fills it.
TEST_F(CyclesTest, FillsThatCannotBeStoredLeaveTheirSignalsDue) {
    auto e = engine_with(desk, {"OGDC"});
    // The same store with a short write wait: the reader below holds its
    // lock until the write has given up.
    const std::string url = "sqlite:///" + e->portfolio->db_path()->string();
    e->portfolio.reset();
    e->portfolio = std::make_shared<trader_core::portfolio::PortfolioService>(
        trader_core::portfolio::PortfolioOptions{.db_url = url, .write_wait = std::chrono::milliseconds(300)});
    e->signals["OGDC"] = {"BUY", 10};
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}, {10, 20, 101.0}});
    e->_last_cycle_close = T(10, 15);
    {
        core::sqlite::Connection reader(*e->portfolio->db_path(), {.read_only = true});
        reader.exec("BEGIN");
        (void)reader.scalar<std::int64_t>("SELECT COUNT(*) FROM trades");  // holds a read lock
        EXPECT_THROW(e->_process_cycle(T(10, 30), true, false, false), core::RuntimeError);
        reader.exec("COMMIT");
    }
    EXPECT_EQ(e->portfolio->trade_count(), 0u);
    EXPECT_FALSE(e->_active_signals.at("OGDC").executed_at);
    EXPECT_EQ(e->_last_cycle_close, T(10, 15));
    EXPECT_TRUE(e->metrics_history.empty());

    e->_process_cycle(T(10, 30), true, false, false);
    EXPECT_EQ(e->fills.size(), 2u);  // tried, then filled
    EXPECT_EQ(e->portfolio->trade_count(), 1u);
    EXPECT_EQ(e->_active_signals.at("OGDC").executed_at, T(10, 30));
    EXPECT_EQ(e->_last_cycle_close, T(10, 30));
}

TEST_F(CyclesTest, CycleCloseWithoutPricesOrWithoutTelemetry) {
    auto e = engine_with(desk, {"OGDC"});
    e->_symbol_first_trade_time["OGDC"] = T(9, 32);
    e->_process_cycle(T(10, 30), true, false, false);
    EXPECT_TRUE(printed("No data available for OGDC in cycle 10:30 PKT."));
    EXPECT_TRUE(e->metrics_history.empty());
    EXPECT_EQ(e->snapshots, (std::vector<std::string>{"no_prices"}));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"missing_market_data", "price_missing"}));
    EXPECT_EQ(e->_last_cycle_close, T(10, 30));

    desk->records["OGDC"] = trades_at({{9, 32, 100.0}});
    e->_process_cycle(T(10, 45), false, false, false);
    ASSERT_EQ(e->metrics_history.size(), 1u);
    EXPECT_FALSE(e->metrics_history[0].contains("session_sharpe_ratio"));
    EXPECT_TRUE(e->metrics_history[0].contains("session_return_pct"));
    EXPECT_TRUE(e->payloads.empty());
    EXPECT_FALSE(e->account_manager->load_account());
}

TEST_F(CyclesTest, AFailedCloseLeavesNoMetricsEntryAndTheWindowIsRetriedOnce) {
    auto e = engine_with(desk, {"OGDC"});
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}, {10, 40, 100.5}});
    e->_symbol_first_trade_time["OGDC"] = T(9, 32);
    e->_last_cycle_close = T(10, 30);
    e->publish_failures = 1;
    clock.set(T(10, 46));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(run_virtual(clock, [&] { return e->cycle_once(); }), nullptr);
    EXPECT_TRUE(printed("Cycle processing failed: dashboard down. Continuing to next cycle..."));
    EXPECT_TRUE(printed("Traceback details: "));
    EXPECT_TRUE(e->metrics_history.empty());
    EXPECT_EQ(e->_last_cycle_close, T(10, 30));
    ASSERT_EQ(run_virtual(clock, [&] { return e->cycle_once(); }), nullptr);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(e->metrics_history.size(), 1u);
    EXPECT_EQ(e->_last_cycle_close, T(10, 45));
}

// ---- 9.101: the polling step in each market state -------------------------------------------------

TEST_F(CyclesTest, PollingStepInEachMarketState) {
    struct Case {
        std::string name;
        DateTime now;
        bool holiday;
        std::vector<std::string> expect_lines;
        double expect_wait;  // virtual seconds the step waited
        bool expect_cycle;
    };
    const std::vector<Case> cases = {
        {"open", T(10, 31), false, {"⚠️ No backend client configured - cannot load queued orders"}, 0.0, true},
        {"data delay", T(9, 35), false,
         {"Waiting for first data batch (15-min delay). Market opened at 9:32 AM, data available ~9:45 AM..."},
         30.0, false},
        {"pre-open, first closed step: the scan", T(9, 0), false,
         {"🌙 MARKET CLOSED: Running off-hours strategy scan..."}, 0.0, false},
        {"post-close grace window", T(15, 40), false, {}, 0.0, true},
        {"holiday, first closed step: the scan", T(11, 0), true,
         {"🌙 MARKET CLOSED: Running off-hours strategy scan..."}, 0.0, false},
    };
    for (const auto& c : cases) {
        if (c.holiday) velmora::utils::PSXMarketHours::add_holiday(c.now.to_zone(kZone).date());
        desk->records["OGDC"] = trades_at({{9, 32, 100.0}, {9, 33, 100.5}});
        auto e = engine_with(desk, {"OGDC"});
        e->_last_cycle_close = T(9, 30);
        clock.set(c.now);
        const double waited = timed([&] { return e->cycle_once(); });
        for (const auto& l : c.expect_lines) EXPECT_TRUE(printed(l)) << c.name << ": " << l;
        EXPECT_DOUBLE_EQ(waited, c.expect_wait) << c.name;
        EXPECT_EQ(e->payloads.size(), c.expect_cycle ? 1u : 0u) << c.name;
        velmora::utils::PSXMarketHours::clear_holidays();
        lines.clear();
    }
}

// Each polling step tells the dashboard whether paper trading is open.
TEST_F(CyclesTest, PollingStepsTellWhetherTheEngineRunsOrWaitsForTheOpen) {
    auto e = engine_with(desk, {"OGDC"});
    std::vector<std::string> states;
    e->_telemetry = std::make_shared<trader_core::execution::CallbackTelemetry>([&](const Json& p) {
        if (p.value("type", "") == "status") states.push_back(p.at("status").get<std::string>());
    });
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}});
    for (const DateTime& at : {T(10, 31), T(10, 46), T(20, 0), T(21, 0), T(10, 31, 0, 1)}) {
        clock.set(at);
        timed([&] { return e->cycle_once(); });
    }
    EXPECT_EQ(states, (std::vector<std::string>{"running", "waiting for market open", "running"}));
}

TEST_F(CyclesTest, ClosedStepsAfterTheScanWaitAndTheScanRunsOncePerDay) {
    auto e = engine_with(desk, {"OGDC"});
    clock.set(T(20, 0));
    timed([&] { return e->cycle_once(); });
    EXPECT_EQ(count_lines("Running off-hours strategy scan"), 1u);
    e->_queued_signals.push_back(SignalSnapshot{.symbol = "OGDC", .side = "BUY", .strategy_signal = "BUY",
                                                .bias = "BUY", .generated_at = T(20, 0), .signal_price = 1.0,
                                                .vwap = 0.0, .target_qty = 1});
    // Next open is 13.5 hours away: the step waits its hour.
    EXPECT_DOUBLE_EQ(timed([&] { return e->cycle_once(); }), 3600.0);
    EXPECT_EQ(count_lines("Running off-hours strategy scan"), 1u);
    EXPECT_TRUE(printed("Paper trading closed. 1 signal(s) queued for next market open."));
    EXPECT_TRUE(printed("Market closed at 20:00 PKT. Waiting until next session at 09:30 PKT..."));
    // After midnight: a new exchange day, so one more scan.
    clock.set(T(0, 30, 0, 1));
    timed([&] { return e->cycle_once(); });
    EXPECT_TRUE(printed("Market day changed. Resetting first trade tracking."));
    EXPECT_EQ(count_lines("Running off-hours strategy scan"), 2u);
    EXPECT_EQ(e->_session_start, T(9, 30, 0, 1));
}

TEST_F(CyclesTest, FirstTradeWaitAndIdleLines) {
    auto e = engine_with(desk, {"OGDC"});
    clock.set(T(10, 0));
    EXPECT_DOUBLE_EQ(timed([&] { return e->cycle_once(); }), 30.0);
    EXPECT_TRUE(printed("Waiting for today's first market trade..."));
    // A first trade, a window already processed: the idle line.
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}});
    e->_last_cycle_close = T(10, 0);
    clock.set(T(10, 5));
    timed([&] { return e->cycle_once(); });
    EXPECT_NE(stdout_text.find("⏸️  Waiting for next cycle at 10:15 PKT (current: 10:05 PKT)"), std::string::npos);
    e->_last_cycle_close = T(15, 45);
    clock.set(T(15, 44, 30));
    timed([&] { return e->cycle_once(); });
    EXPECT_NE(stdout_text.find("⏸️  Market session ended. Last cycle was at 15:45 PKT"), std::string::npos);
    EXPECT_EQ(e->payloads.size(), 0u);
    // Not running: nothing at all.
    e->is_running = false;
    const int calls = desk->calls;
    timed([&] { return e->cycle_once(); });
    EXPECT_EQ(desk->calls, calls);
}

TEST_F(CyclesTest, QueuedOrdersAreReadFromTheBackendWithTheBotsToken) {
    SandboxServer server({.tick_interval = std::chrono::milliseconds(0)});
    SandboxBackend backend(server);
    auto rest = std::make_shared<client::Velmora>(
        client::VelmoraOptions{.bot_id = "bot1", .api_token = "sandbox-token", .backend_url = server.http_url()});
    (void)rest->create_order("OGDC", "BUY", 10);
    config->backend_url = server.http_url();
    auto e = engine_with(desk, {"OGDC"});
    e->_backend_client = rest;
    desk->records["OGDC"] = trades_at({{9, 32, 100.0}});
    clock.set(T(10, 31));
    timed([&] { return e->cycle_once(); });
    EXPECT_EQ(e->syncs, 1);
    EXPECT_TRUE(printed("✓ Found 1 queued order(s) from backend. Processing..."));
    ASSERT_EQ(e->backend_orders.size(), 1u);
    EXPECT_EQ(e->backend_orders[0][0].at("symbol"), "OGDC");
    EXPECT_EQ(backend.last_header("/orders", "X-Velmora-Token"), "sandbox-token");
    EXPECT_EQ(backend.last_header("/orders", "x-trading-mode"), "live");
    EXPECT_EQ(e->payloads.size(), 1u);  // the cycle still runs
}

// ---- The three-day run ------------------------------------------------------------------------------

TEST_F(CyclesTest, ThreeExchangeDaysInVirtualTimeEachProcessTheirCycles) {
    desk->generate = true;
    clock.set(T(9, 40));
    auto e = std::make_unique<CycleEngine>(std::vector<std::string>{"OGDC", "HBL"}, std::make_shared<FakeStrategy>(),
                                           EngineOptions{.data_service = desk, .config = config, .bot_id = "bot1"});
    e->signals["OGDC"] = {"BUY", 10};
    const DateTime end = T(12, 0, 0, 3);  // Thursday noon
    ::testing::internal::CaptureStdout();
    const auto error = run_virtual(clock, [&] { return e->run_forever(); },
                                   [&](core::aio::Task& main) {
                                       if (clock.now() >= end) main.cancel();
                                   });
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(error, nullptr);
    std::map<std::string, int> per_day;
    for (const auto& p : e->payloads)
        per_day[p.at("metrics").at("timestamp").get<std::string>().substr(0, 10)] += 1;
    // 09:45 to 15:30 every day; the 15:45 window falls in the closed
    // market's hourly wait, so no step sees it before 16:00.
    for (const char* day : {"2024-01-15", "2024-01-16", "2024-01-17"}) EXPECT_EQ(per_day[day], 24) << day;
    EXPECT_GE(per_day["2024-01-18"], 8);
    EXPECT_EQ(count_lines("Market day changed. Resetting first trade tracking."), 3u);
    EXPECT_EQ(count_lines("Running off-hours strategy scan"), 3u + 1u);  // each evening, and after each midnight
    EXPECT_EQ(e->fills.size(), 1u);  // one signal, filled once, then unchanged
}

// Three virtual weeks with two weekends and two holidays (Wednesday
// 2024-01-24 and Monday 2024-01-29), for every cycle length: each trading
// day's (or period's) cycle runs once and with the day's prices, and no
// cycle, report or push happens on a day the exchange is closed.
TEST_F(CyclesTest, EveryCycleLengthRunsOncePerTradingPeriodOverWeeksWithWeekendsAndHolidays) {
    // Records each cycle that reports (the scan's pass does not).
    class CountingEngine final : public CycleEngine {
    public:
        using CycleEngine::CycleEngine;
        std::map<std::string, int> cycles;  // exchange date -> cycles
        void _process_cycle(const DateTime& end, bool telemetry, bool warm_start, bool log_warm,
                            bool fallback) override {
            if (telemetry) ++cycles[core::clock().now().to_zone(kZone).strftime("%Y-%m-%d")];
            CycleEngine::_process_cycle(end, telemetry, warm_start, log_warm, fallback);
        }
    };
    const auto day = [](int d) { return fmt::format("2024-{:02d}-{:02d}", d > 31 ? 2 : 1, d > 31 ? d - 31 : d); };
    std::vector<std::string> trading_days;  // Tuesday 2024-01-16 to Friday 2024-02-02
    for (int d = 16; d <= 33; ++d) {
        const int weekday = (d - 15) % 7;  // Monday 2024-01-15 is 0
        if (weekday < 5 && d != 24 && d != 29) trading_days.push_back(day(d));
    }
    struct Case {
        int minutes;
        DateTime start;
        std::map<std::string, int> expected;
    };
    std::map<std::string, int> intraday, daily;
    for (const auto& d : trading_days) intraday[d] = 24;  // 09:45 to 15:30
    intraday[day(15)] = 24;
    for (const auto& d : trading_days) daily[d] = 1;
    const std::vector<Case> cases = {
        // Started on a Saturday: nothing before Monday's session.
        {15, DateTime::from_local(2024, 1, 13, 10, 30, 0, kZone), intraday},
        // Started Monday 09:40: the first daily cycle is Tuesday's.
        {1440, T(9, 40), daily},
        // Two days on from each cycle, a holiday or weekend moving it on.
        {2880, T(9, 40), {{day(17), 1}, {day(19), 1}, {day(22), 1}, {day(25), 1}, {day(30), 1}, {day(32), 1}}},
        {10080, T(9, 40), {{day(22), 1}, {day(30), 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        TempDir sub;
        ScopedCwd in(sub.path());
        velmora::utils::PSXMarketHours::clear_holidays();
        velmora::utils::PSXMarketHours::add_holiday(date::year{2024} / 1 / 24);
        velmora::utils::PSXMarketHours::add_holiday(date::year{2024} / 1 / 29);
        desk->generate = true;
        config->cycle_minutes = c.minutes;
        clock.set(c.start);
        CountingEngine e(std::vector<std::string>{"OGDC", "HBL"}, std::make_shared<FakeStrategy>(),
                         EngineOptions{.data_service = desk, .config = config, .bot_id = "bot1"});
        const DateTime end = DateTime::from_local(2024, 2, 2, 16, 0, 0, kZone);
        ::testing::internal::CaptureStdout();
        const auto error = run_virtual(clock, [&] { return e.run_forever(); },
                                       [&](core::aio::Task& main) {
                                           if (clock.now() >= end) main.cancel();
                                       });
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(error, nullptr);
        EXPECT_EQ(e.cycles, c.expected);
        // Every cycle had the day's prices: it reported its metrics.
        int total = 0;
        for (const auto& [d, n] : c.expected) total += n;
        EXPECT_EQ(static_cast<int>(e.payloads.size()), total);
        EXPECT_TRUE(e.snapshots.empty());  // no cycle without prices
    }
}

// ---- 9.108: waiting for the next cycle -----------------------------------------------------------------

TEST_F(CyclesTest, WaitLengthsForEachForm) {
    struct Case {
        std::string name;
        std::optional<double> fast;
        DateTime now;
        std::optional<DateTime> last_close;
        double expected;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {"fixed zero", 0.0, T(10, 0), T(9, 45), 0.0, std::nullopt},
        {"fixed", 2.5, T(10, 0), T(9, 45), 2.5, std::nullopt},
        {"closed, open 10 s away", std::nullopt, T(9, 29, 50), std::nullopt, 60.0,
         "Market closed at 09:29 PKT. Waiting until next session at 09:30 PKT..."},
        {"closed, open hours away", std::nullopt, T(18, 0), std::nullopt, 3600.0, std::nullopt},
        {"in session, boundary 2 s away", std::nullopt, T(10, 14, 58), T(10, 0), 5.0, std::nullopt},
        {"in session, exactly 60 s", std::nullopt, T(10, 14), T(10, 0), 60.0, std::nullopt},
        {"in session, 61 s", std::nullopt, T(10, 13, 59), T(10, 0), 61.0,
         "Waiting for next 15-minute batch at 10:15 PKT..."},
    };
    for (const auto& c : cases) {
        config->fast_sleep_seconds = c.fast;
        auto e = engine();
        e->_last_cycle_close = c.last_close;
        clock.set(c.now);
        EXPECT_DOUBLE_EQ(timed([&] { return e->_sleep_until_next_cycle(); }), c.expected) << c.name;
        if (c.line) {
            EXPECT_TRUE(printed(*c.line)) << c.name;
        } else {
            EXPECT_EQ(count_lines("Waiting for next"), 0u) << c.name;
        }
        lines.clear();
    }
    config->fast_sleep_seconds.reset();
    for (const auto& [minutes, label] : std::vector<std::pair<int, std::string>>{
             {1440, "daily"}, {10080, "weekly"}, {2880, "2-day"}, {20160, "14-day"}, {40320, "monthly (~28 days)"},
             {1500, "daily"}}) {
        config->cycle_minutes = minutes;
        auto e = engine();
        e->_cycle_delta = std::chrono::minutes(minutes);
        e->_last_cycle_close = T(9, 30);
        clock.set(T(10, 0));
        timed([&] { return e->_sleep_until_next_cycle(); });
        EXPECT_TRUE(printed("Waiting for next " + label + " cycle at")) << minutes;
        lines.clear();
    }
}

TEST_F(CyclesTest, InSessionWaitMarksHeldPositionsEveryFifteenSeconds) {
    auto quotes = std::make_shared<QuoteDesk>();
    quotes->quotes["OGDC"] = Json{{"price", 101.0}, {"bid", 100.9}, {"ask", 101.1}};
    auto e = engine_with(quotes, {"OGDC", "HBL"});
    auto sink = std::make_shared<RecordingSink>();
    e->_telemetry = sink;
    e->portfolio->record_trade(T(10, 0), "OGDC", "BUY", 10, 100.0);
    e->portfolio->record_trade(T(10, 0), "HBL", "BUY", 10, 50.0);  // no quote: not priced
    e->_last_cycle_close = T(10, 0);
    clock.set(T(10, 14));  // 60 s to the boundary
    const std::size_t before = e->portfolio->snapshot_count();
    EXPECT_DOUBLE_EQ(timed([&] { return e->_sleep_until_next_cycle(); }), 60.0);
    // Steps at 15, 30, 45 and 60 s: with exactly 15 s left the loop still
    // takes its step (only less than 15 s is waited out without one).
    EXPECT_EQ(e->portfolio->snapshot_count() - before, 4u);
    ASSERT_EQ(sink->reports.size(), 4u);
    EXPECT_EQ(sink->reports[0].status, "running");
    EXPECT_EQ(sink->reports[0].prices, (Json{{"OGDC", 100.9}}));  // a long marked at the bid
    EXPECT_DOUBLE_EQ(sink->reports[0].positions_value, 10 * 100.9 + 10 * 50.0);

    // A service without quotes: the same wait, no revaluation.
    auto plain = engine_with(desk, {"OGDC"}, "bot2");
    plain->portfolio->record_trade(T(10, 0), "OGDC", "BUY", 10, 100.0);
    plain->_last_cycle_close = T(10, 0);
    clock.set(T(10, 14));
    const std::size_t plain_before = plain->portfolio->snapshot_count();
    EXPECT_DOUBLE_EQ(timed([&] { return plain->_sleep_until_next_cycle(); }), 60.0);
    EXPECT_EQ(plain->portfolio->snapshot_count(), plain_before);
}

// ---- Restart: the account file and the portfolio store hold one state -----------------------------------

namespace {

namespace fs = std::filesystem;
using trader_core::execution::SimwalletManager;
using trader_core::execution::SimwalletOptions;

/// The cash and holdings a store's own trades add up to from its starting cash.
struct Book {
    double cash = 0.0;
    std::map<std::string, double> held;
};
Book book_of_trades(const trader_core::portfolio::PortfolioService& p) {
    Book b{p.initial_cash(), {}};
    for (const auto& t : p.trades()) {
        const double sign = t.side == "BUY" ? 1.0 : -1.0;
        b.cash -= sign * t.quantity * t.price + t.fees;
        b.held[t.symbol] += sign * t.quantity;
    }
    std::erase_if(b.held, [](const auto& kv) { return kv.second == 0.0; });
    return b;
}
std::map<std::string, double> holdings(const trader_core::portfolio::PortfolioService& p) {
    std::map<std::string, double> out;
    for (const auto& row : p.get_summary().positions) out[row.symbol] = row.qty;
    return out;
}

}  // namespace

class RestartTest : public CyclesTest {
protected:
    const fs::path account = "user_data/accounts/default-bot1.json";
    const fs::path store = "user_data/portfolios/bot1.db";

    /// One cycle at `end` that fills `buys` (symbol -> shares).
    static void cycle(CycleEngine& e, const DateTime& end, const std::map<std::string, std::int64_t>& buys) {
        e.signals.clear();
        for (const auto& [symbol, qty] : buys) e.signals[symbol] = {"BUY", qty};
        e._process_cycle(end, true, false, false);
    }
    void prices() {
        desk->records["OGDC"] = trades_at({{9, 32, 100.0}, {10, 20, 101.0}});
        desk->records["HBL"] = trades_at({{9, 35, 50.0}});
    }
    /// Writes bot2's account file damaged (its cash is no number), naming an
    /// initial capital of 250,000; returns its text.
    static std::string damaged_account_of_bot2() {
        fs::create_directories("user_data/accounts");
        const std::string damaged = core::to_json_text(
            Json{{"user_id", "default"}, {"bot_id", "bot2"}, {"cash", "oops"}, {"positions", Json::object()},
                 {"equity", 250'000.0}, {"last_update", "2024-01-15T09:00:00+05:00"}, {"initial_capital", 250'000.0}},
            {.indent = 2});
        std::ofstream("user_data/accounts/default-bot2.json") << damaged;
        return damaged;
    }
    /// Damages bot1's saved account file (its cash a text), naming an initial
    /// capital of 500,000; returns its text.
    std::string damage_account() const {
        Json data = core::parse_json(core::fs::read_file(account));
        data["cash"] = "990000";
        data["initial_capital"] = 500'000.0;
        const std::string damaged = core::to_json_text(data, {.indent = 2});
        std::ofstream(account, std::ios::trunc) << damaged;
        return damaged;
    }
    /// The restarted engine holds what its store's trades add up to.
    static void expect_whole(const CycleEngine& e) {
        const Book b = book_of_trades(*e.portfolio);
        EXPECT_NEAR(e.portfolio->cash(), b.cash, 1e-6);
        EXPECT_EQ(holdings(*e.portfolio), b.held);
    }
};

// An account file one cycle behind the store (put back from a copy): the
// newer whole state of the store wins, with one line naming the file that
// was behind; a store behind the account file (put back from a copy) gives
// way to the account file in the same way; files that agree restore as
// before, without a warning.
TEST_F(RestartTest, TheNewerWholeStateWinsAndAgreeingFilesRestoreAsBefore) {
    prices();
    {
        auto e = engine();
        cycle(*e, T(10, 30), {{"OGDC", 10}});
        fs::copy_file(account, "old-account.json");
        fs::copy_file(store, "old-store.db");
        cycle(*e, T(10, 45), {{"HBL", 20}});
    }
    fs::copy_file("old-account.json", account, fs::copy_options::overwrite_existing);
    lines.clear();
    {
        auto e = engine();
        EXPECT_TRUE(printed("[WARN] Paper account file " + account.string() + " is behind the portfolio store"));
        EXPECT_EQ(holdings(*e->portfolio), (std::map<std::string, double>{{"HBL", 20.0}, {"OGDC", 10.0}}));
        expect_whole(*e);
        EXPECT_FALSE(printed("Restored position:"));  // the older positions were not written over the store's
        e->stop();                                     // not running: saves nothing
        e->is_running = true;
        e->stop();
    }
    // The files agree now: the account file's own restore, no warning.
    lines.clear();
    {
        auto e = engine();
        EXPECT_FALSE(printed("[WARN]"));
        EXPECT_TRUE(printed("Positions: 2"));
        EXPECT_TRUE(printed("Updated position: OGDC x 10 @ "));
        expect_whole(*e);
        const double cash = e->portfolio->cash();
        const std::int64_t revision = e->portfolio->revision();
        e.reset();
        // The store put back one cycle older: the account file wins.
        fs::copy_file("old-store.db", store, fs::copy_options::overwrite_existing);
        lines.clear();
        auto again = engine();
        EXPECT_TRUE(printed("[WARN] Portfolio store"));
        EXPECT_TRUE(printed("is behind the paper account file " + account.string()));
        EXPECT_EQ(holdings(*again->portfolio), (std::map<std::string, double>{{"HBL", 20.0}, {"OGDC", 10.0}}));
        EXPECT_DOUBLE_EQ(again->portfolio->cash(), cash);
        EXPECT_EQ(again->portfolio->revision(), revision);
    }
}

// kill -9 exactly between the cycle's store commit and its account save, in
// a child process; the restart holds cash and positions that equal the
// store's trades, and its next save makes the two files agree again.
TEST_F(RestartTest, AKillBetweenTheStoreCommitAndTheAccountSaveLosesAndCreatesNothing) {
    class DyingEngine final : public CycleEngine {
    public:
        using CycleEngine::CycleEngine;
        int saves = 0;
        void _save_account_state(const trader_core::portfolio::PortfolioSummary& s, double equity) override {
            if (++saves == 2) ::raise(SIGKILL);  // the second cycle's fills are committed
            CycleEngine::_save_account_state(s, equity);
        }
    };
    prices();
    const pid_t child = ::fork();
    if (child == 0) {
        DyingEngine e(std::vector<std::string>{"OGDC", "HBL"}, std::make_shared<FakeStrategy>(),
                      EngineOptions{.data_service = desk, .config = config, .bot_id = "bot1"});
        e._session_start = T(9, 30);
        e._session_end = T(15, 45);
        e._local_tz = kZone;
        e._today_date = T(12, 0).date();
        cycle(e, T(10, 30), {{"OGDC", 4026}});
        cycle(e, T(10, 45), {{"HBL", 8119}});
        ::_exit(3);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const SimwalletManager wallet(SimwalletOptions{.bot_id = "bot1"});
    const auto behind = wallet.load_account();
    ASSERT_TRUE(behind);
    EXPECT_FALSE(behind->positions.contains("HBL"));  // the save the kill cut off

    auto e = engine();
    EXPECT_TRUE(printed("[WARN] Paper account file " + account.string() + " is behind the portfolio store"));
    EXPECT_EQ(holdings(*e->portfolio), (std::map<std::string, double>{{"HBL", 8119.0}, {"OGDC", 4026.0}}));
    expect_whole(*e);
    EXPECT_NEAR(e->_metrics_baseline.equity, e->portfolio->equity(), 1e-6);
    e->is_running = true;
    e->stop();
    const auto saved = wallet.load_account();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->portfolio_revision, e->portfolio->revision());
    EXPECT_EQ(saved->positions.at("HBL").at("qty"), 8119.0);
}

// A torn account file is moved aside, and the account comes back whole from
// the store; a bot with no state at all starts from the default cash.
TEST_F(RestartTest, ATornAccountFileIsMovedAsideAndTheStoreRestoresTheAccount) {
    prices();
    double cash = 0.0;
    {
        auto e = engine();
        cycle(*e, T(10, 30), {{"OGDC", 10}, {"HBL", 20}});
        cash = e->portfolio->cash();
    }
    const std::string text = core::fs::read_file(account);
    const std::string torn = text.substr(0, text.find("\"cash\": ") + 12);
    std::ofstream(account, std::ios::trunc) << torn;
    lines.clear();
    auto e = engine();
    EXPECT_TRUE(printed("[WARN] Paper account file " + account.string() + " is damaged"));
    EXPECT_TRUE(printed("cash and positions restored from the portfolio store"));
    EXPECT_FALSE(printed("[INFO] Reset paper account"));
    EXPECT_DOUBLE_EQ(e->portfolio->cash(), cash);
    EXPECT_EQ(holdings(*e->portfolio), (std::map<std::string, double>{{"HBL", 20.0}, {"OGDC", 10.0}}));
    expect_whole(*e);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(account.parent_path()))
        if (entry.path().filename().string().starts_with("default-bot1.json.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(core::fs::read_file(aside[0]), torn);
    EXPECT_FALSE(fs::exists(account));

    // Another bot, a torn file and no state of its own: the default cash.
    fs::create_directories("user_data/accounts");
    std::ofstream("user_data/accounts/default-bot2.json") << torn;
    lines.clear();
    auto fresh = engine_with(desk, {"OGDC"}, "bot2");
    EXPECT_TRUE(printed("[INFO] Reset paper account for default/bot2: cash=1,000,000"));
    EXPECT_DOUBLE_EQ(fresh->portfolio->cash(), 1'000'000.0);
}

// Two users on one bot id share its store's file name: the store records
// whose account it holds, and another user's engine is refused, with one
// error that names the file, its owner and the way out, before either
// account changes. On a bot id of its own, the other user's account is new.
TEST_F(RestartTest, AnotherUsersEngineOnTheSameBotIdIsRefusedBeforeEitherAccountChanges) {
    prices();
    struct Held {
        double cash = 0.0;
        std::int64_t revision = 0;
        std::size_t trades = 0;
        std::map<std::string, double> held;
        bool operator==(const Held&) const = default;
    };
    const auto stored = [&] {
        const trader_core::portfolio::PortfolioService p({.db_url = "sqlite:///" + store.string()});
        return Held{p.cash(), p.revision(), p.trade_count(), holdings(p)};
    };
    const fs::path alice_file = "user_data/accounts/alice-bot1.json";
    config->user_id = "alice";
    cycle(*engine(), T(10, 30), {{"OGDC", 100}});
    const Held alice_store = stored();
    const std::string alice_account = core::fs::read_file(alice_file);

    config->user_id = "bob";
    lines.clear();
    try {
        engine();
        ADD_FAILURE() << "bob's engine was handed alice's account";
    } catch (const trader_core::portfolio::StoreOwnerError& err) {
        const std::string text = err.what();
        for (const std::string& part : {fs::weakly_canonical(store).string(), std::string("user 'alice'"),
                                       std::string("not of user 'bob'"), std::string("another bot id")})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
    EXPECT_FALSE(printed("restored from the portfolio store"));
    EXPECT_FALSE(fs::exists("user_data/accounts/bob-bot1.json"));
    EXPECT_EQ(core::fs::read_file(alice_file), alice_account);
    EXPECT_EQ(stored(), alice_store);

    // Bob on a bot id of his own starts from the default cash.
    {
        auto b = engine_with(desk, {"OGDC", "HBL"}, "bob-bot");
        EXPECT_DOUBLE_EQ(b->portfolio->cash(), 1'000'000.0);
        EXPECT_TRUE(holdings(*b->portfolio).empty());
        cycle(*b, T(10, 45), {{"HBL", 1000}});
    }
    // Alice again: her account as she left it, without a warning.
    config->user_id = "alice";
    lines.clear();
    auto a = engine();
    EXPECT_FALSE(printed("[WARN]"));
    EXPECT_EQ(holdings(*a->portfolio), (std::map<std::string, double>{{"OGDC", 100.0}}));
    expect_whole(*a);
}

// An account file that still parses but holds a damaged field is moved
// aside as it is; the initial capital it names goes on in the account and
// in every later save.
TEST_F(RestartTest, ADamagedAccountFileHandsOnItsInitialCapital) {
    prices();
    cycle(*engine(), T(10, 30), {{"OGDC", 10}});
    const std::string damaged = damage_account();
    lines.clear();
    auto e = engine();
    EXPECT_TRUE(printed("[WARN] Paper account file " + account.string() + " is damaged"));
    EXPECT_EQ(e->_initial_capital, 500'000.0);
    cycle(*e, T(10, 45), {{"HBL", 20}});
    const SimwalletManager wallet(SimwalletOptions{.bot_id = "bot1"});
    EXPECT_EQ(wallet.load_account()->initial_capital, 500'000.0);
    e->stop();
    EXPECT_EQ(wallet.load_account()->initial_capital, 500'000.0);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(account.parent_path()))
        if (entry.path().filename().string().starts_with("default-bot1.json.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(core::fs::read_file(aside[0]), damaged);
    // The next run reads it back from the account file as usual.
    e.reset();
    EXPECT_EQ(engine()->_initial_capital, 500'000.0);
}

// The same when the damaged file cannot be moved aside at start-up (its
// folder read-only): the capital is still handed on, but no save writes over
// the file while it is there; the first save that can move it aside does so
// before it writes the account.
TEST_F(RestartTest, ADamagedFileThatCouldNotBeMovedAsideIsNeverOverwritten) {
    prices();
    cycle(*engine(), T(10, 30), {{"OGDC", 10}});
    const std::string damaged = damage_account();
    std::unique_ptr<CycleEngine> e;
    {
        LockedFolder lock(account.parent_path());
        if (!lock.locked()) GTEST_SKIP() << "cannot make a folder read-only here";
        lines.clear();
        e = engine();
        EXPECT_TRUE(printed("[WARN] Paper account file " + account.string() + " is damaged"));
        EXPECT_TRUE(printed("could not be moved aside"));
        EXPECT_EQ(e->_initial_capital, 500'000.0);
        const auto summary = e->portfolio->get_summary();
        e->_save_account_state(summary, summary.equity);
        EXPECT_EQ(core::fs::read_file(account), damaged);
    }
    cycle(*e, T(10, 45), {{"HBL", 20}});
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(account.parent_path()))
        if (entry.path().filename().string().starts_with("default-bot1.json.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << "the damaged file was written over";
    EXPECT_EQ(core::fs::read_file(aside[0]), damaged);
    const auto saved = SimwalletManager(SimwalletOptions{.bot_id = "bot1"}).load_account();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->initial_capital, 500'000.0);
    EXPECT_EQ(saved->positions.size(), 2u);
}

// A damaged account file of a bot whose store holds nothing either: the
// account starts over from the default cash, and so does its initial
// capital, as a new account's does; the damaged file's capital belongs to
// the state that was lost, not to this one.
TEST_F(RestartTest, AnAccountThatStartsOverTakesItsOwnCashAsInitialCapital) {
    prices();
    const fs::path file = "user_data/accounts/default-bot2.json";
    const std::string damaged = damaged_account_of_bot2();
    lines.clear();
    auto e = engine_with(desk, {"OGDC"}, "bot2");
    EXPECT_TRUE(printed("[WARN] Paper account file " + file.string() + " is damaged"));
    EXPECT_TRUE(printed("[INFO] Reset paper account for default/bot2: cash=1,000,000"));
    EXPECT_DOUBLE_EQ(e->portfolio->cash(), 1'000'000.0);
    EXPECT_EQ(e->_initial_capital, std::nullopt);
    cycle(*e, T(10, 30), {});
    ASSERT_FALSE(e->metrics_history.empty());
    EXPECT_DOUBLE_EQ(e->metrics_history.back().at("initial_capital").get<double>(), 1'000'000.0);
    EXPECT_DOUBLE_EQ(e->metrics_history.back().at("metrics").at("total_return_pct").get<double>(), 0.0);
    e->stop();
    const SimwalletManager wallet(SimwalletOptions{.bot_id = "bot2"});
    EXPECT_EQ(wallet.load_account()->initial_capital, std::nullopt);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().starts_with("default-bot2.json.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(core::fs::read_file(aside[0]), damaged);
}

// The caller hands in a portfolio, fresh on each of three runs, over a
// damaged account file that names another initial capital: the file is moved
// aside (kept) before anything overwrites it, no save takes its capital, and
// every run measures against the same capital.
TEST_F(RestartTest, ACallersPortfolioOverADamagedFileMeasuresEveryRunAgainstTheSameCapital) {
    prices();
    const fs::path file = "user_data/accounts/default-bot2.json";
    const std::string damaged = damaged_account_of_bot2();
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        lines.clear();
        auto e = std::make_unique<CycleEngine>(
            std::vector<std::string>{"OGDC"}, std::make_shared<FakeStrategy>(),
            EngineOptions{.portfolio = std::make_shared<trader_core::portfolio::PortfolioService>(),
                          .data_service = desk,
                          .config = config,
                          .bot_id = "bot2"});
        EXPECT_EQ(printed("[WARN] Paper account file " + file.string() + " is damaged"), run == 1);
        e->_session_start = T(9, 30);
        e->_session_end = T(15, 45);
        e->_local_tz = kZone;
        e->_today_date = T(12, 0).date();
        e->is_running = true;
        cycle(*e, T(10, 30), {});
        ASSERT_FALSE(e->metrics_history.empty());
        EXPECT_DOUBLE_EQ(e->metrics_history.back().at("initial_capital").get<double>(), 1'000'000.0);
        EXPECT_DOUBLE_EQ(e->metrics_history.back().at("metrics").at("total_return_pct").get<double>(), 0.0);
        e->stop();
        EXPECT_EQ(SimwalletManager(SimwalletOptions{.bot_id = "bot2"}).load_account()->initial_capital, std::nullopt);
    }
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().starts_with("default-bot2.json.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(core::fs::read_file(aside[0]), damaged);
}

// Every save keeps the configured account id: the cycle's, the shutdown's.
TEST_F(RestartTest, EverySaveKeepsTheAccountId) {
    prices();
    config->account_id = "acct-9";
    auto e = engine();
    cycle(*e, T(10, 30), {{"OGDC", 10}});
    const SimwalletManager wallet(SimwalletOptions{.bot_id = "bot1"});
    EXPECT_EQ(wallet.load_account()->account_id, "acct-9");
    e->stop();
    e->is_running = true;
    e->stop();
    EXPECT_EQ(wallet.load_account()->account_id, "acct-9");
}

}  // namespace
}  // namespace velmora::testing
