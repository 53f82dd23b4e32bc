#include "src/state/settings_store.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "common/files.hpp"
#include "src/state/storage.hpp"

namespace {

constexpr std::array<std::string_view, 15> kKeys = {
    "session",       "ipVisible",       "mainWindow",        "preferences",          "appPolicies",
    "subscriptions", "notifications",   "ipAutoRefresh",     "customRuleSets",       "appUpdateResume",
    "networkSettings", "networkSecurity", "appUpdateSettings", "activeSubscriptionId", "vesmark.prefs.migrated"};

constexpr std::string_view kInvalid = "native.settingsStoreInvalid";
constexpr std::string_view kTooLarge = "native.settingsStoreTooLarge";
constexpr std::string_view kKeyInvalid = "native.settingsKeyInvalid";

using State = std::variant<zv::json, std::string>;

// Far deeper than anything the interface stores. The parser itself is iterative, but copying and
// encoding a document recurse once per level, so a hostile file nested a million levels deep would
// otherwise crash the client at its first write.
constexpr size_t kMaxDepth = 512;

bool nested_too_deep(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

State load_state(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return zv::json::object();
    return zv::os_error_text(errno);
  }
  // A symbolic link is refused even when it points to a good file: the store writes through a rename
  // and would silently replace the link.
  if (!S_ISREG(st.st_mode)) return std::string(kInvalid);

  auto bytes = zv::read_file_limited(path, SettingsStore::kSizeLimit, kTooLarge);
  if (!bytes) return bytes.error();

  if (nested_too_deep(*bytes)) return std::string(kInvalid);
  auto parsed = zv::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::string(kInvalid);

  // Rewriting the very bytes read proves that the file can be written and makes it owner-only.
  if (auto written = storage::write_private(path, *bytes); !written) return written.error();
  return std::move(parsed.value());
}

}  // namespace

std::shared_ptr<SettingsStore> SettingsStore::open(std::filesystem::path path) {
  State state = load_state(path);
  return std::make_shared<SettingsStore>(std::move(path), std::move(state));
}

bool SettingsStore::is_allowed_key(std::string_view key) {
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

zv::Result<std::optional<zv::json>> SettingsStore::get(std::string_view key) {
  if (!is_allowed_key(key)) return zv::fail(std::string(kKeyInvalid));
  auto lock = state_.lock();
  if (lock.poisoned()) return zv::fail(std::string(kInvalid));
  if (auto* error = std::get_if<std::string>(&*lock)) return zv::fail(*error);
  const auto& map = std::get<zv::json>(*lock);
  auto it = map.find(key);
  if (it == map.end()) return std::optional<zv::json>{};
  return std::optional<zv::json>{*it};
}

zv::Status SettingsStore::set(std::string_view key, zv::json value) {
  if (!is_allowed_key(key)) return zv::fail(std::string(kKeyInvalid));
  auto lock = state_.lock();
  if (lock.poisoned()) return zv::fail(std::string(kInvalid));
  if (auto* error = std::get_if<std::string>(&*lock)) return zv::fail(*error);

  zv::json next = std::get<zv::json>(*lock);
  next[std::string(key)] = std::move(value);
  auto encoded = zv::to_compact(next);
  if (!encoded) return zv::fail(std::string(kInvalid));
  if (encoded->size() > kSizeLimit) return zv::fail(std::string(kTooLarge));
  if (auto written = storage::write_private(path_, *encoded); !written) return written;
  *lock = std::move(next);
  return {};
}

namespace settings_commands {

zv::Result<zv::ordered_json> get_client_setting(SettingsStore& store, const std::string& key) {
  auto value = store.get(key);
  if (!value) return std::move(value).take_error();
  if (!value.value()) return zv::ordered_json(nullptr);
  return zv::ordered_json(*value.value());
}

zv::Result<zv::ordered_json> set_client_setting(SettingsStore& store, const std::string& key,
                                                const zv::json& value) {
  if (auto done = store.set(key, value); !done) return std::move(done).take_error();
  return zv::ordered_json(nullptr);
}

}  // namespace settings_commands
