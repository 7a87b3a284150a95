/*
 * Runs a WebSocketClient against a local sandbox server, each test inside one aio::run coroutine
 * whose executor builds the client. Every test connects, has the server broadcast, drop, cut or
 * refuse, and checks what connect, receive, send_text and close return or throw, including what
 * their error messages show. The sandbox is quiet, so each frame the client reads was pushed by
 * the test itself. Each test waits for the server to count the connection as accepted before
 * pushing to it or closing it.
 */
#include "velmora/net/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/sandbox_server.hpp"
#include "velmora/core/aio.hpp"
#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"

namespace {

using namespace std::chrono_literals;
namespace aio = velmora::core::aio;
using velmora::core::Json;
using velmora::net::WebSocketClient;
using velmora::net::WebSocketClosedError;
using velmora::net::WebSocketError;
using velmora::net::WebSocketOptions;
using velmora::testing::SandboxOptions;
using velmora::testing::SandboxServer;

// A sandbox that sends nothing on its own: the test pushes every frame.
SandboxOptions quiet() { return {.tick_interval = 0ms}; }

// Two frames are broadcast and then the connection is dropped; both must come out of receive, in
// order, before the close is reported.
TEST(WebSocketClient, ReceivesSendsAndReportsTheCloseAfterEarlierMessages) {
    SandboxServer server(quiet());
    aio::run([&]() -> aio::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WebSocketClient ws(ex);
        std::string url = server.ws_url() + "?symbols=OGDC";
        co_await ws.connect(url);
        EXPECT_TRUE(ws.is_open());
        // The server must have accepted this connection before the test pushes to it or reads what
        // it received.
        EXPECT_TRUE(server.wait_accepted(1));

        std::string hello = R"({"type": "subscribe", "requestId": 7, "symbols": ["hbl"]})";
        co_await ws.send_text(hello);
        std::string answer = co_await ws.receive();
        EXPECT_EQ(Json::parse(answer)["status"], "success") << answer;
        // received() keeps the text exactly as sent, so the raw string is compared, not a parsed
        // form.
        EXPECT_EQ(server.received().at(0), hello);

        // Frames already queued are delivered before the end of the stream.
        server.broadcast("first");
        server.broadcast("second");
        // The drop comes after both broadcasts, so the frames are already queued when the stream
        // ends.
        server.drop_connections();
        std::string first = co_await ws.receive();
        std::string second = co_await ws.receive();
        EXPECT_EQ(first, "first");
        EXPECT_EQ(second, "second");
        // The second pass checks that a closed stream keeps raising the same error instead of
        // waiting or returning.
        for (int i = 0; i < 2; ++i) {  // and the end stays reported
            try {
                co_await ws.receive();
                ADD_FAILURE() << "expected WebSocketClosedError";
            } catch (const WebSocketClosedError& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with("connection closed")) << e.what();
            }
        }
        EXPECT_FALSE(ws.is_open());
        std::string late = "late";
        // Sending on a stream that was closed by the peer raises the same closed error as
        // receiving.
        EXPECT_THROW(co_await ws.send_text(late), WebSocketClosedError);
    });
}

// A timed receive that runs out returns an empty optional, and the stream stays usable for the
// next frame.
TEST(WebSocketClient, TimedReceiveLeavesTheStreamOpenAndLosesNothing) {
    // The time-out follows the context's clock: a minute passes in virtual time.
    velmora::core::ManualClock clock(velmora::core::DateTime::parse_iso("2024-05-06T05:15:00+00:00"));
    velmora::core::ScopedClock scoped(clock);
    SandboxServer server(quiet());
    aio::run([&]() -> aio::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WebSocketClient ws(ex);
        co_await ws.connect(server.ws_url());
        EXPECT_TRUE(server.wait_accepted(1));
        // Outer optional set means the timed receive finished; inner optional empty means it ended
        // by time-out, not with a message.
        std::optional<std::optional<std::string>> first;
        auto timed = [&]() -> aio::Awaitable<void> {
            std::chrono::milliseconds limit = 60s;
            std::optional<std::string> got = co_await ws.receive(limit);
            first.emplace(std::move(got));
        };
        // Spawned so that this coroutine can move the clock forward while the receive is still
        // waiting.
        aio::Task waiting = aio::spawn(ex, timed, "timed receive");
        while (clock.sleepers() == 0) co_await boost::asio::post(ex, boost::asio::use_awaitable);
        // Advancing by exactly the 60 s limit is enough to end the wait.
        clock.advance(60s);
        co_await waiting.join();
        EXPECT_TRUE(first.has_value() && !first->has_value());
        EXPECT_TRUE(ws.is_open());
        server.broadcast("tick");
        std::chrono::milliseconds limit = 60s;
        // The frame broadcast after the time-out arrives, so the time-out dropped nothing queued
        // behind it.
        auto got = co_await ws.receive(limit);  // arrives before any time-out
        EXPECT_EQ(got, "tick");
        co_await ws.close();
        EXPECT_FALSE(ws.is_open());
        // A second close on an already closed client must not throw.
        co_await ws.close();  // twice is harmless
    });
    // Once the run ends, the server reports no connection still open.
    EXPECT_TRUE(server.wait_open(0));
}

