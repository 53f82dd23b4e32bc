// Discovery as the LAN service runs it, between two devices in network namespaces of the test's own
// joined by one link: each service finds the other through the multicast beacon and mDNS, a renamed
// device is announced again under its new name, a refresh sends an extra announcement, a stop says
// goodbye over mDNS and the device leaves the other's list, and a device that is not discoverable
// announces nothing; a device whose receiver does not run (its start failed, or it stopped) announces
// nothing when its settings are saved. A last test takes the discovery ports away and reads the warnings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>

#include "common/files.hpp"
#include "lan-service/src/bonjour.hpp"
#include "lan-service/src/service.hpp"
#include "netns_support.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::make_address_v4;

// Everything a discovery component hands on, for waits on a condition.
class Sink {
 public:
  transport::DiscoveredSender sender() {
    return [this](transport::Discovered d) {
      std::lock_guard lock(mu_);
      list_.push_back(std::move(d));
      cv_.notify_all();
    };
  }
  bool wait(const std::function<bool(const std::vector<transport::Discovered>&)>& pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(list_); });
  }
  static std::size_t count_in(const std::vector<transport::Discovered>& list, const std::string& fp) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [&](const auto& d) { return d.device.fingerprint == fp; }));
  }
  std::size_t count(const std::string& fp) {
    std::lock_guard lock(mu_);
    return count_in(list_, fp);
  }
  // Waits until more than `before` messages about `fp` have arrived.
  bool wait_more(const std::string& fp, std::size_t before) {
    return wait([&](const auto& list) { return count_in(list, fp) > before; });
  }
  bool wait_alias(const std::string& fp, const std::string& alias, transport::Discovered* out) {
    return wait([&](const auto& list) {
      for (const auto& d : list)
        if (d.device.fingerprint == fp && d.device.alias == alias) {
          *out = d;
          return true;
        }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::Discovered> list_;
};

// The log lines of one service.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;  // "<target>|<text>"
  LogSink sink() {
    return [this](discovery::LogLevel, std::string_view target, const std::string& text) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(target) + "|" + text);
    };
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return lines;
  }
  void clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
};

template <class T>
T on(lan_test::NamespaceLoop& loop, asio::awaitable<T> aw) {
  return asio::co_spawn(loop.ex(), std::move(aw), asio::use_future).get();
}
void on(lan_test::NamespaceLoop& loop, asio::awaitable<void> aw) { loop.run(std::move(aw)); }

