// How the tick client reads each kind of stream message, and the compact
// tick form. No network: frames are handed to process_message directly.
#include "velmora/data/tickwire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"

namespace {

using velmora::core::DateTime;
using velmora::core::Json;
using velmora::core::ManualClock;
using velmora::core::ScopedClock;
using velmora::core::log::LogCapture;
using velmora::data::local_wall_time;
using velmora::data::PSXTickwire;
using velmora::data::TickData;

// Every field but the time stamp, which the fixture's clock decides.
struct Expect {
    // The symbol as the cache keys it, upper-cased, which is also the order key checked against
    // get_cached_prices.
    std::string symbol;
    double price, change, change_percent;
    std::int64_t volume, trades;
    double high, low, bid, ask;
    std::int64_t bid_volume, ask_volume;
    std::string market_state;
};

// One table row: the frames fed in order, then the expected state of the cache and log.
struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<Expect> cached;  // the whole cache afterwards, in order
    // When empty, the case must also log nothing at warning level or above, as the record loop
    // after the check enforces.
    std::string log;             // a line that must be logged ("" = none checked)
};

// The clock is fixed so every tick stamped from "now" has a known value; each test builds its own
// client against it.
class TickwireMessages : public ::testing::Test {
protected:
    // Declared before scoped so it is constructed first and destroyed last; the scoped clock
    // refers to it for the fixture's whole life.
    ManualClock clock{DateTime::parse_iso("2024-05-06T05:15:00.250+00:00")};
    // Installs the manual clock as the time source for everything the client does during the test.
    ScopedClock scoped{clock};

    // Compares the cached price list position by position, then each tick field by field; the time
    // stamp is left to the tests that pin it.
    static void expect_cache(PSXTickwire& client, const std::vector<Expect>& want, const std::string& context) {
        const auto prices = client.get_cached_prices();
        // ASSERT rather than EXPECT: a size mismatch returns from the helper before the loop
        // indexes past the end of prices.
        ASSERT_EQ(prices.size(), want.size()) << context;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const Expect& e = want[i];
            // Tags every failure below with the case name and symbol, since one test body walks
            // many cases.
            SCOPED_TRACE(context + " / " + e.symbol);
            EXPECT_EQ(prices[i].first, e.symbol);
            auto t = client.get_tick(e.symbol);
            // ASSERT_TRUE returns from the helper, so a missing tick never gets dereferenced.
            ASSERT_TRUE(t);
            EXPECT_EQ(t->symbol, e.symbol);
            // EXPECT_DOUBLE_EQ allows a few units of rounding, so derived values such as the
            // synthetic bid 101.45 compare equal.
            EXPECT_DOUBLE_EQ(t->price, e.price);
            EXPECT_DOUBLE_EQ(t->change, e.change);
            EXPECT_DOUBLE_EQ(t->change_percent, e.change_percent);
            EXPECT_EQ(t->volume, e.volume);
            EXPECT_EQ(t->trades, e.trades);
            EXPECT_DOUBLE_EQ(t->high, e.high);
            EXPECT_DOUBLE_EQ(t->low, e.low);
            EXPECT_DOUBLE_EQ(t->bid, e.bid);
            EXPECT_DOUBLE_EQ(t->ask, e.ask);
            EXPECT_EQ(t->bid_volume, e.bid_volume);
            EXPECT_EQ(t->ask_volume, e.ask_volume);
            EXPECT_EQ(t->market_state, e.market_state);
        }
    }
};

