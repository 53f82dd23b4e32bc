// The conversion pipeline: unique tags (shadow-tls pairs renamed together), the name filter, the
// prefix, and whole runs from a subscription file to a node list or a merged template.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "subconv/generate.hpp"

using subconv::Records;
using subconv::Value;
namespace gen = subconv::generate;
using L = std::vector<std::string>;

namespace {

// A null entry gives a record with no "tag" key at all, which is a different case from an empty
// tag. Other values go in as they are, so a test can also feed a tag that is a number.
Records with_tags(const std::vector<Value>& tags) {
  Records out;
  for (const auto& t : tags) {
    Value node = {{"type", "socks"}};
    if (!t.is_null()) node["tag"] = t;
    out.push_back(node);
  }
  return out;
}

// The default stands in only for a missing key. A tag that is there but is not text makes value()
// throw, so lists holding a number have to be deduplicated before they come here.
L tags_of(const Records& nodes) {
  L out;
  for (const auto& n : nodes) out.push_back(n.value("tag", "<none>"));
  return out;
}

// Writes the body to a file of its own and gives its path as the subscription url. The stream is a
// temporary that closes at the end of its statement, so the file is complete once the constructor
// returns. Keep the object alive for as long as the path is read.
struct Subscription {
  zv::TempDir dir{"sub"};
  std::string path;
  explicit Subscription(const std::string& body) : path((dir.path() / "sub.txt").string()) { std::ofstream(path) << body; }
};

// One such link yields two records: the shadowsocks node called name, and "<name>_shadowtls",
// which it dials through. The options travel as base64 JSON in the query. Links of one name differ
// only in tls_server, which lets a test see which pair a record belongs to. The final newline lets
// links be joined with +.
std::string ss_shadow_tls(const std::string& name, const std::string& tls_server) {
  std::string opts = zv::base64_encode(R"({"password":"p","host":"www.example.com","address":")" + tls_server + "\"}");
  return "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388?shadow-tls=" + opts + "#" + name + "\n";
}

}  // namespace

TEST(DeduplicateTags, Table) {
  struct Case {
    std::vector<Value> in;
    L want;
  };
  // Tags are settled in list order. In the second row "A 2" is already taken when the last "A"
  // comes, so that one becomes "A 3". In the third row the repeated "A" takes "A 2" first, and the
  // node really called "A 2" has to move on to "A 2 2". A number is not a name, so 5 is replaced
  // by a random one.
  for (const Case& c : {
           Case{{"HK", "HK"}, {"HK", "HK 2"}},
           Case{{"A", "A 2", "A"}, {"A", "A 2", "A 3"}},
           Case{{"A", "A", "A 2"}, {"A", "A 2", "A 2 2"}},
           Case{{"x", 5, "x"}, {"x", "<random>", "x 2"}},
       }) {
    Records nodes = with_tags(c.in);
    gen::deduplicate_tags(nodes);
    L got = tags_of(nodes);
    for (size_t i = 0; i < got.size(); ++i)
      if (c.want[i] == "<random>") {
        // A random name can only be checked by its shape, "node_" and eight more characters, 13 in
        // all. It is then overwritten with the placeholder so that the whole list can be compared
        // at once.
        EXPECT_EQ(got[i].rfind("node_", 0), 0u);
        EXPECT_EQ(got[i].size(), 13u);
        got[i] = "<random>";
      }
    EXPECT_EQ(got, c.want);
  }
  // A missing tag and an empty one are both treated as nameless, and the two random names must not
  // be the same.
  Records untagged = with_tags({Value(), ""});
  gen::deduplicate_tags(untagged);
  EXPECT_NE(untagged[0]["tag"], untagged[1]["tag"]);
  EXPECT_EQ(untagged[1]["tag"].get<std::string>().rfind("node_", 0), 0u);
}

