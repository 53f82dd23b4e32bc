// Runs a blocking call (getaddrinfo, /proc scans) on a small shared thread pool and waits for it from a
// coroutine with a deadline, so no engine thread ever stalls on the system.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/base/net.hpp"

namespace zv::engine {

[[nodiscard]] asio::thread_pool& blocking_pool();

// Says whether an engine's io_context still exists, so a blocking call finishing late never posts to
// a destroyed one.
struct IoGuard {
  std::mutex mu;
  bool alive = true;
  void end() {
    std::lock_guard lock(mu);
    alive = false;
  }
};

// The result, or none when `timeout` passed first (the call still finishes in the background).
// (`fn` is a named std::function: g++ 12 mishandles lambda temporaries as coroutine arguments.)
template <class T>
task<std::optional<T>> run_blocking(std::shared_ptr<IoGuard> guard, std::function<T()> fn,
                                    std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    std::optional<T> value;
  };
  auto st = std::make_shared<State>(ex);
  st->timer.expires_after(timeout);
  asio::post(blocking_pool(), [st, guard, fn = std::move(fn)]() mutable {
    T v = fn();
    std::lock_guard lock(guard->mu);
    if (!guard->alive) return;
    asio::post(st->timer.get_executor(), [st, v = std::move(v)]() mutable {
      st->value = std::move(v);
      st->timer.cancel();
    });
  });
  co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(st->value);
}

}  // namespace zv::engine
