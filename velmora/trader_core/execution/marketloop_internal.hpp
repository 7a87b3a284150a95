#pragma once
// Helpers shared by the engine's source files; not installed.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"

namespace velmora::trader_core::execution::detail {

/// For operations whose behaviour later work fills in: a clear error instead
/// of a result that only looks right.
[[noreturn]] inline void not_built(std::string_view operation) {
    throw core::RuntimeError(fmt::format("TradingEngine.{} is not built yet", operation));
}

inline bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace velmora::trader_core::execution::detail