TEST_F(TickwireMessages, EveryMessageKindFillsTheFieldsItCarries) {
    // Numbers arrive in mixed forms: volume as the text "1200", trades as 12.9 (cached as 12, the
    // fraction cut), high as the integer 102 and low as the text "100.5"; the lower-case key is
    // cached as OGDC.
    const std::string ticks_full =
        R"({"type": "market_ticks", "ticks": {"ogdc": {"last": 101.5, "bid": 101.4, "ask": 101.6, "change": 1.5,
            "change_percent": 1.5, "volume": "1200", "trades": 12.9, "high": 102, "low": "100.5",
            "bid_volume": 5, "ask_volume": 7, "market_state": "OPEN"}}})";
    // Each case runs its frames through a fresh client, then checks the whole cache and, if given,
    // one logged line. The synthetic bid and ask the table expects grow with the price: 101.45 and
    // 101.55 around 101.5, 49.98 and 50.02 around 50, 249.88 and 250.12 around 250, 299.85 and
    // 300.15 around 300, while at 10 and below both sides equal the price. A failure partway
    // through a frame keeps the entries cached before it, as the "ends the message" cases show.
    const Case cases[] = {
        {"market_ticks, every member", {ticks_full},
         {{"OGDC", 101.5, 1.5, 1.5, 1200, 12, 102, 100.5, 101.4, 101.6, 5, 7, "OPEN"}}},
        {"a zero is not given: last 0 falls through to price; all zero is skipped",
         {R"({"type": "market_ticks", "ticks": {"A": {"last": 0, "price": 101.5}, "B": {"last": 0, "current": 0}}})"},
         {{"A", 101.5, 0, 0, 0, 0, 101.5, 101.5, 101.45, 101.55, 0, 0, "UNKNOWN"}}},
        {"the entry's symbol wins over its key; a lower-case key is upper-cased",
         {R"({"type": "market_ticks", "ticks": {"x": {"symbol": "hbl", "price": 50}, "ubl": {"current": 10}}})"},
         {{"HBL", 50, 0, 0, 0, 0, 50, 50, 49.98, 50.02, 0, 0, "UNKNOWN"},
          {"UBL", 10, 0, 0, 0, 0, 10, 10, 10.0, 10.0, 0, 0, "UNKNOWN"}}},
        {"one side missing: the synthetic pair replaces both; st stands in for market_state",
         {R"({"type": "market_ticks", "ticks": {"MCB": {"last": 100.0, "bid": 99.0, "st": "PRE"}}})"},
         {{"MCB", 100, 0, 0, 0, 0, 100, 100, 99.95, 100.05, 0, 0, "PRE"}}},
        {"a price not above 0 and bad entries are skipped, the rest handled",
         {R"({"type": "market_ticks", "ticks": {"N": {"last": -3}, "S": 5, "E": {"last": "abc"}, "": {"last": 1},
             "OK": {"last": 2}}})"},
         {{"OK", 2, 0, 0, 0, 0, 2, 2, 2.0, 2.0, 0, 0, "UNKNOWN"}}},
        {"market_prices with no bid or ask maps",
         {R"({"type": "market_prices", "prices": {"PPL": 250.0}})"},
         {{"PPL", 250, 0, 0, 0, 0, 250, 250, 249.88, 250.12, 0, 0, "UNKNOWN"}}},
        {"hb is read like market_prices",
         {R"({"type": "hb", "prices": {"PPL": 250.0}, "timestamp": 5})"},
         {{"PPL", 250, 0, 0, 0, 0, 250, 250, 249.88, 250.12, 0, 0, "UNKNOWN"}}},
        {"a bid under the raw key is found before the upper-cased one",
         {R"({"type": "market_prices", "prices": {"ogdc": 100}, "bid": {"ogdc": 99.9, "OGDC": 99.0},
             "ask": {"OGDC": 100.1}})"},
         {{"OGDC", 100, 0, 0, 0, 0, 100, 100, 99.9, 100.1, 0, 0, "UNKNOWN"}}},
        {"prices that are not a mapping: nothing, silently",
         {R"({"type": "market_prices", "prices": [1, 2]})"}, {}},
        {"a price that is not a number is skipped; the later entries are handled",
         {R"({"type": "market_prices", "prices": {"A": "abc", "B": 3}})"},
         {{"B", 3, 0, 0, 0, 0, 3, 3, 3.0, 3.0, 0, 0, "UNKNOWN"}}},
        {"a bid that is not a number ends the message; earlier entries stay",
         {R"({"type": "market_prices", "prices": {"A": 4, "B": 3, "C": 2}, "bid": {"B": "abc"}})"},
         {{"A", 4, 0, 0, 0, 0, 4, 4, 4.0, 4.0, 0, 0, "UNKNOWN"}},
         "Error handling message: could not convert string to float: 'abc'"},
        {"an integer field with a fraction in text ends the message",
         {R"({"type": "market_ticks", "ticks": {"A": {"last": 1}, "B": {"last": 2, "volume": "12.5"}}})"},
         {{"A", 1, 0, 0, 0, 0, 1, 1, 1.0, 1.0, 0, 0, "UNKNOWN"}},
         "Error handling message: "},
        {"a price out of range skips its entry with a line; the entries around it are handled",
         {R"({"type":"market_ticks","ticks":{"ZZR":{"last":10},"ZZS":{"last":1e400},"ZZT":{"price":-2e999}}})",
          R"({"type": "market_prices", "prices": {"A": 1e400, "B": 3}})"},
         {{"ZZR", 10, 0, 0, 0, 0, 10, 10, 10.0, 10.0, 0, 0, "UNKNOWN"},
          {"B", 3, 0, 0, 0, 0, 3, 3, 3.0, 3.0, 0, 0, "UNKNOWN"}},
         "Number out of range in message: 1e400"},
        {"an integer out of range in a later member ends the message; earlier entries stay",
         {R"({"type": "market_ticks", "ticks": {"A": {"last": 1, "note": "1e400"},
             "B": {"last": 2, "volume": 99999999999999999999}, "C": {"last": 3}}})"},
         {{"A", 1, 0, 0, 0, 0, 1, 1, 1.0, 1.0, 0, 0, "UNKNOWN"}},
         "Error handling message: "},
        {"a number out of range does not make broken JSON readable",
         {R"({"type": "market_ticks", "ticks": {"A": {"last": 1e400}, "B": {"last": 01}}})"}, {},
         "Invalid JSON message: "},
        {"a kline keeps the cached change and has no bid or ask",
         {R"({"type": "market_ticks", "ticks": {"LUCK": {"last": 700, "change": 7, "change_percent": 1.01}}})",
          R"({"type": "kline", "kline": {"symbol": "luck", "close": 705.5, "volume": 900.7, "high": 706,
              "timestamp": 1000}})"},
         {{"LUCK", 705.5, 7, 1.01, 900, 0, 706, 0, 0, 0, 0, 0, "UNKNOWN"}}},
        {"a kline read from the message itself",
         {R"({"type": "kline", "symbol": "ffc", "close": 120})"},
         {{"FFC", 120, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "UNKNOWN"}}},
        {"a kline without a close above 0 is no price: the previous tick stays",
         {R"({"type": "market_ticks", "ticks": {"PSO": {"last": 300}}})",
          R"({"type": "kline", "kline": {"symbol": "PSO", "volume": 5}})",
          R"({"type": "kline", "kline": {"symbol": "PSO", "close": 0}})"},
         {{"PSO", 300, 0, 0, 0, 0, 300, 300, 299.85, 300.15, 0, 0, "UNKNOWN"}}},
        {"a kline without a symbol is ignored",
         {R"({"type": "kline", "kline": {"close": 5}})"}, {}},
        {"a kline with a null member fails its conversion",
         {R"({"type": "kline", "kline": {"symbol": "A", "close": 5, "high": null}})"}, {},
         "Error handling message: "},
        {"a kline that is not an object", {R"({"type": "kline", "kline": 5})"}, {}, "Error handling message: "},
        {"not JSON", {std::string(150, 'x') + "{"}, {}, "Invalid JSON message: " + std::string(100, 'x')},
        {"JSON that is not an object", {"[1, 2]"}, {}, "Error handling message: "},
        {"an error message from the server", {R"({"type": "error", "message": "slow down"})"}, {},
         "WebSocket error message: slow down"},
        {"a failed subscription names the request", {R"({"type": "subscribeResponse", "requestId": 7,
            "status": "denied"})"}, {}, "❌ Subscription failed: 7"},
    };
    // A client per case, so no cached tick carries over into the next case's cache check.
    for (const Case& c : cases) {
        // The URL is never dialled; frames go straight into process_message.
        PSXTickwire client{{.ws_url = "ws://127.0.0.1:9/ws/market"}};
        // Created after the client, so only lines produced by this case's frames are seen.
        LogCapture logs;
        // No frame in the table is a ping, so every call must return no reply.
        for (const auto& frame : c.frames) EXPECT_FALSE(client.process_message(frame).has_value()) << c.name;
        expect_cache(client, c.cached, c.name);
        // Cases without a line skip the search but still face the warning check below.
        if (!c.log.empty()) {
            // A line ending in ": " is a prefix; any other is the whole line.
            const auto records = logs.records();
            const bool found = std::any_of(records.begin(), records.end(), [&](const auto& r) {
                // Exact match, or, for texts ending in ": ", a prefix match so the variable part
                // of an error need not be spelled out.
                return r.message == c.log || (c.log.ends_with(": ") && r.message.starts_with(c.log));
            });
            EXPECT_TRUE(found) << c.name << ": expected the line " << c.log;
        }
        // Where no line was named, any record at warning or above fails the case: the table's
        // silent cases must stay quiet.
        for (const auto& r : logs.records()) {
            if (c.log.empty()) {
                EXPECT_LT(r.level, spdlog::level::warn) << c.name << ": " << r.message;
            }
        }
    }
}

