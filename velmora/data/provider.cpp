/*
 * Serializes the two standard record shapes into Json objects. A quote writes bid, ask and volume
 * only when they are set, while a bar always writes every field.
 */
#include "velmora/data/provider.hpp"

namespace velmora::data {

core::Json QuoteRecord::to_dict() const {
    core::Json out = core::Json::object();
    out["symbol"] = symbol;
    out["last_price"] = last_price;
    // An unset side leaves its key absent rather than writing null or 0.
    if (bid) out["bid"] = *bid;
    if (ask) out["ask"] = *ask;
    if (volume) out["volume"] = *volume;
    out["datetime"] = datetime;
    return out;
}

core::Json OHLCVRecord::to_dict() const {
    core::Json out = core::Json::object();
    out["symbol"] = symbol;
    out["datetime"] = datetime;
    out["open"] = open;
    out["high"] = high;
    out["low"] = low;
    out["close"] = close;
    out["volume"] = volume;
    return out;
}

}  // namespace velmora::data
