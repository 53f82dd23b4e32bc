// Installing this build as a packager does: `cmake --install` of the test build into a staging root
// (DESTDIR) under the /usr prefix, and the paths of the installed tree.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"

extern char** environ;

namespace install_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kAppId = "dev.vesmark.client";

struct Tree {
  fs::path destdir;
  [[nodiscard]] fs::path usr() const { return destdir / "usr"; }
  [[nodiscard]] fs::path programs() const { return usr() / ZV_INSTALL_PROGRAM_DIR; }
  [[nodiscard]] fs::path bin() const { return usr() / "bin"; }
  [[nodiscard]] fs::path share() const { return usr() / "share"; }
  [[nodiscard]] fs::path desktop_entry() const { return share() / "applications" / (std::string(kAppId) + ".desktop"); }
  [[nodiscard]] fs::path metainfo() const { return share() / "metainfo" / (std::string(kAppId) + ".metainfo.xml"); }
};

// The programs this build installs beside the client (those of the four that the tree builds), as a
// comma-separated list.
inline std::vector<std::string> installed_programs() {
  std::vector<std::string> out;
  std::istringstream in{std::string(ZV_INSTALLED_PROGRAMS)};
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) out.push_back(name);
  return out;
}

inline bool tool_present(const std::string& tool) {
  auto r = zv::run_command({"sh", "-c", "command -v " + tool}, 10s);
  return r && r->status.success();
}

inline std::map<std::string, std::string> current_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Every install, package build and uninstall of the build tree rewrites or reads its one install
// manifest; tests running in parallel take turns. A test that uninstalls what it installed holds the
// lock across both, so that no other install rewrites the manifest in between; the inner steps then
// find it held by their own process.
class ManifestLock {
 public:
  ManifestLock() {
    if (depth()++ > 0) return;
    fd_ = ::open((fs::path(ZV_BUILD_DIR) / ".install-tests.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ManifestLock() {
    --depth();
    if (fd_ >= 0) ::close(fd_);
  }
  ManifestLock(const ManifestLock&) = delete;
  ManifestLock& operator=(const ManifestLock&) = delete;

 private:
  static int& depth() {
    static int held = 0;
    return held;
  }
  int fd_ = -1;
};

// Runs a command with DESTDIR set to the tree's root; the failure text carries its output.
inline zv::Status run_staged(const std::vector<std::string>& argv, const fs::path& destdir) {
  zv::SpawnOptions o;
  o.env = current_env();
  (*o.env)["DESTDIR"] = destdir.string();
  auto r = zv::run_command(argv, 300s, 4 << 20, o);
  if (!r) return std::move(r).take_error();
  if (!r->status.success()) return zv::fail(argv[0] + " failed:\n" + r->out + r->err);
  return {};
}

inline zv::Result<Tree> install_into(const fs::path& destdir) {
  ManifestLock lock;
  if (auto done = run_staged({"cmake", "--install", ZV_BUILD_DIR, "--prefix", "/usr"}, destdir); !done)
    return std::move(done).take_error();
  return Tree{destdir};
}

// What `make uninstall` runs, against the build's manifest.
inline zv::Status uninstall_from(const fs::path& destdir) {
  ManifestLock lock;
  return run_staged({"cmake", "--build", ZV_BUILD_DIR, "--target", "uninstall"}, destdir);
}

inline std::string read_text(const fs::path& file) {
  std::ostringstream out;
  out << std::ifstream(file, std::ios::binary).rdbuf();
  return out.str();
}

// The keys of the [Desktop Entry] group of a desktop file.
inline std::map<std::string, std::string> desktop_keys(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(read_text(file));
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (in_group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

}  // namespace install_test
