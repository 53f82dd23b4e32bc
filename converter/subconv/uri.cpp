#include "subconv/uri.hpp"

#include <boost/url/authority_view.hpp>
#include <fmt/format.h>

#include "common/encoding.hpp"
#include "subconv/clash.hpp"

namespace subconv::uri {

namespace {

bool is_std_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Where the standard decoder gives up: the first byte outside the alphabet, else the first padding byte.
size_t base64_error_offset(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (!is_std_base64(text[i]) && text[i] != '=') return i;
  size_t pad = text.find('=');
  return pad == std::string_view::npos ? text.size() : pad;
}

std::pair<std::string_view, std::string_view> cut(std::string_view text, char sep) {
  size_t i = text.find(sep);
  if (i == std::string_view::npos) return {text, {}};
  return {text.substr(0, i), text.substr(i + 1)};
}

bool valid_user_info(std::string_view text) {
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_scheme_char(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

zv::Result<Value> decode_link_json_object(std::string_view text, std::string_view what) {
  auto decoded = decode_base64_string(text);
  if (!decoded) return std::move(decoded).take_error();
  auto value = util::decode_json(*decoded);
  if (!value) return zv::fail(fmt::format("{}: {}", what, value.error()));
  if (!value->is_object())
    return zv::fail(fmt::format("{}: expected a JSON object, found {}", what, zv::kind_name(*value)));
  return value;
}

std::string name_or_random(std::string_view fragment, std::string_view prefix) {
  std::string name = util::unescape(fragment);
  return name.empty() ? util::random_name(prefix) : name;
}

Query parse_query(std::string_view text) {
  Query q;
  merge_query(q, text);
  return q;
}

void merge_query(Query& query, std::string_view text) {
  while (!text.empty()) {
    auto [pair, rest] = cut(text, '&');
    bool more = pair.size() < text.size();
    text = more ? rest : std::string_view{};
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto [raw_key, raw_value] = cut(pair, '=');
    auto key = util::path_unescape(util::replace_all(raw_key, "+", " "));
    auto value = util::path_unescape(util::replace_all(raw_value, "+", " "));
    if (!key || !value) continue;
    query[*key].push_back(std::move(*value));
  }
}

std::string query_value(const Query& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string query_string(const Query& query, const std::string& key) {
  return util::replace_all(query_value(query, key), " ", "+");
}

bool query_truthy(const Query& query, const std::string& key) { return util::truthy(query_value(query, key)); }

int64_t int_from_query_default(const Query& query, const std::string& key, int64_t fallback) {
  return util::int_from_string(query_value(query, key)).value_or(fallback);
}

std::string decode_query_base64(const Query& query, const std::string& key) {
  std::string value = query_value(query, key);
  if (value.empty()) return "";
  auto decoded = decode_base64_string(value);
  return decoded ? *decoded : std::string();
}

zv::Result<std::string> decode_base64_string(std::string_view text) {
  std::string s = util::trim(text);
  if (auto decoded = util::path_unescape(s)) s = std::move(*decoded);
  s = util::replace_all(s, " ", "+");
  while (s.size() % 4) s.push_back('=');
  if (auto out = zv::base64_decode(s, zv::Base64Alphabet::UrlSafe)) return std::move(*out);
  if (auto out = zv::base64_decode(s, zv::Base64Alphabet::Standard)) return std::move(*out);
  return zv::fail(fmt::format("base64 decode: illegal base64 data at input byte {}", base64_error_offset(s)));
}

BodyFragment strip_scheme_and_fragment(std::string_view link) {
  size_t scheme_end = link.find("://");
  if (scheme_end != std::string_view::npos) link.remove_prefix(scheme_end + 3);
  auto [body, fragment] = cut(link, '#');
  return {std::string(body), std::string(fragment)};
}

BodyQuery split_body_query(std::string_view body) {
  auto [head, query] = cut(body, '?');
  return {std::string(head), parse_query(query)};
}

std::optional<std::pair<std::string, std::string>> split_credential(std::string_view text) {
  size_t i = text.find(':');
  if (i == std::string_view::npos || i == 0 || i + 1 == text.size()) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, i)), std::string(text.substr(i + 1)));
}

zv::Result<int64_t> number_port(std::string_view text) {
  if (text.empty()) return zv::fail("missing port");
  auto port = util::port_from_text(text);
  if (!port) return zv::fail(fmt::format("invalid port {}", util::quote(text)));
  return *port;
}

zv::Result<HostPort> split_host_port_loose(std::string_view text) {
  std::string s = util::trim(text);
  std::string_view v = s;
  if (v.substr(0, 2) == "//") v.remove_prefix(2);
  v = v.substr(0, v.find('/'));
  v = v.substr(0, v.find(','));
  if (!v.empty() && v[0] == '[') {
    // Strictly "[address]:port": the first "]" right before the last ":", no further brackets.
    size_t close = v.find(']');
    size_t colon = v.rfind(':');
    if (close != std::string_view::npos && close + 1 == colon &&
        v.find('[', 1) == std::string_view::npos && v.find(']', close + 1) == std::string_view::npos) {
      auto port = number_port(v.substr(colon + 1));
      if (!port) return std::move(port).take_error();
      return HostPort{std::string(v.substr(1, close - 1)), *port};
    }
  }
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return zv::fail("missing port");
  auto port = number_port(v.substr(colon + 1));
  if (!port) return std::move(port).take_error();
  std::string_view host = v.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return HostPort{std::string(host), *port};
}

std::string port_range(std::string_view text) {
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return "";
  std::string_view rest = text.substr(comma + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

std::vector<std::string> split_list(std::string_view text) {
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.remove_suffix(1);
  std::string trimmed = util::trim(text);
  std::vector<std::string> out;
  if (trimmed.empty()) return out;
  std::string_view rest = trimmed;
  while (true) {
    auto [item, tail] = cut(rest, ',');
    std::string decoded = util::trim(util::unescape(item));
    if (!decoded.empty()) out.push_back(std::move(decoded));
    if (item.size() == rest.size()) break;
    rest = tail;
  }
  return out;
}

LinkParts proxy_authority(std::string_view link) {
  BodyFragment bf = strip_scheme_and_fragment(link);
  BodyQuery bq = split_body_query(bf.body);
  size_t amp = bq.body.find('&');
  if (amp != std::string::npos) {
    merge_query(bq.query, std::string_view(bq.body).substr(amp + 1));
    bq.body.resize(amp);
  }
  return {std::move(bq.body), std::move(bq.query), std::move(bf.fragment)};
}

std::string decode_user_info(std::string_view text) {
  auto decoded = util::path_unescape(text);
  return decoded ? *decoded : std::string(text);
}

zv::Result<Authority> parse_proxy_authority(std::string_view authority) {
  std::string text(authority);
  bool wrapped = false;
  if (auto decoded = decode_base64_string(authority); decoded && decoded->find(':') != std::string::npos) {
    text = std::move(*decoded);
    wrapped = true;
  }
  Authority out;
  std::string_view address = text;
  size_t at = text.find('@');
  if (at != std::string::npos) {
    auto [user, password] = cut(std::string_view(text).substr(0, at), ':');
    // Inside the base64 form the credentials are raw; in the plain form they are percent-encoded.
    out.username = wrapped ? std::string(user) : decode_user_info(user);
    out.password = wrapped ? std::string(password) : decode_user_info(password);
    address = std::string_view(text).substr(at + 1);
  }
  auto hp = split_host_port_loose(address);
  if (!hp) return std::move(hp).take_error();
  out.host = std::move(hp->host);
  out.port = hp->port;
  return out;
}

zv::Result<LinkUrl> parse_link_url(std::string_view link) {
  for (char c : link)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return zv::fail("parse URL: invalid control character");
  LinkUrl url;
  auto [before_fragment, fragment] = cut(link, '#');
  auto decoded_fragment = util::path_unescape(fragment);
  if (!decoded_fragment) return zv::fail("parse URL: invalid escape in fragment");
  url.fragment = std::move(*decoded_fragment);
  auto [rest, raw_query] = cut(before_fragment, '?');
  url.query = parse_query(raw_query);

  size_t i = 0;
  while (i < rest.size() && valid_scheme_char(rest[i], i == 0)) ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return zv::fail("parse URL: missing protocol scheme");
    url.scheme = util::lower(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  }
  std::string_view authority, path = rest;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  size_t at = authority.rfind('@');
  std::string_view hostport = authority;
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    if (!valid_user_info(info)) return zv::fail("parse URL: invalid user information");
    auto [user, password] = cut(info, ':');
    auto u = util::path_unescape(user);
    auto p = util::path_unescape(password);
    if (!u || !p) return zv::fail("parse URL: invalid escape in user information");
    url.username = std::move(*u);
    url.password = std::move(*p);
    url.has_user = true;
  }
  if (!hostport.empty()) {
    auto parsed = boost::urls::parse_authority(hostport);
    if (!parsed)
      return zv::fail(fmt::format("parse URL: invalid host or port \"{}\"", hostport));
  }
  auto host = util::path_unescape(hostport);
  if (!host) return zv::fail("parse URL: invalid escape in host");
  url.host = std::move(*host);
  auto decoded_path = util::path_unescape(path);
  if (!decoded_path) return zv::fail("parse URL: invalid escape in path");
  url.path = std::move(*decoded_path);
  return url;
}

Value tls_from_query(const Query& query, bool enabled, bool insecure) {
  if (query_truthy(query, "insecure") || query_truthy(query, "allowInsecure") ||
      query_truthy(query, "allow_insecure"))
    insecure = true;
  Value tls = {{"enabled", enabled}, {"insecure", insecure}};
  std::string server_name = query_value(query, "sni");
  if (server_name.empty()) server_name = query_value(query, "peer");
  if (server_name.empty()) server_name = query_value(query, "serverName");
  if (!server_name.empty() && server_name != "None") tls["server_name"] = server_name;
  auto alpn = split_list(query_value(query, "alpn"));
  if (!alpn.empty()) tls["alpn"] = alpn;
  std::string fingerprint = query_value(query, "fp");
  if (!fingerprint.empty()) tls["utls"] = {{"enabled", true}, {"fingerprint", fingerprint}};
  return tls;
}

zv::Status link_transport_supported(std::string_view type) {
  // The names exactly as apply_uri_transport reads them: "WS" would be written without its transport.
  const std::string_view t = type;
  if (t.empty() || t == "tcp" || t == "none" || t == "ws" || t == "websocket" || t == "grpc" || t == "h2" ||
      t == "http")
    return {};
  return zv::fail(fmt::format("transport {} is not supported", util::quote(type)));
}

void apply_uri_transport(Record& record, std::string_view type, const Query& query) {
  if (type == "ws" || type == "websocket") {
    std::string path = query_value(query, "path");
    if (path.empty()) path = "/";
    Value t = {{"type", "ws"}, {"path", util::strip_early_data(path)}};
    std::string host = query_value(query, "host");
    if (host.empty()) host = query_value(query, "obfsParam");
    if (!host.empty() && host != "None") {
      t["headers"] = {{"Host", host}};
      auto tls = record.find("tls");
      if (tls != record.end() && tls->is_object() && !tls->contains("server_name")) (*tls)["server_name"] = host;
    }
    if (auto early = util::early_data_length(path)) {
      t["max_early_data"] = *early;
      t["early_data_header_name"] = "Sec-WebSocket-Protocol";
    }
    record["transport"] = std::move(t);
  } else if (type == "grpc") {
    record["transport"] = {{"type", "grpc"}, {"service_name", query_value(query, "serviceName")}};
  } else if (type == "h2" || type == "http") {
    Value t = {{"type", "http"}};
    std::string host = query_value(query, "host");
    if (!host.empty()) t["host"] = host;
    std::string path = query_value(query, "path");
    if (!path.empty()) t["path"] = path;
    record["transport"] = std::move(t);
  }
}

std::optional<Value> multiplex_from_query(const Query& query) {
  std::string protocol = query_value(query, "protocol");
  if (protocol != "smux" && protocol != "h2mux" && protocol != "yamux") return std::nullopt;
  Value m = {{"enabled", true}, {"protocol", protocol}};
  std::string streams = query_value(query, "max-streams");
  if (!streams.empty()) {
    if (auto n = util::parse_integer(streams)) m["max_streams"] = *n;
  } else {
    if (auto n = util::parse_integer(query_value(query, "max-connections"))) m["max_connections"] = *n;
    if (auto n = util::parse_integer(query_value(query, "min-streams"))) m["min_streams"] = *n;
  }
  std::string padding = query_value(query, "padding");
  if (padding == "true" || padding == "True") m["padding"] = true;
  return m;
}

bool shadowsocks_udp_over_tcp(const Query& query) { return query_truthy(query, "uot"); }

std::map<std::string, std::string> semicolon_fields(std::string_view text) {
  std::map<std::string, std::string> fields;
  while (true) {
    auto [piece, rest] = cut(text, ';');
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) fields[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    if (piece.size() == text.size()) break;
    text = rest;
  }
  return fields;
}

void apply_shadowsocks_uri_plugin(Record& record, const Query& query) {
  std::string text = query_value(query, "plugin");
  if (text.empty()) text = query_value(query, "v2ray-plugin");
  if (text.empty()) return;
  auto fields = semicolon_fields(text);
  auto field = [&](const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  if (text.rfind("obfs-local", 0) == 0 || text.rfind("simple-obfs", 0) == 0) {
    std::string opts = "obfs=" + field("obfs");
    if (!field("obfs-host").empty()) opts += ";obfs-host=" + field("obfs-host");
    record["plugin"] = "obfs-local";
    record["plugin_opts"] = opts + ";";
  } else if (text.find("v2ray-plugin") != std::string::npos) {
    std::string opts = "mode=" + field("mode") + ";";
    if (!field("host").empty()) opts += "host=" + field("host") + ";";
    if (!field("path").empty()) opts += "path=" + field("path") + ";";
    if (!field("tls").empty()) opts += "tls;";
    record["plugin"] = "v2ray-plugin";
    record["plugin_opts"] = opts;
  } else {
    // Kept by name so the node check skips the entry with a warning instead of a plain node that
    // cannot reach a server expecting the plugin.
    record["plugin"] = text.substr(0, text.find(';'));
  }
}

zv::Result<Records> shadowsocks_shadow_tls_outbounds(Record record, std::string_view value, const std::string& host,
                                                     int64_t port) {
  auto opts = decode_link_json_object(value, "parse shadow-tls plugin");
  if (!opts) return std::move(opts).take_error();
  return clash::shadow_tls_pair(std::move(record), *opts, host, port, util::string_value(*opts, "fp"));
}

zv::Result<Records> parse_shadowsocks_uri(std::string_view link) {
  LinkParts parts = proxy_authority(link);
  std::string name = name_or_random(parts.fragment, "shadowsocks");
  std::string credentials, address;
  size_t at = parts.authority.find('@');
  if (at == std::string::npos) {
    auto decoded = decode_base64_string(parts.authority);
    if (!decoded) return std::move(decoded).take_error();
    size_t inner = decoded->find('@');
    if (inner == std::string::npos) return zv::fail("parse shadowsocks authority");
    credentials = decoded->substr(0, inner);
    address = decoded->substr(inner + 1);
  } else {
    credentials = parts.authority.substr(0, at);
    address = parts.authority.substr(at + 1);
    auto decoded = decode_base64_string(credentials);
    credentials = decoded ? std::move(*decoded) : decode_user_info(credentials);
  }
  auto pair = split_credential(credentials);
  if (!pair) return zv::fail("parse shadowsocks credentials");
  auto hp = split_host_port_loose(address);
  if (!hp) return std::move(hp).take_error();
  Record r = Value::object();
  r["tag"] = name;
  r["type"] = "shadowsocks";
  r["server"] = hp->host;
  r["server_port"] = hp->port;
  r["method"] = clash::shadowsocks_method(pair->first);
  r["password"] = pair->second;
  if (shadowsocks_udp_over_tcp(parts.query)) r["udp_over_tcp"] = clash::udp_over_tcp_object();
  apply_shadowsocks_uri_plugin(r, parts.query);
  if (auto m = multiplex_from_query(parts.query)) r["multiplex"] = std::move(*m);
  Records out;
  std::string shadow_tls = query_value(parts.query, "shadow-tls");
  if (!shadow_tls.empty()) {
    auto pair_records = shadowsocks_shadow_tls_outbounds(std::move(r), shadow_tls, hp->host, hp->port);
    if (!pair_records) return pair_records;
    out = std::move(*pair_records);
  } else {
    out.push_back(std::move(r));
  }
  if (auto st = util::check_shapes(out); !st) return std::move(st).take_error();
  return out;
}

namespace {
// socks and http links share their shape: optional credentials, host and port, maybe all in base64.
zv::Result<Record> proxy_link(const LinkParts& parts, const char* type) {
  auto auth = parse_proxy_authority(parts.authority);
  if (!auth) return std::move(auth).take_error();
  Record r = Value::object();
  r["tag"] = name_or_random(parts.fragment, type);
  r["type"] = type;
  r["server"] = auth->host;
  r["server_port"] = auth->port;
  if (!auth->username.empty()) r["username"] = auth->username;
  if (!auth->password.empty()) r["password"] = auth->password;
  if (auto st = util::check_shapes({r}); !st) return std::move(st).take_error();
  return r;
}
}  // namespace

zv::Result<Record> parse_socks_uri(std::string_view link) {
  auto r = proxy_link(proxy_authority(link), "socks");
  if (r) (*r)["version"] = "5";
  return r;
}

zv::Result<Record> parse_http_proxy_uri(std::string_view link, bool https) {
  LinkParts parts = proxy_authority(link);
  auto r = proxy_link(parts, "http");
  if (!r) return r;
  std::string sni = query_value(parts.query, "sni");
  if (https || !sni.empty()) {
    Value tls = {{"enabled", true}, {"insecure", false}};
    if (!sni.empty()) tls["server_name"] = sni;
    (*r)["tls"] = std::move(tls);
  }
  return r;
}

zv::Result<Record> parse_wireguard_uri(std::string_view link) {
  auto url = parse_link_url(link);
  if (!url) return std::move(url).take_error();
  auto hp = split_host_port_loose(url->host + url->path);
  if (!hp) return std::move(hp).take_error();
  const Query& q = url->query;
  std::string private_key = query_string(q, "privateKey");
  if (private_key.empty()) private_key = query_string(q, "privatekey");
  if (private_key.empty()) private_key = util::replace_all(url->username, " ", "+");
  std::string public_key = query_string(q, "publicKey");
  if (public_key.empty()) public_key = query_string(q, "publickey");
  std::string ip = query_string(q, "ip");
  if (ip.empty()) ip = query_string(q, "address");
  Value entry = {{"name", name_or_random(url->fragment, "wireguard")},
                 {"type", "wireguard"},
                 {"server", hp->host},
                 {"port", hp->port},
                 {"private-key", private_key},
                 {"public-key", public_key},
                 {"ip", ip},
                 {"reserved", query_string(q, "reserved")}};
  std::string psk = query_string(q, "presharedKey");
  if (!psk.empty()) entry["pre-shared-key"] = psk;
  std::string mtu = query_string(q, "mtu");
  if (!mtu.empty()) entry["mtu"] = mtu;
  auto record = clash::clash_wireguard(entry);
  if (!record) return record;
  if (auto st = util::check_shapes({*record}); !st) return std::move(st).take_error();
  return record;
}

}  // namespace subconv::uri
