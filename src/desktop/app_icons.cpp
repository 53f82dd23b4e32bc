#include "src/desktop/app_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace app_icons {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) words.push_back(word);
  return words;
}

struct Entry {
  std::string exec, try_exec, icon;
};

std::optional<Entry> read_entry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Entry e;
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Exec") e.exec = value;
    else if (key == "TryExec") e.try_exec = value;
    else if (key == "Icon") e.icon = value;
  }
  if (e.icon.empty()) return std::nullopt;
  return e;
}

bool names_program(const std::string& word, const fs::path& program) {
  if (word.empty()) return false;
  const fs::path named(word);
  if (named.is_absolute()) {
    if (named == program) return true;
    std::error_code a, b;
    const auto x = fs::canonical(named, a);
    const auto y = fs::canonical(program, b);
    return !a && !b && x == y;
  }
  return named.filename() == program.filename();
}

std::optional<fs::path> find_icon(const std::string& icon, const DataDirs& where) {
  if (fs::path(icon).is_absolute()) {
    std::error_code ec;
    if (fs::is_regular_file(icon, ec)) return fs::path(icon);
    return std::nullopt;
  }
  std::string name = icon;
  for (const char* ext : {".png", ".svg", ".xpm"})
    if (name.size() > 4 && name.ends_with(ext)) name.resize(name.size() - 4);
  static constexpr std::array<const char*, 12> kSizes = {"64x64", "48x48", "128x128", "96x96",  "72x72", "256x256",
                                                        "512x512", "32x32", "24x24",   "22x22",  "16x16", "scalable"};
  std::error_code ec;
  for (const auto& dir : where.dirs) {
    const fs::path themes = dir / "icons";
    std::vector<fs::path> theme_dirs{themes / "hicolor"};
    for (const auto& t : fs::directory_iterator(themes, ec))
      if (t.path().filename() != "hicolor") theme_dirs.push_back(t.path());
    for (const auto& theme : theme_dirs)
      for (const char* size : kSizes)
        for (const char* ext : {".png", ".svg"}) {
          const fs::path candidate = theme / size / "apps" / (name + ext);
          if (fs::is_regular_file(candidate, ec)) return candidate;
        }
    for (const char* ext : {".png", ".svg", ".xpm"}) {
      const fs::path candidate = dir / "pixmaps" / (name + ext);
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> render_png(const fs::path& file) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(file.c_str(), 64, 64, TRUE, &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

}  // namespace

DataDirs DataDirs::from_environment() {
  DataDirs out;
  const char* home = std::getenv("HOME");
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d) out.dirs.emplace_back(d);
  else if (home && *home) out.dirs.push_back(fs::path(home) / ".local/share");
  std::string system = "/usr/local/share:/usr/share";
  if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d) system = d;
  std::stringstream parts(system);
  for (std::string part; std::getline(parts, part, ':');)
    if (!part.empty()) out.dirs.emplace_back(part);
  out.dirs.emplace_back("/var/lib/flatpak/exports/share");
  if (home && *home) out.dirs.push_back(fs::path(home) / ".local/share/flatpak/exports/share");
  out.dirs.emplace_back("/var/lib/snapd/desktop");
  return out;
}

std::string exec_program(const std::string& exec) {
  auto words = split_words(exec);
  std::size_t i = 0;
  if (i < words.size() && fs::path(words[i]).filename() == "env") {
    ++i;
    while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].starts_with("-"))) ++i;
  }
  return i < words.size() ? words[i] : std::string();
}

std::optional<std::vector<std::uint8_t>> load(const fs::path& program, const DataDirs& where) {
  std::error_code ec;
  for (const auto& dir : where.dirs) {
    const fs::path apps = dir / "applications";
    if (!fs::is_directory(apps, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(apps, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      auto entry = read_entry(it->path());
      if (!entry) continue;
      if (!names_program(exec_program(entry->exec), program) && !names_program(entry->try_exec, program)) continue;
      auto icon = find_icon(entry->icon, where);
      if (!icon) continue;
      if (auto png = render_png(*icon)) return png;
    }
  }
  return std::nullopt;
}

}  // namespace app_icons
