// Availability checks through a real node: the build's own core (a probe session, or a "live" core with
// the user's mixed listener) in front of Debian's ss-server, with loopback HTTPS stand-ins for the
// services. Shows each service's request shape, the runs' cache and cancel behaviour, the commands as
// the interface calls them, and the bounds on what one answer may cost.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>

#include "../state/reply_log.hpp"
#include "common/files.hpp"
#include "diag_support.hpp"
#include "src/diagnostics/availability.hpp"
#include "src/ipc/capabilities.hpp"
#include "src/ipc/command_tables.hpp"
#include "unlock_fixture.hpp"

namespace {

using namespace diag_test;
using unlock_test::Reply;
using unlock_test::Seen;
using zv::json;

// A macro and not a helper function, because GTEST_SKIP returns from the function it is expanded
// in: inside a helper, the test body would carry on. SetUp leaves ss_ and services_ null when the
// core or ss-server is missing, so every test of the two fixtures starts with this line, before it
// touches either pointer.
#define ZV_NEED_NODE()                                                                  \
  ZV_NEED_CORE();                                                                       \
  if (!SsServer::installed()) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed"

// Spelled out here rather than taken from the code under test, so that a changed browser header
// shows up as a failed comparison.
constexpr std::string_view kAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// "role METHOD target" of each request, in order.
std::vector<std::string> trail(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.role + " " + s.method + " " + s.target);
  return out;
}

// Both separators are written even when a field is empty, so expected texts must keep their
// spaces: an available item without region or code reads "available" plus two spaces, and one with
// only a region reads "available FR" plus one.
std::string outcome(const unlock::UnlockItem& i) { return i.status + " " + i.region + " " + i.error_code; }

// A vesmark-core standing in for the user's connection: a mixed listener routed to the node.
class LiveCore {
 public:
  // Picks a port, writes it into live.json, starts the core on that file and waits for the
  // listener. Nothing is reported when the start fails: the constructor still returns, and
  // LiveCheckTest::connect finds out by asserting that the port accepts.
  LiveCore(const fs::path& dir, std::uint16_t node_port) : port_(free_port()) {
    const json config = {
        {"log", {{"disabled", true}}},
        {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                   {"listen_port", port_}}})},
        {"outbounds", json::array({ss_node("ss", node_port)})},
        {"route", {{"final", "ss"}}}};
    const fs::path file = dir / "live.json";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the core is started to read it; a named stream would still be open at the
    // spawn.
    std::ofstream(file) << config.dump();
    zv::SpawnOptions o;
    o.null_output = true;
    if (auto c = zv::spawn({core_program().string(), "run", "-c", file.string()}, o)) child_ = std::move(*c);
    // Up to 400 pauses of 25 ms, so about ten seconds plus the time of the connection attempts.
    // The loop ends as soon as the port accepts, or silently when the tries are used up.
    for (int i = 0; i < 400 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  // Stays default-constructed when the spawn fails; otherwise it holds the core for as long as
  // this object lives.
  zv::Child child_;
};

