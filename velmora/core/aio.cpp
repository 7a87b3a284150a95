#include "velmora/core/aio.hpp"

#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::core::aio {

namespace asio = boost::asio;
using boost::asio::use_awaitable;

Duration from_seconds(double s) {
    if (!(s > 0)) return Duration::zero();
    const std::chrono::duration<double> d(s);
    if (d >= std::chrono::duration<double>(Duration::max())) return Duration::max();
    return std::chrono::duration_cast<Duration>(d);
}

// ---------------------------------------------------------------------------
// Cancellation

bool is_cancellation(const std::exception& e) noexcept {
    if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
        return se->code() == asio::error::operation_aborted;
    }
    if (const auto* me = dynamic_cast<const asio::multiple_exceptions*>(&e)) {
        return is_cancellation(me->first_exception());
    }
    return false;
}

bool is_cancellation(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const Interrupted&) {
        return true;
    } catch (const std::exception& ex) {
        return is_cancellation(ex);
    } catch (...) {
        return false;
    }
}

void rethrow_if_cancellation(const std::exception_ptr& e) {
    if (is_cancellation(e)) std::rethrow_exception(e);
}

// ---------------------------------------------------------------------------
// Parking
//
// A coroutine that waits for another thread parks on a steady_timer of its own
// frame, set to expire never. What the other thread holds of it is a Parking:
// no I/O object, only the loop's executor. Its wake() posts to the loop, where
// the timer's expiry is moved into the past; that completes a pending wait and
// makes a wait not yet started complete at once, so a wake-up posted from
// another thread cannot be lost. The timer is used and destroyed on the loop
// only, so no other thread can end up destroying it after its io_context; and
// once the coroutine has left, wake() posts nothing, so no thread posts to a
// loop that may be gone.
//
// A loop destroyed with coroutines still parked on it (a plain io_context
// torn down) destroys their frames only while its scheduler empties its
// queue, which it does without its lock: a post from another thread then
// would race that, and one that came after it would never be freed. So
// wake() posts through the loop's LoopGate, which posts nothing once the
// loop has begun to shut down.

namespace detail {

// A service of a loop's execution context that tells whether the context
// has begun to shut down. Services shut down newest first and the scheduler
// is a context's first service, so the gate closes before the scheduler
// ends; a post under the gate's lock is over before it closes.
class LoopGate : public asio::execution_context::service {
public:
    struct State {
        std::mutex mutex;
        bool open = true;

        // Any thread: posts `f` to `ex` (of this gate's context) unless the
        // context has begun to shut down.
        template <class F>
        void post(const Executor& ex, F&& f) {
            std::scoped_lock lock(mutex);
            if (open) asio::post(ex, std::forward<F>(f));
        }

        // As post(), but on the thread that runs the io_context of `ex`
        // (inside one of its handlers), where the context cannot end
        // meanwhile, `f` runs at once.
        template <class F>
        void dispatch(const Executor& ex, F&& f) {
            std::unique_lock lock(mutex);
            if (!open) return;
            const auto* io = ex.target<asio::io_context::executor_type>();
            if (io != nullptr && io->running_in_this_thread()) {
                lock.unlock();
                asio::dispatch(ex, std::forward<F>(f));
            } else {
                asio::post(ex, std::forward<F>(f));
            }
        }
    };

    static asio::execution_context::id id;

    explicit LoopGate(asio::execution_context& ctx) : service(ctx), state_(std::make_shared<State>()) {}

    // The gate of the context `ex` belongs to; it outlives the context.
    static std::shared_ptr<State> of(const Executor& ex) {
        return asio::use_service<LoopGate>(asio::query(ex, asio::execution::context)).state_;
    }

private:
    void shutdown() override {
        std::scoped_lock lock(state_->mutex);
        state_->open = false;
    }

    std::shared_ptr<State> state_;
};

asio::execution_context::id LoopGate::id;

class Parking : public std::enable_shared_from_this<Parking> {
public:
    Parking(Executor ex, asio::steady_timer& timer) : ex_(std::move(ex)), gate_(LoopGate::of(ex_)), timer_(&timer) {}

    // Any thread.
    void wake() {
        std::scoped_lock lock(mutex_);
        if (timer_ == nullptr) return;
        gate_->post(ex_, [self = shared_from_this()] { self->expire(); });
    }

