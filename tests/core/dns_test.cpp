// The engine's DNS on loopback: Debian's dnsmasq serving a test zone over UDP and TCP, our own small
// DNS-over-TLS and DNS-over-HTTPS servers (test CA) in front of it, DNS rules with predefined answers,
// the cache and its TTLs, strategies, the resolvers of outbounds, fake addresses through hijacked DNS
// and the mixed inbound, and hostile answers on the wire.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "engine/api/cache_file.hpp"
#include "engine/dns/dns.hpp"
#include "engine_fixture.hpp"
#include "peers.hpp"

using namespace zv;
using namespace zv::test;
using namespace zv::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

namespace {

bool have_dnsmasq() { return fs::exists("/usr/sbin/dnsmasq"); }

// A macro and not a function because GTEST_SKIP returns from the function it is written in: inside
// a helper, only the helper would end and the test would go on. It has to stand before the first
// Dnsmasq object, whose constructor reports a test failure when the program cannot be run.
#define NEED_DNSMASQ() \
  if (!have_dnsmasq()) GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps installs dnsmasq-base)"

// A port free for both UDP and TCP on 127.0.0.1 right now.
uint16_t spare_port() {
  // dnsmasq serves UDP and TCP on one port number, so a number counts only if both binds succeed.
  // The system picks a UDP port and the same number is then tried for TCP; if that is taken, the
  // sockets close and another round asks for a new one.
  for (int i = 0; i < 50; ++i) {
    asio::io_context io;
    boost::system::error_code ec;
    udp::socket u(io);
    u.open(udp::v4());
    u.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
    if (ec) continue;
    uint16_t port = u.local_endpoint().port();
    // The UDP socket stays bound during this check, so the number cannot go to another UDP socket
    // between the two binds.
    tcp::acceptor a(io);
    a.open(tcp::v4());
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  // Zero means that no round found a number free for both protocols.
  return 0;
}

// dnsmasq answering for zv.test only (nothing is forwarded, the system's resolver settings are not
// read or touched), on a port of its own.
class Dnsmasq {
 public:
  // Blocks until the server takes connections or has failed to start. A constructor cannot use
  // ASSERT macros, which return a value-less result, so problems are recorded with ADD_FAILURE and
  // the test goes on. `records` are further dnsmasq options, such as `--host-record=name,address`.
  explicit Dnsmasq(std::vector<std::string> records) {
    port_ = spare_port();
    // `-k` keeps dnsmasq in the foreground; otherwise it would fork and `child_` would stand for a
    // process that has already ended. `--local=/zv.test/` makes unknown names of the zone
    // NXDOMAIN, which many checks expect, and `--local-ttl=300` is the lifetime that the cache
    // tests measure against.
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                     "--pid-file=", fmt::format("--port={}", port_), "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--local=/zv.test/", "--local-ttl=300", "--user=root",
                                     "--group=root"};
    for (auto& r : records) argv.push_back(std::move(r));
    SpawnOptions o;
    o.null_output = true;
    auto c = spawn(argv, o);
    if (!c) {
      ADD_FAILURE() << c.error();
      return;
    }
    child_ = std::move(*c);
    // Ready once its TCP port takes connections.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Each try uses a new socket, since one whose connect failed is not reused. The loop ends in
    // one of three ways: connected, the child has exited, or 20 seconds have passed; the last two
    // end in the failure below.
    while (std::chrono::steady_clock::now() < deadline) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      // A child that has exited, for instance because its port was taken meanwhile, will not
      // become ready, so the rest of the 20 seconds is not waited out.
      if (child_.try_wait()) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "dnsmasq did not start";
  }
  ~Dnsmasq() { stop(); }
  // Public so that a test can take the server away while the engine keeps running, which is how
  // answers from a cache are told from fresh ones. The destructor calls it again. The pid check
  // covers a server that was not spawned.
  void stop() {
    if (child_.pid() > 0) (void)child_.terminate();
  }
  // Stays valid after `stop`, so a configuration for a second engine can still name the port of a
  // server that is gone.
  [[nodiscard]] uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  Child child_;
};

// When a coroutine throws, asio's co_spawn completes with the exception and a default-constructed
// result, so the result type must have a default constructor. Wrapping T in std::optional provides
// one even if T itself has none.
template <class T>
task<std::optional<T>> optional_of(task<T> t) {
  co_return co_await std::move(t);
}

// Runs a coroutine on the engine's own io context and blocks the test's thread for its result. The
// engine must have been started, or nothing would run the coroutine, and the call must not come
// from an engine thread, which would then wait for itself.
template <class T>
T run_on(Engine& e, task<T> t) {
  auto f = asio::co_spawn(e.context().io(), optional_of(std::move(t)), asio::use_future);
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    // There is no T to return here, and the coroutine may still be running with references to the
    // caller's data, so the process ends instead of unwinding.
    std::abort();
  }
  // `get` rethrows an exception that left the coroutine. Without one, the optional was filled by
  // `optional_of`, so it can be dereferenced.
  return std::move(*f.get());
}

// The engine's own look-up, as an outbound or a server name would use it. It yields addresses or
// an error text, whereas `ask` shows the whole reply message with its code, records and TTLs.
Result<std::vector<ip_address>> lookup(Engine& e, const std::string& domain, LookupOptions o = {}) {
  Resolver* r = e.context().resolver();
  return run_on(e, r->lookup(domain, o));
}

std::string text(const Result<std::vector<ip_address>>& r) {
  if (!r) return "error: " + r.error();
  std::vector<std::string> v;
  for (const auto& a : *r) v.push_back(a.to_string());
  return fmt::format("{}", fmt::join(v, " "));
}

// A client's question through the engine's hijack path; the parsed reply.
dns::Message ask(Engine& e, const std::string& name, uint16_t type) {
  // The names passed in are valid, so the query and its wire form are dereferenced without a
  // check. The empty Metadata means that the question carries no inbound or source for a rule to
  // match.
  auto q = dns::make_query(name, type);
  auto wire = dns::serialize(*q);
  auto reply = run_on(e, e.context().dns().answer(*wire, Metadata{}));
  EXPECT_TRUE(reply);
  // EXPECT_TRUE records a failure but does not leave the function, so this test is what keeps an
  // absent reply from being dereferenced. The caller then sees an empty message.
  if (!reply) return {};
  auto m = dns::parse(*reply);
  EXPECT_TRUE(m) << m.error();
  if (!m) return {};
  // A client matches replies by ID, so an answer served from the cache must carry the ID of the
  // new question and not that of the one that filled the cache.
  EXPECT_EQ(m->id, q->id);
  return std::move(*m);
}

// Returns null after recording the failure, either from reading the configuration or from
// starting, so callers check with ASSERT_TRUE before using the engine. The caller owns the engine,
// and tests that do not call `close` rely on its destructor.
std::unique_ptr<Engine> start(const std::string& config) {
  auto e = build_engine(config);
  if (!e) {
    ADD_FAILURE() << e.error();
    return nullptr;
  }
  if (auto s = (*e)->start(); !s) {
    ADD_FAILURE() << s.error();
    return nullptr;
  }
  return std::move(*e);
}

// One entry for `dns.servers`. Doubled braces are literal braces to fmt. The result goes into the
// outer configuration as an argument, and fmt does not scan arguments for placeholders, so its
// single braces need no doubling there.
std::string zone_server(const char* type, const std::string& tag, uint16_t port) {
  return fmt::format(R"({{"type": "{}", "tag": "{}", "server": "127.0.0.1", "server_port": {}}})", type, tag, port);
}

// Both transports must give the same results, so the same checks run for each, with a new engine
// whose memory cache starts empty.
TEST(Dns, UdpAndTcpAgainstDnsmasq) {
  NEED_DNSMASQ();
  Dnsmasq zone({"--host-record=app.zv.test,127.0.0.1,::1", "--cname=alias.zv.test,app.zv.test",
                "--host-record=v6.zv.test,::1"});
  for (const char* type : {"udp", "tcp"}) {
    SCOPED_TRACE(type);
    auto e = start(fmt::format(R"({{"log": {{"level": "error"}}, "dns": {{"servers": [{}]}}}})",
                               zone_server(type, "zone", zone.port())));
    ASSERT_TRUE(e);
    EXPECT_EQ(text(lookup(*e, "app.zv.test")), "127.0.0.1 ::1");
    EXPECT_EQ(text(lookup(*e, "ALIAS.zv.test.")), "127.0.0.1 ::1");  // through the CNAME, any case
    // The prefer strategies keep both families and change their order, while the `_only` ones drop
    // a family.
    EXPECT_EQ(text(lookup(*e, "app.zv.test", {.strategy = "prefer_ipv6"})), "::1 127.0.0.1");
    EXPECT_EQ(text(lookup(*e, "app.zv.test", {.strategy = "ipv4_only"})), "127.0.0.1");
    EXPECT_EQ(text(lookup(*e, "app.zv.test", {.strategy = "ipv6_only"})), "::1");
    // The name exists but has only an IPv6 address, so this is "no address" and not NXDOMAIN,
    // which the next check expects for a name the zone lacks.
    EXPECT_EQ(text(lookup(*e, "v6.zv.test", {.strategy = "ipv4_only"})), "error: lookup v6.zv.test: no address");
    EXPECT_EQ(text(lookup(*e, "missing.zv.test")), "error: lookup missing.zv.test: NXDOMAIN");
    EXPECT_EQ(text(lookup(*e, "127.0.0.7")), "127.0.0.7");  // literals are not looked up
    auto m = ask(*e, "alias.zv.test", dns::kA);
    EXPECT_EQ(m.rcode, dns::kNoError);
    // The client's path passes on the CNAME record together with the A record it leads to, which
    // makes two answers. The look-up above reduced the same chain to bare addresses.
    ASSERT_EQ(m.answers.size(), 2U);
    EXPECT_EQ(m.answers[0].type, dns::kCNAME);
    (void)e->close();
  }
}

