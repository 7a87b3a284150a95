#include "velmora/core/aio.hpp"

#include "velmora/core/datetime.hpp"
#include "velmora/core/errors.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace aio = velmora::core::aio;
namespace core = velmora::core;
using aio::Awaitable;
using namespace std::chrono_literals;

namespace {

// A bound on waits that should end almost at once, so that a fault fails the
// test with a TimeoutError instead of hanging it.
constexpr auto kGuard = 10s;

// Lets every handler already queued on the loop run before going on.
Awaitable<void> yield_once() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

Awaitable<void> wait_event(aio::Event ev) { co_await ev.wait(); }

// Joins `t` within kGuard.
Awaitable<void> join_guarded(aio::Task t) {
    Awaitable<void> join = t.join();
    co_await aio::wait_for(std::move(join), kGuard);
}

// ---------------------------------------------------------------------------
// Cancellation

// What a task can be blocked in when it is cancelled.
enum class BlockedIn { Sleep, EventWait, WaitFor, ToThread };

struct CancelCase {
    const char* name;
    BlockedIn blocked_in;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class TaskCancel : public ::testing::TestWithParam<CancelCase> {};

// Signals `started`, then blocks in the operation under test for an hour.
Awaitable<void> blocked_body(BlockedIn what, aio::Event started, std::shared_future<void> release) {
    started.set();
    switch (what) {
        case BlockedIn::Sleep:
            co_await aio::sleep_for(1h);
            break;
        case BlockedIn::EventWait: {
            aio::Event never;
            co_await never.wait();
            break;
        }
        case BlockedIn::WaitFor: {
            aio::Event never;
            Awaitable<void> op = never.wait();
            co_await aio::wait_for(std::move(op), 1h);
            break;
        }
        case BlockedIn::ToThread: {
            auto block = [release] { release.wait(); };
            co_await aio::to_thread(block);
            break;
        }
    }
}

TEST_P(TaskCancel, EndsTheTaskPromptlyAndJoinReturns) {
    std::promise<void> release_promise;
    std::shared_future<void> release = release_promise.get_future().share();
    aio::Task task;
    aio::run([&]() -> Awaitable<void> {
        aio::Event started;
        auto ex = co_await boost::asio::this_coro::executor;
        task = aio::spawn(ex, blocked_body(GetParam().blocked_in, started, release), "blocked");
        co_await started.wait();
        EXPECT_FALSE(task.done());
        task.cancel();
        task.cancel();  // idempotent
        co_await join_guarded(task);
        release_promise.set_value();  // lets a worker call end (run() waits for it)
    });
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(task.cancel_requested());
    EXPECT_TRUE(task.cancelled());
    EXPECT_TRUE(aio::is_cancellation(task.error()));
    task.cancel();  // harmless once done
}

INSTANTIATE_TEST_SUITE_P(Aio, TaskCancel,
                         ::testing::Values(CancelCase{"Sleep", BlockedIn::Sleep},
                                           CancelCase{"EventWait", BlockedIn::EventWait},
                                           CancelCase{"WaitFor", BlockedIn::WaitFor},
                                           CancelCase{"ToThread", BlockedIn::ToThread}),
                         [](const auto& info) { return std::string(info.param.name); });

Awaitable<void> mark_started(std::shared_ptr<bool> ran) {
    *ran = true;
    co_return;
}

TEST(Aio, SpawnStartsOnALaterTurnAndCancelBeforeStartSkipsTheBody) {
    auto ran = std::make_shared<bool>(false);
    auto skipped = std::make_shared<bool>(false);
    aio::Task first;
    aio::Task second;
    aio::run([&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        first = aio::spawn(ex, mark_started(ran));
        EXPECT_FALSE(*ran);  // not run inside spawn()
        second = aio::spawn(ex, mark_started(skipped));
        second.cancel();
        co_await join_guarded(first);
        co_await join_guarded(second);
    });
    EXPECT_TRUE(*ran);
    EXPECT_EQ(first.error(), nullptr);
    EXPECT_FALSE(*skipped);
    EXPECT_TRUE(second.cancelled());
}

// A guard for ordinary errors that lets cancellation through, in both forms.
Awaitable<void> guarded_sleeper(std::shared_ptr<int> swallowed, bool catch_all) {
    if (catch_all) {
        try {
            co_await aio::sleep_for(1h);
        } catch (...) {
            aio::rethrow_if_cancellation(std::current_exception());
            ++*swallowed;
        }
    } else {
        try {
            co_await aio::sleep_for(1h);
        } catch (const std::exception& e) {
            if (aio::is_cancellation(e)) throw;
            ++*swallowed;
        }
    }
}

TEST(Aio, GuardLetsCancellationThrough) {
    for (bool catch_all : {false, true}) {
        auto swallowed = std::make_shared<int>(0);
        aio::Task task;
        aio::run([&]() -> Awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            task = aio::spawn(ex, guarded_sleeper(swallowed, catch_all));
            co_await yield_once();
            task.cancel();
            co_await join_guarded(task);
        });
        EXPECT_TRUE(task.cancelled()) << catch_all;
        EXPECT_EQ(*swallowed, 0) << catch_all;
    }
}

TEST(Aio, IsCancellationTellsKinds) {
    const boost::system::system_error aborted(boost::asio::error::operation_aborted);
    const boost::system::system_error refused(boost::asio::error::connection_refused);
    const core::RuntimeError runtime("boom");
    EXPECT_TRUE(aio::is_cancellation(aborted));
    EXPECT_FALSE(aio::is_cancellation(refused));
    EXPECT_FALSE(aio::is_cancellation(runtime));

    EXPECT_TRUE(aio::is_cancellation(std::make_exception_ptr(aborted)));
    EXPECT_TRUE(aio::is_cancellation(std::make_exception_ptr(core::Interrupted{})));
    EXPECT_FALSE(aio::is_cancellation(std::make_exception_ptr(runtime)));
    EXPECT_FALSE(aio::is_cancellation(std::exception_ptr{}));
    EXPECT_THROW(aio::rethrow_if_cancellation(std::make_exception_ptr(core::Interrupted{})), core::Interrupted);
    EXPECT_NO_THROW(aio::rethrow_if_cancellation(std::make_exception_ptr(runtime)));
}

TEST(Aio, TaskErrorIsKeptAndJoinDoesNotRethrow) {
    aio::Task task;
    aio::run([&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto fail = []() -> Awaitable<void> {
            throw core::ValueError("bad value");
            co_return;
        };
        task = aio::spawn(ex, fail, "failing");
        co_await join_guarded(task);
    });
    ASSERT_TRUE(task.done());
    EXPECT_FALSE(task.cancelled());
    EXPECT_EQ(task.name(), "failing");
    try {
        std::rethrow_exception(task.error());
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "bad value");
    }
}

