// The one download every subscription and provider goes through: GET with User-Agent "clash.meta",
// 15 s, at most two redirects under the subscription URL policy, a 2 MiB body cap and the provider's
// usage header. Error texts never carry a requested URL, since it may hold the user's token.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/lifecycle/http_fetch.hpp"

namespace subscription_download {

inline constexpr std::size_t kBodyLimit = 2u << 20;  // 2,097,152 bytes
inline constexpr std::size_t kUsageHeaderLimit = 4096;

struct Download {
  std::string body;
  std::optional<std::string> userinfo;  // the usage header when present and well-formed
};

// `headers` are extra request headers (providers only); `provider` selects the provider URL policy.
[[nodiscard]] zv::Result<Download> download_subscription_bytes(std::string_view url,
                                                               const std::map<std::string, std::string>& headers,
                                                               bool provider, const http_fetch::Trust& trust = {});
// The same, with the body checked to be UTF-8 ("native.subscriptionNotUtf8").
[[nodiscard]] zv::Result<Download> download_subscription(std::string_view url,
                                                         const std::map<std::string, std::string>& headers,
                                                         bool provider, const http_fetch::Trust& trust = {});

// The usage header of a response: "subscription-userinfo", else the first header whose name ends in
// "-subscription-userinfo"; kept only when it is at most 4,096 visible ASCII bytes, spaces and tabs.
[[nodiscard]] std::optional<std::string> usage_header(const http_fetch::Headers& headers);

// IPC fetch_subscription_details {url}: {"raw", "userinfo"}.
[[nodiscard]] zv::Result<zv::ordered_json> fetch_subscription_details(const std::string& url,
                                                                      const http_fetch::Trust& trust = {});
// IPC fetch_subscription {url}: the text alone.
[[nodiscard]] zv::Result<std::string> fetch_subscription(const std::string& url, const http_fetch::Trust& trust = {});

}  // namespace subscription_download
