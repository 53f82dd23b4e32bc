// Browser-shaped TLS hellos (`tls.utls`). The hello each fingerprint sends is caught on loopback and held
// field by field against the browser's published shape (its JA3 string: version, suites, extensions,
// groups, point formats; then signature algorithms, key shares, versions and the fixed extension bodies).
// The handshakes then carry trojan (Debian's trojan) and vless (Debian's v2ray) traffic from a real
// vesmark-core, with the same trust checks as the OpenSSL path, and servers that answer wrongly end only
// their own connection, with a line that says why.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/encoding.hpp"
#include "engine/base/stream.hpp"
#include "engine/engine.hpp"
#include "engine/transport/tls13.hpp"
#include "engine_fixture.hpp"
#include "interop_support.hpp"
#include "peers.hpp"

using namespace zv;
using namespace zv::test;
using namespace zv::test::interop;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

bool is_grease(uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

uint16_t u16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

// A ClientHello taken apart.
struct Hello {
  size_t length = 0;  // the handshake message with its header
  uint16_t legacy_version = 0;
  size_t session_id = 0;
  std::vector<uint16_t> ciphers;
  std::string compression;
  std::vector<std::pair<uint16_t, std::string>> extensions;

  [[nodiscard]] const std::string* ext(uint16_t type) const {
    for (const auto& [t, d] : extensions) {
      if (t == type) return &d;
    }
    return nullptr;
  }
  // A list of 16-bit values after a length prefix of `len_bytes`.
  [[nodiscard]] std::vector<uint16_t> list(uint16_t type, size_t len_bytes) const {
    std::vector<uint16_t> out;
    const std::string* d = ext(type);
    if (d == nullptr) return out;
    for (size_t i = len_bytes; i + 1 < d->size(); i += 2) out.push_back(u16(*d, i));
    return out;
  }
  // The extension types in order, GREASE and padding left out (as JA3 counts them).
  [[nodiscard]] std::vector<uint16_t> types() const {
    std::vector<uint16_t> out;
    for (const auto& [t, d] : extensions) {
      if (!is_grease(t) && t != 21) out.push_back(t);
    }
    return out;
  }
  // version,ciphers,extensions,groups,point formats; GREASE and padding left out.
  [[nodiscard]] std::string ja3() const {
    auto join = [](const std::vector<uint16_t>& v) {
      std::vector<uint16_t> kept;
      std::copy_if(v.begin(), v.end(), std::back_inserter(kept), [](uint16_t x) { return !is_grease(x); });
      return fmt::format("{}", fmt::join(kept, "-"));
    };
    const std::string* points = ext(11);
    std::string pf;
    if (points != nullptr) {
      for (size_t i = 1; i < points->size(); ++i) pf += (i > 1 ? "-" : "") + std::to_string(static_cast<uint8_t>((*points)[i]));
    }
    return fmt::format("{},{},{},{},{}", legacy_version, join(ciphers), join(types()), join(list(10, 2)), pf);
  }
  // key_share as "group:length" entries, GREASE written as "G".
  [[nodiscard]] std::string key_shares() const {
    std::vector<std::string> out;
    const std::string* d = ext(51);
    if (d == nullptr) return "";
    for (size_t i = 2; i + 4 <= d->size();) {
      uint16_t g = u16(*d, i), n = u16(*d, i + 2);
      out.push_back(fmt::format("{}:{}", is_grease(g) ? std::string("G") : std::to_string(g), n));
      i += 4 + n;
    }
    return fmt::format("{}", fmt::join(out, ","));
  }
};

std::optional<Hello> parse_hello(std::string_view rec) {
  if (rec.size() < 9 || rec[0] != 22 || rec[5] != 1) return std::nullopt;
  std::string_view m = rec.substr(5);
  size_t len = static_cast<size_t>(static_cast<uint8_t>(m[1])) << 16 | u16(m, 2);
  if (m.size() != len + 4) return std::nullopt;
  Hello h;
  h.length = m.size();
  std::string_view b = m.substr(4);
  h.legacy_version = u16(b, 0);
  size_t at = 34;
  h.session_id = static_cast<uint8_t>(b[at]);
  at += 1 + h.session_id;
  size_t cl = u16(b, at);
  for (size_t i = 0; i < cl; i += 2) h.ciphers.push_back(u16(b, at + 2 + i));
  at += 2 + cl;
  h.compression = std::string(b.substr(at + 1, static_cast<uint8_t>(b[at])));
  at += 1 + static_cast<uint8_t>(b[at]);
  size_t el = u16(b, at);
  at += 2;
  if (at + el != b.size()) return std::nullopt;
  while (at + 4 <= b.size()) {
    uint16_t t = u16(b, at), n = u16(b, at + 2);
    h.extensions.emplace_back(t, std::string(b.substr(at + 4, n)));
    at += 4 + n;
  }
  return h;
}

// Accepts on loopback, keeps the first record of each connection (the ClientHello) and hangs up.
class HelloCatcher {
 public:
  HelloCatcher() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HelloCatcher() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the `n`th hello.
  std::optional<Hello> hello(size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (records_.size() > n) return parse_hello(records_[n]);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::string>();
      read(sock, buf);
      accept();
    });
  }
  void read(std::shared_ptr<tcp::socket> s, std::shared_ptr<std::string> buf) {
    auto chunk = std::make_shared<std::array<char, 4096>>();
    s->async_read_some(asio::buffer(*chunk), [this, s, buf, chunk](boost::system::error_code ec, size_t n) {
      if (ec) return;
      buf->append(chunk->data(), n);
      if (buf->size() >= 5 && buf->size() >= 5u + u16(*buf, 3)) {
        std::lock_guard lock(mu_);
        records_.push_back(buf->substr(0, 5u + u16(*buf, 3)));
        return;  // the socket closes with the last reference
      }
      read(s, buf);
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

std::string trojan_utls(uint16_t port, const std::string& fingerprint, const std::string& extra = "",
                        const std::string& server = "127.0.0.1") {
  return fmt::format(R"({{"type": "trojan", "tag": "out", "server": "{}", "server_port": {}, "password": "tr0jan",
                          "tls": {{"enabled": true, "server_name": "proxy.test",
                                   "utls": {{"enabled": true, "fingerprint": "{}"}} {}}}}})",
                     server, port, fingerprint, extra);
}