// ---------------------------------------------------------------------------
// wait_for

Awaitable<void> watch_cancel(aio::Event never, std::shared_ptr<bool> saw_cancel) {
    try {
        co_await never.wait();
    } catch (const std::exception& e) {
        *saw_cancel = aio::is_cancellation(e);
        throw;
    }
}

TEST(Aio, WaitForTimesOutAndCancelsTheOperation) {
    auto saw_cancel = std::make_shared<bool>(false);
    aio::run([&]() -> Awaitable<void> {
        aio::Event never;
        Awaitable<void> op = watch_cancel(never, saw_cancel);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(co_await aio::wait_for(std::move(op), 20ms), core::TimeoutError);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
        // The timed-out operation has already been cancelled and has ended.
        EXPECT_TRUE(*saw_cancel);
    });
}

Awaitable<int> value_when_set(aio::Event ev, int value) {
    co_await ev.wait();
    co_return value;
}

Awaitable<void> set_later(aio::Event ev) {
    co_await yield_once();
    ev.set();
}

TEST(Aio, WaitForReturnsTheValueInTime) {
    const int got = aio::run([]() -> Awaitable<int> {
        aio::Event ev;
        auto ex = co_await boost::asio::this_coro::executor;
        aio::spawn(ex, set_later(ev));
        Awaitable<int> op = value_when_set(ev, 42);
        co_return co_await aio::wait_for(std::move(op), kGuard);
    });
    EXPECT_EQ(got, 42);
}

