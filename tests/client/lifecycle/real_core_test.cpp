// The real vesmark-core started, checked and stopped through the client's own code: its listener found,
// a request relayed through it to a loopback web server, and nothing left behind after the disconnect.
#include <gtest/gtest.h>

#include "lifecycle_support.hpp"
#include "src/lifecycle/startup_checks.hpp"
#include "tests/common/free_port.hpp"

namespace {

using namespace lifecycle_test;

TEST(RealCore, StartedCheckedAndStoppedLeavesNoProcessAndNoPort) {
  const fs::path program = core_program();
  if (program.empty()) GTEST_SKIP() << "vesmark-core is not part of this build";
  if (!fs::exists(program)) GTEST_SKIP() << "vesmark-core not built at " << program;
  zv::TempDir dir;
  // Below the kernel's range for outgoing connections, which another test's connection could take from
  // between a pick and the core's bind.
  const std::uint16_t port = test_ports::free_port();
  const auto config = dir.path() / "config.json";
  spit(config, R"({"log":{"level":"info","timestamp":true},"inbounds":[{"type":"mixed","tag":"mixed-in",)"
               R"("listen":"127.0.0.1","listen_port":)" + std::to_string(port) +
                   R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})");
  ProbeProxy web({{"*", 204}});
  const std::string base = "http://127.0.0.1:" + std::to_string(web.port());
  const startup_checks::ProbeTargets targets{{base + "/generate_204", base + "/generate_204",
                                              base + "/library/test/success.html", base + "/success.txt"}};

  Guarded<Core> shared;
  ScriptedGuard guard;
  auto lock = shared.lock();
  Core& core = *lock;
  core.phase = connection::Phase::Connecting;
  auto started = core_process::start_child(program, config, core.logs);
  ASSERT_TRUE(started) << started.error();
  core.process = std::make_shared<CoreProcess>(std::move(*started));
  const pid_t pid = std::get<zv::Child>(core.process->kind).pid();

  auto listening = startup_checks::wait_for_listener(port, core.process, core.interrupt);
  ASSERT_TRUE(listening) << listening.error();
  auto verified = startup_checks::verify_proxy_egress(core, port, targets);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_FALSE(verified->has_value()) << verified->value_or("");
  EXPECT_GE(web.requests(), 1);
  core.phase = connection::Phase::Connected;

  ASSERT_TRUE(stop_core_with_guard(core, guard, true));
  EXPECT_EQ(core.phase, connection::Phase::Idle);
  EXPECT_FALSE(core.process);
  EXPECT_FALSE(pid_alive(pid));
  // Nothing listens on the core's port any more.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

}  // namespace
