// The engine on real loopback sockets: clients (curl and a hand-written SOCKS5 UDP client) through the
// mixed inbound to local servers, rule decisions, and hostile input.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine_fixture.hpp"
#include "peers.hpp"

using namespace zv;
using namespace zv::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// `extra_inbound` lands directly after the listen port inside the inbound object, so text that is
// not empty must begin with a comma. Port 0 lets the system choose a free port, which tests read
// back through `e.port()`.
std::string direct_config(const std::string& extra_inbound = "") {
  return fmt::format(R"({{
    "log": {{"level": "warn"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0 {}}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}]
  }})",
                     extra_inbound);
}

TEST(MixedInbound, CurlReachesLocalServerByEveryProxyProtocol) {
  Peers peers;
  RunningEngine e(direct_config());
  ASSERT_TRUE(e.engine);
  std::string proxy = fmt::format("127.0.0.1:{}", e.port());
  std::string url = fmt::format("http://127.0.0.1:{}/hello", peers.http_port());
  std::string by_name = fmt::format("http://localhost:{}/named", peers.http_port());
  // The expected body is the method and path as the local server saw them, so a request that was
  // rewritten wrongly on the way shows up as well as one that was lost. The last case gets both
  // bodies joined, because curl writes its two downloads one after the other.
  struct Case {
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {{"-x", "http://" + proxy, url}, "GET /hello"},                         // plain absolute-URI request
      {{"-p", "-x", "http://" + proxy, url}, "GET /hello"},                   // CONNECT tunnel
      {{"-x", "socks5://" + proxy, url}, "GET /hello"},                       // SOCKS5 with an address
      {{"-x", "socks5h://" + proxy, by_name}, "GET /named"},                  // SOCKS5 with a name
      {{"-x", "socks4://" + proxy, url}, "GET /hello"},                       // SOCKS4
      {{"-x", "socks4a://" + proxy, by_name}, "GET /named"},                  // SOCKS4a with a name
      {{"-x", "http://" + proxy, "-d", "payload", url}, "POST /hello"},       // a request body
      {{"-x", "http://" + proxy, url, url}, "GET /helloGET /hello"},          // two requests, one connection
  };
  for (const auto& c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(r.status.code, 0) << fmt::format("{}", fmt::join(c.args, " ")) << ": " << r.err;
    EXPECT_EQ(r.out, c.body) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

// With the outside interface detected for every dial, a loopback destination is still reached: a socket
// bound to the outside interface could never connect to it.
TEST(MixedInbound, LoopbackDestinationsAreReachedWithTheInterfaceDetected) {
  Peers peers;
  RunningEngine e(R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"auto_detect_interface": true}
  })");
  ASSERT_TRUE(e.engine);
  // Checked after the engine has started, so a machine without a default route still proves that
  // this configuration builds and starts.
  if (engine::default_route_interface().empty()) GTEST_SKIP() << "no default route on this machine";
  auto r = curl({"-x", fmt::format("http://127.0.0.1:{}", e.port()),
                 fmt::format("http://127.0.0.1:{}/hello", peers.http_port())});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "GET /hello");
}

TEST(MixedInbound, UsersAreRequiredWhenConfigured) {
  Peers peers;
  RunningEngine e(direct_config(R"(, "users": [{"username": "u", "password": "p w"}])"));
  ASSERT_TRUE(e.engine);
  std::string proxy = fmt::format("127.0.0.1:{}", e.port());
  std::string url = fmt::format("http://127.0.0.1:{}/x", peers.http_port());
  // The body is thrown away and `-w` prints only the status, so the output is exactly the three
  // digits.
  auto denied = curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + proxy, url});
  EXPECT_EQ(denied.out, "407");
  auto wrong = curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + proxy, "-U", "u:nope", url});
  EXPECT_EQ(wrong.out, "407");
  EXPECT_EQ(curl({"-x", "http://" + proxy, "-U", "u:p w", url}).out, "GET /x");
  // curl decodes `%20` in the proxy URL, so this is the same password, with its space, that `-U`
  // passes as plain text.
  EXPECT_EQ(curl({"-x", "socks5://u:p%20w@" + proxy, url}).out, "GET /x");
  // A SOCKS refusal has no HTTP status to print, so it is seen only as a failing exit code of
  // curl.
  EXPECT_NE(curl({"-x", "socks5://u:bad@" + proxy, url}).status.code, 0);
  EXPECT_NE(curl({"-x", "socks5://" + proxy, url}).status.code, 0);
  EXPECT_NE(curl({"-x", "socks4://" + proxy, url}).status.code, 0);  // SOCKS4 carries no password
}

