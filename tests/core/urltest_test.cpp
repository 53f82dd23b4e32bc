// The urltest group on loopback: members lead to check servers that answer 204 fast, slowly or not at
// all; the group's choice follows the measured delays within its tolerance, its tests run only while it
// is used, and the controller's delay tests feed the same results.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "engine/api/controller.hpp"
#include "engine/outbound/urltest.hpp"
#include "engine_fixture.hpp"
#include "peers.hpp"
#include "test_server.hpp"

namespace zv::test {
namespace {

using namespace zv::engine;
using namespace std::chrono_literals;
using nlohmann::json;

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

struct Group {
  Group(const std::string& options, CheckServer& a, CheckServer& b, CheckServer& c)
      : e(fmt::format(R"({{
    "log": {{"level": "warn"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [
      {{"type": "urltest", "tag": "auto", "outbounds": ["a", "b", "c"], "url": "http://check.test/generate_204" {}}},
      {{"type": "recording", "tag": "a", "port": {}}},
      {{"type": "recording", "tag": "b", "port": {}}},
      {{"type": "recording", "tag": "c", "port": {}}}
    ],
    "route": {{"final": "auto"}},
    "experimental": {{"clash_api": {{"external_controller": "127.0.0.1:0", "secret": "t"}}}}
  }})",
                      options, a.port(), b.port(), c.port())) {
    if (!e.engine) return;
    group = dynamic_cast<UrlTestOutbound*>(e.engine->outbounds().find("auto"));
    history = delay_history(e.engine->context());
    controller = dynamic_cast<ClashController*>(e.engine->services().at(0).get())->port();
  }

  json api(const std::string& path) const {
    auto out = curl({"-H", "Authorization: Bearer t", fmt::format("http://127.0.0.1:{}{}", controller, path)});
    try {
      return json::parse(out.out);
    } catch (const json::exception&) {
      ADD_FAILURE() << path << ": " << out.out << out.err;
      return {};
    }
  }
  // Runs the controller's test of every member, as the client's delay test does.
  json test_members() const {
    return api("/group/auto/delay?url=http%3A%2F%2Fcheck.test%2Fgenerate_204&timeout=8000");
  }
  [[nodiscard]] size_t results(const std::string& tag) const { return history->get(tag).size(); }

