#pragma once
// The quote capability the polling revaluation loop asks of the engine's data
// service: a data service that can quote one symbol now implements it. A
// service without it (the cached REST service, which offers none) leaves the
// loop marking positions from their last seen prices.

#include <optional>
#include <string>

#include "velmora/core/json.hpp"

namespace velmora::trader_core::execution {

class QuoteSource {
public:
    virtual ~QuoteSource() = default;
    /// A quote mapping with at least "price" (and "bid" and "ask" when
    /// known), or no value when there is none. Errors count as a failed fetch.
    virtual std::optional<core::Json> get_price(const std::string& symbol) = 0;
};

}  // namespace velmora::trader_core::execution
