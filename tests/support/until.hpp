#pragma once
// Waiting in a test coroutine for something the loop (network included) will
// make true.

#include <chrono>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmora/core/aio.hpp"

namespace velmora::testing {

/// Lets the loop run until `done()` holds; false once `limit` of real time
/// has passed, so that a broken test fails instead of hanging.
inline core::aio::Awaitable<bool> until(std::function<bool()> done,
                                        std::chrono::seconds limit = std::chrono::seconds(10)) {
    core::aio::Executor ex = co_await boost::asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace velmora::testing
