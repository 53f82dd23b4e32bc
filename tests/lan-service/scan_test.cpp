// Local interfaces and the subnet scan: the name and address filter, the /24 target list, and a scan
// inside a network namespace of the test's own (interfaces lan0 and lan1 on 192.168.77.0/24) that
// finds our receiver and keys it by the certificate it presents, not by what its answer claims; a manual
// add on the loopback interface does the same.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <set>

#include "common/files.hpp"
#include "common/process.hpp"
#include "lan-service/src/discovery.hpp"
#include "lan-service/src/scan.hpp"
#include "lan-service/src/service.hpp"
#include "lan-service/src/transport.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

TEST(LanInterfaces, NamesAndAddressesThatCount) {
  for (const char* name : {"Docker0", "veth12ab", "tailscale0", "wg0", "utun3", "tun0", "vboxnet1", "corvelay0", "Hyper-V"})
    EXPECT_TRUE(discovery::excluded_name(name)) << name;
  for (const char* name : {"eth0", "enp3s0", "wlan0", "wlp2s0", "br-0a1b", "virbr0", "lan0"})
    EXPECT_FALSE(discovery::excluded_name(name)) << name;
  for (const char* a : {"10.1.2.3", "172.16.0.1", "172.31.255.254", "192.168.77.1"})
    EXPECT_TRUE(discovery::private_v4(make_address_v4(a))) << a;
  for (const char* a : {"169.254.1.1", "100.64.0.1", "172.32.0.1", "8.8.8.8", "127.0.0.1", "192.169.0.1"})
    EXPECT_FALSE(discovery::private_v4(make_address_v4(a))) << a;
}

TEST(LanInterfaces, TargetsCoverEachSlash24WithoutTheOwnHost) {
  auto t = scan::scan_targets({{"eth0", make_address_v4("192.168.1.23")}}, 53317);
  ASSERT_EQ(t.size(), 253u);
  EXPECT_EQ(t.front().address().to_string(), "192.168.1.1");
  EXPECT_EQ(t[21].address().to_string(), "192.168.1.22");
  EXPECT_EQ(t[22].address().to_string(), "192.168.1.24");
  EXPECT_EQ(t.back().address().to_string(), "192.168.1.254");
  for (const auto& e : t) EXPECT_EQ(e.port(), 53317);
  // Two interfaces in one /24: its hosts twice, each interface's address a target of the other.
  auto two = scan::scan_targets({{"lan0", make_address_v4("10.0.0.1")}, {"lan1", make_address_v4("10.0.0.2")}}, 9);
  EXPECT_EQ(two.size(), 506u);
  EXPECT_EQ(two[0].address().to_string(), "10.0.0.2");
  EXPECT_EQ(two[253].address().to_string(), "10.0.0.1");
}

// Enters a network namespace of the test's own; false (with the reason) when that is not possible.
std::optional<std::string> own_namespace() {
  if (::geteuid() != 0) return "needs root for a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) return "cannot create a network namespace";
  auto lo = zv::run_command({"ip", "link", "set", "lo", "up"}, 10s);
  if (!lo || !lo->status.success()) return "ip link set lo up failed";
  return std::nullopt;
}

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = zv::run_command(args, 10s);
  return r.ok() && r->status.success();
}

// An interface `name` with the address `cidr`: one end of a pair whose other end ("<name>p") has no
// address, so what is sent to the rest of the /24 goes nowhere.
bool link_with(const std::string& name, const std::string& cidr) {
  return ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) && ip({"addr", "add", cidr, "dev", name}) &&
         ip({"link", "set", name, "up"}) && ip({"link", "set", name + "p", "up"});
}

TEST(LanInterfaces, UsableInterfacesInANamespace) {
  if (auto why = own_namespace()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    const char* cidr;
  } cases[] = {
      {"lan0", "192.168.77.23/24"}, {"docker0", "10.1.0.1/16"},   {"wg0", "10.2.0.1/24"},
      {"tailscale0", "10.3.0.1/24"}, {"br-0a1b", "172.16.5.1/24"}, {"lan1", "169.254.9.9/16"},
      {"eth7", "100.64.0.1/10"},    {"eth8", "203.0.113.7/24"},
  };
  for (const auto& c : cases) ASSERT_TRUE(link_with(c.name, c.cidr)) << c.name;
  ASSERT_TRUE(ip({"addr", "add", "192.168.78.5/24", "dev", "lan0"}));  // a second address counts too
  ASSERT_TRUE(ip({"-6", "addr", "add", "fd00::1/64", "dev", "eth8"}));
  auto got = discovery::usable_interfaces();
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& i : got.value()) seen.emplace(i.name, i.addr.to_string());
  EXPECT_EQ(seen, (std::set<std::pair<std::string, std::string>>{
                      {"lan0", "192.168.77.23"}, {"lan0", "192.168.78.5"}, {"br-0a1b", "172.16.5.1"}}));
}

