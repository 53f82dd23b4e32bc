// The tls, transport and multiplex blocks and the shadowsocks plugin records, from Clash entries and
// from link queries, and the share links built from them (ss, socks, http, WireGuard).
#include <gtest/gtest.h>

#include <regex>

#include "common/encoding.hpp"
#include "subconv/clash.hpp"
#include "subconv/parse.hpp"
#include "subconv/uri.hpp"
#include "test_support.hpp"

using subconv::Value;
namespace clash = subconv::clash;
namespace uri = subconv::uri;

namespace {

// The dump is compact JSON with its keys in alphabetical order, so each expected string below pins
// the whole block: a key too many fails just like a key missing.
std::string tls_of(const std::string& entry) { return clash::clash_tls(yaml(entry), true, false).dump(); }

// apply_transport takes the network name as an argument, so the helper looks it up itself, with
// "network" before "net". "none" stands for a record that was given no transport key at all, which
// differs from an empty block.
std::string transport_of(const std::string& entry) {
  Value r = Value::object();
  Value e = yaml(entry);
  clash::apply_transport(r, e, subconv::util::first_non_empty(e, {"network", "net"}));
  return r.contains("transport") ? r["transport"].dump() : "none";
}

// The record is taken by value, so its tls part cannot be seen from outside. Cases that check the
// server name call apply_uri_transport directly.
std::string uri_transport_of(const std::string& type, const std::string& query, Value record = Value::object()) {
  uri::apply_uri_transport(record, type, uri::parse_query(query));
  return record.contains("transport") ? record["transport"].dump() : "none";
}

// EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function returning void. A
// link that gives two records, as one with shadow-tls does, comes back as null here and has to be
// parsed directly.
Value ss_link(const std::string& link) {
  auto r = uri::parse_shadowsocks_uri(link);
  EXPECT_TRUE(r.ok()) << link << ": " << (r.ok() ? "" : r.error());
  return r.ok() && r->size() == 1 ? r->front() : Value();
}

// The "<parsed>" marker makes a link that is wrongly accepted fail with a readable difference, and
// keeps error() from being asked of a good result.
std::string ss_link_error(const std::string& link) {
  auto r = uri::parse_shadowsocks_uri(link);
  return r.ok() ? "<parsed>" : r.error();
}

}  // namespace

TEST(ClashTls, InsecureServerNameFingerprintAndReality) {
  // With both spellings present, the false of allowInsecure prevails over the true of
  // skip-cert-verify.
  EXPECT_EQ(tls_of("{skip-cert-verify: true, allowInsecure: false}"), R"({"enabled":true,"insecure":false})");
  // A quoted word counts as a boolean too, as does the integer 1 two cases down. Without either
  // key, insecure is still written, as false.
  EXPECT_EQ(tls_of("{skip-cert-verify: 'yes'}"), R"({"enabled":true,"insecure":true})");
  EXPECT_EQ(tls_of("{}"), R"({"enabled":true,"insecure":false})");
  EXPECT_EQ(tls_of("{allowInsecure: 1}"), R"({"enabled":true,"insecure":true})");
  // "None" names no server and stops the search.
  EXPECT_EQ(tls_of("{servername: None, sni: other}"), R"({"enabled":true,"insecure":false})");
  // Empty names are passed over, unlike "None": servername and sni are both empty here, so the
  // search goes on and reaches peer.
  EXPECT_EQ(tls_of("{servername: '', sni: '', peer: p}"),
            R"({"enabled":true,"insecure":false,"server_name":"p"})");
  // A single alpn value becomes a list of one, and a fingerprint is enough to open the utls block.
  EXPECT_EQ(tls_of("{client-fingerprint: chrome, alpn: h2}"),
            R"({"alpn":["h2"],"enabled":true,"insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"}})");
  // Reality brings utls along even when no fingerprint is given, so utls then holds nothing but
  // its enabled flag. A short-id of None is dropped instead of being written as text.
  EXPECT_EQ(tls_of("{reality-opts: {public-key: K, short-id: None}}"),
            R"({"enabled":true,"insecure":false,"reality":{"enabled":true,"public_key":"K"},"utls":{"enabled":true}})");
  // The keys inside reality-opts are also read with underscores, and a given fingerprint lands in
  // the same utls block that reality needs.
  EXPECT_EQ(tls_of("{client-fingerprint: safari, reality-opts: {public_key: K, short_id: ab}}"),
            R"({"enabled":true,"insecure":false,"reality":{"enabled":true,"public_key":"K","short_id":"ab"},)"
            R"("utls":{"enabled":true,"fingerprint":"safari"}})");
  // The public key decides whether there is a reality block. A short id alone adds neither reality
  // nor utls, and options that are not a map are ignored without an error.
  EXPECT_EQ(tls_of("{reality-opts: {short-id: ab}}"), R"({"enabled":true,"insecure":false})");
  EXPECT_EQ(tls_of("{reality-opts: not-a-map}"), R"({"enabled":true,"insecure":false})");
}

