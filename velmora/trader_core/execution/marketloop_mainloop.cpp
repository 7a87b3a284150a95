// TradingEngine: the main loop (polling and WebSocket modes) and shutdown.

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "velmora/core/errors.hpp"
#include "velmora/core/text.hpp"
#include "velmora/data/websocket_stream_provider.hpp"
#include "velmora/trader_core/execution/marketloop.hpp"
#include "velmora/trader_core/execution/marketloop_internal.hpp"
#include "velmora/trader_core/execution/marketloop_reporting_text.hpp"
#include "velmora/trader_core/execution/runbook.hpp"
#include "velmora/trader_core/execution/simwallet.hpp"
#include "velmora/trader_core/execution/telemetry.hpp"
#include "velmora/trader_core/utils.hpp"
#include "velmora/utils/market_hours_service.hpp"

namespace velmora::trader_core::execution {

using detail::non_empty;
using trader_core::utils::log_line;
using trader_core::utils::now_tz;

namespace {

// Count of failed cycles in a row after which polling mode gives up; any successful cycle resets
// the count to zero, so with 10 only an unbroken run of ten failures stops the engine.
constexpr int kErrorLimit = 10;

// Tells core::Interrupted apart from other errors by rethrowing the captured exception. WebSocket
// mode uses it so that an interrupt is kept and rethrown rather than taken as a graceful stop.
bool is_interrupt(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const core::Interrupted&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Order of start-up: start the engine, sync the portfolio, start the account listener if it
// applies, handle queued signals, then run one mode until it returns.
core::aio::Awaitable<void> TradingEngine::run_forever(std::optional<std::int64_t> max_cycles) {
    start();
    _sync_initial_portfolio();
    core::aio::Executor ex = co_await boost::asio::this_coro::executor;

    // The account-update listener runs only when backend URL, API token and account id are all
    // present and non-empty and the engine is not in local mode. Its stop event is created before
    // the task is spawned, so stop() and release() always have an event to set.
    if (non_empty(config->backend_url) && non_empty(config->api_token) && non_empty(config->account_id) &&
        !config->local_mode) {
        _account_update_stop_event.emplace();
        core::aio::Awaitable<void> listener = _account_update_listener_loop();
        std::string name = "velmora-account-update-" + bot_id;
        _account_update_task = core::aio::Task::spawn(ex, std::move(listener), std::move(name));
    }

    const core::DateTime now = now_tz();
    // Queued signals are handled here only once, at start-up, and only if the market can trade
    // now. Otherwise they stay queued.
    const auto status = _market_hours_service->get_status();
    if (status.can_trade && !_queued_signals.empty()) {
        log_line("Market is open on startup. Processing queued signals...");
        _process_queued_signals(now);
    }

    // max_cycles is passed only to polling mode. WebSocket mode runs until is_running turns false
    // or it is cancelled.
    if (_using_websocket) {
        core::aio::Awaitable<void> mode = _run_websocket_mode();
        co_await std::move(mode);
    } else {
        core::aio::Awaitable<void> mode = _run_polling_mode(max_cycles);
        co_await std::move(mode);
    }
}

void TradingEngine::_start_revaluation_task(core::aio::Executor ex, bool websocket) {
    // No revaluation task starts when the interval is zero or negative, or when the backend is the
    // source of truth. The flag picks the WebSocket loop or the continuous loop.
    if (config->revaluation_interval <= 0 || _backend_is_source_of_truth()) return;
    _revaluation_stop_event.emplace();
    core::aio::Awaitable<void> loop = websocket ? _websocket_revaluation_loop() : _continuous_revaluation_loop();
    _revaluation_task = core::aio::Task::spawn(ex, std::move(loop));
    log_line(fmt::format("⚡ Started real-time portfolio revaluation (interval: {}s)", config->revaluation_interval));
}

core::aio::Awaitable<void> TradingEngine::_run_websocket_mode() {
    // The provider is fetched once. The same pointer is stopped in the closing step, whatever path
    // leads there.
    std::shared_ptr<data::WebSocketStreamProvider> provider = stream_provider();
    core::aio::Executor ex = co_await boost::asio::this_coro::executor;
    std::exception_ptr pending;
    bool cancelled = false;
    try {
        log_line("🔌 Starting WebSocket connection...");
        log_line("📡 DATA SOURCE: Velmora backend /ws/market (synthesized REST heartbeat)");
        core::aio::Awaitable<void> connect = provider->start();
        co_await std::move(connect);
        log_line("✅ WebSocket connection established successfully");
        // The stream drives this mode: connected, the engine runs whatever
        // the exchange's hours (a closed market sends no ticks).
        _publish_status("running");
        log_line(fmt::format("📊 Subscribed to {} symbol(s): {}", symbols.size(), fmt::join(symbols, ", ")));
        // Each callback holds a weak copy of alive_ and checks it before touching this. A tick or
        // bar delivered after alive_ is gone does nothing.
        std::weak_ptr<int> alive = alive_;
        provider->on_bar_close([this, alive](const data::AggregatedBar& bar) {
            if (!alive.expired()) _on_websocket_bar_close(bar);
        });
        provider->on_raw_tick([this, alive](const core::Json& tick) {
            if (!alive.expired()) _on_backend_heartbeat_tick(tick);
        });
        // The strategy runs once on seeded history before revaluation starts and before any live
        // bar closes.
        _evaluate_strategy_with_seeded_data();
        _start_revaluation_task(ex, /*websocket=*/true);
        log_line("✅ WebSocket connected. Streaming market data...");
        log_line("📊 Strategy will execute on bar close events");
        log_line("🚫 Live prices come from backend WS only (no direct Tallyport socket)\n");
        log_line("💡 Waiting for ticks and bar close events...");
        log_line("   - Bars close every 15 minutes (at :00, :15, :30, :45)");
        log_line("   - Strategy needs at least 14 bars of history for RSI calculation");
        log_line("   - If market is closed, no ticks will be received\n");
        core::DateTime last_heartbeat = now_tz();
        // The loop wakes every second only to notice is_running turning false, so a stop takes
        // effect within about a second. The heartbeat line is written at most once every 30
        // seconds.
        while (is_running) {
            const core::aio::Duration one_second = std::chrono::seconds(1);
            co_await core::aio::sleep_for(one_second);
            const core::DateTime now = now_tz();
            if (now - last_heartbeat >= std::chrono::seconds(30)) {
                const std::size_t n = provider->latest_price_count();
                if (n > 0)
                    log_line(fmt::format(
                        "💓 WebSocket active | {} symbol(s) with price data | Waiting for bar close...", n));
                else
                    log_line("💓 WebSocket active | Waiting for ticks... (market may be closed)");
                last_heartbeat = now;
            }
        }
    } catch (const data::StreamConnectionError& e) {
        log_line(fmt::format("❌ WebSocket connection failed: {}", core::text::error_text(e)));
        log_line("LIVE mode requires WebSocket connection. Stopping.");
        pending = std::current_exception();
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        // Only a cancellation that is not an interrupt counts as a graceful stop. Every other
        // exception, including core::Interrupted, is kept in pending.
        if (core::aio::is_cancellation(e) && !is_interrupt(e)) {
            log_line("Gracefully stopping WebSocket engine...");
            cancelled = true;
        } else {
            pending = e;
        }
    }
    // Closing step, on every way out. After a cancellation the provider must
    // still be stopped, so further awaits may not turn into cancellations.
    if (cancelled || pending) co_await boost::asio::this_coro::throw_if_cancelled(false);
    // Status becomes error only on failure. A graceful cancellation leaves the running status for
    // stop() or the caller to change.
    if (pending) _publish_status("error");
    core::aio::Awaitable<void> close = provider->stop();
    co_await std::move(close);
    log_line("WebSocket connection closed");
    // The kept exception is rethrown only after the provider has stopped, so the caller sees the
    // original error and no open connection is left behind.
    if (pending) std::rethrow_exception(pending);
}

core::aio::Awaitable<void> TradingEngine::_run_polling_mode(std::optional<std::int64_t> max_cycles) {
    core::aio::Executor ex = co_await boost::asio::this_coro::executor;
    // Revaluation starts before the first cycle, so it runs alongside the cycles from the
    // beginning.
    _start_revaluation_task(ex, /*websocket=*/false);
    std::int64_t cycles = 0;
    int consecutive_errors = 0;
    // Empty until the first successful cycle sets it. After that, a summary is printed once an
    // hour has passed. For example, set at 10:00:00, the first cycle ending at 11:00:02 or later
    // prints one and resets it to that time.
    std::optional<core::DateTime> last_hourly;
    std::exception_ptr pending;
    try {
        while (is_running) {
            bool leave = false;
            std::optional<std::string> failure;
            try {
                core::aio::Awaitable<void> step = cycle_once();
                co_await std::move(step);
                consecutive_errors = 0;
                ++cycles;
                const core::DateTime now = now_tz();
                if (!last_hourly) {
                    last_hourly = now;
                } else if (now - *last_hourly >= std::chrono::seconds(3600)) {
                    _print_hourly_summary(now);
                    last_hourly = now;
                }
                // cycles counts only successful cycles. With max_cycles 3 and one failed cycle in
                // between, cycle_once runs four times.
                if (max_cycles && cycles >= *max_cycles) {
                    log_line(fmt::format("Reached max_cycles ({}). Stopping.", *max_cycles));
                    leave = true;
                }
            } catch (const core::Interrupted&) {
                log_line("Manual stop detected.");
                leave = true;
            } catch (const std::exception& e) {
                // A cancellation that arrives as a std::exception ends the loop quietly. Any other
                // std::exception becomes failure text and the loop keeps going. Exceptions not
                // derived from std::exception reach the outer catch and end the loop.
                if (core::aio::is_cancellation(e)) {
                    log_line("Gracefully stopping live engine...");
                    leave = true;
                } else {
                    failure = core::text::error_text(e);
                }
            }
            if (leave) break;
            if (failure) {
                ++consecutive_errors;
                // The failed cycle's number is the successful count plus one. After four
                // successes, the failure is reported as cycle 5.
                const std::int64_t k = cycles + 1;
                const std::string text = fmt::format("Cycle {} failed: {}", k, *failure);
                log_line(text);
                _log_system_event("cycle_error", text, "error", core::Json{{"cycle", k}});
                // When the limit is reached, error status is published before leaving. stop()
                // keeps that status instead of overwriting it with stopped.
                if (consecutive_errors >= kErrorLimit) {
                    const std::string limit_text =
                        fmt::format("Too many consecutive errors ({}). Stopping.", consecutive_errors);
                    log_line(limit_text);
                    _log_system_event("cycle_error_limit", limit_text, "error",
                                      core::Json{{"consecutive_errors", consecutive_errors}});
                    _publish_status("error");
                    break;
                }
                // A failed cycle waits a fixed 5 seconds instead of the normal wait until the next
                // cycle, then tries again.
                const core::aio::Duration pause = std::chrono::seconds(5);
                co_await core::aio::sleep_for(pause);
                continue;
            }
            core::aio::Awaitable<void> wait = _sleep_until_next_cycle();
            co_await std::move(wait);
        }
    } catch (...) {
        // Reached by a cancellation during a wait, or by a non-std exception from a cycle. Only
        // the latter is kept and rethrown.
        std::exception_ptr e = std::current_exception();
        if (core::aio::is_cancellation(e))
            log_line("Shutdown signal received. Stopping gracefully...");
        else
            pending = e;
    }
    if (pending) _publish_status("error");
    // stop() runs on every way out of the loop, including failures, so reports, the session and
    // telemetry are settled before any rethrow.
    stop();
    log_line(fmt::format("Session ended. Total cycles: {}", cycles));
    if (pending) std::rethrow_exception(pending);
}

// ---- Shutdown ------------------------------------------------------------------

void TradingEngine::stop() {
    // Returns at once when the engine is already stopped, so repeated calls do nothing. Clearing
    // is_running also ends both mode loops on their next check.
    if (!is_running) return;
    is_running = false;

    // Reporting steps. An error here is kept and rethrown at the end: the
    // session record, the account and the telemetry must be settled whatever
    // went wrong in a report.
    std::exception_ptr first_error;
    try {
        // The stop event is set before cancel, so a loop that checks the event can end by itself
        // even if cancellation reaches it late.
        if (_revaluation_task.valid() && !_revaluation_task.done()) {
            if (_revaluation_stop_event) _revaluation_stop_event->set();
            _revaluation_task.cancel();
            log_line("⏹️ Stopped real-time revaluation");
        }
        if (_account_update_task.valid() && !_account_update_task.done()) {
            if (_account_update_stop_event) _account_update_stop_event->set();
            _account_update_task.cancel();
            log_line("⏹️ Stopped ACCOUNT_UPDATE listener");
        }
        if (!metrics_history.empty()) _print_session_summary();
        log_line("Trading session stopped");
        _log_system_event("bot_stopped", "Paper trading engine stopped");
    } catch (...) {
        first_error = std::current_exception();
    }

    if (runbook) {
        try {
            // Throwing when no session exists sends that case to the same warning line, so a
            // missing session never stops the steps below.
            if (!runbook->current_session()) throw core::RuntimeError("no session was started");
            runbook->end_session();
            log_line(fmt::format("Session ended: {}", runbook->current_session()->session_id));
        } catch (const std::exception& e) {
            log_line(fmt::format("Warning: Could not end session: {}", core::text::error_text(e)));
        }
    }

    try {
        // Account state is saved from a fresh summary even when the reporting steps above failed.
        const portfolio::PortfolioSummary summary = portfolio->get_summary();
        _save_account_state(summary, summary.equity);
    } catch (const std::exception& e) {
        log_line(fmt::format("Failed to save account state on stop: {}", core::text::error_text(e)));
    }

    // An engine that ended on errors keeps saying so.
    if (_dashboard_status != "error") _publish_status("stopped");
    if (_telemetry) {
        try {
            // telemetry_closed_ is set after closing is attempted, even if close threw, so
            // release() does not close a second time.
            _telemetry->close();
        } catch (...) {
            // Closing is best effort: a sink that cannot flush has nothing
            // more to tell the user than its own log line.
        }
        telemetry_closed_ = true;
    }

    // The first reporting error surfaces only after session, account, status and telemetry have
    // all been handled.
    if (first_error) std::rethrow_exception(first_error);
}

// Cleanup that never throws. It cancels unfinished tasks, sets both stop events, ends a session
// that is still open, and closes telemetry if stop() did not. Every failure is caught and dropped.
void TradingEngine::release() noexcept {
    // Tasks run engine code: none may outlive the engine.
    for (auto* task : {&_revaluation_task, &_account_update_task}) {
        try {
            if (task->valid() && !task->done()) task->cancel();
        } catch (...) {
        }
    }
    if (_revaluation_stop_event) _revaluation_stop_event->set();
    if (_account_update_stop_event) _account_update_stop_event->set();
    try {
        // A session already ended, for example by stop(), has an end_time and is not ended again.
        if (runbook && runbook->current_session() && !runbook->current_session()->end_time) {
            runbook->end_session();
            log_line(fmt::format("Session ended: {}", runbook->current_session()->session_id));
        }
    } catch (const std::exception& e) {
        log_line(fmt::format("Warning: Could not end session: {}", core::text::error_text(e)));
    } catch (...) {
    }
    if (_telemetry && !telemetry_closed_) {
        // The flag is set before close, so a close that throws is never tried again.
        telemetry_closed_ = true;
        try {
            _telemetry->close();
        } catch (...) {
        }
    }
}

}  // namespace velmora::trader_core::execution
