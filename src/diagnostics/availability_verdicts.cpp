/*
 * Turns fetched responses into verdicts made of a status, a region and a code. Each rule runs its
 * tests in a fixed order and returns at the first that decides, so moving a test can change the
 * result for a response that matches several. Rules for one record first give up on a failed send;
 * those for several records also tell a complete failure from a partial one. Small text helpers
 * cut region candidates out of URLs, headers and bodies, and alpha2 turns them into a region or an
 * empty string. Nothing is kept between calls.
 */
#include "src/diagnostics/availability_verdicts.hpp"

#include <charconv>
#include <limits>

namespace unlock {

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Plain ASCII ranges, independent of the locale. Unlike the <cctype> functions they are also
// defined for negative char values, which bytes of UTF-8 text can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The step every rule starts with: a failed send is unreachable with the error as its code.
std::optional<Verdict> send_failure(const Fetched& r) {
  if (r.error.empty()) return std::nullopt;
  return judge("unreachable", "", r.error);
}

// The answer for a response that arrived but whose content matches nothing the rule recognises.
Verdict page() { return judge("unknown", "", "page"); }
Verdict challenged() { return judge("unknown", "", "challenge"); }
Verdict blocked(std::string_view region = "") { return judge("region_blocked", region, "region"); }

// The text that follows the first occurrence of `marker`; empty when there is none.
std::string_view after(std::string_view text, std::string_view marker) {
  // The result is a view into `text`, so it must not outlive the string behind it. A marker at the
  // very end also gives an empty view.
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return {};
  return text.substr(at + marker.size());
}

// One country-token rule: home region available, another region `other`, none `none`.
Verdict country_token(const Fetched& r, std::string_view key, std::string_view home, std::string_view other_status,
                      std::string_view other_code, bool empty_body_is_page) {
  // With home "JP" and the arguments judge_abema passes, a body naming JP is available, one naming
  // US is "partial" with region US and code "catalog", and one naming no country is decided by
  // `empty_body_is_page`.
  if (auto f = send_failure(r)) return *f;
  const std::string region = alpha2(json_token(r.body, key, 16));
  if (region == home) return judge("available", home, "");
  if (!region.empty()) return judge(other_status, region, other_code);
  // When the flag is set, a body that has text but no usable country counts as a block, and an
  // empty body stays undecided. Without the flag both are undecided.
  if (empty_body_is_page) {
    if (r.body.empty()) return page();
    return blocked();
  }
  return page();
}

}  // namespace

// A host without a dot is returned whole, so "localhost" stays "localhost".
std::string host_domain(std::string_view host) {
  const auto dot = host.find('.');
  if (dot == std::string_view::npos) return std::string(host);
  return std::string(host.substr(dot + 1));
}

std::string slash_field(std::string_view text, std::size_t index) {
  text = text.substr(0, text.find('?'));
  std::size_t piece = 0;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    const std::string_view part = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (piece == index) return std::string(part);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
    ++piece;
  }
}

