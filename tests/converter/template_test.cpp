// Templates: the store's names and user directory, the five compiled-in templates' structure, and
// merging nodes into a template.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/files.hpp"
#include "subconv/template.hpp"
#include "templates/store.hpp"

using subconv::Records;
using subconv::Value;
namespace templates = subconv::templates;
namespace tmpl = subconv::template_;

namespace {

const char* const kDefault = "cv-config-1.14.json";

// ASSERT macros work only in functions that return nothing, so a missing template is recorded with
// EXPECT and comes back as a null Value.
Value embedded(const std::string& name) {
  auto found = templates::read(name);
  EXPECT_TRUE(found.ok() && found->has_value()) << name;
  return found.ok() && *found ? Value::parse((*found)->bytes) : Value();
}

// The temporary stream closes at the end of the statement, so the text can be read back as soon as
// this returns.
void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// HOME for one test; each test case runs in a process of its own.
class HomeDir {
 public:
  // home_ is already built when the body runs, and setenv copies the text, so the pointer need not
  // outlive the call.
  HomeDir() { ::setenv("HOME", home_.path().c_str(), 1); }
  // This body runs before home_ is destroyed, so HOME does not go on naming the directory after
  // that. The old value is not put back, which does no harm while each test case has its own
  // process.
  ~HomeDir() { ::unsetenv("HOME"); }
  // Creates the directory on first use. The part below HOME has to match the place where the store
  // looks for user templates.
  std::filesystem::path user_dir() const {
    auto dir = home_.path() / ".config/corvelay-subscribe/internal/templates";
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  zv::TempDir home_{"home"};
};

// Every record is a socks node, which a merge leaves among the outbounds. Tests that need
// WireGuard records add them by hand.
Records nodes(std::initializer_list<const char*> tags) {
  Records out;
  for (const char* t : tags) out.push_back({{"tag", t}, {"type", "socks"}});
  return out;
}

// Gives a copy of the first outbound with this tag, or null when there is none, which tests use to
// check for absence. value() throws on an entry that is not an object, so lists with such entries
// have to be indexed directly.
Value outbound(const Value& config, const std::string& tag) {
  for (const auto& o : config["outbounds"])
    if (o.value("tag", "") == tag) return o;
  return Value();
}

}  // namespace

TEST(TemplateStore, NormalizeName) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Prefixes can be stacked, and of a path only the last part is kept, with a trailing slash
  // ignored: "a/b/" gives "b". Input with nothing left after that gives an empty name. No ".json"
  // is added here, so "cv-config-1.12" stays as it is and finding the file without its suffix is
  // up to read.
  for (const Case& c : {Case{"  cv-config-1.12  ", "cv-config-1.12"}, Case{"embed:x.json", "x.json"},
                        Case{"embedded:x.json", "x.json"}, Case{"embed:embedded:templates/x", "x"},
                        Case{"templates/a/b.json", "b.json"}, Case{"a/b/", "b"}, Case{"embed:", ""},
                        Case{"   ", ""}, Case{".", ""}, Case{"/", ""}, Case{"///", ""}}) {
    EXPECT_EQ(templates::normalize_name(c.in), c.want) << c.in;
  }
}

