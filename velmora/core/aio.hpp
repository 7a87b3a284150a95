#pragma once
// Coroutine helpers: the event-loop layer every asynchronous Velmora module
// stands on. Built on Boost.Asio C++20 coroutines (`awaitable`, `co_spawn`).
//
//   Task        a spawned coroutine with its own cancellation signal
//   Event       a flag coroutines can wait for; set() wakes every waiter
//   sleep_for   a cancellable pause on the context's clock (virtual time
//               under a ManualClock); sleep_until its absolute form
//   wait_for    an awaitable with a deadline (core::TimeoutError on time-out)
//   to_thread   hand a blocking call to a worker thread, resume on the loop
//   run         a blocking run of a coroutine on a fresh io_context
//
// Cancellation of a coroutine surfaces as boost::system::system_error with
// boost::asio::error::operation_aborted. It derives from std::exception, so a
// guard that catches "ordinary errors" must let it pass:
//
//     catch (const std::exception& e) {
//         if (aio::is_cancellation(e)) throw;
//         ...
//     }
//
// Coroutine rules (g++ 12): inside a coroutine body build every argument into
// a named local and then co_await it; never co_await an expression holding a
// braced init-list, a `?:` that yields class temporaries, or a capturing lambda
// temporary. Coroutines take their parameters by value. docs/async.md has more.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::core {
class Clock;
class DateTime;
}  // namespace velmora::core

namespace velmora::core::aio {

/// A coroutine returning T. Await operations with boost::asio::use_awaitable.
template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

/// Executor of the loop a coroutine runs on.
using Executor = boost::asio::any_io_executor;

/// Durations taken by the timed helpers (any std::chrono duration converts).
using Duration = std::chrono::steady_clock::duration;

/// A duration from a number of seconds with fraction (5.0 -> 5 s), for APIs
/// whose time-outs are given as floating-point seconds. Negative values and
/// NaN give zero.
Duration from_seconds(double s);

// ---------------------------------------------------------------------------
// Cancellation

/// True when `e` is the cancellation of a coroutine: a
/// boost::system::system_error carrying boost::asio::error::operation_aborted
/// (also when wrapped in boost::asio::multiple_exceptions).
bool is_cancellation(const std::exception& e) noexcept;

/// True when `e` holds a cancellation (see above) or a core::Interrupted.
bool is_cancellation(const std::exception_ptr& e) noexcept;

/// Rethrows `e` when it holds a cancellation or a core::Interrupted; does
/// nothing otherwise. For `catch (...)` guards:
///     catch (...) { aio::rethrow_if_cancellation(std::current_exception()); ... }
void rethrow_if_cancellation(const std::exception_ptr& e);

// ---------------------------------------------------------------------------
// Event

namespace detail {
struct EventState;
}

/// A flag that coroutines can wait for. A handle: copies share one event, so
/// pass it to coroutines by value.
///
/// wait() returns at once while the flag is set; otherwise it suspends until
/// set() is called, and every waiter suspended at that moment wakes even if
/// clear() follows before it runs. A waiting coroutine that is cancelled ends
/// the wait with the cancellation error.
///
/// Waiters must run on a single-threaded executor (an io_context run by one
/// thread, or a strand). set(), clear() and is_set() may be called from any
/// thread: wake-ups are posted to each waiter's executor, except to a loop
/// that has begun to shut down (an io_context being destroyed), which gets
/// nothing.
class Event {
public:
    Event();