  RunningEngine e;
  UrlTestOutbound* group = nullptr;
  std::shared_ptr<DelayHistory> history;
  uint16_t controller = 0;
};

// A CONNECT tunnel through the mixed port, left open.
struct Tunnel {
  explicit Tunnel(uint16_t port) : s(io) {
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(std::string("CONNECT somewhere.test:80 HTTP/1.1\r\n\r\n")));
    asio::streambuf head;
    asio::read_until(s, head, "\r\n\r\n");
    ::timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // True once the engine has closed it.
  bool closed() {
    char b;
    ssize_t n = ::recv(s.native_handle(), &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  asio::io_context io;
  tcp::socket s;
};

TEST(UrlTest, ChoosesTheFastestAndMovesOnlyPastTheTolerance) {
  // Delays far apart from the tolerance, so a loaded machine's jitter cannot decide.
  CheckServer a(204, 2500), b(204, 0), c(503, 0);
  Group g(R"(, "interval": "10m", "tolerance": 1000, "interrupt_exist_connections": true)", a, b, c);
  ASSERT_TRUE(g.e.engine);
  ASSERT_NE(g.group, nullptr);

  // Unused, the group tests nothing and goes through its first member.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(g.group->testing());
  EXPECT_EQ(a.requests() + b.requests() + c.requests(), 0);
  auto p = g.api("/proxies")["proxies"];
  EXPECT_EQ(p["auto"]["type"], "URLTest");
  EXPECT_EQ(p["auto"]["now"], "a");
  EXPECT_EQ(p["auto"]["all"], json::array({"a", "b", "c"}));
  EXPECT_EQ(p["auto"]["history"], json::array());

  // The first use starts a round; b answers at once, a after 2.5 s (past the 1 s tolerance), c with
  // the wrong status. The tunnel that went through a is cut when the choice moves.
  Tunnel through_a(g.e.port());
  EXPECT_TRUE(g.group->testing());
  ASSERT_TRUE(eventually([&] { return g.results("a") == 1 && g.results("b") == 1 && g.results("c") == 1; }));
  ASSERT_TRUE(eventually([&] { return g.group->now() == "b"; }));
  EXPECT_TRUE(through_a.closed());
  EXPECT_EQ(g.history->last("c")->delay, 0U);
  EXPECT_GE(g.history->last("a")->delay, 2500U);
  p = g.api("/proxies")["proxies"];
  EXPECT_EQ(p["auto"]["now"], "b");
  EXPECT_EQ(p["b"]["history"].size(), 1U);
  EXPECT_EQ(p["c"]["history"][0]["delay"], 0);

  // The controller's tests count too. a is now faster, but by less than the tolerance: b stays.
  a.set(204, 50);
  b.set(204, 400);
  auto r = g.test_members();
  EXPECT_GE(r["a"].get<int>(), 50);
  EXPECT_GE(r["b"].get<int>(), 400);
  EXPECT_EQ(r["c"], 0);
  EXPECT_EQ(g.group->now(), "b");

  // b slows down well past the tolerance: a takes over.
  b.set(204, 2500);
  r = g.test_members();
  EXPECT_GE(r["b"].get<int>(), 2500);
  EXPECT_EQ(g.group->now(), "a");
  EXPECT_EQ(g.api("/proxies")["proxies"]["auto"]["now"], "a");

  // The chosen member fails: any member that answered replaces it, however slow.
  a.set(0, 0);
  r = g.test_members();
  EXPECT_EQ(r["a"], 0);
  EXPECT_EQ(g.group->now(), "b");

  // Nobody answers: the group keeps its member rather than guess.
  b.set(500, 0);
  r = g.test_members();
  EXPECT_EQ(r, (json{{"a", 0}, {"b", 0}, {"c", 0}}));
  EXPECT_EQ(g.group->now(), "b");
  // A group cannot be switched by hand.
  auto put = curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H", "Authorization: Bearer t", "--data",
                   R"({"name":"a"})", fmt::format("http://127.0.0.1:{}/proxies/auto", g.controller)});
  EXPECT_EQ(put.out, "400");
}

TEST(UrlTest, TestsEveryIntervalOnlyWhileUsed) {
  CheckServer a(204, 0), b(204, 0), c(204, 0);
  Group g(R"(, "interval": "300ms", "idle_timeout": "1500ms")", a, b, c);
  ASSERT_TRUE(g.e.engine);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(g.group->testing());
  EXPECT_EQ(g.results("b"), 0U) << "no test before the group is used";

  std::string proxy = fmt::format("http://127.0.0.1:{}", g.e.port());
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", proxy, "http://x.test/"}).out, "204");
  // Rounds follow one another every interval...
  ASSERT_TRUE(eventually([&] { return g.results("b") >= 3; }));
  // ...and end once the group was idle for its idle time.
  ASSERT_TRUE(eventually([&] { return !g.group->testing(); }));
  auto last = g.history->last("b")->time;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(g.history->last("b")->time, last) << "tests went on while the group was idle";

  // The next use starts them again.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-x", proxy, "http://x.test/"}).out, "204");
  EXPECT_TRUE(g.group->testing());
  ASSERT_TRUE(eventually([&] { return g.history->last("b")->time > last; }));
}

// The URL of a test may be https: the name is verified against the system's roots, here a CA the test
// made.
TEST(UrlTest, HttpsUrlsAreTestedOverVerifiedTls) {
  TempDir dir, other_dir;
  subs_test::TestCa ca(dir.path()), other(other_dir.path());
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  subs_test::TestServer trusted(&ca), untrusted(&other);
  for (auto* s : {&trusted, &untrusted}) s->route("/generate_204", subs_test::Reply{204, {}, ""});
  RunningEngine e(R"({
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:0", "secret": "t"}}
  })");
  ASSERT_TRUE(e.engine);
  uint16_t port = dynamic_cast<ClashController*>(e.engine->services().at(0).get())->port();
  auto delay = [&](const std::string& url) {
    return curl({"-w", "\n%{http_code}", "-H", "Authorization: Bearer t", "-G", "--data-urlencode", "url=" + url,
                 "--data-urlencode", "timeout=4000", fmt::format("http://127.0.0.1:{}/proxies/direct/delay", port)})
        .out;
  };
  auto ok = delay(trusted.base("localhost") + "/generate_204");
  EXPECT_TRUE(ok.starts_with("{\"delay\":")) << ok;
  EXPECT_TRUE(ok.ends_with("\n200")) << ok;
  EXPECT_TRUE(delay(trusted.base() + "/generate_204").ends_with("\n200")) << "an address is verified as an address";
  auto refused = delay(untrusted.base("localhost") + "/generate_204");
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with("\n503")) << refused;
  EXPECT_TRUE(delay("ftp://localhost/generate_204").ends_with("\n400"));
  ::unsetenv("SSL_CERT_FILE");
}

TEST(UrlTest, ConfigurationErrors) {
  struct Case {
    std::string group;
    std::string error;
  } cases[] = {
      {R"("outbounds": [])", "initialize outbound[0]: missing tags"},
      {R"("outbounds": ["d"], "url": "ftp://x/")", "decode config: outbounds[0].url: invalid test URL: ftp://x/"},
      {R"("outbounds": ["d"], "interval": "-1s")", "decode config: outbounds[0].interval: must be positive"},
      {R"("outbounds": ["d"], "tolerance": 70000)", ""},
      {R"("outbounds": ["d"], "intervall": "1m")", "decode config: outbounds[0]: unknown field \"intervall\""},
      {R"("outbounds": ["nope"])", "outbound u: dependency not found: nope"},
  };
  for (const auto& c : cases) {
    auto e = build_engine(fmt::format(R"({{"outbounds": [{{"type": "urltest", "tag": "u", {}}},
                                                        {{"type": "direct", "tag": "d"}}]}})",
                                      c.group));
    ASSERT_FALSE(e) << c.group;
    if (!c.error.empty()) {
      EXPECT_EQ(e.error(), c.error) << c.group;
    }
  }
  auto defaults = build_engine(R"({"outbounds": [{"type": "urltest", "tag": "u", "outbounds": ["d"], "tolerance": 0},
                                                 {"type": "direct", "tag": "d"}]})");
  EXPECT_TRUE(defaults) << defaults.error();
}

}  // namespace
}  // namespace zv::test
