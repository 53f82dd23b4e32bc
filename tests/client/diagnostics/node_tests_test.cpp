// Latency and speed tests through a probe inbound of the build's own core to Debian's ss-server as the
// node, with a loopback HTTPS "internet" standing in for the public test hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>

#include "common/files.hpp"
#include "diag_support.hpp"
#include "internet.hpp"
#include "src/diagnostics/probe_delay.hpp"
#include "src/diagnostics/probe_speed.hpp"
#include "src/diagnostics/connections.hpp"
#include "src/diagnostics/diagnostics_commands.hpp"
#include "src/ipc/command_tables.hpp"

namespace {

using namespace diag_test;
using zv::json;

// The skip returns from the function it expands in, so the macro belongs directly in a test body,
// ahead of begin() and anything else that uses ss_ or internet_: SetUp leaves both null under the
// same conditions.
#define ZV_NEED_NODE()                                                                  \
  ZV_NEED_CORE();                                                                       \
  if (!SsServer::installed()) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed"

// One probe session with node "ss" through ss-server, and the loopback internet's settings.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (core_program().empty() || !fs::exists(core_program()) || !SsServer::installed()) return;
    ss_ = std::make_unique<SsServer>();
    internet_ = std::make_unique<Internet>(dir_.path());
    settings_.ca_file = internet_->ca_file();
    // The order matters: when both endpoints fail, the error reported is the first one's.
    settings_.latency_urls = {internet_->url("/generate_204"), internet_->url("/second_204")};
    settings_.download_urls = {internet_->url("/__down")};
    settings_.upload_url = internet_->url("/__up");
    internet_->route("/generate_204", Answer{204, {}, ""});
    internet_->route("/second_204", Answer{204, {}, ""});
  }
  void TearDown() override {
    // An empty id_ means that no session was begun or that the test already ended it. This runs
    // before the members are destroyed, so the session ends while its node and the loopback
    // internet are still up.
    if (!id_.empty()) probe::end(id_);
  }
  // A failed ASSERT returns from this helper only; the calling test then goes on with an empty
  // id_.
  void begin() {
    probe::set_core_program(core_program());
    // Both nodes point at the same running server and differ only in the password, so "wrong-key"
    // reaches a live port and fails on its key, not on the connection.
    json config = {{"outbounds", json::array({ss_node("ss", ss_->port()),
                                              ss_node("wrong-key", ss_->port(), "not the password")})}};
    auto id = probe::begin(config.dump(), {"ss", "wrong-key"});
    ASSERT_TRUE(id) << id.error();
    id_ = *id;
  }

  // Declared first and so destroyed last: internet_ was given a path inside this directory.
  zv::TempDir dir_;
  std::unique_ptr<SsServer> ss_;
  std::unique_ptr<Internet> internet_;
  // Passed to each probe call, so a test can change the limits and URLs between two measurements.
  probe::Settings settings_;
  std::string id_;
};

TEST_F(NodeTest, ColdAndWarmDelayThroughTheNodeReuseTheOpenedPath) {
  ZV_NEED_NODE();
  begin();
  auto result = probe::delay(settings_, id_, "ss");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->warmed);
  EXPECT_GE(result->cold_delay, 1u);
  EXPECT_GE(result->delay, 1u);
  // Two HEAD requests over one TLS connection: the warm one rode the tunnel the cold one opened.
  const auto seen = internet_->seen();
  // Fatal, because the next lines index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].target, "/generate_204");
  EXPECT_EQ(internet_->connections(), 1);
  const auto j = result->to_json().dump();
  // Comparing the text instead of parsed values also checks the key order: delay first, coldDelay
  // later, warmed last. With position 0, rfind matches only at the very start.
  EXPECT_EQ(j.rfind("{\"delay\":", 0), 0u) << j;
  EXPECT_NE(j.find(",\"coldDelay\":"), std::string::npos);
  EXPECT_NE(j.find(",\"warmed\":true}"), std::string::npos);
}

