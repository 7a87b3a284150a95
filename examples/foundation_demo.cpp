// A tour of the foundation: trading modes, money rounding, order ids and the
// store path of a trading client's configuration.
#include <iostream>

#include "velmora/core/datetime.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/feedkind.hpp"
#include "velmora/settingsbook.hpp"
#include "velmora/utils/currency.hpp"
#include "velmora/utils/tagmint.hpp"

int main() {
    using velmora::data::TradingMode;
    namespace text = velmora::core::text;

    std::cout << "Velmora foundation demo\n";
    std::cout << "Exchange time now: " << velmora::core::now_exchange().iso() << "\n\n";

    std::cout << "Trading modes:\n";
    // One line per member of TradingMode, with each of its three capability flags printed as text
    // through bool_text.
    for (const auto& mode : TradingMode::members()) {
        std::cout << "  " << mode.value() << ": websocket=" << text::bool_text(mode.requires_websocket())
                  << " historical=" << text::bool_text(mode.allows_historical())
                  << " rest_fallback=" << text::bool_text(mode.allows_rest_fallback()) << "\n";
    }

    std::cout << "\nMoney rounding (exact value, ties to even):\n";
    // 0.125 and 0.375 are exact binary halves, so they exercise the tie rule, while 2.675, 1.005
    // and 99.995 are stored just below their written decimals, so rounding the exact value can go
    // down where the literal suggests up.
    for (double amount : {2.675, 1.005, 0.125, 0.375, 99.995, 1234567.891}) {
        std::cout << "  format_pkr(" << text::float_repr(amount)
                  << ") = " << text::float_repr(velmora::utils::format_pkr(amount)) << "\n";
    }

    std::cout << "\nOrder ids:\n";
    std::cout << "  " << velmora::utils::generate_order_id() << "\n";
    std::cout << "  " << velmora::utils::generate_order_id_with_timestamp() << "\n";

    // Only bot_id is set by the designated initializer; every other field keeps its default, and
    // get_store_path derives the printed path from this configuration.
    velmora::Settingsbook settings{.bot_id = "demo-bot"};
    std::cout << "\nStore file of bot 'demo-bot': " << settings.get_store_path() << "\n";
    return 0;
}
