#include "velmora/net/websocket_client.hpp"

#include <deque>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "velmora/core/aio.hpp"
#include "velmora/core/text.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// The parts of a ws:// or wss:// URL that opening a connection needs.
struct Endpoint {
    bool tls = false;
    std::string host;           // without brackets for IPv6
    std::string port;           // digits
    std::string host_header;    // host[:port] as written in the URL
    std::string target;         // path and query, at least "/"
};

Endpoint parse_endpoint(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw core::ValueError("expected a ws:// or wss:// URL, got '" + redact_url(url) + "'");
    const auto& u = *parsed;
    Endpoint ep;
    const std::string scheme(u.scheme());
    if (scheme == "wss") {
        ep.tls = true;
    } else if (scheme != "ws") {
        throw core::ValueError("expected a ws:// or wss:// URL, got '" + redact_url(url) + "'");
    }
    ep.host = std::string(u.host_address());
    if (ep.host.empty()) throw core::ValueError("the WebSocket URL '" + redact_url(url) + "' has no host");
    ep.port = u.has_port() ? std::string(u.port()) : (ep.tls ? "443" : "80");
    ep.host_header = std::string(u.encoded_host_and_port());
    ep.target = std::string(u.encoded_path());
    if (ep.target.empty()) ep.target = "/";
    if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
    return ep;
}

bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// One message, or the end of the stream with the reason it ended.
struct Item {
    bool closed = false;
    std::string text;
};

// The connection itself, over TCP or TLS.
class Transport {
public:
    virtual ~Transport() = default;
    virtual asio::awaitable<void> open(const Endpoint& ep, tcp::resolver::results_type addresses,
                                       const WebSocketOptions& options) = 0;
    virtual asio::awaitable<std::string> read() = 0;
    virtual asio::awaitable<void> write_text(const std::string& text) = 0;
    virtual asio::awaitable<void> ping(const std::string& payload) = 0;
    virtual asio::awaitable<void> close() = 0;
    /// The close frame's reason when the peer closed with one.
    virtual websocket::close_reason reason() const = 0;
    /// Drops the socket at once (no handshake).
    virtual void abort() noexcept = 0;
};

template <class Stream>
class WsTransport final : public Transport {
public:
    template <class... Args>
    explicit WsTransport(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    asio::awaitable<void> open(const Endpoint& ep, tcp::resolver::results_type addresses,
                               const WebSocketOptions& options) override {
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_after(options.open_timeout);
        co_await tcp_layer.async_connect(addresses, use_awaitable);
        if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
            co_await ws_.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
        }
        tcp_layer.expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = options.open_timeout;
        timeouts.idle_timeout = options.idle_timeout ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           *options.idle_timeout)
                                                     : websocket::stream_base::none();
        timeouts.keep_alive_pings = options.keep_alive_pings && options.idle_timeout.has_value();
        ws_.set_option(timeouts);
        auto headers = options.headers;
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "velmora/0.1");
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws_.read_message_max(options.max_message_bytes);
        websocket::response_type response;
        try {
            co_await ws_.async_handshake(response, ep.host_header, ep.target, use_awaitable);
        } catch (const boost::system::system_error& e) {
            if (e.code() == websocket::error::upgrade_declined)
                throw WebSocketError("the server refused the WebSocket upgrade with HTTP " +
                                     std::to_string(response.result_int()));
            throw;
        }
        // From here on the closing handshake is what handshake_timeout bounds.
        timeouts.handshake_timeout = options.close_timeout;
        ws_.set_option(timeouts);
    }

    asio::awaitable<std::string> read() override {
        beast::flat_buffer buffer;
        co_await ws_.async_read(buffer, use_awaitable);
        co_return beast::buffers_to_string(buffer.data());
    }

    asio::awaitable<void> write_text(const std::string& text) override {
        ws_.text(true);
        co_await ws_.async_write(asio::buffer(text), use_awaitable);
    }

    asio::awaitable<void> ping(const std::string& payload) override {
        websocket::ping_data data(payload.substr(0, websocket::ping_data::static_capacity));
        co_await ws_.async_ping(data, use_awaitable);
    }

    asio::awaitable<void> close() override {
        co_await ws_.async_close(websocket::close_code::normal, use_awaitable);
    }

    websocket::close_reason reason() const override { return ws_.reason(); }

    void abort() noexcept override {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    Stream& stream() { return ws_; }

private:
    Stream ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string describe_end(const boost::system::error_code& ec, const websocket::close_reason& reason,
                         const Credentials& credentials) {
    if (ec == websocket::error::closed) {
        std::string text = "connection closed (code " + std::to_string(reason.code);
        // The reason is the peer's text, which may echo the token it refused:
        // masked, then escaped, as it ends up in messages.
        if (!reason.reason.empty())
            text += ", \"" + core::text::excerpt(credentials.mask(reason.reason.c_str())) + "\"";
        return text + ")";
    }
    if (ec == beast::error::timeout) return "connection closed: nothing received within the idle time-out";
    return "connection closed: " + ec.message();
}

}  // namespace

