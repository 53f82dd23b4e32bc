/*
 * Client side of the TUN service: reads the key file, hashes the shipped programs, queries the
 * service, and installs or removes it by running its program with elevated rights. Requests to the
 * service begin with credentials(), so a missing key file reads as not installed. The guard
 * functions carry the service's answers into the Core state, with choosing the target, asking and
 * applying kept as separate steps. One install lock, taken without waiting, keeps installing,
 * removing and guarded connects apart.
 */
#include "src/tun/tun_service.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <thread>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/lifecycle/sidecar.hpp"
#include "src/state/state_commands.hpp"
#include "src/state/storage.hpp"
#include "tun-service/src/message.hpp"

namespace tun_service {

using namespace std::chrono_literals;
using zv::fail;
using zv::Result;
using zv::Status;

zv::ordered_json ServiceStatus::to_json() const {
  zv::ordered_json out = zv::ordered_json::object();
  out["ready"] = ready;
  out["running"] = running;
  out["outdated"] = outdated;
  out["message"] = message;
  return out;
}

namespace {

// Hold this mutex for every use of directory_override(). Both are function-local statics, so they
// are ready on first use, whatever the order in which other static objects are set up.
std::mutex& directory_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& directory_override() {
  static std::optional<fs::path> dir;
  return dir;
}

ServiceStatus not_ready(std::string message) { return ServiceStatus{false, false, false, std::move(message)}; }

}  // namespace

void set_program_directory(fs::path directory) {
  std::lock_guard lock(directory_mutex());
  directory_override() = std::move(directory);
}

Result<fs::path> shipped_program(std::string_view name) {
  {
    std::lock_guard lock(directory_mutex());
    // Once set, the override replaces the usual lookup entirely; a name that cannot be resolved
    // there does not fall back to it.
    if (directory_override()) return sidecar::resolve_in(*directory_override(), name);
  }
  return resolve_sidecar(name);
}

fs::path path(const fs::path& config_directory) { return config_directory / "tun-service.json"; }

Result<protocol::Credentials> credentials(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("native.tunServiceNotInstalled");
  struct stat st {};
  // A file with mode 0644 is narrowed to 0600 before the key is read; 0600 and 0400 pass as they
  // are. Both calls work on the open descriptor, so they concern the very file read below. If the
  // mode cannot be narrowed, the key is not used.
  if (::fstat(fd, &st) != 0 || ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return fail("native.tunServiceNotInstalled");
  }
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("native.tunServiceNotInstalled");
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto record = protocol::Credentials::from_text(text);
  // Reserved for a file that was read in full but does not parse. Failures to open, narrow or read
  // it are reported as not installed.
  if (!record) return fail("native.tunCredentialsCorrupt");
  return record;
}

// SHA-256 of the file as 64 hex digits, read in pieces so that memory use does not grow with the
// program's size.
Result<std::string> digest(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(zv::os_error_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(zv::os_error_text(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &size);
  return zv::hex_encode(std::string_view(reinterpret_cast<const char*>(out), size));
}

const std::optional<std::pair<std::string, std::string>>& shipped_digests() {
  // Worked out once and kept for the life of the process, a failure included.
  // set_program_directory therefore has to run before the first use to have an effect here. The
  // core's digest is first, the service's second.
  static const std::optional<std::pair<std::string, std::string>> value =
      []() -> std::optional<std::pair<std::string, std::string>> {
    auto core = shipped_program("vesmark-core");
    if (!core) return std::nullopt;
    auto core_digest = digest(*core);
    if (!core_digest) return std::nullopt;
    auto service = shipped_program("vesmark-tun-service");
    if (!service) return std::nullopt;
    auto service_digest = digest(*service);
    if (!service_digest) return std::nullopt;
    return std::pair{*core_digest, *service_digest};
  }();
  return value;
}

bool outdated(const protocol::Response& response) {
  const auto& shipped = shipped_digests();
  // Without shipped digests there is nothing to compare with, and the service counts as current.
  // Otherwise one differing digest is enough to make it outdated.
  if (!shipped) return false;
  return response.core_sha256 != shipped->first || response.helper_sha256 != shipped->second;
}

Status require_current(const protocol::Response& response) {
  if (outdated(response)) return fail("native.tunServiceOutdated");
  return {};
}

// Failures become a status that is not ready, with the error code as its message. Ready means only
// that the service answered; an outdated one is ready too.
ServiceStatus status(const fs::path& file) {
  auto key = credentials(file);
  if (!key) return not_ready(key.error());
  auto response = service_client::call(*key, protocol::Action{protocol::Action::Status{}});
  if (!response) return not_ready(response.error());
  const bool old = outdated(*response);
  return ServiceStatus{true, response->running, old, old ? "native.tunServiceOutdated" : "native.tunServiceReady"};
}

Status elevated(const fs::path& program, std::string_view flag, const std::optional<fs::path>& further) {
  std::vector<std::string> argv = {std::string(kPkexec), program.string(), std::string(flag)};
  if (further) argv.push_back(further->string());
  // The prompt waits for a person; a day stands in for "until answered".
  auto r = zv::run_command(argv, std::chrono::hours(24));
  if (!r) return fail(message::msg("native.elevationFailed", {{"error", message::text(r.error())}}));
  // A dismissed pkexec prompt ends with a non-zero exit code, so it arrives here and not in the
  // branch above, which is for a command that could not be run to its end.
  if (!r->status.success()) return fail("native.tunServiceOperationIncomplete");
  return {};
}

std::mutex& install_lock() {
  static std::mutex m;
  return m;
}

// Fails at once instead of waiting behind an open privilege prompt. The caller keeps the returned
// lock for as long as install and uninstall must stay out, and releases it on the same thread, as
// std::mutex requires.
Result<std::unique_lock<std::mutex>> connection_guard() {
  std::unique_lock lock(install_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return fail("native.tunServiceBusyConnectLater");
  return lock;
}

// A single query with short timeouts. It neither touches Core nor checks for an outdated service.
Result<protocol::Response> guard_status(const fs::path& file) {
  auto key = credentials(file);
  if (!key) return std::move(key).take_error();
  return service_client::exchange(*key, protocol::Action{protocol::Action::Status{}}, service_client::kShortTimeouts);
}

Status protect_switch(const fs::path& file) {
  auto key = credentials(file);
  if (!key) return std::move(key).take_error();
  auto current = service_client::call(*key, protocol::Action{protocol::Action::Status{}});
  if (!current) return std::move(current).take_error();
  // An outdated service is refused before it is asked to hold the block.
  if (auto r = require_current(*current); !r) return r;
  auto held = service_client::call(*key, protocol::Action{protocol::Action::ProtectSwitch{}});
  if (!held) return std::move(held).take_error();
  // An accepted request is not enough: the switch may go ahead only once the answer confirms
  // blocking.
  if (!held->blocking) return fail("native.tunServiceOperationIncomplete");
  return {};
}

Status await_previous_session(const fs::path& file) {
  auto key = credentials(file);
  if (!key) return std::move(key).take_error();
  const auto deadline = std::chrono::steady_clock::now() + 18s;
  for (;;) {
    auto r = service_client::exchange(*key, protocol::Action{protocol::Action::Status{}}, service_client::kShortTimeouts);
    // Only an answer that reports a running session keeps the loop going. A failed exchange counts
    // as no session, unlike in ServiceProcess::await_idle, where it is an error.
    if (!r || !r->running) return {};
    if (std::chrono::steady_clock::now() >= deadline) return fail("native.tunSessionExists");
    std::this_thread::sleep_for(500ms);
  }
}

namespace {
bool installed(const Core& core) {
  std::error_code ec;
  // With the error code overload a file system error reads as not installed instead of throwing.
  return core.tun_service_path && fs::exists(*core.tun_service_path, ec);
}
}  // namespace

Status ServiceTunGuard::release_tun_guard(Core& core) {
  if (installed(core)) {
    auto key = credentials(*core.tun_service_path);
    Result<protocol::Response> released = key ? service_client::call(*key, protocol::Action{protocol::Action::Release{}})
                                              : Result<protocol::Response>(std::move(key).take_error());
    if (!released) {
      // Blocking can no longer be confirmed, so it is cleared. guard_armed and switch_protected
      // keep their values, and the state goes on showing a guard that was not released.
      core.guard_blocking = false;
      core.push_log(message::msg("log.tunGuardReleaseFailed", {{"error", message::text(released.error())}}));
      return fail(released.error());
    }
  } else if (core.guard_armed || core.switch_protected) {
    // The state says a guard was set up, but there is no key file with which to release it. With
    // neither flag set there is nothing to release, and the reset below simply runs.
    return fail("native.tunServiceNotInitialized");
  }
  core.last_guard_poll.reset();
  core.guard_armed = false;
  core.guard_blocking = false;
  core.switch_protected = false;
  return {};
}

// Runs the three steps in one go, so the exchange takes place while the caller has core in use.
// Returns false without asking when no key file exists.
bool poll_guard(Core& core) {
  auto target = guard_poll_target(core);
  return target && apply_guard_answer(core, guard_status(*target));
}

std::optional<fs::path> guard_poll_target(const Core& core) {
  if (!installed(core)) return std::nullopt;
  return *core.tun_service_path;
}

bool apply_guard_answer(Core& core, const Result<protocol::Response>& answer) {
  // The old values decide below whether an error is new and whether the caller is told of a
  // change.
  const bool armed = core.guard_armed, blocking = core.guard_blocking;
  if (!answer) {
    // guard_armed is left alone: a missing answer says nothing about what was requested.
    core.guard_blocking = false;
  } else {
    core.guard_armed = answer->protection_requested;
    core.guard_blocking = answer->blocking && !answer->error;
    // Logs a failure once, not at every poll. Starting from armed and blocking, an answer with
    // this error and no blocking is logged; the next such answer finds armed without blocking and
    // adds no line.
    if (answer->protection_error && !(armed && !blocking))
      core.push_log(message::msg("log.tunGuardArmFailed", {{"error", message::text(*answer->protection_error)}}));
  }
  return armed != core.guard_armed || blocking != core.guard_blocking;
}

Result<ServiceStatus> install(Guarded<Core>& shared, const fs::path& file) {
  std::unique_lock held(install_lock(), std::try_to_lock);
  if (!held.owns_lock()) return fail("native.tunInstallInProgress");
  {
    // The core is locked for this check only, not while the prompt is open. The install lock stays
    // held until the function returns.
    auto core = shared.lock();
    if (core.poisoned()) return fail(std::string(state_commands::kPoisoned));
    // A core that does not run in the service is no obstacle here; uninstall refuses while any
    // process exists.
    if ((core->process && core->process->is_service()) || core->switch_protected)
      return fail("native.disconnectToInstallTun");
  }
  auto service = shipped_program("vesmark-tun-service");
  if (!service) return std::move(service).take_error();
  auto core_program = shipped_program("vesmark-core");
  if (!core_program) return std::move(core_program).take_error();
  auto key = credentials(file);
  // A key that can be read is used again; a missing or corrupt one is replaced by a new key, held
  // in memory until the elevated step has succeeded.
  if (!key) {
    auto fresh = service_client::generate();
    if (!fresh) return std::move(fresh).take_error();
    key = *fresh;
  }
  std::unique_ptr<zv::TempDir> dir;
  try {
    dir = std::make_unique<zv::TempDir>("vesmark-install");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const fs::path manifest = dir->path() / "install.json";
  auto core_digest = digest(*core_program);
  if (!core_digest) return std::move(core_digest).take_error();
  zv::json record = zv::json::object();
  // The key and the core's path and digest reach the elevated program through this private file;
  // its command line shows only the file's path.
  record["core"] = core_program->string();
  record["core_sha256"] = *core_digest;
  record["credentials"] = key->to_json();
  if (auto w = storage::write_private(manifest, record.dump()); !w) return std::move(w).take_error();
  // The daemon only starts to hold the key once the privileged step succeeded, so the client keeps it
  // from then on: a dismissed prompt must not leave a key file that makes every later connect think
  // the service is installed.
  if (auto r = elevated(*service, "--install", manifest); !r) return std::move(r).take_error();
  if (auto w = storage::write_private(file, key->to_text()); !w) return std::move(w).take_error();
  // The service may need a moment to come up after the installer has returned. If it takes longer
  // than ten seconds, the key file stays in place, so a later status query can still find the
  // service ready.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto now = tun_service::status(file);
    if (now.ready) return now;
    if (std::chrono::steady_clock::now() > deadline) return fail("native.tunServiceInstalledNotStarted");
    std::this_thread::sleep_for(200ms);
  }
}

Result<ServiceStatus> uninstall(Guarded<Core>& shared, const fs::path& file) {
  std::unique_lock held(install_lock(), std::try_to_lock);
  if (!held.owns_lock()) return fail("tun.busy");
  {
    auto core = shared.lock();
    if (core.poisoned()) return fail(std::string(state_commands::kPoisoned));
    if (core->process) return fail("native.disconnectToUninstallTun");
  }
  auto service = shipped_program("vesmark-tun-service");
  if (!service) return std::move(service).take_error();
  if (auto r = elevated(*service, "--uninstall"); !r) return std::move(r).take_error();
  // The key file goes only after the service was removed, so a dismissed prompt leaves both in
  // place. A file that is already gone counts as success.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(zv::os_error_text(errno));
  return ServiceStatus{false, false, false, "tun.tunServiceUninstalled"};
}

}  // namespace tun_service
