/*
 * Gives the process clock's time in the configured exchange zone, and asks the PSX market-hours
 * rules whether trading is open.
 */
#include "velmora/trader_core/utils.hpp"

#include "velmora/config.hpp"
#include "velmora/utils/market_hours.hpp"

namespace velmora::trader_core::utils {

core::DateTime now_tz() { return core::clock().now().to_zone(config::settings().timezone); }

bool is_market_open(const core::DateTime& t) { return velmora::utils::PSXMarketHours::is_open(t); }

}  // namespace velmora::trader_core::utils
