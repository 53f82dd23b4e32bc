// The per-user directories of the client. Every directory is the desktop's base directory (XDG, with the
// usual HOME fallbacks) joined with the application identifier, so stored data is found again by any
// build that keeps the identifier.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "src/ipc/app_context.hpp"

namespace shell {

// The identity the directories and the desktop see, from the application configuration.
inline const std::string kIdentifier{zv::app_context::kIdentifier};
inline const std::string kProductName{zv::app_context::kProductName};
inline const std::string kVersion{zv::app_context::kVersion};

// Environment lookup, injectable so tests can name directories without touching the process environment.
using Env = std::map<std::string, std::string>;
[[nodiscard]] Env process_env();

class AppPaths {
 public:
  explicit AppPaths(Env env) : env_(std::move(env)) {}
  // Failures are texts naming what could not be determined (no HOME and no XDG variable).
  [[nodiscard]] zv::Result<std::filesystem::path> data_dir() const;
  [[nodiscard]] zv::Result<std::filesystem::path> config_dir() const;
  [[nodiscard]] zv::Result<std::filesystem::path> cache_dir() const;
  [[nodiscard]] zv::Result<std::filesystem::path> log_dir() const;
  // The user's download directory when the desktop names one (user-dirs.dirs or XDG_DOWNLOAD_DIR).
  [[nodiscard]] std::optional<std::filesystem::path> download_dir() const;
  // $XDG_CONFIG_HOME/autostart
  [[nodiscard]] zv::Result<std::filesystem::path> autostart_dir() const;
  // Where the single-instance socket lives: the runtime directory when there is one, else the data dir.
  [[nodiscard]] zv::Result<std::filesystem::path> instance_socket() const;

 private:
  [[nodiscard]] std::optional<std::string> get(const std::string& key) const;
  [[nodiscard]] zv::Result<std::filesystem::path> base(const char* var, const char* home_rel, const char* what) const;
  Env env_;
};

}  // namespace shell
