/*
 * Turns one valuation of a portfolio into figures and a JSON payload. compute_portfolio_metrics
 * reads a PortfolioState and picks the capital to measure against. When history figures are asked
 * for, it adds the curve ratios from add_curve_figures and the trade counts from count_trades. It
 * then builds position rows and a trimmed equity curve. The current valuation joins the curve only
 * when it is later than the last stored snapshot, and both helpers see the same curve.
 * TradeMetrics converts to and from a mapping: output writes every key, while input fills each
 * missing key with zero or false.
 */
#include "velmora/trader_core/portfolio/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "velmora/core/errors.hpp"
#include "velmora/trader_core/utils/risk.hpp"

namespace velmora::trader_core::portfolio {
namespace {

// Used as the number of periods per year when daily returns are annualised.
constexpr std::int64_t kTradingDaysPerYear = 252;
constexpr std::int64_t kMicrosPerHour = 3'600'000'000LL;
constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;

// Rounds toward minus infinity, unlike `/`. For example, -7 / 3 gives q = -2 with a remainder of
// -1 and opposite signs, so the result is -3. Instants before 1970 thus land in the right hour and
// day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Exchange-local calendar day of an instant, as days since 1970-01-01. The
// zone's offset is looked up once per UTC hour: a curve of a million bars
// costs a few thousand zone look-ups, not a million.
class ExchangeDays {
public:
    // Any instant of a UTC hour reuses the offset found for the first instant of that hour that
    // was asked about.
    std::int64_t operator()(std::int64_t utc_micros) {
        const std::int64_t hour = floor_div(utc_micros, kMicrosPerHour);
        if (hour != cached_hour_) {
            // An instant without an offset is treated as UTC (offset 0).
            const core::DateTime local = core::DateTime::from_utc_micros(utc_micros, 0).to_exchange();
            offset_micros_ = std::int64_t{local.offset_seconds().value_or(0)} * 1'000'000;
            cached_hour_ = hour;
        }
        // With a +5 h offset, 22:00 UTC becomes 03:00 local, and the division puts it on the next
        // day's index.
        return floor_div(utc_micros + offset_micros_, kMicrosPerDay);
    }

private:
    // The smallest int64 never equals a real hour from floor_div, so the first call always looks
    // the zone up.
    std::int64_t cached_hour_ = std::numeric_limits<std::int64_t>::min();
    std::int64_t offset_micros_ = 0;
};

// An empty mapping or list with room for `n` entries, so that filling it
// moves nothing already in (a growing mapping even copies its entries, as
// its keys are constant): the rows and points of a result are built anew
// for every revaluation.
core::Json object_with_room(std::size_t n) {
    core::Json out = core::Json::object();
    out.get_ref<core::Json::object_t&>().reserve(n);
    return out;
}

core::Json array_with_room(std::size_t n) {
    core::Json out = core::Json::array();
    out.get_ref<core::Json::array_t&>().reserve(n);
    return out;
}

// A base of zero or less gives 0 rather than dividing by it. For example, a value of 110 on a base
// of 100 gives 10.
double pct_change(double value, double base) { return base > 0.0 ? (value - base) / base * 100.0 : 0.0; }

struct TradeCounts {
    std::size_t wins = 0;
    std::size_t losses = 0;
    double notional = 0.0;

