// Rule-set forms (source, compiled), their matching, the cache file on a real SQLite file, the rule
// cache wrapper, and the import conversion.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json_depth.hpp"
#include "engine/api/cache_file.hpp"
#include "engine/config/decode.hpp"
#include "engine/route/rule_set.hpp"
#include "rule_cache.hpp"
#include "rule_import.hpp"

using namespace zv;
using namespace zv::engine;

namespace {

// The bytes of a literal, zero bytes included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N counts the zero the compiler puts at the end of a literal, so N - 1 drops just that one.
  // Passing the length keeps zeros inside the literal, where a plain const char* constructor would
  // stop: "SRS\x00\x01" gives five bytes, not three.
  return std::string(s, N - 1);
}

// Uses EXPECT because ASSERT returns without a value and so can't stand in a function with a
// result. On failure the caller gets an empty document and runs on, with the test already marked
// as failed.
RuleSetDocument source(const std::string& text) {
  auto d = decode_source_rule_set(text);
  EXPECT_TRUE(d) << d.error();
  return d ? *d : RuleSetDocument{};
}

// Turns a document into JSON text so that two of them can be compared as strings and a mismatch
// prints readably. Two documents that both fail to encode would compare equal, but each failure
// has by then been recorded here.
std::string encoded(const RuleSetDocument& d) {
  auto e = encode_source_rule_set(d);
  EXPECT_TRUE(e) << e.error();
  return e ? e->dump() : std::string();
}

// Builds the connection that the match tests ask about. The default source address is private and
// fixed, so a test that depends on the source should pass its own to make that visible.
Metadata to(const std::string& host, uint16_t port = 443, const std::string& source_ip = "192.168.1.20") {
  Metadata m;
  m.destination = Destination::parse_host(host, port);
  m.source_ip = boost::asio::ip::make_address(source_ip);
  m.source_port = 40000;
  return m;
}

// Every condition kind a compiled set can hold, nested logical rules included.
const char* kAllKinds = R"({"version": 3, "rules": [
  {"network": ["tcp"], "protocol": ["tls"], "domain": ["a.test"], "domain_suffix": [".b.test", "c.test"],
   "domain_keyword": ["kw"], "domain_regex": ["^r[0-9]+\\.test$"], "ip_cidr": ["10.0.0.0/8", "2001:db8::/32"],
   "ip_is_private": false, "source_ip_cidr": ["192.168.0.0/16"], "source_ip_is_private": true,
   "port": [443, 8443], "port_range": ["1000:2000"], "source_port": [5353], "source_port_range": [":99"],
   "process_name": ["curl"], "process_path": ["/usr/bin/curl"], "process_path_regex": ["^/opt/"],
   "user_id": [1000], "ip_version": [4, 6], "query_type": ["A", 28, "https"], "invert": true},
  {"type": "logical", "mode": "or", "invert": true, "rules": [
    {"domain": ["x.test"]},
    {"type": "logical", "mode": "and", "rules": [{"port": [1]}, {"network": ["udp"], "invert": true}]}]},
  {}
]})";