TEST(DeduplicateTags, ManyNodesOfOneNameAllGetTheirOwnTag) {
  // Also names already taken by a later number ("A 3") and names that only look numbered.
  std::vector<Value> names(40000, Value("A"));
  // This name comes before most of the duplicates, so its number is gone when they are counted:
  // index 2 gets "A 2", index 3 skips to "A 4", and from there index i gets i + 1, up to "A 40000"
  // at 39999. Trying every number from 2 again for each duplicate would take about 800 million
  // lookups here.
  names[1] = "A 3";
  names.push_back("A 2 2");
  Records nodes = with_tags(names);
  gen::deduplicate_tags(nodes);
  L got = tags_of(nodes);
  // The set drops repeats, so equal sizes mean that no tag occurs twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  EXPECT_EQ(got[0], "A");
  EXPECT_EQ(got[2], "A 2");
  EXPECT_EQ(got[3], "A 4") << "A 3 was taken";
  EXPECT_EQ(got[39999], "A 40000");
  EXPECT_EQ(got[40000], "A 2 2");
}

TEST(DeduplicateTags, ShadowTlsPairsAreRenamedTogether) {
  // The temporary Subscription lives until the end of this full expression, so its file is still
  // there while generate reads it.
  auto got = gen::generate({.url = Subscription(ss_shadow_tls("Tokyo", "one.example") + ss_shadow_tls("Tokyo", "two.example")).path,
                            .only_nodes = true});
  ASSERT_TRUE(got.ok()) << got.error();
  const Value& doc = got->document;
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc[0]["tag"], "Tokyo");
  EXPECT_EQ(doc[0]["detour"], "Tokyo_shadowtls");
  EXPECT_EQ(doc[1]["tag"], "Tokyo_shadowtls");
  EXPECT_EQ(doc[1]["server"], "one.example");
  // The second shadowsocks node still dials its own shadow-tls server.
  EXPECT_EQ(doc[2]["tag"], "Tokyo 2");
  // The number goes into the node's name, before the suffix: "Tokyo 2_shadowtls", not
  // "Tokyo_shadowtls 2". Tag and detour must change together, or the second node would dial
  // through one.example.
  EXPECT_EQ(doc[2]["detour"], "Tokyo 2_shadowtls");
  EXPECT_EQ(doc[3]["tag"], "Tokyo 2_shadowtls");
  EXPECT_EQ(doc[3]["server"], "two.example");
}

TEST(FilterByName, Table) {
  struct Case {
    std::string exclusion;
    L want;
  };
  // Both "|" and "," separate words, and blanks around a word are trimmed. Blank pieces must be
  // dropped, since an empty word is contained in every name and would remove all the nodes.
  // Matching is case-sensitive: "expire" leaves "Expire 2026" in place. A record without a tag
  // stays in every row.
  for (const Case& c : {Case{"", {"HK expire", "traffic 1", "Expire 2026", "<none>"}},
                        Case{"  ", {"HK expire", "traffic 1", "Expire 2026", "<none>"}},
                        Case{"expire|traffic", {"Expire 2026", "<none>"}},
                        Case{" expire , ,traffic ", {"Expire 2026", "<none>"}},
                        Case{"Expire", {"HK expire", "traffic 1", "<none>"}}}) {
    Records nodes = with_tags({"HK expire", "traffic 1", "Expire 2026", Value()});
    gen::filter_by_name(nodes, c.exclusion);
    EXPECT_EQ(tags_of(nodes), c.want) << c.exclusion;
  }
}

TEST(Generate, PrefixComesBeforeDeduplicationAndFollowsDetours) {
  // Three links make four records, because the shadow-tls link counts twice; node_count below
  // includes both halves.
  Subscription sub("socks://h:1#HK\nsocks://h:2#HK\n" + ss_shadow_tls("S", "st.example"));
  auto got = gen::generate({.url = sub.path, .prefix = "A-", .only_nodes = true});
  ASSERT_TRUE(got.ok()) << got.error();
  L tags;
  for (const auto& n : got->document) tags.push_back(n["tag"]);
  EXPECT_EQ(tags, (L{"A-HK", "A-HK 2", "A-S", "A-S_shadowtls"}));
  // The detour takes the prefix too. Left as "S_shadowtls" it would name a record that no longer
  // exists.
  EXPECT_EQ(got->document[2]["detour"], "A-S_shadowtls");
  EXPECT_EQ(got->node_count, 4u);
}

