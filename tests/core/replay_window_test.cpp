// The sliding-window replay filter: each counter is taken once, reordering within the window passes,
// counters that fell behind the window do not, and checking alone never moves the window.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/base/replay_window.hpp"

namespace {

using zv::engine::ReplayWindow;

// Feeds ids in order, accepting each one the filter lets through; returns which were let through.
std::vector<bool> feed(ReplayWindow& w, const std::vector<uint64_t>& ids) {
  std::vector<bool> out;
  for (uint64_t id : ids) {
    bool ok = w.fresh(id);
    if (ok) w.accept(id);
    out.push_back(ok);
  }
  return out;
}

TEST(ReplayWindow, TakesEachIdOnceAndRefusesIdsBehindTheWindow) {
  constexpr uint64_t N = ReplayWindow::kSize;
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    std::vector<bool> taken;
  } cases[] = {
      {"in order, then a repeat", {0, 1, 2, 1}, {true, true, true, false}},
      {"reordered within the window", {5, 3, 4, 3, 0, 5}, {true, true, true, false, true, false}},
      {"the oldest id still inside, the first one outside", {N, 1, 0, 1}, {true, true, false, false}},
      {"a jump past the whole window forgets what was seen",
       {7, 7 + 5 * N, 7, 8 + 4 * N + 1},
       {true, true, false, true}},
      {"the largest id", {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1}, {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    EXPECT_EQ(feed(w, c.ids), c.taken);
  }
}

TEST(ReplayWindow, CheckingDoesNotRecord) {
  ReplayWindow w;
  EXPECT_TRUE(w.fresh(3000));  // a datagram that then fails to authenticate
  EXPECT_TRUE(w.fresh(3000));
  w.accept(10);
  EXPECT_TRUE(w.fresh(9));
  EXPECT_TRUE(w.fresh(9));
  EXPECT_FALSE(w.fresh(10));
}

}  // namespace
