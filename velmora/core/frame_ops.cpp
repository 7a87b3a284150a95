#include "velmora/core/frame_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"

namespace velmora::core::ops {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Running window sums drift by a rounding error per update; they are rebuilt
// from the window's values every kRebuild rows (or every 4 windows for long
// windows), which bounds the drift at a small, fixed cost.
constexpr std::size_t kRebuild = 1024;

std::size_t rebuild_every(std::size_t window) { return std::max(kRebuild, 4 * window); }

void check_sizes(std::size_t in, std::size_t out) {
    if (in != out) throw ValueError(fmt::format("output of {} rows given for {} rows of input", out, in));
}

struct WindowSum {
    double sum = 0.0;
    std::int64_t count = 0;
};

WindowSum sum_window(std::span<const double> x, std::size_t end, std::size_t window) {
    WindowSum w;
    const std::size_t begin = end + 1 >= window ? end + 1 - window : 0;
    for (std::size_t i = begin; i <= end; ++i) {
        if (!std::isnan(x[i])) {
            w.sum += x[i];
            ++w.count;
        }
    }
    return w;
}

// Shared loop of rolling_sum and rolling_mean.
template <bool Mean>
void rolling_sum_or_mean(std::span<const double> x, std::int64_t window, std::int64_t min_count,
                         std::span<double> out) {
    check_window(window, min_count);
    check_sizes(x.size(), out.size());
    const std::size_t n = static_cast<std::size_t>(window);
    const std::int64_t need = std::max<std::int64_t>(min_count, 1);
    const std::size_t rebuild = rebuild_every(n);
    double sum = 0.0;
    std::int64_t count = 0;
    std::size_t run = 0;  // length of the run of equal values ending here
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double v = x[t];
        run = (t > 0 && v == x[t - 1]) ? run + 1 : 1;
        if (t % rebuild == 0 && t >= n) {
            const WindowSum w = sum_window(x, t, n);
            sum = w.sum;
            count = w.count;
        } else {
            if (!std::isnan(v)) {
                sum += v;
                ++count;
            }
            if (t >= n) {
                const double o = x[t - n];
                if (!std::isnan(o)) {
                    sum -= o;
                    --count;
                }
            }
        }
        if (count < need) {
            out[t] = kNaN;
        } else if constexpr (Mean) {
            out[t] = run >= n ? v : sum / static_cast<double>(count);
        } else {
            out[t] = sum;
        }
    }
}

}  // namespace

void check_window(std::int64_t window, std::int64_t min_count) {
    if (window < 1) throw ValueError("window must be a positive integer");
    if (min_count < 0) throw ValueError("min_periods must be >= 0");
    if (min_count > window) throw ValueError(fmt::format("min_periods {} must be <= window {}", min_count, window));
}

void rolling_sum(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    rolling_sum_or_mean<false>(x, window, min_count, out);
}

void rolling_mean(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    rolling_sum_or_mean<true>(x, window, min_count, out);
}

void rolling_std(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    check_window(window, min_count);
    check_sizes(x.size(), out.size());
    const std::size_t n = static_cast<std::size_t>(window);
    const std::int64_t need = std::max<std::int64_t>(min_count, 2);
    const std::size_t rebuild = rebuild_every(n);
    // Sums of (x - shift) and (x - shift)^2; the shift is a recent value of
    // the series, which keeps the variance formula free of cancellation.
    double shift = 0.0, s1 = 0.0, s2 = 0.0;
    std::int64_t count = 0;
    std::size_t run = 0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double v = x[t];
        run = (t > 0 && v == x[t - 1]) ? run + 1 : 1;
        if ((t % rebuild == 0 && t >= n) || (count == 0 && !std::isnan(v))) {
            const std::size_t begin = t + 1 >= n ? t + 1 - n : 0;
            shift = std::isnan(v) ? shift : v;
            s1 = s2 = 0.0;
            count = 0;
            for (std::size_t i = begin; i <= t; ++i) {
                if (std::isnan(x[i])) continue;
                const double d = x[i] - shift;
                s1 += d;
                s2 += d * d;
                ++count;
            }
        } else {
            if (!std::isnan(v)) {
                const double d = v - shift;
                s1 += d;
                s2 += d * d;
                ++count;
            }
            if (t >= n) {
                const double o = x[t - n];
                if (!std::isnan(o)) {
                    const double d = o - shift;
                    s1 -= d;
                    s2 -= d * d;
                    --count;
                }
            }
        }
        if (count < need) {
            out[t] = kNaN;
        } else if (run >= n) {
            out[t] = 0.0;
        } else {
            const double c = static_cast<double>(count);
            const double var = (s2 - s1 * s1 / c) / (c - 1.0);
            out[t] = var > 0.0 ? std::sqrt(var) : 0.0;
        }
    }
}

