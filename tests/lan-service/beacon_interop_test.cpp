// The multicast beacon against the third-party `localsend` tool of tests/lan-peer inside network
// namespaces of the test's own: its discovery lists our device, and our beacon hears its announcement.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "common/process.hpp"
#include "lan-service/src/beacon.hpp"
#include "netns_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

TEST(LanBeaconPeer, LocalsendDiscoveryAndOurBeaconFindEachOther) {
  const std::filesystem::path cli = std::filesystem::path(ZV_LAN_PEER_DIR) / "node_modules/.bin/localsend";
  if (!std::filesystem::exists(cli)) GTEST_SKIP() << "tests/lan-peer is not installed (scripts/install-deps)";
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  auto tag = std::to_string(::getpid());
  lan_test::NamedNamespace a("zv-lsb-a-" + tag), b("zv-lsb-b-" + tag);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(lan_test::link_pair(a, b));
  lan_test::NamespaceLoop la(a.name());
  ASSERT_TRUE(la.entered());
  lan_test::Heard heard;
  const std::string fp(64, 'a');
  auto beacon = la.call([&] {
    return discovery::Beacon::start(la.ex(),
                                    protocol::DeviceInfo{"Zorvantel Desk", "2.0", std::nullopt, protocol::DeviceType::Desktop,
                                                         fp, 53317, protocol::TransportProtocol::Https, false},
                                    heard.sender());
  });
  ASSERT_TRUE(beacon.ok()) << beacon.error().text();

  // The tool announces itself and listens for ten seconds; our periodic announcement and our answer to
  // its announcement both tell it about us.
  auto out = zv::run_command({"ip", "netns", "exec", b.name(), cli.string(), "discover", "--alias=Peer Scanner", "--json",
                              "--timeout=10"},
                             120s);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_NE(out->out.find("Zorvantel Desk"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find(fp), std::string::npos) << out->out;

  transport::Discovered found;
  bool heard_peer = false;
  for (const auto& d : heard.wait_for(1, 5s))
    if (d.device.alias == "Peer Scanner") {
      found = d;
      heard_peer = true;
    }
  ASSERT_TRUE(heard_peer) << "our beacon did not hear the tool's announcement";
  EXPECT_EQ(found.addr.address(), make_address_v4("192.168.77.2"));
  la.run(beacon.value().shutdown());
}

}  // namespace
