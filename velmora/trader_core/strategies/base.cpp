/*
 * Builds strategy objects from a class value, and turns a built-in strategy's signal frame into
 * the text the live engine asks for. create ties plug-in objects to their library; generate_signal
 * runs generate_signals and reads only the last row.
 */
#include "velmora/trader_core/strategies/base.hpp"

#include "velmora/core/errors.hpp"

namespace velmora::trader_core::strategies {

StrategyPtr StrategyClass::create(const core::Kwargs& kwargs, std::vector<std::string> symbols) const {
    if (!factory) throw core::TypeError("'" + name + "' object is not callable");
    StrategyPtr made = factory(kwargs, std::move(symbols));
    if (!library || !made) return made;
    // Tie the object's lifetime to its library: the deleter runs inside the
    // library, which must stay loaded until it returns.
    auto holder = std::make_shared<std::pair<std::shared_ptr<void>, StrategyPtr>>(library, std::move(made));
    // This pointer points at the object but owns the pair. A pair destroys its members in reverse
    // order, so the object goes before the library reference.
    return StrategyPtr(holder, holder->second.get());
}

std::string BaseStrategy::generate_signal(const std::string& symbol, const core::Frame& frame) const {
    (void)symbol;
    // Example: with min_history_bars 22, a 21-row frame gives HOLD without calling
    // generate_signals; the zero-row test covers a limit of 0 or below.
    if (static_cast<std::int64_t>(frame.rows()) < min_history_bars || frame.rows() == 0) return "HOLD";
    core::Frame signals;
    if (!frame.has("close") && frame.has("price")) {
        core::Frame with_close = frame;
        with_close.set("close", frame.to_f64("price"));
        signals = generate_signals(with_close);
    } else {
        signals = generate_signals(frame);
    }
    if (!signals.has("signal") || signals.rows() == 0) return "HOLD";
    const std::int64_t last = signals.i64("signal").back();
    return last > 0 ? "BUY" : last < 0 ? "SELL" : "HOLD";
}

}  // namespace velmora::trader_core::strategies