TEST(WebSocketClient, AbruptDropIsAConnectionClosedError) {
    SandboxServer server(quiet());
    aio::run([&]() -> aio::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WebSocketClient ws(ex);
        co_await ws.connect(server.ws_url());
        EXPECT_TRUE(server.wait_accepted(1));
        // Unlike drop_connections, the cut ends the connection abruptly, yet receive still reports
        // it as a closed error.
        server.cut_connections();
        EXPECT_THROW(co_await ws.receive(), WebSocketClosedError);
    });
}

TEST(WebSocketClient, OpeningFailuresSayWhyAndMaskTheToken) {
    SandboxServer server(quiet());
    // Only the next opening is refused, with HTTP 503.
    server.refuse_next(1, 503);
    aio::run([&]() -> aio::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        {
            WebSocketClient ws(ex);
            std::string url = server.ws_url() + "?token=s3cret";
            try {
                co_await ws.connect(url);
                ADD_FAILURE() << "expected WebSocketError";
            } catch (const WebSocketError& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find("HTTP 503"), std::string::npos) << what;
                EXPECT_EQ(what.find("s3cret"), std::string::npos) << what;
                // The status is named while the token's value is masked in the quoted URL.
                EXPECT_NE(what.find("token=***"), std::string::npos) << what;
            }
        }
        {
            WebSocketClient ws(ex);
            // A URL with an http scheme is rejected as a ValueError, not as a WebSocketError.
            std::string url = "http://127.0.0.1:1/ws/market";
            EXPECT_THROW(co_await ws.connect(url), velmora::core::ValueError);
        }
        {
            // Nothing listens on the sandbox's port once it is closed: use a
            // port that refuses.
            WebSocketClient ws(ex, {.open_timeout = 2s});
            // Port 1 refuses the connection; open_timeout caps the wait at 2 s.
            std::string url = "ws://127.0.0.1:1/ws/market";
            EXPECT_THROW(co_await ws.connect(url), WebSocketError);
        }
    });
}

// A server that closes with a reason naming the credential it refused:
// the reason is quoted with what the URL and the headers carried masked.
TEST(WebSocketClient, ACloseReasonThatEchoesTheTokenShowsItMasked) {
    SandboxServer server(quiet());
    aio::run([&]() -> aio::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WebSocketClient ws(ex, {.headers = {{"X-Api-Key", "k3y-of-the-bot"}}});
        // The reason sent back holds the token as "tok/s3cret", the percent-decoded form of this
        // query value, and it is masked all the same.
        std::string url = server.ws_url() + "?token=tok%2Fs3cret";
        co_await ws.connect(url);
        EXPECT_TRUE(server.wait_accepted(1));
        server.drop_connections_on("/ws/market", "refused tok/s3cret and k3y-of-the-bot");
        try {
            co_await ws.receive();
            ADD_FAILURE() << "expected WebSocketClosedError";
        } catch (const WebSocketClosedError& e) {
            // The message carries the close code 1001 and the quoted reason, with both the query
            // token and the header value replaced by "***".
            EXPECT_EQ(std::string(e.what()), "connection closed (code 1001, \"refused *** and ***\")");
        }
    });
}

TEST(WebSocketClient, TlsVerifiesTheCertificateAndTheHostName) {
    // The certificate names only localhost, so connecting by address must fail even when it is
    // trusted.
    SandboxServer server({.tls = true, .cert_hosts = {"localhost"}, .tick_interval = 0ms});
    aio::run([&]() -> aio::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        {
            // Trusted certificate, matching name: the stream works.
            WebSocketClient ws(ex, {.ca_file = server.ca_file().string()});
            co_await ws.connect(server.ws_url_for_host("localhost"));
            EXPECT_TRUE(server.wait_accepted(1));
            server.broadcast("secure tick");
            std::string got = co_await ws.receive();
            EXPECT_EQ(got, "secure tick");
            co_await ws.close();
        }
        {
            // A self-signed certificate nobody said to trust is refused.
            WebSocketClient ws(ex);
            std::string url = server.ws_url_for_host("localhost");
            try {
                co_await ws.connect(url);
                ADD_FAILURE() << "expected WebSocketError";
            } catch (const WebSocketError& e) {
                // Without ca_file the self-signed certificate is not trusted, and the message says
                // so.
                EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
            }
        }
        {
            // Trusted, but the certificate does not name 127.0.0.1.
            WebSocketClient ws(ex, {.ca_file = server.ca_file().string()});
            std::string url = server.ws_url_for_host("127.0.0.1");
            EXPECT_THROW(co_await ws.connect(url), WebSocketError);
        }
    });
    // Only the first connection counts as accepted; both failed handshakes end before the server
    // accepts them.
    EXPECT_EQ(server.accepted(), 1u);
}

}  // namespace
