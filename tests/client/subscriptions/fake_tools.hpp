// Small stand-ins for the sidecar programs, written as shell scripts by the tests that use them.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace subs_test {

// Writes an executable script `name` in `dir` whose body follows "#!/bin/sh".
inline std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& body) {
  auto path = dir / name;
  test_support::spit(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Lines of a file the fake tools append to (one per run), empty when it does not exist.
inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Files named like the sidecar runs' temporary inputs in `dir`.
inline std::vector<std::string> sidecar_temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name.rfind("zv-sidecar-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Points TMPDIR (where sidecar runs put their input files) at `dir` for the life of the object, so a
// test can see that nothing is left there.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace subs_test
