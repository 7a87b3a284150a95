/*
 * Checks the price fetch queue, its token bucket and its price record under virtual time. Both the
 * bucket and the queue take a PacingClock whose pauses only move a counter, so refills and the
 * pause after each fetch can be checked exactly. A ManualClock installed as the wall clock
 * separately drives cache ages and price timestamps. The queue tests reach an HTTP test server on
 * loopback through a TallyportService. They can one answer per symbol path and count the requests
 * that arrive. The last test runs one whole loop pass against the sandbox backend, with faults
 * injected for chosen symbols, and then checks request order, callbacks and stats.
 */
#include "velmora/data/quotepump.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/sandbox_server.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/data/tallyport_service.hpp"

namespace {

// The fixtures install a manual clock, which every aio::sleep_for follows;
// polls for network progress wait in real time instead.
velmora::core::Clock& real_time() {
    // Built once, on the first call, and shared by every poll loop below; those loops pass it
    // explicitly so they wait in real time while the queue's own sleeps stay virtual.
    static velmora::core::SystemClock clock;
    return clock;
}

namespace aio = velmora::core::aio;
namespace core = velmora::core;
using namespace std::chrono_literals;
using velmora::core::Json;
using velmora::data::FetchPriority;
using velmora::data::PacingClock;
using velmora::data::PriceFetcherQueue;
using velmora::data::PriceUpdate;
using velmora::data::TallyportService;
using velmora::data::TokenBucket;
using velmora::testing::CannedResponse;
using velmora::testing::HttpTestServer;

// Monotonic time that moves only when something pauses: every pause adds its
// length and then lets other ready work on the loop run, so loops and token
// waits run in virtual time.
class VirtualClock final : public PacingClock {
public:
    // now_ moves only through sleep() and advance(), so two reads with no pause between them are
    // always equal.
    time_point now() const override { return now_; }
    // Each requested pause is recorded before time moves, so a test can check both the sequence of
    // pause lengths and the total time waited.
    aio::Awaitable<void> sleep(aio::Duration d) override {
        pauses.push_back(d);
        now_ += d;
        // A zero-length loop sleep yields. Without it, a loop that keeps pausing would starve the
        // test coroutine and the server handlers on the same loop.
        co_await aio::sleep_for(aio::Duration::zero());
    }
    // Moves time without recording a pause; tests use it to simulate idle time before a call.
    void advance(aio::Duration d) { now_ += d; }

