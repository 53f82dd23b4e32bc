// Our WireGuard endpoint against Debian's wireguard-go in a network namespace the test makes: fetches
// over the tunnel's IPv4 and IPv6 addresses through the mixed inbound arrive byte for byte; after the
// peer restarts (and forgets the session) the endpoint notices the silence and makes a new handshake;
// with keys the peer does not know the log says so once, and error lines name the endpoint once;
// uploads through a link that drops datagrams at random arrive byte for byte.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/encoding.hpp"
#include "engine/outbound/wireguard.hpp"
#include "interop_support.hpp"
#include "wireguard_go.hpp"

namespace zv::test::interop {
namespace {

namespace wg = zv::engine::wireguard;
using namespace wg_peer;

constexpr uint16_t kPeerPort = 51820;
constexpr uint16_t kHttpPort = 8080;

std::string b64(const wg::Key& k) { return base64_encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }

std::string random_blob(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The peer in its namespace with the HTTP server behind its tunnel, and an engine whose endpoint
// `wg` (with `client_private`) is where every connection goes.
struct Tunnel {
  Namespaces ns;
  wg::Key server_private = wg::random_private_key(), client_private = wg::random_private_key();
  std::unique_ptr<WireGuardGo> peer;
  BytesServer http{random_blob(1000003)};
  TempDir dir{"zv-wg-interop"};
  std::unique_ptr<RunningEngine> engine;

  // False (with a test failure) when the peer does not start; `skip` holds why the machine cannot.
  bool start(const wg::Key& key_of_ours) {
    if (ns.skip()) return false;
    if (ns.error()) {
      ADD_FAILURE() << *ns.error();
      return false;
    }
    peer = std::make_unique<WireGuardGo>(
        ns.peer(), fmt::format("zvwg{}", ::getpid()), b64(server_private), kPeerPort,
        std::vector<std::string>{std::string(kServer4) + "/24", std::string(kServer6) + "/64"},
        std::vector<PeerEntry>{{b64(wg::public_key(client_private)),
                                {std::string(kClient4) + "/32", std::string(kClient6) + "/128"}, ""}});
    if (!peer->start()) {
      ADD_FAILURE() << peer->error();
      return false;
    }
    if (!http.start_in(ns.peer(), kHttpPort)) {
      ADD_FAILURE() << "the HTTP server did not open its port";
      return false;
    }
    engine::EngineTuning t;
    t.connect_timeout = 4s;
    engine = std::make_unique<RunningEngine>(fmt::format(R"({{
      "log": {{"level": "debug", "output": "{}"}},
      "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
      "endpoints": [{{"type": "wireguard", "tag": "wg", "private_key": "{}", "address": ["{}/32", "{}/128"],
        "mtu": 1420, "peers": [{{"address": "{}", "port": {}, "public_key": "{}",
        "allowed_ips": ["0.0.0.0/0", "::/0"]}}]}}],
      "outbounds": [{{"type": "direct", "tag": "direct"}}],
      "route": {{"final": "wg"}}
    }})",
                                                         (dir.path() / "core.log").string(), b64(key_of_ours), kClient4,
                                                         kClient6, kThere, kPeerPort,
                                                         b64(wg::public_key(server_private))),
                                             t);
    return engine->engine != nullptr;
  }

  [[nodiscard]] std::string log() const { return read_text(dir.path() / "core.log"); }

  // Fetches `n` bytes from the server at `host` through the engine; the body, or "error: ...".
  std::string fetch(const std::string& host, size_t n, const std::string& max_time = "10") {
    auto file = dir.path() / "body";
    std::filesystem::remove(file);
    SpawnOptions o;
    o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    auto r = run_command({"curl", "-sS", "--max-time", max_time, "-o", file.string(), "-x",
                          fmt::format("socks5h://127.0.0.1:{}", engine->port()),
                          fmt::format("http://{}:{}/bytes/{}", host, kHttpPort, n)},
                         30s, 1 << 16, o);
    if (!r) return "error: " + r.error();
    if (!r->status.success()) return "error: " + r->err;
    return read_text(file);
  }

  // Uploads `data` to the server at `host` through the engine; what the server answers (the SHA-256 of
  // what it took, in hex), or "error: ...".
  std::string upload(const std::string& host, const std::string& data) {
    auto file = dir.path() / "upload";
    write_text(file, data);
    SpawnOptions o;
    o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    auto r = run_command({"curl", "-sS", "--max-time", "60", "-H", "Expect:", "-T", file.string(), "-x",
                          fmt::format("socks5h://127.0.0.1:{}", engine->port()),
                          fmt::format("http://{}:{}/digest/{}", host, kHttpPort, data.size())},
                         90s, 1 << 16, o);
    if (!r) return "error: " + r.error();
    if (!r->status.success()) return "error: " + r->err;
    return r->out;
  }
};

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), md, &size, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), size));
}

