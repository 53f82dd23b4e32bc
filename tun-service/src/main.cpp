/*
 * Runs the root daemon that owns the TUN core process, the kill switch and the resolver changes,
 * and installs that daemon. The loop in daemon accepts connections and is the one place that
 * drives Engine; detached reader threads just decode a request and queue it, and handle then
 * checks for replay, performs the action, ticks the engine and replies. Engine keeps two states
 * apart: running_ is the current core, while protection_ mirrors a record on disk that outlives
 * both the core and the daemon until unblock removes it.
 */
#include "main.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "tun-service/src/config_checks.hpp"
#include "tun-service/src/rule_cache.hpp"
#include "tun-service/src/utf8.hpp"

namespace daemon_main {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::fail;
using zv::json;
using zv::Result;
using zv::Status;

namespace {

// Parses a whole document, refusing a member name repeated in any object (later ones would silently
// win otherwise) and anything but white space after it.
std::optional<json> parse_strict(std::string_view text) {
  // Holds one set of names per object still open, so a name may recur at another level:
  // {"a":{"a":1}} passes, while {"a":1,"a":2} fails its second insert.
  std::vector<std::set<std::string>> stack;
  bool repeated = false;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        stack.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        // Returning false from the callback would merely discard the value and let the parse go
        // on, so a flag carries the refusal past the parse.
        if (!stack.empty() && !stack.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default:
        break;
    }
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), callback);
    if (repeated) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void print_err(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)zv::write_all(2, line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Protection record

std::string Protection::to_text() const {
  zv::ordered_json out = zv::ordered_json::object();
  out["bypass"] = bypass;
  out["switching"] = switching;
  return out.dump();
}

// Accepts exactly the two members that to_text writes. Anything missing, unknown, repeated or of
// the wrong type is a failure, which load_protection answers by blocking rather than by guessing.
Result<Protection> Protection::from_text(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc || !doc->is_object()) return fail("protection record is not a JSON object");
  Protection p;
  bool has_bypass = false, has_switching = false;
  for (const auto& [name, value] : doc->items()) {
    if (name == "bypass") {
      if (!value.is_array()) return fail("`bypass` is not a list of texts");
      for (const auto& e : value) {
        if (!e.is_string()) return fail("`bypass` is not a list of texts");
        p.bypass.push_back(e.get<std::string>());
      }
      has_bypass = true;
    } else if (name == "switching") {
      if (!value.is_boolean()) return fail("`switching` is not a boolean");
      p.switching = value.get<bool>();
      has_switching = true;
    } else {
      return fail(fmt::format("unknown member `{}`", name));
    }
  }
  if (!has_bypass) return fail("missing member `bypass`");
  if (!has_switching) return fail("missing member `switching`");
  return p;
}

// ---------------------------------------------------------------------------------------------------
// Engine

Engine::Engine(fs::path root, std::unique_ptr<platform::Guard> guard, std::unique_ptr<system_dns::SystemDns> dns,
               runtime_log::Handle log)
    : root_(std::move(root)),
      dns_refreshed_(Clock::now()),
      guard_(std::move(guard)),
      dns_(std::move(dns)),
      log_(std::move(log)) {}

// Puts the resolver back and ends the core, but neither releases the guard nor removes
// protection.json, so the next daemon's load_protection finds the record again.
Engine::~Engine() {
  (void)dns_->restore();
  log_.reset();
  end_session();
}

void Engine::note(std::string_view text) {
  if (!log_) {
    print_err(text);
    return;
  }
  std::lock_guard lock(log_->mutex);
  if (auto r = log_->log.append(text); !r) print_err(fmt::format("Log write failed: {}", r.error()));
}

// Does nothing without a session. It leaves protection_ and blocking_ as they are, so a block
// outlasts the core, and it leaves runtime.json for Stop and tick to remove.
void Engine::end_session() {
  if (!running_) return;
  platform::terminate(running_->child);
  if (running_->ready_file) {
    std::error_code ec;
    fs::remove(*running_->ready_file, ec);
  }
  running_.reset();  // the handle's destructor reaps whatever is left and closes the pipes
}

// Runs one action against the current state; handle copies a failure into the reply's error. The
// static_assert in the last branch makes a newly added action type fail to compile instead of
// being treated as Release.
Status Engine::perform(const protocol::Action& action) {
  using A = protocol::Action;
  return std::visit(
      [&](const auto& a) -> Status {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::Status>) {
          return {};
        } else if constexpr (std::is_same_v<T, A::ProtectSwitch>) {
          // Both flags are needed: a recorded switch whose guard failed to engage is tried again.
          // The block for a switch has an empty bypass list, since the exclusions of the next
          // session are not known yet.
          if (switching_ && blocking_) return {};
          return protect({}, true);
        } else if constexpr (std::is_same_v<T, A::FinishSwitch>) {
          if (auto v = validate_ready(a.session, a.arm); !v) return v;
          if (switching_) {
            if (a.arm) {
              // Replaces the switch's empty bypass list with this session's exclusions and records
              // that the switch is over.
              if (auto r = protect(running_->bypass, false); !r) return r;
            } else {
              if (auto r = unblock(); !r) return r;
            }
            running_->kill_switch = a.arm;
            running_->last_heartbeat = Clock::now();
            return {};
          }
          // With no switch under way the guard is not touched; the request must agree with what is
          // in force. For example, arm=true while blocking_ is false is refused, and arm=false
          // passes only if blocking_ and the session's kill_switch are both false.
          if (blocking_ != a.arm || (!a.arm && running_->kill_switch)) return fail("native.connectionBusy");
          running_->kill_switch = a.arm;
          return {};
        } else if constexpr (std::is_same_v<T, A::Start>) {
          return apply(a);
        } else if constexpr (std::is_same_v<T, A::Heartbeat>) {
          if (!running_) return fail("native.tunCoreStopped");
          if (running_->session != a.session) return fail("native.tunSessionChanged");
          running_->last_heartbeat = Clock::now();
          return {};
        } else if constexpr (std::is_same_v<T, A::Stop>) {
          // Succeeds when no session runs, so a stop can be repeated. A resolver failure is noted
          // but does not keep the core alive. The block is left in place; only Release or an
          // unarmed FinishSwitch lifts it.
          if (running_ && running_->session != a.session) return fail("native.tunSessionForeign");
          if (auto r = dns_->restore(); !r) note(fmt::format("Resolver restore failed: {}", r.error()));
          end_session();
          std::error_code ec;
          fs::remove(root_ / "runtime.json", ec);
          return {};
        } else if constexpr (std::is_same_v<T, A::Arm>) {
          if (auto v = validate_ready(a.session, true); !v) return v;
          // Confirms a block that is already in force and installs nothing itself; apply or a
          // switch must have engaged it before.
          if (protection_ && blocking_) {
            running_->kill_switch = true;
            return {};
          }
          return fail("native.tunServiceOperationIncomplete");
        } else {
          static_assert(std::is_same_v<T, A::Release>);
          // Needs no session id, so the block can still be lifted after the core has died.
          if (auto r = unblock(); !r) return r;
          if (running_) running_->kill_switch = false;
          return {};
        }
      },
      action.value);
}

