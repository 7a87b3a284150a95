#pragma once
// The data-provider contract: every data provider answers two questions, the
// current quote of a symbol and its historical bars, in one standard record
// format whatever the source behind it (a market-data library, an exchange
// interface, CSV files).
//
// Quotes and bars cross the contract as mappings (core::Json objects), so a
// concrete provider may add or rename entries; QuoteRecord and OHLCVRecord
// describe the standard shapes and build them. Readers of quotes (the
// simulated execution) use only "ask", "bid" and "last_price".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"

namespace velmora::data {

/// The current quote of one symbol.
struct QuoteRecord {
    std::string symbol;  ///< exchange symbol, such as "OGDC" or "PPL"
    double last_price = 0.0;
    std::optional<double> bid;
    std::optional<double> ask;
    std::optional<std::int64_t> volume;
    std::string datetime;  ///< time of the quote, ISO 8601 text

    /// {"symbol", "last_price", ["bid"], ["ask"], ["volume"], "datetime"}:
    /// the optional entries only when set.
    core::Json to_dict() const;
};

/// One historical bar; a history is a list of them.
struct OHLCVRecord {
    std::string symbol;
    std::string datetime;  ///< the bar's time, ISO 8601 text
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    std::int64_t volume = 0;

    /// {"symbol", "datetime", "open", "high", "low", "close", "volume"}.
    core::Json to_dict() const;
};

/// A source of quotes and bars. Concrete providers override both
/// operations. Failures are reported as utils::SymbolNotFoundError (the
/// symbol is not known) and utils::DataProviderError (fetching failed).
class BaseDataProvider {
public:
    virtual ~BaseDataProvider() = default;

    /// Get current quote for a symbol.
    virtual core::Json get_quote(const std::string& symbol) = 0;

    /// Get historical OHLCV data for a symbol. `start` and `end` are the
    /// optional first and last date of the requested range.
    virtual std::vector<core::Json> get_history(const std::string& symbol,
                                                std::optional<core::DateTime> start = std::nullopt,
                                                std::optional<core::DateTime> end = std::nullopt) = 0;

protected:
    BaseDataProvider() = default;
    BaseDataProvider(const BaseDataProvider&) = default;
    BaseDataProvider& operator=(const BaseDataProvider&) = default;
};

}  // namespace velmora::data
