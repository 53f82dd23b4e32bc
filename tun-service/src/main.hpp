// vesmark-tun-service: installs itself from a manifest, removes itself, or serves the sealed protocol on
// 127.0.0.1:47653 as root. One loop thread owns all state (the Engine with the core session and the kill
// switch, the replay window) and handles fully read requests one at a time; reader threads only read,
// under a per-request deadline, and are bounded overall and per local user, so no one client can hold
// every reader while the approved user's heartbeats wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "common/result.hpp"
#include "tun-service/src/platform.hpp"
#include "tun-service/src/protocol.hpp"
#include "tun-service/src/runtime_log.hpp"
#include "tun-service/src/system_dns.hpp"

namespace daemon_main {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t kPort = 47653;
inline constexpr std::string_view kUsage = "Usage: vesmark-tun-service --install manifest | --serve | --uninstall";
inline constexpr std::size_t kMaxReaders = 16;
// No single local user may hold more than half of the readers.
inline constexpr std::size_t kMaxReadersPerUser = kMaxReaders / 2;
inline constexpr std::size_t kQueueCapacity = 16;
inline constexpr std::chrono::seconds kHeartbeatLate{15};

// The kill-switch record, persisted as protection.json.
struct Protection {
  std::vector<std::string> bypass;
  bool switching = false;

  // {"bypass":[...],"switching":b}, compact.
  [[nodiscard]] std::string to_text() const;
  // Members in any order; nothing missing, repeated or extra; nothing after the object.
  [[nodiscard]] static zv::Result<Protection> from_text(std::string_view text);
};

// The one core session.
struct Running {
  std::string session;
  std::vector<std::string> bypass;
  std::optional<std::filesystem::path> ready_file;
  Clock::time_point last_heartbeat;
  zv::Child child;
  bool kill_switch = false;
  bool has_tun = false;
  bool ready = false;
};

// The daemon's whole working state; used by the loop thread only.
class Engine {
 public:
  Engine(std::filesystem::path root, std::unique_ptr<platform::Guard> guard,
         std::unique_ptr<system_dns::SystemDns> dns, runtime_log::Handle log);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Performs one admitted request's action.
  [[nodiscard]] zv::Status perform(const protocol::Action& action);
  // Upkeep: log roll-over, kill-switch retry, readiness, dead core, late heartbeats, resolver refresh.
  void tick();
  void note(std::string_view text);

  // Start-up: takes in protection.json when there is one (or a blocking substitute when it is
  // unreadable) and installs it.
  void load_protection();
  [[nodiscard]] zv::Status protect(std::vector<std::string> bypass, bool switching);
  [[nodiscard]] zv::Status enforce_protection();
  [[nodiscard]] zv::Status unblock();

  // The state half of a reply; `drain` hands out the log lines (a successful heartbeat).
  void fill(protocol::Response& response, bool drain);

  [[nodiscard]] const std::optional<Running>& running() const noexcept { return running_; }
  [[nodiscard]] bool blocking() const noexcept { return blocking_; }
  [[nodiscard]] bool switching() const noexcept { return switching_; }
  [[nodiscard]] const std::optional<Protection>& protection() const noexcept { return protection_; }
  [[nodiscard]] const std::optional<std::string>& guard_error() const noexcept { return guard_error_; }
  [[nodiscard]] system_dns::SystemDns& dns() noexcept { return *dns_; }

 private:
  zv::Status apply(const protocol::Action::Start& start);
  zv::Status validate_ready(std::string_view session, bool tun);
  void end_session();

  std::filesystem::path root_;
  std::optional<Running> running_;
  std::optional<Protection> protection_;
  std::optional<std::string> guard_error_;
  Clock::time_point dns_refreshed_;
  std::optional<Clock::time_point> guard_retry_;
  std::unique_ptr<platform::Guard> guard_;
  std::unique_ptr<system_dns::SystemDns> dns_;
  runtime_log::Handle log_;
  bool blocking_ = false;
  bool switching_ = false;
};

// Reads one request from an accepted connection within 2 s of the start.
[[nodiscard]] zv::Result<protocol::Request> read_request(int fd, const protocol::Key& key);

// The uid that owns the other end of a loopback TCP connection, from the kernel's socket table
// (SO_PEERCRED only serves Unix sockets). None when the kernel cannot tell.
[[nodiscard]] std::optional<uid_t> peer_uid(int fd);

// The service loop; returns when the stop flag is set, or with an error text.
[[nodiscard]] zv::Status daemon();

// --install: installs the running program and the core beside it from a manifest.
[[nodiscard]] zv::Status install(const std::filesystem::path& manifest);

// The whole program: chooses the job and returns the exit status, printing a failure on standard error.
int run(int argc, char** argv);

}  // namespace daemon_main
