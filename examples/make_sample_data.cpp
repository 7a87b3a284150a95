// Writes the sample price file data/sample/ogdc_15m.csv: 15-minute OGDC bars
// over ten trading days, built from the random-walk quotes of the mock
// exchange provider, and reads it back through the CSV history provider.
//
//   make_sample_data [output.csv]
//
// The process generator is seeded, so every run writes the same file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "velmora/core/datetime.hpp"
#include "velmora/core/random.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/boardfeed.hpp"
#include "velmora/data/filefeed.hpp"

int main(int argc, char** argv) {
    namespace core = velmora::core;
    namespace text = velmora::core::text;
    using namespace std::chrono_literals;

    const std::filesystem::path out = argc > 1 ? argv[1] : "data/sample/ogdc_15m.csv";
    constexpr int kTradingDays = 10;
    constexpr int kBarsPerDay = 24;      // 09:30 to 15:30 exchange time
    constexpr int kQuotesPerBar = 15;    // one a minute

    core::random::seed(20240115);
    velmora::data::PSXDataProvider exchange;

    std::ofstream file(out, std::ios::binary);
    if (!file) {
        std::cerr << "cannot write " << out << "\n";
        return 1;
    }
    file << "timestamp,symbol,open,high,low,close,volume\n";
    core::DateTime day = core::DateTime::from_local(2024, 1, 15, 9, 30, core::kExchangeTimeZone);
    int rows = 0;
    for (int d = 0; d < kTradingDays; day += 24h) {
        if (day.weekday() >= 5) continue;  // no trading on Saturday and Sunday
        ++d;
        for (int b = 0; b < kBarsPerDay; ++b) {
            double open = 0, high = 0, low = 0, close = 0;
            for (int q = 0; q < kQuotesPerBar; ++q) {
                const double price = exchange.get_quote("OGDC")["last_price"];
                if (q == 0) open = high = low = price;
                high = std::max(high, price);
                low = std::min(low, price);
                close = price;
            }
            const auto volume = core::random::randint(5'000, 250'000);
            const core::DateTime bar = day + b * 15min;
            // Prices go to the paisa, the exchange's tick.
            file << bar.iso() << ",OGDC," << text::fixed(open, 2) << ',' << text::fixed(high, 2) << ','
                 << text::fixed(low, 2) << ',' << text::fixed(close, 2) << ',' << volume << '\n';
            ++rows;
        }
    }
    file.close();

    const velmora::data::CSVDataProvider provider(out);
    const auto records = provider.get_historical("OGDC");
    std::cout << "wrote " << rows << " bars to " << out.string() << "; read back " << records.size() << " from "
              << records.front().datetime() << " to " << records.back().datetime() << "\n";
    return records.size() == static_cast<std::size_t>(rows) ? 0 : 1;
}