    // A trade with a pnl of exactly zero counts as neither a win nor a loss. The notional takes
    // the absolute value, so negative quantities still add to it.
    void add(double quantity, double price, double pnl) {
        if (pnl > 0.0) ++wins;
        if (pnl < 0.0) ++losses;
        notional += std::fabs(quantity * price);
    }
};

// A missing or null field reads as 0. Any other value goes through core::as_double, which names
// the key.
double read_number(const core::Json& row, const char* key) {
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return 0.0;
    return core::as_double(*it, key);
}

// A null snapshot means the portfolio's own trades are counted. Otherwise it must be a list of
// mappings, and any other kind is a TypeError.
TradeCounts count_trades(const core::Json& trades_snapshot, const std::vector<Trade>& own) {
    TradeCounts counts;
    if (trades_snapshot.is_null()) {
        for (const Trade& t : own) counts.add(t.quantity, t.price, t.pnl_realized);
        return counts;
    }
    if (!trades_snapshot.is_array())
        throw core::TypeError(
            std::string("trades_snapshot must be list, not ") + std::string(core::kind_name(trades_snapshot)));
    for (const core::Json& row : trades_snapshot) {
        if (!row.is_object())
            throw core::TypeError(std::string("trades_snapshot items must be dict, not ") +
                                  std::string(core::kind_name(row)));
        counts.add(read_number(row, "quantity"), read_number(row, "price"), read_number(row, "pnl_realized"));
    }
    return counts;
}

// The figures that read every snapshot: the daily return, the ratios of the
// daily closes, the session Sharpe and the maximum drawdown, over the stored
// curve with the valuation at `timestamp` (`equity`) appended when
// `add_current`.
void add_curve_figures(TradeMetrics& m, const PortfolioState& state, const core::DateTime& timestamp,
                       double equity, double capital, bool add_current) {
    // days[i] is read for every curve index, so snapshot_micros must hold one instant per entry of
    // snapshot_equity.
    const std::size_t stored = state.snapshot_equity.size();
    std::vector<double> curve = state.snapshot_equity;
    std::vector<std::int64_t> days;
    days.reserve(stored + 1);
    ExchangeDays day_of;
    for (const std::int64_t t : state.snapshot_micros) days.push_back(day_of(t));
    // "Today" is taken from `timestamp` even when the current valuation is not appended, since the
    // day base needs it.
    const std::int64_t today = day_of(timestamp.utc_micros());
    if (add_current) {
        curve.push_back(equity);
        days.push_back(today);
    }

    // Day base: the last valuation of an earlier exchange day, else the first
    // of today, else the capital.
    std::optional<double> day_base;
    // Scans only the stored snapshots and keeps overwriting, so the last valuation of any earlier
    // day wins.
    for (std::size_t i = 0; i < stored; ++i)
        if (days[i] < today) day_base = curve[i];
    if (!day_base)
        for (std::size_t i = 0; i < stored; ++i)
            if (days[i] == today) {
                day_base = curve[i];
                break;
            }
    // If yesterday's last valuation is 100 and equity is 103, the daily return is 3%. With no
    // stored snapshots the capital is the base.
    m.daily_return_pct = pct_change(equity, day_base.value_or(capital));

    // Daily returns: from the curve's first value through the last value of
    // each exchange day.
    std::vector<double> closes;
    // The first value is pushed as an extra starting close. Curve [100, 101 | 102, 104] on two
    // days gives closes [100, 101, 104], so the first day's return is counted from its opening
    // value.
    if (!curve.empty()) {
        closes.push_back(curve.front());
        for (std::size_t i = 0; i < curve.size(); ++i)
            if (i + 1 == curve.size() || days[i + 1] != days[i]) closes.push_back(curve[i]);
    }
    const std::vector<double> daily = utils::calculate_returns(closes);
    // A ratio that returns nothing leaves its figure at 0 and its "_available" flag false.
    if (auto v = utils::calculate_sharpe_ratio(daily, 0.0, kTradingDaysPerYear)) {
        m.sharpe_ratio = *v;
        m.sharpe_ratio_available = true;
    }
    if (auto v = utils::calculate_sortino_ratio(daily, 0.0, kTradingDaysPerYear)) {
        m.sortino_ratio = *v;
        m.sortino_ratio_available = true;
    }
    if (auto v = utils::calculate_volatility(daily, kTradingDaysPerYear)) {
        // The volatility comes back as a fraction and is stored in percent.
        m.volatility_pct = *v * 100.0;
        m.volatility_available = true;
    }

    // Session Sharpe: every valuation since this run opened the portfolio,
    // annualised by the number of valuations per exchange day seen.
    const std::size_t first = std::min(state.session_start_snapshot, curve.size());
    // session_start_snapshot is clamped to the curve size. No valuations since the session start
    // means no session Sharpe.
    if (first < curve.size()) {
        // The session's starting equity is put in front of its valuations, so it serves as the
        // base of the first return.
        std::vector<double> session{state.session_start_equity};
        session.insert(session.end(), curve.begin() + static_cast<std::ptrdiff_t>(first), curve.end());
        // Counts the exchange days the session's valuations span, starting at 1 for the day of its
        // first valuation.
        std::size_t day_count = 1;
        for (std::size_t i = first + 1; i < curve.size(); ++i)
            if (days[i] != days[i - 1]) ++day_count;
        const std::vector<double> returns = utils::calculate_returns(session);
        // For example, 10 returns over 2 days give round(252 × 10 / 2) = 1260 periods a year.
        const auto periods = static_cast<std::int64_t>(std::llround(
            static_cast<double>(kTradingDaysPerYear) * static_cast<double>(returns.size()) /
            static_cast<double>(day_count)));
        if (periods > 0)
            if (auto v = utils::calculate_sharpe_ratio(returns, 0.0, periods)) {
                m.session_sharpe_ratio = *v;
                m.session_sharpe_ratio_available = true;
            }
    }

    // The drawdown reads the whole curve, the appended current valuation included.
    m.max_drawdown_pct = utils::calculate_max_drawdown(curve).max_drawdown_pct;
}

}  // namespace

core::Json TradeMetrics::to_dict() const {
    // Room for the 18 keys written below.
    core::Json out = object_with_room(18);
    out["total_return_pct"] = total_return_pct;
    out["daily_return_pct"] = daily_return_pct;
    out["session_return_pct"] = session_return_pct;
    out["cumulative_return_pct"] = cumulative_return_pct;
    out["sharpe_ratio"] = sharpe_ratio;
    out["session_sharpe_ratio"] = session_sharpe_ratio;
    out["sortino_ratio"] = sortino_ratio;
    out["max_drawdown_pct"] = max_drawdown_pct;
    out["volatility_pct"] = volatility_pct;
    out["win_loss_ratio"] = win_loss_ratio;
    out["exposure_pct"] = exposure_pct;
    out["turnover_pct"] = turnover_pct;
    out["cumulative_pnl"] = cumulative_pnl;
    out["sharpe_ratio_available"] = sharpe_ratio_available;
    out["session_sharpe_ratio_available"] = session_sharpe_ratio_available;
    out["sortino_ratio_available"] = sortino_ratio_available;
    out["volatility_available"] = volatility_available;
    out["win_loss_ratio_available"] = win_loss_ratio_available;
    return out;
}

TradeMetrics TradeMetrics::from_dict(const core::Json& data) {
    TradeMetrics m;
    // Each missing key takes the default given here: 0 for the figures and false for the flags.
    m.total_return_pct = core::kw_double(data, "total_return_pct", 0.0);
    m.daily_return_pct = core::kw_double(data, "daily_return_pct", 0.0);
    m.session_return_pct = core::kw_double(data, "session_return_pct", 0.0);
    m.cumulative_return_pct = core::kw_double(data, "cumulative_return_pct", 0.0);
    m.sharpe_ratio = core::kw_double(data, "sharpe_ratio", 0.0);
    m.session_sharpe_ratio = core::kw_double(data, "session_sharpe_ratio", 0.0);
    m.sortino_ratio = core::kw_double(data, "sortino_ratio", 0.0);
    m.max_drawdown_pct = core::kw_double(data, "max_drawdown_pct", 0.0);
    m.volatility_pct = core::kw_double(data, "volatility_pct", 0.0);
    m.win_loss_ratio = core::kw_double(data, "win_loss_ratio", 0.0);
    m.exposure_pct = core::kw_double(data, "exposure_pct", 0.0);
    m.turnover_pct = core::kw_double(data, "turnover_pct", 0.0);
    m.cumulative_pnl = core::kw_double(data, "cumulative_pnl", 0.0);
    m.sharpe_ratio_available = core::kw_bool(data, "sharpe_ratio_available", false);
    m.session_sharpe_ratio_available = core::kw_bool(data, "session_sharpe_ratio_available", false);
    m.sortino_ratio_available = core::kw_bool(data, "sortino_ratio_available", false);
    m.volatility_available = core::kw_bool(data, "volatility_available", false);
    m.win_loss_ratio_available = core::kw_bool(data, "win_loss_ratio_available", false);
    return m;
}

PortfolioMetrics compute_portfolio_metrics(const PortfolioService& portfolio, const core::DateTime& timestamp,
                                           const PriceMap& latest_prices, std::optional<double> initial_capital,
                                           const core::Json& trades_snapshot, const MetricsOptions& options) {
    const bool history = options.history_figures;
    // The second argument is true only when history figures are wanted and no trades snapshot was
    // passed, which is the case where count_trades reads state.trades.
    const PortfolioState state = portfolio.state(latest_prices, history && trades_snapshot.is_null(),
                                                 options.max_curve_points, history);
    const PortfolioSummary& summary = state.summary;
    // The capital passed in is used only when it is finite and positive; otherwise the state's
    // initial cash is used. For example, an argument of 0 or NaN falls back to initial_cash.
    const double capital =
        (initial_capital && std::isfinite(*initial_capital) && *initial_capital > 0.0) ? *initial_capital
                                                                                       : state.initial_cash;
    const double equity = summary.equity;

    // The curve: the stored snapshots, then the valuation at `timestamp` when
    // it is later than the last of them (it is not stored).
    const bool add_current = !state.last_snapshot_micros || timestamp.utc_micros() > *state.last_snapshot_micros;
    const std::size_t curve_size = state.snapshot_count + (add_current ? 1 : 0);

    TradeMetrics m;
    m.cumulative_pnl = summary.realized_pnl + summary.unrealized_pnl;
    m.total_return_pct = pct_change(equity, capital);
    // The cumulative return divides realised plus unrealised profit by the capital, so it can
    // differ from the total return, which compares equity with the capital.
    m.cumulative_return_pct = capital > 0.0 ? m.cumulative_pnl / capital * 100.0 : 0.0;
    m.session_return_pct = pct_change(equity, state.session_start_equity);

    if (history) {
        add_curve_figures(m, state, timestamp, equity, capital, add_current);
        const TradeCounts counts = count_trades(trades_snapshot, state.trades);
        // With no losing trade the ratio stays 0 and unavailable, however many trades won.
        if (counts.losses > 0) {
            m.win_loss_ratio = static_cast<double>(counts.wins) / static_cast<double>(counts.losses);
            m.win_loss_ratio_available = true;
        }
        m.turnover_pct = capital > 0.0 ? counts.notional / capital * 100.0 : 0.0;
    }

    // Positions at the prices they were valued at.
    core::Json positions = array_with_room(summary.positions.size());
    double positions_value = 0.0;
    double gross = 0.0;
    for (std::size_t i = 0; i < summary.positions.size(); ++i) {
        const PositionRow& p = summary.positions[i];
        // state.prices is read by position index, so it must hold one price for each position row,
        // in the same order.
        const double price = state.prices[i];
        const double value = p.qty * price;
        positions_value += value;
        gross += std::fabs(value);
        core::Json row = object_with_room(6);
        row["symbol"] = p.symbol;
        row["qty"] = p.qty;
        row["avg_cost"] = p.avg_cost;
        row["price"] = price;
        row["market_value"] = value;
        // For example, 100 shares at a price of 210 with an average cost of 200 give 1,000.
        row["unrealized_pnl"] = p.qty * (price - p.avg_cost);
        positions.push_back(std::move(row));
    }
    // Exposure uses the absolute value of each position, so short positions add to it. Equity of
    // zero or less gives 0.
    m.exposure_pct = equity > 0.0 ? gross / equity * 100.0 : 0.0;

    // The latest points of the curve, the unstored current one included.
    const std::size_t shown = std::min(options.max_curve_points, curve_size);
    core::Json curve_points = array_with_room(shown);
    auto add_point = [&](const core::DateTime& t, double value) {
        core::Json point = object_with_room(2);
        point["timestamp"] = t.iso();
        point["equity"] = value;
        curve_points.push_back(std::move(point));
    };
    const auto& recent = state.recent_snapshots;
    // When the current valuation is shown, one slot is kept for it. For example, with 5 slots and
    // 10 recent snapshots, the last 4 snapshots are shown, then the current valuation.
    const std::size_t from_recent = std::min(recent.size(), shown - (add_current && shown > 0 ? 1 : 0));
    for (std::size_t i = recent.size() - from_recent; i < recent.size(); ++i)
        add_point(recent[i].timestamp, recent[i].equity);
    // The current point goes last, after older snapshots, so the points run in time order.
    if (add_current && shown > 0) add_point(timestamp, equity);

    PortfolioMetrics out;
    out.metrics = m;
    out.data = object_with_room(10);
    out.data["timestamp"] = timestamp.iso();
    out.data["equity"] = equity;
    out.data["cash"] = summary.cash;
    out.data["positions_value"] = positions_value;
    out.data["positions"] = std::move(positions);
    out.data["equity_curve"] = std::move(curve_points);
    out.data["unrealized_pnl"] = summary.unrealized_pnl;
    out.data["realized_pnl"] = summary.realized_pnl;
    // This is the capital chosen above, not the argument as it was passed.
    out.data["initial_capital"] = capital;
    out.data["metrics"] = m.to_dict();
    return out;
}

}  // namespace velmora::trader_core::portfolio
