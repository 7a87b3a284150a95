#include "velmora/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velmora/core/errors.hpp"
#include "velmora/core/frame_ops.hpp"

namespace velmora::indicators {
namespace {

using core::Float64Column;
namespace ops = core::ops;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A column's values as float64 without copying when they already are.
class Values {
public:
    explicit Values(const core::ColumnData& data, std::string_view what) {
        if (const auto* f = std::get_if<Float64Column>(&data)) {
            view_ = *f;
        } else {
            owned_ = core::to_float64(data, what);
            view_ = owned_;
        }
    }
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;

    std::span<const double> span() const { return view_; }
    std::size_t size() const { return view_.size(); }

private:
    Float64Column owned_;
    std::span<const double> view_;
};

core::Series result(const core::Series& like, Float64Column values) { return like.with_values(std::move(values)); }

// The default smoothing factor 2 / (period + 1), computed in real arithmetic.
double default_alpha(std::int64_t period) {
    const double denominator = static_cast<double>(period) + 1.0;
    if (denominator == 0.0) throw core::ZeroDivisionError("float division");
    return 2.0 / denominator;
}

// Rejects a factor outside 0 < alpha <= 1 with the exponential mean
// operation's own error (an empty pass checks it and does nothing else).
void check_alpha(double alpha) { ops::ewm_mean(std::span<const double>{}, alpha, std::span<double>{}); }

double checked_default_alpha(std::int64_t period) {
    const double alpha = default_alpha(period);
    check_alpha(alpha);
    return alpha;
}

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
    // their dependency chains overlap. Each gives the same values as its own
    // run().
    template <class Sink>
    static void run_both(EwmLoop& a, EwmLoop& b, std::span<const double> x, Sink&& put) {
        if (a.divide_ != b.divide_) {
            // Their fast paths differ; two passes keep each identical to run().
            Float64Column first(x.size());
            a.run(x, [&](std::size_t t, double y) { first[t] = y; });
            b.run(x, [&](std::size_t t, double y) { put(t, first[t], y); });
            return;
        }
        const std::size_t rows = x.size();
        for (std::size_t t = 0; t < rows;) {
            put(t, a.step(x[t]), b.step(x[t]));
            ++t;
            if (!a.steady()) continue;  // b is in the same state
            double ya = a.y_, yb = b.y_;
            if (!a.divide_) {
                for (; t + 2 <= rows && !std::isnan(x[t] + x[t + 1]); t += 2) {
                    double a0, a1, b0, b1;
                    a.pair(ya, x[t], x[t + 1], a0, a1);
                    b.pair(yb, x[t], x[t + 1], b0, b1);
                    put(t, a0, b0);
                    put(t + 1, a1, b1);
                    ya = a1;
                    yb = b1;
                }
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
    // (1 - a) + a rounds to 1 for nearly every factor; where it does not, each
    // step divides by it, and the paired path is not taken.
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

// The running sums below are rebuilt from their window every so many rows,
// which bounds their rounding drift on long series at a negligible cost.
std::size_t rebuild_every(std::size_t window) { return std::max<std::size_t>(256, 4 * window); }

// a / c and b / c, correctly rounded, in one two-lane division where there is
// one: the divider is the bottleneck of the rolling means.
inline void divide_pair(double a, double b, double c, double& qa, double& qb) {
#if defined(__SSE2__)
    const __m128d q = _mm_div_pd(_mm_set_pd(b, a), _mm_set1_pd(c));
    qa = _mm_cvtsd_f64(q);
    qb = _mm_cvtsd_f64(_mm_unpackhi_pd(q, q));
#else
    qa = a / c;
    qb = b / c;
#endif
}

// Rolling mean, and optionally sample variance, over windows of n rows that
// must be complete (min count n): both are missing when any of the window's
// rows is missing, and the variance also for n = 1. A window of n equal
// values gives exactly that value as its mean and exactly 0 as its variance.
//
// The mean comes from a running sum. The squared deviations from the mean are
// updated as the window slides, m2 += (v - o) * ((v - mean') + (o - mean))
// for v entering, o leaving and the new and old means: unlike sums of squares,
// this does not cancel catastrophically when the deviation is small next to
// the price. A missing row stops that update; the squares are then recomputed
// from the window once it is complete again.
//
// Rows go in pairs so that one two-lane division serves both means; a pair
// with a missing value (rare) takes the general one-row step. Both paths do
// the same arithmetic, so the means do not depend on the path taken, nor on
// whether the variance is wanted.
template <bool WithVar>
void rolling_loop(std::span<const double> xs, std::size_t n, std::span<double> mean, std::span<double> var) {
    const std::size_t rows = xs.size();
    const double* x = xs.data();
    const double count = static_cast<double>(n);
    const double per_degree = 1.0 / (count - 1.0);  // sample variance divisor; unused for n = 1
    double sum = 0.0;         // of the window's present values
    std::size_t missing = 0;  // missing rows in the window
    std::size_t run = 0;      // length of the run of equal values ending at the current row
    double m2 = 0.0;          // squared deviations from the window's mean
    double last_mean = 0.0;   // the mean that m2 refers to
    bool stale = true;        // m2 must be recomputed before use

    const auto missing_row = [&](std::size_t t) {
        mean[t] = kNaN;
        if constexpr (WithVar) var[t] = kNaN;
    };
    // The outputs of row t, whose window (rows t-n+1..t) has the mean m and
    // ends in a run of `run_t` equal values.
    const auto emit = [&](std::size_t t, double m, std::size_t run_t) {
        if (missing != 0) return missing_row(t);
        const bool flat = run_t >= n;
        mean[t] = flat ? x[t] : m;
        if constexpr (WithVar) {
            if (stale) {
                double q = 0.0;
                for (std::size_t i = t + 1 - n; i <= t; ++i) q += (x[i] - m) * (x[i] - m);
                m2 = q;
                last_mean = m;
                stale = false;
            }
            var[t] = n < 2 ? kNaN : flat ? 0.0 : m2 > 0.0 ? m2 * per_degree : 0.0;
        }
    };
    const auto add = [&](std::size_t i) {
        if (std::isnan(x[i])) ++missing;
        else sum += x[i];
    };
    // The general step of row t >= n: row t enters the window, row t-n leaves.
    const auto step = [&](std::size_t t) {
        const double v = x[t], o = x[t - n];
        const bool v_gap = std::isnan(v), o_gap = std::isnan(o);
        sum += (v_gap ? 0.0 : v) - (o_gap ? 0.0 : o);
        missing += static_cast<std::size_t>(v_gap) - static_cast<std::size_t>(o_gap);
        run = v == x[t - 1] ? run + 1 : 1;
        const double m = sum / count;
        if constexpr (WithVar) {
            if (v_gap || o_gap) {
                stale = true;
            } else if (!stale) {
                m2 += (v - o) * ((v - m) + (o - last_mean));
                last_mean = m;
            }
        }
        emit(t, m, run);
    };

    const std::size_t warm = std::min(rows, n);
    for (std::size_t t = 0; t < warm; ++t) {
        run = (t > 0 && x[t] == x[t - 1]) ? run + 1 : 1;
        add(t);
        if (t + 1 == n) emit(t, sum / count, run);
        else missing_row(t);
    }
    const std::size_t rebuild = rebuild_every(n);
    for (std::size_t t = warm; t < rows;) {
        // Rebuild the sum of rows t-n..t-1.
        sum = 0.0;
        missing = 0;
        stale = true;
        for (std::size_t i = t - n; i < t; ++i) add(i);
        const std::size_t end = std::min(rows, t + rebuild);
        for (; t + 2 <= end; t += 2) {
            const double v0 = x[t], o0 = x[t - n], v1 = x[t + 1], o1 = x[t + 1 - n];
            // NaN in any of the four (or inf - inf) sends the pair to the general step.
            if (std::isnan(v0 + o0 + v1 + o1) || (WithVar && stale)) [[unlikely]] {
                step(t);
                step(t + 1);
                continue;
            }
            // One add per row on the running sum's dependency chain.
            const double s0 = sum + (v0 - o0);
            sum = s0 + (v1 - o1);
            const std::size_t run0 = v0 == x[t - 1] ? run + 1 : 1;
            run = v1 == v0 ? run0 + 1 : 1;
            double m0, m1;
            divide_pair(s0, sum, count, m0, m1);
            if constexpr (WithVar) m2 += (v0 - o0) * ((v0 - m0) + (o0 - last_mean));
            emit(t, m0, run0);
            if constexpr (WithVar) {
                m2 += (v1 - o1) * ((v1 - m1) + (o1 - m0));
                last_mean = m1;
            }
            emit(t + 1, m1, run);
        }
        if (t < end) step(t++);
    }
}

// d when d > 0, else 0 (also for NaN). The signs of price changes are a coin
// toss, so this must be a select: a branch here mispredicts on every other row.
inline double positive_part(double d) {
#if defined(__SSE2__)
    // maxsd returns its second operand when either one is NaN.
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(d), _mm_setzero_pd()));
#else
    return 0.0 < d ? d : 0.0;
#endif
}

// Gains and losses of row i >= 1: its change from row i-1, split by sign. A
// missing change is neither.
inline double gain_at(const double* x, std::size_t i) { return positive_part(x[i] - x[i - 1]); }
inline double loss_at(const double* x, std::size_t i) { return positive_part(x[i - 1] - x[i]); }

// RSI over windows of n changes. The gain and loss sums run along the series;
// the last rows that had a gain and a loss say whether the window holds any,
// so a window without gains (or losses) uses a sum of exactly 0 however much
// rounding the running sum has picked up.
void rsi_loop(std::span<const double> xs, std::int64_t n, std::span<double> out) {
    const auto rows = static_cast<std::int64_t>(xs.size());
    const double* x = xs.data();
    double gain = 0.0, loss = 0.0;
    std::int64_t last_gain = -1, last_loss = -1;
    // 100 - 100 / (1 + rs) with rs = mean gain / mean loss, written as
    // 100 * gain / (gain + loss): one division instead of two, and the same
    // 100 for gains only, 0 for losses only and missing (0/0) for neither.
    const auto rsi = [&](std::int64_t t) {
        const double g = last_gain > t - n ? gain : 0.0;
        const double l = last_loss > t - n ? loss : 0.0;
        return 100.0 * (g / (g + l));
    };
    const auto add = [&](std::int64_t i) {
        gain += gain_at(x, static_cast<std::size_t>(i));
        loss += loss_at(x, static_cast<std::size_t>(i));
    };
    const auto mark = [&](std::int64_t t, double g, double l) {
        last_gain = g > 0.0 ? t : last_gain;
        last_loss = l > 0.0 ? t : last_loss;
    };
    // Rows 0..n: the window is still filling (row 0's change is no change, so
    // dropping it at row n removes nothing).
    const std::int64_t warm = n < rows ? n + 1 : rows;
    for (std::int64_t t = 0; t < warm; ++t) {
        if (t > 0) {
            add(t);
            mark(t, gain_at(x, static_cast<std::size_t>(t)), loss_at(x, static_cast<std::size_t>(t)));
        }
        out[static_cast<std::size_t>(t)] = t + 1 >= n ? rsi(t) : kNaN;
    }
    const auto rebuild = static_cast<std::int64_t>(rebuild_every(static_cast<std::size_t>(n)));
    for (std::int64_t t = warm; t < rows;) {
        gain = loss = 0.0;
        for (std::int64_t i = t - n; i < t; ++i) add(i);
        const std::int64_t end = std::min(rows, t + rebuild);
        for (; t < end; ++t) {
            const auto now = static_cast<std::size_t>(t), old = static_cast<std::size_t>(t - n);
            const double g = gain_at(x, now), l = loss_at(x, now);
            gain += g - gain_at(x, old);
            loss += l - loss_at(x, old);
            mark(t, g, l);
            out[now] = rsi(t);
        }
    }
}

// upper = middle + sqrt(var) * k and lower = middle - sqrt(var) * k, with the
// variance read from `upper`. The square roots go two at a time: they are
// the costliest step of the bands.
void bands_from_variance(std::span<const double> middle, std::span<double> upper, std::span<double> lower, double k) {
    const std::size_t rows = middle.size();
    std::size_t t = 0;
#if defined(__SSE2__)
    const __m128d kk = _mm_set1_pd(k);
    for (; t + 2 <= rows; t += 2) {
        const __m128d band = _mm_mul_pd(_mm_sqrt_pd(_mm_loadu_pd(&upper[t])), kk);
        const __m128d mid = _mm_loadu_pd(&middle[t]);
        _mm_storeu_pd(&upper[t], _mm_add_pd(mid, band));
        _mm_storeu_pd(&lower[t], _mm_sub_pd(mid, band));
    }
#endif
    for (; t < rows; ++t) {
        const double band = std::sqrt(upper[t]) * k;
        upper[t] = middle[t] + band;
        lower[t] = middle[t] - band;
    }
}

void ewm_loop(std::span<const double> x, double alpha, std::span<double> out) {
    EwmLoop(alpha).run(x, [out](std::size_t t, double y) { out[t] = y; });
}

void vwap_loop(std::span<const double> price, std::span<const double> volume, std::span<double> out) {
    double tpv = 0.0, vol = 0.0;
    for (std::size_t t = 0; t < price.size(); ++t) {
        const double pv = price[t] * volume[t];
        const double v = volume[t];
        // Adding 0 leaves a total unchanged bit for bit, so skipping a missing
        // term is a select rather than a branch.
        const bool pv_missing = std::isnan(pv), v_missing = std::isnan(v);
        tpv += pv_missing ? 0.0 : pv;
        vol += v_missing ? 0.0 : v;
        out[t] = (pv_missing || v_missing) ? kNaN : tpv / vol;
    }
}

// Keyword form helpers.
std::int64_t required_int(const core::Kwargs& params, std::string_view name, std::string_view callee) {
    const std::string key(name);
    if (!params.is_object() || params.find(key) == params.end())
        throw core::TypeError(fmt::format("{}() missing 1 required positional argument: '{}'", callee, name));
    return core::as_int(params.at(key), name);
}

}  // namespace

core::Series SMA(const core::Series& data, std::int64_t period) {
    ops::check_window(period, period);
    const Values x(data.data(), data.name());
    Float64Column out(x.size());
    rolling_loop<false>(x.span(), static_cast<std::size_t>(period), out, {});
    return result(data, std::move(out));
}

core::Series EMA(const core::Series& data, std::int64_t period, std::optional<double> alpha) {
    const double factor = alpha ? *alpha : default_alpha(period);
    check_alpha(factor);
    const Values x(data.data(), data.name());
    Float64Column out(x.size());
    ewm_loop(x.span(), factor, out);
    return result(data, std::move(out));
}

core::Series VWAP(const core::Frame& df, const std::string& price_col, const std::string& volume_col) {
    if (!df.has(price_col) || !df.has(volume_col))
        throw core::ValueError(fmt::format("DataFrame must have '{}' and '{}' columns", price_col, volume_col));
    const Values price(df.column(price_col), price_col);
    const Values volume(df.column(volume_col), volume_col);
    Float64Column out(df.rows());
    vwap_loop(price.span(), volume.span(), out);
    return core::Series(core::ColumnData(std::move(out)), std::string(), df.labels());
}

core::Series RSI(const core::Series& data, std::int64_t period) {
    ops::check_window(period, period);
    const Values x(data.data(), data.name());
    Float64Column out(x.size());
    rsi_loop(x.span(), period, out);
    return result(data, std::move(out));
}

MACDResult MACD(const core::Series& data, std::int64_t fast_period, std::int64_t slow_period,
                std::int64_t signal_period) {
    // Checked in the order the three means are taken, before any work.
    const double fast = checked_default_alpha(fast_period);
    const double slow = checked_default_alpha(slow_period);
    const double signal = checked_default_alpha(signal_period);
    const Values x(data.data(), data.name());
    Float64Column macd(x.size()), sig(x.size()), hist(x.size());
    EwmLoop fast_mean(fast), slow_mean(slow);
    EwmLoop::run_both(fast_mean, slow_mean, x.span(),
                      [&](std::size_t t, double f, double s) { macd[t] = f - s; });
    EwmLoop(signal).run(macd, [&](std::size_t t, double s) {
        sig[t] = s;
        hist[t] = macd[t] - s;
    });
    return {result(data, std::move(macd)), result(data, std::move(sig)), result(data, std::move(hist))};
}

BollingerBandsResult BollingerBands(const core::Series& data, std::int64_t period, double std_dev) {
    ops::check_window(period, period);
    const Values x(data.data(), data.name());
    Float64Column middle(x.size()), upper(x.size()), lower(x.size());
    // The deviation goes into `upper` first and becomes the band below.
    rolling_loop<true>(x.span(), static_cast<std::size_t>(period), middle, upper);
    bands_from_variance(middle, upper, lower, std_dev);
    return {result(data, std::move(upper)), result(data, std::move(middle)), result(data, std::move(lower))};
}

namespace kw {

// Parameters are read one statement at a time, so that the first wrong one in
// the declared order is the one reported.

core::Series SMA(const core::Series& data, const core::Kwargs& params) {
    core::reject_unknown(params, {"period"}, "SMA");
    return indicators::SMA(data, required_int(params, "period", "SMA"));
}

core::Series EMA(const core::Series& data, const core::Kwargs& params) {
    core::reject_unknown(params, {"period", "alpha"}, "EMA");
    const std::int64_t period = required_int(params, "period", "EMA");
    return indicators::EMA(data, period, core::kw_opt_double(params, "alpha"));
}

core::Series VWAP(const core::Frame& df, const core::Kwargs& params) {
    core::reject_unknown(params, {"price_col", "volume_col"}, "VWAP");
    const std::string price_col = core::kw_string(params, "price_col", "price");
    const std::string volume_col = core::kw_string(params, "volume_col", "volume");
    return indicators::VWAP(df, price_col, volume_col);
}

core::Series RSI(const core::Series& data, const core::Kwargs& params) {
    core::reject_unknown(params, {"period"}, "RSI");
    return indicators::RSI(data, core::kw_int(params, "period", 14));
}

MACDResult MACD(const core::Series& data, const core::Kwargs& params) {
    core::reject_unknown(params, {"fast_period", "slow_period", "signal_period"}, "MACD");
    const std::int64_t fast_period = core::kw_int(params, "fast_period", 12);
    const std::int64_t slow_period = core::kw_int(params, "slow_period", 26);
    const std::int64_t signal_period = core::kw_int(params, "signal_period", 9);
    return indicators::MACD(data, fast_period, slow_period, signal_period);
}

BollingerBandsResult BollingerBands(const core::Series& data, const core::Kwargs& params) {
    core::reject_unknown(params, {"period", "std_dev"}, "BollingerBands");
    const std::int64_t period = core::kw_int(params, "period", 20);
    const double std_dev = core::kw_double(params, "std_dev", 2.0);
    return indicators::BollingerBands(data, period, std_dev);
}

}  // namespace kw
}  // namespace velmora::indicators
