// TradingEngine: signal decision and paper execution (batch summaries, signal
// snapshots, sizing, fills, replay of held signals). Filled in by later work,
// except the signal identity test.

#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"

namespace velmora::trader_core::execution {

using detail::not_built;

bool TradingEngine::_signals_equal(const SignalSnapshot& a, const SignalSnapshot& b) {
    return a.side == b.side && a.strategy_signal == b.strategy_signal && a.target_qty == b.target_qty;
}

core::Json TradingEngine::_summarize_empty_batch(const std::string&, const core::DateTime&, const core::DateTime&) {
    not_built("_summarize_empty_batch");
}
core::Json TradingEngine::_summarize_batch(const std::string&, const core::Frame&, const core::DateTime&,
                                           const core::DateTime&) {
    not_built("_summarize_batch");
}
std::pair<std::optional<SignalSnapshot>, core::Json> TradingEngine::_build_signal_snapshot(const std::string&,
                                                                                           const core::Frame&,
                                                                                           const core::DateTime&) {
    not_built("_build_signal_snapshot");
}
std::optional<std::string> TradingEngine::_decide_execution(core::Json&, const std::string&) {
    not_built("_decide_execution");
}
void TradingEngine::_process_queued_signals(const core::DateTime&) { not_built("_process_queued_signals"); }
void TradingEngine::_process_backend_queued_orders(const std::vector<core::Json>&, const core::DateTime&) {
    not_built("_process_backend_queued_orders");
}
std::optional<core::Json> TradingEngine::_execute_signal(SignalSnapshot&, core::Json&, const core::DateTime&,
                                                         core::Json&, core::Json&) {
    not_built("_execute_signal");
}
core::Json TradingEngine::execute_order(const std::string&, const std::string&, std::int64_t,
                                        std::optional<core::DateTime>, std::optional<double>, std::string) {
    not_built("execute_order");
}
core::Json TradingEngine::execute_immediate(const std::string&, const std::string&, std::int64_t,
                                            std::optional<double>) {
    not_built("execute_immediate");
}
std::int64_t TradingEngine::_position_size_for(double) { not_built("_position_size_for"); }

}  // namespace velmora::trader_core::execution
