#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tun-service/src/protocol.hpp"

using protocol::ReplayGuard;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kWall = 1'800'000'000;
const ReplayGuard::Clock::time_point kT0{};

std::string id_of(unsigned n) { return fmt::format("{:032x}", n); }

}  // namespace

TEST(ReplayGuard, IdAndTimeChecks) {
  struct Case {
    const char* name;
    std::string id;
    std::int64_t skew;  // request time minus the daemon's clock
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"lowercase", id_of(1), 0, true},
      {"uppercase", "ABCDEF0123456789ABCDEF0123456789", 0, true},
      {"31 characters", std::string(31, 'a'), 0, false},
      {"33 characters", std::string(33, 'a'), 0, false},
      {"not hex", std::string(31, 'a') + "g", 0, false},
      {"30 s behind", id_of(2), -30, true},
      {"30 s ahead", id_of(3), 30, true},
      {"31 s behind", id_of(4), -31, false},
      {"31 s ahead", id_of(5), 31, false},
  };
  for (const auto& c : cases) {
    ReplayGuard guard;
    const auto time = static_cast<std::uint64_t>(static_cast<std::int64_t>(kWall) + c.skew);
    EXPECT_EQ(guard.accept(c.id, time, kWall, kT0), c.admitted) << c.name;
    EXPECT_EQ(guard.size(), c.admitted ? 1u : 0u) << c.name;
  }
}

TEST(ReplayGuard, ReplayRefusedInsideWindowAndForgottenAfter) {
  ReplayGuard guard;
  const auto id = id_of(7);
  ASSERT_TRUE(guard.accept(id, kWall, kWall, kT0));
  EXPECT_FALSE(guard.accept(id, kWall, kWall + 1, kT0 + 1s));
  // Age 64.9 s in whole seconds is 64: still held.
  EXPECT_FALSE(guard.accept(id, kWall + 64, kWall + 64, kT0 + 64900ms));
  // At 65 s the id is forgotten by this very admission and admitted again.
  EXPECT_TRUE(guard.accept(id, kWall + 65, kWall + 65, kT0 + 65s));
  EXPECT_EQ(guard.size(), 1u);
}

TEST(ReplayGuard, RefusedIdIsNotRecorded) {
  ReplayGuard guard;
  const auto id = id_of(9);
  EXPECT_FALSE(guard.accept(id, kWall - 100, kWall, kT0));
  EXPECT_TRUE(guard.accept(id, kWall, kWall, kT0));
}

TEST(ReplayGuard, CapacityBoundsTheMap) {
  ReplayGuard guard;
  for (unsigned i = 0; i < ReplayGuard::kCapacity; ++i)
    ASSERT_TRUE(guard.accept(id_of(i), kWall, kWall, kT0 + std::chrono::milliseconds(10 * i))) << i;
  EXPECT_FALSE(guard.accept(id_of(100000), kWall, kWall, kT0 + 60s));
  // Once the oldest ids have aged out (those admitted in the first 500 ms: 51 of them), the next
  // admission makes room.
  EXPECT_TRUE(guard.accept(id_of(100000), kWall, kWall, kT0 + 65500ms));
  EXPECT_EQ(guard.size(), ReplayGuard::kCapacity - 51 + 1);
}