bool lists(const std::shared_ptr<LanService>& svc, const std::string& fp, const std::string& address) {
  for (const auto& d : svc->devices())
    if (d.fingerprint == fp && d.address == address && d.port == transport::kDefaultPort) return true;
  return false;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A plain mDNS listener on the group, keeping every record that says goodbye (TTL 0).
class GoodbyeListener {
 public:
  // Call on a thread inside the namespace: the socket belongs to that network.
  bool open(const char* iface_addr) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    timeval tv{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(bonjour::kMdnsPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    ip_mreq m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    ::inet_pton(AF_INET, iface_addr, &m.imr_interface);
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return false;
    thread_ = std::thread([this] { read(); });
    return true;
  }
  ~GoodbyeListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool wait_goodbye(const std::string& name) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return goodbyes_.count(name) > 0; });
  }

 private:
  void read() {
    std::vector<std::uint8_t> buf(9000);
    while (!stop_) {
      auto n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto m = bonjour::dns::parse(std::span(buf.data(), static_cast<std::size_t>(n)));
      if (!m || !m->response) continue;
      std::lock_guard lock(mu_);
      for (const auto& r : m->records)
        if (r.ttl == 0 && r.type == bonjour::dns::PTR) goodbyes_.insert(r.target);
      cv_.notify_all();
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> goodbyes_;
};

// Observers in one network: a beacon and an mDNS browser of their own, each hearing on its own what
// the devices there send.
struct Watcher {
  Sink by_beacon, by_mdns;
  std::optional<discovery::Beacon> beacon;
  std::optional<bonjour::Bonjour> browser;
  // Empty once both run, else why not.
  std::string start(lan_test::NamespaceLoop& loop) {
    protocol::DeviceInfo info;
    info.alias = "Watcher";
    info.version = "2.0";
    info.fingerprint = std::string(64, 'e');
    info.port = 9;
    auto b = loop.call([&] { return discovery::Beacon::start(loop.ex(), info, by_beacon.sender()); });
    if (!b.ok()) return b.error().text();
    beacon.emplace(std::move(b.value()));
    auto m = loop.call([&] {
      return bonjour::Bonjour::start(loop.ex(), "Watcher", protocol::DeviceType::Server, info.fingerprint, 9,
                                     by_mdns.sender());
    });
    if (!m.ok()) return m.error().text();
    browser.emplace(std::move(m.value()));
    return {};
  }
  void stop(lan_test::NamespaceLoop& loop) {
    loop.call([&] {
      browser->stop();
      return 0;
    });
    on(loop, beacon->shutdown());
  }
};

struct Device {
  zv::TempDir dir{"zv-lan-disc"};
  Log log;
  std::shared_ptr<LanService> svc;

  void create(lan_test::NamespaceLoop& loop, const std::string& alias) {
    LanConfig c;
    c.alias = alias;
    c.data_dir = dir.path() / "lan";
    c.receive_dir = dir.path();
    ServiceOptions o;
    o.prune_period = 500ms;
    o.stale_limit = 8s;  // longer than the beacon's 5 s period, so a running peer stays listed
    o.log = log.sink();
    auto built = loop.call([&] { return LanService::create(c, loop.ex(), o); });
    ASSERT_TRUE(built.ok()) << built.error().text();
    svc = built.value();
  }
};

TEST(LanServiceDiscovery, TwoServicesFindEachOtherAnnounceRenamesAndSayGoodbye) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  auto tag = std::to_string(::getpid());
  lan_test::NamedNamespace na("zv-ldisc-a-" + tag), nb("zv-ldisc-b-" + tag);
  ASSERT_TRUE(na.ok() && nb.ok());
  ASSERT_TRUE(lan_test::link_pair(na, nb));
  lan_test::NamespaceLoop la(na.name()), lb(nb.name());
  ASSERT_TRUE(la.entered() && lb.entered());

  Device a, b;
  a.create(la, "Desk A");
  b.create(lb, "Desk B");
  ASSERT_TRUE(a.svc && b.svc);
  const auto fa = a.svc->fingerprint(), fb = b.svc->fingerprint();

  // Observers next to B: a second beacon and a second mDNS browser hear what A sends by each way on
  // its own, and a plain listener catches mDNS goodbyes.
  Watcher watcher;
  ASSERT_EQ(watcher.start(lb), "");
  Sink &by_beacon = watcher.by_beacon, &by_mdns = watcher.by_mdns;
  GoodbyeListener goodbyes;
  ASSERT_TRUE(lb.call([&] { return goodbyes.open("192.168.77.2"); }));

  auto events = a.svc->subscribe();
  ASSERT_TRUE(on(la, a.svc->start()).ok());
  ASSERT_TRUE(on(lb, b.svc->start()).ok());

  // Each service lists the other at its link address and the receiver's port.
  EXPECT_TRUE(eventually([&] { return lists(a.svc, fb, "192.168.77.2"); }));
  EXPECT_TRUE(eventually([&] { return lists(b.svc, fa, "192.168.77.1"); }));
  transport::Discovered seen;
  ASSERT_TRUE(by_beacon.wait_alias(fa, "Desk A", &seen));
  EXPECT_EQ(seen.addr, asio::ip::tcp::endpoint(make_address_v4("192.168.77.1"), 53317));
  ASSERT_TRUE(by_mdns.wait_alias(fa, "Desk A", &seen));
  EXPECT_EQ(seen.addr, asio::ip::tcp::endpoint(make_address_v4("192.168.77.1"), 53317));
  EXPECT_EQ(seen.device.device_type, protocol::DeviceType::Desktop);
  EXPECT_TRUE(a.log.has("lan_service::discovery|组播发现网卡: [192.168.77.1]"));

  // A new name reaches the network once discovery is restarted, by both ways.
  ASSERT_TRUE(a.svc->save_alias("Desk A2").ok());
  on(la, a.svc->refresh_beacon());
  EXPECT_TRUE(goodbyes.wait_goodbye("Desk A-" + fa.substr(0, 8) + "._localsend._tcp.local."));
  EXPECT_TRUE(by_beacon.wait_alias(fa, "Desk A2", &seen));
  EXPECT_TRUE(by_mdns.wait_alias(fa, "Desk A2", &seen));

  // A refresh announces once more and sends the list even though nothing changed.
  while (events->try_next()) {
  }
  const auto before = by_beacon.count(fa);
  on(la, a.svc->refresh_devices());
  EXPECT_TRUE(by_beacon.wait_more(fa, before));
  auto ev = events->try_next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::holds_alternative<DevicesEvent>(*ev));

  // A stop says goodbye over mDNS, ends the receiver, and B drops A once it has been silent too long.
  on(la, a.svc->stop());
  EXPECT_TRUE(goodbyes.wait_goodbye("Desk A2-" + fa.substr(0, 8) + "._localsend._tcp.local."));
  EXPECT_FALSE(a.svc->local_addr());
  EXPECT_TRUE(eventually([&] { return !lists(b.svc, fa, "192.168.77.1"); }));

  // Not discoverable: the server comes back, but nothing is announced, not even on refresh; turning
  // it on again (under a new name) announces by both ways, the server untouched.
  ASSERT_TRUE(a.svc->save_discoverable(false).ok());
  ASSERT_TRUE(on(la, a.svc->start()).ok());
  EXPECT_TRUE(a.svc->local_addr());
  on(la, a.svc->refresh_beacon());
  on(la, a.svc->refresh_devices());
  const auto heard_beacon = by_beacon.count(fa), heard_mdns = by_mdns.count(fa);
  // Two announcement periods and the browser's early queries pass without a word from A.
  std::this_thread::sleep_for(2 * discovery::kAnnouncePeriod + 1s);
  EXPECT_EQ(by_beacon.count(fa), heard_beacon);
  EXPECT_EQ(by_mdns.count(fa), heard_mdns);

  ASSERT_TRUE(a.svc->save_discoverable(true).ok());
  ASSERT_TRUE(a.svc->save_alias("Desk A3").ok());
  on(la, a.svc->refresh_beacon());
  EXPECT_TRUE(by_beacon.wait_alias(fa, "Desk A3", &seen));
  EXPECT_TRUE(by_mdns.wait_alias(fa, "Desk A3", &seen));
  EXPECT_TRUE(eventually([&] { return lists(b.svc, fa, "192.168.77.1"); }));

  on(la, a.svc->stop());
  on(lb, b.svc->stop());
  watcher.stop(lb);
}

