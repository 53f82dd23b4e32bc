// Format detection: hand-written subscriptions of every form against hand-written golden nodes and
// warnings, then the decisions between the forms.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "subconv/parse.hpp"

using subconv::Value;
namespace parse = subconv::parse;

namespace {

// The relative path requires the test to run from the directory that holds fixtures. An unreadable
// file fails the test and yields an empty string, so the caller's comparisons go on without a
// crash.
std::string fixture(const std::string& name) {
  auto text = zv::read_file_limited("fixtures/" + name, 1 << 20);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

// Parses `body` and compares nodes and warnings with the golden document. It returns void because
// gtest's ASSERT macros need that, and a failed ASSERT leaves only this helper: the calling test
// continues with its next line.
void expect_golden(const std::string& body, const std::string& golden_name, const std::string& exclude = "ssr") {
  auto got = parse::parse_subscription(body, exclude);
  ASSERT_TRUE(got.ok()) << got.error();
  Value golden = Value::parse(fixture(golden_name));
  const Value& want = golden["nodes"];
  // The sizes must agree before the loop, which indexes both lists by the same number.
  ASSERT_EQ(got->nodes.size(), want.size()) << golden_name;
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got->nodes[i].dump(), want[i].dump()) << golden_name << " node " << i;  // text: 443 is not 443.0
  // An indent of 1 puts each warning on its own line, which makes a mismatch easy to read.
  EXPECT_EQ(Value(got->warnings).dump(1), golden["warnings"].dump(1)) << golden_name;
}

// Breaks text the way MIME does, in lines of 76 characters ended by CRLF. 160 characters give
// lines of 76, 76 and 8; empty text stays empty.
std::string wrap76(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace

TEST(Detection, PlainLinkListMatchesGolden) { expect_golden(fixture("links.txt"), "links.golden.json"); }

TEST(Detection, Base64LinkListsInThreeFormsMatchGolden) {
  std::string links = fixture("links.txt");
  std::string standard = zv::base64_encode(links);
  std::string url_safe = zv::base64_encode(links, zv::Base64Alphabet::UrlSafe, false);
  // The fixture is chosen so that both alphabets' own characters occur.
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos);
  // Without such characters the two alphabets produce the same letters, and the second case would
  // only repeat the first.
  ASSERT_NE(url_safe.find_first_of("-_"), std::string::npos);
  // All forms are held to the golden file of the plain list, so decoding must not change a node or
  // a warning.
  expect_golden(standard, "links.golden.json");
  expect_golden(url_safe, "links.golden.json");
  expect_golden(wrap76(standard), "links.golden.json");
}

TEST(Detection, BomJsonTabbedYamlAndEngineDocumentMatchGolden) {
  std::string bom = fixture("bom.json");
  // An editor can drop the byte order mark, or the tabs checked below, without anyone noticing.
  // The fixture would then still match its golden file but no longer test anything special.
  ASSERT_EQ(bom.substr(0, 3), "\xEF\xBB\xBF");
  expect_golden(bom, "bom.golden.json");
  ASSERT_NE(fixture("tabs.yaml").find('\t'), std::string::npos);
  expect_golden(fixture("tabs.yaml"), "tabs.golden.json");
  expect_golden(fixture("engine.json"), "engine.golden.json");
}

// Each of these inputs fails as a whole, with one message and no nodes, in contrast to a single
// bad entry, which only adds a warning.
TEST(Detection, WholeInputFailures) {
  struct Case {
    std::string body, error;
  };
  // A byte order mark followed by blanks counts as empty. A list, a string and a number are all
  // valid JSON but no object. "just words" fits no document form, so its message comes from the
  // line reader.
  for (const Case& c : {
           Case{"", "subscription is empty"},
           Case{"\xEF\xBB\xBF \n\t", "subscription is empty"},
           Case{"[1, 2]", "subscription document is not an object"},
           Case{"\"ss://x\"", "subscription document is not an object"},
           Case{"42", "subscription document is not an object"},
           Case{R"({"rules": []})", "document does not contain proxies or outbounds"},
           Case{R"({"proxies": {"a": 1}})", "subscription proxies is not a list"},
           Case{"outbounds: 3\n", "outbounds is not a list"},
           Case{"just words\nand more words\n", "no recognizable subscription lines found"},
           Case{std::string(200, '[') + std::string(200, ']'), "JSON document nested too deeply"},
       }) {
    auto got = parse::parse_subscription(c.body, "ssr");
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error(), c.error) << c.body;
  }
}