struct WebSocketClient::State {
    State(asio::any_io_executor ex, WebSocketOptions opts)
        : executor(ex), options(std::move(opts)), arrived(ex), taken(ex) {
        arrived.expires_at(asio::steady_timer::time_point::max());
        taken.expires_at(asio::steady_timer::time_point::max());
    }

    asio::any_io_executor executor;
    WebSocketOptions options;
    std::string display_url;
    Credentials credentials;  // of the URL and the upgrade's headers
    // Declared before the transport: a TLS stream must not outlive it.
    std::optional<ssl::context> tls_context;
    std::unique_ptr<Transport> transport;
    bool used = false;      // connect() was called once
    bool open = false;      // handshake done, not yet closed or broken
    bool closing = false;   // close() has begun
    bool ended = false;     // the reader has queued the end of the stream
    std::deque<Item> inbox;
    // Wake-ups between the reader and receive(): each side cancels the
    // other's timer after changing the inbox. One executor, so no lost wake-up.
    asio::steady_timer arrived;
    asio::steady_timer taken;

    static asio::awaitable<void> reader(std::shared_ptr<State> self) {
        for (;;) {
            std::string text;
            try {
                text = co_await self->transport->read();
            } catch (const boost::system::system_error& e) {
                self->open = false;
                self->inbox.push_back({true, describe_end(e.code(), self->transport->reason(), self->credentials)});
                self->arrived.cancel();
                co_return;
            }
            self->inbox.push_back({false, std::move(text)});
            self->arrived.cancel();
            // Back-pressure: a receiver that lags behind holds the reader,
            // and with it the TCP window, instead of memory filling up.
            while (self->inbox.size() >= self->options.queue_capacity && self->open) {
                boost::system::error_code ec;
                self->taken.expires_at(asio::steady_timer::time_point::max());
                co_await self->taken.async_wait(asio::redirect_error(use_awaitable, ec));
            }
        }
    }
};

namespace {

// Waits on `timer` until `deadline`. True when another side cancelled the
// wait to signal; false when the deadline passed. Cancellation of the calling
// coroutine itself is rethrown.
asio::awaitable<bool> wait_signal(asio::steady_timer& timer, asio::steady_timer::time_point deadline) {
    boost::system::error_code ec;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return ec == asio::error::operation_aborted;
}

}  // namespace

WebSocketClient::WebSocketClient(boost::asio::any_io_executor executor, WebSocketOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

WebSocketClient::~WebSocketClient() {
    // Only an open connection has a reader to stop; a closed one is left
    // alone, so a client may outlive the loop it ran on once it is closed.
    if (!state_->open) return;
    if (state_->transport) state_->transport->abort();
    state_->open = false;
    state_->arrived.cancel();
    state_->taken.cancel();
}

asio::awaitable<void> WebSocketClient::connect(std::string url) {
    auto s = state_;
    if (s->used) throw core::RuntimeError("this WebSocket client was already connected once; make a new one");
    s->used = true;
    s->display_url = redact_url(url);
    s->credentials = Credentials(url, s->options.headers);
    const Endpoint ep = parse_endpoint(url);

    try {
        tcp::resolver resolver(s->executor);
        auto addresses = co_await resolver.async_resolve(ep.host, ep.port, use_awaitable);
        if (ep.tls) {
            s->tls_context.emplace(ssl::context::tls_client);
            s->tls_context->set_verify_mode(ssl::verify_peer);
            if (s->options.ca_file.empty()) {
                s->tls_context->set_default_verify_paths();
            } else {
                s->tls_context->load_verify_file(s->options.ca_file);
            }
            auto transport = std::make_unique<WsTransport<TlsWs>>(s->executor, *s->tls_context);
            SSL* handle = transport->stream().next_layer().native_handle();
            X509_VERIFY_PARAM* param = SSL_get0_param(handle);
            if (is_ip_address(ep.host)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str());
            } else {
                // SNI, and the certificate must name this host.
                SSL_set_tlsext_host_name(handle, ep.host.c_str());
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
            }
            s->transport = std::move(transport);
        } else {
            s->transport = std::make_unique<WsTransport<PlainWs>>(s->executor);
        }
        co_await s->transport->open(ep, std::move(addresses), s->options);
    } catch (const WebSocketError& e) {
        throw WebSocketError("cannot open WebSocket " + s->display_url + ": " + e.what());
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        const std::string reason =
            e.code() == beast::error::timeout ? std::string("timed out") : e.code().message();
        throw WebSocketError("cannot open WebSocket " + s->display_url + ": " + reason);
    }
    s->open = true;
    auto reader = State::reader(s);
    asio::co_spawn(s->executor, std::move(reader), asio::detached);
}

