/*
 * Turns a finished run into a BacktestResult. The portfolio's snapshots become the equity curve.
 * Its trades become the trades table, joined by position with the run's fill reasons and closing
 * flags. The run's hour rows become the hourly summary. The equity series drives the return, ratio
 * and drawdown figures. periods_per_year picks the annualisation factor, and the shared
 * ZoneOffsets turns hour numbers back into exchange-time stamps.
 */
#include "velmora/trader_core/backtest/report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "velmora/config.hpp"
#include "velmora/core/text.hpp"
#include "velmora/trader_core/portfolio/service.hpp"
#include "velmora/trader_core/utils/risk.hpp"
#include "velmora/utils/currency.hpp"

namespace velmora::trader_core::backtest {

namespace text = core::text;
namespace vutils = ::velmora::utils;
using core::DateTime;
using core::Json;

namespace {

// Percentages keep four decimals.
double round_pct(double value) { return text::round_to(value, 4); }

// An undefined ratio is written as JSON null rather than as a number.
Json opt_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Builds a frame from columns without copying them (a braced list of
// columns would copy every one).
class Columns {
public:
    template <class Column>
    Columns& add(std::string name, Column&& column) {
        columns_.emplace_back(std::move(name), core::ColumnData(std::forward<Column>(column)));
        // Returns itself so that calls chain; columns appear in the frame in the order they were
        // added.
        return *this;
    }
    // Moves the collected columns out, so the builder is left empty of usable columns afterwards.
    core::Frame frame() { return core::Frame(std::move(columns_)); }

private:
    std::vector<std::pair<std::string, core::ColumnData>> columns_;
};

}  // namespace

// Each frame is written as a list of row mappings; metrics and summary go in as built.
Json BacktestResult::to_dict() const {
    Json out = Json::object();
    out["metrics"] = metrics;
    out["equity_curve"] = equity_curve.to_records();
    out["trades"] = trades.to_records();
    out["hourly_summary"] = hourly_summary.to_records();
    out["summary"] = summary;
    return out;
}

// The order of precedence is the explicit setting, then the given interval, then the bar spacing,
// with daily as the last resort.
double periods_per_year(const BacktestConfig& settings, const std::vector<SymbolRecord>& traded) {
    if (settings.periods_per_year) return *settings.periods_per_year;
    std::int64_t minutes = 0;
    if (settings.interval_given) {
        minutes = interval_minutes(settings.interval);
    } else {
        // The median spacing of the bars of the first symbol that has some.
        for (const SymbolRecord& s : traded) {
            if (s.times.size() < 2) continue;
            std::vector<std::int64_t> gaps;
            // At most 10,000 gaps from the start of the history are looked at, which bounds the
            // cost on long histories.
            const std::size_t n = std::min<std::size_t>(s.times.size(), 10'001);
            for (std::size_t i = 1; i < n; ++i) {
                // Equal or backward times are skipped, so repeated stamps cannot drag the median
                // to zero.
                if (s.times[i] > s.times[i - 1]) gaps.push_back(s.times[i] - s.times[i - 1]);
            }
            if (gaps.empty()) continue;
            // nth_element places the middle gap without a full sort; with an even count it takes
            // the upper of the two middle gaps.
            std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
            const std::int64_t gap = gaps[gaps.size() / 2];
            // A gap of six days or more counts as weekly, and one of 20 hours or more counts as
            // daily. Otherwise the gap is rounded to whole minutes, at least 1. For example,
            // 320,000,000 µs plus 30,000,000 gives 350,000,000, which divided by 60,000,000 is 5
            // minutes.
            if (gap >= 6 * kMicrosPerDay) minutes = 10080;
            else if (gap >= 20 * kMicrosPerHour) minutes = 1440;
            else minutes = std::max<std::int64_t>(1, (gap + 30'000'000) / 60'000'000);
            break;
        }
        // If no symbol has two distinct bar times, daily is assumed.
        if (minutes == 0) minutes = 1440;
    }
    // Weekly bars give 52 periods for 10080 minutes, and daily bars give 252 for 1440. For an
    // intraday interval the count is 252 times the bars per session, at least 1. With a 375-minute
    // session and 15-minute bars, 375 / 15 = 25, so the count is 6300.
    if (minutes >= 10080) return 52.0 * 10080.0 / static_cast<double>(minutes);
    if (minutes >= 1440) return 252.0 * 1440.0 / static_cast<double>(minutes);
    const double session = config::settings().market_hours.session_minutes();
    return 252.0 * std::max(1.0, std::round(session / static_cast<double>(minutes)));
}

BacktestResult build_report(const BacktestConfig& c, const portfolio::PortfolioService& book,
                            const RunRecord& run, ZoneOffsets& zone) {
    BacktestResult result;

    // Equity curve.
    std::span<const double> equity_view;
    {
        core::DateTimeColumn ts;
        core::Float64Column eq;
        core::Float64Column cash;
        core::Float64Column value;
        // Copies each snapshot column into frame columns, and derives positions_value per row as
        // equity minus cash.
        book.read_snapshots([&](const portfolio::SnapshotColumns& snaps) {
            const std::size_t n = snaps.utc_micros.size();
            ts.reserve(n);
            value.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Curve stamps are UTC, written with offset 0.
                ts.emplace_back(DateTime::from_utc_micros(snaps.utc_micros[i], 0));
                value.push_back(snaps.equity[i] - snaps.cash[i]);
            }
            eq.assign(snaps.equity.begin(), snaps.equity.end());
            cash.assign(snaps.cash.begin(), snaps.cash.end());
        });
        result.equity_curve = Columns()
                                  .add("timestamp", std::move(ts))
                                  .add("equity", std::move(eq))
                                  .add("cash", std::move(cash))
                                  .add("positions_value", std::move(value))
                                  .frame();
        // This view points into the equity column held by result, and it feeds every later figure.
        equity_view = result.equity_curve.f64("equity");
    }

    // Trades.
    const std::vector<portfolio::Trade> trades = book.trades();
    std::int64_t wins = 0;
    std::int64_t losses = 0;
    double fees = 0.0;
    {
        core::Int64Column id;
        core::DateTimeColumn ts;
        core::StringColumn symbol, side, reason;
        core::Float64Column qty, price, cost, fee, slip, pnl;
        for (std::size_t i = 0; i < trades.size(); ++i) {
            const portfolio::Trade& t = trades[i];
            id.push_back(t.id);
            ts.emplace_back(t.ts);
            symbol.emplace_back(t.symbol);
            side.emplace_back(t.side);
            qty.push_back(t.quantity);
            price.push_back(t.price);
            cost.push_back(t.cost);
            fee.push_back(t.fees);
            slip.push_back(t.slippage_bps);
            pnl.push_back(t.pnl_realized);
            reason.emplace_back(i < run.fill_reasons.size() ? run.fill_reasons[i] : "immediate");
            fees += t.fees;
            // Only fills that reduced a position count. A realized pnl of exactly 0 counts as a
            // loss.
            if (i < run.fill_closing.size() && run.fill_closing[i]) {
                if (t.pnl_realized > 0.0) ++wins;
                else ++losses;
            }
        }
        result.trades = Columns()
                            .add("id", std::move(id))
                            .add("timestamp", std::move(ts))
                            .add("symbol", std::move(symbol))
                            .add("side", std::move(side))
                            .add("quantity", std::move(qty))
                            .add("price", std::move(price))
                            .add("cost", std::move(cost))
                            .add("fees", std::move(fee))
                            .add("slippage_bps", std::move(slip))
                            .add("pnl_realized", std::move(pnl))
                            .add("reason", std::move(reason))
                            .frame();
    }

    // Hours.
    {
        core::DateTimeColumn hour;
        core::Int64Column bars, count;
        core::Float64Column fee, realized, eq, ret;
        // The first hour's return is measured against the starting cash.
        double previous = c.initial_cash;
        for (const HourRow& h : run.hours) {
            // h.hour is a local hour number, so it is first read as UTC and the zone offset found
            // there is subtracted. In a +5 h zone, the local hour minus 5 h gives the UTC instant,
            // which is then stamped with a +5 h offset.
            const std::int64_t utc_guess = h.hour * kMicrosPerHour;
            const std::int64_t off = zone.offset_micros(utc_guess);
            hour.emplace_back(DateTime::from_utc_micros(utc_guess - off, static_cast<int>(off / 1'000'000)));
            bars.push_back(h.bars);
            count.push_back(h.trades);
            fee.push_back(vutils::format_pkr(h.fees));
            realized.push_back(vutils::format_pkr(h.realized));
            eq.push_back(vutils::format_pkr(h.equity));
            // A previous equity of 0 or below yields 0. A move from 100000 to 101500 gives 1.5.
            ret.push_back(previous > 0.0 ? round_pct((h.equity / previous - 1.0) * 100.0) : 0.0);
            previous = h.equity;
        }
        result.hourly_summary = Columns()
                                    .add("hour", std::move(hour))
                                    .add("bars", std::move(bars))
                                    .add("trades", std::move(count))
                                    .add("fees", std::move(fee))
                                    .add("realized_pnl", std::move(realized))
                                    .add("equity", std::move(eq))
                                    .add("return_pct", std::move(ret))
                                    .frame();
    }

    // Figures.
    const portfolio::PortfolioSummary account = book.get_summary();
    // With no snapshots, final equity falls back to the starting cash.
    const double final_equity = equity_view.empty() ? c.initial_cash : equity_view.back();
    const double ppy = periods_per_year(c, run.traded);
    // The risk helpers take a whole number of periods per year, so the factor is rounded.
    const auto ppy_int = static_cast<std::int64_t>(std::llround(ppy));
    const std::vector<double> returns = utils::calculate_returns(equity_view);
    const auto sharpe = utils::calculate_sharpe_ratio(returns, c.risk_free_rate, ppy_int);
    const auto sortino = utils::calculate_sortino_ratio(returns, c.risk_free_rate, ppy_int);
    // The risk helper rounds a deviation to 4 decimals of a fraction;
    // handing it the returns in percent keeps 4 decimals of the percentage.
    std::vector<double> returns_pct(returns.size());
    std::transform(returns.begin(), returns.end(), returns_pct.begin(), [](double r) { return r * 100.0; });
    const auto volatility_pct = utils::calculate_volatility(returns_pct, ppy_int);
    const utils::MaxDrawdown drawdown = utils::calculate_max_drawdown(equity_view);
    const std::int64_t closed = wins + losses;

    Json& m = result.metrics;
    m["initial_cash"] = vutils::format_pkr(c.initial_cash);
    m["final_equity"] = vutils::format_pkr(final_equity);
    m["net_pnl"] = vutils::format_pkr(final_equity - c.initial_cash);
    // For example, starting cash of 100000 and final equity of 112345.678 give 12.3457.
    m["total_return_pct"] = round_pct((final_equity / c.initial_cash - 1.0) * 100.0);
    m["realized_pnl"] = vutils::format_pkr(account.realized_pnl);
    m["unrealized_pnl"] = vutils::format_pkr(account.unrealized_pnl);
    m["total_fees"] = vutils::format_pkr(fees);
    m["sharpe_ratio"] = opt_json(sharpe);
    m["sortino_ratio"] = opt_json(sortino);
    m["volatility_pct"] = opt_json(volatility_pct);
    m["max_drawdown"] = vutils::format_pkr(drawdown.max_drawdown);
    m["max_drawdown_pct"] = drawdown.max_drawdown_pct;
    m["total_trades"] = static_cast<std::int64_t>(trades.size());
    m["closed_trades"] = closed;
    m["winning_trades"] = wins;
    m["losing_trades"] = losses;
    // With no closing fills the win rate is null rather than 0.
    m["win_rate_pct"] =
        closed > 0 ? Json(round_pct(100.0 * static_cast<double>(wins) / static_cast<double>(closed))) : Json(nullptr);
    // This is the share of bar times at which a position was held: 250 of 1000 gives 25.
    m["exposure_pct"] = equity_view.empty() ? 0.0
                                       : round_pct(100.0 * static_cast<double>(run.times_with_position) /
                                                   static_cast<double>(equity_view.size()));
    m["periods_per_year"] = ppy;

    // What ran.
    Json& s = result.summary;
    s["strategy"] = run.strategy;
    s["bot_id"] = run.bot_id;
    s["mode"] = run.mode;
    s["symbols"] = run.symbols;
    s["symbols_without_bars"] = run.missing;
    s["start"] = run.start ? Json(*run.start) : Json(nullptr);
    s["end"] = run.end ? Json(*run.end) : Json(nullptr);
    // Tracks the earliest first bar and the latest last bar across all traded symbols.
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    Json by_symbol = Json::object();
    for (const SymbolRecord& sym : run.traded) {
        first = std::min(first, sym.times.front());
        last = std::max(last, sym.times.back());
        by_symbol[sym.name] = static_cast<std::int64_t>(sym.times.size());
    }
    s["first_bar"] = DateTime::from_utc_micros(first, 0).iso();
    s["last_bar"] = DateTime::from_utc_micros(last, 0).iso();
    s["bars"] = static_cast<std::int64_t>(run.total_bars);
    s["bars_by_symbol"] = std::move(by_symbol);
    s["bar_times"] = static_cast<std::int64_t>(equity_view.size());
    s["trades"] = static_cast<std::int64_t>(trades.size());
    s["initial_cash"] = vutils::format_pkr(c.initial_cash);
    s["final_equity"] = vutils::format_pkr(final_equity);
    s["final_cash"] = vutils::format_pkr(account.cash);
    Json positions = Json::array();
    for (const auto& p : account.positions) {
        // Position symbols are stripped and upper-cased to match the traded records. A position
        // without a record is priced at its average cost.
        const std::string wanted = text::upper(text::strip(p.symbol));
        const auto traded = std::find_if(run.traded.begin(), run.traded.end(),
                                         [&](const SymbolRecord& sym) { return sym.name == wanted; });
        const double last_price = traded != run.traded.end() ? traded->last_close : p.avg_cost;
        positions.push_back(Json{{"symbol", p.symbol},
                                 {"qty", p.qty},
                                 {"avg_cost", p.avg_cost},
                                 {"last_price", last_price},
                                 {"market_value", vutils::format_pkr(p.qty * last_price)}});
    }
    s["open_positions"] = std::move(positions);
    std::int64_t unfilled = 0;
    // Sums the decisions still waiting at the end over every traded symbol.
    for (const SymbolRecord& sym : run.traded) unfilled += sym.unfilled;
    s["unfilled_at_end"] = unfilled;
    Json skips = Json::object();
    // The skip counts come out keyed by reason, in the map's sorted order.
    for (const auto& [reason, count] : run.skipped) skips[reason] = count;
    s["skipped"] = std::move(skips);
    s["bad_rows"] = run.bad_rows.counts();
    s["config"] = c.to_dict();
    return result;
}

}  // namespace velmora::trader_core::backtest