    // On the loop, when the coroutine stops waiting in any way.
    void leave() {
        std::scoped_lock lock(mutex_);
        timer_ = nullptr;
    }

    // On the loop: true once a wake-up moved the timer.
    bool woken() const {
        std::scoped_lock lock(mutex_);
        return woken_;
    }

private:
    void expire() {
        std::scoped_lock lock(mutex_);
        if (timer_ == nullptr) return;
        woken_ = true;
        timer_->expires_at(asio::steady_timer::time_point::min());
    }

    mutable std::mutex mutex_;
    Executor ex_;
    std::shared_ptr<LoopGate::State> gate_;
    asio::steady_timer* timer_;  // null once the coroutine left
    bool woken_ = false;
};

struct EventState {
    mutable std::mutex mutex;
    bool flag = false;
    // Waiters that set() has not woken yet.
    std::vector<std::shared_ptr<Parking>> waiters;

    bool listed(const std::shared_ptr<Parking>& p) const {
        return std::find(waiters.begin(), waiters.end(), p) != waiters.end();
    }
};

}  // namespace detail

using detail::Parking;

namespace {

// Parks the running coroutine on `timer` until the scope ends, also when its
// frame is destroyed without being resumed (a torn-down io_context).
class Parked {
public:
    Parked(const Executor& ex, asio::steady_timer& timer)
        : parking_(std::make_shared<Parking>(ex, timer)) {}
    ~Parked() { parking_->leave(); }
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;

