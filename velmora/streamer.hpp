#pragma once
// Streamer: live ticks for a user's program, as one object.
//
//   velmora::Streamer streamer({.token = core::env::get("VELMORA_TOKEN")});
//   streamer.on_tick([](const data::TickData& t) { fmt::print("{} {}\n", t.symbol, t.price); });
//   core::aio::run(streamer.run());
//
// It wraps one tick client (data::PSXTickwire). The address is the given
// `ws_url` (trimmed) or the settings' WebSocket base for the mode; a base
// that does not already name a "/ws/" endpoint gets "/ws/market".
//
// run() connects, then waits while ticks flow to the callbacks. It follows
// the client through dropped connections (the client reconnects with
// back-off) and returns when stop() is called or its own task is cancelled,
// having stopped the client. When the client does not start (refused, or
// already running) run() throws ConnectionError.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/aio.hpp"
#include "velmora/core/errors.hpp"
#include "velmora/data/tickwire.hpp"

namespace velmora {

/// The streamer could not connect to the backend.
class ConnectionError : public core::Error {
public:
    using core::Error::Error;
};

struct StreamerOptions {
    /// Backend token, handed to the tick client unchanged.
    std::optional<std::string> token;
    /// Base or full address of the backend's WebSocket service; no value,
    /// empty or blank: the settings' base for `paper`.
    std::optional<std::string> ws_url;
    /// Which settings base to use when no `ws_url` is given.
    bool paper = true;
};

class Streamer {
public:
    explicit Streamer(StreamerOptions options = {});
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    /// Adds a tick callback; may be called before or while run() runs.
    void on_tick(data::TickCallback callback);

    /// Connects and waits while ticks flow (see above). `symbols` only fill
    /// the client's subscribed set.
    core::aio::Awaitable<void> run(std::vector<std::string> symbols = {});

    /// Stops the client; a waiting run() then returns. Does nothing when not
    /// running.
    core::aio::Awaitable<void> stop();

    /// The tick client, for its cache and status.
    data::PSXTickwire& client() { return *client_; }

private:
    std::unique_ptr<data::PSXTickwire> client_;
};

}  // namespace velmora
