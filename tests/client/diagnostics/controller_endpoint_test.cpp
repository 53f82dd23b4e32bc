// The controller endpoint against the build's own core: a configuration given a fresh endpoint is
// served on that port, requests built from the endpoint are authorised, others are refused.
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "diag_support.hpp"
#include "src/diagnostics/tray_speed.hpp"

namespace {

using namespace diag_test;

// Checks a controller endpoint first as plain data, then against a running core. The first half
// compares two endpoints and inspects a built request without sending it, so it runs even where
// the core is not built. The second half writes the endpoint into a configuration, starts the core
// on it, waits for the port, and sends one request with the right secret and one with another
// endpoint's.
TEST(ControllerEndpoint, FreshPerStartAndAuthorisedOnTheRunningCore) {
  auto endpoint = tray_speed::new_endpoint();
  ASSERT_TRUE(endpoint) << endpoint.error();
  auto other = tray_speed::new_endpoint();
  ASSERT_TRUE(other);
  EXPECT_FALSE(*endpoint == *other);
  EXPECT_TRUE(*endpoint == tray_speed::Endpoint(*endpoint));
  // 64 lowercase hex digits carry 32 bytes, or 256 bits.
  EXPECT_EQ(endpoint->secret.size(), 64u);
  EXPECT_EQ(endpoint->secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto req = tray_speed::request(*endpoint, "GET", "/connections/abc");
  EXPECT_EQ(req.url, "http://127.0.0.1:" + std::to_string(endpoint->port) + "/connections/abc");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0], std::make_pair(std::string("Authorization"), "Bearer " + endpoint->secret));
  EXPECT_FALSE(req.follow_redirects);
  EXPECT_FALSE(req.proxy);

  const auto program = core_program();
  if (program.empty() || !fs::exists(program)) GTEST_SKIP() << "vesmark-core is not built in this tree";
  // Declared before the core's handle, so the directory is destroyed after it.
  zv::TempDir dir;
  zv::json config = {{"outbounds", zv::json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                     {"experimental", {{"cache_file", {{"enabled", true}}}}}};
  tray_speed::configure(*endpoint, config);
  const auto path = dir.path() / "config.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the core reads it.
  std::ofstream(path) << config.dump();
  zv::SpawnOptions quiet;
  quiet.null_output = true;
  auto core = zv::spawn({program.string(), "run", "-c", path.string()}, quiet);
  ASSERT_TRUE(core) << core.error();
  // Waits up to about 10 seconds (400 tries, 25 ms apart).
  for (int i = 0; i < 400 && !accepts(endpoint->port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));

  auto request = tray_speed::request(*endpoint, "GET", "/version");
  request.timeout = std::chrono::seconds(5);
  auto answer = http_fetch::perform(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  // Another start's secret is refused.
  auto stranger = tray_speed::request(tray_speed::Endpoint{other->secret, endpoint->port}, "GET", "/connections");
  stranger.timeout = std::chrono::seconds(5);
  auto refused = http_fetch::perform(stranger);
  // A refusal is still an HTTP answer, so perform must return a value here, with the 401 in its
  // status.
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 401);
  core->terminate();
}

}  // namespace
