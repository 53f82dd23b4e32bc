// Wakes coroutines of one thread: the HTTP/2 and multiplex sessions use it for their stream queues.
#pragma once

#include <boost/asio.hpp>

#include "engine/base/net.hpp"

namespace zv::engine {

// Waiters check their condition before waiting, and nothing suspends in between, so no wake-up is lost.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Any number may wait; a notice wakes them all, and each checks its condition again.
  task<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace zv::engine
