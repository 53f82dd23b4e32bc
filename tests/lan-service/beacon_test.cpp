// Multicast discovery inside network namespaces of the test's own: the beacon answers announcements,
// hands on every peer it hears (but not itself, nor what does not parse), replies to announcements only,
// shares its port with another program, and two devices on one link find each other.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <future>
#include <thread>
#include <tuple>

#include <boost/asio/executor_work_guard.hpp>

#include "common/process.hpp"
#include "lan-service/src/beacon.hpp"
#include "netns_support.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using lan_test::Heard;
using lan_test::ip;
using lan_test::NamedNamespace;
using lan_test::NamespaceLoop;
using lan_test::own_namespace;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Returns a bound IPv4 datagram socket that the caller must close, or -1 if the address cannot be
// bound. Port 0 lets the kernel choose a free one.
int udp_socket(const char* bind_ip, std::uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Both options have to be set before bind, since that is where the kernel decides whether the
  // port may be shared.
  if (reuse) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, bind_ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // a generous bound so that a missing datagram fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Takes one datagram, waiting at most as long as the socket's time-out. A failure or time-out
// gives an empty string and leaves the sender's address zeroed. The buffer is larger than any UDP
// payload over IPv4, so nothing is cut off.
std::string receive(int fd, sockaddr_in* from = nullptr) {
  char buf[65536];
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (from) *from = src;
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Port 53317 set here is the one the beacon announces, so it turns up in the expected JSON and
// endpoints below.
protocol::DeviceInfo device(std::string alias, std::string fp) {
  return {std::move(alias), "2.0", std::nullopt, protocol::DeviceType::Desktop, std::move(fp), 53317,
          protocol::TransportProtocol::Https, false};
}

// One interface carries three parties: the beacon, a second listener on its port that sees what it
// sends to the group, and a peer socket that sends datagrams and receives the answer.
TEST(LanBeacon, AnswersAnnouncementsAndHandsOnPeers) {
  if (auto why = own_namespace()) GTEST_SKIP() << *why;
  ASSERT_TRUE(ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"}));
  ASSERT_TRUE(ip({"addr", "add", "192.168.77.1/24", "dev", "lan0"}));
  ASSERT_TRUE(ip({"link", "set", "lan0", "up"}));
  // A veth end has a carrier only while its partner is up too, so lan0 needs this although nothing
  // uses lan0p directly.
  ASSERT_TRUE(ip({"link", "set", "lan0p", "up"}));

  // Another program already listens on the port and the group.
  int other = udp_socket("0.0.0.0", discovery::kMulticastPort, true);
  // Bound to the wildcard address, because on Linux a socket bound to the interface's own address
  // would not be given datagrams sent to the group.
  ASSERT_GE(other, 0);
  ip_mreq m{};
  ::inet_pton(AF_INET, "224.0.0.167", &m.imr_multiaddr);
  ::inet_pton(AF_INET, "192.168.77.1", &m.imr_interface);
  // The group is joined before the beacon starts, otherwise its first announcement could be gone
  // before anyone listens.
  ASSERT_EQ(::setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);

  lan_test::Loop loop;
  Heard heard;
  std::vector<std::string> log;
  // The log callback may run on the loop's thread while the test reads the lines, so both sides
  // take this lock.
  std::mutex log_mu;
  auto started = discovery::Beacon::start(loop.ex(), device("Desk", "own-fp"), heard.sender(),
                                          [&](discovery::LogLevel, const std::string& line) {
                                            std::lock_guard lock(log_mu);
                                            log.push_back(line);
                                          });
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto beacon = std::move(started.value());
  // Only lan0 was given an address, so exactly one is expected.
  EXPECT_EQ(beacon.addresses(), std::vector<asio::ip::address_v4>{asio::ip::make_address_v4("192.168.77.1")});
  {
    std::lock_guard lock(log_mu);
    EXPECT_EQ(log, std::vector<std::string>{"组播发现网卡: [192.168.77.1]"});
  }

  // The first announcement, written once, in its key order, from a port that is not ours.
  sockaddr_in from{};
  EXPECT_EQ(receive(other, &from),
            R"({"alias":"Desk","version":"2.0","deviceType":"desktop","fingerprint":"own-fp","port":53317,)"
            R"("protocol":"https","download":false,"announce":true})");
  EXPECT_NE(ntohs(from.sin_port), discovery::kMulticastPort);

  // Bound to the interface's own address and a port chosen by the kernel, this socket gets no
  // group traffic. Whatever it receives was sent to it directly, as the beacon's answer is.
  int peer = udp_socket("192.168.77.1", 0, false);
  ASSERT_GE(peer, 0);
  in_addr ifaddr{};
  ::inet_pton(AF_INET, "192.168.77.1", &ifaddr);
  // Sends the group datagrams out through lan0 instead of leaving the choice to the routing table.
  // Multicast loopback, on by default, is what lets the beacon on the same host hear them.
  ASSERT_EQ(::setsockopt(peer, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(discovery::kMulticastPort);
  group.sin_addr = m.imr_multiaddr;
  // In order: only the last two are handed on, and only the last one is answered. The loop takes them
  // one by one, so the first datagram the peer receives is the answer to the last one.
  for (const char* d : {
           R"({"alias":"Me","version":"2.0","fingerprint":"own-fp","port":53317,"announce":true})",
           R"(not json)",
           R"({"alias":"Quiet","version":"2.0","fingerprint":"fp-quiet"})",
           R"({"alias":"Passive","version":"2.0","fingerprint":"fp-passive","announce":false})",
           R"({"alias":"Phone","version":"2.0","deviceType":"mobile","fingerprint":"fp-phone","port":4000,"announce":true})",
       })
    ASSERT_GT(::sendto(peer, d, std::strlen(d), 0, reinterpret_cast<sockaddr*>(&group), sizeof group), 0);

  // The answer differs from the announcement only in its last field. With announce set to false it
  // calls for no reply, so two beacons cannot go on answering each other.
  EXPECT_EQ(receive(peer, &from),
            R"({"alias":"Desk","version":"2.0","deviceType":"desktop","fingerprint":"own-fp","port":53317,)"
            R"("protocol":"https","download":false,"announce":false})");
  EXPECT_EQ(ntohs(from.sin_port), discovery::kMulticastPort);  // from the listening socket itself

  // Of the five datagrams, the beacon's own fingerprint, the text that is not JSON and the message
  // without an announce field are dropped, which leaves two.
  auto got = heard.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].device.fingerprint, "fp-passive");
  // The address comes from the datagram's source, not its content. This message named no port, so
  // 53317 is filled in; the next one named 4000 and keeps it.
  EXPECT_EQ(got[0].addr, asio::ip::tcp::endpoint(asio::ip::make_address_v4("192.168.77.1"), 53317));
  EXPECT_EQ(got[1].device.fingerprint, "fp-phone");
  // The word "mobile" on the wire maps to the Phone type.
  EXPECT_EQ(got[1].device.device_type, protocol::DeviceType::Phone);
  EXPECT_EQ(got[1].addr, asio::ip::tcp::endpoint(asio::ip::make_address_v4("192.168.77.1"), 4000));

  loop.run(beacon.shutdown());
  loop.run(beacon.shutdown());  // nothing left to stop: completes at once
  // The port is free again for the next beacon.
  auto again = discovery::Beacon::start(loop.ex(), device("Desk", "own-fp"), {});
  ASSERT_TRUE(again.ok()) << again.error().text();
  loop.run(again.value().shutdown());
  ::close(peer);
  ::close(other);
}

// Having no interface to use is not an error: the start succeeds, the address list is empty, and a
// single warning points the user to adding devices by hand.
TEST(LanBeacon, WithoutAUsableInterfaceItStillRunsAndWarns) {
  if (auto why = own_namespace()) GTEST_SKIP() << *why;
  // Only loopback and a container bridge: nothing qualifies.
  ASSERT_TRUE(ip({"link", "add", "docker0", "type", "veth", "peer", "name", "docker0p"}));
  ASSERT_TRUE(ip({"addr", "add", "10.9.0.1/24", "dev", "docker0"}));
  // The device has an address and both ends are up, as with lan0 in the test above, so a missing
  // address or carrier cannot be why it is passed over.
  ASSERT_TRUE(ip({"link", "set", "docker0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "docker0p", "up"}));
  // Gives group traffic a route in a namespace that has no default one.
  ASSERT_TRUE(ip({"route", "add", "224.0.0.0/4", "dev", "docker0"}));
  lan_test::Loop loop;
  std::vector<std::pair<discovery::LogLevel, std::string>> log;
  std::mutex log_mu;
  auto b = discovery::Beacon::start(loop.ex(), device("Desk", "own-fp"), {},
                                    [&](discovery::LogLevel level, const std::string& line) {
                                      std::lock_guard lock(log_mu);
                                      log.emplace_back(level, line);
                                    });
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_TRUE(b.value().addresses().empty());
  {
    std::lock_guard lock(log_mu);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, discovery::LogLevel::Warning);
    EXPECT_EQ(log[0].second, "未发现可用物理网卡，组播发现可能不可用，请改用手动添加");
  }
  loop.run(b.value().shutdown());
}

// Each beacon runs in a namespace of its own with a virtual link between them, so both can use the
// same port and neither hears the other except over that link.
TEST(LanBeacon, TwoDevicesOnOneLinkFindEachOther) {
  if (auto why = own_namespace()) GTEST_SKIP() << *why;
  // Named namespaces are visible beyond this process, so the process id keeps test runs at the
  // same time from colliding.
  auto tag = std::to_string(::getpid());
  NamedNamespace a("zv-beacon-a-" + tag), b("zv-beacon-b-" + tag);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(lan_test::link_pair(a, b));
  NamespaceLoop la(a.name()), lb(b.name());
  ASSERT_TRUE(la.entered() && lb.entered());
  Heard heard_a, heard_b;
  auto start = std::chrono::steady_clock::now();
  // The start is called on the loop's own thread because a socket belongs to the network namespace
  // of the thread that creates it. Called from the test's thread, it would end up outside the
  // link.
  auto ba = la.call([&] { return discovery::Beacon::start(la.ex(), device("Desk A", "fp-a"), heard_a.sender()); });
  auto bb = lb.call([&] { return discovery::Beacon::start(lb.ex(), device("Desk B", "fp-b"), heard_b.sender()); });
  ASSERT_TRUE(ba.ok()) << ba.error().text();
  ASSERT_TRUE(bb.ok()) << bb.error().text();

  transport::Discovered seen_by_a, seen_by_b;
  // Either an announcement or an answer to one is enough to be heard. The minute is a generous
  // bound; the time really taken is printed and not checked.
  ASSERT_TRUE(heard_a.wait_for_fp("fp-b", 60s, &seen_by_a));
  ASSERT_TRUE(heard_b.wait_for_fp("fp-a", 60s, &seen_by_b));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("the two beacons found each other after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(seen_by_a.addr, asio::ip::tcp::endpoint(asio::ip::make_address_v4("192.168.77.2"), 53317));
  EXPECT_EQ(seen_by_a.device.alias, "Desk B");
  EXPECT_EQ(seen_by_b.addr, asio::ip::tcp::endpoint(asio::ip::make_address_v4("192.168.77.1"), 53317));
  EXPECT_EQ(seen_by_b.device.alias, "Desk A");
  // Each beacon is shut down on the loop it was started on, while the recorders it reports to
  // still exist.
  la.run(ba.value().shutdown());
  lb.run(bb.value().shutdown());
}

}  // namespace
