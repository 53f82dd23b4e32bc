// Share-link readers of the URL-form schemes (trojan, vless, hysteria, hysteria2, tuic, anytls), of the
// base64 forms (vmess, ssr) and the dispatcher over every scheme. vmess and hysteria2 links are read
// into a Clash entry and finished by the Clash converters, so both forms of a node come out alike.
#include <fmt/format.h>

#include "subconv/clash.hpp"
#include "subconv/uri.hpp"

namespace subconv::uri {

namespace {

// Starts a record with the four fields shared by the readers here that build their record
// directly. The vmess and hysteria2 readers don't use it, because the Clash converters build their
// records.
Record head_record(const std::string& tag, const char* type, const HostPort& hp) {
  Record r = Value::object();
  r["tag"] = tag;
  r["type"] = type;
  r["server"] = hp.host;
  r["server_port"] = hp.port;
  return r;
}

// A parsed URL-form link with its host and port read leniently from the host text and the path.
struct UrlLink {
  LinkUrl url;
  HostPort hp;
};

zv::Result<UrlLink> url_link(std::string_view link) {
  auto url = parse_link_url(link);
  if (!url) return std::move(url).take_error();
  // The host and port are taken from the parsed URL before it is moved into the result below; the
  // two steps can't be swapped.
  auto hp = split_host_port_loose(url->host + url->path);
  if (!hp) return std::move(hp).take_error();
  return UrlLink{std::move(*url), std::move(*hp)};
}

// A refusal of a node whose name is known names it, as the engine's refusals of built records do.
zv::Result<Record> named(const Value& name, const zv::Status& refused) {
  // The status passed in must hold an error, since its text is read without a check; each caller
  // tests it first. A node named "A" refused with "x" gives "A: x".
  return zv::fail(fmt::format("{}: {}", util::value_text(name), refused.error()));
}

// Lifts a single-record result to the list type parse_uri returns, which is a list because a
// shadowsocks link can yield two records. An error passes through unchanged.
zv::Result<Records> one(zv::Result<Record> record) {
  if (!record) return std::move(record).take_error();
  return Records{std::move(record).value()};
}

}  // namespace

zv::Result<Record> parse_vmess_uri(std::string_view link) {
  // The prefix is dropped where present, so a bare payload is read as well as a full link.
  if (link.rfind("vmess://", 0) == 0) link.remove_prefix(8);
  // Errors give a position, never the reader's view of the text: it holds the uuid.
  auto parsed = decode_link_json_object(link, "parse vmess JSON");
  if (!parsed) return std::move(parsed).take_error();
  const Value& obj = *parsed;
  auto text = [&](const char* key) { return util::string_value(obj, key); };
  std::string name = text("ps");
  // The entry uses Clash key names, because clash_vmess reads it as if it came from a Clash
  // document. Port and alterId stay text here, as every field is fetched as a string. The name is
  // settled first, so a refusal further down can quote it even when it was made up.
  Value entry = {{"name", name.empty() ? util::random_name("vmess") : name},
                 {"type", "vmess"},
                 {"server", text("add")},
                 {"port", text("port")},
                 {"uuid", text("id")},
                 {"alterId", text("aid")},
                 {"cipher", text("scy")},
                 {"network", text("net")}};
  std::string tls = text("tls");
  // Any text other than empty or exactly "none" turns TLS on; otherwise the key is left out rather
  // than set to false.
  if (!tls.empty() && tls != "none") entry["tls"] = true;
  // The host and path are copied whatever the network is; what becomes of them is up to
  // clash_vmess.
  if (!text("host").empty()) entry["ws-headers"] = {{"Host", text("host")}};
  if (!text("path").empty()) entry["ws-path"] = text("path");
  if (!text("sni").empty()) entry["sni"] = text("sni");
  if (!text("fp").empty()) entry["client-fingerprint"] = text("fp");
  // Both refusals come before the conversion, so that an unsupported node ends with an error
  // carrying its name instead of a record lacking its transport.
  if (auto st = clash::check_network(text("net")); !st) return named(entry["name"], st);
  // Over TCP, header type "http" asks for HTTP camouflage on every connection, which the engine does not
  // carry: written without it, the node would speak to a server that expects it.
  if (const std::string net = util::lower(text("net")); (net.empty() || net == "tcp") && util::lower(text("type")) == "http")
    return named(entry["name"], zv::fail("tcp with the http header type is not supported"));
  return clash::clash_vmess(entry);
}

// The whole link is base64 around host:port:protocol:method:obfs:password, optionally followed by
// "/?" and a query. The password and the query values read here are base64 once more inside that
// text. For example, h:443:origin:aes-256-cfb:plain:cGFzcw decodes to the password "pass".
zv::Result<Record> parse_shadowsocksr_uri(std::string_view link) {
  if (link.rfind("ssr://", 0) == 0) link.remove_prefix(6);
  auto decoded = decode_base64_string(link);
  if (!decoded) return std::move(decoded).take_error();
  // The main part, the parameters and the fields are all views into the decoded string, so it must
  // stay alive and unchanged until the record is filled.
  std::string_view text = *decoded;
  std::string_view main = text, params;
  if (size_t split = text.find("/?"); split != std::string_view::npos) {
    main = text.substr(0, split);
    params = text.substr(split + 2);
  }
  std::vector<std::string_view> fields;
  // Cuts five fields from the left and stops, so whatever follows the fifth colon becomes the
  // sixth field, the password, in one piece. With fewer than five colons the link is refused,
  // which also makes the fixed indexes below valid.
  while (fields.size() < 5) {
    size_t colon = main.find(':');
    if (colon == std::string_view::npos) break;
    fields.push_back(main.substr(0, colon));
    main.remove_prefix(colon + 1);
  }
  if (fields.size() < 5) return zv::fail("parse shadowsocksr authority");
  fields.push_back(main);
  auto port = util::parse_integer(fields[1]);
  if (!port) return std::move(port).take_error();
  auto password = decode_base64_string(fields[5]);
  if (!password) return std::move(password).take_error();
  Query query = parse_query(params);
  std::string remarks = decode_query_base64(query, "remarks");
  Record r = head_record(remarks.empty() ? util::random_name("shadowsocksr") : remarks, "shadowsocksr",
                         HostPort{std::string(fields[0]), *port});
  r["protocol"] = fields[2];
  r["method"] = fields[3];
  r["obfs"] = fields[4];
  r["password"] = *password;
  // The two optional parameters are left out of the record when empty, unlike the protocol, method
  // and obfs fields, which are copied as they stand.
  std::string obfs_param = decode_query_base64(query, "obfsparam");
  if (!obfs_param.empty()) r["obfs_param"] = obfs_param;
  std::string protocol_param = decode_query_base64(query, "protoparam");
  if (!protocol_param.empty()) r["protocol_param"] = protocol_param;
  return r;
}

zv::Result<Record> parse_trojan_uri(std::string_view link) {
  auto parsed = url_link(link);
  if (!parsed) return std::move(parsed).take_error();
  const LinkUrl& url = parsed->url;
  // A trojan link carries its password in the user part of the URL.
  if (url.username.empty()) return zv::fail("trojan requires password");
  Record r = head_record(name_or_random(url.fragment, "trojan"), "trojan", parsed->hp);
  r["password"] = url.username;
  r["tls"] = tls_from_query(url.query, true, false);
  // The transport is checked before it is applied, and the refusal quotes the tag from the record
  // because that may be a random name the link doesn't contain.
  if (auto st = link_transport_supported(query_value(url.query, "type")); !st) return named(r["tag"], st);
  apply_uri_transport(r, query_value(url.query, "type"), url.query);
  if (auto m = multiplex_from_query(url.query)) r["multiplex"] = std::move(*m);
  return r;
}

zv::Result<Record> parse_vless_uri(std::string_view link) {
  auto parsed = url_link(link);
  if (!parsed) return std::move(parsed).take_error();
  const LinkUrl& url = parsed->url;
  const Query& q = url.query;
  if (url.username.empty()) return zv::fail("vless requires uuid");
  // The name comes from the "remarks" parameter first, then from the fragment, then from a random
  // name.
  std::string name = query_value(q, "remarks");
  if (name.empty()) name = name_or_random(url.fragment, "vless");
  Record r = head_record(name, "vless", parsed->hp);
  r["uuid"] = url.username;
  std::string encoding = query_value(q, "packetEncoding");
  r["packet_encoding"] = encoding.empty() ? "xudp" : encoding;
  std::string flow = query_value(q, "flow");
  if (!flow.empty()) r["flow"] = flow;

  std::string security = util::lower(query_value(q, "security"));
  // The conditional covers the whole "or": with security empty or "none" the "tls" parameter
  // decides, and any other value, known or not, turns TLS on.
  bool tls_on = security.empty() || security == "none" ? query_truthy(q, "tls") : true;
  if (tls_on) {
    Value tls = tls_from_query(q, true, false);
    std::string public_key = query_value(q, "pbk");
    // A public key is enough to select Reality, so security=tls with a pbk value gets a reality
    // block too.
    if (security == "reality" || !public_key.empty()) {
      Value reality = {{"enabled", true}, {"public_key", public_key}};
      std::string short_id = query_value(q, "sid");
      // The literal text "None" counts as no short id, so it isn't passed on as if it were one.
      if (!short_id.empty() && short_id != "None") reality["short_id"] = short_id;
      tls["reality"] = std::move(reality);
      // Reality comes with uTLS enabled even when the link names no fingerprint. This object
      // replaces any utls value that tls_from_query may have set.
      Value utls = {{"enabled", true}};
      std::string fingerprint = query_value(q, "fp");
      if (!fingerprint.empty()) utls["fingerprint"] = fingerprint;
      tls["utls"] = std::move(utls);
    }
    r["tls"] = std::move(tls);
  }
  std::string type = query_value(q, "type");
  if (auto st = link_transport_supported(type); !st) return named(r["tag"], st);
  // An explicit type wins; obfs=websocket is consulted only when type is empty, and is then
  // treated as "ws".
  if (!type.empty())
    apply_uri_transport(r, type, q);
  else if (query_value(q, "obfs") == "websocket")
    apply_uri_transport(r, "ws", q);
  if (auto m = multiplex_from_query(q)) r["multiplex"] = std::move(*m);
  return r;
}

zv::Result<Record> parse_hysteria_uri(std::string_view link) {
  auto parsed = url_link(link);
  if (!parsed) return std::move(parsed).take_error();
  const Query& q = parsed->url.query;
  Record r = head_record(name_or_random(parsed->url.fragment, "hysteria"), "hysteria", parsed->hp);
  std::string protocol = query_value(q, "protocol");
  // An absent protocol counts as udp, and the comparison ignores case.
  if (!protocol.empty() && util::lower(protocol) != "udp")
    return named(r["tag"], zv::fail(fmt::format("hysteria protocol {} is not supported", util::quote(protocol))));
  // A rate of 0 is no rate: the defaults stand for it.
  int64_t up = int_from_query_default(q, "upmbps", 10), down = int_from_query_default(q, "downmbps", 100);
  r["up_mbps"] = up > 0 ? up : 10;
  r["down_mbps"] = down > 0 ? down : 100;
  r["auth_str"] = query_value(q, "auth");
  r["tls"] = tls_from_query(q, true, false);
  std::string obfs = query_value(q, "obfs");
  if (!obfs.empty() && obfs != "none") r["obfs"] = obfs;
  return r;
}

zv::Result<Record> parse_hysteria2_uri(std::string_view link) {
  // A port list (h:443,20000-30000) is no URL port: take it out of the authority before the URL is read
  // and keep it as the port range.
  std::string text(link);
  std::string ports;
  if (size_t scheme = text.find("://"); scheme != std::string::npos) {
    size_t begin = scheme + 3;
    // The authority ends at the first slash, question mark or hash, so a colon, comma or "@" in
    // the path, query or fragment isn't mistaken for part of the port.
    size_t end = text.find_first_of("/?#", begin);
    if (end == std::string::npos) end = text.size();
    // The last "@" before that end separates the user part from the host, so a password containing
    // "@" doesn't shift the host. Without one, the host starts right after the scheme.
    size_t at = text.rfind('@', end);
    size_t host = at != std::string::npos && at >= begin ? at + 1 : begin;
    std::string_view hostport = std::string_view(text).substr(host, end - host);
    // The port follows the last ":" after a bracketed IPv6 address ([2001:db8::1]:20000-30000).
    size_t close = hostport.rfind(']');
    size_t colon = hostport.rfind(':');
    // In [2001:db8::1] without a port the last colon lies inside the brackets, and the test keeps
    // it from being read as a port separator.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
      std::string_view port = hostport.substr(colon + 1);
      size_t first = port.find_first_not_of("0123456789");
      // A list needs at least one leading digit, then something other than a digit, and nothing
      // but digits, commas and hyphens throughout. A plain 443 has no such character, and text
      // like 443abc fails the last test; both are left for the URL reader.
      bool list = first != std::string_view::npos && first > 0 &&
                  port.find_first_not_of("0123456789,-") == std::string_view::npos;
      if (list) {
        // A list (h:443,20000-30000) keeps the ranges after its first port; one that starts with a
        // range (h:20000-30000) keeps it all, and the first port is dialled first.
        ports = port[first] == ',' ? port_range(hostport) : std::string(port);
        text.erase(host + colon + 1 + first, port.size() - first);
      }
    }
  }
  auto parsed = url_link(text);
  if (!parsed) return std::move(parsed).take_error();
  const LinkUrl& url = parsed->url;
  const Query& q = url.query;
  // The "auth" parameter takes precedence over the user part, as in the anytls reader; tuic
  // prefers the URL's own password.
  std::string password = query_value(q, "auth");
  if (password.empty()) password = url.username;
  std::string sni = query_value(q, "sni");
  if (sni.empty()) sni = query_value(q, "peer");
  Value entry = {{"name", name_or_random(url.fragment, "hysteria2")},
                 {"type", "hysteria2"},
                 {"server", parsed->hp.host},
                 {"port", parsed->hp.port},
                 {"password", password},
                 {"sni", sni},
                 {"skip-cert-verify", query_truthy(q, "insecure") || query_truthy(q, "allowInsecure")},
                 {"obfs", query_value(q, "obfs")},
                 {"obfs-password", query_value(q, "obfs-password")}};
  // The fallback stands in for an absent rate. A rate that number_text turns into empty text
  // leaves the key out instead of taking the fallback.
  auto speed = [&](const char* key, const char* fallback) {
    std::string value = query_value(q, key);
    return std::string(util::number_text(value.empty() ? std::string_view(fallback) : std::string_view(value)));
  };
  if (std::string up = speed("upmbps", "10"); !up.empty()) entry["up"] = up;
  if (std::string down = speed("downmbps", "100"); !down.empty()) entry["down"] = down;
  // The ports cut from the authority rejoin the node here, next to the single port the URL kept.
  if (!ports.empty()) entry["ports"] = ports;
  auto alpn = split_list(query_value(q, "alpn"));
  if (!alpn.empty()) entry["alpn"] = alpn;
  return clash::clash_hysteria2(entry);
}