TEST(ClashTransport, Table) {
  struct Case {
    std::string entry, want;
  };
  // The network name is matched without regard to case (WS, Quic), and h2 and http both become
  // type http. A host or path given as a list yields its first item, so [a, b] gives "a". An empty
  // or absent ws path becomes "/", while "/" as a grpc service name becomes "". The "?ed=2048"
  // tail is cut from the path and leaves no early data keys, which differs from links. Networks
  // such as tcp and kcp add no block.
  for (const Case& c : {
           Case{"{network: WS, ws-opts: {path: '/ray?ed=2048', headers: {Host: h}}}",
                R"({"headers":{"Host":"h"},"path":"/ray","type":"ws"})"},
           Case{"{net: ws, ws-path: /old, ws-headers: {Host: [a, b]}}",
                R"({"headers":{"Host":"a"},"path":"/old","type":"ws"})"},
           Case{"{network: ws, host: plain}", R"({"headers":{"Host":"plain"},"path":"/","type":"ws"})"},
           Case{"{network: ws, ws-opts: {path: ''}}", R"({"path":"/","type":"ws"})"},
           Case{"{network: grpc, grpc-opts: {grpc-service-name: /}}", R"({"service_name":"","type":"grpc"})"},
           Case{"{network: grpc}", R"({"service_name":"","type":"grpc"})"},
           Case{"{network: h2, h2-opts: {host: [a, b], path: /p}}", R"({"host":"a","path":"/p","type":"http"})"},
           Case{"{network: http, http-opts: {path: [/x], headers: {Host: [hh]}}}",
                R"({"host":"hh","path":"/x","type":"http"})"},
           Case{"{network: Quic}", R"({"type":"quic"})"},
           Case{"{network: tcp}", "none"},
           Case{"{network: kcp}", "none"},
           Case{"{}", "none"},
       })
    EXPECT_EQ(transport_of(c.entry), c.want) << c.entry;
}

TEST(ClashMultiplex, Table) {
  struct Case {
    std::string smux, want;
  };
  // max-streams shuts out max-connections: with '8' and 4 given, only max_streams 8 is written,
  // read from text. The protocol must be present but its name is not checked, so "anything" passes
  // through. Padding is written only when true. A disabled block, one without a protocol and one
  // that is not a map all give nothing.
  for (const Case& c : {
           Case{"{enabled: true, protocol: h2mux, max-connections: 4, min-streams: 2, padding: 1}",
                R"({"enabled":true,"max_connections":4,"min_streams":2,"padding":true,"protocol":"h2mux"})"},
           Case{"{enabled: true, protocol: smux, max-streams: '8', max-connections: 4}",
                R"({"enabled":true,"max_streams":8,"protocol":"smux"})"},
           Case{"{enabled: true, protocol: anything, padding: false}", R"({"enabled":true,"protocol":"anything"})"},
           Case{"{enabled: false, protocol: smux}", "none"},
           Case{"{enabled: true}", "none"},
           Case{"[enabled]", "none"},
       }) {
    // An absent result is spelled "none" so that rows with and without a block share one
    // comparison.
    auto m = clash::clash_multiplex(yaml(c.smux));
    EXPECT_EQ(m ? m->dump() : "none", c.want) << c.smux;
  }
}