TEST(TemplateStore, EmbeddedNamesWithAndWithoutSuffixOrPrefix) {
  ::unsetenv("HOME");
  // The bytes under the full name are the reference: every other spelling has to lead to exactly
  // the same template.
  std::string want = (*templates::read(kDefault))->bytes;
  for (const char* name : {"cv-config-1.14", "embed:cv-config-1.14.json", "embedded:cv-config-1.14.json",
                           "templates/cv-config-1.14.json"}) {
    auto found = templates::read(name);
    ASSERT_TRUE(found.ok() && found->has_value()) << name;
    EXPECT_EQ((*found)->bytes, want) << name;
    EXPECT_TRUE((*found)->embedded);
  }
  // A blank name is not an error but a success without a value, the same answer as for a template
  // that is not there. Callers have to check both levels.
  auto blank = templates::read("   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(blank->has_value());
  auto list = templates::list();
  ASSERT_TRUE(list.ok());
  // With HOME unset there is no user directory, and the list is still a success: the five
  // compiled-in names in sorted order.
  EXPECT_EQ(*list, (std::vector<std::string>{"config_template_groups_rule_set_tun.json",
                                             "config_template_groups_rule_set_tun_fakeip.json",
                                             "config_template_no_groups_tun_VN.json", "cv-config-1.12.json",
                                             kDefault}));
}

TEST(TemplateStore, UserDirectoryListsJsonFilesAndNeverShadowsEmbedded) {
  HomeDir home;
  auto dir = home.user_dir();
  // Of these four entries only mine.json adds a name, which makes 5 + 1 = 6 below. notes.txt has
  // the wrong suffix, folder.json is a directory, and the last one repeats a compiled-in name,
  // which is listed once.
  write_file(dir / "mine.json", R"({"outbounds": []})");
  write_file(dir / "notes.txt", "x");
  std::filesystem::create_directory(dir / "folder.json");
  write_file(dir / kDefault, R"({"outbounds": ["user copy"]})");

  auto list = templates::list();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->size(), 6u);
  EXPECT_EQ(list->front(), "config_template_groups_rule_set_tun.json");
  EXPECT_TRUE(std::find(list->begin(), list->end(), "mine.json") != list->end());
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));

  auto mine = templates::read("mine");
  ASSERT_TRUE(mine.ok() && mine->has_value());
  EXPECT_EQ((*mine)->bytes, R"({"outbounds": []})");
  EXPECT_FALSE((*mine)->embedded);
  // The user's copy does not contain "Proxy" in quotes, so finding it shows that the compiled-in
  // bytes were returned.
  EXPECT_NE((*templates::read(kDefault))->bytes.find("\"Proxy\""), std::string::npos);
  // A name without a suffix is not matched to a file with some other suffix, so notes.txt is not
  // found.
  EXPECT_FALSE(templates::read("notes")->has_value());

  // A directory where a template should be is a failure, not an absence.
  auto folder = templates::read("folder.json");
  // The list leaves this directory out, but asking for it by name has to report the failure.
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("folder.json"), std::string::npos) << folder.error();
}

TEST(TemplateStore, UnreadableUserDirectoryIsAnError) {
  // Permission bits do not stop root, so the chmod below would have no effect and list would
  // succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  HomeDir home;
  auto dir = home.user_dir();
  ::chmod(dir.c_str(), 0);
  // The result is kept and the permissions are put back before anything is asserted. A failing
  // ASSERT leaves the test at once and would otherwise leave an unreadable directory behind.
  auto list = templates::list();
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().rfind("read user templates \"", 0), 0u) << list.error();
}

