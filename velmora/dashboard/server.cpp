#include "velmora/dashboard/server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "velmora/core/aio.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/core/fs.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"
#include "velmora/dashboard/histview.hpp"
#include "velmora/dashboard/state.hpp"

namespace velmora::dashboard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using core::Json;

auto& logger() {
    static auto log = core::log::get("velmora.dashboard.server");
    return log;
}

// One open page: frames are queued and written one at a time, all on the
// server's thread.
struct PageSocket : std::enable_shared_from_this<PageSocket> {
    explicit PageSocket(websocket::stream<tcp::socket> s) : ws(std::move(s)) {}

    // A page that reads slower than updates come keeps only the newest
    // update waiting: each one carries the whole state, so dropping the
    // ones in between loses chart points, never the engine's time.
    void send(std::shared_ptr<const std::string> text) {
        if (closed) return;
        if (queue.size() > kBacklog) queue.erase(queue.begin() + (writing ? 1 : 0), queue.end());
        queue.push_back(std::move(text));
        if (!writing) write_next();
    }

    static constexpr std::size_t kBacklog = 16;

    void write_next() {
        writing = true;
        ws.text(true);
        ws.async_write(asio::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->queue.pop_front();
            if (ec) {
                self->closed = true;
                self->queue.clear();
                self->writing = false;
                return;
            }
            if (self->queue.empty()) {
                self->writing = false;
            } else {
                self->write_next();
            }
        });
    }

    websocket::stream<tcp::socket> ws;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;
    bool closed = false;
};

// Headers of every answer: the browser takes each answer as the type it is
// sent as, never sniffs another, and no other site may show the dashboard in
// a frame. The page's own policy names its frame-ancestors itself.
void secure(http::response_header<>& res) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    if (res.find("Content-Security-Policy") == res.end()) res.set("Content-Security-Policy", "frame-ancestors 'none'");
}

http::response<http::string_body> text_answer(http::status status, unsigned version, bool keep_alive,
                                              std::string text) {
    http::response<http::string_body> res{status, version};
    res.keep_alive(keep_alive);
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(text);
    secure(res);
    res.prepare_payload();
    return res;
}

// The answer to a request that cannot be read to its end: 431 for a head
// beyond the limit, 413 for a body beyond it (HTTP's status for content too
// large), 400 for anything else HTTP/1.1 cannot frame. None when the peer
// went away or timed out: there is nobody to answer.
std::optional<http::status> refusal_for(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit) return http::status::payload_too_large;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
    if (&ec.category() == &http::make_error_code(http::error::bad_method).category()) return http::status::bad_request;
    return std::nullopt;
}

// A request whose end HTTP/1.1 cannot tell: a Transfer-Encoding other than
// exactly "chunked". Reading on would take its body for a request of its own.
bool unframed(const http::request_header<>& req) {
    const auto [first, last] = req.equal_range(http::field::transfer_encoding);
    if (first == last) return false;
    return std::next(first) != last || !core::text::iequals(core::text::strip(first->value()), "chunked");
}

std::string refusal_text(http::status status) {
    switch (status) {
        case http::status::request_header_fields_too_large: return "request header fields too large";
        case http::status::payload_too_large: return "content too large";
        default: return "bad request";
    }
}

std::string snapshot_message(Json state) {
    Json message = Json::object();
    message["type"] = "snapshot";
    message["state"] = std::move(state);
    return page_json(message);
}

}  // namespace

