// The client's durable key/value store (vesmark-settings.json in the data directory) for what the
// interface must keep across restarts. Only a fixed list of keys can be read or written; other keys
// found in the file are kept and written back untouched. A store that could not be opened keeps that
// error for the whole run and never touches the file, so a broken file is not overwritten by defaults.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/guarded.hpp"

class SettingsStore {
 public:
  static constexpr std::size_t kSizeLimit = 32u << 20;  // for the file as read and as written

  // Never fails: problems make an invalid store whose error every later call answers.
  [[nodiscard]] static std::shared_ptr<SettingsStore> open(std::filesystem::path path);

  // The stored value, none when the key has none, or an error text.
  [[nodiscard]] zv::Result<std::optional<zv::json>> get(std::string_view key);
  // Writes the whole store with the key set (null is stored as null); memory changes only after the
  // file was written.
  [[nodiscard]] zv::Status set(std::string_view key, zv::json value);

  [[nodiscard]] static bool is_allowed_key(std::string_view key);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  explicit SettingsStore(std::filesystem::path path, std::variant<zv::json, std::string> state)
      : path_(std::move(path)), state_(std::move(state)) {}

 private:
  // A valid store holds the object (members sorted by key), an invalid one its error text.
  using State = std::variant<zv::json, std::string>;
  std::filesystem::path path_;
  Guarded<State> state_;
};

namespace settings_commands {

// get_client_setting {"key"}: the stored value, or null.
[[nodiscard]] zv::Result<zv::ordered_json> get_client_setting(SettingsStore& store, const std::string& key);
// set_client_setting {"key", "value"}: null.
[[nodiscard]] zv::Result<zv::ordered_json> set_client_setting(SettingsStore& store, const std::string& key,
                                                              const zv::json& value);

}  // namespace settings_commands
