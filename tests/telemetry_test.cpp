/*
 * Unit tests of the telemetry client, run against a loopback HTTP test server that records each
 * request and answers with canned responses or handlers. The `Backend` fixture registers a success
 * answer for the token check, the bot log-in and the four post paths; a test then replaces single
 * routes to force status codes, delays, redirects or echoed secrets. The tests cover which auth
 * mode a set of options selects and in what order construction checks fail, how base URLs are
 * resolved, exact body and header shapes, re-login after a 401, error messages and credential
 * masking, time-outs, closed clients, type errors, and the plain-http rule. `what_of` and
 * `messages_of` turn thrown exceptions into text, so that most tests can be written as tables of
 * cases and expected strings.
 */
#include "velmora/telemetry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_server.hpp"
#include "velmora/client.hpp"
#include "velmora/config.hpp"
#include "velmora/core/context.hpp"
#include "velmora/core/env.hpp"
#include "velmora/core/log.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::core::DateTime;
using velmora::core::Json;
using velmora::core::env::ScopedEnv;
using velmora::telemetry::_ensure_iso_timestamp;
using velmora::telemetry::_resolve_trading_api_url;
using velmora::telemetry::TelemetryClient;
using velmora::telemetry::TelemetryClientOptions;
using velmora::testing::CannedResponse;
using velmora::testing::HttpTestServer;
using velmora::testing::SeenRequest;

// A backend that accepts every token and every post.
struct Backend {
    // Records every request it receives; `count` and `requests()` let a test prove that something
    // was or was not sent.
    HttpTestServer server;
    // Default routes under which construction and every post succeed; a later `on` for the same
    // method and path replaces one of them, as the error tests do.
    Backend() {
        server.on("GET", "/auth/verify", CannedResponse{.body = R"({"valid": true})"});
        // The log-in always answers `jwt-1`, which is why session tests expect the header "Bearer
        // jwt-1".
        server.on("POST", "/auth/bot/login", CannedResponse{.body = R"({"access_token": "jwt-1"})"});
        for (const char* path : {"/portfolio_update", "/performance_update", "/trade_log", "/log_event"}) {
            server.on("POST", path, CannedResponse{.body = "{}"});
        }
    }
    std::string url() const { return server.url(); }
    // The most recent request; only meaningful after something has been sent.
    SeenRequest last() const { return server.requests().back(); }
};

// Token mode with a label, so posted bodies carry "Bot One"; "tok-secret" is the text the masking
// tests later search for.
TelemetryClientOptions token_options(const Backend& b) {
    return {.bot_id = "bot-1", .api_token = "tok-secret", .backend_url = b.url(), .bot_label = "Bot One"};
}

// Returns the message of any std::exception that `f` throws, or "(no error)" if it returns, so a
// table case compares one string.
std::string what_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- Choice of mode, checks and their order ---------------------------------

TEST(TelemetryClient, ModeIsChosenByFirstMatchAndSetsTheHeaders) {
    Backend b;
    // Bearer wins over everything else; no key check, no token check.
    TelemetryClient bearer({.api_token = "tok", .api_key = "bad-key", .secret_key = "s", .backend_url = b.url(),
                            .bearer_jwt = "jwt-x"});
    // Bearer mode's fixed headers hold only Authorization; the token, key and secret that were
    // also given are ignored.
    ASSERT_TRUE(bearer._static_headers().has_value());
    EXPECT_EQ(*bearer._static_headers(), (velmora::net::Headers{{"Authorization", "Bearer jwt-x"}}));
    // Zero verify requests shows that bearer mode skips the token check entirely.
    EXPECT_EQ(b.server.count("/auth/verify"), 0u);

    // Key id and secret, paper by default; the key id is kept as given.
    TelemetryClient keyed({.api_key = " kp_abc ", .secret_key = "s3", .backend_url = b.url()});
    EXPECT_EQ(keyed.mode(), "PAPER");
    EXPECT_EQ(*keyed._static_headers(),
              (velmora::net::Headers{{"KESTRIX-API-KEY-ID", " kp_abc "}, {"KESTRIX-API-SECRET-KEY", "s3"}}));
    EXPECT_EQ(keyed.api_key(), " kp_abc ");
    // In keyed mode there is no token credential, so `api_token()` is empty.
    EXPECT_FALSE(keyed.api_token());

    // An empty secret is absent: token mode with api_key as the credential,
    // checked with the backend.
    TelemetryClient token({.api_token = "other", .api_key = "key-cred", .secret_key = "", .backend_url = b.url()});
    EXPECT_FALSE(token._static_headers());
    EXPECT_EQ(token.api_token(), "key-cred");
    EXPECT_FALSE(token.api_key());
    // The server is shared, and neither earlier client called verify, so this single request
    // belongs to the token client.
    EXPECT_EQ(b.server.count("/auth/verify"), 1u);
    EXPECT_EQ(b.last().header("Authorization"), "Bearer key-cred");
}

