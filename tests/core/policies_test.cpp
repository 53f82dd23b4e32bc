// Application policies and the Clash resolve rule inside one process: expressions and their matching,
// the table's validation, the slot rules' recognition and order, the /app-policies answers with the
// close pass over tracked connections, the connection guard, and resolve markers routing a domain by
// its addresses through a running engine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_policies.hpp"
#include "app_policy_guard.hpp"
#include "clash_resolve.hpp"
#include "engine/api/controller.hpp"
#include "engine/inbound/mixed.hpp"
#include "engine_fixture.hpp"
#include "peers.hpp"

namespace zv::test {
namespace {

using namespace zv::engine;
namespace ap = vesmark::app_policies;
using ap::Kind;

// The piece is a string rather than a character so that multi-byte characters can be repeated: 256
// times the two bytes C3 A9 makes 512 bytes but 256 characters, which the length cases of the
// validation test depend on.
std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A table that does not compile is reported as a test failure and comes back as null, so a test
// that goes on to look something up asserts the pointer first.
ap::MatchersPtr table(const std::map<std::string, std::string>& policies) {
  auto t = ap::compile_policies(policies);
  EXPECT_TRUE(t) << t.error();
  return t ? *t : nullptr;
}

// The name is what follows the last slash, so "/usr/bin/other" gives "other". Without a slash,
// rfind returns npos and adding one wraps to 0, which makes the whole path the name. An empty path
// still leaves the process set, a different case from metadata with no process at all.
Metadata with_process(const std::string& path) {
  Metadata m;
  m.process = ProcessInfo{1234, 1000, path, path.substr(path.rfind('/') + 1)};
  return m;
}

TEST(AppPolicyExpressions, NamesMatchTheirApplicationsOnly) {
  // A plain name is case-sensitive, must start the path or follow a slash, and must end the path
  // or be followed by ".app/". That second ending is what lets "player" match the run file deep
  // inside player.app but not player-bin.
  EXPECT_EQ(ap::app_expression("firefox"), "(?:^|/)firefox(?:\\.app/|$)");
  // A name ending in .exe, in any letter case, takes the other form: case is ignored, either slash
  // may come before it, and it must end the path. The name itself keeps the case it was given.
  EXPECT_EQ(ap::app_expression("Chrome.EXE"), "(?i)(?:^|[\\\\/])Chrome\\.EXE$");
  // Each regular-expression metacharacter of the name is escaped, so it stands for itself. The
  // backslash is quoted here too, although compile_policies refuses a name that holds one:
  // building the expression and checking the name are separate steps.
  EXPECT_EQ(ap::app_expression("a.b*c+d?e^f$g{h}i(j)k|l[m]n\\o"),
            "(?:^|/)a\\.b\\*c\\+d\\?e\\^f\\$g\\{h\\}i\\(j\\)k\\|l\\[m\\]n\\\\o(?:\\.app/|$)");
  struct Case {
    std::string name, path;
    bool hit;
  } cases[] = {
      {"Code.exe", "C:\\Apps\\code.EXE", true},
      {"Code.exe", "/opt/x/Code.exe", true},
      {"Code.exe", "Code.exe", true},
      {"Code.exe", "/opt/x/MyCode.exe", false},
      {"player", "/usr/lib/player/player", true},
      {"player", "/Applications/player.app/Contents/MacOS/run", true},
      {"player", "player", true},
      {"player", "/usr/bin/player-bin", false},
      {"player", "/usr/bin/Player", false},
      {"a.b", "/usr/bin/axb", false},  // the period is literal
      {"Telegram Desktop", "/opt/Telegram Desktop", true},
  };
  // Each case compiles a table with its one name alone, so a miss shows up as inherit and cannot
  // be hidden by a hit from another entry.
  for (const auto& c : cases) {
    auto t = table({{c.name, "direct"}});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->policy({c.path}), c.hit ? Kind::direct : Kind::inherit) << c.name << " on " << c.path;
  }
}

TEST(AppPolicyExpressions, PrecedenceAndMissingProcesses) {
  // With several matches the kind decides, in the order block, proxy, direct, and not the position
  // of the path in the list: below, block wins from the second path and proxy wins from the first,
  // both over direct.
  auto t = table({{"game", "direct"}, {"Game.exe", "block"}, {"tool", "proxy"}});
  ASSERT_TRUE(t);
  // /x/game matches only "game"; C:\x\game.exe matches only "Game.exe"; a path list can hold both.
  EXPECT_EQ(t->policy({"/x/game"}), Kind::direct);
  EXPECT_EQ(t->policy({"/x/game", "C:\\x\\GAME.exe"}), Kind::block);
  EXPECT_EQ(t->policy({"/x/tool", "/x/game"}), Kind::proxy);
  // Empty paths are skipped and the search goes on with the next one, so a list with nothing that
  // matches ends as inherit.
  EXPECT_EQ(t->policy({"", "/x/other"}), Kind::inherit);
  // An expression that matches the empty text never matches a missing path.
  ap::Matchers empty_match;
  ASSERT_TRUE(empty_match.add(Kind::block, "^$"));
  empty_match.build();
  EXPECT_EQ(empty_match.policy({""}), Kind::inherit);
  // No process, and a process whose path is empty, are treated alike: both inherit, whatever the
  // table holds.
  EXPECT_EQ(ap::policy_of(*t, Metadata{}), Kind::inherit);
  EXPECT_EQ(ap::policy_of(*t, with_process("")), Kind::inherit);
  EXPECT_EQ(ap::policy_of(*t, with_process("/usr/games/game")), Kind::direct);
}

TEST(AppPolicyExpressions, ManyExpressionsInOneKind) {
  std::map<std::string, std::string> many;
  // Even numbers become block and odd ones proxy, so each kind gets 512 names of over 200
  // characters, more than 100 KB of expression text to be matched as one set.
  for (int i = 0; i < 1024; ++i) many[fmt::format("app-{}-{}", i, repeat("x", 200))] = i % 2 == 0 ? "block" : "proxy";
  auto t = table(many);
  ASSERT_TRUE(t);
  // The look-ups take the highest number of each kind, 1022 and 1023, so a set that dropped its
  // later expressions would fail here. 1024 was not added and must inherit.
  EXPECT_EQ(t->policy({"/opt/app-1022-" + repeat("x", 200)}), Kind::block);
  EXPECT_EQ(t->policy({"/opt/app-1023-" + repeat("x", 200)}), Kind::proxy);
  EXPECT_EQ(t->policy({"/opt/app-1024-" + repeat("x", 200)}), Kind::inherit);
}

// The name limit is 256 characters, not bytes: 256 two-byte characters pass at 512 bytes and 257
// fail, just as with plain letters. Slashes of both kinds, NUL, carriage return and line feed are
// refused. The NUL case passes its length of 3, since a bare literal would end at the NUL. A
// policy must be spelled exactly, and inherit cannot be written down: it is what absence from the
// table means.
TEST(AppPolicyTable, ValidationErrors) {
  struct Case {
    std::map<std::string, std::string> map;
    std::string error;  // empty = valid
  } cases[] = {
      {{}, ""},
      {{{"zoom", "block"}, {"steam", "proxy"}, {"x.exe", "direct"}}, ""},
      {{{repeat("\xC3\xA9", 256), "block"}}, ""},
      {{{std::string(256, 'a'), "block"}}, ""},
      {{{repeat("\xC3\xA9", 257), "block"}}, "invalid application name"},
      {{{std::string(257, 'a'), "block"}}, "invalid application name"},
      {{{"", "block"}}, "invalid application name"},
      {{{"bin/app", "block"}}, "invalid application name"},
      {{{"C:\\app.exe", "block"}}, "invalid application name"},
      {{{std::string("a\0b", 3), "block"}}, "invalid application name"},
      {{{"a\rb", "block"}}, "invalid application name"},
      {{{"a\nb", "block"}}, "invalid application name"},
      {{{"zoom", "inherit"}}, "invalid application policy"},
      {{{"zoom", "Block"}}, "invalid application policy"},
      {{{"zoom", ""}}, "invalid application policy"},
  };
  for (const auto& c : cases) {
    auto t = ap::compile_policies(c.map);
    EXPECT_EQ(t ? "" : t.error(), c.error) << (c.map.empty() ? "{}" : c.map.begin()->first);
  }
  // The table may hold 1024 entries; one more is refused even though its name and its policy are
  // valid.
  std::map<std::string, std::string> full;
  for (int i = 0; i < 1024; ++i) full["app" + std::to_string(i)] = "direct";
  EXPECT_TRUE(ap::compile_policies(full));
  full["one-more"] = "block";
  EXPECT_EQ(ap::compile_policies(full).error(), "too many application policies");
}

Options decode(const std::string& text) { return decode_options(text, standard_registries()); }

// Dumping the parsed JSON sorts the keys and drops the spacing, so an expected text must go
// through parse and dump as well before it is compared. The options must have a route.
std::vector<std::string> rule_texts(const Options& o) {
  std::vector<std::string> out;
  for (const auto& r : o.route->rules) out.push_back(r.raw.dump());
  return out;
}

// The block slot carries one application's expression and "^$". The latter matches nothing but
// empty text, and since empty paths are skipped during matching, it adds no application.
constexpr const char* kBlock = R"j({"inbound":["zorvantel-app-block"],"process_path_regex":["(?:^|/)zoom(?:\\.app/|$)","^$"],"action":"reject"})j";
// With "^$" as its one expression, this slot stands for a kind that has no applications yet.
constexpr const char* kProxy = R"j({"inbound":["zorvantel-app-proxy"],"process_path_regex":["^$"],"outbound":"select"})j";
// The inbound is a plain string here and a list in the other two; both forms must be recognised.
// The expression has no anchors and ignores case, so it hits anywhere in a path, as in
// "/games/STEAM/run".
constexpr const char* kDirect = R"j({"inbound":"zorvantel-app-direct","process_path_regex":["(?i)steam","^$"],"outbound":"direct"})j";

TEST(AppPolicySlots, RecognisedMovedToTheFrontAndChecked) {
  const std::string a = R"({"domain":["a.example"],"outbound":"direct"})";
  // A name that shares the slots' prefix but is not one of the three is an ordinary rule and keeps
  // its place among the others.
  const std::string other = R"({"inbound":["zorvantel-app-other"],"outbound":"direct"})";
  // A slot's name beside a second inbound does not make a slot, so this rule must stay where it is
  // and not count as a duplicate of the block slot.
  const std::string two = R"({"inbound":["zorvantel-app-block","in"],"action":"reject"})";
  const std::string b = R"({"ip_cidr":["10.0.0.0/8"],"outbound":"direct"})";
  // The rules go in as a, direct, other, block, two, proxy, b and must come out as block, proxy,
  // direct, a, other, two, b: the slots in their fixed order, the rest in the order they had.
  auto options = decode(fmt::format(R"({{"route":{{"rules":[{},{},{},{},{},{},{}]}}}})", a, kDirect, other, kBlock, two,
                                    kProxy, b));
  CreateContext cc;
  // This call does two things: it reorders the rules inside the options, and it leaves in the
  // create context a policy state whose first table is compiled from the slots' own expressions.
  ASSERT_TRUE(ap::prepare_app_policies(cc, options));
  auto texts = rule_texts(options);
  ASSERT_EQ(texts.size(), 7U);
  EXPECT_NE(texts[0].find("zorvantel-app-block"), std::string::npos);
  EXPECT_NE(texts[1].find("zorvantel-app-proxy"), std::string::npos);
  EXPECT_NE(texts[2].find("zorvantel-app-direct"), std::string::npos);
  EXPECT_EQ(texts[3], nlohmann::json::parse(a).dump());
  EXPECT_EQ(texts[4], nlohmann::json::parse(other).dump());
  EXPECT_EQ(texts[5], nlohmann::json::parse(two).dump());
  EXPECT_EQ(texts[6], nlohmann::json::parse(b).dump());
  auto state = ap::policy_state(cc);
  ASSERT_TRUE(state);
  auto t = state->current();
  EXPECT_EQ(t->policy({"/usr/bin/zoom"}), Kind::block);
  EXPECT_EQ(t->policy({"/games/STEAM/run"}), Kind::direct);
  EXPECT_EQ(t->policy({"/usr/bin/firefox"}), Kind::inherit);

  struct Case {
    std::string rules;
    std::string error;
  } cases[] = {
      {fmt::format("{},{}", kBlock, kProxy), "incomplete application policy slots"},
      {fmt::format("{},{},{},{}", kBlock, kProxy, kDirect, kBlock), "duplicate application policy slot"},
      {fmt::format("{},{},{}", kBlock, kProxy,
                   R"({"inbound":["zorvantel-app-direct"],"process_path_regex":["(unclosed"],"outbound":"direct"})"),
       "application policy: error parsing regexp: missing ): (unclosed"},
  };
  // The slots are accepted as a full set of three or not at all. A failure leaves no state in the
  // context, so nothing later can take the policies for switched on.
  for (const auto& c : cases) {
    auto o = decode(fmt::format(R"({{"route":{{"rules":[{}]}}}})", c.rules));
    CreateContext cx;
    auto s = ap::prepare_app_policies(cx, o);
    EXPECT_EQ(s ? "" : s.error(), c.error) << c.rules;
    EXPECT_FALSE(ap::policy_state(cx));
  }
  // Without slots nothing changes and the features stay off.
  for (const std::string& text : {std::string(R"({"outbounds":[]})"), fmt::format(R"({{"route":{{"rules":[{},{}]}}}})", b, a)}) {
    auto o = decode(text);
    // The first text has no route, so the options hold none and there are no rules to read; the
    // second has a route with two ordinary rules, which must keep their order.
    auto before = o.route ? rule_texts(o) : std::vector<std::string>{};
    CreateContext cx;
    ASSERT_TRUE(ap::prepare_app_policies(cx, o));
    EXPECT_EQ(o.route ? rule_texts(o) : std::vector<std::string>{}, before);
    EXPECT_FALSE(ap::policy_state(cx));
  }
}

// Tracked connections as the engine keeps them, each noting whether it was closed.
struct Tracked {
  ConnectionRegistry registry;
  // The counts add up over all passes and are not reset, so later checks in a test expect running
  // totals.
  std::map<std::string, int> closes;  // by process path
  // In the order of adding, so that a test can pick a connection by its index to change it or to
  // remove it from the registry.
  std::vector<TrackedPtr> held;

  // The close callback keeps a pointer to this object, so it must not be copied or moved once a
  // connection has been added. The callback just counts: the connection stays in the registry and
  // a later pass can close it again.
  void add(const std::string& path, bool has_process = true) {
    Metadata m = has_process ? with_process(path) : Metadata{};
    auto t = registry.add(m, [this, path] { ++closes[path]; });
    // The close pass passes over connections that are not marked as routed, so without this every
    // count would stay 0.
    t->routed = true;
    held.push_back(t);
  }
  // Indexing the map creates a missing entry as 0, so a path that was not closed reads as zero.
  int closed(const std::string& path) { return closes[path]; }
};

// The checks run in a fixed order: the secret, the method, the body's length and shape, then the
// names and policies. So a GET without a secret is answered 401, not 405, and nothing about the
// route shows before the secret is right. The header must equal "Bearer " and the secret exactly:
// a trailing space or a lower-case scheme fails.
TEST(AppPolicyRoute, AnswersInOrder) {
  const std::string secret(32, 's');
  const std::string bearer = "Bearer " + secret;
  ap::PolicyState state(table({{"zoom", "block"}}));
  Tracked tracked;
  struct Case {
    std::string auth, method, body;
    // The caller says whether the body went over its limit; such a request is refused even when
    // the body it passes along is valid by itself.
    bool too_long;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"", "PUT", "{}", false, 401, "unauthorized\n"},
      {"Bearer " + std::string(31, 's'), "PUT", "{}", false, 401, "unauthorized\n"},
      {secret, "PUT", "{}", false, 401, "unauthorized\n"},
      {bearer + " ", "PUT", "{}", false, 401, "unauthorized\n"},
      {"bearer " + secret, "PUT", "{}", false, 401, "unauthorized\n"},
      {"", "GET", "", false, 401, "unauthorized\n"},
      {bearer, "GET", "", false, 405, "method not allowed\n"},
      {bearer, "POST", "{}", false, 405, "method not allowed\n"},
      {bearer, "PUT", "", false, 400, "invalid policies\n"},
      {bearer, "PUT", "null", false, 400, "invalid policies\n"},
      {bearer, "PUT", "[]", false, 400, "invalid policies\n"},
      {bearer, "PUT", "\"zoom\"", false, 400, "invalid policies\n"},
      {bearer, "PUT", R"({"zoom":1})", false, 400, "invalid policies\n"},
      {bearer, "PUT", R"({"zoom":null})", false, 400, "invalid policies\n"},
      {bearer, "PUT", R"({} {})", false, 400, "invalid policies\n"},
      {bearer, "PUT", R"({"zoom":"block"} x)", false, 400, "invalid policies\n"},
      {bearer, "PUT", R"({"zoom":"block"})", true, 400, "invalid policies\n"},
      {bearer, "PUT", R"({"bin/zoom":"block"})", false, 400, "invalid application name\n"},
      {bearer, "PUT", R"({"zoom":"inherit"})", false, 400, "invalid application policy\n"},
  };
  for (const auto& c : cases) {
    auto r = ap::handle_put(state, &tracked.registry, secret, c.auth, c.method, c.body, c.too_long);
    EXPECT_EQ(r.status, c.status) << c.auth << " " << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.auth << " " << c.method << " " << c.body;
    EXPECT_FALSE(r.json);
    EXPECT_EQ(r.allow_put, c.status == 405);
  }
  // None of them changed the table.
  EXPECT_EQ(state.current()->policy({"/usr/bin/zoom"}), Kind::block);

  // The body has 1025 distinct names, one over the table's limit, so the JSON is well formed and
  // the refusal comes from the table's validation.
  std::string too_many = "{";
  for (int i = 0; i < 1025; ++i) too_many += fmt::format("{}\"a{}\":\"block\"", i == 0 ? "" : ",", i);
  too_many += "}";
  auto r = ap::handle_put(state, &tracked.registry, secret, bearer, "PUT", too_many, false);
  EXPECT_EQ(r.body, "too many application policies\n");
  // Space around the object is allowed, while a second value or stray text after it is not. An
  // empty object is a valid table and replaces the old one, so the application that was blocked
  // now inherits.
  auto ok = ap::handle_put(state, &tracked.registry, secret, bearer, "PUT", " {} \n", false);
  EXPECT_EQ(ok.status, 200U);
  EXPECT_TRUE(ok.json);
  EXPECT_EQ(ok.body, "{\"applied\":true,\"closed\":0}\n");
  EXPECT_EQ(state.current()->policy({"/usr/bin/zoom"}), Kind::inherit);
}

TEST(AppPolicyRoute, ClosePassFollowsTheChange) {
  const std::string secret(40, 'k');
  const std::string bearer = "Bearer " + secret;
  ap::PolicyState state(table({{"steam", "direct"}, {"zoom", "block"}, {"mail", "proxy"}}));
  Tracked tracked;
  // This order fixes the indexes in held: 0 and 1 are the two connections of one application, 2 is
  // the blocked one, 3 mail, 4 other, and 5 the one without a process.
  for (const char* p : {"/usr/bin/steam", "/usr/bin/steam", "/usr/bin/zoom", "/usr/bin/mail", "/usr/bin/other"}) tracked.add(p);
  tracked.add("none", false);
  auto put = [&](const std::string& body) {
    auto r = ap::handle_put(state, &tracked.registry, secret, bearer, "PUT", body, false);
    EXPECT_EQ(r.status, 200U) << r.body;
    return r.body;
  };
  // Moving steam from direct to proxy closes its two connections; the others keep their kinds, but a
  // blocked application's connections are closed again whenever they are still there.
  EXPECT_EQ(put(R"({"steam":"proxy","zoom":"block","mail":"proxy"})"), "{\"applied\":true,\"closed\":3}\n");
  // The three closed are the two connections whose kind went from direct to proxy and the one
  // still blocked; mail was proxy and stays proxy, so it is left alone.
  EXPECT_EQ(tracked.closed("/usr/bin/steam"), 2);
  EXPECT_EQ(tracked.closed("/usr/bin/zoom"), 1);
  EXPECT_EQ(tracked.closed("/usr/bin/mail"), 0);
  // The same table again closes only the blocked one.
  EXPECT_EQ(put(R"({"steam":"proxy","zoom":"block","mail":"proxy"})"), "{\"applied\":true,\"closed\":1}\n");
  EXPECT_EQ(tracked.closed("/usr/bin/steam"), 2);
  // The empty table closes every connection whose kind was not inherit; without process information a
  // connection is never touched.
  EXPECT_EQ(put("{}"), "{\"applied\":true,\"closed\":4}\n");
  // Four were closed: the two proxied connections of the first application, the blocked one and
  // mail. Losing a block counts as a change like the others, and other had no entry before or
  // after.
  EXPECT_EQ(tracked.closed("/usr/bin/steam"), 4);
  EXPECT_EQ(tracked.closed("/usr/bin/mail"), 1);
  EXPECT_EQ(tracked.closed("/usr/bin/other"), 0);
  EXPECT_EQ(tracked.closed("none"), 0);
  // A change from inherit to a kind closes as well, since the connection was routed before the
  // policy applied to it.
  EXPECT_EQ(put(R"({"other":"direct"})"), "{\"applied\":true,\"closed\":1}\n");
  EXPECT_EQ(tracked.closed("/usr/bin/other"), 1);
  // A connection that ended is not counted; one that is not routed yet is not looked at.
  tracked.registry.remove(tracked.held[4]->id);
  // Both applications become blocked, yet one connection is counted: index 4 has left the
  // registry, index 0 is no longer marked as routed, and that leaves index 1.
  tracked.held[0]->routed = false;
  EXPECT_EQ(put(R"({"other":"block","steam":"block"})"), "{\"applied\":true,\"closed\":1}\n");
  // Without a tracker of connections the table still changes.
  EXPECT_EQ(ap::handle_put(state, nullptr, secret, bearer, "PUT", "{}", false).body, "{\"applied\":true,\"closed\":0}\n");
  EXPECT_EQ(state.current()->policy({"/usr/bin/steam"}), Kind::inherit);
}

class CountingStream final : public Stream {
 public:
  // The counter lives outside the stream because the guard takes ownership and a blocked stream is
  // gone by the time it is checked. Destruction does not count, so a count of 1 means that close
  // was really called.
  explicit CountingStream(int& closes) : closes_(closes) {}
  task<size_t> read_some(asio::mutable_buffer) override { co_return 0; }
  task<void> write_all(asio::const_buffer) override { co_return; }
  void shutdown_write() override {}
  void close() override { ++closes_; }

