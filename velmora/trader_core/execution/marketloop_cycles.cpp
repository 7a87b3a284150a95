// TradingEngine: cycle scheduling and processing (the polling step, the cycle
// grid, the per-cycle pass, history loading, the wait between cycles).
// Filled in by later work; each operation names itself until then.

#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"

namespace velmora::trader_core::execution {

using detail::not_built;

core::Frame _empty_intraday_frame() {
    return core::Frame({{"ts", core::DateTimeColumn{}}, {"price", core::Float64Column{}},
                        {"volume", core::Float64Column{}}});
}

core::aio::Awaitable<void> TradingEngine::cycle_once() { not_built("cycle_once"); }
core::aio::Awaitable<void> TradingEngine::_sleep_until_next_cycle() { not_built("_sleep_until_next_cycle"); }
void TradingEngine::_run_off_hours_scan() { not_built("_run_off_hours_scan"); }
std::optional<core::DateTime> TradingEngine::_determine_cycle_end(const core::DateTime&) {
    not_built("_determine_cycle_end");
}
void TradingEngine::_process_cycle(const core::DateTime&, bool, bool, bool, bool) { not_built("_process_cycle"); }
core::DateTime TradingEngine::_floor_to_cycle(const core::DateTime&) { not_built("_floor_to_cycle"); }
std::string TradingEngine::_format_local_time(const core::DateTime&, std::string_view) {
    not_built("_format_local_time");
}
std::optional<core::DateTime> TradingEngine::_get_symbol_session_start(const std::string&) {
    not_built("_get_symbol_session_start");
}
void TradingEngine::_record_symbol_first_trade(const std::string&, const core::DateTime&, double) {
    not_built("_record_symbol_first_trade");
}
core::DateTime TradingEngine::_to_utc_timestamp(const core::DateTime&) { not_built("_to_utc_timestamp"); }
void TradingEngine::_log_daily_first_trades() { not_built("_log_daily_first_trades"); }
core::Frame TradingEngine::_load_symbol_history(const std::string&, const core::DateTime&, bool, bool, bool) {
    not_built("_load_symbol_history");
}
core::DateTime TradingEngine::_next_cycle_ts(const core::DateTime&) { not_built("_next_cycle_ts"); }

}  // namespace velmora::trader_core::execution