zv::Result<Record> parse_tuic_uri(std::string_view link) {
  auto parsed = url_link(link);
  if (!parsed) return std::move(parsed).take_error();
  const LinkUrl& url = parsed->url;
  const Query& q = url.query;
  std::string password = url.password.empty() ? query_value(q, "password") : url.password;
  if (url.username.empty() || password.empty()) return zv::fail("tuic requires uuid and password");
  Record r = head_record(name_or_random(url.fragment, "tuic"), "tuic", parsed->hp);
  r["uuid"] = url.username;
  r["password"] = password;
  std::string cc = query_value(q, "congestion_control");
  r["congestion_control"] = cc.empty() ? "bbr" : cc;
  r["udp_relay_mode"] = query_value(q, "udp_relay_mode");
  // The handshake and heartbeat settings are fixed and don't depend on the link.
  r["zero_rtt_handshake"] = false;
  r["heartbeat"] = "10s";
  Value tls = tls_from_query(q, true, false);
  std::string alpn = query_value(q, "alpn");
  // This replaces any ALPN list set by tls_from_query, so a link without one offers "h3", the
  // HTTP/3 identifier.
  tls["alpn"] = split_list(alpn.empty() ? std::string_view("h3") : std::string_view(alpn));
  r["tls"] = std::move(tls);
  return r;
}

