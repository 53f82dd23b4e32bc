// The mDNS responder and browser: the published names and TXT properties, the DNS message reader
// against malformed packets, and two devices on one link finding each other inside network
// namespaces of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "lan-service/src/bonjour.hpp"
#include "netns_support.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using boost::asio::ip::make_address_v4;

// 16 characters and 48 zeros make a fingerprint of 64. Its first eight, "abcdef01", appear in the
// names expected below.
const std::string kFp = "abcdef0123456789" + std::string(48, '0');

// std::string(n, c) repeats a single byte, so a character of several UTF-8 bytes needs this
// helper. A count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(LanMdns, NamesAndPropertiesOfTheRecord) {
  // Dots and backslashes become "_", and an alias that is empty or blank is replaced by
  // "Zorvantel", while blanks around other text stay. The tail takes 9 of the 63 bytes, which
  // leaves 54: "ab" and 17 three-byte characters make 53, and an eighteenth would make 56.
  struct Case {
    std::string alias;
    std::string instance;
  } cases[] = {
      {"Desk.Lab\\Home", "Desk_Lab_Home-abcdef01"},
      {"", "Zorvantel-abcdef01"},
      {"  \t ", "Zorvantel-abcdef01"},
      {" Desk ", " Desk -abcdef01"},
      {"Büro 2", "Büro 2-abcdef01"},
      // A DNS label holds 63 bytes: the alias is cut at a character boundary to leave room for the tail.
      {std::string(60, 'x'), std::string(54, 'x') + "-abcdef01"},
      {repeat("\u6d4b", 25), repeat("\u6d4b", 18) + "-abcdef01"},
      {"ab" + repeat("\u6d4b", 25), "ab" + repeat("\u6d4b", 17) + "-abcdef01"},
  };
  for (const auto& c : cases) {
    auto r = bonjour::build_record(c.alias, protocol::DeviceType::Laptop, kFp, 53317, {make_address_v4("192.168.1.5")});
    ASSERT_TRUE(r.ok()) << c.alias;
    EXPECT_EQ(r->instance, c.instance);
    EXPECT_EQ(r->full_name(), c.instance + "._localsend._tcp.local.");
    EXPECT_EQ(r->host, "zorvantel-abcdef01.local.");
    // TXT carries the alias exactly as given, also where the instance name had to be changed, cut
    // or replaced, so a peer can still show the original.
    EXPECT_EQ(r->txt, (std::map<std::string, std::string>{
                          {"fp", kFp}, {"alias", c.alias}, {"type", "laptop"}, {"proto", "https"}, {"v", "2"}}));
  }
  // A short fingerprint is used whole.
  EXPECT_EQ(bonjour::build_record("D", protocol::DeviceType::Tv, "abc", 1, {})->instance, "D-abc");

  // The spellings are case-sensitive. A text that is not known, "Desktop" and the empty one
  // included, gives Unknown rather than an error.
  const std::pair<const char*, protocol::DeviceType> types[] = {
      {"desktop", protocol::DeviceType::Desktop}, {"mobile", protocol::DeviceType::Phone},
      {"phone", protocol::DeviceType::Phone},     {"headless", protocol::DeviceType::Server},
      {"Desktop", protocol::DeviceType::Unknown}, {"", protocol::DeviceType::Unknown}};
  for (auto [text, type] : types) EXPECT_EQ(bonjour::parse_device_type(text), type) << text;
}