TEST(LinkTls, Table) {
  struct Case {
    std::string query, want;
  };
  // sni is read before peer, and "None" ends the search here as well, so the peer behind it is not
  // used. The alpn value is percent-decoded and then split at commas: h2%2Chttp%2F1.1 gives the
  // two items h2 and http/1.1.
  for (const Case& c : {
           Case{"", R"({"enabled":true,"insecure":false})"},
           Case{"allowInsecure=1&sni=s&peer=p", R"({"enabled":true,"insecure":true,"server_name":"s"})"},
           Case{"allow_insecure=true&serverName=x", R"({"enabled":true,"insecure":true,"server_name":"x"})"},
           Case{"insecure=0&sni=None&peer=p", R"({"enabled":true,"insecure":false})"},
           Case{"alpn=h2%2Chttp%2F1.1&fp=chrome",
                R"({"alpn":["h2","http/1.1"],"enabled":true,"insecure":false,"utls":{"enabled":true,"fingerprint":"chrome"}})"},
       })
    EXPECT_EQ(uri::tls_from_query(uri::parse_query(c.query), true, false).dump(), c.want) << c.query;
}

TEST(LinkTransport, Table) {
  // From a link, the ed number in the path is moved into max_early_data together with its header
  // name, and the path that remains is /ray. The Clash table above cuts the same tail but writes
  // neither key.
  EXPECT_EQ(uri_transport_of("ws", "path=%2Fray%3Fed%3D2048&host=h"),
            R"({"early_data_header_name":"Sec-WebSocket-Protocol","headers":{"Host":"h"},"max_early_data":2048,)"
            R"("path":"/ray","type":"ws"})");
  // "websocket" is an alias for ws in links, and obfsParam supplies the host when host itself is
  // absent.
  EXPECT_EQ(uri_transport_of("websocket", "obfsParam=o"), R"({"headers":{"Host":"o"},"path":"/","type":"ws"})");
  // A host of None must leave no headers object behind, not even an empty one.
  EXPECT_EQ(uri_transport_of("ws", "host=None"), R"({"path":"/","type":"ws"})");
  // This number has twenty digits and exceeds the largest unsigned 64-bit value,
  // 18446744073709551615. The tail is still cut from the path, but the early data keys are left
  // out and the link is not refused.
  EXPECT_EQ(uri_transport_of("ws", "path=/p?ed=99999999999999999999"), R"({"path":"/p","type":"ws"})");
  // Link types are matched in their exact case, while the Clash side accepts WS.
  EXPECT_EQ(uri_transport_of("WS", "host=h"), "none");
  // The grpc service name is always written, as "" when the link has none, whereas the bare http
  // block below contains only its type.
  EXPECT_EQ(uri_transport_of("grpc", ""), R"({"service_name":"","type":"grpc"})");
  EXPECT_EQ(uri_transport_of("grpc", "serviceName=svc"), R"({"service_name":"svc","type":"grpc"})");
  EXPECT_EQ(uri_transport_of("h2", "host=a&path=/p"), R"({"host":"a","path":"/p","type":"http"})");
  EXPECT_EQ(uri_transport_of("http", ""), R"({"type":"http"})");
  // quic is in this list although a Clash entry with that network does get a block. The host in
  // the query must not be enough to create a transport for any of these types.
  for (const char* none : {"tcp", "quic", "httpupgrade", "GRPC", ""}) EXPECT_EQ(uri_transport_of(none, "host=h"), "none");

  // The WebSocket Host fills a missing TLS server name, and only a missing one.
  Value record = {{"tls", {{"enabled", true}}}};
  uri::apply_uri_transport(record, "ws", uri::parse_query("host=h"));
  EXPECT_EQ(record["tls"]["server_name"], "h");
  record = {{"tls", {{"enabled", true}, {"server_name", "s"}}}};
  uri::apply_uri_transport(record, "ws", uri::parse_query("host=h"));
  EXPECT_EQ(record["tls"]["server_name"], "s");
  // The host only completes a tls block that is already there. A node without TLS must not acquire
  // one because its WebSocket names a host.
  record = Value::object();
  uri::apply_uri_transport(record, "ws", uri::parse_query("host=h"));
  EXPECT_FALSE(record.contains("tls"));
}