TEST(Dns, RulesRoutePredefinedAnswersAndQueryTypes) {
  NEED_DNSMASQ();
  // Both servers know app.zv.test, with different addresses, so the address in a result tells
  // which server was asked. Only `b` has special.zv.test.
  Dnsmasq a({"--host-record=app.zv.test,127.0.0.1,::1", "--host-record=other.zv.test,127.0.0.3",
             "--host-record=listed.zv.test,127.0.0.7"});
  Dnsmasq b({"--host-record=app.zv.test,127.0.0.2", "--host-record=special.zv.test,127.0.0.4"});
  // Rules are tried in order and the first that applies decides. The "Global" rule has no domain
  // condition, so if it applied in the mode the engine starts in, the look-ups below would fail
  // with SERVFAIL. The rule for AAAA and type 65 stands before the logical one and takes those
  // questions for app.zv.test away from `b`; without an rcode it answers NOERROR with no records.
  auto e = start(fmt::format(R"({{
    "log": {{"level": "error"}},
    "dns": {{
      "servers": [{}, {}],
      "rules": [
        {{"clash_mode": "Global", "action": "predefined", "rcode": "SERVFAIL"}},
        {{"domain_suffix": "blocked.zv.test", "action": "predefined", "rcode": "REFUSED"}},
        {{"rule_set": "listed", "action": "predefined", "rcode": "NXDOMAIN"}},
        {{"domain": "app.zv.test", "query_type": ["AAAA", 65], "action": "predefined"}},
        {{"type": "logical", "mode": "or", "rules": [{{"domain_keyword": "special"}}, {{"domain": "app.zv.test"}}],
          "server": "b"}},
        {{"domain": "other.zv.test", "ip_cidr": "10.0.0.0/8", "server": "b"}},
        {{"query_type": "A", "ip_cidr": "10.0.0.0/8", "server": "b"}}
      ],
      "final": "a"
    }},
    "route": {{"rule_set": [{{"type": "inline", "tag": "listed", "rules": [{{"domain_suffix": "listed.zv.test"}}]}}]}}}})",
                             zone_server("udp", "a", a.port()), zone_server("udp", "b", b.port())));
  ASSERT_TRUE(e);
  // The logical rule sends app.zv.test to b; its AAAA question is answered empty by the rule before.
  EXPECT_EQ(text(lookup(*e, "app.zv.test")), "127.0.0.2");
  // The keyword branch of the "or" rule matches, and `b` answers. The last rule also covers A
  // questions, but it comes later and is not reached.
  EXPECT_EQ(text(lookup(*e, "special.zv.test")), "127.0.0.4");
  // An address condition that the answer does not meet falls through to `final`, also when the
  // rule's domain condition holds.
  EXPECT_EQ(text(lookup(*e, "other.zv.test")), "127.0.0.3");
  EXPECT_EQ(text(lookup(*e, "x.blocked.zv.test")), "error: lookup x.blocked.zv.test: REFUSED");
  // The zone has the name, the rule set's rule answers first.
  EXPECT_EQ(text(lookup(*e, "listed.zv.test")), "error: lookup listed.zv.test: NXDOMAIN");
  // The same rule seen by a client: a normal reply with the code REFUSED instead of an error text.
  // The question is repeated in it, since clients compare it with what they asked.
  auto refused = ask(*e, "x.blocked.zv.test", dns::kA);
  EXPECT_EQ(refused.rcode, dns::kRefused);
  EXPECT_TRUE(refused.answers.empty());
  ASSERT_EQ(refused.questions.size(), 1U);
  EXPECT_EQ(refused.questions[0].name, "x.blocked.zv.test");
  auto aaaa = ask(*e, "app.zv.test", dns::kAAAA);
  EXPECT_EQ(aaaa.rcode, dns::kNoError);
  EXPECT_TRUE(aaaa.answers.empty());
  // A server named directly bypasses the rules.
  EXPECT_EQ(text(lookup(*e, "app.zv.test", {.server = "a", .strategy = "ipv4_only", .disable_cache = true})), "127.0.0.1");
}

// A rule set's address rules judge the rule's answer: an answer outside them falls through to the
// next rule, and the answer is not kept where the next server's answer would be read.
TEST(Dns, RuleSetAddressesJudgeTheRulesAnswer) {
  NEED_DNSMASQ();
  Dnsmasq a({"--host-record=in.zv.test,127.0.0.1", "--host-record=out.zv.test,127.0.0.41",
             "--host-record=x.far.zv.test,127.0.0.42"});
  Dnsmasq b({"--host-record=in.zv.test,127.0.0.20", "--host-record=out.zv.test,127.0.0.40",
             "--host-record=x.far.zv.test,127.0.0.21"});
  // `rule` arrives as plain JSON with single braces because it is an argument to fmt and not part
  // of the format. With `ipv4_only` a look-up asks just one question, so one answer is judged.
  auto config = [&](const char* rule) {
    return fmt::format(R"({{
      "log": {{"level": "error"}},
      "dns": {{"servers": [{}, {}], "rules": [{}], "final": "a", "strategy": "ipv4_only"}},
      "route": {{"rule_set": [
        {{"type": "inline", "tag": "near", "rules": [{{"ip_cidr": "127.0.0.16/28"}}]}},
        {{"type": "inline", "tag": "far-names", "rules": [{{"domain_suffix": "far.zv.test"}}]}}]}}}})",
                       zone_server("udp", "a", a.port()), zone_server("udp", "b", b.port()), rule);
  };
  {
    auto e = start(config(R"({"rule_set": "near", "server": "b"})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(text(lookup(*e, "in.zv.test")), "127.0.0.20");
    EXPECT_EQ(text(lookup(*e, "out.zv.test")), "127.0.0.41");
    // Asked again (from the cache now): the rejected answer of b was not kept.
    EXPECT_EQ(text(lookup(*e, "out.zv.test")), "127.0.0.41");
    EXPECT_EQ(text(lookup(*e, "in.zv.test")), "127.0.0.20");
  }
  {
    // Names outside a list, with the answer inside an address list, to a server with a client subnet.
    auto e = start(config(R"({"type": "logical", "mode": "and",
      "rules": [{"rule_set": "far-names", "invert": true}, {"rule_set": "near"}],
      "server": "b", "client_subnet": "114.114.114.114/24"})"));
    ASSERT_TRUE(e);
    // The name is not in "far-names", so the inverted part holds at once, but the "near" part can
    // be decided only once `b` has answered. The logical rule therefore has to carry a condition
    // on the answer up from its sub-rules.
    EXPECT_EQ(text(lookup(*e, "in.zv.test")), "127.0.0.20");
    EXPECT_EQ(text(lookup(*e, "out.zv.test")), "127.0.0.41");
    // b would answer inside the range, but the name is listed: never asked there.
    EXPECT_EQ(text(lookup(*e, "x.far.zv.test")), "127.0.0.42");
  }
  {
    // An inverted address set: asked, then judged.
    auto e = start(config(R"({"rule_set": "near", "invert": true, "server": "b"})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(text(lookup(*e, "out.zv.test")), "127.0.0.40");
    EXPECT_EQ(text(lookup(*e, "in.zv.test")), "127.0.0.1");
  }
}

TEST(Dns, CacheKeepsAnswersForTheirTtl) {
  NEED_DNSMASQ();
  // The third field of the second record is its own TTL of one second. The first record has none
  // and gets the 300 seconds of `--local-ttl`.
  auto zone = std::make_unique<Dnsmasq>(std::vector<std::string>{"--host-record=long.zv.test,127.0.0.5",
                                                                  "--host-record=short.zv.test,127.0.0.6,1"});
  auto e = start(fmt::format(R"({{"log": {{"level": "error"}}, "dns": {{"servers": [{}], "strategy": "ipv4_only",
    "rules": [{{"domain": "nocache.zv.test", "server": "zone", "disable_cache": true}}]}}}})",
                             zone_server("udp", "zone", zone->port())));
  ASSERT_TRUE(e);
  // These look-ups fill the cache while the server still runs, so they have to come before `stop`.
  EXPECT_EQ(text(lookup(*e, "long.zv.test")), "127.0.0.5");
  EXPECT_EQ(text(lookup(*e, "short.zv.test")), "127.0.0.6");
  EXPECT_EQ(text(lookup(*e, "nocache.zv.test")), "error: lookup nocache.zv.test: NXDOMAIN");
  zone->stop();
  // The server is gone: answers within their TTL still come from the cache, with the TTL counted down.
  EXPECT_EQ(text(lookup(*e, "long.zv.test")), "127.0.0.5");
  auto m = ask(*e, "long.zv.test", dns::kA);
  ASSERT_EQ(m.answers.size(), 1U);
  EXPECT_LE(m.answers[0].ttl, 300U);
  // The TTL starts at 300 and is counted down. The lower bound leaves 50 seconds for a slow
  // machine, while a TTL that had started anew from some small default would fall below it.
  EXPECT_GE(m.answers[0].ttl, 250U);
  // The counter-check: with the cache switched off for this look-up, the stopped server has to be
  // asked and the look-up fails. This shows that the successes just above came from the cache. The
  // timeout of two seconds keeps the test short.
  EXPECT_NE(text(lookup(*e, "long.zv.test", {.timeout = 2s, .disable_cache = true})).find("error:"), std::string::npos);
  // The one-second answer has expired.
  std::this_thread::sleep_for(2100ms);
  EXPECT_NE(text(lookup(*e, "short.zv.test", {.timeout = 2s})).find("error:"), std::string::npos);
}