// The session must be the running one and already marked ready, which tick does, so a call right
// after a start fails until a tick has read the ready file. The last check catches a core that
// exited since that tick.
Status Engine::validate_ready(std::string_view session, bool tun) {
  if (!running_) return fail("native.tunCoreStopped");
  if (running_->session != session || !running_->ready || (tun && !running_->has_tun))
    return fail("native.tunSessionChanged");
  if (running_->child.try_wait()) return fail("native.tunCoreStopped");
  return {};
}

Status Engine::apply(const protocol::Action::Start& start) {
  if (!protocol::valid_id(start.session)) return fail("native.tunSessionIdInvalid");
  if (running_) {
    // A repeated start for the running session succeeds and leaves the core alone.
    if (running_->session == start.session) return {};
    return fail("native.tunSessionExists");
  }
  auto checked = config_checks::safe_config(start.config);
  if (!checked) return std::move(checked).take_error();
  json config = std::move(*checked);
  bool has_tun = false;
  for (const auto& inbound : config["inbounds"])
    if (inbound.is_object() && inbound.value("type", json()) == "tun") has_tun = true;
  if (start.kill_switch && !has_tun) return fail("native.tunSessionChanged");
  // The interface name is fixed whatever the configuration asked for: an inbound naming "tun0"
  // still comes up as "zorvantel0".
  for (auto& inbound : config["inbounds"])
    if (inbound.is_object() && inbound.value("type", json()) == "tun") inbound["interface_name"] = "zorvantel0";
  const auto exclusions = config_checks::route_exclusions(config);

  // The block goes up before the core starts, so no traffic slips out in between, and it stays if
  // a later step fails. During a switch the existing block is kept and FinishSwitch swaps in the
  // exclusions. The second branch covers a recorded protection whose guard is not engaged: it must
  // take hold before this core may start, even if this start asks for no kill switch.
  if (start.kill_switch && !switching_) {
    if (auto r = protect(exclusions, false); !r) return r;
  } else if (protection_ && !blocking_) {
    if (auto r = enforce_protection(); !r) return r;
  }

  rule_cache::configure(config, root_);
  std::string text;
  try {
    // Invalid UTF-8 in a text is replaced instead of making dump throw.
    text = config.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const fs::path runtime = root_ / "runtime.json";
  if (auto w = platform::secure_write(runtime, text, 0600); !w) return w;

  {
    auto check = platform::core_command(root_);
    check.argv.insert(check.argv.end(), {"check", "-c", runtime.string()});
    check.options.null_output = true;
    auto child = zv::spawn(check.argv, check.options);
    if (!child) return std::move(child).take_error();
    // The check is a fresh process that parses the whole configuration; on a loaded machine its start
    // alone can take seconds. The limit stays under the client's 12 s wait for this reply.
    const auto started = Clock::now();
    for (;;) {
      if (auto status = child->try_wait()) {
        if (status->success()) break;
        return fail("native.tunConfigRejected");
      }
      if (Clock::now() - started > 9s) {
        // SIGKILL cannot be ignored, so the wait that follows ends and leaves no zombie.
        child->signal(SIGKILL);
        child->wait();
        return fail("native.tunConfigCheckTimeout");
      }
      std::this_thread::sleep_for(30ms);
    }
  }

  auto fresh = runtime_log::RuntimeLog::open(root_ / "logs");
  if (!fresh) return std::move(fresh).take_error();
  {
    // What drain returns is thrown away here, so that fill does not hand it to the client as
    // output of the new session.
    std::lock_guard lock((*fresh)->mutex);
    (void)(*fresh)->log.drain();
  }
  log_ = *fresh;

  const fs::path marker = root_ / ("ready-" + start.session);
  std::error_code ec;
  // A file left by an earlier run with the same id would hold the very text tick looks for and
  // mark the new core ready too early.
  fs::remove(marker, ec);

  auto run = platform::core_command(root_);
  (*run.options.env)["ZORVANTEL_READY_FILE"] = marker.string();
  (*run.options.env)["ZORVANTEL_READY_TOKEN"] = start.session;
  run.argv.insert(run.argv.end(), {"run", "-c", runtime.string()});
  run.options.capture_stdout = true;
  run.options.capture_stderr = true;
  auto child = zv::spawn(run.argv, run.options);
  if (!child) return std::move(child).take_error();
  (void)runtime_log::capture(child->release_stdout(), log_);
  (void)runtime_log::capture(child->release_stderr(), log_);

  Running r;
  r.session = start.session;
  r.bypass = exclusions;
  r.ready_file = marker;
  // Counted from here, not from the request's arrival, so the time spent on the configuration
  // check is not held against the client.
  r.last_heartbeat = Clock::now();
  r.child = std::move(*child);
  r.has_tun = has_tun;
  // Assigned only once complete, so a failure in any earlier step leaves no half-filled session.
  running_ = std::move(r);
  if (has_tun) (void)dns_->apply();
  dns_refreshed_ = Clock::now();
  return {};
}

// Called on each pass of the daemon loop and again after each action. Guard retries come before
// the test for a session because protection must be restored even when no core runs.
void Engine::tick() {
  if (log_) {
    std::lock_guard lock(log_->mutex);
    // Uses print_err because note would take the log's mutex again while it is held here.
    if (auto r = log_->log.maintain(); !r) print_err(fmt::format("Log maintenance failed: {}", r.error()));
  }
  // After a failed attempt the next one waits for guard_retry_: a failure at second 10 is retried
  // at second 12 or later.
  if (protection_ && !blocking_ && (!guard_retry_ || Clock::now() >= *guard_retry_)) (void)enforce_protection();
  if (!running_) return;
  if (!running_->ready && running_->ready_file) {
    // The content must equal the session id exactly, so a missing or half-written file just means
    // another look on the next tick.
    if (auto content = platform::read_whole(*running_->ready_file); content && *content == running_->session)
      running_->ready = true;
  }
  const bool late = Clock::now() - running_->last_heartbeat > kHeartbeatLate;
  const bool exited = running_->child.try_wait().has_value();
  // A client that stops sending heartbeats is treated like a dead core. Protection is not touched,
  // so traffic stays blocked if the kill switch was engaged.
  if (exited || late) {
    end_session();
    std::error_code ec;
    fs::remove(root_ / "runtime.json", ec);
    (void)dns_->restore();
    return;
  }
  if (running_->has_tun && Clock::now() - dns_refreshed_ > 10s) {
    // The time is taken before the refresh, so a failing refresh also waits its 10 s and does not
    // repeat on each tick.
    dns_refreshed_ = Clock::now();
    if (auto r = dns_->refresh(); !r) note(fmt::format("Resolver refresh failed: {}", r.error()));
  }
}

// Only a missing file means that no protection was asked for. It has to run before requests are
// served, so that a block recorded by an earlier daemon is back in force first.
void Engine::load_protection() {
  auto text = platform::read_whole(root_ / "protection.json");
  if (!text && text.error() == platform::kMissing) return;
  Result<Protection> record = text ? Protection::from_text(*text) : Result<Protection>(std::move(text).take_error());
  if (!record) {
    note(fmt::format("Kill switch record unavailable; retaining protection: {}", record.error()));
    // An unreadable or malformed record counts as protection with no exclusions. Marking it as a
    // switch lets a later FinishSwitch settle it, either with a session's own exclusions or by
    // lifting it.
    protection_ = Protection{{}, true};
  } else {
    protection_ = std::move(*record);
  }
  switching_ = protection_->switching;
  (void)enforce_protection();
}

Status Engine::enforce_protection() {
  if (!protection_) return {};
  auto r = guard_->engage(protection_->bypass);
  if (r) {
    blocking_ = true;
    guard_retry_.reset();
    guard_error_.reset();
    return {};
  }
  blocking_ = false;
  guard_retry_ = Clock::now() + 2s;
  // Noted only when the text differs from the last failure, so a guard that fails the same way
  // every 2 s fills one log line. A success clears guard_error_, and the next failure is noted
  // again.
  if (guard_error_ != r.error()) note("Kill switch could not install protection: " + r.error());
  guard_error_ = r.error();
  return r;
}

// The record reaches the disk before the guard is engaged, so a crash in between leaves protection
// requested and the next daemon engages it. If the write fails, nothing has changed; if the guard
// fails, the record stays and tick keeps trying.
Status Engine::protect(std::vector<std::string> bypass, bool switching) {
  Protection record{std::move(bypass), switching};
  if (auto w = platform::secure_write(root_ / "protection.json", record.to_text(), 0600); !w) return w;
  protection_ = std::move(record);
  switching_ = switching;
  return enforce_protection();
}

Status Engine::unblock() {
  // On failure protection_ and the file are kept, so the protection still counts as requested.
  if (auto r = guard_->release(); !r) {
    guard_error_ = r.error();
    return fail("native.tunGuardReleaseFailed");
  }
  const fs::path file = root_ / "protection.json";
  // A file already gone is fine. If it cannot be removed, the guard is engaged again, because the
  // record left on disk would bring the block back at the next start anyway. The flags are cleared
  // only once both steps have succeeded.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    (void)enforce_protection();
    return fail("native.tunGuardReleaseFailed");
  }
  blocking_ = false;
  switching_ = false;
  protection_.reset();
  guard_retry_.reset();
  guard_error_.reset();
  return {};
}

