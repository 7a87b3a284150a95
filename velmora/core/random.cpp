/*
 * Keeps one mt19937_64 behind a mutex, seeded on first use from eight std::random_device draws,
 * and derives raw bits, uniform reals and ranged integers from it. Every draw takes the lock, so
 * all threads share one sequence.
 */
#include "velmora/core/random.hpp"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"

namespace velmora::core::random {
namespace {

struct Generator {
    std::mutex mutex;
    std::mt19937_64 engine;
    Generator() {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        engine.seed(seq);
    }
};

Generator& generator() {
    static Generator g;
    return g;
}

}  // namespace

void seed(std::uint64_t value) {
    auto& g = generator();
    std::scoped_lock lock(g.mutex);
    g.engine.seed(value);
}

std::uint64_t bits() {
    auto& g = generator();
    std::scoped_lock lock(g.mutex);
    return g.engine();
}

double uniform(double a, double b) {
    // 53 random bits give every double in [0, 1) on the 2^-53 grid.
    const double u = static_cast<double>(bits() >> 11) * 0x1.0p-53;
    return a + (b - a) * u;
}

std::int64_t randint(std::int64_t lo, std::int64_t hi) {
    if (lo > hi) throw ValueError(fmt::format("empty range for randint({}, {})", lo, hi));
    // The distribution draws from the shared engine, so it runs under the same lock as bits().
    std::uniform_int_distribution<std::int64_t> dist(lo, hi);
    auto& g = generator();
    std::scoped_lock lock(g.mutex);
    return dist(g.engine);
}

}  // namespace velmora::core::random
