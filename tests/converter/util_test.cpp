// Coercion rules for loosely typed subscription values, as tables of inputs and expected readings.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "subconv/util.hpp"

using subconv::Value;
namespace util = subconv::util;

// Numbers become plain decimal text whatever their size, so 1.0e21 is written out in full and
// -2.25e-7 gets its leading zeros. Whole doubles lose their fraction, negative zero loses its
// sign, and lists come out as JSON.
TEST(StringValue, Table) {
  struct Case {
    Value value;
    std::string want;
  };
  for (const Case& c : {
           Case{"text", "text"},
           Case{443, "443"},
           Case{-5, "-5"},
           Case{18446744073709551615ull, "18446744073709551615"},
           Case{8443.0, "8443"},
           Case{-0.0, "0"},
           Case{1.0e21, "1000000000000000000000"},
           Case{1.5, "1.5"},
           Case{0.000001, "0.000001"},
           Case{-2.25e-7, "-0.000000225"},
           Case{true, "true"},
           Case{false, "false"},
           Case{nullptr, ""},
           Case{Value::array({1, "a"}), R"([1,"a"])"},
       }) {
    // string_value looks its value up by key, so each case is wrapped in a one-entry map.
    Value map = {{"k", c.value}};
    EXPECT_EQ(util::string_value(map, "k"), c.want) << c.value.dump();
  }
  // A missing key and a value that isn't a map read as empty text, the same as null does.
  EXPECT_EQ(util::string_value(Value::object(), "k"), "");
  EXPECT_EQ(util::string_value(Value("not a map"), "k"), "");
}

// Unlike string_value, this form switches to an exponent for large and small doubles: 100000 stays
// plain but 1e6 doesn't, and 0.0001 stays plain but 1.5e-5 doesn't. Digits aren't cut to six, as a
// plain "%g" would do: 123456789 keeps all nine.
TEST(PrintedForm, DoublesUseExponentsOutsideTheirPlainRange) {
  struct Case {
    double value;
    std::string want;
  };
  for (const Case& c : {Case{100000.0, "100000"}, Case{1e6, "1e+06"}, Case{0.0001, "0.0001"},
                        Case{1.5e-5, "1.5e-05"}, Case{123456789.0, "1.23456789e+08"}, Case{-1e100, "-1e+100"},
                        Case{0.1, "0.1"}, Case{2.5, "2.5"}, Case{0.0, "0"}})
    EXPECT_EQ(util::printed(c.value), c.want) << c.value;
  // Lists print their elements the same way.
  EXPECT_EQ(util::string_list(Value::array({1e6, 7})), (std::vector<std::string>{"1e+06", "7"}));
}

// Doubles are truncated toward zero. From text the first run of digits is taken, so "1.5" gives 1
// and "-5" gives 5, losing the sign that the number -3 keeps. Booleans, null, text without digits
// and a run too large for 64 bits give no value instead of 0.
TEST(IntValue, Table) {
  struct Case {
    Value value;
    std::optional<int64_t> want;
  };
  for (const Case& c : {
           Case{443, 443},
           Case{-3, -3},
           Case{8443.9, 8443},
           Case{-8443.9, -8443},
           Case{"10 Mbps", 10},
           Case{"v2", 2},
           Case{"-5", 5},
           Case{"1.5", 1},
           Case{"port 8443/tcp", 8443},
           Case{"99999999999999999999", std::nullopt},
           Case{"none", std::nullopt},
           Case{"", std::nullopt},
           Case{true, std::nullopt},
           Case{nullptr, std::nullopt},
           Case{Value::array({8080}), 8080},
       }) {
    Value map = {{"k", c.value}};
    EXPECT_EQ(util::int_value(map, "k"), c.want) << c.value.dump();
  }
  EXPECT_EQ(util::int_value(Value::object(), "k"), std::nullopt);
  // Reading stops at the end of the first run, so "34" is ignored.
  EXPECT_EQ(util::number_text("ab12cd34"), "12");
  EXPECT_EQ(util::number_text("none"), "");
}

TEST(Truthy, Table) {
  // Case and surrounding white space don't matter, but the whole word must match: "True1" and "t"
  // are refused below.
  for (const char* yes : {"1", "y", "on", "yes", "true", " TRUE ", "Yes", "\tOn\n"}) EXPECT_TRUE(util::truthy(yes)) << yes;
  for (const char* no : {"", "0", "t", "2", "enable", "True1", "false", "no"}) EXPECT_FALSE(util::truthy(no)) << no;
}

