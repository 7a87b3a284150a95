/*
 * Rounds amounts to two decimals via core::text::round_to; price and balance forms delegate to
 * format_pkr.
 */
#include "velmora/utils/currency.hpp"

#include "velmora/core/text.hpp"

namespace velmora::utils {

double format_pkr(double amount) { return core::text::round_to(amount, 2); }

double format_price(double price) { return format_pkr(price); }

double format_balance(double balance) { return format_pkr(balance); }

}  // namespace velmora::utils