// Ticks from market_ticks carry the clock's now, while a kline carries its own time stamp, in both
// cases as a local wall time with no offset.
TEST_F(TickwireMessages, TicksCarryTheLocalTimeWithoutOffset) {
    PSXTickwire client{{.ws_url = "ws://127.0.0.1:9/ws/market"}};
    client.process_message(R"({"type": "market_ticks", "ticks": {"A": {"last": 1}}})");
    // The kline time stamp 1500 is read as milliseconds, which the expectation turns into
    // 1,500,000 microseconds.
    client.process_message(R"({"type": "kline", "kline": {"symbol": "B", "close": 2, "timestamp": 1500}})");
    const auto a = client.get_tick("A");
    const auto b = client.get_tick("B");
    ASSERT_TRUE(a && b);
    // is_aware being false means the stamp holds no UTC offset.
    EXPECT_FALSE(a->timestamp.is_aware());
    EXPECT_EQ(a->timestamp, local_wall_time(clock.now()));
    EXPECT_EQ(b->timestamp, local_wall_time(DateTime::from_utc_micros(1'500'000, 0)));
}

// A ping is the one frame that returns a value: the number to answer it with.
TEST_F(TickwireMessages, PingsAreAnsweredWithTheirTimestamp) {
    PSXTickwire client{{.ws_url = "ws://127.0.0.1:9/ws/market"}};
    EXPECT_EQ(client.process_message(R"({"type": "ping", "timestamp": 123})"), 123);
    // A fractional stamp is truncated, 123.9 giving 123; with no stamp the reply is the clock's
    // now in milliseconds.
    EXPECT_EQ(client.process_message(R"({"type": "ping", "timestamp": 123.9})"), 123);
    // Without a usable time stamp the ping is still answered, with the time.
    EXPECT_EQ(client.process_message(R"({"type": "ping"})"), clock.now().utc_micros() / 1000);
    // Types are matched exactly.
    EXPECT_FALSE(client.process_message(R"({"type": "PING", "timestamp": 1})").has_value());
}