TEST(TelemetryClient, ConstructionErrorsComeInTheirOrder) {
    Backend b;
    struct Case {
        TelemetryClientOptions options;
        std::string message;
    };
    // Each case passes every check before the one it targets, so the table pins the order of the
    // checks as well as their messages.
    const std::vector<Case> cases = {
        {{.api_key = "", .secret_key = "s", .backend_url = b.url()}, "api_key is required when secret_key is provided."},
        {{.api_key = "KL_live", .secret_key = "s", .backend_url = b.url()},
         "Paper environment requires a key_id starting with KP_."},
        {{.api_key = "KP_paper", .secret_key = "s", .backend_url = b.url(), .paper = false},
         "Live environment requires a key_id starting with KL_."},
        // The key check comes before the account context is resolved.
        {{.account_id = "nonsense", .api_key = "x", .secret_key = "s", .backend_url = b.url()},
         "Paper environment requires a key_id starting with KP_."},
        {{.api_token = "", .backend_url = b.url()}, "api_key, api_token, or api_key + secret_key is required."},
        {{.api_token = "t", .account_id = "paper-main", .backend_url = b.url()},
         "user_id is required when using account-scoped paper keys."},
        // The user id check comes before the paper check.
        {{.api_token = "t", .account_id = "live-brokerage", .backend_url = b.url(), .use_jwt_auth = true},
         "user_id is required when using account-scoped paper keys."},
        {{.api_token = "t", .account_id = "live-brokerage", .backend_url = b.url(), .user_id = "u",
          .use_jwt_auth = true},
         "JWT bot sessions are supported for paper accounts only."},
    };
    // The client is built and destroyed inside `what_of`; only its constructor's error matters.
    for (const auto& c : cases) {
        EXPECT_EQ(what_of([&] { TelemetryClient client(c.options); }), c.message);
    }
    // All of these failures happen before any network call: neither the token check nor the log-in
    // was reached.
    EXPECT_EQ(b.server.count("/auth/verify"), 0u);
    EXPECT_EQ(b.server.count("/auth/bot/login"), 0u);
}

TEST(TelemetryClient, JwtSessionIsUsedForPaperAccountsOnlyWhenAsked) {
    Backend b;
    // No account id: the token check, even for a paper context.
    TelemetryClient plain({.bot_id = "bot-1", .api_token = "t", .backend_url = b.url(), .user_id = "u1"});
    // A user id with no account id does not start a session; the token check is used instead.
    EXPECT_EQ(plain._bot_session(), nullptr);
    // A paper account id: a bot session logs in, the credential is the token.
    TelemetryClient session(
        {.bot_id = "bot-1", .api_token = "t", .account_id = "paper-main", .backend_url = b.url(), .user_id = "u1"});
    ASSERT_NE(session._bot_session(), nullptr);
    EXPECT_EQ(session.api_token(), "t");
    EXPECT_EQ(b.server.count("/auth/bot/login"), 1u);
    // Parsed JSON is compared, so key order and spacing do not matter; the token is sent under
    // `api_key`.
    EXPECT_EQ(Json::parse(b.last().body), Json::parse(R"({"user_id": "u1", "bot_id": "bot-1", "api_key": "t"})"));
    // Asked not to: no login even with a paper account id.
    TelemetryClient off({.api_token = "t", .account_id = "paper-main", .backend_url = b.url(), .use_jwt_auth = false});
    EXPECT_EQ(off._bot_session(), nullptr);
    // The count stays at 1 across three clients on one server, so `use_jwt_auth = false` prevented
    // the log-in.
    EXPECT_EQ(b.server.count("/auth/bot/login"), 1u);
}

// ---- Base URL rules -----------------------------------------------------------

