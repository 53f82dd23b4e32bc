/*
 * Turns one Clash proxy entry into the outbound records of the engine's own configuration. The
 * type is normalised and checked against the excluded set, then picks one converter, which reads
 * its required keys, fails with a message naming them, and otherwise fills a record. TLS,
 * transport, multiplex and plugin settings come from helpers that the converters share, so a
 * change in one of those reaches several protocols. Nothing is kept between calls apart from
 * constant defaults. Most entries give one record; Shadowsocks behind shadow-tls gives two that
 * refer to each other by tag.
 */
#include "subconv/clash.hpp"

#include <limits>

#include <fmt/format.h>

namespace subconv::clash {

using util::first_non_empty;
using util::first_string_from_nested;
using util::flag;
using util::has;
using util::int_value;
using util::member;
using util::port_value;
using util::string_value;

namespace {

// The name, server and port every converter starts from; nothing when one of them is missing.
struct Head {
  std::string name, server;
  // Zero is only a placeholder: read_head overwrites it with the parsed port before handing the
  // struct out.
  int64_t port = 0;
};

// Callers test the optional together with their own required keys, so one message covers whichever
// is missing. The head may be dereferenced only after that test.
std::optional<Head> read_head(const Value& entry) {
  Head h{string_value(entry, "name"), string_value(entry, "server"), 0};
  auto port = port_value(entry, "port");
  if (h.name.empty() || h.server.empty() || !port) return std::nullopt;
  h.port = *port;
  return h;
}

// Starts a record with the four keys common to the protocols that connect directly. WireGuard does
// not use it, because there the server and port belong to a peer and not to the record itself.
Record base_record(const Head& h, std::string_view type) {
  Record r = Value::object();
  r["tag"] = h.name;
  r["type"] = type;
  r["server"] = h.server;
  r["server_port"] = h.port;
  return r;
}

// The network is checked before anything is written, so on an error the record has gained no
// transport. "network" wins over "net" when both are set.
zv::Status apply_entry_transport(Record& record, const Value& entry) {
  std::string network = first_non_empty(entry, {"network", "net"});
  if (auto st = check_network(network); !st) return st;
  apply_transport(record, entry, network);
  return {};
}

// A rate as Clash writes it: a number of Mbps, or a number and a unit (Kbps, Mbps, Gbps, in any case,
// with or without a space). Kbps round up to whole Mbps; 0 and unreadable rates give nothing, which
// leaves the engine's default.
std::optional<int64_t> rate_mbps(const Value& entry, std::string_view key) {
  const Value& v = member(entry, key);
  // The sign test comes before the unit is looked at, so zero or a negative number gives nothing
  // whatever unit follows it.
  auto number = util::int_from_value(v);
  if (!number || *number <= 0) return std::nullopt;
  // A plain number has no unit to read and already counts as Mbps.
  if (!v.is_string()) return number;
  std::string text = util::lower(util::trim(v.get<std::string>()));
  std::string_view digits = util::number_text(text);
  // The digits must be a view into text, since the pointer difference is their offset there; text
  // therefore has to stay alive and unchanged up to here. For "100 kbps" the offset is 0 and the
  // length 3, which leaves " kbps", trimmed to "kbps".
  std::string unit = util::trim(std::string_view(text).substr(digits.data() - text.data() + digits.size()));
  if (unit.empty() || unit == "m" || unit == "mbps" || unit == "mb") return number;
  // Adding 999 before the integer division rounds up: 1500 gives 2499 / 1000 = 2, and 100 gives
  // 1099 / 1000 = 1. A small positive rate thus never becomes 0.
  if (unit == "k" || unit == "kbps" || unit == "kb") return (*number + 999) / 1000;
  if (unit == "g" || unit == "gbps" || unit == "gb") {
    // Checked before multiplying, because signed overflow is undefined behaviour; a rate too large
    // to express in Mbps is treated as absent.
    if (*number > std::numeric_limits<int64_t>::max() / 1000) return std::nullopt;
    return *number * 1000;
  }
  return number;
}

// One `server_ports` entry per range of a port list ("443,20000-30000" gives 443:443 and 20000:30000).
Value port_ranges(std::string_view ports) {
  Value out = Value::array();
  for (const auto& piece : util::split_csv_or_pipe(ports)) {
    // A piece that already uses a colon passes through unchanged. Only a piece with neither
    // separator is doubled into a range of one port.
    std::string range = util::replace_all(piece, "-", ":");
    if (range.find(':') == std::string::npos) range += ":" + range;
    out.push_back(range);
  }
  return out;
}

// Gives the entry's own ALPN list, or h3 alone when it has none. The QUIC-based converters that
// call it write the result over whatever clash_tls put in "alpn".
Value alpn_or_h3(const Value& entry) {
  static const Value h3 = Value::array({"h3"});
  return util::string_list_or_default(member(entry, "alpn"), h3);
}

}  // namespace

// Builds the TLS object for the converters. The insecure argument is only a default:
// "skip-cert-verify" replaces it when present, and "allowInsecure", read last, replaces both. With
// the first true and the second false, certificates are verified.
Value clash_tls(const Value& entry, bool enabled, bool insecure) {
  if (has(entry, "skip-cert-verify")) insecure = flag(entry, "skip-cert-verify");
  if (has(entry, "allowInsecure")) insecure = flag(entry, "allowInsecure");
  Value tls = {{"enabled", enabled}, {"insecure", insecure}};
  std::string server_name = first_non_empty(entry, {"servername", "sni", "peer"});
  // The literal text "None" counts as no name, so it is never sent as a server name; the short id
  // below gets the same treatment.
  if (!server_name.empty() && server_name != "None") tls["server_name"] = server_name;
  std::string fingerprint = string_value(entry, "client-fingerprint");
  if (!fingerprint.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fingerprint}};
  auto alpn = util::string_list(member(entry, "alpn"));
  if (!alpn.empty()) tls["alpn"] = alpn;
  const Value& reality = member(entry, "reality-opts");
  // A REALITY block without a public key is ignored as a whole, and the entry keeps ordinary TLS.
  if (reality.is_object()) {
    std::string public_key = first_non_empty(reality, {"public-key", "public_key"});
    if (!public_key.empty()) {
      Value r = {{"enabled", true}, {"public_key", public_key}};
      std::string short_id = first_non_empty(reality, {"short-id", "short_id"});
      if (!short_id.empty() && short_id != "None") r["short_id"] = short_id;
      tls["reality"] = std::move(r);
      // REALITY always needs a uTLS hello, with or without a named fingerprint.
      Value utls = {{"enabled", true}};
      if (!fingerprint.empty()) utls["fingerprint"] = fingerprint;
      // Replaces the utls object set earlier, which is why the fingerprint is copied in again;
      // otherwise a named fingerprint would be lost.
      tls["utls"] = std::move(utls);
    }
  }
  return tls;
}