TEST(RuleSetSource, DecodesAndRefusesWithThePath) {
  // The byte order mark and the comment ahead of the JSON must both be skipped by the reader. The
  // domain is a bare string here, and the check below expects it as a list of one.
  auto d = source("\xEF\xBB\xBF// comment\n{\"version\": 1, \"rules\": [{\"domain\": \"a.test\"}]}");
  ASSERT_EQ(d.rules.size(), 1U);
  EXPECT_EQ(d.rules[0].domain, std::vector<std::string>{"a.test"});
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"rules": []})", "version: missing rule-set version"},
      {R"({"version": 4, "rules": []})", "version: "},
      {R"({"version": 1, "rules": [{"inbound": "in"}]})", "rules[0]: unknown field \"inbound\""},
      {R"({"version": 1, "rules": [{"domain": "a", "outbound": "direct"}]})", "rules[0]: unknown field \"outbound\""},
      {R"({"version": 1, "rules": [{"rule_set": "x"}]})", "rules[0]: unknown field \"rule_set\""},
      {R"({"version": 1, "rules": [{"query_type": "BOGUS"}]})", "rules[0].query_type: unknown DNS query type"},
      {R"({"version": 1, "rules": [{"type": "logical", "mode": "xor", "rules": [{}]}]})", "rules[0].mode"},
      {R"({"version": 1, "rules": [], "extra": 1})", "unknown field \"extra\""},
      {"SR", "parse error"},
      // A number past the range of a double is refused while parsing, not thrown past the reader.
      {R"({"version": 1, "rules": [{"port": [4444444e4440000]}]})", "number overflow parsing '4444444e4440000'"},
  };
  // The expected text is searched for within the message, so a case can pin as little as the path,
  // as "version: " does, and leave the rest of the wording free.
  for (const auto& c : cases) {
    auto r = decode_source_rule_set(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(RuleSetSource, DeepNestingIsRefusedNotRecursedInto) {
  std::string rule = R"({"domain": "a"})";
  // Each wrapper adds an object and an array. With the document object, its rules array and the
  // innermost rule, 200 wrappers make 2 * 200 + 3 = 403 levels of JSON.
  for (int i = 0; i < 200; ++i) rule = R"({"type": "logical", "mode": "and", "rules": [)" + rule + "]}";
  auto r = decode_source_rule_set(R"({"version": 1, "rules": [)" + rule + "]}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << r.error();
}

TEST(RuleSetSource, BracketsNestedFarBeyondTheBoundAreRefusedBeforeAnythingIsBuilt) {
  // Deep enough that copying or freeing the built value recursively would exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The first text is balanced and puts the brackets inside a rule. The second never closes them
  // and starts with a comment. Both must give the depth message, so the bound has to be applied
  // before missing brackets are reported and has to work past a comment.
  for (const std::string& text : {R"({"version": 1, "rules": [{"domain": )" + deep + "}]}",
                                  "/* comment */ " + std::string(100000, '[')}) {
    auto r = decode_source_rule_set(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("nested too deeply: more than 256 levels"), std::string::npos) << r.error();
  }
  // At the bound itself the document is read, and refused for what it says.
  std::string at = std::string(kMaxJsonDepth - 3, '[') + std::string(kMaxJsonDepth - 3, ']');
  // Three brackets are already open around the value: the document, the rules array and the rule.
  // That is why kMaxJsonDepth - 3 more land exactly on the bound. The error must now name the
  // field, which shows that the depth check let the text through.
  auto r = decode_source_rule_set(R"({"version": 1, "rules": [{"domain": )" + at + "}]}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rules[0].domain"), std::string::npos) << r.error();
}

TEST(CompiledRuleSet, RoundTripKeepsEveryConditionAndTheVersion) {
  auto doc = source(kAllKinds);
  std::string bin = write_compiled_rule_set(doc);
  EXPECT_TRUE(bin.starts_with("SRS"));
  auto back = read_compiled_rule_set(bin);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, 3);
  // Compares through the JSON form, so a condition lost or changed in the compiled form shows up
  // as a text difference.
  EXPECT_EQ(encoded(*back), encoded(doc));
  // Compact: a large domain list costs little more than its text.
  RuleSetDocument big;
  big.rules.emplace_back();
  size_t text = 0;
  for (int i = 0; i < 10000; ++i) {
    big.rules[0].domain_suffix.push_back(fmt::format("host{}.example", i));
    text += big.rules[0].domain_suffix.back().size();
  }
  // Allows two bytes on top of each name and 32 for everything else. The names have at most 16
  // characters, so a length of one byte fits easily, while a fixed four-byte length would add
  // 40000 bytes and break the limit of 20032.
  EXPECT_LT(write_compiled_rule_set(big).size(), text + 10000 * 2 + 32);
}

TEST(CompiledRuleSet, DamagedFilesFailCleanly) {
  std::string good = write_compiled_rule_set(source(kAllKinds));
  // Every truncation and every single-byte change either reads or fails with a message; ASan watches
  // for anything worse.
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = read_compiled_rule_set(good.substr(0, n));
    EXPECT_FALSE(r) << "truncated at " << n;
  }
  // Starts at 3 to leave the "SRS" mark intact; otherwise those changes would test no more than
  // the mark.
  for (size_t i = 3; i < good.size(); ++i) {
    // Flips the lowest bit, the highest bit, or all eight. The highest one matters in counts,
    // where it says whether another byte follows.
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ x);
      auto r = read_compiled_rule_set(bad);
      // A changed byte can still give a valid set, for instance another letter in a name, so
      // success is accepted and just the form of a failure is checked.
      if (!r) {
        EXPECT_TRUE(r.error().starts_with("invalid compiled rule set: ")) << r.error();
      }
    }
  }
  // The data is a std::string filled by bytes(), since several inputs hold zero bytes that would
  // cut a const char* short.
  struct Case {
    std::string data;
    const char* error;
  } cases[] = {
      {bytes("SRS\x02\x01\x00"), "unsupported format version 2"},
      {bytes("SRS\x01\x09\x00"), "unsupported rule-set version 9"},
      // A count far beyond the bytes present is refused before anything is allocated.
      {bytes("SRS\x01\x01\xFF\xFF\xFF\xFF\x0F"), "count exceeds the data"},
      {bytes("SRS\x01\x01\x01\x00\x03\xFF\xFF\xFF\xFF\x0F"), "count exceeds the data"},
      {bytes("SRS\x01\x01\x01\x00\x63\x00\xFF"), "unknown item 99"},
      {bytes("SRS\x01\x01\x01\x00\x20\x01\x20\x01\xFF"), "repeated item 32"},
      {bytes("SRS\x01\x01\x01\x00\xFF\x00"), "trailing data"},
      {bytes("SRS\x01\x01\x01\x00\x14\x01\xFF\xFF\x07\xFF"), "port out of range"},
  };
  for (const auto& c : cases) {
    auto r = read_compiled_rule_set(c.data);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // Nesting deeper than the bound.
  std::string deep = "SRS\x01\x01\x01";
  // The explicit length is needed because the four bytes contain zeros; appending the bare literal
  // would add just the first byte. The same holds for the two bytes after the loop.
  for (int i = 0; i < 100; ++i) deep += std::string("\x01\x00\x00\x01", 4);
  deep += std::string("\x00\xFF", 2);
  auto r = read_compiled_rule_set(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << r.error();
}

TEST(CompiledRuleSet, RulesCannotExpandFarBeyondTheFileSize) {
  // Empty rules are two bytes each in the file and a whole rule each in memory.
  auto empty_rules = [](size_t bytes) {
    std::string data = "SRS\x01\x01";
    uint64_t n = bytes / 2;
    // Writes the rule count seven bits at a time, lowest first, with the top bit set while more
    // bytes follow. For 1 MiB the count is 524288, which becomes 80 80 20 in hex.
    for (; n >= 0x80; n >>= 7) data.push_back(static_cast<char>((n & 0x7F) | 0x80));
    data.push_back(static_cast<char>(n));
    for (size_t i = 0; i < bytes / 2; ++i) data.append("\x00\xFF", 2);
    return data;
  };
  // At 1 MiB there are 524288 rules, so 64 MiB is passed once a rule counts for more than 128
  // bytes. The second size leaves 64 bytes for the header and count, which keeps the whole file
  // below kMaxRuleSetBytes, so the refusal comes from the decoded size and not from the file size.
  for (size_t size : {size_t{1} << 20, kMaxRuleSetBytes - 64}) {
    auto r = read_compiled_rule_set(empty_rules(size));
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error(), "invalid compiled rule set: rules take more than 64 MiB once decoded");
  }
  // The same in the source form: a rule is three bytes there.
  std::string text = R"({"version": 1, "rules": [{})";
  while (text.size() < (1U << 20)) text += ",{}";
  // About 349,500 empty rules fit in this megabyte of text. The closing brackets are added here so
  // that the document is well formed and can fail for its decoded size alone.
  auto s = decode_source_rule_set(text + "]}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "rules: rules take more than 64 MiB once decoded");
  // A large set of real conditions still reads: a megabyte of names.
  RuleSetDocument names;
  names.rules.resize(3);
  // Spreads the names over three rules by remainder. 59999 % 3 is 2, which is why the check below
  // looks for the last name at the end of rules[2]. With so few rules, nearly all the memory goes
  // to names.
  for (int i = 0; i < 60000; ++i) names.rules[i % 3].domain_suffix.push_back(fmt::format("host{}.example.test", i));
  auto back = read_compiled_rule_set(write_compiled_rule_set(names));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->rules[2].domain_suffix.back(), "host59999.example.test");
}

