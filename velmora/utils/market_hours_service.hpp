#pragma once
// MarketHoursService: the market status the live engine asks for once per
// step. The status is computed here from the exchange calendar
// (PSXMarketHours, settings().market_hours, the holiday list) at the current
// time of the process clock, so a test drives it with a ManualClock. The
// backend address and token are kept for callers that report them; no request
// is made.

#include <optional>
#include <string>

#include "velmora/core/datetime.hpp"

namespace velmora::utils {

struct MarketStatus {
    bool is_open = false;
    bool can_trade = false;
    bool can_paper_trade = false;
    /// "open", "pre_open" (a trading day before the open), "data_delay" (open,
    /// data not yet tradable), "post_close" (the last bar still processed) or
    /// "closed".
    std::string phase;
    /// The time the status is for, and the next session open after it.
    core::DateTime now;
    core::DateTime next_open;
};

class MarketHoursService {
public:
    explicit MarketHoursService(std::optional<std::string> backend_url = std::nullopt,
                                std::optional<std::string> api_token = std::nullopt);

    /// The status at core::clock().now().
    MarketStatus get_status() const;
    /// The status at `t`.
    static MarketStatus status_at(const core::DateTime& t);

    const std::optional<std::string>& backend_url() const { return backend_url_; }

private:
    std::optional<std::string> backend_url_;
    std::optional<std::string> api_token_;
};

}  // namespace velmora::utils
