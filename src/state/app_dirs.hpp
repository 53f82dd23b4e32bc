// The shell's per-user directories of the application, as an interface: the desktop shell names them,
// tests hand in temporary ones.
#pragma once

#include <filesystem>

#include "common/result.hpp"

class AppDirs {
 public:
  virtual ~AppDirs() = default;
  // The configuration directory (state files, network settings, crash logs); an error text when the
  // platform cannot name it.
  [[nodiscard]] virtual zv::Result<std::filesystem::path> config_dir() const = 0;
};
