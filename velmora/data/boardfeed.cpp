/*
 * Serves simulated quotes and daily history from a per-symbol price map. get_quote moves the
 * stored price by a random step and writes it back. get_history draws its rows around the stored
 * price without changing it. Both read through stored_price, so a symbol never quoted starts at
 * the default price.
 */
#include "velmora/data/boardfeed.hpp"

#include "velmora/core/random.hpp"

namespace velmora::data {
namespace {

constexpr double kUnknownSymbolPrice = 100.0;
constexpr double kQuoteStep = 0.5;    // rupees either way
constexpr double kPriceFloor = 1.0;
constexpr double kSpread = 0.001;     // of the price, half on each side
constexpr int kHistoryRows = 100;
constexpr double kHistorySwing = 0.02;
constexpr double kHighFactor = 1.01;
constexpr double kLowFactor = 0.99;
constexpr std::int64_t kMinVolume = 100'000;
constexpr std::int64_t kMaxVolume = 1'000'000;

}  // namespace

// Only OGDC has a starting price. Every other symbol starts from kUnknownSymbolPrice until its
// first quote stores a price.
PSXDataProvider::PSXDataProvider() : last_prices{{"OGDC", 95.5}} {}

double PSXDataProvider::stored_price(const std::string& symbol) const {
    const auto it = last_prices.find(symbol);
    // The lookup never inserts, so reading history for an unseen symbol leaves the map unchanged.
    return it == last_prices.end() ? kUnknownSymbolPrice : it->second;
}

core::Json PSXDataProvider::get_quote(const std::string& symbol) {
    const double step = core::random::uniform(-kQuoteStep, kQuoteStep);
    double price = stored_price(symbol) + step;
    // The comparison is negated so that a NaN also lands on the floor. For example, a stored 1.2
    // with a step of -0.4 gives 0.8, which is stored as 1.0.
    if (!(price > kPriceFloor)) price = kPriceFloor;
    last_prices[symbol] = price;

    // For a price of 100.0 the spread is 0.1, giving a bid of 99.95 and an ask of 100.05.
    const double spread = price * kSpread;
    core::Json quote = core::Json::object();
    quote["symbol"] = symbol;
    quote["last_price"] = price;
    quote["bid"] = price - spread / 2;
    quote["ask"] = price + spread / 2;
    quote["timestamp"] = core::now_utc().iso();
    return quote;
}

std::vector<core::Json> PSXDataProvider::get_history(const std::string& symbol,
                                                     std::optional<core::DateTime> /*start_date*/,
                                                     std::optional<core::DateTime> /*end_date*/) {
    const double base = stored_price(symbol);
    std::vector<core::Json> rows;
    rows.reserve(kHistoryRows);
    for (int i = 0; i < kHistoryRows; ++i) {
        // Each row draws its own price, so the rows do not form a walk. A base of 95.5 gives
        // prices in [93.59, 97.41).
        const double price = base * (1 + core::random::uniform(-kHistorySwing, kHistorySwing));
        const std::string today = core::now_utc().strftime("%Y-%m-%d");
        const std::int64_t volume = core::random::randint(kMinVolume, kMaxVolume);
        core::Json row = core::Json::object();
        row["date"] = today;
        row["open"] = price;
        row["high"] = price * kHighFactor;
        row["low"] = price * kLowFactor;
        row["close"] = price;
        row["volume"] = volume;
        rows.push_back(std::move(row));
    }
    return rows;
}

void PSXDataProvider::get_bars(const std::string& /*symbol*/, const std::string& /*timeframe*/,
                               std::int64_t /*limit*/) {}

}  // namespace velmora::data
