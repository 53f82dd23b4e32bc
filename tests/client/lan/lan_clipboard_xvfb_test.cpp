// The clipboard functions against the real xclip on an X server that the test starts: a file put on
// the clipboard comes back as the file list, and an empty clipboard reads as no files; the xclip left
// serving the clipboard holds none of our sockets, so the LAN receiver binds its port again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/files.hpp"
#include "common/process.hpp"
#include "lan-service/src/service.hpp"
#include "src/lan/lan_files.hpp"

namespace {

using namespace std::chrono_literals;

bool on_path(const char* program) {
  auto r = zv::run_command({"sh", "-c", std::string("command -v ") + program}, 10s);
  return r && r->status.success();
}

// Starts Xvfb on `display` and points DISPLAY at it; none when it does not come up.
std::optional<zv::Child> x_server(const std::string& display) {
  zv::SpawnOptions quiet;
  quiet.null_output = true;
  auto server = zv::spawn({"Xvfb", display, "-nolisten", "tcp"}, quiet);
  if (!server) return std::nullopt;
  ::setenv("DISPLAY", display.c_str(), 1);
  for (int i = 0; i < 100; ++i) {
    auto probe = zv::run_command({"xclip", "-selection", "clipboard", "-o"}, 5s);
    if (probe && probe->err.find("Can't open display") == std::string::npos) return std::move(server.value());
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// The socket inodes ("socket:[n]") that processes other than this one hold open.
std::set<std::string> sockets_held_elsewhere() {
  std::set<std::string> out;
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (target.starts_with("socket:")) out.insert(target);
    }
  }
  return out;
}

std::string socket_of(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

}  // namespace

TEST(LanClipboardXvfb, RealXclipRoundTrip) {
  if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "needs Xvfb and xclip";
  auto server = x_server(":" + std::to_string(170 + (::getpid() % 60)));
  ASSERT_TRUE(server) << "the X server did not come up";

  // Nothing on the clipboard yet: no file list, no error.
  auto none = zv::lan::clipboard_files();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(zv::lan::copy_file_clipboard("/srv/shared/report 1.pdf").ok());
  std::vector<std::string> got;
  for (int i = 0; i < 50; ++i) {
    auto r = zv::lan::clipboard_files();
    ASSERT_TRUE(r) << r.error();
    got = *r;
    if (!got.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, std::vector<std::string>{"/srv/shared/report 1.pdf"});

  // The xclip processes serving the selection end with the server.
  server->terminate();
  ::unsetenv("DISPLAY");
}

// A copy leaves xclip in the background; it must hold none of our descriptors: not the LAN receiver's
// listening socket, nor one opened without close-on-exec. Then the receiver stops and binds its port
// again.
TEST(LanClipboardXvfb, CopyLeavesNoSocketInXclipAndTheReceiverBindsAgain) {
  if (!on_path("Xvfb") || !on_path("xclip")) GTEST_SKIP() << "needs Xvfb and xclip";
  auto server = x_server(":" + std::to_string(110 + (::getpid() % 50)));
  ASSERT_TRUE(server) << "the X server did not come up";

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  zv::TempDir data("zv-lan-clip");
  lan_service::LanConfig config;
  config.alias = "Clip";
  config.data_dir = data.path() / "lan";
  config.receive_dir = data.path();
  {
    // A free port of our choosing: the receiver is to bind this one again after its stop.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    config.port = ntohs(a.sin_port);
    ::close(probe);
  }
  config.discoverable = false;
  lan_service::ServiceOptions options;
  options.receiver.bind_address = boost::asio::ip::make_address("127.0.0.1");
  auto svc = lan_service::LanService::create(config, io.get_executor(), options);
  ASSERT_TRUE(svc.ok()) << svc.error().text();
  auto run = [&](auto aw) { return boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future).get(); };
  ASSERT_TRUE(run(svc.value()->start()).ok());
  // A listening socket of our own made the plain way, without close-on-exec.
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(plain, 1), 0);

  ASSERT_TRUE(zv::lan::copy_file_clipboard("/srv/shared/report 1.pdf").ok());
  std::vector<std::string> got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    auto r = zv::lan::clipboard_files();
    ASSERT_TRUE(r) << r.error();
    got = *r;
    if (got.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(got, std::vector<std::string>{"/srv/shared/report 1.pdf"});  // xclip serves it now

  std::set<std::string> ours{socket_of(plain)};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(entry.path(), ec).string();
    if (t.starts_with("socket:")) ours.insert(t);
  }
  for (const auto& held : sockets_held_elsewhere()) EXPECT_FALSE(ours.contains(held)) << held << " is held by another process";

  // lan_stop, then lan_start: the same port binds again.
  run(svc.value()->stop());
  EXPECT_TRUE(run(svc.value()->start()).ok()) << "the port stayed bound";
  EXPECT_EQ(svc.value()->local_addr()->port(), config.port);
  run(svc.value()->stop());
  ::close(plain);
  work.reset();
  io.stop();  // the service's background loops never end on their own
  runner.join();
  server->terminate();
  ::unsetenv("DISPLAY");
}
