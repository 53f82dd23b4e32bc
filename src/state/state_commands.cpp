/*
 * Answers the interface's reads of connection state and logs from a snapshot taken under the Core
 * lock, and names or opens the configuration directory. The lock is released when take_snapshot
 * returns, so building the JSON doesn't hold up other users of the Core.
 */
#include "src/state/state_commands.hpp"

#include "common/files.hpp"
#include "tun-service/src/utf8.hpp"

namespace state_commands {
namespace {

zv::Result<Snapshot> take_snapshot(Guarded<Core>& core) {
  auto lock = core.lock();
  if (lock.poisoned()) return zv::fail(std::string(kPoisoned));
  return lock->snapshot();
}

}  // namespace

zv::Result<zv::ordered_json> connection_state(Guarded<Core>& core) {
  auto snapshot = take_snapshot(core);
  if (!snapshot) return std::move(snapshot).take_error();
  return snapshot->to_json();
}

zv::Result<zv::ordered_json> read_logs(Guarded<Core>& core) {
  auto snapshot = take_snapshot(core);
  if (!snapshot) return std::move(snapshot).take_error();
  return zv::ordered_json(std::move(snapshot->logs));
}

zv::Result<zv::ordered_json> log_directory(const AppDirs& dirs) {
  auto dir = dirs.config_dir();
  if (!dir) return std::move(dir).take_error();
  return zv::ordered_json(utf8::lossy(dir->native()));
}

zv::Result<zv::ordered_json> open_log_directory(const AppDirs& dirs, Opener& opener) {
  auto dir = dirs.config_dir();
  if (!dir) return std::move(dir).take_error();
  std::error_code ec;
  // A directory that already exists leaves ec clear, so repeated calls reach the opener; it isn't
  // started when creation fails, since there would be nothing to show.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return zv::fail(zv::os_error_text(ec.value()));
  if (auto started = opener.open_detached(utf8::lossy(dir->native())); !started) {
    return std::move(started).take_error();
  }
  return zv::ordered_json(nullptr);
}

}  // namespace state_commands
