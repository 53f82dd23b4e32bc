// Remote providers (proxy and rule lists a subscription refers to), served from a per-user cache of
// raw downloads. A cache file is named by the SHA-256 of the URL and the request headers, so the same
// list asked for with other headers is a different entry; MRS rule sets are stored undecoded and turned
// into JSON by the core on every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "src/state/app_dirs.hpp"
#include "src/lifecycle/http_fetch.hpp"

namespace provider_cache {

inline constexpr std::uint64_t kMaxAge = 604800;  // seven days
inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxHeaderValue = 8192;
inline constexpr std::size_t kMrsOutputCap = 16u << 20;

struct ProviderRequest {
  std::string url;
  std::map<std::string, std::string> headers;
  std::uint64_t max_age = 0;
  bool force = false;
  std::optional<std::string> format;
  std::optional<std::string> behavior;
  std::optional<std::uint64_t> size_limit;
};

// The 64 hexadecimal digits naming the cache file of `url` requested with `headers`.
[[nodiscard]] std::string cache_key(const std::string& url, const std::map<std::string, std::string>& headers);

// The cached copy when fresh (age at most maxAge - 1 seconds; maxAge 0 never expires), else a download
// stored in the cache. A failed download never falls back to a stale copy.
[[nodiscard]] zv::Result<std::string> fetch_bytes(const std::filesystem::path& cache_dir, const std::string& url,
                                                  const std::map<std::string, std::string>& headers,
                                                  std::uint64_t max_age, bool force,
                                                  const http_fetch::Trust& trust = {});

using LocateCore = std::function<zv::Result<std::filesystem::path>()>;

// The provider as text: the bytes, or for "mrs" the JSON the core (found by `locate_core` when needed)
// decodes them into.
[[nodiscard]] zv::Result<std::string> provider_text(const std::filesystem::path& cache_dir,
                                                    const ProviderRequest& request, const LocateCore& locate_core,
                                                    const http_fetch::Trust& trust = {});

// IPC fetch_provider.
[[nodiscard]] zv::Result<std::string> fetch_provider(const AppDirs& dirs, const ProviderRequest& request);

}  // namespace provider_cache
