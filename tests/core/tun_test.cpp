// The tun inbound: the packet codec on its own, then the real core in network namespaces this test
// makes ("this machine" joined by a veth pair to "the internet", where Python serves HTTP, HTTPS and
// UDP echo and dnsmasq answers a zone), driven by tests/core/tun/run.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "engine/base/ip_packet.hpp"
#include "engine/base/netlink.hpp"
#include "engine/config/decode.hpp"
#include "engine/inbound/tun.hpp"
#include "engine_fixture.hpp"

using namespace zv;
using namespace zv::engine;
using namespace std::chrono_literals;

namespace {

// Copies the string that packet::build_udp returns into a byte vector, the form that parse and
// rewrite are given in these tests and that can be patched in place.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A TCP SYN over IPv4 or IPv6 with correct checksums, built through the UDP builder's header and
// patched: the simplest way to get a valid transport checksum to start from.
std::vector<uint8_t> tcp_syn(const ip_address& src, uint16_t sport, const ip_address& dst, uint16_t dport) {
  // The packet is a bare header pair: 20 bytes of IPv4 or 40 of IPv6, then 20 bytes of TCP without
  // options or data. The vector starts zeroed, so fields not written below, the two checksum
  // fields among them, are zero when the sums are taken.
  bool v4 = src.is_v4();
  size_t ip = v4 ? 20 : 40;
  std::vector<uint8_t> p(ip + 20, 0);
  std::string addrs;
  if (v4) {
    // Source then destination, in network byte order. The same bytes go into the IP header here
    // and into the pseudo-header sum further down.
    auto s = src.to_v4().to_bytes(), d = dst.to_v4().to_bytes();
    addrs.append(s.begin(), s.end()).append(d.begin(), d.end());
    // Version 4 with a header of five 32-bit words, 20 bytes. The total length of 40 fits the low
    // byte, so byte 2 stays zero; byte 8 is the TTL.
    p[0] = 0x45;
    p[3] = static_cast<uint8_t>(ip + 20);
    p[8] = 64;
    p[9] = packet::kTcp;
    std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
    // Must come after the other header fields are set and while bytes 10 and 11 are still zero,
    // because the sum covers them too.
    uint16_t c = packet::checksum({p.data(), 20});
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
  } else {
    auto s = src.to_v6().to_bytes(), d = dst.to_v6().to_bytes();
    addrs.append(s.begin(), s.end()).append(d.begin(), d.end());
    p[0] = 0x60;
    // IPv6 counts the payload alone, so this is 20 where the IPv4 branch writes 40. There is no
    // header checksum to fill in for this family.
    p[5] = 20;
    p[6] = packet::kTcp;
    p[7] = 64;
    std::copy(addrs.begin(), addrs.end(), p.begin() + 8);
  }
  uint8_t* t = p.data() + ip;
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  // High byte of the sequence number. Byte 12 gives the TCP header length as five words in its
  // upper four bits, and byte 14 sets the window to 0xff00.
  t[4] = 0x12;
  t[12] = 5 << 4;
  t[13] = packet::kTcpSyn;
  t[14] = 0xff;
  uint32_t pseudo = 0;
  for (size_t i = 0; i < addrs.size(); i += 2) {
    // Adds the addresses as big-endian 16-bit words, four for IPv4 and sixteen for IPv6. The casts
    // matter because char may be signed: a byte such as 0xfd would otherwise be widened to a
    // negative number and spoil the sum. Sixteen words cannot overflow 32 bits, so folding can
    // wait for packet::checksum.
    pseudo += (static_cast<uint8_t>(addrs[i]) << 8) | static_cast<uint8_t>(addrs[i + 1]);
  }
  // Protocol number and TCP length, the rest of the pseudo-header. The two families lay these
  // fields out differently, but they add up to the same sum.
  pseudo += packet::kTcp + 20;
  // The pseudo-header sum goes in as the starting value, with the checksum field of the segment
  // still zero.
  uint16_t c = packet::checksum({t, 20}, pseudo);
  t[16] = static_cast<uint8_t>(c >> 8);
  t[17] = static_cast<uint8_t>(c);
  return p;
}

// Whether the transport checksum of a parsed packet verifies (sum over pseudo-header and segment).
bool transport_checksum_ok(const std::vector<uint8_t>& p, const packet::View& v) {
  // The destination address directly follows the source in both headers, from byte 12 in IPv4 and
  // byte 8 in IPv6, so one loop over twice the address length covers the pair.
  size_t alen = v.version == 4 ? 4 : 16;
  size_t at = v.version == 4 ? 12 : 8;
  uint32_t pseudo = 0;
  for (size_t i = 0; i < 2 * alen; i += 2) pseudo += (p[at + i] << 8) | p[at + i + 1];
  size_t len = v.length - v.ip_header;
  pseudo += v.protocol + static_cast<uint32_t>(len);
  // The stored checksum is part of the summed range. It is the complement of the sum of the rest,
  // so a correct packet comes out as zero.
  return packet::checksum({p.data() + v.ip_header, len}, pseudo) == 0;
}

// make_address throws on text that is not an address, so a mistyped literal fails the test instead
// of becoming an empty address.
ip_address addr(const char* s) { return asio::ip::make_address(s); }

// Takes a TCP and a UDP packet per address pair through parse, rewrite and a second parse,
// checking the transport checksum before and after. The pairs include nearly all-zero and all-one
// addresses, so the sums change by large amounts in both directions and have to carry correctly.
TEST(TunPacket, RewriteKeepsEveryChecksumValid) {
  struct Case {
    const char *src, *dst, *new_src, *new_dst;
  } cases[] = {
      {"172.19.0.1", "198.51.100.10", "172.19.0.2", "172.19.0.1"},
      {"10.1.2.3", "255.255.255.254", "0.0.0.1", "172.19.0.1"},
      {"fdfe:dcba:9876::1", "2001:db8::10", "fdfe:dcba:9876::2", "fdfe:dcba:9876::1"},
      {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fe80::1", "2001:db8::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto syn = tcp_syn(addr(c.src), 40000, addr(c.dst), 443);
    std::string payload = "datagram payload of odd length";
    auto udp = bytes(packet::build_udp(addr(c.src), 5353, addr(c.dst), 53,
                                       {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));
    for (auto* p : {&syn, &udp}) {
      packet::View v;
      ASSERT_EQ(packet::parse(*p, v), packet::Verdict::ok);
      EXPECT_TRUE(transport_checksum_ok(*p, v));
      // The view tells rewrite where the headers lie, and it was filled from the packet as it was
      // before. The result is therefore parsed again into a fresh view, so the checks read what is
      // now in the bytes and not remembered values.
      packet::rewrite(*p, v, addr(c.new_src), 12345, addr(c.new_dst), 65535);
      packet::View w;
      ASSERT_EQ(packet::parse(*p, w), packet::Verdict::ok);  // IPv4 header checksum verified here
      EXPECT_EQ(w.source, addr(c.new_src));
      EXPECT_EQ(w.destination, addr(c.new_dst));
      EXPECT_EQ(w.source_port, 12345);
      EXPECT_EQ(w.destination_port, 65535);
      EXPECT_TRUE(transport_checksum_ok(*p, w));
    }
    // The loop rewrote udp in place, so this looks at the rewritten datagram: its payload must be
    // untouched. payload and length are offsets from the start of the packet, with length one past
    // the last byte of the datagram.
    packet::View u;
    ASSERT_EQ(packet::parse(udp, u), packet::Verdict::ok);
    EXPECT_EQ(std::string(udp.begin() + static_cast<long>(u.payload), udp.begin() + static_cast<long>(u.length)), payload);
  }
}

// An offloaded packet's checksum field holds only the pseudo-header sum; after the rewrite it must hold
// the sum for the new addresses, whatever the ports became.
TEST(TunPacket, RewriteOfAnOffloadedPacketAdjustsThePseudoHeaderSum) {
  // Computes the expected field independently of the code under test. The sum is folded to 16 bits
  // but not complemented, unlike a finished checksum. Folding has to loop because it can carry
  // again: 0x2fffe becomes 0x10000, and then 1.
  auto pseudo_sum = [](const std::vector<uint8_t>& p, const packet::View& v) {
    size_t alen = v.version == 4 ? 4 : 16, at = v.version == 4 ? 12 : 8;
    uint32_t sum = v.protocol + static_cast<uint32_t>(v.length - v.ip_header);
    for (size_t i = 0; i < 2 * alen; i += 2) sum += (p[at + i] << 8) | p[at + i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
  };
  for (auto [src, dst, new_src, new_dst] : {std::array<const char*, 4>{"172.19.0.1", "198.51.100.10", "172.19.0.2", "172.19.0.1"},
                                            std::array<const char*, 4>{"fdfe:dcba:9876::1", "2001:db8::10", "fdfe:dcba:9876::2",
                                                                       "fdfe:dcba:9876::1"}}) {
    auto p = tcp_syn(addr(src), 40000, addr(dst), 443);
    packet::View v;
    ASSERT_EQ(packet::parse(p, v), packet::Verdict::ok);
    // Replaces the finished checksum that tcp_syn wrote, at bytes 16 and 17 of the TCP header,
    // with the bare pseudo-header sum, which turns the packet into an offloaded one.
    uint16_t sum = pseudo_sum(p, v);
    p[v.ip_header + 16] = static_cast<uint8_t>(sum >> 8);
    p[v.ip_header + 17] = static_cast<uint8_t>(sum);
    // The last argument says the checksum is partial. Both ports change as well, 40000 to 10001
    // and 443 to 35000; ports are not part of the pseudo-header, so an adjustment for them would
    // make the comparison below fail.
    packet::rewrite(p, v, addr(new_src), 10001, addr(new_dst), 35000, true);
    packet::View w;
    // This has to succeed although the TCP checksum is unfinished: parse does not refuse a packet
    // for its transport checksum.
    ASSERT_EQ(packet::parse(p, w), packet::Verdict::ok);
    EXPECT_EQ((p[w.ip_header + 16] << 8) | p[w.ip_header + 17], pseudo_sum(p, w)) << src;
    EXPECT_EQ(w.source_port, 10001);
  }
}

TEST(TunPacket, MalformedAndUnsupportedPacketsAreToldApart) {
  auto good = tcp_syn(addr("10.0.0.1"), 1000, addr("10.0.0.2"), 80);
  auto good6 = tcp_syn(addr("fd00::1"), 1000, addr("fd00::2"), 80);
  // This helper and the next two take the packet by value, so good and good6 stay intact for the
  // rest of the table.
  auto with = [](std::vector<uint8_t> p, size_t at, uint8_t value) {
    p[at] = value;
    return p;
  };
  auto cut = [](std::vector<uint8_t> p, size_t n) {
    p.resize(n);
    return p;
  };
  // A changed IPv4 header needs a new checksum, or the packet would be refused for that and the
  // intended check would not be reached. The field is zeroed first because the sum covers it. The
  // header length is limited to the packet size: 0x4f claims 60 bytes of a 40-byte packet.
  auto fix_ip_checksum = [](std::vector<uint8_t> p) {
    p[10] = p[11] = 0;
    size_t ihl = std::min<size_t>((p[0] & 0x0f) * 4u, p.size());
    uint16_t c = packet::checksum({p.data(), ihl});
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    return p;
  };
  // Byte 32 is the TCP data offset, 12 bytes into the segment: 2 means an 8-byte header, below the
  // minimum of 20, and 15 means 60 bytes where 20 exist. It lies outside the IPv4 header, so those
  // cases need no new header checksum. Fragments, ICMP and IPv6 extension headers are valid
  // packets that are not handled, hence unsupported and not malformed.
  struct Case {
    const char* what;
    std::vector<uint8_t> p;
    packet::Verdict want;
  } cases[] = {
      {"empty", {}, packet::Verdict::malformed},
      {"one byte", {0x45}, packet::Verdict::malformed},
      {"version 5", with(good, 0, 0x55), packet::Verdict::malformed},
      {"short header", cut(good, 19), packet::Verdict::malformed},
      {"total length past the end", fix_ip_checksum(with(good, 3, 200)), packet::Verdict::malformed},
      {"total length inside the header", fix_ip_checksum(with(good, 3, 12)), packet::Verdict::malformed},
      {"header length 12", fix_ip_checksum(with(good, 0, 0x43)), packet::Verdict::malformed},
      {"header length past the end", fix_ip_checksum(with(good, 0, 0x4f)), packet::Verdict::malformed},
      {"bad header checksum", with(good, 10, static_cast<uint8_t>(good[10] ^ 1)), packet::Verdict::malformed},
      {"TCP data offset 2", with(good, 32, 2 << 4), packet::Verdict::malformed},
      {"TCP data offset past the end", with(good, 32, 15 << 4), packet::Verdict::malformed},
      {"more fragments", fix_ip_checksum(with(good, 6, 0x20)), packet::Verdict::unsupported},
      {"fragment offset", fix_ip_checksum(with(good, 7, 0x01)), packet::Verdict::unsupported},
      {"ICMP", fix_ip_checksum(with(good, 9, 1)), packet::Verdict::unsupported},
      {"IPv6 short", cut(good6, 39), packet::Verdict::malformed},
      {"IPv6 payload length past the end", with(good6, 5, 60), packet::Verdict::malformed},
      {"IPv6 extension header", with(good6, 6, 0), packet::Verdict::unsupported},
      {"IPv6 truncated TCP", with(cut(good6, 50), 5, 10), packet::Verdict::malformed},
  };
  for (const auto& c : cases) {
    packet::View v;
    EXPECT_EQ(packet::parse(c.p, v), c.want) << c.what;
  }
  // A UDP length shorter than the IP payload leaves trailing padding out of the datagram.
  std::string data = "abcd";
  // 20 bytes of IPv4 header, 8 of UDP and 4 of data make 32. One byte is appended and the IP total
  // length raised to 33, while the UDP length stays 12. The payload must then be 4 bytes and not
  // 5.
  auto udp = bytes(packet::build_udp(addr("10.0.0.1"), 1, addr("10.0.0.2"), 2,
                                     {reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
  udp.push_back(0);
  udp[3] = static_cast<uint8_t>(udp[3] + 1);
  udp = fix_ip_checksum(udp);
  packet::View v;
  ASSERT_EQ(packet::parse(udp, v), packet::Verdict::ok);
  EXPECT_EQ(v.payload_size(), 4u);
  // Bytes 24 and 25 hold the UDP length. It now claims 40 bytes where the IP payload has 13. The
  // IPv4 checksum does not cover this field, so it needs no repair.
  auto long_udp = with(udp, 25, 40);  // UDP length beyond the IP payload
  EXPECT_EQ(packet::parse(long_udp, v), packet::Verdict::malformed);
}

// Builds an engine from each inbound, so decoding and the later checks of the options are both
// covered. Among the refusals: a /32 leaves no second address, auto_redirect needs auto_route, and
// misspelt or unsupported fields are errors and are not ignored.
TEST(TunOptions, DecodesWhatTheClientAndTheTemplatesWrite) {
  struct Case {
    const char* inbound;
    const char* error;  // empty: must build
  } cases[] = {
      {R"({"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1500,
           "auto_route": true, "strict_route": false, "dns_mode": "hijack", "stack": "mixed",
           "route_exclude_address": ["192.168.0.0/16", "fd00::/8"]})",
       ""},
      {R"({"type": "tun", "tag": "tun-in", "address": ["172.19.0.0/30"], "auto_route": true, "strict_route": true,
           "stack": "system", "mtu": 9000,
           "platform": {"http_proxy": {"enabled": true, "server": "127.0.0.1", "server_port": 2080}}})",
       ""},
      {R"({"type": "tun", "tag": "t", "address": "10.0.0.1/30", "interface_name": "zv-test0"})", ""},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/32"]})", "no room for a second address"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/40"]})", "invalid prefix"},
      {R"({"type": "tun", "tag": "t"})", "missing interface address"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "mtu": 100})", "mtu"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "stack": "lwip"})", "unknown stack"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "dns_mode": "forward"})", "unknown DNS mode"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "route_exclude_address": ["x/8"]})",
       "invalid prefix"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "interface_name": "a/b"})", "invalid interface name"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "platform": {"http_proxy": {"port": 1}}})",
       "unknown field"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "inet4_address": "10.0.0.1/30"})", "unknown field"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30", "fd00::1/126"], "stack": "gvisor"})", ""},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "auto_route": true, "auto_redirect": true})", ""},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "auto_redirect": true})", "auto_route only"},
      {R"({"type": "tun", "tag": "t", "address": ["10.0.0.1/30"], "auto_route": true, "auto_redirect": true,
           "interface_name": "zv\"x"})",
       "letters, digits"},
  };
  for (const auto& c : cases) {
    // A complete configuration is wrapped around the inbound, with a direct outbound, so that a
    // failure can be put down to the tun options.
    std::string config = std::string(R"({"inbounds": [)") + c.inbound + R"(], "outbounds": [{"type": "direct", "tag": "direct"}]})";
    auto built = test::build_engine(config);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(built.ok()) << c.inbound << ": " << (built ? "" : built.error());
    } else {
      ASSERT_FALSE(built.ok()) << c.inbound;
      // Looks for a fragment of the message, so the text around it may change without breaking the
      // test.
      EXPECT_NE(built.error().find(c.error), std::string::npos) << built.error();
    }
  }
}

