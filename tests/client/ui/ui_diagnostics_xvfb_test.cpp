// The diagnostics pages in the real vesmark-client under Xvfb with the real converter and core: a
// subscription of three shadowsocks nodes (two served by Debian's ss-server, one whose port is closed)
// is latency-tested on the nodes page, the connected client switches node live and its home page shows
// the new node and exit, the speed test shows its live gauge against a loopback speed service, the
// quality check exports its PNG report, the connections page lists a live curl under its program and
// closes it, and a block policy set there is enforced by the core on the next curl. Screenshots are
// left for a person to look at.
//
// Like the connect flow, everything runs in a network and mount namespace made for the test.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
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

// The main core this test's client runs: its process and the controller its configuration named when it
// started. Probe cores run from configurations outside the test's home and are not counted.
struct RunningCore {
  pid_t pid = 0;
  std::string controller;
  std::string secret;
};

std::vector<RunningCore> main_cores(const fs::path& root) {
  std::vector<RunningCore> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < cmdline.size();) {
      auto end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (argv.size() < 4 || argv[0].find("vesmark-core") == std::string::npos || argv[1] != "run") continue;
    // Only this test's client: other tests may run cores of their own on the machine.
    if (argv[3].rfind(root.string(), 0) != 0) continue;
    auto doc = zv::parse_json(read_text(argv[3]));
    if (!doc || !doc->is_object()) continue;
    RunningCore c{std::stoi(name), "", ""};
    if (doc->contains("experimental") && (*doc)["experimental"].contains("clash_api")) {
      c.controller = (*doc)["experimental"]["clash_api"].value("external_controller", "");
      c.secret = (*doc)["experimental"]["clash_api"].value("secret", "");
    }
    out.push_back(c);
  }
  return out;
}

// The mixed port of the profile the interface handed the core.
std::uint16_t proxy_port(const fs::path& root) {
  for (const char* sub : {"config", "data"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / sub)) {
      if (entry.path().filename() != "config.json") continue;
      auto doc = zv::parse_json(read_text(entry.path()));
      if (doc && doc->is_object() && doc->contains("inbounds") && !(*doc)["inbounds"].empty())
        return (*doc)["inbounds"][0].value("listen_port", 0);
    }
  }
  return 0;
}

