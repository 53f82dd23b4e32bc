/*
 * Checks which web services answer usefully through a local HTTP proxy and reports one verdict per
 * service. `check` and `probe_unlock` build a `Client` with `proxied`, split the service ids into
 * chunks and hand each chunk to `run_chunk`, whose probes run in parallel. `fetch` performs a
 * single curl transfer and reduces it to a `Fetched`, while the text functions pull tokens, flags
 * and regions out of the answers for the verdicts. `check` also uses a process-wide cache and
 * cancel gate, each behind its own mutex, and fills missing regions from `exit_region`.
 * `probe_unlock` uses neither and watches its session's stop flag instead. Both put their results
 * back into request order before returning.
 */
#include "src/diagnostics/availability.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <future>
#include <limits>

#include "src/diagnostics/probe.hpp"
#include "src/state/core.hpp"

namespace unlock {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";
// A fifth redirect in a row makes curl give up, and `fetch` then reports "connect", because the
// last head read is still a redirect and not an answer.
constexpr long kMaxRedirects = 4;

// These tests are ASCII-only and independent of the locale, and they accept negative `char`
// values, which the <cctype> functions do not.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Header names are case-insensitive: the same field may arrive as "Set-Cookie" over HTTP/1.1 and
// as "set-cookie" over HTTP/2.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// The host (and port) of an absolute URL.
std::string_view authority(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

// What one transfer collects from curl's callbacks.
struct Transfer {
  std::string body;
  // Set when the callback itself ended the transfer at the cap. It lets `fetch` tell that
  // deliberate stop from a real write error, since curl reports both as CURLE_WRITE_ERROR.
  bool full = false;
  // The response whose head was read last: its status, whether its head ended, and its values.
  long status = 0;
  // Stays false when the connection breaks in the middle of a head, so `fetch` does not take a
  // half-read head for an answer.
  bool head_done = false;
  std::vector<std::string> set_cookie;
  std::vector<std::string> location;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Cannot wrap around, because the body never grows past kBodyCap. With 524,000 bytes held and
  // 1,000 arriving, `room` is 288, so 288 bytes are kept and the transfer ends.
  const std::size_t room = kBodyCap - t->body.size();
  if (n > room) {
    // The cap is reached: keep what fits and end the transfer without reading the rest.
    t->body.append(data, room);
    t->full = true;
    return 0;
  }
  t->body.append(data, n);
  // A piece that fills the cap exactly also ends the transfer here, without waiting for another
  // callback. Returning a count other than the one received is how a write callback tells curl to
  // abort.
  if (t->body.size() == kBodyCap) {
    t->full = true;
    return 0;
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // curl passes one complete header line per call, so no line has to be pieced together across
  // calls.
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect's target, or the answer after an interim one) starts over.
    t->status = 0;
    t->head_done = false;
    t->set_cookie.clear();
    t->location.clear();
    // The digits after the first space are the status: "HTTP/1.1 200 OK" and "HTTP/2 200" both
    // give 200. Without a space or digits the status stays 0, which `fetch` does not count as an
    // answer.
    if (const auto sp = line.find(' '); sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && is_digit(line[i]); ++i) code = code * 10 + (line[i] - '0');
      t->status = code;
    }
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The blank line that closes a head is empty once its line ending is stripped.
  if (line.empty()) {
    t->head_done = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Values are collected in lists because a response may carry several Set-Cookie lines.
  if (equals_ignoring_case(name, "set-cookie")) t->set_cookie.emplace_back(value);
  if (equals_ignoring_case(name, "location")) t->location.emplace_back(value);
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool curl_ready() {
  // Global initialisation runs once, and the static makes threads that arrive together wait for
  // it. This matters because `fetch` is called from several threads at a time. The outcome is
  // kept, so a failed initialisation is not retried.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  return global == CURLE_OK;
}

// Wall-clock time, for the timestamp in a report. Durations use the steady `Clock`, which clock
// adjustments do not move.
std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------------------

zv::ordered_json UnlockItem::to_json() const {
  // The ordered type keeps the keys in the order of these assignments.
  zv::ordered_json j;
  j["serviceId"] = service_id;
  j["nodeId"] = node_id;
  j["status"] = status;
  j["region"] = region;
  j["latencyMs"] = latency_ms;
  j["message"] = message;
  j["errorCode"] = error_code;
  j["testedAt"] = tested_at;
  return j;
}

zv::ordered_json UnlockReport::to_json() const {
  zv::ordered_json j;
  j["nodeId"] = node_id;
  j["cancelled"] = cancelled;
  // Assigning an empty array first makes a report without items serialise as [] and not as null.
  j["items"] = zv::ordered_json::array();
  for (const auto& item : items) j["items"].push_back(item.to_json());
  return j;
}

// ---- the client and one request -----------------------------------------------------------------------------

zv::Result<Client> proxied(std::uint16_t port, const Settings& settings,
                           std::optional<std::pair<std::string, std::string>> credentials) {
  if (port == 0) return zv::fail("unlock.needConnection");
  if (!curl_ready()) return zv::fail("unlock.proxyUnavailable");
  Client client;
  client.port = port;
  client.credentials = std::move(credentials);
  // Only the address is stored, so the `Settings` object must outlive the client and every probe
  // started with it.
  client.settings = &settings;
  client.proxy_url = "http://127.0.0.1:" + std::to_string(port);
  // Prove that a handle accepts this proxy before the run begins.
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle || curl_easy_setopt(handle.get(), CURLOPT_PROXY, client.proxy_url.c_str()) != CURLE_OK)
    return zv::fail("unlock.proxyUnavailable");
  return client;
}

Fetched fetch(const Client& client, const std::string& url, std::chrono::seconds limit,
              const std::optional<std::string>& body, const std::optional<std::string>& bearer) {
  Fetched out;
  // Stands until the transfer succeeds; after redirects it is replaced by the URL curl ended on.
  out.url = url;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_ready() ? curl_easy_init() : nullptr);
  if (!handle) {
    out.error = "connect";
    return out;
  }
  CURL* h = handle.get();
  const Settings& settings = *client.settings;

  std::vector<std::string> headers = {"user-agent: " + std::string(kUserAgent), "accept-language: en-US,en;q=0.9",
                                      "accept: text/html,application/json;q=0.9,*/*;q=0.8"};
  const std::string_view host = authority(url);
  // Matches the host itself or a subdomain of it. The added dot keeps a name that merely ends in
  // the same letters, such as "xstartup.core.indazn.com", from matching "startup.core.indazn.com".
  // An empty setting is excluded first, as it would equal the empty host of a malformed URL.
  if (!settings.dazn_api.empty() && (host == settings.dazn_api || host.ends_with("." + settings.dazn_api))) {
    const std::string origin = "https://" + settings.dazn;
    headers.push_back("origin: " + origin);
    headers.push_back("referer: " + origin + "/");
  }
  if (bearer) headers.push_back("authorization: Bearer " + *bearer);
  if (body) headers.push_back("content-type: application/json");
  // No "Expect: 100-continue" round: the body goes out with the head.
  if (body) headers.push_back("Expect:");
  std::unique_ptr<curl_slist, ListDeleter> list;
  for (const auto& line : headers) {
    // On failure curl returns null and leaves the existing list alone, so `list` still owns it and
    // frees it on the early return.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) {
      out.error = "connect";
      return out;
    }
    (void)list.release();
    // Appending normally returns the same head pointer that `list` already held. Ownership
    // therefore has to be released first, otherwise this reset would free the list it is about to
    // keep.
    list.reset(grown);
  }

  Transfer transfer;
  // The chain stops at the first option curl refuses, and the request is then not sent at all.
  // NOSIGNAL is needed because transfers run on several threads. SUPPRESS_CONNECT_HEADERS keeps
  // the proxy's reply to CONNECT away from `on_header`, where it would look like a response from
  // the target. The timeout covers the whole transfer including redirects: a limit of 4 seconds
  // becomes 4000 ms.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, client.proxy_url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)) == CURLE_OK &&
            // Plain-HTTP targets go through the tunnel too; only this proxy is ever used.
            curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROXY, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count() * 1000)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
  if (ok && client.credentials) {
    ok = curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, client.credentials->first.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, client.credentials->second.c_str()) == CURLE_OK;
  }
  if (ok && body) {
    // Setting POSTFIELDS turns the request into a POST. curl keeps only the pointer, so `body`
    // must stay alive until the transfer is done, and the explicit size saves curl from measuring
    // the text up to its first NUL.
    ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str()) == CURLE_OK;
  }
  if (ok && settings.ca_file) ok = curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str()) == CURLE_OK;
  if (!ok) {
    out.error = "connect";
    return out;
  }

  const CURLcode code = curl_easy_perform(h);
  // A head that ended and is not a redirect curl goes on to follow is the final response: a failure
  // after it is a failure to read the body, not of the send.
  const bool redirect = transfer.status >= 300 && transfer.status <= 399 && transfer.status != 304 &&
                        !transfer.location.empty();
  const bool answered =
      transfer.head_done && transfer.status >= 200 && transfer.status <= 999 && !redirect;
  // Three outcomes pass: a complete transfer, one stopped at the body cap, and one that broke
  // after a final head. If a 200 head arrives and the connection then drops, the status and
  // headers are still reported and only the body stays empty. A 302 with a Location whose target
  // cannot be reached is an error.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.full) && !answered) {
    out.error = code == CURLE_OPERATION_TIMEDOUT ? "timeout" : "connect";
    return out;
  }
  out.status = static_cast<std::uint16_t>(std::clamp<long>(transfer.status, 0, 65535));
  // The string belongs to the curl handle and goes away with it, so it is copied into `out` here.
  if (char* effective = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    out.url = effective;
  out.headers = response_headers(transfer.set_cookie, transfer.location);
  // A body cut at the cap counts as read. If the cut splits a character, `decode_utf8` turns the
  // remainder into U+FFFD.
  const bool read_whole = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.full);
  if (read_whole) out.body = decode_utf8(transfer.body);
  return out;
}