TEST(RuleSetMatch, MergedRulesKeepTheMeaningOfEachRule) {
  // The plain name and address rules merge into one lookup; the others keep their own conditions.
  RuleSet set("s");
  // One matching rule is enough for the set to match. The rules with a port and the logical ones
  // are there to catch a merge that goes too far: if "port.test" joined the shared lookup without
  // its port, it would wrongly match on 443.
  ASSERT_TRUE(set.load(source(R"({"version": 2, "rules": [
      {"domain_suffix": "a.test"}, {"domain": "exact.test"}, {"ip_cidr": "10.0.0.0/8"},
      {"domain_keyword": "ads"}, {"domain_regex": "^r[0-9]\\.test$"},
      {"domain_suffix": "port.test", "port": 80},
      {"type": "logical", "mode": "and", "rules": [{"port": 9}, {"domain": "inv.test", "invert": true}]},
      {"type": "logical", "mode": "and", "rules": [{"domain_suffix": "both.test"}, {"port": 22}]}]})")));
  struct Case {
    std::string host;
    uint16_t port;
    bool hit;
  } cases[] = {
      {"x.a.test", 443, true},   {"exact.test", 443, true},  {"sub.exact.test", 443, false},
      {"10.2.3.4", 443, true},   {"11.0.0.1", 443, false},   {"myads.example", 443, true},
      {"r7.test", 443, true},    {"r77.test", 443, false},   {"port.test", 80, true},
      {"port.test", 443, false}, {"both.test", 22, true},    {"both.test", 23, false},
      {"inv.test", 9, false},    {"else.test", 9, true},
  };
  // The inverted rule explains the last pair. On port 9 the logical rule needs a name other than
  // inv.test, so else.test matches and inv.test does not. An exact domain leaves out its
  // subdomains, and the anchored pattern takes one digit, so r77.test misses.
  for (const auto& c : cases) {
    auto m = to(c.host, c.port);
    EXPECT_EQ(set.match(m, false), c.hit) << c.host << ":" << c.port;
  }
}

