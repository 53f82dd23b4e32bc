// Availability checks: which streaming, AI and other web services are usable through a proxy node.
//
// A run sends each service's few HTTP requests through one proxy port (the live core's mixed listener,
// or one node's probe inbound), four services at a time, and turns the answers into a verdict with the
// service's rule. Runs through the live proxy share a result cache (600 s, 200 entries) and a gate: a
// newer run, or `unlock_cancel`, stops the older one before its next chunk. No lock is ever held while
// a request is on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/guarded.hpp"

struct Core;

namespace unlock {

// The outside hosts of the checks. Each is a setting whose default is the public service, so tests can
// point them at loopback fixtures ("127.0.0.1:<port>") and trust those through `ca_file`.
struct Settings {
  std::string chatgpt_api = "api.openai.com";
  std::string chatgpt_ios = "ios.chat.openai.com";
  std::string claude = "claude.ai";
  std::string gemini = "gemini.google.com";
  std::string copilot = "copilot.microsoft.com";
  std::string perplexity = "www.perplexity.ai";
  std::string metaai = "www.meta.ai";
  std::string netflix = "www.netflix.com";
  std::string disney_api = "disney.api.edge.bamgrid.com";
  std::string disney = "www.disneyplus.com";
  std::string youtube = "www.youtube.com";
  std::string prime = "www.primevideo.com";
  std::string max = "www.max.com";
  std::string paramount = "www.paramountplus.com";
  std::string peacock = "www.peacocktv.com";
  std::string hulu = "id.hulu.jp";
  std::string dazn_api = "startup.core.indazn.com";
  std::string dazn = "www.dazn.com";
  std::string abema = "api.abema.io";
  std::string bahamut = "ani.gamer.com.tw";
  std::string bilibili = "api.bilibili.com";
  std::string bbc = "open.live.bbc.co.uk";
  std::string iqiyi = "www.iq.com";
  std::string kktv = "api.kktv.me";
  std::string viu = "www.viu.com";
  std::string mytvsuper = "www.mytvsuper.com";
  std::string spotify = "www.spotify.com";
  std::string tiktok = "www.tiktok.com";
  std::string apple = "gspe1-ssl.ls.apple.com";
  std::string wikipedia = "en.wikipedia.org";
  std::string reddit = "www.reddit.com";
  // GET /cdn-cgi/trace gives the exit region ("loc=").
  std::string trace = "www.cloudflare.com";
  // The public key the Disney+ web player sends when it registers a browser device. It is only ever
  // sent as a bearer to `disney_api`, never logged.
  std::string disney_key = "ZGlzbmV5JmJyb3dzZXImMS4wLjA.Cu56AgSfBTDag5NiRA81oLHkDZfu5L3CKadnefEAY84";
  // Certificate authority bundle for HTTPS; the system's store when none.
  std::optional<std::filesystem::path> ca_file;
};

inline constexpr std::size_t kBodyCap = 524288;
inline constexpr std::size_t kHeaderCap = 4096;
inline constexpr std::size_t kNodeIdCap = 128;
inline constexpr std::size_t kCacheCap = 200;
inline constexpr std::chrono::seconds kCacheAge{600};
inline constexpr std::size_t kChunk = 4;

struct UnlockItem {
  std::string service_id;
  std::string node_id;
  std::string status;
  std::string region;
  std::uint64_t latency_ms = 0;
  std::string message;
  std::string error_code;
  std::int64_t tested_at = 0;

  [[nodiscard]] zv::ordered_json to_json() const;
};

struct UnlockReport {
  std::string node_id;
  bool cancelled = false;
  std::vector<UnlockItem> items;

