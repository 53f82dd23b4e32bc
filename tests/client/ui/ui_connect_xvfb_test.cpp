// The whole path a person takes, in the real vesmark-client under Xvfb with the real converter and core:
// the boot reveals the window, a subscription is added from an HTTPS address (a loopback server with a
// certificate authority made here), its nodes are listed, a manual-mode connect reaches "Connected", and
// curl through the proxy port reaches a loopback web server through a shadowsocks node served by
// Debian's ss-server. Screenshots of the subscriptions page and the connected home page are left for a
// person to look at.
//
// Everything runs in a network and mount namespace made for the test: the client's egress probe asks
// public hosts, and only loopback exists here, so it fails at once instead of leaving the machine. The
// mount namespace lets the system certificate bundle name the test's authority for this process tree
// only, since the client trusts nothing but the system store.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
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

std::string joined(const zv::json& rows) {
  std::string all;
  for (auto& row : rows) all += row.get<std::string>() + "\n";
  return all;
}

TEST(UiInClientEndToEnd, AddSubscriptionOverHttpsThenConnectManuallyAndBrowseThroughTheNode) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  for (const char* tool : {"ss-server", "curl"}) {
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

  // The node: Debian's shadowsocks server on loopback, verbose so that it names what it connects to.
  const std::uint16_t ss_port = free_port();
  const fs::path ss_log = root / "ss-server.log";
  auto ss = zv::spawn({"sh", "-c",
                       "exec ss-server -s 127.0.0.1 -p " + std::to_string(ss_port) +
                           " -k e2e-pass-word -m chacha20-ietf-poly1305 -v >'" + ss_log.string() + "' 2>&1"});
  ASSERT_TRUE(ss.ok()) << ss.error();
  for (auto until = std::chrono::steady_clock::now() + 30s; !accepts(ss_port) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(accepts(ss_port)) << "ss-server did not listen";

  // The web server the traffic must reach, and the HTTPS server with the subscription: two share links.
  subs_test::TestServer web;
  web.route("/page", [](const subs_test::Seen&) { return subs_test::Reply{200, {}, "through the node\n"}; });
  const std::string userinfo = base64url("chacha20-ietf-poly1305:e2e-pass-word");
  const std::string body = "ss://" + userinfo + "@127.0.0.1:" + std::to_string(ss_port) + "#Loopback%20A\n" + "ss://" +
                           userinfo + "@127.0.0.1:" + std::to_string(ss_port) + "#Loopback%20B\n";
  subs_test::TestServer subscriptions(&ca);
  subscriptions.route("/sub", [&](const subs_test::Seen&) { return subs_test::Reply{200, {}, body}; });

  // The geolocation service and trace endpoint of the exit check, answering with the address they see.
  diag_test::Internet outside(root);
  outside.route("/", [](const diag_test::Request& r) {
    return diag_test::Answer{200, {}, R"({"success":true,"ip":")" + r.peer +
                                          R"(","country_code":"NL","connection":{"asn":64500,"isp":"Loopback ISP"}})"};
  });
  outside.route("/cdn-cgi/trace", [](const diag_test::Request& r) { return diag_test::Answer{200, {}, "ip=" + r.peer + "\n"}; });
  std::ofstream(root / "outside.json") << zv::json({{"geoUrl", outside.url("/")},
                                                    {"traceUrl", outside.url("/cdn-cgi/trace")},
                                                    {"traceV6Url", outside.url("/cdn-cgi/trace")},
                                                    {"caFile", outside.ca_file().string()}})
                                              .dump();

  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path script = root / "checks.js";
  {
    std::ofstream out(script);
    zv::json setup{{"name", "E2E Loopback"}, {"url", subscriptions.base("localhost") + "/sub?token=e2e"}};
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

  ASSERT_TRUE(reported(report, "subscriptions-shown", 60s));
  auto shot = screenshot(display->second, "e2e-subscriptions.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  // The settings page lists the LAN addresses from `ip`: none in this namespace, which holds only loopback.
  auto lan = reported(report, "lan", 60s);
  ASSERT_TRUE(lan && lan->value("step", "") == "lan") << (lan ? lan->dump() : "no LAN row");
  EXPECT_EQ(lan->value("status", ""), "settings.lanMissing") << lan->dump();

  // Manual mode: the core runs with the mixed port and nothing of the desktop changes.
  auto connected = reported(report, "connected", 180s);
  ASSERT_TRUE(connected && connected->value("step", "") == "connected") << (connected ? connected->dump() : "no connect");
  ASSERT_EQ(connected->value("heading", ""), "Connected") << connected->dump();
  EXPECT_EQ(connected->value("chip", "").rfind("Connected", 0), 0u) << connected->dump();
  const std::string hint = connected->value("hint", "");
  EXPECT_EQ(hint.rfind("Using ", 0), 0u) << connected->dump();
  EXPECT_NE(hint.find("Loopback"), std::string::npos) << connected->dump();
  // The exit card: the address the geolocation service saw, reached through the node (ss-server
  // connects from loopback here), with its provider.
  auto exit = reported(report, "exit", 90s);
  ASSERT_TRUE(exit && exit->value("step", "") == "exit") << (exit ? exit->dump() : "no exit card");
  EXPECT_EQ(exit->value("caption", ""), "Proxy exit") << exit->dump();
  EXPECT_NE(exit->value("address", "").find("127.0.0.1"), std::string::npos) << exit->dump();
  EXPECT_NE(exit->value("provider", "").find("Loopback ISP"), std::string::npos) << exit->dump();
  bool geo_asked_through_node = false;
  for (const auto& r : outside.seen()) geo_asked_through_node = geo_asked_through_node || r.target == "/";
  EXPECT_TRUE(geo_asked_through_node);
  shot = screenshot(display->second, "e2e-connected.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  // The profile the interface built names the port; curl through it reaches the web server, and the
  // shadowsocks server is what connected to it.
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
  auto fetched = zv::run_command({"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port),
                                  "http://127.0.0.1:" + std::to_string(web.port()) + "/page"},
                                 60s);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->out, "through the node\n") << fetched->err;
  EXPECT_EQ(web.seen().size(), 1u);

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

  const std::string relayed = read_text(ss_log);
  EXPECT_NE(relayed.find("127.0.0.1:" + std::to_string(web.port())), std::string::npos)
      << "ss-server never connected to the web server:\n"
      << relayed;
}

}  // namespace
