/*
 * Translates the network settings between JSON and memory, checks them and applies them to a core
 * configuration. decode is strict about keys and types, and load adds the range checks and the
 * rule for a missing file. apply_to_config rewrites a profile's configuration so that it has one
 * listener taken from these settings, and ensure_available tries that address and port with a real
 * socket. Failures come back as results, with message keys for the interface and detailed texts
 * from the decoders.
 */
#include "src/state/network_settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include "common/files.hpp"
#include "tun-service/src/config_checks.hpp"
#include "tun-service/src/message.hpp"

namespace network_settings {
namespace {

// Reads one member with strict typing; none when absent.
template <class Int>
zv::Result<std::optional<Int>> take_uint(const zv::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<Int>{};
  // A JSON integer may be held as signed or unsigned, so a signed one is accepted when it is not
  // negative. -1, 1.5 and "80" all fail here as type errors.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<std::int64_t>() >= 0)) {
    return zv::fail(fmt::format("invalid type for `{}`: expected an unsigned {}-bit integer, found {}", key,
                                sizeof(Int) * 8, zv::kind_name(*it)));
  }
  auto raw = it->template get<std::uint64_t>();
  // Compared at 64 bits before narrowing: for a 16-bit field 65535 passes, while 70000 is refused
  // instead of wrapping to 4464.
  if (raw > std::numeric_limits<Int>::max()) {
    return zv::fail(fmt::format("invalid value for `{}`: {} is out of range for an unsigned {}-bit integer", key,
                                raw, sizeof(Int) * 8));
  }
  return std::optional<Int>{static_cast<Int>(raw)};
}

zv::Result<std::optional<bool>> take_bool(const zv::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<bool>{};
  if (!it->is_boolean()) {
    return zv::fail(fmt::format("invalid type for `{}`: expected a boolean, found {}", key, zv::kind_name(*it)));
  }
  return std::optional<bool>{it->get<bool>()};
}

zv::Result<std::optional<std::string>> take_string(const zv::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return zv::fail(fmt::format("invalid type for `{}`: expected a string, found {}", key, zv::kind_name(*it)));
  }
  return std::optional<std::string>{it->get<std::string>()};
}

// One entry that is not a string fails the whole list. An empty array is a present value and
// differs from an absent key.
zv::Result<std::optional<std::vector<std::string>>> take_strings(const zv::json& object, std::string_view key) {
  using Out = std::optional<std::vector<std::string>>;
  auto it = object.find(key);
  if (it == object.end()) return Out{};
  if (!it->is_array()) {
    return zv::fail(fmt::format("invalid type for `{}`: expected a sequence, found {}", key, zv::kind_name(*it)));
  }
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& entry : *it) {
    if (!entry.is_string()) {
      return zv::fail(fmt::format("invalid type for an entry of `{}`: expected a string, found {}", key,
                                  zv::kind_name(entry)));
    }
    out.push_back(entry.get<std::string>());
  }
  return Out{std::move(out)};
}

// Refuses keys outside the list, so a misspelled optional member is reported instead of silently
// keeping its default. With kRecordKeys, a key "port" gives: unknown field `port`, expected one of
// `proxyPort`, `allowLan`, `tun`.
template <size_t N>
zv::Status refuse_unknown(const zv::json& object, const std::array<std::string_view, N>& known) {
  for (const auto& [key, _] : object.items()) {
    bool listed = false;
    for (auto k : known) listed = listed || key == k;
    if (!listed) return zv::fail(fmt::format("unknown field `{}`, expected one of `{}`", key, fmt::join(known, "`, `")));
  }
  return {};
}

// An object holding only the listed keys.
template <size_t N>
zv::Status check_record(const zv::json& value, std::string_view type, const std::array<std::string_view, N>& known) {
  // The shape is tested first because the key scan and the member lookups that follow expect an
  // object.
  if (!value.is_object()) {
    return zv::fail(fmt::format("invalid type: expected struct {}, found {}", type, zv::kind_name(value)));
  }
  return refuse_unknown(value, known);
}