std::string cookie_token(std::string_view text) {
  // The search runs on a lowercased copy, but the value is cut from the original text at the same
  // offset. That relies on lower() keeping byte positions unchanged.
  const auto at = lower(text).find("mod=");
  if (at == std::string::npos) return {};
  std::string_view value = text.substr(at + 4);
  const auto end = value.find_first_of("\n ,;");
  if (end != std::string_view::npos) value = value.substr(0, end);
  // At most 8 characters, counted as whole UTF-8 characters so a cut never splits one.
  std::size_t bytes = 0;
  // Each round takes one lead byte and then its continuation bytes, so eight three-byte characters
  // keep 24 bytes.
  for (int chars = 0; chars < 8 && bytes < value.size(); ++chars) {
    ++bytes;
    while (bytes < value.size() && (static_cast<unsigned char>(value[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return std::string(value.substr(0, bytes));
}

// Reads backwards from each "countryName" key, because the id it wants stands before that key. For
// `"id":"US","countryName":` the window is `"id":"US",` and alpha2 is given `US",`. An occurrence
// without a usable id is skipped and the next one tried.
std::string netflix_region(std::string_view body) {
  constexpr std::string_view key = "\"countryName\"";
  constexpr std::string_view opening = "\"id\":\"";
  std::size_t from = 0;
  for (;;) {
    const auto at = body.find(key, from);
    if (at == std::string_view::npos) return {};
    // Looks at no more than 48 bytes before the key; the comparison keeps the unsigned subtraction
    // from wrapping near the start of the body.
    std::size_t begin = at >= 48 ? at - 48 : 0;
    // The window starts at a character boundary: skip continuation bytes of a cut character.
    while (begin < at && (static_cast<unsigned char>(body[begin]) & 0xC0) == 0x80) ++begin;
    const std::string_view window = body.substr(begin, at - begin);
    // The last id in the window is the one nearest to the key, so an id of an earlier entry does
    // not win.
    if (const auto open = window.rfind(opening); open != std::string_view::npos) {
      std::string region = alpha2(window.substr(open + opening.size()));
      if (!region.empty()) return region;
    }
    from = at + key.size();
  }
}

Verdict judge_page(const Fetched& r, const std::vector<std::string_view>& available,
                   const std::vector<std::string_view>& blocked_markers) {
  if (auto f = send_failure(r)) return *f;
  // Tested ahead of the status, so a challenge page sent with status 403 is reported as
  // "challenge" and not as "http_403".
  if (challenge(r.body)) return challenged();
  if (r.status == 451 || has_any(r.body, blocked_markers)) return blocked();
  // Status 503 gives the code "http_503", while 404 passes this test and ends as "page". 451 has
  // already been answered as a block.
  if (r.status == 403 || r.status < 1 || r.status > 499)
    return judge("unreachable", "", "http_" + std::to_string(r.status));
  if (r.status >= 200 && r.status <= 399 && has_any(r.body, available)) return judge("available", "", "");
  return page();
}

// `request_url` must be in lower case, because it is compared with the lowercased final URL.
Verdict judge_claude(const Fetched& r, std::string_view request_url) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  const std::string url = lower(r.url);
  // Has to precede the prefix test below: a region notice on the requested host would also begin
  // with the request URL and count as available.
  if (contains(url, "app-unavailable-in-region")) return blocked();
  std::string_view without_slash = request_url;
  if (without_slash.ends_with('/')) without_slash.remove_suffix(1);
  if (url.starts_with(request_url) || url == without_slash) return judge("available", "", "");
  return page();
}

Verdict judge_gemini(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  const std::string url = lower(r.url);
  const bool china = contains(url, kGoogleChinaDomain) || contains(r.body, kGoogleChinaHost);
  // An "unsupported" URL alone is a block without a region; a China match, in the URL or the body,
  // adds "CN".
  if (contains(url, "unsupported") || china) return blocked(china ? "CN" : "");
  // The region is optional here: if the second marker is absent the verdict is still available,
  // with an empty region.
  if (contains(r.body, "45631641,null,true")) return judge("available", alpha2(after(r.body, ",2,1,200,\"")), "");
  // A successful page with content but without the marker above counts as blocked, so this test
  // must stay after that one. Empty bodies and other statuses stay undecided.
  if (r.status >= 200 && r.status <= 399 && !r.body.empty()) return blocked();
  return page();
}

Verdict judge_meta(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  if (contains(r.body, "AbraGeoBlockedErrorRoot")) return blocked();
  if (contains(r.body, "KadabraRootContainer")) {
    const std::string code = json_token(r.body, "code", 16);
    // A locale such as "en_US" gives "US". Without an underscore the region stays empty, but the
    // service still counts as available.
    const auto underscore = code.find('_');
    return judge("available", underscore == std::string::npos ? "" : alpha2(code.substr(underscore + 1)), "");
  }
  return page();
}

// The challenge test comes last here, so a page with one of the earlier markers is judged by that
// marker even if it also looks like a challenge.
Verdict judge_youtube(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  const std::string region = alpha2(json_token(r.body, "INNERTUBE_CONTEXT_GL", 16));
  if (contains(r.body, kGoogleChinaHost)) return blocked("CN");
  if (has_any(r.body, {"Premium is not available in your country"})) return blocked(region);
  if (has_any(r.body, {"ad-free"})) return judge("available", region, "");
  if (challenge(r.body)) return challenged();
  return page();
}

Verdict judge_prime(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  // Precedes the territory lookup, so a page that has both the restriction marker and a territory
  // is blocked.
  if (contains(lower(r.body), "isservicerestricted")) return blocked();
  const std::string region = alpha2(json_token(r.body, "currentTerritory", 16));
  if (!region.empty()) return judge("available", region, "");
  return page();
}

Verdict judge_max(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  if (has_any(r.body, {"not available in your region", "isn't available in your region"})) return blocked();
  // Tries the "countryCode=" form first and falls back to the JSON field when that yields no
  // region.
  std::string region = alpha2(after(r.body, "countryCode="));
  if (region.empty()) region = alpha2(json_token(r.body, "countryCode", 16));
  if (!region.empty()) return judge("available", region, "");
  return page();
}

Verdict judge_paramount(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  const std::string segment = upper(slash_field(r.url, 3));
  if (segment == "INTL") return blocked();
  if (r.status != 200) return page();
  // No path segment means the site stayed on its front page, which is reported as US.
  if (segment.empty()) return judge("available", "US", "");
  if (std::string region = alpha2(segment); !region.empty()) return judge("available", region, "");
  return page();
}

Verdict judge_peacock(const Fetched& r, std::string_view domain) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  const std::string url = lower(r.url);
  // Comes before the domain test, since an "unavailable" address can lie on the service's own
  // domain.
  if (contains(url, "unavailable")) return blocked();
  if (r.status == 200 && contains(url, domain)) return judge("available", "", "");
  return page();
}

Verdict judge_hulu(const Fetched& r, std::string_view domain) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  const std::string url = lower(r.url);
  // A 403 is a block here, whereas judge_peacock leaves it undecided. The region of an available
  // result is the fixed value "JP", not one read from the response.
  if (contains(url, "restrict") || r.status == 403) return blocked();
  if (r.status == 200 && contains(url, domain)) return judge("available", "JP", "");
  return page();
}

Verdict judge_dazn(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  if (contains(lower(r.body), "security policy has been breached")) return blocked();
  const std::string region = alpha2(json_token(r.body, "GeolocatedCountry", 16));
  const auto allowed = json_bool(r.body, "isAllowed");
  // A missing flag is different from a false one: missing leaves the result undecided, false is a
  // block. The check must also come before `*allowed` is read.
  if (!allowed) return page();
  if (!*allowed) return blocked(region);
  return judge("available", region, "");
}

Verdict judge_abema(const Fetched& r) { return country_token(r, "isoCountryCode", "JP", "partial", "catalog", true); }
Verdict judge_kktv(const Fetched& r) { return country_token(r, "country", "TW", "region_blocked", "region", false); }
Verdict judge_mytvsuper(const Fetched& r) {
  return country_token(r, "country_code", "HK", "region_blocked", "region", false);
}

// Reads the number after the first "code" key by hand, allowing whitespace around the colon.
// `{"code":-10403}` yields the run "-10403" and a block, while a quoted number yields an empty run
// and "page".
Verdict judge_bilibili(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  constexpr std::string_view key = "\"code\"";
  const std::string_view body = r.body;
  const auto at = body.find(key);
  if (at == std::string_view::npos) return page();
  std::size_t i = at + key.size();
  while (i < body.size() && is_space(body[i])) ++i;
  if (i >= body.size() || body[i] != ':') return page();
  ++i;
  while (i < body.size() && is_space(body[i])) ++i;
  std::size_t end = i;
  while (end < body.size() && (is_digit(body[end]) || body[end] == '-')) ++end;
  const std::string_view run = body.substr(i, end - i);
  std::int64_t code = 0;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), code);
  // The whole run has to parse: "1-2" stops at the second sign and a value beyond 64 bits sets an
  // error, and both end as "page".
  if (run.empty() || ec != std::errc() || ptr != run.data() + run.size()) return page();
  if (code == -10403) return blocked();
  if (code == 0) return judge("available", "", "");
  // Other codes are passed on as text, so -404 gives "unknown" with code "-404".
  return judge("unknown", "", std::to_string(code));
}

