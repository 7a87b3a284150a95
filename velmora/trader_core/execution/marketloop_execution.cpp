// TradingEngine: signal decision and paper execution. Per symbol and cycle the
// engine condenses the day's trades into a batch summary, asks the strategy,
// combines its signal with the price bias into a side, sizes the trade and
// fills it on paper against the cycle's running cash and positions. Outside
// the cycle, strategies place their own market orders (execute_order), and
// signals held over from an earlier run are replayed once the market opens.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/exchdesk.hpp"
#include "velmora/data/quotefill.hpp"
#include "velmora/data/quotepump.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/strategy.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/trader_core/execution/fill_rules.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_execution_handle.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"
#include "velmora/trader_core/execution/pendbox.hpp"
#include "velmora/trader_core/utils.hpp"

namespace velmora::trader_core::execution {

using core::Json;
using trader_core::utils::log_line;
using core::text::error_text;
using core::text::excerpt;

namespace {

// Paper trades are filled by two routes. On the cycle route, _build_signal_snapshot summarises the
// frame, asks the strategy, lets _decide_execution pick a side and lets _position_size_for pick a
// quantity. _summarize_batch also stores each symbol's VWAP in _last_vwap, so the next cycle's
// delta is measured against it. _execute_signal then fills the snapshot against positions and cash
// mappings that the caller owns and it updates, so several fills in one pass see each other.
// execute_order finds its own price, checks the live portfolio and stores the fill price in
// _last_seen_price; later orders and queued-signal replays read that price first.
bool is_price(double p) { return std::isfinite(p) && p > 0.0; }

/// A quantity as a message shows it: whole numbers without a fraction.
std::string plain_number(double v) {
    // Only a finite, integral value under 1e15 is printed through an int64 cast, so 100.0 shows as
    // "100"; that bound sits well inside both the int64 range and the range where doubles hold
    // integers exactly.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
        return fmt::format("{}", static_cast<std::int64_t>(v));
    // Fractions, infinities and NaN, such as 2.5, keep the float representation.
    return core::text::float_repr(v);
}

/// A number of a mapping, `fallback` when the key is absent or null.
double number_at(const Json& m, const char* key, double fallback) {
    // A present, non-null value goes through core::as_double with the key, so the key can be named
    // if the value is not a number.
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return fallback;
    return core::as_double(*it, key);
}

void require_mapping(const Json& value, std::string_view what) {
    // Callers use this to turn a wrongly shaped argument into a TypeError that names both the role
    // and the actual kind.
    if (!value.is_object())
        throw core::TypeError(fmt::format("{} must be a dict, not {}", what, core::kind_name(value)));
}

/// The rejection form of a cycle fill.
Json fill_rejected(Json& summary, std::string_view note) {
    // The note is written into the caller's summary as well as the returned copy; the
    // queued-signal replay reads the refusal reason from its own summary.
    summary["note"] = note;
    return Json{{"summary", summary}, {"trade", nullptr}, {"commission", 0.0}, {"slippage_bps", 0.0}};
}

/// The failure form of an order result.
Json order_failed(std::string error, double execution_price = 0.0, std::int64_t quantity = 0,
                  double commission = 0.0, double slippage_bps = 0.0) {
    // Failures found before a price exists use the zero defaults; failures found later pass the
    // executed price and the signed slippage so the caller sees what was attempted.
    return Json{{"success", false},       {"error", std::move(error)},   {"execution_price", execution_price},
                {"quantity", quantity},  {"commission", commission},    {"slippage_bps", slippage_bps}};
}

/// The signal of the strategy object, whichever base it derives from.
std::string ask_strategy(strategies::StrategyObject* strategy, const std::string& symbol, const core::Frame& df) {
    // The casts are tried in this order and the first match wins; a null strategy fails all three
    // and is reported as "NoneType".
    if (auto* s = dynamic_cast<strategies::BaseStrategy*>(strategy)) return s->generate_signal(symbol, df);
    if (auto* s = dynamic_cast<velmora::StrategyAdapter*>(strategy)) return s->generate_signal(symbol, df);
    if (auto* s = dynamic_cast<velmora::Strategy*>(strategy)) return s->generate_signal(symbol, df);
    throw core::AttributeError(
        fmt::format("'{}' object has no attribute 'generate_signal'", strategy ? strategy->class_name() : "NoneType"));
}

/// Commission of `qty` shares at `price`: per share plus a fraction of the
/// traded value. (The shared fill rules take the notional rate in percent;
/// the engine's setting is a fraction, hence this one-liner of its own.)
double commission_for(double qty, double price, double per_share, double pct_notional) {
    // For example, 100 shares at 50 with 0.01 per share and a 0.001 fraction cost 100*0.01 +
    // 5000*0.001 = 1 + 5 = 6.
    return qty * per_share + std::fabs(price * qty) * pct_notional;
}

/// Appends a member to a mapping under construction. Out of line: inlined
/// into a run of appends, the vector's growth path draws a false bounds
/// warning from GCC.
[[gnu::noinline]] void add_member(Json::object_t& m, const char* key, Json value) {
    // Members are appended in call order.
    m.emplace_back(key, std::move(value));
}

/// The column `name` of `df` as floats: the stored column itself when it
/// holds floats, else a converted copy in `scratch`.
const core::Float64Column& floats_of(const core::Frame& df, std::string_view name, core::Float64Column& scratch) {
    // The returned reference points either into df or into scratch, so the caller's scratch must
    // live as long as the reference is used.
    const core::ColumnData& column = df.column(name);
    if (const auto* floats = std::get_if<core::Float64Column>(&column)) return *floats;
    scratch = core::to_float64(column, name);
    return scratch;
}

/// `qty` rounded down to whole trading units, never below one unit.
std::int64_t whole_units(std::int64_t qty, std::int64_t unit) { return std::max(qty / unit * unit, unit); }

}  // namespace

// ---- Batch summary ------------------------------------------------------------------

Json TradingEngine::_summarize_empty_batch(const std::string& symbol, const core::DateTime& cycle_start,
                                           const core::DateTime& cycle_end) {
    // Built member by member (a list of pairs copies every value once more),
    // with room for the members a filled summary adds: one per symbol and
    // cycle.
    Json::object_t m;
    m.reserve(20);
    add_member(m, "symbol", symbol);
    add_member(m, "window_start", cycle_start.iso());
    add_member(m, "window_end", cycle_end.iso());
    // Both "no_data" and the note stay only when the frame is empty; _summarize_batch overwrites
    // status and note for every non-empty batch.
    add_member(m, "status", "no_data");
    add_member(m, "bias", "NEUTRAL");
    add_member(m, "delta_pct", 0.0);
    add_member(m, "total_volume", 0.0);
    add_member(m, "trades", 0);
    add_member(m, "vwap", nullptr);
    add_member(m, "strategy_signal", "HOLD");
    add_member(m, "execution_side", "HOLD");
    add_member(m, "executed_qty", 0);
    add_member(m, "execution_price", nullptr);
    add_member(m, "note", "no trades in window");
    add_member(m, "last_price", nullptr);
    return Json(std::move(m));
}

Json TradingEngine::_summarize_batch(const std::string& symbol, const core::Frame& df,
                                     const core::DateTime& cycle_start, const core::DateTime& cycle_end) {
    // Starting from the empty layout means every key a caller reads exists, even on the early
    // return below.
    Json summary = _summarize_empty_batch(symbol, cycle_start, cycle_end);
    summary["status"] = "ok";
    summary["note"] = "";
    // With no rows, bias stays NEUTRAL with zero volume and _last_vwap is not touched, so the next
    // batch is still compared with the last real VWAP.
    if (df.rows() == 0) {
        summary["status"] = "no_trades";
        return summary;
    }
    core::Float64Column price_copy, volume_copy;
    const core::Float64Column& price = floats_of(df, "price", price_copy);
    const core::Float64Column& volume = floats_of(df, "volume", volume_copy);

    // Missing values drop out of both sums: a row without a volume or price
    // neither weighs on the VWAP nor counts as traded volume.
    double total_volume = 0.0;
    double weighted = 0.0;
    // Volume is summed whenever it is present; the product is NaN when either the price or the
    // volume is NaN, and only then is it left out of the weighted sum.
    for (std::size_t i = 0; i < price.size(); ++i) {
        if (!std::isnan(volume[i])) total_volume += volume[i];
        const double pv = price[i] * volume[i];
        if (!std::isnan(pv)) weighted += pv;
    }
    // First and last are taken by row position, so the frame's row order decides the in-batch move
    // and the fallback VWAP.
    const double first_price = price.front();
    const double last_price = price.back();
    // For prices 10 and 12 with volumes 100 and 300, weighted is 1000 + 3600 = 4600 and the VWAP
    // is 4600 / 400 = 11.5; with no volume the last price stands in.
    const double vwap = total_volume > 0.0 ? weighted / total_volume : last_price;

    double delta_pct = 0.0;
    auto prev = _last_vwap.find(symbol);
    // The delta compares this VWAP with the previous batch's VWAP; on a symbol's first batch, or
    // after a stored VWAP of 0, it falls back to the move from first to last price. For example, a
    // stored 11.0 against 11.5 gives about 4.55%.
    if (prev != _last_vwap.end() && prev->second != 0.0) {
        delta_pct = (vwap - prev->second) / prev->second * 100.0;
    } else if (first_price != 0.0) {
        delta_pct = (last_price - first_price) / first_price * 100.0;
    }
    const double t = config->bias_threshold_pct;
    // Both comparisons are strict, so a delta exactly at the threshold is NEUTRAL, and so is a NaN
    // delta, since every comparison with NaN is false.
    const char* bias = delta_pct > t ? "BUY" : delta_pct < -t ? "SELL" : "NEUTRAL";
    // This is stored only after the delta is taken, so the batch is never compared with itself.
    _last_vwap[symbol] = vwap;

    summary["bias"] = bias;
    summary["delta_pct"] = delta_pct;
    summary["total_volume"] = total_volume;
    summary["trades"] = static_cast<std::int64_t>(df.rows());
    summary["vwap"] = vwap;
    summary["first_price"] = first_price;
    summary["last_price"] = last_price;
    return summary;
}

// ---- Signal snapshot, decision and sizing --------------------------------------------

std::pair<std::optional<SignalSnapshot>, Json> TradingEngine::_build_signal_snapshot(const std::string& symbol,
                                                                                     const core::Frame& df_full,
                                                                                     const core::DateTime& cycle_end) {
    // An empty frame gives the "no_data" summary over one cycle length and no snapshot, so nothing
    // is traded.
    if (df_full.rows() == 0) return {std::nullopt, _summarize_empty_batch(symbol, cycle_end - _cycle_delta, cycle_end)};

    // When a session start is set, the summary window begins there instead of one cycle back.
    const core::DateTime window_start = _session_start ? *_session_start : cycle_end - _cycle_delta;
    Json summary = _summarize_batch(symbol, df_full, window_start, cycle_end);
    summary["window_start"] = window_start.iso();
    summary["window_end"] = cycle_end.iso();

    std::string signal;
    try {
        // The strategy sees the whole frame, not just the current cycle's trades.
        signal = ask_strategy(strategy.get(), symbol, df_full);
    } catch (const std::exception& e) {
        const std::string text = fmt::format("Strategy error for {}: {}", symbol, error_text(e));
        log_line(text);
        _log_system_event("strategy_error", text, "error", Json{{"symbol", symbol}});
        summary["note"] = "strategy_error";
        summary["execution_side"] = "HOLD";
        summary["strategy_signal"] = "HOLD";
        return {std::nullopt, std::move(summary)};
    }
    summary["strategy_signal"] = signal;

    // _decide_execution also writes the reason for its choice into the summary's note.
    const std::optional<std::string> side = _decide_execution(summary, signal);
    summary["execution_side"] = side ? *side : "HOLD";
    if (!side) return {std::nullopt, std::move(summary)};

    // The signal price is the frame's last price, not the VWAP.
    const double signal_price = df_full.to_f64("price").back();
    double vwap = signal_price;
    // The VWAP falls back to the signal price when the summary holds null, a non-number or 0.
    if (auto it = summary.find("vwap"); it != summary.end() && it->is_number() && it->get<double>() != 0.0)
        vwap = it->get<double>();
    // A last price that is zero, negative or not finite makes this throw ValueError, which is not
    // caught here and reaches the caller.
    const std::int64_t target_qty = _position_size_for(signal_price);

    SignalSnapshot snapshot{.symbol = symbol,
                            .side = side,
                            .strategy_signal = signal,
                            .bias = summary.value("bias", std::string("NEUTRAL")),
                            .generated_at = cycle_end,
                            .signal_price = signal_price,
                            .vwap = vwap,
                            .target_qty = target_qty,
                            .note = summary.value("note", std::string()),
                            .delta_pct = number_at(summary, "delta_pct", 0.0),
                            .batch_label = _format_local_time(cycle_end)};
    // target_qty and signal_price are added to the summary only when a side was chosen.
    summary["target_qty"] = target_qty;
    summary["signal_price"] = signal_price;
    return {std::move(snapshot), std::move(summary)};
}

std::optional<std::string> TradingEngine::_decide_execution(Json& summary, const std::string& signal) {
    const std::string bias = summary.value("bias", std::string("NEUTRAL"));
    const double volume = number_at(summary, "total_volume", 0.0);
    // An empty batch never trades; under a neutral bias only the strategy can
    // open a trade; a directional bias always trades its own way.
    if (!(volume > 0.0)) {
        summary["note"] = "zero volume";
        return std::nullopt;
    }
    if (bias == "NEUTRAL") {
        if (signal == "BUY" || signal == "SELL") {
            summary["note"] = "strategy-driven trade";
            return signal;
        }
        summary["note"] = "neutral bias";
        return std::nullopt;
    }
    // Under a directional bias the bias is always returned. For example, bias SELL with signal BUY
    // gives the note "bias overrode strategy (BUY)" and the side SELL.
    if (signal == bias) {
        summary["note"] = "bias aligned with strategy";
    } else if (signal == "HOLD") {
        summary["note"] = "bias-driven trade";
    } else {
        summary["note"] = fmt::format("bias overrode strategy ({})", signal);
    }
    return bias;
}

bool TradingEngine::_signals_equal(const SignalSnapshot& a, const SignalSnapshot& b) {
    // Prices, VWAP, bias, note and times are left out: a signal whose price
    // moved but whose side, signal and size stayed is the same signal.
    return a.side == b.side && a.strategy_signal == b.strategy_signal && a.target_qty == b.target_qty;
}

std::int64_t TradingEngine::_position_size_for(double price) {
    // A price that is not a positive finite number sizes nothing sensible
    // (a zero price would ask for hundreds of billions of shares).
    if (!is_price(price))
        throw core::ValueError(fmt::format("Invalid signal price for sizing: {}. Must be a finite number > 0",
                                           core::text::float_repr(price)));
    // With capital_allocation set, the notional is that fraction of the current equity, so 100000
    // * 0.1 = 10000; otherwise the fixed position_notional is used.
    const double notional = config->capital_allocation
                                ? portfolio->get_summary().equity * *config->capital_allocation
                                : config->position_notional;
    // A min_lot of 0 or 1, or a negative one, means single shares.
    const std::int64_t unit = config->min_lot > 1 ? config->min_lot : 1;
    // For example, 10000 / 37 = 270.27 floors to 270, which whole_units cuts to 200 when the unit
    // is 100.
    const double raw = std::floor(notional / price);
    // A notional too small for one unit still buys one unit: 1000 / 37 gives 27, below 100, so 100
    // is returned.
    if (!(raw >= static_cast<double>(unit))) return unit;  // also a zero, negative or NaN notional
    // 9.0e18 is just under the int64 maximum, so the cast below stays defined.
    if (raw >= 9.0e18)
        throw core::ValueError(fmt::format("Position size out of range: {} / {}", core::text::float_repr(notional),
                                           core::text::float_repr(price)));
    return whole_units(static_cast<std::int64_t>(raw), unit);
}

// ---- Cycle fill -----------------------------------------------------------------------

std::optional<Json> TradingEngine::_execute_signal(SignalSnapshot& snapshot, Json& summary,
                                                   const core::DateTime& cycle_end, Json& positions_snapshot,
                                                   Json& cash_bucket) {
    // All three mappings are checked before any of them is written, so a wrongly typed argument
    // changes nothing.
    require_mapping(summary, "summary");
    require_mapping(positions_snapshot, "positions_snapshot");
    require_mapping(cash_bucket, "cash_bucket");

    // A missing or empty side is reported as HOLD and refused as "no_signal".
    const std::string side = snapshot.side.value_or("");
    summary["execution_side"] = side.empty() ? "HOLD" : side;
    if (side != "BUY" && side != "SELL") return fill_rejected(summary, "no_signal");
    const bool buy = side == "BUY";
    const std::string& symbol = snapshot.symbol;

    const double slippage_bps = config->slippage_bps;
    // The slippage recorded is signed: positive for a buy and negative for a sell. fill_price gets
    // the unsigned basis points plus a direction, and slippage_value is the absolute per-share
    // difference.
    const double signed_bps = buy ? slippage_bps : -slippage_bps;
    const double raw_price = snapshot.signal_price;
    const double price = fill_price(raw_price, buy ? +1 : -1, slippage_bps);
    const double slippage_value = std::fabs(price - raw_price);
    const double per_share = config->commission_per_share;
    const double pct_notional = config->commission_pct_notional;

    // A stored target of 0 or below is raised to one share.
    const std::int64_t requested = std::max<std::int64_t>(snapshot.target_qty, 1);
    // The requested quantity is recorded before any refusal, so rejected summaries show it too.
    summary["requested_qty"] = requested;
    // A held signal can come back from storage with a price of 0: that is no
    // price to trade at, and it would break the affordability sum.
    if (!is_price(raw_price)) return fill_rejected(summary, "invalid_price");

    std::int64_t qty = 0;
    if (buy) {
        // Cash comes from the running bucket, not from the portfolio, so earlier fills in the same
        // pass have already reduced it.
        const double available = number_at(cash_bucket, "value", 0.0);
        const std::int64_t affordable = portfolio::PortfolioService::calculate_affordable_quantity(
            raw_price, per_share, pct_notional, signed_bps, available);
        // A non-positive affordable count refuses the buy before any quantity is rounded.
        if (affordable <= 0) return fill_rejected(summary, "insufficient_cash");
        const std::int64_t unit = config->min_lot > 1 ? config->min_lot : 1;
        // For example, requested 300 against affordable 250 with unit 100 gives 200; an affordable
        // count under one unit is still raised to a full unit by whole_units.
        qty = whole_units(std::min(requested, affordable), unit);
    } else {
        // The holding comes from the running positions mapping, and a symbol missing from it
        // counts as 0.
        const double held = number_at(positions_snapshot, symbol.c_str(), 0.0);
        if (held <= 0.0 && !config->allow_short) return fill_rejected(summary, "no_position_to_sell");
        // A sale never turns a long position into a short one.
        qty = held > 0.0 ? std::min(requested, static_cast<std::int64_t>(held)) : requested;
    }
    // Commission is charged on the slipped fill price, not the raw signal price.
    const double commission = commission_for(static_cast<double>(qty), price, per_share, pct_notional);

    portfolio::Trade trade;
    try {
        // Only ValueError from the portfolio becomes a refusal; any other exception propagates to
        // the caller.
        trade = portfolio->record_trade(cycle_end, symbol, side, static_cast<double>(qty), price, commission,
                                        signed_bps);
    } catch (const core::ValueError& e) {
        // The message becomes a note in lower case with underscores for spaces, so "Insufficient
        // cash" becomes "insufficient_cash".
        std::string note = core::text::lower(error_text(e));
        std::replace(note.begin(), note.end(), ' ', '_');
        _log_system_event("order_rejected", error_text(e), "warning", Json{{"symbol", symbol}, {"side", side}});
        return fill_rejected(summary, note);
    }

    // The running mappings are updated here, separately from the portfolio, so that the next fill
    // in the same pass sees this one.
    const double cost = static_cast<double>(qty) * price;
    const double position_before = number_at(positions_snapshot, symbol.c_str(), 0.0);
    const double cash_before = number_at(cash_bucket, "value", 0.0);
    double position_after = 0.0;
    double cash_after = 0.0;
    if (buy) {
        position_after = position_before + static_cast<double>(qty);
        // For example, cash of 10000 buying 100 at 50.05 with a commission of 6 leaves 10000 -
        // 5005 - 6 = 4989; the result is floored at 0.
        cash_after = std::max(0.0, cash_before - cost - commission);
    } else {
        position_after = position_before - static_cast<double>(qty);
        // A sale adds its proceeds net of commission, and the position may go negative only on the
        // short-selling path above.
        cash_after = cash_before + cost - commission;
    }
    positions_snapshot[symbol] = position_after;
    cash_bucket["value"] = cash_after;

    summary["executed_qty"] = qty;
    summary["execution_price"] = price;
    summary["execution_price_raw"] = raw_price;
    summary["slippage_bps"] = signed_bps;
    summary["slippage_value"] = slippage_value;
    summary["commission"] = commission;
    summary["realized_pnl"] = trade.pnl_realized;
    // executed_at is set only on a fill, never on a refusal.
    snapshot.executed_at = cycle_end;

    Json record = _serialize_trade(trade);
    record["bias"] = snapshot.bias;
    record["strategy_signal"] = snapshot.strategy_signal;
    record["vwap"] = snapshot.vwap;
    record["volume"] = number_at(summary, "total_volume", 0.0);
    // window_end is copied as stored; a summary without it gives null.
    if (auto it = summary.find("window_end"); it != summary.end())
        record["window_end"] = *it;
    else
        record["window_end"] = nullptr;
    record["commission"] = commission;
    record["slippage_bps"] = signed_bps;
    record["slippage_value"] = slippage_value;
    record["price_raw"] = raw_price;
    record["price_executed"] = price;

    // The logged equity values positions at the last seen prices, with this symbol at the fill
    // price. cash_after here is the running bucket's value, not the portfolio's cash.
    if (_paper_logger) {
        const portfolio::PortfolioSummary after = portfolio->get_summary();
        portfolio::PriceMap prices(_last_seen_price.begin(), _last_seen_price.end());
        prices[symbol] = price;
        const PositionsSnapshot valued = _build_positions_snapshot(after.positions, prices);
        _paper_logger->log_trade({.timestamp = cycle_end,
                                  .symbol = symbol,
                                  .side = side,
                                  .quantity = static_cast<double>(qty),
                                  .price = price,
                                  .cost = cost,
                                  .commission = commission,
                                  .cash_before = cash_before,
                                  .cash_after = cash_after,
                                  .position_before = position_before,
                                  .position_after = position_after,
                                  .realized_pnl = trade.pnl_realized,
                                  .equity_after = after.cash + valued.total_market_value,
                                  .unrealized_after = valued.total_unrealized_pnl,
                                  .slippage_value = slippage_value});
    }
    // This result has the same shape as a refusal, but carries the non-null trade record.
    return Json{{"summary", summary}, {"trade", std::move(record)}, {"commission", commission},
                {"slippage_bps", signed_bps}};
}

// ---- Public simulated orders ------------------------------------------------------------

Json TradingEngine::execute_order(const std::string& symbol_in, const std::string& side_in, std::int64_t quantity,
                                  std::optional<core::DateTime> execution_timestamp, std::optional<double> price,
                                  std::string source) {
    // Symbol and side are upper-cased, so "buy" and "BUY" are the same order.
    const std::string symbol = core::text::upper(symbol_in);
    const std::string side = core::text::upper(side_in);
    // Refused before any price is asked for it or any line shows it.
    if (auto fault = core::text::name_fault(core::text::kSymbol, symbol)) return order_failed(std::move(*fault));
    if (side != "BUY" && side != "SELL")
        return order_failed(fmt::format("Invalid side: {}. Must be 'BUY' or 'SELL'", excerpt(side)));
    // A non-positive quantity is refused before any price lookup.
    if (quantity <= 0) return order_failed(fmt::format("Invalid quantity: {}. Must be > 0", quantity));
    // A given price must be one: 0, a negative or a non-finite value would
    // otherwise reach the portfolio as a trade price.
    if (price && !is_price(*price))
        return order_failed(
            fmt::format("Invalid price: {}. Must be a finite number > 0", core::text::float_repr(*price)));
    const bool buy = side == "BUY";

    // The portfolio before the trade: its cash and this symbol's holding (the
    // two reads a full summary would give, without building one per order).
    const double cash_before = portfolio->cash();
    const double held = portfolio->position_qty(symbol);
    // An order without a timestamp is stamped with the current time in the engine's time zone.
    if (!execution_timestamp) execution_timestamp = trader_core::utils::now_tz();
    // Only a derived price is later moved to the quote side; a given price is traded as given,
    // apart from slippage.
    const bool explicit_price = price.has_value();

    if (!price) {
        // The price is looked up in order: the stream's latest price, then the last price seen by
        // the engine, then the REST snapshot. Each step runs only while no price has been found.
        if (_using_websocket) {
            if (auto provider = stream_provider()) price = provider->get_latest_price(symbol);
        }
        if (!price) {
            if (auto it = _last_seen_price.find(symbol); it != _last_seen_price.end()) price = it->second;
        }
        if (!price) {
            try {
                if (auto desk = rest_service()) {
                    const Json snap = desk->get_company_snapshot(symbol);
                    if (snap.is_object()) {
                        auto given = [&](const char* key) {
                            auto it = snap.find(key);
                            return it != snap.end() && core::truthy(*it);
                        };
                        // The first truthy key among "current" and "ldcp" is used, otherwise
                        // "current_price". For example, {"current": 0, "ldcp": 101.5} selects
                        // "ldcp" and gives 101.5.
                        const char* key = given("current") ? "current" : given("ldcp") ? "ldcp" : "current_price";
                        auto it = snap.find(key);
                        // Only a non-boolean number is accepted, so a flag stored under the key is
                        // never read as a price.
                        if (it != snap.end() && it->is_number() && !it->is_boolean()) price = it->get<double>();
                    }
                }
            } catch (const std::exception&) {
                // A failing snapshot lookup only leaves the price undetermined.
            }
        }
    }
    // A found price of 0, a negative one or a non-finite one is refused here just like a missing
    // one.
    if (!price || !is_price(*price)) return order_failed(fmt::format("Unable to determine execution price for {}", symbol));

    if (!explicit_price) {
        // Trade against the side of the quote the order takes: the ask for a
        // buy, the bid for a sell (synthesised around the price when the
        // service has no book).
        Json quote{{"price", *price}};
        try {
            data::PriceDataService* quotes = nullptr;
            if (auto desk = rest_service()) quotes = dynamic_cast<data::PriceDataService*>(desk.get());
            // When both sources are quote services, the stream provider replaces the REST one.
            if (auto provider = stream_provider()) quotes = dynamic_cast<data::PriceDataService*>(provider.get());
            if (quotes) {
                Json raw = quotes->get_price(symbol);
                if (raw.is_object()) quote = std::move(raw);
            }
        } catch (const std::exception&) {
        }
        // A failed or unusable edge price leaves the looked-up price in place.
        try {
            const double edge = data::mark_execution_price(quote, side);
            if (is_price(edge)) price = edge;
        } catch (const std::exception&) {
        }
    }

    const double raw_price = *price;
    const double slippage_bps = buy ? config->slippage_bps : -config->slippage_bps;
    // For example, with a positive slippage setting a buy fills above raw_price and a sell below
    // it, while the recorded sign follows the side.
    const double executed_price = fill_price(raw_price, buy ? +1 : -1, config->slippage_bps);
    const double slippage_value = std::fabs(executed_price - raw_price);
    const double per_share = config->commission_per_share;
    const double pct_notional = config->commission_pct_notional;

    if (!buy) {
        const double wanted = static_cast<double>(quantity);
        // A holding smaller than the request is refused unless shorting is allowed. For example,
        // holding 30 against 50 sells 30, holding 0 sells 50 short, and an existing short position
        // does not cap the sale.
        if (held < wanted) {
            if (!config->allow_short)
                return order_failed(
                    fmt::format("Insufficient position: have {}, need {}", plain_number(held), quantity),
                    executed_price, 0, 0.0, slippage_bps);
            // Short selling is allowed: a holding caps the sale at the
            // holding (a sale never flips a long into a short); with nothing
            // held the requested quantity is sold short.
            if (held > 0.0) quantity = static_cast<std::int64_t>(held);
        }
    } else {
        // A buy is checked against the portfolio's cash as read before the trade.
        const double available = cash_before;
        const double total_cost = executed_price * static_cast<double>(quantity) +
                                  commission_for(static_cast<double>(quantity), executed_price, per_share, pct_notional);
        // The cut is applied only when the full order does not fit, so an affordable order keeps
        // its exact quantity even if it is not a whole lot.
        if (total_cost > available) {
            const std::int64_t max_affordable = portfolio::PortfolioService::calculate_affordable_quantity(
                executed_price, per_share, pct_notional, slippage_bps, available);
            if (max_affordable <= 0)
                return order_failed(fmt::format("Insufficient cash: need {:.2f}, have {:.2f}", total_cost, available),
                                    executed_price, 0, 0.0, slippage_bps);
            const std::int64_t unit = std::max(config->min_lot, 1);
            // For example, 500 requested with 430 affordable and a lot of 100 gives 400.
            quantity = whole_units(std::min(max_affordable, quantity), unit);
        }
    }
    // Costs of the quantity actually traded (after any cut).
    const double notional = executed_price * static_cast<double>(quantity);
    // Commission and notional use the final quantity, so a cut order is charged only for what is
    // traded.
    const double commission = commission_for(static_cast<double>(quantity), executed_price, per_share, pct_notional);

    portfolio::Trade trade;
    try {
        trade = portfolio->record_trade(*execution_timestamp, symbol, side, static_cast<double>(quantity),
                                        executed_price, commission, slippage_bps);
    } catch (const core::ValueError& e) {
        // A portfolio refusal still returns the attempted quantity and its costs.
        return order_failed(error_text(e), executed_price, quantity, commission, slippage_bps);
    }
    // The fill price becomes the symbol's last seen price, which later orders and queued replays
    // read first.
    _last_seen_price[symbol] = executed_price;

    if (_paper_logger) {
        const portfolio::PortfolioSummary after = portfolio->get_summary();
        portfolio::PriceMap hints(_last_seen_price.begin(), _last_seen_price.end());
        hints[symbol] = executed_price;
        const PositionsSnapshot valued = _build_positions_snapshot(after.positions, hints);
        // A symbol with no row after the trade, for example a fully closed position, is logged as
        // holding 0.
        const portfolio::PositionRow* after_row = after.find(symbol);
        _paper_logger->log_trade({.timestamp = *execution_timestamp,
                                  .symbol = symbol,
                                  .side = side,
                                  .quantity = static_cast<double>(quantity),
                                  .price = executed_price,
                                  .cost = notional,
                                  .commission = commission,
                                  .cash_before = cash_before,
                                  .cash_after = after.cash,
                                  .position_before = held,
                                  .position_after = after_row ? after_row->qty : 0.0,
                                  .realized_pnl = trade.pnl_realized,
                                  .equity_after = after.cash + valued.total_market_value,
                                  .unrealized_after = valued.total_unrealized_pnl,
                                  .slippage_value = slippage_value});
    }

    log_line(fmt::format("✅ [{}] {} {} {} @ {:.2f} | Commission: {:.2f} | Slippage: {:.1f} bps", source, side,
                         quantity, symbol, executed_price, commission, slippage_bps));

    Json record = _serialize_trade(trade);
    record["source"] = source;
    record["execution_price"] = executed_price;
    record["price_raw"] = raw_price;
    record["slippage_bps"] = slippage_bps;
    record["slippage_value"] = slippage_value;
    record["commission"] = commission;
    return Json{{"success", true},
                {"trade", std::move(record)},
                {"execution_price", executed_price},
                {"quantity", quantity},
                {"commission", commission},
                {"slippage_bps", slippage_bps}};
}

// The time is fixed to now and the source tag is "strategy_immediate", which appears in the log
// line and the trade record.
Json TradingEngine::execute_immediate(const std::string& symbol, const std::string& side, std::int64_t quantity,
                                      std::optional<double> price) {
    return execute_order(symbol, side, quantity, trader_core::utils::now_tz(), price, "strategy_immediate");
}

LiveOrderHandle::~LiveOrderHandle() {
    // The adapter is cleared only if it still points at this handle, so a handle attached later is
    // left registered.
    if (adapter_ && adapter_->engine() == this) adapter_->set_engine(nullptr);
}

void LiveOrderHandle::attach(velmora::StrategyAdapter& adapter) {
    // Moving to another adapter releases the previous one first; attaching the same adapter again
    // only sets it once more.
    if (adapter_ && adapter_ != &adapter && adapter_->engine() == this) adapter_->set_engine(nullptr);
    adapter.set_engine(this);
    adapter_ = &adapter;
}

std::vector<portfolio::Trade> LiveOrderHandle::execute_immediate(const std::string& symbol, const std::string& side,
                                                                 double quantity) {
    const std::string sym = core::text::upper(symbol);
    // Only symbols the engine trades are accepted, compared after upper-casing.
    if (std::find(engine_.symbols.begin(), engine_.symbols.end(), sym) == engine_.symbols.end())
        throw core::ValueError(fmt::format("Symbol {} is not traded by this engine", excerpt(sym)));
    const std::string upper_side = core::text::upper(side);
    if (upper_side != "BUY" && upper_side != "SELL")
        throw core::ValueError(fmt::format("Invalid side: {}. Must be 'BUY' or 'SELL'", excerpt(upper_side)));
    // The quantity is truncated, so 2.9 trades 2 and 0.5 is refused; 9.0e18 keeps the int64 cast
    // defined.
    if (!(std::isfinite(quantity) && std::trunc(quantity) >= 1.0 && quantity < 9.0e18))
        throw core::ValueError(fmt::format("Invalid quantity: {}. Must be > 0", core::text::float_repr(quantity)));

    // The trade count taken before the order tells whether the order actually recorded a trade.
    const std::size_t trades_before = engine_.portfolio->trade_count();
    const Json result =
        engine_.execute_immediate(sym, upper_side, static_cast<std::int64_t>(std::trunc(quantity)));
    if (result.at("success").get<bool>()) {
        // Only when the count grew is portfolio->trades(1) returned.
        if (engine_.portfolio->trade_count() > trades_before) return engine_.portfolio->trades(1);
        return {};
    }
    const std::string error = result.at("error").get<std::string>();
    // A missing price is raised as ValueError; every other refusal, such as too little cash or
    // holding, returns an empty list.
    if (error.starts_with("Unable to determine execution price")) throw core::ValueError(error);
    return {};
}

// ---- Replay of held signals -----------------------------------------------------------

void TradingEngine::_process_queued_signals(const core::DateTime& now) {
    // Nothing is logged when the queue is empty.
    if (_queued_signals.empty()) return;
    log_line(fmt::format("Processing {} queued signal(s) from previous session...", _queued_signals.size()));

    // The running positions and cash start from the portfolio once, so each replay in this pass
    // sees the effects of the ones before it.
    const portfolio::PortfolioSummary start = portfolio->get_summary();
    Json summary_positions = Json::object();
    for (const auto& row : start.positions) summary_positions[row.symbol] = row.qty;
    Json cash_bucket{{"value", start.cash}};

    // A replay either trades (the signal is done) or is refused by the fill
    // (cash, holding, portfolio); a refused one is done as well, but it is
    // recorded as failed with its reason, never as executed.
    struct Processed {
        SignalSnapshot snapshot;
        bool traded = false;
        std::string reason;
    };
    std::vector<Processed> processed;

    for (std::size_t i = 0; i < _queued_signals.size(); ++i) {
        SignalSnapshot& snapshot = _queued_signals[i];
        // The age is taken in hours and only warned about past 24; an old signal is still
        // replayed.
        const double signal_age = static_cast<double>((now - snapshot.generated_at).count()) / 3.6e9;
        if (signal_age > 24.0)
            log_line(fmt::format("[{}] Warning: Signal is {:.1f} hours old (generated at {})", snapshot.symbol,
                                 signal_age, snapshot.generated_at.strftime("%Y-%m-%d %H:%M:%S")));
        const std::string symbol = snapshot.symbol;
        try {
            // A price is fetched only when none has been seen yet for the symbol. Each skip via
            // continue keeps the signal queued, because it is never added to the processed list.
            if (!_last_seen_price.count(symbol)) {
                if (_using_websocket) {
                    auto provider = stream_provider();
                    if (!provider) {
                        log_line(fmt::format("[{}] WebSocket service does not provide price lookup. Skipping.", symbol));
                        continue;
                    }
                    const std::optional<double> latest = provider->get_latest_price(symbol);
                    // A latest price of 0 counts as unavailable.
                    if (!latest || *latest == 0.0) {
                        log_line(fmt::format("[{}] No WebSocket price available for queued signal. Skipping.", symbol));
                        continue;
                    }
                    _last_seen_price[symbol] = *latest;
                } else {
                    try {
                        const core::Frame df_full = _load_symbol_history(symbol, now, false, false);
                        if (df_full.rows() == 0) {
                            log_line(fmt::format("[{}] No data available for queued signal. Skipping.", symbol));
                            continue;
                        }
                        // The last row's price of the loaded history becomes the symbol's last
                        // seen price.
                        _last_seen_price[symbol] = df_full.to_f64("price").back();
                    } catch (const std::exception& e) {
                        log_line(fmt::format("[{}] Error loading data for queued signal: {}. Skipping.", symbol,
                                             error_text(e)));
                        continue;
                    }
                }
            }
            // The signal is repriced and re-dated to now. snapshot refers into the queue, so these
            // edits, and executed_at set by the fill, change the queued entry itself; the copy
            // kept below therefore still compares equal when it is looked up.
            snapshot.signal_price = _last_seen_price.at(symbol);
            snapshot.generated_at = now;

            // The summary is synthetic, with zero volume. The fill does not go through
            // _decide_execution, so the zero volume does not block the replay.
            Json summary{{"symbol", symbol},
                         {"window_start", now.iso()},
                         {"window_end", now.iso()},
                         {"status", "executing_queued"},
                         {"bias", snapshot.bias},
                         {"delta_pct", 0.0},
                         {"total_volume", 0.0},
                         {"trades", 0},
                         {"vwap", snapshot.vwap},
                         {"strategy_signal", snapshot.strategy_signal},
                         {"execution_side", detail::non_empty(snapshot.side) ? *snapshot.side : "HOLD"}};
            const std::optional<Json> executed = _execute_signal(snapshot, summary, now, summary_positions, cash_bucket);
            // Only a present, non-null, non-empty trade counts as traded.
            const bool traded = executed && executed->contains("trade") && !executed->at("trade").is_null() &&
                                !executed->at("trade").empty();
            const std::string side = snapshot.side.value_or("None");
            Processed done{snapshot, traded, {}};
            if (traded) {
                log_line(fmt::format("[{}] Queued {} signal executed successfully.", symbol, side));
                const Json& filled = executed->at("summary");
                const Json qty = filled.contains("executed_qty") ? filled.at("executed_qty") : Json(0);
                _log_system_event("queued_signal_executed", fmt::format("{} queued {} signal executed", symbol, side),
                                  "info", Json{{"symbol", symbol}, {"side", side}, {"qty", qty}});
            } else {
                // The refusal reason is the note that fill_rejected wrote into this summary.
                done.reason = summary.value("note", std::string("not executed"));
                log_line(fmt::format("[{}] Queued {} signal not executed: {}.", symbol, side, done.reason));
            }
            processed.push_back(std::move(done));
        } catch (const std::exception& e) {
            // A signal whose replay throws is not added to the processed list, so it stays queued
            // for a later pass.
            log_line(fmt::format("Error processing queued signal for {}: {}. Continuing...", symbol, error_text(e)));
        }
    }

    // Entries are removed only after the loop, so the references held during the loop stay valid.
    for (const Processed& done : processed) {
        // The lookup uses SignalSnapshot equality, and only the first equal entry is erased for
        // each processed signal.
        auto it = std::find(_queued_signals.begin(), _queued_signals.end(), done.snapshot);
        if (it == _queued_signals.end()) continue;
        _queued_signals.erase(it);
        // A signal without an id is only removed from memory; one with an id is settled in pendbox
        // as executed or as failed with its reason.
        if (!detail::non_empty(done.snapshot.signal_id)) continue;
        // Without a pendbox the settlement loop stops with a RuntimeError when it reaches the
        // first signal that has an id.
        if (!pendbox) throw core::RuntimeError("TradingEngine.pendbox is not set: cannot settle a stored signal");
        if (done.traded)
            pendbox->mark_executed(*done.snapshot.signal_id, now);
        else
            pendbox->mark_failed(*done.snapshot.signal_id, done.reason);
    }
    if (!processed.empty()) log_line(fmt::format("Processed {} queued signal(s).", processed.size()));
}

// ---- Backend queued-orders report ---------------------------------------------------------

void TradingEngine::_process_backend_queued_orders(const std::vector<Json>& orders, const core::DateTime&) {
    // Backend orders are only reported here; nothing in this method trades them.
    if (orders.empty()) return;
    log_line(fmt::format("ℹ️ Found {} queued order(s) from backend:", orders.size()));
    // Every shown field is masked with the token secret and then shortened by excerpt, so the API
    // token cannot appear in the log.
    const net::Credentials secrets = detail::token_secret(config->api_token);
    auto shown = [&](const Json& order, const char* key, const Json& fallback) {
        auto it = order.find(key);
        return excerpt(secrets.mask(core::text::display(it == order.end() ? fallback : *it)));
    };
    for (const Json& order : orders) {
        // A non-mapping order throws TypeError part way through the report, after the earlier
        // orders have been logged.
        require_mapping(order, "queued order");
        log_line(fmt::format("  - {} {} {} (scheduled for {})", shown(order, "side", "UNKNOWN"),
                             shown(order, "quantity", 0), shown(order, "symbol", "UNKNOWN"),
                             shown(order, "submission_time", "unknown")));
    }
    log_line("✓ Backend will auto-execute these orders when market opens");
    log_line("✓ SDK will sync executions and create positions afterward");
}

}  // namespace velmora::trader_core::execution
