// Reading subscription documents: YAML scalars, refused YAML (alias bombs, deep nesting, self
// references), and the Clash and engine document shapes.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "subconv/parse.hpp"
#include "test_support.hpp"

using subconv::Value;
namespace parse = subconv::parse;

TEST(DecodeYaml, ScalarsResolveByTheCoreSchema) {
  Value v = yaml(R"(
int: 443
neg: -7
plus: +8
hex: 0x1F
oct: 0o17
float: 1.5
exp: 1e3
huge: 99999999999999999999
quoted: "443"
single: '1.5'
str: !!str 12
bool: true
Bool: False
yes: yes
off: off
null1: ~
null2: null
empty:
inf: .inf
text: 8443-8450
ver: 1.2.3
)");
  EXPECT_EQ(v["int"].dump(), "443");
  EXPECT_EQ(v["neg"].dump(), "-7");
  EXPECT_EQ(v["plus"].dump(), "8");
  EXPECT_EQ(v["hex"].dump(), "31");
  EXPECT_EQ(v["oct"].dump(), "15");
  EXPECT_EQ(v["float"].dump(), "1.5");
  EXPECT_TRUE(v["exp"].is_number_float());
  EXPECT_TRUE(v["huge"].is_number_float());
  EXPECT_EQ(v["quoted"], "443");
  EXPECT_EQ(v["single"], "1.5");
  EXPECT_EQ(v["str"], "12");
  EXPECT_EQ(v["bool"], true);
  EXPECT_EQ(v["Bool"], false);
  EXPECT_EQ(v["yes"], "yes");  // YAML 1.1 booleans stay words; the converters read them as flags anyway
  EXPECT_EQ(v["off"], "off");
  EXPECT_TRUE(v["null1"].is_null());
  EXPECT_TRUE(v["null2"].is_null());
  EXPECT_TRUE(v["empty"].is_null());
  EXPECT_TRUE(std::isinf(v["inf"].get<double>()));
  EXPECT_EQ(v["text"], "8443-8450");
  EXPECT_EQ(v["ver"], "1.2.3");
}

TEST(DecodeYaml, KeysBecomeTextsAndAliasesCopy) {
  Value v = yaml("1: a\ntrue: b\n1.50: c\nbase: &b {x: 1}\nuse: *b\nlist: [*b, *b]\n");
  EXPECT_EQ(v["1"], "a");
  EXPECT_EQ(v["true"], "b");
  EXPECT_EQ(v["1.5"], "c");
  EXPECT_EQ(v["use"].dump(), R"({"x":1})");
  EXPECT_EQ(v["list"].dump(), R"([{"x":1},{"x":1}])");
  EXPECT_TRUE(yaml("").is_null());
  EXPECT_EQ(yaml("first: 1\n---\nsecond: 2\n").dump(), R"({"first":1})");
}

TEST(DecodeYaml, AliasBombIsRefused) {
  // Nine levels of ten aliases each would expand to a billion strings.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  bomb += "proxies: *a9\n";
  auto v = parse::decode_yaml(bomb);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "YAML aliases expand too far");

  // Reuse on an ordinary scale is fine.
  std::string modest = "base: &b {type: ss, server: s, port: 1, cipher: c, password: p}\nproxies:\n";
  for (int i = 0; i < 500; ++i) modest += "  - *b\n";
  auto ok = parse::decode_yaml(modest);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["proxies"].size(), 500u);
}

TEST(DecodeYaml, CopiesOfLongTextsCountByTheirBytes) {
  const std::string text(100'000, 'x');
  // A hundred references to a 100 KB text are few values but 10 MB.
  std::string referenced = "text: &t " + text + "\nproxies: [*t";
  for (int i = 1; i < 100; ++i) referenced += ", *t";
  referenced += "]\n";
  // Anchors nested in anchors each keep their own copy of what they hold.
  std::string nested = "proxies: ";
  for (int i = 0; i < 60; ++i) nested += fmt::format("&a{} [", i);
  nested += text + std::string(60, ']') + "\n";
  for (const auto& body : {referenced, nested}) {
    auto v = parse::decode_yaml(body);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "YAML aliases expand too far");
  }
  // The same text referenced a few times, and anchors that are not nested, are fine.
  std::string few = "text: &t " + text + "\nproxies: [*t, *t, *t]\n";
  for (int i = 0; i < 60; ++i) few += fmt::format("k{0}: &k{0} [{1}]\n", i, text);
  auto ok = parse::decode_yaml(few);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["proxies"].size(), 3u);
}

