// The two shadowsocks plugins built into the outbound (nothing from a configuration is ever executed):
// obfs-local's HTTP and TLS disguises and v2ray-plugin's WebSocket, with or without TLS.
#pragma once

#include <memory>
#include <string>

#include "engine/base/net.hpp"

namespace zv::engine {

class Deadline;
class Logger;
class TlsConnector;

struct PluginConfig {
  enum class Kind : uint8_t { obfs_http, obfs_tls, v2ray_websocket } kind{};
  std::string host;
  std::string path = "/";
  std::shared_ptr<TlsConnector> tls;  // v2ray-plugin with "tls"
};

// Parses the plugin name and its option text ("name=value;...;"); refuses other plugins, unknown fields,
// and values that carry ";" or "=".
[[nodiscard]] Result<PluginConfig> parse_plugin(const std::string& name, const std::string& opts,
                                                const std::string& server);

// `log` and `name` (the outbound's) report a peer that breaks the disguise after the dial.
task<Result<StreamPtr>> apply_plugin(StreamPtr s, const PluginConfig& p, const Destination& server, Deadline& deadline,
                                     Logger& log, const std::string& name);

}  // namespace zv::engine
