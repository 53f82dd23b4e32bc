// Helpers for the tests that run the real daemon: a private world to run it in (own network and mount
// namespaces, a private /opt, fake init-system tools laid over /usr/bin and /usr/sbin), and a plain
// client of the sealed protocol that can also send what a real client never would.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "tun-service/src/protocol.hpp"
#include "test_fd.hpp"

namespace daemon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#define NEED_ROOT()                                                        \
  do {                                                                     \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";     \
  } while (0)

inline void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Fake tools live in the upper layers of overlays on /usr/bin and /usr/sbin; calls are logged to
// kCalls. A file "fail-<first argument>" in kFakeDir makes the tool fail with a message.
inline const fs::path kFakeDir = "/run/zv-fake";
inline const fs::path kCalls = "/run/zv-fake/calls";

inline std::string fake_tool(std::string_view name) {
  std::string s = "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> " + kCalls.string() + "\n";
  s += "if [ -e " + kFakeDir.string() + "/fail-$1 ]; then echo \"  " + std::string(name) +
       " $1 refused  \" >&2; exit 1; fi\n";
  return s;
}

// systemctl and rc-service really start and stop the installed daemon, so an installation ends with a
// service that answers.
inline std::string fake_service_manager(std::string_view name, std::string_view start_word,
                                        std::string_view start2, std::string_view stop_word) {
  std::string s = fake_tool(name);
  s += "pidfile=" + kFakeDir.string() + "/daemon.pid\n";
  s += "stop_daemon() { if [ -f $pidfile ]; then pid=$(cat $pidfile); kill $pid 2>/dev/null;"
       " while kill -0 $pid 2>/dev/null; do sleep 0.05; done; rm -f $pidfile; fi; }\n";
  s += "for a in \"$@\"; do\n";
  s += "  if [ \"$a\" = " + std::string(stop_word) + " ]; then stop_daemon; fi\n";
  s += "  if [ \"$a\" = " + std::string(start_word) + " ] || [ \"$a\" = " + std::string(start2) +
       " ]; then stop_daemon; setsid /opt/vesmark-tun/vesmark-tun-service --serve </dev/null >>" +
       kFakeDir.string() + "/daemon.log 2>&1 & echo $! > $pidfile; fi\n";
  s += "done\nexit 0\n";
  return s;
}

enum class Init { Systemd, OpenRc, None };

// Enters fresh network and mount namespaces: loopback up, an empty private /opt (0755, as on a real
// system), a private /run, /etc/systemd/system and /etc/init.d, and the fake tools. Returns a reason
// when something is missing.
inline std::optional<std::string> enter_private_world(Init init, bool with_tools = true) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare failed: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  for (const char* dir : {"/opt", "/run", "/etc/systemd/system", "/etc/init.d"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
      return std::string("cannot mount tmpfs on ") + dir + ": " + std::strerror(errno);
  }
  fs::create_directories(kFakeDir);
  if (init == Init::Systemd) fs::create_directories("/run/systemd/system");
  if (init == Init::OpenRc) fs::create_directories("/run/openrc");
  if (with_tools) {
    for (const char* layer : {"/usr/bin", "/usr/sbin"}) {
      const fs::path upper = kFakeDir / "layers" / fs::path(layer).filename() / "upper";
      const fs::path work = kFakeDir / "layers" / fs::path(layer).filename() / "work";
      fs::create_directories(upper);
      fs::create_directories(work);
      auto put = [&](const std::string& name, const std::string& text) {
        spit(upper / name, text);
        ::chmod((upper / name).c_str(), 0755);
      };
      if (std::string_view(layer) == "/usr/bin") {
        put("systemctl", fake_service_manager("systemctl", "enable", "restart", "stop"));
        // The privilege prompt: "dismissed" when asked to, else it runs what it was given as root.
        put("pkexec", "#!/bin/sh\necho \"pkexec $*\" >> " + kCalls.string() + "\nif [ -e " + kFakeDir.string() +
                          "/fail-pkexec ]; then exit 126; fi\nexec \"$@\"\n");
      } else {
        put("modprobe", fake_tool("modprobe"));
        put("rc-update", fake_tool("rc-update"));
        put("rc-service", fake_service_manager("rc-service", "restart", "start", "stop"));
      }
      const std::string options = "lowerdir=" + std::string(layer) + ",upperdir=" + upper.string() +
                                  ",workdir=" + work.string();
      if (::mount("overlay", layer, "overlay", 0, options.c_str()) != 0)
        return std::string("cannot lay fake tools over ") + layer + ": " + std::strerror(errno);
    }
  }
  auto up = zv::run_command({"ip", "link", "set", "lo", "up"}, 30s);
  if (!up || !up->status.success()) return "cannot bring loopback up in the namespace";
  return std::nullopt;
}

// The programs as a package ships them, side by side in one directory: the service and a core without
// debug sections (a sanitizer build of the core is larger than the largest core an installation
// accepts). Made inside the private /run, so it goes with the namespace.
inline fs::path shipped_directory() {
  const fs::path dir = kFakeDir / "package" / "bin";
  if (fs::exists(dir / "vesmark-core")) return dir;
  fs::create_directories(dir);
  fs::copy_file(VESMARK_TUN_SERVICE, dir / "vesmark-tun-service");
  auto r = zv::run_command({"strip", "--strip-debug", "-o", (dir / "vesmark-core").string(), VESMARK_CORE}, 120s);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
  return dir;
}

// Stops the daemon a fake service manager started, if any.
inline void stop_fake_daemon() {
  const auto pid_text = slurp(kFakeDir / "daemon.pid");
  if (pid_text.empty()) return;
  const pid_t pid = std::stoi(pid_text);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
}

using service_test::Fd;

inline Fd connect_service(std::uint16_t port = 47653) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

inline bool wait_listening(std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (connect_service().get() >= 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Sends one request frame sealed with `label` and reads the reply; the error is the read's failure
// (an end of stream when the daemon closed without replying).
inline zv::Result<protocol::Response> send_request(const protocol::Key& key, const protocol::Request& request,
                                               std::string_view label = protocol::kRequestLabel) {
  Fd s = connect_service();
  if (s.get() < 0) return zv::fail("connect failed");
  protocol::FdStream stream(s.get());
  stream.set_read_deadline(protocol::FdStream::Clock::now() + 30s);
  if (auto w = protocol::write_message(stream, key, label, request); !w) return std::move(w).take_error();
  return protocol::read_message<protocol::Response>(stream, key, protocol::kResponseLabel);
}

inline zv::Result<protocol::Response> call(const protocol::Key& key, protocol::Action action) {
  auto request = protocol::new_request(std::move(action));
  if (!request) return std::move(request).take_error();
  return send_request(key, *request);
}

// Whether the daemon closed `s` without a reply within the limit.
inline bool closed_without_reply(int fd, std::chrono::seconds limit = 30s) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  // A close with unread bytes in the daemon's buffer arrives as a reset.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

inline std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

}  // namespace daemon_test
