/*
 * Works out the client's directories and socket path from a map of environment variables, creating
 * nothing on disk. Most getters go through base, which picks an XDG variable or a folder under
 * HOME, and then append the application's identifier or a fixed name. A directory that cannot be
 * determined is an error, except for the download directory, which is simply absent.
 */
#include "src/shell/paths.hpp"

#include <unistd.h>

#include <fstream>

extern char** environ;

namespace shell {

namespace fs = std::filesystem;

Env process_env() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives the value "b=c"; entries without one are skipped.
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

// An empty variable counts as unset, so callers fall back just as if it were missing.
std::optional<std::string> AppPaths::get(const std::string& key) const {
  auto it = env_.find(key);
  if (it == env_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// XDG base directories must be absolute; a relative value is ignored as the specification of the base
// directories asks.
zv::Result<fs::path> AppPaths::base(const char* var, const char* home_rel, const char* what) const {
  // With XDG_DATA_HOME=data and HOME=/home/u, the relative value is passed over and the result is
  // /home/u/.local/share.
  if (auto v = get(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = get("HOME"); home && fs::path(*home).is_absolute()) return fs::path(*home) / home_rel;
  return zv::fail(std::string("unable to determine the ") + what + " directory: neither " + var +
                  " nor HOME is set");
}

zv::Result<fs::path> AppPaths::data_dir() const {
  auto b = base("XDG_DATA_HOME", ".local/share", "data");
  if (!b) return b;
  return *b / kIdentifier;
}

zv::Result<fs::path> AppPaths::config_dir() const {
  auto b = base("XDG_CONFIG_HOME", ".config", "config");
  if (!b) return b;
  return *b / kIdentifier;
}

zv::Result<fs::path> AppPaths::cache_dir() const {
  auto b = base("XDG_CACHE_HOME", ".cache", "cache");
  if (!b) return b;
  return *b / kIdentifier;
}

zv::Result<fs::path> AppPaths::log_dir() const {
  auto d = data_dir();
  if (!d) return d;
  return *d / "logs";
}

// No identifier is appended, since this folder is shared by all applications of the desktop.
zv::Result<fs::path> AppPaths::autostart_dir() const {
  auto b = base("XDG_CONFIG_HOME", ".config", "config");
  if (!b) return b;
  return *b / "autostart";
}

std::optional<fs::path> AppPaths::download_dir() const {
  if (auto v = get("XDG_DOWNLOAD_DIR"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  auto cfg = base("XDG_CONFIG_HOME", ".config", "config");
  auto home = get("HOME");
  if (!cfg || !home) return std::nullopt;
  // user-dirs.dirs holds lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads".
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    // The key ends with the opening quote, so the length test demands a separate closing one.
    // Without it, a line holding just the key would make the length computed below wrap around.
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // 5 is the length of "$HOME": with HOME=/home/u, "$HOME/Downloads" becomes /home/u/Downloads.
    if (value.rfind("$HOME", 0) == 0) value = *home + value.substr(5);
    // The first well-formed entry decides; an unusable value ends the search instead of trying
    // later lines.
    if (!fs::path(value).is_absolute()) return std::nullopt;
    // The desktop writes $HOME/ when it means "no download directory".
    auto strip = [](std::string v) {
      while (v.size() > 1 && v.back() == '/') v.pop_back();
      // lexically_normal keeps a trailing slash, so it is removed first; otherwise /home/u/ and
      // /home/u would compare as different.
      return fs::path(v).lexically_normal();
    };
    if (strip(value) == strip(*home)) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

zv::Result<fs::path> AppPaths::instance_socket() const {
  // The runtime directory is shared between programs, so the socket's name carries the identifier;
  // the fallback already lies in the client's own folder.
  if (auto rt = get("XDG_RUNTIME_DIR"); rt && fs::path(*rt).is_absolute())
    return fs::path(*rt) / (kIdentifier + ".sock");
  auto d = data_dir();
  if (!d) return d;
  return *d / "instance.sock";
}

}  // namespace shell