TEST(LanScan, FindsOurReceiverByItsCertificate) {
  if (auto why = own_namespace()) GTEST_SKIP() << *why;
  ASSERT_TRUE(link_with("lan0", "192.168.77.23/24"));
  ASSERT_TRUE(link_with("lan1", "192.168.77.50/24"));
  zv::TempDir dir("zv-lan-scan");
  lan_test::Loop loop;
  auto store = storage::Storage::open(dir.path() / "db.sqlite3").value();
  auto server = tls::generate().value();
  auto me = tls::generate().value();
  ASSERT_TRUE(store->upsert_trusted(server.fingerprint, "Other Desk", std::nullopt).ok());

  transport::AppState state;
  state.policy = std::make_shared<InteractiveApprover>(EventSink{}, store, false, false, dir.path());
  // It claims somebody else's fingerprint and no port; the scan believes its certificate.
  state.local_info = std::make_shared<protocol::DeviceInfo>(protocol::DeviceInfo{
      "Other Desk", "2.0", {}, protocol::DeviceType::Laptop, "claimed-fingerprint", std::nullopt,
      protocol::TransportProtocol::Https, false});
  transport::ReceiverOptions opt;
  opt.bind_address = make_address_v4("192.168.77.50");
  auto receiver = transport::Receiver::start_with_messages(loop.ex(), scan::kScanPort, tls::server_context(server).value(),
                                                          state, opt)
                      .value();

  auto targets = scan::scan_targets(scan::kScanPort);
  EXPECT_EQ(targets.size(), 506u);  // lan0 and lan1, one /24
  std::vector<DiscoveredDevice> found;
  std::mutex mu;
  auto client = tls::client(true, std::nullopt, &me).value();
  auto started = std::chrono::steady_clock::now();
  loop.run(scan::scan_subnet(targets, client, store, [&](DiscoveredDevice d) {
    std::lock_guard lock(mu);
    found.push_back(std::move(d));
  }));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  loop.run(receiver->shutdown());
  std::printf("scan of 506 targets took %lld ms\n", static_cast<long long>(took.count()));

  ASSERT_EQ(found.size(), 1u);  // lan1's own address is not one of its targets; lan0 finds it once
  EXPECT_EQ(found[0].fingerprint, server.fingerprint);
  EXPECT_EQ(found[0].alias, "Other Desk");
  EXPECT_EQ(found[0].address, "192.168.77.50");
  EXPECT_EQ(found[0].port, 53317);
  EXPECT_EQ(found[0].device_type, protocol::DeviceType::Laptop);
  EXPECT_TRUE(found[0].trusted);  // by the certificate's fingerprint
}

// A manual add asks for the same description as the scan, so it too keys the device by the certificate
// the host presents: a receiver that claims the fingerprint of a device we trust is neither taken for
// that device nor trusted.
TEST(LanScan, ManualAddKeysTheDeviceByItsCertificate) {
  zv::TempDir dir("zv-lan-manual");
  lan_test::Loop loop;
  LanConfig c;
  c.alias = "Desk";
  c.data_dir = dir.path() / "lan";
  c.receive_dir = dir.path();
  c.port = 0;
  c.discoverable = false;
  ServiceOptions o;
  o.receiver.bind_address = make_address_v4("127.0.0.1");
  auto svc = LanService::create(c, loop.ex(), o).value();
  auto friend_id = tls::generate().value();
  ASSERT_TRUE(svc->store()->upsert_trusted(friend_id.fingerprint, "Friend", std::nullopt).ok());

  auto liar = tls::generate().value();
  auto liar_store = storage::Storage::open(dir.path() / "liar.sqlite3").value();
  transport::AppState state;
  state.policy = std::make_shared<InteractiveApprover>(EventSink{}, liar_store, false, false, dir.path());
  state.local_info = std::make_shared<protocol::DeviceInfo>(protocol::DeviceInfo{
      "Friend", "2.0", {}, protocol::DeviceType::Laptop, friend_id.fingerprint, std::nullopt,
      protocol::TransportProtocol::Https, false});
  transport::ReceiverOptions opt;
  opt.bind_address = make_address_v4("127.0.0.1");
  auto receiver =
      transport::Receiver::start_with_messages(loop.ex(), 0, tls::server_context(liar).value(), state, opt).value();

  auto added = loop.run(svc->add_manual_device(receiver->local_endpoint()));
  loop.run(receiver->shutdown());
  ASSERT_TRUE(added.ok()) << added.error().text();
  EXPECT_EQ(added->fingerprint, liar.fingerprint);
  EXPECT_EQ(added->alias, "Friend");
  EXPECT_EQ(added->port, receiver->local_endpoint().port());
  EXPECT_FALSE(added->trusted);
  auto listed = svc->devices();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].fingerprint, liar.fingerprint);
  EXPECT_FALSE(listed[0].trusted);
}

}  // namespace
