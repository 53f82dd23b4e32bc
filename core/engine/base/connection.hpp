// Live connections: every accepted connection is registered while it lives, so the engine can close them
// all and the controller can list, count and close routed ones. Trackers registered by additions see
// every routed connection and packet connection and may close or wrap it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/loop_loads.hpp"
#include "engine/base/net.hpp"

namespace zv::engine {

class Rule;
class Outbound;

struct TrackedConnection {
  // What the connection is listed with. A kept-alive HTTP connection is routed again for each new
  // destination while the controller and other threads read the listing, so it is only ever replaced
  // and read whole, under the lock.
  struct Route {
    Metadata metadata;
    std::vector<std::string> chains;  // innermost outbound first
    std::string rule;                 // the rule that decided, or "final"
    std::string rule_payload;
  };

  std::string id;  // UUID
  std::chrono::system_clock::time_point start;
  std::atomic<uint64_t> upload{0};
  std::atomic<uint64_t> download{0};
  std::atomic<bool> routed{false};
  // Closes the connection from any thread.
  std::function<void()> close;
  // The connection's count on its event loop, when its inbound keeps one: given back once either
  // direction has ended, as the client is often already on its next connection then.
  LoopLoads::Share* loop_share = nullptr;

  [[nodiscard]] Route route() const {
    std::lock_guard lock(mu_);
    return route_;
  }
  // Build the new value first: whatever computing it locks must not be taken under this lock.
  void set_route(Route r) {
    std::lock_guard lock(mu_);
    route_ = std::move(r);
  }

 private:
  mutable std::mutex mu_;
  Route route_;
};

using TrackedPtr = std::shared_ptr<TrackedConnection>;

// A flow (a connection the TUN stack forwards without a stream) as trackers see it.
class FlowTracker {
 public:
  virtual ~FlowTracker() = default;
  virtual void attach_flow(const std::function<void()>& close_flow) = 0;
  virtual void count_forward(size_t) {}
  virtual void count_reverse(size_t) {}
  virtual void flow_established() {}
  virtual void close_flow() {}
};

class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  // Returns the stream to use (possibly wrapped), or null after closing it.
  virtual StreamPtr routed_connection(StreamPtr conn, const Metadata& metadata, const Rule* rule,
                                      const Outbound& outbound) = 0;
  virtual PacketConnPtr routed_packet_connection(PacketConnPtr conn, const Metadata& metadata, const Rule* rule,
                                                 const Outbound& outbound) = 0;
  virtual std::unique_ptr<FlowTracker> routed_flow(const Metadata& metadata, const Rule* rule,
                                                   const Outbound& outbound) = 0;
};

class ConnectionRegistry {
 public:
  [[nodiscard]] TrackedPtr add(Metadata metadata, std::function<void()> close);
  void remove(const std::string& id);
  [[nodiscard]] std::vector<TrackedPtr> snapshot(bool routed_only = true) const;
  [[nodiscard]] TrackedPtr find(const std::string& id) const;
  [[nodiscard]] size_t size() const;
  void close_all();
  void clear();
  // Closes every routed connection whose chain holds `tag`.
  size_t close_through(const std::string& tag);

  void add_tracker(std::shared_ptr<ConnectionTracker> t);
  [[nodiscard]] std::vector<std::shared_ptr<ConnectionTracker>> trackers() const;

  std::atomic<uint64_t> upload_total{0};
  std::atomic<uint64_t> download_total{0};

 private:
  mutable std::mutex mu_;
  std::map<std::string, TrackedPtr> live_;
  std::vector<std::shared_ptr<ConnectionTracker>> trackers_;
};

[[nodiscard]] std::string new_uuid();

struct RelayTiming {
  std::chrono::nanoseconds idle;
  std::chrono::nanoseconds half_close;
  size_t buffer;
};

// Copies both ways until both ends finished or nothing moved for the idle time. Counts bytes from `a`
// to `b` as upload.
task<void> relay(Stream& a, Stream& b, TrackedConnection& counters, std::atomic<uint64_t>& up_total,
                 std::atomic<uint64_t>& down_total, RelayTiming timing);

}  // namespace zv::engine