// The compiled-in templates, checked against what each one must hold.
TEST(EmbeddedTemplates, StructureOfEach) {
  // The expected values for one template. mixed_port is checked in two places, the HTTP proxy that
  // the tun inbound announces and the port the mixed inbound listens on, because one has to point
  // to the other. The sizes are exact, so adding an outbound, rule or rule set to a template means
  // changing its row as well.
  struct Want {
    const char* name;
    size_t outbounds, rules, rule_sets;
    int mixed_port;
    size_t tun_addresses;
    const char* log_level;
    bool default_resolver;
    std::vector<std::string> dns_servers;
  };
  for (const Want& w : {
           Want{kDefault, 27, 26, 31, 7890, 2, "info", true, {"google", "local", "fakeip"}},
           Want{"cv-config-1.12.json", 26, 25, 30, 7890, 2, "info", true, {"google", "local", "fakeip"}},
           Want{"config_template_groups_rule_set_tun_fakeip.json", 26, 25, 30, 7890, 2, "info", false,
                {"google", "local", "fakeip"}},
           Want{"config_template_groups_rule_set_tun.json", 26, 25, 30, 2080, 1, "info", false,
                {"proxyDns", "localDns"}},
           Want{"config_template_no_groups_tun_VN.json", 3, 7, 1, 2080, 1, "debug", false, {"proxyDns", "localDns"}},
       }) {
    // Adds the template's name to every failure in this round of the loop; the checks themselves
    // do not say which one they were reading.
    SCOPED_TRACE(w.name);
    Value c = embedded(w.name);
    std::set<std::string> keys;
    // A range-for over a JSON object yields only the values, so the keys need the iterator. The
    // sets are compared whole: an extra section fails just as a missing one does.
    for (auto it = c.begin(); it != c.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"dns", "experimental", "inbounds", "log", "outbounds", "route"}));
    EXPECT_EQ(c["outbounds"].size(), w.outbounds);
    EXPECT_EQ(c["route"]["rules"].size(), w.rules);
    EXPECT_EQ(c["route"]["rule_set"].size(), w.rule_sets);
    EXPECT_EQ(c["log"]["level"], w.log_level);
    EXPECT_EQ(c["log"]["timestamp"], true);
    EXPECT_EQ(c["route"].contains("default_domain_resolver"), w.default_resolver);
    EXPECT_EQ(c["route"]["auto_detect_interface"], true);
    EXPECT_EQ(c["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
    // Has to stay empty here: the secret is made fresh for each run, while one written into the
    // template would be the same for everybody.
    EXPECT_EQ(c["experimental"]["clash_api"]["secret"], "");
    EXPECT_EQ(c["experimental"]["cache_file"]["enabled"], true);

    const Value& tun = c["inbounds"][0];
    EXPECT_EQ(tun["tag"], "tun-in");
    EXPECT_EQ(tun["address"].size(), w.tun_addresses);
    EXPECT_EQ(tun["address"][0], "172.19.0.0/30");
    EXPECT_EQ(tun["platform"]["http_proxy"]["server_port"], w.mixed_port);
    EXPECT_EQ(c["inbounds"][1]["tag"], "mixed-in");
    EXPECT_EQ(c["inbounds"][1]["listen"], "127.0.0.1");
    EXPECT_EQ(c["inbounds"][1]["listen_port"], w.mixed_port);

    std::vector<std::string> servers;
    for (const auto& s : c["dns"]["servers"]) servers.push_back(s["tag"]);
    EXPECT_EQ(servers, w.dns_servers);

    // Every name a template uses must exist in it: outbound members, rule targets, DNS detours and
    // servers, and rule-set references.
    std::set<std::string> tags, sets, dns_tags(servers.begin(), servers.end());
    // insert reports false for a tag that is already in the set, so this also catches duplicates.
    // All tags are gathered before any reference is checked, since a group may name another one
    // that comes later in the list.
    for (const auto& o : c["outbounds"]) EXPECT_TRUE(tags.insert(o["tag"].get<std::string>()).second);
    for (const auto& s : c["route"]["rule_set"]) {
      EXPECT_TRUE(sets.insert(s["tag"].get<std::string>()).second);
      EXPECT_EQ(s["download_detour"], "direct");
      EXPECT_EQ(s["url"].get<std::string>().rfind("https://", 0), 0u);
    }
    for (const auto& o : c["outbounds"]) {
      for (const auto& m : o.value("outbounds", Value::array())) {
        std::string member = m;
        // "{all}" is the only placeholder accepted here. Any other word has to be the tag of an
        // outbound in this template.
        EXPECT_TRUE(member == "{all}" || tags.count(member)) << member;
      }
      // A merge passes over a filter whose pattern does not compile, and the group then quietly
      // keeps every node. A typing error in a template would therefore show up only here.
      for (const auto& f : o.value("filter", Value::array()))
        for (const auto& k : f["keywords"]) EXPECT_TRUE(RE2(k.get<std::string>()).ok()) << k;
    }
    EXPECT_TRUE(tags.count(c["route"]["final"].get<std::string>()));
    // A std::function, because the lambda has to call itself: a rule may hold further rules under
    // "rules", to any depth. Each field is checked only where it is present, so one function
    // serves both route and DNS rules.
    std::function<void(const Value&)> check_rule = [&](const Value& rule) {
      if (rule.contains("outbound")) {  // "any" is the DNS rules' word for every outbound
        EXPECT_TRUE(tags.count(rule["outbound"].get<std::string>()) || rule["outbound"] == "any") << rule;
      }
      if (rule.contains("rule_set")) {
        // "rule_set" may be one name or a list of names. A single name is wrapped in a list so
        // that both forms go through the same loop.
        for (const auto& s : rule["rule_set"].is_array() ? rule["rule_set"] : Value::array({rule["rule_set"]}))
          EXPECT_TRUE(sets.count(s.get<std::string>())) << rule;
      }
      if (rule.contains("server")) {
        EXPECT_TRUE(dns_tags.count(rule["server"].get<std::string>())) << rule;
      }
      for (const auto& inner : rule.value("rules", Value::array())) check_rule(inner);
    };
    for (const auto& r : c["route"]["rules"]) check_rule(r);
    for (const auto& r : c["dns"]["rules"]) check_rule(r);
    // A server without a detour is fine; one that has it must name an existing outbound.
    for (const auto& s : c["dns"]["servers"])
      if (s.contains("detour")) {
        EXPECT_TRUE(tags.count(s["detour"].get<std::string>())) << s;
      }
  }
}

