// `LanService`: the one object that owns the LAN side of the client for the whole run. It holds the
// live settings (persisted in the store before they take effect), the device list with last-seen
// times, the transfer list, the cancel/pause bookkeeping of transfers in flight, the approver with its
// pending requests, the running receiver, and the broadcast channel through which everything the user
// interface should learn is announced. Background work (device list, pruning, probing, the drain of
// transfer updates) runs on the service's executor; every map has its own mutex, held for one
// operation and never across a wait. Sending runs each call on a strand of its own, so a transfer's
// upload, its progress poller and its cancellation meet on one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lan-service/src/approval.hpp"
#include "lan-service/src/beacon.hpp"
#include "lan-service/src/bonjour.hpp"
#include "lan-service/src/lib.hpp"
#include "lan-service/src/scan.hpp"
#include "lan-service/src/sender.hpp"
#include "lan-service/src/storage.hpp"
#include "lan-service/src/texts.hpp"
#include "lan-service/src/tls.hpp"
#include "lan-service/src/transport.hpp"

namespace lan_service {

struct LanConfig {
  std::string alias;
  std::filesystem::path data_dir;
  std::filesystem::path receive_dir;
  std::size_t max_concurrent = 2;
  std::uint16_t port = transport::kDefaultPort;
  bool discoverable = true;
  bool accept_incoming = true;
  bool auto_accept = false;
  protocol::TransportProtocol protocol = protocol::TransportProtocol::Https;
  protocol::DeviceType device_type = protocol::DeviceType::Desktop;
};

// One subscription of the broadcast channel. It sees the events sent after it was made; when it falls
// more than `capacity` events behind, the oldest are dropped without notice.
class EventReceiver {
 public:
  EventReceiver(boost::asio::any_io_executor ex, std::size_t capacity);
  // The next event, or none once the channel is closed.
  [[nodiscard]] boost::asio::awaitable<std::optional<LanEvent>> next();
  [[nodiscard]] std::optional<LanEvent> try_next();
  // How many events were dropped because this receiver lagged.
  [[nodiscard]] std::uint64_t lost() const;

 private:
  friend class EventBus;
  void push(const LanEvent& e);
  void close();
  mutable std::mutex mu_;
  std::deque<LanEvent> queue_;
  std::size_t capacity_;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// The broadcast channel: any number of senders and receivers; sending never waits.
class EventBus {
 public:
  explicit EventBus(boost::asio::any_io_executor ex, std::size_t capacity = 256) : ex_(std::move(ex)), capacity_(capacity) {}
  ~EventBus();
  void send(const LanEvent& e);
  [[nodiscard]] std::shared_ptr<EventReceiver> subscribe();