    // Every pause length in call order; the tests read it as the loop's schedule.
    std::vector<aio::Duration> pauses;

private:
    // Starts at the clock's epoch; tests only ever compare differences.
    time_point now_{};
};

// Converts a duration to fractional seconds, e.g. 600ms becomes 0.6.
double seconds(aio::Duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Token bucket ------------------------------------------------------------

TEST(TokenBucket, StartsFullSpendsAndRefillsFromTheMonotonicClock) {
    // The bucket refills from this clock and not from the wall clock installed just below.
    auto clock = std::make_shared<VirtualClock>();
    core::ManualClock wall(core::DateTime::parse_iso("2024-01-02T10:00:00+00:00"));
    core::ScopedClock use_wall(wall);
    // Capacity 100, refill 100 tokens per minute; the bucket starts full.
    TokenBucket bucket(100, 100.0, clock);
    EXPECT_EQ(bucket.available_tokens(), 100.0);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(bucket.consume()) << i;
    EXPECT_FALSE(bucket.consume());
    // Asking for zero tokens succeeds even when the bucket is empty.
    EXPECT_TRUE(bucket.consume(0));

    // A step of the wall clock, back or forth, changes nothing.
    wall.advance(-1h);
    EXPECT_FALSE(bucket.consume());
    wall.advance(2h);
    EXPECT_FALSE(bucket.consume());

    clock->advance(600ms);  // 100 per minute: one token every 0.6 s
    // The 0.6 s of virtual time refills exactly one token, so one consume passes and the next
    // fails.
    EXPECT_TRUE(bucket.consume());
    EXPECT_FALSE(bucket.consume());
    // Ten hours would refill 60000 tokens; the level stops at the capacity of 100.
    clock->advance(10h);
    EXPECT_EQ(bucket.available_tokens(), 100.0);  // capped, exactly
}

// Zero, negative and NaN rates must each be refused by the constructor.
TEST(TokenBucket, RefillRateNotAboveZeroIsRefused) {
    for (double rate : {0.0, -1.0, std::nan("")})
        EXPECT_THROW(TokenBucket(100, rate), core::ValueError) << rate;
    // A queue built with max_rpm 0 throws the same ValueError.
    EXPECT_THROW(PriceFetcherQueue(std::make_shared<TallyportService>(), {.max_rpm = 0}), core::ValueError);
}

TEST(TokenBucket, WaitPausesForTheMissingTokensAtMostOneSecondAtATime) {
    struct Case {
        const char* name;
        int capacity;
        double rate;
        int spend;           // tokens taken before the wait
        aio::Duration idle;  // then this much time passes
        int want;
        double timeout;
        bool expect;
        double first_pause;  // seconds; negative: no pause at all
    };
    // Each case spends some tokens, lets time pass, waits for `want` tokens within `timeout`
    // seconds, and then checks the first pause and the outcome.
    const Case cases[] = {
        // 0.4 tokens left: (1 - 0.4) / 100 x 60 = 0.36 s.
        {"ShortBySixTenths", 100, 100.0, 100, 240ms, 1, 30.0, true, 0.36},
        // 10 per minute, 0.5 short: 3 s, cut to 1 s.
        {"LongPauseCut", 10, 10.0, 10, 3s, 1, 30.0, true, 1.0},
        {"TimesOutAfterItsLastPause", 10, 10.0, 10, 3s, 1, 1.5, false, 1.0},
        {"FullBucketNoPause", 100, 100.0, 0, 0s, 1, 30.0, true, -1.0},
        {"ZeroTimeoutNeverTakes", 100, 100.0, 0, 0s, 1, 0.0, false, -1.0},
        {"NegativeTimeout", 100, 100.0, 0, 0s, 1, -1.0, false, -1.0},
        {"MoreThanCapacity", 100, 100.0, 0, 0s, 150, 2.5, false, 1.0},
    };
    // Trace of TimesOutAfterItsLastPause: 0.5 tokens are left and 1 is needed. The first pause is
    // cut to 1 s, giving 0.67 tokens with 1 s waited (under 1.5). A second 1 s pause brings the
    // wait to 2 s, past 1.5, so the wait returns false. MoreThanCapacity asks 150 of a 100-token
    // bucket, which can never succeed. It pauses 1 s at a time until 3 s, the first time at or
    // past 2.5.
    for (const Case& c : cases) {
        // A fresh clock per case, so pauses holds only this case's waits.
        auto clock = std::make_shared<VirtualClock>();
        TokenBucket bucket(c.capacity, c.rate, clock);
        // When spend is 0 this still passes, since consume(0) always succeeds.
        ASSERT_TRUE(bucket.consume(c.spend)) << c.name;
        clock->advance(c.idle);
        // The level after the idle time; together with the time waited it predicts the level after
        // a successful wait.
        const double before = bucket.available_tokens();
        const auto start = clock->now();
        // aio::run drives the wait to completion; with VirtualClock every pause finishes at once.
        const bool got = aio::run(bucket.wait_for_token(c.want, c.timeout));
        const double waited = seconds(clock->now() - start);
        EXPECT_EQ(got, c.expect) << c.name;
        if (c.first_pause < 0) {
            EXPECT_TRUE(clock->pauses.empty()) << c.name;
        } else {
            ASSERT_FALSE(clock->pauses.empty()) << c.name;
            EXPECT_NEAR(seconds(clock->pauses.front()), c.first_pause, 1e-6) << c.name;
        }
        // No single pause may exceed 1 s, however large the shortfall.
        for (const auto& pause : clock->pauses) EXPECT_LE(pause, 1s) << c.name;
        if (got) {
            // On success the level is the start level plus the refill over the time waited, minus
            // the tokens taken. For ShortBySixTenths that is 0.4 + 0.36 / 60 × 100 − 1 = 0.
            EXPECT_NEAR(bucket.available_tokens(), before + waited / 60.0 * c.rate - c.want, 1e-6) << c.name;
        } else {
            // The time is tested before every attempt; the last pause is not
            // shortened, so a wait ends at most a second after its time-out.
            EXPECT_GE(waited, std::max(c.timeout, 0.0)) << c.name;
            EXPECT_LT(waited, std::max(c.timeout, 0.0) + 1.0 + 1e-9) << c.name;
            if (c.spend == 0) {
                // A refused wait takes nothing, so a bucket that started full stays full.
                EXPECT_EQ(bucket.available_tokens(), c.capacity) << c.name;
            }
        }
    }
}

// ---- Price update ------------------------------------------------------------

TEST(PriceUpdate, DictFormKeepsKeyOrderAndIsoTime) {
    // Positional order: symbol, price, timestamp, change, change_percent, volume, bid, ask.
    const PriceUpdate u{"OGDC", 95.5, core::DateTime::parse_iso("2024-01-02T10:15:00"), 1.2, 1.25, 1000, 95.4, 95.6};
    // to_dict keeps the fields in declaration order and writes the naive timestamp without an
    // offset.
    EXPECT_EQ(core::to_json_text(u.to_dict()),
              R"({"symbol": "OGDC", "price": 95.5, "timestamp": "2024-01-02T10:15:00", "change": 1.2, )"
              R"("change_percent": 1.25, "volume": 1000, "bid": 95.4, "ask": 95.6})");
    const PriceUpdate frac{.symbol = "HBL", .price = 1.0, .timestamp = core::DateTime::parse_iso("2024-01-02T10:15:00.25")};
    // Fractional seconds are written with six digits: .25 becomes .250000.
    EXPECT_EQ(frac.to_dict()["timestamp"], "2024-01-02T10:15:00.250000");
    // Fields left out of the initializer default to zero.
    EXPECT_EQ(frac.volume, 0);
    EXPECT_EQ(u, u);
    EXPECT_NE(u, frac);
}

// ---- Queue -------------------------------------------------------------------

// A live market-data service on the loopback address, a queue over it, and
// virtual time for both clocks.
class QuotepumpTest : public ::testing::Test {
protected:
    // Debug level, so the debug-only status lines of the error tests reach the capture; the
    // destructor puts info back for later tests.
    QuotepumpTest() { core::log::set_level(spdlog::level::debug); }
    ~QuotepumpTest() override { core::log::set_level(spdlog::level::info); }

    // The service's answers wrap each record in a "data" object. A later call for the same symbol
    // replaces the earlier answer, which the failure tests rely on.
    void answer(const std::string& symbol, const Json& data) {
        server_.on("GET", "/fundamentals/" + symbol, CannedResponse{.body = core::to_json_text(Json{{"data", data}})});
    }
    // Requests the server has seen so far for this symbol's path.
    std::size_t calls(const std::string& symbol) const { return server_.count("/fundamentals/" + symbol); }

    // Any clock the caller passed is overwritten with the fixture's VirtualClock, so every queue
    // made here paces in virtual time.
    std::unique_ptr<PriceFetcherQueue> make_queue(velmora::data::PriceFetcherOptions options = {}) {
        options.clock = clock_;
        return std::make_unique<PriceFetcherQueue>(service_, options);
    }

    // Runs one fetch_price to completion; use_cache false forces a service call even when a fresh
    // entry exists.
    static std::optional<PriceUpdate> fetch(PriceFetcherQueue& q, std::string symbol, bool use_cache = true) {
        return aio::run(q.fetch_price(std::move(symbol), use_cache));
    }

    // Reads one stats counter as an integer.
    static std::int64_t stat(PriceFetcherQueue& q, const char* key) { return q.get_stats()[key].get<std::int64_t>(); }

    // Members are built in declaration order, and service_ reads server_.url() in its initializer,
    // so server_ must stay declared first.
    HttpTestServer server_;
    std::shared_ptr<TallyportService> service_ =
        std::make_shared<TallyportService>(velmora::data::TallyportOptions{.base_url = server_.url()});
    // Shared by every queue from make_queue, so pauses collects the pauses of all queues made in
    // one test.
    std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
    // Wall time starts at 05:00 UTC; cache ages and price timestamps follow this clock while
    // use_wall_ is alive.
    core::ManualClock wall_{core::DateTime::parse_iso("2024-01-02T05:00:00+00:00")};
    core::ScopedClock use_wall_{wall_};
    // Capture begins before any queue exists, so the construction lines are recorded too.
    core::log::LogCapture log_;
};

TEST_F(QuotepumpTest, ConstructionDefaultsAndLogLines) {
    auto q = make_queue({.batch_size = 10});  // batching off: stored as 1
    EXPECT_EQ(q->batch_size(), 1);
    // Defaults: a 30 s cache and 100 requests per minute, so the interval with no tickers is 60000
    // / 100 = 600 ms.
    EXPECT_EQ(q->cache_ttl(), 30s);
    EXPECT_EQ(q->current_interval_ms(), 600.0);
    EXPECT_EQ(q->token_bucket().capacity(), 100);
    EXPECT_EQ(q->token_bucket().refill_rate(), 100.0);
    const auto records = log_.records();
    // Construction logs exactly two lines: first the bucket, then the queue.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "TokenBucket initialized: 100 capacity, 100.0 tokens/min");
    EXPECT_EQ(records[1].message, "PriceFetcherQueue initialized: max_rpm=100, batch_size=1");
    EXPECT_EQ(records[1].logger, "velmora.data.quotepump");

    // The keys are read in iteration order, so the stats object must keep the order in which they
    // were inserted.
    const Json stats = q->get_stats();
    std::vector<std::string> keys;
    for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("total_requests", "cache_hits", "cache_misses", "rate_limit_hits",
                                             "errors", "active_tickers", "cached_prices", "current_interval_ms",
                                             "available_tokens"));
    EXPECT_EQ(stats["current_interval_ms"], 600.0);
    EXPECT_EQ(stats["available_tokens"], 100.0);
}

TEST_F(QuotepumpTest, PauseFollowsTheSizeOfTheTickerSet) {
    struct Case {
        int tickers;
        bool batching;
        int batch_size;
        double interval;
        const char* logged;
    };
    // Interval = 60000 / requests per pass × 1.1. Requests is the ticker count, or tickers /
    // batch_size when batching. So 10 tickers give 6600 ms, and 25 tickers in batches of 10 give
    // 60000 / 2.5 × 1.1 = 26400 ms. The float tails come from that product. 1000 tickers would
    // give 66 ms but are expected at 100. 5 tickers in batches of 10 pace as one request. The log
    // shows whole milliseconds.
    const Case cases[] = {
        {1, false, 1, 66000.0, "66000"},
        {10, false, 1, 6600.000000000001, "6600"},
        {100, false, 1, 660.0, "660"},
        {660, false, 1, 100.0, "100"},
        {1000, false, 1, 100.0, "100"},
        {25, true, 10, 26400.000000000004, "26400"},
        {5, true, 10, 66000.0, "66000"},
    };
    for (const Case& c : cases) {
        auto q = make_queue({.batch_size = c.batch_size, .enable_batching = c.batching});
        std::vector<std::string> symbols;
        for (int i = 0; i < c.tickers; ++i) symbols.push_back("s" + std::to_string(i));
        // Cleared after make_queue, so only the lines from set_tickers are searched.
        log_.clear();
        q->set_tickers(symbols);
        EXPECT_EQ(q->current_interval_ms(), c.interval) << c.tickers;
        EXPECT_TRUE(log_.contains(fmt::format("Updated fetch interval: {}ms for {} tickers", c.logged, c.tickers)))
            << c.tickers;
        EXPECT_TRUE(log_.contains(fmt::format("Set {} tickers for fetching", c.tickers)));
    }
}

TEST_F(QuotepumpTest, TickerSetIsUpperCaseWithOnePriorityEach) {
    auto q = make_queue();
    // Stored upper-cased; the log line keeps the caller's spelling.
    q->add_ticker("ogdc");
    // Adding a ticker again keeps one entry and overwrites its priority.
    q->add_ticker("OGDC", FetchPriority::HIGH);
    EXPECT_EQ(q->tickers(), (std::set<std::string>{"OGDC"}));
    EXPECT_EQ(q->priority_map().at("OGDC"), FetchPriority::HIGH);
    EXPECT_TRUE(log_.contains("Added ticker ogdc (priority=MEDIUM), total=1"));
    EXPECT_TRUE(log_.contains("Added ticker OGDC (priority=HIGH), total=1"));

    q->remove_ticker("luck");  // not a ticker: no error
    // The removal is still logged, with the total unchanged.
    EXPECT_TRUE(log_.contains("Removed ticker luck, total=1"));

    // Names that match after upper-casing collapse into one; the log counts the three names given,
    // not the two kept.
    q->set_tickers({"hbl", "HBL", "ubl"});
    EXPECT_EQ(q->tickers(), (std::set<std::string>{"HBL", "UBL"}));
    // Tickers from set_tickers get MEDIUM unless a priority is passed.
    EXPECT_EQ(q->priority_map().at("UBL"), FetchPriority::MEDIUM);
    EXPECT_TRUE(log_.contains("Set 3 tickers for fetching"));

    log_.clear();
    // An empty set keeps the 600 ms default and logs no interval line.
    q->set_tickers({});
    EXPECT_EQ(q->current_interval_ms(), 600.0);
    EXPECT_FALSE(log_.contains("Updated fetch interval"));

    // Batching with a batch size of 0 cannot pace: the change stands and the
    // caller hears of it.
    auto zero = make_queue({.batch_size = 0, .enable_batching = true});
    EXPECT_THROW(zero->add_ticker("OGDC"), core::ValueError);
    EXPECT_EQ(zero->tickers().size(), 1u);
    EXPECT_EQ(zero->current_interval_ms(), 600.0);
}

TEST_F(QuotepumpTest, FetchBuildsCachesAndCallsBack) {
    // A full record; "high" is an extra field that the update has no slot for.
    answer("OGDC", {{"price", 95.5}, {"change", 1.2}, {"change_percent", 1.25}, {"volume", 1500}, {"bid", 95.4},
                    {"ask", 95.6}, {"high", 99.0}});
    answer("HBL", {{"price", 120}});
    auto q = make_queue();
    std::vector<std::string> seen;
    q->register_callback([&](const PriceUpdate& u) { seen.push_back("first " + u.symbol); });
    // This callback throws; the error is logged and the callbacks after it still run.
    q->register_callback([](const PriceUpdate&) { throw std::runtime_error("boom"); });
    q->register_callback([&](const PriceUpdate& u) { seen.push_back("third " + u.symbol); });

    const auto ogdc = fetch(*q, "ogdc");
    ASSERT_TRUE(ogdc);
    // The timestamp is taken from the result because it is the time of the fetch.
    EXPECT_EQ(*ogdc, (PriceUpdate{"OGDC", 95.5, ogdc->timestamp, 1.2, 1.25, 1500, 95.4, 95.6}));
    // Local wall-clock time of the fetch, without zone.
    EXPECT_FALSE(ogdc->timestamp.is_aware());
    // Read as UTC, the naive timestamp lies within 15 hours of the wall clock, which allows for
    // the local zone offset; the count is in microseconds.
    EXPECT_LT(std::abs((ogdc->timestamp.replace_offset(0) - core::now_utc()).count()), 15LL * 3600 * 1'000'000);
    EXPECT_THAT(seen, ::testing::ElementsAre("first OGDC", "third OGDC"));
    EXPECT_TRUE(log_.contains("Callback error: boom"));

    const auto hbl = fetch(*q, "HBL");
    ASSERT_TRUE(hbl);
    // An integer price of 120 reads as 120.0, and every field the answer lacks is zero.
    EXPECT_EQ(hbl->price, 120.0);
    EXPECT_EQ(hbl->change, 0.0);
    EXPECT_EQ(hbl->volume, 0);
    EXPECT_EQ(hbl->bid, 0.0);

    // A fresh entry answers a cached fetch: no token, no call, no callback.
    seen.clear();
    const double tokens = q->token_bucket().available_tokens();
    EXPECT_EQ(fetch(*q, "ogdc"), ogdc);
    // Still one request: the cached fetch never reached the server.
    EXPECT_EQ(calls("OGDC"), 1u);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(q->token_bucket().available_tokens(), tokens);
    // Without the cache the service is asked again.
    ASSERT_TRUE(fetch(*q, "ogdc", false));
    EXPECT_EQ(calls("OGDC"), 2u);

    const Json stats = q->get_stats();
    // total_requests counts service calls: OGDC, HBL and the uncached OGDC make 3. The uncached
    // fetch also counts as a miss, so hits plus misses equal the four fetches.
    EXPECT_EQ(stats["total_requests"], 3);
    EXPECT_EQ(stats["cache_hits"], 1);
    EXPECT_EQ(stats["cache_misses"], 3);
    EXPECT_EQ(stats["errors"], 0);
    EXPECT_EQ(stats["cached_prices"], 2);
}

TEST_F(QuotepumpTest, AnswersWithoutAUsablePriceAreNoPrice) {
    auto q = make_queue();
    int callbacks = 0;
    q->register_callback([&](const PriceUpdate&) { ++callbacks; });
    struct Case {
        const char* name;
        Json data;
    };
    // Each answer lacks a price above zero: the price is missing, null, zero or negative.
    const Case cases[] = {
        {"NoPriceKey", Json{{"change", 1.0}, {"volume", 10}}},
        {"EmptyRecord", Json::object()},
        {"NullPrice", Json{{"price", nullptr}}},
        {"ZeroPrice", Json{{"price", 0.0}, {"bid", 1.0}}},
        {"NegativePrice", Json{{"price", -3.5}}},
    };
    std::int64_t requests = 0;
    for (const Case& c : cases) {
        answer("PSO", c.data);
        log_.clear();
        // No update results, yet each fetch counts as a request and none as an error.
        EXPECT_FALSE(fetch(*q, "PSO", false)) << c.name;
        EXPECT_EQ(stat(*q, "total_requests"), ++requests) << c.name;
        EXPECT_FALSE(log_.contains("Error")) << c.name;
    }
    EXPECT_EQ(stat(*q, "errors"), 0);
    // Nothing was cached and no callback fired.
    EXPECT_EQ(stat(*q, "cached_prices"), 0);
    EXPECT_FALSE(q->get_cached_price("PSO"));
    EXPECT_EQ(callbacks, 0);
}

TEST_F(QuotepumpTest, ServiceFailureIsCountedAndKeepsTheCachedPrice) {
    answer("OGDC", {{"price", 95.5}});
    auto q = make_queue();
    ASSERT_TRUE(fetch(*q, "OGDC"));
    // An HTML page, a data array and a price given as a string each fail to parse.
    for (const char* body : {"<html>busy</html>", R"({"data": [1, 2]})", R"({"data": {"price": "95.5"}})"}) {
        server_.on("GET", "/fundamentals/OGDC", CannedResponse{.body = body});
        EXPECT_FALSE(fetch(*q, "ogdc", false)) << body;
    }
    // Three parse failures count as errors; the total of 4 includes the first good fetch.
    EXPECT_EQ(stat(*q, "errors"), 3);
    EXPECT_EQ(stat(*q, "total_requests"), 4);
    EXPECT_TRUE(log_.contains("Error fetching price for OGDC: "));
    // The earlier good price stays cached through the failures.
    EXPECT_EQ(q->get_cached_price("OGDC")->price, 95.5);
}

// An error status of the service is an outage, not a quiet symbol: it counts
// in "errors", and a debug line names each symbol and status once (a poll
// every few seconds would otherwise repeat it), again after a good answer.
TEST_F(QuotepumpTest, ErrorStatusesAreCountedAndLoggedOncePerSymbolAndStatus) {
    answer("OGDC", {{"price", 95.5}});
    auto q = make_queue();
    int callbacks = 0;
    q->register_callback([&](const PriceUpdate&) { ++callbacks; });
    ASSERT_TRUE(fetch(*q, "OGDC"));
    // Collects every record whose message contains the needle, so repeats can be counted.
    const auto status_lines = [&](const std::string& needle) {
        std::vector<velmora::core::log::Record> found;
        for (const auto& r : log_.records())
            if (r.message.find(needle) != std::string::npos) found.push_back(r);
        return found;
    };

    struct Step {
        const char* symbol;
        unsigned status;
    };
    // OGDC answers 500 twice, so the second is not logged again; then 502 twice; PSO answers 404
    // and then 500.
    const Step outage[] = {{"OGDC", 500}, {"OGDC", 500}, {"OGDC", 502}, {"PSO", 404}, {"OGDC", 502}, {"PSO", 500}};
    log_.clear();
    for (const Step& s : outage) {
        server_.on("GET", std::string("/fundamentals/") + s.symbol,
                   CannedResponse{.status = s.status, .body = R"({"detail": "down"})"});
        EXPECT_FALSE(fetch(*q, s.symbol, false)) << s.symbol << " " << s.status;
    }
    // Six errors and seven requests, counting the first good fetch; only that fetch reached the
    // callback.
    EXPECT_EQ(stat(*q, "errors"), 6);
    EXPECT_EQ(stat(*q, "total_requests"), 7);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(q->get_cached_price("OGDC")->price, 95.5);
    for (const char* line : {"HTTP 500 for OGDC", "HTTP 502 for OGDC", "HTTP 404 for PSO", "HTTP 500 for PSO"}) {
        const auto found = status_lines(std::string("Price service answered ") + line);
        // Each symbol and status pair is logged exactly once, and at debug level.
        ASSERT_EQ(found.size(), 1u) << line;
        EXPECT_EQ(found[0].level, spdlog::level::debug) << line;
    }
    // Status failures stay off the generic error line.
    EXPECT_FALSE(log_.contains("Error fetching price"));

    // Back, then down again: the status is news again.
    answer("OGDC", {{"price", 96.0}});
    // A good answer resets the memory, so the next 500 for OGDC is logged again: two such lines in
    // all.
    ASSERT_TRUE(fetch(*q, "OGDC", false));
    server_.on("GET", "/fundamentals/OGDC", CannedResponse{.status = 500, .body = "{}"});
    EXPECT_FALSE(fetch(*q, "OGDC", false));
    EXPECT_EQ(status_lines("Price service answered HTTP 500 for OGDC").size(), 2u);
    EXPECT_EQ(stat(*q, "errors"), 7);
}

TEST_F(QuotepumpTest, NoTokenWithinTenSecondsIsARateLimitHit) {
    answer("OGDC", {{"price", 95.5}});
    // One request per minute: the bucket holds a single token.
    auto q = make_queue({.max_rpm = 1});
    // This takes the only token; refilling one at 1 per minute needs 60 s, far past the fetch's 10
    // s limit.
    ASSERT_TRUE(fetch(*q, "OGDC"));
    const auto before = clock_->now();
    EXPECT_FALSE(fetch(*q, "OGDC", false));
    // The wait runs in 1 s pauses and ends between 10 and 11 s.
    EXPECT_GE(clock_->now() - before, 10s);
    EXPECT_LE(clock_->now() - before, 11s);
    // The service is never asked, so total_requests stays 1, while both fetches count as misses.
    EXPECT_EQ(calls("OGDC"), 1u);
    EXPECT_EQ(stat(*q, "rate_limit_hits"), 1);
    EXPECT_EQ(stat(*q, "total_requests"), 1);
    EXPECT_EQ(stat(*q, "cache_misses"), 2);
    EXPECT_TRUE(log_.contains("Rate limit reached, could not fetch OGDC"));
}

TEST_F(QuotepumpTest, CacheEntriesLiveForTheirTtlExactly) {
    answer("OGDC", {{"price", 95.5}});
    answer("HBL", {{"price", 120.0}});
    auto q = make_queue();
    // Both prices are cached at 05:00 wall time.
    ASSERT_TRUE(fetch(*q, "OGDC"));
    ASSERT_TRUE(fetch(*q, "HBL"));
    q->set_tickers({"UBL"});  // dropping a ticker keeps its cached price
    // Exactly the TTL: the entry is still fresh, and this read counts as the first cache hit.
    wall_.advance(30s);
    EXPECT_TRUE(q->get_cached_price("ogdc"));
    EXPECT_EQ(stat(*q, "cache_hits"), 1);
    q->remove_ticker("HBL");  // removing one drops it
    EXPECT_FALSE(q->get_cached_price("HBL"));
    // One microsecond past the TTL the entry is stale, and the failed read adds no hit. With HBL
    // removed, cached_prices then reads 0.
    wall_.advance(1us);
    EXPECT_FALSE(q->get_cached_price("OGDC"));
    EXPECT_EQ(stat(*q, "cache_hits"), 1);
    EXPECT_EQ(stat(*q, "cached_prices"), 0);
}

TEST_F(QuotepumpTest, LoopFetchesByPriorityAndPausesAfterEveryFetch) {
    for (const char* s : {"AAA", "BBB", "CCC", "DDD"}) answer(s, {{"price", 10.0}});
    auto q = make_queue();
    // Two MEDIUM tickers, then one LOW and one HIGH: 4 tickers, so 60000 / 4 × 1.1 = 16500 ms.
    q->set_tickers({"AAA", "BBB"});
    q->add_ticker("ccc", FetchPriority::LOW);
    q->add_ticker("ddd", FetchPriority::HIGH);
    const double interval = q->current_interval_ms();
    EXPECT_EQ(interval, 16500.0);

    aio::run([&]() -> aio::Awaitable<void> {
        co_await q->start();
        // A second start does nothing except log that the queue is already running.
        co_await q->start();
        while (server_.requests().size() < 8) co_await aio::sleep_for(real_time(), 1ms);
        co_await q->stop();
    });

    const auto requests = server_.requests();
    ASSERT_GE(requests.size(), 8u);
    for (std::size_t pass = 0; pass < 2; ++pass) {
        // In each pass the HIGH ticker DDD comes first and the LOW ticker CCC last.
        EXPECT_EQ(requests[pass * 4].target, "/fundamentals/DDD");
        EXPECT_EQ(requests[pass * 4 + 3].target, "/fundamentals/CCC");
    }
    // Every fetch is followed by a pause of the interval, the last of a pass too.
    ASSERT_GE(clock_->pauses.size(), 8u);
    // Each of the first eight pauses lasts 16.5 s.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(seconds(clock_->pauses[i]), interval / 1000.0) << i;

    const auto records = log_.records();
    std::vector<std::string> lines;
    // Collects the fetch-related lines, matching either case of the word.
    for (const auto& r : records)
        if (r.message.find("fetch") != std::string::npos || r.message.find("Fetch") != std::string::npos)
            lines.push_back(r.message);
    EXPECT_THAT(lines, ::testing::IsSupersetOf({"Price fetch queue started", "Starting price fetch loop",
                                                "Fetch queue already running"}));
    ASSERT_GE(lines.size(), 2u);
    // Stopping logs "loop stopped" and then "queue stopped" as the last fetch lines.
    EXPECT_EQ(lines[lines.size() - 2], "Price fetch loop stopped");
    EXPECT_EQ(lines.back(), "Price fetch queue stopped");
    EXPECT_FALSE(q->is_running());
    EXPECT_GE(stat(*q, "cache_misses"), 8);
}

TEST_F(QuotepumpTest, IdleLoopLooksAgainEverySecondAndStopIsQuietWhenNotRunning) {
    auto q = make_queue();
    log_.clear();
    aio::run([&]() -> aio::Awaitable<void> {
        co_await q->stop();  // never started: nothing happens, nothing is logged
        EXPECT_TRUE(log_.records().empty());
        co_await q->start();
        while (clock_->pauses.size() < 3) co_await aio::sleep_for(real_time(), 1ms);
        co_await q->stop();
        // A stopped queue starts again with a new loop.
        q->add_ticker("OGDC");
        co_await q->start();
        EXPECT_TRUE(q->is_running());
        co_await q->stop();
    });
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(clock_->pauses[i], 1s);
    // Either no request was made, or the first was for OGDC.
    EXPECT_TRUE(server_.requests().empty() || server_.requests().front().target == "/fundamentals/OGDC");
    EXPECT_EQ(stat(*q, "rate_limit_hits"), 0);
}

// ---- Against the sandbox backend ------------------------------------------------

// Virtual time as above, except that the pause after the `open`-th fetch
// lasts until the loop is stopped: a loop run stops after exactly one pass.
class OnePassClock final : public PacingClock {
public:
    // open is the 1-based count of the pause that blocks; 6 blocks the sixth.
    explicit OnePassClock(std::size_t open) : open_(open) {}
    time_point now() const override { return now_; }
    aio::Awaitable<void> sleep(aio::Duration d) override {
        pauses.push_back(d);
        now_ += d;
        // With open at 6, the sixth pause waits in real time, so the loop holds after six fetches
        // until stop() cancels it.
        if (pauses.size() >= open_) co_await aio::sleep_for(real_time(), 1h);  // cancelled by stop()
        // The same yield as in VirtualClock, so other work on the loop runs.
        co_await aio::sleep_for(aio::Duration::zero());
    }

