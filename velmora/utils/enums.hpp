#pragma once
// Order enumerations shared by the order store and the execution code. Each
// member has a text value, which is what stores write and filter by; the
// readers turn a stored text back into its member.
//
//   auto s = order_status_from("filled");   // OrderStatus::FILLED
//   value(s);                               // "filled"
//   order_status_from("done");              // ValueError "'done' is not a valid OrderStatus"

#include <string_view>

namespace velmora::utils {

/// Where an order stands in its life.
enum class OrderStatus { PENDING, SUBMITTED, PARTIALLY_FILLED, FILLED, CANCELLED, REJECTED, EXPIRED };

/// Direction of an order.
enum class OrderSide { BUY, SELL };

/// How an order is priced.
enum class OrderType { MARKET, LIMIT, STOP, STOP_LIMIT };

/// How long an order stays working.
enum class TimeInForce { DAY, GTC, IOC, FOK };

/// Text values: "pending", "submitted", "partially_filled", "filled",
/// "cancelled", "rejected", "expired"; "buy", "sell"; "market", "limit",
/// "stop", "stop_limit"; "day", "gtc", "ioc", "fok".
std::string_view value(OrderStatus status);
std::string_view value(OrderSide side);
std::string_view value(OrderType type);
std::string_view value(TimeInForce tif);

/// The member whose text value is `text` (exact, case-sensitive); otherwise
/// ValueError "'<text>' is not a valid <EnumName>".
OrderStatus order_status_from(std::string_view text);
OrderSide order_side_from(std::string_view text);
OrderType order_type_from(std::string_view text);
TimeInForce time_in_force_from(std::string_view text);

}  // namespace velmora::utils
