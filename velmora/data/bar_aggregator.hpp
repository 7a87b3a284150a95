#pragma once
// Bars of the live stream: one closed bar of one symbol.

#include <string>

#include "velmora/core/datetime.hpp"
#include "velmora/core/json.hpp"

namespace velmora::data {

/// One closed bar: the ticks of one symbol between `timestamp` (the bar's
/// start on the exchange's bar grid) and the next bar start.
struct AggregatedBar {
    std::string symbol;
    core::DateTime timestamp;
    double open = 0.0;
    double high = 0.0;
    double low = 0.0;
    double close = 0.0;
    double volume = 0.0;

    /// {"symbol", "timestamp" (ISO text), "open", "high", "low", "close", "volume"}.
    core::Json to_dict() const {
        return core::Json{{"symbol", symbol}, {"timestamp", timestamp.iso()}, {"open", open}, {"high", high},
                          {"low", low},       {"close", close},               {"volume", volume}};
    }
    friend bool operator==(const AggregatedBar&, const AggregatedBar&) = default;
};

}  // namespace velmora::data
