/*
 * Replaces a file's content through a randomly named temporary file that is written, synced and
 * then renamed over the target. Syncing comes before the rename so that the final name isn't given
 * to data still waiting to reach the disk. The temporary file sits in the target's own directory
 * because a rename can't cross file systems.
 */
#include "src/state/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "common/files.hpp"

namespace storage {
namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_temp_name() {
  // One generator per thread, so concurrent writers need no lock here.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kNameAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kNameAlphabet[pick(rng)]);
  return name;
}

// Creates the temporary file exclusively, trying another name when one is taken.
zv::Result<std::pair<int, std::filesystem::path>> create_temp(const std::filesystem::path& dir) {
  for (;;) {
    std::filesystem::path candidate = dir / random_temp_name();
    // O_EXCL makes an existing name, even a symbolic link, fail with EEXIST instead of being
    // opened and overwritten.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask may have taken bits away, never added them; make the mode exactly owner-only anyway.
      if (::fchmod(fd, 0600) != 0) {
        // Saved first, because close and unlink may change errno.
        int e = errno;
        ::close(fd);
        ::unlink(candidate.c_str());
        return zv::fail(zv::os_error_text(e));
      }
      return std::pair{fd, std::move(candidate)};
    }
    if (errno == EEXIST) continue;
    if (errno == EINTR) continue;
    return zv::fail(zv::os_error_text(errno));
  }
}

zv::Status sync_all(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return zv::fail(zv::os_error_text(errno));
  }
  return {};
}

}  // namespace

zv::Status write_private(const std::filesystem::path& path, std::string_view bytes) {
  if (path.empty() || !path.has_filename()) return zv::fail("native.cachePathInvalid");
  // A bare relative name lives in the current directory.
  std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return zv::fail(zv::os_error_text(ec.value()));

  auto temp = create_temp(parent);
  if (!temp) return std::move(temp).take_error();
  auto [fd, temp_path] = std::move(temp.value());

  // For failures up to and including the rename; after a successful rename the temporary name is
  // gone and only the descriptor needs closing.
  auto discard = [&](zv::Error error) -> zv::Status {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return error;
  };

  if (auto written = zv::write_all(fd, bytes); !written) return discard(std::move(written).take_error());
  if (auto synced = sync_all(fd); !synced) return discard(std::move(synced).take_error());
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return discard(zv::fail("failed to persist temporary file: " + zv::os_error_text(errno)));
  }
  ::close(fd);
  return {};
}

}  // namespace storage
