/*
 * Builds a MarketStatus snapshot by asking PSXMarketHours each calendar question at one instant
 * and deriving a single phase label from the answers. get_status feeds it the current time from
 * now_tz(). The stored backend address and token play no part in the computation.
 */
#include "velmora/utils/market_hours_service.hpp"

#include <utility>

#include "velmora/trader_core/utils.hpp"
#include "velmora/utils/market_hours.hpp"
#include "velmora/utils/time_utils.hpp"

namespace velmora::utils {

MarketHoursService::MarketHoursService(std::optional<std::string> backend_url, std::optional<std::string> api_token)
    : backend_url_(std::move(backend_url)), api_token_(std::move(api_token)) {}

MarketStatus MarketHoursService::get_status() const { return status_at(trader_core::utils::now_tz()); }

MarketStatus MarketHoursService::status_at(const core::DateTime& t) {
    MarketStatus s;
    s.now = t;
    s.is_open = PSXMarketHours::is_open(t);
    s.can_trade = PSXMarketHours::can_trade(t);
    s.can_paper_trade = PSXMarketHours::can_paper_trade(t);
    s.next_open = next_market_open(t);
    // The tests run from the narrowest condition outward, because can_trade implies is_open.
    // Example: at 09:40 on a trading day with the default hours, can_trade is false and is_open is
    // true, giving "data_delay".
    if (s.can_trade) {
        s.phase = "open";
    } else if (s.is_open) {
        s.phase = "data_delay";
    } else if (s.can_paper_trade) {
        s.phase = "post_close";
    } else if (PSXMarketHours::is_trading_day(detail::exchange_local(t).date()) && t < today_session_window(t).first) {
        s.phase = "pre_open";
    } else {
        s.phase = "closed";
    }
    return s;
}

}  // namespace velmora::utils
