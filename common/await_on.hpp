// Awaiting a coroutine that runs on another executor (a thread pool, a strand), so that a cancelled
// caller cannot end the process.
//
// Boost.Asio 1.81 ends a spawned coroutine that never suspended with a co_await on a post back to its
// executor. When the caller was cancelled meanwhile (from its own thread, while the body ran on a pool
// thread), that co_await throws "co_await: Operation canceled" outside any handler, and the thread pool
// terminates the process. The wrapper turns the throw-on-cancel check off only after the body has ended,
// so the body's own co_awaits still stop at a cancellation, and its result or error reaches the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/is_executor.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zv {

namespace detail {

template <class T, class E>
boost::asio::awaitable<T, E> settled(boost::asio::awaitable<T, E> body) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await std::move(body);
    } catch (...) {
      error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await std::move(body));
    } catch (...) {
      error = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

}  // namespace detail

// Runs `body` on `ex` and resumes the caller on its own executor with the body's result or exception.
// T must be default-constructible, as for any coroutine spawned with a result.
template <class Executor, class T, class E>
  requires(boost::asio::execution::is_executor<Executor>::value || boost::asio::is_executor<Executor>::value)
boost::asio::awaitable<T, E> await_on(Executor ex, boost::asio::awaitable<T, E> body) {
  co_return co_await boost::asio::co_spawn(std::move(ex), detail::settled(std::move(body)),
                                           boost::asio::use_awaitable_t<E>{});
}

// The same on an execution context (a thread pool), which outlives the call.
template <class Context, class T, class E>
  requires std::is_convertible_v<Context&, boost::asio::execution_context&>
boost::asio::awaitable<T, E> await_on(Context& where, boost::asio::awaitable<T, E> body) {
  return await_on(where.get_executor(), std::move(body));
}

}  // namespace zv