TEST(TelemetryClient, BaseUrlRules) {
    Backend b;
    const std::string u = b.url();
    // Unsets the base-URL variable for this test, so the caller's environment cannot change the
    // expected bases.
    ScopedEnv api("KESTRIX_API_BASE_URL", std::nullopt);
    struct Case {
        const char* name;
        TelemetryClientOptions options;
        std::string base;
    };
    // Bearer mode prefers `base_url` and keyed mode prefers `backend_url`; a blank `base_url` in
    // bearer mode yields the default instead of falling back to `backend_url`.
    const std::vector<Case> cases = {
        {"bearer: base_url wins", {.backend_url = u + "/other", .base_url = u + "/main", .bearer_jwt = "j"}, u + "/main"},
        {"token: blanks and trailing slashes go", {.api_token = "t", .backend_url = "  " + u + "// "}, u},
        {"bearer: a blank base_url hides backend_url",
         {.backend_url = u, .base_url = "   ", .bearer_jwt = "j"},
         std::string(velmora::auth::DEFAULT_BACKEND_URL)},
        {"bearer: default", {.bearer_jwt = "j"}, std::string(velmora::auth::DEFAULT_BACKEND_URL)},
        {"keyed: backend_url wins", {.api_key = "KP_1", .secret_key = "s", .backend_url = u + "/b", .base_url = u + "/a"},
         u + "/b"},
    };
    // The default-URL cases can be constructed only because bearer mode contacts nothing at
    // construction; token mode verifies against the loopback server.
    for (const auto& c : cases) {
        TelemetryClient client(c.options);
        EXPECT_EQ(client.base_url(), c.base) << c.name;
    }
}

TEST(TelemetryClient, TradingApiUrlFromTheEnvironment) {
    struct Case {
        std::optional<std::string> base, paper_url, live_url;
        bool paper;
        std::string expected;
    };
    const std::string fallback = "https://api.kestrix.pk";
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, true, fallback},
        {std::nullopt, std::nullopt, std::nullopt, false, fallback},
        {" https://x.test/ ", "https://p.test", "https://l.test", false, "https://x.test"},
        {"   ", "https://p.test//", "https://l.test", true, "https://p.test"},
        {"   ", "https://p.test", "https://l.test/", false, "https://l.test"},
        // A variable set to empty text takes the place of the default.
        {std::nullopt, "", std::nullopt, true, ""},
    };
    // Three scoped variables per iteration, released at the end of each case so that one case's
    // values cannot reach the next.
    for (const auto& c : cases) {
        ScopedEnv a("KESTRIX_API_BASE_URL", c.base);
        ScopedEnv p("KESTRIX_PAPER_API_URL", c.paper_url);
        ScopedEnv l("KESTRIX_LIVE_API_URL", c.live_url);
        EXPECT_EQ(_resolve_trading_api_url(c.paper), c.expected);
    }
}

TEST(TelemetryClient, TokenModeRewritesOnlyTheTradingApiHostsToHttps) {
    using velmora::telemetry::_https_rewrite;
    // Scheme, port and path are kept and only the scheme changes; a matching host name that
    // appears only in the path is left alone, and so is an upper-case scheme.
    EXPECT_EQ(_https_rewrite("http://api.kestrix.pk/v2"), "https://api.kestrix.pk/v2");
    EXPECT_EQ(_https_rewrite("http://paper-api.kestrix.pk:8443/x"), "https://paper-api.kestrix.pk:8443/x");
    EXPECT_EQ(_https_rewrite("http://127.0.0.1:9/api.kestrix.pk"), "http://127.0.0.1:9/api.kestrix.pk");
    EXPECT_EQ(_https_rewrite("HTTP://api.kestrix.pk"), "HTTP://api.kestrix.pk");
}

TEST(TelemetryClient, CredentialsNeverGoOverPlainHttpToOtherHosts) {
    velmora::config::reload_settings();
    // Plain http to a non-loopback host is refused at construction; only a substring is checked
    // here, and the full message is checked at the end of the file.
    const std::string msg =
        what_of([] { TelemetryClient client({.base_url = "http://backend.invalid", .bearer_jwt = "j"}); });
    EXPECT_NE(msg.find("must use https://"), std::string::npos) << msg;
}

// ---- Time stamps ----------------------------------------------------------------

TEST(TelemetryClient, EnsureIsoTimestamp) {
    // Zero microseconds print no fraction, and 7 microseconds print as six digits ".000007"; an
    // offset of 5*3600 seconds prints as "+05:00".
    EXPECT_EQ(_ensure_iso_timestamp(DateTime::from_fields(2024, 1, 2, 3, 4, 5)), "2024-01-02T03:04:05+00:00");
    EXPECT_EQ(_ensure_iso_timestamp(DateTime::from_fields(2024, 1, 2, 3, 4, 5, 7)), "2024-01-02T03:04:05.000007+00:00");
    EXPECT_EQ(_ensure_iso_timestamp(DateTime::from_fields(2024, 1, 2, 3, 4, 5, 0, 5 * 3600)),
              "2024-01-02T03:04:05+05:00");
    // With no time given, the current time comes from the installed clock, so the expected value
    // is exact.
    velmora::core::ManualClock clock(DateTime::from_fields(2025, 6, 1, 10, 0, 0, 0, 0));
    velmora::core::ScopedClock scoped(clock);
    EXPECT_EQ(_ensure_iso_timestamp(std::nullopt), "2025-06-01T10:00:00+00:00");
}

