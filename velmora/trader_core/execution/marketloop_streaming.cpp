// TradingEngine: WebSocket mode (bar-close strategy runs, heartbeat
// revaluation), the revaluation loops, the account-update listener and the
// backend sync. Filled in by later work, except the source-of-truth test.

#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"

namespace velmora::trader_core::execution {

using detail::non_empty;
using detail::not_built;

bool TradingEngine::_backend_is_source_of_truth() const {
    return has_backend_client() && non_empty(config->backend_url) && non_empty(config->api_token) &&
           !config->local_mode;
}

core::aio::Awaitable<void> TradingEngine::_websocket_revaluation_loop() { not_built("_websocket_revaluation_loop"); }
core::aio::Awaitable<void> TradingEngine::_account_update_listener_loop() {
    not_built("_account_update_listener_loop");
}
core::aio::Awaitable<void> TradingEngine::_continuous_revaluation_loop() {
    not_built("_continuous_revaluation_loop");
}
core::aio::Awaitable<void> TradingEngine::_sync_positions_with_backend() {
    not_built("_sync_positions_with_backend");
}
void TradingEngine::_sync_portfolio_from_backend() { not_built("_sync_portfolio_from_backend"); }
void TradingEngine::_on_backend_heartbeat_tick(const core::Json&) { not_built("_on_backend_heartbeat_tick"); }
void TradingEngine::_on_websocket_bar_close(const data::AggregatedBar&) { not_built("_on_websocket_bar_close"); }
void TradingEngine::_evaluate_strategy_with_seeded_data() { not_built("_evaluate_strategy_with_seeded_data"); }
void TradingEngine::_execute_strategy_for_symbol(const std::string&, const core::Frame&, const core::DateTime&) {
    not_built("_execute_strategy_for_symbol");
}
void TradingEngine::_publish_revaluation_update(const core::DateTime&, const portfolio::PriceMap&) {
    not_built("_publish_revaluation_update");
}

}  // namespace velmora::trader_core::execution