// The published shapes, as JA3 strings (GREASE and padding left out) plus the fields JA3 does not
// show. `ordered` false: the browser orders its extensions anew per connection, so only the set counts.
struct Shape {
  std::string name;
  std::string ja3;
  bool ordered;
  bool grease;
  std::vector<uint16_t> sigalgs;
  std::string key_shares;
  std::vector<uint16_t> versions;           // GREASE as 0x0A0A
  std::map<uint16_t, std::string> bodies;   // extension bodies that never change, in hex
  std::vector<size_t> ech_payloads;         // GREASE ECH payload sizes the browser uses
  bool pads;                                // pads the hello to 512 bytes when it would be 256 to 511
};

const std::vector<uint16_t> kChromiumSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kAppleSigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                             0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const char* kAlpnBoth = "000c02683208687474702f312e31";
const std::string kChromiumCiphers = "4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53";

std::vector<Shape> published_shapes() {
  std::map<uint16_t, std::string> chromium = {{16, kAlpnBoth}, {5, "0100000000"}, {45, "0101"}, {27, "020002"},
                                              {11, "0100"},    {65281, "00"},     {23, ""},     {35, ""},
                                              {18, ""},        {10, "00080a0a001d00170018"}};
  auto with_alps = chromium;
  with_alps[17513] = "0003026832";
  std::map<uint16_t, std::string> apple = {{16, kAlpnBoth}, {5, "0100000000"}, {45, "0101"}, {11, "0100"},
                                           {65281, "00"},   {23, ""},          {18, ""},
                                           {10, "000a0a0a001d001700180019"}};
  auto safari = apple;
  safari[27] = "020001";
  return {
      {"chrome", "771," + kChromiumCiphers + ",0-23-65281-10-11-35-16-5-13-18-51-45-43-27-17513-65037,29-23-24,0", false,
       true, kChromiumSigalgs, "G:1,29:32", {0x0A0A, 0x0304, 0x0303}, with_alps, {144, 176, 208, 240}, true},
      {"firefox",
       "771,4865-4867-4866-49195-49199-52393-52392-49196-49200-49162-49161-49171-49172-156-157-47-53,"
       "0-23-65281-10-11-35-16-5-34-51-43-13-45-28-65037,29-23-24-25-256-257,0",
       true, false, {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201},
       "29:32,23:65", {0x0304, 0x0303},
       {{16, kAlpnBoth}, {5, "0100000000"}, {45, "0101"}, {28, "4001"}, {34, "00080403050306030203"},
        {10, "000c001d00170018001901000101"}},
       {239}, false},
      {"safari",
       "771,4865-4866-4867-49196-49195-52393-49200-49199-52392-49162-49161-49172-49171-157-156-53-47-49160-49170-10,"
       "0-23-65281-10-11-16-5-13-18-51-45-43-27,29-23-24-25,0",
       true, true, kAppleSigalgs, "G:1,29:32", {0x0A0A, 0x0304, 0x0303, 0x0302, 0x0301}, safari, {}, true},
      {"ios",
       "771,4865-4866-4867-49196-49195-52393-49200-49199-52392-49188-49187-49162-49161-49192-49191-49172-49171-157-156-"
       "61-60-53-47-49160-49170-10,0-23-65281-10-11-16-5-13-18-51-45-43,29-23-24-25,0",
       true, true, kAppleSigalgs, "G:1,29:32", {0x0A0A, 0x0304, 0x0303, 0x0302, 0x0301}, apple, {}, true},
      {"android",
       "771,4865-4866-4867-49195-49196-52393-49199-49200-52392-49171-49172-156-157-47-53,"
       "0-23-65281-10-11-35-16-5-13-51-45-43,29-23-24,0",
       true, false, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}, "29:32",
       {0x0304, 0x0303}, {{16, kAlpnBoth}, {10, "0006001d00170018"}}, {}, true},
      {"edge", "771," + kChromiumCiphers + ",0-23-65281-10-11-35-16-5-13-18-51-45-43-27-17513,29-23-24,0", true, true,
       kChromiumSigalgs, "G:1,29:32", {0x0A0A, 0x0304, 0x0303}, with_alps, {}, true},
      {"360", "771," + kChromiumCiphers + ",0-23-65281-10-11-35-16-5-13-18-51-45-43-27,29-23-24,0", true, true,
       kChromiumSigalgs, "G:1,29:32", {0x0A0A, 0x0304, 0x0303}, chromium, {}, true},
      {"qq", "771," + kChromiumCiphers + ",0-23-65281-10-11-35-16-5-13-18-51-45-43-27-17513,29-23-24,0", true, true,
       kChromiumSigalgs, "G:1,29:32", {0x0A0A, 0x0304, 0x0303}, with_alps, {}, true},
  };
}

