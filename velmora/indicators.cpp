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

// RSI over windows of n changes: the gains and losses of each row, their
// window sums (exact, so a window without gains or losses sums to exactly 0
// and an infinite change leaves the window as cleanly as it came), then
// 100 - 100 / (1 + rs) with rs = mean gain / mean loss. The two means share
// their count, so rs is the ratio of the sums: 100 with gains only (also an
// infinite gain), 0 with losses only, missing with neither or with infinite
// gains and losses together.
//
// The rows go in chunks of a few thousand (each with the n - 1 rows before
// it), so that the gains, losses and their sums stay in cache: the window
// sums are exact, so they do not depend on where a chunk starts.
void rsi_loop(std::span<const double> xs, std::int64_t period, std::span<double> out) {
    const std::size_t rows = xs.size();
    const double* x = xs.data();
    const auto n = static_cast<std::size_t>(period);
    const std::size_t lead = std::min(n - 1, rows);  // rows before a chunk that its windows reach
    const std::size_t chunk = lead >= rows / 8 ? rows : std::max<std::size_t>(4096, 8 * lead);
    Float64Column gain(std::min(rows, chunk + lead)), loss(gain.size()), gain_sum(gain.size()), loss_sum(gain.size());
    for (std::size_t start = 0; start < rows; start += chunk) {
        const std::size_t from = start >= lead ? start - lead : 0;
        const std::size_t end = std::min(rows, start + chunk);
        const std::size_t len = end - from;
        for (std::size_t i = from; i < end; ++i) {
            // Row 0 has no change.
            gain[i - from] = i == 0 ? 0.0 : gain_at(x, i);
            loss[i - from] = i == 0 ? 0.0 : loss_at(x, i);
        }
        const std::span<const double> g(gain.data(), len), l(loss.data(), len);
        ops::rolling_sum(g, period, period, std::span<double>(gain_sum.data(), len));
        ops::rolling_sum(l, period, period, std::span<double>(loss_sum.data(), len));
        for (std::size_t t = start; t < end; ++t)
            out[t] = 100.0 - 100.0 / (1.0 + gain_sum[t - from] / loss_sum[t - from]);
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
    ops::rolling_mean(x.span(), period, period, out);
    return result(data, std::move(out));
}

core::Series EMA(const core::Series& data, std::int64_t period, std::optional<double> alpha) {
    const double factor = alpha ? *alpha : default_alpha(period);
    check_alpha(factor);
    const Values x(data.data(), data.name());
    Float64Column out(x.size());
    ops::ewm_mean(x.span(), factor, out);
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
    ops::ewm_mean_diff(x.span(), fast, slow, macd);
    ops::ewm_mean_residual(macd, signal, sig, hist);
    return {result(data, std::move(macd)), result(data, std::move(sig)), result(data, std::move(hist))};
}

BollingerBandsResult BollingerBands(const core::Series& data, std::int64_t period, double std_dev) {
    ops::check_window(period, period);
    const Values x(data.data(), data.name());
    Float64Column middle(x.size()), upper(x.size()), lower(x.size());
    // The deviation goes into `upper` first and becomes the band below.
    ops::rolling_mean_var(x.span(), period, middle, upper);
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
