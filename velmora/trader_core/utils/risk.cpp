#include "velmora/trader_core/utils/risk.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"

namespace velmora::trader_core::utils {
namespace {

constexpr int kRatioPlaces = 4;
constexpr int kPercentPlaces = 2;

struct Moments {
    double mean = 0.0;
    double stdev = 0.0;  // sample deviation (n - 1)
};

void require_periods(std::int64_t periods_per_year) {
    // Annualising takes the square root of the period count.
    if (periods_per_year < 0)
        throw core::ValueError(
            fmt::format("periods_per_year must be 0 or more, not {}", periods_per_year));
}

// Mean and sample deviation of a series of at least 2 values, in two passes:
// the mean first, then the squared deviations from it. A series of equal values
// is detected on the first pass and gives exactly (value, 0): a summed mean of
// equal values can miss them in the last bit (three times 0.1 sums above 0.3)
// and leave a tiny deviation where the ratios expect exactly 0. Four
// independent lanes let the compiler keep several additions in flight.
Moments sample_moments(std::span<const double> xs) {
    const std::size_t n = xs.size();
    const double first = xs[0];
    std::array<double, 4> sum{};
    bool differs = false;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            sum[k] += xs[i + k];
            differs |= xs[i + k] != first;
        }
    }
    for (; i < n; ++i) {
        sum[0] += xs[i];
        differs |= xs[i] != first;
    }
    if (!differs) return {first, 0.0};
    const double mean = ((sum[0] + sum[1]) + (sum[2] + sum[3])) / static_cast<double>(n);

    std::array<double, 4> squares{};
    i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const double d = xs[i + k] - mean;
            squares[k] += d * d;
        }
    }
    for (; i < n; ++i) {
        const double d = xs[i] - mean;
        squares[0] += d * d;
    }
    const double ss = (squares[0] + squares[1]) + (squares[2] + squares[3]);
    return {mean, std::sqrt(ss / static_cast<double>(n - 1))};
}

// Count and sample deviation (around their own mean) of the returns strictly
// below 0, without copying them out. Same equal-values rule as above.
struct Downside {
    std::size_t count = 0;
    double stdev = 0.0;
};

Downside downside_moments(std::span<const double> xs) {
    Downside out;
    double sum = 0.0;
    double first = 0.0;
    bool differs = false;
    for (const double x : xs) {
        if (!(x < 0)) continue;
        if (out.count == 0) first = x;
        differs |= x != first;
        sum += x;
        ++out.count;
    }
    if (out.count < 2 || !differs) return out;
    const double mean = sum / static_cast<double>(out.count);
    double ss = 0.0;
    for (const double x : xs) {
        if (!(x < 0)) continue;
        const double d = x - mean;
        ss += d * d;
    }
    out.stdev = std::sqrt(ss / static_cast<double>(out.count - 1));
    return out;
}

// (annual return - risk-free rate) / annual deviation, rounded; no value when
// the annualised deviation is not above 0 (periods_per_year 0).
std::optional<double> annualised_ratio(double mean, double stdev, double risk_free_rate,
                                       std::int64_t periods_per_year) {
    const double periods = static_cast<double>(periods_per_year);
    const double annual_return = mean * periods;
    const double annual_std = stdev * std::sqrt(periods);
    if (annual_std <= 0) return std::nullopt;
    return core::text::round_to((annual_return - risk_free_rate) / annual_std, kRatioPlaces);
}

}  // namespace

std::optional<double> calculate_sharpe_ratio(std::span<const double> returns, double risk_free_rate,
                                             std::int64_t periods_per_year) {
    require_periods(periods_per_year);
    if (returns.size() < 2) return std::nullopt;
    const Moments m = sample_moments(returns);
    if (m.stdev == 0) return std::nullopt;
    return annualised_ratio(m.mean, m.stdev, risk_free_rate, periods_per_year);
}

std::optional<double> calculate_sortino_ratio(std::span<const double> returns, double risk_free_rate,
                                              std::int64_t periods_per_year) {
    require_periods(periods_per_year);
    if (returns.size() < 2) return std::nullopt;
    const Downside down = downside_moments(returns);
    if (down.count < 2 || down.stdev == 0) return std::nullopt;
    // The numerator is the mean of all returns, not of the downside ones.
    const Moments all = sample_moments(returns);
    return annualised_ratio(all.mean, down.stdev, risk_free_rate, periods_per_year);
}

std::optional<double> calculate_volatility(std::span<const double> returns, std::int64_t periods_per_year) {
    require_periods(periods_per_year);
    if (returns.size() < 2) return std::nullopt;
    const Moments m = sample_moments(returns);
    return core::text::round_to(m.stdev * std::sqrt(static_cast<double>(periods_per_year)), kRatioPlaces);
}

MaxDrawdown calculate_max_drawdown(std::span<const double> portfolio_values) {
    MaxDrawdown out;
    if (portfolio_values.size() < 2) {
        const double only = portfolio_values.empty() ? 0.0 : portfolio_values[0];
        out.peak_value = out.trough_value = only;
        return out;
    }
    double peak = portfolio_values[0];
    std::size_t peak_index = 0;
    double worst_pct = 0.0;
    out.trough_value = portfolio_values[0];
    for (std::size_t i = 0; i < portfolio_values.size(); ++i) {
        const double v = portfolio_values[i];
        // A value equal to the peak keeps the first occurrence.
        if (v > peak) {
            peak = v;
            peak_index = i;
        }
        const double drawdown = peak - v;
        // A later fall equal to the largest keeps the earliest trough.
        if (drawdown > out.max_drawdown) {
            out.max_drawdown = drawdown;
            worst_pct = peak > 0 ? drawdown / peak * 100 : 0.0;
            out.trough_value = v;
            out.trough_index = i;
        }
    }
    out.max_drawdown_pct = core::text::round_to(worst_pct, kPercentPlaces);
    out.peak_value = peak;
    out.peak_index = peak_index;
    return out;
}

core::Json MaxDrawdown::to_dict() const {
    core::Json out = core::Json::object();
    out["max_drawdown"] = max_drawdown;
    out["max_drawdown_pct"] = max_drawdown_pct;
    out["peak_value"] = peak_value;
    out["trough_value"] = trough_value;
    out["peak_index"] = peak_index;
    out["trough_index"] = trough_index;
    return out;
}

std::vector<double> calculate_returns(std::span<const double> portfolio_values) {
    std::vector<double> out;
    if (portfolio_values.size() < 2) return out;
    out.reserve(portfolio_values.size() - 1);
    for (std::size_t i = 1; i < portfolio_values.size(); ++i) {
        const double prev = portfolio_values[i - 1];
        if (prev > 0) out.push_back((portfolio_values[i] - prev) / prev);
    }
    return out;
}

}  // namespace velmora::trader_core::utils