Awaitable<int> fail_now() {
    throw core::ValueError("no quote");
    co_return 0;
}

TEST(Aio, WaitForPassesAnErrorOnAtOnce) {
    aio::run([]() -> Awaitable<void> {
        // An inner deadline of an hour: the error must not wait for it.
        Awaitable<int> failing = fail_now();
        Awaitable<int> inner = aio::wait_for(std::move(failing), 1h);
        try {
            co_await aio::wait_for(std::move(inner), kGuard);
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), "no quote");
        }
    });
}

// ---------------------------------------------------------------------------
// Event

Awaitable<void> count_when_set(aio::Event ev, std::shared_ptr<int> woken) {
    co_await ev.wait();
    ++*woken;
}

TEST(Aio, EventWakesEveryWaiter) {
    auto woken = std::make_shared<int>(0);
    aio::run([&]() -> Awaitable<void> {
        aio::Event ev;
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<aio::Task> waiters;
        for (int i = 0; i < 3; ++i) waiters.push_back(aio::spawn(ex, count_when_set(ev, woken)));
        co_await yield_once();
        EXPECT_FALSE(ev.is_set());
        EXPECT_EQ(*woken, 0);
        for (auto& w : waiters) EXPECT_FALSE(w.done());
        ev.set();
        ev.clear();  // waiters suspended at set() still wake
        EXPECT_FALSE(ev.is_set());
        for (auto& w : waiters) co_await join_guarded(w);
        EXPECT_EQ(*woken, 3);
        for (auto& w : waiters) EXPECT_EQ(w.error(), nullptr);
    });
}

TEST(Aio, EventSetReturnsAtOnceAndCanBeSetFromAnotherThread) {
    aio::run([]() -> Awaitable<void> {
        aio::Event ev;
        ev.set();
        co_await ev.wait();  // already set: no suspension needed
        EXPECT_TRUE(ev.is_set());

        aio::Event cross;
        std::thread setter([cross]() mutable { cross.set(); });
        Awaitable<void> op = wait_event(cross);
        co_await aio::wait_for(std::move(op), kGuard);
        setter.join();
    });
}

TEST(Aio, EventOutlivesALoopTornDownWhileWaiting) {
    aio::Event ev;
    aio::Task waiting;
    {
        boost::asio::io_context ctx;
        waiting = aio::spawn(ctx.get_executor(), wait_event(ev));
        ctx.poll();  // the task is now suspended in ev.wait()
    }  // destroyed without resuming the waiter
    ev.set();  // must not reach the gone waiter
    EXPECT_TRUE(ev.is_set());
    waiting.cancel();  // nor may a cancellation reach the gone loop
    EXPECT_TRUE(waiting.cancel_requested());
    EXPECT_FALSE(waiting.done());
}

// ---------------------------------------------------------------------------
// to_thread

TEST(Aio, ToThreadReturnsAValueOnTheCallersThread) {
    aio::run([]() -> Awaitable<void> {
        const auto loop_thread = std::this_thread::get_id();
        auto work = [](int a, int b) { return std::make_pair(a * b, std::this_thread::get_id()); };
        auto [product, worker] = co_await aio::to_thread(work, 6, 7);
        EXPECT_EQ(product, 42);
        EXPECT_NE(worker, loop_thread);
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);

        auto text = [] { return std::string("hbl"); };
        auto got = co_await aio::to_thread(text);
        EXPECT_EQ(got, "hbl");
    });
}