struct DashboardServer::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(DashboardServerOptions o)
        : options(std::move(o)), state(options.bot_id, options.symbols), bound_port(options.port) {}

    DashboardServerOptions options;
    DashboardState state;

    mutable std::mutex mutex;  // guards io, thread, running, bound_port
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
    std::atomic<bool> running{false};
    int bound_port;

    // Touched only on the server's thread; the count is read by publish().
    std::set<std::shared_ptr<PageSocket>> pages;
    // What report() has named; past sessions are read on worker threads.
    mutable std::mutex reported_mutex;
    mutable std::set<std::string> unreadable_reported;
    std::atomic<int> page_count{0};
    std::atomic<bool> render_pending{false};
    std::atomic<bool> warned_left_out{false};

    std::string url_host() const {
        return options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    }

    // Hosts a request may name: the bound address and the loopback names,
    // each with the bound port.
    bool host_allowed(std::string_view host) const {
        const std::string port = ":" + std::to_string(bound_port);
        for (const std::string& name : {url_host(), std::string("127.0.0.1"), std::string("localhost"),
                                        std::string("[::1]")}) {
            if (core::text::iequals(host, name + port) || core::text::iequals(host, name)) return true;
        }
        return false;
    }

    bool origin_allowed(std::string_view origin) const {
        if (origin.empty()) return true;  // not a browser page
        for (const std::string& name : {url_host(), std::string("127.0.0.1"), std::string("localhost"),
                                        std::string("[::1]")}) {
            if (core::text::iequals(origin, "http://" + name + ":" + std::to_string(bound_port))) return true;
        }
        return false;
    }

    // Names each part of the bot's files that a read left out, once for the
    // server's life: pages ask for the past sessions again every minute.
    void report(const std::vector<Unreadable>& unreadable) const {
        std::scoped_lock lock(reported_mutex);
        for (const Unreadable& u : unreadable) {
            if (!unreadable_reported.insert(u.what).second) continue;
            logger()->warn("{} of {} cannot be read and is left out: {}", u.what, options.bot_id, u.reason);
        }
    }

    // A past session or a registry line that cannot be read is left out of
    // the list; the others are shown.
    Json sessions() const {
        Json out = Json::array();
        try {
            const SessionHistview view(options.bot_id, options.log_dir);
            std::vector<Unreadable> unreadable;
            std::vector<Json> states = view.load_all_sessions(10, &unreadable);
            report(unreadable);
            for (Json& s : states) {
                Json item = Json::object();
                item["session_id"] = s["session_id"];
                item["session_info"] = s["session_info"];
                Json snap = s["snapshot"];
                item["points"] = snap["equity_history"].size();
                snap.erase("equity_history");
                item["snapshot"] = std::move(snap);
                item["trades"] = s["trades"].size();
                out.push_back(std::move(item));
            }
        } catch (const std::exception& e) {
            logger()->warn("past sessions of {} could not be read: {}", options.bot_id, core::text::error_text(e));
        }
        return out;
    }

    // The answer to /api/sessions as one read made it: its text, or what
    // it failed with.
    struct SessionsRead {
        core::aio::Event done;
        std::string body;
        std::exception_ptr error;
    };
    // The read under way, if any; touched only on the server's thread.
    std::shared_ptr<SessionsRead> sessions_read;

    static std::string path_of(const http::request<http::string_body>& req) {
        const std::string target(req.target());
        return target.substr(0, target.find('?'));
    }

    // A request that answer() answers with the past sessions.
    bool asks_for_sessions(const http::request<http::string_body>& req) const {
        return host_allowed(std::string(req[http::field::host])) &&
               (req.method() == http::verb::get || req.method() == http::verb::head) &&
               path_of(req) == "/api/sessions";
    }

    // Reads the past sessions on a worker thread: a bot that ran for weeks
    // leaves files that take seconds to read, and the server's one thread
    // must go on answering pages and /health meanwhile. Requests that come
    // while a read is under way share it, so open pages never hold more
    // than one worker.
    asio::awaitable<std::shared_ptr<const SessionsRead>> read_sessions() {
        if (const auto under_way = sessions_read) {
            co_await under_way->done.wait();
            co_return under_way;
        }
        auto read = std::make_shared<SessionsRead>();
        sessions_read = read;
        auto self = shared_from_this();
        const auto job = [self] { return page_json(self->sessions()); };
        try {
            auto work = core::aio::to_thread(job);
            read->body = co_await std::move(work);
        } catch (const std::exception&) {
            read->error = std::current_exception();
        }
        sessions_read.reset();
        read->done.set();
        co_return read;
    }

    // `past` is what read_sessions() gave, for a request that asks for it.
    http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                             const SessionsRead* past) const {
        http::response<http::string_body> res;
        res.version(req.version());
        res.keep_alive(req.keep_alive());
        res.set(http::field::cache_control, "no-store");
        res.set(http::field::server, "velmora-dashboard");
        const std::string path = path_of(req);
        const auto json_text = [&](std::string text) {
            res.result(http::status::ok);
            res.set(http::field::content_type, "application/json");
            res.body() = std::move(text);
        };
        const auto json_body = [&](const Json& body) { json_text(page_json(body)); };
        if (!host_allowed(std::string(req[http::field::host]))) {
            res.result(http::status::forbidden);
            res.set(http::field::content_type, "text/plain");
            res.body() = "unknown host";
        } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
            res.result(http::status::method_not_allowed);
            res.set(http::field::allow, "GET, HEAD");
            res.set(http::field::content_type, "text/plain");
            res.body() = "method not allowed";
        } else if (path == "/" || path == "/index.html") {
            res.result(http::status::ok);
            res.set(http::field::content_type, "text/html; charset=utf-8");
            res.set("Content-Security-Policy",
                    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
                    "frame-ancestors 'none'");
            res.body() = dashboard_page();
        } else if (path == "/api/state") {
            json_body(state.snapshot());
        } else if (path == "/api/sessions") {
            if (past == nullptr) throw core::RuntimeError("the past sessions were not read");
            if (past->error) std::rethrow_exception(past->error);
            json_text(past->body);
        } else if (path == "/health") {
            json_body(Json{{"ok", true}});
        } else {
            res.result(http::status::not_found);
            res.set(http::field::content_type, "text/plain");
            res.body() = "not found";
        }
        res.prepare_payload();
        if (req.method() == http::verb::head) res.body().clear();
        return res;
    }

    // Every request gets an answer: a failure while one is built (a state or
    // a past session that cannot be written, say) is logged and answered with
    // a 500, never left to end the connection without a word.
    http::response<http::string_body> respond(const http::request<http::string_body>& req,
                                              const SessionsRead* past) const {
        try {
            http::response<http::string_body> res = answer(req, past);
            secure(res);
            return res;
        } catch (const std::exception& e) {
            logger()->error("dashboard of {} cannot answer {} {}: {}", options.bot_id,
                            core::text::excerpt(req.method_string(), 20), core::text::excerpt(req.target(), 200),
                            core::text::error_text(e));
        }
        return text_answer(http::status::internal_server_error, req.version(), req.keep_alive(), "internal error");
    }

    // Answers a request that cannot be read any further, and closes. The
    // peer may still be sending (a head or a body beyond the limit): that is
    // read and dropped for a bounded while after the answer, since closing
    // with unread bytes resets the connection, which can destroy the answer
    // before the peer has read it.
    static asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status) {
        const http::response<http::string_body> res = text_answer(status, 11, false, refusal_text(status));
        beast::error_code ec;
        stream.expires_after(std::chrono::seconds(5));
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 16 * 1024> dropped;
        std::size_t total = 0;
        while (!ec && total < kDrainLimit) {
            const auto into = asio::buffer(dropped);
            total += co_await stream.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    static constexpr std::size_t kBodyLimit = 64 * 1024;
    static constexpr std::size_t kDrainLimit = 1024 * 1024;

    asio::awaitable<void> page_socket(std::shared_ptr<PageSocket> page, http::request<http::string_body> req) {
        auto self = shared_from_this();
        page->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { secure(res); }));
        co_await page->ws.async_accept(req, asio::use_awaitable);
        std::shared_ptr<const std::string> first;
        try {
            first = std::make_shared<const std::string>(snapshot_message(state.snapshot()));
        } catch (const std::exception& e) {
            logger()->error("dashboard of {} cannot send its state to a page: {}", options.bot_id,
                            core::text::error_text(e));
        }
        if (!first) {
            // The page is told and closed rather than left open without a state.
            const websocket::close_reason reason(websocket::close_code::internal_error);
            beast::error_code ignored;
            co_await page->ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ignored));
            co_return;
        }
        pages.insert(page);
        ++page_count;
        page->send(std::move(first));
        beast::flat_buffer buffer;
        try {
            for (;;) {
                // Pages send nothing the server needs; reading keeps the
                // connection's pings and close frames answered.
                co_await page->ws.async_read(buffer, asio::use_awaitable);
                buffer.consume(buffer.size());
            }
        } catch (const boost::system::system_error&) {
        }
        page->closed = true;
        if (pages.erase(page) > 0) --page_count;
    }

    asio::awaitable<void> connection(tcp::socket socket) {
        auto self = shared_from_this();
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request_parser<http::string_body> parser;
                parser.body_limit(kBodyLimit);
                stream.expires_after(std::chrono::seconds(30));
                beast::error_code ec;
                co_await http::async_read_header(stream, buffer, parser,
                                                 asio::redirect_error(asio::use_awaitable, ec));
                std::optional<http::status> refusal;
                if (ec) {
                    refusal = refusal_for(ec);
                } else if (unframed(parser.get())) {
                    refusal = http::status::bad_request;
                } else {
                    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) refusal = refusal_for(ec);
                }
                if (refusal) {
                    co_await refuse(stream, *refusal);
                    break;
                }
                if (ec) break;  // the peer went away or timed out
                http::request<http::string_body> req = parser.release();
                if (websocket::is_upgrade(req)) {
                    const std::string target(req.target());
                    if (target.substr(0, target.find('?')) != "/ws" ||
                        !host_allowed(std::string(req[http::field::host])) ||
                        !origin_allowed(std::string(req[http::field::origin]))) {
                        const http::response<http::string_body> res =
                            text_answer(http::status::forbidden, req.version(), false, "forbidden");
                        co_await http::async_write(stream, res, asio::use_awaitable);
                        co_return;
                    }
                    stream.expires_never();
                    auto page = std::make_shared<PageSocket>(websocket::stream<tcp::socket>(stream.release_socket()));
                    co_await page_socket(std::move(page), std::move(req));
                    co_return;
                }
                std::shared_ptr<const SessionsRead> past;
                if (asks_for_sessions(req)) past = co_await read_sessions();
                http::response<http::string_body> res = respond(req, past.get());
                const bool keep = res.keep_alive();
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!keep) break;
            }
        } catch (const boost::system::system_error&) {
            // The peer went away or timed out: nothing to tell.
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Accepts until the server stops. A failed accept never ends the loop:
    // out of descriptors (any local program can open connections until it
    // is) or any other failure, it waits a moment and tries again, so the
    // dashboard serves once the cause has passed. A run of failures is
    // logged once, and once more when accepting works again.
    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        // The loop's own executor, not `io`: stop() takes `io` away while
        // this thread may still be running.
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        long failures = 0;
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                if (failures > 0) {
                    logger()->warn("dashboard of {} accepts connections again after {} failed accepts",
                                   options.bot_id, failures);
                    failures = 0;
                }
                asio::co_spawn(executor, connection(std::move(socket)), asio::detached);
                continue;
            }
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;  // stop()
            if (failures++ == 0) {
                logger()->error("dashboard of {} cannot accept connections: {}; trying again", options.bot_id,
                                ec.message());
            } else {
                logger()->debug("accept failed again: {}", ec.message());
            }
            pause.expires_after(kAcceptPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    static constexpr std::chrono::milliseconds kAcceptPause{100};

    void schedule_render() {
        std::scoped_lock lock(mutex);
        if (!io || !running) {
            render_pending = false;
            return;
        }
        asio::post(*io, [self = shared_from_this()] {
            self->render_pending = false;
            if (self->pages.empty()) return;
            std::shared_ptr<const std::string> message;
            try {
                message = std::make_shared<const std::string>(self->state.render_update());
            } catch (const std::exception& e) {
                // A state that cannot be written (a value nested beyond the
                // writer's limit) must not end the server's thread: the pages
                // miss this update and get the next one that can be written.
                // A run of failures is logged once.
                if (!self->render_failing) {
                    logger()->error("dashboard of {} cannot send an update to its pages: {}", self->options.bot_id,
                                    core::text::error_text(e));
                }
                self->render_failing = true;
                return;
            }
            self->render_failing = false;
            for (const auto& page : self->pages) page->send(message);
        });
    }

    bool render_failing = false;  // touched only on the server's thread
};

