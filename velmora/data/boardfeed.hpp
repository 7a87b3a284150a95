#pragma once
// PSX Data Provider Implementation.
//
// A mock exchange provider for paper trading that needs no outside source:
// it keeps a last price per symbol, moves it by a random step on every
// quote, quotes a fixed 0.1 % spread around it and makes up 100 history rows
// around the stored price. Every draw comes from the process generator
// (core::random), so core::random::seed() makes a run reproducible.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velmora/data/provider.hpp"

namespace velmora::data {

/// Pakistan Stock Exchange (PSX) data provider implementation.
///
/// This is a mock implementation for paper trading.
///
/// Symbols are used exactly as given: "ogdc" and "OGDC" walk separately. Not
/// thread-safe: calls on one provider must be serialised by the caller.
class PSXDataProvider : public BaseDataProvider {
public:
    /// Initialize the PSX data provider (last_prices = {"OGDC": 95.5}).
    PSXDataProvider();

    /// Last price per symbol; a symbol without an entry starts from 100.0.
    /// get_quote writes it, get_history only reads it.
    std::map<std::string, double, std::less<>> last_prices;

    /// Get current quote for a symbol.
    ///
    /// Moves the symbol's price by one uniform step in [-0.5, 0.5) rupees
    /// (floored at exactly 1.0 when the sum is not above 1.0), stores it and
    /// returns {"symbol", "last_price", "bid", "ask", "timestamp"}: bid and
    /// ask half of 0.1 % of the new price below and above it, unrounded;
    /// "timestamp" is the current UTC time as ISO text ending in "+00:00".
    core::Json get_quote(const std::string& symbol) override;

    /// Get historical data for a symbol.
    ///
    /// 100 rows {"date", "open", "high", "low", "close", "volume"}, each
    /// drawn around the stored price (which is not changed): price =
    /// stored x (1 + uniform in [-0.02, 0.02)), open = close = price, high =
    /// price x 1.01, low = price x 0.99, volume uniform in [100000,
    /// 1000000]; "date" is today's UTC date as "YYYY-MM-DD". The range is
    /// accepted and not used.
    std::vector<core::Json> get_history(const std::string& symbol,
                                        std::optional<core::DateTime> start_date = std::nullopt,
                                        std::optional<core::DateTime> end_date = std::nullopt) override;

    /// Get historical bars for a symbol. Not provided by this mock: it
    /// returns without doing anything.
    void get_bars(const std::string& symbol, const std::string& timeframe = "1min", std::int64_t limit = 100);

private:
    double stored_price(const std::string& symbol) const;
};

}  // namespace velmora::data
