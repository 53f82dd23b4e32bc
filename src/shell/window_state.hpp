// Window-state persistence, restricted to the window position: size, maximized state, visibility and
// decorations are left to the code that owns them. One JSON file {"<label>":{"x":..,"y":..}}.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

class WindowStateStore {
 public:
  // Reads the file once; a missing or unreadable file means no saved positions.
  explicit WindowStateStore(std::filesystem::path file);
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  [[nodiscard]] std::optional<std::pair<int, int>> position(const std::string& label) const;
  void set_position(const std::string& label, int x, int y);
  // Writes the file through a temporary file and a rename, owner-only.
  [[nodiscard]] zv::Status save() const;
  // Forgets what is in memory and reads the file again.
  void reload();

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, int>> positions_;
};

}  // namespace shell