std::string response_headers(const std::vector<std::string>& set_cookie, const std::vector<std::string>& location) {
  std::string out;
  // Returns false only once the output is full, which ends the whole listing. A value with
  // disallowed bytes returns true, so it is skipped and the later ones are still added.
  const auto add = [&out](const std::string& value) {
    for (unsigned char c : value)
      if ((c < 32 || c > 126) && c != '\t') return true;
    if (out.size() > kHeaderCap - 1) return false;
    out.append(value, 0, kHeaderCap - out.size());
    out += '\n';
    return true;
  };
  for (const auto& v : set_cookie)
    if (!add(v)) return out;
  for (const auto& v : location)
    if (!add(v)) return out;
  return out;
}

std::string decode_utf8(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The allowed range of the second byte. It is narrowed for four lead bytes: E0 and F0 would
    // otherwise admit overlong forms, ED the surrogates, and F4 values above U+10FFFF. Later bytes
    // use the full 80 to BF range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Continuation bytes without a lead, C0, C1 and F5 to FF cannot start a sequence, so each
      // becomes a replacement of its own.
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is one replacement when the sequence breaks off.
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < bytes.size()) {
      const unsigned char c = at(j);
      const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // The byte that broke a sequence is not consumed and is examined again as a possible start. E2
    // 82 41 gives one U+FFFD followed by "A". Since `j` is at least `i + 1`, the loop always
    // advances.
    i = j;
  }
  return out;
}