// ---- Bodies and headers -----------------------------------------------------------

TEST(TelemetryClient, BodiesAreSentInTheirKeyOrder) {
    Backend b;
    TelemetryClient client(token_options(b));
    const DateTime t = DateTime::from_fields(2024, 3, 4, 5, 6, 7);

    client.update_portfolio(1000, 400, Json{{"OGDC", 10}}, {.timestamp = t});
    EXPECT_EQ(b.last().target, "/portfolio_update");
    // Compared as an exact string, so key order, the ", " separators, "1000.0" for an integer
    // argument, nulls for unset options and the empty `recent_trades` all count.
    EXPECT_EQ(b.last().body,
              R"({"bot_id": "bot-1", "bot_label": "Bot One", "timestamp": "2024-03-04T05:06:07+00:00", "equity": 1000.0, )"
              R"("cash": 400.0, "positions_value": null, "positions": {"OGDC": 10}, "status": null, "recent_trades": [], )"
              R"("initial_cash": null})");

    client.update_performance(1.5, 2.0, std::nullopt, Json{{"sharpe", 1.2}}, {.timestamp = t, .status = "ok"});
    EXPECT_EQ(b.last().body,
              R"({"bot_id": "bot-1", "bot_label": "Bot One", "timestamp": "2024-03-04T05:06:07+00:00", "equity": 1.5, )"
              R"("cash": 2.0, "positions_value": null, "metrics": {"sharpe": 1.2}, "status": "ok"})");

    // An empty `stream` leaves the key out of the body; the non-empty one below includes it.
    client.log_event("hello", {.level = "warning", .timestamp = t, .stream = ""});
    EXPECT_EQ(b.last().body, R"({"bot_id": "bot-1", "bot_label": "Bot One", "message": "hello", "level": "warning", )"
                             R"("context": {}, "timestamp": "2024-03-04T05:06:07+00:00"})");
    client.log_event("x", {.context = Json{{"k", 1}}, .timestamp = t, .stream = "engine"});
    EXPECT_EQ(Json::parse(b.last().body)["stream"], "engine");
    EXPECT_EQ(Json::parse(b.last().body)["context"], (Json{{"k", 1}}));
}

TEST(TelemetryClient, TradesKeepReadableTimesAndUpperCaseSymbols) {
    Backend b;
    TelemetryClient client(token_options(b));
    velmora::core::ManualClock clock(DateTime::from_fields(2025, 6, 1, 10, 0, 0, 0, 0));
    velmora::core::ScopedClock scoped(clock);

    // An empty list sends nothing at all.
    client.log_trades(Json::array());
    EXPECT_EQ(b.server.count("/trade_log"), 0u);

    const Json trades = Json::parse(R"([
        {"symbol": "ogdc", "timestamp": "2024-01-02T03:04:05+05:00", "qty": 1},
        {"symbol": 7, "timestamp": "yesterday"},
        {"symbol": "hbl", "timestamp": "2024-01-02T03:04:05"},
        {"side": "BUY"}
    ])");
    const Json before = trades;
    client.log_trades(trades);
    // The caller's list is unchanged; upper-casing and time-stamping work on a copy.
    EXPECT_EQ(trades, before);
    const Json sent = Json::parse(b.last().body)["trades"];
    // A string symbol is upper-cased and a non-string one is left as it is; a valid time with an
    // offset is kept, an unreadable one becomes the clock's time, and one without an offset gets
    // "+00:00".
    EXPECT_EQ(sent[0]["symbol"], "OGDC");
    EXPECT_EQ(sent[0]["timestamp"], "2024-01-02T03:04:05+05:00");
    EXPECT_EQ(sent[1]["symbol"], 7);
    EXPECT_EQ(sent[1]["timestamp"], "2025-06-01T10:00:00+00:00");
    EXPECT_EQ(sent[2]["timestamp"], "2024-01-02T03:04:05+00:00");
    // An absent time is added as the last key.
    EXPECT_EQ(sent[3].dump(), R"({"side":"BUY","timestamp":"2025-06-01T10:00:00+00:00"})");
}

