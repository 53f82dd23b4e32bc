// The icon of a program, found the way a desktop finds it: the desktop entry whose Exec names the
// program, its Icon resolved through the XDG data directories' icon themes and pixmaps, rendered to at
// most 64 x 64 pixels as PNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app_icons {

// Where desktop entries and icons are looked for, in order.
struct DataDirs {
  std::vector<std::filesystem::path> dirs;
  // $XDG_DATA_HOME (or ~/.local/share), $XDG_DATA_DIRS (or /usr/local/share:/usr/share), then the
  // Flatpak and Snap export directories.
  [[nodiscard]] static DataDirs from_environment();
};

// The PNG bytes of `program`'s icon, or nothing when no entry, icon or rendering is found.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> load(const std::filesystem::path& program,
                                                            const DataDirs& where = DataDirs::from_environment());

// The program an Exec line starts: the first word, quotes removed, after any `env` and its settings.
[[nodiscard]] std::string exec_program(const std::string& exec);

}  // namespace app_icons
