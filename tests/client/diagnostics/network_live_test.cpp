// Exit information, the network check and the live node switch against the build's core with
// shadowsocks nodes (Debian's ss-server) and a loopback HTTPS "internet" standing in for the
// geolocation service and the trace endpoint, which answer with the address they see the request from.
#include <gtest/gtest.h>

#include "internet.hpp"
#include "live_support.hpp"
#include "src/diagnostics/network_info.hpp"
#include "src/ipc/dispatcher.hpp"

namespace {

using namespace live_test;
using namespace std::chrono_literals;

// Two nodes told apart by the address their traffic leaves from: a via 127.0.0.1, b via 127.0.0.2.
struct TwoNodes : ::testing::Test {
  void SetUp() override {
    const auto program = diag_test::core_program();
    if (program.empty() || !fs::exists(program)) GTEST_SKIP() << "vesmark-core is not built in this tree";
    if (!diag_test::SsServer::installed()) GTEST_SKIP() << "ss-server is not installed";
    a_ = std::make_unique<diag_test::SsServer>("node a", "127.0.0.1");
    b_ = std::make_unique<diag_test::SsServer>("node b", "127.0.0.2");
    internet_ = std::make_unique<diag_test::Internet>(dir_.path());
    geo_ok_ = true;
    internet_->route("/", [this](const diag_test::Request& r) {
      if (!geo_ok_) return diag_test::Answer{429, {}, "slow down"};
      return diag_test::Answer{200, {}, R"({"success":true,"ip":")" + r.peer + R"(","country_code":"DE","city":"Loopback"})"};
    });
    internet_->route("/cdn-cgi/trace", [](const diag_test::Request& r) {
      return diag_test::Answer{200, {}, "fl=1\nip=" + r.peer + "\nloc=NL\n"};
    });
    settings_.geo_url = internet_->url("/");
    settings_.trace_url = internet_->url("/cdn-cgi/trace");
    settings_.trace_v6_url = internet_->url("/cdn-cgi/trace");
    settings_.ca_file = internet_->ca_file();
    settings_.dns_names = {"localhost"};
    port_ = free_port();
    zv::json nodes = zv::json::array({diag_test::ss_node("a", a_->port(), "node a"), diag_test::ss_node("b", b_->port(), "node b"),
                                      {{"type", "direct"}, {"tag", "direct"}}});
    config_ = profile(port_, nodes, {"a", "b"});
  }

  std::string curl_exit() {
    auto out = zv::run_command({"curl", "-s", "--cacert", internet_->ca_file().string(), "--max-time", "5", "-x",
                                "http://127.0.0.1:" + std::to_string(port_), internet_->url("/cdn-cgi/trace")},
                               std::chrono::seconds(10));
    if (!out) return "";
    const auto at = out->out.find("ip=");
    return at == std::string::npos ? "" : out->out.substr(at + 3, out->out.find('\n', at) - at - 3);
  }

  zv::TempDir dir_{"zv-netinfo"};
  std::unique_ptr<diag_test::SsServer> a_, b_;
  std::unique_ptr<diag_test::Internet> internet_;
  std::atomic<bool> geo_ok_{true};
  network_info::Settings settings_;
  std::uint16_t port_ = 0;
  zv::json config_;
  Guarded<Core> core_;
};

TEST_F(TwoNodes, ExitInformationDirectlyAndThroughTheNodeWithTheTraceFallback) {
  // Not connected: fetched directly.
  auto direct = network_info::get_exit_info(core_, settings_, std::nullopt);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ((*direct)["viaProxy"], false);
  EXPECT_EQ((*direct)["source"], "IPWHOIS");
  EXPECT_EQ((*direct)["geo"]["city"], "Loopback");
  EXPECT_EQ(network_info::get_exit_info(core_, settings_, true).error(), "native.networkChangedRecheckExit");

  CoreRun run(core_, dir_.path(), config_, port_);
  auto through = network_info::get_exit_info(core_, settings_, true);
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ((*through)["viaProxy"], true);
  EXPECT_EQ((*through)["ip"], "127.0.0.1");  // node a's address
  EXPECT_EQ((*through)["country"], "DE");
  EXPECT_EQ(network_info::get_exit_info(core_, settings_, false).error(), "native.networkChangedRecheckExit");

  // The geolocation service refuses: the trace endpoint answers instead.
  geo_ok_ = false;
  auto fallback = network_info::get_exit_info(core_, settings_, std::nullopt);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)["source"], "Cloudflare");
  EXPECT_TRUE((*fallback)["geo"].is_null());
  EXPECT_EQ((*fallback)["country"], "NL");
  EXPECT_EQ((*fallback)["ip"], "127.0.0.1");

  // Both fail: the trace's own error.
  internet_->route("/cdn-cgi/trace", diag_test::Answer{503, {}, "down"});
  EXPECT_EQ(network_info::get_exit_info(core_, settings_, true).error(), "native.exitCheckUnavailable");
  internet_->route("/cdn-cgi/trace", diag_test::Answer{200, {}, std::string(65537, 'x')});
  EXPECT_EQ(network_info::get_exit_info(core_, settings_, true).error(), "native.networkInfoTooLarge");
  internet_->route("/cdn-cgi/trace", diag_test::Answer{200, {}, "ip=\xff\xfe\n"});
  EXPECT_EQ(network_info::get_exit_info(core_, settings_, true).error(), "native.exitCheckFormatInvalid");

  // Connected without a controller endpoint, or a connect in progress.
  core_.lock()->endpoint.reset();
  EXPECT_EQ(network_info::get_exit_info(core_, settings_, true).error(), "native.localProxyUnavailable");
  core_.lock()->phase = connection::Phase::Connecting;
  EXPECT_EQ(network_info::get_exit_info(core_, settings_, true).error(), "native.connectionStateBusy");
}

