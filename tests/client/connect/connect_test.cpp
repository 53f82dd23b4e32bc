// The connect pipeline end to end: the real core, the real gsettings on a keyfile store, curl through
// the core's listener; then the disconnect and the exit hook undoing it. Bad requests answer their keys.
#include <gtest/gtest.h>

#include <future>

#include "connect_support.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/lifecycle/exit_hook.hpp"
#include "src/lifecycle/lifecycle_commands.hpp"

namespace {

using namespace lifecycle2_test;
using connection::Phase;

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kHttp = "org.gnome.system.proxy.http";

std::vector<std::string> stages(const std::vector<std::pair<std::string, zv::ordered_json>>& events) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events) {
    if (name == "connection://progress") out.push_back(payload["stage"].get<std::string>());
    if (name == "connection://state") out.push_back("state:" + payload["message"].get<std::string>());
  }
  return out;
}

bool has_line(const LogRing& ring, const std::string& text) {
  for (const auto& line : ring_texts(ring))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(ConnectFixture, SystemModeConnectsPointsTheDesktopAtThePortAndDisconnectRestores) {
  // Another proxy in force on the desktop: refused before anything starts.
  ASSERT_TRUE(desktop_->set(kProxy, "mode", "'manual'"));
  ASSERT_TRUE(desktop_->set(kHttp, "host", "'office-proxy.test'"));
  ASSERT_TRUE(desktop_->set(kHttp, "port", "3128"));
  auto refused = connection::connect(shared_, "system", env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"({"key":"native.otherProxyInUse","values":{"detail":"office-proxy.test:3128"}})");
  EXPECT_EQ(shared_.lock()->phase, Phase::Failed);
  EXPECT_FALSE(shared_.lock()->process);

  // Switched off, its values are only kept; the connect (from FAILED) replaces and later restores them.
  ASSERT_TRUE(desktop_->set(kProxy, "mode", "'none'"));
  sink_.clear();
  auto answer = connection::connect(shared_, "system", env_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "CONNECTED");
  EXPECT_EQ((*answer)["message"],
            R"({"key":"native.proxyStarted","values":{"address":"127.0.0.1","port":)" + std::to_string(port_) + "}}");
  EXPECT_EQ(desktop_->get(kProxy, "mode"), "'manual'");
  EXPECT_EQ(desktop_->get(kHttp, "host"), "'127.0.0.1'");
  EXPECT_EQ(desktop_->get(kHttp, "port"), std::to_string(port_));
  EXPECT_EQ(fetch_through_proxy(), "204");
  EXPECT_EQ(slurp(dir_.path() / "connection-intent.json"), "true");

  // Every stage reached the interface, in order; CONNECTED itself goes only to the ring.
  EXPECT_EQ(stages(sink_.events()),
            (std::vector<std::string>{"state:status.preparing", "startup.preparing", "startup.starting",
                                      "state:status.connecting", "startup.verifying", "startup.applying"}));
  {
    auto lock = shared_.lock();
    EXPECT_TRUE(has_line(*lock->logs, "status.connected"));
    EXPECT_TRUE(has_line(*lock->logs, "log.coreStarted"));
    ASSERT_TRUE(lock->endpoint);
    EXPECT_EQ(lock->endpoint->secret.size(), 64u);
  }
  // The file on disk is what was started: one mixed listener, our log settings, the controller.
  auto written = zv::parse_json(slurp(dir_.path() / "config.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["inbounds"], zv::json::parse(R"([{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1",)"
                                                    R"("listen_port":)" + std::to_string(port_) + "}]"));
  EXPECT_EQ((*written)["log"], zv::json::parse(R"({"level":"info","timestamp":true})"));
  EXPECT_EQ((*written)["route"]["find_process"], true);
  EXPECT_EQ((*written)["experimental"].size(), 1u);
  EXPECT_FALSE(written->contains("services"));
  EXPECT_EQ(mode_of(dir_.path() / "config.json"), 0600u);

  const pid_t pid = core_pid();
  ScriptedGuard guard;
  auto disconnected = core_process::disconnect(shared_, guard);
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_EQ((*disconnected)["phase"], "IDLE");
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_EQ(desktop_->get(kProxy, "mode"), "'none'");
  EXPECT_EQ(desktop_->get(kHttp, "host"), "'office-proxy.test'");
  EXPECT_EQ(desktop_->get(kHttp, "port"), "3128");
  EXPECT_FALSE(fs::exists(dir_.path() / "proxy-backup.json"));
  EXPECT_EQ(slurp(dir_.path() / "connection-intent.json"), "false");
}

TEST_F(ConnectFixture, ManualModeLeavesTheDesktopUntouchedAndTheExitHookTwiceEndsIt) {
  ASSERT_TRUE(desktop_->set(kHttp, "host", "'office-proxy.test'"));
  const std::string before_mode = desktop_->get(kProxy, "mode");
  auto answer = connection::connect(shared_, "manual", env_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["phase"], "CONNECTED");
  EXPECT_EQ(fetch_through_proxy(), "204");
  EXPECT_EQ(desktop_->get(kProxy, "mode"), before_mode);
  EXPECT_EQ(desktop_->get(kHttp, "host"), "'office-proxy.test'");
  EXPECT_FALSE(fs::exists(dir_.path() / "proxy-backup.json"));

  const pid_t pid = core_pid();
  watchdog::Guard no_watchdog;
  for (auto event : {exit_hook::RunEvent::ExitRequested, exit_hook::RunEvent::Exit})
    exit_hook::handle_run_event(event, shared_, interrupt_, tun_guard_, &no_watchdog);
  EXPECT_FALSE(pid_alive(pid));
  auto lock = shared_.lock();
  EXPECT_EQ(lock->phase, Phase::Idle);
  EXPECT_FALSE(lock->process);
  EXPECT_EQ(lock->message, "status.disconnected");
  EXPECT_EQ(slurp(dir_.path() / "connection-intent.json"), "false");
  EXPECT_EQ(tun_guard_.calls, 2);
}

// Quitting while a connect waits for a core that never listens: the connect gives up with the cancel
// key instead of holding the exit for 30 s, and the hook then stops what it started.
TEST_F(ConnectFixture, ExitDuringAConnectCancelsItAndStopsTheCore) {
  env_.locate_core = [p = script(dir_.path() / "silent-core", "exec sleep 60")]() -> zv::Result<fs::path> { return p; };
  auto pending = std::async(std::launch::async, [&] { return connection::connect(shared_, "manual", env_); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, payload] : sink_.events())
      if (payload.contains("message") && payload["message"] == "status.connecting") return true;
    return false;
  }));
  exit_hook::handle_run_event(exit_hook::RunEvent::ExitRequested, shared_, interrupt_, tun_guard_, nullptr);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = pending.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "native.connectCancelled");
  auto lock = shared_.lock();
  EXPECT_EQ(lock->phase, Phase::Idle);
  EXPECT_FALSE(lock->process);
  EXPECT_EQ(slurp(dir_.path() / "connection-intent.json"), "false");
}

