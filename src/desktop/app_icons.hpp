// The icon of a program, found the way a desktop finds it: the desktop entry whose Exec names the
// program (exactly, or by file name when every such entry agrees on one icon), its Icon resolved
// through the XDG icon themes (the GTK theme, its Inherits= chain, hicolor, Adwaita) and the plain
// icons/pixmaps directories, rendered to at most 64 x 64 pixels as PNG. Every failure is simply no icon.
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
  // $XDG_DATA_HOME when absolute (else ~/.local/share), $XDG_DATA_DIRS (or /usr/local/share:/usr/share;
  // set but empty gives none), then the Flatpak and Snap export directories.
  [[nodiscard]] static DataDirs from_environment();
};

// A regular file of at most 128 KiB of valid UTF-8.
[[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& path);
// gtk-icon-theme-name from GTK 3's settings.ini, or "hicolor".
[[nodiscard]] std::string gtk_icon_theme();
// The file name tried for an icon name and one extension ("png", "svg", "xpm").
[[nodiscard]] std::string icon_file(const std::string& name, const std::string& extension);
// The image file of an icon name in the themes and plain directories of `where`.
[[nodiscard]] std::optional<std::filesystem::path> themed(const std::string& name, const DataDirs& where,
                                                          const std::string& theme);
// PNG bytes of the image scaled to fit 64 x 64 (files over 2 MiB are refused).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> render_png(const std::filesystem::path& file);
// A directory's first 4096 entries, sorted by path.
[[nodiscard]] std::vector<std::filesystem::path> children(const std::filesystem::path& dir);
// The program an Exec value starts: the first word (quotes and escapes resolved), after `env` and its
// settings and options; none for an unbalanced quote or escape or no usable word.
[[nodiscard]] std::optional<std::string> exec_program(const std::string& exec);

// The PNG bytes of `program`'s icon, or nothing.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> load(const std::filesystem::path& program,
                                                            const DataDirs& where = DataDirs::from_environment());

}  // namespace app_icons