 private:
  boost::asio::any_io_executor ex_;
  std::size_t capacity_;
  std::mutex mu_;
  std::vector<std::weak_ptr<EventReceiver>> receivers_;
};

// Where the service and its discovery write their log lines: level, target ("lan_service",
// "lan_service::discovery", "lan_service::bonjour") and text.
using LogSink = std::function<void(discovery::LogLevel, std::string_view, const std::string&)>;

// The pacing of the service; tests shorten it.
struct ServiceOptions {
  ApprovalLimits approval{};
  transport::SendTiming send{};
  transport::ReceiverOptions receiver{};
  std::chrono::milliseconds prune_period{10'000};
  std::chrono::milliseconds stale_limit{30'000};
  std::chrono::milliseconds probe_period{12'000};
  std::chrono::milliseconds probe_connect{600};
  std::chrono::milliseconds sync_limit{45'000};
  // Pairing and texts have no limit of their own in the protocol; a peer that accepts the connection
  // and never answers is given up after these (well past the peer's 30 s and 120 s decision windows).
  std::chrono::milliseconds pair_limit{60'000};
  std::chrono::milliseconds text_limit{180'000};
  std::chrono::milliseconds info_limit{10'000};
  scan::ScanOptions scan{};
  // Empty: information and warnings go to standard error, debug lines are dropped.
  LogSink log;
};

class LanService : public std::enable_shared_from_this<LanService> {
 public:
  // Opens the store in `config.data_dir`, merges the saved settings over `config`, loads or creates the
  // identity. Background work and requests run on `ex`.
  [[nodiscard]] static LanResult<std::shared_ptr<LanService>> create(LanConfig config, boost::asio::any_io_executor ex,
                                                                     ServiceOptions options = {});
  ~LanService();
  LanService(const LanService&) = delete;
  LanService& operator=(const LanService&) = delete;

  // ---- accessors -------------------------------------------------------------------------------------
  [[nodiscard]] std::shared_ptr<EventReceiver> subscribe() { return bus_->subscribe(); }
  [[nodiscard]] protocol::DeviceInfo local_device_info() const;
  [[nodiscard]] const LanConfig& config() const { return config_; }
  [[nodiscard]] const std::string& fingerprint() const { return identity_.fingerprint; }
  [[nodiscard]] const tls::Identity& identity() const { return identity_; }
  [[nodiscard]] std::shared_ptr<storage::Storage> store() const { return store_; }
  [[nodiscard]] std::shared_ptr<InteractiveApprover> approver() const { return approver_; }
  [[nodiscard]] std::string alias() const;
  [[nodiscard]] bool discoverable() const { return discoverable_.load(); }
  [[nodiscard]] bool accept_incoming() const { return accept_incoming_.load(); }
  [[nodiscard]] bool auto_accept_trusted() const { return auto_accept_.load(); }
  [[nodiscard]] std::filesystem::path save_directory() const { return approver_->receive_dir(); }
  [[nodiscard]] std::vector<DiscoveredDevice> devices() const;
  [[nodiscard]] std::vector<transfer::TransferTask> transfers() const;
  [[nodiscard]] std::vector<storage::HistoryRow> conversation(const std::string& fingerprint) const;
  [[nodiscard]] std::vector<storage::TrustedRow> trusted_devices() const;
  [[nodiscard]] LanResult<std::vector<storage::HistoryRow>> history(std::int64_t limit = 200) const;
  [[nodiscard]] LanResult<void> clear_history() const;
  [[nodiscard]] LanResult<void> remove_history(const std::string& id) const;
  [[nodiscard]] LanResult<void> unpair(const std::string& fingerprint) const;
  // The receiver's bound address while it runs.
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> local_addr() const;
  // How many upload sessions the running receiver holds (0 when it is not running).
  [[nodiscard]] std::size_t upload_sessions() const;

  // ---- settings (persisted first; a failed save leaves the running value) ----------------------------
  [[nodiscard]] LanResult<void> set_accept_incoming(bool on);
  [[nodiscard]] LanResult<void> set_auto_accept(bool on);
  // Absolute, existing, a folder, and accepts a test file; stored canonical. Returns the canonical path.
  [[nodiscard]] LanResult<std::filesystem::path> set_save_directory(const std::filesystem::path& dir);
  // The same checks without storing anything: the canonical folder, or the error.
  [[nodiscard]] static LanResult<std::filesystem::path> check_directory(const std::filesystem::path& dir);
  [[nodiscard]] LanResult<void> save_alias(const std::string& trimmed);
  [[nodiscard]] LanResult<void> save_discoverable(bool on);
  // Stops the multicast beacon and mDNS, then starts both again from the current alias when the device
  // is discoverable and the service has been started once (a stop since then does not matter).
  [[nodiscard]] boost::asio::awaitable<void> refresh_beacon();

  // ---- lifecycle -------------------------------------------------------------------------------------
  // Starts the receiver (and, the first time, the prune and probe work) and, when discoverable, mDNS
  // and the multicast beacon; a no-op while the receiver runs.
  [[nodiscard]] boost::asio::awaitable<LanResult<void>> start();
  // Stops mDNS, the beacon and the receiver; devices, tasks and pending requests stay.
  [[nodiscard]] boost::asio::awaitable<void> stop();

  // ---- sending and transfer control --------------------------------------------------------------------
  [[nodiscard]] boost::asio::awaitable<LanResult<std::vector<std::string>>> send_files(
      std::string fingerprint, std::vector<std::string> paths);
  [[nodiscard]] boost::asio::awaitable<LanResult<void>> resume(std::string task_id);
  // Pauses an outgoing transfer in flight. An incoming one cannot be held (the receiver would discard
  // its data), so pausing it cancels it.
  [[nodiscard]] LanResult<void> pause(const std::string& task_id);
  // Cancels a transfer in flight (either direction), an incoming one between uploads, or ends a paused
  // outgoing one; the peer is told, so its side ends too. Never fails.
  void cancel(const std::string& task_id);
  // The client quits: every outgoing transfer, in flight or paused, is cancelled and ended on its peer
  // (each peer waited for at most a few seconds), then the service stops.
  [[nodiscard]] boost::asio::awaitable<void> quit();

  // ---- requests to peers -----------------------------------------------------------------------------
  [[nodiscard]] boost::asio::awaitable<LanResult<void>> pair(std::string fingerprint);
  [[nodiscard]] boost::asio::awaitable<LanResult<std::string>> sync_pull(std::string fingerprint);
  [[nodiscard]] boost::asio::awaitable<LanResult<storage::HistoryRow>> send_text(std::string fingerprint,
                                                                                 std::string text);
  [[nodiscard]] boost::asio::awaitable<LanResult<DiscoveredDevice>> add_manual_device(
      boost::asio::ip::tcp::endpoint addr);
  [[nodiscard]] boost::asio::awaitable<void> scan_subnet();
  [[nodiscard]] boost::asio::awaitable<void> scan_targets(std::vector<boost::asio::ip::tcp::endpoint> targets);
  [[nodiscard]] boost::asio::awaitable<void> refresh_devices();

  // ---- answers to waiting requests -------------------------------------------------------------------
  // `dir` is checked like a save directory first (Config on failure; the request stays pending).
  [[nodiscard]] LanResult<void> respond_incoming(const std::string& task, bool accept,
                                                 std::optional<std::string> dir);
  [[nodiscard]] LanResult<void> respond_pair(const std::string& request, bool accept);
  [[nodiscard]] LanResult<void> respond_sync(const std::string& request, bool accept, std::string payload);

  // ---- the inputs of the background work (the receiver and discovery call these) ----------------------
  void on_discovered(transport::Discovered d);
  void drain_transfer_update(transport::TransferUpdate u);
  // One prune pass: devices silent for longer than the stale limit leave the list.
  void prune_once();
  // A sign of life of a listed device (the probe reached it).
  void seen_alive(const std::string& fingerprint);

  struct PausedEntry {
    DiscoveredDevice device;
    std::string path;
    std::shared_ptr<std::optional<transport::UploadSession>> session;
  };

 private:
  // Ends mDNS and the beacon (mDNS first; one slot at a time, never two held at once).
  [[nodiscard]] boost::asio::awaitable<void> stop_discovery();
  LanService(LanConfig config, boost::asio::any_io_executor ex, ServiceOptions options);
  boost::asio::awaitable<LanResult<void>> send_one(DiscoveredDevice device, std::string path, std::string id,
                                                   std::shared_ptr<std::optional<transport::UploadSession>> session);
  boost::asio::awaitable<LanResult<std::vector<std::string>>> send_files_here(std::string fingerprint,
                                                                              std::vector<std::string> paths);
  boost::asio::awaitable<LanResult<void>> resume_here(std::string task_id);
  LanResult<DiscoveredDevice> lookup(const std::string& fingerprint) const;
  // Ends an upload session on the peer (its cancel route); failures are only logged.
  boost::asio::awaitable<void> end_on_peer(DiscoveredDevice device, std::string session_id);
  // Ends a paused outgoing task taken out of the paused list: CANCELED, and gone on the peer too.
  boost::asio::awaitable<void> end_paused(std::string task_id, PausedEntry entry);
  void record_device(const DiscoveredDevice& device);
  void emit_devices();
  void spawn_background();
  void log(discovery::LogLevel level, std::string_view target, const std::string& text) const;
  [[nodiscard]] discovery::LogFn discovery_log(std::string_view target) const;
  // Starts mDNS and the beacon from `info`, each into its slot; failures are logged with `failed_*`.
  boost::asio::awaitable<void> start_discovery(const protocol::DeviceInfo& info, transport::DiscoveredSender tx,
                                               std::string_view failed_bonjour, std::string_view failed_beacon);
  [[nodiscard]] bool https() const { return config_.protocol == protocol::TransportProtocol::Https; }

  LanConfig config_;
  boost::asio::any_io_executor ex_;
  ServiceOptions options_;
  tls::Identity identity_;
  std::shared_ptr<EventBus> bus_;
  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<InteractiveApprover> approver_;
  std::shared_ptr<transport::CancelRegistry> cancels_;
  boost::asio::thread_pool blocking_{2};

  mutable std::mutex devices_mu_;  // "devices lock"
  std::map<std::string, DiscoveredDevice> devices_;
  mutable std::mutex last_seen_mu_;  // "last_seen lock"
  std::map<std::string, std::chrono::steady_clock::time_point> last_seen_;
  mutable std::mutex tasks_mu_;  // "tasks lock"
  std::map<std::string, transfer::TransferTask> tasks_;
  mutable std::mutex pausing_mu_;  // "pausing lock"
  std::set<std::string> pausing_;
  std::set<std::string> outgoing_;  // ids of outgoing tasks in flight, under "pausing lock"
  mutable std::mutex paused_mu_;    // "paused lock"
  std::map<std::string, PausedEntry> paused_;
  mutable std::mutex tx_mu_;  // "transfer tx lock" and "disc_tx lock"
  transport::UpdateSender transfer_tx_;
  transport::DiscoveredSender disc_tx_;
  mutable std::mutex alias_mu_;  // "alias lock"
  std::string alias_;
  std::atomic<bool> discoverable_;
  std::atomic<bool> accept_incoming_;
  std::atomic<bool> auto_accept_;

  // The server slot: an asynchronous lock (a one-place channel) held by start and stop across waits.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> server_lock_;
  std::shared_ptr<transport::Receiver> receiver_;
  mutable std::mutex addr_mu_;
  std::optional<boost::asio::ip::tcp::endpoint> local_addr_;
  std::optional<transport::AppState> receiving_;  // the running receiver's state, under addr_mu_
  bool background_ = false;  // prune and probe work runs (under the server slot)
  // The beacon slot: an asynchronous lock like the server slot's, held across the beacon's shutdown.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> beacon_lock_;
  std::optional<discovery::Beacon> beacon_;
  std::mutex bonjour_mu_;  // "bonjour lock"
  std::optional<bonjour::Bonjour> bonjour_;
};

}  // namespace lan_service