// ---- in network namespaces ----

std::filesystem::path here() { return std::filesystem::path(TUN_FIXTURES); }

// Skips unless this process may make network namespaces and TUN devices.
#define NEED_TUN_NAMESPACES()                                                                     \
  do {                                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";    \
    if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "/dev/net/tun is not available"; \
    auto probe = run_command({"unshare", "-n", "true"}, 20s);                                      \
    if (!probe || !probe->status.success()) GTEST_SKIP() << "network namespaces are not available"; \
    if (!std::filesystem::exists("/usr/sbin/dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed"; \
  } while (0)

// What one run of run.sh reported: its key=value lines, its whole output and the core's log.
struct NamespaceRun {
  std::map<std::string, std::vector<std::string>> values;  // a key may be printed more than once
  std::string out, log;
  // A missing key, or one printed fewer than i + 1 times, gives a marker instead of throwing, so a
  // script that stopped early shows up as a readable mismatch. Index 1 is the second printing,
  // used where a script starts or stops the core twice.
  [[nodiscard]] std::string get(const std::string& k, size_t i = 0) const {
    auto it = values.find(k);
    return it == values.end() || it->second.size() <= i ? "<missing>" : it->second[i];
  }
};

NamespaceRun run_in_namespaces(const std::vector<std::string>& args) {
  // This folder's path is also the mark by which the processes of the run are recognised further
  // down, so it has to be unique to the run.
  TempDir dir("zv-tun");
  SpawnOptions o;
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                             {"DIR", dir.path().string()},
                                             {"HERE", here().string()},
                                             {"CORE", VESMARK_CORE}};
  std::vector<std::string> argv = {"unshare", "-n", "bash", (here() / "run.sh").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv, 280s, 4 << 20, o);
  NamespaceRun out;
  // Returns an empty result after recording the failure. The caller's check of "started" then
  // reads the missing marker and stops that test.
  if (!r) {
    ADD_FAILURE() << r.error();
    return out;
  }
  out.out = r->out + r->err;
  std::istringstream lines(r->out);
  // Values come from standard output alone, while out.out also keeps standard error for messages.
  // A line is split at its first equals sign, so a value may contain more of them; lines without
  // one are skipped.
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out.values[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  std::ifstream log(dir.path() / "core.log");
  out.log.assign(std::istreambuf_iterator<char>(log), {});
  // The servers of the run (whose arguments name its folder) ended with it; one still on its way out
  // is given a moment.
  auto left = [&] {
    // Scans /proc for command lines that contain the run's folder. unshare -n separates the
    // network but not process ids, so processes started inside the namespaces are visible from
    // here.
    std::map<pid_t, std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that ends meanwhile fails the read (the stream sets its failbit) and reads as empty.
      std::ostringstream text;
      text << std::ifstream(e.path() / "cmdline").rdbuf();
      std::string cmdline = text.str();
      // The kernel separates arguments with null bytes; spaces make the line readable in the
      // failure message.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(dir.path().string()) != std::string::npos) found[std::stoi(pid)] = cmdline;
    }
    return found;
  };
  auto lingering = left();
  // Scans again every 50 ms for up to 3 seconds and stops as soon as nothing is left, so a clean
  // run does not pay for the wait.
  for (auto until = std::chrono::steady_clock::now() + 3s; !lingering.empty() && std::chrono::steady_clock::now() < until;
       lingering = left())
    std::this_thread::sleep_for(50ms);
  // Whatever is still there fails the test and is then killed, so that it cannot outlive this run
  // and disturb the next.
  for (const auto& [pid, cmdline] : lingering) {
    ADD_FAILURE() << "left running after the run: " << cmdline;
    ::kill(pid, SIGKILL);
  }
  return out;
}

