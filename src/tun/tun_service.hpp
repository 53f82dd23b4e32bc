// The client's view of the TUN service: its key file, whether it answers and runs the programs shipped
// with this client, installing and removing it through the privilege prompt, and the small gates a
// connect passes (no core start during an installation, switch protection, waiting out a session of an
// earlier run).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"
#include "src/state/network_commands.hpp"
#include "tun-service/src/lib.hpp"
#include "tun-service/src/protocol.hpp"

namespace tun_service {

namespace fs = std::filesystem;

// The privilege prompt, by absolute path: the search path belongs to the user's session and must not
// decide which program is handed root's consent.
inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";

struct ServiceStatus {
  bool ready = false;
  bool running = false;
  bool outdated = false;
  std::string message;
  // {"ready","running","outdated","message"} in that order.
  [[nodiscard]] zv::ordered_json to_json() const;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Where the shipped programs are looked for: beside the client, unless a test points elsewhere before
// the first use.
void set_program_directory(fs::path directory);
[[nodiscard]] zv::Result<fs::path> shipped_program(std::string_view name);

// tun-service.json beside config.json.
[[nodiscard]] fs::path path(const fs::path& config_directory);
// The key. A missing or unreadable file is "native.tunServiceNotInstalled", a bad one
// "native.tunCredentialsCorrupt". A file others could read has its mode tightened to 0600 first (or is
// refused as unreadable when that fails): the key opens the root service.
[[nodiscard]] zv::Result<protocol::Credentials> credentials(const fs::path& file);
// SHA-256 of a file as 64 lowercase hex digits, or the system's text of the failure.
[[nodiscard]] zv::Result<std::string> digest(const fs::path& file);
// The digests of the shipped core and service, computed once per process; none when either is missing.
[[nodiscard]] const std::optional<std::pair<std::string, std::string>>& shipped_digests();
[[nodiscard]] bool outdated(const protocol::Response& response);
[[nodiscard]] zv::Status require_current(const protocol::Response& response);
// One status exchange turned into a ServiceStatus; never fails.
[[nodiscard]] ServiceStatus status(const fs::path& file);

// pkexec <program> <flag> [<path>]; only its exit status counts.
[[nodiscard]] zv::Status elevated(const fs::path& program, std::string_view flag,
                                  const std::optional<fs::path>& further = std::nullopt);

// Held by installation, removal and every core start; only ever try-locked.
[[nodiscard]] std::mutex& install_lock();
// A core start's hold on the install lock, or "native.tunServiceBusyConnectLater".
[[nodiscard]] zv::Result<std::unique_lock<std::mutex>> connection_guard();
[[nodiscard]] zv::Result<protocol::Response> guard_status(const fs::path& file);
[[nodiscard]] zv::Status protect_switch(const fs::path& file);
// After a crash relaunch: waits up to 18 s for the service to report no running core.
[[nodiscard]] zv::Status await_previous_session(const fs::path& file);

// The kill switch as the connection lifecycle releases it: `release` to the installed service, then
// the guard flags cleared.
class ServiceTunGuard final : public TunGuard {
 public:
  [[nodiscard]] zv::Status release_tun_guard(Core& core) override;
};

// The watcher's look at the service's kill switch (the caller paces it); true when a guard flag changed.
bool poll_guard(Core& core);
// The same in two steps, so that the ask, which waits on the daemon, runs without the Core lock: the
// key file to ask with (none without an installed service), then what the answer changes.
[[nodiscard]] std::optional<fs::path> guard_poll_target(const Core& core);
bool apply_guard_answer(Core& core, const zv::Result<protocol::Response>& answer);

// The IPC commands.
[[nodiscard]] zv::Result<ServiceStatus> install(Guarded<Core>& core, const fs::path& file);
[[nodiscard]] zv::Result<ServiceStatus> uninstall(Guarded<Core>& core, const fs::path& file);

}  // namespace tun_service
