// The application context compiled into the client: identity, the main window's settings, the content
// security policy, plugin and packaging settings, and the web user interface as an embedded asset table.
// Nothing here is read from disk at run time and nothing changes while the client runs.
//
// The asset table is generated at build time by cmake/tools/pack_assets.cpp from ui/dist (or the
// fallback page under src/assets-fallback): one zstd-compressed entry per file, keyed "/" + its path,
// with the SHA-256 sources of all scripts and of each page's inline scripts. `serve` answers a request
// path from it, decompressing anew each time, and gives every HTML page its own policy with fresh nonces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/version.hpp"
#include "src/ipc/capabilities.hpp"

namespace zv::app_context {

// ---- identity -----------------------------------------------------------------------------------------
// The identifier names the per-user data and configuration directories; changing it loses stored data.
inline constexpr std::string_view kIdentifier = "dev.vesmark.client";
inline constexpr std::string_view kProductName = "Zorvantel";
inline constexpr std::string_view kMainBinaryName = "Zorvantel";
inline constexpr std::string_view kVersion = ZV_VERSION;

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend constexpr bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses "major.minor.patch" (digits only); none for anything else.
constexpr std::optional<SemVer> parse_version(std::string_view text) {
  unsigned parts[3] = {0, 0, 0};
  std::size_t part = 0;
  bool digit_seen = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit_seen || ++part > 2) return std::nullopt;
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      if (parts[part] > 100000) return std::nullopt;
      parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
      digit_seen = true;
    } else {
      return std::nullopt;
    }
  }
  if (part != 2 || !digit_seen) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}
static_assert(parse_version(kVersion).has_value(), "the built-in version must parse");

struct PackageInfo {
  std::string_view name = kProductName;
  SemVer version = *parse_version(kVersion);
  std::string_view description = "Zorvantel desktop proxy client";
  std::string_view program_name = "vesmark-client";
  std::string_view authors = "Vesmark developers";
};
inline constexpr PackageInfo kPackage{};

// ---- build settings -----------------------------------------------------------------------------------
inline constexpr std::string_view kFrontendDist = "../dist";            // relative to the configuration
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";  // development builds only

// ---- the one window the shell creates at start --------------------------------------------------------
struct WindowConfig {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  double width, height;
  double min_width, min_height;
  bool visible, decorations, shadow;
  bool resizable, maximizable, minimizable, closable, focus, drag_drop_enabled;
  bool center, fullscreen, transparent, maximized, always_on_top, skip_taskbar;
};
// Hidden at creation (the UI reveals it after booting) and without a system title bar (the UI draws its
// own). No window labelled "speed" is ever created.
inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .url = "index.html",
    .title = "Zorvantel",
    .width = 980,
    .height = 760,
    .min_width = 900,
    .min_height = 640,
    .visible = false,
    .decorations = false,
    .shadow = true,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .focus = true,
    .drag_drop_enabled = true,
    .center = false,
    .fullscreen = false,
    .transparent = false,
    .maximized = false,
    .always_on_top = false,
    .skip_taskbar = false,
};

// ---- security -----------------------------------------------------------------------------------------
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' blob:; "
    "connect-src 'self' ipc: http://ipc.localhost https: http://127.0.0.1:* http://localhost:*; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'";

// ---- packaging and plugins ----------------------------------------------------------------------------
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
// Sidecars shipped next to the client under their plain names (or with the platform triple appended).
inline constexpr std::array<std::string_view, 3> kExternalBinaries = {
    "binaries/vesmark-core", "binaries/corvelay-sub", "binaries/vesmark-tun-service"};
inline constexpr std::array<std::string_view, 3> kDeepLinkSchemes = {"zorvantel", "clash", "clashmeta"};
inline constexpr std::string_view kUpdateEndpoint =
    "https://github.com/vesmark/zorvantel/releases/latest/download/latest.json";
// Base64 of a minisign public-key file (comment line and key line); downloaded updates must carry a
// signature made with its secret half, which never enters the repository.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzI5QjVEMTY5NTg3MEM1RgpSV1JmREllVkZsMmJ3cUZ0SDBlSmw1UVg3"
    "YTJqSVJRNmlIdGxzT0FjQjlKN2lSaGZqVG80d2gydAo=";
static_assert(kUpdatePublicKey.size() == 152);

// The per-plugin settings: {"deep-link": {"desktop": {"schemes": [...]}}, "updater": {"endpoints": [...],
// "pubkey": ...}}; every other plugin runs with its defaults.
[[nodiscard]] json plugin_settings();

// ---- embedded assets ----------------------------------------------------------------------------------
// Placeholders the packer writes into pages; each is replaced by a fresh nonce per request.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZV_STYLE_NONCE__";

struct EmbeddedFile {
  const char* key;              // "/" + path under the front-end directory
  const unsigned char* data;    // zstd frame
  std::size_t size;
  std::size_t original_size;
  const char* const* page_hashes;  // the page's inline-script sources ('sha256-...'), HTML only
  std::size_t page_hash_count;
};

struct AssetTable {
  std::span<const EmbeddedFile> files;        // sorted by key
  std::span<const char* const> script_hashes;  // of every .js file, sorted
};

// The table built from the user interface (generated at build time).
const AssetTable& embedded_assets();

struct Asset {
  std::string key;        // the key the bytes were found under
  std::string mime_type;
  std::string bytes;
  std::optional<std::string> csp;  // the policy of an HTML page; none for other files
};

// Answers a request path: percent-decoded, one trailing "/" dropped, empty meaning "index.html"; tries
// the path, path + ".html", path + "/index.html" and finally "index.html".
[[nodiscard]] Result<Asset> serve(const AssetTable& table, std::string_view request_path,
                                  std::string_view policy = kContentSecurityPolicy);

// The content type from the path's extension, or from the bytes when the extension says nothing.
[[nodiscard]] std::string content_type(std::string_view path, std::string_view bytes);

// The context the shell asks, for the life of the client, for assets, policies and settings.
struct Context {
  const AssetTable& assets;
  const capabilities::Authority& authority;
  PackageInfo package = kPackage;
  WindowConfig main_window = kMainWindow;
  json plugins = plugin_settings();

  [[nodiscard]] Result<Asset> serve(std::string_view request_path) const {
    return app_context::serve(assets, request_path, kContentSecurityPolicy);
  }
};

[[nodiscard]] inline Context build_context(const AssetTable& assets = embedded_assets()) {
  return Context{assets, capabilities::Authority::shipped()};
}

}  // namespace zv::app_context
