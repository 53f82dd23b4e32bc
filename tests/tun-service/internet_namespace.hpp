// The "internet" of the TUN tests: a network namespace of its own holding 10.99.0.1 with a web server
// (and, when asked, Debian's ss-server as a node), joined to the calling namespace by a veth pair; the
// calling namespace routes everything there by default, so plain traffic reaches it only by leaving
// through whatever device the routes choose.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "daemon_support.hpp"

namespace daemon_test {

inline zv::Status run_tool(const std::vector<std::string>& argv) {
  auto r = zv::run_command(argv, 60s);
  if (!r) return std::move(r).take_error();
  if (!r->status.success()) return zv::fail(r->err);
  return {};
}

// Plain curl from the calling namespace (no proxy unless `extra` names one); the body, or a marker
// with the reason when it failed.
inline std::string curl(std::vector<std::string> extra, const std::string& url) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "8"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto r = zv::run_command(argv, 30s);
  return r && r->status.success() ? r->out : "<failed: " + (r ? r->err : r.error()) + ">";
}

class Internet {
 public:
  static constexpr const char* kAddress = "10.99.0.1";
  static constexpr const char* kPage = "http://10.99.0.1:8080/page";
  static constexpr const char* kBody = "through the tun\n";

  std::optional<std::string> start(const fs::path& dir) {
    auto holder = zv::spawn({"unshare", "-n", "sleep", "600"});
    if (!holder) return holder.error();
    holder_ = std::move(*holder);
    const auto own = fs::read_symlink("/proc/self/ns/net");
    for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(holder_.pid()) + "/ns/net") == own; ++i)
      std::this_thread::sleep_for(50ms);
    pid_ = std::to_string(holder_.pid());
    spit(dir / "page", kBody);
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "zv-i0", "type", "veth", "peer", "name", "zv-i1"},
             {"ip", "link", "set", "zv-i1", "netns", pid_},
             {"nsenter", "-t", pid_, "-n", "ip", "link", "set", "lo", "up"},
             {"nsenter", "-t", pid_, "-n", "ip", "addr", "add", "10.99.0.1/24", "dev", "zv-i1"},
             {"nsenter", "-t", pid_, "-n", "ip", "link", "set", "zv-i1", "up"},
             {"ip", "addr", "add", "10.99.0.2/24", "dev", "zv-i0"},
             {"ip", "link", "set", "zv-i0", "up"},
             {"ip", "route", "add", "default", "via", "10.99.0.1"}}) {
      if (auto r = run_tool(argv); !r) return argv[0] + " " + argv[1] + ": " + r.error();
    }
    zv::SpawnOptions o;
    o.null_output = true;
    auto web = zv::spawn({"nsenter", "-t", pid_, "-n", "/usr/bin/python3", "-m", "http.server", "8080", "--bind",
                          kAddress, "--directory", dir.string()},
                         o);
    if (!web) return web.error();
    web_ = std::move(*web);
    for (int i = 0; i < 200; ++i) {
      if (curl({}, kPage) == kBody) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return "the web server did not answer";
  }

  // Debian's shadowsocks server on 10.99.0.1:`port`, a node that is reached only through the veth.
  std::optional<std::string> start_shadowsocks(std::uint16_t port, const std::string& method,
                                               const std::string& password) {
    zv::SpawnOptions o;
    o.null_output = true;
    auto ss = zv::spawn({"nsenter", "-t", pid_, "-n", "ss-server", "-s", kAddress, "-p", std::to_string(port), "-k",
                         password, "-m", method},
                        o);
    if (!ss) return ss.error();
    ss_ = std::move(*ss);
    for (int i = 0; i < 200; ++i) {
      auto probe = zv::run_command({"nsenter", "-t", pid_, "-n", "ss", "-Hltn", "sport = :" + std::to_string(port)}, 10s);
      if (probe && probe->status.success() && !probe->out.empty()) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return "ss-server did not listen";
  }

 private:
  zv::Child holder_;
  std::string pid_;
  zv::Child web_;
  zv::Child ss_;
};

}  // namespace daemon_test
