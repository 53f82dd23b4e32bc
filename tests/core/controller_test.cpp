// The controller against curl and raw sockets on loopback: authentication on every route, the traffic
// stream, the connection list and closing, selector switching and delay tests.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/api/controller.hpp"
#include "engine_fixture.hpp"
#include "peers.hpp"

namespace zv::test {
namespace {

using namespace zv::engine;
using nlohmann::json;

constexpr const char* kSecret = "s3cret-token";

struct Controlled {
  explicit Controlled(const Peers& peers)
      : e(fmt::format(R"({{
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [
      {{"type": "selector", "tag": "pick", "outbounds": ["one", "two"], "default": "one"}},
      {{"type": "recording", "tag": "one", "port": {0}}},
      {{"type": "recording", "tag": "two", "port": {0}}},
      {{"type": "direct", "tag": "direct"}}
    ],
    "route": {{"rules": [{{"ip_cidr": ["127.0.0.1/32"], "outbound": "direct"}}], "final": "pick"}},
    "experimental": {{"clash_api": {{"external_controller": "127.0.0.1:0", "secret": "{1}"}}}}
  }})",
                      peers.echo_port(), kSecret)) {
    if (!e.engine) return;
    auto* c = dynamic_cast<ClashController*>(e.engine->services().at(0).get());
    if (c != nullptr) port = c->port();
  }
  [[nodiscard]] std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // A request with the right secret unless `auth` says otherwise.
  Answer call(const std::string& method, const std::string& path, std::optional<std::string> auth = std::nullopt,
              const std::string& body = {}, const std::string& max_time = "10") const {
    std::vector<std::string> args{"--max-time", max_time, "-X", method, "-w", "\n%{http_code}"};
    std::string header = auth ? *auth : fmt::format("Authorization: Bearer {}", kSecret);
    if (!header.empty()) args.insert(args.end(), {"-H", header});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    args.push_back(url(path));
    auto out = curl(args);
    Answer a;
    auto nl = out.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.out.c_str() + nl + 1);
    a.body = out.out.substr(0, nl);
    return a;
  }

  RunningEngine e;
  uint16_t port = 0;
};

TEST(Controller, EveryRouteNeedsTheSecret) {
  Peers peers;
  Controlled c(peers);
  ASSERT_TRUE(c.e.engine);
  ASSERT_NE(c.port, 0);
  std::string delay = fmt::format("?url=http%3A%2F%2F127.0.0.1%3A{}%2Fgenerate_204&timeout=3000", peers.http_port());
  struct Route {
    std::string method, path, body;
    int ok;
  };
  const Route routes[] = {
      {"GET", "/version", "", 200},
      {"GET", "/configs", "", 200},
      {"GET", "/connections", "", 200},
      {"DELETE", "/connections", "", 204},
      {"DELETE", "/connections/00000000-0000-4000-8000-000000000000", "", 404},
      {"GET", "/proxies", "", 200},
      {"PUT", "/proxies/pick", R"({"name":"two"})", 204},
      {"GET", "/proxies/direct/delay" + delay, "", 200},
      {"GET", "/group/pick/delay" + delay, "", 200},
      {"GET", "/traffic", "", 200},
  };
  const std::optional<std::string> refused[] = {std::string(), std::string("Authorization: Bearer wrong"),
                                                std::string("Authorization: s3cret-token"),
                                                std::string("Authorization: Bearer s3cret-token-and-more")};
  for (const auto& r : routes) {
    for (const auto& auth : refused) {
      auto a = c.call(r.method, r.path, auth, r.body, "3");
      EXPECT_EQ(a.status, 401) << r.method << " " << r.path << " with " << *auth;
    }
    // The stream never ends by itself; curl gives up after its time limit with the status known.
    auto a = c.call(r.method, r.path, std::nullopt, r.body, r.path == "/traffic" ? "2" : "10");
    EXPECT_EQ(a.status, r.ok) << r.method << " " << r.path << ": " << a.body;
  }
  auto version = json::parse(c.call("GET", "/version").body);
  EXPECT_TRUE(version["version"].is_string());
  auto configs = json::parse(c.call("GET", "/configs").body);
  EXPECT_EQ(configs["mode"], "rule");
  EXPECT_EQ(c.call("GET", "/nowhere").status, 404);
}

