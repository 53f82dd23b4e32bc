/*
 * Checks the connection phase machine against a transition table written by hand. reduce takes a
 * phase and an event and yields the next phase or a refusal text; the listed pairs must succeed
 * and all remaining pairs must be refused. Further tests fix the wire names, the range of busy
 * phases and the agreement of parallel callers. Several loops cast plain integers to Phase and
 * ConnEvent, so the name arrays must follow the order of the enumerators.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/state/connection_phase.hpp"

using connection::ConnEvent;
using connection::Phase;

namespace {

// One row of the table: the event, arriving in phase "from", must lead to phase "to". A pair of
// phase and event may appear only once, or the refusal count below no longer adds up.
struct Allowed {
  Phase from;
  ConnEvent event;
  Phase to;
};

// Written out independently of the embedded document, so a typo there shows up here.
const std::vector<Allowed> kAllowed = {
    {Phase::Idle, ConnEvent::Start, Phase::Preparing},
    {Phase::Preparing, ConnEvent::CoreSpawned, Phase::Connecting},
    {Phase::Preparing, ConnEvent::Fail, Phase::Failed},
    {Phase::Preparing, ConnEvent::Stop, Phase::Disconnecting},
    {Phase::Connecting, ConnEvent::CoreReady, Phase::Connected},
    {Phase::Connecting, ConnEvent::Fail, Phase::Failed},
    {Phase::Connecting, ConnEvent::CoreExited, Phase::Failed},
    {Phase::Connecting, ConnEvent::Stop, Phase::Disconnecting},
    {Phase::Connected, ConnEvent::CoreExited, Phase::Reconnecting},
    {Phase::Connected, ConnEvent::Stop, Phase::Disconnecting},
    {Phase::Reconnecting, ConnEvent::CoreSpawned, Phase::Connecting},
    {Phase::Reconnecting, ConnEvent::Fail, Phase::Failed},
    {Phase::Reconnecting, ConnEvent::Stop, Phase::Disconnecting},
    {Phase::Disconnecting, ConnEvent::Stopped, Phase::Idle},
    {Phase::Disconnecting, ConnEvent::Fail, Phase::Failed},
    {Phase::Failed, ConnEvent::Start, Phase::Preparing},
    {Phase::Failed, ConnEvent::Stop, Phase::Idle},
    {Phase::Failed, ConnEvent::Retry, Phase::Reconnecting},
};

// Indexed by the numeric value of the phase. Refusals use these capitalised names, unlike the
// upper-case wire forms.
const std::vector<std::string> kPhaseNames = {"Idle",         "Preparing",     "Connecting", "Connected",
                                              "Reconnecting", "Disconnecting", "Failed"};
const std::vector<std::string> kEventNames = {"Start", "CoreSpawned", "CoreReady", "CoreExited",
                                              "Stop",  "Stopped",     "Fail",      "Retry"};

// The output puts the event first, the reverse of the parameter order: refusal("Idle", "Stop")
// ends in "values":{"event":"Stop","from":"Idle"}}.
std::string refusal(const std::string& from, const std::string& event) {
  return R"({"key":"native.invalidTransition","values":{"event":")" + event + R"(","from":")" + from + R"("}})";
}

}  // namespace

TEST(PhaseTable, EveryAllowedTransition) {
  for (const auto& t : kAllowed) {
    auto next = connection::reduce(t.from, t.event);
    ASSERT_TRUE(next.ok()) << connection::wire_name(t.from) << " " << connection::wire_name(t.event) << ": "
                           << next.error();
    EXPECT_EQ(*next, t.to) << connection::wire_name(t.from) << " " << connection::wire_name(t.event);
  }
}

TEST(PhaseTable, EveryOtherPairIsRefusedWithCapitalisedNames) {
  // Holds the pairs as integers so that the index loops can look them up directly.
  std::set<std::pair<int, int>> allowed;
  for (const auto& t : kAllowed) allowed.insert({static_cast<int>(t.from), static_cast<int>(t.event)});
  int refused = 0;
  // The bounds are the sizes of the two name arrays. A new phase or event must raise them, or its
  // pairs go untested.
  for (int p = 0; p < 7; ++p) {
    for (int e = 0; e < 8; ++e) {
      if (allowed.count({p, e})) continue;
      auto next = connection::reduce(static_cast<Phase>(p), static_cast<ConnEvent>(e));
      ASSERT_FALSE(next.ok()) << kPhaseNames[p] << " " << kEventNames[e];
      EXPECT_EQ(next.error(), refusal(kPhaseNames[p], kEventNames[e]));
      ++refused;
    }
  }
  // 7 phases times 8 events make 56 pairs, and the 18 allowed ones leave 38. The count guards
  // against a loop that skips too much.
  EXPECT_EQ(refused, 56 - 18);
}

TEST(PhaseTable, NotableRefusals) {
  struct Case {
    Phase from;
    ConnEvent event;
    const char* text;
  };
  // The texts are spelled out instead of built by refusal(), so a mistake in that helper cannot
  // hide here.
  const Case cases[] = {
      {Phase::Connected, ConnEvent::Start,
       R"({"key":"native.invalidTransition","values":{"event":"Start","from":"Connected"}})"},
      {Phase::Idle, ConnEvent::Stop, R"({"key":"native.invalidTransition","values":{"event":"Stop","from":"Idle"}})"},
      {Phase::Connected, ConnEvent::Fail,
       R"({"key":"native.invalidTransition","values":{"event":"Fail","from":"Connected"}})"},
      {Phase::Reconnecting, ConnEvent::CoreReady,
       R"({"key":"native.invalidTransition","values":{"event":"CoreReady","from":"Reconnecting"}})"},
      {Phase::Disconnecting, ConnEvent::Stop,
       R"({"key":"native.invalidTransition","values":{"event":"Stop","from":"Disconnecting"}})"},
      {Phase::Failed, ConnEvent::Fail, R"({"key":"native.invalidTransition","values":{"event":"Fail","from":"Failed"}})"},
      {Phase::Preparing, ConnEvent::CoreExited,
       R"({"key":"native.invalidTransition","values":{"event":"CoreExited","from":"Preparing"}})"},
  };
  for (const auto& c : cases) {
    auto next = connection::reduce(c.from, c.event);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), c.text);
  }
}

TEST(PhaseTable, WireFormsAndBusyRange) {
  const char* wire[] = {"IDLE", "PREPARING", "CONNECTING", "CONNECTED", "RECONNECTING", "DISCONNECTING", "FAILED"};
  for (int p = 0; p < 7; ++p) {
    auto phase = static_cast<Phase>(p);
    EXPECT_EQ(connection::wire_name(phase), wire[p]);
    // Busy covers the values 1 to 5, Preparing to Disconnecting, so Connected counts as busy while
    // Idle (0) and Failed (6) do not.
    EXPECT_EQ(connection::is_busy(phase), p >= 1 && p <= 5) << wire[p];
  }
}

TEST(PhaseTable, ConcurrentCallersAgree) {
  std::vector<std::thread> threads;
  // Each thread writes to its own slot, so the counters need no lock. The main thread does the
  // checking.
  std::vector<int> mismatches(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &mismatches] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& t : kAllowed) {
          auto next = connection::reduce(t.from, t.event);
          if (!next.ok() || *next != t.to) ++mismatches[i];
        }
      }
    });
  }
  // Joining first makes the counters final and visible to this thread before they are read.
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}