// Accepts an empty network, and names in any letter case. It has to run before apply_transport,
// which has no error path and would silently leave out the transport for a name it does not know.
// The message quotes the name as the entry spelled it.
zv::Status check_network(std::string_view network) {
  std::string net = util::lower(network);
  if (net.empty() || net == "tcp" || net == "ws" || net == "grpc" || net == "h2" || net == "http" || net == "quic")
    return {};
  return zv::fail(fmt::format("network {} is not supported", util::quote(network)));
}

// Writes "transport" for ws, grpc, h2, http and quic. For an empty name or tcp no branch matches
// and the record stays as it was, which means a plain connection.
void apply_transport(Record& record, const Value& entry, std::string_view network) {
  std::string net = util::lower(network);
  if (net == "ws") {
    // Nested lookups try their paths in the order listed, so "ws-opts" is preferred to the flat
    // "ws-path". The path falls back to "/", so a ws transport has a path to request even if the
    // entry gives none.
    std::string path = first_string_from_nested(entry, {{"ws-opts", "path"}, {"ws-path"}});
    if (path.empty()) path = "/";
    Value t = {{"type", "ws"}, {"path", util::strip_early_data(path)}};
    std::string host = first_string_from_nested(entry, {{"ws-opts", "headers", "Host"}, {"ws-headers", "Host"}, {"host"}});
    if (!host.empty()) t["headers"] = {{"Host", host}};
    record["transport"] = std::move(t);
  } else if (net == "grpc") {
    std::string service = first_string_from_nested(entry, {{"grpc-opts", "grpc-service-name"}});
    // A lone slash is treated as no service name. The key is still written, with an empty string.
    if (service == "/") service.clear();
    record["transport"] = {{"type", "grpc"}, {"service_name", service}};
  } else if (net == "h2" || net == "http") {
    // h2 and http share one transport type, and for host and path the h2 options are tried before
    // the http ones.
    Value t = {{"type", "http"}};
    std::string host = first_string_from_nested(entry, {{"h2-opts", "host"}, {"http-opts", "headers", "Host"}});
    if (!host.empty()) t["host"] = host;
    std::string path = first_string_from_nested(entry, {{"h2-opts", "path"}, {"http-opts", "path"}});
    if (!path.empty()) t["path"] = path;
    record["transport"] = std::move(t);
  } else if (net == "quic") {
    record["transport"] = {{"type", "quic"}};
  }
}

