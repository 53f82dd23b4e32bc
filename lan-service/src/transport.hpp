// The receiver: the HTTPS server through which other devices reach this one, with the
// upload-session routes, file data, texts, pairing and sync. It serves the published LocalSend v2 routes under
// /api/localsend/v2 and the program's own under /api/zorvantel/v1. Over TLS every connection must
// present a client certificate; its fingerprint, computed once per connection, is the only identity
// the handlers believe (`with_verified_fp` discards whatever the body claims). Before a handler runs,
// the framework layer answers what the published reference framework answers, with its exact texts:
// 404 for an unknown path, 405 for a known path with another method, and for JSON bodies 415 (no JSON
// content type), 413 (over the route's limit, checked before reading), 400 (unreadable or malformed)
// and 422 (JSON that does not fit the record). Every wait has a deadline: the TLS handshake 10 s, a
// request head 30 s, a JSON body 30 s, an approval its own limit; pending approvals and upload
// sessions are bounded, and a waiting request whose peer hangs up is abandoned at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "lan-service/src/approval.hpp"
#include "lan-service/src/lib.hpp"
#include "lan-service/src/texts.hpp"

namespace lan_service::transport {

inline constexpr std::uint16_t kDefaultPort = 53317;
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;  // 2097152
inline constexpr std::size_t kMessagesBodyLimit = 512 * 1024;      // 524288
inline constexpr std::string_view kPartSuffix = ".zorvantel-part";

// The fingerprint of the client certificate on the request's connection; none on plain HTTP.
using VerifiedPeer = std::optional<std::string>;

// A device heard from: its DeviceInfo (fingerprint already verified) and where its receiver listens.
struct Discovered {
  protocol::DeviceInfo device;
  boost::asio::ip::tcp::endpoint addr;
};
// The sender of the unbounded Discovered channel: never waits; drops the message when nobody listens.
using DiscoveredSender = std::function<void(Discovered)>;

struct PendingFile {
  std::string token;
  protocol::FileDto file;
  std::string task_id;
  bool announced = false;  // its receive task was shown (an upload of it began)
};

struct Session {
  std::filesystem::path dir;
  std::string peer_alias;
  std::string peer_fingerprint;  // verified on the connection, never the one in the JSON
  std::map<std::string, PendingFile> files;
  // When an upload of the session last ended (or the session was made): a session that no upload
  // touches for the receiver's idle limit was abandoned by its sender.
  std::chrono::steady_clock::time_point touched = std::chrono::steady_clock::now();
};

// The upload sessions of one receiver run, in memory only. Bounded: a prepare-upload that would add a
// session beyond `max_sessions` is answered 429 (checked before the user is asked, and again before
// the session is stored). `uploading` holds the task ids whose upload request is running right now:
// a second request for the same file is refused instead of appending to the same partial file.
struct SessionTable {
  explicit SessionTable(std::size_t max = 64) : max_sessions(max) {}
  mutable std::mutex mu;
  std::unordered_map<std::string, Session> map;
  std::set<std::string> uploading;
  std::size_t max_sessions;
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu);
    return map.size();
  }
};

// A cancellation flag that stays set once set. Waiters subscribe a callback, which runs once when the
// token is cancelled (at once when it already is).
class CancelToken {
 public:
  void cancel();
  [[nodiscard]] bool cancelled() const;
  std::uint64_t on_cancel(std::function<void()> fn);
  void forget(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

// Task id -> token, shared by the receiver, the sending side and the service's cancel and pause commands.
struct CancelRegistry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<CancelToken>> tokens;
};
[[nodiscard]] std::shared_ptr<CancelRegistry> cancel_registry();
// Cancels the token registered under `task_id`; false when there is none.
bool cancel_task(CancelRegistry& registry, const std::string& task_id);

// Messages of the transfer-update channel: the task as it starts, its progress, and its end.
struct TaskUpdate {
  transfer::TransferTask task;
};
struct ProgressUpdate {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string task_id;
};
struct FinishedUpdate {
  transfer::TransferTask task;
};
using TransferUpdate = std::variant<TaskUpdate, ProgressUpdate, FinishedUpdate>;
// The sender of the unbounded update channel: never waits; drops the message when nobody listens.
using UpdateSender = std::function<void(TransferUpdate)>;

// Throttled progress of one task: at most one report per 200 ms, plus every report that reaches the total.
class ProgressReporter {
 public:
  ProgressReporter(UpdateSender updates, std::string task_id, std::uint64_t total);
  void report(std::uint64_t done);