TEST_F(TwoNodes, TheExitChangedDuringTheQueryIsRefused) {
  CoreRun run(core_, dir_.path(), config_, port_);
  // The geolocation answer takes a moment; meanwhile the client restarts the core (a new endpoint).
  internet_->route("/", [this](const diag_test::Request& r) {
    {
      auto lock = core_.lock();
      lock->endpoint = tray_speed::Endpoint{std::string(64, 'e'), 1};
    }
    return diag_test::Answer{200, {}, R"({"success":true,"ip":")" + r.peer + R"("})"};
  });
  EXPECT_EQ(network_info::get_exit_info(core_, settings_, true).error(), "native.networkChangedRecheckExit");
}

TEST_F(TwoNodes, SelectNodeSwitchesTheRunningCore) {
  zv::dispatcher::Runtime runtime;
  CoreRun run(core_, dir_.path(), config_, port_);
  Sink sink;
  EXPECT_EQ(curl_exit(), "127.0.0.1");
  // A connection opened before the switch.
  const int before = open_tunnel(port_, sink.port());
  ASSERT_GE(before, 0);

  auto switched = run_on(runtime, network_info::select_node(core_, "b", std::nullopt));
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(curl_exit(), "127.0.0.2");  // the next request leaves through node b
  auto exit = network_info::get_exit_info(core_, settings_, true);
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["ip"], "127.0.0.2");
  // The selector does not interrupt existing connections unless its profile asks for it.
  EXPECT_FALSE(tunnel_closed(before, 500ms));
  ::close(before);

  // The engine judges tag and selector; its refusals are failures.
  EXPECT_EQ(run_on(runtime, network_info::select_node(core_, "nope", std::nullopt)).error(), "native.nodeSwitchFailed");
  EXPECT_EQ(run_on(runtime, network_info::select_node(core_, "a", std::string("no group"))).error(),
            "native.nodeSwitchFailed");
  EXPECT_EQ(curl_exit(), "127.0.0.2");
  ASSERT_TRUE(run_on(runtime, network_info::select_node(core_, "a", std::string("select"))));
  EXPECT_EQ(curl_exit(), "127.0.0.1");

  // No automatic group in this profile.
  auto none = run_on(runtime, network_info::get_auto_selection(core_));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
}

TEST_F(TwoNodes, TheAutomaticGroupsChoiceIsReadFromTheRunningCore) {
  zv::dispatcher::Runtime runtime;
  // The group's own test goes out through the nodes to a plain HTTP check page.
  ScriptedController check([](const std::string&) { return ScriptedController::Answer{http_answer(204, "")}; });
  const std::string check_url = "http://127.0.0.1:" + std::to_string(check.port()) + "/generate_204";
  zv::json nodes = zv::json::array({diag_test::ss_node("a", a_->port(), "node a"), diag_test::ss_node("b", b_->port(), "node b"),
                                    {{"type", "urltest"}, {"tag", std::string(network_info::kAutoGroupTag)},
                                     {"outbounds", {"a", "b"}}, {"url", check_url},
                                     {"interval", "1m"}}});
  CoreRun run(core_, dir_.path(), profile(port_, nodes, {std::string(network_info::kAutoGroupTag), "a", "b"}), port_);
  // The group tests its members once it is used.
  (void)curl_exit();
  ASSERT_TRUE(eventually([&] {
    auto sel = run_on(runtime, network_info::get_auto_selection(core_));
    return sel && sel->is_object() && !(*sel)["tag"].get<std::string>().empty();
  }));
  auto sel = run_on(runtime, network_info::get_auto_selection(core_));
  const std::string tag = (*sel)["tag"];
  EXPECT_TRUE(tag == "a" || tag == "b") << sel->dump();
}

