// Interop with a third-party LocalSend peer: the `localsend` command-line tool from the npm registry
// (tests/lan-peer, pinned by its lock file) sends a file to our receiver. The tool announces itself
// by multicast and may scan, so the test runs inside a network namespace of its own (root only).
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "lan-service/src/tls.hpp"
#include "lan-service/src/service.hpp"
#include "lan-service/src/transport.hpp"
#include "test_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LanThirdPartyPeer, LocalsendCliSendsAFileToOurReceiver) {
  const std::filesystem::path cli = std::filesystem::path(ZV_LAN_PEER_DIR) / "node_modules/.bin/localsend";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  if (!std::filesystem::exists(cli)) GTEST_SKIP() << "tests/lan-peer is not installed (scripts/install-deps)";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
  auto lo = zv::run_command({"ip", "link", "set", "lo", "up"}, 10s);
  ASSERT_TRUE(lo.ok() && lo->status.success()) << "ip link set lo up";

  zv::TempDir dir("zv-lan-third-party");
  const auto recv = dir.path() / "received";
  std::filesystem::create_directories(recv);
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(dir.path() / "report.txt", std::ios::binary) << content;
  std::ofstream(recv / "report.txt") << "already here";

  lan_test::Loop loop;
  lan_test::Events events;
  auto store = storage::Storage::open(dir.path() / "db.sqlite3").value();
  auto approver = std::make_shared<InteractiveApprover>(events.sink(), store, true, false, recv);
  std::mutex mu;
  std::vector<transport::TransferUpdate> updates;
  transport::AppState state;
  state.policy = approver;
  state.local_info = std::make_shared<protocol::DeviceInfo>(protocol::DeviceInfo{
      "Zorvantel Desk", "2.0", {}, protocol::DeviceType::Desktop, "", 53317, protocol::TransportProtocol::Http, false});
  state.updates = [&](transport::TransferUpdate u) {
    std::lock_guard lock(mu);
    updates.push_back(std::move(u));
  };
  transport::ReceiverOptions opt;
  opt.bind_address = boost::asio::ip::make_address("127.0.0.1");
  // Plain HTTP: the tool presents no client certificate, which our HTTPS receiver demands.
  auto receiver = transport::Receiver::start_with_messages(loop.ex(), 0, nullptr, state, opt).value();

  std::thread user([&] {
    auto ev = events.wait(0, 60s);
    if (ev) (void)approver->respond_incoming(std::get<IncomingEvent>(*ev).task_id, true, std::nullopt);
  });
  auto run = zv::run_command({cli.string(), "send", "127.0.0.1", (dir.path() / "report.txt").string(), "--port",
                              std::to_string(receiver->local_endpoint().port()), "--protocol", "http", "--alias",
                              "Third Party"},
                             90s);
  user.join();
  loop.run(receiver->shutdown());
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->status.success()) << run->out << run->err;

  auto ev = events.wait(0, 1s);
  ASSERT_TRUE(ev);
  const auto& in = std::get<IncomingEvent>(*ev);
  EXPECT_EQ(in.peer_alias, "Third Party");
  ASSERT_EQ(in.files.size(), 1u);
  EXPECT_EQ(in.files[0], (std::pair<std::string, std::uint64_t>("report.txt", content.size())));
  EXPECT_EQ(slurp(recv / "report.txt"), "already here");
  EXPECT_EQ(slurp(recv / "report (1).txt"), content);
  std::lock_guard lock(mu);
  ASSERT_FALSE(updates.empty());
  ASSERT_TRUE(std::holds_alternative<transport::FinishedUpdate>(updates.back()));
  EXPECT_EQ(std::get<transport::FinishedUpdate>(updates.back()).task.state, transfer::TransferState::Completed);
}

// The other direction: our service finds the tool's receiver as a manual device over plain HTTP (the
// tool offers no client certificate check). The tool's receiver refuses our offer with 400 because its
// schema demands a `deviceModel` key, which our device record leaves out when there is none (as the
// published record allows); the send must end as a plain failure, not hang, and leave nothing behind.
TEST(LanThirdPartyPeer, OurServiceFindsLocalsendReceiveAndItsRefusalEndsTheSend) {
  const std::filesystem::path cli = std::filesystem::path(ZV_LAN_PEER_DIR) / "node_modules/.bin/localsend";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  if (!std::filesystem::exists(cli)) GTEST_SKIP() << "tests/lan-peer is not installed (scripts/install-deps)";
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace";
  auto lo = zv::run_command({"ip", "link", "set", "lo", "up"}, 10s);
  ASSERT_TRUE(lo.ok() && lo->status.success()) << "ip link set lo up";

  zv::TempDir dir("zv-lan-to-third-party");
  const auto save = dir.path() / "saved";
  std::filesystem::create_directories(save);
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('A' + i % 23));
  std::ofstream(dir.path() / "outgoing.txt", std::ios::binary) << content;

  const std::uint16_t port = 53400;
  zv::SpawnOptions quiet;
  quiet.null_output = true;
  auto peer = zv::spawn({cli.string(), "receive", "--port", std::to_string(port), "--saveDir", save.string(),
                         "--autoAccept", "--protocol", "http", "--alias", "Third Party"},
                        quiet);
  ASSERT_TRUE(peer) << peer.error();

  lan_test::Loop loop;
  LanConfig cfg;
  cfg.alias = "Zorvantel Desk";
  cfg.data_dir = dir.path() / "lan";
  cfg.receive_dir = dir.path();
  cfg.port = 0;
  cfg.protocol = protocol::TransportProtocol::Http;
  ServiceOptions opts;
  opts.receiver.bind_address = boost::asio::ip::make_address("127.0.0.1");
  auto svc = LanService::create(cfg, loop.ex(), opts).value();
  const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  std::optional<DiscoveredDevice> device;
  for (int i = 0; i < 300 && !device; ++i) {
    auto added = loop.run(svc->add_manual_device(at));
    if (added.ok()) device = added.value();
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(device) << "the tool's receiver did not answer its info route";
  EXPECT_EQ(device->alias, "Third Party");
  auto sent = loop.run(svc->send_files(device->fingerprint, {(dir.path() / "outgoing.txt").string()}));
  peer->terminate();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "HTTP 请求错误: HTTP status client error (400)");
  EXPECT_TRUE(std::filesystem::is_empty(save));
}

}  // namespace