// The parameter is the name of the stack, handed to run.sh as its second argument.
class TunStack : public ::testing::TestWithParam<std::string> {};

TEST_P(TunStack, TrafficReachesTheInternetOnlyThroughTheEngine) {
  NEED_TUN_NAMESPACES();
  NamespaceRun r = run_in_namespaces({"traffic", GetParam()});
  std::string ctx = r.out + "\n--- core log ---\n" + r.log;
  // Stops here if the core did not start, since the remaining values would then just be missing.
  ASSERT_EQ(r.get("started"), "yes") << ctx;
  EXPECT_EQ(r.get("tun_has_address"), "2") << ctx;
  EXPECT_EQ(r.get("http"), "200") << ctx;
  EXPECT_EQ(r.get("https"), "200") << ctx;
  EXPECT_EQ(r.get("big"), "20000000") << ctx;
  EXPECT_EQ(r.get("big_up"), "20000000") << ctx;
  EXPECT_EQ(r.get("udp"), "ping-through-tun") << ctx;
  // A query to an address where no server listens is answered by the engine, with a fake address
  // that leads back to the name when connected to.
  EXPECT_EQ(r.get("hijacked").rfind("198.18.", 0), 0u) << ctx;
  // rfind with position 0 can match at the very start alone, so this is a prefix test.
  EXPECT_EQ(r.get("fake").rfind("198.18.", 0), 0u) << ctx;
  EXPECT_EQ(r.get("fake_http"), "200") << ctx;
  // The connection went to a fake address, yet the log names the host: the engine mapped the
  // address back before routing.
  EXPECT_NE(r.log.find("to web.zv.test:80 via direct"), std::string::npos) << ctx;
  EXPECT_EQ(r.get("v6"), "000") << ctx;
  // The log line shows that the IPv6 request failed because the engine rejected it, and not
  // because it never reached the engine.
  EXPECT_NE(r.log.find("rejected connection from [fdfe:dcba:9876::1]"), std::string::npos) << ctx;
  EXPECT_EQ(r.get("excluded"), "200") << ctx;
  // Connections were seen, routed and listed with the tun inbound; the excluded one never was.
  EXPECT_NE(r.log.find("inbound/tun[tun-in]: connection from 172.19.0.1:"), std::string::npos) << ctx;
  EXPECT_NE(r.log.find("to 198.51.100.10:443 via direct"), std::string::npos) << ctx;
  // Together with the 200 for "excluded" above, this shows that the excluded address was reached
  // without passing through the engine.
  EXPECT_EQ(r.log.find("198.51.100.11"), std::string::npos) << ctx;
  EXPECT_EQ(r.get("exit"), "0") << ctx;

  // From here on the values belong to the second start of the core in the same script, where the
  // ordinary requests must fail while the excluded address still answers.
  EXPECT_EQ(r.get("started", 1), "yes") << ctx;
  EXPECT_EQ(r.get("blocked_http"), "000") << ctx;
  EXPECT_EQ(r.get("blocked_https"), "000") << ctx;
  EXPECT_EQ(r.get("blocked_udp"), "none") << ctx;
  EXPECT_EQ(r.get("blocked_excluded"), "200") << ctx;
  EXPECT_EQ(r.get("blocked_v6"), "200") << ctx;
  EXPECT_EQ(r.get("exit", 1), "0") << ctx;
}

