#include "velmora/streamer.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "velmora/config.hpp"
#include "velmora/core/log.hpp"
#include "velmora/core/text.hpp"

namespace velmora {

namespace aio = core::aio;

namespace {

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> log = core::log::get("velmora.streamer");
    return *log;
}

std::string market_address(const StreamerOptions& options) {
    std::string base;
    if (options.ws_url && !options.ws_url->empty()) base = std::string(core::text::strip(*options.ws_url));
    if (base.empty()) base = config::settings().resolve_backend_ws_base(options.paper);
    if (base.find("/ws/") != std::string::npos) return base;
    return core::text::without_trailing_slashes(base) + "/ws/market";
}

}  // namespace

Streamer::Streamer(StreamerOptions options)
    : client_(std::make_unique<data::PSXTickwire>(
          data::TickwireOptions{.ws_url = market_address(options), .token = options.token})) {}

Streamer::~Streamer() = default;

void Streamer::on_tick(data::TickCallback callback) { client_->register_tick_callback(std::move(callback)); }

aio::Awaitable<void> Streamer::run(std::vector<std::string> symbols) {
    const bool started = co_await client_->start(std::move(symbols));
    if (!started) throw ConnectionError("Streamer failed to connect to backend WebSocket");
    logger().info("Streamer connected; waiting for backend pulses\u2026");

    std::exception_ptr failure;
    bool cancelled = false;
    try {
        // A dropped connection ends the receive task only once the client has
        // reconnected (and started a successor) or been stopped, so follow
        // the successors until the client stops or is left without one.
        for (;;) {
            aio::Task task = client_->receive_task();
            if (!task.valid()) break;
            co_await task.join();
            std::exception_ptr error = task.error();
            if (error && !aio::is_cancellation(error)) {
                failure = error;
                break;
            }
            if (!client_->is_running()) break;
            aio::Task next = client_->receive_task();
            if (next.done()) break;
        }
    } catch (const std::exception& e) {
        if (!aio::is_cancellation(e)) throw;
        cancelled = true;
    }
    if (cancelled) {
        // Our own task was cancelled: absorb it, but still stop the client.
        co_await boost::asio::this_coro::reset_cancellation_state();
    }
    co_await client_->stop();
    if (failure) std::rethrow_exception(failure);
}

aio::Awaitable<void> Streamer::stop() { co_await client_->stop(); }

}  // namespace velmora