TEST(Dns, ChecksRefuseWhatCannotRun) {
  // `dns` is the value of the configuration's "dns" object, and `error` is a part of the expected
  // message. Where the path is part of that text, as in `dns.servers[0].path`, the place named in
  // the message is checked too.
  struct Case {
    std::string dns;
    std::string error;
  } cases[] = {
      {R"({"servers": [{"type": "h3", "tag": "q", "server": "127.0.0.1", "path": "dns-query"}]})",
       "dns.servers[0].path: path must begin with \"/\""},
      {R"({"servers": [{"type": "carrier-pigeon", "tag": "c"}]})", "unknown DNS server type \"carrier-pigeon\""},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "127.0.0.1", "bogus": 1}]})",
       "dns.servers[0]: unknown field \"bogus\""},
      {R"({"servers": [{"type": "udp", "tag": "u"}]})", "missing server address"},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "dns.example"}]})",
       "server \"dns.example\" is a domain name: domain_resolver is required"},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "dns.example", "domain_resolver": "u"}]})",
       "domain_resolver names the server itself"},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "127.0.0.1"}], "rules": [{"domain": "a", "server": "v"}]})",
       "dns.rules[0]: DNS server \"v\" not found"},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "127.0.0.1"}], "rules": [{"domain": "a", "action": "predefined", "rcode": "NOPE"}]})",
       "unknown rcode \"NOPE\""},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "127.0.0.1"}], "rules": [{"query_type": "BOGUS", "server": "u"}]})",
       "unknown DNS query type \"BOGUS\""},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "127.0.0.1"}], "rules": [{"domain": "a", "action": "reject-all"}]})",
       "unknown DNS rule action \"reject-all\""},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "127.0.0.1"}], "rules": [{"domain": "a", "server": "u", "client_subnet": "1.2.3.4/40"}]})",
       "invalid client subnet"},
      {R"({"servers": [{"type": "fakeip", "tag": "f", "inet4_range": "198.18.0.0/33"}]})", "inet4_range: invalid range"},
      {R"({"servers": [{"type": "fakeip", "tag": "f"}]})", "missing inet4_range and inet6_range"},
      {R"({"servers": [{"type": "udp", "tag": "u", "server": "127.0.0.1"}], "final": "x"})",
       "dns.final: DNS server \"x\" not found"},
      {R"({"servers": [{"type": "https", "tag": "h", "server": "127.0.0.1", "path": "no-slash"}]})",
       "path must begin with \"/\""},
      // The older form: the address picks the type, and what that type cannot take is refused by name.
      {R"({"servers": [{"tag": "r", "address": "rcode://refused"}]})", "dns.servers[0].address: rcode servers are not supported"},
      {R"({"servers": [{"tag": "x", "address": "gopher://127.0.0.1"}]})", "unknown DNS server address scheme \"gopher\""},
      {R"({"servers": [{"tag": "u", "address": "udp://127.0.0.1:65536"}]})", "invalid port \"65536\""},
      {R"({"servers": [{"tag": "u", "address": "udp://:53"}]})", "missing server address"},
      {R"({"servers": [{"tag": "u", "address": "127.0.0.1", "strategy": "ipv4_only"}]})",
       "dns.servers[0]: unknown field \"strategy\""},
      {R"({"servers": [{"tag": "h", "address": "https://dns.example/dns-query"}]})",
       "server \"dns.example\" is a domain name: domain_resolver is required"},
      {R"({"servers": [{"tag": "u", "address": "127.0.0.1"}], "fakeip": {"enabled": true, "range": "x"}})",
       "dns.fakeip: unknown field \"range\""},
  };
  // The engine is only built, not started, so a refusal must come from reading the configuration.
  // That covers references between parts, such as a rule naming an absent server, and a server
  // that would need itself to resolve its own name.
  for (const auto& c : cases) {
    auto e = build_engine(fmt::format(R"({{"dns": {}}})", c.dns));
    ASSERT_FALSE(e) << c.dns;
    EXPECT_NE(e.error().find(c.error), std::string::npos) << c.dns << "\n  got: " << e.error();
  }
  // Every supported type builds.
  auto ok = build_engine(R"({"dns": {"servers": [
      {"type": "local", "tag": "l"}, {"type": "udp", "tag": "u", "server": "127.0.0.1"},
      {"type": "dhcp", "tag": "d", "interface": "eth0"},
      {"type": "tcp", "tag": "t", "server": "127.0.0.1", "server_port": 5353},
      {"type": "tls", "tag": "s", "server": "127.0.0.1", "tls": {"server_name": "dns.test"}},
      {"type": "quic", "tag": "q", "server": "127.0.0.1", "tls": {"server_name": "dns.test"}},
      {"tag": "q2", "address": "doq://127.0.0.1"},
      {"type": "h3", "tag": "h3", "server": "127.0.0.1", "path": "/q", "tls": {"server_name": "dns.test"}},
      {"tag": "h3b", "address": "h3://127.0.0.1/dns-query"},
      {"type": "https", "tag": "h", "server": "dns.test", "domain_resolver": {"server": "u", "strategy": "ipv4_only"},
       "path": "/q", "headers": {"X-Test": "1"}},
      {"type": "fakeip", "tag": "f", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"}],
    "rules": [{"query_type": [1, "AAAA"], "server": "f", "rewrite_ttl": 5, "client_subnet": "192.0.2.0/24"}],
    "final": "u", "strategy": "prefer_ipv4", "independent_cache": true, "disable_cache": false, "timeout": "5s"}})");
  // Guards against checks that refuse too much: typed and older forms stand side by side, as do a
  // resolver given as an object and query types given by number and by name.
  EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  // The DNS the client writes for TUN mode (fake-IP flavour, IPv4 only).
  auto tun = build_engine(R"({"dns": {
      "servers": [
        {"type": "https", "tag": "vesmark-local", "server": "223.5.5.5", "server_port": 443,
         "tls": {"enabled": true, "server_name": "dns.alidns.com"}},
        {"type": "fakeip", "tag": "vesmark-fakeip", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"}],
      "rules": [
        {"domain": ["proxy.example"], "server": "vesmark-local"},
        {"query_type": ["AAAA"], "action": "predefined"},
        {"domain_suffix": ["direct.example"], "server": "vesmark-local"},
        {"query_type": ["A", "AAAA"], "server": "vesmark-fakeip", "rewrite_ttl": 30},
        {"query_type": ["HTTPS", "SVCB"], "action": "predefined"}],
      "final": "vesmark-local", "timeout": "5s", "strategy": "ipv4_only"},
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"default_domain_resolver": {"server": "vesmark-local", "strategy": "prefer_ipv4"},
              "rules": [{"protocol": "dns", "action": "hijack-dns"}, {"port": 53, "action": "hijack-dns"}]}})");
  // Built but not started, so this checks that the fields and the references between servers,
  // rules and the default resolver are accepted, and not how such an engine answers.
  EXPECT_TRUE(tun) << (tun ? "" : tun.error());
}

// ---- TLS and HTTPS ----

// A test CA and a server certificate for "dns.test", made once per run.
struct Certificates {
  // Declared before the paths, because the constructor places the files in it. It lives as long as
  // the object, which `certificates` keeps to the end of the process.
  TempDir dir{"zv-dns-certs"};
  fs::path ca, cert, key;
  std::string pin;
  // Makes the files with the openssl program and then computes the pin from the finished
  // certificate. The steps use EXPECT, so a failing one is reported by its subcommand and the
  // constructor carries on.
  Certificates() {
    auto p = [&](const char* n) { return (dir.path() / n).string(); };
    ca = p("ca.pem"), cert = p("srv.pem"), key = p("srv.key");
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before openssl reads it. The name has to be in the subjectAltName because TLS clients
    // check that extension and not just the subject's CN.
    std::ofstream(p("ext.cnf")) << "subjectAltName=DNS:dns.test\n";
    // The order matters: the third step signs the request of the second with the key of the first.
    // `-nodes` leaves the keys without a passphrase, so nothing waits for input. The extension
    // file is given at signing, since a certificate does not take extensions over from the request
    // by itself.
    std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=zv dns test ca"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("srv.key"),
         "-out", p("srv.csr"), "-subj", "/CN=dns.test"},
        {"openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
         "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext.cnf")},
    };
    for (const auto& s : steps) {
      auto r = run_command(s, 30s);
      EXPECT_TRUE(r && r->status.success()) << s[1];
    }
    // Base64 of SHA-256 over the SubjectPublicKeyInfo.
    FILE* f = std::fopen(cert.c_str(), "r");
    // A null file or certificate is passed over, so after a failed openssl step the pin stays
    // empty and the failure recorded above is what the test shows.
    X509* x = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
    if (x != nullptr) {
      unsigned char* der = nullptr;
      // With a null `der`, OpenSSL allocates the buffer and this code must release it with
      // OPENSSL_free. The key from `X509_get0_pubkey` still belongs to the certificate and is not
      // freed here.
      int n = i2d_PUBKEY(X509_get0_pubkey(x), &der);
      unsigned char md[32];
      unsigned int mdlen = 0;
      EVP_Digest(der, static_cast<size_t>(n), md, &mdlen, EVP_sha256(), nullptr);
      // The 32 bytes of the digest become 44 Base64 characters, and EVP_EncodeBlock adds a
      // terminating zero, so 45 of the 64 bytes are used. `len` is 44 and leaves the zero out.
      unsigned char b64[64];
      int len = EVP_EncodeBlock(b64, md, 32);
      pin.assign(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
      OPENSSL_free(der);
      X509_free(x);
    }
  }
};

// The files are made at the first call and shared from then on. It must run before an engine sets
// up TLS, because OpenSSL reads SSL_CERT_FILE when the default verify locations are loaded.
// Constructing a TlsDnsServer calls it, and the tests do that before they start the engine.
const Certificates& certificates() {
  static Certificates c;
  // The engine verifies against the system roots; this test's CA stands in for them.
  ::setenv("SSL_CERT_FILE", c.ca.c_str(), 1);
  return c;
}