    const std::shared_ptr<Parking>& parking() const { return parking_; }

private:
    std::shared_ptr<Parking> parking_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Event
//
// A waiter is woken when set() takes it off the event's list; `listed`, read
// under the event's mutex, tells a wake-up from a cancellation.

Event::Event() : state_(std::make_shared<detail::EventState>()) {}

void Event::set() {
    std::scoped_lock lock(state_->mutex);
    state_->flag = true;
    for (auto& p : state_->waiters) p->wake();
    state_->waiters.clear();
}

void Event::clear() {
    std::scoped_lock lock(state_->mutex);
    state_->flag = false;
}

bool Event::is_set() const {
    std::scoped_lock lock(state_->mutex);
    return state_->flag;
}

namespace {

// Keeps a waiter listed on its event for as long as the waiting coroutine
// waits, also when its frame is destroyed without being resumed.
class WaiterListing {
public:
    WaiterListing(std::shared_ptr<detail::EventState> state, std::shared_ptr<Parking> parking)
        : state_(std::move(state)), parking_(std::move(parking)) {}
    ~WaiterListing() {
        std::scoped_lock lock(state_->mutex);
        std::erase(state_->waiters, parking_);
    }
    WaiterListing(const WaiterListing&) = delete;
    WaiterListing& operator=(const WaiterListing&) = delete;

private:
    std::shared_ptr<detail::EventState> state_;
    std::shared_ptr<Parking> parking_;
};

}  // namespace

Awaitable<void> Event::wait() {
    auto state = state_;  // the event may be destroyed while we wait
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    Parked parked(ex, timer);
    {
        std::scoped_lock lock(state->mutex);
        if (state->flag) co_return;
        state->waiters.push_back(parked.parking());
    }
    WaiterListing listing(state, parked.parking());
    boost::system::error_code ec;
    auto token = asio::redirect_error(use_awaitable, ec);
    co_await timer.async_wait(token);
    {
        std::scoped_lock lock(state->mutex);
        if (!state->listed(parked.parking())) co_return;
    }
    if (!ec) ec = asio::error::operation_aborted;
    throw boost::system::system_error(ec, "Event::wait");
}

// ---------------------------------------------------------------------------
// Timers

namespace {

Awaitable<void> sleep_real(Duration d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(use_awaitable);
}

// Drops the clock's wake-up when the sleep ends in any way, also when its
// frame is destroyed without being resumed (a torn-down io_context).
class WakeRegistration {
public:
    WakeRegistration(Clock& clock, Clock::WakeId id) : clock_(clock), id_(id) {}
    ~WakeRegistration() { clock_.cancel_wake(id_); }
    WakeRegistration(const WakeRegistration&) = delete;
    WakeRegistration& operator=(const WakeRegistration&) = delete;

private:
    Clock& clock_;
    Clock::WakeId id_;
};

// A sleep on a clock moved by hand parks as an Event waiter does; the clock's
// wake-up, called on whatever thread moves it, holds only the Parking.
Awaitable<void> sleep_virtual(Clock* clock, DateTime deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
    Parked parked(ex, timer);
    auto wake = [parking = parked.parking()] { parking->wake(); };
    WakeRegistration registration(*clock, clock->wake_at(deadline, std::move(wake)));
    boost::system::error_code ec;
    auto token = asio::redirect_error(use_awaitable, ec);
    co_await timer.async_wait(token);
    if (parked.parking()->woken()) co_return;
    if (!ec) ec = asio::error::operation_aborted;
    throw boost::system::system_error(ec, "sleep");
}

}  // namespace

Awaitable<void> sleep_for(Clock& clock, Duration d) {
    if (clock.is_real_time()) return sleep_real(d);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d);
    return sleep_virtual(&clock, clock.now() + micros);
}

Awaitable<void> sleep_until(Clock& clock, DateTime deadline) {
    if (clock.is_real_time()) {
        const Duration left = std::chrono::duration_cast<Duration>(deadline - clock.now());
        return sleep_real(left);
    }
    return sleep_virtual(&clock, deadline);
}

Awaitable<void> sleep_for(Duration d) { return sleep_for(clock(), d); }

Awaitable<void> sleep_until(DateTime deadline) { return sleep_until(clock(), deadline); }

namespace {

// Awaits `op` and keeps its exception instead of throwing it. The `||` of
// Asio 1.81 waits for the first *successful* branch, so an operation that
// fails early would otherwise be reported as a time-out once the timer ends.
Awaitable<void> capture_error(Awaitable<void> op, std::shared_ptr<std::exception_ptr> error) {
    try {
        co_await std::move(op);
    } catch (...) {
        *error = std::current_exception();
    }
}

}  // namespace

Awaitable<void> wait_for(Awaitable<void> op, Duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto error = std::make_shared<std::exception_ptr>();
    Awaitable<void> guarded = capture_error(std::move(op), error);
    Awaitable<void> deadline = sleep_for(timeout);
    auto race = std::move(guarded) || std::move(deadline);
    auto winner = co_await std::move(race);
    // The group has waited for both branches: `op` is finished either way.
    if (winner.index() == 1) throw TimeoutError("timed out");
    if (*error) std::rethrow_exception(*error);
}

// ---------------------------------------------------------------------------
// Loop registry
//
// Every loop made by run() is listed with the tasks spawned on it and the
// number of worker calls still running for it, so that the run can cancel and
// wait for them before its io_context goes away.

struct LoopState;

struct detail::TaskState {
    Executor executor;
    std::shared_ptr<detail::LoopGate::State> gate;  // of `executor`'s context
    std::string name;
    asio::cancellation_signal signal;  // emitted on `executor` only
    std::atomic<bool> done{false};
    std::atomic<bool> cancel_requested{false};
    std::exception_ptr error;  // written before `done` is set
    Event finished;
    std::weak_ptr<LoopState> loop;
    // Touched on `executor` only:
    bool started = false;         // the body has begun
    bool cancel_pending = false;  // cancelled before the body began
    bool stop_sent = false;       // run() has cancelled it while shutting down
};

namespace {

// Delivers a terminal cancellation to the task; runs on its executor. Before
// the body has begun the request is only recorded: Asio 1.81's co_spawn entry
// point throws outside any handler when its signal fires before the first
// resumption, so task_body turns the recorded request into the cancellation
// error itself.
void deliver_cancel(const std::shared_ptr<detail::TaskState>& t) {
    if (t->done.load()) return;
    if (!t->started) {
        t->cancel_pending = true;
        return;
    }
    t->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace

struct LoopState {
    asio::io_context* context = nullptr;

    std::mutex mutex;
    std::unordered_map<const detail::TaskState*, std::weak_ptr<detail::TaskState>> tasks;
    std::condition_variable jobs_cv;
    int jobs = 0;

    void add_task(const std::shared_ptr<detail::TaskState>& t) {
        std::scoped_lock lock(mutex);
        tasks.emplace(t.get(), t);
    }
    void remove_task(const detail::TaskState* t) {
        std::scoped_lock lock(mutex);
        tasks.erase(t);
    }
    std::vector<std::shared_ptr<detail::TaskState>> live_tasks() {
        std::vector<std::shared_ptr<detail::TaskState>> out;
        std::scoped_lock lock(mutex);
        for (auto& [key, weak] : tasks) {
            if (auto t = weak.lock(); t && !t->done.load()) out.push_back(std::move(t));
        }
        return out;
    }
    void job_started() {
        std::scoped_lock lock(mutex);
        ++jobs;
    }
    void job_finished() {
        std::scoped_lock lock(mutex);
        if (--jobs == 0) jobs_cv.notify_all();
    }
    void wait_for_jobs() {
        std::unique_lock lock(mutex);
        jobs_cv.wait(lock, [this] { return jobs == 0; });
    }
};

namespace {

std::mutex g_loops_mutex;
std::vector<std::shared_ptr<LoopState>> g_loops;
thread_local LoopState* t_loop = nullptr;

// The run() loop that `ex` belongs to, if any.
std::shared_ptr<LoopState> loop_of(const Executor& ex) {
    const asio::execution_context* ctx = &asio::query(ex, asio::execution::context);
    std::scoped_lock lock(g_loops_mutex);
    for (auto& l : g_loops) {
        if (l->context == ctx) return l;
    }
    return nullptr;
}

// Marks the calling thread as running `loop` for the lifetime of the scope.
class LoopScope {
public:
    explicit LoopScope(std::shared_ptr<LoopState> loop) : loop_(std::move(loop)) {
        std::scoped_lock lock(g_loops_mutex);
        g_loops.push_back(loop_);
        t_loop = loop_.get();
    }
    ~LoopScope() {
        t_loop = nullptr;
        std::scoped_lock lock(g_loops_mutex);
        std::erase(g_loops, loop_);
    }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

private:
    std::shared_ptr<LoopState> loop_;
};

}  // namespace

bool loop_running() { return t_loop != nullptr; }

Executor current_executor() {
    if (!t_loop) throw RuntimeError("no event loop is running");
    return t_loop->context->get_executor();
}

// ---------------------------------------------------------------------------
// Task

namespace {

Awaitable<void> task_body(std::shared_ptr<detail::TaskState> state, Awaitable<void> body) {
    // Begin on a later turn of the loop, never inside the spawn() call, so
    // the spawner runs on until it awaits something before the task's first
    // step.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, use_awaitable);
    state->started = true;
    if (state->cancel_pending) {
        const boost::system::system_error aborted(asio::error::operation_aborted, "task cancelled before it started");
        state->error = std::make_exception_ptr(aborted);
    } else {
        try {
            co_await std::move(body);
        } catch (...) {
            state->error = std::current_exception();
        }
    }
    // The body is over. co_spawn's entry point may still await once before it
    // delivers the completion, and with a cancellation recorded that await
    // would throw outside any handler: stop turning cancellation into
    // exceptions for the rest of this coroutine thread.
    co_await asio::this_coro::throw_if_cancelled(false);
}

}  // namespace

Task Task::spawn(Executor ex, Awaitable<void> body, std::string name) {
    Task task;
    task.state_ = std::make_shared<detail::TaskState>();
    auto& st = task.state_;
    st->executor = ex;
    st->gate = detail::LoopGate::of(ex);
    st->name = std::move(name);
    auto loop = loop_of(ex);
    if (loop) {
        st->loop = loop;
        loop->add_task(st);
    }
    auto on_done = [st = task.state_](std::exception_ptr) {
        st->done.store(true);
        if (auto l = st->loop.lock()) l->remove_task(st.get());
        st->finished.set();
    };
    Awaitable<void> wrapped = task_body(task.state_, std::move(body));
    asio::co_spawn(ex, std::move(wrapped), asio::bind_cancellation_slot(st->signal.slot(), std::move(on_done)));
    return task;
}

Task spawn(Executor ex, Awaitable<void> body, std::string name) {
    return Task::spawn(std::move(ex), std::move(body), std::move(name));
}

void Task::cancel() {
    if (!state_ || state_->done.load()) return;
    state_->cancel_requested.store(true);
    auto st = state_;
    // Through the gate: from another thread the loop may be ending or gone.
    st->gate->dispatch(st->executor, [st] { deliver_cancel(st); });
}

bool Task::done() const { return !state_ || state_->done.load(); }

bool Task::cancel_requested() const { return state_ && state_->cancel_requested.load(); }

bool Task::cancelled() const { return done() && state_ && is_cancellation(state_->error); }

std::exception_ptr Task::error() const {
    if (!state_ || !state_->done.load()) return nullptr;
    return state_->error;
}

const std::string& Task::name() const {
    static const std::string empty;
    return state_ ? state_->name : empty;
}

Awaitable<void> Task::join() const {
    auto st = state_;
    if (!st || st->done.load()) co_return;
    co_await st->finished.wait();
}

// ---------------------------------------------------------------------------
// Worker threads

namespace {

// The worker pool, joined (queued calls finished) when the process exits.
class WorkerPool {
public:
    WorkerPool() : pool_(kWorkerThreads) {}
    ~WorkerPool() { pool_.join(); }
    asio::thread_pool& get() { return pool_; }

private:
    asio::thread_pool pool_;
};

asio::thread_pool& worker_pool() {
    static WorkerPool pool;
    return pool.get();
}

}  // namespace

namespace detail {

Awaitable<void> run_on_worker(std::function<void()> job) {
    auto ex = co_await asio::this_coro::executor;
    Event finished;
    auto loop = loop_of(ex);
    if (loop) loop->job_started();
    // The parked wait below keeps a plain io_context::run() going until the
    // call ends. The call holds nothing of the loop: it may end after a
    // plain io_context that awaited it was destroyed.
    auto call = [job = std::move(job), finished, loop]() mutable {
        job();
        finished.set();
        if (loop) loop->job_finished();
    };
    asio::post(worker_pool(), std::move(call));
    co_await finished.wait();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Blocking runs

namespace {

// Cancels the main task on SIGINT/SIGTERM, for as long as it exists.
class SignalWatch {
public:
    SignalWatch(asio::io_context& ctx, Task main) : signals_(ctx, SIGINT, SIGTERM), main_(std::move(main)) { arm(); }
    ~SignalWatch() {
        boost::system::error_code ignored;
        signals_.cancel(ignored);
    }
    bool interrupted() const { return interrupted_; }

private:
    void arm() {
        signals_.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            interrupted_ = true;
            main_.cancel();
            arm();
        });
    }

    asio::signal_set signals_;
    Task main_;
    bool interrupted_ = false;
};

}  // namespace

namespace detail {

void run_main(Awaitable<void> main, const RunOptions& options) {
    if (t_loop) throw RuntimeError("an event loop is already running");

    auto loop = std::make_shared<LoopState>();
    asio::io_context ctx(1);
    loop->context = &ctx;
    LoopScope scope(loop);

    std::exception_ptr handler_error;
    // Runs handlers until `finished()` holds; false when the loop ran out of
    // work first (nothing left could ever make it hold).
    auto drive = [&](auto finished) {
        while (!finished()) {
            try {
                if (ctx.run_one() == 0) return false;
            } catch (...) {
                if (!handler_error) handler_error = std::current_exception();
            }
        }
        return true;
    };

    Task task = Task::spawn(ctx.get_executor(), std::move(main), "main");
    bool interrupted = false;
    bool completed = false;
    {
        std::optional<SignalWatch> signals;
        if (options.handle_signals) signals.emplace(ctx, task);
        completed = drive([&] { return task.done(); });
        if (signals) interrupted = signals->interrupted();
    }

    // Cancel what is left on the loop and let it unwind, then wait for the
    // worker calls that will still post back to this io_context.
    drive([&] {
        auto live = loop->live_tasks();
        for (auto& t : live) {
            if (t->stop_sent) continue;
            t->stop_sent = true;
            asio::dispatch(t->executor, [t] { deliver_cancel(t); });
        }
        return live.empty();
    });
    loop->wait_for_jobs();

    if (interrupted) throw Interrupted{};
    if (!completed) throw RuntimeError("the event loop ran out of work before the main task finished");
    if (auto e = task.error()) std::rethrow_exception(e);
    if (handler_error) std::rethrow_exception(handler_error);
}

}  // namespace detail

}  // namespace velmora::core::aio
