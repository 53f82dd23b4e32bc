/*
 * Tests NetworkSettings and its nested TunSettings, from JSON text on disk to the configuration
 * they produce. The record tests use encode and decode alone, where only the shape and the types
 * of the members count. load adds file access and the value rules such as port and MTU ranges,
 * while apply_to_config and ensure_available refuse settings that break those same rules. Errors
 * are mostly compared as whole strings, either a bare key or a JSON object with key and values, so
 * renaming a key or reordering members fails here. Tests build their own settings, temporary
 * directory or listening socket, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "src/state/network_settings.hpp"
#include "test_support.hpp"

using test_support::Listener;
using test_support::spit;

namespace {

// The exact encoding of a default-constructed record. It is compared as text, so member order and
// the absence of blanks matter, and a changed default must be changed here too. The load test also
// uses it as the expected result for an absent file.
constexpr const char* kDefaults =
    R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"corvelay-tun","mtu":1500,"strictRoute":true,"ipv6":false,"ipv6Chosen":false,"autoRedirect":false,"routeExclude":[],"killSwitch":false,"dnsMode":"fakeip","dnsRemote":"cloudflare","dnsDomestic":"local"}})";

// A member to be spliced into an outer object, not a document by itself. It holds the six keys a
// "tun" object is given here and leaves out "ipv6Chosen", "killSwitch" and the three DNS keys. All
// six values differ from the defaults, so a decoder that ignored one of them would be noticed.
constexpr const char* kMinimalTun =
    R"("tun":{"stack":"mixed","mtu":1400,"strictRoute":false,"ipv6":true,"autoRedirect":true,"routeExclude":["10.0.0.0/8"]})";

// The port goes in as a bare number, and the closing "}}" ends both "values" and the outer object:
// 2080 gives {"key":"native.proxyPortUnavailable","values":{"port":2080}}.
std::string unavailable(std::uint16_t port) {
  return R"({"key":"native.proxyPortUnavailable","values":{"port":)" + std::to_string(port) + "}}";
}

}  // namespace

TEST(NetworkSettingsRecord, DefaultsEncodeExactly) {
  EXPECT_EQ(network_settings::encode(NetworkSettings{}), kDefaults);
  auto decoded = network_settings::decode(*zv::parse_json(kDefaults));
  // Stops the test before the result is dereferenced, since a refused decode holds an error
  // instead of a record.
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, NetworkSettings{});
}

TEST(NetworkSettingsRecord, OptionalKeysTakeDefaults) {
  // "tun" may be left out as a whole and then takes every TunSettings default; "proxyPort" and
  // "allowLan" may not, as the refusals below show.
  auto without_tun = network_settings::decode(*zv::parse_json(R"({"proxyPort":7890,"allowLan":true})"));
  ASSERT_TRUE(without_tun.ok()) << without_tun.error();
  EXPECT_EQ(without_tun->proxy_port, 7890);
  EXPECT_TRUE(without_tun->allow_lan);
  EXPECT_EQ(without_tun->tun, TunSettings{});

  auto minimal = network_settings::decode(*zv::parse_json(std::string(R"({"proxyPort":7890,"allowLan":false,)") +
                                                          kMinimalTun + "}"));
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  // Encoding again shows both halves at once: the six given values are kept and the five absent
  // ones are filled in. "ipv6" stays true beside "ipv6Chosen":false because decode does not weigh
  // one against the other; load does.
  EXPECT_EQ(network_settings::encode(*minimal),
            R"({"proxyPort":7890,"allowLan":false,"tun":{"stack":"mixed","mtu":1400,"strictRoute":false,"ipv6":true,"ipv6Chosen":false,"autoRedirect":true,"routeExclude":["10.0.0.0/8"],"killSwitch":false,"dnsMode":"fakeip","dnsRemote":"cloudflare","dnsDomestic":"local"}})");
}

TEST(NetworkSettingsRecord, StrictDecodingRefuses) {
  // All of these parse as JSON, so the refusal comes from decode. They cover unknown keys on both
  // levels, missing required keys, wrong types and numbers that do not fit: 65536 is one above the
  // largest 16-bit port, and 4294967296 is one above the largest unsigned 32-bit value. A null
  // "tun" or "dnsMode" is refused, although leaving the key out is accepted.
  const char* bad[] = {
      R"({"proxyPort":2080,"allowLan":false,"extra":1})",
      R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":false,"autoRedirect":false,"routeExclude":[],"extra":1}})",
      R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"mixed","strictRoute":true,"ipv6":false,"autoRedirect":false,"routeExclude":[]}})",
      R"({"allowLan":false})",
      R"({"proxyPort":2080})",
      R"({"proxyPort":65536,"allowLan":false})",
      R"({"proxyPort":-1,"allowLan":false})",
      R"({"proxyPort":2080.5,"allowLan":false})",
      R"({"proxyPort":"2080","allowLan":false})",
      R"({"proxyPort":2080,"allowLan":0})",
      R"({"proxyPort":2080,"allowLan":false,"tun":null})",
      R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"mixed","mtu":4294967296,"strictRoute":true,"ipv6":false,"autoRedirect":false,"routeExclude":[]}})",
      R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":false,"autoRedirect":false,"routeExclude":[1]}})",
      R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"mixed","mtu":1500,"strictRoute":true,"ipv6":false,"autoRedirect":false,"routeExclude":[],"dnsMode":null}})",
      R"([2080,false])",
  };
  for (const char* text : bad) {
    // The parse result is dereferenced unchecked, so a new entry must be valid JSON; malformed
    // text belongs in the load cases.
    auto decoded = network_settings::decode(*zv::parse_json(text));
    EXPECT_FALSE(decoded.ok()) << text;
  }
  // Keys are matched with their case, so "Tun" is an unknown field and not a spelling of "tun".
  // The message names the accepted keys in record order.
  EXPECT_EQ(network_settings::decode(*zv::parse_json(R"({"proxyPort":2080,"allowLan":false,"Tun":{}})")).error(),
            "unknown field `Tun`, expected one of `proxyPort`, `allowLan`, `tun`");
  EXPECT_EQ(network_settings::decode(*zv::parse_json(R"({"allowLan":false})")).error(), "missing field `proxyPort`");
}

TEST(TunSettingsValidate, RulesInOrder) {
  // Applies one change to fresh defaults and returns "ok" or the error key. Because the defaults
  // pass, as the first check shows, a failure can be put down to the change alone.
  auto with = [](auto change) {
    TunSettings tun;
    change(tun);
    auto valid = tun.validate();
    return valid.ok() ? std::string("ok") : valid.error();
  };
  EXPECT_EQ(with([](TunSettings&) {}), "ok");
  for (const char* stack : {"mixed", "system", "gvisor", "corvelay-tun"}) {
    EXPECT_EQ(with([&](TunSettings& t) { t.stack = stack; }), "ok") << stack;
  }
  // The name must match exactly: other capitals, an empty string and a trailing blank are refused
  // just like an unknown stack.
  for (const char* stack : {"gVisor", "", "lwip", "mixed "}) {
    EXPECT_EQ(with([&](TunSettings& t) { t.stack = stack; }), "settings.tunStackInvalid") << stack;
  }
  // Both ends of the MTU range are inclusive, so 1280 and 9000 pass while their outer neighbours
  // 1279 and 9001 fail.
  EXPECT_EQ(with([](TunSettings& t) { t.mtu = 1279; }), "settings.tunMtuInvalid");
  EXPECT_EQ(with([](TunSettings& t) { t.mtu = 9001; }), "settings.tunMtuInvalid");
  EXPECT_EQ(with([](TunSettings& t) { t.mtu = 1280; }), "ok");
  EXPECT_EQ(with([](TunSettings& t) { t.mtu = 9000; }), "ok");

  std::vector<std::string> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back("10." + std::to_string(i) + ".0.0/16");
  EXPECT_EQ(with([&](TunSettings& t) { t.route_exclude = blocks; }), "ok");
  blocks.push_back("fd00::/8");
  EXPECT_EQ(with([&](TunSettings& t) { t.route_exclude = blocks; }), "settings.tunExcludeInvalid");
  EXPECT_EQ(with([](TunSettings& t) { t.route_exclude = {"2001:db8::/32", "192.168.1.0/24"}; }), "ok");
  // An IPv4 prefix has at most 32 bits, so /33 is out of range; a host name is no address block at
  // all.
  EXPECT_EQ(with([](TunSettings& t) { t.route_exclude = {"10.0.0.0/33"}; }), "settings.tunExcludeInvalid");
  EXPECT_EQ(with([](TunSettings& t) { t.route_exclude = {"example.com"}; }), "settings.tunExcludeInvalid");
  // The first failing rule decides the key.
  EXPECT_EQ(with([](TunSettings& t) {
              t.stack = "bad";
              t.mtu = 1;
            }),
            "settings.tunStackInvalid");
}

TEST(NetworkSettingsLoad, FileCases) {
  zv::TempDir dir("netset");
  auto file = dir.path() / "network-settings.json";
  // Every case reuses the same path, so a result must be taken before the next call replaces the
  // content.
  auto load = [&](const std::string& content) {
    spit(file, content);
    return network_settings::load(file);
  };
  // An absent file is not an error: load returns the defaults and does not create the file.
  auto missing = network_settings::load(dir.path() / "absent.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(network_settings::encode(*missing), kDefaults);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent.json"));

  // "ipv6" counts only as the user's choice.
  auto forced = load(std::string(R"(  {"proxyPort":7890,"allowLan":false,)") + kMinimalTun + "}\n");
  ASSERT_TRUE(forced.ok()) << forced.error();
  // The spliced object says "ipv6":true without "ipv6Chosen", which decodes to false, so load
  // turns IPv6 off again. The blanks before the object and the newline after it do no harm.
  EXPECT_FALSE(forced->tun.ipv6);
  auto chosen = load(
      R"({"proxyPort":7890,"allowLan":false,"tun":{"stack":"mixed","mtu":1400,"strictRoute":false,"ipv6":true,"ipv6Chosen":true,"autoRedirect":true,"routeExclude":[]}})");
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_TRUE(chosen->tun.ipv6);

  // 1024 is the lowest port accepted; 1023 is among the refused cases below.
  auto no_tun = load(R"({"proxyPort":1024,"allowLan":true})");
  ASSERT_TRUE(no_tun.ok());
  EXPECT_EQ(no_tun->tun, TunSettings{});

  struct Case {
    std::string content;
    const char* error;
  };
  // Two kinds of failure are kept apart. Content that cannot be parsed or decoded gets one general
  // key, without the detail decode gives, while a well-formed record with a bad value gets the key
  // of the rule it breaks. An empty file counts as invalid, unlike an absent one.
  const Case cases[] = {
      {R"({"proxyPort":2080,"allowLan":false,"theme":"dark"})", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"mixed","strictRoute":true,"ipv6":false,"autoRedirect":false,"routeExclude":[]}})",
       "native.networkSettingsInvalid"},
      {"", "native.networkSettingsInvalid"},
      {"{", "native.networkSettingsInvalid"},
      {R"({"proxyPort":2080,"allowLan":false} trailing)", "native.networkSettingsInvalid"},
      {std::string(2 << 20, ' '), "native.networkSettingsInvalid"},
      {R"({"proxyPort":1023,"allowLan":false})", "settings.portInvalid"},
      {R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"gVisor","mtu":1500,"strictRoute":true,"ipv6":false,"autoRedirect":false,"routeExclude":[]}})",
       "settings.tunStackInvalid"},
      {R"({"proxyPort":2080,"allowLan":false,"tun":{"stack":"mixed","mtu":9001,"strictRoute":true,"ipv6":false,"autoRedirect":false,"routeExclude":[]}})",
       "settings.tunMtuInvalid"},
  };
  for (const auto& c : cases) {
    auto loaded = load(c.content);
    // The shortened text keeps a failure message readable, as one case is 2 MiB long.
    ASSERT_FALSE(loaded.ok()) << c.content.substr(0, 80);
    EXPECT_EQ(loaded.error(), c.error) << c.content.substr(0, 80);
  }

  // A directory at the path exists but cannot be read as a file, which gives a read error that
  // does not depend on the user's permissions.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto unreadable = network_settings::load(file);
  ASSERT_FALSE(unreadable.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest is the
  // error text, which is not fixed here.
  EXPECT_EQ(unreadable.error().rfind(R"({"key":"native.networkSettingsReadFailed","values":{"error":)", 0), 0u)
      << unreadable.error();
}

TEST(ApplyToConfig, ReplacesListenersWithOneMixedInbound) {
  const std::string profile = R"({
    "log": {"level": "debug", "output": "box.log"},
    "services": [{"type": "resolved"}],
    "experimental": {"cache_file": {"enabled": true, "path": "cache.db"}, "clash_api": {"external_controller": "127.0.0.1:9090"}},
    "inbounds": [
      {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]},
      {"type": "mixed", "tag": "custom", "listen": "::", "listen_port": 7890, "users": [{"username": "u", "password": "p"}], "sniff": true},
      {"type": "mixed", "tag": "second", "listen_port": 7891}
    ],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "route": {"final": "direct"}
  })";
  auto patched = NetworkSettings{}.apply_to_config(profile);
  ASSERT_TRUE(patched.ok()) << patched.error();
  // The new listener comes from the settings, not from the old inbounds: port 2080 replaces 7890,
  // and the users and "sniff" are gone along with the tun and second mixed entries. "log" is
  // replaced, "services" and "experimental" are dropped, and "outbounds" and "route" are kept.
  // Members come out in byte order.
  EXPECT_EQ(*patched,
            R"({"inbounds":[{"listen":"127.0.0.1","listen_port":2080,"tag":"mixed-in","type":"mixed"}],"log":{"level":"info","timestamp":true},"outbounds":[{"tag":"direct","type":"direct"}],"route":{"final":"direct"}})");

  NetworkSettings lan;
  lan.allow_lan = true;
  lan.proxy_port = 1024;
  auto open = lan.apply_to_config(R"({"inbounds":[{"type":"mixed"}]})");
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_EQ(*open,
            R"({"inbounds":[{"listen":"0.0.0.0","listen_port":1024,"tag":"mixed-in","type":"mixed"}],"log":{"level":"info","timestamp":true}})");
}

TEST(ApplyToConfig, Refusals) {
  NetworkSettings defaults;
  struct Case {
    std::string config;
    const char* error;
  };
  // "inbounds" must be an array, otherwise the key is configNoInbounds. Inside it an object whose
  // "type" is the string "mixed" is required, so the bare string "mixed" and the type ["mixed"] do
  // not count. The forbidden option sits inside an outbound and is reported by name. The last
  // document is well formed with a mixed inbound, so its size alone, 8 MiB of padding plus the
  // wrapper, causes the refusal.
  const Case cases[] = {
      {R"({"inbounds":[{"type":"socks","listen_port":1080}]})", "native.configNoMixedInbound"},
      {R"({"inbounds":["mixed",{"type":["mixed"]}]})", "native.configNoMixedInbound"},
      {R"({"inbounds":[]})", "native.configNoMixedInbound"},
      {R"({"inbounds":null})", "native.configNoInbounds"},
      {R"({"inbounds":{"type":"mixed"}})", "native.configNoInbounds"},
      {R"({"outbounds":[]})", "native.configNoInbounds"},
      {R"([{"inbounds":[]}])", "native.configNotObject"},
      {R"("text")", "native.configNotObject"},
      {R"({"inbounds":[{"type":"mixed"}],)", "native.configInvalid"},
      {"", "native.configInvalid"},
      {R"({"inbounds":[{"type":"mixed"}],"outbounds":[{"type":"direct","script":"/bin/sh"}]})",
       R"({"key":"native.tunConfigForbiddenOption","values":{"option":"script"}})"},
      {std::string(R"({"inbounds":[{"type":"mixed"}],"pad":")") + std::string(8 << 20, 'x') + "\"}",
       "native.configTooLarge"},
  };
  for (const auto& c : cases) {
    auto patched = defaults.apply_to_config(c.config);
    ASSERT_FALSE(patched.ok()) << c.config.substr(0, 80);
    EXPECT_EQ(patched.error(), c.error) << c.config.substr(0, 80);
  }

  NetworkSettings low;
  // The configuration is acceptable here, so the error must come from the settings themselves:
  // first the port, then the MTU.
  low.proxy_port = 1023;
  EXPECT_EQ(low.apply_to_config(R"({"inbounds":[{"type":"mixed"}]})").error(), "settings.portInvalid");
  NetworkSettings bad_tun;
  bad_tun.tun.mtu = 100;
  EXPECT_EQ(bad_tun.apply_to_config(R"({"inbounds":[{"type":"mixed"}]})").error(), "settings.tunMtuInvalid");
}

TEST(EnsureAvailable, PortInUseOrPrivilegedIsRefused) {
  Listener busy;
  // Port 0 would be refused as invalid and not as taken, so the test makes sense only once the
  // listener has a real port.
  ASSERT_NE(busy.port, 0);
  NetworkSettings settings;
  settings.proxy_port = busy.port;
  auto taken = settings.ensure_available();
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), unavailable(busy.port));

  // All interfaces collide with a loopback listener on the same port, too.
  settings.allow_lan = true;
  EXPECT_EQ(settings.ensure_available().error(), unavailable(busy.port));

  // These ports break the range rule, so the answer is the rule's key and not the "unavailable"
  // text. That includes 0, which a socket bind would take as a request for any free port.
  for (std::uint16_t port : {0, 80, 1023}) {
    NetworkSettings low;
    low.proxy_port = port;
    EXPECT_EQ(low.ensure_available().error(), "settings.portInvalid") << port;
  }
  NetworkSettings bad_tun;
  // The tun rules apply here as well, although the question is about the port.
  bad_tun.tun.stack = "lwip";
  EXPECT_EQ(bad_tun.ensure_available().error(), "settings.tunStackInvalid");
}

TEST(EnsureAvailable, FreePortPassesAndIsLeftFree) {
  NetworkSettings settings;
  settings.proxy_port = test_support::free_port();
  ASSERT_TRUE(settings.ensure_available().ok());
  // The trial socket is closed at once: the port can be bound again.
  ASSERT_TRUE(settings.ensure_available().ok());
}