TEST_F(NodeTest, DelayFailuresAnswerTheFirstEndpointsError) {
  ZV_NEED_NODE();
  begin();
  // The first endpoint answers 200 and the second 204: the second one's figures are the answer.
  internet_->route("/generate_204", Answer{200, {}, "ok"});
  auto second = probe::delay(settings_, id_, "ss");
  ASSERT_TRUE(second) << second.error();
  // Both answer something other than 204: the first one's status is the error.
  internet_->route("/second_204", Answer{503, {}, ""});
  auto failed = probe::delay(settings_, id_, "ss");
  ASSERT_FALSE(failed);
  // The first endpoint still answers 200 from the step before, so its "200 OK" is expected here
  // and not the second one's 503. The error is itself JSON text, a message key with its values.
  EXPECT_EQ(failed.error(), R"({"key":"native.probeHttpStatus","values":{"status":"200 OK"}})");
  // A node whose server refuses the handshake fails the request itself.
  auto broken = probe::delay(settings_, id_, "wrong-key");
  ASSERT_FALSE(broken);
  // Only the beginning is compared, as the values after the key may vary; running into the time
  // limit is accepted as well.
  EXPECT_TRUE(broken.error().starts_with(R"({"key":"native.probeFailed")") ||
              broken.error() == "native.probeTimedOut")
      << broken.error();
  // An unknown tag in a live session and an unknown session are told apart by their errors.
  EXPECT_EQ(probe::delay(settings_, id_, "absent").error(), "native.probeNodeNotFound");
  EXPECT_EQ(probe::delay(settings_, "999", "ss").error(), "native.probeEnded");
  // Failed measurements must give their slots back too.
  EXPECT_EQ(probe::active().load(), 0u);
}

TEST_F(NodeTest, SixtyFiveConcurrentDelaysMeetTheSixtyFourSlotGate) {
  ZV_NEED_NODE();
  begin();
  // The endpoint holds every request until all measurements are in flight or refused.
  std::promise<void> release;
  // Shared, because all the held requests wait on the one release. Once set it stays ready, so the
  // measurement at the end of the test passes the same handler without waiting.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> arrived{0};
  internet_->route("/generate_204", [&, released](const Request&) {
    ++arrived;
    released.wait();
    return Answer{204, {}, ""};
  });
  // The futures have to be kept: the destructor of one returned by std::async waits for its task,
  // so dropping them would run the measurements one after another.
  std::vector<std::future<zv::Result<probe::DelayResult>>> running;
  for (unsigned i = 0; i < probe::kDelaySlots; ++i)
    running.push_back(std::async(std::launch::async, [&] { return probe::delay(settings_, id_, "ss"); }));
  // Polls for about ten seconds at most (2000 times 5 ms) and leaves as soon as all slots are
  // taken.
  for (int i = 0; i < 2000 && probe::active().load() < probe::kDelaySlots; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(probe::active().load(), probe::kDelaySlots);
  // With every slot held by a blocked request, this one more call must be refused at once instead
  // of queued.
  auto refused = probe::delay(settings_, id_, "ss");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "native.probeSlotsBusy");
  release.set_value();
  // The results do not matter here; get() waits for each measurement to end, so the count read
  // next is settled.
  for (auto& r : running) (void)r.get();
  EXPECT_EQ(probe::active().load(), 0u);
  EXPECT_TRUE(probe::delay(settings_, id_, "ss")) << "a slot is free again";
}