Verdict judge_bbc(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  const std::string body = lower(r.body);
  // The block marker wins when a body contains both markers.
  if (contains(body, "geolocation")) return blocked();
  if (contains(body, "vs-hls-push-uk")) return judge("available", "GB", "");
  return page();
}

Verdict judge_iqiyi(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  // The headers take precedence; the body is searched only if they hold no value.
  std::string value = cookie_token(r.headers);
  if (value.empty()) value = cookie_token(r.body);
  if (value.empty()) return page();
  const std::string up = upper(value);
  // "NTW" is mapped to TW by hand before the general two-letter conversion sees it.
  if (up == "NTW") return judge("available", "TW", "");
  if (std::string region = alpha2(up); !region.empty()) return judge("available", region, "");
  return page();
}

Verdict judge_viu(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  const std::string segment = upper(slash_field(r.url, 4));
  if (segment == "NO-SERVICE") return blocked();
  if (segment.empty()) return page();
  if (std::string region = alpha2(segment); r.status == 200 && !region.empty())
    return judge("available", region, "");
  return page();
}

Verdict judge_spotify(const Fetched& r, std::string_view domain) {
  if (auto f = send_failure(r)) return *f;
  if (has_any(r.body, {"not available in your country"})) return blocked();
  const std::string marker = std::string(domain) + "/";
  std::string region;
  if (const auto at = r.url.find(marker); at != std::string::npos) {
    std::string_view rest = std::string_view(r.url).substr(at + marker.size());
    rest = rest.substr(0, std::min(rest.find('/'), rest.find(marker)));
    region = alpha2(rest);
  }
  // A challenge page is not reported as such by this rule; it ends as "page".
  if (r.status >= 200 && r.status <= 399 && !region.empty() && !challenge(r.body))
    return judge("available", region, "");
  return page();
}

