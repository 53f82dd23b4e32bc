// The daemon's Engine against a real vesmark-core and real nftables, in a network namespace of the
// test's own: sessions from start to stop, the kill switch from request to release and across a
// restart, and what the table does to traffic that tries to leave beside the device.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "daemon_support.hpp"
#include "tun-service/src/main.hpp"

namespace {

using namespace daemon_test;
using daemon_main::Engine;
using protocol::Action;
using zv::json;

const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

json config(int port) {
  return json::parse(R"({
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                     std::to_string(port) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"final": "direct"},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" +
                     std::to_string(port + 1) + R"(", "secret": "0123456789abcdef0123456789abcdef"}}})");
}

bool table_present() {
  auto r = zv::run_command({"nft", "list", "table", "inet", "vesmark_tun_guard"}, 30s);
  return r && r->status.success();
}

// Sends one UDP datagram to `to` from a socket of this process; false when the kernel refused it.
bool udp_leaves(const char* to) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  ::inet_pton(AF_INET, to, &a.sin_addr);
  return ::sendto(s.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    auto up = zv::run_command({"ip", "link", "set", "lo", "up"}, 30s);
    ASSERT_TRUE(up && up->status.success());
    root_ = std::make_unique<zv::TempDir>("zv-engine");
    fs::create_symlink(VESMARK_CORE, root() / "vesmark-core");
    engine_ = make_engine();
  }

  std::unique_ptr<Engine> make_engine() {
    auto log = runtime_log::RuntimeLog::open(root() / "logs");
    EXPECT_TRUE(log);
    return std::make_unique<Engine>(root(), std::make_unique<platform::SystemGuard>(root() / "guard.nft"),
                                     std::make_unique<system_dns::Platform>(root()), *log);
  }

  [[nodiscard]] const fs::path& root() const { return root_->path(); }

  zv::Status act(Action::Variant a) { return engine_->perform(Action{std::move(a)}); }

  bool wait_ready() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      engine_->tick();
      if (engine_->running() && engine_->running()->ready) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::unique_ptr<zv::TempDir> root_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, StartRefusalsWriteNothing) {
  json bad_top = config(20000);
  bad_top["certificate"] = json::object();
  struct Case {
    std::string session;
    json config;
    bool kill_switch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {kSession.substr(1), config(20000), false, "native.tunSessionIdInvalid"},
      {kSession, config(20000), true, "native.tunSessionChanged"},  // kill switch without a device
      {kSession, bad_top, false, "native.tunConfigUnsupportedTopLevel"},
  };
  for (const auto& c : cases) {
    auto r = act(Action::Start{c.config, c.session, c.kill_switch});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(root() / "runtime.json"));
  EXPECT_FALSE(fs::exists(root() / "protection.json"));
  EXPECT_FALSE(engine_->running());
}

TEST_F(EngineTest, SessionFromStartToStop) {
  ASSERT_TRUE(act(Action::Start{config(20010), kSession, false}));
  ASSERT_TRUE(engine_->running());
  const pid_t pid = engine_->running()->child.pid();
  EXPECT_FALSE(engine_->running()->ready);
  EXPECT_EQ(mode_of(root() / "runtime.json"), 0600u);
  const auto runtime = json::parse(slurp(root() / "runtime.json"));
  EXPECT_EQ(runtime["log"]["level"], "info");

  // Before the core is ready, nothing may be armed or switched.
  EXPECT_EQ(act(Action::Arm{kSession}).error(), "native.tunSessionChanged");
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(slurp(root() / ("ready-" + kSession)), kSession);

  // The same start again changes nothing, another one is refused.
  EXPECT_TRUE(act(Action::Start{config(20020), kSession, false}));
  EXPECT_EQ(engine_->running()->child.pid(), pid);
  EXPECT_EQ(act(Action::Start{config(20020), kOther, false}).error(), "native.tunSessionExists");

  EXPECT_TRUE(act(Action::Heartbeat{kSession}));
  EXPECT_EQ(act(Action::Heartbeat{kOther}).error(), "native.tunSessionChanged");
  EXPECT_EQ(act(Action::Stop{kOther}).error(), "native.tunSessionForeign");
  EXPECT_TRUE(engine_->running());
  // No kill switch record: arming has nothing to hold.
  EXPECT_EQ(act(Action::Arm{kSession}).error(), "native.tunSessionChanged");  // no device in this profile
  EXPECT_EQ(act(Action::FinishSwitch{kSession, true}).error(), "native.tunSessionChanged");
  EXPECT_TRUE(act(Action::FinishSwitch{kSession, false}));  // nothing installed, nothing held: in step

  // The core's own output reaches the log the heartbeats hand out.
  protocol::Response response;
  engine_->fill(response, true);
  EXPECT_TRUE(response.running);
  EXPECT_TRUE(response.ready);
  EXPECT_EQ(response.session, kSession);
  EXPECT_FALSE(response.logs.empty());

  ASSERT_TRUE(act(Action::Stop{kSession}));
  EXPECT_FALSE(engine_->running());
  EXPECT_FALSE(fs::exists(root() / "runtime.json"));
  EXPECT_FALSE(fs::exists(root() / ("ready-" + kSession)));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped and gone
  EXPECT_EQ(act(Action::Heartbeat{kSession}).error(), "native.tunCoreStopped");
  EXPECT_TRUE(act(Action::Stop{kSession}));  // nothing running is still a successful stop
}

