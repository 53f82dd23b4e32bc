// DNS over QUIC and over HTTP/3 against our own servers (quic_servers/): a name the engine resolves
// through them is reached (for DoH3 by a real vesmark-core, whose route rule matches the resolved
// address), a server that is not there or answers badly fails the look-up with a clear error, and
// `check` takes the DoH3 server forms and names the bad ones by path.
#include <gtest/gtest.h>

#include <future>

#include "common/process.hpp"
#include "engine/dns/dns.hpp"
#include "interop_support.hpp"
#include "quic_servers/quic_server.hpp"

namespace zv::test::interop {
namespace {

// Doubled braces are fmt escapes for single ones, so only the two bare {} are filled, in the order
// log, dns_port. The inbound asks for port 0, which lets the system pick a free one; the tests
// read it back through e.port(). The server is reached by address, so this look-up path needs no
// other resolver first.
std::string config(uint16_t dns_port, const std::string& log) {
  return fmt::format(R"({{
    "log": {{"level": "warn", "output": "{}"}},
    "dns": {{"servers": [{{"type": "quic", "tag": "doq", "server": "127.0.0.1", "server_port": {},
                          "tls": {{"enabled": true, "server_name": "proxy.test"}}}}],
             "final": "doq"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [{{"type": "direct", "tag": "out"}}]
  }})",
                     log, dns_port);
}

TEST(DnsOverQuic, NamesResolveThroughOurServer) {
  Peers peers;
  const auto& certs = certificates();
  quic::QuicServerOptions o;
  o.protocol = "doq";
  o.cert = certs.cert.string();
  o.key = certs.key.string();
  quic::QuicServer server(o);
  TempDir dir("zv-doq");
  RunningEngine e(config(server.ports().front(), (dir.path() / "core.log").string()));
  ASSERT_TRUE(e.engine);
  for (const char* name : {"app.doq.test", "other.doq.test"}) {
    // The h in socks5h makes curl hand the name to the proxy unresolved. With plain socks5 curl
    // would resolve it itself and the engine's DNS server would never be asked.
    auto r = curl({"-x", fmt::format("socks5h://127.0.0.1:{}", e.port()),
                   fmt::format("http://{}:{}/x", name, peers.http_port())});
    EXPECT_EQ(r.out, "GET /x") << r.err << read_text(dir.path() / "core.log");
  }
  // Two different names need at least one question each, as an answer kept for the first cannot
  // serve the second. The bound is not exact, so more than one question per name is fine.
  EXPECT_GE(server.questions(), 2);
}

TEST(DnsOverQuic, AServerThatIsNotThereFailsTheLookUp) {
  Peers peers;
  certificates();
  TempDir dir("zv-doq");
  asio::io_context io;
  // The socket has to stay open for the whole test: it keeps the port taken, so packets sent there
  // are swallowed without a reply instead of being refused by the system as for a closed port.
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // takes packets, never answers
  RunningEngine e(config(silent.local_endpoint().port(), (dir.path() / "core.log").string()));
  ASSERT_TRUE(e.engine);
  auto r = curl({"-x", fmt::format("socks5h://127.0.0.1:{}", e.port()),
                 fmt::format("http://app.doq.test:{}/x", peers.http_port())});
  EXPECT_NE(r.out, "GET /x");
  // curl exits with 0 even on an HTTP error page unless told otherwise, so a non-zero code means
  // the transfer itself failed, not just that the body differed.
  EXPECT_NE(r.status.code, 0);
}

// ---- DNS over HTTP/3 ----

std::string doh3_server(uint16_t port, const std::string& extra = {}) {
  // extra is pasted right after the closing brace of the tls object, so it must be empty or begin
  // with a comma: `, "path": "/resolve"` yields `"tls": {...}, "path": "/resolve"}`.
  return fmt::format(R"({{"type": "h3", "tag": "doh3", "server": "127.0.0.1", "server_port": {},
                          "tls": {{"enabled": true, "server_name": "proxy.test"}}{}}})",
                     port, extra);
}