TEST(LanMdns, MessagesRoundTripAndMalformedOnesAreRefused) {
  namespace dns = bonjour::dns;
  dns::Message m;
  m.response = true;
  const std::string full = "Desk-abcdef01._localsend._tcp.local.";
  // The third value is the cache-flush bit. It is off for PTR because several devices share that
  // service name, and on for the records that belong to one device. "flag" has no "=", to see that
  // such a string survives the trip.
  m.records = {
      {"_localsend._tcp.local.", dns::PTR, false, 4500, full, 0, {}, {}},
      {full, dns::SRV, true, 120, "zorvantel-abcdef01.local.", 53317, {}, {}},
      {full, dns::TXT, true, 4500, {}, 0, {"fp=abc", "alias=Desk", "flag"}, {}},
      {"zorvantel-abcdef01.local.", dns::A, true, 120, {}, 0, {}, make_address_v4("192.168.77.1")},
  };
  auto bytes = dns::encode(m);
  ASSERT_TRUE(bytes);
  // The 36-byte instance name occurs three times and the host name twice, so writing them out each
  // time would take far more room.
  EXPECT_LT(bytes->size(), 200u);  // repeated names are pointers
  auto back = dns::parse(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->response);
  ASSERT_EQ(back->records.size(), 4u);
  EXPECT_EQ(back->records[0].target, full);
  EXPECT_EQ(back->records[1].name, full);
  EXPECT_EQ(back->records[1].port, 53317);
  EXPECT_TRUE(back->records[1].flush);
  EXPECT_EQ(back->records[1].target, "zorvantel-abcdef01.local.");
  EXPECT_EQ(back->records[2].strings, (std::vector<std::string>{"fp=abc", "alias=Desk", "flag"}));
  EXPECT_EQ(back->records[3].address, make_address_v4("192.168.77.1"));

  using B = std::vector<std::uint8_t>;
  // A twelve-byte header that announces one question. The tail added by `with` therefore begins at
  // offset 12, the offset that the pointer cases refer to.
  const B header_q1 = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](B tail) {
    B b = header_q1;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Each packet breaks one rule. The forward pointer, for example, leads to offset 20, which lies
  // inside its 26 bytes and holds a valid end of name, so just its direction is wrong. The TXT
  // case has two data bytes, but its string claims five after the length byte.
  const std::pair<const char*, B> bad[] = {
      {"short header", {0, 0, 0}},
      {"pointer to itself", with({0xC0, 12, 0, 12, 0, 1})},
      {"pointer forwards", with({0xC0, 20, 0, 12, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"label past the end", with({5, 'a', 'b'})},
      {"reserved label bits", with({0x40, 'a', 0, 0, 12, 0, 1})},
      {"question without type", with({1, 'a', 0})},
      {"counts beyond the packet", {0, 0, 0x84, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"A record of three bytes", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3}},
      {"TXT string past its data", {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'}},
  };
  for (const auto& [what, b] : bad) EXPECT_FALSE(dns::parse(b)) << what;
  // A name of 128 one-letter labels (256 bytes) is too long.
  B longname = header_q1;
  for (int i = 0; i < 128; ++i) longname.insert(longname.end(), {1, 'a'});
  // The end of the name, type PTR and class IN complete the question, so the packet is well formed
  // apart from the length of its name.
  longname.insert(longname.end(), {0, 0, 12, 0, 1});
  EXPECT_FALSE(dns::parse(longname));
}

TEST(LanMdns, TwoDevicesOnOneLinkFindEachOther) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  auto tag = std::to_string(::getpid());
  lan_test::NamedNamespace a("zv-mdns-a-" + tag), b("zv-mdns-b-" + tag);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(lan_test::link_pair(a, b));
  lan_test::NamespaceLoop la(a.name()), lb(b.name());
  ASSERT_TRUE(la.entered() && lb.entered());
  lan_test::Heard heard_a, heard_b;
  const std::string fp_a(64, 'a'), fp_b(64, 'b');
  // Taken before either responder starts, so the printed time includes both starts. It is
  // information for the reader and no limit is checked against it.
  auto start = std::chrono::steady_clock::now();
  auto ba = la.call([&] {
    return bonjour::Bonjour::start(la.ex(), "Desk A", protocol::DeviceType::Desktop, fp_a, 53317, heard_a.sender());
  });
  // Each responder is started through the loop of its own namespace and reports to its own Heard,
  // so the two sides can be checked separately.
  auto bb = lb.call([&] {
    return bonjour::Bonjour::start(lb.ex(), "Laptop.B", protocol::DeviceType::Laptop, fp_b, 53320, heard_b.sender());
  });
  ASSERT_TRUE(ba.ok()) << ba.error().text();
  ASSERT_TRUE(bb.ok()) << bb.error().text();
  EXPECT_EQ(bb.value().full_name(), "Laptop_B-bbbbbbbb._localsend._tcp.local.");

  transport::Discovered seen_by_a, seen_by_b;
  ASSERT_TRUE(heard_a.wait_for_fp(fp_b, 60s, &seen_by_a));
  ASSERT_TRUE(heard_b.wait_for_fp(fp_a, 60s, &seen_by_b));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("the two responders found each other after %lld ms\n", static_cast<long long>(took.count()));
  // The port is the one b was started with, taken from its service record. Alias and type come
  // from TXT, where "Laptop.B" still has its dot.
  EXPECT_EQ(seen_by_a.addr, asio::ip::tcp::endpoint(make_address_v4("192.168.77.2"), 53320));
  EXPECT_EQ(seen_by_a.device.alias, "Laptop.B");
  EXPECT_EQ(seen_by_a.device.device_type, protocol::DeviceType::Laptop);
  EXPECT_EQ(seen_by_a.device.version, "2");
  EXPECT_EQ(seen_by_a.device.protocol, protocol::TransportProtocol::Https);
  EXPECT_EQ(seen_by_b.addr, asio::ip::tcp::endpoint(make_address_v4("192.168.77.1"), 53317));
  // Each hears its own records too (multicast loop), and never reports itself.
  for (const auto& d : heard_a.wait_for(1)) EXPECT_NE(d.device.fingerprint, fp_a);
  for (const auto& d : heard_b.wait_for(1)) EXPECT_NE(d.device.fingerprint, fp_b);
  la.call([&] {
    ba.value().stop();
    return 0;
  });
  lb.call([&] {
    bb.value().stop();
    return 0;
  });
}

TEST(LanMdns, ResolvedPeersAreHandedOnByTheirTxtRecord) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  // Both ends of the pair stay in this one namespace. The far end gets no address but must be up,
  // since a veth interface has no carrier while its partner is down.
  ASSERT_TRUE(lan_test::ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"}));
  ASSERT_TRUE(lan_test::ip({"addr", "add", "192.168.77.1/24", "dev", "lan0"}));
  ASSERT_TRUE(lan_test::ip({"link", "set", "lan0", "up"}));
  ASSERT_TRUE(lan_test::ip({"link", "set", "lan0p", "up"}));
  lan_test::Loop loop;
  lan_test::Heard heard;
  const std::string own(64, 'a');
  auto b = bonjour::Bonjour::start(loop.ex(), "Desk", protocol::DeviceType::Desktop, own, 53317, heard.sender());
  ASSERT_TRUE(b.ok()) << b.error().text();

  // Another responder on the link, answering with whole records at once.
  int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  in_addr ifaddr{};
  ::inet_pton(AF_INET, "192.168.77.1", &ifaddr);
  // Sends the packets out through lan0, the interface the responder uses. Multicast loopback is on
  // by default on Linux, so the responder on the same host receives them.
  ASSERT_EQ(::setsockopt(peer, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr), 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(bonjour::kMdnsPort);
  ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
  namespace dns = bonjour::dns;
  // Sends one datagram with all a browser needs: PTR to the instance, SRV to host and port, TXT,
  // and an address that is IPv4 or IPv6 depending on `v4`. A failed ASSERT in here returns from
  // the lambda alone, and the test goes on.
  auto announce = [&](const std::string& name, std::uint16_t port, std::vector<std::string> txt, bool v4) {
    const std::string full = name + "._localsend._tcp.local.", host = name + ".local.";
    dns::Message m;
    m.response = true;
    m.records.push_back({"_localsend._tcp.local.", dns::PTR, false, 4500, full, 0, {}, {}});
    m.records.push_back({full, dns::SRV, true, 120, host, port, {}, {}});
    m.records.push_back({full, dns::TXT, true, 4500, {}, 0, std::move(txt), {}});
    if (v4)
      m.records.push_back({host, dns::A, true, 120, {}, 0, {}, make_address_v4("192.168.77.9")});
    else
      m.records.push_back({host, dns::AAAA, true, 120, {}, 0, {}, {}});
    auto bytes = dns::encode(m).value();
    ASSERT_GT(::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group), 0);
  };
  // Taken one by one in order: only the last three are handed on.
  announce("nofp", 4001, {"alias=No Fingerprint"}, true);
  announce("emptyfp", 4002, {"fp=", "alias=Empty"}, true);
  announce("mine", 4003, {"fp=" + own, "alias=Me"}, true);
  announce("v6only", 4004, {"fp=f4", "alias=Six"}, false);
  announce("caps", 4005, {"fp=f5", "type=Desktop", "proto=http"}, true);
  announce("phone", 4006, {"fp=f6", "type=mobile", "v=2.1", "alias=Phone"}, true);
  announce("plain", 4007, {"fp=f7", "alias=Plain"}, true);
  // The first four are dropped for having no fingerprint, an empty one, our own, or no IPv4
  // address. They were sent first, so had one been handed on it would stand ahead of "f5" in the
  // list.
  auto got = heard.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].device.fingerprint, "f5");
  // A type that is present but not known gives Unknown; with no type at all, as for "f7" below,
  // the field stays empty.
  EXPECT_EQ(got[0].device.device_type, protocol::DeviceType::Unknown);
  EXPECT_EQ(got[0].device.alias, "");
  EXPECT_EQ(got[0].device.version, "2");
  // Https is reported although the record says "proto=http", and the version is "2" where TXT has
  // none. The version "2.1" of the next peer is kept as sent.
  EXPECT_EQ(got[0].device.protocol, protocol::TransportProtocol::Https);
  EXPECT_EQ(got[0].addr, asio::ip::tcp::endpoint(make_address_v4("192.168.77.9"), 4005));
  EXPECT_EQ(got[1].device.fingerprint, "f6");
  EXPECT_EQ(got[1].device.device_type, protocol::DeviceType::Phone);
  EXPECT_EQ(got[1].device.version, "2.1");
  EXPECT_EQ(got[1].device.alias, "Phone");
  EXPECT_EQ(got[2].device.fingerprint, "f7");
  EXPECT_EQ(got[2].device.device_type, std::nullopt);
  // The same records again bring nothing new.
  announce("plain", 4007, {"fp=f7", "alias=Plain"}, true);
  // The same name and fingerprint with a new port count as news. Had the unchanged record before
  // it been handed on, the fourth entry would have port 4007 instead of 4008.
  announce("plain", 4008, {"fp=f7", "alias=Plain"}, true);
  got = heard.wait_for(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].addr.port(), 4008);
  ::close(peer);
  b.value().stop();
}

}  // namespace