// The local ports of the UDP sockets open in the calling thread's network.
std::set<unsigned> udp_ports_here() {
  std::set<unsigned> out;
  for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (auto colon = local.rfind(':'); colon != std::string::npos) out.insert(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return out;
}

// Saving the LAN settings restarts discovery only for a receiver that runs: after a start that failed
// (the port held by another program) and after a stop, the renamed device opens neither the beacon's
// nor mDNS's socket, and a watcher next door hears nothing under the new names; once the receiver
// runs, the same save is announced.
TEST(LanServiceDiscovery, SavedSettingsAnnounceNothingWhileTheReceiverIsDown) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  auto tag = std::to_string(::getpid());
  lan_test::NamedNamespace na("zv-lidle-a-" + tag), nb("zv-lidle-b-" + tag);
  ASSERT_TRUE(na.ok() && nb.ok());
  ASSERT_TRUE(lan_test::link_pair(na, nb));
  lan_test::NamespaceLoop la(na.name()), lb(nb.name());
  ASSERT_TRUE(la.entered() && lb.entered());
  Device a;
  a.create(la, "Desk A");
  ASSERT_TRUE(a.svc);
  const auto fa = a.svc->fingerprint();

  Watcher watcher;
  ASSERT_EQ(watcher.start(lb), "");
  Sink &by_beacon = watcher.by_beacon, &by_mdns = watcher.by_mdns;

  // Another program holds the receiver's port in A's network.
  const int held = la.call([] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(transport::kDefaultPort);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(fd, 4) == 0 ? fd : -1;
  });
  ASSERT_GE(held, 0);
  auto quiet = [&](const char* when) {
    const auto open = la.call([] { return udp_ports_here(); });
    EXPECT_FALSE(open.contains(discovery::kMulticastPort)) << when << ": the beacon's socket is open";
    EXPECT_FALSE(open.contains(bonjour::kMdnsPort)) << when << ": mDNS's socket is open";
    for (const auto& line : a.log.copy())
      EXPECT_EQ(line.find("组播发现网卡"), std::string::npos) << when << ": the beacon started: " << line;
  };

  ASSERT_FALSE(on(la, a.svc->start()).ok());
  EXPECT_FALSE(a.svc->local_addr());
  ASSERT_TRUE(a.svc->save_alias("Desk A1").ok());
  on(la, a.svc->refresh_beacon());
  ASSERT_TRUE(a.svc->save_discoverable(true).ok());
  on(la, a.svc->refresh_beacon());
  quiet("after the failed start");

  // The port free again: the receiver starts, and the same save is heard by both ways.
  ::close(held);
  ASSERT_TRUE(on(la, a.svc->start()).ok());
  ASSERT_TRUE(a.svc->save_alias("Desk A2").ok());
  on(la, a.svc->refresh_beacon());
  transport::Discovered seen;
  EXPECT_TRUE(by_beacon.wait_alias(fa, "Desk A2", &seen));
  EXPECT_TRUE(by_mdns.wait_alias(fa, "Desk A2", &seen));

  on(la, a.svc->stop());
  a.log.clear();
  ASSERT_TRUE(a.svc->save_alias("Desk A3").ok());
  on(la, a.svc->refresh_beacon());
  quiet("after the stop");
  // The next start announces the name saved while stopped.
  ASSERT_TRUE(on(la, a.svc->start()).ok());
  EXPECT_TRUE(by_beacon.wait_alias(fa, "Desk A3", &seen));

  on(la, a.svc->stop());
  watcher.stop(lb);
}

