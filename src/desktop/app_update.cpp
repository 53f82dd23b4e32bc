/*
 * Finds a newer signed release, fetches its archive and puts it over the installation.
 * check_app_update takes what it needs from the Core under a short lock, asks the endpoints
 * through check, and stores the resulting Record in Resources under a number for the page.
 * download then needs that Record and returns the archive's bytes only once verify accepts them;
 * install expects exactly those bytes and does not verify them again. Both first test access to
 * the prefix, and install chooses between this process and the privileged helper. Resources is the
 * state shared between calls and has its own mutex.
 */
#include "src/desktop/app_update.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "src/ipc/app_context.hpp"
#include "src/lifecycle/http_fetch.hpp"
#include "src/state/digest.hpp"
#include "src/state/storage.hpp"
#include "src/subscriptions/custom_rules.hpp"
#include "src/tun/tun_service.hpp"
#include "tun-service/src/message.hpp"

namespace app_update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::json;

namespace {

// Caps on response bodies handed to fetch: 1 MiB for a manifest and 512 MiB for an archive, which
// is held in memory as a whole.
constexpr std::size_t kManifestLimit = 1u << 20;
constexpr std::size_t kArtifactLimit = 512u << 20;

// Splits at "\n" and drops one "\r" before it, so CRLF files read the same. A trailing newline
// adds an empty last line ("a\n" gives "a" and ""), and empty text gives one empty line, so
// callers test for a minimum number of lines and not an exact one.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Reads exactly 32 bytes at key and 64 at signature without knowing their real length, so the
// caller must have checked the sizes first.
bool ed25519_verify(const unsigned char* key, std::string_view message, const unsigned char* signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing, which is also why the
  // message goes in with a single call below and not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL reports a mismatch as 0 and other errors possibly as negative values, so only a
  // comparison with 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Returns the raw 64 digest bytes, not hex, because verify passes them on as the signed message.
std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_blake2b512(), nullptr) != 1 || n != 64) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), 64);
}

// The result must equal a key under "platforms" in the manifest, or check_one fails for lack of an
// entry. Every build that is not aarch64 takes the x86_64 name.
std::string machine_target() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

}  // namespace

const std::optional<fs::path>& own_program() {
  // The function-local static runs the lambda once, even with concurrent first calls. A failed
  // read is remembered too, so later calls keep returning nothing.
  static const std::optional<fs::path> path = []() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
  }();
  return path;
}

Settings default_settings() {
  Settings s;
  s.endpoints = {std::string(zv::app_context::kUpdateEndpoint)};
  s.pubkey = std::string(zv::app_context::kUpdatePublicKey);
  s.current_version = std::string(zv::app_context::kVersion);
  s.target = machine_target();
  const auto& exe = own_program();
  // Without a known program path the prefix falls back to a fixed folder and helper stays unset,
  // which makes can_elevate false.
  s.install_prefix = exe ? prefix_of(exe->parent_path()) : fs::path("/opt/zorvantel");
  s.pkexec = fs::path(tun_service::kPkexec);
  if (exe) s.helper = exe->parent_path() / kUpdateHelper;
  return s;
}

// Works on its own copy of the defaults, so a failure halfway never hands out partly replaced
// settings. A key that is present with the wrong type fails the whole load instead of falling back
// to the default; keys other than the two read here are ignored.
zv::Result<Settings> load_settings(const fs::path& file, Settings defaults) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return defaults;
  auto text = zv::read_file_limited(file, 1 << 16);
  if (!text) return zv::fail("the updater settings could not be read: " + text.error());
  auto doc = zv::parse_json(*text);
  if (!doc || !doc->is_object()) return zv::fail("the updater settings are not a JSON object");
  if (auto it = doc->find("pubkey"); it != doc->end()) {
    if (!it->is_string()) return zv::fail("the updater setting pubkey must be a string");
    defaults.pubkey = it->get<std::string>();
  }
  if (auto it = doc->find("endpoints"); it != doc->end()) {
    if (!it->is_array() || it->empty()) return zv::fail("the updater setting endpoints must be a list of URLs");
    // The file's list replaces the default endpoints and is not added to them.
    defaults.endpoints.clear();
    for (const auto& e : *it) {
      if (!e.is_string() || !custom_rules::http_url(e.get<std::string>(), true))
        return zv::fail("the updater setting endpoints must be a list of HTTPS URLs");
      defaults.endpoints.push_back(e.get<std::string>());
    }
  }
  return defaults;
}

