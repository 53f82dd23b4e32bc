// Our mDNS responder and browser against python3-zeroconf inside network namespaces of the test's
// own: zeroconf resolves our record with its TXT properties, and we resolve zeroconf's.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "lan-service/src/bonjour.hpp"
#include "netns_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

// Reads whole lines from `fd` until `want` accepts one or `limit` has passed.
std::optional<std::string> read_line_until(int fd, std::chrono::seconds limit, const std::function<bool(const std::string&)>& want) {
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (want(line)) return line;
    }
  }
  return std::nullopt;
}

TEST(LanMdnsPeer, ZeroconfResolvesOurRecordAndWeResolveIts) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  auto has_zeroconf = zv::run_command({"/usr/bin/python3", "-c", "import zeroconf"}, 30s);
  if (!has_zeroconf || !has_zeroconf->status.success()) GTEST_SKIP() << "python3-zeroconf is not installed";
  auto tag = std::to_string(::getpid());
  lan_test::NamedNamespace a("zv-zc-a-" + tag), b("zv-zc-b-" + tag);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(lan_test::link_pair(a, b));
  lan_test::NamespaceLoop la(a.name());
  ASSERT_TRUE(la.entered());
  lan_test::Heard heard;
  const std::string fp_a(64, 'a'), fp_b(64, 'b');
  auto ours = la.call([&] {
    return bonjour::Bonjour::start(la.ex(), "Desk.A", protocol::DeviceType::Desktop, fp_a, 53317, heard.sender());
  });
  ASSERT_TRUE(ours.ok()) << ours.error().text();

  zv::SpawnOptions opt;
  opt.capture_stdout = true;
  // The peer announces plain HTTP and no version; what we hand on is https and version 2 all the same.
  auto peer = zv::spawn({"ip", "netns", "exec", b.name(), "/usr/bin/python3", ZV_ZEROCONF_PEER, "PeerPhone",
                         "192.168.77.2", "53318", "fp=" + fp_b, "alias=Peer Phone", "type=mobile", "proto=http"},
                        opt);
  ASSERT_TRUE(peer.ok()) << peer.error();

  auto line = read_line_until(peer->stdout_fd(), 60s, [](const std::string& l) {
    return l.find("Desk_A-aaaaaaaa._localsend._tcp.local.") != std::string::npos;
  });
  ASSERT_TRUE(line) << "zeroconf did not resolve our record";
  auto seen = nlohmann::json::parse(*line);
  EXPECT_EQ(seen["port"], 53317);
  EXPECT_EQ(seen["server"], "zorvantel-aaaaaaaa.local.");
  EXPECT_EQ(seen["addresses"], nlohmann::json::array({"192.168.77.1"}));
  EXPECT_EQ(seen["txt"], nlohmann::json({{"fp", fp_a}, {"alias", "Desk.A"}, {"type", "desktop"}, {"proto", "https"}, {"v", "2"}}));

  transport::Discovered found;
  ASSERT_TRUE(heard.wait_for_fp(fp_b, 60s, &found)) << "we did not resolve zeroconf's record";
  EXPECT_EQ(found.addr, boost::asio::ip::tcp::endpoint(make_address_v4("192.168.77.2"), 53318));
  EXPECT_EQ(found.device.alias, "Peer Phone");
  EXPECT_EQ(found.device.device_type, protocol::DeviceType::Phone);
  EXPECT_EQ(found.device.version, "2");
  EXPECT_EQ(found.device.protocol, protocol::TransportProtocol::Https);
  peer->terminate();
  la.call([&] {
    ours.value().stop();
    return 0;
  });
}

}  // namespace
