// The pure parts of the availability checks: verdict rules, text functions, the verdict record, the
// cache's boundaries, the run gate and the choice of services.
#include <gtest/gtest.h>

#include <functional>

#include "src/diagnostics/availability.hpp"
#include "src/diagnostics/availability_verdicts.hpp"

namespace {

using namespace unlock;

// error stays empty, which marks an answer that arrived, whatever its status: a 403 made here is
// still an answer. The default URL suits rules that look only at status and body; the others are
// given their own.
Fetched answer(std::uint16_t status, std::string body, std::string url = "https://x.example.com/",
               std::string headers = "") {
  Fetched f;
  f.status = status;
  f.body = std::move(body);
  f.url = std::move(url);
  f.headers = std::move(headers);
  return f;
}

// The error text is what the rules pass on as the code, such as timeout or connect. Status, body
// and headers keep their defaults, as nothing was received.
Fetched send_failed(const std::string& error) {
  Fetched f;
  f.error = error;
  f.url = "https://x.example.com/";
  return f;
}

// "status region code" as one text, so tables read like the outcomes they expect.
std::string outcome(const Verdict& v) { return v.status + " " + v.region + " " + v.error_code; }

// The rule is stored as a call and not as a finished verdict, so rules with different parameters
// fit into one table. Lambdas that capture by reference are called inside run(), while the test's
// locals still exist.
struct Case {
  const char* name;
  std::function<Verdict()> rule;
  const char* expected;
};

// EXPECT and not ASSERT, so one wrong row does not hide those after it; the row's name is printed
// with the failure.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.rule()), c.expected) << c.name;
}

// Markers are written in lower case, while the pages in the rows say "Copilot" and "COPILOT": the
// search ignores the case of the page.
const std::vector<std::string_view> kCopilotAvailable = {"copilot"};
const std::vector<std::string_view> kCopilotBlocked = {"not available in your region", "isn't available in your region"};