TEST(Detection, FormsFallThroughInOrder) {
  // A YAML map without proxies or outbounds is not an error: the text goes on to the line reader.
  auto provider = parse::parse_subscription("proxy-providers:\n  a: {url: x}\n", "");
  // That this message is the line reader's shows that the text got there; a JSON object without
  // either key is refused in WholeInputFailures with a message of its own.
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error(), "no recognizable subscription lines found");

  // A key spelled with an escape is still the key.
  auto escaped = parse::parse_subscription("\"\\x70roxies\":\n  - {name: a, type: socks, server: h, port: 1}\n", "");
  ASSERT_TRUE(escaped.ok()) << escaped.error();
  ASSERT_EQ(escaped->nodes.size(), 1u);

  // A base64 body whose decoded text is a document is read as lines, not as a document.
  auto wrapped = parse::parse_subscription(zv::base64_encode("proxies:\n  - {name: a, type: socks, server: h, port: 1}\n"), "");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error(), "no recognizable subscription lines found");

  // Only warnings is no failure here; an excluded scheme is skipped without one.
  auto warned = parse::parse_subscription("trojan://@h:1\nssr://abc\n", "ssr");
  ASSERT_TRUE(warned.ok()) << warned.error();
  EXPECT_TRUE(warned->nodes.empty());
  EXPECT_EQ(Value(warned->warnings).dump(), R"(["skip trojan URI: trojan requires password"])");

  // Exclusion compares normalised names, so "shadowsocks" in the list drops ss links and ss outbounds.
  auto excluded = parse::parse_subscription("ss://YWVzLTI1Ni1nY206cGFzcw@h:1#a\nsocks://h:2#b\n", "shadowsocks");
  ASSERT_TRUE(excluded.ok());
  // The ss link is gone and the socks link stays, although the list says "shadowsocks" and the
  // link's scheme is "ss".
  ASSERT_EQ(excluded->nodes.size(), 1u);
  EXPECT_EQ(excluded->nodes[0]["type"], "socks");
}

TEST(Detection, YamlMergeKeysJoinTheMapThatHoldsThem) {
  // The anchors sit under top-level keys that are not nodes themselves. Node c takes port 2 and
  // the password from `other`, which comes first in its list, and the type and server from
  // `common`, since `other` has neither.
  auto got = parse::parse_subscription(R"(common: &common {type: socks, server: h, port: 1, username: u}
other: &other {port: 2, password: p}
proxies:
  - {name: a, <<: *common}
  - {name: b, port: 9, <<: *common}
  - <<: [*other, *common]
    name: c
  - {name: d, "<<": *common, type: http, server: h2, port: 3}
)",
                                       "");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->nodes.size(), 4u) << Value(got->warnings).dump();
  // Node a has only a name of its own, so all the other values come through the merge, except the
  // version, which the converter adds.
  EXPECT_EQ(got->nodes[0].dump(), R"({"server":"h","server_port":1,"tag":"a","type":"socks","username":"u","version":"5"})");
  EXPECT_EQ(got->nodes[1]["server_port"], 9) << "a key of the map itself wins";
  EXPECT_EQ(got->nodes[2]["server_port"], 2) << "earlier maps of the list win";
  EXPECT_EQ(got->nodes[2]["password"], "p");
  EXPECT_EQ(got->nodes[3]["type"], "http") << "a quoted \"<<\" is an ordinary key";
  EXPECT_FALSE(got->nodes[3].contains("username"));
}

