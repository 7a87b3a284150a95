#include "velmora/trader_core/strategies/base.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/frame.hpp"
#include "velmora/trader_core/strategies/bandfade.hpp"
#include "velmora/trader_core/strategies/momentum.hpp"

using velmora::core::Float64Column;
using velmora::core::Frame;
using velmora::core::Int64Column;
using velmora::core::ValueError;
using namespace velmora::trader_core::strategies;

namespace {

Frame closes(Float64Column close) { return Frame({{"close", std::move(close)}}); }

// The live engine's intraday shape: "ts", "price", "volume", no "close".
Frame intraday(Float64Column price, Float64Column volume) {
    Int64Column ts(price.size());
    for (std::size_t i = 0; i < ts.size(); ++i) ts[i] = static_cast<std::int64_t>(i) * 60;
    return Frame({{"ts", std::move(ts)}, {"price", std::move(price)}, {"volume", std::move(volume)}});
}

}  // namespace

TEST(BaseStrategySignal, LastRowAsTextAndHoldBelowMinHistory) {
    // SMA over 2 rows needs 4 bars.
    const auto sma = std::make_shared<SMAMomentumStrategy>(SMAMomentumStrategy::Options{.ma_period = 2});
    const auto vwap = std::make_shared<VWAPReversionStrategy>(VWAPReversionStrategy::Options{.lookback = 2});
    const struct { const char* what; std::shared_ptr<BaseStrategy> s; Frame bars; const char* signal; } cases[] = {
        {"crosses up", sma, closes({10, 10, 8, 12}), "BUY"},
        {"crosses down", sma, closes({10, 10, 12, 8}), "SELL"},
        {"stays above", sma, closes({10, 10, 12, 13}), "HOLD"},
        // Row 2 would buy, but three bars are too few to trust.
        {"too few bars", sma, closes({10, 8, 12}), "HOLD"},
        {"no bars", sma, closes({}), "HOLD"},
        // Intraday bars: the price serves as the close, for VWAP too.
        {"price as close", sma, intraday({10, 10, 8, 12}, {1, 1, 1, 1}), "BUY"},
        {"vwap below", vwap, intraday({100, 100, 100, 90}, {1, 1, 1, 1}), "BUY"},
        {"vwap above", vwap, intraday({100, 100, 100, 110}, {1, 1, 1, 1}), "SELL"},
        {"vwap too few bars", vwap, intraday({100, 100, 90}, {1, 1, 1}), "HOLD"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.s->generate_signal("OGDC", c.bars), c.signal) << c.what;
}

TEST(BaseStrategySignal, CallerFrameUntouchedAndErrorsPropagate) {
    const Frame bars = intraday({10, 10, 8, 12}, {1, 1, 1, 1});
    const SMAMomentumStrategy sma({.ma_period = 2});
    EXPECT_EQ(sma.generate_signal("HBL", bars), "BUY");
    EXPECT_EQ(bars.columns(), (std::vector<std::string>{"ts", "price", "volume"}));
    // The engine counts an error as HOLD; the base leaves that to it.
    const Frame no_close({{"open", Float64Column{1, 2, 3, 4}}});
    EXPECT_THROW(sma.generate_signal("HBL", no_close), ValueError);
}