// True only when no usable response came. An HTTP status such as 403 leaves the error empty and is
// left to the verdict rules.
bool failed(std::string_view error) { return error == "timeout" || error == "connect"; }

// ---- verdicts and text functions -------------------------------------------------------------------------------

Verdict judge(std::string_view status, std::string_view region, std::string_view code) {
  Verdict v;
  if (status == "available") {
    v.status = "available", v.message = "unlock.available";
  } else if (status == "partial") {
    v.status = "partial", v.message = "unlock.partial";
  } else if (status == "region_blocked") {
    v.status = "region_blocked", v.message = "unlock.regionBlocked";
  } else if (status == "unreachable") {
    v.status = "unreachable", v.message = "unlock.unreachable";
  } else {
    // A status outside the four above is reported as "unknown", so no unexpected text reaches the
    // report.
    v.status = "unknown", v.message = "unlock.unknown";
  }
  // Region and code may come from a remote answer, so both are reduced here: a malformed region
  // becomes empty, and the code keeps at most 32 plain characters.
  v.region = alpha2(region);
  v.error_code = token_filter(code, 32);
  return v;
}

UnlockItem finish(std::string_view service_id, std::string_view node_id, Clock::time_point start,
                  const Verdict& verdict) {
  UnlockItem item;
  item.service_id = std::string(service_id);
  // `check` cuts its node id to the same length, so items, cache keys and the report agree.
  item.node_id = std::string(node_id.substr(0, kNodeIdCap));
  item.status = verdict.status;
  item.region = verdict.region;
  item.message = verdict.message;
  item.error_code = verdict.error_code;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  item.latency_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  item.tested_at = unix_millis();
  return item;
}