// Successful subscriptions and unknown types are logged below info, so the level is lowered while
// they are sent.
TEST_F(TickwireMessages, SubscriptionConfirmationsAndUnknownTypesAreLogged) {
    PSXTickwire client{{.ws_url = "ws://127.0.0.1:9/ws/market"}};
    velmora::core::log::set_level(spdlog::level::debug);
    LogCapture logs;
    client.process_message(R"({"type": "subscribeResponse", "status": "success", "subscriptionKey": "m:OGDC"})");
    client.process_message(R"({"type": "subscribeResponse", "status": "success"})");
    // A frame with no type member at all, logged as type None.
    client.process_message(R"({"kind": "x"})");
    // Restored before any assertion, so a failed expectation cannot leave later tests at debug.
    velmora::core::log::set_level(spdlog::level::info);
    // Each confirmation appends its key in arrival order; one without a subscriptionKey appends
    // nullopt and is logged as None.
    EXPECT_EQ(client.subscription_keys(), (std::vector<std::optional<std::string>>{"m:OGDC", std::nullopt}));
    EXPECT_TRUE(logs.contains("✅ Subscribed: m:OGDC"));
    EXPECT_TRUE(logs.contains("✅ Subscribed: None"));
    EXPECT_TRUE(logs.contains("Unknown message type: None"));
}

