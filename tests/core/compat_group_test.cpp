// The clash-* groups: option checks in their order, the expected-status grammar, the registrable-domain
// key, the member order of each group kind (a table of cases over the group's state), dialling through
// the order, and health checks against loopback servers that answer 204 or 500.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "compat_group.hpp"
#include "engine_fixture.hpp"
#include "peers.hpp"

using namespace zv;
using namespace zv::test;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using asio::ip::tcp;
using vesmark::CompatGroup;

namespace {

// Makes a new set of registries per call: the fixture's types with their own Recorder, plus the
// clash-* groups. Without the second step a configuration naming a clash-* type could not be
// built.
std::shared_ptr<engine::Registries> group_registries() {
  auto r = test_registries(std::make_shared<Recorder>());
  vesmark::register_compat_groups(*r);
  return r;
}

// Members a, b and c (direct), t (TCP only) and u (UDP only), and one group built from `group`.
struct Built {
  std::unique_ptr<engine::Engine> engine;
  engine::CloseList closers;
  // Points into the engine, which owns the group. It stays null when the engine could not be
  // built, so tests check it before use.
  CompatGroup* group = nullptr;
  // The time the group sees. Tests add minutes to it to let sticky bindings run out without
  // waiting.
  CompatGroup::Clock::time_point now = CompatGroup::Clock::now();

  // Builds an engine around one group, which must be tagged "g" to be found below. A constructor
  // can't return an error, so a failed build is recorded as a test failure and leaves engine and
  // group null.
  explicit Built(const std::string& group_json) {
    auto e = build_engine(fmt::format(R"({{"outbounds": [
        {{"type": "direct", "tag": "a"}}, {{"type": "direct", "tag": "b"}}, {{"type": "direct", "tag": "c"}},
        {{"type": "direct", "tag": "t", "network": "tcp"}}, {{"type": "direct", "tag": "u", "network": "udp"}},
        {}]}})",
                                      group_json),
                          group_registries());
    if (!e) {
      ADD_FAILURE() << e.error();
      return;
    }
    engine = std::move(*e);
    // Resolving the members is all the start stage does; no health task runs.
    auto s = engine->outbounds().start(engine::Stage::start, closers);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    group = dynamic_cast<CompatGroup*>(engine->outbounds().find("g"));
    // The clock reads `now` through this object on each call, so a later change to the field takes
    // effect at once. Built must therefore stay where it is while the group is in use.
    group->set_clock([this] { return now; });
  }
  ~Built() {
    // engine is null after a failed build.
    if (engine) (void)engine->close();
  }

  // Returns the tags in the order the group would try them. Asking is not free of effects: it
  // advances a round-robin, stores a url-test's selection and makes a sticky binding, so each call
  // stands for one request.
  std::vector<std::string> order(const engine::Metadata& m, engine::Network n = engine::Network::tcp) {
    std::vector<std::string> out;
    for (auto* o : group->candidates(n, m)) out.push_back(o->tag());
    return out;
  }
};

// Metadata for a request to domain on port 443. The inbound tag, source address and user are
// filled in together, and only when a source is given; a user passed without a source is ignored.
engine::Metadata to_domain(const std::string& domain, const std::string& source = "", const std::string& user = "") {
  engine::Metadata m;
  m.destination = engine::Destination::parse_host(domain, 443);
  if (!source.empty()) {
    m.inbound_tag = "in";
    m.source_ip = asio::ip::make_address(source);
    m.user = user;
  }
  return m;
}

// JSON for one group tagged "g". members is a list of quoted tags, and extra is pasted straight
// after the list, so it has to begin with a comma.
std::string group(const std::string& type, const std::string& members, const std::string& extra = "") {
  return fmt::format(R"({{"type": "clash-{}", "tag": "g", "outbounds": [{}] {}}})", type, members, extra);
}

