// The pieces of the live traffic view that hold state: the traffic stream's line buffer and rate history,
// the speed label, the connection monitor's sessions, speeds and closed history, the strict reading of
// the controller's connection list, and the watch tickets.
#include <gtest/gtest.h>

#include "src/diagnostics/connections.hpp"
#include "src/diagnostics/tray_speed.hpp"

namespace {

using namespace std::chrono_literals;
using tray_speed::Clock;
using tray_speed::Frames;
using tray_speed::Speed;
using tray_speed::TrafficState;

const tray_speed::Endpoint kCoreA{std::string(64, 'a'), 40000};
const tray_speed::Endpoint kCoreB{std::string(64, 'b'), 40000};

TEST(TrafficStream, LinesAreParsedAcrossChunksAndBadLinesFailTheStream) {
  Frames frames;
  auto first = frames.push("{\"up\":1,\"down\":2}\n{\"up\":3,");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].down, 2u);
  auto rest = frames.push("\"down\":4,\"extra\":true} \r\n");
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].up, 3u);
  EXPECT_EQ((*rest)[0].down, 4u);

  for (const char* bad : {"{\"up\":-1,\"down\":0}\n", "{\"up\":1.5,\"down\":0}\n", "{\"up\":1}\n", "[1,2]\n", "up\n"}) {
    Frames f;
    EXPECT_FALSE(f.push(bad)) << bad;
  }
  // The pending bytes are bounded: 8192 held plus one more byte fail, even a line feed.
  Frames full;
  ASSERT_TRUE(full.push(std::string(8192, ' ')));
  EXPECT_FALSE(full.push("\n"));
}

TEST(TrafficStream, HistoryKeepsTheLastMinuteAndAtMost120Points) {
  const auto t0 = Clock::now();
  TrafficState state;
  state.switch_to(kCoreA);
  EXPECT_EQ(state.session, 1u);

  // One chunk of three lines: stamped now-2 s, now-1 s, now; the third is the latest.
  state.accept_frames({{1, 1}, {2, 2}, {3, 3}}, t0);
  ASSERT_EQ(state.history.size(), 3u);
  EXPECT_EQ(state.history[0].second, t0 - 2s);
  EXPECT_EQ(state.latest->first.up, 3u);

  // One frame a second for 70 s: the entry 60 s older than the newest is dropped.
  TrafficState minute;
  minute.switch_to(kCoreA);
  for (int i = 0; i < 70; ++i) minute.accept_frames({{std::uint64_t(i), 0}}, t0 + std::chrono::seconds(i));
  EXPECT_EQ(minute.history.size(), 60u);
  EXPECT_EQ(minute.history.front().first.up, 10u);

  // 121 frames within a few seconds: the last 120 stay.
  TrafficState burst;
  burst.switch_to(kCoreA);
  for (int i = 0; i < 121; ++i) burst.accept_frames({{std::uint64_t(i), 0}}, t0 + std::chrono::milliseconds(i * 10));
  EXPECT_EQ(burst.history.size(), 120u);
  EXPECT_EQ(burst.history.front().first.up, 1u);

  // A silence of 60 s then one frame leaves only that frame.
  burst.accept_frames({{9, 9}}, t0 + 70s);
  EXPECT_EQ(burst.history.size(), 1u);

  // A snapshot 61 s after the last frame: no points, rates 0, still running.
  auto late = burst.snapshot(t0 + 131s);
  EXPECT_TRUE(late.history.empty());
  EXPECT_EQ(late.rate.up, 0u);
  EXPECT_TRUE(late.running);
  auto fresh = burst.snapshot(t0 + 71s);
  ASSERT_EQ(fresh.history.size(), 1u);
  EXPECT_EQ(fresh.history[0].age_ms, 1000u);
  EXPECT_EQ(fresh.rate.down, 9u);
}