void Engine::fill(protocol::Response& response, bool drain) {
  response.running = running_.has_value();
  response.ready = running_ && running_->ready;
  response.session = running_ ? std::optional<std::string>(running_->session) : std::nullopt;
  // handle sets drain only for a heartbeat that succeeded, so other replies carry no log lines and
  // leave them for the next heartbeat.
  if (drain && log_) {
    std::lock_guard lock(log_->mutex);
    response.logs = log_->log.drain();
  }
  response.blocking = blocking_;
  response.protection_requested = protection_.has_value();
  response.protection_error = guard_error_;
}

// ---------------------------------------------------------------------------------------------------
// Reading and admission

Result<protocol::Request> read_request(int fd, const protocol::Key& key) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(zv::os_error_text(errno));
  protocol::FdStream stream(fd);
  // The deadline is a point in time for the whole message, so a client that sends slowly does not
  // gain more time with each byte.
  stream.set_read_deadline(protocol::FdStream::Clock::now() + 2s);
  return protocol::read_message<protocol::Request>(stream, key, protocol::kRequestLabel);
}

// A TCP connection carries no user id, so this asks the kernel, over netlink, who owns the socket
// at the other end. That works because the client is on the same machine. Any failure gives
// nullopt, which daemon counts under ReaderSlots::kUnknown.
std::optional<uid_t> peer_uid(int fd) {
  sockaddr_in peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || peer.sin_family != AF_INET)
    return std::nullopt;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return std::nullopt;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  // The peer's own socket: its source is our peer, its destination our local end.
  query.request.id.idiag_sport = peer.sin_port;
  // Ports and addresses are already in network byte order, as the request expects, so they are
  // copied unconverted. For a client on port 50000, sport is 50000 and dport is the daemon's port.
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // This runs on the daemon's loop, so an answer that does not come may hold it up for 1 s at
  // most.
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(nl);
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(nl, buffer, sizeof buffer, 0);
  ::close(nl);
  if (n < 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buffer);
  for (auto left = static_cast<unsigned>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // An error message, such as the one for a socket that no longer exists, has another type and
    // leaves the user unknown.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return static_cast<uid_t>(msg->idiag_uid);
  }
  return std::nullopt;
}

