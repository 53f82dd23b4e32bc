// Clash proxy entries to engine outbounds. One entry of a Clash document's `proxies` list becomes one
// outbound record (two for shadowsocks behind shadow-tls, a WireGuard entry an endpoint record), or one
// error text that the caller turns into a warning; nothing is half-built.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "subconv/util.hpp"

namespace subconv::clash {

// Dispatches on the entry's normalised `type`; `excluded` holds normalised protocol names to refuse.
[[nodiscard]] zv::Result<Records> clash_proxy_to_outbounds(const Value& entry, const std::set<std::string>& excluded);
// The same records before the checks: what the entry maps to, whether or not the engine would run it.
[[nodiscard]] zv::Result<Records> clash_proxy_records(const Value& entry, const std::set<std::string>& excluded);

[[nodiscard]] zv::Result<Record> clash_vmess(const Value& entry);
[[nodiscard]] zv::Result<Records> clash_shadowsocks(const Value& entry);
[[nodiscard]] zv::Result<Record> clash_shadowsocksr(const Value& entry);
[[nodiscard]] zv::Result<Record> clash_trojan(const Value& entry);
[[nodiscard]] zv::Result<Record> clash_vless(const Value& entry);
[[nodiscard]] zv::Result<Record> clash_hysteria(const Value& entry);
[[nodiscard]] zv::Result<Record> clash_hysteria2(const Value& entry);
[[nodiscard]] zv::Result<Record> clash_tuic(const Value& entry);
[[nodiscard]] zv::Result<Record> clash_socks(const Value& entry);
[[nodiscard]] zv::Result<Record> clash_http(const Value& entry, bool https);
[[nodiscard]] zv::Result<Record> clash_anytls(const Value& entry);
// WireGuard is an endpoint for the engine: type "wireguard" with one peer.
[[nodiscard]] zv::Result<Record> clash_wireguard(const Value& entry);

[[nodiscard]] bool should_enable_vless_tls(const Value& entry);
// "30" -> "30s"; any other non-empty text (1m30s) unchanged; empty stays empty.
[[nodiscard]] std::string duration_seconds(const Value& entry, std::string_view key);

// Outbound building blocks read from a Clash entry.
[[nodiscard]] Value clash_tls(const Value& entry, bool enabled, bool insecure);
// Refuses a network the engine does not carry (mKCP, XHTTP, HTTP upgrade...): a node written without it
// would dial a server that expects another protocol.
[[nodiscard]] zv::Status check_network(std::string_view network);
void apply_transport(Record& record, const Value& entry, std::string_view network);
void apply_multiplex(Record& record, const Value& entry);
[[nodiscard]] std::optional<Value> clash_multiplex(const Value& smux);

// Shadowsocks pieces shared with the share-link reader.
[[nodiscard]] std::string shadowsocks_method(std::string_view method);
[[nodiscard]] Value udp_over_tcp_object();
void apply_shadowsocks_plugin(Record& record, const Value& entry);
// Turns `ss` into the detour half of a shadow-tls pair and builds the shadowtls record it dials through.
// `opts` holds address, port, version, password and host; server and port are the fallbacks for the
// first two.
[[nodiscard]] Records shadow_tls_pair(Record ss, const Value& opts, const std::string& server, int64_t port,
                                      const std::string& fingerprint);

[[nodiscard]] Value wireguard_address_list(std::string_view addresses, std::string_view ipv6);
[[nodiscard]] std::optional<Value> wireguard_reserved(const Value& value);

}  // namespace subconv::clash