std::string normalized_hex(std::string body, bool grease_lists) {
  // GREASE values inside lists are drawn per connection: written as 0a0a.
  if (grease_lists) {
    for (size_t i = 0; i + 1 < body.size(); ++i) {
      if (is_grease(u16(body, i))) body[i] = body[i + 1] = 0x0A;
    }
  }
  return hex_encode(body);
}

// Extension order of `h` with GREASE marked, to compare shapes of connections.
std::string order(const Hello& h) {
  std::vector<std::string> out;
  for (const auto& [t, d] : h.extensions) out.push_back(is_grease(t) ? "G" : std::to_string(t));
  return fmt::format("{}", fmt::join(out, "-"));
}

// A JA3 string with its extensions as a sorted set, for browsers that shuffle them.
std::string sorted_ext(const std::string& ja3) {
  std::vector<std::string> f;
  size_t at = 0;
  for (size_t next; (next = ja3.find(',', at)) != std::string::npos; at = next + 1) f.push_back(ja3.substr(at, next - at));
  f.push_back(ja3.substr(at));
  std::vector<int> e;
  for (size_t a = 0, b; a < f[2].size(); a = b + 1) {
    b = f[2].find('-', a);
    if (b == std::string::npos) b = f[2].size();
    e.push_back(std::stoi(f[2].substr(a, b - a)));
  }
  std::sort(e.begin(), e.end());
  f[2] = fmt::format("{}", fmt::join(e, "-"));
  return fmt::format("{}", fmt::join(f, ","));
}