// A DNS-over-TLS or DNS-over-HTTPS server that passes each question to dnsmasq over UDP. `mangle`
// may replace the answer (hostile-server cases).
class TlsDnsServer {
 public:
  // `tls` carries many length-prefixed questions over one connection. `https` takes one POST
  // request for each connection and then closes it.
  enum class Mode { tls, https };
  // The acceptor already listens when the constructor returns, so a client that connects before
  // the thread is running waits in the queue and is not refused.
  TlsDnsServer(Mode mode, uint16_t upstream, std::function<std::string(std::string)> mangle = {})
      : mode_(mode), upstream_(upstream), mangle_(std::move(mangle)), ctx_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const auto& c = certificates();
    ctx_.use_certificate_chain_file(c.cert.string());
    ctx_.use_private_key_file(c.key.string(), ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    // Started last, since `serve` uses the certificate and key loaded just above.
    thread_ = std::thread([this] { serve(); });
  }
  // An idle server sees the flag within about 100 ms. In `tls` mode an open connection keeps
  // `serve` in its inner loop until the peer closes it, so an engine must end before the server it
  // is connected to. The tests get this by declaring the server first.
  ~TlsDnsServer() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return port_; }
  // Counts the questions passed on, not connections or HTTP requests, so a look-up for both
  // address families adds two.
  [[nodiscard]] int requests() const { return requests_.load(); }
  // Returns a copy made under the lock, because the server's thread replaces the text with each
  // request.
  [[nodiscard]] std::string last_head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  // Runs on the server's thread. The question is counted before it is sent, so it counts even if
  // no answer comes. A new socket for each question keeps a late answer to an earlier one from
  // being taken for this one's.
  std::string forward(const std::string& q) {
    ++requests_;
    udp::socket u(io_, udp::endpoint(udp::v4(), 0));
    ::timeval tv{5, 0};
    ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    u.send_to(asio::buffer(q), udp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_));
    std::string a(65535, '\0');
    size_t n = u.receive(asio::buffer(a));
    a.resize(n);
    // The changed answer goes back through the normal framing, so its length prefix or
    // Content-Length fits the changed bytes. A test can thus break the DNS message without
    // breaking the transport.
    return mangle_ ? mangle_(a) : a;
  }

  // Handles connections one after another: a second client waits until the first connection has
  // ended. An error inside a connection ends only that connection.
  void serve() {
    while (!stop_) {
      pollfd p{acceptor_.native_handle(), POLLIN, 0};
      // The wait is cut into pieces of 100 ms so that `stop_` is looked at even when no client
      // connects. A blocking accept would keep the destructor from ever joining.
      if (::poll(&p, 1, 100) <= 0) continue;
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) continue;
      ::timeval tv{10, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // The stream holds a reference to `s`, so the socket must be declared first and outlive it.
      ssl::stream<tcp::socket&> t(s, ctx_);
      t.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      try {
        if (mode_ == Mode::tls) {
          // There is no exit condition: when the client closes the connection, the next read
          // throws and the handler at the end of the loop moves on to the next client.
          for (;;) {
            unsigned char len[2];
            asio::read(t, asio::buffer(len, 2));
            // The length comes with its high byte first: 0x01 0x02 gives 258. The bytes are
            // unsigned so that a value of 0x80 or more does not turn negative and spoil the sum.
            std::string q(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
            asio::read(t, asio::buffer(q));
            std::string a = forward(q);
            std::string out{static_cast<char>(a.size() >> 8), static_cast<char>(a.size() & 0xFF)};
            asio::write(t, asio::buffer(out + a));
          }
        } else {
          asio::streambuf buf;
          // read_until may take in more than the header block, and `n` counts only up to and
          // including the blank line. After `consume(n)` the buffer therefore begins with whatever
          // part of the body has already arrived.
          size_t n = asio::read_until(t, buf, "\r\n\r\n");
          std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
          buf.consume(n);
          {
            std::lock_guard lock(mu_);
            head_ = head;
          }
          auto at = head.find("Content-Length: ");
          // 16 is the length of "Content-Length: " with its space. `stoul` stops at the carriage
          // return behind the digits. Without the field the body counts as empty.
          size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
          // Only the rest is read: with 40 bytes announced and 10 already buffered, 30 more. The
          // comparison also keeps the unsigned subtraction from wrapping round when everything is
          // there.
          if (buf.size() < len) asio::read(t, buf, asio::transfer_exactly(len - buf.size()));
          std::string q(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(len));
          std::string a = forward(q);
          // A `mangle` function can take over the whole HTTP response by returning text that
          // begins with "HTTP/". Anything else is treated as a DNS message and wrapped in a
          // correct 200 response.
          std::string resp = a.rfind("HTTP/", 0) == 0
                                 ? a
                                 : fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\n"
                                               "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                               a.size(), a);
          asio::write(t, asio::buffer(resp));
          // The response announces `Connection: close`, so the TLS session is ended after it.
          // Errors go into `ec` and are ignored, as the client may already have gone.
          t.shutdown(ec);
        }
      } catch (const std::exception&) {
      }
    }
  }

  Mode mode_;
  uint16_t upstream_;
  // Empty means that answers pass unchanged. It is called on the server's thread, so a function
  // that shares data with the test must guard it.
  std::function<std::string(std::string)> mangle_;
  // Needed to create sockets; its event loop is not run, since the operations in this class are
  // synchronous. It is declared before the acceptor, which is built from it.
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Guards `head_` alone. The other values shared between the threads while serving are atomic.
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
};

TEST(Dns, TlsAndHttpsServersWithTestCa) {
  NEED_DNSMASQ();
  Dnsmasq zone({"--host-record=app.zv.test,127.0.0.1,::1"});
  TlsDnsServer dot(TlsDnsServer::Mode::tls, zone.port());
  TlsDnsServer doh(TlsDnsServer::Mode::https, zone.port());
  const auto& certs = certificates();
  // "wrong-name" points at the same port as "dot" but expects another name, so only the name check
  // can make the difference. The cache is off, so the later look-ups of app.zv.test really reach
  // their server and the request counts are exact.
  auto e = start(fmt::format(R"({{"log": {{"level": "error"}}, "dns": {{"servers": [
      {{"type": "tls", "tag": "dot", "server": "127.0.0.1", "server_port": {}, "tls": {{"server_name": "dns.test"}}}},
      {{"type": "https", "tag": "doh", "server": "127.0.0.1", "server_port": {}, "path": "/resolve",
        "headers": {{"X-Zv": "yes"}},
        "tls": {{"server_name": "dns.test", "certificate_public_key_sha256": ["{}"]}}}},
      {{"type": "tls", "tag": "wrong-name", "server": "127.0.0.1", "server_port": {}, "tls": {{"server_name": "other.test"}}}}
    ], "disable_cache": true}}}})",
                             dot.port(), doh.port(), certs.pin, dot.port()));
  ASSERT_TRUE(e);
  EXPECT_EQ(text(lookup(*e, "app.zv.test", {.server = "dot"})), "127.0.0.1 ::1");
  // One question for A and one for AAAA.
  EXPECT_EQ(dot.requests(), 2);
  EXPECT_EQ(text(lookup(*e, "app.zv.test", {.server = "doh"})), "127.0.0.1 ::1");
  EXPECT_EQ(doh.requests(), 2);
  std::string head = doh.last_head();
  EXPECT_EQ(head.rfind("POST /resolve HTTP/1.1\r\n", 0), 0U) << head;
  // The Host field carries the TLS server name and not the address connected to, with the port
  // added because it is not the usual one for HTTPS.
  EXPECT_NE(head.find(fmt::format("Host: dns.test:{}\r\n", doh.port())), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/dns-message\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Zv: yes\r\n"), std::string::npos) << head;
  // A negative DNS answer arrives with HTTP status 200, so the code has to come from the message
  // inside the body.
  EXPECT_EQ(text(lookup(*e, "missing.zv.test", {.server = "doh"})), "error: lookup missing.zv.test: NXDOMAIN");
  // A certificate for another name is refused.
  auto bad = text(lookup(*e, "app.zv.test", {.server = "wrong-name", .strategy = "ipv4_only"}));
  EXPECT_NE(bad.find("certificate"), std::string::npos) << bad;
}

TEST(Dns, HostileAnswersOnTheWireAreClearErrors) {
  NEED_DNSMASQ();
  Dnsmasq zone({"--host-record=app.zv.test,127.0.0.1"});
  // Keeps the answer's ID and question, then appends an answer record whose name loops.
  auto loop = [](std::string a) {
    // Byte 7 is the low byte of the answer count; the high byte is already zero in such a small
    // answer.
    a[7] = 1;  // one answer
    a.resize(12 + 17);  // header + question app.zv.test A IN (13 + 4 bytes)
    // The header and question take 12 + 17 = 29 bytes, so this record begins at offset 29, which
    // is 0x1D. Its name is the pointer 0xC0 0x1D, which leads to itself, hence "offset 29" in the
    // expected error. The length of 16 is given because the literal contains zero bytes.
    a += std::string("\xC0\x1D\x00\x01\x00\x01\x00\x00\x00\x01\x00\x04\x7f\x00\x00\x01", 16);
    return a;
  };
  // The HTTP framing is made from the shortened answer, so the body is complete for HTTP and the
  // error has to come from the DNS parser.
  auto cut = [](std::string a) { return a.substr(0, a.size() - 3); };
  // It announces 70000 bytes but sends only 1000, so "too large" can come only from judging the
  // announced length, not from counting what arrived.
  auto huge = [](std::string) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: 70000\r\n\r\n") +
           std::string(1000, 'x');
  };
  auto not_found = [](std::string) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); };
  struct Case {
    const char* what;
    TlsDnsServer::Mode mode;
    std::function<std::string(std::string)> mangle;
    const char* error;
  } cases[] = {
      {"compression loop over TLS", TlsDnsServer::Mode::tls, loop, "parse DNS message: compression loop at offset 29"},
      {"truncated over HTTPS", TlsDnsServer::Mode::https, cut, "parse DNS message: truncated message"},
      {"oversize HTTPS body", TlsDnsServer::Mode::https, huge, "HTTP response body too large"},
      {"HTTP error", TlsDnsServer::Mode::https, not_found, "HTTP status 404 Not Found"},
  };
  const auto& certs = certificates();
  for (const auto& c : cases) {
    // A server of its own for each case, declared before the engine so that the engine and its
    // connection are gone when the server's thread is joined.
    TlsDnsServer server(c.mode, zone.port(), c.mangle);
    auto e = start(fmt::format(R"({{"log": {{"level": "error"}}, "dns": {{"servers": [
        {{"type": "{}", "tag": "s", "server": "127.0.0.1", "server_port": {},
          "tls": {{"server_name": "dns.test", "certificate_public_key_sha256": ["{}"]}}}}]}}}})",
                               c.mode == TlsDnsServer::Mode::tls ? "tls" : "https", server.port(), certs.pin));
    ASSERT_TRUE(e);
    // With one address family there is one question, so the mangled answer alone decides the
    // result.
    auto r = text(lookup(*e, "app.zv.test", {.strategy = "ipv4_only"}));
    EXPECT_NE(r.find(c.error), std::string::npos) << c.what << ": " << r;
    (void)e->close();
  }
}