TEST(EmbeddedTemplates, DnsDifferences) {
  Value v114 = embedded(kDefault), v112 = embedded("cv-config-1.12.json");
  Value fake = embedded("config_template_groups_rule_set_tun_fakeip.json");
  Value tun = embedded("config_template_groups_rule_set_tun.json");
  Value vn = embedded("config_template_no_groups_tun_VN.json");
  EXPECT_EQ(v114["dns"]["rules"].size(), 5u);
  EXPECT_EQ(v112["dns"]["rules"].size(), 6u);
  // The position is part of the check, so a rule inserted before this one makes the test fail.
  EXPECT_EQ(v112["dns"]["rules"][4]["client_subnet"], "114.114.114.114/24");
  EXPECT_EQ(v112["dns"]["independent_cache"], true);
  // Compares the whole rule, so an extra field would fail too. The outer parentheses keep the
  // macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(fake["dns"]["rules"][0], (Value{{"outbound", "any"}, {"server", "local"}}));
  EXPECT_EQ(fake["dns"]["rules"].size(), 7u);
  EXPECT_EQ(fake["dns"]["fakeip"]["inet4_range"], "198.18.0.0/15");
  EXPECT_EQ(tun["dns"]["final"], "localDns");
  EXPECT_EQ(tun["dns"]["strategy"], "ipv4_only");
  EXPECT_EQ(tun["inbounds"][0]["mtu"], 9000);
  EXPECT_EQ(tun["experimental"]["cache_file"]["store_fakeip"], false);
  EXPECT_EQ(vn["dns"]["rules"].size(), 3u);
  EXPECT_FALSE(vn["dns"].contains("final"));
  // The first server is "proxyDns", as the table above requires, and the detour is one of this
  // template's three outbounds.
  EXPECT_EQ(vn["dns"]["servers"][0]["detour"], "proxy");
  EXPECT_EQ(vn["experimental"]["clash_api"]["external_ui_download_detour"], "");
  EXPECT_TRUE(outbound(v114, "Claude").is_object());
  // The helper gives null for a tag that is not there: this outbound is in the 1.14 template but
  // not in 1.12.
  EXPECT_TRUE(outbound(v112, "Claude").is_null());
}

