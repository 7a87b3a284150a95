#pragma once
// Seeded random-walk bars for tests and benchmarks that need many realistic
// bars: closes step by a normal draw (at least 1 rupee), opens at the previous
// close, a 0.05 wick on each side, volumes drawn uniformly. The same seed
// gives the same bars on every run and machine with this standard library.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "velmora/core/datetime.hpp"
#include "velmora/data/bar.hpp"

namespace velmora::testing {

class RandomWalkBars {
public:
    explicit RandomWalkBars(std::uint64_t seed) : gen_(seed) {}

    /// `n` one-minute bars from `start`, starting at 100 rupees; bar i is
    /// at minute `minute_of(i)` (i by default). Successive calls continue the
    /// same random sequence.
    template <class MinuteOf>
    std::vector<data::Bar> next(std::size_t n, core::DateTime start, MinuteOf minute_of) {
        std::vector<data::Bar> out(n);
        double price = 100.0;
        for (std::size_t i = 0; i < n; ++i) {
            data::Bar& b = out[i];
            b.time = start + std::chrono::minutes(static_cast<std::int64_t>(minute_of(i)));
            b.open = price;
            price = std::max(1.0, price + step_(gen_));
            b.close = price;
            b.high = std::max(b.open, b.close) + 0.05;
            b.low = std::min(b.open, b.close) - 0.05;
            b.volume = volume_(gen_);
        }
        return out;
    }
    std::vector<data::Bar> next(std::size_t n, core::DateTime start) {
        return next(n, start, [](std::size_t i) { return i; });
    }

private:
    std::mt19937_64 gen_;
    std::normal_distribution<double> step_{0.0, 0.2};
    std::uniform_real_distribution<double> volume_{100.0, 10'000.0};
};

}  // namespace velmora::testing
