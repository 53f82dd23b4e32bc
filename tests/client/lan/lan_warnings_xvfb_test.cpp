// The LAN service's warnings in the real client's log file: the client runs under Xvfb in a network of
// the test's own with loopback only, where another program holds its LAN port. The failed start is
// logged as the receiver's exit, a settings save meanwhile starts no discovery, and once the port is
// free the start logs that no usable interface exists; a save after a stop announces nothing either.
// A second run leaves a pairing request from a device next to it unanswered: it expires quietly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/files.hpp"
#include "lan-service/src/service.hpp"

#include "xvfb_support.hpp"

namespace {

using namespace ui_client_test;

constexpr std::uint16_t kLanPort = 53317;
constexpr const char* kReceiverExit = "[lan_service::transport][WARN] LAN 接收端退出: ";
constexpr const char* kNoInterface = "[lan_service::discovery][WARN] 未发现可用物理网卡，组播发现可能不可用，请改用手动添加";

std::size_t occurrences(const std::string& all, const std::string& what) {
  std::size_t n = 0;
  for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + what.size())) ++n;
  return n;
}

// The client's own log file under its data folder.
fs::path client_log(const fs::path& data) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "Zorvantel.log") return it->path();
  return {};
}

// A network of the test's own with loopback only, removed with the object.
struct Namespace {
  std::string name = "zvlan-warn-" + std::to_string(::getpid());
  bool made = false;
  bool up = false;
  // Why the test cannot run here, or nothing once the namespace exists (`up` tells whether its
  // loopback came up).
  std::optional<std::string> make() {
    if (std::string tool; tools_missing(tool)) return tool + " is not installed (scripts/install-deps installs it)";
    if (::geteuid() != 0) return "needs root for a network namespace";
    if (!tool_present("ip")) return "the ip tool (iproute2) is not installed";
    auto added = zv::run_command({"ip", "netns", "add", name}, 30s);
    if (!added || !added->status.success()) return "cannot make a network namespace";
    made = true;
    auto lo = zv::run_command({"ip", "-n", name, "link", "set", "lo", "up"}, 30s);
    up = lo && lo->status.success();
    return std::nullopt;
  }
  ~Namespace() {
    if (made) (void)zv::run_command({"ip", "netns", "del", name}, 30s);
  }
};

// A listening TCP socket on `port` opened inside the named network; -1 on failure.
int hold_port_in(const std::string& ns, std::uint16_t port) {
  int held = -1;
  std::thread([&] {
    const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(fd, 4) == 0) held = fd;
    else ::close(fd);
  }).join();
  return held;
}

// The real client, started as `make run` starts it, inside the named network; its output goes to `out`.
zv::Result<zv::Child> start_client(const std::string& ns, const fs::path& root, const std::string& display,
                                   const std::string& script, const fs::path& report, const fs::path& out) {
  zv::SpawnOptions o;
  o.env = client_env(root, display, script, report);
  (*o.env)["GSETTINGS_BACKEND"] = "keyfile";
  o.new_process_group = true;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return zv::fail("cannot open " + out.string());
  o.output_fd = fd;
  auto client = zv::spawn({"ip", "netns", "exec", ns, std::string(ZV_SOURCE_DIR) + "/scripts/run-main", ZV_BUILD_DIR}, o);
  ::close(fd);
  return client;
}

TEST(LanWarningsXvfb, TheServiceWarningsReachTheClientsLogFile) {
  Namespace ns;
  if (auto why = ns.make()) GTEST_SKIP() << *why;
  ASSERT_TRUE(ns.up) << "cannot bring loopback up in the namespace";
  int held = hold_port_in(ns.name, kLanPort);
  ASSERT_GE(held, 0) << "cannot hold the LAN port in the namespace";

  zv::TempDir dir("lan-warnings");
  const fs::path root = dir.path();
  const fs::path report = root / "report.jsonl";
  const fs::path out = root / "client.out";
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::Child xvfb = std::move(display->first);
  auto client = start_client(ns.name, root, display->second, "lan_warnings_checks.js", report, out);
  ASSERT_TRUE(client.ok()) << client.error();
  GroupReaper reaper;
  reaper.group = client->pid();
  auto why = [&] {
    auto log = client_log(root / "data");
    return "\nreport:\n" + test_support::slurp(report) + "\nlog:\n" + (log.empty() ? "(none)" : test_support::slurp(log)) + "\noutput:\n" + test_support::slurp(out);
  };

  // The port held: the start fails with the receiver's exit in the log, and the save after it starts
  // neither the beacon nor mDNS.
  auto saved = reported(report, "saved-while-held", 180s);
  ASSERT_TRUE(saved) << why();
  ASSERT_EQ(saved->value("step", ""), "saved-while-held") << saved->dump() << why();
  EXPECT_NE(saved->value("start", ""), "started") << saved->dump();
  const fs::path log = client_log(root / "data");
  ASSERT_FALSE(log.empty()) << "no log file under " << (root / "data") << why();
  std::string lines = test_support::slurp(log);
  EXPECT_NE(lines.find(kReceiverExit), std::string::npos) << why();
  EXPECT_EQ(lines.find("未发现可用物理网卡"), std::string::npos) << "discovery started for a receiver that does not run" << why();

  // The port free: the start runs the beacon, which finds no interface but loopback and says so.
  ::close(held);
  auto started = reported(report, "started", 180s);
  ASSERT_TRUE(started && started->value("step", "") == "started") << why();
  auto after_stop = reported(report, "saved-after-stop", 120s);
  ASSERT_TRUE(after_stop && after_stop->value("step", "") == "saved-after-stop") << why();
  auto ended = client->wait_for(90s);
  ASSERT_TRUE(ended) << "the client did not exit" << why();
  EXPECT_EQ(ended->code, 0) << why();
  lines = test_support::slurp(log);
  // Once by the start; the save after the stop adds none.
  EXPECT_EQ(occurrences(lines, kNoInterface), 1u) << why();
  xvfb.terminate();
}