void ewm_mean(std::span<const double> x, double alpha, std::span<double> out) {
    if (!(alpha > 0.0 && alpha <= 1.0)) throw ValueError("alpha must satisfy 0 < alpha <= 1");
    check_sizes(x.size(), out.size());
    const double keep = 1.0 - alpha;
    std::size_t t = 0;
    for (; t < x.size() && std::isnan(x[t]); ++t) out[t] = kNaN;
    if (t == x.size()) return;
    double y = x[t];
    out[t++] = y;
    // With no gap the old weight is (1 - alpha) and the divisor
    // (1 - alpha) + alpha, which is exactly 1 for most factors; then the
    // division changes nothing and is skipped.
    const double step_div = keep + alpha;
    const bool divide = step_div != 1.0;
    double w = 1.0;  // weight of y: (1 - alpha)^(rows since the last value)
    for (; t < x.size(); ++t) {
        const double v = x[t];
        w *= keep;
        if (std::isnan(v)) {
            out[t] = y;
            continue;
        }
        if (y != v) {
            if (w == keep) {
                y = keep * y + alpha * v;
                if (divide) y /= step_div;
            } else {
                y = (w * y + alpha * v) / (w + alpha);
            }
        }
        w = 1.0;
        out[t] = y;
    }
}

void diff(std::span<const double> x, std::span<double> out) {
    check_sizes(x.size(), out.size());
    if (x.empty()) return;
    out[0] = kNaN;
    for (std::size_t t = 1; t < x.size(); ++t) out[t] = x[t] - x[t - 1];
}

void shift(std::span<const double> x, std::int64_t periods, std::span<double> out) {
    check_sizes(x.size(), out.size());
    const auto n = static_cast<std::int64_t>(x.size());
    for (std::int64_t t = 0; t < n; ++t) {
        const std::int64_t src = t - periods;
        out[static_cast<std::size_t>(t)] = (src >= 0 && src < n) ? x[static_cast<std::size_t>(src)] : kNaN;
    }
}

void clip_lower(std::span<const double> x, double lo, std::span<double> out) {
    check_sizes(x.size(), out.size());
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = x[t] < lo ? lo : x[t];
}

void clip_upper(std::span<const double> x, double hi, std::span<double> out) {
    check_sizes(x.size(), out.size());
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = x[t] > hi ? hi : x[t];
}

void cumsum(std::span<const double> x, std::span<double> out) {
    check_sizes(x.size(), out.size());
    double total = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        if (std::isnan(x[t])) {
            out[t] = kNaN;
        } else {
            total += x[t];
            out[t] = total;
        }
    }
}

#define VELMORA_RETURNING(name, ...)           \
    Float64Column out(x.size());              \
    name(x, __VA_ARGS__ __VA_OPT__(, ) out);  \
    return out

Float64Column rolling_sum(std::span<const double> x, std::int64_t window, std::int64_t min_count) {
    VELMORA_RETURNING(rolling_sum, window, min_count);
}
Float64Column rolling_mean(std::span<const double> x, std::int64_t window, std::int64_t min_count) {
    VELMORA_RETURNING(rolling_mean, window, min_count);
}
Float64Column rolling_std(std::span<const double> x, std::int64_t window, std::int64_t min_count) {
    VELMORA_RETURNING(rolling_std, window, min_count);
}
Float64Column ewm_mean(std::span<const double> x, double alpha) { VELMORA_RETURNING(ewm_mean, alpha); }
Float64Column diff(std::span<const double> x) { VELMORA_RETURNING(diff); }
Float64Column shift(std::span<const double> x, std::int64_t periods) { VELMORA_RETURNING(shift, periods); }
Float64Column clip_lower(std::span<const double> x, double lo) { VELMORA_RETURNING(clip_lower, lo); }
Float64Column clip_upper(std::span<const double> x, double hi) { VELMORA_RETURNING(clip_upper, hi); }
Float64Column cumsum(std::span<const double> x) { VELMORA_RETURNING(cumsum); }

#undef VELMORA_RETURNING

Float64Column ewm_mean_span(std::span<const double> x, double span) {
    if (!(span >= 1.0)) throw ValueError("span must satisfy: span >= 1");
    return ewm_mean(x, 2.0 / (span + 1.0));
}

Float64Column where(std::span<const double> x, std::span<const std::uint8_t> cond, double other) {
    check_sizes(x.size(), cond.size());
    Float64Column out(x.size());
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = cond[t] ? x[t] : other;
    return out;
}

}  // namespace velmora::core::ops
