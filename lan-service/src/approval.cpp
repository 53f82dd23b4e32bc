/*
 * Decides incoming transfer, pairing and sync requests, either at once from flags and stored trust
 * or by asking through an event and suspending until an answer comes. The three decisions share
 * one pattern: insert a waiter under an id, arm a guard that removes it, emit the event, then race
 * the answer against a time limit. A respond call takes the waiter out of its map and sends into
 * its channel, which wakes the coroutine. Insertion must precede the event, because an answer that
 * arrives before the entry exists is reported as expired.
 */
#include "approval.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lan_service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// One shape serves the three kinds of request: decide reads dir, decide_sync reads payload, and
// decide_pair needs yes alone. The default is a refusal.
struct Answer {
  bool yes = false;
  std::filesystem::path dir;
  std::optional<std::string> payload;
};

}  // namespace

struct InteractiveApprover::Waiter {
  Waiter(asio::any_io_executor ex, std::string peer_fp) : peer(std::move(peer_fp)), ch(std::move(ex), 1) {}
  std::string peer;
  // Room for one answer lets try_send succeed before the coroutine has begun to receive, for
  // example when the sink answers from inside the event call. The concurrent kind of channel lets
  // the sender run on another thread.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)> ch;
};

namespace {

using Waiter = InteractiveApprover::Waiter;
using PendingMap = InteractiveApprover::PendingMap;

// Removes the id's entry (if still there) on every way out of a decision, also when the waiting
// request is abandoned and the coroutine unwinds.
class Guard {
 public:
  Guard(PendingMap& map, std::string id) : map_(map), id_(std::move(id)) {}
  ~Guard() {
    std::lock_guard lock(map_.mu);
    map_.entries.erase(id_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  PendingMap& map_;
  std::string id_;
};

// Inserts a waiter under `id` unless the map is full (in all, or for this peer) or the id waits already.
std::shared_ptr<Waiter> insert(PendingMap& map, const std::string& id, const std::string& peer,
                               asio::any_io_executor ex, const ApprovalLimits& limits) {
  // The limit checks and the insertion share one lock, so two requests arriving together cannot
  // both take the last place.
  std::lock_guard lock(map.mu);
  if (map.entries.size() >= limits.max_pending || map.entries.contains(id)) return nullptr;
  std::size_t mine = 0;
  for (const auto& [k, w] : map.entries)
    if (w->peer == peer) ++mine;
  // With a limit of 4, a peer with three waiting requests gets a fourth; the next one finds mine
  // == 4 and is turned away.
  if (mine >= limits.max_pending_per_peer) return nullptr;
  auto w = std::make_shared<Waiter>(std::move(ex), peer);
  map.entries.emplace(id, w);
  return w;
}

// Finding and removing under one lock makes the first answer the one that counts: a second
// response to the same id gets null. The returned pointer keeps the channel alive after the entry
// is gone.
std::shared_ptr<Waiter> take(PendingMap& map, const std::string& id) {
  std::lock_guard lock(map.mu);
  auto it = map.entries.find(id);
  if (it == map.entries.end()) return nullptr;
  auto w = std::move(it->second);
  map.entries.erase(it);
  return w;
}

// The answer, or none when the limit passed first (or the waiter was dropped without one).
asio::awaitable<std::optional<Answer>> wait_for(std::shared_ptr<Waiter> w, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // The first operation to finish cancels the other. As tuples, errors come back as values rather
  // than exceptions, so the race ends with whichever finishes first; index 0 is the channel.
  auto r = co_await (w->ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) {
    auto& [ec, answer] = std::get<0>(r);
    if (!ec) co_return std::move(answer);
  }
  co_return std::nullopt;
}

void emit(const EventSink& sink, LanEvent event) {
  // Without a sink nobody is told, yet the request still waits and ends by its time limit unless a
  // respond call names its id.
  if (!sink) return;
  try {
    sink(event);
  } catch (...) {
    // A sink that fails is like one without listener: the event is dropped.
  }
}

}  // namespace

InteractiveApprover::InteractiveApprover(EventSink events, std::shared_ptr<storage::Storage> store,
                                         bool accept_incoming, bool auto_accept, std::filesystem::path receive_dir,
                                         ApprovalLimits limits)
    : events_(std::move(events)),
      store_(std::move(store)),
      receive_dir_(std::move(receive_dir)),
      accept_incoming_(accept_incoming),
      auto_accept_(auto_accept),
      limits_(limits) {}

bool InteractiveApprover::trusted(const std::string& fingerprint) const {
  if (!store_ || fingerprint.empty()) return false;
  auto r = store_->is_trusted(fingerprint);
  return r.ok() && r.value();  // a store error counts as not trusted
}

void InteractiveApprover::trust(const protocol::DeviceInfo& peer) const {
  if (!store_ || peer.fingerprint.empty()) return;
  (void)store_->upsert_trusted(peer.fingerprint, peer.alias, std::nullopt);  // an error is ignored
}

void InteractiveApprover::set_receive_dir(std::filesystem::path dir) {
  std::lock_guard lock(dir_mu_);
  receive_dir_ = std::move(dir);
}

std::filesystem::path InteractiveApprover::receive_dir() const {
  std::lock_guard lock(dir_mu_);
  return receive_dir_;
}

asio::awaitable<AcceptDecision> InteractiveApprover::decide(std::string session_id, protocol::DeviceInfo peer,
                                                            protocol::FileMap files) {
  using Kind = AcceptDecision::Kind;
  // This switch is tested before trust, so turning it off refuses paired devices too. Pairing and
  // sync requests do not consult it.
  if (!accept_incoming_.load()) co_return AcceptDecision{Kind::Reject, {}};
  // A text is a request of exactly one file with the text type; a text among two files is treated
  // as an ordinary transfer. The size test also keeps begin() from being read on an empty map.
  bool is_text = files.size() == 1 && files.begin()->second.file_type == kTextMime;
  if (is_text && trusted(peer.fingerprint)) co_return AcceptDecision{Kind::Accept, receive_dir()};
  if (auto_accept_.load() && trusted(peer.fingerprint)) co_return AcceptDecision{Kind::Accept, receive_dir()};