// Names that differ only in bytes that are not UTF-8 are one name once written: they are told apart.
TEST(Generate, NamesThatDifferOnlyInBytesThatAreNotUtf8AreToldApart) {
  // The bytes C0 and C1 occur nowhere in valid UTF-8. The hyphen after each also ends the hex
  // escape, which would otherwise take in any hex digits that follow.
  const std::string body = "{\"outbounds\": ["
                           "{\"type\": \"socks\", \"tag\": \"n\xc0-x\", \"server\": \"h\", \"server_port\": 1},"
                           "{\"type\": \"socks\", \"tag\": \"n\xc1-x\", \"server\": \"h\", \"server_port\": 2}]}";
  auto got = gen::nodes_from_body(body, {});
  ASSERT_TRUE(got.ok()) << got.error();
  L tags;
  for (const auto& n : got->document) tags.push_back(n["tag"]);
  // Each bad byte is written as U+FFFD, the bytes EF BF BD. The two names are then equal, and the
  // second gets a number like any other duplicate.
  EXPECT_EQ(tags, (L{"n\xEF\xBF\xBD-x", "n\xEF\xBF\xBD-x 2"}));
}

TEST(Generate, EveryNodeFilteredIsAnEmptyListNotAnError) {
  // The socks link is read and then removed by the filter; the trojan link has no password and is
  // refused by its reader. Only the refusal leaves a warning.
  Subscription sub("socks://h:1#expire soon\ntrojan://@h:1#bad\n");
  auto got = gen::generate({.url = sub.path, .exclude_node_name = "expire", .only_nodes = true});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->document, Value::array());
  EXPECT_EQ(got->node_count, 0u);
  EXPECT_EQ(got->warnings, L{"skip trojan URI: trojan requires password"});

  // No node at all before filtering is an error, and its warnings go with it.
  Subscription none("trojan://@h:1#bad\n");
  auto failed = gen::generate({.url = none.path, .only_nodes = true});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no supported nodes found in subscription");
}