// Clients that do not wait for each answer send greeting, request and first bytes in one write: every
// byte after the request must reach the destination, in order, whatever the handshake read ahead.
TEST(MixedInbound, HandshakeAndFirstBytesInOneWriteReachTheDestination) {
  Peers peers;
  RunningEngine e(direct_config(R"(, "users": [{"username": "u", "password": "pw"}])"));
  ASSERT_TRUE(e.engine);
  // The port in network byte order, high byte first: 8080 is 0x1F90 and gives the bytes 1F 90.
  // Both SOCKS5 requests end with it.
  std::string port{static_cast<char>(peers.echo_port() >> 8), static_cast<char>(peers.echo_port() & 0xFF)};
  std::string payload(3000, '\0');
  // A repeating alphabet makes moved or swapped bytes visible, and the comparison of the whole
  // string also catches a loss of exactly 26 bytes.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string auth = base64_encode("u:pw");
  // The SOCKS5 answers take 14 bytes: 2 for the chosen method, 2 for the password result and 10
  // for the reply with an IPv4 address (4 + 4 + 2). For CONNECT, 0 means that the length is found
  // while reading. The byte strings carry explicit lengths because they hold zero bytes, which
  // would end a plain C string.
  struct Case {
    const char* name;
    std::string head;    // everything the client sends before its payload
    size_t answer_size;  // bytes of the proxy's answers before the echoed payload
  } cases[] = {
      {"socks5 with a password",
       std::string("\x05\x01\x02", 3) + std::string("\x01\x01u\x02pw", 6) + std::string("\x05\x01\x00\x01\x7f\0\0\x01", 8) + port,
       2 + 2 + 10},
      {"socks5 with a name",
       std::string("\x05\x01\x02", 3) + std::string("\x01\x01u\x02pw", 6) + std::string("\x05\x01\x00\x03\x09localhost", 14) + port,
       2 + 2 + 10},
      {"http CONNECT",
       fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nProxy-Authorization: Basic {1}\r\n\r\n",
                   peers.echo_port(), auth),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
    ::timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::write(s, asio::buffer(c.head + payload));
    std::string got;
    char buf[4096];
    size_t answer = c.answer_size;
    // The target can move during the loop. For CONNECT it starts at 3000 bytes, and a response
    // head of 39 bytes raises it to 3039 once the blank line is found.
    while (got.size() < answer + payload.size()) {
      // A plain recv, so the receive timeout ends a wait for bytes that never come.
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      // Zero is a closed connection and a negative result an error or the timeout. Either way the
      // checks below report what is missing.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (answer == 0) {
        // The HTTP answer's length is known once its head has arrived.
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) answer = end + 4;
      }
    }
    // Must stop the test here: `substr` throws when its start lies beyond the end of the string.
    ASSERT_GE(got.size(), answer);
    if (c.answer_size > 0) {
      EXPECT_EQ(got.substr(0, 4), std::string("\x05\x02\x01\x00", 4));  // password chosen, then accepted
      EXPECT_EQ(got.substr(4, 2), std::string("\x05\x00", 2));          // request granted
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 40);
    }
    EXPECT_EQ(got.substr(answer), payload);
  }
}