TEST_P(TunStack, BadPacketsAndASynFloodAreDroppedWithinBounds) {
  NEED_TUN_NAMESPACES();
  NamespaceRun r = run_in_namespaces({"bad", GetParam(), "12000"});
  std::string ctx = r.out + "\n--- core log ---\n" + r.log;
  ASSERT_EQ(r.get("started"), "yes") << ctx;
  EXPECT_NE(r.get("bad"), "<missing>") << ctx;
  EXPECT_EQ(r.get("syn"), "12000") << ctx;
  // The engine still serves afterwards and ends cleanly (the sanitizers fail the exit on a leak).
  EXPECT_EQ(r.get("http"), "200") << ctx;
  EXPECT_EQ(r.get("udp"), "ping-through-tun") << ctx;
  EXPECT_EQ(r.get("exit"), "0") << ctx;
  std::string summary = r.get("summary");
  unsigned long long packets = 0, malformed = 0, unsupported = 0, dropped = 0;
  size_t entries = 0;
  // sscanf returns how many numbers it filled in. Fewer than five means the wording of the summary
  // no longer matches this format, and the comparisons below would be looking at zeros.
  ASSERT_EQ(std::sscanf(summary.c_str(), "closed after %llu packets (%llu malformed, %llu unsupported, %llu dropped), %zu",
                        &packets, &malformed, &unsupported, &dropped, &entries),
            5)
      << summary << ctx;
  EXPECT_GT(packets, 12000u) << summary;
  EXPECT_GT(malformed, 1000u) << summary;
  EXPECT_GT(unsupported, 0u) << summary;
  // 12,000 connections that never complete hold no more than the pending limit.
  EXPECT_LE(entries, TunLimits{}.pending_tcp + 16) << summary;
  // The other stacks are not expected to print this second count.
  if (GetParam() == "gvisor") {
    // The user-space stack forgets the handshakes whose entries were dropped, so it holds no more either.
    auto at = summary.find("TCP flow entries, ");
    ASSERT_NE(at, std::string::npos) << summary;
    // 18 is the length of the searched text, so parsing starts at the number after it; stoul stops
    // at the first character that is not a digit.
    size_t left = std::stoul(summary.substr(at + 18));
    EXPECT_LE(left, TunLimits{}.pending_tcp + 16) << summary;
  }
}