TEST(TelemetryClient, HeadersFollowTheMode) {
    Backend b;
    // Token mode sends the token header and a lower-case mode header, "paper" by default.
    TelemetryClient token(token_options(b));
    token.log_event("a");
    EXPECT_EQ(b.last().header("X-Velmora-Token"), "tok-secret");
    EXPECT_EQ(b.last().header("x-trading-mode"), "paper");

    // Mode "LIVE" becomes "live"; bearer mode sends no token header.
    TelemetryClient bearer({.backend_url = b.url(), .mode = "LIVE", .bearer_jwt = "jwt-b"});
    bearer.log_event("b");
    EXPECT_EQ(b.last().header("Authorization"), "Bearer jwt-b");
    EXPECT_EQ(b.last().header("x-trading-mode"), "live");
    EXPECT_EQ(b.last().header("X-Velmora-Token"), "");

    // A bot session's posts carry only its JWT: no token header and no mode header.
    TelemetryClient session(
        {.bot_id = "bot-1", .api_token = "t", .account_id = "paper-main", .backend_url = b.url(), .user_id = "u1"});
    session.log_event("c");
    EXPECT_EQ(b.last().header("Authorization"), "Bearer jwt-1");
    EXPECT_EQ(b.last().header("x-trading-mode"), "");
    EXPECT_EQ(b.last().header("X-Velmora-Token"), "");
}

TEST(TelemetryClient, BotSessionLogsInAgainOnceAfterA401) {
    Backend b;
    int logins = 0;
    // Each log-in answers jwt-N for the Nth call, and `/log_event` accepts only jwt-2, so the
    // first post (with jwt-1) gets a 401, a second log-in follows, and exactly one retry succeeds:
    // two log-ins and two posts.
    b.server.on("POST", "/auth/bot/login", [&](const SeenRequest&) {
        ++logins;
        return CannedResponse{.body = R"({"access_token": "jwt-)" + std::to_string(logins) + R"("})"};
    });
    b.server.on("POST", "/log_event", [](const SeenRequest& r) {
        return r.header("Authorization") == "Bearer jwt-2" ? CannedResponse{.body = "{}"}
                                                            : CannedResponse{.status = 401, .body = "{}"};
    });
    TelemetryClient client(
        {.bot_id = "bot-1", .api_token = "t", .account_id = "paper-main", .backend_url = b.url(), .user_id = "u1"});
    client.log_event("hello");
    EXPECT_EQ(logins, 2);
    EXPECT_EQ(b.server.count("/log_event"), 2u);
}

// ---- Error mapping ------------------------------------------------------------------