// Gives nothing unless the block is a map, is enabled and names a protocol; an enabled block
// without a protocol is dropped instead of getting a default one.
std::optional<Value> clash_multiplex(const Value& smux) {
  if (!smux.is_object() || !flag(smux, "enabled")) return std::nullopt;
  std::string protocol = string_value(smux, "protocol");
  if (protocol.empty()) return std::nullopt;
  Value m = {{"enabled", true}, {"protocol", protocol}};
  // A stream limit excludes the two connection settings. With max-streams 8 and max-connections 4
  // only max_streams = 8 is written; without max-streams, the other two are copied independently
  // of each other.
  if (auto streams = int_value(smux, "max-streams")) {
    m["max_streams"] = *streams;
  } else {
    if (auto conns = int_value(smux, "max-connections")) m["max_connections"] = *conns;
    if (auto min = int_value(smux, "min-streams")) m["min_streams"] = *min;
  }
  if (flag(smux, "padding")) m["padding"] = true;
  return m;
}

void apply_multiplex(Record& record, const Value& entry) {
  if (auto m = clash_multiplex(member(entry, "smux"))) record["multiplex"] = std::move(*m);
}

// Maps two short cipher names to their "ietf" spellings and returns other names unchanged. The
// match is case-sensitive, and ShadowsocksR does not go through it.
std::string shadowsocks_method(std::string_view method) {
  if (method == "chacha20-poly1305") return "chacha20-ietf-poly1305";
  if (method == "xchacha20-poly1305") return "xchacha20-ietf-poly1305";
  return std::string(method);
}

Value udp_over_tcp_object() { return {{"enabled", true}, {"version", 2}}; }

// Writes the plugin name and, for the two plugin families it knows, an option string of parts that
// each end in a semicolon. It leaves shadow-tls alone, because clash_shadowsocks turns that into a
// second record instead of a plugin.
void apply_shadowsocks_plugin(Record& record, const Value& entry) {
  std::string plugin = string_value(entry, "plugin");
  if (plugin.empty() || plugin == "shadow-tls") return;
  const Value& opts = member(entry, "plugin-opts");  // member() of a non-map reads nothing
  if (plugin == "obfs" || plugin == "obfs-local" || plugin == "simple-obfs") {
    std::string host = first_non_empty(opts, {"host", "obfs-host"});
    // Mode http with host h gives "obfs=http;obfs-host=h;". The last semicolon is added when the
    // string is stored, so the host part must not add its own.
    std::string text = "obfs=" + first_non_empty(opts, {"mode", "obfs"});
    if (!host.empty()) text += ";obfs-host=" + host;
    record["plugin"] = "obfs-local";
    record["plugin_opts"] = text + ";";
  } else if (plugin == "v2ray-plugin") {
    std::string text = "mode=" + first_non_empty(opts, {"mode", "obfs"}) + ";";
    std::string host = first_non_empty(opts, {"host", "obfs-host"});
    if (!host.empty()) text += "host=" + host + ";";
    std::string path = string_value(opts, "path");
    if (!path.empty()) text += "path=" + path + ";";
    if (flag(opts, "mux")) text += "mux=true;";
    // Unlike mux, tls is a bare word with no value: mode websocket with tls on gives
    // "mode=websocket;tls;".
    if (flag(opts, "tls")) text += "tls;";
    record["plugin"] = "v2ray-plugin";
    record["plugin_opts"] = text;
  } else {
    // Only the name is passed on: the engine runs no external plugin programs.
    record["plugin"] = plugin;
  }
}

