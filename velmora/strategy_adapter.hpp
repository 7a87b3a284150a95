#pragma once
// StrategyAdapter: how a user's velmora::Strategy meets the engine. The
// engine talks to strategy objects in one vocabulary (a name, a per-symbol
// signal, bar-close data, orders); BaseStrategy objects speak it directly, a
// Strategy is handed over wrapped in an adapter that answers for it. The
// adapter also receives the engine and its portfolio service when the engine
// offers them, so later engine features can reach them from here.

#include <map>
#include <memory>
#include <string>

#include "velmora/core/frame.hpp"
#include "velmora/strategy.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora {

class StrategyAdapter : public trader_core::strategies::StrategyObject,
                        public trader_core::strategies::BarHandler {
public:
    /// What the engine hands the adapter about itself; the engine derives its
    /// own type from this.
    class Engine {
    public:
        virtual ~Engine() = default;
    };
    /// What the engine hands the adapter about its portfolio.
    class PortfolioService {
    public:
        virtual ~PortfolioService() = default;
    };

    /// Wraps `strategy`, which must not be null (ValueError).
    explicit StrategyAdapter(std::shared_ptr<Strategy> strategy);

    /// "StrategyAdapter".
    std::string class_name() const override { return "StrategyAdapter"; }
    /// The wrapped strategy's name, under which runs report it.
    std::string name() const override { return strategy_->name(); }

    /// The wrapped strategy's "BUY", "SELL" or "HOLD" for `symbol`.
    std::string generate_signal(const std::string& symbol, const core::Frame& frame);
    /// Hands every symbol's bar history to the strategy.
    void on_data(const std::map<std::string, core::Frame>& bars) override;
    /// The orders the strategy placed since the last clear_orders().
    const trader_core::strategies::Orders& get_orders() const { return strategy_->get_orders(); }
    void clear_orders() { strategy_->clear_orders(); }

    /// The engine and its portfolio service; not owned (the engine owns the
    /// adapter and outlives it). Null until set.
    void set_engine(Engine* engine) { engine_ = engine; }
    void set_portfolio_service(PortfolioService* portfolio) { portfolio_ = portfolio; }
    Engine* engine() const { return engine_; }
    PortfolioService* portfolio_service() const { return portfolio_; }

    const std::shared_ptr<Strategy>& strategy() const { return strategy_; }

private:
    std::shared_ptr<Strategy> strategy_;
    Engine* engine_ = nullptr;
    PortfolioService* portfolio_ = nullptr;
};

}  // namespace velmora
