/*
 * Serves remote lists from a directory of raw downloads and returns them as text. A request passes
 * from fetch_provider to provider_text, which lets fetch_bytes check the URL and headers and
 * choose between the cached file and a new download. The caller's own size limit, the encoding and
 * the format are checked afterwards, whichever way the bytes came, so the cache holds them as
 * received. For MRS the bytes reach the core through a temporary file, and its JSON output is
 * returned instead.
 */
#include "src/subscriptions/provider_cache.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "common/files.hpp"
#include "common/json.hpp"
#include "src/subscriptions/conversion.hpp"
#include "src/state/digest.hpp"
#include "src/lifecycle/sidecar.hpp"
#include "src/state/storage.hpp"
#include "src/subscriptions/subscription_download.hpp"
#include "src/subscriptions/subscription_url.hpp"
#include "tun-service/src/utf8.hpp"

namespace provider_cache {

namespace {

constexpr const char* kInvalid = "native.subscriptionUrlInvalid";

// Letters, digits and the punctuation HTTP permits in a header name; a space, a colon or a line
// break would split the header line.
bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// Refuses CR and LF along with the other control characters, so a value cannot end its line and
// start another header. Tabs and bytes from 0x80 up pass, and so does an empty value.
bool valid_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whole seconds since the file was last written; none when unknown or in the future.
std::optional<std::uint64_t> age_seconds(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_mtim.tv_sec > now.tv_sec || (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec > now.tv_nsec))
    return std::nullopt;
  std::int64_t secs = now.tv_sec - st.st_mtim.tv_sec;
  // Borrows a second when the nanoseconds run negative: written at 10.9 s and read at 12.1 s gives
  // 2 - 1 = 1 whole second.
  if (now.tv_nsec < st.st_mtim.tv_nsec) --secs;
  return static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string cache_key(const std::string& url, const std::map<std::string, std::string>& headers) {
  zv::json names = zv::json::object();
  // The map is sorted by name, so the same headers give the same text and the same key in whatever
  // order they were added. Names keep their spelling here: "Accept" and "accept" lead to different
  // entries.
  for (const auto& [name, value] : headers) names[name] = value;
  // Only the quote, the backslash and control characters are escaped; everything else stays UTF-8.
  std::string text = zv::json::array({url, names}).dump(-1, ' ', false, zv::json::error_handler_t::replace);
  return digest::sha256_hex(text);
}

zv::Result<std::string> fetch_bytes(const std::filesystem::path& cache_dir, const std::string& url,
                                    const std::map<std::string, std::string>& headers, std::uint64_t max_age,
                                    bool force, const http_fetch::Trust& trust) {
  if (auto checked = subscription_url::validate_provider(url); !checked) return std::move(checked).take_error();
  // These limits and the header checks below also apply when a cached copy could answer, because
  // they run before the cache is looked at.
  if (headers.size() > kMaxHeaders || max_age > kMaxAge) return zv::fail(kInvalid);
  std::map<std::string, std::string> request_headers;  // by lower-case name: the last spelling wins
  for (const auto& [name, value] : headers) {
    const std::string folded = lower(name);
    // The first four names describe the connection and the message framing, which belong to the
    // HTTP client and not to the caller.
    if (value.size() > kMaxHeaderValue || folded == "host" || folded == "connection" ||
        folded == "content-length" || folded == "transfer-encoding" || !valid_name(name) || !valid_value(value))
      return zv::fail(kInvalid);
    request_headers[folded] = value;
  }
  const auto path = cache_dir / (cache_key(url, headers) + ".source");
  if (!force) {
    // With max_age 3600 a copy is served up to an age of 3599 s. With 0 the unsigned subtraction
    // wraps to the largest value, so every known age passes. An unknown age or a time in the
    // future leads to a download.
    if (auto age = age_seconds(path); age && *age <= max_age - 1) {
      return zv::read_file_limited(path, subscription_download::kBodyLimit, "error.subscriptionTooLarge");
    }
  }
  auto got = subscription_download::download_subscription_bytes(url, request_headers, true, trust);
  if (!got) return std::move(got).take_error();
  if (got->body.size() > subscription_download::kBodyLimit) return zv::fail("error.subscriptionTooLarge");
  // A download that cannot be stored is reported as a failure, even though its body is at hand.
  if (auto stored = storage::write_private(path, got->body); !stored) return std::move(stored).take_error();
  return std::move(got->body);
}

zv::Result<std::string> provider_text(const std::filesystem::path& cache_dir, const ProviderRequest& request,
                                      const LocateCore& locate_core, const http_fetch::Trust& trust) {
  auto bytes = fetch_bytes(cache_dir, request.url, request.headers, request.max_age, request.force, trust);
  if (!bytes) return bytes;
  // A limit of 0 means none. The check follows the fetch, so a list refused here stays in the
  // cache and can serve a request with a larger limit.
  if (request.size_limit && *request.size_limit != 0 && bytes->size() > *request.size_limit)
    return zv::fail("error.subscriptionTooLarge");
  // An unset format compares unequal to "mrs" and is handled as plain text.
  if (request.format != "mrs") {
    if (!utf8::valid(*bytes)) return zv::fail("native.subscriptionNotUtf8");
    return bytes;
  }
  // An unset behavior is refused here as well, which is what makes dereferencing it further down
  // valid.
  if (request.behavior != "domain" && request.behavior != "ipcidr") return zv::fail("native.subscriptionConvertFailed");
  auto file = conversion::TempFile::create(*bytes);
  if (!file) return std::move(file).take_error();
  // Looked up only now, so plain lists work without the core being found.
  auto core = locate_core();
  if (!core) return std::move(core).take_error();
  auto out = conversion::output({core->string(), "decode-mrs", "-c", file->path().string()}, conversion::kRunLimit,
                                kMrsOutputCap);
  if (!out) return out;
  auto parsed = zv::parse_json(*out);
  if (!parsed) return zv::fail("native.converterOutputInvalid");
  if (!parsed->is_object()) return zv::fail("native.subscriptionConvertFailed");
  auto behavior = parsed->find("behavior");
  // The kind of rules the core reports must be the kind that was asked for, or domains could be
  // taken for address ranges.
  if (behavior == parsed->end() || !behavior->is_string() || behavior->get<std::string>() != *request.behavior)
    return zv::fail("native.subscriptionConvertFailed");
  if (!utf8::valid(*out)) return zv::fail("native.converterOutputInvalid");
  return out;
}

zv::Result<std::string> fetch_provider(const AppDirs& dirs, const ProviderRequest& request) {
  auto config = dirs.config_dir();
  if (!config) return std::move(config).take_error();
  return provider_text(*config / "subscription-providers", request,
                       [] { return resolve_sidecar("vesmark-core"); });
}

}  // namespace provider_cache
