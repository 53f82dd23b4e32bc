// The `mixed` inbound: HTTP proxy (CONNECT and plain absolute-URI requests with keep-alive) and SOCKS
// 4, 4a and 5 (CONNECT and UDP ASSOCIATE) on one port, told apart by the first byte, with optional
// user name and password.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/config/component.hpp"
#include "engine/config/options.hpp"

namespace zv::engine {

class ServiceContext;

struct ProxyUser {
  std::string username;
  std::string password;
};

struct MixedOptions : OptionsRecord {
  std::string listen;
  uint16_t listen_port = 0;
  std::vector<ProxyUser> users;
};

class MixedInbound final : public Inbound {
 public:
  MixedInbound(ServiceContext& ctx, std::string tag, MixedOptions options);
  ~MixedInbound() override;
  Status start(Stage stage, CloseList& closers) override;
  Status close() override;
  // The bound address, once started.
  [[nodiscard]] tcp::endpoint local_endpoint() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

void register_mixed_inbound(Registries& r);

}  // namespace zv::engine
