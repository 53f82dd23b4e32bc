// The whole path a person takes, in the real vesmark-client under Xvfb with the real converter and core:
// the boot reveals the window, a subscription is added from an HTTPS address (a loopback server with a
// certificate authority made here), its nodes are listed without those the core cannot run, and a
// manual-mode connect with the routing a
// new profile has (rules, with the built-in rule sets on a host nobody can reach here) reaches
// "Connected" while the home page names the sets it lacks. curl through the proxy port then reaches a
// loopback web server by a host name only the shadowsocks node (Debian's ss-server) can resolve, so the
// rules sent it through the node; an address the rules send direct goes through the node only after
// the switch to global routing. Screenshots of the subscriptions page and the connected home page are
// left for a person to look at.
//
// Everything runs in a network and mount namespace made for the test: the client's egress probe and
// the rule-set downloads ask public hosts, and only loopback exists here, so they fail at once instead
// of leaving the machine. The mount namespace lets the system certificate bundle name the test's
// authority for this process tree only, since the client trusts nothing but the system store; ss-server
// gets a mount namespace of its own whose /etc/hosts holds the test's host names.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include "tests/client/diagnostics/internet.hpp"
#include "tests/client/subscriptions/test_server.hpp"
#include "xvfb_support.hpp"

namespace {

using namespace ui_client_test;

std::string read_text(const fs::path& file) {
  std::ostringstream out;
  out << std::ifstream(file).rdbuf();
  return out.str();
}

// Host names that resolve only inside ss-server's mount namespace: a request that reaches their server
// went through the node.
constexpr const char* kWebHost = "web.zorvantel.test";
constexpr const char* kGeoHost = "geo.zorvantel.test";

// Where the page waits while the test takes screenshots and sends traffic: a loopback address the page
// polls with the step it reached, answered "go" once the test has released that step.
class Gate {
 public:
  Gate() {
    server_.route("/gate", [this](const subs_test::Seen& seen) {
      std::lock_guard lock(mutex_);
      const bool go = released_.count(seen.target.substr(seen.target.find('=') + 1)) > 0;
      return subs_test::Reply{200, {{"Access-Control-Allow-Origin", "*"}}, go ? "go" : "wait"};
    });
  }
  [[nodiscard]] std::string url() const { return server_.base() + "/gate"; }
  void release(const std::string& step) {
    std::lock_guard lock(mutex_);
    released_.insert(step);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> released_;
  subs_test::TestServer server_;  // last, so it stops before what its route reads goes away
};

std::string joined(const zv::json& rows) {
  std::string all;
  for (auto& row : rows) all += row.get<std::string>() + "\n";
  return all;
}

TEST(UiInClientEndToEnd, AddSubscriptionOverHttpsThenConnectByRulesAndBrowseThroughTheNode) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  for (const char* tool : {"ss-server", "curl", "unshare"}) {
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  }
  zv::TempDir dir("ui-connect-xvfb");
  const fs::path root = dir.path();
  subs_test::TestCa ca(root);
  {
    std::ofstream bundle(root / "bundle.pem");
    bundle << std::ifstream(kSystemBundle).rdbuf() << "\n" << std::ifstream(ca.ca_file()).rdbuf();
  }
  if (auto why = enter_namespaces(root / "bundle.pem")) GTEST_SKIP() << *why;