// Splits one entry into a Shadowsocks record and the shadowtls record it connects through. A proxy
// tagged A gets the detour "A_shadowtls", which is exactly the second record's tag; the two must
// stay equal or the link breaks. The Shadowsocks record comes first in the result.
Records shadow_tls_pair(Record ss, const Value& opts, const std::string& server, int64_t port,
                        const std::string& fingerprint) {
  std::string detour = string_value(ss, "tag") + "_shadowtls";
  ss["detour"] = detour;
  // The address now belongs to the shadowtls record, so the Shadowsocks record gives up its own
  // server and port and reaches the network through the detour.
  ss.erase("server");
  ss.erase("server_port");
  std::string address = string_value(opts, "address");
  Record st = Value::object();
  st["tag"] = detour;
  st["type"] = "shadowtls";
  // The plugin options may name their own address and port; each falls back separately to those of
  // the entry. A missing version becomes 1.
  st["server"] = address.empty() ? server : address;
  st["server_port"] = port_value(opts, "port").value_or(port);
  st["version"] = int_value(opts, "version").value_or(1);
  st["password"] = string_value(opts, "password");
  Value tls = {{"enabled", true}, {"server_name", string_value(opts, "host")}};
  if (!fingerprint.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fingerprint}};
  st["tls"] = std::move(tls);
  return {std::move(ss), std::move(st)};
}

zv::Result<Records> clash_shadowsocks(const Value& entry) {
  auto head = read_head(entry);
  std::string method = first_non_empty(entry, {"cipher", "method"});
  std::string password = string_value(entry, "password");
  if (!head || method.empty() || password.empty())
    return zv::fail("shadowsocks requires name, server, port, cipher/method, and password");
  Record r = base_record(*head, "shadowsocks");
  r["method"] = shadowsocks_method(method);
  r["password"] = password;
  // Either key can switch UDP over TCP on. A false "udp-over-tcp" does not settle it, since "uot"
  // is then still consulted.
  bool uot = has(entry, "udp-over-tcp") && flag(entry, "udp-over-tcp");
  if (!uot) uot = has(entry, "uot") && flag(entry, "uot");
  if (uot) r["udp_over_tcp"] = udp_over_tcp_object();
  apply_shadowsocks_plugin(r, entry);
  // Multiplexing is added before the split, so with shadow-tls it stays on the Shadowsocks record
  // and not on the carrier.
  apply_multiplex(r, entry);
  if (string_value(entry, "plugin") == "shadow-tls") {
    const Value& opts = member(entry, "plugin-opts");
    // Stands in when the options are not a map, so the pair is still built from the entry's server
    // and port. Being static, it outlives the reference passed on.
    static const Value no_opts = Value::object();
    return shadow_tls_pair(std::move(r), opts.is_object() ? opts : no_opts, head->server, head->port,
                           string_value(entry, "client-fingerprint"));
  }
  return Records{std::move(r)};
}

zv::Result<Record> clash_vmess(const Value& entry) {
  auto head = read_head(entry);
  std::string uuid = string_value(entry, "uuid");
  if (!head || uuid.empty()) return zv::fail("vmess requires name, server, port, and uuid");
  Record r = base_record(*head, "vmess");
  r["uuid"] = uuid;
  std::string security = string_value(entry, "cipher");
  // A missing cipher, or one of these two words, becomes "auto"; other values pass through
  // unchecked.
  if (security.empty() || security == "http" || security == "gun") security = "auto";
  r["security"] = security;
  r["alter_id"] = int_value(entry, "alterId").value_or(0);
  r["packet_encoding"] = "xudp";
  // TLS is opt-in here: without a true "tls" the record has no tls object. Trojan writes one
  // unconditionally, and VLESS does so unless told otherwise.
  if (flag(entry, "tls")) r["tls"] = clash_tls(entry, true, false);
  if (auto st = apply_entry_transport(r, entry); !st) return std::move(st).take_error();
  apply_multiplex(r, entry);
  return r;
}