// Peer text reaches the log as one line: a frame cannot forge a record of its
// own, and control bytes show as escapes.
TEST_F(TickwireMessages, PeerTextIsEscapedInEveryLogLine) {
    // Every frame below comes from the peer and ends up quoted in some log line.
    PSXTickwire client{{.ws_url = "ws://127.0.0.1:9/ws/market"}};
    velmora::core::log::set_level(spdlog::level::debug);
    LogCapture logs;
    // Each frame paired with the single line it must produce, escapes written out.
    const struct {
        std::string frame;
        std::string line;
    } cases[] = {
        {"not json\n2099-01-01 00:00:00.000 critical velmora.auth: forged line",
         R"(Invalid JSON message: not json\n2099-01-01 00:00:00.000 critical velmora.auth: forged line)"},
        {std::string("\x00\x01\x1b[2J\xff\x9b", 8), R"(Invalid JSON message: \x00\x01\x1b[2J\xff\x9b)"},
        {R"({"type": "error", "message": "slow\ndown\u001b[31m"})", R"(WebSocket error message: slow\ndown\x1b[31m)"},
        {R"({"type": "x\r\ny"})", R"(Unknown message type: x\r\ny)"},
        {R"({"type": "subscribeResponse", "requestId": "r\n1", "status": "no"})", R"(❌ Subscription failed: r\n1)"},
        {R"({"type": "subscribeResponse", "status": "success", "subscriptionKey": "k\u0085"})",
         R"(✅ Subscribed: k\u0085)"},
        {R"({"type": "market_ticks", "ticks": {"A": {"last": 1, "volume": "1\n2"}}})",
         R"(Error handling message: invalid literal for int() with base 10: '1\n2')"},
        {R"({"type": "kline", "kline": {"symbol": "a\tb", "close": 0}})",
         R"(Kline for A\tB has no close above 0; kept the previous tick)"},
        // A number no double holds is quoted cut, however long.
        {R"({"type": "market_ticks", "ticks": {"A": {"last": 1)" + std::string(2000, '0') + "}}}",
         "Number out of range in message: 1" + std::string(999, '0') + "... (2001 bytes in all)"},
    };
    // All frames go in before the search, since a line may come from any of them.
    for (const auto& c : cases) client.process_message(c.frame);
    velmora::core::log::set_level(spdlog::level::info);
    const auto records = logs.records();
    for (const auto& c : cases) {
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.message == c.line; }))
            << "expected the line " << c.line;
    }
    // No record may hold a byte below 0x20 or DEL, so newlines, carriage returns and terminal
    // escape sequences always reach the log as escapes.
    for (const auto& r : records) {
        EXPECT_TRUE(std::none_of(r.message.begin(), r.message.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
            << r.message;
    }
}

// A frame that repeats the token (an error naming the one refused) is
// masked before any line quotes it: wherever the token falls, around the
// 100-character cut of a broken frame included, no part of it shows.
TEST_F(TickwireMessages, ATokenAFrameEchoesShowsInNoLine) {
    // The slash matters: one frame sends it JSON-escaped, and the mask must still apply after
    // decoding.
    const std::string token = "tick-s3cret/key";
    // The configured token carries a space on each side; the frames carry it bare, so masking must
    // match the token without the padding.
    PSXTickwire client{{.ws_url = "ws://127.0.0.1:9/ws/market", .token = " " + token + " "}};
    velmora::core::log::set_level(spdlog::level::debug);
    // Debug level so the unknown-type line, which quotes the token as the type, is also captured.
    LogCapture logs;
    // The token echoed plainly in an error, in escaped form, and as a message type.
    std::vector<std::string> frames = {
        R"({"type": "error", "message": "bad token )" + token + R"("})",
        R"({"type": "error", "message": "bad token tick-s3cret\/key"})",
        R"({"type": ")" + token + R"("})",
    };
    // Broken frames with the token starting at 90 through 105 characters, so it lies before,
    // across and after the 100-character cut.
    for (std::size_t at = 90; at <= 105; ++at) frames.push_back(std::string(at, 'x') + token + "{");
    // A value that does not convert, quoted in the error that ends its frame
    // (cut at 1,000 bytes): a tick's price, volume or side price, a bar's close.
    std::vector<std::size_t> offsets = {0};
    // Offset 0 puts the token alone in the value; 985 through 1000 push it across the 1,000-byte
    // cut of a quoted value.
    for (std::size_t at = 985; at <= 1000; ++at) offsets.push_back(at);
    for (const std::size_t at : offsets) {
        const std::string echo = std::string(at, 'x') + token;
        // A bid that does not convert fails as a float; with the volume and ask frames and the
        // close below, each offset gives three float errors and one integer error.
        frames.push_back(Json{{"type", "market_ticks"}, {"ticks", {{"OGDC", {{"last", 10}, {"bid", echo}}}}}}.dump());
        // The volume is an integer field, so it fails with the integer wording instead.
        frames.push_back(Json{{"type", "market_ticks"}, {"ticks", {{"OGDC", {{"last", 10}, {"volume", echo}}}}}}.dump());
        frames.push_back(Json{{"type", "market_prices"}, {"prices", {{"OGDC", 10}}}, {"ask", {{"OGDC", echo}}}}.dump());
        frames.push_back(Json{{"type", "kline"}, {"kline", {{"symbol", "OGDC"}, {"close", echo}}}}.dump());
    }
    // A symbol is named upper-cased, the token masked as the frame sent it.
    frames.push_back(Json{{"type", "kline"}, {"kline", {{"symbol", "x" + token}, {"close", 0}}}}.dump());
    // Every frame logs exactly one line, which the size check on records relies on.
    for (const auto& frame : frames) client.process_message(frame);
    velmora::core::log::set_level(spdlog::level::info);
    const auto records = logs.records();
    EXPECT_EQ(records.size(), frames.size());
    // Both error frames, the plain and the escaped form, end up with the same masked text.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) { return r.message == "WebSocket error message: bad token ***"; }),
              2);
    const auto count = [&](std::string_view start) {
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                       [&](const auto& r) { return r.message.starts_with(start); }));
    };
    // Counts follow from the four frames per offset: three float conversions and one integer
    // conversion each.
    EXPECT_EQ(count("Error handling message: could not convert string to float: '"), 3 * offsets.size());
    EXPECT_EQ(count("Error handling message: invalid literal for int() with base 10: '"), offsets.size());
    // Only at offset 0 is the quoted value nothing but the token, so only those four lines end in
    // a bare mask.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) { return r.message.ends_with(": '***'"); }),
              4);
    // Whole, as its wording holds "tick" of its own.
    EXPECT_EQ(count("Kline for X*** has no close above 0; kept the previous tick"), 1u);
    // Symbols are upper-cased before they are logged, so an upper-cased leak is checked as well.
    const std::string upper = velmora::core::text::upper(token);
    for (const auto& r : records) {
        if (r.message.starts_with("Kline for ")) continue;
        // Every four-character window of the token must be absent: a token cut off at a length
        // limit would still leave some of them behind.
        for (std::size_t i = 0; i + 4 <= token.size(); ++i) {
            EXPECT_EQ(r.message.find(token.substr(i, 4)), std::string::npos) << r.message;
            EXPECT_EQ(r.message.find(upper.substr(i, 4)), std::string::npos) << r.message;
        }
    }
}

