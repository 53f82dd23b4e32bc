// vesmark-update-helper: what the privilege prompt runs to install a client update into a prefix the
// user cannot write (a system-wide installation). It takes only the staged archive, the prefix and the
// digest of the archive the client verified against the release key; no shell and no command text of
// the caller's. It installs only over the installation it belongs to, and only that archive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "src/desktop/update_tree.hpp"
#include "src/state/digest.hpp"

namespace {

namespace fs = std::filesystem;

// As large as the client accepts a download to be.
constexpr std::size_t kArchiveLimit = 512u << 20;

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

// Reads a regular file, not through a link, in one go.
zv::Result<std::string> read_archive(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return zv::fail("the staged update cannot be read: " + zv::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kArchiveLimit) {
    ::close(fd);
    return zv::fail("the staged update is not a file of the expected size");
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return zv::fail("the staged update cannot be read: " + zv::os_error_text(e));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kArchiveLimit) {
      ::close(fd);
      return zv::fail("the staged update is not a file of the expected size");
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // A caller that has gone away must not end the install half-way through a write to its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 5 || std::string_view(argv[1]) != "--install") {
    std::fprintf(stderr, "usage: %s --install <archive> <prefix> <sha256>\n", argc > 0 ? argv[0] : "vesmark-update-helper");
    return 2;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("the update helper cannot find its own installation: " + ec.message());
  const fs::path own = app_update::prefix_of(self.parent_path());
  const fs::path asked = fs::weakly_canonical(argv[3], ec);
  if (ec || asked != fs::weakly_canonical(own, ec))
    return fail("the update helper installs only into its own installation in " + own.string());
  auto archive = read_archive(argv[2]);
  if (!archive) return fail(archive.error());
  if (digest::sha256_hex(*archive) != argv[4]) return fail("the staged update is not the one that was verified");
  // The tree is laid out for every user to run.
  ::umask(022);
  if (auto installed = app_update::install_tree(own, *archive); !installed) return fail(installed.error());
  return 0;
}