// With auto_redirect, TCP routed into the device is redirected by our nftables table to a listener on
// loopback; the table is found and removed after a kill and gone after a clean stop.
TEST_P(TunStack, AutoRedirectCarriesTcpAndCleansItsTable) {
  NEED_TUN_NAMESPACES();
  if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "nftables is not installed";
  // The script takes the core through a start, a kill, a second start and a clean stop, and prints
  // the state of the table at each stage.
  NamespaceRun r = run_in_namespaces({"redirect", GetParam()});
  std::string ctx = r.out + "\n--- core log ---\n" + r.log;
  ASSERT_EQ(r.get("started"), "yes") << ctx;
  EXPECT_EQ(r.get("table_running"), "1") << ctx;
  EXPECT_EQ(r.get("http"), "200") << ctx;
  EXPECT_EQ(r.get("https"), "200") << ctx;
  EXPECT_EQ(r.get("big"), "20000000") << ctx;
  EXPECT_EQ(r.get("fake_http"), "200") << ctx;
  // IPv6 is redirected too in this scenario and must succeed, whereas the traffic scenario expects
  // it to be rejected.
  EXPECT_EQ(r.get("v6"), "200") << ctx;
  EXPECT_EQ(r.get("excluded"), "200") << ctx;
  EXPECT_EQ(r.get("udp"), "ping-through-tun") << ctx;  // UDP still crosses the device
  EXPECT_NE(r.log.find("redirected connection from 172.19.0.1:"), std::string::npos) << ctx;
  EXPECT_NE(r.log.find("redirected connection from [fdfe:dcba:9876::1]:"), std::string::npos) << ctx;
  EXPECT_NE(r.log.find("to web.zv.test:80 via direct"), std::string::npos) << ctx;
  EXPECT_EQ(r.log.find("198.51.100.11"), std::string::npos) << ctx;
  // A killed core cannot clean up, so its table is still there. After the restart the count must
  // again be 1, the old table having been removed first, and 0 after the clean stop.
  EXPECT_EQ(r.get("table_killed"), "1") << ctx;
  EXPECT_EQ(r.get("started", 1), "yes") << ctx;
  EXPECT_NE(r.log.find("removed the nftables table zorvantel_redirect left by an earlier run"), std::string::npos) << ctx;
  EXPECT_EQ(r.get("table_restarted"), "1") << ctx;
  EXPECT_EQ(r.get("http_again"), "200") << ctx;
  EXPECT_EQ(r.get("exit"), "0") << ctx;
  EXPECT_EQ(r.get("table_stopped"), "0") << ctx;
}

