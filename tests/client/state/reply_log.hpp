// Collects dispatcher replies from whatever thread sends them, as "ok <json>" or "error <text>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "src/ipc/dispatcher.hpp"

namespace zv::dispatch_test {

class ReplyLog {
 public:
  dispatcher::Reply sink() {
    return [this](dispatcher::Answer a) {
      std::lock_guard lock(mutex_);
      replies_.push_back(a.ok() ? "ok " + a.value() : "error " + a.error());
      cv_.notify_all();
    };
  }
  // Waits for `n` replies (10 s at most, so a fault cannot hang the suite); returns them in arrival order.
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.size() >= n; });
    return replies_;
  }
  // The first reply, or "no reply".
  std::string first() {
    auto got = wait(1);
    return got.empty() ? "no reply" : got.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> replies_;
};

}  // namespace zv::dispatch_test