// FNV-1a over key, a zero byte and the tag: the published constants, written out again as the oracle.
uint64_t fnv(const std::string& key, const std::string& tag) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // The zero byte keeps key and tag apart: without it "ab" with "c" and "a" with "bc" would hash
  // the same bytes. It is built by count, since appending the literal "\0" would add nothing.
  std::string bytes = key + std::string(1, '\0') + tag;
  // Unsigned, because a plain char above 127 may be negative and would flip the upper bits of h in
  // the XOR.
  for (unsigned char c : bytes) {
    h ^= c;
    // The product wraps modulo 2^64, which unsigned arithmetic defines and the hash relies on.
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

// Several cases hold two faults at once, and the expected text shows which check comes first. An
// empty list wins over a bad strategy, a bad strategy over a bad URL, a bad URL over bad timing,
// and bad timing over a bad status. The timing cases sit on the limits: a timeout of 60s passes
// and 61s fails, an interval of 1s passes and 999ms fails, and zero for both is accepted.
TEST(CompatGroupOptions, ConstructorErrorsInOrder) {
  struct Case {
    std::string group;
    std::string error;  // empty: accepted
  } cases[] = {
      {group("fallback", ""), "g: empty group"},
      {group("fallback", "", R"(, "strategy": "random")"), "g: empty group"},
      {group("fallback", R"("a", "g")"), "g: duplicate or self reference"},
      {group("url-test", R"("a", "b", "a")"), "g: duplicate or self reference"},
      {group("fallback", R"("a")", R"(, "strategy": "random")"), "g: unsupported strategy"},
      {group("load-balance", R"("a")", R"(, "strategy": "random", "url": "ftp://x/")"), "g: unsupported strategy"},
      {group("load-balance", R"("a")", R"(, "strategy": "round-robin", "hash_key": "in-user")"), "g: unsupported hash key"},
      {group("load-balance", R"("a")", R"(, "hash_key": "source")"), "g: unsupported hash key"},
      {group("load-balance", R"("a")", R"(, "strategy": "sticky-sessions", "hash_key": "in-user")"), ""},
      {group("url-test", R"("a")", R"(, "url": "ftp://host/x")"), "g: invalid health URL"},
      {group("url-test", R"("a")", R"(, "url": "http:///x")"), "g: invalid health URL"},
      {group("url-test", R"("a")", R"(, "url": "not a url", "interval": "1ms")"), "g: invalid health URL"},
      {group("url-test", R"("a")", R"(, "timeout": "60s")"), ""},
      {group("url-test", R"("a")", R"(, "timeout": "61s")"), "g: invalid health timing"},
      {group("url-test", R"("a")", R"(, "interval": "999ms")"), "g: invalid health timing"},
      {group("url-test", R"("a")", R"(, "interval": "1s", "timeout": "1ms")"), ""},
      {group("url-test", R"("a")", R"(, "interval": "0s", "timeout": "0s")"), ""},
      {group("fallback", R"("a")", R"(, "interval": "999ms", "expected_status": "99")"), "g: invalid health timing"},
      {group("fallback", R"("a")", R"(, "expected_status": "200-300-400")"), "invalid expected status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    auto e = build_engine(fmt::format(R"({{"outbounds": [{{"type": "direct", "tag": "a"}}, {{"type": "direct", "tag": "b"}}, {}]}})",
                                      c.group),
                          group_registries());
    if (c.error.empty()) {
      EXPECT_TRUE(e) << (e ? "" : e.error());
    } else {
      ASSERT_FALSE(e);
      // The group follows two direct outbounds, so it is number 2 counting from zero. The status
      // error is the one text in the table without the group's tag in front.
      EXPECT_EQ(e.error(), "initialize outbound[2]: " + c.error);
    }
  }
}

// A status list is made of single codes and ranges joined by "/", each within 100 to 599; empty
// text and "*" match any of the statuses tried. 99 and 600 lie just outside the limits, "200-199"
// runs backwards, and an empty part or a space makes the whole text invalid.
TEST(CompatGroupOptions, ExpectedStatusGrammar) {
  struct Case {
    std::string text;
    bool valid;
    std::vector<unsigned> accepted, refused;
  } cases[] = {
      {"", true, {100, 204, 599}, {}},
      {"*", true, {100, 301, 599}, {}},
      {"200/204", true, {200, 204}, {301, 201}},
      {"200-299", true, {200, 204, 299}, {199, 300}},
      {"204/500-502", true, {204, 500, 502}, {503, 200}},
      {"99", false, {}, {}},
      {"600", false, {}, {}},
      {"200-199", false, {}, {}},
      {"200-300-400", false, {}, {}},
      {"200/", false, {}, {}},
      {"/204", false, {}, {}},
      {"204/abc", false, {}, {}},
      {" 204", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = vesmark::parse_expected_status(c.text);
    // Stops at a mismatch, because the loops below read through *r. The invalid cases list no
    // statuses, so their empty result is not read.
    ASSERT_EQ(r.has_value(), c.valid);
    for (unsigned s : c.accepted) EXPECT_TRUE(vesmark::status_matches(*r, s)) << s;
    for (unsigned s : c.refused) EXPECT_FALSE(vesmark::status_matches(*r, s)) << s;
  }
}

TEST(CompatGroupOptions, RegistrableDomainFromThePublicSuffixList) {
  // "co.uk" is a public suffix, so the registrable domain is that suffix and one label before it:
  // "example.co.uk".
  EXPECT_EQ(vesmark::registrable_domain("a.b.example.co.uk"), "example.co.uk");
  EXPECT_EQ(vesmark::registrable_domain("www.example.com"), "example.com");
  EXPECT_EQ(vesmark::registrable_domain("example.com"), "example.com");
  // "github.io" is on the list as well, so each user's name under it counts as a separate domain.
  EXPECT_EQ(vesmark::registrable_domain("x.user.github.io"), "user.github.io");
  // A bare suffix has no label in front of it and so no registrable domain. The two names below
  // are refused for their form, a space and an empty label.
  EXPECT_EQ(vesmark::registrable_domain("co.uk"), std::nullopt);
  EXPECT_EQ(vesmark::registrable_domain("bad name.example.com"), std::nullopt);
  EXPECT_EQ(vesmark::registrable_domain("a..example.com"), std::nullopt);
}

TEST(CompatGroupCandidates, Table) {
  using Steps = std::function<std::vector<std::string>(Built&)>;
  // A plain request that most cases reuse. Inside this test the name hides the asio alias.
  auto tcp = to_domain("www.example.com");
  struct Case {
    std::string name;
    std::string group;
    Steps steps;  // returns the order of the last request
    std::vector<std::string> expected;
  } cases[] = {
      {"fallback keeps member order", group("fallback", R"("a", "b", "c")"), [&](Built& b) { return b.order(tcp); },
       {"a", "b", "c"}},
      {"fallback skips a failed member", group("fallback", R"("a", "b", "c")"),
       [&](Built& b) {
         // A member marked as failed drops out of the order while others are still usable.
         b.group->mark_failed("a");
         return b.order(tcp);
       },
       {"b", "c"}},
      {"fallback with every member failed tries them all", group("fallback", R"("a", "b", "c")"),
       [&](Built& b) {
         // With all three marked there would be nobody left, so the group ignores the marks and
         // offers the full list in member order.
         for (auto t : {"a", "b", "c"}) b.group->mark_failed(t);
         return b.order(tcp);
       },
       {"a", "b", "c"}},
      {"a successful probe clears the mark", group("fallback", R"("a", "b")"),
       [&](Built& b) {
         b.group->mark_failed("a");
         // A successful probe lifts the mark, and a is first again as if it had not failed.
         b.group->record_probe("a", true, 10ms);
         return b.order(tcp);
       },
       {"a", "b"}},
      {"UDP only offers members that carry UDP", group("fallback", R"("t", "a", "u")"),
       [&](Built& b) { return b.order(tcp, engine::Network::udp); }, {"a", "u"}},
      {"url-test without delays uses the first healthy member and keeps it", group("url-test", R"("a", "b", "c")"),
       [&](Built& b) {
         EXPECT_EQ(b.order(tcp).front(), "a");
         b.group->mark_failed("a");
         // Losing a moves the selection to the next healthy member in order, since no delay has
         // been measured yet.
         EXPECT_EQ(b.order(tcp).front(), "b");
         b.group->record_probe("a", true, 5ms);  // a is back and measured, b has no delay: best wins
         return b.order(tcp);
       },
       {"a", "b", "c"}},
      {"url-test tolerance keeps the current member until the gap exceeds it",
       group("url-test", R"("a", "b", "c")", R"(, "tolerance": 50)"),
       [&](Built& b) {
         b.group->record_probe("a", true, 120ms);
         b.group->record_probe("b", true, 100ms);
         // Nothing is selected yet, so the tolerance plays no part and the lowest delay wins: b
         // with 100 against 120. The others follow in member order, c without a measurement.
         EXPECT_EQ(b.order(tcp), (std::vector<std::string>{"b", "a", "c"}));
         b.group->record_probe("a", true, 60ms);  // 100 <= 60 + 50: stays b
         EXPECT_EQ(b.order(tcp).front(), "b");
         b.group->record_probe("a", true, 40ms);  // 100 > 40 + 50: moves to a
         return b.order(tcp);
       },
       {"a", "b", "c"}},
      {"url-test selections are kept per network", group("url-test", R"("a", "b", "u")"),
       [&](Built& b) {
         // Gives b the only delay, so TCP selects it over a.
         b.group->record_probe("b", true, 10ms);
         EXPECT_EQ(b.order(tcp).front(), "b");
         b.group->record_probe("u", true, 1ms);
         // With 1 ms against b's 10, u wins for UDP. It can't carry TCP, so if the two networks
         // shared one selection, this would disturb the TCP choice.
         EXPECT_EQ(b.order(tcp, engine::Network::udp).front(), "u");
         b.group->record_probe("u", true, 1ms);
         // TCP still has b in front, and u is missing from its order.
         return b.order(tcp);
       },
       {"b", "a"}},
      {"round-robin rotates across requests", group("load-balance", R"("a", "b", "c")", R"(, "strategy": "round-robin")"),
       [&](Built& b) {
         EXPECT_EQ(b.order(tcp), (std::vector<std::string>{"a", "b", "c"}));
         // A different destination still takes the next turn, so the rotation counts requests and
         // not domains.
         EXPECT_EQ(b.order(to_domain("other.org")), (std::vector<std::string>{"b", "c", "a"}));
         // The third request is for UDP and starts at c, so both networks advance the same
         // counter.
         return b.order(tcp, engine::Network::udp);
       },
       {"c", "a", "b"}},
      {"consistent hashing picks the highest FNV-1a of key and tag", group("load-balance", R"("a", "b", "c")"),
       [&](Built& b) { return std::vector<std::string>{b.order(to_domain("deep.www.example.com")).front()}; },
       [] {
         std::string best = "a";
         for (std::string t : {"b", "c"}) {
           // Strictly greater, so the earlier member would keep its place on equal hashes.
           if (fnv("example.com", t) > fnv("example.com", best)) best = t;
         }
         return std::vector<std::string>{best};
       }()},
      {"consistent hashing: one member per registrable domain, addresses hash as text",
       group("load-balance", R"("a", "b", "c")"),
       [&](Built& b) {
         std::set<std::string> seen;
         for (int i = 0; i < 40; ++i) {
           std::string dom = fmt::format("site{}.co.uk", i);
           std::string first = b.order(to_domain("www." + dom)).front();
           EXPECT_EQ(b.order(to_domain("img.cdn." + dom)).front(), first) << dom;
           EXPECT_EQ(b.order(to_domain(dom)).front(), first) << dom;
           seen.insert(first);
         }
         // The hash has no random part, so these fixed names spread over the three members in the
         // same way on each run.
         EXPECT_EQ(seen.size(), 3u) << "40 domains should reach every member";
         engine::Metadata byaddr;
         byaddr.destination = engine::Destination::from(asio::ip::make_address("192.0.2.7"), 80);
         std::string best = "a";
         for (std::string t : {"b", "c"}) {
           if (fnv("192.0.2.7", t) > fnv("192.0.2.7", best)) best = t;
         }
         EXPECT_EQ(b.order(byaddr).front(), best);
         // Taking out a member that was not chosen changes nothing; taking out the chosen one moves only
         // its keys.
         std::string other = best == "a" ? "b" : "a";
         b.group->mark_failed(other);
         return std::vector<std::string>{b.order(byaddr).front() == best ? "same" : "moved"};
       },
       {"same"}},
      {"in-user hashes on the inbound user", group("load-balance", R"("a", "b", "c")", R"(, "hash_key": "in-user")"),
       [&](Built& b) {
         std::set<std::string> firsts;
         for (int i = 0; i < 20; ++i) {
           // Twenty different domains with one user: hashing on the destination would spread them,
           // hashing on the user gives a single member.
           firsts.insert(b.order(to_domain(fmt::format("s{}.example.net", i), "10.0.0.1", "alice")).front());
         }
         EXPECT_EQ(firsts.size(), 1u);
         // Without an inbound (a probe, a controller test) there is no user: the destination decides.
         auto plain = b.order(to_domain("s1.example.net"));
         // An inbound with an empty user is treated like no inbound at all, and the complete order
         // is compared, not only its first member.
         EXPECT_EQ(plain, b.order(to_domain("s1.example.net", "10.0.0.9")));
         // Source and destination both change here while the user stays "alice", so the member
         // must stay too.
         return std::vector<std::string>{*firsts.begin() == b.order(to_domain("x.org", "10.0.0.2", "alice")).front()
                                             ? "same"
                                             : "moved"};
       },
       {"same"}},
      {"sticky sessions keep a binding for 10 minutes, move it when the member fails",
       group("load-balance", R"("a", "b", "c")", R"(, "strategy": "sticky-sessions")"),
       [&](Built& b) {
         // The binding made here belongs to this source together with the registrable domain, so
         // "api.example.com" from the same address reaches the same member.
         auto m = to_domain("www.example.com", "10.1.1.1");
         std::string hashed = b.order(m).front();
         EXPECT_EQ(hashed, b.order(to_domain("api.example.com", "10.1.1.1")).front());
         b.group->mark_failed(hashed);
         // The failed member can't serve the binding, so the request goes to another one and is
         // bound to it from this moment.
         std::string moved = b.order(m).front();
         EXPECT_NE(moved, hashed);
         b.group->record_probe(hashed, true, 5ms);  // the hash would choose it again
         b.now += 9min;
         // 9 minutes is within the 10-minute life, so the binding holds although the hash would
         // now pick the recovered member.
         EXPECT_EQ(b.order(m).front(), moved);
         // The use at 9 minutes did not renew the binding: its life is counted from when it was
         // made, and at 10 minutes and 1 second it is over. The hash decides again and returns to
         // the first member.
         b.now += 1min + 1s;  // the binding made 10 minutes ago has run out
         return std::vector<std::string>{b.order(m).front() == hashed ? "back" : "stuck"};
       },
       {"back"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine and group per case, so failure marks, delays, rotation and the clock all start
    // afresh.
    Built b(c.group);
    ASSERT_NE(b.group, nullptr);
    EXPECT_EQ(c.steps(b), c.expected);
  }
}

// The table holds up to 4096 bindings and makes room only when a new key would exceed that.
// Expired entries go first; if there are none, one live entry goes. With 1000 old and 3096 fresh
// entries the table is full, the 1000 leave and the new key makes 3097. With 4000 entries it is
// not full, so even the expired ones stay and the count becomes 4001.
TEST(CompatGroupCandidates, StickyTableEvictsExpiredEntriesFirstThenOneArbitrary) {
  struct Case {
    std::string name;
    size_t old_entries;    // made at the start, expired by the time of the new key
    size_t fresh_entries;  // made 5 minutes later, still live
    size_t expected_size;  // after one more distinct key
  } cases[] = {
      {"all expired", 4096, 0, 1},
      {"none expired", 0, 4096, 4096},
      {"some expired", 1000, 3096, 3097},
      {"below the limit nothing is evicted", 1000, 3000, 4001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b(group("load-balance", R"("a", "b")", R"(, "strategy": "sticky-sessions")"));
    ASSERT_NE(b.group, nullptr);
    // Turns i into a distinct 10.x.y.z address, one byte per part, so each i makes its own
    // binding: 300 gives 10.0.1.44.
    auto source = [](size_t i) { return fmt::format("10.{}.{}.{}", i >> 16 & 255, i >> 8 & 255, i & 255); };
    size_t i = 0;
    for (; i < c.old_entries; ++i) b.order(to_domain("example.com", source(i)));
    // Sets the second batch 5 minutes apart from the first, still within the first batch's 10
    // minutes.
    b.now += 5min;
    for (; i < c.old_entries + c.fresh_entries; ++i) b.order(to_domain("example.com", source(i)));
    // Filling the table to exactly 4096 evicts nothing yet.
    EXPECT_EQ(b.group->sticky_size(), c.old_entries + c.fresh_entries);
    // The old entries are now 11 minutes old and expired, the fresh ones 6 minutes and live.
    b.now += 6min;
    // Lies outside the 10.x range used above, so it is certain to be a new key.
    b.order(to_domain("example.com", "192.168.0.1"));
    EXPECT_EQ(b.group->sticky_size(), c.expected_size);
  }
}

TEST(CompatGroupCandidates, NoUsableMemberAndDisabledUdp) {
  // The only member carries UDP alone, so a TCP dial finds no candidate and must fail with an
  // error.
  Built only_udp(group("fallback", R"("u")"));
  ASSERT_NE(only_udp.group, nullptr);
  asio::io_context io;
  auto m = to_domain("example.com");
  std::optional<Result<engine::StreamPtr>> dialed;
  // The coroutine refers to locals of this test; that holds because io.run() returns only after it
  // has finished.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { dialed = co_await only_udp.group->dial(m); }, asio::detached);
  io.run();
  // Checks two things: the coroutine ran to its end, and its result is an error.
  ASSERT_TRUE(dialed && !*dialed);
  EXPECT_EQ(dialed->error(), "g: no available tcp outbound");

  // Both members could carry UDP, so the refusal comes from disable_udp and not from a lack of
  // candidates.
  Built tcp_only(group("fallback", R"("a", "b")", R"(, "disable_udp": true)"));
  ASSERT_NE(tcp_only.group, nullptr);
  EXPECT_TRUE(tcp_only.group->supports(engine::Network::tcp));
  EXPECT_FALSE(tcp_only.group->supports(engine::Network::udp));
  std::optional<Result<engine::PacketConnPtr>> listened;
  // run() leaves the context stopped once it is out of work. Without restart() the second run()
  // would return at once and listened would stay empty.
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { listened = co_await tcp_only.group->listen_packet(m); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(listened && !*listened);
  EXPECT_EQ(listened->error(), "g: UDP disabled");
}

// A member whose server accepts and never answers: its SOCKS5 handshake hangs.
TEST(CompatGroupDial, FailedDialsMarkTheMemberButCallerCancelsDoNot) {
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Keeps the accepted sockets open. If they were dropped, the connection would close and the
  // handshake would fail at once instead of hanging.
  std::vector<tcp::socket> held;
  // Each accept starts the next one, so more than one dial can be taken. The handler refers to
  // `accept` and `held`, which therefore have to outlive the runs of io below.
  std::function<void()> accept = [&] {
    silent.async_accept([&](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  Peers peers;
  // "stall" speaks SOCKS5 to the silent server and "ok" connects directly. Members and timeout
  // vary, so each block can decide whether the group or its caller gives up first.
  auto config = [&](const std::string& members, const std::string& timeout) {
    return fmt::format(R"({{"outbounds": [
        {{"type": "socks", "tag": "stall", "server": "127.0.0.1", "server_port": {}}},
        {{"type": "direct", "tag": "ok"}},
        {{"type": "clash-fallback", "tag": "g", "outbounds": [{}], "timeout": "{}"}}]}})",
                       silent.local_endpoint().port(), members, timeout);
  };
  engine::Metadata m;
  // A real echo server on loopback, so the direct member has something to connect to.
  m.destination = engine::Destination::from(asio::ip::make_address("127.0.0.1"), peers.echo_port());

  {
    SCOPED_TRACE("the group's timeout");
    auto e = build_engine(config(R"("stall", "ok")", "300ms"), group_registries());
    ASSERT_TRUE(e) << e.error();
    engine::CloseList cl;
    ASSERT_TRUE((*e)->outbounds().start(engine::Stage::start, cl));
    auto* g = dynamic_cast<CompatGroup*>((*e)->outbounds().find("g"));
    std::optional<Result<engine::StreamPtr>> r;
    // The pending accept keeps io supplied with work, so run() would not return; events are
    // handled one at a time until r is set.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { r = co_await g->dial(m); }, asio::detached);
    while (!r) io.run_one();
    // The dial as a whole succeeds: "stall" uses up its 300 ms and the group goes on to "ok"
    // within the same call.
    ASSERT_TRUE(*r) << r->error();
    (**r)->close();
    EXPECT_TRUE(g->failed("stall"));
    EXPECT_FALSE(g->failed("ok"));
    // The mark also affects later requests, which now start with "ok" and don't wait for the
    // timeout again.
    EXPECT_EQ(g->candidates(engine::Network::tcp, m).front()->tag(), "ok");
    (void)(*e)->close();
  }
  {
    SCOPED_TRACE("the caller gives up first");
    // A group timeout of 30s lies far beyond the caller's 200 ms, so only the caller can end this
    // dial.
    auto e = build_engine(config(R"("stall")", "30s"), group_registries());
    ASSERT_TRUE(e) << e.error();
    engine::CloseList cl;
    ASSERT_TRUE((*e)->outbounds().start(engine::Stage::start, cl));
    auto* g = dynamic_cast<CompatGroup*>((*e)->outbounds().find("g"));
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
          // Whichever side finishes first cancels the other. Index 1 is the timer, so the dial was
          // still waiting and was cancelled from outside.
          auto r = co_await (g->dial(m) || t.async_wait(asio::use_awaitable));
          EXPECT_EQ(r.index(), 1u);
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
    // An abandoned dial says nothing about the member; marking it here would let impatient clients
    // take healthy members out of the order.
    EXPECT_FALSE(g->failed("stall"));
    (void)(*e)->close();
  }
}

namespace {

// A loopback HTTP server standing in for a member's path to the health URL: HEAD gets `status` (after
// `delay`), GET gets the server's name as the body. Counts probes and the most it served at once.
class HealthServer {
 public:
  // io_ is declared before acceptor_ and so exists when the acceptor is built on it. The accept
  // loop is queued before the thread starts; otherwise run() could find no work and return at
  // once.
  explicit HealthServer(std::string name) : name_(std::move(name)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HealthServer() {
    // The accept loop doesn't end by itself, so the context has to be stopped before the join, and
    // the join must come before the members the thread uses are destroyed.
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // This and the counters below are atomic because the test thread reads and sets them while the
  // server's thread is answering.
  std::atomic<unsigned> status{204};
  std::atomic<int> delay_ms{0};
  std::atomic<int> heads{0};
  std::atomic<int> busy{0};
  std::atomic<int> most_busy{0};

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so the loop accepts again at once and delayed
      // probes can overlap on the single thread.
      asio::co_spawn(io_, session(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket s) {
    std::string head;
    char buf[2048];
    // Reads until the blank line that ends the request head, which may arrive in several pieces. A
    // client that leaves early ends the session uncounted.
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      head.append(buf, n);
    }
    std::string resp;
    if (head.starts_with("HEAD ")) {
      ++heads;
      int now = ++busy;
      // Raises most_busy to the present count if that is higher. A failed exchange reloads seen,
      // and the loop ends once the stored value is at least as large: with 2 stored and 3 busy it
      // becomes 3.
      int seen = most_busy.load();
      while (now > seen && !most_busy.compare_exchange_weak(seen, now)) {
      }
      // The probe counts as busy during this wait, which is what makes simultaneous probes
      // visible.
      asio::steady_timer t(io_, std::chrono::milliseconds(delay_ms.load()));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      --busy;
      // The status is read after the delay, so a change made by a test also applies to probes
      // already waiting.
      resp = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status.load());
    } else {
      // Ordinary requests ignore status and delay. A server whose probes fail still answers a GET,
      // so the name in the body shows the group's choice and not the server's health.
      resp = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", name_.size(), name_);
    }
    co_await asio::async_write(s, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    // Ends the sending side so the client sees the end of the reply; an error is ignored, as the
    // client may already have gone.
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  std::string name_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Polls `pred` for up to a minute (the machine may be loaded).
bool eventually(const std::function<bool()>& pred) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Members m0.. are `recording` outbounds, each reaching only its own server whatever the destination.
std::string health_config(const std::string& type, const std::vector<const HealthServer*>& servers,
                          const std::string& extra) {
  std::string outbounds, tags;
  for (size_t i = 0; i < servers.size(); ++i) {
    // Each entry ends in a comma because the group's own entry follows in the same list.
    outbounds += fmt::format(R"({{"type": "recording", "tag": "m{}", "port": {}}}, )", i, servers[i]->port());
    // Two servers give "m0", "m1": the separator goes before each tag but the first.
    tags += fmt::format(R"({}"m{}")", i == 0 ? "" : ", ", i);
  }
  // Traffic from the mixed inbound ends at the group through route.final. Probes run each second,
  // so tests see a switch soon after a status changes.
  return fmt::format(R"({{
    "log": {{"level": "error"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}}],
    "outbounds": [{} {{"type": "clash-{}", "tag": "g", "outbounds": [{}],
                       "url": "http://health.test/generate_204", "interval": "1s", "timeout": "3s" {}}}],
    "route": {{"final": "g"}}
  }})",
                     outbounds, type, tags, extra);
}

// Sends a GET through the engine's inbound and returns the body, which is the name of the server
// the group's chosen member led to.
std::string fetch(const RunningEngine& e) {
  return curl({"-x", fmt::format("http://127.0.0.1:{}", e.port()), "http://app.test/"}).out;
}

// Passed to RunningEngine so that its registries know the clash-* types before the configuration
// is built.
void extend(engine::Registries& r) { vesmark::register_compat_groups(r); }

}  // namespace

TEST(CompatGroupHealth, FailingProbesSwitchMembersAndRecoveringOnesSwitchBack) {
  HealthServer first("first"), second("second");
  for (const char* type : {"fallback", "url-test"}) {
    SCOPED_TRACE(type);
    // The servers are shared by both rounds, and the first round leaves second at 500, so the
    // statuses are set back before the engine starts.
    first.status = 204;
    second.status = 204;
    second.delay_ms = 300;  // so a url-test measures the first member as the better one
    // Any answer counts as healthy unless the group names the statuses it expects.
    std::string extra = std::string(type) == "url-test" ? R"(, "expected_status": "204", "tolerance": 1000)"
                                                        : R"(, "expected_status": "204")";
    RunningEngine e(health_config(type, {&first, &second}, extra), {}, extend);
    ASSERT_TRUE(e.engine);
    // No waiting here: with no failure recorded, the first member has to serve from the start.
    EXPECT_EQ(fetch(e), "first");
    first.status = 500;
    // The switch comes only after a probe has seen the 500, so the request is repeated until the
    // answer changes.
    EXPECT_TRUE(eventually([&] { return fetch(e) == "second"; }));
    first.status = 204;
    // For url-test, recovery alone isn't enough: the gap of about 300 ms lies inside the tolerance
    // of 1000, which favours the current member. Failing second as well forces the return to
    // first.
    second.status = 500;
    EXPECT_TRUE(eventually([&] { return fetch(e) == "first"; }));
  }
}

TEST(CompatGroupHealth, ExpectedStatusDecidesWhatCountsAsHealthy) {
  HealthServer first("first"), second("second");
  // With 500-599 expected, the usual 204 counts as a failure and 503 as healthy. The group must
  // leave its first member, which member order alone would keep.
  first.status = 204;
  second.status = 503;
  RunningEngine e(health_config("fallback", {&first, &second}, R"(, "expected_status": "500-599")"), {}, extend);
  ASSERT_TRUE(e.engine);
  EXPECT_TRUE(eventually([&] { return fetch(e) == "second"; }));
}

TEST(CompatGroupHealth, UrlTestPrefersTheFasterMember) {
  // The slow server is listed first, so only the measured delays can bring the group to "fast".
  HealthServer slow("slow"), fast("fast");
  slow.delay_ms = 400;
  RunningEngine e(health_config("url-test", {&slow, &fast}, ""), {}, extend);
  ASSERT_TRUE(e.engine);
  EXPECT_TRUE(eventually([&] { return fetch(e) == "fast"; }));
}

TEST(CompatGroupHealth, AtMostFourProbesAtOnce) {
  HealthServer shared("shared");
  shared.delay_ms = 500;
  // Eight members that all lead to one server, so its counters see the probes of the whole group
  // together.
  std::vector<const HealthServer*> eight(8, &shared);
  RunningEngine e(health_config("fallback", eight, R"(, "interval": "1h")"), {}, extend);
  ASSERT_TRUE(e.engine);
  EXPECT_TRUE(eventually([&] { return shared.heads.load() >= 8; }));
  // Exactly four: the limit is not exceeded, and it is also reached, so the probes don't run one
  // after another. The 500 ms delay gives them time to overlap.
  EXPECT_EQ(shared.most_busy.load(), 4);
}

TEST(CompatGroupHealth, LazyGroupIsProbedOnceUntilUsed) {
  HealthServer only("only");
  RunningEngine e(health_config("fallback", {&only}, R"(, "lazy": true)"), {}, extend);
  ASSERT_TRUE(e.engine);
  // Even a lazy group is probed once after the start, before it has carried any traffic.
  ASSERT_TRUE(eventually([&] { return only.heads.load() == 1; }));
  // Three periods pass without traffic and without probes.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(only.heads.load(), 1);
  // A request through the group counts as use, and the periodic probes begin after it.
  EXPECT_EQ(fetch(e), "only");
  EXPECT_TRUE(eventually([&] { return only.heads.load() > 1; }));
}

TEST(CompatGroupHealth, CheckRefusesBadGroupsThroughTheCore) {
  TempDir dir("zv-groups");
  std::string path = (dir.path() / "config.json").string();
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the core reads it.
  std::ofstream(path) << R"({"outbounds": [{"type": "direct", "tag": "a"},
      {"type": "clash-load-balance", "tag": "lb", "outbounds": ["a"], "strategy": "round-robin", "hash_key": "in-user"}]})";
  auto r = run_command({VESMARK_CORE, "check", "-c", path}, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 1);
  // The same refusal as in the option table, this time from the real program: "create service:"
  // comes in front, and the group is entry 1 because only one outbound precedes it.
  EXPECT_EQ(r->err, "create service: initialize outbound[1]: lb: unsupported hash key\n");
  // Writing to the same path replaces the refused configuration. This one is valid and uses
  // "tolerance" and "lazy", so the program must know both options.
  std::ofstream(path) << R"({"outbounds": [{"type": "direct", "tag": "a"},
      {"type": "clash-url-test", "tag": "ut", "outbounds": ["a"], "tolerance": 50, "lazy": true}]})";
  r = run_command({VESMARK_CORE, "check", "-c", path}, 30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0) << r->err;
}
