#pragma once
// The process-wide pseudo-random generator. One generator serves the whole
// process so a seeded run is reproducible end to end; it starts seeded from
// std::random_device.

#include <cstdint>

namespace velmora::core::random {

/// Reseeds the process generator (for reproducible runs and tests).
void seed(std::uint64_t value);

/// A uniform real in [a, b) (or [b, a) when b < a); a + (b - a) * u with u in [0, 1).
double uniform(double a, double b);

/// A uniform integer from the closed range [lo, hi]; ValueError when lo > hi.
std::int64_t randint(std::int64_t lo, std::int64_t hi);

/// 64 raw bits from the generator.
std::uint64_t bits();

}  // namespace velmora::core::random