zv::Result<Record> parse_anytls_uri(std::string_view link) {
  auto parsed = url_link(link);
  if (!parsed) return std::move(parsed).take_error();
  const LinkUrl& url = parsed->url;
  const Query& q = url.query;
  std::string password = query_value(q, "auth");
  if (password.empty()) password = url.username;
  if (password.empty()) return zv::fail("anytls requires password/auth");
  Record r = head_record(name_or_random(url.fragment, "anytls"), "anytls", parsed->hp);
  r["password"] = password;
  r["tls"] = tls_from_query(q, true, false);
  std::string check = query_value(q, "idleSessionCheckInterval");
  // The link gives a bare number and the record wants a duration, so "30" becomes "30s"; an absent
  // value leaves the field out.
  if (!check.empty()) r["idle_session_check_interval"] = check + "s";
  std::string timeout = query_value(q, "idleSessionTimeout");
  if (!timeout.empty()) r["idle_session_timeout"] = timeout + "s";
  // A value that parse_integer refuses leaves the field out and doesn't fail the link.
  if (auto min = util::parse_integer(query_value(q, "minIdleSession"))) r["min_idle_session"] = *min;
  return r;
}

// The scheme is passed separately from the link and compared exactly, in lower case. The readers
// run inside one lambda so that their results all pass through the same engine check afterwards.
zv::Result<Records> parse_uri(std::string_view link, std::string_view scheme) {
  zv::Result<Records> out = [&]() -> zv::Result<Records> {
    if (scheme == "ss") return parse_shadowsocks_uri(link);
    if (scheme == "ssr") return one(parse_shadowsocksr_uri(link));
    if (scheme == "vmess") return one(parse_vmess_uri(link));
    if (scheme == "vless") return one(parse_vless_uri(link));
    if (scheme == "trojan") return one(parse_trojan_uri(link));
    if (scheme == "hysteria") return one(parse_hysteria_uri(link));
    if (scheme == "hysteria2") return one(parse_hysteria2_uri(link));
    if (scheme == "tuic") return one(parse_tuic_uri(link));
    if (scheme == "wg") return one(parse_wireguard_uri(link));
    if (scheme == "socks") return one(parse_socks_uri(link));
    if (scheme == "http") return one(parse_http_proxy_uri(link, false));
    if (scheme == "https") return one(parse_http_proxy_uri(link, true));
    if (scheme == "anytls") return one(parse_anytls_uri(link));
    return zv::fail(fmt::format("unsupported URI protocol {}", scheme));
  }();
  // A reader's own error is returned as it is, before the check, which needs records to look at.
  if (!out) return out;
  // The warning names the scheme; the error names the node the engine refused.
  if (auto st = util::check_records(*out); !st)
    return zv::fail(fmt::format("{}: {}", util::string_value(out->front(), "tag"), st.error()));
  return out;
}

}  // namespace subconv::uri
