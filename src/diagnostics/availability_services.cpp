// The service table: which services exist, in which order, and what each one requests.
#include <algorithm>
#include <cstdio>

#include "src/diagnostics/availability.hpp"
#include "src/diagnostics/availability_verdicts.hpp"

namespace unlock {

namespace {

using std::chrono::seconds;

// Inserts no separator, so `path` has to begin with "/" and `host` must be a bare name without a
// scheme.
std::string https(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

std::uint64_t unix_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A one-request service: GET `path` on `host` within 8 s, judged by `rule`.
template <class Rule>
Verdict single(const Client& c, std::string_view host, std::string_view path, Rule rule) {
  // The rule runs even when the request failed; the rules passed in here turn a recorded error
  // into an unreachable verdict themselves.
  return rule(fetch(c, https(host, path), seconds(8)));
}

// Sends both requests whatever the first one returns, because judge_chatgpt needs both outcomes to
// tell "unreachable" (both failed) from "partial-response" (one failed).
Verdict chatgpt(const Client& c) {
  const Settings& s = *c.settings;
  const Fetched a = fetch(c, https(s.chatgpt_api, "/compliance/cookie_requirements"), seconds(5));
  const Fetched b = fetch(c, https(s.chatgpt_ios, "/"), seconds(3));
  return judge_chatgpt(a, b);
}

Verdict netflix(const Client& c) {
  const Settings& s = *c.settings;
  const Fetched a = fetch(c, https(s.netflix, "/title/81280792"), seconds(5));
  if (failed(a.error)) {
    Fetched stand_in;
    stand_in.error = a.error;
    return judge_netflix(a, stand_in);
  }
  return judge_netflix(a, fetch(c, https(s.netflix, "/title/70143836"), seconds(3)));
}

Verdict disney(const Client& c) {
  const Settings& s = *c.settings;
  const Fetched a = fetch(c, https(s.disney_api, "/devices"), seconds(5), std::string(kDisneyDeviceBody),
                          s.disney_key);
  // These are cases judge_disney settles from the first record alone. Keep this test no wider than
  // the ones there: a first record that passes them but arrives without a second one ends as a
  // "page" verdict.
  if (!a.error.empty() || a.status == 403 || lower(a.body).find("forbidden-location") != std::string::npos)
    return judge_disney(a, std::nullopt);
  return judge_disney(a, fetch(c, https(s.disney, "/"), seconds(3)));
}

// A chain of up to three requests: the device id from the first goes into the second, and the
// third is sent only if the second mentions "animeSn". Each early return passes nullopt for the
// steps not reached, which judge_bahamut reads as the point where the chain stopped.
Verdict bahamut(const Client& c) {
  const Settings& s = *c.settings;
  const Fetched a = fetch(c, https(s.bahamut, "/ajax/getdeviceid.php"), seconds(3));
  // The id is pasted into the next URL without escaping, so it goes through token_filter first.
  const std::string device = token_filter(json_token(a.body, "deviceid", 80), 64);
  if (failed(a.error) || device.empty()) return judge_bahamut(a, std::nullopt, std::nullopt);
  const Fetched b = fetch(c, https(s.bahamut, "/ajax/token.php?adID=89422&sn=37783&device=" + device), seconds(3));
  if (b.body.find("animeSn") == std::string::npos) return judge_bahamut(a, b, std::nullopt);
  return judge_bahamut(a, b, fetch(c, https(s.bahamut, "/"), seconds(2)));
}

// Calls fetch directly because single() has no way to pass a request body.
Verdict dazn(const Client& c) {
  return judge_dazn(fetch(c, https(c.settings->dazn_api, "/misl/v5/Startup"), seconds(8),
                          std::string(kDaznStartupBody)));
}

Verdict bilibili(const Client& c) {
  return single(c, c.settings->bilibili, bilibili_path(bilibili_session(unix_millis())), judge_bilibili);
}

// Matches ids exactly, including case. `client.settings` is dereferenced before any comparison, so
// it must not be null.
Verdict by_id(const Client& c, std::string_view id) {
  const Settings& s = *c.settings;
  if (id == "chatgpt") return chatgpt(c);
  if (id == "claude") {
    // The URL is kept because judge_claude compares the final URL with the requested one. It is
    // passed in lower case since the rule lowercases the final URL before comparing.
    const std::string url = https(s.claude, "/");
    return judge_claude(fetch(c, url, seconds(8)), lower(url));
  }
  if (id == "gemini") return single(c, s.gemini, "/", judge_gemini);
  if (id == "copilot")
    return single(c, s.copilot, "/", [](const Fetched& r) {
      return judge_page(r, {"copilot"}, {"not available in your region", "isn't available in your region"});
    });
  if (id == "perplexity")
    return single(c, s.perplexity, "/", [](const Fetched& r) {
      return judge_page(r, {"perplexity"}, {"not available in your country", "not available in your region"});
    });
  if (id == "metaai") return single(c, s.metaai, "/", judge_meta);
  if (id == "netflix") return netflix(c);
  if (id == "disney") return disney(c);
  if (id == "youtube") return single(c, s.youtube, "/premium", judge_youtube);
  if (id == "prime") return single(c, s.prime, "/", judge_prime);
  if (id == "max") return single(c, s.max, "/", judge_max);
  if (id == "paramount") return single(c, s.paramount, "/", judge_paramount);
  // Wraps a rule that takes a record and a domain into the one-argument form single() expects. The
  // closure owns its copy of the domain, lowercased because judge_peacock, judge_hulu and
  // judge_reddit search a lowercased URL.
  const auto on_domain = [](auto rule, std::string domain) {
    return [rule, domain = lower(domain)](const Fetched& r) { return rule(r, domain); };
  };
  if (id == "peacock") return single(c, s.peacock, "/", on_domain(judge_peacock, host_domain(s.peacock)));
  if (id == "hulu") return single(c, s.hulu, "/", on_domain(judge_hulu, host_domain(s.hulu)));
  if (id == "dazn") return dazn(c);
  if (id == "abema") return single(c, s.abema, "/v1/ip/check?device=android", judge_abema);
  if (id == "bahamut") return bahamut(c);
  if (id == "bilibili") return bilibili(c);
  if (id == "bbc")
    return single(c, s.bbc,
                  "/mediaselector/6/select/version/2.0/mediaset/pc/vpid/bbc_one_london/format/json/jsfunc/"
                  "JS_callbacks0",
                  judge_bbc);
  if (id == "iqiyi") return single(c, s.iqiyi, "/", judge_iqiyi);
  if (id == "kktv") return single(c, s.kktv, "/v3/ipcheck", judge_kktv);
  if (id == "viu") return single(c, s.viu, "/", judge_viu);
  if (id == "mytvsuper") return single(c, s.mytvsuper, "/api/auth/getSession/self/", judge_mytvsuper);
  if (id == "spotify") return single(c, s.spotify, "/", on_domain(judge_spotify, host_domain(s.spotify)));
  if (id == "tiktok") return single(c, s.tiktok, "/", judge_tiktok);
  if (id == "apple") return single(c, s.apple, "/pep/gcc", judge_apple);
  if (id == "wikipedia")
    return single(c, s.wikipedia, "/w/index.php?title=Wikipedia:Sandbox&action=edit", judge_wikipedia);
  if (id == "reddit") return single(c, s.reddit, "/", on_domain(judge_reddit, host_domain(s.reddit)));
  // Reached for an id that has no branch above; known_services() drops ids that are not in the
  // table.
  return judge("unknown", "", "service");
}

}  // namespace

// The list is built once, on first use, and the reference stays valid afterwards. A new service
// needs an entry here and a branch in by_id(): with the entry alone, its probe ends as "unknown"
// with code "service".
const std::vector<std::string>& all_services() {
  static const std::vector<std::string> ids = {
      "chatgpt", "claude",    "gemini", "copilot",  "perplexity", "metaai", "netflix", "disney", "youtube", "prime",
      "max",     "paramount", "peacock", "hulu",    "dazn",       "abema",  "bahamut", "bilibili", "bbc",   "iqiyi",
      "kktv",    "viu",       "mytvsuper", "spotify", "tiktok",   "apple",  "wikipedia", "reddit"};
  return ids;
}

// Keeps the caller's order while dropping unknown ids and repeats: {"netflix", "foo", "claude",
// "netflix"} gives {"netflix", "claude"}. An empty request means the whole table, but a request
// made up of unknown ids gives an empty list.
std::vector<std::string> known_services(const std::vector<std::string>& requested) {
  if (requested.empty()) return all_services();
  const auto& table = all_services();
  std::vector<std::string> out;
  for (const auto& id : requested) {
    if (std::find(table.begin(), table.end(), id) == table.end()) continue;
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(id);
  }
  return out;
}

// The start time is taken before by_id() sends anything, so it precedes all requests of a
// multi-step service. The steady clock keeps it unaffected by changes to the system time.
UnlockItem probe(const Client& client, std::string_view node_id, std::string_view service_id) {
  const auto start = std::chrono::steady_clock::now();
  return finish(service_id, node_id, start, by_id(client, service_id));
}

// Writes the time as 32 lowercase hex digits padded with zeros, so 255 becomes thirty zeros and
// "ff". A 64-bit value needs at most 16 digits, so the 33-byte buffer always holds the text and
// its terminator.
std::string bilibili_session(std::uint64_t unix_ms) {
  char text[33];
  std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(unix_ms));
  return text;
}

// The session is inserted unescaped; the hex digits from bilibili_session() need no escaping.
std::string bilibili_path(std::string_view session) {
  return "/pgc/player/web/playurl?avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id=183799&fourk=1&fnver=0"
         "&fnval=16&session=" +
         std::string(session) + "&module=bangumi";
}

}  // namespace unlock
