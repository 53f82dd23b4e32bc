/*
 * Runs one node on the local network: it announces itself, lists the peers it finds, receives
 * uploads, and sends files and texts to peers over HTTP, with TLS when https() holds. create()
 * lays saved settings over the configuration; start() opens the receiver and discovery, stop()
 * takes both down, and start() may follow again. Discoveries and transfer updates come in as
 * callbacks, are posted to one strand each, change the device and task maps there, and reach
 * subscribers through the event bus. An outgoing task is found by id in the cancel registry and
 * in-flight set while it runs, and in the paused map afterwards, which is what pause(), cancel(),
 * resume() and quit() work on. Plain mutexes guard the maps and are released before a co_await;
 * the receiver and the beacon have channel-based locks, since those stay held while a coroutine is
 * suspended.
 */
#include "service.hpp"
#include "common/cloexec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "common/await_on.hpp"
#include "common/files.hpp"
#include "lan-service/src/blocking.hpp"
#include "lan-service/src/discovery.hpp"
#include "lan-service/src/security.hpp"

namespace lan_service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using transfer::TransferState;
using transfer::TransferTask;

namespace {

// The protocol error texts for an id that matches nothing: this one from pause(), the next from
// resume_here().
constexpr std::string_view kNoTaskInFlight = "无此在途任务";
constexpr std::string_view kNoPausedTask = "无此暂停任务";
// Bounds one cancel request to a peer in end_on_peer(), and separately the time quit() waits for
// its cancelled sends to leave the in-flight set.
constexpr std::chrono::seconds kPeerCancelLimit{5};

// The address a request goes to: an unspecified address means this machine.
tcp::endpoint peer_endpoint(const DiscoveredDevice& d) {
  boost::system::error_code ec;
  // The error-code overload does not throw on malformed text, so an unparsable address also falls
  // back to loopback.
  auto addr = asio::ip::make_address(d.address, ec);
  if (ec || addr.is_unspecified()) addr = asio::ip::address_v4::loopback();
  return {addr, d.port};
}

// The task's file name: the last component of the path as given, ignoring a trailing separator or
// "."; "file" when that is no plain UTF-8 name.
std::string display_name(std::string path) {
  // Repeats because the endings can be stacked: "docs/./" loses its slash to become "docs/.", then
  // the "/." to become "docs". The size checks keep "/" and "/." from shrinking to nothing; both
  // end up as "file" below.
  for (;;) {
    if (path.size() > 1 && path.ends_with('/')) {
      path.pop_back();
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
    } else {
      break;
    }
  }
  std::string name = fs::path(path).filename().string();
  // lossy_utf8() changes a string only where it has to replace something, so a difference marks a
  // name that is not valid UTF-8.
  if (name.empty() || name == "." || name == ".." || name == "/" || security::lossy_utf8(name) != name) return "file";
  return name;
}

// A setting that was never saved takes the fallback. Any saved text other than "0" counts as on,
// an empty one included; the setters below write "1" or "0".
bool flag_from(const std::optional<std::string>& saved, bool fallback) {
  if (!saved) return fallback;
  return *saved != "0";
}

// Strips ASCII whitespace from both ends. Blank text becomes empty, which create() takes as no
// saved alias.
std::string trim_ws(std::string_view s) {
  auto is_ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Used by pair() and sync_pull() for answers from 400 to 599, after 403 has been taken out as a
// rejection.
LanError http_status_error(unsigned status) { return LanError::http(fmt::format("HTTP status error ({})", status)); }

}  // namespace

// ---- broadcast ----------------------------------------------------------------------------------------

EventReceiver::EventReceiver(asio::any_io_executor ex, std::size_t capacity) : capacity_(capacity), wake_(ex, 1) {}

// Queues the event under the mutex, then leaves a wake token. The channel holds one token, so
// try_send() fails while one is already waiting; that loses nothing, because next() looks at the
// queue again after each token.
void EventReceiver::push(const LanEvent& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // A slow reader loses the oldest events, not the newest. With capacity 2 and A, B queued,
    // pushing C leaves B, C and raises lost_ by 1.
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++lost_;
    }
    queue_.push_back(e);
  }
  (void)wake_.try_send(boost::system::error_code{});
}

// Later pushes are ignored, but events already queued can still be read: next() reports the end
// once the queue is empty.
void EventReceiver::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  (void)wake_.try_send(boost::system::error_code{});
}

// Does not wait. An empty result means nothing is queued now and does not tell an open receiver
// from a closed one.
std::optional<LanEvent> EventReceiver::try_next() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  LanEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

// Running total of events dropped for lack of room; reading it does not reset it.
std::uint64_t EventReceiver::lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

// Waits for an event without blocking a thread. A token is only a hint: it may be left over from
// an event that try_next() or an earlier pass already took, hence the loop. A push that lands
// between the unlock and the receive is not missed, since its token stays in the channel.
asio::awaitable<std::optional<LanEvent>> EventReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        LanEvent e = std::move(queue_.front());
        queue_.pop_front();
        co_return e;
      }
      // Tested after the queue, so events pushed before close() are still delivered.
      if (closed_) co_return std::nullopt;
    }
    auto [ec] = co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    // A closed or cancelled channel ends the stream with an empty result instead of an exception.
    if (ec) co_return std::nullopt;
  }
}

// Ends the wait of subscribers that outlive the bus: their next() returns empty once they have
// read what is queued.
EventBus::~EventBus() {
  std::lock_guard lock(mu_);
  for (auto& w : receivers_)
    if (auto r = w.lock()) r->close();
}

void EventBus::send(const LanEvent& e) {
  // The receivers are collected as owning pointers under the bus lock and pushed to after it is
  // released, so a receiver's own lock is not taken inside it and each stays alive during the
  // push.
  std::vector<std::shared_ptr<EventReceiver>> live;
  {
    std::lock_guard lock(mu_);
    // Subscribers leave by dropping their pointer; their expired entries are removed here at the
    // next send.
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    for (auto& w : receivers_)
      if (auto r = w.lock()) live.push_back(std::move(r));
  }
  for (auto& r : live) r->push(e);
}

// The bus keeps a weak pointer, so the returned pointer is what keeps the subscription alive. Only
// events sent from now on are received.
std::shared_ptr<EventReceiver> EventBus::subscribe() {
  auto r = std::make_shared<EventReceiver>(ex_, capacity_);
  std::lock_guard lock(mu_);
  receivers_.push_back(r);
  return r;
}