 private:
  int& closes_;
};

class CountingPackets final : public PacketConn {
 public:
  explicit CountingPackets(int& closes) : closes_(closes) {}
  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer) override { co_return std::pair<size_t, Destination>{}; }
  task<void> send(asio::const_buffer, const Destination&) override { co_return; }
  void close() override { ++closes_; }

 private:
  int& closes_;
};

TEST(AppPolicyGuard, ClosesWhatTheLiveTableBlocks) {
  auto state = std::make_shared<ap::PolicyState>(table({{"zoom", "block"}, {"steam", "direct"}}));
  auto guard = std::make_shared<ap::PolicyGuard>(state);
  // An outbound to fill the guard's last argument. It is a block outbound in spite of the
  // variable's name, and since the cases end both ways with it, the verdict comes from the table
  // and not from here.
  auto direct = std::make_shared<BlockOutbound>("b");
  struct Case {
    Metadata m;
    bool blocked;
  } cases[] = {{with_process("/usr/bin/zoom"), true}, {with_process("/usr/bin/steam"), false}, {Metadata{}, false}};
  for (const auto& c : cases) {
    int closes = 0;
    // A blocked stream is closed once and null comes back in its place; otherwise the stream is
    // returned still open. Packet connections follow the same rule.
    auto out = guard->routed_connection(std::make_unique<CountingStream>(closes), c.m, nullptr, *direct);
    EXPECT_EQ(out == nullptr, c.blocked);
    EXPECT_EQ(closes, c.blocked ? 1 : 0);
    int pclose = 0;
    auto pc = guard->routed_packet_connection(std::make_unique<CountingPackets>(pclose), c.m, nullptr, *direct);
    EXPECT_EQ(pc == nullptr, c.blocked);
    EXPECT_EQ(pclose, c.blocked ? 1 : 0);
    int fclose = 0;
    // A flow has nothing to close at this point, so a tracker comes back even for a blocked
    // application. The block takes effect in attach_flow, which then runs the given close function
    // at once.
    auto flow = guard->routed_flow(c.m, nullptr, *direct);
    ASSERT_TRUE(flow);
    flow->attach_flow([&] { ++fclose; });
    EXPECT_EQ(fclose, c.blocked ? 1 : 0);
  }
  // A flow is judged by the table in force when it is attached.
  auto flow = guard->routed_flow(with_process("/usr/bin/steam"), nullptr, *direct);
  (void)state->exchange(table({{"steam", "block"}}));
  // The application was direct when routed_flow was called and is blocked by now; attaching must
  // already run the close function.
  int fclose = 0;
  flow->attach_flow([&] { ++fclose; });
  EXPECT_EQ(fclose, 1);
}