// Three stacks times three TEST_P bodies give nine tests, each with its own namespaces.
INSTANTIATE_TEST_SUITE_P(Stacks, TunStack, ::testing::Values("system", "mixed", "gvisor"));

// Policy rules outlive the process that added them, while routes through a device vanish with it.
// The counts are printed while running, after a kill, after a restart and after a clean stop.
TEST(TunRoutes, KilledCoreLeavesOneSetAndACleanStopNone) {
  NEED_TUN_NAMESPACES();
  NamespaceRun r = run_in_namespaces({"restart"});
  std::string ctx = r.out + "\n--- core log ---\n" + r.log;
  ASSERT_EQ(r.get("started"), "yes") << ctx;
  // Rules per family (IPv4: exclusion, three local ranges, outside interface, lookup, unreachable;
  // IPv6: two local ranges, outside interface, lookup, unreachable), and one default route each.
  EXPECT_EQ(r.get("running"), "7,5,1,1") << ctx;
  EXPECT_EQ(r.get("killed"), "7,5,0,0") << ctx;  // the device took its routes; the rules stay
  EXPECT_EQ(r.get("started", 1), "yes") << ctx;
  // The same counts as in the first run: leftover rules that were not removed would have doubled
  // them to 14 and 10.
  EXPECT_EQ(r.get("restarted"), "7,5,1,1") << ctx;
  // 12 is the 7 IPv4 and 5 IPv6 rules the killed core left; no routes remained to remove.
  EXPECT_NE(r.log.find("removed 12 rules and 0 routes left by an earlier run"), std::string::npos) << ctx;
  EXPECT_EQ(r.get("http"), "200") << ctx;
  EXPECT_EQ(r.get("exit"), "0") << ctx;
  EXPECT_EQ(r.get("stopped"), "0,0,0,0") << ctx;
}

}  // namespace
