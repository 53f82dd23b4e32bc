// The live traffic view against the build's own core and a scripted controller: the speed stream
// feeding the tray and following core restarts, the connection monitor and the close commands, and what
// a controller that refuses, answers garbage, stalls or hangs up mid-answer leaves behind.
#include <gtest/gtest.h>

#include "internet.hpp"
#include "live_support.hpp"
#include "src/diagnostics/connections.hpp"
#include "src/diagnostics/network_info.hpp"
#include "src/ipc/dispatcher.hpp"

namespace {

using namespace live_test;
using namespace std::chrono_literals;

// The tray as the speed loop sees it: every rendered rate, in order.
class RecordingTray final : public tray::Controls {
 public:
  [[nodiscard]] bool show_speed() const override { return true; }
  zv::Status render_speed(bool, std::optional<tray_speed::Speed> rate) override {
    std::lock_guard lock(mutex_);
    labels_.push_back(rate ? tray_speed::label(rate->up, rate->down) : std::string(tray_speed::kNoRateLabel));
    return {};
  }
  [[nodiscard]] std::string last() const {
    std::lock_guard lock(mutex_);
    return labels_.empty() ? "" : labels_.back();
  }
  [[nodiscard]] bool saw(const std::function<bool(const std::string&)>& pred) const {
    std::lock_guard lock(mutex_);
    return std::any_of(labels_.begin(), labels_.end(), pred);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> labels_;
};

struct TrafficLoop {
  zv::dispatcher::Runtime runtime;
  std::shared_ptr<Guarded<Core>> core = std::make_shared<Guarded<Core>>();
  tray_speed::SharedTraffic traffic = std::make_shared<Guarded<tray_speed::TrafficState>>();
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
  LogHandle logs = std::make_shared<LogRing>();
  TrafficLoop() { tray_speed::start(runtime, core, traffic, tray, logs); }
  tray_speed::TrafficSnapshot snap() { return traffic->lock()->snapshot(tray_speed::Clock::now()); }
  std::size_t log_count(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : logs->lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
};

TEST(LiveTraffic, TheStreamFeedsTheTrayAndFollowsCoreRestarts) {
  ZV_NEED_CORE();
  zv::TempDir dir("zv-live");
  diag_test::Internet internet(dir.path());
  internet.route("/big", diag_test::Answer{200, {}, "", true});
  TrafficLoop loop;

  // No core: the tray shows two zero rates.
  ASSERT_TRUE(eventually([&] { return loop.tray->last() == "\u2191 0 B/s  \u2193 0 B/s"; }));

  const std::uint16_t port = free_port();
  auto first = std::make_unique<CoreRun>(*loop.core, dir.path(), direct_profile(port), port);
  ASSERT_TRUE(eventually([&] { auto s = loop.snap(); return s.session == 1 && s.running && !s.history.empty(); }));

  // A download through the core shows up in the history and in the tray as a download rate.
  auto download = zv::run_command({"curl", "-sk", "-o", "/dev/null", "--max-time", "3", "-x",
                                   "http://127.0.0.1:" + std::to_string(port), internet.url("/big")},
                                  std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : loop.snap().history)
      if (p.speed.down > 100000) return true;
    return false;
  }));
  EXPECT_TRUE(loop.tray->saw([](const std::string& l) { return l.find("MB/s") != std::string::npos || l.find("GB/s") != std::string::npos; }));

  // The core dies and comes back on the same endpoint without the client noticing: the consumer
  // reconnects by itself in the same session.
  const auto same = first->endpoint;
  first->stop(false);
  ASSERT_TRUE(eventually([&] { return loop.tray->last() == tray_speed::kNoRateLabel; }));
  const std::size_t before = loop.snap().history.size();
  CoreRun again(*loop.core, dir.path(), direct_profile(port), port, same);
  ASSERT_TRUE(eventually([&] { return loop.snap().history.size() > before + 1; }));
  EXPECT_EQ(loop.snap().session, 1u);