// The protocol and obfs names are required and, like the cipher, are copied as written. Their
// parameters are optional and left out when empty. No transport, TLS or multiplex settings are
// read for this type.
zv::Result<Record> clash_shadowsocksr(const Value& entry) {
  auto head = read_head(entry);
  std::string method = first_non_empty(entry, {"cipher", "method"});
  std::string password = string_value(entry, "password");
  std::string protocol = string_value(entry, "protocol");
  std::string obfs = string_value(entry, "obfs");
  if (!head || method.empty() || password.empty() || protocol.empty() || obfs.empty())
    return zv::fail("shadowsocksr requires name, server, port, protocol, cipher/method, obfs, and password");
  Record r = base_record(*head, "shadowsocksr");
  r["protocol"] = protocol;
  r["method"] = method;
  r["obfs"] = obfs;
  r["password"] = password;
  std::string obfs_param = first_non_empty(entry, {"obfs-param", "obfs_param"});
  if (!obfs_param.empty()) r["obfs_param"] = obfs_param;
  std::string protocol_param = first_non_empty(entry, {"protocol-param", "protocol_param"});
  if (!protocol_param.empty()) r["protocol_param"] = protocol_param;
  return r;
}

zv::Result<Record> clash_trojan(const Value& entry) {
  auto head = read_head(entry);
  std::string password = string_value(entry, "password");
  if (!head || password.empty()) return zv::fail("trojan requires name, server, port, and password");
  Record r = base_record(*head, "trojan");
  r["password"] = password;
  // Written whatever the entry's own "tls" key says, since Trojan runs inside TLS.
  r["tls"] = clash_tls(entry, true, false);
  if (auto st = apply_entry_transport(r, entry); !st) return std::move(st).take_error();
  apply_multiplex(r, entry);
  return r;
}

// TLS is on by default: it is dropped only by an explicit false "tls" or by security "none" in any
// letter case. Either is enough, so tls true with security "none" still gives no TLS.
bool should_enable_vless_tls(const Value& entry) {
  if (has(entry, "tls") && !flag(entry, "tls")) return false;
  return util::lower(string_value(entry, "security")) != "none";
}

zv::Result<Record> clash_vless(const Value& entry) {
  auto head = read_head(entry);
  std::string uuid = string_value(entry, "uuid");
  if (!head || uuid.empty()) return zv::fail("vless requires name, server, port, and uuid");
  Record r = base_record(*head, "vless");
  r["uuid"] = uuid;
  std::string encoding = first_non_empty(entry, {"packet-encoding", "packetEncoding"});
  // Only a missing encoding becomes xudp; a given one is copied without a check.
  r["packet_encoding"] = encoding.empty() ? "xudp" : encoding;
  std::string flow = string_value(entry, "flow");
  if (!flow.empty()) r["flow"] = flow;
  if (should_enable_vless_tls(entry)) r["tls"] = clash_tls(entry, true, false);
  if (auto st = apply_entry_transport(r, entry); !st) return std::move(st).take_error();
  apply_multiplex(r, entry);
  return r;
}