namespace {

using SlotLock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Holds one of the service's asynchronous slot locks until it goes out of scope.
class SlotGuard {
 public:
  // Takes over a slot that is already held; lock_slot() is what acquires it.
  explicit SlotGuard(SlotLock* lock) : lock_(lock) {}
  // The source is left null, so the slot is released once, by the last guard in a chain of moves.
  SlotGuard(SlotGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  SlotGuard& operator=(SlotGuard&&) = delete;
  ~SlotGuard() {
    // The lock is a channel with room for one token: the holder's token fills it, and taking the
    // token out lets the next waiting sender through.
    if (lock_) (void)lock_->try_receive([](boost::system::error_code) {});
  }

 private:
  SlotLock* lock_;
};

// Sending into the full channel suspends the coroutine, not its thread, so the slot may be held
// across other co_awaits, which a std::mutex may not.
asio::awaitable<SlotGuard> lock_slot(SlotLock& lock) {
  co_await lock.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return SlotGuard(&lock);
}

const char* level_name(discovery::LogLevel level) {
  switch (level) {
    case discovery::LogLevel::Debug: return "DEBUG";
    case discovery::LogLevel::Info: return "INFO";
    case discovery::LogLevel::Warning: return "WARN";
  }
  // Reached only by a value that is none of the enumerators above.
  return "INFO";
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------------

LanService::LanService(LanConfig config, asio::any_io_executor ex, ServiceOptions options)
    : config_(std::move(config)),
      ex_(std::move(ex)),
      options_(std::move(options)),
      discoverable_(config_.discoverable),
      accept_incoming_(config_.accept_incoming),
      auto_accept_(config_.auto_accept),
      server_lock_(ex_, 1),
      beacon_lock_(ex_, 1) {}

// The pool given to blocking() is joined here, before the members are destroyed.
LanService::~LanService() {
  blocking_.join();
}

// Saved settings win over the passed configuration, and a storage or identity error makes creation
// fail instead of running on defaults. The data directory is prepared first because both the
// database and the identity live in it. Nothing is opened on the network yet; that is left to
// start().
LanResult<std::shared_ptr<LanService>> LanService::create(LanConfig config, asio::any_io_executor ex,
                                                          ServiceOptions options) {
  if (auto dir = prepare_data_dir(config.data_dir); !dir) return dir.error();
  auto store = storage::Storage::open(config.data_dir / storage::kDatabaseFile);
  if (!store) return store.error();
  auto saved_dir = store.value()->receive_directory();
  if (!saved_dir) return saved_dir.error();
  if (saved_dir.value()) {
    const std::string& d = *saved_dir.value();
    // A saved directory must be absolute and free of NUL, which would cut the path short in a
    // system call. A bad value is an error, so files do not silently go to another folder.
    if (d.empty() || d.front() != '/' || d.find('\0') != std::string::npos)
      return LanError::config("Invalid saved receive directory");
    config.receive_dir = d;
  }
  auto alias = store.value()->setting("alias");
  if (!alias) return alias.error();
  if (alias.value()) {
    std::string trimmed = trim_ws(*alias.value());
    // A blank saved alias leaves the configured one in place.
    if (!trimmed.empty()) config.alias = trimmed;
  }
  auto disc = store.value()->setting("discoverable");
  if (!disc) return disc.error();
  config.discoverable = flag_from(disc.value(), config.discoverable);
  auto accept = store.value()->setting("accept_incoming");
  if (!accept) return accept.error();
  config.accept_incoming = flag_from(accept.value(), config.accept_incoming);
  auto autoacc = store.value()->setting("auto_accept");
  if (!autoacc) return autoacc.error();
  // Unlike the two flags above, the configured value is not the fallback: without a saved setting
  // automatic acceptance is off.
  config.auto_accept = flag_from(autoacc.value(), false);
  auto identity = tls::load_or_create(config.data_dir);
  if (!identity) return identity.error();

  std::shared_ptr<LanService> svc(new LanService(config, ex, options));
  svc->identity_ = std::move(identity.value());
  svc->bus_ = std::make_shared<EventBus>(ex);
  svc->store_ = std::move(store.value());
  // The approver's callback holds the bus weakly, so it does not prolong the life of the bus; once
  // the bus is gone its events are dropped.
  std::weak_ptr<EventBus> bus = svc->bus_;
  svc->approver_ = std::make_shared<InteractiveApprover>(
      [bus](const LanEvent& e) {
        if (auto b = bus.lock()) b->send(e);
      },
      svc->store_, config.accept_incoming, config.auto_accept, config.receive_dir, options.approval);
  svc->cancels_ = transport::cancel_registry();
  svc->alias_ = config.alias;
  return svc;
}

// ---- accessors ----------------------------------------------------------------------------------------

std::string LanService::alias() const {
  // alias_ is the current name, which save_alias() changes while other threads may read it;
  // config_.alias stays as it was at creation.
  std::lock_guard lock(alias_mu_);
  return alias_;
}

// Built anew on each call, so a request made after save_alias() carries the new name. It takes
// alias_mu_ through alias() and must not be called with that mutex held.
protocol::DeviceInfo LanService::local_device_info() const {
  protocol::DeviceInfo info;
  info.alias = alias();
  info.version = "2.0";
  info.device_type = config_.device_type;
  info.fingerprint = identity_.fingerprint;
  info.port = config_.port;
  info.protocol = config_.protocol;
  info.download = false;
  return info;
}

// Returns copies taken under the lock, so callers can go through them while discovery changes the
// map.
std::vector<DiscoveredDevice> LanService::devices() const {
  std::lock_guard lock(devices_mu_);
  std::vector<DiscoveredDevice> out;
  for (const auto& [k, d] : devices_) out.push_back(d);
  return out;
}

// Holds running and paused tasks; drain_transfer_update() removes a task once it has finished in
// another state.
std::vector<TransferTask> LanService::transfers() const {
  std::lock_guard lock(tasks_mu_);
  std::vector<TransferTask> out;
  for (const auto& [k, t] : tasks_) out.push_back(t);
  return out;
}

// At most 500 rows. A storage error gives an empty list here and in trusted_devices(), whereas
// history() passes the error on.
std::vector<storage::HistoryRow> LanService::conversation(const std::string& fingerprint) const {
  auto rows = store_->list_conversation(fingerprint, 500);
  return rows ? std::move(rows.value()) : std::vector<storage::HistoryRow>{};
}

std::vector<storage::TrustedRow> LanService::trusted_devices() const {
  auto rows = store_->list_trusted();
  return rows ? std::move(rows.value()) : std::vector<storage::TrustedRow>{};
}

LanResult<std::vector<storage::HistoryRow>> LanService::history(std::int64_t limit) const {
  return store_->list_history(limit);
}

LanResult<void> LanService::clear_history() const { return store_->clear_history(); }

LanResult<void> LanService::remove_history(const std::string& id) const {
  auto r = store_->remove_history(id);
  // Only the error is passed on; what the store returns on success is dropped.
  if (!r) return r.error();
  return {};
}

// Changes the store only. A listed device keeps its trusted flag until discovery reports it again
// and reads the store anew.
LanResult<void> LanService::unpair(const std::string& fingerprint) const { return store_->remove_trusted(fingerprint); }

std::optional<tcp::endpoint> LanService::local_addr() const {
  std::lock_guard lock(addr_mu_);
  return local_addr_;
}

// receiving_ is set only while the receiver is running, so the count is 0 before start() and after
// stop().
std::size_t LanService::upload_sessions() const {
  std::lock_guard lock(addr_mu_);
  return receiving_ ? receiving_->sessions->size() : 0;
}

// ---- settings -----------------------------------------------------------------------------------------

LanResult<void> LanService::set_accept_incoming(bool on) {
  // Saved first: if the write fails, the running value and the approver stay as they were and
  // agree with what a restart would load. The other setters keep the same order.
  if (auto saved = store_->save_setting("accept_incoming", on ? "1" : "0"); !saved) return saved;
  accept_incoming_.store(on);
  approver_->set_accept_incoming(on);
  return {};
}

LanResult<void> LanService::set_auto_accept(bool on) {
  if (auto saved = store_->save_setting("auto_accept", on ? "1" : "0"); !saved) return saved;
  auto_accept_.store(on);
  approver_->set_auto_accept(on);
  return {};
}

// Checks a folder chosen for received files and returns its canonical form. Used for the lasting
// choice in set_save_directory() and the one-off choice in respond_incoming().
LanResult<fs::path> LanService::check_directory(const fs::path& dir) {
  if (!dir.is_absolute()) return LanError::config("Receive directory must be absolute");
  std::error_code ec;
  // Resolves symbolic links and fails if the path does not exist, so a folder is not created here.
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) return LanError::io(zv::os_error_text(ec.value()));
  if (!fs::is_directory(canonical, ec)) return LanError::config("Receive directory is not a folder");
  // Write access is tested by creating a file, as permission bits alone do not reveal, for
  // example, a read-only mount. The random name with O_EXCL means an existing file is not opened
  // or truncated.
  fs::path probe = canonical / (".zorvantel-write-check-" + uuid_v4());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return LanError::io(zv::os_error_text(errno));
  ::close(fd);
  // A probe that cannot be removed also fails the check.
  if (::unlink(probe.c_str()) != 0) return LanError::io(zv::os_error_text(errno));
  return canonical;
}

LanResult<fs::path> LanService::set_save_directory(const fs::path& dir) {
  auto canonical = check_directory(dir);
  if (!canonical) return canonical;
  // Held across the write so two changes are applied one after the other.
  static std::mutex receive_dir_mu;  // "receive directory lock"
  // The mutex is static, so it is shared by all services in the process, not just the callers of
  // this one.
  std::lock_guard lock(receive_dir_mu);
  if (auto saved = store_->save_receive_directory(security::lossy_utf8(canonical.value().string())); !saved)
    return saved.error();
  approver_->set_receive_dir(canonical.value());
  return canonical;
}

// Expects a name the caller has already trimmed. It does not touch discovery: refresh_beacon() is
// what announces the new name.
LanResult<void> LanService::save_alias(const std::string& trimmed) {
  if (auto saved = store_->save_setting("alias", trimmed); !saved) return saved;
  std::lock_guard lock(alias_mu_);
  alias_ = trimmed;
  return {};
}

// Records the choice only; refresh_beacon() is what starts or stops the announcements to match it.
LanResult<void> LanService::save_discoverable(bool on) {
  if (auto saved = store_->save_setting("discoverable", on ? "1" : "0"); !saved) return saved;
  discoverable_.store(on);
  return {};
}

asio::awaitable<void> LanService::stop_discovery() {
  std::optional<bonjour::Bonjour> registration;
  {
    std::lock_guard lock(bonjour_mu_);
    // Swapped out so that stop() runs without the mutex, and a second caller finds nothing left to
    // stop.
    registration.swap(bonjour_);
  }
  if (registration) registration->stop();
  {
    // Held until the shutdown has finished, so no other coroutine installs or uses a beacon in the
    // meantime.
    auto slot = co_await lock_slot(beacon_lock_);
    std::optional<discovery::Beacon> beacon;
    beacon.swap(beacon_);
    if (beacon) co_await beacon->shutdown();
  }
}

asio::awaitable<void> LanService::refresh_beacon() {
  // Keeps the service alive while this coroutine is suspended. stop_discovery() and
  // start_discovery() take no such hold and rely on their callers for it.
  auto self = shared_from_this();
  co_await stop_discovery();
  // Read after the old announcements have been stopped, so switching discoverability off needs no
  // more than this call.
  if (!discoverable_.load()) co_return;
  transport::DiscoveredSender tx;
  {
    std::lock_guard lock(tx_mu_);
    tx = disc_tx_;
  }
  // No sender means the service has never been started: nothing would read what discovery finds. A
  // receiver that is not running (stopped, or its start failed) must not be announced either.
  if (!tx || !local_addr()) co_return;
  const auto info = local_device_info();
  co_await start_discovery(info, std::move(tx), "Bonjour 重启失败: ", "信标重启失败: ");
}

// Goes to the configured sink, which gets every level, or to stderr, where Debug messages are left
// out.
void LanService::log(discovery::LogLevel level, std::string_view target, const std::string& text) const {
  if (options_.log) {
    options_.log(level, target, text);
  } else if (level != discovery::LogLevel::Debug) {
    // The target is a string_view with no terminating NUL to rely on, so its length is passed
    // along.
    std::fprintf(stderr, "%s %.*s: %s\n", level_name(level), static_cast<int>(target.size()), target.data(),
                 text.c_str());
  }
}

// The returned function owns copies of the sink and the target and does not capture the service,
// so discovery code may keep it and call it whatever the service's state.
discovery::LogFn LanService::discovery_log(std::string_view target) const {
  return [sink = options_.log, target = std::string(target)](discovery::LogLevel level, const std::string& text) {
    if (sink) {
      sink(level, target, text);
    } else if (level != discovery::LogLevel::Debug) {
      std::fprintf(stderr, "%s %s: %s\n", level_name(level), target.c_str(), text.c_str());
    }
  };
}

// Starts Bonjour and the beacon independently: if one fails, the failure is logged with the
// caller's prefix and the other still runs. That is why nothing is returned and start() succeeds
// without discovery.
asio::awaitable<void> LanService::start_discovery(const protocol::DeviceInfo& info, transport::DiscoveredSender tx,
                                                  std::string_view failed_bonjour, std::string_view failed_beacon) {
  // Both components open their sockets here, on the calling thread, so they belong to its network.
  auto registration = bonjour::Bonjour::start(ex_, info.alias, config_.device_type, identity_.fingerprint,
                                              config_.port, tx, discovery_log("lan_service::bonjour"));
  if (registration) {
    std::lock_guard lock(bonjour_mu_);
    bonjour_ = std::move(registration.value());
  } else {
    log(discovery::LogLevel::Warning, "lan_service", std::string(failed_bonjour) + registration.error().text());
  }
  auto beacon = discovery::Beacon::start(ex_, info, std::move(tx), discovery_log("lan_service::discovery"));
  if (!beacon) {
    log(discovery::LogLevel::Warning, "lan_service", std::string(failed_beacon) + beacon.error().text());
    co_return;
  }
  // Taken only to install the beacon; a stop_discovery() still shutting the old one down is waited
  // for here.
  auto slot = co_await lock_slot(beacon_lock_);
  beacon_ = std::move(beacon.value());
}

// ---- background work ------------------------------------------------------------------------------------

void LanService::record_device(const DiscoveredDevice& device) {
  {
    // The time and the device are written under separate locks taken one after the other.
    // prune_once() nests the same two, so nesting them here in the opposite order could deadlock.
    std::lock_guard lock(last_seen_mu_);
    last_seen_[device.fingerprint] = std::chrono::steady_clock::now();
  }
  {
    std::lock_guard lock(devices_mu_);
    devices_[device.fingerprint] = device;
  }
  emit_devices();
}

// Each event carries the whole list, so a subscriber replaces its copy and a lost event is made
// good by the next one.
void LanService::emit_devices() { bus_->send(DevicesEvent{devices()}); }

// Runs on the discovery strand, one report at a time. The fingerprint is the key of both maps, so
// a report without one is ignored.
void LanService::on_discovered(transport::Discovered d) {
  if (d.device.fingerprint.empty()) return;
  {
    std::lock_guard lock(last_seen_mu_);
    last_seen_[d.device.fingerprint] = std::chrono::steady_clock::now();
  }
  auto trusted = store_->is_trusted(d.device.fingerprint);
  DiscoveredDevice dev;
  dev.alias = d.device.alias;
  dev.fingerprint = d.device.fingerprint;
  dev.address = d.addr.address().to_string();
  dev.port = d.addr.port();
  dev.device_type = d.device.device_type;
  // A storage error counts as not trusted.
  dev.trusted = trusted.ok() && trusted.value();
  {
    std::lock_guard lock(devices_mu_);
    devices_[dev.fingerprint] = dev;
  }
  emit_devices();
}

// Drops devices not heard from for longer than the limit: with a limit of 30 s, one last seen 31 s
// ago goes and one at exactly 30 s stays. Announcements, manual additions and successful probes
// all renew the time.
void LanService::prune_once() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> stale;
  {
    std::lock_guard lock(last_seen_mu_);
    for (const auto& [fp, t] : last_seen_)
      if (now - t > options_.stale_limit) stale.push_back(fp);
  }
  // No event is sent when nothing has expired, so idle periods are silent.
  if (stale.empty()) return;
  std::vector<DiscoveredDevice> left;
  {
    // The one place that holds both locks: devices_mu_ first, then last_seen_mu_. The remaining
    // list is copied under the same lock, so the event matches the removal.
    std::lock_guard dl(devices_mu_);
    std::lock_guard ll(last_seen_mu_);
    for (const auto& fp : stale) {
      devices_.erase(fp);
      last_seen_.erase(fp);
    }
    for (const auto& [k, d] : devices_) left.push_back(d);
  }
  bus_->send(DevicesEvent{std::move(left)});
}

// Applies one update from a send or from the receiver, on the drain strand and in the order sent.
// A task update adds or replaces a row, progress is only forwarded, and a finish either keeps the
// row (paused) or turns it into history.
void LanService::drain_transfer_update(transport::TransferUpdate u) {
  if (auto* t = std::get_if<transport::TaskUpdate>(&u)) {
    {
      std::lock_guard lock(tasks_mu_);
      // A resumed task comes back under its old id, so this replaces its paused row instead of
      // adding a second one.
      tasks_[t->task.id] = t->task;
    }
    bus_->send(TransferEvent{t->task});
  } else if (auto* p = std::get_if<transport::ProgressUpdate>(&u)) {
    bus_->send(ProgressEvent{transfer::Progress{p->task_id, p->done, p->total, 0, std::nullopt}});
  } else if (auto* f = std::get_if<transport::FinishedUpdate>(&u)) {
    // A pause is reported as a finish but is not an end: the task stays listed and no history is
    // written.
    if (f->task.state == TransferState::Paused) {
      {
        std::lock_guard lock(tasks_mu_);
        tasks_[f->task.id] = f->task;
      }
      bus_->send(TransferEvent{f->task});
      return;
    }
    {
      std::lock_guard lock(tasks_mu_);
      // Removed before the event goes out, so a subscriber that reacts by calling transfers() no
      // longer sees the task.
      tasks_.erase(f->task.id);
    }
    storage::HistoryRow row;
    row.id = f->task.id;
    row.direction = std::string(transfer::direction_name(f->task.direction));
    row.peer_alias = f->task.peer_alias;
    row.peer_fingerprint = f->task.peer_fingerprint;
    row.file_name = f->task.file_name;
    row.size = f->task.size;
    row.state = std::string(transfer::state_name(f->task.state));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before 1970 gives a negative count, and the time is then left unset.
    if (secs.count() >= 0) row.finished_at = secs.count();
    row.save_path = f->task.save_path;
    (void)store_->insert_history(row);  // a lost row does not stop the event
    bus_->send(TransferEvent{f->task});
  }
}

namespace {

// Prune: the first tick at once, then every period, until the service is gone.
asio::awaitable<void> prune_loop(std::weak_ptr<LanService> weak, std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // The owning pointer lasts only for this if statement. Held during the wait below, it would
    // keep the service alive for good.
    if (auto svc = weak.lock()) {
      svc->prune_once();
    } else {
      co_return;
    }
    // Ticks are counted from the previous due time, not from the end of the work: with a 10 s
    // period and 1 s of work they fall at 0, 10 and 20 s, not 0, 11 and 22.
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Probe: a TCP connection to each listed device keeps it alive while it accepts connections.
asio::awaitable<void> probe_loop(std::weak_ptr<LanService> weak, std::chrono::milliseconds period,
                                 std::chrono::milliseconds connect_limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Endpoints are copied out and the service released before connecting, so slow probes do not
    // keep it alive.
    std::vector<std::pair<std::string, tcp::endpoint>> targets;
    if (auto svc = weak.lock()) {
      for (const auto& d : svc->devices()) targets.emplace_back(d.fingerprint, peer_endpoint(d));
    } else {
      co_return;
    }
    for (const auto& [fp, ep] : targets) {
      tcp::socket sock(ex);
      // A socket that cannot be opened skips this device for the round; without a renewed time it
      // will eventually be pruned.
      if (zv::open_cloexec(sock, ep.protocol())) continue;
      asio::steady_timer limit(ex, connect_limit);
      // Whichever finishes first cancels the other, so an unreachable peer costs no more than
      // about connect_limit. Probes run one after another.
      auto r = co_await (sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 0 means the connect finished before the limit; the inner get picks the result tuple,
      // the outer one its error code, which is false on success.
      if (r.index() == 0 && !std::get<0>(std::get<0>(r))) {
        boost::system::error_code ignored;
        sock.close(ignored);
        // The service may have gone during the connect, so it is looked up again.
        auto svc = weak.lock();
        if (!svc) co_return;
        svc->seen_alive(fp);
      }
    }
    next += period;
    // After a round longer than the period the schedule moves up to the present. With a 10 s
    // period and a 25 s round, the next round is due at 25 s and the one after at 35 s, instead of
    // several overdue rounds in a row.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// Renews only the time. If the device was pruned while its probe ran, this leaves a time without a
// device, which a later prune removes.
void LanService::seen_alive(const std::string& fingerprint) {
  std::lock_guard lock(last_seen_mu_);
  last_seen_[fingerprint] = std::chrono::steady_clock::now();
}

void LanService::spawn_background() {
  // Each loop holds the service weakly and ends once it is gone; they run on a strand each, so the
  // `||` races inside never run their two branches on two threads at once.
  asio::co_spawn(asio::make_strand(ex_), prune_loop(weak_from_this(), options_.prune_period), asio::detached);
  asio::co_spawn(asio::make_strand(ex_), probe_loop(weak_from_this(), options_.probe_period, options_.probe_connect),
                 asio::detached);
}

// ---- lifecycle ----------------------------------------------------------------------------------------------

asio::awaitable<LanResult<void>> LanService::start() {
  auto self = shared_from_this();
  // Held through the whole start, so two starts, or a start and a stop, cannot interleave and open
  // the port twice.
  co_await server_lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
  // Gives the slot back on every way out, including the early error returns.
  struct Unlock {
    LanService* s;
    ~Unlock() { (void)s->server_lock_.try_receive([](boost::system::error_code) {}); }
  } unlock{this};
  // Starting a running service succeeds and changes nothing.
  if (receiver_) co_return LanResult<void>{};

  // Fresh queues: the receiver's discoveries and transfer updates are applied on one strand each, in
  // the order they were sent.
  auto disc_strand = asio::make_strand(ex_);
  auto drain_strand = asio::make_strand(ex_);
  std::weak_ptr<LanService> weak = self;
  // Both callbacks hold the service weakly: the service stores them and also owns the receiver
  // that gets them, so owning pointers would form a cycle. Updates arriving after the service is
  // gone are dropped.
  transport::DiscoveredSender disc = [weak, disc_strand](transport::Discovered d) {
    asio::post(disc_strand, [weak, d = std::move(d)]() mutable {
      if (auto s = weak.lock()) s->on_discovered(std::move(d));
    });
  };
  transport::UpdateSender updates = [weak, drain_strand](transport::TransferUpdate u) {
    asio::post(drain_strand, [weak, u = std::move(u)]() mutable {
      if (auto s = weak.lock()) s->drain_transfer_update(std::move(u));
    });
  };
  {
    // Stored before the receiver exists. send_one() and end_paused() report through transfer_tx_,
    // and refresh_beacon() reads an empty disc_tx_ as never started.
    std::lock_guard lock(tx_mu_);
    disc_tx_ = disc;
    transfer_tx_ = updates;
  }
  if (!background_) {
    // Set once for the life of the service: the loops keep running through stop() and after a
    // failed start, so a restart must not add a second pair.
    background_ = true;
    spawn_background();
  }

  auto local = std::make_shared<const protocol::DeviceInfo>(local_device_info());
  std::shared_ptr<asio::ssl::context> tls_ctx;
  // Without https() the context stays null and is handed to the receiver that way.
  if (https()) {
    auto ctx = tls::server_context(identity_);
    if (!ctx) co_return ctx.error();
    tls_ctx = std::move(ctx.value());
  }
  transport::AppState state;
  state.policy = approver_;
  state.sessions = std::make_shared<transport::SessionTable>();
  state.local_info = local;
  state.discovered = disc;
  state.cancels = cancels_;
  state.updates = updates;
  state.messages = std::make_shared<messages::TextInbox>(store_, approver_, [weak](const LanEvent& e) {
    if (auto s = weak.lock()) s->bus_->send(e);
  });
  // Partial files of an earlier run belong to sessions that ended with it.
  auto sweep = [dir = approver_->receive_dir()] {
    // Runs on the blocking pool to keep file work off the executor. It is awaited before the
    // receiver opens, so it cannot delete the partial file of a new upload.
    transport::remove_stale_partials(dir);
    return true;
  };
  (void)co_await blocking(blocking_, std::move(sweep));
  // A copy, so the default warning sink is added for this run and the stored options stay
  // unchanged.
  transport::ReceiverOptions receiver_options = options_.receiver;
  if (!receiver_options.warn)
    receiver_options.warn = [weak](const std::string& text) {
      if (auto s = weak.lock()) s->log(discovery::LogLevel::Warning, "lan_service::transport", text);
    };
  auto receiver = transport::Receiver::start_with_messages(ex_, config_.port, tls_ctx, std::move(state),
                                                           std::move(receiver_options));
  // After a failure receiver_ is still empty, so a later start() tries again from the top.
  if (!receiver) co_return receiver.error();
  receiver_ = std::move(receiver.value());
  {
    std::lock_guard lock(addr_mu_);
    // Taken from the receiver, so it shows the endpoint really in use. From here on the address
    // also tells refresh_beacon() that the service is running.
    local_addr_ = receiver_->local_endpoint();
    receiving_ = receiver_->state();
  }
  // start_discovery() takes the beacon slot while this coroutine still holds the server slot. Code
  // that took them in the opposite order could deadlock with it.
  if (discoverable_.load())
    co_await start_discovery(*local, disc, "Bonjour 发现启动失败: ", "组播发现启动失败，仅手动/HTTP 发现可用: ");
  co_return LanResult<void>{};
}

asio::awaitable<void> LanService::stop() {
  auto self = shared_from_this();
  // mDNS, the beacon, then the receiver: one slot at a time, never two held at once.
  co_await stop_discovery();
  // Kept until the receiver has shut down, so a start() that follows waits for the port to be
  // given up.
  auto slot = co_await lock_slot(server_lock_);
  auto receiver = std::move(receiver_);
  // Cleared explicitly, since start() decides by receiver_ whether anything is running.
  receiver_.reset();
  {
    // Cleared before the shutdown, so pause(), cancel() and refresh_beacon() already treat the
    // receiver as stopped while it winds down.
    std::lock_guard lock(addr_mu_);
    local_addr_.reset();
    receiving_.reset();
  }
  if (receiver) co_await receiver->shutdown();
}

// ---- sending -----------------------------------------------------------------------------------------------

LanResult<DiscoveredDevice> LanService::lookup(const std::string& fingerprint) const {
  std::lock_guard lock(devices_mu_);
  auto it = devices_.find(fingerprint);
  // An unlisted peer is reported as untrusted, with the fingerprint as detail. Otherwise a copy is
  // returned, so a prune during a long transfer does not affect the caller.
  if (it == devices_.end()) return LanError{ErrorKind::Untrusted, fingerprint, {}};
  return it->second;
}

asio::awaitable<LanResult<std::vector<std::string>>> LanService::send_files(std::string fingerprint,
                                                                           std::vector<std::string> paths) {
  auto self = shared_from_this();
  // On a strand of its own, so the races inside never run their two branches on two threads at once.
  // Coroutine member functions rather than capturing lambdas: a lambda's captures do not live in the
  // coroutine's frame.
  co_return co_await zv::await_on(asio::make_strand(ex_), send_files_here(std::move(fingerprint), std::move(paths)));
}

// Sends the files one after another, each as its own task. A cancelled file is left out and the
// rest continue: of three files with the second cancelled, the first and third ids come back. Any
// other error ends the batch and is returned in place of the ids.
asio::awaitable<LanResult<std::vector<std::string>>> LanService::send_files_here(std::string fingerprint,
                                                                                std::vector<std::string> paths) {
  auto self = shared_from_this();
  auto device = lookup(fingerprint);
  if (!device) co_return device.error();
  std::vector<std::string> ids;
  for (auto& path : paths) {
    std::string id = uuid_v4();
    // Starts empty and is filled during the upload. It is shared so that a paused task can keep it
    // for resume_here() and for ending the session on the peer.
    auto session = std::make_shared<std::optional<transport::UploadSession>>();
    auto r = co_await send_one(device.value(), path, id, std::move(session));
    // A paused file counts as success here too, so its id is among those returned and the next
    // file begins.
    if (r) {
      ids.push_back(id);
    } else if (r.error().kind != ErrorKind::Canceled) {
      co_return r.error();
    }
  }
  co_return ids;
}

asio::awaitable<LanResult<void>> LanService::resume(std::string task_id) {
  auto self = shared_from_this();
  co_return co_await zv::await_on(asio::make_strand(ex_), resume_here(std::move(task_id)));
}

asio::awaitable<LanResult<void>> LanService::resume_here(std::string task_id) {
  auto self = shared_from_this();
  std::optional<PausedEntry> entry;
  {
    std::lock_guard lock(paused_mu_);
    auto it = paused_.find(task_id);
    if (it != paused_.end()) {
      // Taken out of the map under the lock, so of a resume, a cancel and a quit arriving together
      // just one gets the entry.
      entry = std::move(it->second);
      paused_.erase(it);
    }
  }
  if (!entry) co_return LanError::protocol(std::string(kNoPausedTask));
  // The same id and session as before the pause, so the existing row and upload are carried on
  // instead of new ones being made.
  co_return co_await send_one(entry->device, entry->path, task_id, entry->session);
}

asio::awaitable<LanResult<void>> LanService::send_one(DiscoveredDevice device, std::string path, std::string id,
                                                      std::shared_ptr<std::optional<transport::UploadSession>> session) {
  auto self = shared_from_this();
  const tcp::endpoint ep = peer_endpoint(device);
  const std::string base = transport::base_url(https(), ep);
  std::optional<std::string> expected;
  // With TLS the peer is held to the fingerprint it is listed under; plain HTTP has no certificate
  // to compare.
  if (https()) expected = device.fingerprint;
  const protocol::DeviceInfo local = local_device_info();
  transport::UpdateSender tx;
  {
    std::lock_guard lock(tx_mu_);
    tx = transfer_tx_;
  }

  TransferTask task;
  task.id = id;
  task.direction = transfer::Direction::Send;
  task.peer_alias = device.alias;
  task.peer_fingerprint = device.fingerprint;
  task.file_name = display_name(path);
  struct FsFacts {
    std::uint64_t size = 0;
    std::optional<fs::path> canonical;
    int error = 0;
  };
  // Lambdas are named before a co_await, never temporaries in it: GCC 12 destroys those twice.
  auto look = [path] {
    FsFacts f;
    std::error_code ec;
    // A failed size lookup leaves 0 and does not end the send; only a failing canonical() does, as
    // its error is the one kept.
    auto sz = fs::file_size(path, ec);
    if (!ec) f.size = sz;
    auto c = fs::canonical(path, ec);
    if (ec)
      f.error = ec.value();
    else
      f.canonical = c;
    return f;
  };
  auto facts = co_await blocking(blocking_, std::move(look));
  task.size = facts.size;
  if (!facts.canonical) {
    // A paused task whose file went away ends here (FAILED), on the peer too, rather than staying
    // listed as paused with nothing left to resume.
    std::optional<TransferTask> listed;
    {
      std::lock_guard lock(tasks_mu_);
      if (auto it = tasks_.find(id); it != tasks_.end()) listed = it->second;
    }
    // A new task has no row yet, so for it the error is only returned and no history is written.
    if (listed) {
      if (session && *session) co_await end_on_peer(device, (*session)->session_id);
      listed->state = TransferState::Failed;
      if (tx) tx(transport::FinishedUpdate{*listed});
    }
    co_return LanError::io(zv::os_error_text(facts.error));
  }
  task.save_path = security::lossy_utf8(facts.canonical->string());
  task.state = TransferState::Transferring;

  auto token = std::make_shared<transport::CancelToken>();
  {
    std::lock_guard lock(cancels_->mu);
    // Registered before the id joins outgoing_ and before the row is announced, so a pause or
    // cancel that reacts to the row finds a token to fire.
    cancels_->tokens[id] = token;
  }
  {
    std::lock_guard lock(pausing_mu_);
    outgoing_.insert(id);
  }
  if (tx) tx(transport::TaskUpdate{task});

  auto ex = co_await asio::this_coro::executor;
  // Carries the cancellation, which may come from any thread, into this coroutine. Room for one
  // token means a cancel that fires before the receive below begins is kept. The callback shares
  // ownership, so the channel outlives it.
  auto fired = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  auto sub = token->on_cancel([fired] { (void)fired->try_send(boost::system::error_code{}); });
  std::optional<transport::ProgressTarget> target;
  if (tx) target = transport::ProgressTarget{tx, id};
  // Races the cancel signal against the upload; the loser is cancelled, so a cancel cuts the
  // upload off in the middle.
  auto raced = co_await (fired->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         transport::send_file_with_progress(base, local, path, expected, target, identity_, session,
                                                            options_.send));
  token->forget(sub);
  // Index 0 means the cancel signal won. Pausing looks the same at this point; the mark read below
  // tells the two apart.
  LanResult<void> outcome = raced.index() == 0 ? LanResult<void>(LanError{ErrorKind::Canceled, {}, {}})
                                               : std::get<1>(std::move(raced));
  {
    std::lock_guard lock(cancels_->mu);
    auto it = cancels_->tokens.find(id);
    // Compared first, so a token registered later under the same id is left alone.
    if (it != cancels_->tokens.end() && it->second == token) cancels_->tokens.erase(it);
  }
  bool paused = false;
  {
    std::lock_guard lock(pausing_mu_);
    // A pause is a cancel whose id pause() put in pausing_ beforehand; taking the mark out here
    // uses it up.
    if (!outcome && outcome.error().kind == ErrorKind::Canceled) paused = pausing_.erase(id) > 0;
  }
  if (outcome)
    task.state = TransferState::Completed;
  else if (outcome.error().kind == ErrorKind::Canceled)
    task.state = paused ? TransferState::Paused : TransferState::Canceled;
  else
    task.state = TransferState::Failed;
  if (paused) {
    // Listed as paused before the row says so, in one step with leaving the in-flight set: a cancel or
    // resume that follows the row at once finds the task, and a quit sees it in one set or the other.
    {
      // Locks both mutexes together without risk of deadlock, whatever order other code takes them
      // in.
      std::scoped_lock lock(pausing_mu_, paused_mu_);
      outgoing_.erase(id);
      paused_[id] = PausedEntry{device, path, session};
    }
    if (tx) tx(transport::FinishedUpdate{task});
    // Reported as success because the task is on hold, not over.
    co_return LanResult<void>{};
  }
  if (tx) tx(transport::FinishedUpdate{task});
  // A transfer that ends undelivered ends on the peer too: its session, row and partial file. It
  // counts as in flight until then, so a quit waits for it.
  if (!outcome && session && *session) co_await end_on_peer(device, (*session)->session_id);
  {
    std::lock_guard lock(pausing_mu_);
    outgoing_.erase(id);
  }
  co_return outcome;
}

LanResult<void> LanService::pause(const std::string& task_id) {
  bool ours;
  {
    std::lock_guard lock(pausing_mu_);
    ours = outgoing_.contains(task_id);
    // Marked before the token is fired: the send may unwind on another thread at once, and without
    // the mark it would be recorded as cancelled.
    if (ours) pausing_.insert(task_id);
  }
  if (!ours) {
    // An incoming upload cannot be held here: its sender decides when bytes come. Pausing it cancels it.
    std::optional<transport::AppState> receiving;
    {
      std::lock_guard lock(addr_mu_);
      receiving = receiving_;
    }
    if (receiving && transport::end_receive_task(*receiving, task_id)) return {};
    return LanError::protocol(std::string(kNoTaskInFlight));
  }
  std::shared_ptr<transport::CancelToken> token;
  {
    std::lock_guard lock(cancels_->mu);
    auto it = cancels_->tokens.find(task_id);
    if (it != cancels_->tokens.end()) token = it->second;
  }
  if (token) {
    // Fired after the registry mutex is released, because the woken send locks that mutex to
    // remove its token.
    token->cancel();
    return {};
  }
  // The send was still in flight but had already removed its token, so it is past stopping; the
  // mark is withdrawn and the caller is told there is nothing to pause.
  std::lock_guard lock(pausing_mu_);
  pausing_.erase(task_id);
  return LanError::protocol(std::string(kNoTaskInFlight));
}

// Tries the places a task can be in turn: incoming, running outgoing, paused outgoing. An id found
// in none of them is ignored.
void LanService::cancel(const std::string& task_id) {
  {
    // An incoming file, its upload running or not: it ends now, its partial file with it.
    std::optional<transport::AppState> receiving;
    {
      std::lock_guard lock(addr_mu_);
      receiving = receiving_;
    }
    if (receiving && transport::end_receive_task(*receiving, task_id)) return;
  }
  // No pause mark is set, so send_one() records the outcome as cancelled and ends the session on
  // the peer itself.
  if (transport::cancel_task(*cancels_, task_id)) return;
  // A paused outgoing task has no token: cancelling it ends it.
  std::optional<PausedEntry> entry;
  {
    std::lock_guard lock(paused_mu_);
    auto it = paused_.find(task_id);
    if (it != paused_.end()) {
      entry = std::move(it->second);
      paused_.erase(it);
    }
  }
  if (!entry) return;
  // Telling the peer needs a coroutine, so it is started in the background and cancel() returns at
  // once. The id and entry are parameters by value, so they live in the coroutine's frame.
  asio::co_spawn(ex_, end_paused(task_id, std::move(*entry)), asio::detached);
}

asio::awaitable<void> LanService::end_paused(std::string task_id, PausedEntry entry) {
  auto self = shared_from_this();
  std::optional<TransferTask> listed;
  {
    std::lock_guard lock(tasks_mu_);
    auto it = tasks_.find(task_id);
    if (it != tasks_.end()) listed = it->second;
  }
  TransferTask task;
  // The listed row is preferred because it also has the size and save path; the entry alone can
  // supply only the peer and the file name.
  if (listed) {
    task = *listed;
  } else {
    task.id = task_id;
    task.direction = transfer::Direction::Send;
    task.peer_alias = entry.device.alias;
    task.peer_fingerprint = entry.device.fingerprint;
    task.file_name = display_name(entry.path);
  }
  task.state = TransferState::Canceled;
  transport::UpdateSender tx;
  {
    std::lock_guard lock(tx_mu_);
    tx = transfer_tx_;
  }
  // The row is ended locally first, so it does not wait on a peer that may take the whole limit to
  // answer.
  if (tx) tx(transport::FinishedUpdate{task});
  if (entry.session && *entry.session) co_await end_on_peer(entry.device, (*entry.session)->session_id);
}

// Makes one attempt to close the upload session on the peer. A failure is logged and not returned,
// since the task has already ended on this side.
asio::awaitable<void> LanService::end_on_peer(DiscoveredDevice device, std::string session_id) {
  auto self = shared_from_this();
  auto client = tls::client(https(), https() ? std::optional(device.fingerprint) : std::nullopt, &identity_);
  if (!client) co_return;
  const tcp::endpoint ep = peer_endpoint(device);
  auto ended = co_await transport::cancel_upload_session(client.value(), ep, std::move(session_id), kPeerCancelLimit);
  if (!ended) log(discovery::LogLevel::Warning, "lan_service", "对端未能结束上传会话: " + ended.error().text());
}

// Ends every outgoing task before stopping: cancel those in flight, end the paused ones, wait for
// the first group to drain, collect tasks that became paused meanwhile, then stop.
asio::awaitable<void> LanService::quit() {
  auto self = shared_from_this();
  std::vector<std::string> flying;
  {
    std::lock_guard lock(pausing_mu_);
    // The ids are copied so that the cancels run without the lock, which the ending sends need.
    flying.assign(outgoing_.begin(), outgoing_.end());
  }
  for (const auto& id : flying) transport::cancel_task(*cancels_, id);
  std::map<std::string, PausedEntry> paused;
  {
    std::lock_guard lock(paused_mu_);
    paused.swap(paused_);
  }
  for (auto& [id, entry] : paused) co_await end_paused(id, std::move(entry));
  // The cancelled sends end their sessions on their peers before they leave the in-flight set.
  asio::steady_timer tick(ex_);
  // Looks every 20 ms for up to 5 s, then goes on to stop even if a send is still ending, so an
  // unresponsive peer cannot hold up the exit for longer.
  const auto deadline = std::chrono::steady_clock::now() + kPeerCancelLimit;
  for (;;) {
    {
      std::lock_guard lock(pausing_mu_);
      // send_one() removes an id only after end_on_peer() has returned, so an empty set means the
      // peers have been told as well.
      if (outgoing_.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A send that was being paused as the quit began is listed as paused once it has left the in-flight set.
  paused.clear();
  {
    std::lock_guard lock(paused_mu_);
    paused.swap(paused_);
  }
  for (auto& [id, entry] : paused) co_await end_paused(id, std::move(entry));
  co_await stop();
}

// ---- pairing, sync, texts ---------------------------------------------------------------------------------------

asio::awaitable<LanResult<void>> LanService::pair(std::string fingerprint) {
  auto self = shared_from_this();
  auto device = lookup(fingerprint);
  if (!device) co_return device.error();
  // The connection is tied to the listed fingerprint when TLS is on, so it is that same identity
  // which is stored as trusted below.
  auto client = tls::client(https(), https() ? std::optional(device->fingerprint) : std::nullopt, &identity_);
  if (!client) co_return client.error();
  // Arguments are named, never temporaries inside a co_await: GCC 12 may destroy those twice.
  const tcp::endpoint ep = peer_endpoint(device.value());
  std::string target = "/api/zorvantel/v1/pair", body = write_json(local_device_info()), type = "application/json";
  auto answer = co_await client->request(ep, http::verb::post, std::move(target), std::move(body), std::move(type),
                                         options_.pair_limit);
  if (!answer) co_return answer.error();
  unsigned status = answer->status;
  // 403 is the peer's refusal and gets its own error kind. For example, 404 becomes an HTTP error,
  // while 204 or 302 falls through to the unexpected-answer error: only 200 pairs.
  if (status == 403) co_return LanError{ErrorKind::Rejected, {}, {}};
  if (status >= 400 && status <= 599) co_return http_status_error(status);
  if (status != 200) co_return LanError::protocol("配对应答异常");
  // Stored before the flag is set, so a device is shown as newly trusted only when the pairing has
  // been saved.
  if (auto saved = store_->upsert_trusted(device->fingerprint, device->alias, std::nullopt); !saved)
    co_return saved.error();
  {
    std::lock_guard lock(devices_mu_);
    // Searched again because the device may have been pruned while the peer was deciding.
    auto it = devices_.find(fingerprint);
    if (it != devices_.end()) it->second.trusted = true;
  }
  emit_devices();
  co_return LanResult<void>{};
}

// Asks the peer for its sync data and returns the payload as received, without storing it. The
// statuses are sorted as in pair().
asio::awaitable<LanResult<std::string>> LanService::sync_pull(std::string fingerprint) {
  auto self = shared_from_this();
  auto device = lookup(fingerprint);
  if (!device) co_return device.error();
  auto client = tls::client(https(), https() ? std::optional(device->fingerprint) : std::nullopt, &identity_);
  if (!client) co_return client.error();
  messages::SyncRequest req{local_device_info()};
  const tcp::endpoint ep = peer_endpoint(device.value());
  std::string target = "/api/zorvantel/v1/sync", body = write_json(req), type = "application/json";
  auto answer = co_await client->request(ep, http::verb::post, std::move(target), std::move(body), std::move(type),
                                         options_.sync_limit);
  if (!answer) co_return answer.error();
  unsigned status = answer->status;
  if (status == 200) {
    auto parsed = read_sync_response(answer->body);
    // Index 0 is the parsed value and anything else a parse error, so a 200 with an unreadable
    // body is still a failure.
    if (parsed.index() != 0) co_return LanError::http("error decoding response body");
    co_return std::get<0>(std::move(parsed)).payload;
  }
  if (status == 403) co_return LanError{ErrorKind::Rejected, {}, {}};
  if (status >= 400 && status <= 599) co_return http_status_error(status);
  co_return LanError::protocol("同步应答异常");
}

asio::awaitable<LanResult<storage::HistoryRow>> LanService::send_text(std::string fingerprint, std::string text) {
  auto self = shared_from_this();
  // Checked before the lookup and the request, so an invalid text never leaves this machine.
  if (auto ok = messages::validate_text(text); !ok) co_return ok.error();
  auto device = lookup(fingerprint);
  if (!device) co_return device.error();
  messages::TextRequest req{uuid_v4(), local_device_info(), text};
  // Copied because the request is moved into the send, and the history row needs the same id.
  std::string id = req.id;
  std::string base = transport::base_url(https(), peer_endpoint(device.value()));
  std::optional<std::string> expected;
  if (https()) expected = device->fingerprint;
  auto sent = co_await messages::send_text(std::move(base), std::move(expected), identity_, std::move(req),
                                           options_.text_limit);
  if (!sent) co_return sent.error();
  // Built only after the peer has taken the text, so a failed send leaves no row.
  auto row = messages::history_row(id, "send", device->alias, text);
  row.peer_fingerprint = fingerprint;
  // An error from here on means the text was delivered but could not be recorded.
  if (auto stored = store_->insert_text(row, fingerprint); !stored) co_return stored.error();
  co_return row;
}

// ---- devices ----------------------------------------------------------------------------------------------------

asio::awaitable<LanResult<DiscoveredDevice>> LanService::add_manual_device(tcp::endpoint addr) {
  auto self = shared_from_this();
  // The same rule as peer_endpoint(): an unspecified address stands for this machine.
  if (addr.address().is_unspecified()) addr = tcp::endpoint(asio::ip::address_v4::loopback(), addr.port());
  // No fingerprint is expected, because the peer's identity is not known until it has described
  // itself; scan_targets() does the same.
  auto client = tls::client(https(), std::nullopt, &identity_);
  if (!client) co_return client.error();
  auto found = co_await scan::describe_device(client.value(), addr, store_, options_.info_limit);
  if (!found) co_return LanError::http(fmt::format("no device description from {}", addr.address().to_string()));
  // Listed exactly like a discovered peer, so it is also pruned unless probes or announcements
  // renew it.
  record_device(*found);
  co_return *found;
}

asio::awaitable<void> LanService::scan_subnet() {
  // Only works out the addresses; scan_targets() does the scan and takes its own hold on the
  // service.
  auto targets = scan::scan_targets(scan::kScanPort);
  co_await scan_targets(std::move(targets));
}

asio::awaitable<void> LanService::scan_targets(std::vector<tcp::endpoint> targets) {
  auto self = shared_from_this();
  if (targets.empty()) co_return;
  auto client = tls::client(https(), std::nullopt, &identity_);
  // Without a client the scan ends quietly, as there is no result to carry an error.
  if (!client) co_return;
  std::weak_ptr<LanService> weak = self;
  // Peers are recorded one by one as they answer, so the list grows during the scan instead of at
  // its end.
  std::function<void(DiscoveredDevice)> found = [weak](DiscoveredDevice d) {
    if (auto s = weak.lock()) s->record_device(d);
  };
  co_await scan::scan_subnet(std::move(targets), client.value(), store_, std::move(found), options_.scan);
}

asio::awaitable<void> LanService::refresh_devices() {
  auto self = shared_from_this();
  {
    // An extra announcement now, from the running beacon's document and interfaces; answers to it are
    // lost (the sockets close at once), peers still arrive through their own announcements.
    auto slot = co_await lock_slot(beacon_lock_);
    // The slot is held during the send, so stop_discovery() cannot take the beacon away in
    // between. With no beacon running only the current list is sent out.
    if (beacon_)
      discovery::send_announce_all(beacon_->addresses(), write_json(beacon_->announcement()),
                                   discovery_log("lan_service::discovery"));
  }
  emit_devices();
}

// ---- answers --------------------------------------------------------------------------------------------------------

LanResult<void> LanService::respond_incoming(const std::string& task, bool accept, std::optional<std::string> dir) {
  std::optional<fs::path> into;
  // A folder counts only with an acceptance. It is checked before the approver is told, so after a
  // bad folder the request is still waiting and can be answered again.
  if (accept && dir) {
    auto checked = check_directory(*dir);
    if (!checked) return LanError::config(fmt::format("Invalid receive directory: {}", checked.error().text()));
    into = checked.value();
  }
  auto r = approver_->respond_incoming(task, accept, into);
  if (!r) return LanError::protocol(r.error());
  return {};
}

LanResult<void> LanService::respond_pair(const std::string& request, bool accept) {
  auto r = approver_->respond_pair(request, accept);
  if (!r) return LanError::protocol(r.error());
  return {};
}

LanResult<void> LanService::respond_sync(const std::string& request, bool accept, std::string payload) {
  // A refusal is passed as no value, so accepting with an empty payload still counts as accepting.
  auto r = approver_->respond_sync(request, accept ? std::optional(std::move(payload)) : std::nullopt);
  if (!r) return LanError::protocol(r.error());
  return {};
}

}  // namespace lan_service