TEST(Aio, ToThreadPropagatesAnException) {
    aio::run([]() -> Awaitable<void> {
        auto fail = []() -> int { throw core::ValueError("worker failed"); };
        try {
            co_await aio::to_thread(fail);
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), "worker failed");
        }
        auto fail_void = [] { throw core::RuntimeError("void failed"); };
        EXPECT_THROW(co_await aio::to_thread(fail_void), core::RuntimeError);
    });
}

TEST(Aio, ToThreadWorksOnAPlainIoContext) {
    boost::asio::io_context ctx;
    int got = 0;
    auto body = [&]() -> Awaitable<void> {
        auto answer = [] { return 7; };
        got = co_await aio::to_thread(answer);
    };
    aio::spawn(ctx.get_executor(), body);
    ctx.run();  // the worker call keeps the context busy until it returns
    EXPECT_EQ(got, 7);
}

// A plain io_context destroyed while a worker call it awaits still runs: the
// call ends afterwards on its worker and must touch nothing of the gone loop.
TEST(Aio, ToThreadCallMayOutliveAPlainIoContext) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started = false;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> call_alive = alive;
    {
        boost::asio::io_context ctx;
        auto body = [&started, released, alive = std::move(alive)]() -> Awaitable<void> {
            auto job = [&started, released, alive] {
                started = true;
                released.wait();
            };
            co_await aio::to_thread(job);
        };
        aio::spawn(ctx.get_executor(), std::move(body));
        while (!started.load()) ctx.poll();
    }  // the coroutine's frame goes with the context; the call runs on
    release.set_value();
    const auto give_up = std::chrono::steady_clock::now() + kGuard;
    while (!call_alive.expired() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_TRUE(call_alive.expired()) << "the worker call never ended";
}

// ---------------------------------------------------------------------------
// run

TEST(Aio, RunReturnsTheValueAndRethrows) {
    EXPECT_FALSE(aio::loop_running());
    EXPECT_THROW(aio::current_executor(), core::RuntimeError);
    const int v = aio::run([]() -> Awaitable<int> {
        EXPECT_TRUE(aio::loop_running());
        auto ex = aio::current_executor();
        auto own = co_await boost::asio::this_coro::executor;
        EXPECT_EQ(ex, own);
        co_return 5;
    });
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(aio::loop_running());

    auto fail = []() -> Awaitable<void> {
        throw core::KeyError("missing");
        co_return;
    };
    EXPECT_THROW(aio::run(fail), core::KeyError);
    EXPECT_FALSE(aio::loop_running());
}

TEST(Aio, RunRejectsNesting) {
    std::string message;
    aio::run([&]() -> Awaitable<void> {
        auto inner = []() -> Awaitable<int> { co_return 1; };
        try {
            aio::run(inner);
        } catch (const core::RuntimeError& e) {
            message = e.what();
        }
        co_return;
    });
    EXPECT_EQ(message, "an event loop is already running");
}

Awaitable<void> background(std::shared_ptr<bool> cleaned_up) {
    try {
        co_await aio::sleep_for(1h);
    } catch (...) {
        *cleaned_up = aio::is_cancellation(std::current_exception());
        throw;
    }
}

TEST(Aio, RunCancelsTasksLeftWhenMainEnds) {
    auto cleaned_up = std::make_shared<bool>(false);
    aio::Task left;
    aio::run([&]() -> Awaitable<void> {
        left = aio::spawn(aio::current_executor(), background(cleaned_up), "left");
        co_await yield_once();
    });
    EXPECT_TRUE(left.done());
    EXPECT_TRUE(left.cancelled());
    EXPECT_TRUE(*cleaned_up);
}

TEST(Aio, RunTurnsSigintIntoInterrupted) {
    for (int sig : {SIGINT, SIGTERM}) {
        auto saw_cancel = std::make_shared<bool>(false);
        bool interrupted = false;
        try {
            aio::run(
                [&]() -> Awaitable<void> {
                    std::raise(sig);
                    aio::Event never;
                    co_await watch_cancel(never, saw_cancel);
                },
                {.handle_signals = true});
        } catch (const core::Interrupted&) {
            interrupted = true;
        }
        EXPECT_TRUE(interrupted) << sig;
        EXPECT_TRUE(*saw_cancel) << sig;
    }
}