// Callbacks run after a tick is cached, in registration order, and one that throws is logged
// without stopping the rest.
TEST_F(TickwireMessages, CallbacksSeeTheCachedTickAndOneFailureStopsNoOther) {
    PSXTickwire client{{.ws_url = "ws://127.0.0.1:9/ws/market"}};
    std::vector<std::string> seen;
    std::size_t cached_when_called = 0;
    // Reads the cache from inside a callback; the count it sees shows B is cached before B's
    // callbacks run.
    auto record = [&](const TickData& t) {
        seen.push_back(t.symbol);
        cached_when_called = client.get_cached_prices().size();  // may read the cache
    };
    // Registered first, so it throws before the two recording callbacks run for every tick.
    client.register_tick_callback([](const TickData&) { throw std::runtime_error("callback broke"); });
    client.register_tick_callback(record);
    client.register_tick_callback(record);  // twice: called twice
    LogCapture logs;
    client.process_message(R"({"type": "market_ticks", "ticks": {"A": {"last": 1}, "B": {"last": 2}}})");
    // Every callback sees A before any sees B, and a callback registered twice runs twice.
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "A", "B", "B"}));
    EXPECT_EQ(cached_when_called, 2u);
    EXPECT_TRUE(logs.contains("Tick callback error: callback broke"));
    // The throwing callback did not undo the update: B's price is cached.
    EXPECT_EQ(client.get_price("B"), 2.0);
}