zv::Result<Record> clash_hysteria(const Value& entry) {
  auto head = read_head(entry);
  if (!head) return zv::fail("hysteria requires name, server, and port");
  // The engine speaks hysteria over UDP only; faketcp and the disguised forms need another server side.
  std::string protocol = first_non_empty(entry, {"protocol", "obfs-protocol"});
  // An absent protocol means udp. Anything else fails the whole entry, so no record comes out that
  // would use a different wire format from its server.
  if (!protocol.empty() && util::lower(protocol) != "udp")
    return zv::fail(fmt::format("hysteria protocol {} is not supported", util::quote(protocol)));
  Record r = base_record(*head, "hysteria");
  r["tls"] = clash_tls(entry, true, false);
  std::string auth = first_non_empty(entry, {"auth_str", "auth-str", "auth"});
  if (!auth.empty()) r["auth_str"] = auth;
  // Each direction is written only when its rate could be read, so one can be set while the other
  // is left to the engine.
  if (auto up = rate_mbps(entry, "up")) r["up_mbps"] = *up;
  if (auto down = rate_mbps(entry, "down")) r["down_mbps"] = *down;
  std::string obfs = string_value(entry, "obfs");
  // Hysteria takes obfs as a plain string, while clash_hysteria2 writes an object with a type and
  // a password. The two forms are not interchangeable.
  if (!obfs.empty() && obfs != "none") r["obfs"] = obfs;
  return r;
}

zv::Result<Record> clash_hysteria2(const Value& entry) {
  auto head = read_head(entry);
  std::string password = first_non_empty(entry, {"password", "auth"});
  if (!head || password.empty()) return zv::fail("hysteria2 requires name, server, port, and password/auth");
  Record r = base_record(*head, "hysteria2");
  r["password"] = password;
  if (auto up = rate_mbps(entry, "up")) r["up_mbps"] = *up;
  if (auto down = rate_mbps(entry, "down")) r["down_mbps"] = *down;
  std::string ports = string_value(entry, "ports");
  // Added beside server_port, not in place of it: the single port is still required by read_head.
  if (!ports.empty()) r["server_ports"] = port_ranges(ports);
  Value tls = clash_tls(entry, true, false);
  // Must follow clash_tls, which sets "alpn" only if the entry lists one; this assignment makes
  // sure a value is there.
  tls["alpn"] = alpn_or_h3(entry);
  r["tls"] = std::move(tls);
  std::string obfs = string_value(entry, "obfs");
  if (!obfs.empty() && obfs != "none")
    r["obfs"] = {{"type", obfs}, {"password", string_value(entry, "obfs-password")}};
  return r;
}

zv::Result<Record> clash_tuic(const Value& entry) {
  auto head = read_head(entry);
  std::string uuid = string_value(entry, "uuid");
  std::string password = string_value(entry, "password");
  if (!head || uuid.empty() || password.empty())
    return zv::fail("tuic requires name, server, port, uuid, and password");
  Record r = base_record(*head, "tuic");
  r["uuid"] = uuid;
  r["password"] = password;
  std::string cc = first_non_empty(entry, {"congestion-controller", "congestion_control"});
  r["congestion_control"] = cc.empty() ? "bbr" : cc;
  std::string relay = first_non_empty(entry, {"udp-relay-mode", "udp_relay_mode"});
  r["udp_relay_mode"] = relay.empty() ? "native" : relay;
  // This setting and the heartbeat are fixed: no key of the entry changes them. The congestion
  // control and relay mode above are defaults that the entry can override.
  r["zero_rtt_handshake"] = false;
  r["heartbeat"] = "10s";
  Value tls = clash_tls(entry, true, false);
  tls["alpn"] = alpn_or_h3(entry);
  r["tls"] = std::move(tls);
  return r;
}

zv::Result<Record> clash_socks(const Value& entry) {
  auto head = read_head(entry);
  if (!head) return zv::fail("socks requires name, server, and port");
  // SOCKS offered inside TLS is the core's socks-tls outbound; without TLS its password would travel in
  // the clear to a port that expects a TLS handshake.
  bool tls = flag(entry, "tls");
  Record r = base_record(*head, tls ? "socks-tls" : "socks");
  r["version"] = "5";
  if (tls) r["tls"] = clash_tls(entry, true, false);
  // Name and password are copied independently, so a record may carry one without the other.
  std::string user = string_value(entry, "username");
  if (!user.empty()) r["username"] = user;
  std::string password = string_value(entry, "password");
  if (!password.empty()) r["password"] = password;
  return r;
}

