// A user whose network cannot reach the rule-set host: the profile the interface builds names remote
// rule sets (the built-in ones in rule routing, the subscription's own in every mode), here all on a
// closed loopback port. Each routing mode still connects with the real core, traffic flows, and the
// state the interface receives names every set the core could not download.
#include <gtest/gtest.h>

#include <algorithm>

#include "connect_support.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/lifecycle/supervision.hpp"
#include "tests/client/state/test_support.hpp"

namespace {

using namespace lifecycle2_test;
using connection::Phase;

const fs::path kUi = ZV_UI_DIR;
const fs::path kBuilder = ZV_PROFILE_BUILDER;

bool tool_present(const std::string& tool) {
  auto r = zv::run_command({"sh", "-c", "command -v " + tool}, std::chrono::seconds(10));
  return r && r->status.success();
}

using test_support::accepts;

// The interface's profile builder run on `stored` for each routing mode: {"rule": text, ...}.
zv::Result<zv::json> build_profiles(const fs::path& stored, std::uint16_t port, const std::string& mirror) {
  zv::SpawnOptions o;
  o.cwd = kUi;
  o.env = std::map<std::string, std::string>{{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                             {"HOME", stored.parent_path().string()},
                                             {"VITE_RULE_SET_MIRROR", mirror}};
  auto run = zv::run_command({(kUi / "node_modules/.bin/vite-node").string(), "--root", kUi.string(),
                              kBuilder.string(), "--", stored.string(), std::to_string(port)},
                             std::chrono::minutes(3), 4 << 20, o);
  if (!run) return std::move(run).take_error();
  if (!run->status.success()) return zv::fail("the profile builder failed: " + run->err);
  return zv::parse_json(run->out);
}

std::vector<std::string> remote_sets(const zv::json& config) {
  std::vector<std::string> tags;
  for (const auto& set : config["route"]["rule_set"])
    if (set.value("type", "") == "remote") tags.push_back(set.value("tag", ""));
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST_F(ConnectFixture, EveryRoutingModeConnectsWhileTheRuleSetHostIsUnreachable) {
  if (!fs::exists(kUi / "node_modules/.bin/vite-node"))
    GTEST_SKIP() << "the interface's npm packages are not installed (scripts/install-deps installs them)";
  if (!tool_present("ss-server")) GTEST_SKIP() << "ss-server is not installed (scripts/install-deps installs it)";

  // The node: Debian's shadowsocks server on loopback, which global routing goes through.
  const std::uint16_t ss_port = free_port();
  auto ss = zv::spawn({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "rule-set-pass",
                       "-m", "chacha20-ietf-poly1305"});
  ASSERT_TRUE(ss.ok()) << ss.error();
  ASSERT_TRUE(eventually([&] { return accepts(ss_port); })) << "ss-server did not listen";

  const std::uint16_t closed = free_port();  // the rule-set host: nothing listens here
  // HTTPS, as the client accepts no other remote rule set.
  const std::string host = "https://127.0.0.1:" + std::to_string(closed);
  const fs::path stored = dir_.path() / "stored.json";
  spit(stored, R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["Loopback"]},)"
               R"({"type":"shadowsocks","tag":"Loopback","server":"127.0.0.1","server_port":)" +
                   std::to_string(ss_port) +
                   R"(,"method":"chacha20-ietf-poly1305","password":"rule-set-pass"},{"type":"direct","tag":"direct"}],)"
                   R"("route":{"rule_set":[{"type":"remote","tag":"provider-ads","format":"binary","url":")" +
                   host + R"(/ads.srs"}]}})");
  auto profiles = build_profiles(stored, port_, host);
  ASSERT_TRUE(profiles.ok()) << profiles.error();

  for (const char* mode : {"rule", "global", "direct"}) {
    SCOPED_TRACE(mode);
    const std::string text = (*profiles)[mode].get<std::string>();
    auto config = zv::parse_json(text);
    ASSERT_TRUE(config.ok()) << config.error();
    const auto expected = remote_sets(*config);
    ASSERT_FALSE(expected.empty()) << text;
    if (std::string(mode) == "rule") {
      EXPECT_NE(std::find(expected.begin(), expected.end(), "geosite-cn"), expected.end()) << text;
    }
    spit(dir_.path() / "config.json", text);
    sink_.clear();

    auto connected = connection::connect(shared_, "manual", env_);
    ASSERT_TRUE(connected) << connected.error()
                           << "\nthe core's log: " << zv::json(shared_.lock()->snapshot().logs).dump();
    EXPECT_EQ(fetch_through_proxy(), "204");

    // The core's word on each set reaches the state the interface receives.
    std::vector<std::string> listed;
    ASSERT_TRUE(eventually(
        [&] {
          auto lock = shared_.lock();
          supervision::tick(*lock, env_);
          listed = lock->snapshot().unavailable_rule_sets;
          std::sort(listed.begin(), listed.end());
          return listed == expected;
        },
        std::chrono::seconds(30)))
        << "listed: " << zv::json(listed).dump() << ", defined: " << zv::json(expected).dump();
    bool sent = false;
    for (const auto& [event, payload] : sink_.events())
      if (event == kStateEvent && payload.contains("unavailableRuleSets")) sent = true;
    EXPECT_TRUE(sent) << "no state event carried the list";
    EXPECT_EQ(shared_.lock()->phase, Phase::Connected);

    auto stopped = core_process::disconnect(shared_, tun_guard_);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(stopped->contains("unavailableRuleSets"));
  }
}

}  // namespace