TEST(TemplateMerge, DefaultTemplateWithRegionNodes) {
  Value config = embedded(kDefault);
  // Nodes are passed as pairs of a subscription's tag and its records. The template is changed in
  // place.
  ASSERT_TRUE(tmpl::merge_template(config, {{"tag_1", nodes({"HK 01", "JP 01", "Info"})}}).ok());
  using L = std::vector<std::string>;
  // The nodes take the place of the placeholder, after the members written out before it and in
  // subscription order.
  EXPECT_EQ(outbound(config, "Proxy")["outbounds"].get<L>(), (L{"auto", "direct", "HK 01", "JP 01", "Info"}));
  EXPECT_EQ(outbound(config, "HongKong")["outbounds"].get<L>(), L{"HK 01"});
  EXPECT_EQ(outbound(config, "Japan")["outbounds"].get<L>(), L{"JP 01"});
  // No node matches this region. The group would be left without members, so it falls back to the
  // direct outbound.
  EXPECT_EQ(outbound(config, "TaiWan")["outbounds"].get<L>(), L{"direct"});
  // "Info" matches none of the regions, so it ends up here.
  EXPECT_EQ(outbound(config, "Others")["outbounds"].get<L>(), L{"Info"});
  EXPECT_EQ(outbound(config, "auto")["outbounds"].get<L>(), (L{"HK 01", "JP 01", "Info"}));
  // A filter is an instruction for the merge only and is removed from the group once it has been
  // applied.
  EXPECT_FALSE(outbound(config, "HongKong").contains("filter"));
  ASSERT_EQ(config["outbounds"].size(), 30u);
  // The template's own 27 outbounds keep indexes 0 to 26, and the three nodes follow them, which
  // makes 30.
  EXPECT_EQ(config["outbounds"][27]["tag"], "HK 01");
  EXPECT_FALSE(config.contains("endpoints"));

  // Information entries (remaining traffic, expiry) stay out of the URL test.
  Value again = embedded(kDefault);
  // The first merge used up the placeholders and filters of its copy, so this one starts from a
  // fresh template.
  ASSERT_TRUE(tmpl::merge_template(again, {{"tag_1", nodes({"剩余流量：10G", "🇺🇸 US 1"})}}).ok());
  EXPECT_EQ(outbound(again, "auto")["outbounds"].get<L>(), L{"🇺🇸 US 1"});
  EXPECT_EQ(outbound(again, "America")["outbounds"].get<L>(), L{"🇺🇸 US 1"});
}