std::string alpha2(std::string_view text) {
  // Counting stops at four, which is enough to tell that a word is too long to be a country code.
  std::size_t letters = 0;
  while (letters < text.size() && letters < 4 && is_alpha(text[letters])) ++letters;
  // "us" gives "US", "usa" gives "USA" and "us-east" gives "US". "U", "Unit" and "us1" give an
  // empty string.
  if (letters != 2 && letters != 3) return {};
  if (letters < text.size() && is_digit(text[letters])) return {};
  return upper(text.substr(0, letters));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool challenge(std::string_view body) {
  return has_any(body, {"just a moment", "cf-browser-verification", "cf-challenge"});
}

bool has_any(std::string_view text, const std::vector<std::string_view>& needles) {
  // Spares lower-casing a body of up to 512 KiB when there is nothing to look for.
  if (needles.empty()) return false;
  const std::string haystack = lower(text);
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(lower(n)) != std::string::npos; });
}

namespace {

// Where the value of the first quoted `key` begins (after the colon and white space), if it has one.
std::optional<std::size_t> value_start(std::string_view text, std::string_view key) {
  // This is a plain text search, not a JSON parser: nesting is ignored and only the first quoted
  // occurrence is examined. The returned position can equal the text's size when nothing follows
  // the colon, so callers must check before reading there.
  const std::string quoted = "\"" + std::string(key) + "\"";
  const auto at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + quoted.size();
  while (i < text.size() && is_space(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  ++i;
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

}  // namespace

std::string json_token(std::string_view text, std::string_view key, std::size_t max) {
  const auto start = value_start(text, key);
  if (!start || *start >= text.size() || text[*start] != '"') return {};
  std::string_view value = text.substr(*start + 1);
  // The value runs to the next quote and escapes are not decoded, which suits simple tokens. When
  // the closing quote is absent, as in a body cut at the cap, the rest of the text is taken.
  value = value.substr(0, value.find('"'));
  // At most `max` characters, never cutting a UTF-8 character in two.
  std::size_t bytes = 0;
  // Each round takes one byte and then its continuation bytes (10xxxxxx). With `max` 2, "é1x"
  // yields "é1", which is three bytes.
  for (std::size_t chars = 0; chars < max && bytes < value.size(); ++chars) {
    ++bytes;
    while (bytes < value.size() && (static_cast<unsigned char>(value[bytes]) & 0xC0) == 0x80) ++bytes;
  }
  return std::string(value.substr(0, bytes));
}

std::optional<bool> json_bool(std::string_view text, std::string_view key) {
  const auto start = value_start(text, key);
  if (!start) return std::nullopt;
  const std::string_view rest = text.substr(*start);
  if (rest.starts_with("true")) return true;
  if (rest.starts_with("false")) return false;
  // A key whose value is anything else, such as a number or the quoted string "true", is treated
  // like a missing key.
  return std::nullopt;
}

std::string token_filter(std::string_view text, std::size_t max) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, so dropped ones do not use it up.
    if (out.size() >= max) break;
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '_') out += c;
  }
  return out;
}

// ---- runs --------------------------------------------------------------------------------------------------

std::vector<UnlockItem> run_chunk(const Client& client, std::string_view node_id, const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kChunk) return {};
  // A single id is probed on the calling thread, which saves starting another.
  if (ids.size() == 1) return {probe(client, node_id, ids.front())};
  std::vector<std::future<UnlockItem>> running;
  running.reserve(ids.size());
  for (const auto& id : ids)
    running.push_back(std::async(std::launch::async, [&client, node_id, &id] { return probe(client, node_id, id); }));
  std::vector<UnlockItem> items;
  items.reserve(ids.size());
  // Collecting in launch order keeps the items in the order of `ids`, whichever probe ends first.
  // The tasks refer to `client` and `ids`, which stay valid because a future from std::async waits
  // for its task when it is destroyed.
  for (auto& f : running) items.push_back(f.get());
  return items;
}

