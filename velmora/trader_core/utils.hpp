#pragma once
// Small trading utilities of the live engine: the exchange-time clock, the
// market-open test and the console line logger.

#include "velmora/core/datetime.hpp"
#include "velmora/utils/logger.hpp"

namespace velmora::trader_core::utils {

/// The process clock's current time in the exchange zone (settings().timezone).
core::DateTime now_tz();

/// True while the regular session is open at `t`.
bool is_market_open(const core::DateTime& t);

}  // namespace velmora::trader_core::utils