// Subscriptions are kept upper-cased, while the cache is keyed independently of them.
TEST_F(TickwireMessages, SymbolsAreKeptUpperCaseAndRemovalDropsTheCachedTick) {
    PSXTickwire client{{.ws_url = "ws://127.0.0.1:9/ws/market"}};
    velmora::core::log::set_level(spdlog::level::debug);
    LogCapture logs;
    // Both spellings map to one entry; the log line quotes the argument as it was passed.
    client.add_symbol("ogdc");
    client.add_symbol("OGDC");
    client.process_message(R"({"type": "market_ticks", "ticks": {"HBL": {"last": 1}, "UBL": {"last": 2}}})");
    client.remove_symbol("hbl");  // never added: its cached tick goes all the same
    velmora::core::log::set_level(spdlog::level::info);
    EXPECT_EQ(client.subscribed_symbols(), (std::set<std::string>{"OGDC"}));
    EXPECT_TRUE(logs.contains("Added symbol: ogdc"));
    EXPECT_TRUE(logs.contains("Removed symbol: hbl"));
    auto prices = client.get_cached_prices();
    // Only UBL remains, because removing HBL also dropped its cached tick.
    EXPECT_EQ(prices, (velmora::data::PriceList{{"UBL", 2.0}}));
    // get_cached_prices hands back a list of its own, so clearing it leaves the cache untouched.
    prices.clear();  // a copy: the cache keeps its entry
    EXPECT_EQ(client.get_cached_prices().size(), 1u);
    // Removal does not stop caching: a later tick for HBL is stored again.
    client.process_message(R"({"type": "market_ticks", "ticks": {"HBL": {"last": 3}}})");
    EXPECT_EQ(client.get_price("HBL"), 3.0);
}