namespace {

// An owned descriptor.
class Socket {
 public:
  explicit Socket(int fd = -1) noexcept : fd_(fd) {}
  // The source is left at -1, so its destructor does not close the descriptor a second time.
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The connection travels with its request, so dropping an item at any point also closes the
// connection.
struct Queued {
  protocol::Request request;
  Socket connection;
};

// Multi-producer queue that never waits: a full queue refuses the offer.
class RequestQueue {
 public:
  // Moves from the item only when there is room. After a refusal the reader's temporary still owns
  // the connection and closes it, so the client gets no reply.
  bool offer(Queued&& item) {
    std::lock_guard lock(mutex_);
    if (items_.size() >= kQueueCapacity) return false;
    items_.push_back(std::move(item));
    return true;
  }
  std::optional<Queued> take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Queued q = std::move(items_.front());
    items_.pop_front();
    return q;
  }

 private:
  std::mutex mutex_;
  std::deque<Queued> items_;
};

// Reader slots: at most kMaxReaders in all and kMaxReadersPerUser per local user. A connection whose
// user cannot be told is counted under a bucket of its own, so it cannot exceed one user's share.
class ReaderSlots {
 public:
  // Real user ids are unsigned and widened to 64 bits, so -1 cannot collide with one.
  static constexpr std::int64_t kUnknown = -1;
  bool take(std::int64_t user) {
    std::lock_guard lock(mutex_);
    if (total_ >= kMaxReaders) return false;
    auto& mine = per_user_[user];
    if (mine >= kMaxReadersPerUser) return false;
    ++mine;
    ++total_;
    return true;
  }
  void give_back(std::int64_t user) {
    std::lock_guard lock(mutex_);
    --total_;
    // Must be called once for each successful take. Entries that reach zero are erased, so the map
    // holds only users with a reader at work.
    if (--per_user_[user] == 0) per_user_.erase(user);
  }

