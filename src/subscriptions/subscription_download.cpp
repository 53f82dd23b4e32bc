/*
 * Downloads a subscription or provider list and follows redirects itself, so that each target
 * passes the URL policy before it is requested. download_subscription_bytes does the work: it
 * validates the URL, loops over requests under one deadline, then judges the final status, address
 * and body. download_subscription adds the UTF-8 check, and the two fetch functions shape its
 * result for the interface. Along the way the loop collects the URLs it meets, because the error
 * texts are cleaned with that list.
 */
#include "src/subscriptions/subscription_download.hpp"

#include <chrono>
#include <vector>

#include "src/lifecycle/startup_checks.hpp"
#include "src/subscriptions/subscription_url.hpp"
#include "tun-service/src/message.hpp"
#include "tun-service/src/utf8.hpp"

namespace subscription_download {

namespace {

using Clock = std::chrono::steady_clock;
// Covers the whole redirect chain, not one request: if the first answer takes 5 s, the next
// request has 10 s left.
constexpr std::chrono::milliseconds kTimeout{15000};
constexpr std::size_t kMaxPrevious = 2;  // URLs requested before a redirect is refused

// Other 3xx codes such as 304 are treated as final answers and then fail the 2xx check.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Removes the given URLs from the text before it is placed in the message, so callers must pass
// the full list collected so far.
zv::Error fetch_failed(const std::string& text, const std::vector<std::string>& urls) {
  return zv::fail(message::msg("native.subscriptionFetchFailed",
                               {{"error", message::text(http_fetch::without_urls(text, urls))}}));
}

}  // namespace

std::optional<std::string> usage_header(const http_fetch::Headers& headers) {
  static constexpr std::string_view kName = "subscription-userinfo";
  static constexpr std::string_view kSuffix = "-subscription-userinfo";
  const std::string* found = nullptr;
  for (const auto& [name, value] : headers) {
    if (name == kName) {
      found = &value;
      break;
    }
  }
  // The suffix is tried only when the exact name is absent. An exact header that turns out
  // malformed gives none, without a second search.
  if (!found) {
    for (const auto& [name, value] : headers) {
      // The size test must come first, since the subtraction would wrap for a shorter name. For
      // "x-subscription-userinfo", 23 characters, the 22 of the suffix are compared from position
      // 1.
      if (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
        found = &value;
        break;
      }
    }
  }
  if (!found || found->size() > kUsageHeaderLimit) return std::nullopt;
  for (char ch : *found) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return std::nullopt;
  }
  return *found;
}

zv::Result<Download> download_subscription_bytes(std::string_view url_text,
                                                 const std::map<std::string, std::string>& headers, bool provider,
                                                 const http_fetch::Trust& trust) {
  auto checked = provider ? subscription_url::validate_provider(url_text) : subscription_url::validate(url_text);
  if (!checked) return std::move(checked).take_error();
  const subscription_url::Parsed initial = *checked;

  http_fetch::Request request;
  request.body_limit = kBodyLimit;
  request.trust = trust;
  bool caller_agent = false;
  // Header names ignore case, so a caller's "user-agent" also replaces the default instead of
  // being sent beside it.
  for (const auto& [name, value] : headers) caller_agent = caller_agent || iequals(name, "user-agent");
  if (!caller_agent) request.headers.emplace_back("User-Agent", "clash.meta");
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);

  // Every URL requested so far, the first included: all of them are removed from error texts.
  std::vector<std::string> previous{initial.text, std::string(url_text)};
  std::size_t requested = 1;
  subscription_url::Parsed current = initial;
  const auto deadline = Clock::now() + kTimeout;
  http_fetch::Response response;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fetch_failed("error sending request: operation timed out", previous);
    request.url = current.text;
    request.timeout = left;
    auto sent = http_fetch::perform(request);
    if (!sent) return fetch_failed("error sending request: " + sent.error(), previous);
    response = std::move(*sent);
    // A redirect status without a location ends the loop too and is reported below as an HTTP
    // status error.
    if (!is_redirect(response.status) || !response.location) break;
    auto next = subscription_url::parse(*response.location);
    if (!next) break;  // an unreadable target: the redirect response itself is the answer
    // Both the normalised and the received spelling are recorded, as an error text may hold
    // either. This comes before the checks so that their refusals are already cleaned of the new
    // URL.
    previous.push_back(next->text);
    previous.push_back(*response.location);
    // The count is 1 at the first redirect and 2 at the second, and both pass. At the third it is
    // 3 and the download fails, so at most three URLs are requested.
    if (requested > kMaxPrevious)
      return fetch_failed("error following redirect: too many subscription redirects", previous);
    // The target is compared with the first URL, not with the one before it, so a chain cannot
    // drift away step by step.
    bool allowed = subscription_url::redirect_allowed(initial, *next);
    // A provider that started on plain http may stay on it within its own origin, which the
    // general policy grants only to local addresses.
    if (!allowed && provider && initial.scheme == "http" && next->same_origin(initial)) allowed = true;
    // Headers a provider asked for (tokens, cookies) never travel to another origin.
    if (allowed && !headers.empty() && !next->same_origin(initial)) allowed = false;
    if (!allowed) return fetch_failed("error following redirect: subscription redirected to an insecure address", previous);
    current = std::move(*next);
    ++requested;
  }

  if (response.status == 403) return zv::fail("native.subscriptionForbidden");
  if (response.status < 200 || response.status > 299)
    return zv::fail(message::msg("native.subscriptionHttpStatus",
                                 {{"status", message::text(startup_checks::status_text(response.status))}}));
  // Checks the address that finally answered once more before its body is used: plain http is
  // accepted only for providers and local hosts.
  if (!(current.scheme == "https" ||
        (current.scheme == "http" && (provider || current.host == "localhost" || current.host == "127.0.0.1"))))
    return zv::fail("native.subscriptionRedirectInsecure");
  Download out;
  out.userinfo = usage_header(response.headers);
  if (response.read_error) return zv::fail(http_fetch::without_urls(*response.read_error, previous));
  if (response.body_over_limit) return zv::fail("error.subscriptionTooLarge");
  out.body = std::move(response.body);
  return out;
}

zv::Result<Download> download_subscription(std::string_view url, const std::map<std::string, std::string>& headers,
                                           bool provider, const http_fetch::Trust& trust) {
  auto got = download_subscription_bytes(url, headers, provider, trust);
  // Only a successful download is examined; an error passes through unchanged.
  if (got && !utf8::valid(got->body)) return zv::fail("native.subscriptionNotUtf8");
  return got;
}

// Sends no extra headers, so an https redirect to another origin is allowed here. A missing or
// malformed usage header becomes null, and the member is present either way.
zv::Result<zv::ordered_json> fetch_subscription_details(const std::string& url, const http_fetch::Trust& trust) {
  auto got = download_subscription(url, {}, false, trust);
  if (!got) return std::move(got).take_error();
  zv::ordered_json out = zv::ordered_json::object();
  out["raw"] = std::move(got->body);
  out["userinfo"] = got->userinfo ? zv::ordered_json(*got->userinfo) : zv::ordered_json(nullptr);
  return out;
}

// The same download without the usage header.
zv::Result<std::string> fetch_subscription(const std::string& url, const http_fetch::Trust& trust) {
  auto got = download_subscription(url, {}, false, trust);
  if (!got) return std::move(got).take_error();
  return std::move(got->body);
}

}  // namespace subscription_download
