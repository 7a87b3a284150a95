/*
 * Implements HttpTestServer. The constructor can create a self-signed certificate and set up TLS,
 * then binds the loopback address and starts an accept loop on a private io_context, run by one
 * background thread. Each accepted connection gets a detached session coroutine that handshakes
 * when TLS is on and serves requests until the connection closes. Every request is recorded and
 * routed by answer() under a mutex, which it shares with on(), requests() and count() called from
 * the test's thread. The destructor stops the io_context and joins the thread.
 */
#include "tests/support/http_server.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "tests/support/self_signed.hpp"
#include "tests/support/temp_dir.hpp"
#include "velmora/core/text.hpp"

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using velmora::core::text::iequals;

// Drops the query: "/a?x=1" becomes "/a". Without a '?', find gives npos and the whole target is
// kept.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// One registration; on() keeps at most one route for each method and target pair.
struct Route {
    std::string method;
    std::string target;
    RequestHandler handler;
};

}  // namespace

// Linear search that returns the first match, so a repeated header yields only its first value.
std::string SeenRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return {};
}

struct HttpTestServer::Impl {
    HttpServerOptions options;
    TempDir dir;
    std::filesystem::path ca_file;
    // Declared before the io_context so that it outlives the TLS streams
    // that the io_context destroys with its pending coroutines.
    std::optional<asio::ssl::context> ssl;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    // Set by the constructor from the bound endpoint, because it binds to port 0.
    unsigned short port = 0;
    std::thread thread;

    // Guards routes and seen, which the server thread and the test's thread both touch.
    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::vector<SeenRequest> seen;

    // The request is recorded before routing, so unrouted and failing requests are counted too. An
    // exact target match wins, and only then is the path tried: with routes "/q?x=1" and "/q",
    // "/q?x=1" gets the first and "/q?y=2" the second. The handler is copied under the lock and
    // called after it is released, so a handler may call on() or requests() without deadlocking.
    CannedResponse answer(const SeenRequest& request) {
        RequestHandler handler;
        {
            std::scoped_lock lock(mutex);
            seen.push_back(request);
            auto match = [&](std::string_view target) {
                return std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
                    return r.method == request.method && r.target == target;
                });
            };
            auto it = match(request.target);
            if (it == routes.end()) it = match(path_of(request.target));
            if (it != routes.end()) handler = it->handler;
        }
        if (!handler) return {.status = 404, .body = "no route for " + request.method + " " + request.target,
                              .content_type = "text/plain"};
        // A throwing handler becomes a 500 carrying its message, and the session goes on.
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return {.status = 500,
                    .body = std::string("test handler failed: ") + e.what(),
                    .content_type = "text/plain"};
        }
    }

    // One template serves both plain and TLS streams. The buffer lives across iterations, so bytes
    // read past one request stay for the next.
    template <class Stream>
    asio::awaitable<void> serve_requests(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            // Throws when the client closes, which ends the session through the catch in
            // session().
            co_await http::async_read(stream, buffer, req, asio::use_awaitable);
            SeenRequest request;
            request.method = std::string(req.method_string());
            request.target = std::string(req.target());
            request.body = req.body();
            for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
            CannedResponse canned = answer(request);
            // The wait is an asynchronous timer, so the single server thread keeps serving other
            // connections during the delay.
            if (canned.delay.count() > 0) {
                auto executor = co_await asio::this_coro::executor;
                asio::steady_timer timer(executor);
                timer.expires_after(canned.delay);
                co_await timer.async_wait(asio::use_awaitable);
            }
            http::response<http::string_body> res;
            res.version(req.version());
            res.result(canned.status);
            res.set(http::field::server, "velmora-test");
            res.set(http::field::content_type, canned.content_type);
            // Canned headers are set last, so they can replace the server and content-type values
            // above.
            for (const auto& [name, value] : canned.headers) res.set(name, value);
            res.keep_alive(req.keep_alive());
            res.body() = std::move(canned.body);
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
            // Closes after answering when the request did not ask for keep-alive.
            if (!res.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            if (ssl) {
                beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *ssl);
                co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
                co_await serve_requests(stream);
            } else {
                beast::tcp_stream stream(std::move(socket));
                co_await serve_requests(stream);
            }
        } catch (const std::exception&) {
            // The client closed the connection, timed out, or refused our
            // certificate: nothing more to serve on it.
        }
    }

    // Sessions are detached so accepting resumes at once; the loop ends only when the io_context
    // is stopped.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
            asio::awaitable<void> task = session(std::move(socket));
            asio::co_spawn(ioc, std::move(task), asio::detached);
        }
    }
};

HttpTestServer::HttpTestServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.options = std::move(options);
    if (impl.options.tls) {
        // Only the certificate PEM goes to ca_file; the key stays in memory for the SSL context.
        const Pem pem = make_self_signed(impl.options.cert_hosts, "velmora test server");
        impl.ca_file = impl.dir.path() / "server-cert.pem";
        {
            std::FILE* f = std::fopen(impl.ca_file.c_str(), "wb");
            if (!f) throw std::runtime_error("cannot write the test certificate");
            std::fwrite(pem.certificate.data(), 1, pem.certificate.size(), f);
            std::fclose(f);
        }
        impl.ssl.emplace(asio::ssl::context::tls_server);
        impl.ssl->use_certificate_chain(asio::buffer(pem.certificate));
        impl.ssl->use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back after listen().
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(asio::socket_base::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts, so ioc.run() has work from its first
    // call.
    asio::awaitable<void> loop = impl.accept_loop();
    asio::co_spawn(impl.ioc, std::move(loop), asio::detached);
    // Impl sits on the heap behind impl_, so the reference the thread captures stays at a fixed
    // address.
    impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

// The thread is joined after stop() so no handler is running when Impl is destroyed.
HttpTestServer::~HttpTestServer() {
    impl_->ioc.stop();
    impl_->thread.join();
}

// Wraps the canned answer in a handler that returns a copy of it on every request.
void HttpTestServer::on(std::string method, std::string target, CannedResponse response) {
    on(std::move(method), std::move(target), [response](const SeenRequest&) { return response; });
}

// Registering the same method and target again replaces the handler; any other pair is appended.
void HttpTestServer::on(std::string method, std::string target, RequestHandler handler) {
    std::scoped_lock lock(impl_->mutex);
    for (auto& route : impl_->routes) {
        if (route.method == method && route.target == target) {
            route.handler = std::move(handler);
            return;
        }
    }
    impl_->routes.push_back({std::move(method), std::move(target), std::move(handler)});
}

unsigned short HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view path) const { return url_for_host("127.0.0.1", path); }

// The scheme follows whether TLS was set up; with TLS, `host` must be among cert_hosts for a
// verifying client to accept it.
std::string HttpTestServer::url_for_host(std::string_view host, std::string_view path) const {
    return std::string(impl_->ssl ? "https://" : "http://") + std::string(host) + ":" + std::to_string(impl_->port) +
           std::string(path);
}

const std::filesystem::path& HttpTestServer::ca_file() const { return impl_->ca_file; }

// Returns a copy taken under the lock, so the caller can read it while the server keeps recording.
std::vector<SeenRequest> HttpTestServer::requests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->seen;
}

// Compares `path` with each recorded target minus its query, so a `path` that itself contains a
// query never matches.
std::size_t HttpTestServer::count(std::string_view path) const {
    std::scoped_lock lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                  [&](const SeenRequest& r) { return path_of(r.target) == path; }));
}

}  // namespace velmora::testing