// Each test gets a fresh fixture object, so replies, recorded requests and probe sessions are not
// shared between tests. begin() opens a session on the node, client() and check_one() need that
// session, and TearDown ends it while the node and the services still exist. Members go in reverse
// order, so dir_, whose path the services were given, is removed last.
class AvailabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only returns, without skipping: the macro at the top of the test does that. The empty()
    // check comes first so that exists() is not asked about an empty path.
    if (core_program().empty() || !fs::exists(core_program()) || !SsServer::installed()) return;
    ss_ = std::make_unique<SsServer>();
    services_ = std::make_unique<unlock_test::Services>(dir_.path());
    settings_ = services_->settings();
  }
  void TearDown() override {
    // id_ is empty when no session was begun, when begin() failed, or when a test ended the
    // session itself and cleared the id. ProbeRunsEndWithTheirSession relies on the last case, so
    // that the same session is not ended twice.
    if (!id_.empty()) probe::end(id_);
  }
  void begin() {
    // The core to run is set before the session is asked for; the other order would request a
    // session without saying which program belongs to it.
    probe::set_core_program(core_program());
    json config = {{"outbounds", json::array({ss_node("ss", ss_->port())})}};
    auto id = probe::begin(config.dump(), {"ss"});
    // A failed ASSERT returns from begin() alone. id_ then stays empty, which leaves TearDown
    // nothing to end.
    ASSERT_TRUE(id) << id.error();
    id_ = *id;
  }
  // Makes a client on the session's own local port with the session's credentials, the way to call
  // fetch directly and look at raw status, URL, headers and body without a verdict rule in
  // between. It needs begin() first.
  unlock::Client client() {
    auto target = probe::target(id_, "ss");
    EXPECT_TRUE(target) << target.error();
    const auto& c = target->session->credentials;
    auto made = unlock::proxied(target->port, settings_, std::make_pair(c.username, c.password));
    EXPECT_TRUE(made);
    return *made;
  }
  // Recorded requests are cleared first, so seen() afterwards holds just what this check sent.
  // Replies set with on() survive that: the ChatGPT test sets its second host once and uses it for
  // two checks.
  unlock::UnlockItem check_one(const std::string& service) {
    services_->forget();
    auto report = unlock::probe_unlock(settings_, id_, "ss", {service});
    EXPECT_TRUE(report) << report.error();
    EXPECT_EQ(report->items.size(), 1u);
    // An empty report has already failed the size check above. The blank item keeps front() from
    // being called on an empty vector and lets the caller's comparison fail in the normal way.
    return report->items.empty() ? unlock::UnlockItem{} : report->items.front();
  }
  std::string url(const std::string& role, const std::string& path) {
    return "https://" + services_->host(role) + path;
  }

  zv::TempDir dir_;
  std::unique_ptr<SsServer> ss_;
  std::unique_ptr<unlock_test::Services> services_;
  unlock::Settings settings_;
  std::string id_;
};

