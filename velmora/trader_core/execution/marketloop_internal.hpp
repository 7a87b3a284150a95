#pragma once
// Helpers shared by the engine's source files; not installed.

#include <functional>
#include <optional>
#include <string>

#include "velmora/core/json.hpp"
#include "velmora/net/http_client.hpp"

namespace velmora::trader_core::execution {
class TelemetrySink;
}

namespace velmora::trader_core::execution::detail {

inline bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

/// The engine's token as a secret that no quoted backend value shows: a
/// value is masked whole before it is escaped, cut or upper-cased.
inline net::Credentials token_secret(const std::optional<std::string>& token) {
    net::Credentials secrets;
    if (token) secrets.add(*token);
    return secrets;
}

/// The polling engine's state for the in-process push: trading, or waiting
/// for the exchange's paper-trading hours.
inline const char* polling_state(bool can_paper_trade) {
    return can_paper_trade ? "running" : "waiting for market open";
}

/// Calls `visit` with each sink of `telemetry`: every sink of a composite,
/// or `telemetry` itself. Nothing for none.
void for_each_sink(TelemetrySink* telemetry, const std::function<void(TelemetrySink&)>& visit);

/// Hands `payload` to the in-process push of `telemetry` (a callback sink, or
/// each callback sink of a composite), and to nothing else; a push that
/// fails is dropped so that the next one is still served.
void push_in_process(TelemetrySink* telemetry, const core::Json& payload);

}  // namespace velmora::trader_core::execution::detail