std::string exit_region(const Client& client) {
  const Fetched trace = fetch(client, "https://" + client.settings->trace + "/cdn-cgi/trace", std::chrono::seconds(4));
  if (!trace.error.empty()) return {};
  // A view into `trace.body`, so `trace` has to live as long as the loop.
  std::string_view body = trace.body;
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "loc=de" gives "DE". The first such line decides, even if `alpha2` rejects its value.
    if (line.starts_with("loc=")) return alpha2(line.substr(4));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return {};
}

namespace {

// Holds the flag of the newest run. The mutex guards replacing the pointer, while the flag itself
// is atomic, so runs can poll it without locking. The initial flag belongs to no run, which lets
// `unlock_cancel` work before the first one.
struct Gate {
  std::mutex mutex;
  CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
};

Gate& gate() {
  static Gate g;
  return g;
}

// The report lists, for each requested id in order, the first result for it; unchecked ids are absent.
std::vector<UnlockItem> in_order(const std::vector<std::string>& ids, const std::vector<UnlockItem>& results) {
  std::vector<UnlockItem> out;
  for (const auto& id : ids) {
    auto it = std::find_if(results.begin(), results.end(), [&](const UnlockItem& i) { return i.service_id == id; });
    if (it != results.end()) out.push_back(*it);
  }
  return out;
}

}  // namespace

CancelFlag begin_run() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  // The older run holds its own reference to this flag and sees it turn true. The new run must get
  // a fresh flag: setting the old one back to false would let the older run carry on.
  g.flag->store(true);
  g.flag = std::make_shared<std::atomic<bool>>(false);
  return g.flag;
}

void unlock_cancel() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  // Reaches the newest run only; earlier ones were already told to stop by `begin_run`.
  g.flag->store(true);
}

Cache& cache() {
  static Cache c;
  return c;
}

CacheKey cache_key(std::uint16_t port, std::string_view node_id, std::string_view service_id) {
  // The port comes first and is all digits, so the first colon ends it even if the node id
  // contains colons.
  return {std::to_string(port) + ":" + std::string(node_id), std::string(service_id)};
}

std::optional<UnlockItem> cache_get(const Cache& c, const CacheKey& key, Clock::time_point now, bool refresh) {
  if (refresh || c.entries.empty()) return std::nullopt;
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  // An entry exactly 600 seconds old still counts. An expired one stays in the map until a new
  // result replaces it or it is evicted.
  if (now - it->second.time > kCacheAge) return std::nullopt;
  return it->second.item;
}

void remember(std::uint16_t port, std::string_view node_id, const UnlockItem& item, Clock::time_point now) {
  // Unreachable results are not cached, so the next run tries those services again.
  if (item.status == "unreachable") return;
  Cache& c = cache();
  // The mutex is not recursive, so the caller must not hold it.
  std::lock_guard lock(c.mutex);
  c.entries.insert_or_assign(cache_key(port, node_id, item.service_id), Entry{item, now});
  // Each call adds at most one entry, so removing one restores the cap: the 201st entry pushes out
  // the one with the oldest time.
  if (c.entries.size() > kCacheCap) {
    auto oldest = std::min_element(c.entries.begin(), c.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.time < b.second.time; });
    c.entries.erase(oldest);
  }
}