TEST_F(AvailabilityTest, EverySingleRequestServiceSendsItsShapeAndIsJudged) {
  ZV_NEED_NODE();
  begin();
  struct Case {
    const char* service;
    const char* role;
    const char* target;
    Reply reply;
    const char* expected;
  };
  // The expected region comes from different places: from the body for Gemini or Prime, from a
  // cookie for iQIYI, from the final URL for Spotify. Hulu answers JP and BBC answers GB with no
  // country in the reply. Viu on a bare "/" has no path segment to read a region from, so it ends
  // as unknown with the code page.
  const std::vector<Case> cases = {
      {"claude", "claude", "/", {200, {}, "<html>claude</html>"}, "available  "},
      {"gemini", "gemini", "/", {200, {}, R"(45631641,null,true ,2,1,200,"FR")"}, "available FR "},
      {"copilot", "copilot", "/", {200, {}, "Copilot"}, "available  "},
      {"perplexity", "perplexity", "/", {200, {}, "Perplexity is not available in your region"},
       "region_blocked  region"},
      {"metaai", "metaai", "/", {200, {}, R"(KadabraRootContainer "code":"en_GB")"}, "available GB "},
      {"youtube", "youtube", "/premium", {200, {}, R"("INNERTUBE_CONTEXT_GL":"US" ad-free)"}, "available US "},
      {"prime", "prime", "/", {200, {}, R"("currentTerritory":"DE")"}, "available DE "},
      {"max", "max", "/", {200, {}, "x?countryCode=pl"}, "available PL "},
      {"paramount", "paramount", "/", {200, {}, ""}, "available US "},
      {"peacock", "peacock", "/", {200, {}, ""}, "available  "},
      {"hulu", "hulu", "/", {200, {}, ""}, "available JP "},
      {"abema", "abema", "/v1/ip/check?device=android", {200, {}, R"({"isoCountryCode":"JP"})"}, "available JP "},
      {"bbc", "bbc",
       "/mediaselector/6/select/version/2.0/mediaset/pc/vpid/bbc_one_london/format/json/jsfunc/JS_callbacks0",
       {200, {}, "vs-hls-push-uk"}, "available GB "},
      {"iqiyi", "iqiyi", "/", {200, {{"Set-Cookie", "mod=ntw; path=/"}}, ""}, "available TW "},
      {"kktv", "kktv", "/v3/ipcheck", {200, {}, R"({"country":"JP"})"}, "region_blocked JP region"},
      {"viu", "viu", "/", {200, {}, ""}, "unknown  page"},
      {"mytvsuper", "mytvsuper", "/api/auth/getSession/self/", {200, {}, R"({"country_code":"HK"})"},
       "available HK "},
      {"spotify", "spotify", "/", {302, {{"Location", "/uk/"}}, ""}, "available UK "},
      {"tiktok", "tiktok", "/", {200, {}, R"("region":"SG")"}, "available SG "},
      {"apple", "apple", "/pep/gcc", {200, {}, "jp\n"}, "available JP "},
      {"wikipedia", "wikipedia", "/w/index.php?title=Wikipedia:Sandbox&action=edit", {200, {}, "Wikipedia sandbox"},
       "available  "},
      {"reddit", "reddit", "/", {403, {}, "blocked"}, "region_blocked  region"},
  };
  // Spotify's first reply redirects to /uk/, and the loop registers only one path per case, so the
  // redirect's target has to be set beforehand. The region UK is read from that final path.
  services_->on("spotify", "/uk/", Reply{200, {}, "spotify"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    // Replies are registered by path without the query: "/v1/ip/check?device=android" becomes
    // "/v1/ip/check". Without a question mark find() gives npos, and substr then keeps the whole
    // text. The query is not lost to the test, since the full target is compared below.
    services_->on(c.role, std::string(c.target).substr(0, std::string(c.target).find('?')), c.reply);
    const auto item = check_one(c.service);
    EXPECT_EQ(outcome(item), c.expected);
    EXPECT_EQ(item.node_id, "ss");
    const auto seen = services_->seen();
    // Fatal, because the next check reads seen[0].
    ASSERT_FALSE(seen.empty());
    // Only the first request is compared with the table, since a redirect such as Spotify's adds a
    // second one. The header checks below run over all of them.
    EXPECT_EQ(seen[0].role + " " + seen[0].method + " " + seen[0].target,
              std::string(c.role) + " GET " + c.target);
    for (const auto& s : seen) {
      // The browser headers on every request, no body, no bearer, no cookie, no DAZN origin.
      EXPECT_EQ(s.headers.at("user-agent"), kAgent);
      // at() throws when a header is missing, so an absent header fails the test just as a wrong
      // value does.
      EXPECT_EQ(s.headers.at("accept-language"), "en-US,en;q=0.9");
      EXPECT_EQ(s.headers.at("accept"), "text/html,application/json;q=0.9,*/*;q=0.8");
      EXPECT_FALSE(s.headers.contains("authorization"));
      EXPECT_FALSE(s.headers.contains("origin"));
      EXPECT_FALSE(s.headers.contains("cookie"));
      EXPECT_TRUE(s.body.empty());
    }
  }
}

TEST_F(AvailabilityTest, PostsCarryTheirBodiesAndDaznItsOrigin) {
  ZV_NEED_NODE();
  begin();
  services_->on("dazn_api", "/misl/v5/Startup", Reply{200, {}, R"({"Region":{"isAllowed":true,"GeolocatedCountry":"de"}})"});
  EXPECT_EQ(outcome(check_one("dazn")), "available DE ");
  auto seen = services_->seen();
  ASSERT_EQ(trail(seen), (std::vector<std::string>{"dazn_api POST /misl/v5/Startup"}));
  // Compared with the constant the client itself uses, so this proves that the body arrives
  // unchanged. The text itself is guarded only by its length, in the rules test.
  EXPECT_EQ(seen[0].body, unlock::kDaznStartupBody);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // Origin and Referer name the web site's host, not the dazn_api host that receives the request.
  // The origin has no trailing slash, the referer has one.
  EXPECT_EQ(seen[0].headers.at("origin"), "https://" + services_->host("dazn"));
  EXPECT_EQ(seen[0].headers.at("referer"), "https://" + services_->host("dazn") + "/");
  EXPECT_FALSE(seen[0].headers.contains("authorization"));

  // Disney+: the device registration with the client key as bearer, then the web site.
  services_->on("disney_api", "/devices", Reply{200, {}, R"({"assertion":"x"})"});
  services_->on("disney", "/", Reply{200, {}, R"("countryCode":"US","inSupportedLocation":true)"});
  EXPECT_EQ(outcome(check_one("disney")), "available US ");
  seen = services_->seen();
  ASSERT_EQ(trail(seen), (std::vector<std::string>{"disney_api POST /devices", "disney GET /"}));
  EXPECT_EQ(seen[0].body, unlock::kDisneyDeviceBody);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + settings_.disney_key);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // The bearer belongs to the device registration alone and must not travel on to the web site.
  EXPECT_FALSE(seen[1].headers.contains("authorization"));

  // A refused device registration (403, the marker in any case, or no answer) ends the check there.
  struct Refusal {
    Reply reply;
    const char* expected;
  };
  for (const auto& r : std::vector<Refusal>{{{403, {}, ""}, "region_blocked  region"},
                                            {{200, {}, R"({"errors":[{"code":"FORBIDDEN-Location"}]})"},
                                             "region_blocked  region"},
                                            {{200, {}, "", true}, "unreachable  connect"}}) {
    services_->on("disney_api", "/devices", r.reply);
    EXPECT_EQ(outcome(check_one("disney")), r.expected);
    // The web site's good reply from above is still registered, so a second request would have
    // been answered. Its absence shows that the check stopped by itself after the refusal.
    EXPECT_EQ(trail(services_->seen()), (std::vector<std::string>{"disney_api POST /devices"}));
  }
}

