/*
 * Turns ticks into per-symbol bars on a fixed grid aligned to the exchange's local midnight. Each
 * symbol's state lives in `symbols_`, found by name through `index_` without allocating, and holds
 * the open bar, the last accepted price and a bounded history of closed bars. A bar closes when a
 * tick lands in a later slot or when `close_due`/`close_all` finds it open. `finish` moves it into
 * the history, and `notify` then passes it to every callback in order.
 */
#include "velmora/data/bar_aggregator.hpp"

#include <cmath>

#include <fmt/format.h>

#include "velmora/core/errors.hpp"

namespace velmora::data {

core::Json AggregatedBar::to_dict() const {
    return core::Json{{"symbol", symbol}, {"timestamp", timestamp.iso()}, {"open", open}, {"high", high},
                      {"low", low},       {"close", close},               {"volume", volume}};
}

BarAggregator::BarAggregator(BarAggregatorOptions options) : max_history_(options.max_history) {
    if (options.bar_minutes < 1)
        throw core::ValueError(fmt::format("bar_minutes must be at least 1, got {}", options.bar_minutes));
    // The cast comes before the multiply because `int` math would overflow above 35 minutes; 15
    // minutes gives 900'000'000 µs.
    step_ = static_cast<std::int64_t>(options.bar_minutes) * 60'000'000;
    // Read once: without an explicit offset, the exchange zone's current offset is used, or 0 when
    // it has none.
    offset_seconds_ = options.utc_offset_seconds ? *options.utc_offset_seconds
                                                 : core::now_utc().to_exchange().offset_seconds().value_or(0);
}

void BarAggregator::on_bar_close(BarCallback callback) { callbacks_.push_back(std::move(callback)); }

std::int64_t BarAggregator::bar_start(std::int64_t utc_micros) const {
    // Floor on the exchange's wall clock, so the grid meets local midnight.
    const std::int64_t offset = static_cast<std::int64_t>(offset_seconds_) * 1'000'000;
    const std::int64_t wall = utc_micros + offset;
    // Division truncates toward zero, so a negative remainder steps the quotient down to a true
    // floor. With a +5h offset and 15 minutes, 04:40 UTC is 09:40 wall time, floors to 09:30, and
    // comes back as 04:30 UTC.
    std::int64_t q = wall / step_;
    if (wall % step_ < 0) --q;
    return q * step_ - offset;
}

bool BarAggregator::add_tick(std::string_view symbol, const core::DateTime& ts, double price, double volume) {
    // Written as negated positive tests so that NaN fails every check and is dropped.
    if (!(std::isfinite(price) && price > 0.0) || !(std::isfinite(volume) && volume >= 0.0) || symbol.empty()) {
        ++dropped_;
        return false;
    }
    auto it = index_.find(symbol);
    if (it == index_.end()) {
        // Indices only grow because `symbols_` is append-only; `s` is taken after the push_back,
        // so no reference is invalidated.
        it = index_.emplace(std::string(symbol), symbols_.size()).first;
        symbols_.push_back(Symbol{.name = std::string(symbol)});
    }
    Symbol& s = symbols_[it->second];
    const std::int64_t start = bar_start(ts.utc_micros());
    // A tick behind the open bar is dropped before `last_price` changes, so late ticks never move
    // the latest price.
    if (s.has_open && start < s.bar.start) {
        ++dropped_;
        return false;
    }
    // Set before the close below, so the tick that opens a new bar already counts as the latest
    // price.
    s.last_price = price;
    s.has_price = true;
    if (s.has_open && start > s.bar.start) {
        // Store the finished bar and open the new one before calling back, so
        // a failing callback loses neither.
        const AggregatedBar closed = finish(s);
        // The new bar starts with this tick's price on all four fields and its volume.
        s.bar = Open{start, price, price, price, price, volume};
        s.has_open = true;
        notify(closed);
        return true;
    }
    if (!s.has_open) {
        s.bar = Open{start, price, price, price, price, volume};
        s.has_open = true;
        return true;
    }
    Open& b = s.bar;
    if (price > b.high) b.high = price;
    if (price < b.low) b.low = price;
    b.close = price;
    b.volume += volume;
    return true;
}

void BarAggregator::close(Symbol& s) { notify(finish(s)); }

void BarAggregator::notify(const AggregatedBar& bar) {
    for (const auto& cb : callbacks_) cb(bar);
}

AggregatedBar BarAggregator::finish(Symbol& s) {
    // Clears `has_open`; the caller either reopens the bar, as `add_tick` does, or leaves the
    // symbol without one.
    s.has_open = false;
    // A bar is stamped with its close time (the next bar's start), in UTC.
    AggregatedBar bar{s.name,
                      core::DateTime::from_utc_micros(s.bar.start + step_, 0),
                      s.bar.open,
                      s.bar.high,
                      s.bar.low,
                      s.bar.close,
                      s.bar.volume};
    s.history.push_back(bar);
    while (s.history.size() > max_history_) s.history.pop_front();
    return bar;
}

void BarAggregator::close_due(const core::DateTime& now) {
    const std::int64_t t = now.utc_micros();
    for (Symbol& s : symbols_)
        if (s.has_open && s.bar.start + step_ <= t) close(s);
}

void BarAggregator::close_all() {
    for (Symbol& s : symbols_)
        if (s.has_open) close(s);
}

const BarAggregator::Symbol* BarAggregator::find(std::string_view symbol) const {
    auto it = index_.find(symbol);
    // The pointer is into `symbols_`, so adding a new symbol later may invalidate it.
    return it == index_.end() ? nullptr : &symbols_[it->second];
}

std::vector<AggregatedBar> BarAggregator::bars(std::string_view symbol) const {
    const Symbol* s = find(symbol);
    if (!s) return {};
    return {s->history.begin(), s->history.end()};
}

core::Frame BarAggregator::get_bar_history(std::string_view symbol) const {
    core::DateTimeColumn ts;
    core::Float64Column open, high, low, close, volume;
    if (const Symbol* s = find(symbol)) {
        for (const auto& b : s->history) {
            ts.push_back(b.timestamp);
            open.push_back(b.open);
            high.push_back(b.high);
            low.push_back(b.low);
            close.push_back(b.close);
            volume.push_back(b.volume);
        }
    }
    return core::Frame({{"timestamp", std::move(ts)},
                        {"open", std::move(open)},
                        {"high", std::move(high)},
                        {"low", std::move(low)},
                        {"close", std::move(close)},
                        {"volume", std::move(volume)}});
}

std::map<std::string, double> BarAggregator::latest_prices() const {
    std::map<std::string, double> out;
    for (const Symbol& s : symbols_)
        if (s.has_price) out.emplace(s.name, s.last_price);
    return out;
}

std::optional<double> BarAggregator::latest_price(std::string_view symbol) const {
    const Symbol* s = find(symbol);
    if (!s || !s->has_price) return std::nullopt;
    return s->last_price;
}

}  // namespace velmora::data
