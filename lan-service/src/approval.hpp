// Approval of incoming requests. Every upload session, text, pair and sync request is
// decided by the accept policy before anything is stored or answered. `InteractiveApprover` decides by
// itself where the flags and the trusted-device store allow it, and otherwise announces the request to
// the user interface and waits, for a limited time, for the answer that a respond command delivers.
// Trust is recorded by an accepted pairing only: accepting one upload or text (manually or not) grants
// that request and nothing more, because a trusted peer's later texts, and with auto-accept its files,
// come in without asking. The waits are bounded in number as well as in time: a
// peer cannot park more than a few requests at once, nor all peers together more than a few dozen.
// The time limits and bounds are injectable so tests can run the 120 s and 30 s rules in milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "lan-service/src/lib.hpp"
#include "lan-service/src/storage.hpp"

namespace lan_service {

inline constexpr std::string_view kTextMime = "application/vnd.zorvantel.text";

struct AcceptDecision {
  enum class Kind {
    Accept,  // receive into `dir`
    Reject,  // refused by the user, the flags or the time limit
    Busy,    // too many requests of this peer (or in all) already wait for the user
  };
  Kind kind = Kind::Reject;
  std::filesystem::path dir;
};

// The policy interface the routes call. Each operation may wait; it is cancelled (and cleans up) when
// the request that waits is abandoned.
class AcceptPolicy {
 public:
  virtual ~AcceptPolicy() = default;
  // Upload or text approval for `session_id` (the peer's DeviceInfo carries its verified fingerprint).
  virtual boost::asio::awaitable<AcceptDecision> decide(std::string session_id, protocol::DeviceInfo peer,
                                                        protocol::FileMap files) = 0;
  // Yes: the peer is now trusted.
  virtual boost::asio::awaitable<bool> decide_pair(protocol::DeviceInfo peer) = 0;
  // The payload to hand back, or none. Only paired (trusted) peers are put to the user.
  virtual boost::asio::awaitable<std::optional<std::string>> decide_sync(protocol::DeviceInfo peer) = 0;
};

struct ApprovalLimits {
  std::chrono::milliseconds approval{120'000};
  std::chrono::milliseconds pair{30'000};
  std::chrono::milliseconds sync{30'000};
  // Waiting requests per map, in all and per peer fingerprint (plain-HTTP peers share the empty one).
  std::size_t max_pending = 32;
  std::size_t max_pending_per_peer = 4;
};

class InteractiveApprover final : public AcceptPolicy, public std::enable_shared_from_this<InteractiveApprover> {
 public:
  InteractiveApprover(EventSink events, std::shared_ptr<storage::Storage> store, bool accept_incoming, bool auto_accept,
                      std::filesystem::path receive_dir, ApprovalLimits limits = {});

  boost::asio::awaitable<AcceptDecision> decide(std::string session_id, protocol::DeviceInfo peer,
                                                protocol::FileMap files) override;
  boost::asio::awaitable<bool> decide_pair(protocol::DeviceInfo peer) override;
  boost::asio::awaitable<std::optional<std::string>> decide_sync(protocol::DeviceInfo peer) override;

  // The respond commands' mechanism: take the waiting entry and deliver the user's answer. Unknown or
  // expired ids fail with "无此接收请求或已超时", "无此配对请求或已超时", "无此同步请求或已超时".
  // Accepting without a directory uses the current receive directory.
  [[nodiscard]] zv::Status respond_incoming(const std::string& task_id, bool accept,
                                            std::optional<std::filesystem::path> dir);
  [[nodiscard]] zv::Status respond_pair(const std::string& request_id, bool accept);
  [[nodiscard]] zv::Status respond_sync(const std::string& request_id, std::optional<std::string> payload);

  void set_accept_incoming(bool on) { accept_incoming_.store(on); }
  void set_auto_accept(bool on) { auto_accept_.store(on); }
  void set_receive_dir(std::filesystem::path dir);
  [[nodiscard]] std::filesystem::path receive_dir() const;

  // Number of requests waiting right now in each map (tests and diagnostics).
  [[nodiscard]] std::size_t pending_approvals() const;
  [[nodiscard]] std::size_t pending_pairs() const;
  [[nodiscard]] std::size_t pending_syncs() const;

  struct Waiter;  // one waiting request: its peer and its one-shot answer channel
  struct PendingMap {
    mutable std::mutex mu;
    std::map<std::string, std::shared_ptr<Waiter>> entries;
  };

 private:
  [[nodiscard]] bool trusted(const std::string& fingerprint) const;
  void trust(const protocol::DeviceInfo& peer) const;

  EventSink events_;
  std::shared_ptr<storage::Storage> store_;
  PendingMap approvals_, pairs_, syncs_;
  mutable std::mutex dir_mu_;
  std::filesystem::path receive_dir_;
  std::atomic<bool> accept_incoming_;
  std::atomic<bool> auto_accept_;
  ApprovalLimits limits_;
};

}  // namespace lan_service
