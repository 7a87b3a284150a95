#pragma once
// StrategyAdapter: how a user's velmora::Strategy meets the engine. The
// engine talks to strategy objects in one vocabulary (a name, a per-symbol
// signal, bar-close data, orders); BaseStrategy objects speak it directly, a
// Strategy is handed over wrapped in an adapter that answers for it. The
// adapter also receives the engine and its portfolio when the engine offers
// them: a strategy reaches immediate orders and a portfolio view through
// engine() and portfolio_service(), whichever engine runs it.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/core/frame.hpp"
#include "velmora/strategy.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora::trader_core::portfolio {
// Defined in velmora/trader_core/portfolio/service.hpp, which callers of the
// engine and portfolio operations include.
struct Trade;
struct PortfolioSummary;
}  // namespace velmora::trader_core::portfolio

namespace velmora {

class StrategyAdapter : public trader_core::strategies::StrategyObject,
                        public trader_core::strategies::BarHandler {
public:
    /// What a strategy may ask of the engine that runs it. The backtest
    /// engine implements it; so will a live engine.
    class Engine {
    public:
        virtual ~Engine() = default;
        /// Fills an order now at the symbol's latest price (costs, lots and
        /// limits as for any order) and returns the fills made (none when the
        /// limits leave nothing). core::ValueError for a symbol the engine
        /// does not trade or has no price for yet, a side other than BUY/SELL
        /// (any letter case) or a quantity that is not above 0.
        virtual std::vector<trader_core::portfolio::Trade> execute_immediate(const std::string& symbol,
                                                                             const std::string& side,
                                                                             double quantity) = 0;
    };
    /// A read-only view of the engine's portfolio.
    class PortfolioService {
    public:
        virtual ~PortfolioService() = default;
        virtual double cash() const = 0;
        /// Cash plus every position at its latest mark.
        virtual double equity() const = 0;
        /// Signed quantity held of `symbol` (0 when none).
        virtual double position_qty(std::string_view symbol) const = 0;
        /// Cash, positions and P&L with every position at its latest mark.
        virtual trader_core::portfolio::PortfolioSummary get_summary() const = 0;
        /// The latest `limit` fills (all without one), oldest first.
        virtual std::vector<trader_core::portfolio::Trade> trades(
            std::optional<std::size_t> limit = std::nullopt) const = 0;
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