TEST(TrafficStream, SwitchingCoresCountsSessionsAndTheTrayRateFollows) {
  const auto t0 = Clock::now();
  TrafficState state;
  ASSERT_TRUE(state.rate_to_show(t0).has_value());  // no core: two zero rates
  EXPECT_EQ(state.rate_to_show(t0)->up, 0u);

  state.switch_to(kCoreA);
  EXPECT_FALSE(state.rate_to_show(t0).has_value());  // a core without a fresh frame: the no-rate label
  state.accept_frames({{5, 6}}, t0);
  EXPECT_EQ(state.rate_to_show(t0 + 2s)->down, 6u);
  EXPECT_FALSE(state.rate_to_show(t0 + 3s).has_value());

  state.switch_to(kCoreA);  // the same core seen again changes nothing
  EXPECT_EQ(state.session, 1u);
  EXPECT_EQ(state.history.size(), 1u);
  state.switch_to(kCoreB);  // a new secret on the same port is a new core start
  EXPECT_EQ(state.session, 2u);
  EXPECT_TRUE(state.history.empty());
  state.switch_to(std::nullopt);  // the core stopped
  EXPECT_EQ(state.session, 3u);
  EXPECT_FALSE(state.snapshot(t0).running);
}

TEST(TrafficStream, SpeedLabel) {
  struct Case {
    std::uint64_t up, down;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, 1536, "\u2191 0 B/s  \u2193 1.5 KB/s"},
      {1023, 1024, "\u2191 1023 B/s  \u2193 1.0 KB/s"},
      {1048575, 1572864, "\u2191 1024.0 KB/s  \u2193 1.5 MB/s"},
      {1099511627776ull * 2048, 1073741824, "\u2191 2048.0 TB/s  \u2193 1.0 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_speed::label(c.up, c.down), c.text);
}

// ---- connection monitor ---------------------------------------------------------------------------------

std::string conn_json(const std::string& id, std::uint64_t up, std::uint64_t down, const std::string& start,
                      const std::string& process = "/usr/bin/curl") {
  return R"({"id":")" + id + R"(","metadata":{"network":"tcp","type":"mixed/in","host":"example.test",)"
         R"("sourceIP":"127.0.0.1","sourcePort":"5000","destinationIP":"","destinationPort":"443",)"
         R"("processPath":")" + process + R"(","uid":0},"upload":)" + std::to_string(up) +
         R"(,"download":)" + std::to_string(down) + R"(,"start":")" + start +
         R"(","chains":["direct"],"rule":"final","rulePayload":""})";
}

connections::Frame frame_of(const std::vector<std::string>& conns, std::uint64_t up = 10, std::uint64_t down = 20) {
  std::string text = R"({"uploadTotal":)" + std::to_string(up) + R"(,"downloadTotal":)" + std::to_string(down) +
                     R"(,"connections":[)";
  for (std::size_t i = 0; i < conns.size(); ++i) text += (i ? "," : "") + conns[i];
  auto frame = connections::parse_frame(text + "]}");
  EXPECT_TRUE(frame.has_value()) << text;
  return frame ? *frame : connections::Frame{};
}