void expect_shape(const Hello& h, const Shape& s) {
  SCOPED_TRACE(s.name);
  if (s.ordered) {
    EXPECT_EQ(h.ja3(), s.ja3);
  } else {
    EXPECT_EQ(sorted_ext(h.ja3()), sorted_ext(s.ja3));
  }
  EXPECT_EQ(h.legacy_version, 0x0303);
  EXPECT_EQ(h.session_id, 32u);
  EXPECT_EQ(h.compression, std::string(1, '\0'));
  EXPECT_EQ(h.list(13, 2), s.sigalgs);
  EXPECT_EQ(h.key_shares(), s.key_shares);
  auto versions = h.list(43, 1);
  for (auto& v : versions) v = is_grease(v) ? 0x0A0A : v;
  EXPECT_EQ(versions, s.versions);
  for (const auto& [type, hex] : s.bodies) {
    const std::string* d = h.ext(type);
    ASSERT_NE(d, nullptr) << type;
    EXPECT_EQ(normalized_hex(*d, type == 10), hex) << "extension " << type;
  }
  const std::string* sni = h.ext(0);
  ASSERT_NE(sni, nullptr);
  EXPECT_EQ(sni->substr(5), "proxy.test");

  // GREASE where the browser puts it, nowhere else.
  std::vector<size_t> grease_ext;
  for (size_t i = 0; i < h.extensions.size(); ++i) {
    if (is_grease(h.extensions[i].first)) grease_ext.push_back(i);
  }
  if (s.grease) {
    EXPECT_TRUE(is_grease(h.ciphers[0]));
    EXPECT_EQ(std::count_if(h.ciphers.begin(), h.ciphers.end(), is_grease), 1);
    ASSERT_EQ(grease_ext.size(), 2u) << order(h);
    EXPECT_EQ(grease_ext[0], 0u) << order(h);
    EXPECT_EQ(h.extensions[grease_ext[0]].second, "");
    // The last one precedes only padding.
    size_t last = h.extensions.size() - (h.extensions.back().first == 21 ? 2 : 1);
    EXPECT_EQ(grease_ext[1], last) << order(h);
    EXPECT_EQ(h.extensions[grease_ext[1]].second, std::string(1, '\0'));
    EXPECT_NE(h.extensions[grease_ext[0]].first, h.extensions[grease_ext[1]].first);
    // The GREASE key share (one zero byte) is of the GREASE group supported_groups lists first.
    EXPECT_EQ(u16(*h.ext(51), 2), h.list(10, 2)[0]);
  } else {
    EXPECT_TRUE(grease_ext.empty()) << order(h);
    EXPECT_EQ(std::count_if(h.ciphers.begin(), h.ciphers.end(), is_grease), 0);
  }

  // GREASE ECH: an outer hello of HKDF-SHA256/AES-128-GCM with a 32-byte enc and the browser's payload size.
  if (!s.ech_payloads.empty()) {
    const std::string* ech = h.ext(65037);
    ASSERT_NE(ech, nullptr);
    ASSERT_GE(ech->size(), 10u);
    EXPECT_EQ(hex_encode(ech->substr(0, 5)), "0000010001");
    EXPECT_EQ(u16(*ech, 6), 32);
    size_t payload = u16(*ech, 40);
    EXPECT_EQ(ech->size(), 42 + payload);
    EXPECT_NE(std::find(s.ech_payloads.begin(), s.ech_payloads.end(), payload), s.ech_payloads.end()) << payload;
  }

  // Padding: the hello grows to 512 bytes when it would be 256 to 511 long, and only then.
  const std::string* pad = h.ext(21);
  if (pad != nullptr) {
    ASSERT_TRUE(s.pads);
    EXPECT_EQ(h.extensions.back().first, 21);
    EXPECT_EQ(*pad, std::string(pad->size(), '\0'));
    size_t unpadded = h.length - 4 - pad->size();
    EXPECT_GT(unpadded, 255u);
    EXPECT_LT(unpadded, 512u);
    EXPECT_EQ(pad->size(), 512 - unpadded >= 5 ? 512 - unpadded - 4 : 1);
  } else {
    EXPECT_TRUE(h.length <= 255 || h.length >= 512) << h.length;
  }
}

}  // namespace

TEST(BrowserHello, EachFingerprintSendsItsBrowsersPublishedHello) {
  certificates();  // the engine in this process reads the roots once: the test CA must be among them
  Peers peers;
  auto shapes = published_shapes();
  for (const auto& s : shapes) {
    HelloCatcher catcher;
    Client c(trojan_utls(catcher.port(), s.name));
    ASSERT_TRUE(c.ok()) << s.name;
    // Two connections: the fixed parts must match both times.
    std::vector<Hello> hellos;
    for (size_t i = 0; i < 2; ++i) {
      (void)c.get(peers, "/");
      auto h = catcher.hello(i);
      ASSERT_TRUE(h) << s.name;
      expect_shape(*h, s);
      hellos.push_back(*h);
    }
    // Randoms, session ids and keys are fresh each time.
    EXPECT_NE(hellos[0].ext(51), nullptr);
    EXPECT_NE(*hellos[0].ext(51), *hellos[1].ext(51)) << s.name;
  }
}