TEST_F(AvailabilityTest, FollowUpRequestsOnlyUnderTheirConditions) {
  ZV_NEED_NODE();
  begin();
  // ChatGPT: the second request goes out even when the first runs out of time.
  services_->on("chatgpt_api", "/compliance/cookie_requirements", Reply{.never = true});
  services_->on("chatgpt_ios", "/", Reply{200, {}, "ok"});
  // One request without an answer and one good answer do not add up to a verdict, hence unknown
  // with partial-response and not unreachable.
  EXPECT_EQ(outcome(check_one("chatgpt")), "unknown  partial-response");
  EXPECT_EQ(trail(services_->seen()), (std::vector<std::string>{"chatgpt_api GET /compliance/cookie_requirements",
                                                                "chatgpt_ios GET /"}));
  services_->on("chatgpt_api", "/compliance/cookie_requirements", Reply{200, {}, "unsupported_country"});
  // The marker on the API host blocks the web side while the app host answers normally, so the
  // result is partial with app-only.
  EXPECT_EQ(outcome(check_one("chatgpt")), "partial  app-only");

  // Netflix: a failed first title is not followed by the second.
  services_->on("netflix", "/title/81280792", Reply{.hang_up = true});
  EXPECT_EQ(outcome(check_one("netflix")), "unreachable  connect");
  EXPECT_EQ(trail(services_->seen()), (std::vector<std::string>{"netflix GET /title/81280792"}));
  services_->on("netflix", "/title/81280792", Reply{200, {}, "Oh no!"});
  services_->on("netflix", "/title/70143836", Reply{200, {}, R"({"id":"kr","countryName":"Korea"})"});
  // Only the first title shows the "Oh no!" page, so the service counts as available. The region
  // is the id next to countryName in the second page, "kr" turned into KR.
  EXPECT_EQ(outcome(check_one("netflix")), "available KR ");
  EXPECT_EQ(trail(services_->seen()),
            (std::vector<std::string>{"netflix GET /title/81280792", "netflix GET /title/70143836"}));

  // Bahamut: the filtered device id goes into the token request; its answer decides the third.
  services_->on("bahamut", "/ajax/getdeviceid.php", Reply{200, {}, R"({"deviceid":"ab:cd ef/01"})"});
  services_->on("bahamut", "/ajax/token.php", Reply{200, {}, R"({"error":"x"})"});
  // The device id "ab:cd ef/01" loses its colon, space and slash and goes out as abcdef01. The
  // token answer has no animeSn, which means blocked, and the site itself is not asked.
  EXPECT_EQ(outcome(check_one("bahamut")), "region_blocked  region");
  EXPECT_EQ(trail(services_->seen()),
            (std::vector<std::string>{"bahamut GET /ajax/getdeviceid.php",
                                      "bahamut GET /ajax/token.php?adID=89422&sn=37783&device=abcdef01"}));
  services_->on("bahamut", "/ajax/token.php", Reply{200, {}, R"({"animeSn":37783})"});
  services_->on("bahamut", "/", Reply{200, {}, R"(<div data-geo="TW">)"});
  EXPECT_EQ(outcome(check_one("bahamut")), "available TW ");
  // Device id, token and site: the third request goes out only now that the token answer contains
  // animeSn.
  EXPECT_EQ(services_->seen().size(), 3u);
  services_->on("bahamut", "/ajax/getdeviceid.php", Reply{200, {}, R"({"deviceid":12})"});
  // The device id is a number here and not a string, so there is nothing to put into the token
  // request and the check ends after one request.
  EXPECT_EQ(outcome(check_one("bahamut")), "unknown  page");
  EXPECT_EQ(services_->seen().size(), 1u);

  // Bilibili: the fixed query with a 32-digit hexadecimal session.
  services_->on("bilibili", "/pgc/player/web/playurl", Reply{200, {}, R"({"code":-10403})"});
  EXPECT_EQ(outcome(check_one("bilibili")), "region_blocked  region");
  const auto seen = services_->seen();
  ASSERT_EQ(seen.size(), 1u);
  // A pattern is needed because the session value differs from run to run. regex_match must cover
  // the whole target, so an added, missing or reordered parameter fails too.
  EXPECT_TRUE(std::regex_match(
      seen[0].target,
      std::regex("/pgc/player/web/playurl\\?avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1"
                 "&fnver=0&fnval=16&session=[0-9a-f]{32}&module=bangumi")))
      << seen[0].target;
}