TEST(LinkMultiplex, Table) {
  struct Case {
    std::string query, want;
  };
  // A max-streams key shuts out max-connections even when its value is not a number: x and 4
  // together leave neither limit. "4x" is dropped whole and not read as 4. Links are stricter than
  // Clash entries: mux and SMUX are refused as protocols, and padding=1 does not count as true,
  // though "True" does.
  for (const Case& c : {
           Case{"protocol=smux&max-streams=x&max-connections=4", R"({"enabled":true,"protocol":"smux"})"},
           Case{"protocol=yamux&max-streams=8", R"({"enabled":true,"max_streams":8,"protocol":"yamux"})"},
           Case{"protocol=h2mux&max-connections=4&min-streams=2&padding=True",
                R"({"enabled":true,"max_connections":4,"min_streams":2,"padding":true,"protocol":"h2mux"})"},
           Case{"protocol=smux&max-connections=4x&padding=1", R"({"enabled":true,"protocol":"smux"})"},
           Case{"protocol=mux", "none"},
           Case{"protocol=SMUX", "none"},
           Case{"", "none"},
       }) {
    // No enabled key is needed in a link. A protocol that is recognised is what turns multiplexing
    // on.
    auto m = uri::multiplex_from_query(uri::parse_query(c.query));
    EXPECT_EQ(m ? m->dump() : "none", c.want) << c.query;
  }
}

TEST(ShadowsocksMethods, RespelledExactly) {
  // Only the two exact lower-case names gain "ietf". Other text is handed on unchanged, including
  // the capital spelling and a name that already has it.
  EXPECT_EQ(clash::shadowsocks_method("chacha20-poly1305"), "chacha20-ietf-poly1305");
  EXPECT_EQ(clash::shadowsocks_method("xchacha20-poly1305"), "xchacha20-ietf-poly1305");
  EXPECT_EQ(clash::shadowsocks_method("CHACHA20-POLY1305"), "CHACHA20-POLY1305");
  EXPECT_EQ(clash::shadowsocks_method("chacha20-ietf-poly1305"), "chacha20-ietf-poly1305");
}

TEST(ShadowsocksPlugins, FromClashEntries) {
  struct Case {
    std::string entry, want;
  };
  // obfs and simple-obfs both become obfs-local, and the options are flattened into text with a
  // semicolon after each field. The mode is written even when it is unknown, giving "obfs=;" or
  // "mode=;", also when the options are a list and not a map. For v2ray-plugin, tls is a bare word
  // at the end. Another plugin keeps its name but loses its options. shadow-tls writes nothing
  // here, because it turns into a second record.
  for (const Case& c : {
           Case{"{plugin: obfs, plugin-opts: {mode: tls, host: h}}", R"({"plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=h;"})"},
           Case{"{plugin: obfs}", R"({"plugin":"obfs-local","plugin_opts":"obfs=;"})"},
           Case{"{plugin: simple-obfs, plugin-opts: {obfs: http, obfs-host: o}}",
                R"({"plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=o;"})"},
           Case{"{plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: h, path: /p, mux: true}}",
                R"({"plugin":"v2ray-plugin","plugin_opts":"mode=websocket;host=h;path=/p;mux=true;tls;"})"},
           Case{"{plugin: v2ray-plugin, plugin-opts: [x]}", R"({"plugin":"v2ray-plugin","plugin_opts":"mode=;"})"},
           Case{"{plugin: kcptun, plugin-opts: {mode: fast}}", R"({"plugin":"kcptun"})"},
           Case{"{plugin: shadow-tls}", "{}"},
           Case{"{}", "{}"},
       }) {
    // Each row starts from a fresh record, so that a plugin key from one row cannot satisfy the
    // next.
    Value r = Value::object();
    clash::apply_shadowsocks_plugin(r, yaml(c.entry));
    EXPECT_EQ(r.dump(), c.want) << c.entry;
  }
}