// Checks in order: the key's shape, the signature file's shape, the algorithm, the key id, the
// signature over the data, and last the signature over the trusted comment. The sizes are settled
// before any offset is used, since the raw pointers below carry no length.
zv::Status verify(std::string_view pubkey_base64, std::string_view data, std::string_view minisig) {
  auto key_file = zv::base64_decode(pubkey_base64);
  auto key_lines = key_file ? lines_of(*key_file) : std::vector<std::string>{};
  auto key = key_lines.size() >= 2 ? zv::base64_decode(key_lines[1]) : std::nullopt;
  // The second line of the key file decodes to 42 bytes: 2 for the algorithm, 8 for the key id and
  // 32 for the key, hence the offset 10 further down.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return zv::fail("the update public key is not valid");

  auto lines = lines_of(minisig);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0)
    return zv::fail("the update signature is malformed");
  auto sig = zv::base64_decode(lines[1]);
  auto global = zv::base64_decode(lines[3]);
  // A signature is 2 + 8 + 64 = 74 bytes with the same leading layout as the key; the global
  // signature on the fourth line is the bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return zv::fail("the update signature is malformed");
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return zv::fail("the update signature uses an unsupported algorithm");
  // Comparing key ids proves nothing by itself; it gives a clearer error than the mismatch that
  // would follow with a different key.
  if (sig->substr(2, 8) != key->substr(2, 8)) return zv::fail("the update was signed with another key");
  std::string message(data);
  // "ED" marks a prehashed signature, made over the BLAKE2b-512 digest of the data, while "Ed"
  // signs the data itself. Feeding the wrong one of the two would make a genuine signature fail.
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return zv::fail("the update signature could not be checked");
    message = *digest;
  }
  auto* raw_key = reinterpret_cast<const unsigned char*>(key->data() + 10);
  if (!ed25519_verify(raw_key, message, reinterpret_cast<const unsigned char*>(sig->data() + 10)))
    return zv::fail("the update signature does not match");
  // The trusted comment is signed together with the signature.
  std::string trusted = sig->substr(10, 64) + lines[2].substr(std::string_view("trusted comment: ").size());
  if (!ed25519_verify(raw_key, trusted, reinterpret_cast<const unsigned char*>(global->data())))
    return zv::fail("the update signature's trusted comment does not match");
  return {};
}

