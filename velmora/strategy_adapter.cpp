/*
 * Forwards signal and bar-data calls to the wrapped Strategy; the constructor's null check lets
 * every forwarding method dereference strategy_ without checking again.
 */
#include "velmora/strategy_adapter.hpp"

#include <utility>

#include "velmora/core/errors.hpp"

namespace velmora {

StrategyAdapter::StrategyAdapter(std::shared_ptr<Strategy> strategy) : strategy_(std::move(strategy)) {
    if (!strategy_) throw core::ValueError("StrategyAdapter needs a strategy");
}

std::string StrategyAdapter::generate_signal(const std::string& symbol, const core::Frame& frame) {
    return strategy_->generate_signal(symbol, frame);
}

void StrategyAdapter::on_data(const std::map<std::string, core::Frame>& bars) { strategy_->on_data(bars); }

}  // namespace velmora