// ---- The compact tick form ---------------------------------------------------------

TEST(TickDataFromWebsocket, ReadsTheCompactFormAndItsDefaults) {
    // A standalone test, so it sets its own clock for the default time stamp.
    ManualClock clock(DateTime::parse_iso("2024-05-06T05:15:00+00:00"));
    ScopedClock scoped(clock);
    // The compact keys inside "tick": "c" given as text is parsed, "v" 12.9 is cut to 12, "tr" as
    // text "12" is read, "t" 500 is milliseconds, and the symbol is kept as sent, not upper-cased.
    const TickData full = TickData::from_websocket(Json::parse(R"({"tick": {"s": "ogdc", "c": "101.5", "ch": 1.25,
        "pch": 0.0125, "v": 12.9, "tr": "12", "h": 102, "l": 100, "bp": 101.4, "ap": 101.6, "bv": 3, "av": 4,
        "t": 500, "st": "OPEN"}})"));
    // Fields in declaration order; "pch" 0.0125 becomes a change_percent of 1.25, so the fraction
    // is scaled by 100.
    const TickData expected{"ogdc", 101.5, 1.25, 1.25, 12, 12, 102, 100, 101.4, 101.6, 3, 4,
                            local_wall_time(DateTime::from_utc_micros(500'000, 0)), "OPEN"};
    EXPECT_EQ(full, expected);
    // Changing one field shows equality compares change and not just the symbol or price.
    TickData changed = expected;
    changed.change = 2.0;
    EXPECT_FALSE(changed == expected);

    // Both a missing "tick" and an empty one give the defaults: empty symbol, zero numbers, the
    // clock's now and "UNKNOWN".
    for (const char* text : {"{}", R"({"tick": {}})"}) {
        const TickData empty = TickData::from_websocket(Json::parse(text));
        EXPECT_EQ(empty, (TickData{"", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, local_wall_time(clock.now()), "UNKNOWN"}))
            << text;
    }
    // 0.05 scaled by 100 gives 5.0.
    EXPECT_DOUBLE_EQ(TickData::from_websocket(Json::parse(R"({"tick": {"pch": 0.05}})")).change_percent, 5.0);
}

// A present key whose value does not convert is a ValueError, whatever the
// value's kind; a `data` or "tick" that is no object is a TypeError.
TEST(TickDataFromWebsocket, RefusesValuesThatDoNotConvert) {
    // One bad value per frame: null, a boolean, fractional text for an integer, text that is no
    // number, an array, an object, a text or null time stamp, infinity given as text, and 1e300,
    // which no integer volume holds.
    const char* bad_values[] = {
        R"({"tick": {"c": null}})",  R"({"tick": {"v": true}})",   R"({"tick": {"v": "12.5"}})",
        R"({"tick": {"c": "abc"}})", R"({"tick": {"c": [1]}})",    R"({"tick": {"bv": {}}})",
        R"({"tick": {"t": "1000"}})", R"({"tick": {"t": null}})",  R"({"tick": {"h": "inf"}})",
        R"({"tick": {"v": 1e300}})",
    };
    for (const char* text : bad_values)
        EXPECT_THROW(TickData::from_websocket(Json::parse(text)), velmora::core::ValueError) << text;
    // A "tick" that is a number, or a root that is an array, fails on shape rather than on value.
    EXPECT_THROW(TickData::from_websocket(Json::parse(R"({"tick": 5})")), velmora::core::TypeError);
    EXPECT_THROW(TickData::from_websocket(Json::array()), velmora::core::TypeError);
}

}  // namespace