TEST(ConnectionMonitor, TheControllersListIsReadStrictly) {
  const std::string good = conn_json("a", 1, 2, "2026-01-01T00:00:00.000Z");
  auto frame = connections::parse_frame(R"({"uploadTotal":1,"downloadTotal":2,"connections":[)" + good + "]}  \n");
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->connections.size(), 1u);
  EXPECT_EQ(frame->connections[0].metadata.destination_port, "443");
  EXPECT_EQ(frame->connections[0].metadata.process_path, "/usr/bin/curl");
  EXPECT_EQ(frame->connections[0].chains, std::vector<std::string>{"direct"});
  EXPECT_TRUE(connections::parse_frame(R"({"uploadTotal":1,"downloadTotal":2,"connections":null})"));
  EXPECT_TRUE(connections::parse_frame(R"({"downloadTotal":2,"uploadTotal":1,"memory":{"a":[1,{"b":2}]}})"));

  auto without = [&](const std::string& key) {
    std::string c = good;
    const auto at = c.find("\"" + key + "\":");
    const auto end = c.find_first_of(",}", c.find(':', at));
    return c.erase(at, end - at + 1);
  };
  std::string port_number = good;
  port_number.replace(port_number.find(R"("sourcePort":"5000")"), 19, R"("sourcePort":5000)");
  const std::vector<std::string> bad = {
      R"({"downloadTotal":2,"connections":[]})",
      R"({"uploadTotal":-1,"downloadTotal":2})",
      R"({"uploadTotal":1.5,"downloadTotal":2})",
      R"({"uploadTotal":18446744073709551616,"downloadTotal":2})",
      R"({"uploadTotal":1,"downloadTotal":2,"uploadTotal":3})",
      R"({"uploadTotal":1,"downloadTotal":2,"x":{"k":1,"k":2}})",
      R"({"uploadTotal":1,"downloadTotal":2,"connections":[)" + without("start") + "]}",
      R"({"uploadTotal":1,"downloadTotal":2,"connections":[)" + without("id") + "]}",
      R"({"uploadTotal":1,"downloadTotal":2,"connections":[)" + port_number + "]}",
      R"({"uploadTotal":1,"downloadTotal":2,"connections":[1]})",
      R"({"uploadTotal":1,"downloadTotal":2,"connections":{}})",
      R"({"uploadTotal":1,"downloadTotal":2} x)",
      R"([])",
      "",
      "<html>502</html>",
  };
  for (const auto& text : bad) EXPECT_FALSE(connections::parse_frame(text)) << text;
}

TEST(ConnectionMonitor, SpeedsSessionsAndTheClosedHistory) {
  const auto t0 = Clock::now();
  connections::Monitor m;
  m.switch_to(kCoreA);
  EXPECT_EQ(m.snapshot.session, 1u);
  EXPECT_TRUE(m.snapshot.running);

  m.accept(frame_of({conn_json("a", 1000, 0, "2026-01-01T00:00:01.000Z"), conn_json("b", 50, 50, "2026-01-01T00:00:02.000Z")}),
           t0);
  EXPECT_EQ(m.snapshot.active[0].upload_speed, 0u);  // the first answer has no speeds
  m.accept(frame_of({conn_json("a", 4000, 0, "2026-01-01T00:00:01.000Z"), conn_json("b", 10, 80, "2026-01-01T00:00:02.000Z")}),
           t0 + 1500ms);
  // Sorted by start, newest first; speeds over the 1.5 s between the answers.
  ASSERT_EQ(m.snapshot.active.size(), 2u);
  EXPECT_EQ(m.snapshot.active[0].id, "b");
  EXPECT_EQ(m.snapshot.active[0].upload_speed, 0u);  // went down: no negative speed
  EXPECT_EQ(m.snapshot.active[0].download_speed, 20u);
  EXPECT_EQ(m.snapshot.active[1].upload_speed, 2000u);

  // A failed sample keeps the list with speeds 0; the error clears with the next answer.
  m.fail("native.connectionsDataInvalid");
  EXPECT_EQ(m.snapshot.error.value_or(""), "native.connectionsDataInvalid");
  EXPECT_EQ(m.snapshot.active.size(), 2u);
  EXPECT_EQ(m.snapshot.active[1].upload_speed, 0u);

  // "a" vanishes: it heads the history with speeds 0.
  m.accept(frame_of({conn_json("b", 10, 80, "2026-01-01T00:00:02.000Z")}, 30, 40), t0 + 2500ms);
  EXPECT_FALSE(m.snapshot.error);
  ASSERT_EQ(m.snapshot.closed.size(), 1u);
  EXPECT_EQ(m.snapshot.closed[0].id, "a");
  EXPECT_EQ(m.snapshot.upload_total, 30u);
  EXPECT_TRUE(m.holds_process("/usr/bin/curl"));

  // The core stops: the active ones head the history, last of the list first; session and totals stay.
  m.accept(frame_of({conn_json("c", 1, 1, "2026-01-01T00:00:03.000Z"), conn_json("b", 10, 80, "2026-01-01T00:00:02.000Z")}, 30, 40),
           t0 + 3500ms);
  m.switch_to(std::nullopt);
  EXPECT_FALSE(m.snapshot.running);
  EXPECT_TRUE(m.snapshot.active.empty());
  ASSERT_EQ(m.snapshot.closed.size(), 3u);
  EXPECT_EQ(m.snapshot.closed[0].id, "b");
  EXPECT_EQ(m.snapshot.closed[1].id, "c");
  EXPECT_EQ(m.snapshot.session, 1u);
  EXPECT_EQ(m.snapshot.download_total, 40u);

  // A new connect: the next session with both lists empty.
  m.switch_to(kCoreB);
  EXPECT_EQ(m.snapshot.session, 2u);
  EXPECT_TRUE(m.snapshot.closed.empty());
  EXPECT_EQ(m.snapshot.upload_total, 0u);
}