TEST(ShadowsocksPlugins, FromLinkQueries) {
  struct Case {
    std::string query, want;
  };
  // The first semicolon field is the plugin name and the rest are its options. After decoding,
  // "obfs-local;obfs=http;obfs-host=h" gives the same text that a Clash entry would. The query key
  // may also be v2ray-plugin itself, with the name repeated inside the value.
  for (const Case& c : {
           Case{"plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dh", R"({"plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=h;"})"},
           Case{"plugin=simple-obfs%3Bobfs%3Dtls", R"({"plugin":"obfs-local","plugin_opts":"obfs=tls;"})"},
           Case{"plugin=v2ray-plugin%3Btls%3Bhost%3Dh", R"({"plugin":"v2ray-plugin","plugin_opts":"mode=;host=h;"})"},
           Case{"v2ray-plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Bpath%3D%2Fp%3Btls%3D1%3Bmux%3D1",
                R"({"plugin":"v2ray-plugin","plugin_opts":"mode=websocket;path=/p;tls;"})"},
           Case{"plugin=kcptun%3Bmode%3Dfast", R"({"plugin":"kcptun"})"},
           Case{"", "{}"},
       }) {
    Value r = Value::object();
    uri::apply_shadowsocks_uri_plugin(r, uri::parse_query(c.query));
    EXPECT_EQ(r.dump(), c.want) << c.query;
  }
  // The rules for splitting, in one call: a field without "=" is left out, the later of two equal
  // keys wins, spaces are kept in both key and value, and only the first "=" separates, so k=v=w
  // gives the value "v=w".
  auto fields = uri::semicolon_fields("v2ray-plugin;tls;host=a;host=b; path = x;k=v=w");
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"host", "b"}, {" path ", " x"}, {"k", "v=w"}}));
}

TEST(ShadowsocksUdpOverTcp, OnlyFromTheNodesOwnSetting) {
  // Each entry is complete apart from the setting under test, so its presence in the first record
  // depends on that setting alone.
  auto uot = [](const std::string& entry) {
    auto r = clash::clash_shadowsocks(yaml("{name: n, server: s, port: 1, cipher: c, password: p, " + entry + "}"));
    EXPECT_TRUE(r.ok());
    return r.ok() && r->front().contains("udp_over_tcp");
  };
  // A false udp-over-tcp does not block a true uot, so the two spellings are not a simple
  // first-one-wins choice.
  EXPECT_TRUE(uot("udp-over-tcp: false, uot: true"));
  EXPECT_TRUE(uot("udp-over-tcp: 1"));
  EXPECT_FALSE(uot("udp-over-tcp: false"));
  EXPECT_FALSE(uot("uot: 'no'"));

  // All the links below share these credentials and differ only in where the letters "uot" stand:
  // in the query, the host or the name.
  const std::string creds = zv::base64_encode("aes-256-gcm:pw");
  EXPECT_EQ(ss_link("ss://" + creds + "@h:8388?uot=1#A")["udp_over_tcp"].dump(), R"({"enabled":true,"version":2})");
  // Letters in the name or elsewhere in the link say nothing about the node's transport.
  EXPECT_FALSE(ss_link("ss://" + creds + "@h:8388#Quota").contains("udp_over_tcp"));
  EXPECT_FALSE(ss_link("ss://" + creds + "@uot.example:8388#A").contains("udp_over_tcp"));
  // The key being there is not enough, since its value 0 turns the option off.
  EXPECT_FALSE(ss_link("ss://" + creds + "@h:8388?uot=0#A").contains("udp_over_tcp"));
  EXPECT_FALSE(ss_link("ss://" + creds + "@h:8388#UOT").contains("udp_over_tcp"));
}