zv::Result<Record> clash_http(const Value& entry, bool https) {
  auto head = read_head(entry);
  if (!head) return zv::fail("http requires name, server, and port");
  Record r = base_record(*head, "http");
  std::string user = string_value(entry, "username");
  if (!user.empty()) r["username"] = user;
  std::string password = string_value(entry, "password");
  if (!password.empty()) r["password"] = password;
  // Any one of three signs turns TLS on: the https type, a true "tls" key, or a server name, which
  // has a use only in a TLS handshake.
  if (https || flag(entry, "tls") || !first_non_empty(entry, {"sni", "servername"}).empty())
    r["tls"] = clash_tls(entry, true, false);
  return r;
}

// Gives a bare integer the unit seconds: "30" becomes "30s", while "1m" is returned as written.
// Empty text comes back empty, which tells the caller to leave the key out.
std::string duration_seconds(const Value& entry, std::string_view key) {
  std::string text = string_value(entry, key);
  if (text.empty()) return text;
  if (util::parse_integer(text).ok()) return text + "s";
  return text;
}

zv::Result<Record> clash_anytls(const Value& entry) {
  auto head = read_head(entry);
  std::string password = first_non_empty(entry, {"password", "auth"});
  if (!head || password.empty()) return zv::fail("anytls requires name, server, port, and password/auth");
  Record r = base_record(*head, "anytls");
  r["password"] = password;
  r["tls"] = clash_tls(entry, true, false);
  std::string check = duration_seconds(entry, "idle-session-check-interval");
  if (!check.empty()) r["idle_session_check_interval"] = check;
  std::string timeout = duration_seconds(entry, "idle-session-timeout");
  if (!timeout.empty()) r["idle_session_timeout"] = timeout;
  if (auto min = int_value(entry, "min-idle-session")) r["min_idle_session"] = *min;
  return r;
}

