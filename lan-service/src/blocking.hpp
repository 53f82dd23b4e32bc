// File and other blocking work of the LAN service runs on a thread pool, never on the threads of the
// event loop, and resumes the awaiting coroutine on its own executor when done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/await_on.hpp"

namespace lan_service {

namespace detail {
template <class F>
auto call_job(F work) -> boost::asio::awaitable<decltype(work())> {
  co_return work();
}
}  // namespace detail

// Runs `work` on `pool`. Coroutine functions rather than capturing lambdas: a lambda's captures do not
// live in the coroutine's frame, so callers name the lambda before the co_await (GCC 12 destroys a
// temporary there twice).
template <class F>
auto blocking(boost::asio::thread_pool& pool, F work) -> boost::asio::awaitable<decltype(work())> {
  co_return co_await zv::await_on(pool, detail::call_job(std::move(work)));
}

}  // namespace lan_service