// GREASE values, Chrome's extension order and its GREASE ECH are drawn anew for each connection, while
// the other browsers keep one order.
TEST(BrowserHello, GreaseAndChromesOrderChangePerConnection) {
  certificates();
  Peers peers;
  struct Case {
    std::string name;
    bool order_changes;
  } cases[] = {{"chrome", true}, {"safari", false}, {"firefox", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    HelloCatcher catcher;
    Client c(trojan_utls(catcher.port(), k.name));
    ASSERT_TRUE(c.ok());
    std::set<std::string> orders;
    std::set<uint16_t> cipher_grease, ext_grease;
    for (size_t i = 0; i < 8; ++i) {
      (void)c.get(peers, "/");
      auto h = catcher.hello(i);
      ASSERT_TRUE(h);
      orders.insert(order(*h));
      if (is_grease(h->ciphers[0])) cipher_grease.insert(h->ciphers[0]);
      if (is_grease(h->extensions[0].first)) ext_grease.insert(h->extensions[0].first);
    }
    EXPECT_EQ(orders.size() > 1, k.order_changes) << fmt::format("{}", fmt::join(orders, "\n"));
    if (k.name != "firefox") {
      // Eight draws of one of sixteen values all alike would be a one in 16^7 chance.
      EXPECT_GT(cipher_grease.size(), 1u);
      EXPECT_GT(ext_grease.size(), 1u);
    }
  }
}

// The outbound's own ALPN replaces the browser's list; a server given as an address gets no SNI, as
// browsers send none; "random" settles on one browser, "randomized" draws one per connection.
TEST(BrowserHello, AlpnSniAndRandomChoices) {
  certificates();
  Peers peers;
  auto shapes = published_shapes();
  auto which = [&](const Hello& h) -> std::string {
    for (const auto& s : shapes) {
      if (s.ordered ? h.ja3() == s.ja3 : sorted_ext(h.ja3()) == sorted_ext(s.ja3)) return s.name;
    }
    return "unknown";
  };
  {
    HelloCatcher catcher;
    Client c(trojan_utls(catcher.port(), "firefox", R"(, "alpn": ["http/1.1"])"));
    ASSERT_TRUE(c.ok());
    (void)c.get(peers, "/");
    auto h = catcher.hello(0);
    ASSERT_TRUE(h);
    ASSERT_NE(h->ext(16), nullptr);
    EXPECT_EQ(hex_encode(*h->ext(16)), "000908687474702f312e31");
  }
  {
    HelloCatcher catcher;
    Client c(fmt::format(R"({{"type": "trojan", "tag": "out", "server": "127.0.0.1", "server_port": {},
                              "password": "p", "tls": {{"enabled": true, "utls": {{"enabled": true}}}}}})",
                         catcher.port()));
    ASSERT_TRUE(c.ok());
    (void)c.get(peers, "/");
    auto h = catcher.hello(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ext(0), nullptr);
    // No fingerprint named: Chrome, the one browser with both GREASE ECH and ALPS.
    EXPECT_NE(h->ext(65037), nullptr);
    EXPECT_NE(h->ext(17513), nullptr);
  }
  for (std::string name : {"random", "randomized"}) {
    SCOPED_TRACE(name);
    HelloCatcher catcher;
    Client c(trojan_utls(catcher.port(), name));
    ASSERT_TRUE(c.ok());
    std::set<std::string> seen;
    for (size_t i = 0; i < 12; ++i) {
      (void)c.get(peers, "/");
      auto h = catcher.hello(i);
      ASSERT_TRUE(h);
      seen.insert(which(*h));
    }
    EXPECT_EQ(seen.count("unknown"), 0u);
    if (name == "random") {
      EXPECT_EQ(seen.size(), 1u);
    } else {
      EXPECT_GT(seen.size(), 1u);  // all twelve alike would be a one in 5^11 chance
    }
  }
}