// Requests that must be refused, each with its key and the state it leaves.
TEST_F(ConnectFixture, RefusedConnectsAnswerTheirKeysAndStartNothing) {
  struct Case {
    const char* name;
    std::function<void(Core&)> arrange;
    std::string mode;
    std::string error;
    Phase phase;
  };
  const std::vector<Case> cases = {
      {"busy", [](Core& c) { c.phase = Phase::Connecting; }, "system", "native.cannotConnectNow", Phase::Connecting},
      {"connected", [](Core& c) { c.phase = Phase::Connected; }, "manual", "native.cannotConnectNow", Phase::Connected},
      {"no profile", [](Core& c) { c.profile_path.reset(); }, "system", "native.signInAndImportFirst", Phase::Idle},
      {"no mixed inbound", [this](Core&) { spit(dir_.path() / "config.json", profile_text(false)); }, "manual",
       "native.configNoMixedInbound", Phase::Failed},
      {"tun without service",
       [this](Core&) {
         spit(dir_.path() / "config.json", R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":1}],)"
                                           R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})");
       },
       "tun", "native.tunServiceNotInitialized", Phase::Failed},
      // TUN mode needs the profile's default outbound for the device's own rules.
      {"tun without final outbound", [](Core&) {}, "tun", "native.tunNoFinalOutbound", Phase::Failed},
      {"port taken", [](Core&) {}, "manual", "", Phase::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir_.path() / "config.json", profile_text());
    std::optional<Port> blocker;
    {
      auto lock = shared_.lock();
      lock->phase = Phase::Idle;
      lock->profile_path = dir_.path() / "config.json";
      lock->mode = "system";
      c.arrange(*lock);
    }
    if (std::string(c.name) == "port taken") {
      blocker.emplace();  // held by this test process: not ours to reclaim
      blocker->listen();
      shared_.lock()->network_settings.proxy_port = blocker->port();
    }
    auto answer = connection::connect(shared_, c.mode, env_);
    ASSERT_FALSE(answer);
    const std::string expected =
        blocker ? R"({"key":"native.proxyPortUnavailable","values":{"port":)" + std::to_string(blocker->port()) + "}}"
                : c.error;
    EXPECT_EQ(answer.error(), expected);
    auto lock = shared_.lock();
    EXPECT_EQ(lock->phase, c.phase);
    EXPECT_FALSE(lock->process);
    EXPECT_EQ(lock->mode, "system");  // the old mode is back
    if (c.phase == Phase::Failed || c.phase == Phase::Idle) {
      EXPECT_EQ(lock->message, expected);
    }
    lock->network_settings.proxy_port = port_;
  }
}