  auto ex = co_await asio::this_coro::executor;
  auto waiter = insert(approvals_, session_id, peer.fingerprint, ex, limits_);
  if (!waiter) co_return AcceptDecision{Kind::Busy, {}};
  // Built only after a successful insertion: a call turned away because its session id already
  // waits must leave that other entry in place.
  Guard guard(approvals_, session_id);

  IncomingEvent ev;
  ev.task_id = session_id;
  ev.peer_alias = peer.alias;
  for (const auto& [id, f] : files) {
    ev.files.emplace_back(f.file_name, f.size);
    ev.total_size += f.size;  // unsigned: wraps on overflow
  }
  if (is_text) ev.text = files.begin()->second.preview;
  emit(events_, std::move(ev));

  auto answer = co_await wait_for(waiter, limits_.approval);
  if (!answer || !answer->yes) co_return AcceptDecision{Kind::Reject, {}};
  // Accepting one transfer or text grants that transfer only: trust (which lets the peer's later texts,
  // and with auto-accept its files, in without asking) is recorded by pairing alone.
  co_return AcceptDecision{Kind::Accept, answer->dir};
}

asio::awaitable<bool> InteractiveApprover::decide_pair(protocol::DeviceInfo peer) {
  if (peer.fingerprint.empty()) co_return false;
  std::string id = uuid_v4();
  auto ex = co_await asio::this_coro::executor;
  auto waiter = insert(pairs_, id, peer.fingerprint, ex, limits_);
  if (!waiter) co_return false;
  Guard guard(pairs_, id);
  emit(events_, PairRequestEvent{id, peer.alias, peer.fingerprint});
  auto answer = co_await wait_for(waiter, limits_.pair);
  if (!answer || !answer->yes) co_return false;
  // Reached only after a yes; an earlier write would leave a refused or expired request trusted.
  trust(peer);
  co_return true;
}

asio::awaitable<std::optional<std::string>> InteractiveApprover::decide_sync(protocol::DeviceInfo peer) {
  // The payload is the user's subscription list: it goes to paired devices only, and the user is not
  // asked on behalf of a stranger.
  if (peer.fingerprint.empty() || !trusted(peer.fingerprint)) co_return std::nullopt;
  std::string id = uuid_v4();
  auto ex = co_await asio::this_coro::executor;
  auto waiter = insert(syncs_, id, peer.fingerprint, ex, limits_);
  if (!waiter) co_return std::nullopt;
  Guard guard(syncs_, id);
  emit(events_, SyncRequestEvent{id, peer.alias, peer.fingerprint});
  auto answer = co_await wait_for(waiter, limits_.sync);
  if (!answer) co_return std::nullopt;
  // A refusal carries no payload, so it and a timeout both give the caller none; yes is not
  // consulted here.
  co_return std::move(answer->payload);
}

zv::Status InteractiveApprover::respond_incoming(const std::string& task_id, bool accept,
                                                 std::optional<std::filesystem::path> dir) {
  auto w = take(approvals_, task_id);
  if (!w) return zv::fail("无此接收请求或已超时");
  Answer a;
  a.yes = accept;
  // The default directory is read when the user answers, so a change made while the request waited
  // takes effect.
  if (accept) a.dir = dir ? std::move(*dir) : receive_dir();
  (void)w->ch.try_send(boost::system::error_code{}, std::move(a));
  return {};
}

zv::Status InteractiveApprover::respond_pair(const std::string& request_id, bool accept) {
  auto w = take(pairs_, request_id);
  if (!w) return zv::fail("无此配对请求或已超时");
  Answer a;
  a.yes = accept;
  (void)w->ch.try_send(boost::system::error_code{}, std::move(a));
  return {};
}

zv::Status InteractiveApprover::respond_sync(const std::string& request_id, std::optional<std::string> payload) {
  auto w = take(syncs_, request_id);
  if (!w) return zv::fail("无此同步请求或已超时");
  Answer a;
  a.yes = payload.has_value();
  a.payload = std::move(payload);
  (void)w->ch.try_send(boost::system::error_code{}, std::move(a));
  return {};
}

// An answered request leaves the count as soon as its waiter is taken, possibly before its
// coroutine has resumed.
std::size_t InteractiveApprover::pending_approvals() const {
  std::lock_guard lock(approvals_.mu);
  return approvals_.entries.size();
}
std::size_t InteractiveApprover::pending_pairs() const {
  std::lock_guard lock(pairs_.mu);
  return pairs_.entries.size();
}
std::size_t InteractiveApprover::pending_syncs() const {
  std::lock_guard lock(syncs_.mu);
  return syncs_.entries.size();
}

}  // namespace lan_service
