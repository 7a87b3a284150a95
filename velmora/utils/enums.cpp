/*
 * Maps each order enumeration to its text value and back, using one table of texts per enumeration
 * indexed by the member's underlying number. value() reads the entry at that index, and the *_from
 * readers scan the table for an exact match and cast the index they find back to the member. Each
 * table's order must therefore match its enum's declaration order.
 */
#include "velmora/utils/enums.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::utils {
namespace {

constexpr std::array<std::string_view, 7> kStatus = {"pending",   "submitted", "partially_filled", "filled",
                                                     "cancelled", "rejected",  "expired"};
constexpr std::array<std::string_view, 2> kSide = {"buy", "sell"};
constexpr std::array<std::string_view, 4> kType = {"market", "limit", "stop", "stop_limit"};
constexpr std::array<std::string_view, 4> kTif = {"day", "gtc", "ioc", "fok"};

// This is a linear search: the index of the first equal text becomes the member. When nothing
// matches, ValueError names the quoted text and the enumeration.
template <class E, std::size_t N>
E from_text(const std::array<std::string_view, N>& values, std::string_view text, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (values[i] == text) return static_cast<E>(i);
    throw core::ValueError(fmt::format("{} is not a valid {}", core::text::quoted(text), name));
}

}  // namespace

// .at() throws std::out_of_range for a number outside the table instead of reading past it.
std::string_view value(OrderStatus status) { return kStatus.at(static_cast<std::size_t>(status)); }
std::string_view value(OrderSide side) { return kSide.at(static_cast<std::size_t>(side)); }
std::string_view value(OrderType type) { return kType.at(static_cast<std::size_t>(type)); }
std::string_view value(TimeInForce tif) { return kTif.at(static_cast<std::size_t>(tif)); }

OrderStatus order_status_from(std::string_view text) { return from_text<OrderStatus>(kStatus, text, "OrderStatus"); }
OrderSide order_side_from(std::string_view text) { return from_text<OrderSide>(kSide, text, "OrderSide"); }
OrderType order_type_from(std::string_view text) { return from_text<OrderType>(kType, text, "OrderType"); }
TimeInForce time_in_force_from(std::string_view text) {
    return from_text<TimeInForce>(kTif, text, "TimeInForce");
}

}  // namespace velmora::utils
