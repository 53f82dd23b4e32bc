// Registries map a `type` text to the decoder of its options record and its constructor, so that new
// protocol types (including vesmark-core's own) plug in without the engine knowing them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/config/component.hpp"
#include "engine/config/decode.hpp"

namespace zv::engine {

class ServiceContext;
struct OptionsRecord;

template <class Component>
class TypeRegistry {
 public:
  // Reads the type's own members from the object (`type` and `tag` are already read).
  using Decode = std::function<std::shared_ptr<OptionsRecord>(Object&)>;
  using Create = std::function<Result<std::shared_ptr<Component>>(ServiceContext&, const std::string& tag,
                                                                   const OptionsRecord&)>;
  struct Entry {
    Decode decode;
    Create create;
  };

  void add(std::string type, Decode decode, Create create) {
    entries_[std::move(type)] = Entry{std::move(decode), std::move(create)};
  }
  [[nodiscard]] const Entry* find(std::string_view type) const {
    auto it = entries_.find(type);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

struct Registries {
  TypeRegistry<Inbound> inbounds;
  TypeRegistry<Outbound> outbounds;
  TypeRegistry<Outbound> endpoints;
  TypeRegistry<DnsTransport> dns_transports;
  TypeRegistry<Service> services;
};

// The engine's standard registries: mixed inbound; direct, block, selector and urltest outbounds; the local DNS
// transport.
[[nodiscard]] Registries standard_registries();

}  // namespace zv::engine
