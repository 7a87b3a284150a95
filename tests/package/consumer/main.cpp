#include <iostream>

#include "velmora/data/feedkind.hpp"
#include "velmora/utils/currency.hpp"

int main() {
    std::cout << velmora::utils::format_pkr(2.675) << " " << velmora::data::TradingMode::LIVE.value() << "\n";
}