// A hostile UDP server: answers every question with a looping name, then with a cut-off packet.
TEST(Dns, HostileUdpAnswersAreClearErrors) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<bool> stop{false};
  std::thread t([&] {
    // The first question gets the looping name and later ones the cut-off packet. The two look-ups
    // below depend on that order, and on `ipv4_only`, by which each asks only one question.
    int n_seen = 0;
    while (!stop) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1500];
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
      // A packet shorter than the 12-byte header is no question and does not advance the counter.
      if (ec || n < 12) continue;
      // The first two bytes are the question's ID. The engine could otherwise discard the packet
      // as not meant for it, and the broken content would not be parsed.
      std::string a(buf, 2);
      if (n_seen++ == 0) {
        // The header announces one question and no answers. The question's name sits directly
        // behind the 12-byte header and is the pointer 0xC0 0x0C, which means offset 12, its own
        // place.
        a += std::string("\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00\xC0\x0C\x00\x01\x00\x01", 16);
      } else {
        // One question and one record are announced, but the packet ends after the length byte of
        // a three-byte label. The expected error repeats those two counts.
        a += std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00\x03", 11);
      }
      s.send_to(asio::buffer(a), from, 0, ec);
    }
  });
  auto e = start(fmt::format(R"({{"log": {{"level": "error"}}, "dns": {{"servers": [{}]}}}})",
                             zone_server("udp", "bad", s.local_endpoint().port())));
  ASSERT_TRUE(e);
  // The whole text is compared to fix how the layers add up: the look-up, then the exchange with
  // name, type and server tag, then the parser's reason.
  EXPECT_EQ(text(lookup(*e, "a.zv.test", {.strategy = "ipv4_only"})),
            "error: lookup a.zv.test: exchange a.zv.test A via bad: parse DNS message: compression loop at offset 12");
  EXPECT_EQ(text(lookup(*e, "b.zv.test", {.strategy = "ipv4_only"})),
            "error: lookup b.zv.test: exchange b.zv.test A via bad: parse DNS message: truncated message (header announces 1 "
            "questions and 1 records)");
  // The engine still answers a client's malformed question with FORMERR.
  std::string junk("\xAB\xCD\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xC0\x0C\x00\x01\x00\x01", 18);
  auto reply = run_on(*e, e->context().dns().answer(junk, Metadata{}));
  ASSERT_TRUE(reply);
  auto m = dns::parse(*reply);
  ASSERT_TRUE(m) << m.error();
  // The name of this question loops, but the ID is in the intact header, so the reply can still be
  // matched by the client.
  EXPECT_EQ(m->id, 0xABCD);
  EXPECT_EQ(m->rcode, dns::kFormErr);
  // The flag has to be set before the join, or the thread would keep polling. The join comes
  // before the end of the scope because the thread uses `s` and `stop`.
  stop = true;
  t.join();
}

// ---- resolvers of outbounds, fake addresses, hijacked DNS ----

std::string socks5_connect(tcp::socket& s, const std::string& host, uint16_t port) {
  // The SOCKS5 greeting: version 5, one method offered, and that is no authentication. The proxy
  // answers with two bytes.
  asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
  char r[64];
  asio::read(s, asio::buffer(r, 2));
  std::string req("\x05\x01\x00", 3);
  boost::system::error_code ec;
  // An IPv4 literal goes as address type 1. Anything else, IPv6 text included, goes as a name of
  // type 3 behind a length byte, so `host` may have up to 255 bytes. Sending the name leaves its
  // resolution to the engine, which the resolver tests need.
  auto a = asio::ip::make_address(host, ec);
  if (!ec && a.is_v4()) {
    req += '\x01';
    auto b = a.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), 4);
  } else {
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  asio::write(s, asio::buffer(req));
  // Ten bytes are the size of a reply with an IPv4 address: four bytes of head, four of address,
  // two of port.
  asio::read(s, asio::buffer(r, 10));
  // The reply code as a one-character string; zero is success. Callers compare with
  // `std::string(1, '\0')` because a string made from the literal "\0" would be empty.
  return std::string(1, r[1]);
}

// Three kinds of result: "refused" if the proxy turned the connection down, "error: ..." if it
// broke before four bytes came back, otherwise the four bytes themselves. "ping" therefore means
// that data went to the echo server and returned.
std::string echo_through(uint16_t proxy, const std::string& host, uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy));
  ::timeval tv{15, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (socks5_connect(s, host, port) != std::string(1, '\0')) return "refused";
  asio::write(s, asio::buffer(std::string("ping")));
  char b[4];
  boost::system::error_code ec;
  asio::read(s, asio::buffer(b, 4), ec);
  return ec ? "error: " + ec.message() : std::string(b, 4);
}

TEST(Dns, OutboundsResolveThroughTheirResolvers) {
  NEED_DNSMASQ();
  Peers peers;
  // The same name in two zones: only 127.0.0.1 has the echo server.
  Dnsmasq good({"--host-record=echo.zv.test,127.0.0.1"});
  Dnsmasq bad({"--host-record=echo.zv.test,127.0.0.2"});
  // `dns.final` is the server with the wrong address, so "ping" comes back only if the outbound's
  // own resolver or the route's default one was used in its place.
  auto config = [&](const std::string& outbound, const std::string& route) {
    return fmt::format(R"({{"log": {{"level": "error"}},
      "dns": {{"servers": [{}, {}], "final": "bad"}},
      "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
      "outbounds": [{}],
      "route": {{{}}}}})",
                       zone_server("udp", "good", good.port()), zone_server("udp", "bad", bad.port()), outbound, route);
  };
  {
    RunningEngine e(config(R"({"type": "direct", "tag": "d", "domain_resolver": {"server": "good", "strategy": "ipv4_only"}})", ""));
    ASSERT_TRUE(e.engine);
    EXPECT_EQ(echo_through(e.port(), "echo.zv.test", peers.echo_port()), "ping");
  }
  {
    RunningEngine e(config(R"({"type": "direct", "tag": "d"})", R"("default_domain_resolver": "good")"));
    ASSERT_TRUE(e.engine);
    EXPECT_EQ(echo_through(e.port(), "echo.zv.test", peers.echo_port()), "ping");
  }
  {
    // Without either, `dns.final` answers: the wrong address, so the connection fails.
    RunningEngine e(config(R"({"type": "direct", "tag": "d", "connect_timeout": "3s"})", ""));
    ASSERT_TRUE(e.engine);
    // Compared with "ping" only, since the wrong address may show as a refusal or as a broken
    // connection.
    EXPECT_NE(echo_through(e.port(), "echo.zv.test", peers.echo_port()), "ping");
  }
}

// Sends a DNS question through a SOCKS5 UDP association of the mixed inbound to 127.0.0.1:53; the
// answer the engine gave.
dns::Message ask_over_socks_udp(uint16_t proxy, const std::string& name, uint16_t type, uint16_t port = 53) {
  asio::io_context io;
  // SOCKS5 ties the UDP association to this TCP connection: it ends when the connection closes, so
  // `control` must stay in scope until the answer has arrived.
  tcp::socket control(io);
  control.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy));
  asio::write(control, asio::buffer(std::string("\x05\x01\x00", 3)));
  char reply[32];
  asio::read(control, asio::buffer(reply, 2));
  // Command 3 asks for a UDP association. The all-zero address and port leave open where the
  // client will send from.
  asio::write(control, asio::buffer(std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10)));
  asio::read(control, asio::buffer(reply, 10));
  EXPECT_EQ(reply[1], 0);
  asio::ip::address_v4::bytes_type ab;
  std::memcpy(ab.data(), reply + 4, 4);
  // Bytes 4 to 7 of the reply are the relay's address, and 8 and 9 its port. The casts matter
  // because `char` may be signed: for port 8080, bytes 0x1F and 0x90, an uncast 0x90 would be
  // negative and turn the high byte into 0xFF.
  udp::endpoint relay(asio::ip::address_v4(ab), static_cast<uint16_t>((uint8_t)reply[8] << 8 | (uint8_t)reply[9]));
  udp::socket u(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ::timeval tv{10, 0};
  ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto q = dns::make_query(name, type);
  // The head of a SOCKS5 datagram: two reserved bytes, fragment 0, address type 1 and 127.0.0.1.
  // With the two port bytes it takes ten bytes, and the DNS message follows without a length
  // prefix.
  std::string pkt("\0\0\0\x01\x7f\0\0\x01", 8);
  pkt += static_cast<char>(port >> 8);
  pkt += static_cast<char>(port & 0xFF);
  pkt += *dns::serialize(*q);
  u.send_to(asio::buffer(pkt), relay);
  std::string in(65536, '\0');
  udp::endpoint from;
  boost::system::error_code ec;
  size_t n = u.receive_from(asio::buffer(in), from, 0, ec);
  EXPECT_FALSE(ec) << ec.message();
  // The ten-byte head must be there before it is cut off, or `n - 10` would wrap round to a huge
  // length.
  if (ec || n < 10) return {};
  EXPECT_EQ(in.substr(0, 10), pkt.substr(0, 10)) << "the answer comes from 127.0.0.1:53";
  auto m = dns::parse(std::string_view(in).substr(10, n - 10));
  EXPECT_TRUE(m) << m.error();
  return m ? *m : dns::Message{};
}

