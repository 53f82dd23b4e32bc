// A lossy, delayed link between two network namespaces, made without the kernel's netem: each end is a
// tap device of a VDE switch, Debian's wirefilter joins the two switches and holds every frame for the
// delay (both ways), and nftables in each namespace drops a share of the packets arriving from the link
// at random. Arriving, not leaving: a packet leaving may still be one segmentation-offload packet that
// stands for dozens on the wire, while each one arriving from a tap is a single frame. The calling
// thread moves to a namespace of its own ("near", 10.201.0.1); code runs in the other ("far", 10.201.0.2)
// through in_far(). Both go away with the object.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"

namespace zv::test {

class LossyLink {
 public:
  static constexpr const char* kNear = "10.201.0.1";
  static constexpr const char* kFar = "10.201.0.2";

  // Null with the reason in `why` when this machine cannot make the link (no root, no vde2).
  static std::unique_ptr<LossyLink> make(int loss_percent, int delay_ms, std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root for network namespaces";
      return nullptr;
    }
    for (const char* p : {"/usr/bin/vde_switch", "/usr/bin/wirefilter", "/usr/sbin/nft"}) {
      if (!std::filesystem::exists(p)) {
        why = std::string(p) + " is missing (scripts/install-deps installs it)";
        return nullptr;
      }
    }
    std::unique_ptr<LossyLink> link(new LossyLink());
    why = link->build(loss_percent, delay_ms);
    if (!why.empty()) return nullptr;
    return link;
  }

  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  ~LossyLink() {
    // The filter and the switches first: a switch holds its tap, and with it the namespace.
    filter_ = {};
    far_switch_ = {};
    near_switch_ = {};
    if (far_fd_ >= 0) ::close(far_fd_);
    if (original_ >= 0) {
      (void)::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
  }

  // Drops `percent` of the packets each way from now on.
  bool set_loss(int percent) {
    auto rules = fmt::format(
        "flush ruleset\n"
        "table inet zvloss {{\n"
        "  chain in {{\n"
        "    type filter hook prerouting priority -300; policy accept;\n"
        "    iifname {{ \"zvla\", \"zvlb\" }} numgen random mod 100 < {} counter drop\n"
        "  }}\n"
        "}}\n",
        percent);
    auto file = dir_.path() / "loss.nft";
    write_file(file, rules);
    return ok({"nft", "-f", file.string()}) &&
           ok(in_far_argv({"nft", "-f", file.string()}));
  }

  // Packets the link dropped since the last set_loss, both ways: proof that it is lossy.
  [[nodiscard]] uint64_t dropped() const {
    return counted({"nft", "list", "ruleset"}) + counted(in_far_argv({"nft", "list", "ruleset"}));
  }

  // Runs `f` with the calling thread in the far namespace: the sockets it makes stay there.
  template <typename F>
  void in_far(F&& f) const {
    int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    (void)::setns(far_fd_, CLONE_NEWNET);
    f();
    (void)::setns(here, CLONE_NEWNET);
    ::close(here);
  }

 private:
  LossyLink() = default;

  static bool ok(const std::vector<std::string>& argv) {
    auto r = run_command(argv, std::chrono::seconds(20));
    if (r && !r->status.success()) std::fprintf(stderr, "%s: %s", argv.front().c_str(), r->err.c_str());
    return r && r->status.success();
  }
  // `argv` run in the far namespace.
  [[nodiscard]] std::vector<std::string> in_far_argv(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(far_switch_.pid()), "-n"});
    return argv;
  }
  static uint64_t counted(const std::vector<std::string>& argv) {
    auto r = run_command(argv, std::chrono::seconds(20));
    if (!r) return 0;
    auto at = r->out.find("counter packets ");
    return at == std::string::npos ? 0 : std::stoull(r->out.substr(at + 16));
  }
  static void write_file(const std::filesystem::path& p, const std::string& text) {
    FILE* f = std::fopen(p.c_str(), "we");
    if (f == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  // The switches and the filter read commands on standard input and end at its end: each gets a FIFO
  // opened for reading and writing, which never ends. They die with this process.
  Result<Child> start(std::vector<std::string> argv) const {
    std::string cmd = "exec";
    for (const auto& a : argv) cmd += " '" + a + "'";
    cmd += " 0<>'" + (dir_.path() / "console").string() + "'";
    SpawnOptions o;
    o.null_output = true;
    return spawn({"setpriv", "--pdeathsig", "KILL", "sh", "-c", cmd}, o);
  }

  // Waits for `path` to appear, for up to 10 s.
  static bool appears(const std::filesystem::path& path) {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string build(int loss_percent, int delay_ms) {
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
    if (!ok({"ip", "link", "set", "lo", "up"})) return "ip link set lo up failed";
    if (::mkfifo((dir_.path() / "console").c_str(), 0600) != 0) return "mkfifo failed";
    auto near_sock = (dir_.path() / "near").string();
    auto far_sock = (dir_.path() / "far").string();
    auto a = start({"vde_switch", "-s", near_sock, "-t", "zvla"});
    // The far switch makes the far namespace and holds it: nothing is left of it once the switch is
    // gone, however this process ends.
    auto b = start({"unshare", "-n", "vde_switch", "-s", far_sock, "-t", "zvlb"});
    if (!a || !b) return "cannot start vde_switch";
    near_switch_ = std::move(*a);
    far_switch_ = std::move(*b);
    if (!appears(near_sock + "/ctl") || !appears(far_sock + "/ctl")) return "vde_switch did not start";
    far_fd_ = ::open(fmt::format("/proc/{}/ns/net", far_switch_.pid()).c_str(), O_RDONLY | O_CLOEXEC);
    if (far_fd_ < 0) return "cannot open the far namespace";
    auto w = start({"wirefilter", "-v", near_sock + ":" + far_sock, "-d", std::to_string(delay_ms)});
    if (!w) return "cannot start wirefilter";
    filter_ = std::move(*w);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "addr", "add", std::string(kNear) + "/24", "dev", "zvla"},
        {"ip", "link", "set", "zvla", "up"},
        in_far_argv({"ip", "link", "set", "lo", "up"}),
        in_far_argv({"ip", "addr", "add", std::string(kFar) + "/24", "dev", "zvlb"}),
        in_far_argv({"ip", "link", "set", "zvlb", "up"}),
    };
    for (const auto& s : steps) {
      if (!ok(s)) return "cannot set up " + s.back();
    }
    if (!set_loss(loss_percent)) return "nft failed";
    return {};
  }

  TempDir dir_{"zv-lossy"};
  int original_ = -1;
  int far_fd_ = -1;
  Child near_switch_, far_switch_, filter_;
};

}  // namespace zv::test