 private:
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::map<std::int64_t, std::size_t> per_user_;
};

// Held through a shared_ptr because detached readers may still be using it after daemon has
// returned.
struct Shared {
  RequestQueue queue;
  ReaderSlots slots;
};

// Owns one slot for as long as it reads, not while the request waits in the queue, which has its
// own limit. A request that cannot be read or queued ends with its connection closed and no reply.
void reader(Socket connection, protocol::Key key, std::shared_ptr<Shared> shared, std::int64_t user) {
  auto request = read_request(connection.get(), key);
  if (request) (void)shared->queue.offer(Queued{std::move(*request), std::move(connection)});
  shared->slots.give_back(user);
}

void handle(Engine& engine, protocol::ReplayGuard& replay, Queued item, const protocol::Key& key,
            const std::optional<std::string>& core_digest, const std::optional<std::string>& helper_digest) {
  if (!replay.accept(item.request.id, item.request.time)) return;  // closed without a reply
  const auto outcome = engine.perform(item.request.action);
  // Ticking before the reply is filled lets it report the present state: a core that has just
  // exited already shows as not running.
  engine.tick();
  protocol::Response response;
  response.id = item.request.id;
  const bool heartbeat = std::holds_alternative<protocol::Action::Heartbeat>(item.request.action.value);
  engine.fill(response, heartbeat && outcome.ok());
  if (!outcome) response.error = outcome.error();
  response.core_sha256 = core_digest;
  response.helper_sha256 = helper_digest;
  protocol::FdStream stream(item.connection.get());
  // Replies are written on the daemon's loop, so a client that does not read must not hold up the
  // others for long.
  stream.set_write_timeout(2000ms);
  (void)protocol::write_message(stream, key, protocol::kResponseLabel, response);
}

}  // namespace

