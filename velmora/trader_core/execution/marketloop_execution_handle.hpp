#pragma once
// LiveOrderHandle: the live engine as a strategy sees it through its adapter.
// A strategy wrapped in a StrategyAdapter places immediate orders with
// adapter.engine()->execute_immediate(...); under a backtest that is the
// backtest engine, under a paper run this handle, which fills the order with
// TradingEngine::execute_immediate (the symbol's latest price, the engine's
// slippage, commission and lots) and answers with the fills made.
//
//   TradingEngine engine(symbols, adapter, options);
//   LiveOrderHandle handle(engine);
//   handle.attach(*adapter);            // detached again when handle goes
//   co_await engine.run_forever();
//
// The handle does not own the engine; it must not outlive it. It runs on the
// thread of its caller, as the engine's own orders do.

#include <string>
#include <vector>

#include "velmora/strategy_adapter.hpp"
#include "velmora/trader_core/portfolio/service.hpp"

namespace velmora::trader_core::execution {

class TradingEngine;

class LiveOrderHandle final : public velmora::StrategyAdapter::Engine {
public:
    explicit LiveOrderHandle(TradingEngine& engine) : engine_(engine) {}
    /// Detaches from the adapter it was attached to, when that adapter still
    /// points here.
    ~LiveOrderHandle() override;
    LiveOrderHandle(const LiveOrderHandle&) = delete;
    LiveOrderHandle& operator=(const LiveOrderHandle&) = delete;

    /// Makes this handle the adapter's engine.
    void attach(velmora::StrategyAdapter& adapter);

    /// Fills one order now. The quantity is truncated toward zero. Returns
    /// the fill, or nothing when the cash or the holding leaves nothing to
    /// fill or the portfolio refuses the trade. core::ValueError for a symbol
    /// the engine does not trade, a side other than BUY/SELL (any letter
    /// case), a quantity that is not a finite number of at least one share,
    /// or a symbol without any price yet.
    std::vector<portfolio::Trade> execute_immediate(const std::string& symbol, const std::string& side,
                                                    double quantity) override;

private:
    TradingEngine& engine_;
    velmora::StrategyAdapter* adapter_ = nullptr;
};

}  // namespace velmora::trader_core::execution