TEST_F(EngineTest, CoreThatRejectsTheProfileFailsTheStart) {
  json c = config(20030);
  c["outbounds"] = json::parse(
      R"([{"type": "shadowsocks", "tag": "ss", "server": "127.0.0.1", "server_port": 1, "method": "no-such-cipher",
           "password": "p"}])");
  c["route"]["final"] = "ss";
  auto r = act(Action::Start{c, kSession, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "native.tunConfigRejected");
  EXPECT_TRUE(fs::exists(root() / "runtime.json"));
  EXPECT_FALSE(engine_->running());
}

TEST_F(EngineTest, KillSwitchDropsTrafficBesideTheDeviceUntilReleased) {
  // A second interface with a route out: the way traffic would leave if nothing held it.
  for (auto argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "zvout0", "type", "veth", "peer", "name", "zvout1"},
           {"ip", "addr", "add", "10.77.0.1/24", "dev", "zvout0"},
           {"ip", "link", "set", "zvout0", "up"},
           {"ip", "link", "set", "zvout1", "up"}}) {
    auto r = zv::run_command(argv, 30s);
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
  }
  ASSERT_TRUE(udp_leaves("10.77.0.2"));

  ASSERT_TRUE(act(Action::ProtectSwitch{}));
  EXPECT_TRUE(engine_->blocking());
  EXPECT_TRUE(engine_->switching());
  EXPECT_TRUE(table_present());
  EXPECT_EQ(slurp(root() / "protection.json"), R"({"bypass":[],"switching":true})");
  EXPECT_EQ(slurp(root() / "guard.nft"), platform::nft_rules({}));
  EXPECT_FALSE(udp_leaves("10.77.0.2"));
  EXPECT_TRUE(udp_leaves("127.0.0.1"));  // loopback always passes

  // The core's group is let out: the daemon's core keeps working while everything else is held.
  auto as_core = zv::run_command({"setpriv", "--regid=47653", "--clear-groups", "--",
                                  "bash", "-c", "echo x > /dev/udp/10.77.0.2/9"}, 30s);
  ASSERT_TRUE(as_core);
  EXPECT_TRUE(as_core->status.success()) << as_core->err;
  auto as_other = zv::run_command({"bash", "-c", "echo x > /dev/udp/10.77.0.2/9"}, 30s);
  ASSERT_TRUE(as_other);
  EXPECT_FALSE(as_other->status.success());

  // A second request while held changes nothing.
  ASSERT_TRUE(act(Action::ProtectSwitch{}));

  // The table and the record survive the daemon: a new Engine on the same root enforces them again.
  engine_.reset();
  EXPECT_TRUE(table_present());
  ASSERT_EQ(zv::run_command({"nft", "delete", "table", "inet", "vesmark_tun_guard"}, 30s)->status.code, 0);
  engine_ = make_engine();
  engine_->load_protection();
  EXPECT_TRUE(engine_->blocking());
  EXPECT_TRUE(table_present());

  // A session's bypass list: networks the profile excludes stay reachable.
  ASSERT_TRUE(engine_->protect({"10.77.0.0/24", "not-a-network"}, false));
  EXPECT_TRUE(udp_leaves("10.77.0.2"));
  EXPECT_EQ(slurp(root() / "protection.json"), R"({"bypass":["10.77.0.0/24","not-a-network"],"switching":false})");

  ASSERT_TRUE(act(Action::Release{}));
  EXPECT_FALSE(engine_->blocking());
  EXPECT_FALSE(engine_->protection());
  EXPECT_FALSE(table_present());
  EXPECT_FALSE(fs::exists(root() / "protection.json"));
  EXPECT_FALSE(fs::exists(root() / "guard.nft"));
  EXPECT_TRUE(act(Action::Release{}));  // nothing installed releases fine
  // Restarting now installs nothing.
  engine_ = make_engine();
  engine_->load_protection();
  EXPECT_FALSE(engine_->protection());
  EXPECT_FALSE(table_present());
}