// Joins the comma-separated addresses and the separate IPv6 one into a single array, trimmed and
// with a prefix length on each. Blank pieces are skipped, so the array can come out empty, which
// clash_wireguard rejects.
Value wireguard_address_list(std::string_view addresses, std::string_view ipv6) {
  std::vector<std::string> items;
  if (!addresses.empty()) {
    size_t start = 0;
    // The index runs one past the end so that the last piece is stored too. For "a,b" the comma at
    // 1 stores "a" and sets start to 2, then index 3 stores "b". The end test must stay first, as
    // it keeps addresses[i] from being read there.
    for (size_t i = 0; i <= addresses.size(); ++i) {
      if (i == addresses.size() || addresses[i] == ',') {
        items.emplace_back(addresses.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (!ipv6.empty()) items.emplace_back(ipv6);
  Value out = Value::array();
  for (const auto& raw : items) {
    std::string item = util::trim(raw);
    if (item.empty()) continue;
    // An address without a prefix stands for one host. A colon marks it as IPv6, which takes /128;
    // otherwise it is IPv4 and takes /32.
    if (item.find('/') == std::string::npos) item += item.find(':') != std::string::npos ? "/128" : "/32";
    out.push_back(item);
  }
  return out;
}

// Normalises the reserved bytes, which may come as an array, a comma-separated string or a single
// value. "1, 2,3" and the array of the same numbers both give [1, 2, 3]. Null, blank text and
// lists without a readable integer give nothing, so the peer has no such key.
std::optional<Value> wireguard_reserved(const Value& value) {
  // Shared by the array and the comma forms. Texts that do not parse as integers are left out, and
  // an empty result counts as absent.
  auto read_all = [](const std::vector<std::string>& texts) -> std::optional<Value> {
    Value out = Value::array();
    for (const auto& t : texts)
      if (auto n = util::parse_integer(t)) out.push_back(*n);
    if (out.empty()) return std::nullopt;
    return out;
  };
  if (value.is_null()) return std::nullopt;
  if (value.is_array()) {
    std::vector<std::string> texts;
    for (const auto& item : value) texts.push_back(util::printed(item));
    return read_all(texts);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (util::trim(text).empty()) return std::nullopt;
    // Text without a comma is handed on untouched, as a string, not parsed into numbers.
    if (text.find(',') == std::string::npos) return value;
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ',') {
        pieces.push_back(util::trim(std::string_view(text).substr(start, i - start)));
        start = i + 1;
      }
    }
    return read_all(pieces);
  }
  return value;
}

// Reads name, server and port itself instead of calling read_head, since they end up in different
// places: the name is the record's tag, while server and port describe its one peer.
zv::Result<Record> clash_wireguard(const Value& entry) {
  std::string name = string_value(entry, "name");
  std::string server = string_value(entry, "server");
  auto port = port_value(entry, "port");
  std::string private_key = first_non_empty(entry, {"private-key", "privateKey"});
  std::string public_key = first_non_empty(entry, {"public-key", "publicKey"});
  Value addresses = wireguard_address_list(first_non_empty(entry, {"ip", "address"}), string_value(entry, "ipv6"));
  if (name.empty() || server.empty() || !port || private_key.empty() || public_key.empty() || addresses.empty())
    return zv::fail("wireguard requires name, server, port, private-key, public-key, and ip/address");
  Value peer = {{"address", server},
                {"port", *port},
                {"public_key", public_key},
                {"allowed_ips", Value::array({"0.0.0.0/0"})},
                {"persistent_keepalive_interval", 30}};
  std::string psk = first_non_empty(entry, {"pre-shared-key", "presharedKey", "pre_shared_key"});
  if (!psk.empty()) peer["pre_shared_key"] = psk;
  if (auto reserved = wireguard_reserved(member(entry, "reserved"))) peer["reserved"] = std::move(*reserved);
  Record r = Value::object();
  r["tag"] = name;
  r["type"] = "wireguard";
  r["private_key"] = private_key;
  // Moved only after the emptiness test above; addresses must not be read past this point.
  r["address"] = std::move(addresses);
  r["peers"] = Value::array({std::move(peer)});
  if (auto mtu = int_value(entry, "mtu")) r["mtu"] = *mtu;
  return r;
}

namespace {

// Wraps a single record in a list, or passes its error on, so that dispatch has one return type.
// Shadowsocks skips it because it already returns a list.
zv::Result<Records> one(zv::Result<Record> record) {
  if (!record) return std::move(record).take_error();
  return Records{std::move(record).value()};
}

// Compares with the spellings that normalized_protocol produces, so the type must be normalised
// first. A new protocol needs its branch here, with one() around it if its converter returns a
// single record.
zv::Result<Records> dispatch(const std::string& type, const Value& entry) {
  if (type == "ss") return clash_shadowsocks(entry);
  if (type == "ssr") return one(clash_shadowsocksr(entry));
  if (type == "vmess") return one(clash_vmess(entry));
  if (type == "vless") return one(clash_vless(entry));
  if (type == "trojan") return one(clash_trojan(entry));
  if (type == "hysteria") return one(clash_hysteria(entry));
  if (type == "hysteria2") return one(clash_hysteria2(entry));
  if (type == "tuic") return one(clash_tuic(entry));
  if (type == "wg") return one(clash_wireguard(entry));
  if (type == "socks") return one(clash_socks(entry));
  if (type == "http") return one(clash_http(entry, false));
  if (type == "https") return one(clash_http(entry, true));
  if (type == "anytls") return one(clash_anytls(entry));
  return zv::fail(fmt::format("unsupported protocol {}", type));
}

}  // namespace

// Exclusion is tested on the normalised name and before any conversion, so an excluded entry is
// reported as excluded even if its keys are incomplete. The set has to hold the normalised
// spellings, such as "ss".
zv::Result<Records> clash_proxy_records(const Value& entry, const std::set<std::string>& excluded) {
  std::string type = util::normalized_protocol(string_value(entry, "type"));
  if (type.empty()) return zv::fail("missing type");
  if (excluded.count(type)) return zv::fail(fmt::format("protocol {} excluded", type));
  return dispatch(type, entry);
}

// Does the same conversion and then runs check_records over the result, turning a failed check
// into the returned error. Callers of clash_proxy_records get the records without that check.
zv::Result<Records> clash_proxy_to_outbounds(const Value& entry, const std::set<std::string>& excluded) {
  auto out = clash_proxy_records(entry, excluded);
  if (!out) return out;
  if (auto st = util::check_records(*out); !st) return std::move(st).take_error();
  return out;
}

}  // namespace subconv::clash
