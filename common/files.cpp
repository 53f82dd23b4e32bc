/*
 * Reads whole regular files under a size limit, writes whole buffers to a descriptor, and ties a
 * temporary directory to the life of an object. System failures come back as error values with the
 * errno text, except in the TempDir constructor, which throws.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

namespace zv {

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

Result<std::string> read_file_limited(const std::filesystem::path& path, std::uintmax_t limit,
                                      std::string_view too_large) {
  // Opened without blocking so that a FIFO or a device cannot hold the open itself; only a regular
  // file is read, and that with blocking reads again.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path.string()));
  }
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return fail(too_large.empty() ? fmt::format("{} is larger than {} bytes", path.string(), limit)
                                  : std::string(too_large));
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // Read until EOF but never past the limit: the file may grow between fstat and read.
  for (;;) {
    // The buffer is full. At the limit, a one-byte probe tells an exact fit from a file that has
    // grown: with a limit of 10, a 10-byte file passes and an 11th byte fails. Below the limit the
    // buffer grows by up to 64 KiB, so a file that reports size 0 but has content is still read.
    if (got == out.size()) {
      if (out.size() >= limit) {
        char probe;
        ssize_t n = ::read(fd, &probe, 1);
        if (n > 0) {
          ::close(fd);
          return fail(too_large.empty() ? fmt::format("{} is larger than {} bytes", path.string(), limit)
                                        : std::string(too_large));
        }
        break;
      }
      out.resize(std::min<std::uintmax_t>(limit, out.size() + 65536));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the part of the buffer that was never filled.
  out.resize(got);
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + os_error_text(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zv