TEST(TelemetryClient, FailuresAreRaisedWithThePath) {
    Backend b;
    // 1000 characters, of which the message is expected to quote only the first 200.
    const std::string html = "<html>" + std::string(994, 'x');
    b.server.on("POST", "/log_event", CannedResponse{.status = 404, .body = R"({"detail": "abc"})"});
    b.server.on("POST", "/performance_update", CannedResponse{.status = 500, .body = R"({"error": "x"})"});
    b.server.on("POST", "/portfolio_update", CannedResponse{.status = 502, .body = html, .content_type = "text/html"});
    b.server.on("POST", "/trade_log", CannedResponse{.status = 400, .body = "null"});
    TelemetryClient client(token_options(b));

    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // A JSON "detail" is quoted, JSON without one quotes nothing, a non-JSON body quotes its first
    // 200 characters, and the JSON text "null" is quoted as it stands.
    const std::vector<Case> cases = {
        {[&] { client.log_event("m"); }, "HTTP 404: abc for /log_event"},
        {[&] { client.update_performance(1, 1, 1.0, Json::object()); }, "HTTP 500 for /performance_update"},
        {[&] { client.update_portfolio(1, 1, Json::object()); }, "HTTP 502: " + html.substr(0, 200) + " for /portfolio_update"},
        {[&] { client.log_trades(Json::parse(R"([{"symbol": "A"}])")); }, "HTTP 400: null for /trade_log"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "expected an error: " << c.message;
        } catch (const velmora::net::HttpStatusError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// True when `text` shows 4 or more characters of `secret` in a row.
bool shows_part_of(std::string_view text, std::string_view secret) {
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
        if (text.find(secret.substr(i, 4)) != std::string_view::npos) return true;
    return false;
}

// A backend that refuses a credential and repeats it in its answer: in every
// mode, whether the message quotes the first 200 characters (the echo around
// that cut), a "detail" (JSON may write "/" as "\/"), the log-in's answer or
// a redirect's Location, no part of the credential shows. A bot session's
// posts carry its JWT alone: the bot's key is masked all the same.
TEST(TelemetryClient, ACredentialTheBackendEchoesIsMasked) {
    // The secret starts on both sides of the 200-character cut; at 195, for example, "tok-s" falls
    // within the first 200 characters, a fragment the check above catches.
    for (std::size_t at = 190; at <= 210; ++at) {
        Backend b;
        b.server.on("POST", "/log_event", CannedResponse{.status = 401,
                                                         .body = std::string(at, 'x') + "tok-secret" + "yyy",
                                                         .content_type = "text/plain"});
        TelemetryClient token(token_options(b));
        // Session mode without an account id; its posts carry only the JWT, yet the message still
        // must not show the key.
        TelemetryClient session({.bot_id = "bot-1", .api_token = "tok-secret", .backend_url = b.url(), .user_id = "u1",
                                 .use_jwt_auth = true});
        for (TelemetryClient* client : {&token, &session}) {
            const std::string message = what_of([&] { client->log_event("m"); });
            EXPECT_FALSE(shows_part_of(message, "tok-secret")) << at << ": " << message;
            // Only the secret is masked; the rest of the quoted body survives.
            EXPECT_TRUE(message.starts_with("HTTP 401: xxx")) << message;
            EXPECT_TRUE(message.ends_with(" for /log_event")) << message;
        }
    }

    Backend b;
    b.server.on("POST", "/log_event",
                CannedResponse{.status = 401, .body = R"({"detail": "expired: jwt\/9f.Ab-cd"})"});
    TelemetryClient bearer({.bot_id = "bot-1", .backend_url = b.url(), .bearer_jwt = "jwt/9f.Ab-cd"});
    // The detail's escaped "\/" must still be recognised as the bearer token, and the match is
    // replaced with "***".
    EXPECT_EQ(what_of([&] { bearer.log_event("m"); }), "HTTP 401: expired: *** for /log_event");

    // The log-in's validation error echoes the key; construction must fail with the 422 and
    // without the key.
    b.server.on("POST", "/auth/bot/login",
                CannedResponse{.status = 422, .body = R"({"detail": [{"loc": ["body"], "input": "bot-k3y-secret"}]})"});
    const std::string login = what_of([&] {
        TelemetryClient session({.bot_id = "bot-1", .api_token = "bot-k3y-secret", .backend_url = b.url(),
                                 .user_id = "u1", .use_jwt_auth = true});
    });
    EXPECT_FALSE(shows_part_of(login, "bot-k3y-secret")) << login;
    EXPECT_NE(login.find("HTTP 422"), std::string::npos) << login;

    // Sent to another origin by a Location that holds the key: the redirect
    // is refused, for a post and for the log-in, and its Location quoted.
    Backend r;
    // The Location names the same test server under the host name "localhost", a different origin
    // from `r.url()`, and carries the key in its path.
    const CannedResponse elsewhere{.status = 307,
                                   .headers = {{"Location", r.server.url_for_host("localhost", "/k/bot-k3y-secret")}}};
    const TelemetryClientOptions in_session = {.bot_id = "bot-1", .api_token = "bot-k3y-secret", .backend_url = r.url(),
                                               .user_id = "u1", .use_jwt_auth = true};
    r.server.on("POST", "/log_event", elsewhere);
    // Built before the log-in route is replaced, so its log-in succeeds and only its post meets
    // the redirect; the second construction meets the redirect at its log-in.
    TelemetryClient session(in_session);
    std::vector<std::string> refused = {what_of([&] { session.log_event("m"); })};
    r.server.on("POST", "/auth/bot/login", elsewhere);
    refused.push_back(what_of([&] { TelemetryClient again(in_session); }));
    for (const std::string& message : refused) {
        EXPECT_NE(message.find("refused"), std::string::npos) << message;
        EXPECT_FALSE(shows_part_of(message, "bot-k3y-secret")) << message;
    }
}

TEST(TelemetryClient, TimeoutsAndTransportFailuresAreMapped) {
    Backend b;
    // The two-second delay outlasts the 0.2-second time-out, which must surface as a time-out
    // error.
    b.server.on("POST", "/trade_log", CannedResponse{.body = "{}", .delay = 2s});
    TelemetryClient client({.bot_id = "bot-1", .api_token = "tok", .backend_url = b.url(), .timeout = 0.2});
    try {
        client.log_trades(Json::parse(R"([{"symbol": "A"}])"));
        FAIL() << "expected a timeout";
    } catch (const velmora::net::HttpTimeoutError& e) {
        // `rfind(prefix, 0) == 0` means "starts with".
        EXPECT_EQ(std::string(e.what()).rfind("Timeout calling /trade_log: ", 0), 0u) << e.what();
    }

    // A value JSON cannot hold is "Failed to call".
    TelemetryClient open(token_options(b));
    // NaN cannot be written as JSON, so this fails before sending and is reported as "Failed to
    // call", not as an HTTP error.
    const std::string nan_msg = what_of([&] { open.update_portfolio(std::nan(""), 1, Json::object()); });
    EXPECT_EQ(nan_msg.rfind("Failed to call /portfolio_update: ", 0), 0u) << nan_msg;
}

// Closed means closed in every mode: a later post is "Failed to call" and
// reaches the backend neither as a post nor as a new log-in.
TEST(TelemetryClient, AClosedClientSendsNothingInAnyMode) {
    Backend b;
    const std::vector<std::pair<std::string, TelemetryClientOptions>> modes = {
        {"token", token_options(b)},
        {"bearer", {.backend_url = b.url(), .bearer_jwt = "jwt-b"}},
        {"key and secret", {.api_key = "KP_1", .secret_key = "s", .backend_url = b.url()}},
        {"bot session",
         {.bot_id = "bot-1", .account_id = "paper-main", .api_key = "k", .backend_url = b.url(), .user_id = "u1",
          .use_jwt_auth = true}},
    };
    for (const auto& [name, options] : modes) {
        SCOPED_TRACE(name);
        TelemetryClient client(options);
        client.log_event("before");
        // Snapshot taken after a successful post, so any request from the closed client would
        // raise the count.
        const std::size_t seen = b.server.requests().size();
        client.close();
        EXPECT_EQ(what_of([&] { client.log_event("after"); }).rfind("Failed to call /log_event: ", 0), 0u);
        EXPECT_EQ(what_of([&] { client.log_trades(Json::parse(R"([{"symbol": "A"}])")); })
                      .rfind("Failed to call /trade_log: ", 0),
                  0u);
        EXPECT_EQ(b.server.requests().size(), seen);
    }
}

TEST(TelemetryClient, WrongKindsAreTypeErrorsAndNothingIsSent) {
    Backend b;
    TelemetryClient client(token_options(b));
    // Each wrong argument kind must be rejected before anything is sent.
    EXPECT_THROW(client.update_performance(1, 1, 1.0, Json(nullptr)), velmora::core::TypeError);
    EXPECT_THROW(client.update_portfolio(1, 1, Json::object(), {.recent_trades = Json("x")}), velmora::core::TypeError);
    EXPECT_THROW(client.log_trades(Json::object()), velmora::core::TypeError);
    EXPECT_THROW(client.log_event("m", {.context = Json::array()}), velmora::core::TypeError);
    // This single request is the token check made when the client was constructed.
    EXPECT_EQ(b.server.requests().size(), 1u);  // the token check only
}

// Every message of an exception and of the exceptions nested in it.
std::vector<std::string> messages_of(const std::function<void()>& f) {
    std::vector<std::string> out;
    // Recurses through `rethrow_if_nested`, collecting the outer message first and then each inner
    // one.
    std::function<void(const std::exception&)> walk = [&](const std::exception& e) {
        out.push_back(e.what());
        try {
            std::rethrow_if_nested(e);
        } catch (const std::exception& inner) {
            walk(inner);
        }
    };
    try {
        f();
        // Recorded so that a call that unexpectedly succeeds fails the "(no error)" check in the
        // caller.
        out.push_back("(no error)");
    } catch (const std::exception& e) {
        walk(e);
    }
    return out;
}

TEST(TelemetryClient, SecretsStayOutOfLogsAndMessages) {
    Backend b;
    // What every post gets: a refusal with a detail, a server error, or an
    // answer too late for the client's time-out.
    std::string answer = "500";
    for (const char* path : {"/portfolio_update", "/performance_update", "/trade_log", "/log_event"}) {
        // The handlers read `answer` by reference, so setting it chooses the next response without
        // registering new routes.
        b.server.on("POST", path, [&](const SeenRequest&) {
            if (answer == "401") return CannedResponse{.status = 401, .body = R"({"detail": "not allowed"})"};
            if (answer == "late") return CannedResponse{.body = "{}", .delay = 1s};
            return CannedResponse{.status = 500, .body = R"({"detail": "no"})"};
        });
    }
    b.server.on("POST", "/auth/bot/login", CannedResponse{.body = R"({"access_token": "jwt-s3ssion"})"});
    // Trace level, so even the most detailed log lines are captured and searched for secrets.
    velmora::core::log::set_level(spdlog::level::trace);
    velmora::core::log::LogCapture capture;

    struct Case {
        const char* mode;
        TelemetryClientOptions options;
        std::vector<std::string> secrets;
    };
    const std::string u = b.url();
    const std::vector<Case> cases = {
        {"token", {.bot_id = "bot-1", .api_token = "tok-secret", .backend_url = u, .timeout = 0.3}, {"tok-secret"}},
        {"key id and secret", {.api_key = "KP_id", .secret_key = "api-s3cret", .backend_url = u, .timeout = 0.3},
         {"api-s3cret"}},
        {"bearer", {.backend_url = u, .timeout = 0.3, .bearer_jwt = "jwt-b3arer"}, {"jwt-b3arer"}},
        {"bot session",
         {.bot_id = "bot-1", .api_token = "bot-k3y", .account_id = "paper-main", .backend_url = u, .timeout = 0.3,
          .user_id = "u1"},
         {"bot-k3y", "jwt-s3ssion"}},
    };
    for (const Case& c : cases) {
        TelemetryClient client(c.options);
        std::vector<std::string> messages;
        // Three outcomes for `log_event`, one failed portfolio post and one post after close give
        // at least five messages per mode.
        for (const char* kind : {"500", "401", "late"}) {
            answer = kind;
            for (const auto& m : messages_of([&] { client.log_event("m"); })) messages.push_back(m);
        }
        answer = "500";
        for (const auto& m : messages_of([&] { client.update_portfolio(1, 1, Json::object()); })) messages.push_back(m);
        client.close();
        for (const auto& m : messages_of([&] { client.log_trades(Json::parse(R"([{"symbol": "A"}])")); }))
            messages.push_back(m);

        EXPECT_GE(messages.size(), 5u) << c.mode;
        for (const std::string& m : messages) {
            EXPECT_NE(m, "(no error)") << c.mode;
            for (const std::string& secret : c.secrets) EXPECT_EQ(m.find(secret), std::string::npos) << c.mode << ": " << m;
        }
        // The whole captured log, not just the messages, must be free of each secret.
        for (const std::string& secret : c.secrets) EXPECT_FALSE(capture.contains(secret)) << c.mode;
    }
    // Restores the level so later tests do not log at trace.
    velmora::core::log::set_level(spdlog::level::info);
}

TEST(TelemetryClient, PlainHttpToAnotherHostIsRefusedInEveryMode) {
    // A name under .invalid never resolves: nothing outside loopback can be
    // reached, and only the rule can make these fail with its message.
    const std::string far = "http://backend.invalid:8000";
    // A default-constructed `Settings` does not allow insecure backends, and the scoped context
    // installs it for this test.
    velmora::config::Settings settings;  // insecure backends not allowed
    velmora::core::ScopedContext context({.settings = &settings});
    struct Case {
        const char* mode;
        std::function<void()> make;
        bool connects_when_allowed;  // the opt-in would send something at once
    };
    const std::vector<Case> cases = {
        {"bearer", [&] { TelemetryClient c({.backend_url = far, .bearer_jwt = "jwt-b3arer"}); }, false},
        {"key id and secret",
         [&] { TelemetryClient c({.api_key = "KP_id", .secret_key = "api-s3cret", .backend_url = far}); }, false},
        {"token", [&] { TelemetryClient c({.api_token = "tok-secret", .backend_url = far}); }, true},
        {"bot session",
         [&] {
             TelemetryClient c(
                 {.bot_id = "bot-1", .api_token = "bot-k3y", .account_id = "paper-main", .backend_url = far, .user_id = "u1"});
         },
         true},
        {"bot session alone", [&] { velmora::auth::BotAuthSession session("u1", "bot-1", "bot-k3y", far); }, false},
        {"token check", [&] { velmora::auth::require_token("tok-secret", far); }, true},
        {"backend client", [&] { velmora::client::Velmora c({.api_token = "tok-secret", .backend_url = far}); }, true},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const std::string msg = what_of([&] {
            try {
                c.make();
            } catch (const velmora::core::ValueError&) {
                throw;
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string("not the rule: ") + e.what());
            }
        });
        // Under two seconds: the refusal comes before any attempt to resolve or connect.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.mode;
        EXPECT_EQ(msg, "backend URL must use https:// for a host other than loopback (got '" + far +
                           "'); set VELMORA_ALLOW_INSECURE_BACKEND=1 to allow plain http")
            << c.mode;
    }
    // The user's opt-in lifts the rule (only where nothing is sent at once).
    settings.allow_insecure_backend = true;
    for (const Case& c : cases) {
        // Cases that would send something at once are skipped, since their host never resolves;
        // the others must now construct without error.
        if (!c.connects_when_allowed) {
            EXPECT_NO_THROW(c.make()) << c.mode;
        }
    }
}

}  // namespace