Status daemon() {
  const fs::path root = platform::root();
  auto credentials_text = platform::read_whole(root / "credentials.json");
  if (!credentials_text) return std::move(credentials_text).take_error();
  auto credentials = protocol::Credentials::from_text(*credentials_text);
  if (!credentials) return fail("Service credentials are corrupt");
  const protocol::Key key = credentials->key;

  // The port is taken before the engine exists, so a second daemon fails here without touching the
  // guard, the resolver or a running core.
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(fmt::format("Service port is unavailable: {}", zv::os_error_text(errno)));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0)
    return fail(fmt::format("Service port is unavailable: {}", zv::os_error_text(errno)));
  if (::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK) != 0)
    return fail(zv::os_error_text(errno));

  // Taken once at startup and sent with each reply, so they describe the files as they were when
  // this daemon started.
  const auto core_digest = platform::file_digest(root / "vesmark-core");
  const auto helper_digest = platform::file_digest("/proc/self/exe");

  auto log = runtime_log::RuntimeLog::open(root / "logs");
  if (!log) return std::move(log).take_error();

  std::optional<Engine> engine;
  engine.emplace(root, std::make_unique<platform::SystemGuard>(root / "guard.nft"),
                 std::make_unique<system_dns::Platform>(root), *log);
  engine->load_protection();
  // Undoes resolver changes that an earlier daemon may have left behind when it did not end
  // normally.
  if (auto r = engine->dns().restore(); !r) engine->note(fmt::format("Resolver restore failed: {}", r.error()));

  protocol::ReplayGuard replay;
  auto shared = std::make_shared<Shared>();
  auto& stop = platform::stop_flag();
  Status outcome;
  while (!stop.load()) {
    engine->tick();
    bool idle = true;
    // The limits of 32 accepted and 32 handled per pass keep a flood of connections from starving
    // queued requests or the tick.
    for (int accepted = 0; accepted < 32; ++accepted) {
      Socket connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection.get() < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // A connection its client reset before we took it, or a passing shortage of descriptors or
        // memory, must not end the service for everyone; the next pass simply tries again.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EMFILE || errno == ENFILE ||
            errno == ENOBUFS || errno == ENOMEM)
          break;
        outcome = fail(zv::os_error_text(errno));
        break;
      }
      idle = false;
      const auto uid = peer_uid(connection.get());
      const std::int64_t user = uid ? static_cast<std::int64_t>(*uid) : ReaderSlots::kUnknown;
      if (!shared->slots.take(user)) continue;  // closed at once, no reply
      try {
        std::thread(reader, std::move(connection), key, shared, user).detach();
      } catch (const std::exception&) {
        shared->slots.give_back(user);  // the connection was closed by the failed start's unwinding
      }
    }
    // The breaks above leave only the accept loop; this one ends the service after an error that a
    // retry would not cure.
    if (!outcome) break;
    for (int handled = 0; handled < 32; ++handled) {
      auto item = shared->queue.take();
      if (!item) break;
      idle = false;
      handle(*engine, replay, std::move(*item), key, core_digest, helper_digest);
    }
    // Sleeps only after a pass that neither accepted nor handled anything, so a busy service
    // answers without delay and an idle one still ticks about every 40 ms.
    if (idle) std::this_thread::sleep_for(40ms);
  }
  // Runs the engine's destructor before returning, so the core is stopped and the resolver
  // restored by then.
  engine.reset();
  return outcome;
}