// Text follows the same words as truthy, but numbers count as true when they aren't zero. The
// number 2 is therefore true here, though the text "2" is not truthy. Lists and maps are false
// whatever they hold.
TEST(ToBool, Table) {
  struct Case {
    Value value;
    bool want;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}, Case{0, false}, Case{2, true}, Case{-1, true},
                        Case{0.0, false}, Case{0.5, true}, Case{"yes", true}, Case{"enable", false},
                        Case{nullptr, false}, Case{Value::array({true}), false}, Case{Value::object(), false}})
    EXPECT_EQ(util::to_bool(c.value), c.want) << c.value.dump();
}

// Paths are tried in the order given, so a host under "ws-opts" wins over one under "ws-headers".
// When no path leads to a value the result is empty text, not an error.
TEST(FirstStringFromNested, WalksPathsInOrder) {
  const std::vector<std::vector<std::string>> paths = {{"ws-opts", "headers", "Host"}, {"ws-headers", "Host"}};
  // A step that meets a text instead of a map abandons that path only.
  EXPECT_EQ(util::first_string_from_nested(Value::parse(R"({"ws-opts":"x","ws-headers":{"Host":"h2"}})"), paths), "h2");
  // A list at the end of a path stands for its first item.
  EXPECT_EQ(util::first_string_from_nested(Value::parse(R"({"ws-opts":{"headers":{"Host":["a","b"]}}})"), paths), "a");
  // An empty list, empty text or null goes on; a list whose first item prints empty ends the search.
  EXPECT_EQ(util::first_string_from_nested(
                Value::parse(R"({"ws-opts":{"headers":{"Host":[]}},"ws-headers":{"Host":"h"}})"), paths),
            "h");
  EXPECT_EQ(util::first_string_from_nested(
                Value::parse(R"({"ws-opts":{"headers":{"Host":""}},"ws-headers":{"Host":"h"}})"), paths),
            "h");
  EXPECT_EQ(util::first_string_from_nested(
                Value::parse(R"({"ws-opts":{"headers":{"Host":[""]}},"ws-headers":{"Host":"h"}})"), paths),
            "");
  // A number found at the end of a path is returned as text.
  EXPECT_EQ(util::first_string_from_nested(Value::parse(R"({"ws-headers":{"Host":443}})"), paths), "443");
  EXPECT_EQ(util::first_string_from_nested(Value::parse(R"({"ws-headers":{"Host":null}})"), paths), "");
  EXPECT_EQ(util::first_string_from_nested(Value::object(), paths), "");
}

TEST(StringList, Table) {
  using L = std::vector<std::string>;
  EXPECT_EQ(util::string_list("h2"), L{"h2"});
  // An empty element inside a list is kept, while empty text on its own gives no items at all.
  EXPECT_EQ(util::string_list(Value::array({1, "x", ""})), (L{"1", "x", ""}));
  EXPECT_EQ(util::string_list(""), L{});
  EXPECT_EQ(util::string_list(nullptr), L{});
  EXPECT_EQ(util::string_list(true), L{"true"});
  const Value fallback = Value::array({"h3"});
  // The fallback is used when the value yields no items. Otherwise the result is a list with its
  // elements turned to text, so 2 becomes "2".
  EXPECT_EQ(util::string_list_or_default(Value::array(), fallback), fallback);
  EXPECT_EQ(util::string_list_or_default("", fallback), fallback);
  EXPECT_EQ(util::string_list_or_default(Value::array({"h2", 2}), fallback), Value::array({"h2", "2"}));
}

TEST(ProtocolNames, SplittingAndAliases) {
  using L = std::vector<std::string>;
  // Commas and pipes separate alike and may be mixed. Items are trimmed and empty ones dropped.
  EXPECT_EQ(util::split_csv_or_pipe("a, b||c|"), (L{"a", "b", "c"}));
  EXPECT_EQ(util::split_csv_or_pipe(" , | ,"), L{});
  EXPECT_EQ(util::split_csv_or_pipe(""), L{});
  struct Case {
    std::string in, want;
  };
  // Names are trimmed and lower-cased before the alias lookup, and a name without an alias, such
  // as "socks4", passes through.
  for (const Case& c : {Case{"hy2", "hysteria2"}, Case{" HY2 ", "hysteria2"}, Case{"http2", "http"},
                        Case{"Socks5", "socks"}, Case{"WireGuard", "wg"}, Case{"shadowsocks", "ss"},
                        Case{"ShadowsocksR", "ssr"}, Case{"VMess", "vmess"}, Case{"", ""}, Case{"socks4", "socks4"}})
    EXPECT_EQ(util::normalized_protocol(c.in), c.want) << c.in;
  // This combines the two steps above: split the text, then normalize each name, so aliases of one
  // protocol share a single entry.
  EXPECT_EQ(util::protocol_set("SS | Hy2, wireguard"), (std::set<std::string>{"ss", "hysteria2", "wg"}));
  EXPECT_TRUE(util::protocol_set(", |").empty());
}

