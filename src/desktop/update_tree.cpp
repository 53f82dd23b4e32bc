#include "src/desktop/update_tree.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

#include "common/process.hpp"

namespace app_update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path prefix_of(const fs::path& program_dir) {
  // The installed layout: the programs in <prefix>/<program folder>, the command link in <prefix>/bin.
  for (const fs::path& layout : {fs::path(ZV_INSTALL_PROGRAM_DIR), fs::path("bin")}) {
    fs::path at = program_dir.lexically_normal();
    if (!at.empty() && at.filename().empty()) at = at.parent_path();
    std::vector<fs::path> parts(layout.begin(), layout.end());
    bool matches = true;
    for (auto it = parts.rbegin(); it != parts.rend() && matches; ++it) {
      matches = at.filename() == *it;
      at = at.parent_path();
    }
    if (matches && !at.empty()) return at;
  }
  return program_dir;
}

zv::Status install_tree(const fs::path& prefix, const std::string& verified_artifact) {
  std::error_code ec;
  fs::create_directories(prefix, ec);
  if (ec) return zv::fail(ec.message());
  // Staged inside the prefix: the same file system, so every move below is a rename, and a folder the
  // user may write (the prefix's parent may not be).
  std::random_device rd;
  const std::string staging_name = ".zorvantel-update-" + std::to_string(rd());
  const fs::path staging = prefix / staging_name;
  fs::create_directories(staging / "tree", ec);
  if (ec) return zv::fail(ec.message());
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  const fs::path archive = staging / "update.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(verified_artifact.data(), static_cast<std::streamsize>(verified_artifact.size()));
    if (!out) {
      cleanup();
      return zv::fail("the update could not be staged");
    }
  }
  auto unpacked = zv::run_command({"tar", "-xzf", archive.string(), "-C", (staging / "tree").string(),
                                   "--no-same-owner", "--no-overwrite-dir"},
                                  120s);
  if (!unpacked || !unpacked->status.success()) {
    std::string why = unpacked ? unpacked->err : unpacked.error();
    cleanup();
    return zv::fail("the update could not be unpacked: " + why);
  }
  // Entry by entry into the prefix, in name order: files replace files, directories merge. Each file
  // it replaces is kept in the staging folder (same file system, so every move is a rename) until all
  // are in place; a move that fails puts every earlier one back, so a failed update leaves the
  // installation as it was.
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(staging / "tree", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    entries.push_back(fs::relative(it->path(), staging / "tree", ec));
  std::sort(entries.begin(), entries.end());
  struct Placed {
    fs::path target;
    std::optional<fs::path> previous;
  };
  std::vector<Placed> placed;
  std::vector<fs::path> created;
  for (const auto& rel : entries) {
    if (ec) break;
    const fs::path source = staging / "tree" / rel;
    const fs::path target = prefix / rel;
    if (fs::is_directory(fs::symlink_status(source, ec))) {
      // Parents come first in name order, so each new folder is made alone and can go again alone.
      if (fs::create_directories(target, ec)) created.push_back(target);
      continue;
    }
    std::optional<fs::path> previous;
    const auto existing = fs::symlink_status(target, ec);
    if (fs::is_directory(existing)) {
      ec = std::make_error_code(std::errc::is_a_directory);
      break;
    }
    if (fs::exists(existing)) {
      previous = staging / "previous" / rel;
      fs::create_directories(previous->parent_path(), ec);
      if (!ec) fs::rename(target, *previous, ec);
      if (ec) break;
    }
    fs::rename(source, target, ec);
    if (ec) {
      std::error_code ignored;
      if (previous) fs::rename(*previous, target, ignored);
      break;
    }
    placed.push_back({target, std::move(previous)});
  }
  if (ec) {
    std::string why = ec.message();
    std::error_code ignored;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      fs::remove(it->target, ignored);
      if (it->previous) fs::rename(*it->previous, it->target, ignored);
    }
    for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, ignored);
    cleanup();
    return zv::fail("the update could not be installed: " + why);
  }
  cleanup();
  return {};
}

}  // namespace app_update
