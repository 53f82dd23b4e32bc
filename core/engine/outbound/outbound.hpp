// Outbounds: the dialer every outbound shares (detour chains, interface binding, name resolution, fast
// open, connect deadline), the manager that orders outbounds by their dependencies and refuses cycles,
// and the built-in types direct, block and selector.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/config/component.hpp"
#include "engine/config/context.hpp"
#include "engine/config/options.hpp"

namespace zv::engine {

class ServiceContext;

class Dialer final : public NetworkDialer {
 public:
  Dialer(ServiceContext& ctx, DialerOptions options);
  Status resolve() override;
  task<Result<StreamPtr>> dial_tcp(const Metadata& metadata, const Destination& to) override;
  task<Result<PacketConnPtr>> listen_udp(const Metadata& metadata) override;
  [[nodiscard]] const DialerOptions& options() const override { return options_; }

 private:
  task<Result<std::vector<ip_address>>> resolve_addresses(const Metadata& metadata, const Destination& to);
  ServiceContext& ctx_;
  DialerOptions options_;
  Outbound* detour_ = nullptr;
  std::string interface_;
  // The interface came from the route (auto-detected or `route.default_interface`), not from this
  // dialer's own `bind_interface`: loopback destinations are then dialled unbound, since a socket bound
  // to the outside interface can never reach them.
  bool interface_from_route_ = false;
};

class OutboundManager : public Lifecycle, public OutboundLookup {
 public:
  // Builds every outbound and endpoint through the registries, then checks tags and dependencies.
  static Result<std::shared_ptr<OutboundManager>> create(ServiceContext& ctx, const Options& options);

  [[nodiscard]] Outbound* find(std::string_view tag) const override;
  [[nodiscard]] Outbound& default_outbound() const override { return *default_; }
  [[nodiscard]] const std::vector<std::shared_ptr<Outbound>>& all() const { return ordered_; }
  Status start(Stage stage, CloseList& closers) override;
  Status close() override;

 private:
  std::vector<std::shared_ptr<Outbound>> ordered_;  // dependencies before dependants
  std::map<std::string, Outbound*, std::less<>> by_tag_;
  Outbound* default_ = nullptr;
};

// Options records of the built-in types.
struct DirectOptions : OptionsRecord {
  DialerOptions dial;
  const DialerOptions* dialer() const override { return &dial; }
  DialerOptions* dialer() override { return &dial; }
};

struct SelectorOptions : OptionsRecord {
  std::vector<std::string> outbounds;
  std::string default_tag;
  bool interrupt_exist_connections = false;
};

class DirectOutbound final : public Outbound {
 public:
  DirectOutbound(ServiceContext& ctx, std::string tag, const DialerOptions& options);
  Status start(Stage stage, CloseList& closers) override;
  task<Result<StreamPtr>> dial(Metadata& metadata) override;
  task<Result<PacketConnPtr>> listen_packet(Metadata& metadata) override;
  [[nodiscard]] bool has_options() const { return !dialer_.options().empty(); }

 private:
  Dialer dialer_;
};

class BlockOutbound final : public Outbound {
 public:
  explicit BlockOutbound(std::string tag) : Outbound("block", std::move(tag), kNetworkBoth) {}
  task<Result<StreamPtr>> dial(Metadata& metadata) override;
  task<Result<PacketConnPtr>> listen_packet(Metadata& metadata) override;
};

// Groups that the controller shows and switches.
class OutboundGroup {
 public:
  virtual ~OutboundGroup() = default;
  [[nodiscard]] virtual std::string now() const = 0;
  [[nodiscard]] virtual std::vector<std::string> all() const = 0;
  // Told after delay tests of its members were recorded.
  virtual void results_changed() {}
};

class SelectorOutbound final : public Outbound, public OutboundGroup {
 public:
  SelectorOutbound(ServiceContext& ctx, std::string tag, SelectorOptions options);
  Status start(Stage stage, CloseList& closers) override;
  task<Result<StreamPtr>> dial(Metadata& metadata) override;
  task<Result<PacketConnPtr>> listen_packet(Metadata& metadata) override;
  void append_chain(std::vector<std::string>& chain) const override;
  [[nodiscard]] std::string now() const override;
  [[nodiscard]] std::vector<std::string> all() const override { return options_.outbounds; }
  // Switches to a member; false when `tag` is not one.
  bool select(const std::string& tag);

 private:
  [[nodiscard]] Outbound* selected() const;
  ServiceContext& ctx_;
  SelectorOptions options_;
  std::vector<Outbound*> members_;
  mutable std::mutex mu_;
  Outbound* selected_ = nullptr;
};

void register_builtin_outbounds(Registries& r);

}  // namespace zv::engine