// Runs `argv` in the peer's namespace; whether it succeeded.
bool in_peer(const Tunnel& s, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", s.ns.peer()});
  auto r = run_command(argv, 20s);
  if (r && !r->status.success()) ADD_FAILURE() << argv[4] << ": " << r->err;
  return r && r->status.success();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(WireGuardGo, FetchesOverBothFamiliesAndRecoversAfterThePeerRestarts) {
  Tunnel s;
  bool started = s.start(s.client_private);
  if (s.ns.skip()) GTEST_SKIP() << *s.ns.skip();
  ASSERT_TRUE(started) << s.log();

  const std::string body = s.http.expected(4u << 20);
  for (const std::string& host : {std::string(kServer4), "[" + std::string(kServer6) + "]"}) {
    SCOPED_TRACE(host);
    std::string got = s.fetch(host, body.size());
    EXPECT_EQ(got.size(), body.size()) << got.substr(0, 300) << "\n" << s.log();
    EXPECT_TRUE(got == body) << "the body differs";
  }

  // The new process knows nothing of the session: what the endpoint sends on it is dropped, and only a
  // handshake of ours brings the tunnel back (the peer has no address of ours to start one).
  s.peer->stop();
  ASSERT_TRUE(s.peer->start()) << s.peer->error();
  const auto restarted = std::chrono::steady_clock::now();
  std::string got;
  bool back = wait_until([&] {
    got = s.fetch(kServer4, 65536, "1");
    return got == s.http.expected(65536);
  }, 40s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  ASSERT_TRUE(back) << got.substr(0, 300) << "\n" << s.log() << "\n" << s.peer->log();
  std::printf("the tunnel was back %.1f s after the peer restarted\n", static_cast<double>(took.count()) / 1000);
  // A new handshake is due 15 s after data that nothing answered (keepalive timeout plus rekey timeout);
  // the fetches, a second each, see the tunnel back within about a second of it.
  EXPECT_LE(took, 20s) << s.log();
  EXPECT_NE(s.log().find("new handshake"), std::string::npos) << s.log();
  got = s.fetch("[" + std::string(kServer6) + "]", body.size());
  EXPECT_TRUE(got == body) << got.size() << " bytes came back";
}

// Uploads with a share of the datagrams towards the peer dropped at random (by nftables in the peer's
// namespace) arrive byte for byte. The peer's kernel agrees selective acknowledgements with the
// endpoint's stack, whose recovery sends again, out of the middle of what is in flight, each segment
// the kernel's blocks show lost.
TEST(WireGuardGo, UploadsArriveExactThroughALossyLink) {
  if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs nftables (/usr/sbin/nft)";
  Tunnel s;
  bool started = s.start(s.client_private);
  if (s.ns.skip()) GTEST_SKIP() << *s.ns.skip();
  ASSERT_TRUE(started) << s.log();
  // The handshake first, on a clean link.
  ASSERT_EQ(s.fetch(kServer4, 65536), s.http.expected(65536)) << s.log();
  // Datagrams leave the link one by one, as on a wire: a send offloaded whole (dozens of datagrams)
  // would otherwise be dropped, or not, as one, and take a window with it.
  auto one_by_one = run_command({"ip", "link", "set", "dev", "zvwa", "gso_max_segs", "1"}, 20s);
  ASSERT_TRUE(one_by_one && one_by_one->status.success());
  struct Case {
    int loss;  // percent
    size_t bytes;
  };
  for (const auto& [loss, bytes] : {Case{2, 6u << 20}, Case{10, 1u << 20}}) {
    SCOPED_TRACE(std::to_string(loss) + "% lost");
    const std::string data = random_blob(bytes);
    const std::string rules = fmt::format(
        "flush ruleset\n"
        "table inet zvloss {{\n"
        "  chain in {{\n"
        "    type filter hook input priority 0; policy accept;\n"
        "    iifname \"zvwb\" udp dport {} numgen random mod 100 < {} counter drop\n"
        "  }}\n"
        "}}\n",
        kPeerPort, loss);
    auto file = s.dir.path() / "loss.nft";
    write_text(file, rules);
    ASSERT_TRUE(in_peer(s, {"nft", "-f", file.string()}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.upload(kServer4, data), sha256_hex(data)) << s.log();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto listed = run_command({"ip", "netns", "exec", s.ns.peer(), "nft", "list", "ruleset"}, 20s);
    ASSERT_TRUE(listed);
    auto at = listed->out.find("counter packets ");
    ASSERT_NE(at, std::string::npos);
    const unsigned long dropped = std::stoul(listed->out.substr(at + 16));
    EXPECT_GT(dropped, 0u);
    std::printf("%d%% lost: %.1f MB in %.2f s, %lu datagrams dropped\n", loss, static_cast<double>(data.size()) / 1e6, secs,
                dropped);
  }
}

TEST(WireGuardGo, KeysThePeerDoesNotKnowAreReportedOnce) {
  Tunnel s;
  bool started = s.start(wg::random_private_key());
  if (s.ns.skip()) GTEST_SKIP() << *s.ns.skip();
  ASSERT_TRUE(started) << s.log();

  std::string got = s.fetch(kServer4, 100, "6");
  EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  const std::string warning = "no handshake completes with";
  ASSERT_TRUE(wait_until([&] { return s.log().find(warning) != std::string::npos; }, 30s)) << s.log();
  // One more initiation after the warning, which says nothing new.
  ASSERT_TRUE(wait_until([&] {
    std::string log = s.log();
    return count(log.substr(log.find(warning)), "handshake initiation") >= 2;
  }, 30s)) << s.log();
  std::string log = s.log();
  EXPECT_EQ(count(log, warning), 1u) << log;
  auto line_of = [&log](const std::string& what) {
    size_t at = log.find(what);
    if (at == std::string::npos) return std::string();
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
  };
  std::string warn = line_of(warning);
  EXPECT_NE(warn.find("WARN"), std::string::npos) << warn;
  EXPECT_NE(warn.find("check the keys"), std::string::npos) << warn;
  // The failed connection's line names the endpoint once.
  std::string failed = line_of("connect to " + std::string(kServer4));
  EXPECT_NE(failed.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(count(failed, "wireguard[wg]"), 1u) << failed;
}

}  // namespace
}  // namespace zv::test::interop