TEST(Detection, DocumentsBeyondTheYamlLimitsNameTheLimit) {
  // Each level doubles the previous one: ten levels expand a few hundred bytes into a million values.
  std::string bomb = "a0: &a0 [x, x, x, x]\n";
  // Every list names the one before it four times, so a9 stands for 4^10 = 1,048,576 values. A
  // bound on the size of the text would not notice this.
  for (int i = 1; i < 10; ++i) bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  bomb += "proxies: [*a9]\n";
  // Depth is a separate limit: this text has no aliases and only some 200 bytes, yet a hundred
  // open lists are too many.
  std::string deep = "proxies: " + std::string(100, '[') + std::string(100, ']') + "\n";
  for (const auto& [body, error] : {std::pair{bomb, "YAML aliases expand too far"},
                                    std::pair{deep, "YAML document nested too deeply"}}) {
    auto got = parse::parse_subscription(body, "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), error);
  }
}

TEST(Detection, EngineOutboundsTheEngineWouldRefuseAreSkippedWithWarnings) {
  // Eight entries go in, one node and seven warnings come out. Port 0 is accepted, while 65536,
  // the first number that no longer fits 16 bits, is refused, also inside a WireGuard peer. The
  // port "80" is refused for being a string, although the message prints it like a number.
  auto got = parse::parse_subscription(R"({"outbounds": [
    {"type": "socks", "tag": "zero", "server": "h", "server_port": 0},
    {"type": "socks", "tag": "high", "server": "h", "server_port": 70000},
    {"type": "socks", "tag": "negative", "server": "h", "server_port": -1},
    {"type": "socks", "tag": "text", "server": "h", "server_port": "80"},
    {"tag": "untyped", "server": "h", "server_port": 1},
    {"type": "vless", "tag": "v", "server": "h", "server_port": 1, "uuid": "x"},
    {"type": "shadowsocks", "tag": "k", "server": "h", "server_port": 1, "method": "none", "plugin": "kcptun"},
    {"type": "wireguard", "tag": "wg", "peers": [{"address": "h", "port": 65536}]}]})",
                                       "");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->nodes.size(), 1u);
  EXPECT_EQ(got->nodes[0]["tag"], "zero");
  // The warnings are compared as one ordered list, so they must follow the order of the input.
  EXPECT_EQ(Value(got->warnings).dump(1), Value({"skip high: port 70000 out of range", "skip negative: port -1 out of range",
                                                 "skip text: port 80 is not a whole number", "skip untyped: missing type",
                                                 "skip v: invalid uuid \"x\"",
                                                 "skip k: plugin kcptun: not supported (only obfs-local and v2ray-plugin are built in)",
                                                 "skip wg: port 65536 out of range"})
                                              .dump(1));
}

// A share link whose plugin the engine does not build is skipped with a warning, not kept without it.
TEST(Detection, ShareLinksWithAPluginTheEngineLacksAreSkippedWithWarnings) {
  const std::string creds = zv::base64_encode("aes-128-gcm:pw");
  // Unescaped, the plugin value reads "kcptun;mode=fast". The warning names only the part before
  // the semicolon, and the link after it is still converted.
  auto got = parse::parse_subscription(
      "ss://" + creds + "@h:8388/?plugin=kcptun%3Bmode%3Dfast#K\nss://" + creds + "@h:8389#Plain\n", "");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->nodes.size(), 1u);
  EXPECT_EQ(got->nodes[0]["tag"], "Plain");
  EXPECT_EQ(Value(got->warnings).dump(),
            Value({"skip ss URI: K: plugin kcptun: not supported (only obfs-local and v2ray-plugin are built in)"}).dump());
}

TEST(MaybeBase64, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // An empty optional means that the text is not taken for base64. "c3M6Ly9hYg" has ten characters
  // and needs two "=" to fill its last group of four, which the second case leaves out and the
  // third writes as %3D. The backslash in "?\?>" keeps the characters from forming the trigraph
  // for a closing brace.
  for (const Case& c : {
           Case{"c3M6Ly9h", "ss://a"},
           Case{"c3M6Ly9h\r\nYg", "ss://ab"},             // line breaks anywhere, padding restored
           Case{"c3M6Ly9hYg%3D%3D", "ss://ab"},               // percent-escaped padding
           Case{"c3M6Ly9h%ZZ", std::nullopt},                 // a bad escape leaves the text as it is
           Case{"Pz8-", "?\?>"},                               // URL-safe alphabet
           Case{"Pz8+", "?\?>"},                               // standard alphabet
           Case{"Pz8 Pz8+", "?\?>?\?>"},                        // a "+" that became a space
           Case{"ICAg", std::nullopt},                        // decodes to white space only
           Case{"ss://abc", std::nullopt},
       }) {
    EXPECT_EQ(parse::maybe_base64(c.in), c.want) << c.in;
  }
}