// A minimal SOCKS5 UDP client: associate, send one datagram through the relay, read the answer.
TEST(MixedInbound, Socks5UdpAssociateRelaysToUdpEcho) {
  Peers peers;
  RunningEngine e(direct_config());
  ASSERT_TRUE(e.engine);
  asio::io_context io;
  // This connection has to stay open to the end of the test, since a SOCKS5 UDP association ends
  // with the TCP connection that asked for it.
  tcp::socket control(io);
  control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
  asio::write(control, asio::buffer(std::string("\x05\x01\x00", 3)));
  char reply[32];
  asio::read(control, asio::buffer(reply, 2));
  ASSERT_EQ(std::string(reply, 2), std::string("\x05\x00", 2));
  // Command 3 is UDP ASSOCIATE. The all-zero address and port say that the client does not
  // announce where its datagrams will come from.
  asio::write(control, asio::buffer(std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10)));
  // Ten bytes fit a reply with an IPv4 address: four bytes of header, four of address at offset 4
  // and two of port at offset 8.
  asio::read(control, asio::buffer(reply, 10));
  ASSERT_EQ(reply[1], 0) << "UDP ASSOCIATE refused";
  asio::ip::address_v4::bytes_type ab;
  std::memcpy(ab.data(), reply + 4, 4);
  // The casts to `uint8_t` matter where `char` is signed: a low byte of 0x90 would otherwise
  // become negative and overwrite the high byte. With them, 1F 90 gives 8080.
  udp::endpoint relay(asio::ip::address_v4(ab), static_cast<uint16_t>((uint8_t)reply[8] << 8 | (uint8_t)reply[9]));

  udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (int i = 0; i < 3; ++i) {
    // The header of each datagram: two reserved bytes, fragment number 0, address type 1 and
    // 127.0.0.1. The two port bytes added next bring it to the 10 bytes expected back in front of
    // the echo.
    std::string pkt("\0\0\0\x01\x7f\0\0\x01", 8);
    pkt += static_cast<char>(peers.udp_port() >> 8);
    pkt += static_cast<char>(peers.udp_port() & 0xFF);
    std::string payload = fmt::format("datagram {}", i);
    u.send_to(asio::buffer(pkt + payload), relay);
    char in[512];
    udp::endpoint from;
    // Wait at most 5 s for the echo.
    ::timeval tv{5, 0};
    ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t n = u.receive_from(asio::buffer(in), from);
    ASSERT_GE(n, 10U);
    EXPECT_EQ(std::string(in, 10), pkt) << "answer header names the echo server";
    EXPECT_EQ(std::string(in + 10, n - 10), payload);
  }
}

TEST(Router, RulesPickTheExpectedOutbound) {
  Peers peers;
  // Symbolic links are resolved, so the process rule names the file that is really executed.
  std::string curl_path = std::filesystem::canonical("/usr/bin/curl").string();
  // Placeholder 0 is the HTTP server's port, 1 the path of curl and 2 the echo server's port. A
  // recording outbound connects to its local port whatever host was asked for, so the hosts in the
  // cases need not exist. The sniff rule stands directly before the rule on the sniffed domain and
  // protocol, which needs its result.
  auto config = fmt::format(R"({{
    "log": {{"level": "error"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [
      {{"type": "recording", "tag": "fallback", "port": {0}}},
      {{"type": "recording", "tag": "suffix", "port": {0}}},
      {{"type": "recording", "tag": "cidr", "port": {0}}},
      {{"type": "recording", "tag": "ports", "port": {0}}},
      {{"type": "recording", "tag": "proc", "port": {0}}},
      {{"type": "recording", "tag": "logic", "port": {0}}},
      {{"type": "recording", "tag": "sniffed", "port": {2}}},
      {{"type": "block", "tag": "block"}}
    ],
    "route": {{
      "find_process": true,
      "rules": [
        {{"domain": "reject.test", "action": "reject"}},
        {{"process_path": "{1}", "domain": "proc.test", "outbound": "proc"}},
        {{"domain_suffix": ["corp.test", ".sub.test"], "outbound": "suffix"}},
        {{"ip_cidr": ["10.0.0.0/8", "2001:db8::/32"], "outbound": "cidr"}},
        {{"port_range": "8000:9000", "outbound": "ports"}},
        {{"type": "logical", "mode": "or", "rules": [{{"domain": "l1.test"}}, {{"domain_keyword": "l2-word"}}],
          "outbound": "logic"}},
        {{"inbound": "in", "action": "sniff", "timeout": "1s"}},
        {{"domain": "sniff.test", "protocol": ["http", "tls"], "outbound": "sniffed"}}
      ],
      "final": "fallback"
    }}
  }})",
                            peers.http_port(), curl_path, peers.echo_port());
  RunningEngine e(config);
  ASSERT_TRUE(e.engine);
  std::string http_proxy = fmt::format("http://127.0.0.1:{}", e.port());
  std::string socks4 = fmt::format("socks4://127.0.0.1:{}", e.port());
  // The cases sit on both sides of each boundary. `corp.test` matches itself and `a.corp.test` but
  // not `notcorp.test`, which merely ends in the same letters. Port 8443 lies inside 8000 to 9000,
  // while 9001 is one past the end.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-x", http_proxy, "http://a.corp.test/"}, "suffix"},
      {{"-x", http_proxy, "http://corp.test/"}, "suffix"},
      {{"-x", http_proxy, "http://x.sub.test/"}, "suffix"},
      {{"-x", http_proxy, "http://sub.test/"}, "fallback"},  // ".sub.test" holds subdomains only
      {{"-x", http_proxy, "http://notcorp.test/"}, "fallback"},
      {{"-x", http_proxy, "http://10.20.30.40/"}, "cidr"},
      {{"-x", http_proxy, "http://[2001:db8::1]/"}, "cidr"},
      {{"-x", http_proxy, "http://203.0.113.9:8443/"}, "ports"},
      {{"-x", http_proxy, "http://203.0.113.9:9001/"}, "fallback"},
      {{"-x", http_proxy, "http://proc.test/"}, "proc"},
      {{"-x", http_proxy, "http://l1.test/"}, "logic"},
      {{"-x", http_proxy, "http://has-l2-word.test/"}, "logic"},
      // Only the first bytes name the host: SOCKS4 carries the address alone.
      {{"-x", socks4, "--resolve", "sniff.test:80:127.0.0.2", "http://sniff.test/"}, "sniffed"},
      {{"-x", socks4, "--resolve", "sniff.test:443:127.0.0.2", "-k", "https://sniff.test/"}, "sniffed"},
  };
  // curl's own result is ignored: the sniffed cases end at the echo server, which does not speak
  // HTTP. Only the recorded tag tells which rule was chosen.
  for (const auto& c : cases) {
    (void)curl(c.args);
    // Taking the tags also empties the list, so each case sees its own dial alone. Exactly one is
    // expected, so a second dial for the same request fails the test too.
    auto got = e.recorder->take();
    ASSERT_EQ(got.size(), 1U) << c.args.back();
    EXPECT_EQ(got.front(), c.want) << c.args.back();
  }
  // The process rule is about curl: the same request from this test program goes elsewhere.
  {
    // The domain matches the process rule but the program does not. Both conditions must hold, so
    // the request falls through to the final outbound.
    tcp::iostream s(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
    s << "GET http://proc.test/ HTTP/1.1\r\nHost: proc.test\r\n\r\n" << std::flush;
    std::string status;
    // Waiting for the status line ensures the dial has been recorded before the tags are taken.
    // `getline` removes only the line feed, hence the carriage return in the expected text.
    std::getline(s, status);
    EXPECT_EQ(status, "HTTP/1.1 200 OK\r");
    auto got = e.recorder->take();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got.front(), "fallback");
  }
  // The same rejection looks different to each protocol: HTTP gets a 403 answer, while SOCKS5
  // makes curl fail.
  auto rejected = curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", http_proxy, "http://reject.test/"});
  EXPECT_EQ(rejected.out, "403");
  auto rejected_socks = curl({"-x", fmt::format("socks5h://127.0.0.1:{}", e.port()), "http://reject.test/"});
  EXPECT_NE(rejected_socks.status.code, 0);
  EXPECT_TRUE(e.recorder->take().empty()) << "a rejected connection dials nothing";
}

