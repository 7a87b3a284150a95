/*
 * Loads the strategy from the CONSUMER_PLUGIN module for OGDC, then prints a formatted amount, the
 * LIVE mode's value and the strategy's name.
 */
#include <iostream>

#include "velmora/data/feedkind.hpp"
#include "velmora/planfinder.hpp"
#include "velmora/utils/currency.hpp"

int main() {
    auto strategy = velmora::planfinder::load_strategy(std::string(CONSUMER_PLUGIN), std::vector<std::string>{"OGDC"});
    std::cout << velmora::utils::format_pkr(2.675) << " " << velmora::data::TradingMode::LIVE.value() << " "
              << strategy->name() << "\n";
}
