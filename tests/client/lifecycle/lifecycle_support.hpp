// Fixtures of the connection lifecycle tests: a private desktop settings store for the real gsettings
// tool, executable scripts standing in for tools and cores, fakes for the TUN service's edge, and a
// loopback HTTP proxy whose answers depend on the target host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/client/core_program.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "src/state/app_dirs.hpp"
#include "src/state/core.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/state/network_commands.hpp"

namespace lifecycle_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An executable shell script.
inline fs::path script(const fs::path& path, const std::string& body) {
  spit(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The real gsettings tool on the keyfile backend in a temporary home, on a GNOME desktop.
class DesktopSettings {
 public:
  DesktopSettings()
      : home_("zv-lifecycle"),
        home_var_("HOME", home_.path().string()),
        config_var_("XDG_CONFIG_HOME", (home_.path() / ".config").string()),
        backend_var_("GSETTINGS_BACKEND", "keyfile"),
        desktop_var_("XDG_CURRENT_DESKTOP", "ubuntu:GNOME") {}

  [[nodiscard]] static bool available() {
    return fs::exists("/usr/bin/gsettings") &&
           fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml");
  }

  [[nodiscard]] const fs::path& home() const { return home_.path(); }

  // `gsettings get` as the tool prints it, trimmed.
  [[nodiscard]] std::string get(const std::string& schema, const std::string& key) const {
    auto out = zv::run_command({"gsettings", "get", schema, key}, std::chrono::seconds(10));
    if (!out || !out->status.success()) return "<failed>";
    std::string text = out->out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  bool set(const std::string& schema, const std::string& key, const std::string& value) const {
    auto out = zv::run_command({"gsettings", "set", schema, key, value}, std::chrono::seconds(10));
    return out && out->status.success();
  }

 private:
  zv::TempDir home_;
  EnvVar home_var_;
  EnvVar config_var_;
  EnvVar backend_var_;
  EnvVar desktop_var_;
};

// A directory of fake tools put first on PATH.
class FakeTools {
 public:
  FakeTools() : dir_("zv-tools"), path_var_("PATH", dir_.path().string() + ":" + current_path()) {}
  fs::path add(const std::string& name, const std::string& body) { return script(dir_.path() / name, body); }
  [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

 private:
  static std::string current_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  zv::TempDir dir_;
  EnvVar path_var_;
};

class TempAppDirs final : public AppDirs {
 public:
  explicit TempAppDirs(fs::path dir) : dir_(std::move(dir)) {}
  [[nodiscard]] zv::Result<fs::path> config_dir() const override { return dir_; }

 private:
  fs::path dir_;
};

// A kill-switch release that succeeds or fails as told and counts its calls.
class ScriptedGuard final : public TunGuard {
 public:
  std::optional<std::string> failure;
  int calls = 0;
  [[nodiscard]] zv::Status release_tun_guard(Core& core) override {
    ++calls;
    if (failure) {
      core.guard_blocking = false;
      return zv::fail(*failure);
    }
    core.guard_armed = core.guard_blocking = core.switch_protected = false;
    core.last_guard_poll.reset();
    return {};
  }
};

// A TUN service session whose daemon answers as scripted; `stops` counts every stop request sent,
// including the one of discarding the session.
struct SessionLog {
  std::atomic<int> stops{0};
  std::optional<std::string> stop_failure;
  ExitTest poll_answer = ExitTest::running();
};

class FakeSession final : public ServiceSession {
 public:
  explicit FakeSession(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}
  ~FakeSession() override { ++log_->stops; }
  [[nodiscard]] ExitTest poll() override { return log_->poll_answer; }
  [[nodiscard]] zv::Status stop() override {
    ++log_->stops;
    if (log_->stop_failure) return zv::fail(*log_->stop_failure);
    return {};
  }

 private:
  std::shared_ptr<SessionLog> log_;
};

inline std::shared_ptr<CoreProcess> service_core(std::shared_ptr<SessionLog> log) {
  auto p = std::make_shared<CoreProcess>();
  p->kind = std::unique_ptr<ServiceSession>(std::make_unique<FakeSession>(std::move(log)));
  return p;
}

// A child core: any program, outputs inherited.
inline std::shared_ptr<CoreProcess> child_core(const std::vector<std::string>& argv) {
  auto spawned = zv::spawn(argv);
  if (!spawned) return nullptr;
  auto p = std::make_shared<CoreProcess>();
  p->kind = std::move(*spawned);
  return p;
}

inline bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls `done` every 10 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The ring's lines without their time stamps ("YYYY-MM-DD HH:MM:SS  ").
inline std::vector<std::string> ring_texts(const LogRing& ring) {
  std::vector<std::string> out;
  for (const auto& line : ring.lines()) out.push_back(line.size() > 21 ? line.substr(21) : line);
  return out;
}

using client_test::core_program;

// A socket bound to an ephemeral loopback port; listening only once listen() is called.
class Port {
 public:
  Port() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Port() { close(); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  void listen() { ::listen(fd_, 64); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback HTTP proxy that answers each absolute-form request by its target host: a status code, or
// 0 to hold the connection open without answering. Other requests get the answer of "*", else 404, so
// the same server also stands in for a plain web server.
class ProbeProxy {
 public:
  explicit ProbeProxy(std::map<std::string, int> answers) : answers_(std::move(answers)) {
    port_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~ProbeProxy() { stop(); }
  ProbeProxy(const ProbeProxy&) = delete;
  ProbeProxy& operator=(const ProbeProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_.port(); }
  [[nodiscard]] int requests() const { return requests_.load(); }
  // Stops accepting; connections held open stay open until stop().
  void close_listener() {
    closing_ = true;
    if (thread_.joinable()) thread_.join();
    port_.close();
  }
  void stop() {
    stopping_ = true;
    close_listener();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

 private:
  void serve() {
    while (!closing_ && !stopping_) {
      pollfd p{port_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { answer(fd); });
    }
  }

  void answer(int fd) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    // "GET http://host/path HTTP/1.1" from a client using us as its proxy; "*" answers the rest.
    std::string host;
    if (auto start = request.find("://"); start != std::string::npos) {
      start += 3;
      host = request.substr(start, request.find_first_of("/: ", start) - start);
    }
    auto it = answers_.find(host);
    if (it == answers_.end()) it = answers_.find("*");
    const int code = it == answers_.end() ? 404 : it->second;
    if (code == 0) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      std::string reply = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\nConnection: close\r\n";
      if (code == 302) reply += "Location: http://portal.test/login\r\n";
      reply += "\r\n";
      (void)zv::write_all(fd, reply);
    }
    ::close(fd);
  }

  std::map<std::string, int> answers_;
  Port port_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

}  // namespace lifecycle_test
