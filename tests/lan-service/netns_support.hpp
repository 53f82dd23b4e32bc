// Network namespaces of a test's own for the discovery tests: entering a fresh one, named ones for
// two devices with an event loop whose thread lives inside, and a sink for what discovery hands on.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/process.hpp"
#include "lan-service/src/transport.hpp"

namespace lan_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using lan_service::transport::Discovered;
using lan_service::transport::DiscoveredSender;

inline bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto r = zv::run_command(args, 10s);
  return r.ok() && r->status.success();
}

inline std::optional<std::string> own_namespace() {
  if (::geteuid() != 0) return "needs root for a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) return "cannot create a network namespace";
  if (!ip({"link", "set", "lo", "up"})) return "ip link set lo up failed";
  return std::nullopt;
}

// What a beacon hands on, for the test thread to wait for.
class Heard {
 public:
  DiscoveredSender sender() {
    return [this](Discovered d) {
      std::lock_guard lock(mu_);
      list_.push_back(std::move(d));
      cv_.notify_all();
    };
  }
  std::vector<Discovered> wait_for(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return list_.size() >= n; });
    return list_;
  }
  bool wait_for_fp(const std::string& fp, std::chrono::seconds limit, Discovered* out) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& d : list_)
        if (d.device.fingerprint == fp) {
          *out = d;
          return true;
        }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Discovered> list_;
};

// A network namespace made with `ip netns add`, removed with the object.
class NamedNamespace {
 public:
  explicit NamedNamespace(std::string name) : name_(std::move(name)) { ok_ = ip({"netns", "add", name_}); }
  ~NamedNamespace() {
    if (ok_) (void)ip({"netns", "del", name_});
  }
  NamedNamespace(const NamedNamespace&) = delete;
  NamedNamespace& operator=(const NamedNamespace&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// An event loop whose thread lives in the given namespace, so every socket it opens (and the interface
// list it reads) belongs to that network.
class NamespaceLoop {
 public:
  explicit NamespaceLoop(const std::string& ns) : guard_(io_.get_executor()) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([this, ns, &entered] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered.set_value(ok);
      if (ok) io_.run();
    });
    entered_ = f.get();
  }
  ~NamespaceLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] bool entered() const { return entered_; }
  template <class F>
  auto call(F f) {
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto result = done->get_future();
    asio::post(io_, [done, f = std::move(f)]() mutable { done->set_value(f()); });
    return result.get();
  }
  void run(asio::awaitable<void> aw) { asio::co_spawn(io_, std::move(aw), asio::use_future).get(); }
  asio::any_io_executor ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  bool entered_ = false;
};

// Joins two named namespaces with one link: lan0 (192.168.77.1/24) in `a`, lan1 (192.168.77.2/24) in `b`.
inline bool link_pair(const NamedNamespace& a, const NamedNamespace& b) {
  if (!ip({"link", "add", "lan0", "netns", a.name(), "type", "veth", "peer", "name", "lan1", "netns", b.name()}))
    return false;
  for (auto [ns, dev, cidr] : {std::tuple{a.name(), "lan0", "192.168.77.1/24"}, {b.name(), "lan1", "192.168.77.2/24"}}) {
    if (!ip({"-n", ns, "link", "set", "lo", "up"}) || !ip({"-n", ns, "addr", "add", cidr, "dev", dev}) ||
        !ip({"-n", ns, "link", "set", dev, "up"}))
      return false;
  }
  // The kernel brings a link into service a moment after "up" (up to a second later), and drops what is
  // sent before: a one-off announcement would be lost. Wait until both ends report it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (auto [ns, dev] : {std::pair{a.name(), "lan0"}, {b.name(), "lan1"}}) {
    for (;;) {
      auto r = zv::run_command({"ip", "-n", ns, "-o", "link", "show", "dev", dev}, 10s);
      if (r.ok() && r->out.find("state UP") != std::string::npos) break;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  return true;
}

}  // namespace lan_test