TEST_F(AvailabilityTest, RedirectsCookiesAndBoundedAnswers) {
  ZV_NEED_NODE();
  begin();
  const auto c = client();
  // A redirect is followed without carrying the cookie it set; the final URL is reported.
  services_->on("claude", "/", Reply{302, {{"Set-Cookie", "session=1"}, {"Location", "/new"}}, ""});
  services_->on("claude", "/new", Reply{200, {}, "hello"});
  auto f = unlock::fetch(c, url("claude", "/"), std::chrono::seconds(8));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.url, url("claude", "/new"));
  EXPECT_EQ(f.body, "hello");
  auto seen = services_->seen();
  ASSERT_EQ(seen.size(), 2u);
  // seen[1] is the request for /new, sent after the reply that set session=1.
  EXPECT_FALSE(seen[1].headers.contains("cookie"));
  // Four redirects are followed, a fifth fails the send.
  for (int i = 0; i < 5; ++i)
    services_->on("max", "/r" + std::to_string(i), Reply{302, {{"Location", "/r" + std::to_string(i + 1)}}, ""});
  services_->on("max", "/r5", Reply{200, {}, "end"});
  // From /r1 the path is r2, r3, r4, r5: four redirects, and the page "end" arrives. Starting at
  // /r0 below adds one more hop, which is the fifth.
  EXPECT_EQ(unlock::fetch(c, url("max", "/r1"), std::chrono::seconds(8)).body, "end");
  f = unlock::fetch(c, url("max", "/r0"), std::chrono::seconds(8));
  EXPECT_EQ(f.error, "connect");
  EXPECT_EQ(f.status, 0);
  // After a failed send the URL is the one that was asked for, not the last hop reached, and the
  // status is 0.
  EXPECT_EQ(f.url, url("max", "/r0"));

  // Header text: a cookie with a byte above 126 is left out, the Location after it stays.
  services_->on("viu", "/h", Reply{200, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=\xC3\xA9"}, {"Location", "/x"}}, ""});
  // The reply is a 200, so its Location is not followed and shows up in the header text instead,
  // one value per line with the cookies first.
  EXPECT_EQ(unlock::fetch(c, url("viu", "/h"), std::chrono::seconds(8)).headers, "a=1\n/x\n");

  // 600 KiB with a three-byte character across the cap: the first 512 KiB, the cut character replaced.
  std::string big(unlock::kBodyCap - 1, 'a');
  // The cap falls after the first of the three bytes. That lone byte decodes to the three-byte
  // replacement character, so the text kept is two bytes longer than kBodyCap: the cap counts
  // received bytes, not decoded ones.
  big += "\xE2\x82\xAC";
  big.resize(600 * 1024, 'b');
  services_->on("prime", "/big", Reply{200, {}, big});
  f = unlock::fetch(c, url("prime", "/big"), std::chrono::seconds(8));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, std::string(unlock::kBodyCap - 1, 'a') + "\xEF\xBF\xBD");
  // A body that never ends is cut at the cap too: reading stops instead of growing.
  services_->on("prime", "/endless", Reply{.endless = true});
  f = unlock::fetch(c, url("prime", "/endless"), std::chrono::seconds(8));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.body.size(), unlock::kBodyCap);
  // A body that stalls halfway: status and URL stay, the body is dropped, and it is no send failure.
  services_->on("prime", "/stall", Reply{.status = 200, .stall_after = 100000});
  // Two seconds instead of eight, because this fetch has to run into its limit.
  f = unlock::fetch(c, url("prime", "/stall"), std::chrono::seconds(2));
  EXPECT_EQ(f.error, "");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "");
  // A whole service whose page is several hundred KiB is still judged on what was kept.
  std::string page(700 * 1024, ' ');
  // The marker sits at offset 100, well inside the kept first 512 KiB of the 700 KiB page.
  page.replace(100, 24, R"("currentTerritory":"IT")");
  services_->on("prime", "/", Reply{200, {}, page});
  EXPECT_EQ(outcome(check_one("prime")), "available IT ");
}