TEST(AppPolicyRules, WrappersConsultTheLiveTable) {
  auto options = decode(fmt::format(R"({{"outbounds":[{{"type":"direct","tag":"direct"}},
      {{"type":"selector","tag":"select","outbounds":["direct"]}}],
      "route":{{"rules":[{},{},{}]}}}})", kBlock, kProxy, kDirect));
  CreateContext cc;
  ASSERT_TRUE(ap::prepare_app_policies(cc, options));
  // Taken out before the context moves into the engine. This is the same state the wrappers get,
  // so an exchange on it is seen by their next match.
  auto state = ap::policy_state(cc);
  auto e = Engine::create(std::move(cc), std::move(options));
  ASSERT_TRUE(e) << e.error();
  auto& router = (*e)->router();
  std::vector<std::shared_ptr<ap::LivePolicyRule>> live;
  for (Kind k : ap::kKinds) {
    // The kind's number is used as the rule's index, which works because prepare_app_policies put
    // the slots first in the order block 0, proxy 1, direct 2. A different order there or in the
    // kinds would pair a wrapper with the wrong action.
    auto r = std::make_shared<ap::LivePolicyRule>(router.rules()[static_cast<size_t>(k)], state, k);
    live.push_back(r);
  }
  // A wrapper names itself after its kind but takes its action and its type from the slot it
  // wraps: reject for block, the "select" outbound for proxy.
  EXPECT_EQ(live[0]->to_string(), "application-policy=block");
  EXPECT_EQ(live[1]->to_string(), "application-policy=proxy");
  EXPECT_EQ(live[2]->to_string(), "application-policy=direct");
  EXPECT_EQ(live[0]->action().kind, ActionKind::reject);
  EXPECT_EQ(live[1]->action().outbound_tag, "select");
  EXPECT_EQ(live[0]->type(), "default");
  Metadata zoom = with_process("/usr/bin/zoom");
  Metadata steam = with_process("/opt/Steam/steam");
  Metadata bare;
  EXPECT_TRUE(live[0]->match(zoom));
  EXPECT_FALSE(live[2]->match(zoom));
  EXPECT_TRUE(live[2]->match(steam));
  EXPECT_FALSE(live[0]->match(bare));
  EXPECT_FALSE(live[0]->match(bare));
  // The slots as the engine built them never match by themselves: no inbound has their names.
  Metadata via_slot_name = zoom;
  via_slot_name.inbound_tag = "in";
  EXPECT_FALSE(router.rules()[0]->match(via_slot_name));
  (void)state->exchange(table({{"zoom", "proxy"}}));
  // The wrappers were not rebuilt after the exchange: the same application leaves the block rule
  // and enters the proxy rule because each match reads the current table.
  EXPECT_FALSE(live[0]->match(zoom));
  EXPECT_TRUE(live[1]->match(zoom));
  (void)(*e)->close();
}

