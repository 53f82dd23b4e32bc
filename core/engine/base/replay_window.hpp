// A sliding-window filter over packet counters: each counter is accepted once, and counters too far
// behind the newest one seen are refused, so a replayed or long-delayed datagram is dropped while
// ordinary reordering still gets through.
#pragma once

#include <bitset>
#include <cstdint>

namespace zv::engine {

class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;  // counters remembered behind the newest one

  // Whether `id` may be accepted; changes nothing, so a datagram can be checked before it is
  // authenticated and only recorded after.
  [[nodiscard]] bool fresh(uint64_t id) const {
    if (!any_ || id > top_) return true;
    uint64_t behind = top_ - id;
    return behind < kSize && !seen_[behind];
  }

  // Records `id` as seen; call only after `fresh` said yes and the datagram proved genuine.
  void accept(uint64_t id) {
    if (!any_ || id > top_) {
      uint64_t ahead = any_ ? id - top_ : kSize;
      if (ahead >= kSize) {
        seen_.reset();
      } else {
        seen_ <<= ahead;
      }
      top_ = id;
      any_ = true;
    }
    seen_[top_ - id] = true;
  }

 private:
  std::bitset<kSize> seen_;  // bit k: counter top_ - k was seen
  uint64_t top_ = 0;
  bool any_ = false;
};

}  // namespace zv::engine