// ---------------------------------------------------------------------------
// Virtual time: sleeps follow the context's clock

// Lets the loop run until `n` sleeps wait on `clock`.
Awaitable<void> until_sleepers(const core::ManualClock& clock, std::size_t n) {
    while (clock.sleepers() < n) co_await yield_once();
}

// A 15-minute cycle, as a trading loop runs it: wait for the next bar, work.
Awaitable<void> cycle_loop(int cycles, std::shared_ptr<std::vector<std::string>> woke_at) {
    for (int i = 0; i < cycles; ++i) {
        co_await aio::sleep_for(15min);
        woke_at->push_back(core::now_exchange().iso());
    }
}

TEST(AioVirtualTime, FifteenMinuteCyclesRunWithoutWaiting) {
    core::ManualClock clock(core::DateTime::parse_iso("2024-01-15T04:30:00Z"));
    core::ScopedClock scoped(clock);
    auto woke_at = std::make_shared<std::vector<std::string>>();
    const auto started = std::chrono::steady_clock::now();
    aio::run([&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        aio::Task loop = aio::spawn(ex, cycle_loop(4, woke_at), "cycle");
        co_await until_sleepers(clock, 1);
        clock.advance(15min - 1us);  // not yet
        co_await yield_once();
        co_await yield_once();
        EXPECT_TRUE(woke_at->empty());
        clock.advance(1us);
        for (int i = 1; i < 4; ++i) {
            co_await until_sleepers(clock, 1);
            EXPECT_EQ(clock.next_wake(), clock.now() + 15min);
            clock.set(*clock.next_wake());
        }
        co_await loop.join();
        EXPECT_EQ(loop.error(), nullptr);
    });
    EXPECT_EQ(*woke_at, (std::vector<std::string>{"2024-01-15T09:45:00+05:00", "2024-01-15T10:00:00+05:00",
                                                  "2024-01-15T10:15:00+05:00", "2024-01-15T10:30:00+05:00"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(clock.sleepers(), 0u);
}

Awaitable<void> sleep_then_record(aio::Duration d, std::string name, std::shared_ptr<std::vector<std::string>> order) {
    co_await aio::sleep_for(d);
    order->push_back(name);
}

Awaitable<void> sleep_until_then_record(core::DateTime t, std::string name,
                                        std::shared_ptr<std::vector<std::string>> order) {
    co_await aio::sleep_until(t);
    order->push_back(name);
}

TEST(AioVirtualTime, SleepersWakeInDeadlineOrderThenStartOrder) {
    const auto start = core::DateTime::parse_iso("2024-01-15T04:30:00Z");
    core::ManualClock clock(start);
    core::ScopedClock scoped(clock);
    auto order = std::make_shared<std::vector<std::string>>();
    aio::run([&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<aio::Task> tasks;
        tasks.push_back(aio::spawn(ex, sleep_then_record(3min, "3m", order)));
        tasks.push_back(aio::spawn(ex, sleep_then_record(1min, "1m", order)));
        tasks.push_back(aio::spawn(ex, sleep_then_record(2min, "2m first", order)));
        tasks.push_back(aio::spawn(ex, sleep_then_record(2min, "2m second", order)));
        tasks.push_back(aio::spawn(ex, sleep_until_then_record(start + 30s, "until 30s", order)));
        tasks.push_back(aio::spawn(ex, sleep_then_record(10min, "10m", order)));
        co_await until_sleepers(clock, 6);
        clock.advance(5min);  // one move wakes the five that are due, in order
        for (std::size_t i = 0; i + 1 < tasks.size(); ++i) co_await tasks[i].join();
        EXPECT_FALSE(tasks.back().done());
        EXPECT_EQ(clock.sleepers(), 1u);
        // A deadline already reached, or a zero sleep, still yields first.
        auto past = aio::spawn(ex, sleep_until_then_record(start, "past", order));
        auto zero = aio::spawn(ex, sleep_then_record(0s, "zero", order));
        co_await past.join();
        co_await zero.join();
        tasks.back().cancel();
        co_await tasks.back().join();
    });
    EXPECT_EQ(*order,
              (std::vector<std::string>{"until 30s", "1m", "2m first", "2m second", "3m", "past", "zero"}));
}

TEST(AioVirtualTime, CancellingASleepDropsItsWakeUp) {
    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    auto order = std::make_shared<std::vector<std::string>>();
    aio::Task sleeper;
    aio::run([&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        sleeper = aio::spawn(ex, sleep_then_record(1h, "slept", order));
        co_await until_sleepers(clock, 1);
        sleeper.cancel();
        co_await sleeper.join();
        EXPECT_EQ(clock.sleepers(), 0u);
        clock.advance(2h);  // nothing left to wake
        co_await yield_once();
    });
    EXPECT_TRUE(sleeper.cancelled());
    EXPECT_TRUE(order->empty());
}

TEST(AioVirtualTime, WaitForTimesOutOnTheVirtualClock) {
    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    bool timed_out = false;
    aio::run([&]() -> Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto attempt = [&timed_out]() -> Awaitable<void> {
            try {
                Awaitable<void> slow = aio::sleep_for(10min);
                co_await aio::wait_for(std::move(slow), 5min);
            } catch (const core::TimeoutError&) {
                timed_out = true;
            }
        };
        aio::Task task = aio::spawn(ex, attempt);
        co_await until_sleepers(clock, 2);  // the operation and its deadline
        clock.advance(5min);
        co_await task.join();
        EXPECT_EQ(clock.sleepers(), 0u);  // the slow operation was cancelled
    });
    EXPECT_TRUE(timed_out);
}

TEST(AioVirtualTime, ThreadsMoveTheClockForCoroutines) {
    // A clock moved from another thread wakes a coroutine on the loop.
    core::ManualClock clock;
    bool slept = false;
    std::thread mover([&clock] {
        clock.wait_for_sleepers(1);
        clock.advance(1h);
    });
    aio::run([&]() -> Awaitable<void> {
        co_await aio::sleep_for(clock, 1h);
        slept = true;
    });
    mover.join();
    EXPECT_TRUE(slept);
}

// A clock that keeps every wake-up it was handed, also after it was called or
// dropped, as a clock moved on another thread holds the wake-ups it took out
// while it calls them. The last copy may go, or be called, after the loop
// that slept on it has ended.
class KeepingClock final : public core::Clock {
public:
    core::DateTime now() const override { return core::DateTime::from_utc_micros(0, 0); }
    bool is_real_time() const override { return false; }
    WakeId wake_at(core::DateTime, std::function<void()> wake) override {
        std::scoped_lock lock(mutex_);
        wakes_.push_back(std::move(wake));
        return wakes_.size();
    }
    bool cancel_wake(WakeId) override { return false; }
    std::vector<std::function<void()>> take() {
        std::scoped_lock lock(mutex_);
        return std::exchange(wakes_, {});
    }
    std::size_t size() const {
        std::scoped_lock lock(mutex_);
        return wakes_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> wakes_;
};

TEST(AioVirtualTime, AWakeUpHeldPastTheLoopIsSafeToCallAndDrop) {
    for (const bool call_late : {false, true}) {
        SCOPED_TRACE(call_late ? "called after the loop ended" : "dropped after the loop ended");
        KeepingClock clock;
        std::vector<std::function<void()>> held;
        bool slept = false;
        aio::run([&]() -> Awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            aio::Task sleeper = aio::spawn(ex, [&]() -> Awaitable<void> {
                co_await aio::sleep_for(clock, 1h);
                slept = true;
            });
            while (clock.size() == 0) co_await yield_once();
            if (call_late) {
                // The sleeper leaves (cancelled) before its wake-up is called.
                sleeper.cancel();
                co_await sleeper.join();
                held = clock.take();
            } else {
                held = clock.take();
                std::thread([&held] { held.front()(); }).join();
                co_await join_guarded(sleeper);
            }
        });
        EXPECT_EQ(slept, !call_late);
        if (call_late) held.front()();  // the loop and its io_context are gone
        held.clear();                   // the last copy of each wake-up goes here
    }
}

// Another thread sets an event while coroutines wait on it, round after round;
// whatever it still holds of a waiter when the loop ends must be safe to drop.
TEST(AioEvent, SetFromAnotherThreadRoundAfterRound) {
    for (int round = 0; round < 200; ++round) {
        aio::Event ev;
        std::atomic<bool> parked = false;
        std::thread setter([&] {
            while (!parked.load()) std::this_thread::yield();
            ev.set();
        });
        aio::run([&]() -> Awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            aio::Task waiting = aio::spawn(ex, wait_event(ev));
            co_await yield_once();
            parked = true;
            co_await join_guarded(waiting);
        });
        setter.join();
    }
}

// Another thread wakes a coroutine parked on a plain io_context while that
// context is being destroyed, round after round, by setting an event, by
// moving a clock or by cancelling the task: a wake-up that comes once the loop
// began to end must post nothing (no race with the loop's shutdown) and leave
// nothing behind. The waker starts a little later from round to round, so
// that the rounds sweep the teardown. Run it under ThreadSanitizer too
// (docs/async.md).
TEST(AioTeardown, AWakeUpRacingTheEndOfALoopPostsNothing) {
    constexpr int kRounds = 500;
    enum class Wake { Event, Clock, Cancel };
    for (const Wake how : {Wake::Event, Wake::Clock, Wake::Cancel}) {
        SCOPED_TRACE(how == Wake::Event ? "an event set" : how == Wake::Clock ? "a clock moved" : "a task cancelled");
        std::vector<aio::Event> events(kRounds);
        std::deque<core::ManualClock> clocks(kRounds);
        std::vector<aio::Task> tasks(kRounds);
        std::atomic<int> ready = -1;   // the round the waker waits to wake
        std::atomic<int> ending = -1;  // the round whose loop is being destroyed
        std::thread waker([&] {
            for (int round = 0; round < kRounds; ++round) {
                ready = round;
                for (int spins = 0; ending.load() < round; ++spins) {
                    if (spins > 1000) std::this_thread::yield();
                }
                [[maybe_unused]] volatile int delay = 0;
                for (int step = 0; step < round % 128 * 10; ++step) delay = step;
                switch (how) {
                    case Wake::Event:
                        events[round].set();
                        break;
                    case Wake::Clock:
                        clocks[round].advance(2h);
                        break;
                    case Wake::Cancel:
                        tasks[round].cancel();
                        break;
                }
            }
        });
        for (int round = 0; round < kRounds; ++round) {
            boost::asio::io_context ctx;
            if (how == Wake::Clock) {
                core::ManualClock& clock = clocks[round];
                aio::spawn(ctx.get_executor(), [&clock]() -> Awaitable<void> { co_await aio::sleep_for(clock, 1h); });
            } else {
                tasks[round] = aio::spawn(ctx.get_executor(), wait_event(events[round]));
            }
            ctx.poll();  // the waiter is parked now
            while (ready.load() < round) std::this_thread::yield();
            ending = round;
        }  // each loop is destroyed while the waker may be waking its waiter
        waker.join();
    }
}

TEST(Aio, FromSecondsConvertsFloatingPointTimeouts) {
    EXPECT_EQ(aio::from_seconds(1.5), std::chrono::milliseconds(1500));
    EXPECT_EQ(aio::from_seconds(0.0), aio::Duration::zero());
    EXPECT_EQ(aio::from_seconds(-3.0), aio::Duration::zero());
    EXPECT_EQ(aio::from_seconds(1e300), aio::Duration::max());
}

}  // namespace