TEST(Generate, TemplatesLoadOnlyWhenMerging) {
  Subscription sub("socks://h:1#HK 01\n");
  // The template is never loaded for a node list.
  EXPECT_TRUE(gen::generate({.url = sub.path, .template_name = "/missing/template.json", .only_nodes = true}).ok());

  // The same options without only_nodes: now the template is needed, and a name that cannot be
  // read fails the whole run.
  auto missing = gen::generate({.url = sub.path, .template_name = "/missing/template.json"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "read \"/missing/template.json\": No such file or directory (os error 2)");

  zv::TempDir dir{"tpl"};
  // Returns the full path, which is given as the template name. The stream closes at the end of
  // its statement, so the text is on disk before the path is used.
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = (dir.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  auto bad = gen::generate({.url = sub.path, .template_name = write("bad.json", "{\"outbounds\": [")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("parse template JSON \"" + dir.path().string() + "/bad.json\": invalid JSON at byte", 0), 0u)
      << bad.error();
  auto list = gen::generate({.url = sub.path, .template_name = write("list.json", "[]")});
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().find("expected a JSON object"), std::string::npos);
  auto null = gen::generate({.url = sub.path, .template_name = write("null.json", "null")});
  ASSERT_FALSE(null.ok());
  // A template of null gets past the object check that refuses "[]" and is then treated as an
  // object without outbounds.
  EXPECT_EQ(null.error(), "template missing outbounds");

  // A user's own template keeps the controller secret it has, empty or not.
  auto own = gen::generate({.url = sub.path,
                            .template_name = write("own.json", R"({"experimental": {"clash_api": {"secret": ""}},
                                                     "outbounds": [{"tag": "p", "type": "selector", "outbounds": ["{sub}"]}]})"),
                            .tag = "sub"});
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ(own->document["experimental"]["clash_api"]["secret"], "");
  // "{sub}" stands for the nodes of the subscription whose tag is "sub", the one given in the
  // options. The node itself is appended after the template's own outbound, at index 1.
  EXPECT_EQ(own->document["outbounds"][0]["outbounds"], Value::array({"HK 01"}));
  EXPECT_EQ(own->document["outbounds"][1]["tag"], "HK 01");
}

TEST(Generate, EmbeddedTemplateControllerGetsAFreshSecret) {
  Subscription sub("socks://h:1#HK 01\n");
  auto a = gen::generate({.url = sub.path});
  auto b = gen::generate({.url = sub.path, .template_name = "config_template_no_groups_tun_VN"});
  ASSERT_TRUE(a.ok() && b.ok());
  std::string sa = a->document["experimental"]["clash_api"]["secret"], sb = b->document["experimental"]["clash_api"]["secret"];
  // The compiled-in templates hold an empty secret, so this value was filled in during the run. It
  // is 32 hex digits, or 128 bits, so two runs do not get the same one by chance.
  EXPECT_EQ(sa.size(), 32u);
  EXPECT_EQ(sa.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(sa, sb);
}

// The list as a whole is checked once more: a node whose detour was refused, filtered out or never there
// goes with a warning naming it, also when its tag is not UTF-8 (the check reads it replaced); one whose
// detour is kept, or is "direct", stays.
TEST(Generate, NodesWhoseDetourIsGoneAreLeftOutByName) {
  // The last record is in ordinary literals because a raw string would keep \xff as four
  // characters instead of one byte.
  const std::string body = "{\"outbounds\": ["
                           R"({"type": "shadowtls", "tag": "st", "server": "h", "server_port": 443, "version": 3,)"
                           R"( "password": "p", "tls": {"enabled": true, "server_name": "s"}},)"
                           R"({"type": "shadowsocks", "tag": "rides", "detour": "st", "method": "aes-128-gcm", "password": "p"},)"
                           R"({"type": "shadowsocks", "tag": "via-direct", "server": "h", "server_port": 1, "detour": "direct",)"
                           R"( "method": "aes-128-gcm", "password": "p"},)"
                           R"({"type": "shadowsocks", "tag": "filtered", "server": "h", "server_port": 1, "method": "aes-128-gcm",)"
                           R"( "password": "p"},)"
                           R"({"type": "shadowsocks", "tag": "rides-gone", "detour": "filtered", "method": "aes-128-gcm", "password": "p"},)"
                           "{\"type\": \"shadowsocks\", \"tag\": \"\xff-nowhere\", \"detour\": \"nowhere\", \"method\": \"aes-128-gcm\","
                           " \"password\": \"p\"}]}";
  gen::Options options;
  options.exclude_node_name = "filtered";
  auto got = gen::nodes_from_body(body, options);
  ASSERT_TRUE(got.ok()) << got.error();
  std::vector<std::string> tags;
  for (const auto& n : got->document) tags.push_back(n["tag"]);
  // "filtered" is removed by the name filter without a warning, and "rides-gone" then loses the
  // node it dials through. "rides" stays because "st" does.
  EXPECT_EQ(tags, (std::vector<std::string>{"st", "rides", "via-direct"}));
  EXPECT_EQ(got->node_count, 3u);
  // By default dump throws on bytes that are not UTF-8. With replace the comparison holds whether
  // the warning carries the raw byte or its replacement.
  EXPECT_EQ(subconv::Value(got->warnings).dump(-1, ' ', false, subconv::Value::error_handler_t::replace),
            "[\"skip rides-gone: dependency not found: filtered\",\"skip \xEF\xBF\xBD-nowhere: dependency not found: nowhere\"]");
}