TEST_F(TwoNodes, NetworkCheckConnectedAndWithAHangingResolver) {
  CoreRun run(core_, dir_.path(), config_, port_);
  core_.lock()->mode = "manual";
  auto check = network_info::network_check(core_, settings_, {});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)["proxy"], "ok");
  EXPECT_EQ((*check)["exitIp"], "127.0.0.1");
  EXPECT_EQ((*check)["directIp"], "127.0.0.1");
  EXPECT_EQ((*check)["localOk"], true);
  EXPECT_EQ((*check)["dnsOk"], true);
  EXPECT_EQ((*check)["ipv6Ip"], "");  // an IPv4 answer from the IPv6 host does not count
  EXPECT_EQ((*check)["repair"]["connection"], "ok");
  EXPECT_EQ((*check)["repair"]["systemProxy"], "off");
  EXPECT_EQ((*check)["mode"], "manual");

  // System mode: the desktop's proxy inspection decides; its failure text travels as it is.
  core_.lock()->mode = "system";
  auto unknown = network_info::network_check(core_, settings_, [](std::uint16_t) -> zv::Result<bool> {
    return zv::fail("native.desktopNeedsManualProxy");
  });
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["repair"]["systemProxy"], "unknown");
  EXPECT_EQ((*unknown)["repair"]["systemProxyError"], "native.desktopNeedsManualProxy");

  // A resolver that never answers: the check still returns, with DNS failed, within its deadline.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  settings_.resolve = [released](const std::string&) {
    released.wait();
    return true;
  };
  core_.lock()->mode = "manual";
  auto hanging = std::async(std::launch::async, [&] { return network_info::network_check(core_, settings_, {}); });
  ASSERT_EQ(hanging.wait_for(60s), std::future_status::ready);
  auto answer = hanging.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["dnsOk"], false);
  EXPECT_EQ((*answer)["proxy"], "ok");
  release->set_value();

  // Three names that all fail at once answer false without waiting for the deadline; one late success
  // among failures is enough.
  settings_.dns_names = {"a", "b", "c"};
  settings_.resolve = [](const std::string&) { return false; };
  EXPECT_FALSE(network_info::dns_resolves(settings_, 120s));
  settings_.resolve = [](const std::string& n) {
    if (n == "c") std::this_thread::sleep_for(300ms);
    return n == "c";
  };
  EXPECT_TRUE(network_info::dns_resolves(settings_));

  // The core restarts while the probes run.
  settings_.resolve = [this](const std::string&) {
    core_.lock()->endpoint = tray_speed::Endpoint{std::string(64, 'f'), 2};
    return true;
  };
  EXPECT_EQ(network_info::network_check(core_, settings_, {}).error(), "native.networkChangedRecheckExit");
}

TEST_F(TwoNodes, NetworkCheckWhenNotConnected) {
  auto check = network_info::network_check(core_, settings_, {});
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ((*check)["proxy"], "off");
  EXPECT_EQ((*check)["connected"], false);
  EXPECT_EQ((*check)["exitIp"], (*check)["directIp"]);
  EXPECT_EQ((*check)["proxyIpv6Ip"], "");
  EXPECT_EQ((*check)["repair"]["connection"], "off");
  EXPECT_EQ((*check)["repair"]["systemProxy"], "off");
  // A desktop proxy backup left behind is a problem to repair; a failed connection too.
  const fs::path backup = dir_.path() / "proxy-backup.json";
  std::ofstream(backup) << "{}";
  core_.lock()->proxy_backup_path = backup;
  core_.lock()->phase = connection::Phase::Failed;
  auto failed = network_info::network_check(core_, settings_, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["repair"]["systemProxy"], "problem");
  EXPECT_EQ((*failed)["repair"]["connection"], "problem");
  core_.lock()->phase = connection::Phase::Disconnecting;
  EXPECT_EQ(network_info::network_check(core_, settings_, {}).error(), "native.connectionStateBusy");
}

}  // namespace