zv::Result<UnlockReport> check(Guarded<Core>& core, const Settings& settings, std::string node_id,
                               const std::vector<std::string>& services, bool refresh) {
  std::uint16_t port = 0;
  connection::Phase phase = connection::Phase::Idle;
  {
    // A busy core is reported at once instead of being waited for. Phase and port are copied out,
    // so the lock is gone before any request starts.
    auto lock = core.try_lock();
    if (!lock) return zv::fail("native.connectionStateBusy");
    phase = (*lock)->phase;
    port = (*lock)->network_settings.proxy_port;
  }
  if (phase != connection::Phase::Connected || port == 0) return zv::fail("unlock.needConnection");
  if (node_id.size() > kNodeIdCap) node_id.resize(kNodeIdCap);
  auto client = proxied(port, settings);
  if (!client) return std::move(client).take_error();

  // Starts only after the checks above, so a call that fails them does not cancel a run in
  // progress. A call served wholly from the cache still cancels the older run.
  const CancelFlag flag = begin_run();
  const std::vector<std::string> ids = known_services(services);
  std::vector<UnlockItem> results;
  std::vector<std::string> pending;
  {
    Cache& c = cache();
    // The lock covers only the lookups. It must be released before `settle`, because `remember`
    // locks the same mutex.
    std::lock_guard lock(c.mutex);
    const auto now = Clock::now();
    for (const auto& id : ids) {
      if (auto hit = cache_get(c, cache_key(port, node_id, id), now, refresh)) {
        results.push_back(std::move(*hit));
      } else {
        pending.push_back(id);
      }
    }
  }

  bool cancelled = flag->load();
  std::string region;
  const auto settle = [&](std::vector<UnlockItem> items) {
    for (auto& item : items) {
      // An item without a region of its own takes the exit region, unless the service was
      // unreachable. This comes before `remember`, so later cache hits carry the region too.
      if (item.region.empty() && item.status != "unreachable") item.region = alpha2(region);
      remember(port, node_id, item);
      results.push_back(std::move(item));
    }
  };
  std::size_t next = 0;
  const auto take_chunk = [&] {
    // Ten pending services are taken as 4, 4 and 2.
    const std::size_t n = std::min(kChunk, pending.size() - next);
    std::vector<std::string> chunk(pending.begin() + static_cast<std::ptrdiff_t>(next),
                                   pending.begin() + static_cast<std::ptrdiff_t>(next + n));
    next += n;
    return chunk;
  };
  if (!pending.empty() && !flag->load()) {
    // The exit region is looked up while the first chunk runs, so it adds little waiting. `region`
    // must be set before the first `settle`, which reads it by reference.
    auto learning = std::async(std::launch::async, [&client] { return exit_region(*client); });
    auto items = run_chunk(*client, node_id, take_chunk());
    region = learning.get();
    settle(std::move(items));
  }
  while (next < pending.size()) {
    // Cancellation is noticed between chunks. A chunk already under way is finished and its
    // results are kept.
    if (flag->load()) {
      cancelled = true;
      break;
    }
    settle(run_chunk(*client, node_id, take_chunk()));
  }
  // A cancel that arrives during the last chunk still marks the report, even though no service was
  // left out.
  if (flag->load()) cancelled = true;
  // Cached and fresh results were gathered separately, so the requested order is restored here.
  return UnlockReport{node_id, cancelled, in_order(ids, results)};
}

zv::Result<UnlockReport> probe_unlock(const Settings& settings, const std::string& session, const std::string& tag,
                                      const std::vector<std::string>& services) {
  auto target = probe::target(session, tag);
  if (!target) return std::move(target).take_error();
  // The probe inbound is given the session's own user name and password, unlike the live proxy in
  // `check`, which gets none.
  const auto& credentials = target->session->credentials;
  auto client = proxied(target->port, settings, std::make_pair(credentials.username, credentials.password));
  if (!client) return std::move(client).take_error();
  const std::vector<std::string> ids = known_services(services);
  const auto& stopped = target->session->stopped;
  std::vector<UnlockItem> results;
  for (std::size_t next = 0; next < ids.size(); next += kChunk) {
    if (stopped.load()) break;
    const std::size_t n = std::min(kChunk, ids.size() - next);
    const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(next),
                                         ids.begin() + static_cast<std::ptrdiff_t>(next + n));
    // The node's tag serves as the node id. Results go neither into nor come from the cache, and a
    // region the probe did not find stays empty.
    auto items = run_chunk(*client, tag, chunk);
    // Answers that arrived while the session ended came through a core that was being killed.
    if (stopped.load()) break;
    for (auto& item : items) results.push_back(std::move(item));
  }
  return UnlockReport{tag, stopped.load(), in_order(ids, results)};
}

}  // namespace unlock