TEST(RuleSetMatch, AddressesFromTheSourceAndAdGuardLines) {
  RuleSet set("s");
  ASSERT_TRUE(set.load(source(R"({"version": 1, "rules": [{"ip_cidr": "192.168.1.0/24"}]})")));
  auto m = to("8.8.8.8", 53, "192.168.1.20");
  EXPECT_FALSE(set.match(m, false));
  EXPECT_TRUE(set.match(m, true));

  RuleSetDocument ad;
  ad.rules.emplace_back();
  // The first line covers ads.test and its subdomains, the second just the exact name, and the
  // third takes ok.ads.test back out although the first line covers it.
  ad.rules[0].adguard_domain = {"||ads.test^", "|exact.test^", "@@||ok.ads.test^"};
  RuleSet adset("ad");
  ASSERT_TRUE(adset.load(ad));
  for (auto [host, hit] : std::vector<std::pair<std::string, bool>>{
           {"ads.test", true}, {"x.ads.test", true}, {"ok.ads.test", false}, {"exact.test", true},
           {"www.exact.test", false}, {"other.test", false}}) {
    auto mm = to(host);
    EXPECT_EQ(adset.match(mm, false), hit) << host;
  }
  // Loads into the set that already holds good rules, so the last check can tell a refused load
  // from one that clears the set first.
  ad.rules[0].adguard_domain = {"/regex/"};
  auto bad = adset.load(ad);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unsupported AdGuard rule \"/regex/\""), std::string::npos);
  EXPECT_TRUE(adset.loaded()) << "a failed load keeps the previous rules";
}

TEST(RuleImport, SourceAndCompiledGiveTheSameDocument) {
  auto from_source = vesmark::import_rule_set(kAllKinds);
  ASSERT_TRUE(from_source) << from_source.error();
  auto from_compiled = vesmark::import_rule_set(write_compiled_rule_set(source(kAllKinds)));
  ASSERT_TRUE(from_compiled) << from_compiled.error();
  // The import returns text, so this asks for identical output from both forms, key order
  // included.
  EXPECT_EQ(*from_source, *from_compiled);
  // The output decodes to the same rules again.
  auto again = vesmark::import_rule_set(*from_source);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *from_source);
  // Pins the compact layout and the order of the keys, which a comparison of two outputs from the
  // same writer could not notice.
  EXPECT_TRUE(from_source->starts_with(R"({"version":3,"rules":[{"network":["tcp"],)")) << *from_source;
}

