// What the client learns about the network through or around the running core: the exit address with
// its location, the network check, the automatic node's choice and the live switch of a selector.
// Every command looks at the connection before and after its network work and refuses an answer that
// was measured across a connect, disconnect, core restart or port change.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"

namespace network_info {

// The outside services, each a setting whose default is the public one; tests point them at loopback
// servers and trust their authority through `ca_file`.
struct Settings {
  std::string geo_url = "https://ipwho.is/";
  std::string trace_url = "https://www.cloudflare.com/cdn-cgi/trace";
  // Cloudflare's resolver address only answers over IPv6, so a success proves an IPv6 path.
  std::string trace_v6_url = "https://[2606:4700:4700::1111]/cdn-cgi/trace";
  std::vector<std::string> dns_names = {"one.one.one.one", "www.apple.com", "www.baidu.com"};
  std::optional<std::filesystem::path> ca_file;
  // The system resolver by default: true when `name` gave at least one address.
  std::function<bool(const std::string& name)> resolve;
};

// The connection as these commands see it: the running core's controller (none when not connected)
// and the proxy port. Equal views mean the same core start on the same port.
struct View {
  std::optional<tray_speed::Endpoint> endpoint;
  std::uint16_t proxy_port = 0;
  friend bool operator==(const View& a, const View& b) {
    const bool same_endpoint = a.endpoint.has_value() == b.endpoint.has_value() &&
                               (!a.endpoint || (a.endpoint->port == b.endpoint->port &&
                                                a.endpoint->secret == b.endpoint->secret));
    return same_endpoint && a.proxy_port == b.proxy_port;
  }
};

// Try-locks Core. Errors: "native.connectionStateBusy" (lock held or poisoned, protected switch,
// transitional phase), "native.localProxyUnavailable" (connected without a controller).
[[nodiscard]] zv::Result<View> current(Guarded<Core>& shared);

struct GeoInfo {
  std::optional<std::uint32_t> asn;
  std::string isp, organization, region, city, timezone;
  std::optional<double> latitude, longitude;
};

struct ExitInfo {
  std::string ip;
  std::string country;
  bool via_proxy = false;
  std::string checked_at;
  std::optional<GeoInfo> geo;
  std::string source;  // "IPWHOIS" or "Cloudflare"
  [[nodiscard]] zv::ordered_json to_json() const;
};

// The geolocation service's JSON and the trace endpoint's key=value text.
[[nodiscard]] zv::Result<ExitInfo> parse_geo(std::string_view body, bool via_proxy);
[[nodiscard]] zv::Result<ExitInfo> parse_trace(std::string_view text, bool via_proxy);

// "2026-01-02T03:04:05.123+00:00" with as many fraction digits (0, 3, 6, 9) as the time needs.
[[nodiscard]] std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// IPC get_exit_info (blocking; run on the pool).
[[nodiscard]] zv::Result<zv::ordered_json> get_exit_info(Guarded<Core>& shared, const Settings& settings,
                                                         std::optional<bool> via_proxy);

// One trace: the address when the trace answered; never fails otherwise.
struct Trace {
  bool ok = false;
  std::string ip;
};
[[nodiscard]] Trace trace(const Settings& settings, const std::string& url, std::optional<std::uint16_t> proxy_port);

// True when one of the settings' names resolves within `deadline` (4 s); a resolver that hangs is
// left behind on its own thread.
[[nodiscard]] bool dns_resolves(const Settings& settings,
                                std::chrono::milliseconds deadline = std::chrono::milliseconds(4000));

// Whether the desktop's proxy points at 127.0.0.1 and the port; a failure text when it cannot be told.
using ProxyInspector = std::function<zv::Result<bool>(std::uint16_t port)>;

// IPC network_check (blocking; run on the pool).
[[nodiscard]] zv::Result<zv::ordered_json> network_check(Guarded<Core>& shared, const Settings& settings,
                                                         const ProxyInspector& inspect);

struct AutoSelection {
  std::string tag;
  std::optional<std::uint64_t> delay;
  std::map<std::string, std::uint64_t> delays;
  [[nodiscard]] zv::ordered_json to_json() const;
};

inline constexpr std::string_view kAutoGroupTag = "__vesmark_auto__";

// The automatic group's choice in a GET /proxies answer; nothing when there is no usable group.
[[nodiscard]] std::optional<AutoSelection> parse_auto_selection(const zv::json& root);

// IPC get_auto_selection and select_node, as tasks of the async run time.
[[nodiscard]] boost::asio::awaitable<zv::Result<zv::ordered_json>> get_auto_selection(Guarded<Core>& shared);
[[nodiscard]] boost::asio::awaitable<zv::Result<zv::ordered_json>> select_node(Guarded<Core>& shared, std::string tag,
                                                                               std::optional<std::string> selector);

}  // namespace network_info