// The same question as DNS over TCP through an HTTP CONNECT tunnel to 127.0.0.1:53.
dns::Message ask_over_tcp_tunnel(uint16_t proxy, const std::string& name, uint16_t type, uint16_t port = 53) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy));
  ::timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(s, asio::buffer(fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port)));
  asio::streambuf head;
  // read_until could take bytes beyond the header block into `head`, where the later reads would
  // not see them. Nothing can follow here, because the other side has not yet received a question
  // to answer.
  asio::read_until(s, head, "\r\n\r\n");
  std::string w = *dns::serialize(*dns::make_query(name, type));
  // DNS over TCP puts the message's length in front of it, high byte first. UDP has no such
  // prefix.
  std::string out{static_cast<char>(w.size() >> 8), static_cast<char>(w.size() & 0xFF)};
  asio::write(s, asio::buffer(out + w));
  unsigned char len[2];
  asio::read(s, asio::buffer(len, 2));
  std::string a(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
  asio::read(s, asio::buffer(a));
  auto m = dns::parse(a);
  EXPECT_TRUE(m) << m.error();
  return m ? *m : dns::Message{};
}

TEST(Dns, FakeAddressesMapBackToTheDomainOnConnect) {
  NEED_DNSMASQ();
  Peers peers;
  Dnsmasq zone({"--host-record=echo.zv.test,127.0.0.1", "--host-record=real.zv.test,127.0.0.8"});
  // The route's final outbound is "block", and only the name echo.zv.test goes to "direct". A
  // connection to a bare fake address can thus reach the echo server only if the engine first
  // turned the address back into the name. The rule for real.zv.test stands before the suffix
  // rule, which would otherwise give it a fake address.
  RunningEngine e(fmt::format(R"({{"log": {{"level": "error"}},
    "dns": {{
      "servers": [{},
        {{"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"}}],
      "rules": [
        {{"domain": "real.zv.test", "server": "zone"}},
        {{"domain_suffix": "zv.test", "query_type": ["A", "AAAA"], "server": "fake"}},
        {{"domain": "refused.example", "action": "predefined", "rcode": "REFUSED"}}],
      "final": "zone"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}, {{"type": "block", "tag": "block"}}],
    "route": {{
      "rules": [{{"port": 53, "action": "hijack-dns"}}, {{"domain": "echo.zv.test", "outbound": "direct"}}],
      "final": "block"}}}})",
                              zone_server("udp", "zone", zone.port())));
  ASSERT_TRUE(e.engine);
  auto m = ask_over_socks_udp(e.port(), "echo.zv.test", dns::kA);
  ASSERT_EQ(m.answers.size(), 1U);
  auto fake = dns::addresses(m).at(0);
  EXPECT_TRUE(fake.is_v4());
  EXPECT_EQ(fake.to_v4().to_uint() >> 17, asio::ip::make_address_v4("198.18.0.0").to_uint() >> 17) << fake.to_string();
  // The same domain keeps its address, over TCP too; other names get others; IPv6 from its range.
  auto again = ask_over_tcp_tunnel(e.port(), "echo.zv.test", dns::kA);
  // Asked over another transport on purpose: the mapping belongs to the name and not to the
  // client's connection.
  EXPECT_EQ(dns::addresses(again), std::vector<ip_address>{fake});
  auto other = ask_over_socks_udp(e.port(), "other.zv.test", dns::kA);
  ASSERT_EQ(other.answers.size(), 1U);
  EXPECT_NE(dns::addresses(other).at(0), fake);
  auto v6 = ask_over_socks_udp(e.port(), "echo.zv.test", dns::kAAAA);
  ASSERT_EQ(v6.answers.size(), 1U);
  EXPECT_EQ(dns::addresses(v6).at(0).to_string().rfind("fc00::", 0), 0U);
  // Names the rules send elsewhere get real answers, and predefined ones their rcode.
  EXPECT_EQ(dns::addresses(ask_over_socks_udp(e.port(), "real.zv.test", dns::kA)).at(0).to_string(), "127.0.0.8");
  EXPECT_EQ(ask_over_tcp_tunnel(e.port(), "refused.example", dns::kA).rcode, dns::kRefused);

  // Connecting to the fake address reaches the domain: the route rule for the name matches, and the
  // direct outbound resolves it for real (the engine's own look-ups never get fake addresses).
  EXPECT_EQ(echo_through(e.port(), fake.to_string(), peers.echo_port()), "ping");
  // A fake address nobody was given is refused.
  EXPECT_EQ(echo_through(e.port(), "198.19.255.1", peers.echo_port()), "refused");
}

// DNS servers in the older form, as subscriptions and the converter's templates still write them, work
// as the typed servers they stand for: the address picks type, host and port, `dns.fakeip` gives the
// fake ranges. Rules that chose a server for the engine's own look-ups by `outbound` are left out.
TEST(Dns, OlderServerFormsWorkAsTheTypedServersTheyStandFor) {
  NEED_DNSMASQ();
  Dnsmasq a({"--host-record=app.zv.test,127.0.0.1,::1"});
  Dnsmasq b({"--host-record=app.zv.test,127.0.0.2"});
  // "a" and "b" give different IPv4 addresses for the same name, which shows who answered. "n" and
  // "sys" are not asked: they are here so that an address with a resolver and a local server with
  // a detour are accepted.
  auto e = start(fmt::format(R"({{
    "log": {{"level": "error"}},
    "dns": {{
      "servers": [
        {{"tag": "a", "address": "127.0.0.1:{}"}},
        {{"tag": "b", "address": "TCP://user@127.0.0.1:{}#note"}},
        {{"tag": "n", "address": "udp://name.zv.test:{}", "address_resolver": "a"}},
        {{"tag": "fake", "address": "fakeip"}},
        {{"tag": "sys", "address": "local", "detour": "direct"}}
      ],
      "fakeip": {{"enabled": true, "inet4_range": "198.19.0.0/16", "inet6_range": "fc00:1::/64"}},
      "rules": [
        {{"outbound": "any", "server": "b"}},
        {{"query_type": ["A", "AAAA"], "server": "fake"}}
      ],
      "final": "a"
    }}}})",
                             a.port(), b.port(), a.port()));
  ASSERT_TRUE(e);
  // The engine's own look-up passes over the fake addresses to the final server: a host and port alone
  // is UDP. The `outbound` rule is not there to send it to b.
  EXPECT_EQ(text(lookup(*e, "app.zv.test")), "127.0.0.1 ::1");
  // b by name: TCP, whatever the scheme's case, with user information and fragment ignored.
  EXPECT_EQ(text(lookup(*e, "app.zv.test", {.server = "b", .disable_cache = true})), "127.0.0.2");
  // A client's question gets a fake address from the ranges of `dns.fakeip`.
  auto v4 = ask(*e, "app.zv.test", dns::kA);
  ASSERT_EQ(dns::addresses(v4).size(), 1U);
  // The configured range is a /16, so the upper 16 bits must be those of 198.19.0.0. This range
  // differs from the one used without configuration, checked at the end of the test, so the
  // setting is seen to take effect.
  EXPECT_EQ(dns::addresses(v4)[0].to_v4().to_uint() >> 16, asio::ip::make_address_v4("198.19.0.0").to_uint() >> 16)
      << dns::addresses(v4)[0].to_string();
  auto v6 = ask(*e, "app.zv.test", dns::kAAAA);
  ASSERT_EQ(dns::addresses(v6).size(), 1U);
  EXPECT_EQ(dns::addresses(v6)[0].to_string().rfind("fc00:1::", 0), 0U) << dns::addresses(v6)[0].to_string();
  (void)e->close();
  // Without ranges in `dns.fakeip`, the usual ones apply.
  auto plain = start(R"({"log": {"level": "error"}, "dns": {"servers": [{"tag": "fake", "address": "fakeip"}]}})");
  ASSERT_TRUE(plain);
  auto d = ask(*plain, "app.zv.test", dns::kA);
  ASSERT_EQ(dns::addresses(d).size(), 1U);
  EXPECT_EQ(dns::addresses(d)[0].to_v4().to_uint() >> 17, asio::ip::make_address_v4("198.18.0.0").to_uint() >> 17);
  (void)plain->close();
}

// The TUN rules hijack by protocol as well as by port: a sniffed DNS question on any port is answered
// by the engine, over UDP and over TCP; other traffic on that port is not.
TEST(Dns, SniffedDnsIsHijackedOnAnyPort) {
  NEED_DNSMASQ();
  Peers peers;
  Dnsmasq zone({"--host-record=app.zv.test,127.0.0.9"});
  // No rule mentions a port. The sniff action must come first, because the protocol that the
  // second rule tests is known only after the first bytes have been looked at.
  RunningEngine e(fmt::format(R"({{"log": {{"level": "error"}},
    "dns": {{"servers": [{}]}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}],
    "route": {{"rules": [{{"action": "sniff", "timeout": "1s"}}, {{"protocol": "dns", "action": "hijack-dns"}}]}}}})",
                              zone_server("udp", "zone", zone.port())));
  ASSERT_TRUE(e.engine);
  auto over_udp = ask_over_socks_udp(e.port(), "app.zv.test", dns::kA, peers.udp_port());
  EXPECT_EQ(dns::addresses(over_udp), std::vector<ip_address>{asio::ip::make_address("127.0.0.9")});
  // An echo server would send the question back unchanged, and that parses as a message without
  // answers, so this comparison tells the two apart.
  auto over_tcp = ask_over_tcp_tunnel(e.port(), "app.zv.test", dns::kA, peers.echo_port());
  EXPECT_EQ(dns::addresses(over_tcp), std::vector<ip_address>{asio::ip::make_address("127.0.0.9")});
  // Plain bytes to the same echo port still reach the echo server.
  EXPECT_EQ(echo_through(e.port(), "127.0.0.1", peers.echo_port()), "ping");
}