TEST(AvailabilityRules, PageRuleAndSingleRequestRules) {
  // Binds the two marker lists, so the page rows differ only in the answer they judge.
  const auto copilot = [](const Fetched& r) { return judge_page(r, kCopilotAvailable, kCopilotBlocked); };
  // The page rows fix an order of precedence. 503 and 403 beat a matching marker, 451 means
  // blocked without one, and a blocked text or a challenge wins over the available marker. In "max
  // json" the query form has the value 1, which is no region, so the JSON form supplies FR.
  // Paramount's 404 is blocked only under /intl/; elsewhere it is an unknown page.
  run({
      {"page 404 no marker", [&] { return copilot(answer(404, "nothing")); }, "unknown  page"},
      {"page 503", [&] { return copilot(answer(503, "copilot")); }, "unreachable  http_503"},
      {"page 403", [&] { return copilot(answer(403, "copilot")); }, "unreachable  http_403"},
      {"page 451 no marker", [&] { return copilot(answer(451, "")); }, "region_blocked  region"},
      {"page blocked wins", [&] { return copilot(answer(200, "Copilot isn't available in your region")); },
       "region_blocked  region"},
      {"page available", [&] { return copilot(answer(302, "<title>Microsoft COPILOT</title>")); }, "available  "},
      {"page challenge", [&] { return copilot(answer(200, "<title>Just a moment...</title> copilot")); },
       "unknown  challenge"},
      {"page timeout", [&] { return copilot(send_failed("timeout")); }, "unreachable  timeout"},
      {"claude root", [] { return judge_claude(answer(200, "", "https://claude.ai/new"), "https://claude.ai/"); },
       "available  "},
      {"claude without slash", [] { return judge_claude(answer(200, "", "https://claude.ai"), "https://claude.ai/"); },
       "available  "},
      {"claude blocked",
       [] { return judge_claude(answer(200, "", "https://www.anthropic.com/app-unavailable-in-region"), "https://claude.ai/"); },
       "region_blocked  region"},
      {"claude elsewhere", [] { return judge_claude(answer(200, "", "https://other.example/"), "https://claude.ai/"); },
       "unknown  page"},
      {"gemini available",
       [] { return judge_gemini(answer(200, R"(x 45631641,null,true y ,2,1,200,"jp" z)")); }, "available JP "},
      {"gemini china", [] { return judge_gemini(answer(200, "", "https://www.google.cn/x")); }, "region_blocked CN region"},
      {"gemini unsupported", [] { return judge_gemini(answer(200, "", "https://g.example/Unsupported")); },
       "region_blocked  region"},
      {"gemini other page", [] { return judge_gemini(answer(200, "hello")); }, "region_blocked  region"},
      {"gemini empty", [] { return judge_gemini(answer(200, "")); }, "unknown  page"},
      {"meta available", [] { return judge_meta(answer(200, R"(KadabraRootContainer "code": "en_US")")); },
       "available US "},
      {"meta no underscore", [] { return judge_meta(answer(200, R"(KadabraRootContainer "code":"en")")); }, "available  "},
      {"meta blocked", [] { return judge_meta(answer(200, "AbraGeoBlockedErrorRoot KadabraRootContainer")); },
       "region_blocked  region"},
      {"youtube available", [] { return judge_youtube(answer(200, R"("INNERTUBE_CONTEXT_GL":"DE" Ad-free)")); },
       "available DE "},
      {"youtube blocked",
       [] { return judge_youtube(answer(200, R"("INNERTUBE_CONTEXT_GL":"RU" Premium is not available in your country)")); },
       "region_blocked RU region"},
      {"youtube china", [] { return judge_youtube(answer(200, "see www.google.cn ad-free")); }, "region_blocked CN region"},
      {"prime restricted", [] { return judge_prime(answer(200, "isServiceRestricted")); }, "region_blocked  region"},
      {"prime territory", [] { return judge_prime(answer(200, R"("currentTerritory":"GB")")); }, "available GB "},
      {"max query", [] { return judge_max(answer(200, "a?countryCode=nl&x")); }, "available NL "},
      {"max json", [] { return judge_max(answer(200, R"(countryCode=1 "countryCode":"fr")")); }, "available FR "},
      {"max blocked", [] { return judge_max(answer(200, "Max is not available in your region")); },
       "region_blocked  region"},
      {"paramount intl 404", [] { return judge_paramount(answer(404, "", "https://p.example/Intl/")); },
       "region_blocked  region"},
      {"paramount root", [] { return judge_paramount(answer(200, "", "https://p.example/")); }, "available US "},
      {"paramount gb", [] { return judge_paramount(answer(200, "", "https://p.example/gb/")); }, "available GB "},
      {"paramount 404", [] { return judge_paramount(answer(404, "", "https://p.example/gb/")); }, "unknown  page"},
      {"peacock", [] { return judge_peacock(answer(200, "", "https://www.peacocktv.com/"), "peacocktv.com"); },
       "available  "},
      {"peacock unavailable",
       [] { return judge_peacock(answer(200, "", "https://www.peacocktv.com/unavailable"), "peacocktv.com"); },
       "region_blocked  region"},
      {"hulu", [] { return judge_hulu(answer(200, "", "https://id.hulu.jp/"), "hulu.jp"); }, "available JP "},
      {"hulu 403", [] { return judge_hulu(answer(403, "", "https://id.hulu.jp/"), "hulu.jp"); }, "region_blocked  region"},
      {"hulu restrict", [] { return judge_hulu(answer(200, "", "https://id.hulu.jp/restrict"), "hulu.jp"); },
       "region_blocked  region"},
      {"dazn allowed without country", [] { return judge_dazn(answer(200, R"({"isAllowed": true})")); }, "available  "},
      {"dazn refused", [] { return judge_dazn(answer(200, R"({"isAllowed":false,"GeolocatedCountry":"cn"})")); },
       "region_blocked CN region"},
      {"dazn breach", [] { return judge_dazn(answer(403, "Security policy has been breached")); },
       "region_blocked  region"},
      {"dazn no value", [] { return judge_dazn(answer(200, R"({"isAllowed":"true"})")); }, "unknown  page"},
      {"bbc", [] { return judge_bbc(answer(200, "vs-hls-push-uk")); }, "available GB "},
      {"bbc geo", [] { return judge_bbc(answer(200, "GeoLocation vs-hls-push-uk")); }, "region_blocked  region"},
      {"viu no-service", [] { return judge_viu(answer(200, "", "https://viu.example/ott/no-service")); },
       "region_blocked  region"},
      {"viu one segment", [] { return judge_viu(answer(200, "", "https://viu.example/ott")); }, "unknown  page"},
      {"viu region", [] { return judge_viu(answer(200, "", "https://viu.example/ott/sg/")); }, "available SG "},
      {"spotify uk", [] { return judge_spotify(answer(200, "", "https://www.spotify.com/uk/"), "spotify.com"); },
       "available UK "},
      {"spotify challenge",
       [] { return judge_spotify(answer(200, "cf-challenge", "https://www.spotify.com/uk/"), "spotify.com"); },
       "unknown  page"},
      {"spotify blocked",
       [] { return judge_spotify(answer(200, "Not available in your country", "https://www.spotify.com/uk/"), "spotify.com"); },
       "region_blocked  region"},
      {"tiktok", [] { return judge_tiktok(answer(200, R"("region":"sg")")); }, "available SG "},
      {"tiktok challenge", [] { return judge_tiktok(answer(200, "cf-browser-verification")); }, "unknown  challenge"},
      {"apple two letters", [] { return judge_apple(answer(200, "us\n")); }, "available US "},
      {"apple four letters", [] { return judge_apple(answer(200, "usaa")); }, "unknown  page"},
      {"apple digit", [] { return judge_apple(answer(200, "u1")); }, "unknown  page"},
      {"wikipedia", [] { return judge_wikipedia(answer(200, "Editing Wikipedia:Sandbox")); }, "available  "},
      {"wikipedia banned", [] { return judge_wikipedia(answer(200, "You are BANNED from Wikipedia")); },
       "region_blocked  region"},
      {"reddit", [] { return judge_reddit(answer(200, "", "https://www.reddit.com/"), "reddit.com"); }, "available  "},
      {"reddit elsewhere", [] { return judge_reddit(answer(200, "", "https://other.example/"), "reddit.com"); },
       "unknown  page"},
      {"reddit 403", [] { return judge_reddit(answer(403, "", "https://www.reddit.com/"), "reddit.com"); },
       "region_blocked  region"},
  });
}