TEST(UiDiagnosticsEndToEnd, NodeTestsSpeedQualityConnectionsAndAnApplicationPolicyInTheRealClient) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  for (const char* tool : {"ss-server", "curl", "xdotool"}) {
    if (!tool_present(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  }
  zv::TempDir dir("ui-diagnostics-xvfb");
  const fs::path root = dir.path();
  subs_test::TestCa ca(root);
  {
    std::ofstream bundle(root / "bundle.pem");
    bundle << std::ifstream(kSystemBundle).rdbuf() << "\n" << std::ifstream(ca.ca_file()).rdbuf();
  }
  if (auto why = enter_namespaces(root / "bundle.pem")) GTEST_SKIP() << *why;

  // Two shadowsocks servers, the second leaving from 127.0.0.2, so that the exit address tells the
  // nodes apart.
  auto serve_ss = [](std::uint16_t port, const std::string& outgoing) {
    return zv::spawn({"sh", "-c",
                      "exec ss-server -s 127.0.0.1 -p " + std::to_string(port) + " -b " + outgoing +
                          " -k diag-pass-word -m chacha20-ietf-poly1305 >/dev/null 2>&1"});
  };
  const std::uint16_t ss_port = free_port();
  auto ss = serve_ss(ss_port, "127.0.0.1");
  ASSERT_TRUE(ss.ok()) << ss.error();
  const std::uint16_t ss_port_b = free_port();
  auto ss_b = serve_ss(ss_port_b, "127.0.0.2");
  ASSERT_TRUE(ss_b.ok()) << ss_b.error();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !(accepts(ss_port) && accepts(ss_port_b)) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(accepts(ss_port) && accepts(ss_port_b)) << "ss-server did not listen";
  const std::uint16_t closed_port = free_port();

  // The loopback "internet": latency checks, a speed service, the exit lookups, and an endless download
  // for the curl the connections page watches.
  fs::create_directories(root / "outside");
  diag_test::Internet outside(root / "outside");
  const std::string outside_authority = outside.url("").substr(std::string("https://").size());
  outside.route("/generate_204", diag_test::Answer{204, {}, ""});
  outside.route("/__down", diag_test::Answer{200, {{"Content-Type", "application/octet-stream"}}, "", true});
  outside.route("/__up", [](const diag_test::Request& r) {
    return diag_test::Answer{200, {{"cf-meta-upload-bytes", std::to_string(r.body_size)}}, "{}"};
  });
  outside.route("/", [](const diag_test::Request& r) {
    return diag_test::Answer{200, {}, R"({"success":true,"ip":")" + r.peer +
                                          R"(","country_code":"NL","connection":{"asn":64500,"isp":"Loopback ISP"}})"};
  });
  outside.route("/cdn-cgi/trace", [](const diag_test::Request& r) { return diag_test::Answer{200, {}, "ip=" + r.peer + "\n"}; });
  std::ofstream(root / "outside.json") << zv::json({{"geoUrl", outside.url("/")},
                                                    {"traceUrl", outside.url("/cdn-cgi/trace")},
                                                    {"traceV6Url", outside.url("/cdn-cgi/trace")},
                                                    {"latencyUrls", {outside.url("/generate_204")}},
                                                    {"downloadUrls", {outside.url("/__down")}},
                                                    {"uploadUrl", outside.url("/__up")},
                                                    // Large enough that the download outlasts the page's
                                                    // first readings of the gauge on an idle machine.
                                                    {"downloadLimit", 1u << 30},
                                                    {"uploadLimit", 16u << 20},
                                                    {"caFile", outside.ca_file().string()}})
                                              .dump();

  subs_test::TestServer web;
  web.route("/page", [](const subs_test::Seen&) { return subs_test::Reply{200, {}, "through the node\n"}; });
  const std::string userinfo = base64url("chacha20-ietf-poly1305:diag-pass-word");
  auto link = [&](std::uint16_t port, const std::string& name) {
    return "ss://" + userinfo + "@127.0.0.1:" + std::to_string(port) + "#" + name + "\n";
  };
  const std::string body = link(ss_port, "Loopback%20A") + link(ss_port_b, "Loopback%20B") + link(closed_port, "Closed%20C");
  subs_test::TestServer subscriptions(&ca);
  subscriptions.route("/sub", [&](const subs_test::Seen&) { return subs_test::Reply{200, {}, body}; });

  auto display = start_display();
  ASSERT_TRUE(display.ok()) << display.error();
  const fs::path script = root / "checks.js";
  {
    std::ofstream out(script);
    zv::json setup{{"name", "Diagnostics"}, {"url", subscriptions.base("localhost") + "/sub?token=diag"}};
    out << "window.VESMARK_E2E = " << setup.dump() << ";\n"
        << std::ifstream(std::string(UI_TEST_SOURCE_DIR) + "/diagnostics_flow_checks.js").rdbuf();
  }
  const fs::path report = root / "report.jsonl";
  struct ShowReports {
    fs::path file;
    ~ShowReports() {
      if (::testing::Test::HasFailure()) std::cerr << "page reports:\n" << read_text(file) << "\n";
    }
  } show_reports{report};
  zv::SpawnOptions o;
  o.env = client_env(root, display->second, script.string(), report);
  (*o.env)["GSETTINGS_BACKEND"] = "keyfile";
  (*o.env)["VESMARK_TEST_OUTSIDE"] = (root / "outside.json").string();
  o.new_process_group = true;
  auto client = zv::spawn({std::string(ZV_SOURCE_DIR) + "/scripts/run-main", ZV_BUILD_DIR}, o);
  ASSERT_TRUE(client.ok()) << client.error();
  GroupReaper reaper{client->pid()};

  auto added = reported(report, "added", 180s);
  ASSERT_TRUE(added && added->value("step", "") == "added") << (added ? added->dump() : "no import");

  // The latency test: two nodes answer through ss-server, the closed one fails, with progress shown.
  auto latency = reported(report, "latency", 180s);
  ASSERT_TRUE(latency && latency->value("step", "") == "latency") << (latency ? latency->dump() : "no latency test");
  EXPECT_NE(latency->value("summary", "").find("2 / 3 passed"), std::string::npos) << latency->dump();
  EXPECT_TRUE(latency->value("progressSeen", false)) << latency->dump();
  const auto& pills = latency->at("pills");
  // Each working node answered a second request over the connection its first one opened, and the
  // tooltip says so (the native answer's "warmed" is a boolean).
  for (const char* name : {"Loopback A", "Loopback B"}) {
    EXPECT_NE(pills.at(name).value("pill", "").find(" ms"), std::string::npos) << latency->dump();
    EXPECT_EQ(pills.at(name).value("title", "").rfind("Request time after connection setup; first connection ", 0), 0u)
        << latency->dump();
  }
  EXPECT_EQ(pills.at("Closed C").value("pill", ""), "Timeout / failed") << latency->dump();
  EXPECT_FALSE(pills.at("Closed C").value("title", "").empty()) << latency->dump();
  auto shot = screenshot(display->second, "diag-nodes.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  ASSERT_TRUE(reported(report, "connected", 180s));
  const std::uint16_t port = proxy_port(root);
  ASSERT_NE(port, 0) << "no profile with an inbound under " << root;
  const auto before_switch = main_cores(root);
  ASSERT_EQ(before_switch.size(), 1u) << "expected one running core";
  ASSERT_FALSE(before_switch[0].controller.empty()) << "the core's configuration names no controller";
  // The exit card before the switch: the geolocation service was reached through the first node.
  auto exit_before = reported(report, "exit-before", 120s);
  ASSERT_TRUE(exit_before && exit_before->value("step", "") == "exit-before") << (exit_before ? exit_before->dump() : "no exit card");
  EXPECT_NE(exit_before->value("address", "").find("127.0.0.1"), std::string::npos) << exit_before->dump();

  // The live switch: the same core process, asked through its controller, now uses the chosen node.
  auto switched = reported(report, "switched", 90s);
  ASSERT_TRUE(switched && switched->value("step", "") == "switched") << (switched ? switched->dump() : "no switch");
  EXPECT_EQ(switched->value("notice", ""), "Selected Loopback B") << switched->dump();
  EXPECT_EQ(switched->value("chip", "").rfind("Connected", 0), 0u) << switched->dump();
  const auto after_switch = main_cores(root);
  ASSERT_EQ(after_switch.size(), 1u);
  EXPECT_EQ(after_switch[0].pid, before_switch[0].pid) << "the core was restarted instead of switched";
  auto groups = zv::run_command({"curl", "-s", "--max-time", "10", "-H", "Authorization: Bearer " + before_switch[0].secret,
                                 "http://" + before_switch[0].controller + "/proxies"},
                                30s);
  ASSERT_TRUE(groups.ok()) << groups.error();
  auto proxies = zv::parse_json(groups->out);
  ASSERT_TRUE(proxies && proxies->is_object() && proxies->contains("proxies")) << groups->out;
  std::string chosen;
  for (const auto& [name, group] : (*proxies)["proxies"].items()) {
    if (group.value("type", "") == "Selector" || group.value("type", "") == "selector") chosen += name + "=" + group.value("now", "") + ";";
  }
  EXPECT_NE(chosen.find("=Loopback B;"), std::string::npos) << groups->out;
  auto through = zv::run_command({"curl", "-s", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(port),
                                  "http://127.0.0.1:" + std::to_string(web.port()) + "/page"},
                                 60s);
  ASSERT_TRUE(through.ok()) << through.error();
  EXPECT_EQ(through->out, "through the node\n") << through->err;
  // The home page after the switch: the node card names the new node and the exit card shows the exit
  // the geolocation service now sees, the second server's.
  auto home = reported(report, "home-switched", 120s);
  ASSERT_TRUE(home && home->value("step", "") == "home-switched") << (home ? home->dump() : "the home page never reported");
  EXPECT_EQ(home->value("node", ""), "Loopback B") << home->dump();
  EXPECT_EQ(home->value("hint", ""), "Using Loopback B") << home->dump();
  EXPECT_EQ(home->value("caption", ""), "Proxy exit") << home->dump();
  EXPECT_NE(home->value("address", "").find("127.0.0.2"), std::string::npos) << home->dump();
  EXPECT_NE(home->value("provider", "").find("Loopback ISP"), std::string::npos) << home->dump();
  shot = screenshot(display->second, "diag-switched-home.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  // The speed test: the gauge moved during the download and rests on the download figure.
  auto speed = reported(report, "speed", 240s);
  ASSERT_TRUE(speed && speed->value("step", "") == "speed") << (speed ? speed->dump() : "no speed test");
  EXPECT_TRUE(speed->at("error").is_null()) << speed->dump();
  EXPECT_GT(speed->value("live", 0.0), 0.0) << speed->dump();
  EXPECT_NE(speed->value("cost", "").find("250 MB"), std::string::npos) << speed->dump();
  const auto figures = speed->at("figures");
  ASSERT_EQ(figures.size(), 3u) << speed->dump();
  EXPECT_NE(figures[1].get<std::string>(), "–") << speed->dump();
  EXPECT_NE(figures[2].get<std::string>(), "–") << speed->dump();
  EXPECT_EQ(speed->value("gauge", ""), figures[1].get<std::string>() + " Mbps") << speed->dump();
  shot = screenshot(display->second, "diag-speed.png");
  EXPECT_TRUE(shot.ok()) << shot.error();
  // The quality check scored the node; its report goes through the save dialog, answered here as a
  // person would, and is kept for a person to look at.
  auto exporting = reported(report, "exporting", 300s);
  ASSERT_TRUE(exporting && exporting->value("step", "") == "exporting") << (exporting ? exporting->dump() : "no export");
  const fs::path saved = root / "home" / "quality.png";
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !answered && std::chrono::steady_clock::now() < until;) {
    const std::string dialog = chooser_window(display->second, 10s);
    if (dialog.empty()) continue;
    std::this_thread::sleep_for(1s);  // let it take the keyboard
    shot = screenshot(display->second, "diag-save-dialog.png");
    auto typed = zv::run_command({"env", "DISPLAY=" + display->second, "xdotool", "windowfocus", "--sync", dialog, "key",
                                  "ctrl+a", "type", "--delay", "20", saved.string()},
                                 60s);
    ASSERT_TRUE(typed.ok()) << typed.error();
    std::this_thread::sleep_for(500ms);
    auto enter = zv::run_command({"env", "DISPLAY=" + display->second, "xdotool", "key", "Return"}, 30s);
    ASSERT_TRUE(enter.ok()) << enter.error();
    answered = true;
  }
  ASSERT_TRUE(answered) << "the save dialog never showed";
  auto quality = reported(report, "quality", 120s);
  ASSERT_TRUE(quality && quality->value("step", "") == "quality") << (quality ? quality->dump() : "no quality check");
  EXPECT_EQ(quality->value("status", ""), "Report saved") << quality->dump();
  const std::string bytes = read_text(saved);
  ASSERT_GT(bytes.size(), 8u) << "nothing saved at " << saved;
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  fs::create_directories(UI_TEST_OUTPUT_DIR);
  fs::copy_file(saved, fs::path(UI_TEST_OUTPUT_DIR) / "diag-quality-report.png", fs::copy_options::overwrite_existing);

  // The network check with the automatic node: through three polls of its choice the results stay,
  // and the WebRTC row holds a verdict where the web view has WebRTC, else says it is unavailable.
  auto network = reported(report, "network-check", 240s);
  ASSERT_TRUE(network && network->value("step", "") == "network-check") << (network ? network->dump() : "no network check");
  EXPECT_TRUE(network->at("reset").is_null()) << network->dump();
  EXPECT_EQ(network->at("later"), network->at("checked")) << network->dump();
  const auto& items = network->at("checked").at("items");
  ASSERT_EQ(items.size(), 4u) << network->dump();
  EXPECT_EQ(items[0], "Reachable") << network->dump();
  EXPECT_EQ(items[1], "Connected") << network->dump();
  EXPECT_NE(items[3].get<std::string>().find("127.0.0."), std::string::npos) << network->dump();
  const auto& privacy = network->at("checked").at("privacy");
  ASSERT_EQ(privacy.size(), 3u) << network->dump();
  for (const auto& row : privacy) EXPECT_NE(row, "Not run yet") << network->dump();
  if (network->value("webrtc", false)) EXPECT_NE(privacy[2], "WebRTC is unavailable here") << network->dump();
  else EXPECT_EQ(privacy[2], "WebRTC is unavailable here") << network->dump();
  shot = screenshot(display->second, "diag-network-check.png");
  EXPECT_TRUE(shot.ok()) << shot.error();

  // A live curl: listed under its program, inspected, and closed from the page.
  ASSERT_TRUE(reported(report, "connections-ready", 120s));
  // From here the latency checks wait at the test hosts until the "Test all" below has been seen.
  outside.hold(true, "/generate_204");
  zv::SpawnOptions quiet;
  quiet.capture_stdout = true;
  quiet.capture_stderr = true;
  // The download is paced so that it does not take the processors, but not slower: a close ends it
  // only once curl has read what the core had already handed to the system for it, megabytes of
  // loopback buffers, and at 100 kB/s on a busy machine that took longer than a minute.
  auto slow = zv::spawn({"curl", "-s", "-o", "/dev/null", "--cacert", outside.ca_file().string(), "--limit-rate", "1M", "-x",
                         "http://127.0.0.1:" + std::to_string(port), outside.url("/__down")},
                        quiet);
  ASSERT_TRUE(slow.ok()) << slow.error();
  auto listed = reported(report, "curl-listed", 150s);
  ASSERT_TRUE(listed && listed->value("step", "") == "curl-listed") << (listed ? listed->dump() : "curl never listed");
  // "Test all" with the latency checks held. The page presses it after listing curl; its checks reach
  // the test host only once a probe core has started, which on a busy machine takes a while. Once one
  // waits there, a second curl goes through the core, and the page lists it under curl beside the
  // download: connections are listed while the checks are in flight.
  int held = 0;
  for (auto until = std::chrono::steady_clock::now() + 150s;
       (held = outside.waiting()) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_GT(held, 0) << "no latency check was waiting when curl was listed";
  auto second = zv::spawn({"curl", "-s", "-o", "/dev/null", "--cacert", outside.ca_file().string(), "-x",
                           "http://127.0.0.1:" + std::to_string(port), outside.url("/generate_204")},
                          quiet);
  ASSERT_TRUE(second.ok()) << second.error();
  auto during = reported(report, "listed-during-test", 150s);
  outside.hold(false);
  ASSERT_TRUE(during && during->value("step", "") == "listed-during-test") << (during ? during->dump() : "not listed during the test");
  EXPECT_NE(during->value("row", "").find("curl"), std::string::npos) << during->dump();
  // Let go, the second curl has its answer and ends; the page then opens the download alone.
  EXPECT_TRUE(second->wait_for(60s)) << "the second curl did not end once the checks went on";
  auto details = reported(report, "curl-details", 60s);
  ASSERT_TRUE(details && details->value("step", "") == "curl-details") << (details ? details->dump() : "no details");
  EXPECT_NE(details->value("host", "").find(outside_authority), std::string::npos) << details->dump();
  EXPECT_NE(details->at("process").dump().find("/curl"), std::string::npos) << details->dump();
  shot = screenshot(display->second, "diag-connections.png");
  EXPECT_TRUE(shot.ok()) << shot.error();
  auto closed = reported(report, "curl-closed", 60s);
  ASSERT_TRUE(closed && closed->value("step", "") == "curl-closed") << (closed ? closed->dump() : "not closed");
  // The page with the policy popover open over curl's row (the page moves on at once).
  shot = screenshot(display->second, "diag-closed.png");
  EXPECT_TRUE(shot.ok()) << shot.error();
  // The closed connection ends curl's download, once curl has read what was already on its way.
  auto ended_curl = slow->wait_for(120s);
  EXPECT_TRUE(ended_curl) << "curl kept running after its connection was closed";

  // curl blocked by its policy; the same request succeeded before it was set.
  auto policy = reported(report, "policy-saved", 120s);
  ASSERT_TRUE(policy && policy->value("step", "") == "policy-saved") << (policy ? policy->dump() : "no policy");
  EXPECT_EQ(policy->value("status", ""), "Saved successfully") << policy->dump();
  EXPECT_EQ(policy->value("policy", ""), "Block") << policy->dump();
  const auto before = web.seen().size();
  auto blocked = zv::run_command({"curl", "-s", "--max-time", "15", "-x", "http://127.0.0.1:" + std::to_string(port),
                                  "http://127.0.0.1:" + std::to_string(web.port()) + "/page"},
                                 60s);
  ASSERT_TRUE(blocked.ok()) << blocked.error();
  EXPECT_NE(blocked->out, "through the node\n");
  EXPECT_EQ(web.seen().size(), before) << "the blocked request reached the web server";

  auto disconnected = reported(report, "disconnected", 120s);
  ASSERT_TRUE(disconnected && disconnected->value("step", "") == "disconnected")
      << (disconnected ? disconnected->dump() : "no disconnect");
  auto ended = client->wait_for(60s);
  ASSERT_TRUE(ended) << "the client did not exit";
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