    void set();
    void clear();
    bool is_set() const;
    Awaitable<void> wait();

private:
    std::shared_ptr<detail::EventState> state_;
};

// ---------------------------------------------------------------------------
// Timers

/// Suspends the calling coroutine for `d` on the context's clock
/// (core::clock(), read when the sleep begins): on a real-time clock a
/// steady_timer, on a ManualClock until the clock is moved past now + d, so
/// that tests run cycle waits and back-offs in virtual time. Cancellable. A
/// zero or negative duration still lets other ready work run first.
Awaitable<void> sleep_for(Duration d);

/// As sleep_for, until the context's clock reaches `deadline` (a time that
/// has passed still lets other ready work run first). On a real-time clock
/// the wait is the time left when the sleep begins.
Awaitable<void> sleep_until(DateTime deadline);

/// sleep_for and sleep_until on a given clock, for code that is handed its
/// clock instead of using the context's; `clock` must outlive the sleep.
Awaitable<void> sleep_for(Clock& clock, Duration d);
Awaitable<void> sleep_until(Clock& clock, DateTime deadline);

/// Runs `op` with a deadline on the context's clock. When `op` has not
/// finished after `timeout` it is cancelled (and waited for) and core::TimeoutError("timed out") is thrown.
/// An exception from `op` propagates unchanged, as soon as it happens.
Awaitable<void> wait_for(Awaitable<void> op, Duration timeout);

namespace detail {
template <class T>
Awaitable<void> store_into(Awaitable<T> op, std::optional<T>& out) {
    T value = co_await std::move(op);
    out.emplace(std::move(value));
}
}  // namespace detail

/// Value form of wait_for: the value of `op`, or core::TimeoutError.
template <class T>
    requires(!std::is_void_v<T>)
Awaitable<T> wait_for(Awaitable<T> op, Duration timeout) {
    std::optional<T> out;
    Awaitable<void> inner = detail::store_into(std::move(op), out);
    co_await wait_for(std::move(inner), timeout);
    co_return std::move(*out);
}

// ---------------------------------------------------------------------------
// Task

namespace detail {
struct TaskState;
}

/// A coroutine spawned on an executor, with its own cancellation signal. A
/// handle: copies refer to the same task, and the task runs on whether or not
/// a handle is kept.
class Task {
public:
    /// An empty handle (valid() is false); cancel() does nothing, done() is true.
    Task() = default;

    /// Starts `body` on `ex`. `name` shows in logs and messages.
    static Task spawn(Executor ex, Awaitable<void> body, std::string name = {});

    /// Asks the task to stop: a terminal cancellation reaches the operation it
    /// awaits (sleep_for, Event::wait, wait_for, to_thread, Asio I/O), which
    /// throws the cancellation error. Callable from any thread; does nothing
    /// once the task is done or its loop has begun to shut down (an
    /// io_context being destroyed). Calling it again repeats the request.
    void cancel();

    /// True once the coroutine has finished, however it ended.
    bool done() const;
    /// True when cancel() has been called.
    bool cancel_requested() const;
    /// True when the task has finished with a cancellation error.
    bool cancelled() const;
    /// The exception the task ended with (null on success or while running).
    std::exception_ptr error() const;
    const std::string& name() const;
    bool valid() const { return static_cast<bool>(state_); }

    /// Waits until the task has finished. Never rethrows the task's exception
    /// (see error()); it throws only when the joining coroutine is itself
    /// cancelled.
    Awaitable<void> join() const;

private:
    std::shared_ptr<detail::TaskState> state_;
};

/// Task::spawn(ex, body, name).
Task spawn(Executor ex, Awaitable<void> body, std::string name = {});

namespace detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

/// A coroutine factory: a callable taking no arguments that returns Awaitable<T>.
template <class F>
concept CoroutineFactory =
    std::is_invocable_v<std::decay_t<F>&> && is_awaitable<std::invoke_result_t<std::decay_t<F>&>>::value;

/// Awaits the coroutine made by `(*f)()`; holding `f` keeps a coroutine
/// lambda's captures alive for as long as its coroutine runs.
template <class T, class F>
Awaitable<T> call_holding(std::shared_ptr<F> f) {
    Awaitable<T> body = (*f)();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        co_return co_await std::move(body);
    }
}
}  // namespace detail

/// Spawns the coroutine made by calling `f()`, keeping `f` (and so the
/// captures of a coroutine lambda) alive until the task has finished.
template <detail::CoroutineFactory F>
    requires std::is_same_v<std::invoke_result_t<std::decay_t<F>&>, Awaitable<void>>