TEST(RuleImport, AdGuardRulesAreRefusedAtAnyDepth) {
  RuleOptions ad;
  ad.adguard_domain = {"||ads.test^"};
  RuleOptions plain;
  plain.domain = {"a.test"};
  auto logical = [](std::vector<RuleOptions> rules) {
    RuleOptions l;
    l.logical = true;
    l.mode = "or";
    l.rules = std::move(rules);
    return l;
  };
  // The AdGuard rule stands alone, behind a plain rule, inside a logical rule, and three logical
  // rules down. A check that looks at the first rule, or at the top level alone, would miss some
  // of these.
  std::vector<RuleSetDocument> docs = {
      {1, {ad}},
      {1, {plain, ad}},
      {1, {logical({plain, ad})}},
      {1, {plain, logical({plain, logical({plain, logical({ad})})})}},
  };
  for (const auto& d : docs) {
    auto r = vesmark::import_rule_set(write_compiled_rule_set(d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "compiled AdGuard rules cannot be imported losslessly");
  }
  // The counterpart: nested logical rules without AdGuard lines import, so the refusals above are
  // not caused by the nesting.
  EXPECT_TRUE(vesmark::import_rule_set(write_compiled_rule_set({1, {plain, logical({plain})}})));
}

// ---- cache file ----

TEST(CacheFile, KeepsRuleSetsAndStateAcrossReopenWithBoundValues) {
  TempDir dir;
  std::string path = (dir.path() / "cache.db").string();
  // Used as a key and inside a URL. Pasted into SQL text, the quote would end the string and the
  // rest would run as a statement; bound as a value, it comes back unchanged.
  const std::string odd = "x'); DROP TABLE rule_set; --";
  // The odd 123 milliseconds make the later comparison fail if the time is stored in whole
  // seconds.
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  {
    SqliteCacheFile c({true, path, false, false});
    ASSERT_TRUE(c.open());
    // The content has a zero byte in the middle, so it must be stored and read by length.
    ASSERT_TRUE(c.store_rule_set(odd, {"http://h/" + odd, bytes("SRS\x00\x01"), now, "\"e1\""}));
    ASSERT_TRUE(c.store_rule_set("plain", {"u", "{}", now, ""}));
    ASSERT_TRUE(c.store_selected(odd, "b"));
    ASSERT_TRUE(c.store_mode("global"));
    ASSERT_TRUE(c.store_group_expand("g", true));
    ASSERT_TRUE(c.close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  SqliteCacheFile c({true, path, false, false});
  EXPECT_FALSE(c.load_rule_set("plain")) << "nothing before open";
  ASSERT_TRUE(c.open());
  auto r = c.load_rule_set(odd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://h/" + odd);
  EXPECT_EQ(r->content, bytes("SRS\x00\x01"));
  EXPECT_EQ(r->updated, now);
  EXPECT_EQ(r->etag, "\"e1\"");
  EXPECT_TRUE(c.load_rule_set("plain"));
  EXPECT_FALSE(c.load_rule_set("missing"));
  EXPECT_EQ(c.load_selected(odd), "b");
  EXPECT_EQ(c.load_selected("other"), "");
  EXPECT_EQ(c.load_mode(), "global");
  EXPECT_EQ(c.load_group_expand("g"), std::optional<bool>(true));
  // An unknown group gives nullopt, which keeps "nothing stored" apart from a stored false.
  // Selections have no such difference: an unknown one reads as an empty string.
  EXPECT_EQ(c.load_group_expand("h"), std::nullopt);
}

TEST(CacheFile, OversizedCopyIsIgnoredAndForeignFilesAreRefused) {
  TempDir dir;
  std::string path = (dir.path() / "cache.db").string();
  {
    // Opening once creates the tables, which the raw INSERT below relies on.
    SqliteCacheFile c({true, path, false, false});
    ASSERT_TRUE(c.open());
  }
  // Someone else wrote a copy larger than any download may be.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Names no columns, so it depends on the table having these five in this order and must change
  // along with it. The two sizes sit on either side of the limit: 8388608 bytes is
  // kMaxRuleSetBytes and still loads, one byte more reads as absent.
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO rule_set VALUES ('big', 'u', zeroblob(8388609), 0, ''),"
                         " ('edge', 'u', zeroblob(8388608), 0, '')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  SqliteCacheFile c({true, path, false, false});
  ASSERT_TRUE(c.open());
  EXPECT_FALSE(c.load_rule_set("big"));
  auto edge = c.load_rule_set("edge");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->content.size(), kMaxRuleSetBytes);

  std::string junk = (dir.path() / "junk.db").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before SQLite opens it.
  std::ofstream(junk) << std::string(4096, 'j');
  SqliteCacheFile j({true, junk, false, false});
  auto s = j.open();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("open cache file " + junk + ": file is not a database"), std::string::npos) << s.error();
}

TEST(RuleCache, ForgetsSelectionsModeAndGroupsButKeepsRuleSets) {
  TempDir dir;
  auto inner = std::make_shared<SqliteCacheFile>(CacheFileOptions{true, (dir.path() / "c.db").string(), false, false});
  ASSERT_TRUE(inner->open());
  // Stored through the inner file, not the wrapper, so there is a real row that the wrapper has to
  // hide.
  ASSERT_TRUE(inner->store_selected("sel", "b"));
  vesmark::RuleCache cache(inner);
  EXPECT_EQ(cache.load_selected("sel"), "") << "even a choice already stored is not handed out";
  // The wrapper reports success although it drops the value, so callers don't see an error. The
  // check on the inner file is what shows that "c" was not written.
  EXPECT_TRUE(cache.store_selected("sel", "c"));
  EXPECT_EQ(inner->load_selected("sel"), "b") << "and nothing new is stored";
  EXPECT_TRUE(cache.store_mode("direct"));
  EXPECT_EQ(cache.load_mode(), "");
  EXPECT_EQ(inner->load_mode(), "");
  EXPECT_TRUE(cache.store_group_expand("g", true));
  EXPECT_EQ(cache.load_group_expand("g"), std::nullopt);
  EXPECT_EQ(inner->load_group_expand("g"), std::nullopt);
  ASSERT_TRUE(cache.store_rule_set("r", {"u", "c", {}, ""}));
  ASSERT_TRUE(inner->load_rule_set("r"));
  EXPECT_EQ(cache.load_rule_set("r")->content, "c");
}

// Fake addresses and DNS answers pass through the wrapper to the file, as its options allow.
TEST(RuleCache, PassesFakeAddressesAndDnsAnswersThrough) {
  TempDir dir;
  for (bool store : {false, true}) {
    SCOPED_TRACE(store);
    // Each pass gets its own file, cfalse.db or ctrue.db, so rows from one can't show up in the
    // other. The last two options switch the storing of fake addresses and DNS answers.
    auto inner = std::make_shared<SqliteCacheFile>(
        CacheFileOptions{true, (dir.path() / fmt::format("c{}.db", store)).string(), store, store});
    ASSERT_TRUE(inner->open());
    vesmark::RuleCache cache(inner);
    EXPECT_EQ(cache.stores_dns(), store);
    ASSERT_TRUE(cache.store_fake_ip("198.18.0.1", "a.test"));
    auto later = std::chrono::system_clock::now() + std::chrono::minutes(5);
    // The limit of 1 applies on storing, as the later load would allow ten. Both entries carry the
    // same time, so the one listed last counts as the newest and stays.
    ASSERT_TRUE(cache.store_dns_answers({{"a.test/1/1", "m1", later}, {"b.test/1/1", "m2", later}}, 1));
    EXPECT_EQ(inner->load_fake_ips().size(), store ? 1U : 0U);
    auto answers = cache.load_dns_answers(10);
    if (!store) {
      EXPECT_TRUE(answers.empty());
      continue;
    }
    ASSERT_EQ(answers.size(), 1U) << "bounded to the limit, newest kept";
    EXPECT_EQ(answers[0].key, "b.test/1/1");
    EXPECT_EQ(answers[0].message, "m2");
  }
}

}  // namespace