TEST_F(AvailabilityTest, ProbeRunsEndWithTheirSession) {
  ZV_NEED_NODE();
  begin();
  // Answers whatever has no reply of its own, which a run over all services needs.
  services_->fallback([](const Seen&) { return Reply{200, {}, "nothing to see"}; });
  // All services, unknown ones dropped, in the caller's order.
  auto report = unlock::probe_unlock(settings_, id_, "ss", {"reddit", "nope", "claude", "reddit"});
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->node_id, "ss");
  EXPECT_FALSE(report->cancelled);
  // Four ids give two items: "nope" is unknown and the second "reddit" is a duplicate.
  ASSERT_EQ(report->items.size(), 2u);
  EXPECT_EQ(report->items[0].service_id, "reddit");
  EXPECT_EQ(report->items[1].service_id, "claude");
  report = unlock::probe_unlock(settings_, id_, "ss", {"nope"});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->items.empty());
  // An empty service list means all services, so this call fails on the unknown tag and not for
  // want of work. A tag that is not in the session and a session that has ended give different
  // codes.
  EXPECT_EQ(unlock::probe_unlock(settings_, id_, "other", {}).error(), "native.probeNodeNotFound");

  // The session ends while the first chunk is out: that chunk is dropped and the run reports cancelled.
  std::promise<void> release;
  // A shared future, because the handler is copied and several requests may wait on it; a plain
  // future can be neither copied nor waited on by many. It is captured by value.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  // Setting a promise twice throws, so only the first request reports its arrival. Every request
  // to this path still waits for the release.
  std::atomic<bool> once{false};
  services_->on("claude", "/", [&, released](const Seen&) {
    if (!once.exchange(true)) arrived.set_value();
    released.wait();
    return Reply{200, {}, "claude"};
  });
  // The run needs a thread of its own, since this one has to end the session while the run is
  // waiting for its answer.
  auto running = std::async(std::launch::async, [&] { return unlock::probe_unlock(settings_, id_, "ss", {}); });
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  probe::end(id_);
  // Released only after the session has ended. The other way round, the chunk could finish in time
  // and its items would be kept.
  release.set_value();
  auto ended = running.get();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->cancelled);
  EXPECT_TRUE(ended->items.empty());
  EXPECT_EQ(unlock::probe_unlock(settings_, id_, "ss", {}).error(), "native.probeEnded");
  id_.clear();
}

// The same node and services, but checked through the user's connection: unlock::check takes its
// port from the state in core_ and not from a probe session. Tests that need a working connection
// call connect() first.
class LiveCheckTest : public AvailabilityTest {
 protected:
  void connect() {
    live_ = std::make_unique<LiveCore>(dir_.path(), ss_->port());
    ASSERT_TRUE(accepts(live_->port()));
    // Phase and proxy port are what a check looks for, as the next test shows. The lock is dropped
    // when this function returns; a check made while it is held is refused as busy.
    auto lock = core_.lock();
    lock->phase = connection::Phase::Connected;
    lock->network_settings.proxy_port = live_->port();
  }
  zv::Result<unlock::UnlockReport> check(const std::string& node, const std::vector<std::string>& services,
                                         bool refresh) {
    return unlock::check(core_, settings_, node, services, refresh);
  }
  // Counts by host whatever the path, for runs whose requests come in no fixed order.
  std::size_t requests_to(const std::string& role) {
    std::size_t n = 0;
    for (const auto& s : services_->seen()) n += s.role == role ? 1 : 0;
    return n;
  }

  Guarded<Core> core_;
  std::unique_ptr<LiveCore> live_;
};

TEST_F(LiveCheckTest, RefusedWithoutAConnectionOrWhileTheStateIsBusy) {
  ZV_NEED_NODE();
  EXPECT_EQ(check("n", {}, false).error(), "unlock.needConnection");
  {
    auto lock = core_.lock();
    lock->phase = connection::Phase::Connected;
    lock->network_settings.proxy_port = 0;
  }
  EXPECT_EQ(check("n", {}, false).error(), "unlock.needConnection");
  // Held until the test ends, and the check below runs on this same thread. It must therefore give
  // up on the lock with an error, as waiting for it would hang.
  auto held = core_.lock();
  EXPECT_EQ(unlock::check(core_, settings_, "n", {}, false).error(), "native.connectionStateBusy");
}

