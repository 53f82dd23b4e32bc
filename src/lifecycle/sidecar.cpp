/*
 * Takes the directory of the running executable from /proc and tests two file names in it, the
 * plain one before the one with the target suffix.
 */
#include "src/lifecycle/sidecar.hpp"

#include <system_error>

#include "common/files.hpp"
#include "tun-service/src/message.hpp"

namespace fs = std::filesystem;

namespace sidecar {

zv::Result<fs::path> resolve_in(const fs::path& directory, std::string_view name) {
  const std::string plain(name);
  for (const fs::path& candidate : {directory / plain, directory / (plain + "-x86_64-unknown-linux-gnu")}) {
    std::error_code ec;
    // An error here, such as an absent file, gives false, so the loop goes on to the next name.
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return zv::fail(message::msg("native.sidecarMissing", {{"name", message::text(plain)}}));
}

}  // namespace sidecar

zv::Result<fs::path> resolve_sidecar(std::string_view name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return zv::fail(zv::os_error_text(ec.value()));
  if (!self.has_parent_path()) return zv::fail("native.appDirNotFound");
  return sidecar::resolve_in(self.parent_path(), name);
}