// These rules look for a single field and do not need a valid JSON document around it. What is
// known but foreign differs by service: kktv calls JP blocked, while abema calls US partial with
// the code catalog.
TEST(AvailabilityRules, TokenCookieAndCodeRules) {
  // For iqiyi "ntw" becomes TW and "intl" gives no region; with hk in the cookie and sg in the
  // body, the cookie wins. For bilibili 0 is available, -10403 is blocked, and another number such
  // as -404 is passed on as the code. A lone minus, or one after a digit as in 4-4, does not count
  // as a number.
  run({
      {"kktv tw", [] { return judge_kktv(answer(200, R"({"country":"tw"})")); }, "available TW "},
      {"kktv jp", [] { return judge_kktv(answer(200, R"({"country":"JP"})")); }, "region_blocked JP region"},
      {"kktv no key", [] { return judge_kktv(answer(200, "{}")); }, "unknown  page"},
      {"mytvsuper hk", [] { return judge_mytvsuper(answer(200, R"({"country_code":"HK"})")); }, "available HK "},
      {"abema us", [] { return judge_abema(answer(200, R"({"isoCountryCode":"US"})")); }, "partial US catalog"},
      {"abema jp", [] { return judge_abema(answer(200, R"({"isoCountryCode":"JP"})")); }, "available JP "},
      {"abema no key", [] { return judge_abema(answer(403, R"({"message":"x"})")); }, "region_blocked  region"},
      {"abema empty", [] { return judge_abema(answer(200, "")); }, "unknown  page"},
      {"iqiyi ntw", [] { return judge_iqiyi(answer(200, "", "u", "mod=ntw; path=/\n")); }, "available TW "},
      {"iqiyi intl", [] { return judge_iqiyi(answer(200, "", "u", "x=1; mod=intl\n")); }, "unknown  page"},
      {"iqiyi cookie wins", [] { return judge_iqiyi(answer(200, "mod=sg", "u", "MOD=hk;\n")); }, "available HK "},
      {"iqiyi body", [] { return judge_iqiyi(answer(200, "...mod=sg,...")); }, "available SG "},
      {"bilibili 0", [] { return judge_bilibili(answer(200, R"({"code": 0})")); }, "available  "},
      {"bilibili blocked", [] { return judge_bilibili(answer(200, R"({"code":-10403})")); }, "region_blocked  region"},
      {"bilibili other", [] { return judge_bilibili(answer(200, R"({"code":-404})")); }, "unknown  -404"},
      {"bilibili no key", [] { return judge_bilibili(answer(200, "{}")); }, "unknown  page"},
      {"bilibili lone minus", [] { return judge_bilibili(answer(200, R"({"code":-})")); }, "unknown  page"},
      {"bilibili minus after digit", [] { return judge_bilibili(answer(200, R"({"code":4-4})")); }, "unknown  page"},
      {"bilibili connect", [] { return judge_bilibili(send_failed("connect")); }, "unreachable  connect"},
  });
}

