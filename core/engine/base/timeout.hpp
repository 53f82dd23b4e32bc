// Time limits on connections without a system timer each. A loop keeps one timer, set for the earliest
// limit of all its connections; setting, pushing back or dropping a limit touches only memory. With a
// timer per limit, every handshake, dial and idle limit of a new connection re-armed the loop's timer
// descriptor (a system call) whenever it became the earliest, and a cancelled one still woke the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "engine/base/net.hpp"

namespace zv::engine {

class TimeoutWheel;

// One limit: calls `expire` on its executor's loop once the time passes, unless dropped or set again
// before. On one of the engine's loops (an io_context run by one thread, with the wheel installed) the
// limit joins the loop's wheel; on any other executor it has a timer of its own.
class Timeout {
 public:
  Timeout(const asio::any_io_executor& ex, std::function<void()> expire);
  ~Timeout();
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  // A limit past the clock's range is the latest time it can hold (a configured duration may be huge).
  void arm(std::chrono::nanoseconds after) {
    auto now = std::chrono::steady_clock::now();
    arm_at(after >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                       : now + after);
  }
  void arm_at(std::chrono::steady_clock::time_point at);
  void disarm();

 private:
  friend class TimeoutWheel;
  struct Own;
  std::function<void()> expire_;
  TimeoutWheel* wheel_ = nullptr;
  std::shared_ptr<Own> own_;  // without a wheel
  std::chrono::steady_clock::time_point at_{};
  // Membership in one of the wheel's lists.
  Timeout* prev_ = nullptr;
  Timeout* next_ = nullptr;
  void* list_ = nullptr;
};

// The limits of one io_context. A loop that runs until it is stopped keeps the wheel's timer armed while
// no limit is set, so a loop serving one connection after another never re-arms it; elsewhere the timer
// is cancelled then, so that the context runs out of work as it did before.
class TimeoutWheel final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TimeoutWheel(asio::io_context& io);
  TimeoutWheel(asio::execution_context& ctx, bool runs_until_stopped);
  ~TimeoutWheel() override;

  // For loops that run until stopped: call before any limit is set on them.
  static void install_for_loop(asio::io_context& io);

 private:
  friend class Timeout;
  struct List {
    Timeout* head = nullptr;
    void push(Timeout* t);
    void remove(Timeout* t);
  };

  void shutdown() override;
  void set(Timeout* t, std::chrono::steady_clock::time_point at);
  void drop(Timeout* t);
  void wait_until(std::chrono::steady_clock::time_point at);
  void sweep();

  asio::steady_timer timer_;
  bool runs_until_stopped_;
  bool shut_ = false;
  bool waiting_ = false;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point wake_at_{};
  List armed_;
  List due_;
};

}  // namespace zv::engine