zv::Error missing(std::string_view key) { return zv::fail(fmt::format("missing field `{}`", key)); }

enum class Presence { Required, Optional };

// Decodes one member into `slot` with `take`: a required member must be present, an optional one keeps
// the default already in `slot`.
template <class T, class Take>
zv::Status read_member(const zv::json& object, std::string_view key, Presence presence, T& slot, Take take) {
  auto taken = take(object, key);
  if (!taken) return std::move(taken).take_error();
  // Two layers are unpacked: the result above says whether the type was right, the optional here
  // whether the key was present. A JSON null counts as present and has already failed as a wrong
  // type.
  if (taken.value()) {
    slot = std::move(*taken.value());
  } else if (presence == Presence::Required) {
    return missing(key);
  }
  return {};
}

// Reads members one after another and keeps the first failure.
class MemberReader {
 public:
  // Keeps a reference to the object, which must outlive the reader.
  explicit MemberReader(const zv::json& object) : object_(object) {}
  template <class T, class Take>
  MemberReader& read(std::string_view key, Presence presence, T& slot, Take take) {
    // After the first failure later reads do nothing, so their slots keep their defaults and the
    // earliest member in the chain names the error.
    if (status_.ok()) status_ = read_member(object_, key, presence, slot, take);
    return *this;
  }
  // Moves the status out and can be called only on an expiring reader, which is why callers write
  // std::move(reader).status().
  [[nodiscard]] zv::Status status() && { return std::move(status_); }

 private:
  const zv::json& object_;
  zv::Status status_;
};

// Must hold each key that decode_tun reads and to_json writes: a key missing here would make a
// file written by encode unreadable to load.
constexpr std::array<std::string_view, 11> kTunKeys = {"stack",        "mtu",          "strictRoute", "ipv6",
                                                      "ipv6Chosen",   "autoRedirect", "routeExclude", "killSwitch",
                                                      "dnsMode",      "dnsRemote",    "dnsDomestic"};
constexpr std::array<std::string_view, 3> kRecordKeys = {"proxyPort", "allowLan", "tun"};

}  // namespace

// Checks names and types only; the ranges are left to TunSettings::validate. When several members
// are wrong, the order of the reads decides which one is reported.
zv::Result<TunSettings> decode_tun(const zv::json& value) {
  if (auto shape = check_record(value, "TunSettings", kTunKeys); !shape) return std::move(shape).take_error();
  TunSettings tun;
  MemberReader reader(value);
  reader.read("stack", Presence::Required, tun.stack, take_string)
      .read("mtu", Presence::Required, tun.mtu, take_uint<std::uint32_t>)
      .read("strictRoute", Presence::Required, tun.strict_route, take_bool)
      .read("ipv6", Presence::Required, tun.ipv6, take_bool)
      .read("ipv6Chosen", Presence::Optional, tun.ipv6_chosen, take_bool)
      .read("autoRedirect", Presence::Required, tun.auto_redirect, take_bool)
      .read("routeExclude", Presence::Required, tun.route_exclude, take_strings)
      .read("killSwitch", Presence::Optional, tun.kill_switch, take_bool)
      .read("dnsMode", Presence::Optional, tun.dns_mode, take_string)
      .read("dnsRemote", Presence::Optional, tun.dns_remote, take_string)
      .read("dnsDomestic", Presence::Optional, tun.dns_domestic, take_string);
  if (auto read = std::move(reader).status(); !read) return std::move(read).take_error();
  return tun;
}

// The "tun" member may be absent, which keeps the default TunSettings. When present it must be
// complete: an empty object there gives "tun: missing field `stack`".
zv::Result<NetworkSettings> decode(const zv::json& value) {
  if (auto shape = check_record(value, "NetworkSettings", kRecordKeys); !shape) return std::move(shape).take_error();
  NetworkSettings settings;
  MemberReader reader(value);
  reader.read("proxyPort", Presence::Required, settings.proxy_port, take_uint<std::uint16_t>)
      .read("allowLan", Presence::Required, settings.allow_lan, take_bool);
  if (auto read = std::move(reader).status(); !read) return std::move(read).take_error();
  if (auto it = value.find("tun"); it != value.end()) {
    auto tun = decode_tun(*it);
    if (!tun) return zv::fail(fmt::format("tun: {}", tun.error()));
    settings.tun = std::move(tun.value());
  }
  return settings;
}