TEST(AvailabilityRules, MultiRequestRules) {
  // A page without any marker; lambdas below use it by reference for the request that went well.
  const Fetched ok = answer(200, "fine");
  // An empty optional stands for a request that was not sent. For Disney+ a missing site answer
  // gives unknown unless the device answer already refused. For Bahamut a missing token answer is
  // an unknown page, while a failed one is partial-response. When both ChatGPT requests fail, the
  // first one's error is reported, so timeout wins over connect.
  run({
      {"chatgpt both", [&] { return judge_chatgpt(answer(200, "unsupported_country"), answer(200, "VPN detected")); },
       "region_blocked  region"},
      {"chatgpt app only", [&] { return judge_chatgpt(answer(200, "Unsupported_Country"), ok); }, "partial  app-only"},
      {"chatgpt web only", [&] { return judge_chatgpt(ok, answer(403, "vpn")); }, "partial  web-only"},
      {"chatgpt fine", [&] { return judge_chatgpt(ok, ok); }, "available  "},
      {"chatgpt one failed", [&] { return judge_chatgpt(send_failed("timeout"), ok); }, "unknown  partial-response"},
      {"chatgpt both failed",
       [&] { return judge_chatgpt(send_failed("timeout"), send_failed("connect")); }, "unreachable  timeout"},
      {"netflix oh no",
       [&] {
         // Both titles show "Oh no!", so only part of the catalogue plays: partial, with the
         // region JP taken from the first page.
         return judge_netflix(answer(200, R"({"id":"jp","countryName":"Japan"} Oh no!)"), answer(200, "Oh no!"));
       },
       "partial JP catalog"},
      {"netflix 403 451", [&] { return judge_netflix(answer(403, ""), answer(451, "")); }, "region_blocked  region"},
      {"netflix second playable",
       [&] { return judge_netflix(answer(200, "Oh no!"), answer(200, R"("isPlayable":true)")); }, "available  "},
      {"netflix connect", [&] {
         // Built by hand with nothing but an error, so this second answer has no URL, unlike one
         // from send_failed. The verdict must not depend on it.
         Fetched b;
         b.error = "connect";
         return judge_netflix(send_failed("connect"), b);
       }, "unreachable  connect"},
      {"netflix one failed", [&] { return judge_netflix(ok, send_failed("timeout")); }, "unknown  partial-response"},
      {"disney 403", [&] { return judge_disney(answer(403, ""), std::nullopt); }, "region_blocked  region"},
      {"disney forbidden", [&] { return judge_disney(answer(200, "Forbidden-Location"), std::nullopt); },
       "region_blocked  region"},
      {"disney no site", [&] { return judge_disney(ok, std::nullopt); }, "unknown  page"},
      {"disney partial",
       [&] { return judge_disney(ok, answer(200, R"("countryCode":"BR","inSupportedLocation":false)")); },
       "partial BR catalog"},
      {"disney supported without country",
       [&] { return judge_disney(ok, answer(200, R"("inSupportedLocation":true)")); }, "unknown  page"},
      {"disney available",
       [&] { return judge_disney(ok, answer(200, R"("countryCode":"US","inSupportedLocation": true)")); },
       "available US "},
      {"disney preview",
       [&] { return judge_disney(ok, answer(200, R"("countryCode":"US")", "https://d.example/Preview")); },
       "region_blocked US region"},
      {"bahamut one", [&] { return judge_bahamut(ok, std::nullopt, std::nullopt); }, "unknown  page"},
      {"bahamut no anime", [&] { return judge_bahamut(ok, ok, std::nullopt); }, "region_blocked  region"},
      {"bahamut token failed", [&] { return judge_bahamut(ok, send_failed("timeout"), std::nullopt); },
       "unknown  partial-response"},
      {"bahamut available",
       [&] { return judge_bahamut(ok, answer(200, "animeSn"), answer(200, R"(<div data-geo="TW">)")); }, "available TW "},
      {"bahamut site failed",
       [&] { return judge_bahamut(ok, answer(200, "animeSn"), send_failed("connect")); }, "unknown  partial-response"},
      {"bahamut first failed", [&] { return judge_bahamut(send_failed("timeout"), ok, ok); }, "unreachable  timeout"},
  });
}