Verdict judge_tiktok(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  if (has_any(r.body, {"not available in your country", "not available in your region"})) return blocked();
  const std::string region = alpha2(json_token(r.body, "region", 16));
  // Kept for the last two lines: a challenge overrides a region that was found, but not the block
  // messages tested above.
  const bool checked = challenge(r.body);
  if (r.status >= 200 && r.status <= 399 && !region.empty() && !checked) return judge("available", region, "");
  return checked ? challenged() : page();
}

Verdict judge_apple(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  std::string_view t = r.body;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  // The trimmed body must consist of letters alone, so "US\n" passes and an HTML page does not. An
  // empty body starts as false and is undecided.
  bool letters = !t.empty();
  for (char c : t) letters = letters && is_alpha(c);
  if (letters) {
    if (std::string region = alpha2(t); !region.empty()) return judge("available", region, "");
  }
  return page();
}

Verdict judge_wikipedia(const Fetched& r) {
  if (auto f = send_failure(r)) return *f;
  const std::string body = lower(r.body);
  // Must come first, because a page announcing a ban can also contain "wikipedia".
  if (contains(body, "banned")) return blocked();
  if (r.status == 200 && contains(body, "wikipedia")) return judge("available", "", "");
  return page();
}

Verdict judge_reddit(const Fetched& r, std::string_view domain) {
  if (auto f = send_failure(r)) return *f;
  if (challenge(r.body)) return challenged();
  // A 200 reached on another domain is undecided. For 403, the challenge test above has already
  // taken out challenge pages, so the rest count as blocks.
  if (r.status == 200) return contains(lower(r.url), domain) ? judge("available", "", "") : page();
  if (r.status == 403) return blocked();
  return page();
}