// Compares the complete error text, because the names and positions in it are what a user has to
// go by. A cycle is printed from the tag where it was entered back to that tag, and the members of
// a selector count as dependencies just as detours do. For duplicates the index is that of the
// later entry: with tags a, b, c, b it is 3.
TEST(Engine, RefusesDetourCyclesAndUnknownReferences) {
  struct Case {
    std::string outbounds;
    std::string route;
    std::string error;
  } cases[] = {
      {R"([{"type":"direct","tag":"a","detour":"b"},{"type":"direct","tag":"b","detour":"c"},
           {"type":"direct","tag":"c","detour":"a"}])",
       "{}", "outbound dependency cycle: a -> b -> c -> a"},
      {R"([{"type":"direct","tag":"a","detour":"a"}])", "{}", "outbound dependency cycle: a -> a"},
      {R"([{"type":"selector","tag":"s","outbounds":["a"]},{"type":"direct","tag":"a","detour":"s"}])", "{}",
       "outbound dependency cycle: s -> a -> s"},
      {R"([{"type":"direct","tag":"a","detour":"missing"}])", "{}", "outbound a: dependency not found: missing"},
      {R"([{"type":"direct","tag":"a"}])", R"({"rules":[{"domain":"x","outbound":"nope"}]})",
       "route.rules[0]: outbound not found: nope"},
      {R"([{"type":"direct","tag":"a"}])", R"({"final":"nope"})", "route.final: default outbound not found: nope"},
      {R"([{"type":"direct","tag":"a"},{"type":"direct","tag":"a"}])", "{}", "outbounds[1].tag: duplicate outbound tag: a"},
      {R"([{"type":"direct","tag":"a"},{"type":"direct","tag":"b"},{"type":"block","tag":"c"},{"type":"direct","tag":"b"}])",
       "{}", "outbounds[3].tag: duplicate outbound tag: b"},
  };
  for (const auto& c : cases) {
    // Only the format string needs doubled braces; the JSON passed as arguments is inserted
    // unchanged. The engine is never started, so these errors have to come from decoding or
    // creation.
    auto e = build_engine(fmt::format(R"({{"outbounds": {}, "route": {}}})", c.outbounds, c.route));
    ASSERT_FALSE(e) << c.error;
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST(Selector, SwitchesAndInterruptsConnectionsThroughIt) {
  Peers peers;
  RunningEngine e(fmt::format(R"({{
    "inbounds": [{{"type": "mixed", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [
      {{"type": "selector", "tag": "pick", "outbounds": ["one", "two"], "default": "two",
        "interrupt_exist_connections": true}},
      {{"type": "recording", "tag": "one", "port": {0}}},
      {{"type": "recording", "tag": "two", "port": {0}}}
    ]
  }})",
                              peers.echo_port()));
  ASSERT_TRUE(e.engine);
  // The lookup gives a general outbound, and the cast reaches the selector's own `now` and
  // `select`. It is null for any other type.
  auto* sel = dynamic_cast<engine::SelectorOutbound*>(e.engine->outbounds().find("pick"));
  ASSERT_NE(sel, nullptr);
  // The configured default wins over the order of the list, where "one" comes first.
  EXPECT_EQ(sel->now(), "two");
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
  // The name is never dialed, because the recording outbound replaces the destination with the
  // echo server's port.
  asio::write(s, asio::buffer(std::string("CONNECT echo.test:7 HTTP/1.1\r\n\r\n")));
  asio::streambuf head;
  // `read_until` may take more bytes than the response head into its buffer. Nothing can be lost
  // here, since the echo server has nothing to return until "ping" is sent.
  asio::read_until(s, head, "\r\n\r\n");
  asio::write(s, asio::buffer(std::string("ping")));
  char buf[4];
  asio::read(s, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
  // Proves that the tunnel runs through "two", so the later switch to "one" really leaves it on
  // the outbound that is no longer selected.
  EXPECT_EQ(e.recorder->take(), std::vector<std::string>{"two"});
  auto live = e.engine->connections().snapshot();
  ASSERT_EQ(live.size(), 1U);
  // The chain runs from the inside out: first the outbound that dialed, then the selector that
  // chose it.
  EXPECT_EQ(live[0]->route().chains, (std::vector<std::string>{"two", "pick"}));
  // A tag that is not a member is refused with false. The valid switch follows, and `now` must
  // then show that one.
  EXPECT_FALSE(sel->select("nope"));
  EXPECT_TRUE(sel->select("one"));
  EXPECT_EQ(sel->now(), "one");
  // The switch closed the tunnel.
  boost::system::error_code ec;
  // Nothing more was sent, so this read can end only by the tunnel closing. Both an orderly end
  // and a reset count as closed.
  asio::read(s, asio::buffer(buf, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST(MixedInbound, IdleTunnelIsClosedAfterTheIdleTimeOnly) {
  Peers peers;
  engine::EngineTuning tuning;
  // Short enough for a quick test, yet four times the pause between the pings below, so a slow
  // machine does not trip it easily.
  tuning.tcp_idle_timeout = 400ms;
  RunningEngine e(direct_config(), tuning);
  ASSERT_TRUE(e.engine);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
  asio::write(s, asio::buffer(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", peers.echo_port())));
  asio::streambuf head;
  asio::read_until(s, head, "\r\n\r\n");
  // Traffic every 100 ms keeps the tunnel open well past the idle time.
  char buf[4];
  // Ten rounds with a pause of 100 ms last at least 1 s, more than twice the idle time. A timer
  // that was not restarted by traffic would close the tunnel within this loop.
  for (int i = 0; i < 10; ++i) {
    asio::write(s, asio::buffer(std::string("ping")));
    asio::read(s, asio::buffer(buf));
    std::this_thread::sleep_for(100ms);
  }
  auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  // No traffic flows from here on. The last pause already used about 100 ms of the idle time, so
  // the close is due roughly 300 ms later; the limit of 3 s leaves room for a busy machine.
  asio::read(s, asio::buffer(buf, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Hostile and broken clients: each gets its answer (or none) and is closed within the deadline, and
// nothing is left open afterwards.
TEST(MixedInbound, BadClientsAreClosedWithinTheDeadlineWithoutLeaks) {
  engine::EngineTuning tuning;
  // Clients that send nothing or stop halfway are ended by this deadline, far below the 3 s that
  // every case is allowed.
  tuning.handshake_timeout = 500ms;
  RunningEngine e(direct_config(), tuning);
  ASSERT_TRUE(e.engine);
  // A single header of 70000 bytes, meant to exceed what the inbound accepts as a request head and
  // so to draw status 431 instead of 400.
  std::string big_header = "GET http://127.0.0.1/ HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  // An empty `expect_prefix` accepts any answer, including none. `half_close` ends the client's
  // sending side while it still reads. In the SOCKS5 prefixes, 05 00 accepts the method and the
  // next pair refuses the request: 05 08 for an address type, 05 07 for a command. SOCKS4 refuses
  // with 00 5B.
  struct Case {
    std::string name;
    std::string send;
    bool half_close;
    std::string expect_prefix;
  } cases[] = {
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", false, "HTTP/1.1 400"},
      {"bad version", "GET http://x/ HTTP/9.9\r\n\r\n", false, "HTTP/1.1 400"},
      {"header without colon", "GET http://x/ HTTP/1.1\r\nbroken\r\n\r\n", false, "HTTP/1.1 400"},
      {"origin-form to a proxy", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.1 400"},
      {"bad CONNECT target", "CONNECT nohostport HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400"},
      {"conflicting lengths", "POST http://127.0.0.1:1/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       false, "HTTP/1.1 400"},
      {"oversize header", big_header, false, "HTTP/1.1 431"},
      {"never sends", "", false, ""},
      {"half-open HTTP head", "GET http://x/ HTTP/1.1\r\n", true, ""},
      {"silent after partial head", "GET http://x/ HTTP/1.1\r\nHost:", false, ""},
      {"SOCKS5 no acceptable method", std::string("\x05\x01\x02", 3), false, std::string("\x05\xFF", 2)},
      {"SOCKS5 bad address type", std::string("\x05\x01\x00\x05\x01\x00\x09", 7), false,
       std::string("\x05\x00\x05\x08", 4)},
      {"SOCKS5 zero-length name", std::string("\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50", 10), false,
       std::string("\x05\x00\x05\x08", 4)},
      {"SOCKS5 BIND", std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13), false,
       std::string("\x05\x00\x05\x07", 4)},
      {"SOCKS5 truncated greeting", std::string("\x05\x05\x00", 3), true, ""},
      {"SOCKS4 BIND", std::string("\x04\x02\x00\x50\x7f\x00\x00\x01u\x00", 10), false, std::string("\x00\x5B", 2)},
      {"SOCKS4 user id without end", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01") + std::string(600, 'u'), false, ""},
  };
  // A client can see its socket close before the engine has removed the connection from its list,
  // so this polls for up to 200 times 10 ms, about 2 s.
  auto drained = [&] {
    for (int i = 0; i < 200 && e.engine->connections().size() > 0; ++i) std::this_thread::sleep_for(10ms);
    return e.engine->connections().size() == 0;
  };
  // The first pass also brings up every event loop (each opens its own descriptors once); the second
  // must leave exactly as many descriptors open as it found.
  int baseline = 0;
  for (int pass = 0; pass < 2; ++pass) {
  if (pass == 1) {
    ASSERT_TRUE(drained());
    // Counted only after the first pass has drained. Connections still closing would raise the
    // number and could hide a leak in the second pass.
    baseline = open_fds();
  }
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
    boost::system::error_code ec;
    // A write error is ignored, because the engine may answer and close before it has taken the
    // whole oversize header. The answer is judged below.
    if (!c.send.empty()) asio::write(s, asio::buffer(c.send), ec);
    if (c.half_close) s.shutdown(tcp::socket::shutdown_send, ec);
    ::timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto start = std::chrono::steady_clock::now();
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      // A reset is a valid close too, as happens when a socket is closed with unread input. The 5
      // s receive timeout gives a different error and is reported as a connection left open.
      if (n <= 0) {
        EXPECT_TRUE(n == 0 || errno == ECONNRESET) << c.name << ": not closed: " << std::strerror(errno);
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    EXPECT_EQ(got.substr(0, c.expect_prefix.size()), c.expect_prefix) << c.name;
  }
  }
  // Has to come before the count, since a connection that is still closing holds its descriptors.
  EXPECT_TRUE(drained());
  EXPECT_EQ(open_fds(), baseline);
}

}  // namespace
