/*
 * Tests for the SDK's entry helpers: symbol normalisation, template lookup by name with JSON
 * keywords, date-range resolution, and a full backtest run against a local HTTP server that
 * answers the token check and serves price history. Most error cases are checked by their exact
 * message, captured through message_of, so a change to the SDK's wording breaks these tests.
 */
#include "velmora/sdk.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"
#include "velmora/auth.hpp"
#include "velmora/config.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"

namespace {

namespace core = velmora::core;
namespace sdk = velmora::sdk;
namespace strategies = velmora::trader_core::strategies;
using core::Json;
using velmora::testing::CannedResponse;
using velmora::testing::HttpTestServer;
using velmora::testing::SeenRequest;

// Runs the call and returns the message of any std::exception it throws, or "(no error)" when it
// returns normally; other thrown types escape to the test.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Sdk, NormalisesSymbols) {
    // Each symbol is trimmed and upper-cased and blanks are dropped, but duplicates stay: " ogdc "
    // and "ogdc" both give OGDC.
    EXPECT_EQ(sdk::normalise_symbols({" ogdc ", "", "   ", "hbl", "ogdc"}),
              (std::vector<std::string>{"OGDC", "HBL", "OGDC"}));
    // An empty list and a list of only blanks both leave nothing, so both are refused.
    for (const auto& symbols : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
        EXPECT_EQ(message_of([&] { sdk::normalise_symbols(symbols); }), "At least one symbol must be provided.");
    }
    // Symbols are checked before the strategy name.
    EXPECT_EQ(message_of([] { sdk::run_backtest("nope", {"  "}, {.start = "2024-01-02"}); }),
              "At least one symbol must be provided.");
}

TEST(Sdk, ResolvesTemplates) {
    // Lookup ignores surrounding spaces and case, and the JSON keys become constructor keywords.
    auto sma = sdk::resolve_strategy(" SMA_Momentum ", Json{{"ma_period", 5}});
    auto* built = dynamic_cast<strategies::SMAMomentumStrategy*>(sma.get());
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->ma_period, 5);
    // An empty object leaves ma_period at its default of 20.
    EXPECT_EQ(dynamic_cast<strategies::SMAMomentumStrategy&>(*sdk::resolve_strategy("sma_momentum", Json::object()))
                  .ma_period,
              20);

    // The message lists every registered template name in alphabetical order, so adding a template
    // changes this text.
    EXPECT_EQ(message_of([] { sdk::resolve_strategy("Nope", nullptr); }),
              "Strategy 'Nope' is not registered. Available templates: bollinger_bandfade, dual_sma_momentum, "
              "macd_crossover, rsi_momentum, sma_momentum, vwap_reversion");

    // An unknown keyword becomes a ValueError naming the template, with the TypeError it came from
    // nested inside.
    try {
        sdk::resolve_strategy("sma_momentum", Json{{"period", 5}});
        FAIL() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid configuration for 'sma_momentum': SMAMomentumStrategy() got an unexpected keyword "
                     "argument 'period'");
        EXPECT_THROW(std::rethrow_if_nested(e), core::TypeError);
    }
    // The template's own refusal passes unchanged.
    EXPECT_EQ(message_of([] {
                  sdk::resolve_strategy("dual_sma_momentum", Json{{"fast_period", 30}, {"slow_period", 10}});
              }),
              "fast_period must be < slow_period");
    // An array is no keyword object and is refused with a plain TypeError, not wrapped.
    EXPECT_THROW(sdk::resolve_strategy("sma_momentum", Json::array()), core::TypeError);
}

TEST(Sdk, ResolvesDateRanges) {
    using Range = sdk::DateRange;
    // A given range wins over the start and end arguments, and its missing end stays missing.
    EXPECT_EQ(sdk::resolve_date_range(Range{"2024-01-02", std::nullopt}, "2023-01-01", "2023-02-01"),
              (Range{"2024-01-02", std::nullopt}));
    EXPECT_EQ(sdk::resolve_date_range(std::nullopt, "2024-01-02", "2024-01-05"), (Range{"2024-01-02", "2024-01-05"}));
    // An absent start and an empty start both count as missing.
    for (const auto& start : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        EXPECT_EQ(message_of([&] { sdk::resolve_date_range(std::nullopt, start, "2024-01-05"); }),
                  "Start date is required when date_range is not provided.");
    }
}

TEST(Sdk, RunsABackendBacktestWithEveryEngineSetting) {
    // The server accepts only the token "good" and serves one daily bar for OGDC.
    HttpTestServer server;
    server.on("GET", "/auth/verify", [](const SeenRequest& r) {
        return r.header("Authorization") == "Bearer good" ? CannedResponse{.body = "{}"}
                                                          : CannedResponse{.status = 403, .body = "{}"};
    });
    server.on("GET", "/history/OGDC",
              CannedResponse{.body = R"([{"timestamp": "2024-01-02T05:00:00Z", "open": 10, "close": 10}])"});
    // Clears VELMORA_TOKEN for this test so the environment supplies no token.
    velmora::core::env::ScopedEnv no_token("VELMORA_TOKEN", std::nullopt);

    struct Case {
        std::optional<double> pct;
        Json expected;
    };
    // The percentage is kept as a fraction: 25 gives 0.25, -5 gives 0.0, and no value gives null.
    for (const Case& c : {Case{25.0, 0.25}, Case{-5.0, 0.0}, Case{std::nullopt, nullptr}}) {
        const auto result = sdk::run_backtest(" SMA_Momentum ", {"ogdc"},
                                              {.date_range = sdk::DateRange{"2024-01-02", std::nullopt},
                                               .api_token = "good",
                                               .base_url = server.url(),
                                               .capital_allocation_pct = c.pct,
                                               .settings = {.initial_cash = 2e6, .min_lot = 50}});
        // bot_id keeps the name exactly as passed, spaces and case included, though lookup trimmed
        // it.
        EXPECT_EQ(result.summary["bot_id"], "backtest- SMA_Momentum ");
        const Json& config = result.summary["config"];
        EXPECT_EQ(config["capital_allocation"], c.expected);
        EXPECT_EQ(config["initial_cash"], 2e6);
        EXPECT_EQ(config["min_lot"], 50);
        // The interval is 1d when the settings do not set one.
        EXPECT_EQ(config["interval"], "1d");
    }
    // A single-day range asks the backend for that day only.
    EXPECT_EQ(server.requests().back().target, "/history/OGDC?interval=1d&start=2024-01-02&end=2024-01-02");

    // The token check always runs, and refuses a missing token.
    const std::size_t verified = server.count("/auth/verify");
    // A missing token and a refused token both raise TokenError.
    EXPECT_THROW(sdk::run_backtest("sma_momentum", {"OGDC"}, {.start = "2024-01-02", .base_url = server.url()}),
                 velmora::auth::TokenError);
    EXPECT_THROW(sdk::run_backtest("sma_momentum", {"OGDC"},
                                   {.start = "2024-01-02", .api_token = "bad", .base_url = server.url()}),
                 velmora::auth::TokenError);
    // Only the "bad" token reaches the server, so the missing one is refused before any request
    // and the count grows by one.
    EXPECT_EQ(server.count("/auth/verify"), verified + 1);
}

}  // namespace