TEST_F(LiveCheckTest, AllServicesWithTheExitRegionThenFromTheCache) {
  ZV_NEED_NODE();
  connect();
  services_->on("trace", "/cdn-cgi/trace", Reply{200, {}, "fl=1\r\nip=1.2.3.4\r\nloc=jp\r\n"});
  services_->on("reddit", "/", Reply{200, {}, "reddit"});
  services_->on("kktv", "/v3/ipcheck", Reply{.hang_up = true});
  services_->fallback([](const Seen&) { return Reply{200, {}, "nothing to see"}; });
  const std::string node(300, 'x');

  auto report = check(node, {}, false);
  ASSERT_TRUE(report) << report.error();
  // The 300-character id is cut to 128 both in the report and in its items.
  EXPECT_EQ(report->node_id, std::string(128, 'x'));
  EXPECT_FALSE(report->cancelled);
  ASSERT_EQ(report->items.size(), 28u);
  // The exit region is looked up once for the whole run, not once per service.
  EXPECT_EQ(requests_to("trace"), 1u);
  for (std::size_t i = 0; i < 28; ++i) {
    const auto& item = report->items[i];
    SCOPED_TRACE(item.service_id);
    // Items come back in table order, however the requests within a chunk overlapped.
    EXPECT_EQ(item.service_id, unlock::all_services()[i]);
    EXPECT_EQ(item.node_id, std::string(128, 'x'));
    // Items without a region of their own get the exit region, unreachable ones keep theirs empty.
    if (item.service_id == "kktv") {
      EXPECT_EQ(outcome(item), "unreachable  connect");
    } else if (item.service_id == "reddit") {
      EXPECT_EQ(outcome(item), "available JP ");
    } else {
      EXPECT_FALSE(item.region.empty());
    }
  }

  // Within 600 s the same node is answered from the cache (the cut id keys it), except the unreachable.
  services_->forget();
  services_->on("kktv", "/v3/ipcheck", Reply{200, {}, R"({"country":"TW"})"});
  // Only the first 128 characters count, so "ignored" is cut away and the cache key matches the
  // first run's. Reddit is a hit; kktv was unreachable, was not stored, and is asked again.
  report = check(node.substr(0, 128) + "ignored", {"reddit", "kktv"}, false);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->items.size(), 2u);
  EXPECT_EQ(outcome(report->items[1]), "available TW ");
  auto both = trail(services_->seen());
  // The two requests may arrive in either order, so the trail is sorted before the comparison.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"kktv GET /v3/ipcheck", "trace GET /cdn-cgi/trace"}));

  // Refresh checks again; an unreachable answer then leaves the older entry in place.
  services_->forget();
  services_->on("reddit", "/", Reply{.hang_up = true});
  report = check(node, {"reddit"}, true);
  ASSERT_TRUE(report);
  EXPECT_EQ(outcome(report->items[0]), "unreachable  connect");
  EXPECT_EQ(requests_to("reddit"), 1u);
  services_->forget();
  report = check(node, {"reddit"}, false);
  ASSERT_TRUE(report);
  // The refresh reported the failed request but did not store it, so the JP entry from the first
  // run answers now. With every item cached, not even the exit region is looked up.
  EXPECT_EQ(outcome(report->items[0]), "available JP ");
  EXPECT_TRUE(services_->seen().empty());

  // Only unknown ids: an empty report without any request.
  report = check(node, {"nope"}, false);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->items.empty());
  EXPECT_TRUE(services_->seen().empty());
}

