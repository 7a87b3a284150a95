#pragma once
// The names of the live paper-trading engine that a caller holding an engine
// needs without its definition (velmora/trader_core/execution/marketloop.hpp):
// the engine, its settings and constructor arguments as incomplete types,
// and the data-service choice, which a run's options hold by value. Keeping
// these apart lets the trading interface name the engine without reaching
// the portfolio store, the stream and the engine's other parts.

#include <memory>
#include <variant>

namespace velmora::data {
class Exchdesk;
class WebSocketStreamProvider;
}  // namespace velmora::data

namespace velmora::trader_core::execution {

class TradingEngine;
struct EngineConfig;
struct EngineOptions;

/// The engine's data service: a REST service (polling mode) or a stream
/// provider (WebSocket mode). Empty, or a null pointer, is no service.
using DataService = std::variant<std::monostate, std::shared_ptr<data::Exchdesk>,
                                 std::shared_ptr<data::WebSocketStreamProvider>>;

}  // namespace velmora::trader_core::execution
