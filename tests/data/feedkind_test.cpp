/*
 * Checks the three trading modes: their order in members(), their text form through value() and
 * fmt, which feed abilities each allows, parsing back from text, and that a mode equals only
 * itself, including against an empty optional.
 */
#include "velmora/data/feedkind.hpp"

#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"

using velmora::data::TradingMode;

TEST(FeedTradingMode, TextFormsAndProperties) {
    const struct {
        TradingMode mode;
        const char* text;
        bool websocket, historical, rest_fallback;
    } cases[] = {
        {TradingMode::LIVE, "live", true, false, false},
        {TradingMode::BACKTEST, "backtest", false, true, true},
        {TradingMode::WARM_START, "warm_start", true, true, true},
    };
    // The loop below walks three cases by index, so the member count is asserted first and a
    // fourth mode cannot go unchecked.
    ASSERT_EQ(TradingMode::members().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(TradingMode::members()[i], c.mode);
        EXPECT_EQ(c.mode.value(), c.text);
        EXPECT_EQ(fmt::format("mode {}", c.mode), std::string("mode ") + c.text);
        EXPECT_EQ(c.mode.requires_websocket(), c.websocket) << c.text;
        EXPECT_EQ(c.mode.allows_historical(), c.historical) << c.text;
        EXPECT_EQ(c.mode.allows_rest_fallback(), c.rest_fallback) << c.text;
        EXPECT_EQ(TradingMode::from_value(c.text), c.mode);
    }
}

TEST(FeedTradingMode, EqualsOnlyItself) {
    EXPECT_NE(TradingMode::LIVE, TradingMode::BACKTEST);
    EXPECT_NE(TradingMode::WARM_START, TradingMode::LIVE);
    // An absent mode is never LIVE: the engine relies on this test.
    const std::optional<TradingMode> none;
    EXPECT_FALSE(none == TradingMode::LIVE);
    EXPECT_TRUE(std::optional<TradingMode>(TradingMode::LIVE) == TradingMode::LIVE);
    // Parsing is case sensitive: only the lower-case text names a mode.
    EXPECT_THROW(TradingMode::from_value("LIVE"), velmora::core::ValueError);
    // Checked at compile time, so no text can turn into a mode without from_value.
    static_assert(!std::is_constructible_v<TradingMode, const char*>, "a text is never a mode");
}