namespace {

// The next message of `s`, waiting as long as it takes. Holds the state, not
// the client, so a client destroyed meanwhile leaves nothing dangling.
asio::awaitable<std::string> next_message(std::shared_ptr<WebSocketClient::State> s);

}  // namespace

asio::awaitable<std::string> WebSocketClient::receive() {
    auto s = state_;
    std::string text = co_await next_message(s);
    co_return text;
}

asio::awaitable<std::optional<std::string>> WebSocketClient::receive(std::chrono::milliseconds timeout) {
    auto s = state_;
    // A year is "no limit": beyond it the deadline arithmetic would overflow.
    const bool untimed = timeout >= std::chrono::hours(24 * 365);
    if (!s->inbox.empty() || !s->transport || untimed) {
        std::string text = co_await next_message(s);
        co_return text;
    }
    // The time-out follows the context's clock (virtual time in tests).
    // Cancelling next_message() takes nothing from the inbox, so a message
    // that is late stays for the next receive.
    bool timed_out = false;
    std::string text;
    try {
        asio::awaitable<std::string> op = next_message(s);
        text = co_await core::aio::wait_for(std::move(op), timeout);
    } catch (const core::TimeoutError&) {
        timed_out = true;
    }
    if (timed_out) co_return std::nullopt;
    co_return text;
}

namespace {

asio::awaitable<std::string> next_message(std::shared_ptr<WebSocketClient::State> s) {
    if (!s->used) throw WebSocketClosedError("connection closed: never opened");
    for (;;) {
        if (!s->inbox.empty()) {
            // The end marker stays: every later receive() reports it too.
            if (s->inbox.front().closed) throw WebSocketClosedError(s->inbox.front().text);
            Item item = std::move(s->inbox.front());
            s->inbox.pop_front();
            s->taken.cancel();
            co_return std::move(item.text);
        }
        if (!s->transport) throw WebSocketClosedError("connection closed: never opened");
        co_await wait_signal(s->arrived, asio::steady_timer::time_point::max());
    }
}

}  // namespace

asio::awaitable<void> WebSocketClient::send_text(std::string text) {
    auto s = state_;
    if (!s->open || !s->transport) throw WebSocketClosedError("connection closed: cannot send");
    try {
        co_await s->transport->write_text(text);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted && !s->open) throw WebSocketClosedError("connection closed");
        if (e.code() == asio::error::operation_aborted) throw;
        if (e.code() == websocket::error::closed) throw WebSocketClosedError("connection closed");
        throw WebSocketError("cannot send on WebSocket " + s->display_url + ": " + e.code().message());
    }
}

asio::awaitable<void> WebSocketClient::ping(std::string payload) {
    auto s = state_;
    if (!s->open || !s->transport) throw WebSocketClosedError("connection closed: cannot ping");
    try {
        co_await s->transport->ping(payload);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        throw WebSocketError("cannot ping WebSocket " + s->display_url + ": " + e.code().message());
    }
}

asio::awaitable<void> WebSocketClient::close() {
    auto s = state_;
    if (!s->transport || !s->open || s->closing) co_return;
    s->closing = true;
    try {
        co_await s->transport->close();
    } catch (const boost::system::system_error& e) {
        // A peer that is gone or does not answer the close frame: the
        // socket is dropped below either way. Our own cancellation passes.
        if (e.code() == asio::error::operation_aborted) {
            s->transport->abort();
            s->open = false;
            throw;
        }
    }
    s->transport->abort();
    s->open = false;
}

void WebSocketClient::abort() noexcept {
    if (state_->transport && state_->open) state_->transport->abort();
    state_->open = false;
}

bool WebSocketClient::is_open() const { return state_->open; }

const std::string& WebSocketClient::display_url() const { return state_->display_url; }

}  // namespace velmora::net