    std::vector<aio::Duration> pauses;

private:
    std::size_t open_;
    time_point now_{};
};

TEST(QuotepumpSandbox, OnePassFetchesByPriorityCallsBackAndCountsTheFailures) {
    velmora::testing::SandboxServer sandbox({.tick_interval = 0ms});
    // One symbol the service does not know, one whose read dies mid-request.
    sandbox.set_symbol_fault("GONE", velmora::testing::SymbolFault::unknown);
    sandbox.set_symbol_fault("DOWN", velmora::testing::SymbolFault::hang_up);
    auto service =
        std::make_shared<TallyportService>(velmora::data::TallyportOptions{.base_url = sandbox.http_url()});
    // Six tickers, so the sixth pause falls at the end of the first pass.
    auto clock = std::make_shared<OnePassClock>(6);
    PriceFetcherQueue q(service, {.clock = clock});
    // Two LOW tickers come from set_tickers, then two HIGH and two MEDIUM are added by lowercase
    // names.
    q.set_tickers({"luck", "ogdc"}, FetchPriority::LOW);
    q.add_ticker("hbl", FetchPriority::HIGH);
    q.add_ticker("gone", FetchPriority::HIGH);
    q.add_ticker("down", FetchPriority::MEDIUM);
    q.add_ticker("ubl", FetchPriority::MEDIUM);

    std::vector<std::string> first;
    std::vector<PriceUpdate> second;
    q.register_callback([&](const PriceUpdate& u) { first.push_back(u.symbol); });
    q.register_callback([&](const PriceUpdate& u) { second.push_back(u); });
    // Debug level, so the 404 status line is captured; it is set back to info before the stats are
    // read.
    core::log::set_level(spdlog::level::debug);
    core::log::LogCapture log;

    aio::run([&]() -> aio::Awaitable<void> {
        co_await q.start();
        while (clock->pauses.size() < 6) co_await aio::sleep_for(real_time(), 1ms);
        co_await q.stop();
    });

    // Highest priority first, then by name; a failing symbol does not hold
    // up the ones after it.
    std::vector<std::string> reads;
    for (const std::string& r : sandbox.http_requests())
        if (reads.empty() || reads.back() != r) reads.push_back(r);  // a hang-up may be tried twice
    EXPECT_THAT(reads, ::testing::ElementsAre("GET /fundamentals/GONE", "GET /fundamentals/HBL",
                                              "GET /fundamentals/DOWN", "GET /fundamentals/UBL",
                                              "GET /fundamentals/LUCK", "GET /fundamentals/OGDC"));
    // Every fetch, failed or not, is followed by the same pause.
    ASSERT_EQ(clock->pauses.size(), 6u);
    for (const auto& pause : clock->pauses) EXPECT_EQ(seconds(pause), q.current_interval_ms() / 1000.0);
    // Six tickers: 60000 / 6 × 1.1 = 11000 ms.
    EXPECT_DOUBLE_EQ(q.current_interval_ms(), 60000.0 / 6 * 1.1);

    // Both callbacks, in registration order, once per price: the sandbox's
    // price with its bid below and its ask above, cached as delivered.
    EXPECT_THAT(first, ::testing::ElementsAre("HBL", "UBL", "LUCK", "OGDC"));
    ASSERT_EQ(second.size(), 4u);
    for (const PriceUpdate& u : second) {
        // Each delivered price equals the sandbox's own price for that symbol.
        EXPECT_EQ(u.price, sandbox.price(u.symbol)) << u.symbol;
        EXPECT_GT(u.price, 0.0) << u.symbol;
        EXPECT_LT(u.bid, u.price) << u.symbol;
        EXPECT_GT(u.ask, u.price) << u.symbol;
        EXPECT_FALSE(u.timestamp.is_aware()) << u.symbol;
        // Each of these reads is a cache hit, which makes the four hits counted below.
        EXPECT_EQ(q.get_cached_price(u.symbol), u) << u.symbol;
    }
    EXPECT_FALSE(q.get_cached_price("GONE"));
    EXPECT_FALSE(q.get_cached_price("DOWN"));

    // Both failures count: the unknown symbol's 404 on a debug line, the
    // hang-up as an error.
    EXPECT_TRUE(log.contains("Error fetching price for DOWN: "));
    EXPECT_TRUE(log.contains("Price service answered HTTP 404 for GONE"));
    EXPECT_FALSE(log.contains("Error fetching price for GONE"));
    core::log::set_level(spdlog::level::info);
    const Json stats = q.get_stats();
    EXPECT_EQ(stats["total_requests"], 6);
    EXPECT_EQ(stats["cache_misses"], 6);
    EXPECT_EQ(stats["cache_hits"], 4);  // the four reads just above
    EXPECT_EQ(stats["rate_limit_hits"], 0);
    // Two errors: the 404 for GONE and the hang-up for DOWN.
    EXPECT_EQ(stats["errors"], 2);
    // All six tickers stay active, though only four have cached prices.
    EXPECT_EQ(stats["active_tickers"], 6);
    EXPECT_EQ(stats["cached_prices"], 4);
    EXPECT_EQ(stats["current_interval_ms"], q.current_interval_ms());
    // Six tokens taken, each pause refilling 1.1 x 6 / 6 tokens: the bucket
    // is full again at the end.
    EXPECT_DOUBLE_EQ(stats["available_tokens"].get<double>(), 100.0);

    // A fetch of a cached symbol takes no token and asks nothing; once the
    // fault is gone the failed symbol fetches like any other.
    const std::size_t asked = sandbox.http_requests().size();
    // HBL is still fresh in the cache, so no request is sent.
    ASSERT_TRUE(aio::run(q.fetch_price("hbl")));
    EXPECT_EQ(sandbox.http_requests().size(), asked);
    sandbox.set_symbol_fault("down", velmora::testing::SymbolFault::none);
    // With the fault cleared, the fetch succeeds and reaches the callbacks, and the error count
    // stays at 2.
    const auto down = aio::run(q.fetch_price("down"));
    ASSERT_TRUE(down);
    EXPECT_EQ(down->price, sandbox.price("DOWN"));
    EXPECT_EQ(first.back(), "DOWN");
    EXPECT_EQ(q.get_stats()["errors"], 2);
}

}  // namespace
