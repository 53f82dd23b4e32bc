// Where the core listens and how TUN mode is built. The record is shared by the start-up load, the two
// network-settings commands and every engine configuration on its way to the core, which apply_to_config
// reduces to exactly one mixed listener on the configured address and port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

struct TunSettings {
  std::string stack = "corvelay-tun";
  std::uint32_t mtu = 1500;
  bool strict_route = true;
  bool ipv6 = false;
  bool ipv6_chosen = false;  // "ipv6" holds a choice of the user rather than the old default
  bool auto_redirect = false;
  std::vector<std::string> route_exclude;
  bool kill_switch = false;
  std::string dns_mode = "fakeip";
  std::string dns_remote = "cloudflare";
  std::string dns_domestic = "local";

  // The stack, then the MTU, then the exclusions; the first failing rule names the key:
  // "settings.tunStackInvalid", "settings.tunMtuInvalid", "settings.tunExcludeInvalid".
  [[nodiscard]] zv::Status validate() const;

  bool operator==(const TunSettings&) const = default;
};

struct NetworkSettings {
  std::uint16_t proxy_port = 2080;
  bool allow_lan = false;
  TunSettings tun;

  // "0.0.0.0" when the listener is open to the local network, else "127.0.0.1".
  [[nodiscard]] std::string listen_address() const;

  // Replaces the configuration's listeners by one mixed inbound on our address and port, drops
  // "services" and "experimental", fixes the log settings and answers the normalised (sorted, compact)
  // text. Refuses what the core must never be started with.
  [[nodiscard]] zv::Result<std::string> apply_to_config(std::string_view config) const;

  // Binds (and closes at once) a listening TCP socket on the listen address and port.
  [[nodiscard]] zv::Status ensure_available() const;

  bool operator==(const NetworkSettings&) const = default;
};

namespace network_settings {

// The record in its declared member order, all keys present.
[[nodiscard]] zv::ordered_json to_json(const NetworkSettings& settings);
[[nodiscard]] zv::ordered_json to_json(const TunSettings& tun);
// The compact text of network-settings.json.
[[nodiscard]] std::string encode(const NetworkSettings& settings);

// Strict decoding: unlisted keys, missing required keys, wrong types and out-of-range integers are
// refused with a text naming the key. Optional keys take their defaults. No range rule beyond the
// integer width is applied here (that is validate's and the callers' business).
[[nodiscard]] zv::Result<NetworkSettings> decode(const zv::json& value);
[[nodiscard]] zv::Result<TunSettings> decode_tun(const zv::json& value);

// Reads network-settings.json at start-up. A missing file gives the defaults; an unreadable one
// "native.networkSettingsReadFailed" with the error, an undecodable one "native.networkSettingsInvalid";
// then the port and TUN rules. "ipv6" is forced off unless the user chose it.
[[nodiscard]] zv::Result<NetworkSettings> load(const std::filesystem::path& path);

}  // namespace network_settings