TEST(ShadowTlsPair, FromLinkQuery) {
  const std::string creds = zv::base64_encode("aes-128-gcm:pw");
  // The options travel as a JSON object in base64 inside the query, so their own punctuation
  // cannot disturb the link.
  const std::string opts = zv::base64_encode(R"({"host":"sni.example","password":"stp","version":3,"fp":"chrome"})");
  auto r = uri::parse_shadowsocks_uri("ss://" + creds + "@s.example:443?shadow-tls=" + opts + "#A");
  ASSERT_TRUE(r.ok()) << r.error();
  // The size must hold before the indexing below, hence ASSERT.
  ASSERT_EQ(r->size(), 2u);
  // The shadowsocks record has no server or port of its own. It names the second record in detour,
  // so the two tags must stay in step: "A" and "A_shadowtls".
  EXPECT_EQ((*r)[0].dump(),
            R"({"detour":"A_shadowtls","method":"aes-128-gcm","password":"pw","tag":"A","type":"shadowsocks"})");
  // The server and port of the link end up here, and fp becomes the utls fingerprint of the
  // companion.
  EXPECT_EQ((*r)[1].dump(),
            R"({"password":"stp","server":"s.example","server_port":443,"tag":"A_shadowtls",)"
            R"("tls":{"enabled":true,"server_name":"sni.example","utls":{"enabled":true,"fingerprint":"chrome"}},)"
            R"("type":"shadowtls","version":3})");

  // An address and port inside the options replace those of the link, and the port may be text:
  // s.example:443 turns into other:8443. What the options omit gets a default: an empty password
  // and server name, version 1, and no utls. The URL-safe alphabet without padding is read as
  // well.
  const std::string moved = zv::base64_encode(R"({"address":"other","port":"8443"})", zv::Base64Alphabet::UrlSafe, false);
  r = uri::parse_shadowsocks_uri("ss://" + creds + "@s.example:443?shadow-tls=" + moved + "#A");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[1].dump(),
            R"({"password":"","server":"other","server_port":8443,"tag":"A_shadowtls",)"
            R"("tls":{"enabled":true,"server_name":""},"type":"shadowtls","version":1})");

  // rfind with position 0 tests for a prefix. Only the part before the colon is pinned, as the
  // rest is the decoder's own wording.
  EXPECT_EQ(ss_link_error("ss://" + creds + "@s:443?shadow-tls=***#A").rfind("base64 decode: ", 0), 0u);
  // Valid JSON of the wrong kind gets a message of its own. The broken JSON in the next case is 17
  // bytes long and stops inside a string, so its error points to byte 18, one past the end.
  EXPECT_EQ(ss_link_error("ss://" + creds + "@s:443?shadow-tls=" + zv::base64_encode("[1]") + "#A"),
            "parse shadow-tls plugin: expected a JSON object, found a sequence");
  // The reader's error names a position, never the text around it: that may be the password.
  EXPECT_EQ(ss_link_error("ss://" + creds + "@s:443?shadow-tls=" + zv::base64_encode(R"({"password":"secr)") + "#A"),
            "parse shadow-tls plugin: invalid JSON at byte 18");
}

TEST(ShadowTlsPair, FromClashEntryWithoutVersion) {
  // No version is given, and the companion must still state one: 1, the same default that links
  // use.
  auto r = clash::clash_shadowsocks(
      yaml("{name: A, server: s, port: 443, cipher: c, password: p, plugin: shadow-tls, plugin-opts: {host: h}}"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1]["version"].dump(), "1");
  EXPECT_EQ((*r)[1]["tls"].dump(), R"({"enabled":true,"server_name":"h"})");
  // The plugin has been turned into the companion record, so leaving its name in the shadowsocks
  // record would ask for it twice.
  EXPECT_FALSE((*r)[0].contains("plugin"));
}