// When the discovery ports are held by programs that do not share them, the service still starts and
// serves; each component that could not start is named in a warning, and so is each failed restart.
TEST(LanServiceDiscovery, DiscoveryThatCannotStartIsLoggedAndTheServerRuns) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  auto hold = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 ? fd : -1;
  };
  int beacon_port = hold(discovery::kMulticastPort), mdns_port = hold(bonjour::kMdnsPort);
  ASSERT_GE(beacon_port, 0);
  ASSERT_GE(mdns_port, 0);

  lan_test::Loop loop;
  zv::TempDir dir("zv-lan-disc");
  LanConfig c;
  c.alias = "Desk";
  c.data_dir = dir.path() / "lan";
  c.receive_dir = dir.path();
  Log log;
  ServiceOptions o;
  o.log = log.sink();
  auto svc = LanService::create(c, loop.ex(), o).value();
  ASSERT_TRUE(loop.run(svc->start()).ok());
  EXPECT_TRUE(svc->local_addr());
  loop.run(svc->refresh_beacon());
  loop.run(svc->stop());

  std::vector<std::string> warnings;
  for (const auto& line : log.copy())
    if (line.rfind("lan_service|", 0) == 0) warnings.push_back(line.substr(line.find('|') + 1));
  ASSERT_EQ(warnings.size(), 4u) << ::testing::PrintToString(log.copy());
  const std::vector<std::string> starts = {"Bonjour 发现启动失败: ", "组播发现启动失败，仅手动/HTTP 发现可用: ",
                                           "Bonjour 重启失败: ", "信标重启失败: "};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(warnings[i].rfind(starts[i], 0), 0u) << warnings[i];
    EXPECT_GT(warnings[i].size(), starts[i].size()) << "the error's text follows";
  }
  ::close(beacon_port);
  ::close(mdns_port);
}

}  // namespace