namespace {

// vesmark-core as its own process, with one mixed inbound in front of `outbound`.
struct Core {
  TempDir dir{"zv-utls-core"};
  uint16_t port = free_port();
  Child child;
  explicit Core(const std::string& outbound, const std::string& ca_file) {
    write_text(dir.path() / "config.json", fmt::format(R"({{
      "log": {{"level": "warn", "output": "{}"}},
      "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {}}}],
      "outbounds": [{}]
    }})",
                                                       (dir.path() / "core.log").string(), port, outbound));
    SpawnOptions o;
    o.null_output = true;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["SSL_CERT_FILE"] = ca_file;
    // The core writes this file once it listens; a loaded machine may take a while to get there.
    auto ready = dir.path() / "ready";
    env["ZORVANTEL_READY_FILE"] = ready.string();
    o.env = env;
    auto c = spawn({VESMARK_CORE, "run", "-c", (dir.path() / "config.json").string()}, o);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) return;
    child = std::move(*c);
    for (int i = 0; i < 1200 && !std::filesystem::exists(ready) && !child.try_wait(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(std::filesystem::exists(ready)) << "vesmark-core did not start: " << log();
  }
  [[nodiscard]] std::string log() const { return read_text(dir.path() / "core.log"); }
  CommandOutput get(const Peers& peers, const std::string& path) const {
    return curl({"-x", fmt::format("socks5h://127.0.0.1:{}", port),
                 fmt::format("http://127.0.0.1:{}{}", peers.http_port(), path)});
  }
};

// A second CA of the same name that never signed the server's certificate.
std::string other_ca(const TempDir& dir) {
  auto p = [&](const char* n) { return (dir.path() / n).string(); };
  auto r = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", p("other.key"), "-out", p("other.pem"), "-days", "2", "-subj", "/CN=zv test ca"},
                       20s);
  EXPECT_TRUE(r && r->status.success());
  return p("other.pem");
}

}  // namespace

// Real vesmark-core processes: trojan and vless over browser hellos carry curl's requests and a bulk
// echo, for Chrome and Firefox, against Debian's trojan and v2ray (whose TLS choose different ALPN).
TEST(BrowserHello, TrojanAndVlessCarryTrafficFromARealCore) {
  if (!have("trojan") || !have("v2ray")) GTEST_SKIP() << "trojan or v2ray is not installed";
  const auto& certs = certificates();
  Peers peers;
  TrojanServer trojan;
  TempDir dir("zv-v2ray");
  uint16_t vless = free_port();
  write_text(dir.path() / "v2ray.json",
             fmt::format(R"({{"log": {{"loglevel": "none"}}, "inbounds": [
                 {{"listen": "127.0.0.1", "port": {}, "protocol": "vless",
                   "settings": {{"clients": [{{"id": "{}"}}], "decryption": "none"}},
                   "streamSettings": {{"security": "tls", "tlsSettings": {{"certificates": [
                     {{"certificateFile": "{}", "keyFile": "{}"}}]}}}}}}],
                 "outbounds": [{{"protocol": "freedom"}}]}})",
                         vless, kUuid, certs.cert.string(), certs.key.string()));
  auto v2ray = Server::start({"v2ray", "-config", (dir.path() / "v2ray.json").string()}, vless);
  for (std::string fp : {"chrome", "firefox"}) {
    std::string outbounds[] = {
        trojan_utls(trojan.port, fp),
        fmt::format(R"({{"type": "vless", "tag": "out", "server": "127.0.0.1", "server_port": {}, "uuid": "{}",
                        "tls": {{"enabled": true, "server_name": "proxy.test",
                                 "utls": {{"enabled": true, "fingerprint": "{}"}}}}}})",
                    vless, kUuid, fp),
    };
    for (const auto& o : outbounds) {
      SCOPED_TRACE(fp + " " + o.substr(0, 30));
      Core core(o, certs.ca.string());
      for (int i = 0; i < 2; ++i) {
        auto r = core.get(peers, "/browser");
        EXPECT_EQ(r.out, "GET /browser") << r.err << core.log();
      }
      EXPECT_TRUE(echo_round_trip(core.port, peers.echo_port(), 1 << 20)) << core.log();
    }
  }
}

