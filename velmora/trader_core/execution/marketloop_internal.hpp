#pragma once
// Helpers shared by the engine's source files; not installed.

#include <optional>
#include <string>

#include "velmora/core/json.hpp"

namespace velmora::trader_core::execution {
class TelemetrySink;
}

namespace velmora::trader_core::execution::detail {

inline bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

/// Hands `payload` to the in-process push of `telemetry` (a callback sink, or
/// each callback sink of a composite), and to nothing else; a push that
/// fails is dropped so that the next one is still served.
void push_in_process(const TelemetrySink* telemetry, const core::Json& payload);

}  // namespace velmora::trader_core::execution::detail