DashboardServer::DashboardServer(DashboardServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
    // The bot id names the folder the page's history is read from; a bad
    // one is the caller's error, not a read failure to log and pass over.
    core::fs::safe_component(impl_->options.bot_id, core::text::kBotId);
    if (const auto level = spdlog::level::from_str(impl_->options.log_level); level != spdlog::level::off ||
                                                                                impl_->options.log_level == "off") {
        logger()->set_level(level);
    }
    try {
        const SessionHistview view(impl_->options.bot_id, impl_->options.log_dir);
        std::vector<Unreadable> unreadable;
        const Json latest = view.load_latest_session(&unreadable);
        impl_->report(unreadable);
        if (latest["snapshot"].value("status", "") == "restored") {
            const LeftOut left = impl_->state.hydrate(latest["snapshot"]);
            if (left.any()) {
                logger()->warn("earlier state of {}: {} of the wrong shape left out", impl_->options.bot_id,
                               left.text());
            }
        }
    } catch (const std::exception& e) {
        logger()->warn("earlier state of {} could not be read: {}", impl_->options.bot_id,
                       core::text::error_text(e));
    }
}

DashboardServer::~DashboardServer() { stop(); }

void DashboardServer::start() {
    Impl& s = *impl_;
    std::scoped_lock lock(s.mutex);
    if (s.running) return;
    auto io = std::make_unique<asio::io_context>(1);
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(s.options.host),
                                     static_cast<unsigned short>(s.options.port));
        acceptor->open(endpoint.protocol());
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
    } catch (const boost::system::system_error& e) {
        throw core::OSError("dashboard cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) +
                            ": " + e.code().message());
    }
    s.bound_port = acceptor->local_endpoint().port();
    s.io = std::move(io);
    s.acceptor = std::move(acceptor);
    asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
    s.running = true;
    s.thread = std::thread([io = s.io.get()] { io->run(); });
    logger()->info("dashboard of {} serving at http://{}:{}/", s.options.bot_id, s.url_host(), s.bound_port);
}

