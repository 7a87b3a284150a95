#pragma once
// PKR currency formatting utilities. Despite their names, these functions
// return numbers: the amount correctly rounded to two decimal places (the
// exact value of the double, ties to the even hundredth). NaN and infinities
// come back unchanged and a zero keeps its sign.

namespace velmora::utils {

/// Format amount in PKR to 2 decimal places.
double format_pkr(double amount);

/// Format stock price in PKR to 2 decimal places.
double format_price(double price);

/// Format account balance in PKR to 2 decimal places.
double format_balance(double balance);

}  // namespace velmora::utils
