#include "velmora/core/frame_ops.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velmora/core/errors.hpp"

namespace velmora::core::ops {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_sizes(std::size_t in, std::size_t out) {
    if (in != out) throw ValueError(fmt::format("output of {} rows given for {} rows of input", out, in));
}

void check_alpha(double alpha) {
    if (!(alpha > 0.0 && alpha <= 1.0)) throw ValueError("alpha must satisfy 0 < alpha <= 1");
}

// Running window sums drift by a rounding error per update; they are rebuilt
// from the window's values every 256 rows, or every 4 windows for long
// windows, which bounds the drift at a small, fixed cost. The period is never
// shorter than the window (saturating for absurdly long windows).
std::size_t rebuild_every(std::size_t window) {
    constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
    return window > kMost / 4 ? kMost : std::max<std::size_t>(256, 4 * window);
}

// ---- Any minimum count -------------------------------------------------------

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

// Shared loop of rolling_sum and rolling_mean for any minimum count.
template <bool Mean>
void rolling_sum_or_mean(std::span<const double> x, std::size_t n, std::int64_t min_count, std::span<double> out) {
    const std::int64_t need = std::max<std::int64_t>(min_count, 1);
    const std::size_t rebuild = rebuild_every(n);
    double sum = 0.0;
    std::int64_t count = 0;
    std::size_t run = 0;              // length of the run of equal values ending here
    std::size_t countdown = rebuild;  // rows until the next rebuild (which comes at t >= n)
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double v = x[t];
        run = (t > 0 && v == x[t - 1]) ? run + 1 : 1;
        if (countdown == 0) {
            countdown = rebuild;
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
        --countdown;
        if (count < need) {
            out[t] = kNaN;
        } else if constexpr (Mean) {
            out[t] = run >= n ? v : sum / static_cast<double>(count);
        } else {
            out[t] = sum;
        }
    }
}

// Sample deviation for any minimum count.
void rolling_std_general(std::span<const double> x, std::size_t n, std::int64_t min_count, std::span<double> out) {
    const std::int64_t need = std::max<std::int64_t>(min_count, 2);
    const std::size_t rebuild = rebuild_every(n);
    // Sums of (x - shift) and (x - shift)^2; the shift is a recent value of
    // the series, which keeps the variance formula free of cancellation.
    double shift = 0.0, s1 = 0.0, s2 = 0.0;
    std::int64_t count = 0;
    std::size_t run = 0;
    std::size_t countdown = rebuild;  // rows until the next rebuild
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double v = x[t];
        run = (t > 0 && v == x[t - 1]) ? run + 1 : 1;
        const bool due = countdown == 0;
        countdown = (due ? rebuild : countdown) - 1;
        if (due || (count == 0 && !std::isnan(v))) {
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

// ---- Complete windows --------------------------------------------------------

// What the complete-window kernel writes.
enum class Stats {
    Mean,     // the mean into `mean`
    MeanVar,  // the mean into `mean` and the sample variance into `second`
    Std,      // the sample deviation into `second`
};

// Rolling mean, sample variance or sample deviation over windows of n rows
// that must be complete (min count n): each is missing when any of the
// window's rows is missing, the variance and deviation also for n = 1. A
// window of n equal values gives exactly that value as its mean and exactly 0
// as its variance.
//
// The mean comes from a running sum. The squared deviations from the mean are
// updated as the window slides, m2 += (v - o) * ((v - mean') + (o - mean))
// for v entering, o leaving and the new and old means: unlike sums of squares,
// this does not cancel catastrophically when the deviation is small next to
// the price. A missing row stops that update; the squares are then recomputed
// from the window once it is complete again. The means inside the squares are
// the sum times 1/n: within an ulp of the quotient, which the squares do not
// notice, and off the divider, which the deviation needs for its square root.
//
// Rows go in pairs, two lanes wide where the target has two-lane registers
// (x86-64 always does): the running sum and the squares each take one add per
// pair on their dependency chains, and one division serves both means, one
// square root both deviations. A pair with a missing value (rare) takes the
// general one-row steps, which add up the sum in the same order, so the means
// depend neither on the path taken nor on which statistics are asked for; nor
// do the variances on whether the mean is written out.
template <Stats What>
void complete_windows(std::span<const double> xs, std::size_t n, std::span<double> mean, std::span<double> second) {
    constexpr bool kMean = What != Stats::Std;
    constexpr bool kVar = What != Stats::Mean;
    constexpr bool kRoot = What == Stats::Std;
    const std::size_t rows = xs.size();
    const double* x = xs.data();
    if (n == 1) {
        // A single row is its own mean and has no sample deviation.
        for (std::size_t t = 0; t < rows; ++t) {
            if constexpr (kMean) mean[t] = x[t];
            if constexpr (kVar) second[t] = kNaN;
        }
        return;
    }
    const double count = static_cast<double>(n);
    const double per_row = 1.0 / count;
    const double per_degree = 1.0 / (count - 1.0);  // the sample variance's divisor
    double sum = 0.0;         // of the window's present values
    std::size_t missing = 0;  // missing rows in the window
    std::size_t run = 0;      // length of the run of equal values ending at the current row
    double m2 = 0.0;          // squared deviations from the window's mean
    double last_mean = 0.0;   // the mean that m2 refers to
    bool stale = true;        // m2 must be recomputed before use

    const auto missing_row = [&](std::size_t t) {
        if constexpr (kMean) mean[t] = kNaN;
        if constexpr (kVar) second[t] = kNaN;
    };
    // The outputs of row t, whose window (rows t-n+1..t) has the sum s and
    // ends in a run of `run_t` equal values.
    const auto emit = [&](std::size_t t, double s, std::size_t run_t) {
        if (missing != 0) return missing_row(t);
        const bool flat = run_t >= n;
        if constexpr (kMean) mean[t] = flat ? x[t] : s / count;
        if constexpr (kVar) {
            if (stale) {
                const double m = s * per_row;
                double q = 0.0;
                for (std::size_t i = t + 1 - n; i <= t; ++i) q += (x[i] - m) * (x[i] - m);
                m2 = q;
                last_mean = m;
                stale = false;
            }
            const double v = flat ? 0.0 : m2 > 0.0 ? m2 * per_degree : 0.0;
            second[t] = kRoot ? std::sqrt(v) : v;
        }
    };
    const auto add = [&](std::size_t i) {
        if (std::isnan(x[i])) ++missing;
        else sum += x[i];
    };
    // How much row i >= n changes the window's sum (row i-n leaves it);
    // missing rows count as 0.
    const auto change = [&](std::size_t i) {
        const double v = x[i], o = x[i - n];
        return (std::isnan(v) ? 0.0 : v) - (std::isnan(o) ? 0.0 : o);
    };
    // The general step of row t >= n, whose window has the sum s.
    const auto step = [&](std::size_t t, double s) {
        const double v = x[t], o = x[t - n];
        const bool v_gap = std::isnan(v), o_gap = std::isnan(o);
        missing += static_cast<std::size_t>(v_gap) - static_cast<std::size_t>(o_gap);
        run = v == x[t - 1] ? run + 1 : 1;
        if constexpr (kVar) {
            if (v_gap || o_gap) {
                stale = true;
            } else if (!stale) {
                const double m = s * per_row;
                m2 += (v - o) * ((v - m) + (o - last_mean));
                last_mean = m;
            }
        }
        emit(t, s, run);
    };

    const std::size_t warm = std::min(rows, n);
    for (std::size_t t = 0; t < warm; ++t) {
        run = (t > 0 && x[t] == x[t - 1]) ? run + 1 : 1;
        add(t);
        if (t + 1 == n) emit(t, sum, run);
        else missing_row(t);
    }
    const std::size_t rebuild = rebuild_every(n);
#if defined(__SSE2__)
    const __m128d count2 = _mm_set1_pd(count), per_row2 = _mm_set1_pd(per_row), per_degree2 = _mm_set1_pd(per_degree);
#endif
    for (std::size_t t = warm; t < rows;) {
        // Rebuild the sum of rows t-n..t-1.
        sum = 0.0;
        missing = 0;
        stale = true;
        for (std::size_t i = t - n; i < t; ++i) add(i);
        const std::size_t end = rows - t > rebuild ? t + rebuild : rows;
        for (; t + 2 <= end; t += 2) {
#if defined(__SSE2__)
            const __m128d v = _mm_loadu_pd(x + t), o = _mm_loadu_pd(x + t - n);
            const __m128d d = _mm_sub_pd(v, o);
            const __m128d d01 = _mm_add_sd(d, _mm_unpackhi_pd(d, d));  // d0 + d1 in the low lane
            // NaN in any of the four (or inf - inf), a window with a missing
            // row or with stale squares: the general steps below.
            if (!std::isnan(_mm_cvtsd_f64(d01)) && (kVar ? !stale : missing == 0)) [[likely]] {
                // The window sums after each row, [sum + d0, sum + (d0 + d1)],
                // added as scalars: the running sum's chain is then one add
                // per pair, with no shuffle on it.
                const double s0 = sum + _mm_cvtsd_f64(d);
                sum += _mm_cvtsd_f64(d01);
                const __m128d s = _mm_unpacklo_pd(_mm_set_sd(s0), _mm_set_sd(sum));
                __m128d m = _mm_setzero_pd(), second_pair = _mm_setzero_pd();
                if constexpr (kMean) m = _mm_div_pd(s, count2);
                if constexpr (kVar) {
                    // Fresh squares, so the window is complete.
                    const __m128d h = _mm_mul_pd(s, per_row2);
                    const __m128d h_before = _mm_unpacklo_pd(_mm_set_sd(last_mean), h);
                    const __m128d p = _mm_mul_pd(d, _mm_add_pd(_mm_sub_pd(v, h), _mm_sub_pd(o, h_before)));
                    const double p0 = _mm_cvtsd_f64(p), p1 = _mm_cvtsd_f64(_mm_unpackhi_pd(p, p));
                    const double q0 = m2 + p0;
                    m2 += p0 + p1;
                    const __m128d q = _mm_unpacklo_pd(_mm_set_sd(q0), _mm_set_sd(m2));
                    last_mean = _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
                    // q where q > 0, else 0: the second operand when either is NaN.
                    second_pair = _mm_mul_pd(_mm_max_pd(q, _mm_setzero_pd()), per_degree2);
                }
                // Runs of equal values: a row equal to the one before is rare
                // in prices, and a window can only be flat after one.
                const int same = _mm_movemask_pd(_mm_cmpeq_pd(v, _mm_loadu_pd(x + t - 1)));
                if (same == 0) [[likely]] {
                    run = 1;
                } else {
                    const std::size_t run0 = (same & 1) != 0 ? run + 1 : 1;
                    run = (same & 2) != 0 ? run0 + 1 : 1;
                    const __m128d flat = _mm_castsi128_pd(
                        _mm_set_epi64x(run >= n ? -1 : 0, run0 >= n ? -1 : 0));
                    if constexpr (kMean) m = _mm_or_pd(_mm_and_pd(flat, v), _mm_andnot_pd(flat, m));
                    if constexpr (kVar) second_pair = _mm_andnot_pd(flat, second_pair);
                }
                if constexpr (kMean) _mm_storeu_pd(&mean[t], m);
                if constexpr (kRoot) second_pair = _mm_sqrt_pd(second_pair);
                if constexpr (kVar) _mm_storeu_pd(&second[t], second_pair);
                continue;
            }
#endif
            const double c0 = change(t), c1 = change(t + 1);
            const double s0 = sum + c0;
            sum += c0 + c1;
            step(t, s0);
            step(t + 1, sum);
        }
        if (t < end) {
            sum += change(t);
            step(t, sum);
            ++t;
        }
    }
}

// ---- Exponential means -------------------------------------------------------

// The non-adjusted exponential mean with factor alpha, handed row by row to
// a sink `put(t, mean)`, so a caller can combine it with other columns on the
// way out instead of in a further pass.
//
// The general step handles the start (missing until the first present value,
// which the mean equals), missing rows (repeat the mean) and the gap weights
// (1 - alpha)^g. Stretches of present values take a faster path: the mean's
// multiply-add chain is the bottleneck, so rows go in pairs, the second mean
// computed straight from the mean before the pair,
//   y1 = (1-a)^2 * y + ((1-a) * a * v0 + a * v1),
// which puts one multiply-add on the chain per two rows. A value equal to the
// mean keeps the mean exactly, as in the one-row step.
class EwmLoop {
public:
    explicit EwmLoop(double alpha)
        : alpha_(alpha),
          keep_(1.0 - alpha),
          keep2_(keep_ * keep_),
          keep_alpha_(keep_ * alpha),
          step_div_(keep_ + alpha),
          divide_(step_div_ != 1.0) {}

    bool divides() const { return divide_; }

    template <class Sink>
    void run(std::span<const double> x, Sink&& put) {
        const std::size_t rows = x.size();
        for (std::size_t t = 0; t < rows;) {
            put(t, step(x[t]));
            ++t;
            if (!steady()) continue;
            double y = y_;
            if (!divide_) {
                for (; t + 2 <= rows && !std::isnan(x[t] + x[t + 1]); t += 2) {
                    double y0, y1;
                    pair(y, x[t], x[t + 1], y0, y1);
                    put(t, y0);
                    put(t + 1, y1);
                    y = y1;
                }
            }
            for (; t < rows && !std::isnan(x[t]); ++t) put(t, y = single(y, x[t]));
            y_ = y;
        }
    }

    // Two means of the same column in one pass, `put(t, a_mean, b_mean)`: they
    // start, pause and resume on the same rows, so their steps line up and
    // their dependency chains overlap. Only for two loops free of the divisor,
    // so that each gives exactly the values of its own run().
    template <class Sink>
    static void run_both(EwmLoop& a, EwmLoop& b, std::span<const double> x, Sink&& put) {
        const std::size_t rows = x.size();
        for (std::size_t t = 0; t < rows;) {
            put(t, a.step(x[t]), b.step(x[t]));
            ++t;
            if (!a.steady()) continue;  // b is in the same state
            double ya = a.y_, yb = b.y_;
            for (; t + 2 <= rows && !std::isnan(x[t] + x[t + 1]); t += 2) {
                double a0, a1, b0, b1;
                a.pair(ya, x[t], x[t + 1], a0, a1);
                b.pair(yb, x[t], x[t + 1], b0, b1);
                put(t, a0, b0);
                put(t + 1, a1, b1);
                ya = a1;
                yb = b1;
            }
            for (; t < rows && !std::isnan(x[t]); ++t) {
                ya = a.single(ya, x[t]);
                yb = b.single(yb, x[t]);
                put(t, ya, yb);
            }
            a.y_ = ya;
            b.y_ = yb;
        }
    }

private:
    double alpha_, keep_, keep2_, keep_alpha_, step_div_;
    // Should (1 - a) + a not round to 1 (it does in the default rounding),
    // each step divides by it and the paired path is not taken.
    bool divide_;
    bool started_ = false;
    double y_ = kNaN;
    double w_ = 1.0;  // weight of the mean: (1 - a)^(rows since the last present value)

    // Started, and the last row was present: the next present value takes
    // the plain step.
    bool steady() const { return started_ && w_ == 1.0; }

    // Any row: the start, missing values, gaps.
    double step(double v) {
        if (!started_) {
            if (std::isnan(v)) return kNaN;
            started_ = true;
            y_ = v;
            w_ = 1.0;
            return y_;
        }
        w_ *= keep_;
        if (std::isnan(v)) return y_;
        if (y_ != v) {
            if (w_ == keep_) {
                y_ = keep_ * y_ + alpha_ * v;
                if (divide_) y_ /= step_div_;
            } else {
                y_ = (w_ * y_ + alpha_ * v) / (w_ + alpha_);
            }
        }
        w_ = 1.0;
        return y_;
    }

    // The plain step from mean y for a present value right after another.
    double single(double y, double v) const {
        if (y == v) return y;
        y = keep_ * y + alpha_ * v;
        return divide_ ? y / step_div_ : y;
    }

    // Two plain steps at once from mean y (only without the divisor).
    void pair(double y, double v0, double v1, double& y0, double& y1) const {
        y0 = keep_ * y + alpha_ * v0;
        y1 = keep2_ * y + (keep_alpha_ * v0 + alpha_ * v1);
        if (v0 == y || v1 == y0) [[unlikely]] {
            y0 = v0 == y ? y : y0;
            y1 = v1 == y0 ? y0 : keep_ * y0 + alpha_ * v1;
        }
    }
};

}  // namespace

void check_window(std::int64_t window, std::int64_t min_count) {
    if (window < 1) throw ValueError("window must be a positive integer");
    if (min_count < 0) throw ValueError("min_periods must be >= 0");
    if (min_count > window) throw ValueError(fmt::format("min_periods {} must be <= window {}", min_count, window));
}

void rolling_sum(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    check_window(window, min_count);
    check_sizes(x.size(), out.size());
    rolling_sum_or_mean<false>(x, static_cast<std::size_t>(window), min_count, out);
}

void rolling_mean(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    check_window(window, min_count);
    check_sizes(x.size(), out.size());
    const auto n = static_cast<std::size_t>(window);
    if (min_count == window) complete_windows<Stats::Mean>(x, n, out, {});
    else rolling_sum_or_mean<true>(x, n, min_count, out);
}

void rolling_std(std::span<const double> x, std::int64_t window, std::int64_t min_count, std::span<double> out) {
    check_window(window, min_count);
    check_sizes(x.size(), out.size());
    const auto n = static_cast<std::size_t>(window);
    if (min_count == window) complete_windows<Stats::Std>(x, n, {}, out);
    else rolling_std_general(x, n, min_count, out);
}

void rolling_mean_var(std::span<const double> x, std::int64_t window, std::span<double> mean, std::span<double> var) {
    check_window(window, window);
    check_sizes(x.size(), mean.size());
    check_sizes(x.size(), var.size());
    complete_windows<Stats::MeanVar>(x, static_cast<std::size_t>(window), mean, var);
}

void ewm_mean(std::span<const double> x, double alpha, std::span<double> out) {
    check_alpha(alpha);
    check_sizes(x.size(), out.size());
    EwmLoop(alpha).run(x, [out](std::size_t t, double y) { out[t] = y; });
}

void ewm_mean2(std::span<const double> x, double alpha_a, double alpha_b, std::span<double> out_a,
               std::span<double> out_b) {
    check_alpha(alpha_a);
    check_alpha(alpha_b);
    check_sizes(x.size(), out_a.size());
    check_sizes(x.size(), out_b.size());
    EwmLoop a(alpha_a), b(alpha_b);
    if (a.divides() || b.divides()) {
        // Their one-pass path would differ from ewm_mean's; two passes do not.
        a.run(x, [out_a](std::size_t t, double y) { out_a[t] = y; });
        b.run(x, [out_b](std::size_t t, double y) { out_b[t] = y; });
        return;
    }
    EwmLoop::run_both(a, b, x, [out_a, out_b](std::size_t t, double ya, double yb) {
        out_a[t] = ya;
        out_b[t] = yb;
    });
}

void ewm_mean_diff(std::span<const double> x, double alpha_a, double alpha_b, std::span<double> out) {
    check_alpha(alpha_a);
    check_alpha(alpha_b);
    check_sizes(x.size(), out.size());
    EwmLoop a(alpha_a), b(alpha_b);
    if (a.divides() || b.divides()) {
        // As in ewm_mean2.
        a.run(x, [out](std::size_t t, double y) { out[t] = y; });
        b.run(x, [out](std::size_t t, double y) { out[t] -= y; });
        return;
    }
    EwmLoop::run_both(a, b, x, [out](std::size_t t, double ya, double yb) { out[t] = ya - yb; });
}

void ewm_mean_residual(std::span<const double> x, double alpha, std::span<double> mean, std::span<double> residual) {
    check_alpha(alpha);
    check_sizes(x.size(), mean.size());
    check_sizes(x.size(), residual.size());
    EwmLoop(alpha).run(x, [x, mean, residual](std::size_t t, double y) {
        mean[t] = y;
        residual[t] = x[t] - y;
    });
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
Float64Column ewm_mean_diff(std::span<const double> x, double alpha_a, double alpha_b) {
    VELMORA_RETURNING(ewm_mean_diff, alpha_a, alpha_b);
}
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