// The trust settings work as on the OpenSSL path: the chain to the roots in SSL_CERT_FILE and the name,
// `insecure`, and pinned keys (which replace the chain and name checks).
TEST(BrowserHello, CertificatesAreCheckedAsOnThePlainTlsPath) {
  if (!have("trojan")) GTEST_SKIP() << "trojan is not installed";
  const auto& certs = certificates();
  Peers peers;
  TrojanServer trojan;
  TempDir dir("zv-ca");
  std::string other = other_ca(dir);
  struct Case {
    std::string name, tls_extra, ca;
    bool works;
    std::string error;
  } cases[] = {
      {"verified", "", certs.ca.string(), true, ""},
      {"other CA", "", other, false, "tls handshake: certificate: "},
      {"wrong name", R"(, "server_name": "other.name")", certs.ca.string(), false,
       "certificate: hostname mismatch"},
      {"insecure", R"(, "server_name": "other.name", "insecure": true)", other, true, ""},
      {"pinned", fmt::format(R"(, "server_name": "other.name", "certificate_public_key_sha256": ["{}"])", certs.pin()),
       other, true, ""},
      {"wrong pin", R"(, "certificate_public_key_sha256": ["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="])",
       certs.ca.string(), false, "matches no pinned key"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string o = fmt::format(R"({{"type": "trojan", "tag": "out", "server": "127.0.0.1", "server_port": {},
                                    "password": "tr0jan", "tls": {{"enabled": true, "server_name": "proxy.test",
                                    "utls": {{"enabled": true, "fingerprint": "safari"}} {}}}}})",
                                trojan.port, k.tls_extra);
    Core core(o, k.ca);
    auto r = core.get(peers, "/trust");
    if (k.works) {
      EXPECT_EQ(r.out, "GET /trust") << r.err << core.log();
    } else {
      EXPECT_NE(r.out, "GET /trust");
      bool logged = false;
      for (int i = 0; i < 100 && !logged; ++i, std::this_thread::sleep_for(50ms)) {
        logged = core.log().find(k.error) != std::string::npos;
      }
      EXPECT_TRUE(logged) << core.log();
    }
  }
}

// A server that offers only P-256 gets Firefox's P-256 share; Chrome, which sends no P-256 share, is
// asked for another and says so. A TLS 1.2 server is refused by name, and broken answers end only their
// own connection with a line that says what was wrong.
TEST(BrowserHello, ServerAnswersTheClientCannotTakeEndOnlyThatConnection) {
  if (!have("trojan")) GTEST_SKIP() << "trojan is not installed";
  const auto& certs = certificates();
  Peers peers;
  TrojanServer p256("P-256");
  {
    Client firefox(trojan_utls(p256.port, "firefox"));
    ASSERT_TRUE(firefox.ok());
    EXPECT_EQ(firefox.get(peers, "/p256").out, "GET /p256") << firefox.log();
  }

  // Servers that answer the hello with `reply` (or, for openssl, speak only TLS 1.2).
  uint16_t tls12 = free_port();
  auto s_server = Server::start({"openssl", "s_server", "-quiet", "-tls1_2", "-accept", std::to_string(tls12), "-cert",
                                 certs.cert.string(), "-key", certs.key.string()},
                                tls12);
  struct Canned {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    explicit Canned(std::string reply) {
      thread = std::thread([this, reply] {
        for (;;) {
          boost::system::error_code ec;
          tcp::socket s(io);
          acceptor.accept(s, ec);
          if (ec) return;
          char buf[4096];
          (void)s.read_some(asio::buffer(buf), ec);
          asio::write(s, asio::buffer(reply), ec);
          s.shutdown(tcp::socket::shutdown_send, ec);
          (void)s.read_some(asio::buffer(buf), ec);
        }
      });
    }
    ~Canned() {
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      thread.join();
    }
  };
  // A ServerHello of TLS 1.3 for a group we did not offer, and one cut short inside its extensions.
  std::string sh_body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string("\x20", 1) + std::string(32, 's') +
                        std::string("\x13\x01\x00", 3);
  auto server_hello = [&](const std::string& exts, size_t claimed_len) {
    std::string m = sh_body;
    m += static_cast<char>(claimed_len >> 8);
    m += static_cast<char>(claimed_len & 0xFF);
    m += exts;
    std::string msg = std::string("\x02\x00", 2) + static_cast<char>(m.size() >> 8) + static_cast<char>(m.size() & 0xFF) + m;
    return std::string("\x16\x03\x03", 3) + static_cast<char>(msg.size() >> 8) + static_cast<char>(msg.size() & 0xFF) + msg;
  };
  std::string versions13("\x00\x2b\x00\x02\x03\x04", 6);
  std::string p384_share = std::string("\x00\x33\x00\x05\x00\x18\x00\x01", 8) + "k";
  Canned wrong_group(server_hello(versions13 + p384_share, versions13.size() + p384_share.size()));
  Canned truncated(server_hello(versions13, 40));
  Canned http("HTTP/1.1 400 Bad Request\r\n\r\n");
  Canned alert(std::string("\x15\x03\x03\x00\x02\x02\x28", 7));

  struct Case {
    std::string name;
    uint16_t port;
    std::string fingerprint, error;
  } cases[] = {
      {"hello retry", p256.port, "chrome", "the server asked for another key share (HelloRetryRequest)"},
      {"TLS 1.2", tls12, "chrome", "the server chose TLS 1.2; this client (tls.utls, reality, shadowtls v3) speaks TLS 1.3 only"},
      {"group not offered", wrong_group.acceptor.local_endpoint().port(), "chrome",
       "the server chose a key share group we did not offer"},
      {"truncated", truncated.acceptor.local_endpoint().port(), "safari", "malformed ServerHello"},
      {"not TLS", http.acceptor.local_endpoint().port(), "firefox", "the server's answer is not TLS"},
      {"alert", alert.acceptor.local_endpoint().port(), "ios", "the server sent alert 40"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(trojan_utls(k.port, k.fingerprint));
    ASSERT_TRUE(c.ok());
    // Twice: the first failure leaves the engine serving the next connection the same way.
    for (int i = 0; i < 2; ++i) {
      auto r = c.get(peers, "/bad");
      EXPECT_NE(r.out, "GET /bad");
    }
    EXPECT_TRUE(log_shows(c, k.error)) << c.log();
  }
}

// `check` takes every fingerprint name (the converter passes the link's or Clash entry's name through)
// in any case, and refuses one it does not know with the path to it.
TEST(BrowserHello, CheckAcceptsEveryFingerprintNameAndRefusesUnknownOnes) {
  for (std::string fp : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized",
                         "Chrome", ""}) {
    auto e = build_engine(fmt::format(R"({{"outbounds": [{}]}})", trojan_utls(443, fp, "", "h")));
    EXPECT_TRUE(e) << fp << ": " << (e ? "" : e.error());
  }
  auto e = build_engine(fmt::format(R"({{"outbounds": [{}]}})", trojan_utls(443, "netscape", "", "h")));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("outbounds[0].tls.utls.fingerprint: unknown fingerprint \"netscape\""), std::string::npos)
      << e.error();
  auto capped = build_engine(fmt::format(R"({{"outbounds": [{}]}})",
                                         trojan_utls(443, "chrome", R"(, "max_version": "1.2")", "h")));
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().find("tls.utls needs TLS 1.3"), std::string::npos) << capped.error();
}

