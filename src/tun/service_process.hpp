// One TUN session: the core that the TUN service runs for this client. Started with the engine
// configuration, kept alive by heartbeats (every 100 ms until ready, every 2 s after) whose answers
// carry the service's log lines, armed or switched over to the kill switch, and stopped when the object
// goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/lifecycle/core_process.hpp"
#include "src/state/log_ring.hpp"
#include "tun-service/src/protocol.hpp"

namespace tun_service {

class ServiceProcess final : public ServiceSession {
 public:
  using Clock = std::chrono::steady_clock;
  using Cancel = std::shared_ptr<std::atomic<bool>>;

  [[nodiscard]] static zv::Result<std::unique_ptr<ServiceProcess>> start(const std::filesystem::path& credentials,
                                                                         zv::json config, bool kill_switch,
                                                                         LogHandle logs, const Cancel& cancel);
  ~ServiceProcess() override;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // None while the session runs; a reason once it ended; or the failure of the heartbeat exchange after
  // 10 s without a good one. Paced: calls inside the pacing interval send nothing.
  struct Poll {
    enum class Kind { Running, Ended, Failed } kind = Kind::Running;
    std::string text;
  };
  [[nodiscard]] Poll poll_session();
  [[nodiscard]] zv::Status wait_ready(const Cancel& cancel);
  [[nodiscard]] zv::Status arm();
  [[nodiscard]] zv::Status finish_switch(bool arm);

  // ServiceSession
  [[nodiscard]] ExitTest poll() override;
  [[nodiscard]] zv::Status stop() override;
  void refresh() override;

  [[nodiscard]] const std::string& session() const noexcept { return session_; }
  [[nodiscard]] const protocol::Credentials& credentials() const noexcept { return credentials_; }
  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] bool protection_requested() const noexcept { return protection_requested_; }
  [[nodiscard]] bool outdated() const noexcept { return outdated_; }

 private:
  ServiceProcess(std::string session, LogHandle logs, protocol::Credentials credentials);
  zv::Status await_idle(const Cancel& cancel);
  Poll exchange_if_due();

  std::string session_;
  // The heartbeat runs from the watcher without the Core lock as well as from a connect holding it.
  std::mutex heartbeat_;
  Clock::time_point last_ok_;
  std::optional<Clock::time_point> last_poll_;
  std::optional<Poll> found_;  // what a refresh found that no poll has answered yet
  LogHandle logs_;
  protocol::Credentials credentials_;
  std::atomic<bool> ready_ = false;
  std::atomic<bool> protection_requested_ = false;
  bool outdated_ = false;
};

}  // namespace tun_service
