#pragma once
// BacktestEngine: a bar-by-bar backtester over CSV files, backend history or
// bars handed over in memory.
//
// One account trades every symbol. The bars of all symbols are merged in time
// order; at each time the engine fills what was decided on each symbol's
// previous bar at this bar's open, marks every symbol at its latest close,
// records the equity, and asks the strategy for its decisions on the bars
// that just closed. A decision therefore never fills before the next bar of
// its symbol (no look-ahead). docs/backtest.md states every rule: sizing,
// lots, costs, shorting, limits, liquidity filters and the result's content.
//
// An engine runs once: build a new one for the next backtest.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/data/bar.hpp"
#include "velmora/data/bar_source.hpp"
#include "velmora/strategy_adapter.hpp"
#include "velmora/trader_core/backtest/config.hpp"
#include "velmora/trader_core/backtest/result.hpp"
#include "velmora/trader_core/portfolio/service.hpp"
#include "velmora/trader_core/strategies/base.hpp"

namespace velmora::trader_core::backtest {

/// Where backend-mode history comes from (see docs/backend-protocol.md).
using BackendAccess = data::BackendAccess;

/// The engine's portfolio as the strategy adapter is handed it: a read-only
/// view that user strategies call.
class PortfolioHandle : public StrategyAdapter::PortfolioService {
public:
    explicit PortfolioHandle(portfolio::PortfolioService& service) : service_(&service) {}
    portfolio::PortfolioService& service() const { return *service_; }

    double cash() const override { return service_->cash(); }
    double equity() const override { return service_->equity(); }
    double position_qty(std::string_view symbol) const override { return service_->position_qty(symbol); }
    portfolio::PortfolioSummary get_summary() const override { return service_->get_summary(); }
    std::vector<portfolio::Trade> trades(std::optional<std::size_t> limit = std::nullopt) const override {
        return service_->trades(limit);
    }

private:
    portfolio::PortfolioService* service_;
};

class BacktestEngine : public StrategyAdapter::Engine {
public:
    /// `strategy` is a BaseStrategy (signals), a StrategyAdapter or a
    /// velmora::Strategy (wrapped in an adapter here). core::ValueError for
    /// an empty symbol list, a null strategy or another kind of object, a
    /// symbol or bot id that breaks the rule for names (core::text::check_name),
    /// and for a portfolio_db file that already exists. Symbols are
    /// upper-cased; a symbol given twice is traded once.
    BacktestEngine(std::vector<std::string> symbols, trader_core::strategies::StrategyPtr strategy,
                   BacktestConfig config = {}, std::string bot_id = "backtest");
    ~BacktestEngine() override;
    BacktestEngine(const BacktestEngine&) = delete;
    BacktestEngine& operator=(const BacktestEngine&) = delete;

    /// Backend mode: where to load history from when there is no CSV file
    /// and no bars in memory. Without it backend mode uses
    /// config::settings().backend_url and sends no token.
    void set_backend(BackendAccess access);

    /// Bars of one symbol handed over in memory; they take the place of the
    /// CSV file or the backend for that symbol. Any order (sorted here).
    /// core::ValueError for a symbol that breaks the rule for names.
    void set_bars(const std::string& symbol, std::vector<data::Bar> bars);

    /// Runs the backtest over the exchange-time days [start, end] (each
    /// "YYYY-MM-DD", or a date-time; none or empty text: no bound) and
    /// returns the result. core::ValueError for a date that does not parse,
    /// start after end, no bars at all, or a second run;
    /// utils::DataProviderError for a CSV file that cannot be read;
    /// net::HttpError kinds for the backend. A symbol without bars in the
    /// range is left out (named in the summary).
    BacktestResult run(const std::optional<std::string>& start = std::nullopt,
                       const std::optional<std::string>& end = std::nullopt,
                       const ProgressCallback& progress_callback = {});

    /// Fills an order now at the symbol's latest close (worsened by the
    /// slippage; costs, lots and limits as for any order). Returns the fills
    /// made (none when the limits leave nothing). core::ValueError for a
    /// symbol that breaks the rule for names or that the engine does not
    /// trade, one without a price yet, a side
    /// other than BUY/SELL or a quantity that is not above 0.
    std::vector<portfolio::Trade> execute_immediate(const std::string& symbol, const std::string& side,
                                                    double quantity) override;

    const std::vector<std::string>& symbols() const { return symbols_; }
    const trader_core::strategies::StrategyPtr& strategy() const { return strategy_; }
    const BacktestConfig& config() const { return config_; }
    const std::string& bot_id() const { return bot_id_; }
    const std::optional<BackendAccess>& backend() const { return backend_; }
    portfolio::PortfolioService& portfolio() { return *portfolio_; }
    const portfolio::PortfolioService& portfolio() const { return *portfolio_; }
    /// The portfolio for StrategyAdapter::set_portfolio_service.
    PortfolioHandle* portfolio_handle() { return &portfolio_handle_; }

    struct Impl;

private:
    std::vector<std::string> symbols_;
    trader_core::strategies::StrategyPtr strategy_;
    BacktestConfig config_;
    std::string bot_id_;
    std::optional<BackendAccess> backend_;
    std::unique_ptr<portfolio::PortfolioService> portfolio_;
    PortfolioHandle portfolio_handle_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::trader_core::backtest
