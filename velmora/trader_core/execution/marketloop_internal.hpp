#pragma once
// Helpers shared by the engine's source files; not installed.

#include <optional>
#include <string>

namespace velmora::trader_core::execution::detail {

inline bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace velmora::trader_core::execution::detail