  // The client stops it: a new session without a core, zero rates in the tray.
  again.stop(true);
  first.reset();
  ASSERT_TRUE(eventually([&] { auto s = loop.snap(); return s.session == 2 && !s.running && s.history.empty(); }));
  ASSERT_TRUE(eventually([&] { return loop.tray->last() == "\u2191 0 B/s  \u2193 0 B/s"; }));

  // A new core start (new endpoint): the next session, fed again.
  CoreRun third(*loop.core, dir.path(), direct_profile(port), port);
  ASSERT_TRUE(eventually([&] { auto s = loop.snap(); return s.session == 3 && !s.history.empty(); }));
  // Reconnects refused while the first core was down (if one came in that gap) are logged once for that
  // consumer, never once per attempt.
  EXPECT_LE(loop.log_count("log.trafficStreamFailed"), 1u);
}

TEST(LiveTraffic, ABrokenStreamIsRetriedAndLeavesNoConnectionBehind) {
  struct Case {
    const char* what;
    ScriptedController::Answer answer;
    bool logs;  // a refused or unanswered request is logged once per consumer
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const std::vector<Case> cases = {
      {"refused", {http_answer(401, "Unauthorized")}, true},
      {"garbage head", {"SSH-2.0-OpenSSH\r\n\r\n"}, true},
      {"garbage line", {head + "{\"up\":1,\"down\":1}\nnot json\n"}, false},
      {"hangs up mid-line", {head + "{\"up\":1,\"down\":1}\n{\"up\":"}, false},
      {"stalls", {head + "{\"up\":1,\"down\":1}\n", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedController controller([&](const std::string&) { return c.answer; });
    TrafficLoop loop;
    pretend_connected(*loop.core, controller.endpoint());
    // Tried again and again, one second apart (a stall ends at the 3 s read limit).
    ASSERT_TRUE(eventually([&] { return controller.accepted() >= 3; }, 30s));
    EXPECT_EQ(loop.log_count("log.trafficStreamFailed"), c.logs ? 1u : 0u);
    // The core goes: the consumer ends and closes its connection, whatever it was waiting for.
    pretend_idle(*loop.core);
    ASSERT_TRUE(eventually([&] { return !loop.snap().running && controller.open() == 0; }));
    EXPECT_EQ(loop.snap().rate.up, 0u);
    const int seen = controller.accepted();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(controller.accepted(), seen);
  }
}

TEST(LiveTraffic, AControllerThatMisbehavesGivesEachCommandItsOwnError) {
  zv::dispatcher::Runtime runtime;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* what;
    ScriptedController::Answer answer;
    const char* sample;  // connections::sample
    const char* close;   // close_connections (all)
    const char* select;  // select_node
    const char* autosel; // get_auto_selection
  };
  const std::vector<Case> cases = {
      {"204", {http_answer(204, "")}, "native.connectionsDataInvalid", "", "", "native.autoNodeDataInvalid"},
      {"401", {http_answer(401, "no")}, "native.connectionsReadRejected", "native.closeConnectionRejected",
       "native.nodeSwitchFailed", "native.autoNodeUnavailable"},
      {"302", {http_answer(302, "", "Location: /elsewhere\r\n")}, "native.connectionsDataInvalid",
       "native.closeConnectionRejected", "native.nodeSwitchFailed", "native.autoNodeDataInvalid"},
      {"404", {http_answer(404, "no")}, "native.connectionsReadRejected", "native.closeConnectionRejected",
       "native.nodeSwitchFailed", "null"},
      {"500", {http_answer(500, "no")}, "native.connectionsReadRejected", "native.closeConnectionRejected",
       "native.nodeSwitchFailed", "native.autoNodeUnavailable"},
      {"garbage", {"\x16\x03\x01 not http at all\r\n\r\n"}, "native.connectionsUnavailable",
       "native.closeConnectionFailed", "native.nodeSwitchFailed", "native.autoNodeUnavailable"},
      {"silent", {"", true}, "native.connectionsUnavailable", "native.closeConnectionFailed", "native.nodeSwitchFailed",
       "native.autoNodeUnavailable"},
      {"hangs up mid-body", {head + "{\"uploadTotal\":"}, "native.connectionsReadInterrupted", "", "",
       "native.networkInfoReadFailed"},
      {"stalls mid-body", {head + "{\"uploadTotal\":", true}, "native.connectionsReadInterrupted", "", "",
       "native.networkInfoReadFailed"},
      {"over 8 MiB", {http_answer(200, std::string((8u << 20) + 1, ' '))}, "native.connectionsTooLarge", "", "",
       "native.networkInfoTooLarge"},
      {"garbage JSON", {http_answer(200, "{\"uploadTotal\":1,")}, "native.connectionsDataInvalid", "", "",
       "native.autoNodeDataInvalid"},
  };
  auto text = [](const zv::Result<zv::ordered_json>& r) { return r ? (r->is_null() ? std::string() : r->dump()) : r.error(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedController controller([&](const std::string&) { return c.answer; });
    Guarded<Core> core;
    pretend_connected(core, controller.endpoint());
    Guarded<connections::Monitor> monitor;
    monitor.lock()->switch_to(controller.endpoint());

    auto sampled = run_on(runtime, connections::sample(controller.endpoint()));
    EXPECT_EQ(sampled ? std::string() : sampled.error(), c.sample);
    auto closed = run_on(runtime, connections::close_connections(core, monitor, 1, std::nullopt));
    auto selected = run_on(runtime, network_info::select_node(core, "b", std::nullopt));
    auto autosel = run_on(runtime, network_info::get_auto_selection(core));
    // Only the exchanges that read no body fail the same way for a partial one.
    if (*c.close) EXPECT_EQ(text(closed), c.close);
    else EXPECT_EQ(text(closed), "");
    if (*c.select) EXPECT_EQ(text(selected), c.select);
    else EXPECT_EQ(text(selected), "");
    EXPECT_EQ(autosel ? (autosel->is_null() ? "null" : autosel->dump()) : autosel.error(), c.autosel);
    EXPECT_TRUE(eventually([&] { return controller.open() == 0; }));
  }
}

TEST(LiveTraffic, RequestsCarryTheSecretAndTheEncodedSelector) {
  zv::dispatcher::Runtime runtime;
  ScriptedController controller([](const std::string&) { return ScriptedController::Answer{http_answer(204, "")}; });
  Guarded<Core> core;
  pretend_connected(core, controller.endpoint());
  Guarded<connections::Monitor> monitor;
  monitor.lock()->switch_to(controller.endpoint());

  EXPECT_TRUE(run_on(runtime, network_info::select_node(core, "n\"1", std::nullopt)));
  EXPECT_TRUE(run_on(runtime, network_info::select_node(core, "b", std::string("group/a b"))));
  EXPECT_TRUE(run_on(runtime, connections::close_connections(core, monitor, 1, "0F8FAD5B-D9CB-469F-A165-70867728950E")));
  const auto heads = controller.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[0].starts_with("PUT /proxies/select HTTP/1.1\r\n"));
  EXPECT_NE(heads[0].find("Authorization: Bearer " + std::string(64, '5')), std::string::npos);
  EXPECT_NE(heads[0].find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(heads[1].starts_with("PUT /proxies/group%2Fa%20b HTTP/1.1\r\n"));
  EXPECT_TRUE(heads[2].starts_with("DELETE /connections/0F8FAD5B-D9CB-469F-A165-70867728950E HTTP/1.1"));

  // Refusals that send nothing: a bad id (even when not connected), a stale session, no connection.
  auto bad = run_on(runtime, connections::close_connections(core, monitor, 1, "0f8fad5b_d9cb-469f-a165-70867728950e"));
  EXPECT_EQ(bad.error(), "native.connectionIdInvalid");
  EXPECT_EQ(run_on(runtime, connections::close_connections(core, monitor, 7, std::nullopt)).error(),
            "native.connectionSessionChangedRetry");
  pretend_idle(core);
  EXPECT_EQ(run_on(runtime, connections::close_connections(core, monitor, 1, std::nullopt)).error(), "native.notConnected");
  EXPECT_EQ(run_on(runtime, network_info::select_node(core, "b", std::nullopt)).error(), "native.nodeSwitchNotConnected");
  EXPECT_TRUE(run_on(runtime, network_info::get_auto_selection(core))->is_null());
  EXPECT_EQ(controller.heads().size(), 3u);

  // A connect in progress holds Core: the commands refuse at once rather than wait.
  auto held = core.lock();
  EXPECT_EQ(run_on(runtime, connections::close_connections(core, monitor, 1, std::nullopt)).error(),
            "native.connectionStateBusy");
  EXPECT_EQ(run_on(runtime, network_info::select_node(core, "b", std::nullopt)).error(), "native.connectionStateBusy");
}

TEST(ConnectionMonitorLive, FollowsTheCoresConnectionsAndClosesThem) {
  ZV_NEED_CORE();
  zv::TempDir dir("zv-live");
  Sink sink;
  zv::dispatcher::Runtime runtime;
  auto core = std::make_shared<Guarded<Core>>();
  auto monitor = std::make_shared<Guarded<connections::Monitor>>();
  auto interest = std::make_shared<connections::Interest>();
  std::atomic<bool> visible{true};
  connections::start(runtime, core, monitor, interest, [&visible] { return visible.load(); });
  const std::uint16_t port = free_port();
  CoreRun run(*core, dir.path(), direct_profile(port), port);

  std::vector<int> tunnels;
  for (int i = 0; i < 4; ++i) tunnels.push_back(open_tunnel(port, sink.port()));
  for (int fd : tunnels) ASSERT_GE(fd, 0);
  auto snap = [&] { return monitor->lock()->snapshot; };

  // Nothing watches: no sample is taken.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(snap().session, 0u);

  ASSERT_TRUE(interest->set("details", true, 1));
  ASSERT_TRUE(eventually([&] { return snap().active.size() == 4; }));
  auto s = snap();
  EXPECT_EQ(s.session, 1u);
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.active[0].metadata.destination_port, std::to_string(sink.port()));
  EXPECT_EQ(s.active[0].chains.front(), "direct");
  // The core saw this test process behind every tunnel.
  char self[4096] = {0};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(s.active[0].metadata.process_path, self);

  // Close one by id: that tunnel ends, the monitor moves it into the history.
  const std::string id = s.active[0].id;
  auto one = run_on(runtime, connections::close_connections(*core, *monitor, s.session, id));
  ASSERT_TRUE(one) << one.error();
  EXPECT_TRUE(eventually([&] {
    int closed_count = 0;
    for (int fd : tunnels) closed_count += tunnel_closed(fd, 50ms);
    return closed_count == 1;
  }));
  ASSERT_TRUE(eventually([&] { auto x = snap(); return x.active.size() == 3 && !x.closed.empty() && x.closed[0].id == id; }));

  // An id the core does not know is refused by it.
  auto unknown = run_on(runtime, connections::close_connections(*core, *monitor, s.session,
                                                                      "00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(unknown.error(), "native.closeConnectionRejected");

  // Close all.
  auto all = run_on(runtime, connections::close_connections(*core, *monitor, s.session, std::nullopt));
  ASSERT_TRUE(all) << all.error();
  for (int fd : tunnels) EXPECT_TRUE(tunnel_closed(fd));
  ASSERT_TRUE(eventually([&] { auto x = snap(); return x.active.empty() && x.closed.size() == 4; }));

  // The window hidden: no more samples, so a new tunnel stays unseen until it is shown again.
  visible = false;
  std::this_thread::sleep_for(3s);
  const int late = open_tunnel(port, sink.port());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(snap().active.empty());
  visible = true;
  ASSERT_TRUE(eventually([&] { return snap().active.size() == 1; }));

  // The core stops while the page watches: the list moves into the history, session and totals stay.
  const auto totals = snap().download_total;
  run.stop(true);
  ASSERT_TRUE(eventually([&] { return !snap().running; }));
  EXPECT_TRUE(snap().active.empty());
  EXPECT_EQ(snap().session, 1u);
  EXPECT_EQ(snap().download_total, totals);
  ::close(late);
  for (int fd : tunnels) ::close(fd);
}

}  // namespace