// With `store_fakeip`, the mappings outlive the engine: after a restart a client still holding a fake
// address reaches its domain, and the domain keeps its address.
TEST(Dns, FakeAddressesSurviveARestartWithTheCacheFile) {
  NEED_DNSMASQ();
  Peers peers;
  Dnsmasq zone({"--host-record=echo.zv.test,127.0.0.1"});
  TempDir dir("zv-dns-cache");
  std::string config = fmt::format(R"({{"log": {{"level": "error"}},
    "dns": {{"servers": [{}, {{"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15"}}],
      "rules": [{{"query_type": "A", "server": "fake"}}], "final": "zone"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}],
    "route": {{"rules": [{{"port": 53, "action": "hijack-dns"}}]}},
    "experimental": {{"cache_file": {{"enabled": true, "path": "{}", "store_fakeip": true}}}}}})",
                                   zone_server("udp", "zone", zone.port()), (dir.path() / "cache.db").string());
  ip_address echo, other;
  {
    // The block ends this engine before the next one opens the same database, as in a restart.
    RunningEngine e(config);
    ASSERT_TRUE(e.engine);
    // Another name is asked first so that echo.zv.test does not get the first address handed out.
    // An engine that had lost its mappings would start over and give it that first address, which
    // the check after the restart would notice.
    ask_over_tcp_tunnel(e.port(), "first.zv.test", dns::kA);
    echo = dns::addresses(ask_over_tcp_tunnel(e.port(), "echo.zv.test", dns::kA)).at(0);
  }
  {
    RunningEngine e(config);
    ASSERT_TRUE(e.engine);
    // Connects before asking any question, so the mapping can come only from the file and not from
    // a new DNS answer.
    EXPECT_EQ(echo_through(e.port(), echo.to_string(), peers.echo_port()), "ping");
    EXPECT_EQ(dns::addresses(ask_over_tcp_tunnel(e.port(), "echo.zv.test", dns::kA)), std::vector<ip_address>{echo});
    // New names continue after the restored ones instead of taking their addresses.
    other = dns::addresses(ask_over_tcp_tunnel(e.port(), "second.zv.test", dns::kA)).at(0);
    // Addresses are handed out in rising order, so a new name must lie above the restored ones.
    EXPECT_GT(other.to_v4().to_uint(), echo.to_v4().to_uint());
  }
  // Without `store_fakeip` nothing is kept.
  TempDir other_dir("zv-dns-cache2");
  // Replaces the first occurrence in a copy. The searched text must be present: otherwise `find`
  // gives npos and `replace` throws, which stops the test from running with an unchanged
  // configuration.
  auto swap = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  // The inner call switches `store_fakeip` off and the outer one changes the path, so the mappings
  // already in the first file play no part.
  std::string forgetful = swap(swap(config, "\"store_fakeip\": true", "\"store_fakeip\": false"),
                               (dir.path() / "cache.db").string(), (other_dir.path() / "cache.db").string());
  {
    RunningEngine e(forgetful);
    ASSERT_TRUE(e.engine);
    ask_over_tcp_tunnel(e.port(), "first.zv.test", dns::kA);
    // The same names in the same order on an empty file give the same address as in the first run.
    // That makes the refusal after the next restart a matter of lost memory, not of a different
    // address.
    EXPECT_EQ(dns::addresses(ask_over_tcp_tunnel(e.port(), "echo.zv.test", dns::kA)), std::vector<ip_address>{echo});
  }
  {
    RunningEngine e(forgetful);
    ASSERT_TRUE(e.engine);
    EXPECT_EQ(echo_through(e.port(), echo.to_string(), peers.echo_port()), "refused");
  }
}

// Rows of the cache file's DNS table, by SQL the test controls.
int64_t sql_count(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  // Stays -1 if opening, preparing or stepping fails. Callers expect 0 or 1, so a database error
  // does not pass for an empty table.
  int64_t n = -1;
  if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  // SQLite wants a handle closed even if opening it failed, so this stands outside the condition.
  // Finalizing a null statement, as after a failed prepare, does nothing.
  sqlite3_close(db);
  return n;
}

// With `store_dns`, answers outlive the engine: a restarted engine answers from the cache file while
// they are valid, with their TTLs counted down, even when the server is gone.
TEST(Dns, AnswersSurviveARestartWithTheCacheFile) {
  NEED_DNSMASQ();
  auto zone = std::make_unique<Dnsmasq>(std::vector<std::string>{"--host-record=long.zv.test,127.0.0.5",
                                                                  "--host-record=short.zv.test,127.0.0.6,1"});
  TempDir dir("zv-dns-store");
  fs::path keeping = dir.path() / "keeping.db";
  fs::path forgetful = dir.path() / "forgetful.db";
  // `zone` is captured by reference, and its port is read at each call, also after the server has
  // stopped. fmt writes the bool as `true` or `false`, which is what JSON needs.
  auto config = [&](const fs::path& path, bool store) {
    return fmt::format(R"({{"log": {{"level": "error"}}, "dns": {{"servers": [{}], "strategy": "ipv4_only"}},
      "experimental": {{"cache_file": {{"enabled": true, "path": "{}", "store_dns": {}}}}}}})",
                       zone_server("udp", "zone", zone->port()), path.string(), store);
  };
  // Each setting has its own file and a new engine, so the second run cannot answer from what the
  // first one stored.
  for (const auto& [path, store] : {std::pair{keeping, true}, std::pair{forgetful, false}}) {
    auto e = start(config(path, store));
    ASSERT_TRUE(e);
    EXPECT_EQ(text(lookup(*e, "long.zv.test")), "127.0.0.5");
    EXPECT_EQ(text(lookup(*e, "short.zv.test")), "127.0.0.6");
    // Closed explicitly and checked, so the engine has finished with the file before its rows are
    // counted.
    ASSERT_TRUE(e->close());
  }
  // The key begins with the name, and with `ipv4_only` one question was asked, so there is one
  // row.
  EXPECT_EQ(sql_count(keeping, "SELECT count(*) FROM dns_cache WHERE key LIKE 'long.%'"), 1);
  EXPECT_EQ(sql_count(forgetful, "SELECT count(*) FROM dns_cache"), 0) << "without store_dns nothing is written";
  // Longer than the one-second TTL, so the short answer expires with no engine running. It also
  // takes two seconds off the long one: 300 - 2.1 is below the bound of 298 checked further down.
  std::this_thread::sleep_for(2100ms);
  auto gone = [&](Engine& e, const std::string& name) {
    return text(lookup(e, name, {.timeout = 2s})).find("error:") != std::string::npos;
  };
  {
    zone->stop();
    auto e = start(config(keeping, true));
    ASSERT_TRUE(e);
    EXPECT_EQ(text(lookup(*e, "long.zv.test")), "127.0.0.5");
    // Asked in capitals to show that the stored row is found whatever the case, while the reply
    // repeats the question as this client wrote it.
    auto m = ask(*e, "LONG.zv.test", dns::kA);
    ASSERT_EQ(m.answers.size(), 1U);
    EXPECT_EQ(m.questions.at(0).name, "LONG.zv.test");
    EXPECT_LE(m.answers[0].ttl, 298U) << "counted down across the restart";
    EXPECT_GE(m.answers[0].ttl, 200U);
    // The one-second answer expired while the engine was down: not served, and gone from the file.
    EXPECT_TRUE(gone(*e, "short.zv.test"));
    EXPECT_EQ(sql_count(keeping, "SELECT count(*) FROM dns_cache WHERE key LIKE 'short.%'"), 0);
    ASSERT_TRUE(e->close());
  }
  auto e = start(config(forgetful, false));
  ASSERT_TRUE(e);
  // The server is still stopped, so an error here means that the other file held nothing to answer
  // from.
  EXPECT_TRUE(gone(*e, "long.zv.test"));
  (void)e->close();
}