namespace {

// The empty test is needed because all_of is true for an empty range. The lambda takes unsigned
// char since isdigit is undefined for negative values.
bool all_digits(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Empty text gives no parts at all, which compare_versions reads as "no pre-release". Otherwise
// empty parts are kept: "1..2" gives "1", "" and "2".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numbers of any length, compared without converting (no overflow): fewer digits is smaller.
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // With leading zeros gone, the longer number is the larger: "10" beats "9" by length alone,
  // though it would sort lower as text. At equal length, text order and numeric order agree.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// Returns -1, 0 or 1. Release numbers decide first, and the pre-release parts are looked at only
// when those are equal.
int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    // The build metadata goes before the dash is searched for, so the dash in "1.2.0+a-b" is not
    // taken for the start of a pre-release.
    v = v.substr(0, v.find('+'));
    auto dash = v.find('-');
    std::string_view pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    return std::pair{split_dots(v.substr(0, dash)), split_dots(pre)};
  };
  auto [na, pa] = split(a);
  auto [nb, pb] = split(b);
  // Missing release components count as 0, so "1.2" equals "1.2.0"; a part that is not a number too.
  for (std::size_t i = 0; i < std::max(na.size(), nb.size()); ++i) {
    std::string_view x = i < na.size() && all_digits(na[i]) ? na[i] : "0";
    std::string_view y = i < nb.size() && all_digits(nb[i]) ? nb[i] : "0";
    if (int c = compare_numbers(x, y)) return c;
  }
  // At most one side has a pre-release here, or neither: "1.2.0" against "1.2.0-beta" gives 1, and
  // two plain releases give 0.
  if (pa.empty() || pb.empty()) return pa.empty() == pb.empty() ? 0 : pa.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    const bool xn = all_digits(pa[i]), yn = all_digits(pb[i]);
    // Two numbers compare as numbers, a number sorts below a word ("1" before "beta"), and two
    // words compare as text.
    int c = xn && yn ? compare_numbers(pa[i], pb[i]) : xn != yn ? (xn ? -1 : 1) : pa[i].compare(pb[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list wins: "beta" sorts before "beta.1".
  return pa.size() == pb.size() ? 0 : pa.size() < pb.size() ? -1 : 1;
}

std::string signature_url(std::string_view endpoint) {
  // Update endpoints carry no fragment (the URL rule refuses one), so the path ends at the query.
  auto query = endpoint.find('?');
  // Appending to the whole URL would put the suffix into the query. With one, "/latest.json?c=1"
  // becomes "/latest.json.minisig?c=1".
  if (query == std::string_view::npos) return std::string(endpoint) + ".minisig";
  return std::string(endpoint.substr(0, query)) + ".minisig" + std::string(endpoint.substr(query));
}

// The number is taken and the record stored under one lock, so concurrent checks get different
// numbers.
std::uint32_t Resources::add(Record record) {
  std::lock_guard lock(mutex_);
  std::uint32_t rid = next_++;
  records_.emplace(rid, std::move(record));
  return rid;
}

// Hands out a copy, so the caller can go on using the record without the lock, even if it is
// closed meanwhile.
std::optional<Record> Resources::get(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(rid);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

// Drops the kept archive together with the record, as it would otherwise stay in memory with no
// record to it. False means the number was unknown or already closed.
bool Resources::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  verified_.erase(rid);
  return records_.erase(rid) > 0;
}

void Resources::keep_verified(std::uint32_t rid, std::string bytes) {
  std::lock_guard lock(mutex_);
  // A record may have been closed while its archive was still downloading; the bytes are then
  // dropped. A second download for the same number replaces the first.
  if (records_.contains(rid)) verified_[rid] = std::move(bytes);
}

// Moves the bytes out, so a second call gets nothing until keep_verified stores them again. The
// record itself stays open.
std::optional<std::string> Resources::take_verified(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = verified_.find(rid);
  if (it == verified_.end()) return std::nullopt;
  std::string bytes = std::move(it->second);
  verified_.erase(it);
  return bytes;
}

// Only the location changes: download still checks the bytes against the signature from the
// manifest. For example, base path "/mirror/" and download path "/v2/app.tar.gz?x=1" give
// "/mirror/app.tar.gz"; the download URL's query is dropped.
zv::Result<std::string> mirror_url(std::string_view base, std::string_view download_url) {
  auto parsed = custom_rules::http_url(base, true);
  if (!parsed) return std::move(parsed).take_error();
  std::string b(base);
  // The file name is appended at the end of the base, so with a query there it would land in the
  // query and not in the path.
  if (b.find('?') != std::string::npos) return zv::fail("customRules.invalidUrl");
  // The last path segment of the download URL.
  std::string_view url = download_url;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return zv::fail("customRules.invalidUrl");
  // Searching from behind "://" skips its two slashes, so the first slash found begins the path.
  auto path_start = url.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return zv::fail("customRules.invalidUrl");
  std::string_view path = url.substr(path_start);
  // The query and fragment are cut before the last slash is searched for, because they may contain
  // slashes themselves.
  path = path.substr(0, path.find_first_of("?#"));
  std::string_view segment = path.substr(path.rfind('/') + 1);
  // A download path ending in "/" names no file that a mirror could hold.
  if (segment.empty()) return zv::fail("customRules.invalidUrl");
  // The base: scheme and authority kept, path without trailing "/".
  auto base_scheme_end = b.find("://");
  auto base_path_start = b.find('/', base_scheme_end + 3);
  std::string origin = base_path_start == std::string::npos ? b : b.substr(0, base_path_start);
  std::string base_path = base_path_start == std::string::npos ? "" : b.substr(base_path_start);
  while (!base_path.empty() && base_path.back() == '/') base_path.pop_back();
  return origin + base_path + "/" + std::string(segment);
}

namespace {

// Gives the body only for a complete response within the limit and with status 200. A read error
// or an oversized body is an error too, so callers never see a truncated body as a success.
zv::Result<std::string> fetch(const Settings& settings, const std::string& url, const std::optional<std::string>& proxy,
                              std::size_t limit, std::chrono::milliseconds timeout, const Progress& progress = {}) {
  http_fetch::Request request;
  request.on_body = progress;
  request.url = url;
  request.timeout = timeout;
  request.proxy = proxy;
  request.follow_redirects = true;
  request.max_redirects = 5;
  request.body_limit = limit;
  request.trust.ca_file = settings.ca_file;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", "Zorvantel/" + settings.current_version}};
  auto response = http_fetch::perform(request);
  if (!response) return std::move(response).take_error();
  if (response->read_error) return zv::fail(*response->read_error);
  if (response->body_over_limit) return zv::fail("the update response is too large");
  if (response->status != 200)
    return zv::fail("the update server answered with status " + std::to_string(response->status));
  return std::move(response->body);
}

// Three outcomes: an error (check tries the next endpoint), success holding nothing (verified, but
// not newer), and success holding a Record.
zv::Result<std::optional<Record>> check_one(const Settings& settings, const std::string& endpoint,
                                            const std::optional<std::string>& proxy) {
  auto manifest = fetch(settings, endpoint, proxy, kManifestLimit, 20s);
  if (!manifest) return std::move(manifest).take_error();
  // The manifest is believed only with its own signature.
  auto signature = fetch(settings, signature_url(endpoint), proxy, 1 << 14, 20s);
  if (!signature) return zv::fail("the update manifest has no signature: " + signature.error());
  // Runs on the exact bytes received and before parsing, so no field of an unverified manifest is
  // ever looked at.
  if (auto ok = verify(settings.pubkey, *manifest, *signature); !ok)
    return zv::fail("the update manifest was refused: " + ok.error());
  auto doc = zv::parse_json(*manifest);
  if (!doc || !doc->is_object()) return zv::fail("the update manifest is not a JSON object");
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_string()) return zv::fail("the update manifest has no version");
  // An equal or older version is a valid answer, not an error, and so ends the search in check. It
  // is tested before the platform entry, so an old manifest without this target does not fail.
  if (compare_versions(version->get<std::string>(), settings.current_version) <= 0) return std::optional<Record>{};
  const json* platform = nullptr;
  if (auto platforms = doc->find("platforms"); platforms != doc->end() && platforms->is_object())
    if (auto p = platforms->find(settings.target); p != platforms->end() && p->is_object()) platform = &*p;
  if (!platform) return zv::fail("the update manifest has no entry for " + settings.target);
  auto url = platform->find("url");
  auto sig = platform->find("signature");
  if (url == platform->end() || !url->is_string()) return zv::fail("the update manifest has no download URL");
  if (sig == platform->end() || !sig->is_string() || sig->get<std::string>().empty())
    return zv::fail("the update has no signature");
  // Inside the manifest the artifact's signature file is base64-encoded, unlike the detached one,
  // which is fetched as plain text. The Record keeps the decoded text because verify expects that.
  auto sig_text = zv::base64_decode(sig->get<std::string>());
  if (!sig_text) return zv::fail("the update signature is malformed");
  Record r;
  r.current_version = settings.current_version;
  r.version = version->get<std::string>();
  if (auto notes = doc->find("notes"); notes != doc->end() && notes->is_string()) r.body = notes->get<std::string>();
  r.raw = *doc;
  r.download_url = url->get<std::string>();
  r.signature = *sig_text;
  r.proxy = proxy;
  return std::optional<Record>(std::move(r));
}

}  // namespace

zv::Result<std::optional<Record>> check(const Settings& settings, const std::vector<std::string>& endpoints,
                                        const std::optional<std::string>& proxy) {
  // Returned as it is when the list is empty; otherwise each failure overwrites it, so the caller
  // sees only the last endpoint's error.
  zv::Error last = zv::fail("no update endpoint is configured");
  for (const auto& endpoint : endpoints) {
    auto one = check_one(settings, endpoint, proxy);
    if (one) return one;
    last = std::move(one).take_error();
  }
  return last;
}

zv::Result<zv::ordered_json> check_app_update(Guarded<Core>& core, const Settings& settings, Resources& resources,
                                              const std::string& endpoint, const std::string& download_base,
                                              bool via_proxy) {
  std::optional<std::string> proxy;
  {
    // The lock lives only in this block, which copies the port out, so the slow requests below do
    // not hold the Core. A Core in use elsewhere is reported as busy at once instead of being
    // waited for.
    auto locked = core.try_lock();
    if (!locked || locked->poisoned()) return zv::fail("native.connectionBusy");
    if (via_proxy) {
      if ((*locked)->phase != connection::Phase::Connected) return zv::fail("customRules.proxyRequired");
      proxy = "http://127.0.0.1:" + std::to_string((*locked)->network_settings.proxy_port);
    }
  }
  auto trim = [](std::string s) {
    auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && ws(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && ws(s[i])) ++i;
    return s.substr(i);
  };
  std::vector<std::string> endpoints = settings.endpoints;
  // An endpoint given by the caller replaces the configured list for this check; one of only
  // whitespace counts as not given.
  if (auto e = trim(endpoint); !e.empty()) {
    if (!custom_rules::http_url(e, true)) return zv::fail("customRules.invalidUrl");
    endpoints = {e};
  }
  const std::string base = trim(download_base);
  // Checked before the request, so a bad base fails at once and not only when an update happens to
  // be found.
  if (!base.empty() && !custom_rules::http_url(base, true)) return zv::fail("customRules.invalidUrl");
  auto found = check(settings, endpoints, proxy);
  if (!found) return std::move(found).take_error();
  // No newer version answers null and registers nothing, so there is no number to close.
  if (!*found) return zv::ordered_json(nullptr);
  Record record = std::move(**found);
  if (!base.empty()) {
    auto mirrored = mirror_url(base, record.download_url);
    if (!mirrored) return std::move(mirrored).take_error();
    // Stored in the Record, so a later download uses the mirror. rawJson below still shows the
    // manifest's own URL.
    record.download_url = *mirrored;
  }
  zv::ordered_json out;
  out["body"] = record.body ? zv::ordered_json(*record.body) : zv::ordered_json(nullptr);
  out["currentVersion"] = record.current_version;
  out["rawJson"] = zv::ordered_json::parse(record.raw.dump());
  // Copied first because the next line moves the record away.
  std::string version = record.version;
  out["rid"] = resources.add(std::move(record));
  out["version"] = version;
  return out;
}

zv::Status check_writable(const Settings& settings) {
  const fs::path& prefix = settings.install_prefix;
  std::vector<fs::path> folders = {prefix, prefix / "bin", prefix / ZV_INSTALL_PROGRAM_DIR, prefix / "share"};
  // Taken by value because the loop below walks the path upwards. With "share" missing, for
  // example, the prefix is tested in its place, and an error names the folder actually tested.
  for (fs::path folder : folders) {
    std::error_code ec;
    // A folder the update would create is made in its nearest existing parent.
    while (!fs::exists(folder, ec) && folder.has_parent_path() && folder != folder.parent_path())
      folder = folder.parent_path();
    // Creating or replacing an entry in a folder needs both write and search permission on that
    // folder.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      return zv::fail(message::msg("updates.prefixNotWritable", {{"path", message::text(folder.string())}}));
  }
  return {};
}

// Both programs must be set, be regular files and be executable by this user; one alone is of no
// use.
bool can_elevate(const Settings& settings) {
  auto runnable = [](const std::optional<fs::path>& p) {
    std::error_code ec;
    return p && fs::is_regular_file(*p, ec) && ::access(p->c_str(), X_OK) == 0;
  };
  return runnable(settings.pkexec) && runnable(settings.helper);
}

namespace {

// Refuses a prefix this user cannot write unless the privilege prompt may install into it.
zv::Status check_access(const Settings& settings, bool elevated) {
  auto writable = check_writable(settings);
  // A writable prefix passes whatever the other values are. When elevation is impossible, the
  // check_writable error is returned, as asking the user to agree would lead nowhere.
  if (writable || !can_elevate(settings)) return writable;
  if (!elevated)
    return zv::fail(message::msg("updates.needsAdministrator", {{"path", message::text(settings.install_prefix.string())}}));
  return {};
}

// Dereferences pkexec and helper without a test, so both must be set; can_elevate is what checks
// that.
zv::Status install_elevated(const Settings& settings, const std::string& verified_artifact) {
  // A private copy that only this user can reach; the helper takes it only with the digest of what was
  // verified here, so a file changed in between is refused before anything runs on it.
  std::optional<zv::TempDir> dir;
  // The constructor's exception is turned into a Status here. The optional is declared outside the
  // try so that the directory outlives it: the helper reads the archive from there later.
  try {
    dir.emplace("zorvantel-update");
  } catch (const std::exception& e) {
    return zv::fail(std::string("the update could not be staged: ") + e.what());
  }
  const fs::path archive = dir->path() / "update.tar.gz";
  if (auto staged = storage::write_private(archive, verified_artifact); !staged)
    return zv::fail("the update could not be staged: " + staged.error());
  // The prompt waits for a person; a day stands in for "until answered".
  auto ran = zv::run_command({settings.pkexec->string(), settings.helper->string(), "--install", archive.string(),
                              settings.install_prefix.string(), digest::sha256_hex(verified_artifact)},
                             std::chrono::hours(24));
  if (!ran) return zv::fail(message::msg("native.elevationFailed", {{"error", message::text(ran.error())}}));
  // pkexec answers 126 for a dismissed or refused authorisation and 127 when it could not ask at all.
  if (ran->status.code == 126 || ran->status.code == 127) return zv::fail("updates.elevationRefused");
  // Codes 126 and 127 were handled above because they are failures as well and would otherwise be
  // reported as a failed installation.
  if (!ran->status.success()) {
    std::string why = ran->err;
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    // Only the last line of the error output is shown. Trailing whitespace was stripped first, or
    // output ending in a newline would leave an empty message: "note\nno space\n" gives "no
    // space".
    if (auto nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
    return zv::fail(why.empty() ? "the update could not be installed" : why);
  }
  return {};
}

}  // namespace

// The signature comes from the Record, and thus from the verified manifest, not from the download
// host. Pass the same elevated value as to install, or one may refuse what the other allows.
zv::Result<std::string> download(const Settings& settings, const Record& record, const Progress& progress, bool elevated) {
  if (auto access = check_access(settings, elevated); !access) return std::move(access).take_error();
  auto bytes = fetch(settings, record.download_url, record.proxy, kArtifactLimit, 600s, progress);
  if (!bytes) return std::move(bytes).take_error();
  if (auto ok = verify(settings.pubkey, *bytes, record.signature); !ok)
    return zv::fail("the downloaded update was refused: " + ok.error());
  return bytes;
}

zv::Status install(const Settings& settings, const std::string& verified_artifact, bool elevated) {
  // Repeated because install is a separate call and permissions may have changed since the
  // download.
  if (auto access = check_access(settings, elevated); !access) return access;
  // A writable prefix is updated in this process even when elevated is true, so no prompt appears
  // without need.
  if (check_writable(settings)) return install_tree(settings.install_prefix, verified_artifact);
  return install_elevated(settings, verified_artifact);
}

namespace {

// The strings are taken by value so that the coroutine owns them across its suspension. The job
// holds plain pointers to the three managed objects, which must therefore outlive it.
boost::asio::awaitable<zv::Result<zv::ordered_json>> check_on_remote_pool(
    zv::dispatcher::Invocation inv, zv::dispatcher::State<Guarded<Core>> core, zv::dispatcher::State<Settings> settings,
    zv::dispatcher::State<Resources> resources, std::string endpoint, std::string download_base, bool via_proxy) {
  // A named job, not a temporary in the co_await: GCC mishandles temporaries with string members there.
  auto job = [shared = &core.get(), given = &settings.get(), res = &resources.get(), endpoint = std::move(endpoint),
              download_base = std::move(download_base), via_proxy] {
    return check_app_update(*shared, *given, *res, endpoint, download_base, via_proxy);
  };
  // check_app_update blocks on the network, so it runs on the remote pool while this coroutine is
  // suspended.
  co_return co_await zv::dispatcher::on_pool(*inv.runtime, zv::dispatcher::Pool::Remote, std::move(job));
}

}  // namespace

// The three argument names stand in the same order as the last three parameters of
// check_on_remote_pool; change them together.
zv::dispatcher::Table table() {
  using zv::dispatcher::command;
  using zv::dispatcher::Runs;
  using zv::dispatcher::State;
  // A task: the manifest fetch waits on the update host, on the remote pool, not on the run time.
  return {command("check_app_update", Runs::Task, {"endpoint", "downloadBase", "viaProxy"}, &check_on_remote_pool)};
}

}  // namespace app_update