// The controller checks that only apply when slots exist, and the engine controller's own refusal to
// run without a secret where other local users can reach it.
TEST(AppPolicyController, RefusedAddressesAndSecrets) {
  // The factory is a global setting, so the test puts the engine's own one back before its second
  // half, and later tests see the default again.
  engine::set_controller_factory(ap::new_policy_controller);
  // The shortest secret that is accepted with slots; the case with 31 characters is refused.
  const std::string good(32, 'x');
  struct Case {
    std::string address, secret;
    bool ok;
  } cases[] = {
      {"127.0.0.1:20001", good, true},      {"localhost:20001", good, true},
      {"[::1]:20001", good, true},          {"0.0.0.0:20001", good, false},
      {":20001", good, false},              {"127.0.0.1:1023", good, false},
      {"127.0.0.1:1024", good, true},       {"127.0.0.1:20001", std::string(31, 'x'), false},
      {"127.0.0.1:20001", "", false},       {"127.0.0.1", good, false},
  };
  for (const auto& c : cases) {
    for (bool slots : {true, false}) {
      std::string config = fmt::format(R"({{"outbounds":[{{"type":"direct","tag":"direct"}},
        {{"type":"selector","tag":"select","outbounds":["direct"]}}],
        "route":{{"rules":[{}]}},
        "experimental":{{"clash_api":{{"external_controller":"{}","secret":"{}"}}}}}})",
                                       slots ? fmt::format("{},{},{}", kBlock, kProxy, kDirect) : std::string(R"({"domain":"x","outbound":"direct"})"),
                                       c.address, c.secret);
      auto options = decode(config);
      CreateContext cc;
      ASSERT_TRUE(ap::prepare_app_policies(cc, options));
      auto e = Engine::create(std::move(cc), std::move(options));
      bool want = !slots || c.ok;
      EXPECT_EQ(e.ok(), want) << c.address << " secret " << c.secret.size() << " slots " << slots;
      if (!e) {
        EXPECT_EQ(e.error(), "application controller must use an authenticated loopback address");
      }
      if (e) (void)(*e)->close();
    }
  }
  engine::set_controller_factory(engine::make_controller);

  auto e = Engine::create(CreateContext{}, decode(R"({"outbounds":[{"type":"direct","tag":"direct"}]})"));
  ASSERT_TRUE(e);
  ClashApiOptions o;
  // Port 0 lets the system choose a free one, so the failed start below cannot come from a port in
  // use. Making the controller succeeds, and the demand for a secret is enforced when it starts,
  // even on a loopback address.
  o.external_controller = "127.0.0.1:0";
  o.require_secret = true;
  auto c = make_controller((*e)->context(), o);
  ASSERT_TRUE(c);
  CloseList closers;
  auto s = (*c)->start(Stage::start, closers);
  EXPECT_FALSE(s);
  (void)(*c)->close();
  (void)(*e)->close();
}