TEST_F(LiveCheckTest, ANewerRunOrACancelStopsTheOlderOneBetweenChunks) {
  ZV_NEED_NODE();
  connect();
  services_->fallback([](const Seen&) { return Reply{200, {}, "nothing to see"}; });
  // The sixth service (second chunk) holds its first answer until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> arrived;
  std::atomic<bool> once{false};
  services_->on("metaai", "/", [&, released](const Seen&) {
    if (!once.exchange(true)) {
      arrived.set_value();
      released.wait();
    }
    return Reply{200, {}, "KadabraRootContainer"};
  });
  // Twelve services make three chunks of four. metaai is the sixth and holds up the second chunk;
  // youtube belongs to the third, which must not start.
  const std::vector<std::string> twelve(unlock::all_services().begin(), unlock::all_services().begin() + 12);
  auto first = std::async(std::launch::async, [&] { return check("first", twelve, true); });
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // A second run begins (and finishes) while the first is in its second chunk.
  auto second = check("second", {"claude"}, true);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->cancelled);
  EXPECT_EQ(second->items.size(), 1u);
  // The second run raised the first one's flag when it began. Releasing only now makes sure the
  // older run sees the flag after its second chunk: it keeps those eight items and stops there.
  release.set_value();
  auto older = first.get();
  ASSERT_TRUE(older) << older.error();
  EXPECT_TRUE(older->cancelled);
  ASSERT_EQ(older->items.size(), 8u);  // the chunks it finished; the third was never started
  EXPECT_EQ(older->items.back().service_id, twelve[7]);
  EXPECT_EQ(requests_to("youtube"), 0u);

  // unlock_cancel does the same to the newest run; afterwards a new run is unaffected.
  std::promise<void> release2;
  std::shared_future<void> released2 = release2.get_future().share();
  std::promise<void> arrived2;
  std::atomic<bool> once2{false};
  // A new handler with its own flag and promise is needed: the earlier flag is already set and
  // would hold nobody, and a promise can be fulfilled only once.
  services_->on("metaai", "/", [&, released2](const Seen&) {
    if (!once2.exchange(true)) {
      arrived2.set_value();
      released2.wait();
    }
    return Reply{200, {}, "KadabraRootContainer"};
  });
  auto third = std::async(std::launch::async, [&] { return check("third", twelve, true); });
  ASSERT_EQ(arrived2.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Cancelled before the release, so the flag is up when the held chunk completes.
  unlock::unlock_cancel();
  release2.set_value();
  auto cancelled = third.get();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_EQ(cancelled->items.size(), 8u);
  unlock::unlock_cancel();  // no run: no effect on the next
  auto after = check("fourth", {"claude", "gemini"}, true);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->cancelled);
  EXPECT_EQ(after->items.size(), 2u);
}

TEST(AvailabilityCommands, RegisteredGrantedAndCalledAsTheInterfaceCallsThem) {
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  // A new state without a connection, so unlock_check answers with needConnection at once and the
  // test needs neither core nor node.
  state.manage<Guarded<Core>>(std::make_shared<Guarded<Core>>());
  state.manage<unlock::Settings>(std::make_shared<unlock::Settings>());
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  ASSERT_TRUE(zv::command_tables::install_commands(dispatcher));
  struct Call {
    const char* name;
    const char* args;
    const char* answer;
  };
  const auto& authority = zv::capabilities::Authority::shipped();
  for (const auto& c : std::vector<Call>{
           {"unlock_check", R"({"nodeId":"n","services":[],"refresh":false})", "error unlock.needConnection"},
           {"probe_unlock", R"({"session":"none","tag":"a","services":["netflix"]})", "error native.probeEnded"},
           {"unlock_cancel", "{}", "ok null"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(dispatcher.has(c.name));
    // Registration and permission are separate: a command that was installed but not granted would
    // pass the check above and fail here.
    EXPECT_TRUE(authority.check(c.name, {"main", "main", true}));
    zv::dispatch_test::ReplyLog replies;
    ASSERT_TRUE(dispatcher.dispatch({c.name, json::parse(c.args), replies.sink()}));
    EXPECT_EQ(replies.first(), c.answer);
  }
  zv::dispatch_test::ReplyLog replies;
  ASSERT_TRUE(dispatcher.dispatch({"unlock_check", json::parse(R"({"nodeId":"n","services":[]})"), replies.sink()}));
  // The flag is required and does not fall back to false. The dispatch itself succeeds, and the
  // error arrives as the reply.
  EXPECT_TRUE(replies.first().starts_with("error invalid args `refresh` for command `unlock_check`")) << replies.first();

  const fs::path bridge = fs::path(ZV_SOURCE_DIR) / "ui/src/lib/ipc/bridge.ts";
  // Without the interface's sources the test ends here and still passes on the checks above.
  if (!fs::exists(bridge)) return;
  std::ifstream in(bridge);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compared as plain text, spacing and quotes included, so a mere reformatting of these calls in
  // bridge.ts fails here too.
  for (const auto& expected : {"call<UnlockReport>('probe_unlock', { session, tag, services })",
                               "call<null>('unlock_cancel')",
                               "call<UnlockReport>('unlock_check', { nodeId, services, refresh })"})
    EXPECT_NE(text.find(expected), std::string::npos) << "the interface no longer calls " << expected;
}

}  // namespace