// The DNS table is read as hostile input: a row that is not a sound answer to the question its key
// names is skipped, and the question goes to the server.
TEST(Dns, CorruptCachedAnswersAreIgnored) {
  NEED_DNSMASQ();
  Dnsmasq zone({"--host-record=good.zv.test,127.0.0.1"});
  TempDir dir("zv-dns-corrupt");
  fs::path path = dir.path() / "cache.db";
  auto answer = [](const std::string& name, uint32_t ttl, uint8_t rcode = dns::kNoError) {
    auto reply = dns::make_reply(*dns::make_query(name, dns::kA), rcode);
    // Without additional records the A record ends the message. Cutting three bytes off then
    // leaves one of the four address bytes, so the damage is inside the answer itself.
    reply.additional.clear();
    if (rcode == dns::kNoError) reply.answers.push_back(dns::address_record(name, asio::ip::make_address("10.9.9.9"), ttl));
    return *dns::serialize(reply);
  };
  std::string truncated = answer("cut.zv.test", 300);
  truncated.resize(truncated.size() - 3);
  std::string tc = answer("tc.zv.test", 300);
  // 0x02 in the third byte is the TC flag, which marks a message as cut short by its sender. The
  // rest of this answer is well formed, so only the flag can disqualify it.
  tc[2] = static_cast<char>(tc[2] | 0x02);
  struct Row {
    std::string key;
    std::string message;
    std::optional<int64_t> expires_in_ms;  // none: a text where the time should be
  };
  // A key is name/type/class, with type 1 for A and 28 for AAAA. Each row after the first has one
  // defect: in the message, in its match with the key, in its TTL or code, or in its expiry. The
  // "aaaa" row holds an A answer under an AAAA key.
  std::vector<Row> rows = {
      {"cached.zv.test/1/1", answer("cached.zv.test", 300), 300000},  // sound: served
      {"junk.zv.test/1/1", std::string(40, '\xff'), 300000},
      {"cut.zv.test/1/1", truncated, 300000},
      {"tc.zv.test/1/1", tc, 300000},
      {"huge.zv.test/1/1", answer("huge.zv.test", 300) + std::string(70000, 'x'), 300000},
      {"other.zv.test/1/1", answer("evil.zv.test", 300), 300000},  // key and question differ
      {"aaaa.zv.test/28/1", answer("aaaa.zv.test", 300), 300000},
      {"zero.zv.test/1/1", answer("zero.zv.test", 0), 300000},
      {"fail.zv.test/1/1", answer("fail.zv.test", 300, dns::kServFail), 300000},
      {"old.zv.test/1/1", answer("old.zv.test", 300), -1000},
      {"text.zv.test/1/1", answer("text.zv.test", 300), std::nullopt},
  };
  {
    // Opening the cache file through the engine's own class creates the table that the raw inserts
    // need. The block closes it again before SQLite is used directly.
    SqliteCacheFile c({true, path.string(), false, true});
    ASSERT_TRUE(c.open());
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The `expires` column holds a point in time in milliseconds since the Unix epoch, not a
  // duration, so it keeps its meaning across a restart.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& r : rows) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO dns_cache (key, message, expires) VALUES (?1, ?2, ?3)", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, r.key.data(), static_cast<int>(r.key.size()), SQLITE_TRANSIENT);
    // The length is passed explicitly because messages contain zero bytes, and the value is bound
    // as a blob so that it is stored byte for byte.
    sqlite3_bind_blob(st, 2, r.message.data(), static_cast<int>(r.message.size()), SQLITE_TRANSIENT);
    if (r.expires_in_ms) {
      sqlite3_bind_int64(st, 3, now + *r.expires_in_ms);
    } else {
      // SQLite lets an ordinary column hold a value of another type, so a damaged file can have
      // text where the engine expects a number.
      sqlite3_bind_text(st, 3, "soon", 4, SQLITE_STATIC);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << r.key;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);

  auto e = start(fmt::format(R"({{"log": {{"level": "error"}}, "dns": {{"servers": [{}]}},
    "experimental": {{"cache_file": {{"enabled": true, "path": "{}", "store_dns": true}}}}}})",
                             zone_server("udp", "zone", zone.port()), path.string()));
  ASSERT_TRUE(e);
  // The counterpart to the loop below: one sound row is served, which proves that the file is read
  // at all. Without this check, an engine that ignored the file would pass.
  EXPECT_EQ(text(lookup(*e, "cached.zv.test", {.strategy = "ipv4_only"})), "10.9.9.9");
  for (const auto& r : rows) {
    if (r.key.starts_with("cached.")) continue;
    std::string name = r.key.substr(0, r.key.find('/'));
    SCOPED_TRACE(name);
    // The question's type follows the key, so the lookup meets the planted row. Asking A for the
    // name stored under type 28 would miss it and prove nothing.
    auto m = ask(*e, name, r.key.find("/28/") != std::string::npos ? dns::kAAAA : dns::kA);
    EXPECT_EQ(m.rcode, dns::kNxDomain) << "answered by the zone, not the row";
    EXPECT_TRUE(m.answers.empty());
  }
  (void)e->close();
}

TEST(Dns, ConnectionsToFakeAddressesShowTheDomain) {
  NEED_DNSMASQ();
  Peers peers;
  Dnsmasq zone({"--host-record=echo.zv.test,127.0.0.1"});
  RunningEngine e(fmt::format(R"({{"log": {{"level": "error"}},
    "dns": {{"servers": [{}, {{"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15"}}],
      "rules": [{{"query_type": "A", "server": "fake"}}], "final": "zone"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}],
    "route": {{"rules": [{{"port": 53, "action": "hijack-dns"}}]}}}})",
                              zone_server("udp", "zone", zone.port())));
  ASSERT_TRUE(e.engine);
  auto fake = dns::addresses(ask_over_tcp_tunnel(e.port(), "echo.zv.test", dns::kA)).at(0);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
  ASSERT_EQ(socks5_connect(s, fake.to_string(), peers.echo_port()), std::string(1, '\0'));
  // Sending and receiving once makes sure that the connection is fully set up. `s` stays open, so
  // it is still among the engine's connections when the snapshot is taken.
  asio::write(s, asio::buffer(std::string("ping")));
  char b[4];
  asio::read(s, asio::buffer(b, 4));
  bool seen = false;
  for (const auto& c : e.engine->connections().snapshot()) {
    auto m = c->route().metadata;
    // The earlier DNS tunnel went to port 53 and may still be listed; only the connection to the
    // echo port matters.
    if (m.destination.port != peers.echo_port()) continue;
    seen = true;
    EXPECT_EQ(m.destination.domain, "echo.zv.test");
  }
  // Without this, a snapshot that lacked the connection would pass, because the check inside the
  // loop would not run.
  EXPECT_TRUE(seen);
}

// ---- dhcp ----

// The engine (vesmark-core) in a network namespace of its own, joined by a veth pair to a second one
// where dnsmasq hands out DNS servers by DHCP and serves the zone; a name looked up through the
// `dhcp` server reaches a second inbound of the same engine.
TEST(Dns, DhcpServerFindsTheDnsServerOfTheInterface) {
  NEED_DNSMASQ();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  // Being root is not enough in some containers, so creating a namespace is tried once with a
  // harmless command before the real script depends on it.
  if (auto r = run_command({"unshare", "-n", "true"}, 20s); !r || !r->status.success()) {
    GTEST_SKIP() << "network namespaces are not available here";
  }
  TempDir dir("zv-dns-dhcp");
  auto conf = dir.path() / "config.json";
  // The second inbound, on port 18081, serves as the web target, so no other HTTP server is
  // needed. The fixed ports cannot collide, since the engine runs in its own network namespace.
  // The log level is "info" because the test looks for a line in the log.
  std::ofstream(conf) << R"({"log": {"level": "info"},
    "dns": {"servers": [{"type": "dhcp", "tag": "lan", "interface": "zv-dhcp1"}]},
    "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 18080},
                 {"type": "mixed", "tag": "web", "listen": "127.0.0.1", "listen_port": 18081}],
    "outbounds": [{"type": "direct", "tag": "direct"}]})";
  // `unshare -n sleep` keeps the second namespace alive, and the first loop waits until that
  // process has really entered it, or the veth end would be moved to the wrong place. dnsmasq
  // starts before the engine, so the DHCP request finds a server. At the end the logs go to
  // stderr, where the test reads them.
  const char* script = R"SH(
set -u
ip link set lo up
ip link add zv-dhcp0 type veth peer name zv-dhcp1
unshare -n sleep 120 &
peer=$!
for i in $(seq 100); do [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break; sleep 0.05; done
ip link set zv-dhcp0 netns "$peer"
nsenter -t "$peer" -n ip link set lo up
nsenter -t "$peer" -n ip addr add 10.77.0.1/24 dev zv-dhcp0
nsenter -t "$peer" -n ip link set zv-dhcp0 up
ip addr add 10.77.0.2/24 dev zv-dhcp1
ip link set zv-dhcp1 up
nsenter -t "$peer" -n /usr/sbin/dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --pid-file= --user=root \
  --group=root --interface=zv-dhcp0 --bind-interfaces --dhcp-range=10.77.0.50,10.77.0.60 \
  --dhcp-option=6,10.77.0.1 --dhcp-leasefile="$DIR/leases" --local=/zv.test/ \
  --host-record=web.zv.test,127.0.0.1 2>"$DIR/dnsmasq.log" &
dm=$!
ZORVANTEL_READY_FILE="$DIR/ready" "$CORE" run -c "$DIR/config.json" 2>"$DIR/core.log" &
core=$!
for i in $(seq 200); do [ -e "$DIR/ready" ] && break; sleep 0.05; done
sleep 0.5
code=$(curl -sS --max-time 20 -o /dev/null -w '%{http_code}' -x socks5h://127.0.0.1:18080 http://web.zv.test:18081/ 2>"$DIR/curl.log")
echo "code=$code"
kill "$core" "$dm" "$peer" 2>/dev/null
wait
cat "$DIR/core.log" "$DIR/curl.log" >&2
)SH";
  SpawnOptions o;
  // The script takes its working directory and the program to run from these variables, so no
  // paths have to be pasted into the shell text and quoted.
  o.env = std::map<std::string, std::string>{
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"DIR", dir.path().string()}, {"CORE", VESMARK_CORE}};
  // The outer `unshare -n` gives the script its own namespace, so the interfaces it creates do not
  // touch the machine's network.
  auto r = run_command({"unshare", "-n", "bash", "-c", script}, 120s, 1 << 20, o);
  ASSERT_TRUE(r) << r.error();
  // curl hands the name to the proxy unresolved (`socks5h`). The mixed inbound answers a request
  // for a plain path with status 400, so this code proves that the name was resolved and the
  // connection arrived; a failed look-up would not give it.
  EXPECT_NE(r->out.find("code=400"), std::string::npos) << r->out << r->err;
  EXPECT_NE(r->err.find("servers of zv-dhcp1: 10.77.0.1"), std::string::npos) << r->err;
}

}  // namespace