TEST(ShadowsocksLink, CredentialForms) {
  // The password contains "+" and "/" because those are the characters that base64 alphabets, URL
  // decoding and path splitting treat specially.
  const std::string want =
      R"({"method":"aes-256-gcm","password":"pa+ss/w","server":"h","server_port":8388,"tag":"A B","type":"shadowsocks"})";
  // Base64 credentials, plain credentials and the legacy whole-body form read alike.
  EXPECT_EQ(ss_link("ss://" + zv::base64_encode("aes-256-gcm:pa+ss/w") + "@h:8388#A%20B").dump(), want);
  // In the name after "#", "+" means a space just as %20 does, so both spellings give the tag "A
  // B".
  EXPECT_EQ(ss_link("ss://" + zv::base64_encode("aes-256-gcm:pa+ss/w", zv::Base64Alphabet::UrlSafe, false) +
                    "@h:8388#A+B")
                .dump(),
            want);
  // A plain key keeps its "+": user information is not a form.
  EXPECT_EQ(ss_link("ss://aes-256-gcm:pa+ss%2Fw@h:8388#A%20B").dump(), want);
  // In the legacy form the host and port are inside the base64 text too, and only the name stays
  // outside.
  EXPECT_EQ(ss_link("ss://" + zv::base64_encode("aes-256-gcm:pa+ss/w@h:8388") + "#A%20B").dump(), want);

  // The brackets around an IPv6 address are removed, the slash before "?" is tolerated, and a
  // query key of no interest is ignored. The method also shows that links go through the same
  // respelling as Clash entries.
  Value r = ss_link("ss://" + zv::base64_encode("chacha20-poly1305:p") + "@[2001:db8::1]:443/?group=g#n");
  EXPECT_EQ(r["method"], "chacha20-ietf-poly1305");
  EXPECT_EQ(r["server"], "2001:db8::1");

  // The query is recognised even when "&" takes the place of "?", so "8388&plugin=..." must not
  // spoil the port.
  r = ss_link("ss://" + zv::base64_encode("aes-128-gcm:p") + "@h:8388&plugin=obfs-local%3Bobfs%3Dhttp#n");
  EXPECT_EQ(r["plugin_opts"], "obfs=http;");
  r = ss_link("ss://" + zv::base64_encode("aes-128-gcm:p") + "@h:8388?protocol=smux&max-streams=4");
  EXPECT_EQ(r["multiplex"].dump(), R"({"enabled":true,"max_streams":4,"protocol":"smux"})");
  // A link without a name gets a generated tag. Only its shape is checked: the type, an underscore
  // and eight lower-case hex digits.
  EXPECT_TRUE(std::regex_match(r["tag"].get<std::string>(), std::regex("shadowsocks_[0-9a-f]{8}")));

  // The decoded text has a method and a password but no "@host:port", which is reported
  // differently from bad base64.
  EXPECT_EQ(ss_link_error("ss://" + zv::base64_encode("aes-128-gcm:p") + "#n"), "parse shadowsocks authority");
  // User information without a colon cannot be split into method and password.
  EXPECT_EQ(ss_link_error("ss://aes-128-gcm@h:1#n"), "parse shadowsocks credentials");
  EXPECT_EQ(ss_link_error("ss://m:p@h#n"), "missing port");
  // Without an "@" the whole body is taken for the legacy base64 form, so the complaint comes from
  // the decoder.
  EXPECT_EQ(ss_link_error("ss://!!!#n").rfind("base64 decode: ", 0), 0u);
  // Zero and 70000 are readable numbers, so the range check reports them, with the number in the
  // message. A port that is absent gives "missing port" instead.
  EXPECT_EQ(ss_link_error("ss://m:p@h:0#n"), "port 0 out of range");
  EXPECT_EQ(ss_link_error("ss://m:p@h:70000#n"), "port 70000 out of range");
}

