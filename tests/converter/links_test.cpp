// Share links of every scheme beyond what the detection fixture shows: the failures and defaults of
// each reader, one table per scheme family.
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "subconv/uri.hpp"

using subconv::Value;
namespace uri = subconv::uri;

namespace {

std::string b64(const std::string& s) { return zv::base64_encode(s); }

zv::Result<subconv::Records> read_ssr(const std::string& link) {
  auto one = uri::parse_shadowsocksr_uri(link);
  if (!one) return zv::fail(one.error());
  return subconv::Records{*one};
}

// The one record a link gives, as compact JSON, or "error: <text>". ssr links are read by their reader
// alone: the dispatcher refuses every one, since the engine runs no shadowsocksr.
std::string read(const std::string& link, const std::string& scheme) {
  auto r = scheme == "ssr" ? read_ssr(link) : uri::parse_uri(link, scheme);
  if (!r) return "error: " + r.error();
  std::string out;
  for (const auto& rec : *r) out += rec.dump();
  return out;
}

}  // namespace

TEST(ShareLinks, ReadersTable) {
  struct Case {
    std::string scheme, link, want;
  };
  const std::string ssr_body = "r.example:8443:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:" + b64("p:w") +
                               "/?obfsparam=" + b64("cdn.example") + "&protoparam=" + b64("32:abc") +
                               "&remarks=" + zv::base64_encode("R 1", zv::Base64Alphabet::UrlSafe, false);
  for (const Case& c : {
           // ssr: port from the second field, password base64, parameters base64, remarks name the node.
           Case{"ssr", "ssr://" + b64(ssr_body),
                R"({"method":"aes-256-cfb","obfs":"tls1.2_ticket_auth","obfs_param":"cdn.example","password":"p:w",)"
                R"("protocol":"auth_aes128_md5","protocol_param":"32:abc","server":"r.example","server_port":8443,)"
                R"("tag":"R 1","type":"shadowsocksr"})"},
           Case{"ssr", "ssr://" + b64("h:1:a:b:c"), "error: parse shadowsocksr authority"},
           Case{"ssr", "ssr://" + b64("h:x:a:b:c:" + b64("p")), "error: parse integer \"x\": invalid syntax"},
           Case{"ssr", "shadowsocksr://" + b64("h:1:a:b:c:" + b64("p")),
                "error: base64 decode: illegal base64 data at input byte 12"},
           // vmess: JSON problems name a position, never the text (it holds the uuid).
           Case{"vmess", "vmess://" + b64(R"({"id":"secret-uuid",)"), "error: parse vmess JSON: invalid JSON at byte 21"},
           Case{"vmess", "vmess://" + b64(R"({"ps":)" + std::string(100000, '[') + std::string(100000, ']') + "}"),
                "error: parse vmess JSON: JSON document nested too deeply"},
           Case{"vmess", "vmess://" + b64("[1]"), "error: parse vmess JSON: expected a JSON object, found a sequence"},
           Case{"vmess", "vmess://" + b64(R"({"ps":"v","add":"h","port":"1","id":""})"),
                "error: vmess requires name, server, port, and uuid"},
           // HTTP camouflage over TCP is not carried: the node is refused, not written as plain TCP.
           Case{"vmess", "vmess://" + b64(R"({"ps":"H","add":"h","port":"1","id":"11111111-2222-3333-4444-555555555555","net":"tcp","type":"http"})"),
                "error: H: tcp with the http header type is not supported"},
           // vless: remarks name first; obfs=websocket is a ws transport; tls=1 turns TLS on without security.
           Case{"vless", "vless://11111111-2222-3333-4444-555555555555@h:443?remarks=R&obfs=websocket&path=/p&tls=1&sni=s#F",
                R"({"packet_encoding":"xudp","server":"h","server_port":443,"tag":"R","tls":{"enabled":true,)"
                R"("insecure":false,"server_name":"s"},"transport":{"path":"/p","type":"ws"},"type":"vless","uuid":"11111111-2222-3333-4444-555555555555"})"},
           Case{"vless", "vless://@h:443#F", "error: vless requires uuid"},
           // A transport name the writer does not read as given is refused, not dropped from the node.
           Case{"vless", "vless://11111111-2222-3333-4444-555555555555@h:443?type=WS&path=/w#U",
                "error: U: transport \"WS\" is not supported"},
           Case{"vless", "vless://11111111-2222-3333-4444-555555555555@h:443?security=none&pbk=K#F",
                R"({"packet_encoding":"xudp","server":"h","server_port":443,"tag":"F","type":"vless","uuid":"11111111-2222-3333-4444-555555555555"})"},
           // tuic: the password may come from the query; relay mode is written even when empty.
           Case{"tuic", "tuic://a5555555-2222-3333-4444-555555555555@h:443?password=p&udp_relay_mode=quic#T",
                R"({"congestion_control":"bbr","heartbeat":"10s","password":"p","server":"h","server_port":443,)"
                R"("tag":"T","tls":{"alpn":["h3"],"enabled":true,"insecure":false},"type":"tuic",)"
                R"("udp_relay_mode":"quic","uuid":"a5555555-2222-3333-4444-555555555555","zero_rtt_handshake":false})"},
           // A tuic uuid must be one: the engine refuses the node, which the error names.
           Case{"tuic", "tuic://u:p@h:443#T", "error: T: uuid: not a UUID: \"u\""},
           // anytls: auth in the query wins; integer minIdleSession kept; durations get "s" whatever they hold.
           Case{"anytls", "anytls://user@h:443?auth=q&minIdleSession=2&idleSessionCheckInterval=5#A",
                R"({"idle_session_check_interval":"5s","min_idle_session":2,"password":"q","server":"h",)"
                R"("server_port":443,"tag":"A","tls":{"enabled":true,"insecure":false},"type":"anytls"})"},
           Case{"anytls", "anytls://h:443#A", "error: anytls requires password/auth"},
           // hysteria: obfs "none" is no obfs; bad speeds take their defaults.
           Case{"hysteria", "hysteria://h:443?upmbps=x&obfs=none&auth=a#H",
                R"({"auth_str":"a","down_mbps":100,"server":"h","server_port":443,"tag":"H",)"
                R"("tls":{"enabled":true,"insecure":false},"type":"hysteria","up_mbps":10})"},
           // hysteria2: auth beats the user name, speeds keep only their digits, insecure from allowInsecure.
           Case{"hysteria2", "hysteria2://user@h:8443?auth=a&upmbps=30%20Mbps&downmbps=x&allowInsecure=1&peer=p#H2",
                R"({"password":"a","server":"h","server_port":8443,"tag":"H2","tls":{"alpn":["h3"],"enabled":true,)"
                R"("insecure":true,"server_name":"p"},"type":"hysteria2","up_mbps":30})"},
           // A comma that is not a port list is the URL parser's business.
           Case{"hysteria2", "hysteria2://pw@h:abc,1-2#H2", "error: parse URL: invalid host or port \"h:abc,1-2\""},
           // Every scheme's port is checked, not only those of the Clash converters.
           Case{"vless", "vless://u@h:65536#V", "error: V: port 65536 out of range"},
           Case{"tuic", "tuic://u:p@h:0#T", "error: T: port 0 out of range"},
           Case{"anytls", "anytls://p@h:99999#A", "error: A: port 99999 out of range"},
           Case{"hysteria", "hysteria://h:0#H", "error: H: port 0 out of range"},
           Case{"gopher", "gopher://h:70", "error: unsupported URI protocol gopher"},
       }) {
    EXPECT_EQ(read(c.link, c.scheme), c.want) << c.link;
  }
}