// GnuTLS's test server asks for a client certificate (without requiring one) and, under a P-256 only
// priority, takes Firefox's P-256 share: we answer with an empty certificate, verify its chain, and the
// echo comes back.
TEST(BrowserHello, AServerAskingForAClientCertificateGetsAnEmptyOne) {
  if (!have("gnutls-serv")) GTEST_SKIP() << "gnutls-serv (gnutls-bin) is not installed";
  const auto& certs = certificates();
  struct Case {
    std::string fingerprint, priority;
  } cases[] = {{"chrome", "NORMAL"}, {"firefox", "NORMAL:-GROUP-ALL:+GROUP-SECP256R1"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fingerprint);
    uint16_t port = free_port();
    auto server = Server::start({"gnutls-serv", "--echo", "-p", std::to_string(port), "--x509certfile",
                                 certs.cert.string(), "--x509keyfile", certs.key.string(), "--priority", k.priority},
                                port);
    asio::io_context io;
    std::string echoed, error;
    asio::co_spawn(
        io,
        [&]() -> engine::task<void> {
          tcp::socket s(io);
          co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
          engine::Deadline deadline(co_await asio::this_coro::executor, 20s);
          engine::Tls13Options o;
          o.server_name = "proxy.test";
          o.fingerprint = engine::BrowserFingerprint::named(k.fingerprint);
          auto h = co_await engine::tls13_handshake(std::make_unique<engine::SocketStream>(std::move(s)), o, {},
                                                    deadline, true);
          if (!h) {
            error = h.error();
            co_return;
          }
          co_await h->tls->write_all(asio::buffer(std::string("ping\n")));
          char buf[64];
          size_t n = co_await h->tls->read_some(asio::buffer(buf));
          echoed.assign(buf, n);
          deadline.cancel();
          h->tls->close();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(error, "");
    EXPECT_EQ(echoed, "ping\n");
  }
}