TEST_F(EngineTest, UnreadableRecordBlocksEverythingAndSaysSo) {
  spit(root() / "protection.json", R"({"bypass":[],"switching":"yes"})");
  engine_ = make_engine();
  engine_->load_protection();
  ASSERT_TRUE(engine_->protection());
  EXPECT_TRUE(engine_->protection()->bypass.empty());
  EXPECT_TRUE(engine_->switching());
  EXPECT_TRUE(engine_->blocking());
  EXPECT_TRUE(table_present());
  EXPECT_EQ(slurp(root() / "protection.json"), R"({"bypass":[],"switching":"yes"})");  // left as found
  bool noted = false;
  for (const auto& e : fs::directory_iterator(root() / "logs"))
    noted = noted || slurp(e.path()).find("Kill switch record unavailable; retaining protection: ") != std::string::npos;
  EXPECT_TRUE(noted);
  ASSERT_TRUE(act(Action::Release{}));
  EXPECT_FALSE(table_present());
}

// A switch between connections while the kill switch holds the network: the new session starts under
// the switching record and the finish either keeps protection (arm) or lets go.
TEST_F(EngineTest, SwitchFinishedWithoutArmingLetsGo) {
  ASSERT_TRUE(act(Action::ProtectSwitch{}));
  ASSERT_TRUE(act(Action::Start{config(20040), kSession, false}));
  EXPECT_TRUE(engine_->blocking());  // the start leaves the switching record alone
  EXPECT_EQ(act(Action::FinishSwitch{kSession, false}).error(), "native.tunSessionChanged");  // not ready yet
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(act(Action::FinishSwitch{kSession, false}));
  EXPECT_FALSE(engine_->blocking());
  EXPECT_FALSE(engine_->protection());
  EXPECT_FALSE(table_present());
  // Without a switching record, finishing "armed" while nothing is installed is out of step.
  EXPECT_EQ(act(Action::FinishSwitch{kSession, true}).error(), "native.tunSessionChanged");  // no device
  ASSERT_TRUE(engine_->protect({}, false));
  EXPECT_EQ(act(Action::FinishSwitch{kSession, false}).error(), "native.connectionBusy");
  ASSERT_TRUE(act(Action::Stop{kSession}));
  EXPECT_TRUE(engine_->blocking());  // stop never touches the kill switch
}

TEST_F(EngineTest, SilentClientLosesItsCoreButNotItsKillSwitch) {
  ASSERT_TRUE(engine_->protect({}, false));
  ASSERT_TRUE(act(Action::Start{config(20050), kSession, false}));
  ASSERT_TRUE(wait_ready());
  const pid_t pid = engine_->running()->child.pid();
  // Heartbeats stop; after the 15 s allowance the tick ends the session.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (engine_->running() && std::chrono::steady_clock::now() < until) {
    engine_->tick();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(engine_->running());
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(fs::exists(root() / "runtime.json"));
  EXPECT_FALSE(fs::exists(root() / ("ready-" + kSession)));
  EXPECT_TRUE(engine_->blocking());
  EXPECT_TRUE(table_present());
  EXPECT_EQ(act(Action::Heartbeat{kSession}).error(), "native.tunCoreStopped");
}

}  // namespace