// "Test all" through the dispatcher the client runs: all 64 latency slots wait on the node at once,
// and the connections page's commands, which need the blocking pool, answer while every probe still
// waits (told by the order of the answers: the endpoint holds the probes until both have answered).
TEST_F(NodeTest, SixtyFourDelaysThroughTheDispatcherLeaveTheBlockingPoolToOtherCommands) {
  ZV_NEED_NODE();
  // A node behind a detour gets the long time limits, so a loaded machine's slow start of 64 requests
  // cannot run a held one into its limit.
  probe::set_core_program(core_program());
  // Only "chained" is named to begin() as a node to probe; "ss" is in the configuration as its
  // detour.
  json chained = ss_node("chained", ss_->port());
  chained["detour"] = "ss";
  json config = {{"outbounds", json::array({ss_node("ss", ss_->port()), chained})}};
  auto id = probe::begin(config.dump(), {"chained"});
  ASSERT_TRUE(id) << id.error();
  // Stored in the fixture so that TearDown ends this session as well.
  id_ = *id;
  internet_->hold(true);
  // Lets the held requests go on every way out of the test, including an early return from a
  // failed ASSERT.
  struct Release {
    Internet& internet;
    ~Release() { internet.hold(false); }
  } release{*internet_};

  zv::dispatcher::Runtime runtime;  // the client's own sizes
  zv::dispatcher::ManagedState state;
  // A copy: changes made to settings_ after this do not reach the commands. The core and the
  // monitor below are default-built, so the two other commands must answer without a running
  // connection.
  state.manage<probe::Settings>(std::make_shared<probe::Settings>(settings_));
  state.manage<Guarded<Core>>(std::make_shared<Guarded<Core>>());
  state.manage<Guarded<connections::Monitor>>(std::make_shared<Guarded<connections::Monitor>>());
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(dispatcher.add(diagnostics_commands::table()));
  ASSERT_TRUE(dispatcher.add(zv::command_tables::client_state()));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "probe" or the command's name, in the order the answers came
  int probes_ok = 0;
  std::string first_error;
  // Takes the answers of all commands; the mutex guards events, probes_ok and first_error
  // together. The name is moved into events first, which is why the later lines read events.back()
  // and not what.
  auto record = [&](std::string what, const zv::dispatcher::Answer& answer) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(what));
      if (answer.ok() && events.back() == "probe") ++probes_ok;
      if (!answer.ok() && first_error.empty()) first_error = events.back() + ": " + answer.error();
    }
    changed.notify_all();
  };
  // Waits up to 60 s for a condition. done() runs with the mutex held, so it may read events but
  // must not lock the mutex itself. The 20 ms rounds are needed because a change in
  // internet_->waiting() notifies nobody; only record() does.
  auto wait_for = [&](auto done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
      {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return done(); })) return true;
      }
    }
    return false;
  };
  for (unsigned i = 0; i < probe::kDelaySlots; ++i) {
    // The result checked here is that of handing the command over; the measurement's own outcome
    // comes later through the callback.
    ASSERT_TRUE(dispatcher.dispatch({"probe_delay", json{{"session", id_}, {"tag", "chained"}},
                                     [&](zv::dispatcher::Answer a) { record("probe", a); }}));
  }
  // Every slot's request reached the endpoint: the measurements run side by side, none queued.
  ASSERT_TRUE(wait_for([&] { return internet_->waiting() == static_cast<int>(probe::kDelaySlots) || !events.empty(); }));
  {
    std::lock_guard lock(mutex);
    // The wait above also ends when any answer arrives, so a probe that failed early is reported
    // here with its error instead of after a minute's timeout.
    ASSERT_TRUE(events.empty()) << "a probe answered before all were in flight: " << first_error;
  }
  for (const char* name : {"connection_state", "list_connections"}) {
    // name is captured by value, since the callback can run after the loop variable is gone.
    ASSERT_TRUE(dispatcher.dispatch({name, json::object(), [&, name](zv::dispatcher::Answer a) { record(name, a); }}));
  }
  ASSERT_TRUE(wait_for([&] { return events.size() >= 2; }));
  {
    std::lock_guard lock(mutex);
    // Exactly two, as a probe answering while held would add a third. Which command answers first
    // is not fixed, so the names are searched for and not compared by position.
    ASSERT_EQ(events.size(), 2u) << "a probe ended before the other commands answered";
    EXPECT_NE(std::find(events.begin(), events.end(), "connection_state"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "list_connections"), events.end());
    EXPECT_EQ(first_error, "");
  }
  internet_->hold(false);
  ASSERT_TRUE(wait_for([&] { return events.size() == 2 + probe::kDelaySlots; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(probes_ok, static_cast<int>(probe::kDelaySlots)) << first_error;
}

TEST_F(NodeTest, DownloadStopsAfterTenSecondsWithProgressEvents) {
  ZV_NEED_NODE();
  begin();
  internet_->route("/__down", Answer{200, {{"Content-Type", "application/octet-stream"}}, "", true});
  RecordingSink sink;
  auto result = probe::speed(sink, settings_, id_, "ss");
  ASSERT_TRUE(result) << result.error();
  // An idle machine can read the whole download limit through the loopback node before ten seconds pass,
  // which ends the test as well.
  if (result->bytes <= settings_.download_limit) {
    EXPECT_GE(result->millis, 10'000u);
  }
  EXPECT_GT(result->bytes, 0u);
  EXPECT_GE(result->peak_mbps, result->mbps);
  const auto events = sink.events();
  ASSERT_GE(events.size(), 2u);
  std::uint64_t last = 0;
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "probe://speed");
    // "bytes" would sort before "mbps", so this fails if the payload's keys came out in
    // alphabetical order.
    EXPECT_EQ(payload.begin().key(), "mbps");
    // Each event carries the running total, which may stand still but not fall.
    EXPECT_GE(payload["bytes"].get<std::uint64_t>(), last);
    last = payload["bytes"].get<std::uint64_t>();
  }
  // Bytes can still arrive between the last event and the end, so the result may be larger.
  EXPECT_LE(last, result->bytes);
  const auto seen = internet_->seen();
  ASSERT_FALSE(seen.empty());
  // Asks for an uncompressed body, so that the bytes counted are the bytes transferred.
  EXPECT_EQ(seen[0].headers.at("accept-encoding"), "identity");
  EXPECT_EQ(seen[0].headers.at("cache-control"), "no-cache");
  EXPECT_NE(seen[0].headers.at("user-agent").find("Chrome/125.0.0.0"), std::string::npos);
}

TEST_F(NodeTest, DownloadSizeStopAndStallEndWithWhatWasMeasured) {
  ZV_NEED_NODE();
  begin();
  RecordingSink sink;
  // The byte limit: the last read may go past it, by one read at most.
  settings_.download_limit = 4u << 20;
  internet_->route("/__down", Answer{200, {}, "", true});
  auto sized = probe::speed(sink, settings_, id_, "ss");
  ASSERT_TRUE(sized) << sized.error();
  // The test stops once the total has passed the limit, not on reaching it: with 4,194,304 the
  // result lies between 4,194,305 and 4,259,840.
  EXPECT_GT(sized->bytes, settings_.download_limit);
  EXPECT_LE(sized->bytes, settings_.download_limit + 65'536);
  // A stall after 100 KiB: the test ends at its 10 s with the bytes it had.
  settings_.download_limit = 2'147'483'647;
  internet_->route("/__down", Answer{200, {}, "", false, 100 * 1024});
  auto stalled = probe::speed(sink, settings_, id_, "ss");
  ASSERT_TRUE(stalled) << stalled.error();
  EXPECT_EQ(stalled->bytes, 100u * 1024);
  // The silent time after the last byte counts towards the duration.
  EXPECT_GE(stalled->millis, 10'000u);
}

TEST_F(NodeTest, DownloadCandidatesAreTriedUntilARealFileAndTheLastErrorIsKept) {
  ZV_NEED_NODE();
  begin();
  RecordingSink sink;
  // The charset suffix here and the capitals in the next route check that the type is recognised
  // despite parameters and letter case.
  internet_->route("/html", Answer{200, {{"Content-Type", "text/html; charset=utf-8"}}, "<html>"});
  internet_->route("/plain", Answer{200, {{"Content-Type", "TEXT/PLAIN"}}, "x"});
  internet_->route("/empty", Answer{200, {{"Content-Type", "application/octet-stream"}}, ""});
  internet_->route("/one", Answer{200, {}, std::string(1, 'z')});
  internet_->route("/busy", Answer{503, {}, ""});
  internet_->route("/moved", Answer{302, {{"Location", "/one"}}, ""});
  // A set bytes expects success with that count; an empty one expects the given error.
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::uint64_t> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"html and plain text are skipped", {"/html", "/plain", "/one"}, 1, ""},
      {"a redirect is followed", {"/moved"}, 1, ""},
      {"an empty body is no download", {"/empty"}, std::nullopt, "native.probeInvalidTransfer"},
      {"the last candidate's error", {"/html", "/busy"}, std::nullopt,
       R"({"key":"native.probeHttpStatus","values":{"status":"503 Service Unavailable"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // settings_ carries over from one case to the next, so the previous candidates have to go.
    settings_.download_urls.clear();
    for (const auto& p : c.paths) settings_.download_urls.push_back(internet_->url(p));
    auto r = probe::speed(sink, settings_, id_, "ss");
    if (c.bytes) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->bytes, *c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(NodeTest, UploadIsConfirmedChunkByChunkAndStopsAtItsLimits) {
  ZV_NEED_NODE();
  begin();
  std::vector<std::size_t> sizes;
  std::mutex m;
  internet_->route("/__up", [&](const Request& r) {
    std::lock_guard lock(m);
    sizes.push_back(r.body_size);
    // This header is the server's confirmation of what it received; bytes count only once it has
    // come back.
    return Answer{200, {{"cf-meta-upload-bytes", std::to_string(r.body_size)}}, "ok"};
  });
  RecordingSink sink;
  // The byte limit: the last chunk is cut so the total lands exactly on it.
  settings_.upload_limit = 3 * 65'536 + 1000;
  auto sized = probe::speed_up(sink, settings_, id_, "ss");
  ASSERT_TRUE(sized) << sized.error();
  // The limit is 197,608 bytes. The first chunk of 65,536 leaves 132,072; if it took half a
  // second, the next chunk would be 262,144 and is cut to those 132,072.
  EXPECT_EQ(sized->bytes, settings_.upload_limit);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), 65'536u);
  const auto events = sink.events();
  // One progress event for each confirmed chunk.
  ASSERT_EQ(events.size(), sizes.size());
  EXPECT_EQ(events.back().first, "probe://speed-up");
  EXPECT_EQ(events.back().second["bytes"].get<std::uint64_t>(), sized->bytes);
  double peak = 0;
  for (const auto& e : events) peak = std::max(peak, e.second["mbps"].get<double>());
  EXPECT_DOUBLE_EQ(sized->peak_mbps, peak);
  const auto seen = internet_->seen();
  EXPECT_EQ(seen.back().headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(seen.back().headers.count("user-agent"), 0u);

  // The time limit: chunks until 10 s, none started that cannot finish by then.
  settings_.upload_limit = 2'147'483'648;
  auto timed = probe::speed_up(sink, settings_, id_, "ss");
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_GT(timed->bytes, 0u);
  EXPECT_LT(timed->bytes, settings_.upload_limit) << "stopped by its time, not its size";
}

TEST_F(NodeTest, UploadFailuresBeforeAndAfterConfirmedBytes) {
  ZV_NEED_NODE();
  begin();
  RecordingSink sink;
  internet_->route("/__up", Answer{200, {}, "no count"});
  // A 200 without the count confirms nothing, and with no earlier confirmed bytes to report the
  // test is an error.
  EXPECT_EQ(probe::speed_up(sink, settings_, id_, "ss").error(), "native.probeInvalidTransfer");
  internet_->route("/__up", Answer{302, {{"Location", "/elsewhere"}}, ""});
  // Unlike a download, an upload does not follow the redirect; the 302 itself is the error.
  EXPECT_EQ(probe::speed_up(sink, settings_, id_, "ss").error(),
            R"({"key":"native.probeHttpStatus","values":{"status":"302 Found"}})");
  // Two chunks confirmed, then the server breaks off: the test ends with the confirmed total.
  std::mutex m;
  std::vector<std::size_t> confirmed;
  internet_->route("/__up", [&](const Request& r) {
    std::lock_guard lock(m);
    // Checked before the size is stored, so confirmed holds just the two answered chunks and the
    // one broken off adds nothing to the expected total.
    if (confirmed.size() == 2) return Answer{0, {}, "", false, 0, true};
    confirmed.push_back(r.body_size);
    return Answer{200, {{"cf-meta-upload-bytes", std::to_string(r.body_size)}}, ""};
  });
  auto partial = probe::speed_up(sink, settings_, id_, "ss");
  ASSERT_TRUE(partial) << partial.error();
  ASSERT_EQ(confirmed.size(), 2u);
  EXPECT_EQ(partial->bytes, confirmed[0] + confirmed[1]);
}

TEST_F(NodeTest, EndingTheSessionStopsARunningDownload) {
  ZV_NEED_NODE();
  begin();
  internet_->route("/__down", Answer{200, {}, "", true});
  RecordingSink sink;
  auto running = std::async(std::launch::async, [&] { return probe::speed(sink, settings_, id_, "ss"); });
  // Waits up to about 4 s for a first progress event, so that the session ends in the middle of a
  // transfer and well before the ten-second limit.
  for (int i = 0; i < 400 && sink.events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  probe::end(id_);
  auto r = running.get();
  ASSERT_FALSE(r);
  // The call that was running reports being stopped; a new call with the same id finds the session
  // ended.
  EXPECT_EQ(r.error(), "native.probeStopped");
  EXPECT_EQ(probe::speed(sink, settings_, id_, "ss").error(), "native.probeEnded");
  // Already ended above, so TearDown must not end it again.
  id_.clear();
}

TEST(ProbeNode, ChecksAddressResolvesAndConnects) {
  // An empty host, an overlong one and port 0 are refused as bad addresses, not as failed
  // connections.
  EXPECT_EQ(probe::node_connect_millis("", 80).error(), "native.nodeAddressInvalid");
  EXPECT_EQ(probe::node_connect_millis(std::string(254, 'a'), 80).error(), "native.nodeAddressInvalid");
  EXPECT_EQ(probe::node_connect_millis("127.0.0.1", 0).error(), "native.nodeAddressInvalid");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one, which getsockname reads back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is enough: the kernel completes the connection from its backlog without an accept.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  EXPECT_TRUE(probe::node_connect_millis("127.0.0.1", port));
  ::close(fd);
  // With the listener closed the connection is refused, which is reported under the timeout key
  // too.
  EXPECT_EQ(probe::node_connect_millis("127.0.0.1", port).error(), "native.nodeConnectTimeout");
}

TEST(SpeedRules, DownloadValidityAndUploadChunkSizes) {
  const std::string zero = "0", html = "text/html; charset=utf-8", json_type = "Application/JSON",
                    octet = "application/octet-stream";
  // A null pointer stands for a header that was not sent. A missing length or type is accepted,
  // while a declared length of 0 is not.
  EXPECT_FALSE(probe::valid_download(204, nullptr, nullptr));
  EXPECT_FALSE(probe::valid_download(200, &zero, nullptr));
  EXPECT_FALSE(probe::valid_download(200, nullptr, &html));
  EXPECT_FALSE(probe::valid_download(200, nullptr, &json_type));
  EXPECT_TRUE(probe::valid_download(200, nullptr, nullptr));
  EXPECT_TRUE(probe::valid_download(206, nullptr, &octet));
  // A chunk done in 0.5 grows fourfold, from 65,536 to 262,144. A slow one does not shrink below
  // 65,536, and 67,108,864 is not exceeded however fast it went.
  EXPECT_EQ(probe::next_chunk(65'536, 0.5), 262'144u);
  EXPECT_EQ(probe::next_chunk(65'536, 10.0), 65'536u);
  EXPECT_EQ(probe::next_chunk(67'108'864, 0.001), 67'108'864u);
}

}  // namespace