// ---------------------------------------------------------------------------------------------------
// Installation

namespace {

constexpr std::size_t kMaxManifest = 65536;
// The core is read whole to check and install exactly the bytes hashed. A release build is a few MiB; a
// sanitizer build, even stripped of debug sections, runs past 256 MiB.
constexpr std::size_t kMaxCore = 512UL * 1024 * 1024;

struct Install {
  std::string core;
  std::string core_sha256;
  protocol::Credentials credentials;
};

// All three members are required and no others are allowed. A member of the wrong type fails its
// condition and falls through to the refusal of unknown names.
std::optional<Install> decode_install(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Install out;
  bool core = false, digest = false, creds = false;
  for (const auto& [name, value] : doc->items()) {
    if (name == "core" && value.is_string()) {
      out.core = value.get<std::string>();
      core = true;
    } else if (name == "core_sha256" && value.is_string()) {
      out.core_sha256 = value.get<std::string>();
      digest = true;
    } else if (name == "credentials") {
      auto c = protocol::Credentials::from_json(value);
      if (!c) return std::nullopt;
      out.credentials = *c;
      creds = true;
    } else {
      return std::nullopt;
    }
  }
  if (!core || !digest || !creds) return std::nullopt;
  return out;
}

// Reads at most `limit` bytes from an open descriptor.
Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string out;
  std::array<char, 65536> buffer{};
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(zv::os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The core shipped beside the installing program. The manifest only vouches for its digest: the
// program runs as root, so which file becomes the root-run core is never left to the manifest's
// author.
Result<fs::path> beside_core() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(zv::os_error_text(ec.value()));
  const fs::path dir = self.parent_path();
  for (const char* name : {"vesmark-core", "vesmark-core-x86_64-unknown-linux-gnu"}) {
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) == 0) return dir / name;
  }
  return dir / "vesmark-core";
}

}  // namespace