TEST(ConnectionMonitor, OrderFollowsTheStartTextThenTheIdAndTheHistoryIsBounded) {
  connections::Monitor m;
  m.switch_to(kCoreA);
  m.accept(frame_of({conn_json("b", 0, 0, "2026-01-01T00:00:01Z"), conn_json("a", 0, 0, "2026-01-01T00:00:01Z"),
                     conn_json("c", 0, 0, "2026-01-01T00:00:01.5Z")}),
           Clock::now());
  std::vector<std::string> ids;
  for (const auto& c : m.snapshot.active) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));  // "...01Z" sorts after "...01.5Z" as text

  for (int i = 0; i < 501; ++i) {
    m.accept(frame_of({conn_json("x" + std::to_string(i), 0, 0, "s")}), Clock::now());
  }
  m.accept(frame_of({}), Clock::now());
  EXPECT_EQ(m.snapshot.closed.size(), connections::kHistoryLimit);
  EXPECT_EQ(m.snapshot.closed.front().id, "x500");
  EXPECT_EQ(m.snapshot.closed.back().id, "x1");
}

TEST(ConnectionMonitor, SnapshotJsonBeforeAnyCore) {
  connections::Monitor m;
  EXPECT_EQ(m.snapshot.to_json().dump(),
            R"({"session":0,"running":false,"error":null,"uploadTotal":0,"downloadTotal":0,"active":[],"closed":[]})");
}

TEST(ConnectionMonitor, WatchTicketsAndKinds) {
  connections::Interest interest;
  EXPECT_FALSE(interest.wants());
  EXPECT_TRUE(interest.set("summary", true, 5));
  EXPECT_TRUE(interest.set("summary", false, 4));  // older ticket: no change, still answered
  EXPECT_TRUE(interest.wants());
  EXPECT_TRUE(interest.set("summary", false, 5));
  EXPECT_FALSE(interest.wants());
  EXPECT_TRUE(interest.set("details", true, 1));
  EXPECT_TRUE(interest.wants());
  auto wrong = interest.set("Summary", true, 9);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "native.connectionWatchInvalid");
}

TEST(ConnectionCommands, IdsAndProcessNotes) {
  EXPECT_TRUE(connections::uuid_text("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(connections::uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(connections::uuid_text("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(connections::uuid_text("0f8fad5b_d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(connections::uuid_text("0f8fad5b-d9cb-469f-a165-70867728950g"));
  EXPECT_FALSE(connections::uuid_text("../../../../../../../../../proxies/x"));

  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"/usr/bin/app (deleted)", "/usr/bin/app"},
                                         {"/opt/x/app (1)", "/opt/x/app"},
                                         {"/opt/a (b/c)", "/opt/a (b/c)"},
                                         {"/opt/x/app (beta", "/opt/x/app (beta"},
                                         {"/opt/x/app", "/opt/x/app"}})
    EXPECT_EQ(connections::strip_process_note(c.in), c.out);
}

}  // namespace