// Two failures are unreachable with the first error; a single failure is undecided, whatever the
// other response says. After that each record has its own marker: both present is a block, one
// alone is "partial" with a code naming which case it was.
Verdict judge_chatgpt(const Fetched& a, const Fetched& b) {
  const bool fa = failed(a.error), fb = failed(b.error);
  if (fa && fb) return judge("unreachable", "", a.error);
  if (fa || fb) return judge("unknown", "", "partial-response");
  if (challenge(a.body) || challenge(b.body)) return challenged();
  const bool app_blocked = contains(lower(a.body), "unsupported_country");
  const bool web_blocked = contains(lower(b.body), "vpn");
  if (app_blocked && web_blocked) return blocked();
  if (app_blocked) return judge("partial", "", "app-only");
  if (web_blocked) return judge("partial", "", "web-only");
  return judge("available", "", "");
}

Verdict judge_netflix(const Fetched& a, const Fetched& b) {
  const bool fa = failed(a.error), fb = failed(b.error);
  if (fa && fb) return judge("unreachable", "", a.error);
  if (fa || fb) return judge("unknown", "", "partial-response");
  // The first title page is preferred for the region, and the second is used only when the first
  // has none.
  std::string region = netflix_region(a.body);
  if (region.empty()) region = netflix_region(b.body);
  const bool a_oh = contains(a.body, "Oh no!"), b_oh = contains(b.body, "Oh no!");
  // Both titles missing is a limited catalog rather than a block. One title that loads without the
  // message and looks playable is enough for available.
  if (a_oh && b_oh) return judge("partial", region, "catalog");
  const auto playable = [](const Fetched& r) {
    return contains(r.body, "countryName") || contains(r.body, kNetflixTitleMarker);
  };
  if (!a_oh && playable(a)) return judge("available", region, "");
  if (!b_oh && playable(b)) return judge("available", region, "");
  const auto refused = [](const Fetched& r) { return r.status == 403 || r.status == 451; };
  // Both requests must be refused; a single 403 or 451 ends as "page".
  if (refused(a) && refused(b)) return blocked(region);
  return page();
}

Verdict judge_disney(const Fetched& a, const std::optional<Fetched>& b) {
  if (auto f = send_failure(a)) return *f;
  const std::string device = lower(a.body);
  if (a.status == 403 || contains(device, "403 error") || contains(device, "forbidden-location")) return blocked();
  // The first response alone can prove a block but never availability, so a missing or failed
  // second request is undecided.
  if (!b || failed(b->error)) return page();
  const std::string region = alpha2(json_token(b->body, "countryCode", 16));
  const std::string url = lower(b->url);
  // The final address outranks the location flag below, so a redirect to a preview page is a block
  // even if the body says the location is supported.
  if (contains(url, "unavailable") || contains(url, "preview")) return blocked(region);
  const auto supported = json_bool(b->body, "inSupportedLocation");
  // Both outcomes need the flag and a region; if either is missing the result is "page".
  if (supported && !*supported && !region.empty()) return judge("partial", region, "catalog");
  if (supported && *supported && !region.empty()) return judge("available", region, "");
  return page();
}

// The optionals follow the request chain in bahamut(): an absent `b` means no device id was
// obtained, and an absent `c` means the front page was not requested. Each is checked for presence
// before it is read.
Verdict judge_bahamut(const Fetched& a, const std::optional<Fetched>& b, const std::optional<Fetched>& c) {
  if (auto f = send_failure(a)) return *f;
  if (!b) return page();
  if (failed(b->error)) return judge("unknown", "", "partial-response");
  // A token response that arrived without "animeSn" is taken as a block, so a failed send has to
  // be sorted out on the line before.
  if (!contains(b->body, "animeSn")) return blocked();
  if (!c) return page();
  if (failed(c->error)) return judge("unknown", "", "partial-response");
  // A front page with `data-geo="TW"` passes the text after the opening quote to alpha2 and yields
  // available in TW.
  if (std::string region = alpha2(after(c->body, "data-geo=\"")); !region.empty())
    return judge("available", region, "");
  return page();
}

}  // namespace unlock