  // The node: Debian's shadowsocks server on loopback, verbose so that it names what it connects to,
  // resolving the test's host names through the hosts file only it sees.
  std::ofstream(root / "node-hosts") << "127.0.0.1 localhost " << kWebHost << " " << kGeoHost << "\n";
  const std::uint16_t ss_port = free_port();
  const fs::path ss_log = root / "ss-server.log";
  auto ss = zv::spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                       "mount --bind '" + (root / "node-hosts").string() + "' /etc/hosts && exec ss-server -s 127.0.0.1 -p " +
                           std::to_string(ss_port) + " -k e2e-pass-word -m chacha20-ietf-poly1305 -v >'" + ss_log.string() +
                           "' 2>&1"});
  ASSERT_TRUE(ss.ok()) << ss.error();
  for (auto until = std::chrono::steady_clock::now() + 30s; !accepts(ss_port) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(accepts(ss_port)) << "ss-server did not listen";

  // The web server the traffic must reach, and the HTTPS server with the subscription: two share links
  // to the node, after nodes the core cannot run as their providers publish them (an old stream cipher,
  // vmess over mKCP, hysteria over faketcp, a tuic node whose uuid is none), which the import leaves out
  // instead of refusing the subscription.
  subs_test::TestServer web;
  web.route("/page", [](const subs_test::Seen&) { return subs_test::Reply{200, {}, "through the node\n"}; });
  const std::string userinfo = base64url("chacha20-ietf-poly1305:e2e-pass-word");
  const std::string ss_port_text = std::to_string(ss_port);
  const std::string vmess_kcp = base64url(R"({"v":"2","ps":"Old KCP","add":"127.0.0.1","port":")" + ss_port_text +
                                          R"(","id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"kcp"})");
  const std::string body = "ss://" + base64url("aes-256-cfb:e2e-pass-word") + "@127.0.0.1:" + ss_port_text + "#Old%20CFB\n" +
                           "vmess://" + vmess_kcp + "\n" + "hysteria://127.0.0.1:" + ss_port_text +
                           "?auth=x&protocol=faketcp#Old%20FakeTCP\n" + "tuic://u:p@127.0.0.1:" + ss_port_text + "#Old%20TUIC\n" +
                           "ss://" + userinfo + "@127.0.0.1:" + ss_port_text + "#Loopback%20A\n" + "ss://" + userinfo +
                           "@127.0.0.1:" + ss_port_text + "#Loopback%20B\n";
  subs_test::TestServer subscriptions(&ca);
  subscriptions.route("/sub", [&](const subs_test::Seen&) { return subs_test::Reply{200, {}, body}; });

  // The geolocation service and trace endpoint of the exit check, answering with the address they see,
  // under a name only the node resolves.
  diag_test::Internet outside(root, {kGeoHost});
  outside.route("/", [](const diag_test::Request& r) {
    return diag_test::Answer{200, {}, R"({"success":true,"ip":")" + r.peer +
                                          R"(","country_code":"NL","connection":{"asn":64500,"isp":"Loopback ISP"}})"};
  });
  outside.route("/cdn-cgi/trace", [](const diag_test::Request& r) { return diag_test::Answer{200, {}, "ip=" + r.peer + "\n"}; });
  const std::string outside_base = "https://" + std::string(kGeoHost) + ":" + std::to_string(outside.port());
  std::ofstream(root / "outside.json") << zv::json({{"geoUrl", outside_base + "/"},
                                                    {"traceUrl", outside_base + "/cdn-cgi/trace"},
                                                    {"traceV6Url", outside_base + "/cdn-cgi/trace"},
                                                    {"caFile", outside.ca_file().string()}})
                                              .dump();

  Gate gate;
  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path script = root / "checks.js";
  {
    std::ofstream out(script);
    zv::json setup{{"name", "E2E Loopback"},
                   {"url", subscriptions.base("localhost") + "/sub?token=e2e"},
                   {"gate", gate.url()}};
    out << "window.VESMARK_E2E = " << setup.dump() << ";\n"
        << std::ifstream(std::string(UI_TEST_SOURCE_DIR) + "/connect_flow_checks.js").rdbuf();
  }
  const fs::path report = root / "report.jsonl";
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, script.string(), report);
  (*o.env)["GSETTINGS_BACKEND"] = "keyfile";
  (*o.env)["VESMARK_TEST_OUTSIDE"] = (root / "outside.json").string();
  o.new_process_group = true;
  // Started the way `make run` starts it, from the build's program folder, where the converter and the
  // core lie beside the client.
  auto client = zv::spawn({std::string(ZV_SOURCE_DIR) + "/scripts/run-main", ZV_BUILD_DIR}, o);
  ASSERT_TRUE(client.ok()) << client.error();
  GroupReaper reaper{client->pid()};

  // The boot reveals the window at rest.
  auto revealed = reported(report, "revealed", 120s);
  ASSERT_TRUE(revealed) << "the page never reported";
  ASSERT_EQ(revealed->value("step", ""), "revealed") << revealed->dump();
  EXPECT_EQ(revealed->value("title", ""), "Overview");
  EXPECT_EQ(revealed->value("heading", ""), "Disconnected");

  // The subscription arrives over HTTPS, trusted through the test authority, and lists both nodes.
  auto added = reported(report, "added", 120s);
  ASSERT_TRUE(added && added->value("step", "") == "added") << (added ? added->dump() : "no import result");
  EXPECT_TRUE(added->at("alert").is_null()) << added->dump();
  ASSERT_EQ(added->at("cards").size(), 1u) << added->dump();
  EXPECT_NE(added->at("cards")[0].get<std::string>().find("E2E Loopback"), std::string::npos) << added->dump();
  EXPECT_EQ(subscriptions.seen().size(), 1u);
  auto nodes = reported(report, "nodes", 60s);
  ASSERT_TRUE(nodes && nodes->value("step", "") == "nodes") << (nodes ? nodes->dump() : "no nodes");
  std::vector<std::string> tags;
  for (auto& t : nodes->at("tags")) tags.push_back(t.get<std::string>());
  EXPECT_NE(std::find(tags.begin(), tags.end(), "Loopback A"), tags.end()) << nodes->dump();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "Loopback B"), tags.end()) << nodes->dump();
  for (const char* refused : {"Old CFB", "Old KCP", "Old FakeTCP", "Old TUIC"})
    EXPECT_EQ(std::find(tags.begin(), tags.end(), refused), tags.end()) << refused << " " << nodes->dump();

  ASSERT_TRUE(reported(report, "subscriptions-shown", 60s));
  auto shot = screenshot(display->second, "e2e-subscriptions.png");
  EXPECT_TRUE(shot.ok()) << shot.error();
  gate.release("subscriptions-shown");

  // The settings page lists the LAN addresses from `ip`: none in this namespace, which holds only loopback.
  auto lan = reported(report, "lan", 60s);
  ASSERT_TRUE(lan && lan->value("step", "") == "lan") << (lan ? lan->dump() : "no LAN row");
  EXPECT_EQ(lan->value("status", ""), "settings.lanMissing") << lan->dump();

  // Manual mode with the routing a new profile has: the core runs with the mixed port, nothing of the
  // desktop changes, and the rule sets it could not download do not hold the connect back.
  auto connected = reported(report, "connected", 180s);
  ASSERT_TRUE(connected && connected->value("step", "") == "connected") << (connected ? connected->dump() : "no connect");
  ASSERT_EQ(connected->value("heading", ""), "Connected") << connected->dump();
  EXPECT_EQ(connected->value("chip", "").rfind("Connected", 0), 0u) << connected->dump();
  EXPECT_EQ(connected->at("pressed"), zv::json({"Single node", "Manual proxy", "Rule"})) << connected->dump();
  const std::string hint = connected->value("hint", "");
  EXPECT_EQ(hint.rfind("Using ", 0), 0u) << connected->dump();
  EXPECT_NE(hint.find("Loopback"), std::string::npos) << connected->dump();

  // The home page names the built-in sets the core is still trying to download.
  auto sets = reported(report, "rule-sets", 150s);
  ASSERT_TRUE(sets && sets->value("step", "") == "rule-sets") << (sets ? sets->dump() : "no rule-set notice");
  const std::string notice = sets->value("ruleSets", "");
  EXPECT_EQ(notice.rfind("Rule sets not downloaded yet: ", 0), 0u) << notice;
  for (const char* tag : {"geosite-cn", "geoip-cn"}) EXPECT_NE(notice.find(tag), std::string::npos) << notice;
  EXPECT_EQ(sets->value("heading", ""), "Connected") << sets->dump();

  // The exit card: the address the geolocation service saw, which the rules sent through the node, since
  // only the node resolves the service's name; with its provider.
  auto exit = reported(report, "exit", 90s);
  ASSERT_TRUE(exit && exit->value("step", "") == "exit") << (exit ? exit->dump() : "no exit card");
  EXPECT_EQ(exit->value("caption", ""), "Proxy exit") << exit->dump();
  EXPECT_NE(exit->value("address", "").find("127.0.0.1"), std::string::npos) << exit->dump();
  EXPECT_NE(exit->value("provider", "").find("Loopback ISP"), std::string::npos) << exit->dump();
  bool geo_asked = false;
  for (const auto& r : outside.seen()) geo_asked = geo_asked || r.target == "/";
  EXPECT_TRUE(geo_asked);
  EXPECT_NE(read_text(ss_log).find(std::string("connect to ") + kGeoHost), std::string::npos) << read_text(ss_log);
  shot = screenshot(display->second, "e2e-connected.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  // The profile the interface built names the port.
  std::uint16_t port = 0;
  for (const char* sub : {"config", "data"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / sub)) {
      if (entry.path().filename() != "config.json") continue;
      auto doc = zv::parse_json(read_text(entry.path()));
      if (doc && doc->is_object() && doc->contains("inbounds") && !(*doc)["inbounds"].empty())
        port = (*doc)["inbounds"][0].value("listen_port", 0);
    }
  }
  ASSERT_NE(port, 0) << "no profile with an inbound under " << root;
  const std::string web_port = std::to_string(web.port());
  const auto fetch = [&](const std::string& host) {
    auto r = zv::run_command({"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port),
                              "http://" + host + ":" + web_port + "/page"},
                             60s);
    return r.ok() ? r->out : "curl did not run: " + r.error();
  };
  const std::string private_seen = "connect to 127.0.0.1:" + web_port;

  // By rules: the name no rule sends direct goes to the final rule's node, which alone can resolve it;
  // the private address goes direct, past the node.
  EXPECT_EQ(fetch(kWebHost), "through the node\n");
  EXPECT_EQ(fetch("127.0.0.1"), "through the node\n");
  EXPECT_EQ(web.seen().size(), 2u);
  EXPECT_NE(read_text(ss_log).find(std::string("connect to ") + kWebHost + ":" + web_port), std::string::npos)
      << "ss-server never connected to the web server by its name:\n"
      << read_text(ss_log);
  EXPECT_EQ(read_text(ss_log).find(private_seen), std::string::npos) << "the private address went through the node";
  gate.release("rule-traffic");

  // Global routing on the running connection: the built-in sets are no longer wanted, so the notice has
  // gone, and the private address now goes through the node too.
  auto global = reported(report, "global", 150s);
  ASSERT_TRUE(global && global->value("step", "") == "global") << (global ? global->dump() : "no switch to global");
  EXPECT_EQ(global->at("pressed"), zv::json({"Single node", "Manual proxy", "Global"})) << global->dump();
  EXPECT_TRUE(global->at("ruleSets").is_null()) << global->dump();
  EXPECT_EQ(fetch("127.0.0.1"), "through the node\n");
  EXPECT_NE(read_text(ss_log).find(private_seen), std::string::npos) << read_text(ss_log);
  gate.release("global-traffic");

  // The egress probe could reach no public host: the connect still completes, and the log says why.
  auto logs = reported(report, "logs", 60s);
  ASSERT_TRUE(logs && logs->value("step", "") == "logs") << (logs ? logs->dump() : "no logs");
  const std::string all = joined(logs->at("rows"));
  EXPECT_NE(all.find("Proxy traffic could not be confirmed"), std::string::npos) << all;
  EXPECT_NE(all.find("Proxy core started"), std::string::npos) << all;
  EXPECT_EQ(all.find("token=e2e"), std::string::npos) << "the subscription token reached the log:\n" << all;

  auto disconnected = reported(report, "disconnected", 90s);
  ASSERT_TRUE(disconnected && disconnected->value("step", "") == "disconnected")
      << (disconnected ? disconnected->dump() : "no disconnect");
  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