TEST(ShareLinks, NamelessLinksGetARandomNameOfTheirScheme) {
  struct Case {
    std::string scheme, link, prefix;
  };
  for (const Case& c : {Case{"trojan", "trojan://p@h:1", "trojan_"}, Case{"hysteria2", "hy2://p@h:1", "hysteria2_"},
                        Case{"vless", "vless://11111111-2222-3333-4444-555555555555@h:1", "vless_"}, Case{"tuic", "tuic://a5555555-2222-3333-4444-555555555555:p@h:1", "tuic_"},
                        Case{"anytls", "anytls://p@h:1", "anytls_"}, Case{"hysteria", "hysteria://h:1", "hysteria_"},
                        Case{"vmess", "vmess://" + b64(R"({"add":"h","port":1,"id":")" "11111111-2222-3333-4444-555555555555" R"("})"), "vmess_"},
                        Case{"ssr", "ssr://" + b64("h:1:a:b:c:" + b64("p")), "shadowsocksr_"}}) {
    // ssr by its reader alone: the dispatcher refuses it, the engine runs no shadowsocksr.
    auto r = c.scheme == "ssr" ? read_ssr(c.link) : uri::parse_uri(c.link, c.scheme);
    ASSERT_TRUE(r.ok()) << c.link << ": " << r.error();
    std::string tag = (*r)[0]["tag"];
    EXPECT_EQ(tag.rfind(c.prefix, 0), 0u) << tag;
    EXPECT_EQ(tag.size(), c.prefix.size() + 8) << tag;
  }
}
