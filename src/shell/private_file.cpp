/*
 * Writes the data to a temporary file beside the target and renames it into place; a failure once
 * that file exists removes it and leaves the target as it was.
 */
#include "src/shell/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.hpp"

namespace shell {

zv::Status write_file_private(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return zv::fail(zv::os_error_text(errno));
  // Takes errno as an argument because close and unlink may overwrite it.
  auto cleanup = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return zv::fail(zv::os_error_text(e));
  };
  if (::fchmod(fd, mode) != 0) return cleanup(errno);
  if (auto w = zv::write_all(fd, data); !w) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return w;
  }
  if (::fsync(fd) != 0) return cleanup(errno);
  // Does not go through cleanup(), which would close the descriptor a second time and could hit
  // one another thread has just opened.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return zv::fail(zv::os_error_text(e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return zv::fail(zv::os_error_text(e));
  }
  return {};
}

}  // namespace shell