// Writes all members, the optional ones too, so a saved record no longer depends on the defaults
// used in decoding.
zv::ordered_json to_json(const TunSettings& tun) {
  zv::ordered_json out = zv::ordered_json::object();
  out["stack"] = tun.stack;
  out["mtu"] = tun.mtu;
  out["strictRoute"] = tun.strict_route;
  out["ipv6"] = tun.ipv6;
  out["ipv6Chosen"] = tun.ipv6_chosen;
  out["autoRedirect"] = tun.auto_redirect;
  out["routeExclude"] = tun.route_exclude;
  out["killSwitch"] = tun.kill_switch;
  out["dnsMode"] = tun.dns_mode;
  out["dnsRemote"] = tun.dns_remote;
  out["dnsDomestic"] = tun.dns_domestic;
  return out;
}

zv::ordered_json to_json(const NetworkSettings& settings) {
  zv::ordered_json out = zv::ordered_json::object();
  out["proxyPort"] = settings.proxy_port;
  out["allowLan"] = settings.allow_lan;
  out["tun"] = to_json(settings.tun);
  return out;
}

zv::Result<NetworkSettings> load(const std::filesystem::path& path) {
  // A whole record is a few kilobytes; a far larger file is not one, and is not read into memory.
  constexpr std::uintmax_t kReadLimit = 1u << 20;
  auto bytes = zv::read_file_limited(path, kReadLimit, "native.networkSettingsInvalid");
  if (!bytes) {
    // The reader reports errors as text, so a missing file is recognised by the system's ENOENT
    // message. That case is a first run without saved settings and yields the defaults.
    if (bytes.error() == zv::os_error_text(ENOENT)) return NetworkSettings{};
    // The text handed to the reader comes back unwrapped; other read errors are put into a message
    // that carries their cause.
    if (bytes.error() == "native.networkSettingsInvalid") return std::move(bytes).take_error();
    return zv::fail(message::msg("native.networkSettingsReadFailed", {{"error", message::text(bytes.error())}}));
  }
  auto parsed = zv::parse_json(*bytes);
  // Syntax and decoding errors both collapse into one message key; the detailed decoder text is
  // dropped here.
  if (!parsed) return zv::fail("native.networkSettingsInvalid");
  auto settings = decode(*parsed);
  if (!settings) return zv::fail("native.networkSettingsInvalid");
  // A stored ipv6 of true counts only together with ipv6Chosen. A record with ipv6 true and
  // ipv6Chosen false therefore loads with IPv6 off. decode itself returns the values as stored.
  if (!settings->tun.ipv6_chosen) settings->tun.ipv6 = false;
  // The port is judged before the TUN values, so its message wins when both are out of range.
  if (settings->proxy_port <= 1023) return zv::fail("settings.portInvalid");
  if (auto valid = settings->tun.validate(); !valid) return std::move(valid).take_error();
  return settings;
}

std::string encode(const NetworkSettings& settings) {
  // Decoded strings were valid UTF-8 already; replacement only guards records built in code.
  return to_json(settings).dump(-1, ' ', false, zv::ordered_json::error_handler_t::replace);
}

}  // namespace network_settings

std::string NetworkSettings::listen_address() const { return allow_lan ? "0.0.0.0" : "127.0.0.1"; }

// Stops at the first failing rule. Both MTU limits are included: 1280 and 9000 pass, 1279 and 9001
// fail. Up to 64 excluded routes are accepted, and an empty list is valid.
zv::Status TunSettings::validate() const {
  if (stack != "mixed" && stack != "system" && stack != "gvisor" && stack != "corvelay-tun") {
    return zv::fail("settings.tunStackInvalid");
  }
  if (mtu < 1280 || mtu > 9000) return zv::fail("settings.tunMtuInvalid");
  if (route_exclude.size() > 64) return zv::fail("settings.tunExcludeInvalid");
  for (const auto& entry : route_exclude) {
    if (!config_checks::valid_cidr(entry)) return zv::fail("settings.tunExcludeInvalid");
  }
  return {};
}