TEST(DecodeYaml, DeepNestingIsRefused) {
  for (const std::string& deep : {std::string(100000, '[') + std::string(100000, ']'),
                                  std::string(5000, '[') + "1" + std::string(5000, ']')}) {
    auto v = parse::decode_yaml(deep);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "YAML document nested too deeply");
  }
  std::string block;
  for (int i = 0; i < 100; ++i) block += std::string(static_cast<size_t>(i) * 2, ' ') + "k" + std::to_string(i) + ":\n";
  EXPECT_EQ(parse::decode_yaml(block).error(), "YAML document nested too deeply");

  // Depth reached through an alias counts too.
  std::string via_alias = "a: &a " + std::string(40, '[') + std::string(40, ']') + "\nb: " + std::string(30, '[') +
                          "*a" + std::string(30, ']') + "\n";
  EXPECT_EQ(parse::decode_yaml(via_alias).error(), "YAML document nested too deeply");

  std::string fits = std::string(parse::kMaxYamlDepth, '[') + std::string(parse::kMaxYamlDepth, ']');
  EXPECT_TRUE(parse::decode_yaml(fits).ok());
}

TEST(DecodeYaml, SelfReferenceAndSyntaxErrorsAreRefused) {
  auto self = parse::decode_yaml("a: &a [1, *a]\n");
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error(), "YAML alias refers to a node that is not complete");
  auto unknown = parse::decode_yaml("a: *missing\n");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("yaml: line 1: ", 0), 0u) << unknown.error();
  EXPECT_FALSE(parse::decode_yaml("a: [1, 2\n").ok());
}

TEST(NodesFromDocument, DocumentShapes) {
  EXPECT_EQ(parse::nodes_from_document(Value::array(), {}).error(), "subscription document is not an object");
  EXPECT_EQ(parse::nodes_from_document(yaml("proxies: ~"), {}).error(), "subscription proxies is not a list");
  EXPECT_EQ(parse::nodes_from_document(yaml("outbounds: {}"), {}).error(), "outbounds is not a list");
  EXPECT_EQ(parse::nodes_from_document(yaml("rules: []"), {}).error(), "document does not contain proxies or outbounds");

  // "proxies" wins over "outbounds".
  auto both = parse::nodes_from_document(yaml("proxies: []\noutbounds: [{type: socks}]"), {});
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both->nodes.empty());

  // An engine document keeps its proxy outbounds unchanged and drops the rest without a word.
  auto engine = parse::nodes_from_document(yaml(R"(
outbounds:
  - {type: DIRECT, tag: d}
  - {type: block}
  - {type: Dns}
  - {type: selector, outbounds: [a]}
  - {type: URLTest}
  - {type: shadowsocks, tag: s, server_port: 1}
  - {type: vmess, tag: v, server: h, server_port: 1, uuid: 11111111-2222-3333-4444-555555555555, transport: {type: ws, path: /x}}
  - {tag: no-type}
  - not a map
)"),
                                               {"ss"});
  ASSERT_TRUE(engine.ok());
  // An entry the engine would refuse is the one exception, with a warning.
  EXPECT_EQ(Value(engine->warnings).dump(), R"(["skip no-type: missing type"])");
  ASSERT_EQ(engine->nodes.size(), 1u);
  EXPECT_EQ(engine->nodes[0].dump(),
            R"({"server":"h","server_port":1,"tag":"v","transport":{"path":"/x","type":"ws"},"type":"vmess",)"
            R"("uuid":"11111111-2222-3333-4444-555555555555"})");
}
