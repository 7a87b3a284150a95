#pragma once
// Strategy: the base of strategies that users write. A strategy gets its
// symbols at construction, sees bar histories on every bar close (on_data) and
// places orders with buy() and sell(); the engine collects them with
// get_orders() and clear_orders().
//
// In a backtest each history holds every bar so far unless the run's
// history_bars setting caps it: set it to the longest look-back the strategy
// needs, or the run's time grows with the square of its length
// (docs/backtest.md, "Strategies").

#include <map>
#include <string>
#include <vector>

#include "velmora/trader_core/strategies/base.hpp"

namespace velmora {

class Strategy : public trader_core::strategies::StrategyObject, public trader_core::strategies::BarHandler {
public:
    explicit Strategy(std::vector<std::string> symbols = {}) : symbols_(std::move(symbols)) {}

    const std::vector<std::string>& symbols() const { return symbols_; }

    /// Called once before a run and once after it; errors are ignored.
    virtual void on_start() {}
    virtual void on_end() {}

    /// Called on every bar close with each symbol's bar history.
    void on_data(const std::map<std::string, core::Frame>& bars) override { (void)bars; }

    /// Optional per-symbol signal for the polling engine: "BUY", "SELL" or
    /// "HOLD". The default holds; strategies that only place orders keep it.
    virtual std::string generate_signal(const std::string& symbol, const core::Frame& frame) {
        (void)symbol;
        (void)frame;
        return "HOLD";
    }

    /// Queue a market order.
    void buy(const std::string& symbol, double quantity) { add_order(symbol, "BUY", quantity); }
    void sell(const std::string& symbol, double quantity) { add_order(symbol, "SELL", quantity); }

    const trader_core::strategies::Orders& get_orders() const { return orders_; }
    void clear_orders() { orders_.clear(); }

private:
    void add_order(const std::string& symbol, const char* side, double quantity) {
        orders_.push_back(core::Json{{"symbol", symbol}, {"side", side}, {"quantity", quantity}});
    }

    std::vector<std::string> symbols_;
    trader_core::strategies::Orders orders_;
};

}  // namespace velmora
