/*
 * Finds the icon of a program and returns it as PNG bytes. The search walks the application
 * directories of the data dirs in order, reads each desktop entry, and reduces its Exec line to a
 * program that is compared with the wanted one. An entry for the same path wins at once; entries
 * that share only the file name count when they agree on a single icon. The icon name is then
 * resolved to a file through the GTK theme, its parents and the fallback themes, and scaled by
 * gdk-pixbuf. Unreadable or oversized files are treated as absent, so failures end in an empty
 * result.
 */
#include "src/desktop/app_icons.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

namespace app_icons {

namespace fs = std::filesystem;

namespace {

// In bytes; a file of exactly this size is still accepted.
constexpr std::size_t kTextLimit = 131072;
// Limits the source image on disk, checked before it is decoded.
constexpr std::uintmax_t kImageLimit = 2097152;

// The Unicode White_Space character at the start of `s`: its length in bytes, or 0.
std::size_t ws_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  // Bytes e2 80 lead U+2000 to U+200A (last byte up to 8a), the line and paragraph separators
  // U+2028 and U+2029, and U+202F.
  if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string trim(std::string_view s) {
  while (std::size_t n = ws_at(s)) s.remove_prefix(n);
  // Works backwards one character at a time: step back over continuation bytes to the lead byte,
  // then drop the character only if the whitespace found there reaches exactly to the end.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (ws_at(s.substr(start)) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return std::string(s);
}

// Splits at "\n" and drops one "\r" before it; "a\r\nb\n" gives "a" and "b", with no empty line
// after the last break.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Pieces beyond `max` are dropped, not joined to the last one: "a,b,c" with max 2 gives "a" and
// "b". Empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char sep, std::size_t max) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() < max) {
    auto end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Follows symbolic links, so a link to a regular file counts.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v;
}

// A subdirectory entry of a theme: none when absolute or climbing; "." parts and doubled separators go.
std::optional<fs::path> safe_entry(const std::string& entry) {
  if (!entry.empty() && entry[0] == '/') return std::nullopt;
  fs::path out;
  bool first = true;
  for (const auto& part : split(entry, '/', SIZE_MAX)) {
    if (part == "..") return std::nullopt;
    if (part == ".") {
      // A leading "." refuses the entry, while a later one is skipped: "./apps" gives none,
      // "48x48/./apps" gives "48x48/apps".
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}

struct DesktopEntry {
  std::optional<std::string> exec, icon, type;
  bool hidden = false;
};

// Reads keys only inside the [Desktop Entry] group, so an Exec of an action group cannot replace
// the main one. When a key repeats, the last value stays.
std::optional<DesktopEntry> read_entry(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  DesktopEntry e;
  bool in_group = false;
  for (const auto& raw : lines(*text)) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Exec") e.exec = value;
    else if (key == "Icon") e.icon = value;
    else if (key == "Type") e.type = value;
    else if (key == "Hidden") e.hidden = value == "true";
  }
  return e;
}

// The file-name component, none for "", "/", "." and a path ending in "..".
std::optional<std::string> file_name(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    last = s;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// Compares the text of the paths without touching the disk: "/usr//bin/./x" equals "/usr/bin/x",
// but ".." is not resolved and links are not followed.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || s == ".") continue;
      out.push_back(s);
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

// The order is the search order: the user's data directory comes first, then the system ones, then
// the flatpak and snap exports. Relative values from the XDG variables are ignored.
DataDirs DataDirs::from_environment() {
  DataDirs out;
  const char* home = env("HOME");
  const char* data_home = env("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') out.dirs.emplace_back(data_home);
  else if (home) out.dirs.push_back(fs::path(home) / ".local/share");
  const char* data_dirs = env("XDG_DATA_DIRS");
  for (const auto& d : split(data_dirs ? data_dirs : "/usr/local/share:/usr/share", ':', SIZE_MAX))
    if (!d.empty() && d[0] == '/') out.dirs.emplace_back(d);
  if (home) out.dirs.push_back(fs::path(home) / ".local/share/flatpak/exports/share");
  out.dirs.emplace_back("/var/lib/flatpak/exports/share");
  out.dirs.emplace_back("/var/lib/snapd/desktop");
  return out;
}

std::optional<std::string> read_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the type belongs to the very file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  while (text.size() <= kTextLimit) {
    // Asks for at most one byte over the limit: reaching 131073 bytes proves the file too long
    // without reading the rest.
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kTextLimit + 1 - text.size()));
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > kTextLimit) return std::nullopt;  // a long file is refused, not cut
  // With an explicit length this also refuses text that contains a NUL byte.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return text;
}

std::string gtk_icon_theme() {
  fs::path file;
  const char* config = env("XDG_CONFIG_HOME");
  if (config && config[0] == '/') file = fs::path(config) / "gtk-3.0/settings.ini";
  else if (const char* home = env("HOME")) file = fs::path(home) / ".config" / "gtk-3.0/settings.ini";
  else return "hicolor";
  auto text = read_text(file);
  if (!text) return "hicolor";
  const std::string prefix = "gtk-icon-theme-name=";
  for (const auto& raw : lines(*text)) {
    std::string line = trim(raw);
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = trim(line.substr(prefix.size()));
    while (!value.empty() && value.front() == '"') value.erase(0, 1);
    while (!value.empty() && value.back() == '"') value.pop_back();
    // The first matching line decides, and its value may be empty; `themed` then searches the
    // "icons" directory itself.
    return value;
  }
  return "hicolor";
}

// A name that already ends in a known extension is kept whatever `extension` says: "app.svg"
// stays, "org.app" becomes "org.app.png".
std::string icon_file(const std::string& name, const std::string& extension) {
  if (name.size() >= 4) {
    std::string tail = name.substr(name.size() - 4);
    if (tail == ".png" || tail == ".svg" || tail == ".xpm") return name;
  }
  return name + "." + extension;
}

// An absolute name is taken as a file or not at all. Other names must be a single component, since
// they are joined to theme directories below.
std::optional<fs::path> themed(const std::string& name, const DataDirs& where, const std::string& theme) {
  static const char* kExtensions[] = {"png", "svg", "xpm"};
  if (!name.empty() && name[0] == '/') {
    if (regular_file(name)) return fs::path(name);
    return std::nullopt;
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    return std::nullopt;

  std::vector<std::string> themes = {theme, "hicolor", "Adwaita"};
  std::set<std::string> searched;
  // The list grows while it is walked. The limit of 31 positions, which counts skipped names too,
  // and the `searched` set end the walk even when themes inherit from each other.
  for (std::size_t pos = 0; pos < themes.size() && pos < 31; ++pos) {
    // A copy, because the insert below can move the vector's strings.
    const std::string current = themes[pos];
    if (current.find('/') != std::string::npos || current.find('\\') != std::string::npos) continue;
    if (!searched.insert(current).second) continue;
    for (const auto& data : where.dirs) {
      fs::path theme_dir = current.empty() ? data / "icons" : data / "icons" / current;
      // Tried before the directories the index lists, with 64x64 first as that is the size
      // rendered.
      std::vector<std::string> subdirs = {"64x64/apps", "48x48/apps", "32x32/apps", "scalable/apps"};
      std::string index = read_text(theme_dir / "index.theme").value_or("");
      for (const auto& line : lines(index)) {
        if (line.rfind("Inherits=", 0) == 0) {
          std::vector<std::string> names;
          for (auto& n : split(line.substr(9), ',', 16)) names.push_back(trim(n));
          // Parents go right after the current theme, ahead of the fallbacks: if A inherits "B,C",
          // the list becomes A, B, C, hicolor, Adwaita.
          themes.insert(themes.begin() + static_cast<std::ptrdiff_t>(pos) + 1, names.begin(), names.end());
        } else if (line.rfind("Directories=", 0) == 0) {
          for (auto& d : split(line.substr(12), ',', 256)) subdirs.push_back(d);
        } else if (line.rfind("ScaledDirectories=", 0) == 0) {
          for (auto& d : split(line.substr(18), ',', 256)) subdirs.push_back(d);
        }
      }
      for (const char* d : {"48x48/apps", "64x64/apps", "32x32/apps", "scalable/apps", "128x128/apps", "256x256/apps",
                            "24x24/apps", "16x16/apps"})
        subdirs.emplace_back(d);
      for (const auto& entry : subdirs) {
        auto rel = safe_entry(entry);
        if (!rel) continue;
        for (const char* ext : kExtensions) {
          fs::path candidate = theme_dir / *rel / icon_file(name, ext);
          if (regular_file(candidate)) return candidate;
        }
      }
      // Last try within this theme: the icon directly in the theme's own directory.
      for (const char* ext : kExtensions) {
        fs::path candidate = theme_dir / icon_file(name, ext);
        if (regular_file(candidate)) return candidate;
      }
    }
  }
  // Outside the themes, the extension outranks the directory: a png in "pixmaps" is found before
  // an svg in "icons" of the same data directory.
  for (const auto& data : where.dirs) {
    for (const char* ext : kExtensions) {
      for (const char* plain : {"icons", "pixmaps"}) {
        fs::path candidate = data / plain / icon_file(name, ext);
        if (regular_file(candidate)) return candidate;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> render_png(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kImageLimit) return std::nullopt;
  GError* error = nullptr;
  // Fits the image into 64x64 and keeps its proportions: 128x64 becomes 64x32.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(file.c_str(), 64, 64, TRUE, &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  gboolean saved = gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, "png", nullptr, nullptr, &error);
  // Released before the result is looked at, so both outcomes free the pixbuf.
  g_object_unref(pixbuf);
  if (!saved) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  // The encoded buffer belongs to GLib, so it is copied and then freed with g_free.
  std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

// Sorted, since directory order is arbitrary and `load` takes the first exact match. The cap of
// 4096 entries applies before sorting. A directory that cannot be opened gives an empty list.
std::vector<fs::path> children(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator() && out.size() < 4096; it.increment(ec)) {
    if (ec) break;
    out.push_back(dir / it->path().filename());
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Splits the Exec line into words with double quotes and backslash escapes, then picks the
// program: `"/opt/My App/run" %U` gives "/opt/My App/run". An open quote or a trailing backslash
// gives none.
std::optional<std::string> exec_program(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoting = false, escape = false;
  std::string_view rest = exec;
  while (!rest.empty()) {
    if (escape) {
      // The character after a backslash, whatever it is (a multi-byte one whole).
      std::size_t n = 1;
      while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xc0) == 0x80) ++n;
      word.append(rest.substr(0, n));
      rest.remove_prefix(n);
      escape = false;
      continue;
    }
    char c = rest[0];
    if (c == '"') {
      quoting = !quoting;
      rest.remove_prefix(1);
    } else if (c == '\\') {
      escape = true;
      rest.remove_prefix(1);
    } else if (std::size_t n = ws_at(rest)) {
      // Whitespace inside quotes belongs to the word; outside it ends the word. Empty words are
      // never stored, which the `words[i][0]` test below relies on.
      if (quoting) word.append(rest.substr(0, n));
      else if (!word.empty()) words.push_back(std::exchange(word, {}));
      rest.remove_prefix(n);
    } else {
      word += c;
      rest.remove_prefix(1);
    }
  }
  if (quoting || escape) return std::nullopt;
  if (!word.empty()) words.push_back(word);
  if (words.empty()) return std::nullopt;
  auto name = file_name(words[0]);
  if (!name) return std::nullopt;
  // For an env wrapper, the first word that is neither an assignment nor an option is taken: "env
  // LANG=C app" gives "app".
  if (*name == "env") {
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i].find('=') == std::string::npos && words[i][0] != '-') return words[i];
    return std::nullopt;
  }
  return words[0];
}

std::optional<std::vector<std::uint8_t>> load(const fs::path& program, const DataDirs& where) {
  const std::string theme = gtk_icon_theme();
  auto program_name = file_name(program);
  if (!program_name) return std::nullopt;
  std::error_code ec;
  std::optional<fs::path> canonical;
  // Stays empty when the program's path cannot be resolved; then only the textual comparison can
  // give an exact match.
  if (auto c = fs::canonical(program, ec); !ec) canonical = c;
  std::vector<std::string> candidates;
  for (const auto& data : where.dirs) {
    for (const auto& file : children(data / "applications")) {
      if (file.extension() != ".desktop") continue;
      auto entry = read_entry(file);
      // Comparing the optional type also drops entries without a Type line.
      if (!entry || entry->hidden || entry->type != "Application" || !entry->exec || !entry->icon) continue;
      auto p = exec_program(*entry->exec);
      if (!p) continue;
      fs::path prog(*p);
      bool exact = false;
      if (prog.is_absolute()) {
        if (same_path(prog, program)) {
          exact = true;
        } else if (canonical) {
          // Resolves links on both sides, so an entry naming a symlink to the program is still
          // exact.
          auto c = fs::canonical(prog, ec);
          exact = !ec && c == *canonical;
        }
      }
      if (exact) {
        if (auto found = themed(*entry->icon, where, theme)) return render_png(*found);
        // An exact entry whose icon is not found is passed over, and its icon does not join the
        // name candidates.
        continue;
      }
      if (file_name(prog) == program_name) candidates.push_back(*entry->icon);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  // Several entries may name the same icon, so duplicates go before counting: "foo" twice is one
  // candidate, "foo" and "bar" are ambiguous and give none.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() != 1) return std::nullopt;
  if (auto found = themed(candidates[0], where, theme)) return render_png(*found);
  return std::nullopt;
}

}  // namespace app_icons
