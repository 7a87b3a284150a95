#pragma once
// WebSocketClient: one client connection to a WebSocket server, for the
// streaming parts of Velmora (the market-data stream, account updates).
//
//   net::WebSocketClient ws(co_await boost::asio::this_coro::executor);
//   co_await ws.connect("wss://backend.example/ws/market");
//   while (auto text = co_await ws.receive(std::chrono::seconds(60))) { ... }
//   co_await ws.close();
//
// * ws:// over TCP and wss:// over TLS. TLS always verifies the peer's
//   certificate chain and that it names the host of the URL (DNS name or IP
//   address), and sends the host name as SNI. `ca_file` chooses the trust
//   anchors; nothing turns verification off.
// * Receiving: once open, a reader coroutine reads every frame and hands it
//   to an internal queue. receive() takes the next message from that queue,
//   so a receive that times out consumes nothing and leaves the stream open
//   and intact: the next receive() gets the message that was late.
// * A closed connection (a close frame, the peer going away, a broken
//   transport, or close() here) shows as WebSocketClosedError on the first
//   receive() after the messages that came before it, and on every send.
// * Control frames: pings from the server are answered automatically. The
//   client sends keep-alive pings of its own only when asked (options).
// * Messages name the URL with its credentials masked (net::redact_url), never
//   with a token in the clear, and quote the peer's close reason with the
//   credentials of the URL and the headers masked (net::Credentials).
//
// A client belongs to one single-threaded executor: call it from coroutines
// on that executor only, with at most one send and one receive at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/core/errors.hpp"

namespace velmora::net {

/// Failure to open a connection, or a failed send.
class WebSocketError : public core::Error {
public:
    using core::Error::Error;
};

/// The connection is closed: what() starts with "connection closed".
class WebSocketClosedError : public WebSocketError {
public:
    using WebSocketError::WebSocketError;
};

struct WebSocketOptions {
    /// Limit for name resolution, the TCP connection, the TLS handshake and
    /// the WebSocket upgrade together.
    std::chrono::milliseconds open_timeout{10'000};
    /// Limit for the closing handshake; after it the socket is simply closed.
    std::chrono::milliseconds close_timeout{5'000};
    /// With a value: the connection counts as dead when nothing arrives for
    /// this long (with keep_alive_pings, a ping is sent at half of it and
    /// its pong counts). No value: never.
    std::optional<std::chrono::milliseconds> idle_timeout;
    /// Send pings of our own when idle (needs idle_timeout).
    bool keep_alive_pings = false;
    /// PEM file of the certificates to trust instead of the system bundle.
    std::string ca_file;
    /// A larger message closes the connection instead of filling memory.
    std::size_t max_message_bytes = 16u << 20;
    /// Extra headers of the upgrade request.
    std::vector<std::pair<std::string, std::string>> headers;
    /// Messages kept waiting for receive() before the reader pauses.
    std::size_t queue_capacity = 256;
};

class WebSocketClient {
public:
    explicit WebSocketClient(boost::asio::any_io_executor executor, WebSocketOptions options = {});
    /// Drops the connection without a closing handshake when still open.
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    /// Opens the connection. Throws core::ValueError for a URL that is not
    /// ws:// or wss://, WebSocketError when it cannot be opened (with the
    /// reason: refused, time-out, TLS verification, upgrade refused with its
    /// HTTP status), and core::RuntimeError when this client was opened
    /// before (make a new client for a new connection).
    boost::asio::awaitable<void> connect(std::string url);

    /// The next text or binary message, waiting as long as it takes.
    /// WebSocketClosedError once the connection is closed and every earlier
    /// message has been taken.
    boost::asio::awaitable<std::string> receive();
    /// The same with a time limit on the context's clock (core::context(),
    /// so virtual time under a ManualClock): no value when nothing came in
    /// time. The connection is not touched by a time-out, and a message that
    /// arrives late is the next one received.
    boost::asio::awaitable<std::optional<std::string>> receive(std::chrono::milliseconds timeout);

    /// Sends one text frame. WebSocketClosedError when closed, WebSocketError
    /// when the write fails.
    boost::asio::awaitable<void> send_text(std::string text);
    /// Sends a ping control frame.
    boost::asio::awaitable<void> ping(std::string payload = {});

    /// Closing handshake (normal closure), bounded by close_timeout. Never
    /// throws for a connection that is already gone; safe to call twice.
    boost::asio::awaitable<void> close();

    /// Drops the connection at once, without a closing handshake.
    void abort() noexcept;

    /// True from a successful connect() until the connection is closed (by
    /// either side) or breaks.
    bool is_open() const;
    /// The URL given to connect(), with credentials masked.
    const std::string& display_url() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::net