  [[nodiscard]] zv::ordered_json to_json() const;
};

// What one request produced; the verdict rules read only this.
struct Fetched {
  std::string url;
  std::string body;
  std::string headers;
  std::string error;  // "", "timeout" or "connect"
  std::uint16_t status = 0;
};

struct Verdict {
  std::string status;
  std::string region;
  std::string message;
  std::string error_code;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// One run's HTTP client: everything goes through the proxy at 127.0.0.1:`port`.
struct Client {
  std::uint16_t port = 0;
  std::optional<std::pair<std::string, std::string>> credentials;  // user name, password
  const Settings* settings = nullptr;
  std::string proxy_url;
};

// ---- the client and one request ---------------------------------------------------------------------

// "unlock.needConnection" for port 0; "unlock.proxyUnavailable" when the client cannot be built.
[[nodiscard]] zv::Result<Client> proxied(std::uint16_t port, const Settings& settings,
                                         std::optional<std::pair<std::string, std::string>> credentials = {});

// GET, or POST with a JSON body; a bearer adds "authorization". Never fails: see Fetched.
[[nodiscard]] Fetched fetch(const Client& client, const std::string& url, std::chrono::seconds limit,
                            const std::optional<std::string>& body = {},
                            const std::optional<std::string>& bearer = {});

// The Set-Cookie values, then the Location values, each on its own line, at most 4096 characters;
// values with bytes outside printable ASCII (tab aside) are skipped.
[[nodiscard]] std::string response_headers(const std::vector<std::string>& set_cookie,
                                           const std::vector<std::string>& location);
// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8(std::string_view bytes);
[[nodiscard]] bool failed(std::string_view error);

// ---- verdicts and text functions ---------------------------------------------------------------------

[[nodiscard]] Verdict judge(std::string_view status, std::string_view region, std::string_view code);
[[nodiscard]] UnlockItem finish(std::string_view service_id, std::string_view node_id,
                                std::chrono::steady_clock::time_point start, const Verdict& verdict);
[[nodiscard]] std::string alpha2(std::string_view text);
[[nodiscard]] bool challenge(std::string_view body);
[[nodiscard]] bool has_any(std::string_view text, const std::vector<std::string_view>& needles);
[[nodiscard]] std::string json_token(std::string_view text, std::string_view key, std::size_t max);
[[nodiscard]] std::optional<bool> json_bool(std::string_view text, std::string_view key);
// Keeps ASCII letters, digits, "-" and "_", at most `max` of them.
[[nodiscard]] std::string token_filter(std::string_view text, std::size_t max);
[[nodiscard]] std::string lower(std::string_view text);
[[nodiscard]] std::string upper(std::string_view text);

// ---- the service table ---------------------------------------------------------------------------------

// The 28 ids in table order.
[[nodiscard]] const std::vector<std::string>& all_services();
[[nodiscard]] std::vector<std::string> known_services(const std::vector<std::string>& requested);
// Sends the service's requests (sequentially) and judges them. Never fails.
[[nodiscard]] UnlockItem probe(const Client& client, std::string_view node_id, std::string_view service_id);
// The Bilibili session text: Unix milliseconds in lower-case hex, left-padded to 32 digits.
[[nodiscard]] std::string bilibili_session(std::uint64_t unix_ms);
// The Bilibili request path and query for that session text.
[[nodiscard]] std::string bilibili_path(std::string_view session);
inline constexpr std::string_view kDisneyDeviceBody =
    R"({"deviceFamily":"browser","applicationRuntime":"chrome","deviceProfile":"windows","attributes":{}})";
inline constexpr std::string_view kDaznStartupBody =
    R"({"Version":"2","LandingPageKey":"generic","Languages":"en","Platform":"web","Manufacturer":"","PromoCode":"","PlatformAttributes":{}})";

// ---- runs -------------------------------------------------------------------------------------------------

// Up to four probes at once; items in the order of `ids`. Empty for 0 or more than 4 ids.
[[nodiscard]] std::vector<UnlockItem> run_chunk(const Client& client, std::string_view node_id,
                                                const std::vector<std::string>& ids);
// The "loc=" line of the trace endpoint, reduced by alpha2; empty when it cannot be learnt.
[[nodiscard]] std::string exit_region(const Client& client);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
[[nodiscard]] CancelFlag begin_run();
void unlock_cancel();

struct Entry {
  UnlockItem item;
  std::chrono::steady_clock::time_point time;
};
using CacheKey = std::pair<std::string, std::string>;
struct Cache {
  std::mutex mutex;
  std::map<CacheKey, Entry> entries;
};
[[nodiscard]] Cache& cache();
[[nodiscard]] CacheKey cache_key(std::uint16_t port, std::string_view node_id, std::string_view service_id);
// The caller holds the cache mutex.
[[nodiscard]] std::optional<UnlockItem> cache_get(const Cache& cache, const CacheKey& key,
                                                  std::chrono::steady_clock::time_point now, bool refresh);
void remember(std::uint16_t port, std::string_view node_id, const UnlockItem& item,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The `unlock_check` command: through the running core's mixed listener.
[[nodiscard]] zv::Result<UnlockReport> check(Guarded<Core>& core, const Settings& settings, std::string node_id,
                                             const std::vector<std::string>& services, bool refresh);
// The `probe_unlock` command: through the probe inbound of `tag` in probe session `session`.
[[nodiscard]] zv::Result<UnlockReport> probe_unlock(const Settings& settings, const std::string& session,
                                                    const std::string& tag, const std::vector<std::string>& services);

}  // namespace unlock