TEST(TemplateMerge, MembersFiltersAndEndpoints) {
  using L = std::vector<std::string>;
  // Each group is one case and is named after it. The nodes merged in below are a1, b, a2, wg1 and
  // wg2, under the tag "sub".
  Value config = Value::parse(R"({"outbounds": [
    {"tag": "DIRECT", "type": "direct"},
    {"tag": "dup", "type": "selector", "outbounds": ["{all}", "b", "{all}", "{missing}"]},
    {"tag": "only-other", "type": "selector", "outbounds": ["{all}"],
     "filter": [{"action": "include", "keywords": ["a"], "for": ["other"]}]},
    {"tag": "only-sub", "type": "selector", "outbounds": ["{sub}"],
     "filter": [{"action": "include", "keywords": "^a", "for": "sub"}, "ignored", {"action": "exclude", "keywords": ["2"]}]},
    {"tag": "broken", "type": "selector", "outbounds": ["{all}"], "filter": [{"action": "include", "keywords": ["(a"]}]},
    {"tag": "empty", "type": "selector", "outbounds": [], "filter": [{"action": "include", "keywords": ["a"]}]},
    {"tag": "none-left", "type": "selector", "outbounds": ["{sub}"], "filter": [{"keywords": ["zzz"]}]},
    {"tag": "wg-own", "type": "wireguard"},
    {"tag": "no-members", "type": "urltest", "filter": "kept"}
  ], "endpoints": "replaced"})");
  Records sub = nodes({"a1", "b", "a2"});
  sub.push_back({{"tag", "wg1"}, {"type", "wireguard"}});
  sub.push_back({{"tag", "wg2"}, {"type", "wireguard"}});
  ASSERT_TRUE(tmpl::merge_template(config, {{"sub", sub}}).ok());

  // The first "{all}" brings in all five nodes. "b" and the second "{all}" add nothing new, and
  // "{missing}", which names no subscription, disappears.
  EXPECT_EQ(outbound(config, "dup")["outbounds"].get<L>(), (L{"a1", "b", "a2", "wg1", "wg2"}));
  // The filter is meant for the subscription "other", so the nodes of "sub" pass it untouched.
  EXPECT_EQ(outbound(config, "only-other")["outbounds"].get<L>(), (L{"a1", "b", "a2", "wg1", "wg2"}));
  // Filters apply one after another: "^a" leaves a1 and a2, then excluding "2" leaves a1. A plain
  // string does for "keywords" and "for" as well as a list, and the entry that is not an object is
  // skipped.
  EXPECT_EQ(outbound(config, "only-sub")["outbounds"].get<L>(), L{"a1"});
  // "(a" is not a valid pattern, so this filter removes nothing.
  EXPECT_EQ(outbound(config, "broken")["outbounds"].get<L>(), (L{"a1", "b", "a2", "wg1", "wg2"}));
  // The fallback is the tag of the template's outbound of type direct, here "DIRECT", and not a
  // fixed word.
  EXPECT_EQ(outbound(config, "empty")["outbounds"].get<L>(), L{"DIRECT"});
  EXPECT_FALSE(outbound(config, "empty").contains("filter"));
  // A filter without an action includes: "zzz" matches no node, so none is left. Had it excluded,
  // all five would have stayed.
  EXPECT_EQ(outbound(config, "none-left")["outbounds"].get<L>(), L{"DIRECT"});
  // Without a list of members the group is not touched, so even a filter of the wrong type stays.
  EXPECT_EQ(outbound(config, "no-members")["filter"], "kept");

  // WireGuard records, the template's own included, move to "endpoints" in order.
  ASSERT_EQ(config["endpoints"].size(), 3u);
  // The template's "endpoints" was a string and is replaced by the new list. Its own record comes
  // first, then wg1 and wg2.
  EXPECT_EQ(config["endpoints"][0]["tag"], "wg-own");
  EXPECT_EQ(config["endpoints"][2]["tag"], "wg2");
  L tags;
  for (const auto& o : config["outbounds"]) tags.push_back(o["tag"]);
  // The WireGuard records are gone from the outbounds, though groups such as "dup" still list them
  // as members. The other nodes follow the template's own entries.
  EXPECT_EQ(tags, (L{"DIRECT", "dup", "only-other", "only-sub", "broken", "empty", "none-left", "no-members", "a1",
                     "b", "a2"}));
}

TEST(TemplateMerge, Refusals) {
  Value no_outbounds = Value::object();
  EXPECT_EQ(tmpl::merge_template(no_outbounds, {}).error(), "template missing outbounds");
  // The inner braces hold a pair that starts with a string, so they build the object {"a": 1}, not
  // a list.
  Value not_list = {{"outbounds", {{"a", 1}}}};
  EXPECT_EQ(tmpl::merge_template(not_list, {}).error(), "template outbounds is not a list");
  // Without any direct outbound, empty groups fall back to "direct".
  Value plain = Value::parse(R"({"outbounds": [{"tag": "g", "type": "selector", "outbounds": []}, 7]})");
  ASSERT_TRUE(tmpl::merge_template(plain, {}).ok());
  EXPECT_EQ(plain["outbounds"][0]["outbounds"], Value::array({"direct"}));
  // An entry that is not an object is carried over unchanged.
  EXPECT_EQ(plain["outbounds"][1], 7);
}