TEST(ClashResolveMarker, OnlyTheExactMarkerIsAccepted) {
  struct Case {
    std::string rule;
    // A rule can be recognised as a marker and still be invalid. Here the name beside a second
    // inbound does count as a marker, unlike with the policy slots, so a malformed marker can be
    // refused with an error and not pass as an ordinary rule.
    bool marker, valid;
  } cases[] = {
      {R"({"inbound":["zorvantel-clash-resolve"],"action":"resolve"})", true, true},
      {R"({"inbound":"zorvantel-clash-resolve","action":"resolve"})", true, true},
      {R"({"type":"default","inbound":["zorvantel-clash-resolve"],"action":"resolve"})", true, true},
      {R"({"inbound":["zorvantel-clash-resolve"],"action":"resolve","domain":["a.example"]})", true, false},
      {R"({"inbound":["zorvantel-clash-resolve","in"],"action":"resolve"})", true, false},
      {R"({"inbound":["zorvantel-clash-resolve"],"action":"resolve","invert":true})", true, false},
      {R"({"inbound":["zorvantel-clash-resolve"],"action":"resolve","strategy":"ipv4_only"})", true, false},
      {R"({"inbound":["zorvantel-clash-resolve"],"outbound":"direct"})", true, false},
      {R"({"inbound":["in"],"action":"resolve"})", false, false},
      {R"({"type":"logical","mode":"and","rules":[{"inbound":["zorvantel-clash-resolve"]}],"action":"resolve"})", false, false},
  };
  for (const auto& c : cases) {
    auto rule = read_rule(nlohmann::json::parse(c.rule), "route.rules[0]", false);
    EXPECT_EQ(vesmark::clash_resolve::is_marker(rule), c.marker) << c.rule;
    EXPECT_EQ(vesmark::clash_resolve::is_valid_marker(rule), c.valid) << c.rule;
  }
}

