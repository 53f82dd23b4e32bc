// Share links: the lenient text utilities every scheme reader shares (base64 in both alphabets, query
// forms, credentials, host and port, port ranges), the link forms of the tls, transport and multiplex
// blocks and of the shadowsocks plugins, and the readers of the ss, socks, http and WireGuard links.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "subconv/util.hpp"

namespace subconv::uri {

// Decoded query parameters of a link: every key with its values in link order.
using Query = std::map<std::string, std::vector<std::string>>;

// Form decoding: pairs split at "&", "+" is a space, percent escapes decoded; a pair holding ";" or a
// malformed escape is dropped.
[[nodiscard]] Query parse_query(std::string_view text);
void merge_query(Query& query, std::string_view text);
// First value of a key, empty when absent.
[[nodiscard]] std::string query_value(const Query& query, const std::string& key);
// The value with every space turned back into "+" (base64 values lose their "+" to form decoding).
[[nodiscard]] std::string query_string(const Query& query, const std::string& key);
[[nodiscard]] bool query_truthy(const Query& query, const std::string& key);
[[nodiscard]] int64_t int_from_query_default(const Query& query, const std::string& key, int64_t fallback);
[[nodiscard]] std::string decode_query_base64(const Query& query, const std::string& key);

[[nodiscard]] zv::Result<std::string> decode_base64_string(std::string_view text);

// A JSON object carried base64-encoded in a link (vmess links, the shadow-tls option); its errors start
// with `what`, base64 errors are returned as they are.
[[nodiscard]] zv::Result<Value> decode_link_json_object(std::string_view text, std::string_view what);

// A node's name from a link fragment (query-decoded, so "+" is a space), or a random one of the scheme.
[[nodiscard]] std::string name_or_random(std::string_view fragment, std::string_view prefix);

struct BodyFragment {
  std::string body, fragment;  // fragment still percent-encoded
};
[[nodiscard]] BodyFragment strip_scheme_and_fragment(std::string_view link);

struct BodyQuery {
  std::string body;
  Query query;
};
[[nodiscard]] BodyQuery split_body_query(std::string_view body);

// Split at the first ":"; nothing unless both sides are non-empty.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_credential(std::string_view text);

struct HostPort {
  std::string host;
  int64_t port = 0;
};
[[nodiscard]] zv::Result<HostPort> split_host_port_loose(std::string_view text);
[[nodiscard]] zv::Result<int64_t> number_port(std::string_view text);
[[nodiscard]] std::string port_range(std::string_view text);
// "{h2, http%2F1.1}" -> h2, http/1.1
[[nodiscard]] std::vector<std::string> split_list(std::string_view text);

struct LinkParts {
  std::string authority;
  Query query;
  std::string fragment;
};
// Authority, query and fragment of a link whose query may be glued on with "&" instead of "?".
[[nodiscard]] LinkParts proxy_authority(std::string_view link);

struct Authority {
  std::string host;
  int64_t port = 0;
  std::string username, password;
};
[[nodiscard]] zv::Result<Authority> parse_proxy_authority(std::string_view authority);

// Credentials written into a link's user information are percent-encoded by the producer; "+" is a
// literal plus there. A malformed escape leaves the text as it stands.
[[nodiscard]] std::string decode_user_info(std::string_view text);

// An RFC 3986 link (scheme://user:password@host:port/path?query#fragment), read with the leniency share
// links need: user information split at the last "@", the query decoded as a form, fragment and
// credentials percent-decoded.
struct LinkUrl {
  std::string scheme;
  std::string username, password;
  bool has_user = false;
  std::string host;  // host with its port, as written
  std::string path;  // percent-decoded
  Query query;
  std::string fragment;  // percent-decoded
};
[[nodiscard]] zv::Result<LinkUrl> parse_link_url(std::string_view link);

// Outbound building blocks read from a link query.
[[nodiscard]] Value tls_from_query(const Query& query, bool enabled, bool insecure);
// Refuses a link transport the engine does not carry (mKCP, QUIC, HTTP upgrade...), which a node written
// without it would send to a server expecting another protocol.
[[nodiscard]] zv::Status link_transport_supported(std::string_view type);
void apply_uri_transport(Record& record, std::string_view type, const Query& query);
[[nodiscard]] std::optional<Value> multiplex_from_query(const Query& query);

// Shadowsocks pieces of a link.
[[nodiscard]] bool shadowsocks_udp_over_tcp(const Query& query);
[[nodiscard]] std::map<std::string, std::string> semicolon_fields(std::string_view text);
void apply_shadowsocks_uri_plugin(Record& record, const Query& query);
[[nodiscard]] zv::Result<Records> shadowsocks_shadow_tls_outbounds(Record record, std::string_view value,
                                                                   const std::string& host, int64_t port);

// One share link of a subscription, `scheme` already normalised (hy2 -> hysteria2, socks5 -> socks, ...).
// Every record it gives has a port the engine accepts.
[[nodiscard]] zv::Result<Records> parse_uri(std::string_view link, std::string_view scheme);

[[nodiscard]] zv::Result<Record> parse_vmess_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_shadowsocksr_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_trojan_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_vless_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_hysteria_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_hysteria2_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_tuic_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_anytls_uri(std::string_view link);
[[nodiscard]] zv::Result<Records> parse_shadowsocks_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_socks_uri(std::string_view link);
[[nodiscard]] zv::Result<Record> parse_http_proxy_uri(std::string_view link, bool https);
[[nodiscard]] zv::Result<Record> parse_wireguard_uri(std::string_view link);

}  // namespace subconv::uri
