/*
 * Checks that each enum's text value parses back to the same member through its *_from function,
 * and that unknown or differently cased text raises core::ValueError naming the text and the enum.
 */
#include "velmora/utils/enums.hpp"

#include <gtest/gtest.h>

#include "velmora/core/errors.hpp"

using namespace velmora::utils;

TEST(Enums, TextValuesReadBackToTheirMembers) {
    for (auto s : {OrderStatus::PENDING, OrderStatus::SUBMITTED, OrderStatus::PARTIALLY_FILLED, OrderStatus::FILLED,
                   OrderStatus::CANCELLED, OrderStatus::REJECTED, OrderStatus::EXPIRED})
        EXPECT_EQ(order_status_from(value(s)), s) << value(s);
    for (auto s : {OrderSide::BUY, OrderSide::SELL}) EXPECT_EQ(order_side_from(value(s)), s);
    for (auto t : {OrderType::MARKET, OrderType::LIMIT, OrderType::STOP, OrderType::STOP_LIMIT})
        EXPECT_EQ(order_type_from(value(t)), t);
    for (auto t : {TimeInForce::DAY, TimeInForce::GTC, TimeInForce::IOC, TimeInForce::FOK})
        EXPECT_EQ(time_in_force_from(value(t)), t);
    // Text values are lowercase with underscores between words, so a member's name is not its text
    // value.
    EXPECT_EQ(value(OrderStatus::PARTIALLY_FILLED), "partially_filled");
    EXPECT_EQ(value(OrderType::STOP_LIMIT), "stop_limit");
}

TEST(Enums, UnknownTextIsAValueErrorNamingIt) {
    try {
        order_status_from("FILLED");  // values are case-sensitive
        FAIL();
    } catch (const velmora::core::ValueError& e) {
        EXPECT_STREQ(e.what(), "'FILLED' is not a valid OrderStatus");
    }
    // Empty text and a time-in-force spelling outside the four members are refused in the same
    // way.
    EXPECT_THROW(order_side_from(""), velmora::core::ValueError);
    EXPECT_THROW(time_in_force_from("gtd"), velmora::core::ValueError);
}