// A running engine built the way vesmark-core builds it, with recording outbounds.
struct ResolveEngine {
  // The order matters: the policies change the options before the engine is created from them, and
  // the markers are replaced in the finished router before it starts to serve. A failure before
  // the start leaves the engine null and the reason in error; a failed start keeps the engine, and
  // the destructor closes it.
  explicit ResolveEngine(const std::string& config) {
    auto registries = test_registries(recorder);
    Options options = decode_options(config, *registries);
    CreateContext cc;
    // The engine must be created with the same registries that decoded the options, since the
    // "recording" outbound type is known through them.
    cc.registries = registries;
    if (auto s = ap::prepare_app_policies(cc, options); !s) {
      error = s.error();
      return;
    }
    auto e = Engine::create(std::move(cc), std::move(options));
    if (!e) {
      error = e.error();
      return;
    }
    engine = std::move(*e);
    if (auto s = vesmark::clash_resolve::install_clash_resolve(engine->context(), engine->router(), engine->options().route); !s) {
      error = s.error();
      (void)engine->close();
      // With the engine gone, a test can tell the failure by the null pointer, and the destructor
      // does not close it a second time.
      engine.reset();
      return;
    }
    if (auto s = engine->start(); !s) error = s.error();
  }
  ~ResolveEngine() {
    if (engine) (void)engine->close();
  }
  // The configuration asks for port 0, so the real one is read from the listening socket. The
  // first inbound must be the mixed one, as the cast's result is used unchecked.
  [[nodiscard]] uint16_t port() const { return dynamic_cast<MixedInbound*>(engine->inbounds().at(0).get())->local_endpoint().port(); }