TEST(AvailabilityRules, EveryRuleTurnsATimeoutOfItsFirstRequestIntoUnreachable) {
  const Fetched t = send_failed("timeout");
  // Rules with one parameter go in directly, the others are wrapped with a fixed second argument.
  // ChatGPT and Netflix need two answers and are covered by the table above. A new rule has to be
  // added here by hand, as nothing collects them.
  const std::vector<std::function<Verdict(const Fetched&)>> rules = {
      [](const Fetched& r) { return judge_page(r, kCopilotAvailable, kCopilotBlocked); },
      [](const Fetched& r) { return judge_claude(r, "https://x.example.com/"); },
      judge_gemini, judge_meta, judge_youtube, judge_prime, judge_max, judge_paramount,
      [](const Fetched& r) { return judge_peacock(r, "example.com"); },
      [](const Fetched& r) { return judge_hulu(r, "example.com"); },
      judge_dazn, judge_abema, judge_bilibili, judge_bbc, judge_iqiyi, judge_kktv, judge_viu, judge_mytvsuper,
      [](const Fetched& r) { return judge_spotify(r, "example.com"); },
      judge_tiktok, judge_apple, judge_wikipedia,
      [](const Fetched& r) { return judge_reddit(r, "example.com"); },
      [](const Fetched& r) { return judge_disney(r, std::nullopt); },
      [](const Fetched& r) { return judge_bahamut(r, std::nullopt, std::nullopt); },
  };
  // The rules have no names here, so the index is printed: 0 is the page rule, 1 is Claude, 2 is
  // Gemini.
  for (std::size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(outcome(rules[i](t)), "unreachable  timeout") << i;
}

TEST(AvailabilityText, RegionTokensAndFields) {
  struct A {
    std::string_view in;
    const char* out;
  };
  // Despite its name, alpha2 takes two or three letters at the very start, provided that neither a
  // letter nor a digit follows. "usa-east" gives USA; "jp1", "abcd" and " jp" give nothing. The
  // trailing carriage return in "jp\r" does no harm, which matters for line-based answers.
  for (const auto& [in, out] : std::vector<A>{{"jp\r", "JP"},
                                               {"gbr", "GBR"},
                                               {"usa-east", "USA"},
                                               {"jp1", ""},
                                               {"", ""},
                                               {"j", ""},
                                               {"abcd", ""},
                                               {" jp", ""},
                                               {"de", "DE"},
                                               {"de_x", "DE"}})
    EXPECT_EQ(alpha2(in), out) << in;

  // Spaces on either side of the colon are allowed, and the first occurrence of the key decides.
  EXPECT_EQ(json_token(R"(x "k" :  "value" "k":"other")", "k", 16), "value");
  // The value is cut at the limit of 3, and a missing closing quote is no obstacle, so pages cut
  // off by the body cap can still be read.
  EXPECT_EQ(json_token(R"("k":"abcdef)", "k", 3), "abc");
  EXPECT_EQ(json_token(R"("k": 5, "k":"later")", "k", 16), "");  // later occurrences are not tried
  EXPECT_EQ(json_bool(R"("isAllowed": true)", "isAllowed"), std::optional<bool>(true));
  EXPECT_EQ(json_bool(R"("isAllowed":false)", "isAllowed"), std::optional<bool>(false));
  // The optional separates false from "no usable value": a quoted "true" is not a boolean, which
  // is why the DAZN rule calls such a page unknown and not refused.
  EXPECT_EQ(json_bool(R"("isAllowed": "true")", "isAllowed"), std::nullopt);
  EXPECT_EQ(json_bool("{}", "isAllowed"), std::nullopt);
  EXPECT_TRUE(has_any("ABC Not Available", {"x", "not available"}));
  // An empty marker list matches nothing, so a rule without markers does not fire by accident.
  EXPECT_FALSE(has_any("anything", {}));
  EXPECT_TRUE(challenge("<div id=\"CF-Challenge\">"));
  // Letters, digits, hyphen and underscore stay; colon, space and slash are dropped.
  EXPECT_EQ(token_filter("ab:c d-e_f/g", 64), "abcd-e_fg");
  EXPECT_EQ(token_filter(std::string(40, 'a'), 32), std::string(32, 'a'));

  // Fields are counted from zero between slashes: "https:" is 0, the empty text between the two
  // slashes is 1, the host is 2 and the first path segment is 3.
  EXPECT_EQ(slash_field("https://host/us/?x=/y/", 3), "us");
  EXPECT_EQ(slash_field("https://host/us/", 4), "");
  // A URL without a path has no field 3. That gives the same empty text as an empty field, so
  // callers cannot tell the two apart.
  EXPECT_EQ(slash_field("https://host", 3), "");
  // The name is matched in any case, the value keeps its own and ends at the semicolon.
  EXPECT_EQ(cookie_token("a=1; MOD=Ntw;x"), "Ntw");
  // At most eight characters are kept: of the eleven here, "abcdefgh" remains.
  EXPECT_EQ(cookie_token("mod=abcdefghijk"), "abcdefgh");
  EXPECT_EQ(cookie_token("nothing"), "");
  // "xx1" is no region because of its digit, so the search goes on to the next id and finds "br".
  EXPECT_EQ(netflix_region(R"({"id":"xx1","countryName":"A"} {"id":"br","countryName":"Brazil"})"), "BR");
  // The id counts only when countryName follows closely. Sixty spaces in between are too many,
  // which keeps unrelated ids elsewhere in the page from being taken for a region.
  EXPECT_EQ(netflix_region(std::string(R"({"id":"de",)") + std::string(60, ' ') + R"("countryName":"x")"), "");
  EXPECT_EQ(host_domain("www.peacocktv.com"), "peacocktv.com");
}

TEST(AvailabilityText, VerdictRecordAndItem) {
  struct J {
    const char* status;
    const char* kept;
    const char* message;
  };
  // Only the exact lower-case words are accepted. "Available" and the empty text both become
  // unknown, and the message key follows the kept status, not the one passed in.
  for (const auto& j : std::vector<J>{{"available", "available", "unlock.available"},
                                       {"partial", "partial", "unlock.partial"},
                                       {"region_blocked", "region_blocked", "unlock.regionBlocked"},
                                       {"unreachable", "unreachable", "unlock.unreachable"},
                                       {"Available", "unknown", "unlock.unknown"},
                                       {"", "unknown", "unlock.unknown"}}) {
    const Verdict v = judge(j.status, "", "");
    EXPECT_EQ(v.status, j.kept);
    EXPECT_EQ(v.message, j.message);
  }
  // "gb-x" is reduced to GB. The code loses its space and exclamation mark, leaving "abc" and
  // forty z, and is then cut to 32 characters: 3 plus 29.
  const Verdict v = judge("available", "gb-x", "a b!c" + std::string(40, 'z'));
  EXPECT_EQ(v.region, "GB");
  EXPECT_EQ(v.error_code, "abc" + std::string(29, 'z'));

  const auto item = finish("netflix", std::string(300, 'n'), std::chrono::steady_clock::now(), v);
  EXPECT_EQ(item.node_id.size(), 128u);
  // Milliseconds of wall-clock time; a value in seconds would be a thousand times too small and
  // fail here.
  EXPECT_GT(item.tested_at, 1'600'000'000'000);
  const std::string text = item.to_json().dump();
  // rfind from position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(text.rfind(R"({"serviceId":"netflix","nodeId":")", 0), 0u) << text;
  const auto keys = {"\"status\":", "\"region\":", "\"latencyMs\":", "\"message\":", "\"errorCode\":", "\"testedAt\":"};
  // Each key has to be found further on than the one before, which fixes the order of the fields
  // in the written text and not merely their presence.
  std::size_t last = 0;
  for (const char* k : keys) {
    const auto at = text.find(k);
    // Needed before the comparison below: npos is the largest value, so a missing key would pass
    // as "further on".
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  const UnlockReport report{"n", true, {item}};
  EXPECT_EQ(report.to_json().dump().rfind(R"({"nodeId":"n","cancelled":true,"items":[{)", 0), 0u);
}

TEST(AvailabilityText, HeaderTextAndBodyDecoding) {
  // A cookie with a byte above 126 is skipped; the Location after it stays.
  EXPECT_EQ(response_headers({"a=1", "b=\xC3\xA9", "c=\t2"}, {"https://next/"}), "a=1\nc=\t2\nhttps://next/\n");
  // The text stops growing at 4096 characters.
  const std::string big(5000, 'x');
  // The single value fills all 4096 characters. Its closing newline is still added, making 4097,
  // and both "after=1" and the location are dropped.
  const std::string capped = response_headers({big, "after=1"}, {"loc"});
  EXPECT_EQ(capped, std::string(4096, 'x') + "\n");
  // 4090 characters and a newline make 4091, which leaves room for five: "abcde". The cut value
  // still gets its newline, and "more" finds no room.
  const std::string near = response_headers({std::string(4090, 'y'), "abcdefghij", "more"}, {});
  EXPECT_EQ(near, std::string(4090, 'y') + "\n" + "abcde" + "\n");

  EXPECT_EQ(decode_utf8("plain \xE2\x82\xAC"), "plain \xE2\x82\xAC");
  // A sequence broken off at the end becomes one replacement character, even though two of its
  // bytes were there. This is the case the body cap produces.
  EXPECT_EQ(decode_utf8("cut \xE2\x82"), "cut \xEF\xBF\xBD");
  // FF and C0 can never begin a character, so each gets its own replacement, as does the 80 left
  // over after C0. The literal is split after \xFF because the "a" would otherwise be read as
  // another hex digit.
  EXPECT_EQ(decode_utf8("\xFF" "a\xC0\x80"), "\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is not UTF-8
}

TEST(AvailabilityServices, ChoiceOfServicesAndRequestTexts) {
  // The caller's order is kept, a repeated id counts once and an unknown one is dropped.
  EXPECT_EQ(known_services({"netflix", "chatgpt", "netflix", "nope"}), (std::vector<std::string>{"netflix", "chatgpt"}));
  // Ids are compared with their case. A list with only unknown ids gives an empty choice, while
  // the empty list below means all services.
  EXPECT_TRUE(known_services({"Netflix"}).empty());
  const auto all = known_services({});
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(all.front(), "chatgpt");
  EXPECT_EQ(all[6], "netflix");
  EXPECT_EQ(all.back(), "reddit");

  // The number in lower-case hexadecimal, padded on the left: 11 digits here, so 21 zeros make up
  // the 32. Zero itself still gives the full length.
  EXPECT_EQ(bilibili_session(0x17F0A1B2C3D), std::string(21, '0') + "17f0a1b2c3d");
  EXPECT_EQ(bilibili_session(0).size(), 32u);
  // The lengths guard the fixed request texts and the default key against an accidental edit; a
  // change of the same length would not be noticed here.
  EXPECT_EQ(kDisneyDeviceBody.size(), 98u);
  EXPECT_EQ(kDaznStartupBody.size(), 133u);
  const Settings defaults;
  EXPECT_EQ(defaults.disney_key.size(), 71u);
  EXPECT_EQ(defaults.disney_key.find('.'), 27u);

  // An id outside the table sends nothing (the client has no proxy to send through).
  Client none;
  // The client holds only a pointer, so the settings must live longer than every use of it.
  none.settings = &defaults;
  const auto item = probe(none, "node", "nope");
  EXPECT_EQ(item.status, "unknown");
  EXPECT_EQ(item.error_code, "service");
  EXPECT_TRUE(run_chunk(none, "node", {}).empty());
  // A chunk holds at most four services. Five ids give an empty result and not a shortened one.
  EXPECT_TRUE(run_chunk(none, "node", {"a", "b", "c", "d", "e"}).empty());
  // Port 0 stands for no connection and is refused when the client is made, before any request.
  EXPECT_EQ(proxied(0, defaults).error(), "unlock.needConnection");
}

// Sets only the service and the status, which is what these tests look at; the other fields keep
// their defaults.
UnlockItem item_of(const std::string& service, const std::string& status) {
  UnlockItem i;
  i.service_id = service;
  i.status = status;
  return i;
}

TEST(AvailabilityCache, AgeLimitUnreachableAndEviction) {
  using namespace std::chrono;
  {
    std::lock_guard lock(cache().mutex);
    // The cache is shared by the whole process, and the count at the end of this test needs a
    // known start. Direct access and cache_get happen with the mutex held, while remember is
    // called with it free.
    cache().entries.clear();
  }
  // Times are passed in as offsets from this one, so ten minutes of age can be tested without
  // waiting.
  const auto t0 = steady_clock::now();
  // Port 1 keeps these entries apart from every other test's.
  remember(1, "age", item_of("netflix", "available"), t0);
  {
    std::lock_guard lock(cache().mutex);
    const auto key = cache_key(1, "age", "netflix");
    // The first part of the key joins port and node id, so the same node behind another port has
    // its own entries.
    EXPECT_EQ(key.first, "1:age");
    // Exactly 600 s is still a hit, and one millisecond more is a miss. Neither that miss nor the
    // refresh below removes the entry, since a later lookup in this test still finds it.
    EXPECT_TRUE(cache_get(cache(), key, t0 + seconds(600), false));
    EXPECT_FALSE(cache_get(cache(), key, t0 + seconds(600) + milliseconds(1), false));
    EXPECT_FALSE(cache_get(cache(), key, t0, true));  // refresh always misses
  }
  // Unreachable neither replaces nor removes the older entry.
  remember(1, "age", item_of("netflix", "unreachable"), t0 + seconds(1));
  {
    std::lock_guard lock(cache().mutex);
    auto hit = cache_get(cache(), cache_key(1, "age", "netflix"), t0 + seconds(2), false);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, "available");
  }
  remember(1, "age", item_of("claude", "unreachable"), t0);
  {
    std::lock_guard lock(cache().mutex);
    // With no older entry to fall back on, the unreachable item leaves nothing behind.
    EXPECT_FALSE(cache_get(cache(), cache_key(1, "age", "claude"), t0, false));
  }
  // 201 stores: the oldest entry goes, the rest stay, and the cache holds 200.
  for (int i = 0; i < 201; ++i)
    remember(2, "n" + std::to_string(i), item_of("reddit", "available"), t0 + seconds(10) + milliseconds(i));
  // Held to the end of the test, as the size is read straight from the shared map.
  std::lock_guard lock(cache().mutex);
  // The netflix entry stored at t0 was still there, so 202 entries came in altogether. Two had to
  // leave, oldest first: the netflix one, then n0.
  EXPECT_EQ(cache().entries.size(), 200u);
  // Looked up only about a second after it was stored, so n0 is missing because it was evicted and
  // not because of its age.
  EXPECT_FALSE(cache_get(cache(), cache_key(2, "n0", "reddit"), t0 + seconds(11), false));
  EXPECT_TRUE(cache_get(cache(), cache_key(2, "n1", "reddit"), t0 + seconds(11), false));
  // n200 was the last one stored and was what pushed n0 out.
  EXPECT_TRUE(cache_get(cache(), cache_key(2, "n200", "reddit"), t0 + seconds(11), false));
}

TEST(AvailabilityGate, ANewerRunOrACancelRaisesOnlyTheCurrentFlag) {
  unlock_cancel();  // nothing running: no effect on what follows
  // Each run holds its own flag, so it can be stopped without touching the runs that come after
  // it.
  const CancelFlag first = begin_run();
  EXPECT_FALSE(first->load());
  const CancelFlag second = begin_run();
  // Beginning the second run raised the first one's flag, with no call to unlock_cancel in
  // between.
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  unlock_cancel();
  EXPECT_TRUE(second->load());
  const CancelFlag third = begin_run();
  // A new run starts with its flag down: the cancel before it applied to the second run and does
  // not carry over.
  EXPECT_FALSE(third->load());
}

}  // namespace
