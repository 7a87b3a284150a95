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
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/temp_dir.hpp"
#include "velmora/core/text.hpp"

namespace velmora::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using velmora::core::text::iequals;

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// ---- A self-signed certificate, made with the OpenSSL API --------------------

struct Pem {
    std::string certificate;
    std::string key;
};

[[noreturn]] void openssl_failed(const char* what) {
    throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Pem make_self_signed(const std::vector<std::string>& hosts) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) openssl_failed("key generation");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    if (!cert) openssl_failed("X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmora test server"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);

    std::string alt_names;
    for (const auto& host : hosts) {
        if (!alt_names.empty()) alt_names += ',';
        alt_names += host.starts_with("IP:") ? host : "DNS:" + host;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::pair<int, std::string> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_subject_alt_name, alt_names},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) openssl_failed("certificate extension");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) openssl_failed("signing");

    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        openssl_failed("PEM output");
    return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

struct Route {
    std::string method;
    std::string target;
    RequestHandler handler;
};

}  // namespace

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
    unsigned short port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::vector<SeenRequest> seen;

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
        try {
            return handler(request);
        } catch (const std::exception& e) {
            return {.status = 500,
                    .body = std::string("test handler failed: ") + e.what(),
                    .content_type = "text/plain"};
        }
    }

    template <class Stream>
    asio::awaitable<void> serve_requests(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            co_await http::async_read(stream, buffer, req, asio::use_awaitable);
            SeenRequest request;
            request.method = std::string(req.method_string());
            request.target = std::string(req.target());
            request.body = req.body();
            for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
            CannedResponse canned = answer(request);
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
            for (const auto& [name, value] : canned.headers) res.set(name, value);
            res.keep_alive(req.keep_alive());
            res.body() = std::move(canned.body);
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::use_awaitable);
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
        const Pem pem = make_self_signed(impl.options.cert_hosts);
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
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(asio::socket_base::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    impl.port = impl.acceptor.local_endpoint().port();
    asio::awaitable<void> loop = impl.accept_loop();
    asio::co_spawn(impl.ioc, std::move(loop), asio::detached);
    impl.thread = std::thread([&impl] { impl.ioc.run(); });
}

HttpTestServer::~HttpTestServer() {
    impl_->ioc.stop();
    impl_->thread.join();
}

void HttpTestServer::on(std::string method, std::string target, CannedResponse response) {
    on(std::move(method), std::move(target), [response](const SeenRequest&) { return response; });
}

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

std::string HttpTestServer::url_for_host(std::string_view host, std::string_view path) const {
    return std::string(impl_->ssl ? "https://" : "http://") + std::string(host) + ":" + std::to_string(impl_->port) +
           std::string(path);
}

const std::filesystem::path& HttpTestServer::ca_file() const { return impl_->ca_file; }

std::vector<SeenRequest> HttpTestServer::requests() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->seen;
}

std::size_t HttpTestServer::count(std::string_view path) const {
    std::scoped_lock lock(impl_->mutex);
    return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                  [&](const SeenRequest& r) { return path_of(r.target) == path; }));
}

}  // namespace velmora::testing