// A LAN service on its own event loop whose thread runs in the named network.
struct NetworkLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  bool entered = false;
  explicit NetworkLoop(const std::string& ns) {
    std::promise<bool> in;
    auto f = in.get_future();
    thread = std::thread([this, ns, &in] {
      const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      in.set_value(ok);
      if (ok) io.run();
    });
    entered = f.get();
  }
  ~NetworkLoop() {
    guard.reset();
    io.stop();  // the service's background loops never end on their own
    thread.join();
  }
  template <class T>
  auto run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  }
};

// A device next to the client asks to pair and nobody answers: the request leaves the client's page
// when it expires, without an error notice, and the asking device is told no.
TEST(LanWarningsXvfb, AnUnansweredPairingRequestExpiresQuietly) {
  Namespace ns;
  if (auto why = ns.make()) GTEST_SKIP() << *why;
  ASSERT_TRUE(ns.up) << "cannot bring loopback up in the namespace";

  zv::TempDir dir("lan-pair-expiry");
  const fs::path root = dir.path() / "client";
  const fs::path report = root / "report.jsonl";
  const fs::path out = root / "client.out";
  fs::create_directories(root);
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  zv::Child xvfb = std::move(display->first);
  auto client = start_client(ns.name, root, display->second, "lan_pair_expiry_checks.js", report, out);
  ASSERT_TRUE(client.ok()) << client.error();
  GroupReaper reaper;
  reaper.group = client->pid();
  auto why = [&] { return "\nreport:\n" + test_support::slurp(report) + "\noutput:\n" + test_support::slurp(out); };
  auto ready = reported(report, "ready", 180s);
  ASSERT_TRUE(ready && ready->value("step", "") == "ready") << why();

  // The asking device: a service of the test's own in the same network, on another port.
  NetworkLoop loop(ns.name);
  ASSERT_TRUE(loop.entered);
  lan_service::LanConfig config;
  config.alias = "Asking Desk";
  config.data_dir = dir.path() / "asker" / "lan";
  config.receive_dir = dir.path() / "asker";
  config.port = kLanPort + 1;
  config.discoverable = false;
  auto asker = lan_service::LanService::create(config, loop.io.get_executor());
  ASSERT_TRUE(asker.ok()) << asker.error().text();
  ASSERT_TRUE(loop.run(asker.value()->start()).get().ok());
  auto device = loop.run(asker.value()->add_manual_device(
                             boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), kLanPort)))
                    .get();
  ASSERT_TRUE(device.ok()) << device.error().text() << why();
  EXPECT_EQ(device.value().fingerprint, ready->value("fingerprint", ""));
  auto paired = loop.run(asker.value()->pair(device.value().fingerprint));

  auto shown = reported(report, "request-shown", 120s);
  ASSERT_TRUE(shown && shown->value("step", "") == "request-shown") << why();
  auto gone = reported(report, "request-gone", 120s);
  ASSERT_TRUE(gone && gone->value("step", "") == "request-gone") << why();
  for (const auto& n : gone->at("notices")) EXPECT_EQ(n.value("kind", "").find("error"), std::string::npos) << n.dump() << why();
  EXPECT_EQ(gone->at("dialogs"), zv::json::array()) << gone->dump();
  EXPECT_FALSE(paired.get().ok()) << "the pairing went through unanswered";
  EXPECT_TRUE(asker.value()->trusted_devices().empty());

  auto ended = client->wait_for(90s);
  ASSERT_TRUE(ended) << "the client did not exit" << why();
  EXPECT_EQ(ended->code, 0) << why();
  loop.run(asker.value()->stop()).get();
  xvfb.terminate();
}

}  // namespace