TEST(RandomName, PrefixUnderscoreAndEightHexDigits) {
  const std::regex shape("node_[0-9a-f]{8}");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string name = util::random_name("node");
    // regex_match must cover the whole name, so a ninth digit would fail as well.
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    seen.insert(name);
  }
  // Asking for more than one distinct name catches a constant generator without failing on a rare
  // collision between two of the eight.
  EXPECT_GT(seen.size(), 1u);
}

// Decoding is all or nothing: one malformed escape returns the whole input unchanged, so even the
// plus in "100%+x" stays. An escaped plus decodes to "+" and isn't then turned into a space.
TEST(Unescape, QueryRulesOrUnchanged) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {Case{"a%20b+c", "a b c"}, Case{"Tokyo+01", "Tokyo 01"}, Case{"100%", "100%"},
                        Case{"100%+x", "100%+x"}, Case{"%zz+a", "%zz+a"}, Case{"%E4%BD%A0", "\xe4\xbd\xa0"},
                        Case{"%2B", "+"}, Case{"", ""}})
    EXPECT_EQ(util::unescape(c.in), c.want) << c.in;
}

// Unlike int_value, this takes no digits out of surrounding text: a leading space or a trailing
// letter is a syntax error.
TEST(ParseInteger, WholeTextWithOptionalSign) {
  EXPECT_EQ(*util::parse_integer("+5"), 5);
  EXPECT_EQ(*util::parse_integer("-5"), -5);
  EXPECT_EQ(*util::parse_integer("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*util::parse_integer("-9223372036854775808"), INT64_MIN);
  // One above the largest 64-bit value is well formed, so it gets the range message instead of the
  // syntax one.
  EXPECT_EQ(util::parse_integer("9223372036854775808").error(), "parse integer \"9223372036854775808\": value out of range");
  for (const char* bad : {"", "+", "1a", " 1", "1.0", "0x10"})
    EXPECT_EQ(util::parse_integer(bad).error(), std::string("parse integer \"") + bad + "\": invalid syntax") << bad;
}

TEST(EarlyData, SuffixRemovedAndRead) {
  EXPECT_EQ(util::strip_early_data("/ray?ed=2048"), "/ray");
  EXPECT_EQ(util::early_data_length("/ray?ed=2048"), 2048);
  // The suffix counts only as lower-case "?ed=" followed by digits up to the end. Anything else
  // leaves the path whole and gives no length.
  for (const char* kept : {"/ray", "/ray?ed=", "/ray?ed=12/x", "/ray?ed=12a", "/ray?ED=12"}) {
    EXPECT_EQ(util::strip_early_data(kept), kept);
    EXPECT_EQ(util::early_data_length(kept), std::nullopt) << kept;
  }
  // Too large for an integer: still an early-data suffix to remove, but no length to use.
  EXPECT_EQ(util::strip_early_data("/p?ed=99999999999999999999"), "/p");
  EXPECT_EQ(util::early_data_length("/p?ed=99999999999999999999"), std::nullopt);
}

TEST(CheckPorts, RefusesWhatTheEngineWouldRefuse) {
  // Both ends of the range, 1 and 65535, are allowed, and an entry without a port passes.
  EXPECT_TRUE(util::check_ports({Value{{"server_port", 1}}, Value{{"server_port", 65535}}, Value{{"tag", "x"}}}).ok());
  EXPECT_EQ(util::check_ports({Value{{"server_port", 0}}}).error(), "port 0 out of range");
  EXPECT_EQ(util::check_ports({Value{{"server_port", 65536}}}).error(), "port 65536 out of range");
  // Ports nested under "peers" are checked too, not just the entry's own "server_port".
  EXPECT_EQ(util::check_ports({Value{{"peers", {{{"port", -2}}}}}}).error(), "port -2 out of range");
}