// The command itself: a bad mode answers at once, even while a connect holds the lock.
TEST(ConnectCommand, ModeOtherThanTheThreeIsRefusedAtOnce) {
  zv::dispatcher::Runtime runtime(1, 2);
  zv::dispatcher::ManagedState state;
  auto core = std::make_shared<Guarded<Core>>();
  state.manage<Guarded<Core>>(core);
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(dispatcher.add(lifecycle_commands::table()));
  auto held = core->lock();  // a connect in progress
  for (const char* mode : {"Tun", "SYSTEM", "", "proxy"}) {
    std::promise<zv::dispatcher::Answer> reply;
    auto future = reply.get_future();
    ASSERT_TRUE(dispatcher.dispatch({"connect", zv::json{{"mode", mode}}, [&](zv::dispatcher::Answer a) { reply.set_value(a); }}));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << mode;
    auto answer = future.get();
    ASSERT_FALSE(answer) << mode;
    EXPECT_EQ(answer.error(), "native.connectionModeInvalid");
  }
  EXPECT_EQ(held->phase, Phase::Idle);
}

}  // namespace

namespace {

using namespace lifecycle2_test;
using connection::Phase;

// `set_connection_mode`: kept for the next connect while at rest, refused while a connection is being
// made or held in manual mode; a live switch is checked and then refused without the TUN service's
// switching protection, with the state pushed either way.
TEST_F(ConnectFixture, SetModeStoresAtRestAndRefusesWhatCannotMoveLive) {
  struct Case {
    Phase phase;
    std::string from, to;
    std::optional<std::string> config;
    std::optional<std::string> error;  // none: accepted; "" : refused by the checks with the parser's text
    std::string mode_after;
    bool emits;
  };
  const std::string good = R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":1}],)"
                           R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";
  const std::vector<Case> cases{
      {Phase::Idle, "system", "manual", std::nullopt, std::nullopt, "manual", false},
      {Phase::Failed, "system", "tun", good, std::nullopt, "tun", false},
      {Phase::Idle, "manual", "manual", good, std::nullopt, "manual", false},
      {Phase::Connected, "manual", "manual", good, std::nullopt, "manual", false},
      {Phase::Connected, "system", "system", std::nullopt, std::nullopt, "system", false},
      {Phase::Connecting, "system", "manual", std::nullopt, "native.disconnectToChangeMode", "system", false},
      {Phase::Connected, "manual", "system", good, "native.disconnectToChangeMode", "manual", false},
      {Phase::Connected, "system", "tun", good, "native.tunServiceNotInitialized", "system", true},
      {Phase::Connected, "system", "system", good, "native.tunServiceNotInitialized", "system", true},
      {Phase::Connected, "system", "tun", std::string("{not json"), "", "system", true},
      {Phase::Connected, "system", "tun", profile_text(), "native.tunNoFinalOutbound", "system", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wire_name(c.phase)) + " " + c.from + " -> " + c.to);
    {
      auto lock = shared_.lock();
      lock->phase = c.phase;
      lock->mode = c.from;
    }
    sink_.clear();
    auto set = connection::set_mode(shared_, c.to, c.config, env_);
    if (!c.error) {
      EXPECT_TRUE(set.ok()) << set.error();
    } else {
      ASSERT_FALSE(set.ok());
      if (c.error->empty()) EXPECT_EQ(set.error().find("tunService"), std::string::npos) << set.error();
      else EXPECT_EQ(set.error(), *c.error);
    }
    EXPECT_EQ(shared_.lock()->mode, c.mode_after);
    EXPECT_EQ(!sink_.events().empty(), c.emits);
  }
  shared_.lock()->phase = Phase::Idle;
}

}  // namespace
