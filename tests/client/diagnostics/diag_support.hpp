// Shared pieces of the diagnostics tests: the build's own core, node configurations, Debian's
// ss-server as a node, and checks that a probe run left no process and no file behind.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/core_program.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "src/diagnostics/probe.hpp"
#include "src/state/core.hpp"
#include "tests/common/free_port.hpp"

namespace diag_test {

namespace fs = std::filesystem;

using client_test::core_program;

#define ZV_NEED_CORE()                                                                         \
  do {                                                                                         \
    const auto program = ::diag_test::core_program();                                          \
    if (program.empty() || !std::filesystem::exists(program))                                  \
      GTEST_SKIP() << "vesmark-core is not built in this tree";                                 \
    probe::set_core_program(program);                                                          \
  } while (0)

using test_ports::free_port;

inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A shadowsocks outbound named `tag` towards 127.0.0.1:`port`.
inline zv::json ss_node(const std::string& tag, std::uint16_t port, const std::string& password = "probe pass") {
  return {{"type", "shadowsocks"}, {"tag", tag},          {"server", "127.0.0.1"},
          {"server_port", port},   {"method", "aes-256-gcm"}, {"password", password}};
}

// A configuration with `count` shadowsocks nodes n0..n<count-1> (and the user's own extras).
inline zv::json nodes_config(std::size_t count, std::uint16_t port) {
  zv::json outbounds = zv::json::array();
  for (std::size_t i = 0; i < count; ++i) outbounds.push_back(ss_node("n" + std::to_string(i), port));
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  return {{"log", {{"level", "info"}}},
          {"inbounds", zv::json::array({{{"type", "mixed"}, {"tag", "user-in"}, {"listen", "127.0.0.1"},
                                         {"listen_port", 1}}})},
          {"outbounds", outbounds},
          {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9"}, {"secret", "x"}}}}}};
}

inline std::vector<std::string> tags(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("n" + std::to_string(i));
  return out;
}

// Probe directories this process owns in the temporary directory.
inline std::vector<fs::path> own_probe_dirs() {
  std::vector<fs::path> out;
  const std::string prefix = std::string(probe::kDirectoryPrefix) + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// A /proc file's text, empty once its process is gone: a process that exits while another test's
// read is under way fails the read with ESRCH, which a stream would throw.
inline std::string proc_text(const fs::path& path) {
  auto text = zv::read_file_limited(path, 1 << 16);
  return text ? std::move(*text) : std::string();
}

// Child processes of this process (running or not yet reaped).
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = proc_text(e.path() / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

inline bool pid_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// Debian's shadowsocks-libev server on loopback, killed and reaped with the object.
class SsServer {
 public:
  // `outbound_from`: the local address the server's own connections leave from, so that a test
  // server can tell two nodes apart by the address it sees.
  explicit SsServer(const std::string& password = "probe pass", const std::string& outbound_from = "")
      : port_(free_port()) {
    zv::SpawnOptions o;
    o.null_output = true;
    std::vector<std::string> argv = {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", password, "-m",
                                     "aes-256-gcm"};
    if (!outbound_from.empty()) argv.insert(argv.end(), {"-b", outbound_from});
    auto c = zv::spawn(argv, o);
    if (c) child_ = std::move(*c);
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  static bool installed() { return fs::exists("/usr/bin/ss-server"); }

 private:
  std::uint16_t port_;
  zv::Child child_;
};

// Records the progress events of a speed test.
class RecordingSink final : public EventSink {
 public:
  zv::Status emit(std::string_view event, const zv::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  [[nodiscard]] std::vector<std::pair<std::string, zv::ordered_json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, zv::ordered_json>> events_;
};

}  // namespace diag_test
