// Shared helpers of the LAN library tests: an event loop on a thread of its own, running coroutines
// to completion from the test thread, and an event sink that records what the approver announces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lan-service/src/lib.hpp"

namespace lan_test {

namespace asio = boost::asio;

// An io_context run by one background thread for the life of the object.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs `aw` on the loop and waits for its result.
  template <class T>
  T run(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }
  void run(asio::awaitable<void> aw) { asio::co_spawn(io_, std::move(aw), asio::use_future).get(); }

  // Starts `aw` and hands back a future of its result.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Records events; lets a test wait for the n-th one.
class Events {
 public:
  lan_service::EventSink sink() {
    return [this](const lan_service::LanEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  std::optional<lan_service::LanEvent> wait(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return events_.size() > index; })) return std::nullopt;
    return events_[index];
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<lan_service::LanEvent> events_;
};

}  // namespace lan_test