// Polls f about every 20 ms on the calling thread, against a steady clock that changes of the
// system time don't move. The limit is tested before each call, so with a zero limit f is not
// called and the result is false.
bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The core resolves the name through DoH3 (at a path of the server's choosing), and the route sends
// the connection out only when the resolved address matches its rule: everything else is blocked.
TEST(DnsOverHttp3, ARealCoreResolvesThroughOurServerAndRoutesByTheAnswer) {
  Peers peers;
  const auto& certs = certificates();
  quic::QuicServerOptions o;
  o.protocol = "doh3";
  o.path = "/resolve";
  o.cert = certs.cert.string();
  o.key = certs.key.string();
  quic::QuicServer server(o);
  TempDir dir("zv-doh3");
  uint16_t port = 0;
  {
    // The core is a separate process that can't be asked which port it got, so a free one is found
    // here and written into its config. The scope closes the acceptor again; while it is open the
    // core could not listen on that port.
    asio::io_context io;
    tcp::acceptor held(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = held.local_endpoint().port();
  }
  std::string cfg = (dir.path() / "c.json").string();
  // The order of the rules matters: the connection arrives with a name only, and the resolve
  // action must supply an address before ip_cidr has anything to match. A wrong or missing answer
  // falls through to deny, so a page fetched by curl proves the answer was used.
  write_text(cfg, fmt::format(R"({{
    "log": {{"level": "warn", "output": "{}"}},
    "dns": {{"servers": [{}], "final": "doh3"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {}}}],
    "outbounds": [{{"type": "block", "tag": "deny"}}, {{"type": "direct", "tag": "out"}}],
    "route": {{"rules": [{{"action": "resolve"}}, {{"ip_cidr": ["127.0.0.1/32"], "outbound": "out"}}],
              "final": "deny"}}
  }})",
                              (dir.path() / "core.log").string(),
                              doh3_server(server.ports().front(), R"(, "path": "/resolve")"), port));
  std::string marker = (dir.path() / "ready").string();
  SpawnOptions so;
  // The config names no certificate authority, so the test CA is given through SSL_CERT_FILE for
  // the server's certificate to verify.
  so.env = {{"PATH", "/usr/bin:/bin"}, {"SSL_CERT_FILE", certs.ca.string()}, {"ZORVANTEL_READY_FILE", marker}};
  auto core = spawn({VESMARK_CORE, "run", "-config=" + cfg}, so);
  ASSERT_TRUE(core) << core.error();
  // Until the marker file exists the core may not be listening yet, and curl would fail for a
  // reason that has nothing to do with DNS.
  ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }, std::chrono::seconds(30))) << read_text(dir.path() / "core.log");
  for (const char* name : {"app.doh3.test", "other.doh3.test"}) {
    auto r = curl({"-x", fmt::format("socks5h://127.0.0.1:{}", port), fmt::format("http://{}:{}/x", name, peers.http_port())});
    EXPECT_EQ(r.out, "GET /x") << name << ": " << r.err << read_text(dir.path() / "core.log");
  }
  EXPECT_GE(server.questions(), 2);
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The authority is built from the TLS server_name, not the address dialled, and carries the
  // port: on port 40000 the line reads "POST /resolve application/dns-message proxy.test:40000".
  EXPECT_EQ(requests.front(), fmt::format("POST /resolve application/dns-message proxy.test:{}", server.ports().front()));
  // The core has to turn SIGTERM into an orderly exit with code 0 within the time limit.
  core->signal(SIGTERM);
  auto status = core->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << read_text(dir.path() / "core.log");
}

// Wraps the result in an optional, which can be default-constructed whatever T is; asio's co_spawn
// needs such a value to pass along when the coroutine ends with an exception. The task is taken by
// value so that it lives in this coroutine's frame while awaited.
template <class T>
engine::task<std::optional<T>> optional_of(engine::task<T> t) {
  co_return co_await std::move(t);
}

// Runs the look-up on the engine's io_context and blocks the caller until it ends, so it must not
// be called from the thread that runs that context: the look-up could then never finish.
Result<std::vector<engine::ip_address>> lookup(engine::Engine& e, const std::string& name) {
  engine::LookupOptions o;  // the look-up refers to it until it ends
  auto f = asio::co_spawn(e.context().io(), optional_of(e.context().resolver()->lookup(name, o)), asio::use_future);
  // Returning early would destroy o while the coroutine still refers to it, so a look-up that
  // hangs ends the process instead.
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) std::abort();
  // get() rethrows an exception from the coroutine, so the optional is dereferenced only when it
  // holds a value.
  return std::move(*f.get());
}

