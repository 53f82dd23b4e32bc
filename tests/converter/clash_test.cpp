// Clash entries to outbounds: a hand-written document with an entry per type and variant against a
// hand-written golden file, then the decisions that the golden file cannot show one by one.
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "subconv/clash.hpp"
#include "subconv/parse.hpp"
#include "test_support.hpp"

using subconv::Value;
namespace clash = subconv::clash;

namespace {

// This goes through the full conversion, including the checks on what the engine accepts. The
// "<converted>" marker makes an entry that is wrongly accepted show up as a plain difference in
// text.
std::string convert_error(const std::string& entry_yaml, const std::set<std::string>& excluded = {}) {
  auto r = clash::clash_proxy_to_outbounds(yaml(entry_yaml), excluded);
  return r.ok() ? std::string("<converted>") : r.error();
}

// The mapping alone; the engine's refusals are convert_error's.
Value convert_one(const std::string& entry_yaml) {
  auto r = clash::clash_proxy_records(yaml(entry_yaml), {});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  // An entry that yields two records, such as one with shadow-tls, also gives null, so a caller
  // never mistakes the first half for the whole.
  if (!r.ok() || r->size() != 1) return Value();
  return r->front();
}

}  // namespace

TEST(ClashDocument, EveryTypeAndBrokenEntryMatchGolden) {
  // The paths are relative, so the test has to run from the directory that holds fixtures. The
  // limit is 1 << 20, or 1048576 bytes for each file.
  auto text = zv::read_file_limited("fixtures/clash.yaml", 1 << 20);
  auto golden_text = zv::read_file_limited("fixtures/clash.golden.json", 1 << 20);
  // Both texts are dereferenced below, so the test must stop here if either could not be read.
  ASSERT_TRUE(text.ok() && golden_text.ok());
  auto doc = subconv::parse::decode_yaml(*text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  // Excluding ssr is part of the input: the golden file matches only a conversion run with this
  // same set.
  auto got = subconv::parse::nodes_from_document(*doc, {"ssr"});
  ASSERT_TRUE(got.ok()) << got.error();
  Value golden = Value::parse(*golden_text);

  const Value& want_nodes = golden["nodes"];
  // The loop indexes both arrays with one counter, so equal length has to be settled first.
  ASSERT_EQ(got->nodes.size(), want_nodes.size());
  for (size_t i = 0; i < want_nodes.size(); ++i) {
    // Text comparison: it also tells an integer 443 from a double 443.0.
    EXPECT_EQ(got->nodes[i].dump(), want_nodes[i].dump()) << "node " << i;
  }
  // Warnings are compared as one array, so their order and number count as well as their wording.
  EXPECT_EQ(Value(got->warnings), golden["warnings"]);
}

TEST(ClashDispatch, TypeNamesAreNormalisedBeforeExclusionAndDispatch) {
  // The base has the keys of several protocols at once and no closing brace. Each case adds its
  // type and closes the map, so only the type varies.
  const std::string base = "{name: n, server: s, port: 443, password: p, cipher: aes-128-gcm, "
                           "protocol: origin, obfs: plain, uuid: u";
  // Spaces around the name and capital letters are both removed before the lookup.
  EXPECT_EQ(convert_one(base + ", type: ' Shadowsocks '}")["type"], "shadowsocks");
  EXPECT_EQ(convert_one(base + ", type: HY2}")["type"], "hysteria2");
  EXPECT_EQ(convert_one(base + ", type: socks5}")["type"], "socks");
  EXPECT_EQ(convert_one(base + ", type: ShadowsocksR}")["type"], "shadowsocksr");
  // The exclusion set says ssr while the entry says ShadowsocksR. The alias has to be resolved
  // first, or the entry would slip past the exclusion.
  EXPECT_EQ(convert_error(base + ", type: ShadowsocksR}", {"ssr"}), "protocol ssr excluded");
  EXPECT_EQ(convert_error(base + ", type: Snell}"), "unsupported protocol snell");
  // A type made only of spaces is empty after trimming and is reported just like an absent one.
  EXPECT_EQ(convert_error(base + ", type: '  '}"), "missing type");
  EXPECT_EQ(convert_error(base + "}"), "missing type");
  // http2 is a plain http proxy: TLS only when asked for.
  Value plain = convert_one(base + ", type: http2}");
  EXPECT_FALSE(plain.contains("tls"));
  // A server name alone counts as asking for TLS, without any tls key.
  EXPECT_TRUE(convert_one(base + ", type: http2, servername: x}").contains("tls"));
  EXPECT_TRUE(convert_one(base + ", type: http, tls: 1}").contains("tls"));
}

TEST(ClashDispatch, MissingRequiredKeysGiveTheProtocolsOwnMessage) {
  struct Case {
    std::string entry, message;
  };
  // Every row leaves out or spoils one required value. For vmess it is the port: "x" cannot be
  // read as a number and so counts as missing, not as out of range. The https row is answered in
  // the name of http, because the alias is resolved before the message is built.
  for (const Case& c : {
           Case{"{type: ss, name: n, server: s, port: 1, password: p}",
                "shadowsocks requires name, server, port, cipher/method, and password"},
           Case{"{type: ssr, name: n, server: s, port: 1, password: p, cipher: c, protocol: o}",
                "shadowsocksr requires name, server, port, protocol, cipher/method, obfs, and password"},
           Case{"{type: vmess, name: n, server: s, port: x, uuid: u}", "vmess requires name, server, port, and uuid"},
           Case{"{type: vless, name: n, server: s, port: 1}", "vless requires name, server, port, and uuid"},
           Case{"{type: trojan, name: n, port: 1, password: p}", "trojan requires name, server, port, and password"},
           Case{"{type: hysteria, name: n, server: s}", "hysteria requires name, server, and port"},
           Case{"{type: hysteria2, name: n, server: s, port: 1}",
                "hysteria2 requires name, server, port, and password/auth"},
           Case{"{type: tuic, name: n, server: s, port: 1, uuid: u}", "tuic requires name, server, port, uuid, and password"},
           Case{"{type: socks, server: s, port: 1}", "socks requires name, server, and port"},
           Case{"{type: https, name: n, server: s}", "http requires name, server, and port"},
           Case{"{type: anytls, name: n, server: s, port: 1}", "anytls requires name, server, port, and password/auth"},
           Case{"{type: wireguard, name: n, server: s, port: 1, private-key: k, public-key: p}",
                "wireguard requires name, server, port, private-key, public-key, and ip/address"},
       })
    EXPECT_EQ(convert_error(c.entry), c.message) << c.entry;
}

TEST(ClashDispatch, PortsAreReadLooselyButOutOfRangePortsRefused) {
  // The base stops just before the port value, so each case supplies it together with the closing
  // brace.
  const std::string base = "{type: socks, name: n, server: s, port: ";
  // Comparing the dump as text proves that the port became an integer: a string would keep its
  // quotes and a double its decimal point.
  EXPECT_EQ(convert_one(base + "'443'}")["server_port"].dump(), "443");
  // A range gives its first port, so '8443-8450' becomes 8443.
  EXPECT_EQ(convert_one(base + "'8443-8450'}")["server_port"].dump(), "8443");
  // A fraction is cut off and not rounded: 443.9 gives 443.
  EXPECT_EQ(convert_one(base + "443.9}")["server_port"].dump(), "443");
  // As a YAML number, -1 can be read and reaches the range check. Both sides of the upper limit
  // are covered too: 65536 is refused and 65535 accepted.
  EXPECT_EQ(convert_error(base + "-1}"), "port -1 out of range");
  EXPECT_EQ(convert_error(base + "65536}"), "port 65536 out of range");
  EXPECT_EQ(convert_one(base + "65535}")["server_port"].dump(), "65535");
  // The shadow-tls companion and WireGuard peers carry ports of their own.
  EXPECT_EQ(convert_error("{type: ss, name: n, server: s, port: 443, cipher: c, password: p, plugin: shadow-tls, "
                          "plugin-opts: {host: h, port: 0}}"),
            "port 0 out of range");
  // The port of a WireGuard entry is stored in its peer and not at the top of the record, so the
  // range check has to look there as well.
  EXPECT_EQ(convert_error("{type: wg, name: n, server: s, port: 99999, ip: 10.0.0.1, private-key: k, public-key: p}"),
            "port 99999 out of range");
}

TEST(ClashDispatch, EntriesTheEngineWouldRefuseAreErrorsOfTheirOwn) {
  // This is a well-formed uuid of 36 characters. The second row appends one digit, to show that a
  // valid beginning is not enough.
  const std::string uuid = "11111111-2222-3333-4444-555555555555";
  // The two vision rows break one condition each: the first has TLS but adds a ws transport, the
  // second has no transport but turns TLS off. The username row is one byte over the limit, since
  // SOCKS5 stores these lengths in a single byte.
  struct Case {
    std::string entry, error;
  } cases[] = {
      {"{type: vless, name: n, server: s, port: 443, uuid: not-a-uuid}", "invalid uuid \"not-a-uuid\""},
      {"{type: vless, name: n, server: s, port: 443, uuid: " + uuid + "0}", "invalid uuid \"" + uuid + "0\""},
      {"{type: vless, name: n, server: s, port: 443, uuid: " + uuid + ", tls: true, flow: xtls-rprx-vision, network: ws}",
       "vless flow xtls-rprx-vision needs TLS and no transport"},
      {"{type: vless, name: n, server: s, port: 443, uuid: " + uuid + ", tls: false, flow: xtls-rprx-vision}",
       "vless flow xtls-rprx-vision needs TLS and no transport"},
      {"{type: socks5, name: n, server: s, port: 1, username: " + std::string(256, 'u') + ", password: p}",
       "username or password longer than 255 bytes"},
      {"{type: ss, name: n, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: kcptun}",
       "plugin kcptun: not supported (only obfs-local and v2ray-plugin are built in)"},
  };
  // These go through convert_error because the mapping alone does not apply the engine's checks.
  for (const auto& c : cases) EXPECT_EQ(convert_error(c.entry), c.error) << c.entry;
  // Ports written as text are digits or a range, nothing else.
  for (const char* port : {"'-1'", "'1e3'", "'8388abc'", "'%38%30'", "''"}) {
    // Each of these could pass under a looser reader: '1e3' as 1000, '8388abc' as 8388, '%38%30'
    // as 80 once percent-decoded. Only the refusal is checked, not its wording.
    EXPECT_NE(convert_error(std::string("{type: socks, name: n, server: s, port: ") + port + "}"), "<converted>") << port;
  }
  // The accepted forms next to them.
  EXPECT_EQ(convert_one("{type: vless, name: n, server: s, port: 443, uuid: " + uuid +
                        ", tls: true, flow: xtls-rprx-vision}")["flow"],
            "xtls-rprx-vision");
  // 255 bytes is the longest username allowed, next to the refused 256 above. It also shows that a
  // username may come without a password.
  EXPECT_EQ(convert_one("{type: socks5, name: n, server: s, port: 1, username: " + std::string(255, 'u') + "}")["server_port"], 1);
  // The plugin is respelled to obfs-local before the check for built-in plugins, so the short name
  // obfs is accepted.
  EXPECT_EQ(convert_one("{type: ss, name: n, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: obfs}")["plugin"],
            "obfs-local");
}

TEST(ClashVMess, DefaultsAndTlsSwitch) {
  // "http" is not kept as a cipher and falls back to auto, whereas "none" further down is a real
  // choice and is kept. TLS is off unless the entry asks for it.
  Value r = convert_one("{type: vmess, name: n, server: s, port: 443, uuid: 11111111-2222-3333-4444-555555555555, cipher: http}");
  EXPECT_EQ(r["security"], "auto");
  EXPECT_EQ(r["alter_id"].dump(), "0");
  EXPECT_EQ(r["packet_encoding"], "xudp");
  EXPECT_FALSE(r.contains("tls"));
  EXPECT_FALSE(r.contains("transport"));
  EXPECT_EQ(convert_one("{type: vmess, name: n, server: s, port: 443, uuid: 11111111-2222-3333-4444-555555555555, cipher: none}")["security"], "none");
  EXPECT_FALSE(convert_one("{type: vmess, name: n, server: s, port: 443, uuid: 11111111-2222-3333-4444-555555555555, tls: false}").contains("tls"));
  // The text 'true' switches TLS on, but a list holding true does not: the value itself has to be
  // readable as a boolean.
  EXPECT_TRUE(convert_one("{type: vmess, name: n, server: s, port: 443, uuid: 11111111-2222-3333-4444-555555555555, tls: 'true'}").contains("tls"));
  EXPECT_FALSE(convert_one("{type: vmess, name: n, server: s, port: 443, uuid: 11111111-2222-3333-4444-555555555555, tls: [true]}").contains("tls"));
}

TEST(ClashVLess, TlsDecision) {
  struct Case {
    std::string extra;
    bool tls;
  };
  // VLESS has TLS by default, unlike VMess. Either key can switch it off and neither can overrule
  // the other: tls false beats security tls, and security none, in any case, beats tls true.
  for (const Case& c : {Case{"", true}, Case{", security: NONE", false}, Case{", security: reality", true},
                        Case{", tls: false, security: tls", false}, Case{", tls: true, security: none", false},
                        Case{", tls: 'yes'", true}})
    EXPECT_EQ(convert_one("{type: vless, name: n, server: s, port: 443, uuid: 11111111-2222-3333-4444-555555555555" + c.extra + "}").contains("tls"), c.tls)
        << c.extra;
  // The camel-case spelling is read here and written under the snake-case key.
  Value r = convert_one("{type: vless, name: n, server: s, port: 443, uuid: 11111111-2222-3333-4444-555555555555, packetEncoding: packetaddr}");
  EXPECT_EQ(r["packet_encoding"], "packetaddr");
  EXPECT_FALSE(r.contains("flow"));
}

TEST(ClashHysteria, OptionalKeysHaveNoDefaults) {
  Value r = convert_one("{type: hysteria, name: n, server: s, port: 443, obfs: none, up: fast}");
  EXPECT_FALSE(r.contains("up_mbps"));
  EXPECT_FALSE(r.contains("down_mbps"));
  EXPECT_FALSE(r.contains("obfs"));
  EXPECT_FALSE(r.contains("auth_str"));
  // When both spellings are present, auth_str is taken before auth.
  EXPECT_EQ(convert_one("{type: hysteria, name: n, server: s, port: 443, auth: a, auth_str: b}")["auth_str"], "b");

  // An empty alpn list counts as not given, so the default h3 is written in its place.
  Value h2 = convert_one("{type: hysteria2, name: n, server: s, port: 443, password: p, obfs: none, alpn: []}");
  EXPECT_FALSE(h2.contains("obfs"));
  EXPECT_FALSE(h2.contains("server_ports"));
  EXPECT_EQ(h2["tls"]["alpn"], Value::array({"h3"}));
  Value h2obfs = convert_one("{type: hysteria2, name: n, server: s, port: 443, password: p, obfs: salamander}");
  EXPECT_EQ(h2obfs["obfs"].dump(), R"({"password":"","type":"salamander"})");
}

TEST(ClashAnyTLS, DurationsAreSecondsWhenPlainIntegers) {
  struct Case {
    std::string value, want;
  };
  // A whole number gets an "s", whether YAML reads it as a number or as text, and a sign is
  // allowed: '+5' gives "+5s". Other text is handed on exactly as written. The trailing space in
  // '30 ' already makes it such text, so no unit is added.
  for (const Case& c : {Case{"30", "30s"}, Case{"'30'", "30s"}, Case{"'+5'", "+5s"}, Case{"1m30s", "1m30s"},
                        Case{"1m", "1m"}, Case{"'30 '", "30 "}})
    EXPECT_EQ(convert_one("{type: anytls, name: n, server: s, port: 1, auth: a, idle-session-timeout: " + c.value +
                          "}")["idle_session_timeout"],
              c.want)
        << c.value;
  // Empty text means no timeout at all, so the key is left out and does not become a lone "s".
  Value r = convert_one("{type: anytls, name: n, server: s, port: 1, auth: a, idle-session-timeout: ''}");
  EXPECT_FALSE(r.contains("idle_session_timeout"));
  EXPECT_EQ(r["password"], "a");
}

TEST(ClashSocks, EmptyCredentialsAreLeftOut) {
  // An empty string and a YAML null (~) are treated alike: neither username nor password appears
  // in the record.
  Value r = convert_one("{type: socks, name: n, server: s, port: 1080, username: '', password: ~}");
  EXPECT_EQ(r.dump(), R"({"server":"s","server_port":1080,"tag":"n","type":"socks","version":"5"})");
  // The type https is enough to turn TLS on, without a tls key.
  Value https = convert_one("{type: https, name: n, server: s, port: 443}");
  EXPECT_EQ(https["tls"].dump(), R"({"enabled":true,"insecure":false})");
}

TEST(ClashWireGuard, AddressListTable) {
  struct Case {
    std::string addresses, ipv6;
    Value want;
  };
  // Items are trimmed and empty ones dropped, so "fd00::5," gives one address and " , " an empty
  // list. A prefix that is already there is kept (/24). Otherwise /32 is added, or /128 for an
  // IPv6 address.
  for (const Case& c : {
           Case{"10.0.0.2", "fd00::2", {"10.0.0.2/32", "fd00::2/128"}},
           Case{"10.0.0.2/24", "", {"10.0.0.2/24"}},
           Case{" 10.0.0.2 , 10.0.0.3 ", "", {"10.0.0.2/32", "10.0.0.3/32"}},
           Case{"fd00::5,", " ", {"fd00::5/128"}},
           Case{"", "fd00::2, fd00::3", {"fd00::2, fd00::3/128"}},  // the IPv6 text is one item, not split
           Case{" , ", "", Value::array()},
       })
    EXPECT_EQ(clash::wireguard_address_list(c.addresses, c.ipv6), c.want) << c.addresses << "|" << c.ipv6;
}

TEST(ClashWireGuard, ReservedTable) {
  struct Case {
    Value in;
    std::optional<Value> want;
  };
  // Text with a comma is a list from which only the whole numbers are kept, so "-1,+2,x" gives -1
  // and 2. Text without one, such as "AAAA", is passed on as it is. Arrays lose the items that are
  // not numbers, and nothing is returned once no item is left. A lone number or a map goes through
  // unchanged.
  for (const Case& c : {
           Case{nullptr, std::nullopt},
           Case{"0, 1, 2", Value{0, 1, 2}},
           Case{"-1,+2,x", Value{-1, 2}},
           Case{"a,b", std::nullopt},
           Case{"  ", std::nullopt},
           Case{"AAAA", Value("AAAA")},
           Case{Value{1, "x", 3}, Value{1, 3}},
           Case{Value{"y"}, std::nullopt},
           Case{Value::array(), std::nullopt},
           Case{7, Value(7)},
           Case{Value{{"a", 1}}, Value{{"a", 1}}},
       }) {
    auto got = clash::wireguard_reserved(c.in);
    // The presence check has to stop the test on a mismatch, because both optionals are
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in.dump();
    if (got) {
      EXPECT_EQ(got->dump(), c.want->dump()) << c.in.dump();
    }
  }
}

TEST(ClashWireGuard, OptionalPeerKeysAndMtu) {
  // The key spellings are mixed on purpose: camel case and snake case must lead to the same
  // fields. An mtu that is not a number is left out and does not make the entry fail.
  Value r = convert_one("{type: wireguard, name: n, server: s, port: 51820, ip: 10.0.0.2, privateKey: k, "
                        "publicKey: p, pre_shared_key: psk, mtu: none}");
  EXPECT_FALSE(r.contains("mtu"));
  EXPECT_EQ(r["peers"][0]["pre_shared_key"], "psk");
  EXPECT_FALSE(r["peers"][0].contains("reserved"));
  EXPECT_EQ(r["peers"][0]["allowed_ips"], Value::array({"0.0.0.0/0"}));
}