 private:
  std::string task_id_;
  std::chrono::steady_clock::time_point last_;
  UpdateSender updates_;
  std::uint64_t total_;
};

// The router state. Copies share everything.
struct AppState {
  std::shared_ptr<AcceptPolicy> policy;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<const protocol::DeviceInfo> local_info;  // captured at start; not refreshed
  DiscoveredSender discovered;                             // empty: peers are not noted
  std::shared_ptr<CancelRegistry> cancels;                 // made at start when empty
  UpdateSender updates;                                    // empty: no transfer updates
  std::shared_ptr<messages::TextInbox> messages;           // empty: texts are answered 503
};

// The DeviceInfo with its fingerprint replaced by the verified one (or "" on plain HTTP).
[[nodiscard]] protocol::DeviceInfo with_verified_fp(protocol::DeviceInfo info, const VerifiedPeer& peer);
// Reports a peer with a verified fingerprint as Discovered at `ip` and its port (53317 when none).
void note_peer(const AppState& state, const protocol::DeviceInfo& info, const boost::asio::ip::address& ip);

// The partial file of a reception: in the final file's directory, named after the final name and the
// file's task id, ending in ".zorvantel-part". Keyed by the task, so two files of one offer with the
// same name, or two peers sending the same name, never append to each other's data; a final name too
// long for the suffix is shortened (at a character boundary) in the partial name only.
[[nodiscard]] std::filesystem::path partial_path(const std::filesystem::path& final_path, const std::string& task_id);

// Moves a completed partial file to `final_path` without ever replacing an existing file: when the
// name is taken, "name (1).ext", "name (2).ext", ... are tried. Returns the path used, or Io.
[[nodiscard]] LanResult<std::filesystem::path> finalize_file(const std::filesystem::path& partial,
                                                             const std::filesystem::path& final_path);

// Removes a file from its session, and the session when it holds no more files; missing ones are fine.
void finish_session_file(const AppState& state, const std::string& session_id, const std::string& file_id);

// Sends on the update channel when there is one; a closed channel drops the message.
void send_update(const UpdateSender& updates, TransferUpdate u);

// Ends an upload session for good and takes it out of the table: a file whose upload is running is
// cancelled (that upload ends it as CANCELED); every other file loses its partial file and its
// registry entry, and one whose receive task was shown ends as `end`. False when there is no session.
bool end_session(const AppState& state, const std::string& session_id, transfer::TransferState end);
// The same for the one incoming file of `task_id`, wherever it is: CANCELED. False when no session
// holds it.
bool end_receive_task(const AppState& state, const std::string& task_id);
// Ends as FAILED every session that no upload has touched for `idle` and that has none running.
void expire_idle_sessions(const AppState& state, std::chrono::milliseconds idle);
// Ends every session (the receiver stops): FAILED.
void end_all_sessions(const AppState& state);
// Deletes the partial files ("<name>.<task id>.zorvantel-part") an earlier run left in `dir`; their
// sessions ended with that run, so nothing can continue them.
void remove_stale_partials(const std::filesystem::path& dir);

struct ReceiverOptions {
  boost::asio::ip::address bind_address = boost::asio::ip::address_v4::any();
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds header_timeout{30'000};  // also the idle limit of a kept-alive connection
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds grace{1'000};
  std::size_t max_connections = 256;
  // Connections from one address at most, so that one peer cannot take the whole table.
  std::size_t max_per_address = 32;
  // Once the table is three quarters full, a connection that has not finished its TLS handshake and
  // first request head gets this long for them instead of the limits above.
  std::chrono::milliseconds crowded_timeout{2'000};
  // A session that sees no upload for this long is ended (its sender paused, quit or vanished).
  std::chrono::milliseconds session_idle{300'000};
  // Warnings ("LAN 接收端退出: ..."); target lan_service::transport. Default: standard error.
  std::function<void(const std::string&)> warn;
};

class Receiver {
 public:
  // Binds 0.0.0.0:<port> (port 0 picks a free one, for tests) and starts serving on `ex`: over TLS
  // when `tls` is given (server_context of tls.hpp), else plain HTTP. A bind failure logs
  // "LAN 接收端退出: <error>" and fails with Config "LAN 接收端未能绑定监听地址".
  [[nodiscard]] static LanResult<std::shared_ptr<Receiver>> start_with_messages(
      boost::asio::any_io_executor ex, std::uint16_t port, std::shared_ptr<boost::asio::ssl::context> tls,
      AppState state, ReceiverOptions options = {});

  // Stops accepting, closes idle connections, lets requests in progress run for the grace period, then
  // cancels them (their pending approvals are removed) and returns when every connection has ended.
  [[nodiscard]] boost::asio::awaitable<void> shutdown();

  [[nodiscard]] boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }
  // The router state the receiver serves (shared tables and channels).
  [[nodiscard]] const AppState& state() const;

  struct Core;
  explicit Receiver(std::shared_ptr<Core> core, boost::asio::ip::tcp::endpoint local)
      : core_(std::move(core)), local_(local) {}

 private:
  std::shared_ptr<Core> core_;
  boost::asio::ip::tcp::endpoint local_;
};

}  // namespace lan_service::transport
