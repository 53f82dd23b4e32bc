// The pieces an engine is built from and the lifecycle they share: every component is constructed
// first, then started stage by stage; closers collected on the way run in reverse when the engine closes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "engine/base/dns_message.hpp"
#include "engine/base/net.hpp"

namespace zv::engine {

enum class Stage { initialize, start, post_start, finish_start };
[[nodiscard]] const char* stage_name(Stage s);
inline constexpr Stage kStages[] = {Stage::initialize, Stage::start, Stage::post_start, Stage::finish_start};

// Closers registered during start; the engine runs them last-in first-out.
class CloseList {
 public:
  void add(std::string name, std::function<Status()> close) { items_.push_back({std::move(name), std::move(close)}); }
  // Runs every closer in reverse order; the first failure is returned.
  Status run();

 private:
  struct Item {
    std::string name;
    std::function<Status()> close;
  };
  std::vector<Item> items_;
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual Status start(Stage, CloseList&) { return {}; }
  virtual Status close() { return {}; }
};

class Inbound : public Lifecycle {
 public:
  Inbound(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  [[nodiscard]] const std::string& type() const { return type_; }
  [[nodiscard]] const std::string& tag() const { return tag_; }

 private:
  std::string type_, tag_;
};

class Outbound : public Lifecycle {
 public:
  Outbound(std::string type, std::string tag, uint8_t networks, std::vector<std::string> dependencies = {})
      : type_(std::move(type)), tag_(std::move(tag)), networks_(networks), dependencies_(std::move(dependencies)) {}
  [[nodiscard]] const std::string& type() const { return type_; }
  [[nodiscard]] const std::string& tag() const { return tag_; }
  [[nodiscard]] uint8_t networks() const { return networks_; }
  [[nodiscard]] bool supports(Network n) const { return (networks_ & static_cast<uint8_t>(n)) != 0; }
  // Outbounds that must exist and start before this one (detours, group members).
  [[nodiscard]] const std::vector<std::string>& dependencies() const { return dependencies_; }

  virtual task<Result<StreamPtr>> dial(Metadata& metadata) = 0;
  virtual task<Result<PacketConnPtr>> listen_packet(Metadata& metadata) = 0;
  // Appends the tags a connection passes through, innermost first (a group adds its choice, then itself).
  virtual void append_chain(std::vector<std::string>& chain) const { chain.push_back(tag_); }

 protected:
  void set_networks(uint8_t n) { networks_ = n; }

 private:
  std::string type_, tag_;
  uint8_t networks_;
  std::vector<std::string> dependencies_;
};

// A DNS server the engine asks (udp, tcp, tls, https, the system resolver, fake addresses...).
class DnsTransport : public Lifecycle {
 public:
  DnsTransport(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  [[nodiscard]] const std::string& type() const { return type_; }
  [[nodiscard]] const std::string& tag() const { return tag_; }
  // Sends one query (one question) and returns the server's answer, whatever its rcode; fails on
  // transport errors and answers that do not parse. The caller bounds the time.
  virtual task<Result<dns::Message>> exchange(const dns::Message& query) = 0;

 private:
  std::string type_, tag_;
};

class Service : public Lifecycle {
 public:
  Service(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  [[nodiscard]] const std::string& type() const { return type_; }
  [[nodiscard]] const std::string& tag() const { return tag_; }

 private:
  std::string type_, tag_;
};

}  // namespace zv::engine
