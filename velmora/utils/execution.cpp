/*
 * Simulates a market order fill. The quote supplies a base price, calculate_execution_price
 * worsens it by slippage plus spread, and a flat commission is added for a buy or subtracted for a
 * sell. The execution delay is drawn from core::random only after every check has passed. The
 * optional sleeper is called last.
 */
#include "velmora/utils/execution.hpp"

#include <cmath>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/random.hpp"
#include "velmora/core/text.hpp"
#include "velmora/utils/currency.hpp"

namespace velmora::utils {
namespace {

enum class Side { Buy, Sell, Invalid };

// Lower-cases without trimming, so buy and sell parse in any letter case. Any other text is
// Invalid, and callers reject it.
Side parse_side(std::string_view side) {
    const std::string lower = core::text::lower(side);
    if (lower == "buy") return Side::Buy;
    if (lower == "sell") return Side::Sell;
    return Side::Invalid;
}

std::int64_t draw_delay_ms(std::int64_t min_ms, std::int64_t max_ms) {
    if (min_ms > max_ms)
        throw core::ValueError(
            fmt::format("execution delay range is inverted: min_ms {} is above max_ms {}", min_ms, max_ms));
    return core::random::randint(min_ms, max_ms);
}

// A stored entry counts as a base price unless it is null or a numeric zero
// (false included): a zero bid or ask means "no quote on that side".
bool usable_side_entry(const core::Json& quote, const char* key) {
    const auto it = quote.find(key);
    if (it == quote.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    // Strings and other non-numeric entries count as usable, so the number check in
    // execute_market_order reports them as a TypeError instead of falling back to last_price.
    return true;
}

}  // namespace

double calculate_execution_price(double base_price, std::string_view side, double slippage_pct,
                                 double spread_pct) {
    // Example: base 100.00, buy, default fractions, adjustment 0.002, gives 100.20; a sell gives
    // 99.80.
    const double total_adjustment = slippage_pct + spread_pct;
    switch (parse_side(side)) {
        case Side::Buy: return format_price(base_price * (1 + total_adjustment));
        case Side::Sell: return format_price(base_price * (1 - total_adjustment));
        case Side::Invalid: break;
    }
    throw core::ValueError(fmt::format("Invalid side: {}. Must be 'buy' or 'sell'", side));
}

double simulate_execution_delay(std::int64_t min_ms, std::int64_t max_ms) {
    return static_cast<double>(draw_delay_ms(min_ms, max_ms)) / 1000.0;
}

double calculate_commission(double /*order_value*/, double commission_per_trade) {
    return format_pkr(commission_per_trade);
}

core::Json execute_market_order(const core::Json& quote, std::string_view side, std::int64_t qty,
                                const MarketOrderOptions& options) {
    if (!quote.is_object())
        throw core::TypeError(fmt::format("quote must be a dict, not {}", core::kind_name(quote)));
    // An empty or reversed order is a caller's mistake, never a successful fill.
    if (qty <= 0) throw core::ValueError(fmt::format("qty must be above 0, not {}", qty));

    // An invalid side also takes the bid here. calculate_execution_price rejects it later, still
    // before the delay is drawn.
    const bool buy = parse_side(side) == Side::Buy;
    const char* side_key = buy ? "ask" : "bid";
    // A missing, null or zero side entry falls back to last_price, whose presence is checked next.
    const char* key = usable_side_entry(quote, side_key) ? side_key : "last_price";
    const auto it = quote.find(key);
    if (it == quote.end() || it->is_null())
        throw core::ValueError("Quote must contain 'last_price', 'bid', or 'ask'");
    const core::Json& stored = *it;
    if (!stored.is_number())
        throw core::TypeError(fmt::format("quote '{}' must be a number, not {}", key, core::kind_name(stored)));
    const double base_price = stored.get<double>();
    // A zero, negative or non-finite price would report a worthless fill as a
    // success; refuse it instead.
    if (!(std::isfinite(base_price) && base_price > 0))
        throw core::ValueError(fmt::format("quote '{}' must be a finite price above 0 to fill a market order, not {}",
                                           key, core::text::float_repr(base_price)));

    // Spread is not passed, so it keeps its 0.001 default. Example: ask 50, slippage 0.001, qty 10
    // gives price 50.10 and value 501.00; commission 5 makes a buy's total 506.00.
    const double execution_price = calculate_execution_price(base_price, side, options.slippage_pct);
    const double order_value = execution_price * static_cast<double>(qty);
    const double commission = calculate_commission(order_value, options.commission_per_trade);
    const double total = buy ? order_value + commission : order_value - commission;
    // Drawn after every check, so a rejected order uses no draw from the shared generator.
    const std::int64_t delay_ms = draw_delay_ms(options.execution_delay_ms.first, options.execution_delay_ms.second);

    core::Json result = core::Json::object();
    result["execution_price"] = execution_price;
    result["slippage_applied"] = options.slippage_pct;
    result["commission"] = commission;
    result["total_cost"] = format_pkr(total);
    result["execution_delay"] = static_cast<double>(delay_ms) / 1000.0;
    result["base_price"] = stored;
    result["order_value"] = format_pkr(order_value);
    // Runs after the result is built, so a waiting caller receives it only after the pause.
    if (options.sleeper) options.sleeper(std::chrono::milliseconds(delay_ms));
    return result;
}

}  // namespace velmora::utils