Task spawn(Executor ex, F&& f, std::string name = {}) {
    auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    Awaitable<void> body = detail::call_holding<void>(std::move(holder));
    return Task::spawn(std::move(ex), std::move(body), std::move(name));
}

// ---------------------------------------------------------------------------
// Worker threads

namespace detail {

template <class R>
struct WorkerResult {
    std::optional<R> value;
    std::exception_ptr error;
    template <class C>
    void fill(C& call) {
        try {
            value.emplace(call());
        } catch (...) {
            error = std::current_exception();
        }
    }
    R take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct WorkerResult<void> {
    std::exception_ptr error;
    template <class C>
    void fill(C& call) {
        try {
            call();
        } catch (...) {
            error = std::current_exception();
        }
    }
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

/// Runs `job` on the worker pool and resumes on the caller's executor once it
/// has returned. `job` must not throw. Cancellable: the coroutine ends at
/// once, the job runs on to its end.
Awaitable<void> run_on_worker(std::function<void()> job);

template <class R, class C>
Awaitable<R> to_thread_impl(C call) {
    auto result = std::make_shared<WorkerResult<R>>();
    auto shared_call = std::make_shared<C>(std::move(call));
    std::function<void()> job = [shared_call, result] { result->fill(*shared_call); };
    co_await run_on_worker(std::move(job));
    co_return result->take();
}

}  // namespace detail

/// Calls `f(args...)` on the process-wide worker pool (a small fixed number
/// of threads, created on first use and joined at exit) and resumes on the
/// caller's executor with its result, or rethrows its exception there. The
/// callable and the arguments are copied or moved into the call. Cancelling
/// the awaiting coroutine ends the wait at once; the call already running
/// goes on to its end and its result is dropped.
template <class F, class... Args>
auto to_thread(F&& f, Args&&... args)
    -> Awaitable<std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>> {
    using R = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>;
    auto call = [fn = std::forward<F>(f), ... bound = std::forward<Args>(args)]() mutable -> R {
        return std::invoke(fn, bound...);
    };
    return detail::to_thread_impl<R>(std::move(call));
}

/// Number of threads of the worker pool.
inline constexpr int kWorkerThreads = 8;

// ---------------------------------------------------------------------------
// Blocking runs

struct RunOptions {
    /// When true, SIGINT and SIGTERM cancel the main task while the run goes
    /// on, and run() then throws core::Interrupted.
    bool handle_signals = false;
};

/// True when an event loop made by run() is running on the calling thread.
bool loop_running();

/// Executor of the loop running on the calling thread; core::RuntimeError
/// "no event loop is running" when there is none.
Executor current_executor();

namespace detail {
/// Runs `main` as a task on a fresh io_context on the calling thread.
void run_main(Awaitable<void> main, const RunOptions& options);
}  // namespace detail

/// Runs `main` to completion on a fresh io_context on the calling thread and
/// returns its value or rethrows its exception. When `main` has finished,
/// tasks still running on the loop are cancelled and waited for, and so are
/// worker calls still running for it. Throws core::RuntimeError "an event
/// loop is already running" when called while a loop runs on this thread.
/// With options.handle_signals, a SIGINT or SIGTERM during the run cancels
/// `main`, and run() throws core::Interrupted however `main` then ended.
template <class T>
T run(Awaitable<T> main, RunOptions options = {}) {
    if constexpr (std::is_void_v<T>) {
        detail::run_main(std::move(main), options);
    } else {
        std::optional<T> out;
        Awaitable<void> body = detail::store_into(std::move(main), out);
        detail::run_main(std::move(body), options);
        return std::move(*out);
    }
}

/// Runs the coroutine made by calling `f()` inside the fresh loop (so `f` may
/// use current_executor()), keeping `f` and its captures alive for the run.
template <detail::CoroutineFactory F>
auto run(F&& f, RunOptions options = {}) {
    using T = typename std::invoke_result_t<std::decay_t<F>&>::value_type;
    auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    Awaitable<T> main = detail::call_holding<T>(std::move(holder));
    return run<T>(std::move(main), options);
}

}  // namespace velmora::core::aio