TEST(Controller, TrafficSendsALineEverySecondWhileIdle) {
  Peers peers;
  Controlled c(peers);
  ASSERT_TRUE(c.e.engine);
  auto out = curl({"--max-time", "5.5", "-H", fmt::format("Authorization: Bearer {}", kSecret), c.url("/traffic")});
  EXPECT_EQ(out.status.code, 28) << "curl stops at its time limit, the stream does not end";
  std::vector<std::string> lines;
  std::string s = out.out;
  for (size_t nl; (nl = s.find('\n')) != std::string::npos; s.erase(0, nl + 1)) lines.push_back(s.substr(0, nl));
  EXPECT_TRUE(s.empty()) << "every line is flushed whole";
  EXPECT_GE(lines.size(), 4U);
  EXPECT_LE(lines.size(), 6U);
  for (const auto& l : lines) EXPECT_EQ(l, R"({"up":0,"down":0})");
}

TEST(Controller, TrafficAndConnectionsCountTheSameBytes) {
  Peers peers;
  Controlled c(peers);
  ASSERT_TRUE(c.e.engine);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.e.port()));
  asio::write(s, asio::buffer(std::string("CONNECT echo.test:7 HTTP/1.1\r\n\r\n")));
  asio::streambuf head;
  asio::read_until(s, head, "\r\n\r\n");
  std::string payload(100000, 'x');
  asio::write(s, asio::buffer(payload));
  std::string back(payload.size(), '\0');
  asio::read(s, asio::buffer(back));

  auto list = json::parse(c.call("GET", "/connections").body);
  ASSERT_EQ(list["connections"].size(), 1U) << list.dump();
  const auto& conn = list["connections"][0];
  EXPECT_TRUE(std::regex_match(conn["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(conn["metadata"]["network"], "tcp");
  EXPECT_EQ(conn["metadata"]["host"], "echo.test");
  EXPECT_EQ(conn["metadata"]["destinationPort"], "7");
  EXPECT_EQ(conn["metadata"]["sourceIP"], "127.0.0.1");
  EXPECT_EQ(conn["metadata"]["sourcePort"], std::to_string(s.local_endpoint().port()));
  EXPECT_EQ(conn["metadata"]["type"], "mixed/in");
  EXPECT_TRUE(std::regex_match(conn["start"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << conn["start"];
  EXPECT_EQ(conn["chains"], json::array({"one", "pick"}));
  EXPECT_EQ(conn["upload"], payload.size());
  EXPECT_EQ(conn["download"], payload.size());
  EXPECT_EQ(list["uploadTotal"], payload.size());
  EXPECT_EQ(list["downloadTotal"], payload.size());

  // The same counters feed the stream: bytes moved while it runs add up in its lines.
  CommandOutput stream;
  std::thread reader(
      [&] { stream = curl({"--max-time", "3.5", "-H", fmt::format("Authorization: Bearer {}", kSecret), c.url("/traffic")}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  asio::write(s, asio::buffer(payload));
  asio::read(s, asio::buffer(back));
  reader.join();
  uint64_t up = 0, down = 0;
  std::string text = stream.out;
  for (size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
    auto line = json::parse(text.substr(0, nl));
    up += line["up"].get<uint64_t>();
    down += line["down"].get<uint64_t>();
  }
  EXPECT_EQ(up, payload.size());
  EXPECT_EQ(down, payload.size());
  list = json::parse(c.call("GET", "/connections").body);
  EXPECT_EQ(list["uploadTotal"], 2 * payload.size());
  EXPECT_EQ(list["connections"][0]["download"], 2 * payload.size());
}

// A plain proxied request moves little besides its heads; they count as traffic like any other bytes.
TEST(Controller, PlainHttpRequestsCountTheirHeads) {
  Peers peers;
  Controlled c(peers);
  ASSERT_TRUE(c.e.engine);
  auto r = curl({"-x", fmt::format("http://127.0.0.1:{}", c.e.port()),
                 fmt::format("http://127.0.0.1:{}/counted", peers.http_port())});
  EXPECT_EQ(r.out, "GET /counted");
  auto list = json::parse(c.call("GET", "/connections").body);
  // At least the request line and Host header went up; the status line, a length header and the body
  // came down.
  EXPECT_GE(list["uploadTotal"].get<uint64_t>(), fmt::format("GET /counted HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                                             peers.http_port()).size());
  EXPECT_GE(list["downloadTotal"].get<uint64_t>(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nGET /counted").size());
}

// GET /connections over a raw socket (no client library in the way); null unless a 200 with JSON came back.
json connection_listing(uint16_t controller_port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), controller_port));
  asio::write(s, asio::buffer(fmt::format(
                     "GET /connections HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
                     kSecret)));
  std::string all;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(all), ec);
  auto body = all.find("\r\n\r\n");
  if (!all.starts_with("HTTP/1.1 200") || body == std::string::npos) return json();
  return json::parse(all.substr(body + 4), nullptr, false);
}

// Two recording outbounds behind the mixed inbound: hosts under "two.test" go to "two", the rest to "one".
std::string two_route_config(const Peers& peers) {
  return fmt::format(R"({{
    "log": {{"level": "warn"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [
      {{"type": "recording", "tag": "one", "port": {0}}},
      {{"type": "recording", "tag": "two", "port": {0}}}
    ],
    "route": {{"rules": [{{"domain_suffix": ["two.test"], "outbound": "two"}}], "final": "one"}},
    "experimental": {{"clash_api": {{"external_controller": "127.0.0.1:0", "secret": "{1}"}}}}
  }})",
                     peers.http_port(), kSecret);
}

// A kept-alive plain HTTP connection is routed again for each new host while the controller lists it
// from another thread: every listing must show one whole route (host, chain and rule of the same
// request), and reading it must never touch what the connection is replacing.
TEST(Controller, ListingAKeptAliveConnectionThatChangesHostsSeesWholeRoutes) {
  Peers peers;
  engine::EngineTuning tuning;
  tuning.threads = 2;  // two clients: at least one runs on another thread than the controller
  RunningEngine e(two_route_config(peers), tuning);
  ASSERT_TRUE(e.engine);
  auto* controller = dynamic_cast<ClashController*>(e.engine->services().at(0).get());
  ASSERT_NE(controller, nullptr);
  const uint16_t controller_port = controller->port();

  constexpr int kRequests = 300;
  std::atomic<int> clients_done{0};
  std::vector<std::string> client_errors(2);
  auto client = [&](int k) {
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
      asio::streambuf in;
      for (int i = 0; i < kRequests; ++i) {
        // Names of changing lengths, so each new route's strings need storage of their own.
        std::string host = fmt::format("c{}-{}-{}.{}.test", k, i, std::string(static_cast<size_t>(i % 41), 'x'),
                                       i % 2 == 0 ? "one" : "two");
        asio::write(s, asio::buffer(fmt::format("GET http://{0}/p{1} HTTP/1.1\r\nHost: {0}\r\n\r\n", host, i)));
        size_t n = asio::read_until(s, in, "\r\n\r\n");
        std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(n));
        in.consume(n);
        auto at = head.find("Content-Length: ");
        if (at == std::string::npos) throw std::runtime_error("answer without a length: " + head);
        size_t len = std::stoul(head.substr(at + 16));
        if (in.size() < len) asio::read(s, in, asio::transfer_exactly(len - in.size()));
        std::string body(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(len));
        in.consume(len);
        if (body != fmt::format("GET /p{}", i)) throw std::runtime_error("wrong answer: " + body);
      }
    } catch (const std::exception& ex) {
      client_errors[static_cast<size_t>(k)] = ex.what();
    }
    ++clients_done;
  };
  std::thread first(client, 0), second(client, 1);

  auto list_connections = [&] { return connection_listing(controller_port); };
  int listings = 0, seen = 0;
  std::vector<std::string> torn;
  while (clients_done.load() < 2) {
    auto list = list_connections();
    ASSERT_TRUE(list.is_object()) << "the controller answered with something else than a listing";
    ++listings;
    for (const auto& conn : list["connections"]) {
      std::string host = conn["metadata"]["host"];
      if (host.empty()) continue;
      ++seen;
      bool two = host.ends_with(".two.test");
      if (conn["chains"] != json::array({two ? "two" : "one"}) ||
          (conn["rule"] == "final") == two) {
        torn.push_back(conn.dump());
      }
    }
  }
  first.join();
  second.join();
  EXPECT_EQ(client_errors, std::vector<std::string>(2));
  EXPECT_TRUE(torn.empty()) << torn.size() << " listings mixed two routes, e.g. " << torn.front();
  EXPECT_GT(seen, 0) << "no listing in " << listings << " overlapped the requests";
}

// Whichever way a connection enters the mixed inbound (a plain proxy request on a kept-alive connection,
// CONNECT or SOCKS5), the listing shows the same route for the same host: the rule that matched with no
// payload, or "final" with the default outbound as the payload.
TEST(Controller, EveryWayIntoTheMixedInboundListsTheSameRoute) {
  Peers peers;
  RunningEngine e(two_route_config(peers));
  ASSERT_TRUE(e.engine);
  auto* controller = dynamic_cast<ClashController*>(e.engine->services().at(0).get());
  ASSERT_NE(controller, nullptr);

  asio::io_context io;
  auto open = [&] {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), e.port()));
    return s;
  };
  // Reads up to and including the end of an HTTP head.
  auto read_head = [](tcp::socket& s) {
    std::string head;
    asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n");
    return head;
  };
  enum class Way { plain, connect, socks };
  // Each way opens a connection to `host` and leaves it open, routed, for the listing.
  auto enter = [&](Way way, const std::string& host) {
    tcp::socket s = open();
    if (way == Way::plain) {
      asio::write(s, asio::buffer(fmt::format("GET http://{0}/kept HTTP/1.1\r\nHost: {0}\r\n\r\n", host)));
      std::string answer = read_head(s);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    } else if (way == Way::connect) {
      asio::write(s, asio::buffer(fmt::format("CONNECT {0}:80 HTTP/1.1\r\nHost: {0}:80\r\n\r\n", host)));
      std::string answer = read_head(s);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    } else {
      asio::write(s, asio::buffer(std::string("\x05\x01\x00", 3)));
      char reply[10];
      asio::read(s, asio::buffer(reply, 2));
      std::string req("\x05\x01\x00\x03", 4);
      req += static_cast<char>(host.size());
      req += host;
      req += std::string("\x00\x50", 2);
      asio::write(s, asio::buffer(req));
      asio::read(s, asio::buffer(reply, 10));
      EXPECT_EQ(reply[1], 0);
    }
    return s;
  };
  struct Case {
    Way way;
    std::string host, chain, rule, payload;
  } cases[] = {
      {Way::plain, "p.one.test", "one", "final", "one"},
      {Way::plain, "p.two.test", "two", "", ""},
      {Way::connect, "c.one.test", "one", "final", "one"},
      {Way::connect, "c.two.test", "two", "", ""},
      {Way::socks, "s.one.test", "one", "final", "one"},
      {Way::socks, "s.two.test", "two", "", ""},
  };
  std::vector<tcp::socket> held;
  for (const auto& k : cases) held.push_back(enter(k.way, k.host));

  auto list = connection_listing(controller->port());
  ASSERT_TRUE(list.is_object()) << "the controller did not list the connections";
  std::string matched_rule;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    json found;
    for (const auto& conn : list["connections"]) {
      if (conn["metadata"]["host"] == k.host) found = conn;
    }
    ASSERT_TRUE(found.is_object()) << list.dump();
    EXPECT_EQ(found["chains"], json::array({k.chain}));
    EXPECT_EQ(found["rulePayload"], k.payload);
    if (k.rule.empty()) {
      // The matching rule's text, the same for every way in.
      EXPECT_NE(found["rule"], "final");
      if (matched_rule.empty()) matched_rule = found["rule"];
      EXPECT_EQ(found["rule"], matched_rule);
    } else {
      EXPECT_EQ(found["rule"], k.rule);
    }
  }
}

TEST(Controller, ClosingAConnectionByIdEndsTheClientsDownload) {
  Peers peers;
  Controlled c(peers);
  ASSERT_TRUE(c.e.engine);
  HoldingServer server;
  SpawnOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  auto child = spawn({"curl", "-sS", "--max-time", "30", "-x", fmt::format("http://127.0.0.1:{}", c.e.port()),
                      fmt::format("http://127.0.0.1:{}/big", server.port())},
                     o);
  ASSERT_TRUE(child) << child.error();
  std::string id;
  for (int i = 0; i < 200 && id.empty(); ++i) {
    auto list = json::parse(c.call("GET", "/connections").body);
    for (const auto& conn : list["connections"]) {
      if (conn["metadata"]["destinationPort"] == std::to_string(server.port())) id = conn["id"];
    }
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(child->try_wait(), std::nullopt) << "the download is still running";
  EXPECT_EQ(c.call("DELETE", "/connections/" + id).status, 204);
  auto status = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "curl still runs after its connection was closed";
  EXPECT_EQ(status->code, 18) << "curl saw the transfer cut short";
  EXPECT_EQ(c.call("DELETE", "/connections/" + id).status, 404);
  EXPECT_TRUE(json::parse(c.call("GET", "/connections").body)["connections"].empty());
}

TEST(Controller, ProxiesSwitchSelectorsAndRunDelayTests) {
  Peers peers;
  Controlled c(peers);
  ASSERT_TRUE(c.e.engine);
  auto proxies = json::parse(c.call("GET", "/proxies").body)["proxies"];
  EXPECT_EQ(proxies["pick"]["type"], "Selector");
  EXPECT_EQ(proxies["pick"]["now"], "one");
  EXPECT_EQ(proxies["pick"]["all"], json::array({"one", "two"}));
  EXPECT_EQ(proxies["direct"]["type"], "Direct");
  EXPECT_EQ(proxies["direct"]["history"], json::array());

  struct Put {
    std::string path, body;
    int status;
  };
  const Put puts[] = {
      {"/proxies/pick", R"({"name":"two"})", 204},  {"/proxies/pick", R"({"name":"nope"})", 400},
      {"/proxies/pick", R"({"nam":"two"})", 400},   {"/proxies/pick", "not json", 400},
      {"/proxies/nogroup", R"({"name":"two"})", 404}, {"/proxies/direct", R"({"name":"two"})", 400},
  };
  for (const auto& p : puts) EXPECT_EQ(c.call("PUT", p.path, std::nullopt, p.body).status, p.status) << p.path << p.body;
  EXPECT_EQ(json::parse(c.call("GET", "/proxies").body)["proxies"]["pick"]["now"], "two");

  std::string ok = fmt::format("url=http%3A%2F%2F127.0.0.1%3A{}%2Fgenerate_204&timeout=3000", peers.http_port());
  auto d = c.call("GET", "/proxies/direct/delay?" + ok);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_GE(json::parse(d.body)["delay"].get<int>(), 1);
  // A 200 is not the connectivity check's answer; a closed port fails; a missing url is the caller's fault.
  auto wrong = c.call("GET", fmt::format("/proxies/direct/delay?url=http://127.0.0.1:{}/other", peers.http_port()));
  EXPECT_EQ(wrong.status, 503) << wrong.body;
  EXPECT_EQ(c.call("GET", "/proxies/direct/delay?timeout=100").status, 400);
  EXPECT_EQ(c.call("GET", "/proxies/none/delay?" + ok).status, 404);

  // Members of the group are tested at once; "one" and "two" reach the echo server, which never
  // answers HTTP, so they fail by the timeout.
  auto g = c.call("GET", fmt::format("/group/pick/delay?url=http://127.0.0.1:{}/generate_204&timeout=500",
                                     peers.http_port()));
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(json::parse(g.body), (json{{"one", 0}, {"two", 0}}));
  EXPECT_EQ(c.call("GET", "/group/direct/delay?" + ok).status, 404);

  proxies = json::parse(c.call("GET", "/proxies").body)["proxies"];
  ASSERT_EQ(proxies["direct"]["history"].size(), 2U);
  EXPECT_GE(proxies["direct"]["history"][0]["delay"].get<int>(), 1);
  EXPECT_EQ(proxies["direct"]["history"][1]["delay"], 0);
  EXPECT_EQ(proxies["two"]["history"].back()["delay"], 0);
  EXPECT_TRUE(std::regex_match(proxies["direct"]["history"][0]["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(Controller, OversizedAndMalformedRequestsAreRefusedCleanly) {
  Peers peers;
  Controlled c(peers);
  ASSERT_TRUE(c.e.engine);
  auto exchange = [&](const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), c.port));
    boost::system::error_code ec;
    asio::write(s, asio::buffer(request), ec);  // the controller may close before taking all of it
    std::string answer;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      answer.append(buf, n);
    }
    return answer;
  };
  std::string huge = fmt::format("GET /version HTTP/1.1\r\nAuthorization: Bearer {}\r\nX-Big: {}\r\n\r\n", kSecret,
                                 std::string(1 << 20, 'a'));
  EXPECT_TRUE(exchange(huge).starts_with("HTTP/1.1 431 ")) << "the answer comes and the connection closes";
  EXPECT_TRUE(exchange("NOT-HTTP\r\n\r\n").starts_with("HTTP/1.1 400 "));
  std::string big_body = fmt::format(
      "PUT /proxies/pick HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: 10000000\r\n\r\n", kSecret);
  EXPECT_TRUE(exchange(big_body).starts_with("HTTP/1.1 413 "));
  // Still serving.
  EXPECT_EQ(c.call("GET", "/version").status, 200);
}

// Connections without the secret, idle or refused, twice as many as the controller holds: an
// authorized client already streaming keeps its stream, and a new authorized request is answered.
TEST(Controller, AuthorizedRequestsAreServedWhileAFloodHoldsEverySlot) {
  Peers peers;
  Controlled c(peers);
  ASSERT_TRUE(c.e.engine);
  const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), c.port);
  asio::io_context io;
  auto read_some = [](tcp::socket& s) {
    char buf[512];
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    return ec ? std::string() : std::string(buf, n);
  };
  tcp::socket stream(io);
  stream.connect(to);
  asio::write(stream, asio::buffer(fmt::format("GET /traffic HTTP/1.1\r\nHost: c\r\nAuthorization: Bearer {}\r\n\r\n", kSecret)));
  ASSERT_TRUE(read_some(stream).starts_with("HTTP/1.1 200 "));

  std::vector<std::unique_ptr<tcp::socket>> flood;
  for (int i = 0; i < 256; ++i) {
    flood.push_back(std::make_unique<tcp::socket>(io));
    flood.back()->connect(to);
    // Every other one asks without the secret and keeps its connection.
    if (i % 2 == 1) {
      asio::write(*flood.back(), asio::buffer(std::string_view("GET /version HTTP/1.1\r\nHost: c\r\n\r\n")));
      EXPECT_TRUE(read_some(*flood.back()).starts_with("HTTP/1.1 401 ")) << i;
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto a = c.call("GET", "/version");
    EXPECT_EQ(a.status, 200) << a.body;
  }
  // The stream goes on: its next line comes.
  std::string more;
  while (more.find("\"up\"") == std::string::npos) {
    std::string got = read_some(stream);
    ASSERT_FALSE(got.empty()) << "the authorized stream was closed";
    more += got;
  }
}

TEST(Controller, WithoutASecretOnlyLoopbackMayListen) {
  auto e = build_engine(R"({"experimental": {"clash_api": {"external_controller": "0.0.0.0:0"}}})");
  ASSERT_TRUE(e) << e.error();
  auto s = (*e)->start();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("needs a secret"), std::string::npos) << s.error();
  // A taken port fails the start.
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto e2 = build_engine(fmt::format(R"({{"experimental": {{"clash_api": {{"external_controller": "127.0.0.1:{}"}}}}}})",
                                     taken.local_endpoint().port()));
  ASSERT_TRUE(e2) << e2.error();
  auto s2 = (*e2)->start();
  ASSERT_FALSE(s2);
  EXPECT_NE(s2.error().find("listen tcp"), std::string::npos) << s2.error();
}

}  // namespace
}  // namespace zv::test
