#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/await_on.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Stays on its pool thread, without suspending, until the caller's cancellation has reached it.
asio::awaitable<void> until_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  auto reached = std::make_shared<std::promise<void>>();
  auto arrived = reached->get_future();
  state.slot().assign([reached](asio::cancellation_type) { reached->set_value(); });
  // The state records a cancellation before it calls the slot, so one that came first is seen here.
  // The handler stays: it may still be running on the thread that cancelled.
  if (state.cancelled() == asio::cancellation_type::none) (void)arrived.wait_for(10s);
}

asio::awaitable<int> answer_once_cancelled() {
  co_await until_cancelled();
  co_return 42;
}

// The body's own next wait after the cancellation stops, as any cancelled coroutine's does.
asio::awaitable<int> wait_once_cancelled() {
  co_await until_cancelled();
  asio::steady_timer t(co_await asio::this_coro::executor, 1s);
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

struct Outcome {
  bool ended = false;
  std::optional<int> value;
  std::string error;
};

// The caller runs on one loop and is cancelled while its body runs on a pool of two threads, so the
// cancellation reaches the body from the pool's other thread.
Outcome cancel_caller_during(asio::awaitable<int> (*body)()) {
  asio::io_context io;
  asio::thread_pool pool(2);
  asio::cancellation_signal cancel;
  Outcome out;
  auto caller = [&]() -> asio::awaitable<void> {
    try {
      out.value = co_await zv::await_on(pool, body());
    } catch (const boost::system::system_error& e) {
      out.error = e.code().message();
    }
  };
  asio::co_spawn(io, caller(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { out.ended = true; }));
  asio::steady_timer soon(io, 20ms);
  soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  pool.join();
  return out;
}

}  // namespace

TEST(AwaitOn, ACallerCancelledWhileItsBodyRunsOnAPoolGetsTheBodysEndInsteadOfEndingTheProcess) {
  // Spawned plainly, both would terminate the process when the body ends.
  auto answered = cancel_caller_during(&answer_once_cancelled);
  EXPECT_TRUE(answered.ended);
  EXPECT_EQ(answered.value, 42);
  EXPECT_EQ(answered.error, "");

  auto stopped = cancel_caller_during(&wait_once_cancelled);
  EXPECT_TRUE(stopped.ended);
  EXPECT_FALSE(stopped.value);
  EXPECT_EQ(stopped.error, boost::system::error_code(asio::error::operation_aborted).message());
}

TEST(AwaitOn, AnUncancelledBodyReturnsItsResultAndItsErrorOnTheCallersExecutor) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::thread::id caller_thread, body_thread, resumed_thread;
  std::string error;
  auto body = [&]() -> asio::awaitable<int> {
    body_thread = std::this_thread::get_id();
    co_return 7;
  };
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("disk full");
    co_return;
  };
  int got = 0;
  auto caller = [&]() -> asio::awaitable<void> {
    caller_thread = std::this_thread::get_id();
    got = co_await zv::await_on(pool, body());
    resumed_thread = std::this_thread::get_id();
    try {
      co_await zv::await_on(pool.get_executor(), failing());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  };
  asio::co_spawn(io, caller(), asio::detached);
  io.run();
  EXPECT_EQ(got, 7);
  EXPECT_NE(body_thread, caller_thread);
  EXPECT_EQ(resumed_thread, caller_thread);
  EXPECT_EQ(error, "disk full");
}
