// The user's own rule sets: downloaded from a URL or picked from a file, recognised by their first
// bytes (the engine's binary SRS, MRS, an engine rule-set JSON document, or a Clash text/YAML list),
// decoded into engine rules by the core, proven to compile by a core check, and kept as a copy named by
// their SHA-256 under custom-rule-sources/.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/app_dirs.hpp"
#include "src/state/core.hpp"
#include "src/ipc/file_dialog.hpp"
#include "src/state/guarded.hpp"
#include "src/lifecycle/http_fetch.hpp"
#include "src/subscriptions/subscription_url.hpp"

namespace custom_rules {

inline constexpr std::size_t kSourceLimit = 8u << 20;
inline constexpr std::size_t kMrsLimit = 2u << 20;
inline constexpr std::size_t kTextLimit = 1572864;
inline constexpr std::size_t kOutputCap = 1572864;
inline constexpr std::chrono::milliseconds kDownloadLimit{30000};

// An absolute http(s) URL with a host and without user information or fragment; http only when
// `https_only` is false. Every refusal is "customRules.invalidUrl".
[[nodiscard]] zv::Result<subscription_url::Parsed> http_url(std::string_view text, bool https_only);

// {"rules": [...]} or {"text": "..."} for the source bytes.
[[nodiscard]] zv::Result<zv::ordered_json> read_source(const std::filesystem::path& core, std::string_view bytes);

// The engine rules `import-rule-set` makes of the bytes, after a core check of a configuration that
// uses them.
[[nodiscard]] zv::Result<zv::json> decode(const std::filesystem::path& core, std::string_view bytes);

// What the import needs from outside besides the state: the core's location and the TLS trust.
struct Tools {
  std::function<zv::Result<std::filesystem::path>()> locate_core;
  http_fetch::Trust trust;
};
[[nodiscard]] Tools default_tools();

// IPC import_custom_rules {url, viaProxy}: {"source","size","digest","rules"|"text"}, or null when the
// user cancelled the dialog.
[[nodiscard]] zv::Result<zv::ordered_json> import_custom_rules(Guarded<Core>& core, const AppDirs& dirs,
                                                               FileDialog& dialog, const std::optional<std::string>& url,
                                                               bool via_proxy, const Tools& tools = default_tools());

}  // namespace custom_rules