// Each way a server can get its answer wrong ends the look-up with an error that says what happened,
// and the engine asks again on a new connection where the old one was closed.
TEST(DnsOverHttp3, BadAnswersFailTheLookUpAndSayWhy) {
  const auto& certs = certificates();
  // error is a fragment to be found in the message, not the whole text. The case with an empty
  // misbehave has a server that behaves normally and is simply asked at a path it doesn't serve.
  struct Case {
    std::string misbehave, path, error;
  } cases[] = {
      {"garbage", "", "parse DNS message"},
      {"forbidden", "", "HTTP status 403"},
      {"", "/elsewhere", "HTTP status 404"},
      {"oversized-answer", "", "an HTTP/3 frame of 1048576 bytes"},
      {"close-mid-stream", "", "going away mid-answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.misbehave + c.path);
    quic::QuicServerOptions o;
    o.protocol = "doh3";
    o.misbehave = c.misbehave;
    o.cert = certs.cert.string();
    o.key = certs.key.string();
    quic::QuicServer server(o);
    // An empty path leaves the key out and the engine uses its default; "/elsewhere" becomes `,
    // "path": "/elsewhere"`, with the leading comma doh3_server needs.
    std::string extra = c.path.empty() ? "" : fmt::format(R"(, "path": "{}")", c.path);
    // No inbounds are configured, because the look-up is made directly on the engine's resolver
    // and its error text can be examined without a proxy in between.
    RunningEngine e(fmt::format(R"({{"log": {{"level": "error"}}, "dns": {{"servers": [{}], "final": "doh3"}},
                                    "outbounds": [{{"type": "direct", "tag": "out"}}]}})",
                                doh3_server(server.ports().front(), extra)));
    ASSERT_TRUE(e.engine);
    // The second name comes after the first failure on the same engine, so it also shows that a
    // failed exchange or a closed connection leaves the resolver able to ask again and report the
    // same error.
    for (const char* name : {"one.doh3.test", "two.doh3.test"}) {
      auto r = lookup(*e.engine, name);
      ASSERT_FALSE(r) << name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// `check` of the real core: the forms of a DoH3 server it takes, and the malformed ones named by path.
TEST(DnsOverHttp3, CheckTakesTheServerFormsAndNamesBadOnes) {
  TempDir dir("zv-doh3-check");
  // servers is pasted between the brackets of the list, so it may hold several objects separated
  // by commas. The outbound "via" is there for entries that name it as their detour. Each call
  // overwrites the same config file, so calls must follow one another.
  auto check = [&](const std::string& servers) {
    std::string cfg = (dir.path() / "c.json").string();
    write_text(cfg, fmt::format(R"({{"dns": {{"servers": [{}]}},
      "outbounds": [{{"type": "direct", "tag": "out"}}, {{"type": "direct", "tag": "via"}}]}})",
                                servers));
    auto r = run_command({VESMARK_CORE, "check", "-c", cfg}, std::chrono::seconds(30), 1 << 20, {});
    EXPECT_TRUE(r) << r.error();
    // If the command could not be run, the test has already been marked failed; an empty output
    // lets the remaining forms still be tried.
    return r ? std::move(*r) : CommandOutput{};
  };
  // These strings are arguments to fmt::format, not format strings, so their braces are single.
  // The entry with domain_resolver brings along the local server it refers to.
  const char* accepted[] = {
      R"({"type": "h3", "tag": "a", "server": "127.0.0.1"})",
      R"({"type": "h3", "tag": "a", "server": "127.0.0.1", "server_port": 8443, "path": "/q",
          "headers": {"X-Client": "zv"}, "detour": "via",
          "tls": {"enabled": true, "server_name": "dns.test", "insecure": false, "alpn": ["h3"]}})",
      R"({"type": "h3", "tag": "a", "server": "::1", "bind_interface": "lo"})",
      R"({"type": "h3", "tag": "a", "server": "dns.test", "domain_resolver": "l"}, {"type": "local", "tag": "l"})",
      R"({"tag": "a", "address": "h3://127.0.0.1/dns-query"})",
      R"({"tag": "a", "address": "http3://[::1]:8443/custom"})",
  };
  for (const char* servers : accepted) {
    auto r = check(servers);
    EXPECT_EQ(r.status.code, 0) << servers << "\n" << r.out << r.err;
  }
  // error is the part of the message that must appear, mostly the path of the offending field. In
  // the raw strings \r\n stays as typed and becomes a real line break only when the JSON is
  // parsed, so the header check sees it. Ports 70000 and 99999 lie above the maximum of 65535.
  struct Refused {
    std::string servers, error;
  } refused[] = {
      {R"({"type": "h3", "tag": "a", "server": "127.0.0.1", "path": "dns-query"})", "dns.servers[0].path"},
      {R"({"type": "h3", "tag": "a", "server": "127.0.0.1", "path": "/a b"})", "dns.servers[0].path"},
      {R"({"type": "h3", "tag": "a", "server": "127.0.0.1", "headers": {"X-A": "1\r\nX-B: 2"}})", "dns.servers[0].headers"},
      {R"({"type": "h3", "tag": "a", "server": "127.0.0.1", "server_port": 70000})", "dns.servers[0].server_port"},
      {R"({"type": "h3", "tag": "a", "server": "127.0.0.1", "tls": {"reality": {"enabled": true}}})", "reality"},
      {R"({"type": "h3", "tag": "a", "server": "127.0.0.1", "version": 3})", "dns.servers[0]: unknown field \"version\""},
      {R"({"type": "h3", "tag": "a"})", "missing server address"},
      {R"({"tag": "a", "address": "h3://127.0.0.1:99999/dns-query"})", "dns.servers[0].address"},
  };
  for (const auto& c : refused) {
    auto r = check(c.servers);
    EXPECT_NE(r.status.code, 0) << c.servers;
    // Both streams are searched, so it doesn't matter which one the core reports the error on.
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << c.servers << "\n  got: " << r.out << r.err;
  }
}

}  // namespace
}  // namespace zv::test::interop