TEST(ProxyLinks, SocksAndHttp) {
  // User information is split at its colon before it is percent-decoded, so us%3Aer stays one
  // username, "us:er". The version is the text "5" although the scheme is plain socks.
  auto socks = uri::parse_socks_uri("socks://us%3Aer:p%40ss@h:1080?ignored=1#My+Proxy");
  ASSERT_TRUE(socks.ok()) << socks.error();
  EXPECT_EQ(socks->dump(),
            R"({"password":"p@ss","server":"h","server_port":1080,"tag":"My Proxy","type":"socks","username":"us:er","version":"5"})");
  // The whole body may be base64 here as well, and the missing name again leads to a generated
  // tag.
  socks = uri::parse_socks_uri("socks5://" + zv::base64_encode("u:p@h:1080"));
  ASSERT_TRUE(socks.ok()) << socks.error();
  EXPECT_EQ((*socks)["username"], "u");
  EXPECT_TRUE(std::regex_match((*socks)["tag"].get<std::string>(), std::regex("socks_[0-9a-f]{8}")));
  EXPECT_EQ(uri::parse_socks_uri("socks://h:99999#n").error(), "port 99999 out of range");

  // The second argument stands for the secure scheme: with true, the tls block appears without any
  // query.
  auto https = uri::parse_http_proxy_uri("https://u:p@h:443#n", true);
  ASSERT_TRUE(https.ok());
  EXPECT_EQ((*https)["tls"].dump(), R"({"enabled":true,"insecure":false})");
  // With false, a TLS key in the query is enough to turn TLS on, while the same kind of link
  // without one, below, has no tls key.
  auto http = uri::parse_http_proxy_uri("http://h:8080?sni=x#n", false);
  ASSERT_TRUE(http.ok());
  EXPECT_EQ((*http)["tls"].dump(), R"({"enabled":true,"insecure":false,"server_name":"x"})");
  EXPECT_FALSE(uri::parse_http_proxy_uri("http://h:8080", false)->contains("tls"));
  // The scheme's usual port is not assumed; a link has to state its port.
  EXPECT_EQ(uri::parse_http_proxy_uri("http://u:p@h#n", false).error(), "missing port");
}

TEST(WireGuardLink, FullLinkAndFailures) {
  // The private key is the user part, with %3D decoded to "=". Each bare address gains the prefix
  // of a single host, /32 for IPv4 and /128 for IPv6, and reserved becomes a list of numbers. The
  // allowed range and the keepalive of 30 are not in the link and come from the parser. A "+"
  // stays as it is in publicKey but is a space in the name.
  auto r = uri::parse_wireguard_uri(
      "wg://cHJpdmF0ZQ%3D%3D@wg.example:51820/?publicKey=cHVi+bGlj&ip=10.0.0.2,fd00::2&reserved=0,1,2"
      "&presharedKey=cHNr&mtu=1280#WG+Node%201");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"address":["10.0.0.2/32","fd00::2/128"],"mtu":1280,)"
            R"("peers":[{"address":"wg.example","allowed_ips":["0.0.0.0/0"],"persistent_keepalive_interval":30,)"
            R"("port":51820,"pre_shared_key":"cHNr","public_key":"cHVi+bGlj","reserved":[0,1,2]}],)"
            R"("private_key":"cHJpdmF0ZQ==","tag":"WG Node 1","type":"wireguard"})");

  // The query form of the private key wins over the user part; "+" survives query decoding.
  r = uri::parse_wireguard_uri("wireguard://user@h:1?privateKey=a+b/c=&publickey=p&address=10.0.0.3");
  // This link also uses other spellings, publickey and address, for the keys the first one wrote
  // as publicKey and ip.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["private_key"], "a+b/c=");
  EXPECT_EQ((*r)["address"], Value::array({"10.0.0.3/32"}));
  // Optional values that the link does not give are left out altogether, not written as null or
  // zero.
  EXPECT_FALSE((*r)["peers"][0].contains("reserved"));
  EXPECT_FALSE(r->contains("mtu"));
  EXPECT_TRUE(std::regex_match((*r)["tag"].get<std::string>(), std::regex("wireguard_[0-9a-f]{8}")));

  // An unescaped "/" in the key ends the authority part of the URL. What is left as the host is
  // "ab", which has no port, so that is the error reported.
  EXPECT_EQ(uri::parse_wireguard_uri("wg://ab/cd=@h:51820?publicKey=p&ip=10.0.0.2#n").error(), "missing port");
  EXPECT_EQ(uri::parse_wireguard_uri("wg://k@h:51820?ip=10.0.0.2#n").error(),
            "wireguard requires name, server, port, private-key, public-key, and ip/address");
  // A port that is not a number already fails when the URL is read, before any check for required
  // values. Port 0 gets past the reader and is caught by the range check.
  EXPECT_EQ(uri::parse_wireguard_uri("wg://k@h:abc?publicKey=p&ip=10.0.0.2#n").error(),
            "parse URL: invalid host or port \"h:abc\"");
  EXPECT_EQ(uri::parse_wireguard_uri("wg://k@h:0?publicKey=p&ip=10.0.0.2#n").error(), "port 0 out of range");
}
