/*
 * Checks how account ids, bot ids and modes resolve into an account context, and how the Velmora
 * client talks to a backend. The client tests run against an HttpTestServer that gives canned
 * answers and records each request; after each call the test inspects the last recorded request's
 * target, body or headers.
 */
#include "velmora/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_server.hpp"
#include "velmora/auth.hpp"

namespace {

using velmora::auth::AccountContext;
using velmora::auth::resolve_account_context;
using velmora::client::Velmora;
using velmora::core::Json;
using velmora::testing::CannedResponse;
using velmora::testing::HttpTestServer;

TEST(ResolveAccountContext, FormsOfTheAccountId) {
    struct Case {
        std::optional<std::string> account_id, bot_id;
        std::string mode;
        AccountContext expected;
    };
    // The account id outranks the mode argument: ids starting "paper" give PAPER and "live" give
    // LIVE, whatever mode is passed, and "paper-bot:b7" also supplies bot b7. A blank id counts as
    // absent, in which case the mode is trimmed and upper-cased.
    const std::vector<Case> cases = {
        {std::nullopt, "b1", "paper", {std::nullopt, "PAPER", "b1", true}},
        {"  ", std::nullopt, " LIVE ", {std::nullopt, "LIVE", std::nullopt, false}},
        {"paper-main", "b1", "LIVE", {"paper-main", "PAPER", "b1", true}},
        {"paper-bot:b7", std::nullopt, "LIVE", {"paper-bot:b7", "PAPER", "b7", true}},
        {"live-brokerage", "b1", "PAPER", {"live-brokerage", "LIVE", "b1", false}},
        {"KESTRIX-42", "b1", "LIVE", {"KESTRIX-42", "LIVE", "b1", false}},
    };
    for (const auto& c : cases) {
        const AccountContext got = resolve_account_context(c.account_id, c.bot_id, c.mode);
        EXPECT_EQ(got.account_id, c.expected.account_id);
        EXPECT_EQ(got.mode, c.expected.mode);
        EXPECT_EQ(got.bot_id, c.expected.bot_id);
        EXPECT_EQ(got.is_paper, c.expected.is_paper);
    }
    // Each entry must be rejected: an unknown mode, "paper-bot:" with no bot after it, an id whose
    // bot (b7) disagrees with the bot given (b8), "KESTRIX-" with nothing after the dash, and an
    // id of no known form.
    for (const auto& [id, bot, mode] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"", "", "DEMO"}, {"paper-bot:", "", "PAPER"}, {"paper-bot:b7", "b8", "PAPER"}, {"KESTRIX-", "", "PAPER"},
             {"somewhere", "", "PAPER"}}) {
        // The id and mode are streamed so that a failing case can be identified.
        EXPECT_THROW(resolve_account_context(id, bot, mode), velmora::core::ValueError) << id << " " << mode;
    }
}

// Canned answers for every route the client tests use; a test may call on() again for a route to
// swap its answer, as the error test does.
struct Backend {
    HttpTestServer server;
    Backend() {
        server.on("GET", "/auth/verify", CannedResponse{.body = R"({"valid": true})"});
        server.on("POST", "/orders", CannedResponse{.body = R"({"id": "o-1", "status": "QUEUED"})"});
        server.on("GET", "/orders", CannedResponse{.body = R"({"orders": [{"id": "o-1"}]})"});
        server.on("GET", "/executions", CannedResponse{.body = R"([{"symbol": "OGDC", "quantity": 5}])"});
        server.on("GET", "/portfolio/valuation", CannedResponse{.body = R"({"equity": 10.0})"});
        server.on("GET", "/bots/bot-1/state", CannedResponse{.body = R"({"cash": 5.0})"});
    }
};

TEST(VelmoraClient, EveryReadAndWriteSpeaksTheProtocol) {
    Backend b;
    Velmora client({.bot_id = "bot-1", .api_token = "tok", .backend_url = b.server.url()});
    EXPECT_EQ(client.base_url(), b.server.url());
    EXPECT_EQ(client.api_token(), "tok");

    // The body shows the normalisation: " ogdc " becomes "OGDC", "buy" becomes "BUY", the quantity
    // is sent as a float, and the order type defaults to MARKET.
    EXPECT_EQ(client.create_order(" ogdc ", "buy", 10)["id"], "o-1");
    auto r = b.server.requests().back();
    EXPECT_EQ(Json::parse(r.body),
              Json::parse(R"({"bot_id": "bot-1", "symbol": "OGDC", "side": "BUY", "quantity": 10.0, "order_type": "MARKET"})"));
    EXPECT_EQ(r.header("X-Velmora-Token"), "tok");
    EXPECT_EQ(r.header("x-trading-mode"), "paper");

    EXPECT_EQ(client.get_orders().size(), 1u);
    // With no arguments, get_orders asks for queued orders of this bot with a limit of 1000.
    EXPECT_EQ(b.server.requests().back().target, "/orders?status=QUEUED&bot_id=bot-1&limit=1000");

    EXPECT_EQ(client.get_order_executions("2024-01-01T00:00:00+00:00", 100).at(0)["quantity"], 5);
    // The since value is percent-encoded in the query: ':' becomes %3A and '+' becomes %2B.
    EXPECT_EQ(b.server.requests().back().target,
              "/executions?bot_id=bot-1&since=2024-01-01T00%3A00%3A00%2B00%3A00&limit=100");

    // The absent account id is left out of the query, and true is written as "true".
    EXPECT_EQ(client.get_portfolio_valuation(std::nullopt, "PAPER", true)["equity"], 10.0);
    EXPECT_EQ(b.server.requests().back().target, "/portfolio/valuation?bot_id=bot-1&mode=PAPER&refresh=true");
    EXPECT_EQ(client.get_bot_state()["cash"], 5.0);

    // The reader serves callers' own requests with query parameters.
    auto queued = client._reader().get(client.base_url() + "/orders", {{"status", "QUEUED"}, {"bot_id", "bot-1"}},
                                       {{"X-Velmora-Token", client.api_token()}});
    // raise_for_status passes a 2xx response through, so json() can be chained onto it.
    EXPECT_EQ(queued.raise_for_status().json()["orders"].size(), 1u);
}

TEST(VelmoraClient, ErrorsAndOddAnswersAreClear) {
    Backend b;
    b.server.on("GET", "/portfolio/valuation", CannedResponse{.body = "[1, 2]"});
    b.server.on("GET", "/executions", CannedResponse{.status = 503, .body = "busy"});
    Velmora client({.bot_id = "bot-1", .api_token = "tok", .backend_url = b.server.url()});
    // The route answers a JSON array where an object is expected, and the client turns this into a
    // ValueError.
    EXPECT_THROW(client.get_portfolio_valuation(), velmora::core::ValueError);
    // A 503 status is reported as HttpStatusError, not as a parse failure of the "busy" body.
    EXPECT_THROW(client.get_order_executions(), velmora::net::HttpStatusError);
    // A zero quantity is rejected as a ValueError.
    EXPECT_THROW(client.create_order("OGDC", "BUY", 0), velmora::core::ValueError);
}

}  // namespace
