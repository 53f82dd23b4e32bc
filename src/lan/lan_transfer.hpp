// The client's side of the LAN feature: the one `LanService` of the run behind `LanTransferState`
// (built on first use, started in the background at application start and whenever the page asks),
// the bridge that turns every service event into one of the seven "lan://" events, and the 31 "lan_"
// commands. Every command reports a service error as a bare message key (`map_err`), so the service's
// own texts never reach the page.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "lan-service/src/service.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/state/core.hpp"

namespace zv::lan {

// The settings record of the page, both directions.
struct LanSettingsView {
  std::string alias;
  bool discoverable = true;
  bool accept_incoming = true;
  bool auto_accept_trusted = false;
  std::string default_save_dir;
  std::uint32_t max_concurrent = 2;
};
[[nodiscard]] zv::ordered_json to_json(const LanSettingsView& v);
[[nodiscard]] LanSettingsView settings_view(const lan_service::LanConfig& config);

class LanTransferState {
 public:
  LanTransferState(lan_service::LanConfig config, boost::asio::any_io_executor ex,
                   lan_service::ServiceOptions options = {})
      : config_(std::move(config)), ex_(std::move(ex)), options_(std::move(options)) {}

  // The service, built from the current configuration on first success; concurrent first calls build
  // one. A failed build leaves the slot empty so the next call tries again.
  [[nodiscard]] lan_service::LanResult<std::shared_ptr<lan_service::LanService>> service();

  [[nodiscard]] lan_service::LanConfig config() const {
    std::lock_guard lock(config_mu_);
    return config_;
  }
  template <class F>
  void update_config(F change) {
    std::lock_guard lock(config_mu_);
    change(config_);
  }
  // Test-and-set of the forwarder flag.
  [[nodiscard]] bool mark_started() {
    std::lock_guard lock(started_mu_);
    return std::exchange(started_, true);
  }
  [[nodiscard]] boost::asio::any_io_executor executor() const { return ex_; }
  // The client quits: a built service ends its outgoing transfers on their peers and stops, waited
  // for at most `limit`.
  void quit(std::chrono::milliseconds limit);

 private:
  mutable std::mutex config_mu_;  // "lan config lock"
  lan_service::LanConfig config_;
  std::mutex service_mu_;  // "lan service lock"
  std::shared_ptr<lan_service::LanService> service_;
  std::mutex started_mu_;  // "lan started lock"
  bool started_ = false;
  boost::asio::any_io_executor ex_;
  lan_service::ServiceOptions options_;
};

// The bare message key of a service error.
[[nodiscard]] std::string map_err(const lan_service::LanError& e);

// "lan://devices" and its payload, and so on for each event.
[[nodiscard]] std::pair<std::string_view, zv::ordered_json> event_payload(const lan_service::LanEvent& e);
void emit_event(EventSink& sink, const lan_service::LanEvent& e);

// Builds (and the first time subscribes the event forwarder to) the service and starts it.
[[nodiscard]] boost::asio::awaitable<zv::Status> ensure_started(EventSink& sink, LanTransferState& state);
// The background start at application start: logs a failure and ends.
[[nodiscard]] boost::asio::awaitable<void> autostart(EventSink& sink, LanTransferState& state);

// laptop when `power_supply_dir` lists an entry whose name begins with BAT or CMB, else desktop.
[[nodiscard]] lan_service::protocol::DeviceType detect_device_type(
    const std::filesystem::path& power_supply_dir = "/sys/class/power_supply");

// The host name with one trailing ".local" removed and white space trimmed; "Zorvantel" when empty.
[[nodiscard]] std::string default_alias(std::string host);

// The 31 LAN commands. Managed state: LanTransferState, EventSink, Opener, LanDesktop.
[[nodiscard]] zv::dispatcher::Table table();

}  // namespace zv::lan