namespace {

// 8,388,608 bytes; a configuration of exactly that size is still accepted.
constexpr size_t kConfigLimit = 8u << 20;

// Shared by the two members below, because settings may be built or decoded without passing
// through load.
zv::Status check_port_and_tun(const NetworkSettings& settings) {
  if (settings.proxy_port < 1024) return zv::fail("settings.portInvalid");
  return settings.tun.validate();
}

}  // namespace

// Works on a parsed copy and returns new text, so a failure at any step leaves the caller with an
// error and no partly rewritten configuration.
zv::Result<std::string> NetworkSettings::apply_to_config(std::string_view config) const {
  if (auto checked = check_port_and_tun(*this); !checked) return std::move(checked).take_error();
  // Tested before parsing, so oversized text costs no parse.
  if (config.size() > kConfigLimit) return zv::fail("native.configTooLarge");
  auto parsed = zv::parse_json(config);
  if (!parsed) return zv::fail("native.configInvalid");
  zv::json& document = *parsed;
  if (!document.is_object()) return zv::fail("native.configNotObject");

  // Erasing an absent key does nothing, so profiles without these sections pass through. Whatever
  // they held is gone before the options are validated.
  document.erase("services");
  document.erase("experimental");
  document["log"] = zv::json{{"level", "info"}, {"timestamp", true}};

  auto inbounds = document.find("inbounds");
  if (inbounds == document.end() || !inbounds->is_array()) return zv::fail("native.configNoInbounds");
  bool has_mixed = false;
  for (const auto& inbound : *inbounds) {
    if (inbound.is_object()) {
      auto type = inbound.find("type");
      // One "mixed" listener is enough to accept the profile. Entries that are not objects or have
      // no string type are passed over, not refused.
      if (type != inbound.end() && type->is_string() && type->get_ref<const std::string&>() == "mixed") {
        has_mixed = true;
        break;
      }
    }
  }
  if (!has_mixed) return zv::fail("native.configNoMixedInbound");
  // Nothing of the found listener is carried over (users, sniffing, other ports): the core listens only
  // where the user's network settings say.
  *inbounds = zv::json::array({zv::json{
      {"type", "mixed"}, {"tag", "mixed-in"}, {"listen", listen_address()}, {"listen_port", proxy_port}}});

  // Runs after the rewrite, so the document being checked is the one that gets encoded.
  if (auto safe = config_checks::validate_profile_options(document); !safe) return std::move(safe).take_error();

  auto encoded = zv::to_compact(document);
  if (!encoded) return zv::fail("native.configInvalid");
  // Measured again because the log section and the listener written above can make the text longer
  // than the input.
  if (encoded->size() > kConfigLimit) return zv::fail("native.configTooLarge");
  return std::move(encoded.value());
}

// Tests the port by really binding and listening on it, after the same range checks as
// apply_to_config. Failures of socket, bind and listen all give one message with the port number.
zv::Status NetworkSettings::ensure_available() const {
  if (auto checked = check_port_and_tun(*this); !checked) return std::move(checked).take_error();
  auto unavailable = [&] {
    return zv::fail(message::msg("native.proxyPortUnavailable", {{"port", zv::json(proxy_port)}}));
  };
  // Close-on-exec keeps a child process started meanwhile from inheriting the socket and holding
  // the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unavailable();
  // With SO_REUSEADDR, connections of an earlier listener still in TIME_WAIT do not make the port
  // look occupied.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(proxy_port);
  ::inet_pton(AF_INET, listen_address().c_str(), &address.sin_addr);
  // listen runs only if bind succeeded. The result is kept in a variable so that the socket is
  // closed on both outcomes, which leaves the port free for the core.
  bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  if (!bound) return unavailable();
  return {};
}