void DashboardServer::stop() {
    Impl& s = *impl_;
    std::unique_ptr<asio::io_context> io;
    std::thread thread;
    {
        std::scoped_lock lock(s.mutex);
        if (!s.running) return;
        s.running = false;
        s.io->stop();
        io = std::move(s.io);
        thread = std::move(s.thread);
    }
    if (thread.joinable()) thread.join();
    // The loop has stopped: its sockets close with the objects that own them.
    s.pages.clear();
    s.page_count = 0;
    // A read of past sessions that was under way is never waited for again:
    // the next start reads afresh.
    s.sessions_read.reset();
    s.acceptor.reset();
    io.reset();
}

bool DashboardServer::is_running() const { return impl_->running; }

int DashboardServer::port() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->bound_port;
}

std::string DashboardServer::url() const {
    return "http://" + impl_->url_host() + ":" + std::to_string(port()) + "/";
}

// publish() only merges the payload: rendering and sending happen on the
// server's thread, at most one render waiting at a time, so the engine never
// waits for a page and updates that come faster than pages read are merged
// into the next one.
void DashboardServer::publish(const Json& payload) {
    if (const LeftOut left = impl_->state.apply(payload); left.any()) {
        // A publisher that sends one malformed payload usually sends more:
        // the first is a warning, the rest are logged at debug level.
        if (!impl_->warned_left_out.exchange(true)) {
            logger()->warn("a payload for the dashboard of {} held {} of the wrong shape, left out (any more are "
                           "logged at debug level)",
                           impl_->options.bot_id, left.text());
        } else {
            logger()->debug("a payload for the dashboard of {} held {} of the wrong shape, left out",
                            impl_->options.bot_id, left.text());
        }
    }
    if (impl_->page_count > 0 && !impl_->render_pending.exchange(true)) impl_->schedule_render();
}

Json DashboardServer::state() const { return impl_->state.snapshot(); }

}  // namespace velmora::dashboard