  // Sends a proxy request for `host` and returns the outbound that carried it.
  std::string route(const std::string& host, uint16_t peer_port) {
    tcp::iostream s(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    // A request that gets stuck ends with an empty status line after this time and does not hang
    // the test.
    s.expires_after(std::chrono::seconds(30));
    s << fmt::format("GET http://{0}:{1}/ HTTP/1.1\r\nHost: {0}:{1}\r\nConnection: close\r\n\r\n", host, peer_port)
      << std::flush;
    std::string status;
    // Waiting for the status line gives the engine time to choose and record an outbound before
    // the recorder is read.
    std::getline(s, status);
    auto got = recorder->take();
    // Anything but exactly one outbound comes back as a text with the count and the status, which
    // equals no tag, so the comparison fails and says why.
    return got.size() == 1 ? got.front() : fmt::format("{} outbounds, status {}", got.size(), status);
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<Engine> engine;
  std::string error;
};

TEST(ClashResolve, DomainsAreRoutedByTheirAddressesFromTheMarkerOn) {
  Peers peers;
  // The four outbounds share one port and differ in their tags alone, so the recorded tag shows
  // which rule was chosen. Unmatched requests go to "final".
  auto config = [&](const std::string& rules) {
    return fmt::format(R"({{
      "log": {{"level": "debug"}},
      "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
      "outbounds": [
        {{"type": "recording", "tag": "final", "port": {0}}},
        {{"type": "recording", "tag": "before", "port": {0}}},
        {{"type": "recording", "tag": "loopback", "port": {0}}},
        {{"type": "recording", "tag": "named", "port": {0}}}
      ],
      "route": {{"rules": [{1}], "final": "final"}}
    }})",
                       peers.http_port(), rules);
  };
  const std::string marker = R"({"inbound":["zorvantel-clash-resolve"],"action":"resolve"})";
  const std::string cidr = R"({"ip_cidr":["127.0.0.0/8"],"outbound":"loopback"})";
  const std::string before = R"({"ip_cidr":["127.0.0.0/8"],"outbound":"before"})";
  // An address rule before the marker does not see a domain's addresses; the same rule after it does.
  ResolveEngine with(config(fmt::format(R"({},{},{},{{"domain":["localhost"],"outbound":"named"}})", before, marker, cidr)));
  ASSERT_TRUE(with.engine) << with.error;
  // The first address rule sees a bare name and passes, the marker looks the name up, and the
  // second address rule then holds 127.0.0.1. The rule for the name itself stands last, so a
  // look-up that did not take effect would show as "named".
  EXPECT_EQ(with.route("localhost", peers.http_port()), "loopback");
  // An address destination matches without a look-up, by the first rule that holds it.
  EXPECT_EQ(with.route("127.0.0.1", peers.http_port()), "before");
  // A name that does not resolve goes on through the rules without addresses.
  EXPECT_EQ(with.route("no-such-host.invalid", peers.http_port()), "final");

  // The counterpart without a marker: the address rule comes first but has no address to compare
  // with for a domain, so the name rule wins.
  ResolveEngine without(config(fmt::format(R"({},{{"domain":["localhost"],"outbound":"named"}})", cidr)));
  ASSERT_TRUE(without.engine) << without.error;
  EXPECT_EQ(without.route("localhost", peers.http_port()), "named");

  // Several markers are all replaced; the engine's router sees the resolve rule in their places.
  ResolveEngine twice(config(fmt::format("{},{},{}", marker, marker, cidr)));
  ASSERT_TRUE(twice.engine) << twice.error;
  EXPECT_EQ(twice.engine->router().rules()[0]->to_string(), "clash-resolve");
  EXPECT_EQ(twice.engine->router().rules()[1]->to_string(), "clash-resolve");
  EXPECT_EQ(twice.route("localhost", peers.http_port()), "loopback");

  // The extra domain makes this a marker that is recognised but not valid, so the install step
  // fails and the engine is not started.
  ResolveEngine bad(config(R"({"inbound":["zorvantel-clash-resolve"],"action":"resolve","domain":["x"]})"));
  EXPECT_FALSE(bad.engine);
  EXPECT_EQ(bad.error, "invalid Clash resolve marker");
}

}  // namespace
}  // namespace zv::test