// Checks everything before changing anything: the manifest, the core's digest and this program's
// own bytes are all in memory before the old service is stopped. Registration comes last, when the
// programs and credentials are in place.
Status install(const fs::path& manifest) {
  if (auto a = platform::require_admin(); !a) return a;
  std::string manifest_text;
  {
    const int fd = ::open(manifest.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(zv::os_error_text(errno));
    // One byte more than allowed is read to tell a full file from an oversized one: 65536 bytes
    // pass, while 65537 are refused below.
    auto r = read_up_to(fd, kMaxManifest + 1);
    ::close(fd);
    if (!r) return std::move(r).take_error();
    manifest_text = std::move(*r);
  }
  if (manifest_text.size() > kMaxManifest) return fail("Install manifest is too large");
  auto record = decode_install(manifest_text);
  if (!record) return fail("Install manifest is invalid");

  auto core_path = beside_core();
  if (!core_path) return std::move(core_path).take_error();
  std::string core;
  {
    const int fd = ::open(core_path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(zv::os_error_text(errno));
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file whose type is checked is the one
    // that is read.
    if (::fstat(fd, &st) != 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(zv::os_error_text(e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail("Install source is not a regular file");
    }
    auto r = read_up_to(fd, kMaxCore + 1);
    ::close(fd);
    if (!r) return std::move(r).take_error();
    core = std::move(*r);
  }
  if (core.size() > kMaxCore) return fail("Install file verification failed");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(core.data(), core.size(), md, &md_len, EVP_sha256(), nullptr);
  if (zv::hex_encode(std::string_view(reinterpret_cast<const char*>(md), md_len)) != record->core_sha256)
    return fail("Install file verification failed");

  auto self = platform::read_whole("/proc/self/exe");
  if (!self) return std::move(self).take_error();

  if (auto r = platform::prepare_root(); !r) return r;
  if (auto r = platform::stop_existing(); !r) return r;
  const fs::path root = platform::root();
  if (auto w = platform::secure_write(root / "vesmark-tun-service", *self, 0700); !w) return w;
  if (auto w = platform::secure_write(root / "vesmark-core", core, 0700); !w) return w;
  for (const char* stale : {"corvelay", "corvelay.exe", "libcronet.dll"}) {
    std::error_code ec;
    fs::remove(root / stale, ec);
  }
  if (auto w = platform::secure_write(root / "credentials.json", record->credentials.to_text(), 0600); !w) return w;
  return platform::register_service();
}

// ---------------------------------------------------------------------------------------------------
// Entry

int run(int argc, char** argv) {
  // A client that goes away before its reply, or a core that closes its pipe, must not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Usage is the default failure, replaced only when an option and its argument count both match.
  // "--install" without a path therefore prints the usage text and returns 1.
  Status outcome = fail(std::string(kUsage));
  if (!args.empty() && utf8::valid(args[0])) {
    if (args[0] == "--install" && args.size() == 2) {
      outcome = install(fs::path(std::string(args[1])));
    } else if (args[0] == "--serve" && args.size() == 1) {
      outcome = platform::require_admin();
      if (outcome) outcome = platform::serve(daemon);
    } else if (args[0] == "--uninstall" && args.size() == 1) {
      outcome = platform::require_admin();
      if (outcome) outcome = platform::uninstall();
    }
  }
  if (outcome) return 0;
  print_err(outcome.error());
  return 1;
}

}  // namespace daemon_main
