#include "transport.hpp"
#include "common/cloexec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <fmt/format.h>

#include "lan-service/src/blocking.hpp"
#include "lan-service/src/checksum.hpp"
#include "lan-service/src/security.hpp"
#include "lan-service/src/tls.hpp"

namespace lan_service::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

protocol::DeviceInfo with_verified_fp(protocol::DeviceInfo info, const VerifiedPeer& peer) {
  info.fingerprint = peer.value_or(std::string());
  return info;
}

void note_peer(const AppState& state, const protocol::DeviceInfo& info, const asio::ip::address& ip) {
  if (info.fingerprint.empty() || !state.discovered) return;
  try {
    state.discovered(Discovered{info, tcp::endpoint(ip, info.port.value_or(kDefaultPort))});
  } catch (...) {
    // A closed channel drops the message; the request is answered as usual.
  }
}

void finish_session_file(const AppState& state, const std::string& session_id, const std::string& file_id) {
  std::lock_guard lock(state.sessions->mu);
  auto it = state.sessions->map.find(session_id);
  if (it == state.sessions->map.end()) return;
  it->second.files.erase(file_id);
  if (it->second.files.empty()) state.sessions->map.erase(it);
}

void CancelToken::cancel() {
  std::map<std::uint64_t, std::function<void()>> fire;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    fire.swap(waiters_);
  }
  for (auto& [id, fn] : fire) fn();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::uint64_t CancelToken::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      std::uint64_t id = next_++;
      waiters_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return UINT64_MAX;
}

void CancelToken::forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

std::shared_ptr<CancelRegistry> cancel_registry() { return std::make_shared<CancelRegistry>(); }

bool cancel_task(CancelRegistry& registry, const std::string& task_id) {
  std::shared_ptr<CancelToken> token;
  {
    std::lock_guard lock(registry.mu);
    auto it = registry.tokens.find(task_id);
    if (it == registry.tokens.end()) return false;
    token = it->second;
  }
  token->cancel();
  return true;
}

void send_update(const UpdateSender& updates, TransferUpdate u) {
  if (!updates) return;
  try {
    updates(std::move(u));
  } catch (...) {
    // A closed channel drops the message.
  }
}

ProgressReporter::ProgressReporter(UpdateSender updates, std::string task_id, std::uint64_t total)
    : task_id_(std::move(task_id)), last_(std::chrono::steady_clock::now()), updates_(std::move(updates)), total_(total) {}

void ProgressReporter::report(std::uint64_t done) {
  if (!updates_) return;
  auto now = std::chrono::steady_clock::now();
  if (done < total_ && now - last_ < std::chrono::milliseconds(200)) return;
  last_ = now;
  send_update(updates_, ProgressUpdate{done, total_, task_id_});
}

std::filesystem::path partial_path(const std::filesystem::path& final_path, const std::string& task_id) {
  constexpr std::size_t kNameMax = 255;
  std::string suffix = "." + task_id + std::string(kPartSuffix);
  std::string name = final_path.filename().string();
  if (name.size() + suffix.size() > kNameMax) {
    std::size_t keep = suffix.size() < kNameMax ? kNameMax - suffix.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return final_path.parent_path() / (name + suffix);
}

LanResult<std::filesystem::path> finalize_file(const std::filesystem::path& partial,
                                               const std::filesystem::path& final_path) {
  std::string name = final_path.filename().string();
  // "name (n).ext"; a leading dot is part of the name, not an extension.
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    std::filesystem::path candidate =
        n == 0 ? final_path : final_path.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    int e = errno;
    if (e == EEXIST) continue;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without no-replace renames: a hard link never replaces a file either.
      if (::link(partial.c_str(), candidate.c_str()) == 0) {
        ::unlink(partial.c_str());
        return candidate;
      }
      e = errno;
      if (e == EEXIST) continue;
    }
    return LanError::io(fmt::format("{}: {}", candidate.string(), std::strerror(e)));
  }
  return LanError::io(final_path.string() + ": no free name");
}

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";

enum class Route { Messages, PrepareUpload, Upload, UploadOffset, Cancel, Register, Pair, Sync, Info };

struct RouteEntry {
  std::string_view path;
  http::verb method;
  Route route;
};

// Registered in route order.
constexpr RouteEntry kRoutes[] = {
    {"/api/zorvantel/v1/messages", http::verb::post, Route::Messages},
    {"/api/localsend/v2/prepare-upload", http::verb::post, Route::PrepareUpload},
    {"/api/localsend/v2/upload", http::verb::post, Route::Upload},
    {"/api/zorvantel/v1/upload-offset", http::verb::post, Route::UploadOffset},
    {"/api/localsend/v2/cancel", http::verb::post, Route::Cancel},
    {"/api/localsend/v2/register", http::verb::post, Route::Register},
    {"/api/zorvantel/v1/pair", http::verb::post, Route::Pair},
    {"/api/zorvantel/v1/sync", http::verb::post, Route::Sync},
    {"/api/localsend/v2/info", http::verb::get, Route::Info},
};

// What a handler answers. `close` ends the connection after the answer (a body left unread, or a
// read that had to be cancelled); `gone` means the peer hung up and nothing is written.
struct Reply {
  http::status status = http::status::ok;
  std::string content_type;
  std::string body;
  std::string allow;
  bool close = false;
  bool gone = false;
  // Set by a handler that took the body over from the parser: whether part of it is still unread.
  std::optional<bool> body_left;
};

Reply empty(http::status s) { return Reply{s, {}, {}, {}, false, false, {}}; }
Reply text(http::status s, std::string body) { return Reply{s, std::string(kPlain), std::move(body), {}, false, false, {}}; }
Reply json_reply(std::string body) { return Reply{http::status::ok, std::string(kJson), std::move(body), {}, false, false, {}}; }
Reply ack_reply(http::status s, std::uint64_t received) {
  return Reply{s, std::string(kJson), write_json(UploadAck{received}), {}, false, false, {}};
}

// application/json or application/<subtype>+json, type and subtype case-insensitive, parameters allowed.
bool json_content_type(std::string_view v) {
  std::string_view essence = v.substr(0, v.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  std::string lower(essence);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto slash = lower.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == lower.size()) return false;
  std::string_view type = std::string_view(lower).substr(0, slash);
  std::string_view sub = std::string_view(lower).substr(slash + 1);
  if (type != "application") return false;
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

Reply query_rejection(const std::string& why) {
  return text(http::status::bad_request, "Failed to deserialize query string: " + why);
}

template <class T>
std::variant<T, Reply> parsed_body(ReadResult<T> r) {
  if (json_read::ok(r)) return std::get<0>(std::move(r));
  const auto& e = std::get<ReadError>(r);
  if (e.kind == json_read::ErrorKind::Syntax)
    return text(http::status::bad_request, "Failed to parse the request body as JSON: " + e.detail());
  return text(http::status::unprocessable_entity, "Failed to deserialize the JSON body into the target type: " + e.detail());
}

using Parser = http::request_parser<http::string_body>;

}  // namespace

// ---- server core ---------------------------------------------------------------------------------

struct Conn {
  explicit Conn(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  std::atomic<bool> busy{false};
  boost::asio::ip::address address;  // the peer's
  // Has finished its handshake and sent a whole request head; until then its place can be taken.
  std::atomic<bool> established{false};
};

struct Receiver::Core : std::enable_shared_from_this<Receiver::Core> {
  Core(asio::any_io_executor e, std::shared_ptr<asio::ssl::context> t, AppState s, ReceiverOptions o)
      : ex(e), acceptor(e), tls(std::move(t)), state(std::move(s)), opt(std::move(o)), drained(e, 1) {}

  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  AppState state;
  ReceiverOptions opt;
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t next_id = 0;
  std::atomic<bool> stopping{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> drained;

  void warn(const std::string& msg) const {
    if (opt.warn)
      opt.warn(msg);
    else
      std::fprintf(stderr, "WARN lan_service::transport: %s\n", msg.c_str());
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    if (stopping && conns.empty()) (void)drained.try_send(boost::system::error_code{});
  }

  static void cancel(const std::shared_ptr<Conn>& c) {
    asio::post(c->strand, [c] { c->cancel.emit(asio::cancellation_type::terminal); });
  }

  // Whether a connection still waiting for its handshake or first head gets the short limit.
  bool crowded() {
    std::lock_guard lock(mu);
    return conns.size() >= opt.max_connections * 3 / 4;
  }

  // Closes the oldest connection (of `from`, when given) that has sent nothing useful yet, or else the
  // oldest that sits idle between requests, so that a flood of idle connections cannot lock real peers
  // out; false when every one is handling a request. Called under `mu`.
  bool evict_waiting(const boost::asio::ip::address* from) {
    for (const bool idle_too : {false, true}) {
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        const auto& c = it->second;
        if ((from && c->address != *from) || c->busy || (c->established && !idle_too)) continue;
        cancel(c);
        conns.erase(it);
        return true;
      }
    }
    return false;
  }
};

namespace {

using Core = Receiver::Core;

// Reads whatever the peer sends while a handler waits, so that a hang-up is noticed; data it sends
// meanwhile is kept in `buf`. Ends when the peer closes, errs, or floods.
template <class Stream>
asio::awaitable<void> watch_close(Stream& s, beast::flat_buffer& buf) {
  for (;;) {
    if (buf.size() > kHeaderLimit) co_return;
    auto [ec, n] = co_await s.async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buf.commit(n);
  }
}

// After answering a request whose body was left unread (413, 404, ...), reads and discards what the
// peer still sends, up to a cap and for at most 2 s, before the connection is closed: a client that
// writes its whole body before reading then sees the answer instead of a reset.
template <class Stream>
asio::awaitable<void> linger(Core& core, Stream& s) {
  constexpr std::size_t kCap = 8 * 1024 * 1024;
  beast::get_lowest_layer(s).expires_after(std::min<std::chrono::milliseconds>(core.opt.body_timeout, std::chrono::seconds(2)));
  std::vector<char> scratch(64 * 1024);
  std::size_t total = 0;
  while (total < kCap) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    total += n;
  }
}

template <class Stream>
asio::awaitable<std::variant<std::string, Reply>> read_json_body(Core& core, Stream& s, beast::flat_buffer& buf,
                                                                 Parser& p, std::size_t limit) {
  bool unread = !p.is_done();
  if (!json_content_type(p.get()[http::field::content_type])) {
    Reply r = text(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
    r.close = unread;
    co_return r;
  }
  if (auto len = p.content_length(); len && *len > limit) {
    Reply r = text(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    r.close = true;
    co_return r;
  }
  if (unread) {
    p.body_limit(limit);
    beast::get_lowest_layer(s).expires_after(core.opt.body_timeout);
    auto [ec, n] = co_await http::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::body_limit) {
      Reply r = text(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
      r.close = true;
      co_return r;
    }
    if (ec) {
      Reply r = text(http::status::bad_request, "Failed to buffer the request body: " + ec.message());
      r.close = true;
      co_return r;
    }
  }
  co_return std::move(p.get().body());
}

// Looks the upload query up in the session table: the final path of the file, with
// copies of what the caller needs, or the answer.
struct Lookup {
  std::filesystem::path final_path;
  std::filesystem::path part_path;
  PendingFile file;
  std::string peer_alias;
  std::string peer_fingerprint;
};

std::variant<Lookup, Reply> session_lookup(const AppState& state, const UploadParams& q) {
  Lookup out;
  std::filesystem::path dir;
  {
    std::lock_guard lock(state.sessions->mu);
    auto it = state.sessions->map.find(q.session_id);
    if (it == state.sessions->map.end()) return empty(http::status::conflict);
    auto f = it->second.files.find(q.file_id);
    if (f == it->second.files.end()) return empty(http::status::forbidden);
    if (f->second.token != q.token) return empty(http::status::forbidden);
    dir = it->second.dir;
    out.file = f->second;
    out.peer_alias = it->second.peer_alias;
    out.peer_fingerprint = it->second.peer_fingerprint;
  }
  auto path = security::resolve_within(dir, out.file.file.file_name);
  if (!path) return empty(http::status::bad_request);
  out.final_path = path.value();
  out.part_path = partial_path(out.final_path, out.file.task_id);
  return out;
}

template <class Stream>
asio::awaitable<Reply> prepare_upload(Core& core, Stream& s, beast::flat_buffer& buf, Parser& p,
                                      const tcp::endpoint& remote, const VerifiedPeer& fp) {
  auto body = co_await read_json_body(core, s, buf, p, kDefaultBodyLimit);
  if (body.index() == 1) co_return std::get<Reply>(std::move(body));
  auto parsed = parsed_body(read_prepare_upload_request(std::get<0>(body)));
  if (parsed.index() == 1) co_return std::get<Reply>(std::move(parsed));
  auto req = std::get<0>(std::move(parsed));
  const AppState& state = core.state;

  protocol::DeviceInfo info = with_verified_fp(std::move(req.info), fp);
  for (const auto& [id, f] : req.files)
    if (f.file_type == kTextMime) co_return empty(http::status::bad_request);
  note_peer(state, info, remote.address());
  // Bounded table: a full one is refused before the user is bothered.
  if (state.sessions->size() >= state.sessions->max_sessions) co_return empty(http::status::too_many_requests);

  std::string session_id = uuid_v4();
  // The approval may wait for the user; a peer that hangs up meanwhile abandons it at once.
  beast::get_lowest_layer(s).expires_never();
  auto raced = co_await (state.policy->decide(session_id, info, req.files) || watch_close(s, buf));
  if (raced.index() == 1) {
    Reply gone;
    gone.gone = true;
    co_return gone;
  }
  AcceptDecision decision = std::get<0>(std::move(raced));
  Reply answer;
  if (decision.kind == AcceptDecision::Kind::Busy) {
    answer = empty(http::status::too_many_requests);
  } else if (decision.kind == AcceptDecision::Kind::Reject) {
    answer = empty(http::status::forbidden);
  } else {
    Session session{decision.dir, info.alias, info.fingerprint, {}};
    protocol::PrepareUploadResponse out{session_id, {}};
    bool names_ok = true;
    for (const auto& [id, f] : req.files) {
      if (!security::resolve_within(decision.dir, f.file_name)) {
        names_ok = false;
        break;
      }
      std::string token = uuid_v4();
      out.files.emplace(id, token);
      session.files.emplace(id, PendingFile{token, f, uuid_v4()});
    }
    if (!names_ok) {
      answer = empty(http::status::bad_request);
    } else {
      std::lock_guard lock(state.sessions->mu);
      if (state.sessions->map.size() >= state.sessions->max_sessions) {
        answer = empty(http::status::too_many_requests);
      } else {
        state.sessions->map.emplace(session_id, std::move(session));
        answer = json_reply(write_json(out));
      }
    }
  }
  // The watching read was cancelled mid-way; the connection is not reused.
  answer.close = true;
  co_return answer;
}

// The size of a partial file, 0 when it is missing, unreadable or not a regular file.
std::uint64_t partial_size(const std::filesystem::path& part) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  return 0;
}

// File work of the receiver (opening, writing, renaming, deleting, hashing) runs on a small pool of its
// own, so a slow disk or a large file does not hold up the event loop's other requests.
asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

template <class F>
auto on_blocking_pool(F work) -> asio::awaitable<decltype(work())> {
  co_return co_await blocking(blocking_pool(), std::move(work));
}

// Takes the task out of the running uploads when the request ends in any way; its session was touched.
struct UploadingGuard {
  std::shared_ptr<SessionTable> table;
  std::string task_id;
  std::string session_id;
  ~UploadingGuard() {
    std::lock_guard lock(table->mu);
    table->uploading.erase(task_id);
    if (auto it = table->map.find(session_id); it != table->map.end()) it->second.touched = std::chrono::steady_clock::now();
  }
};

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The upload route: appends the request body to the file's partial file from the offset already on
// disk, obeys the task's cancel token, and on completion checks the digest and moves the file to a
// name that replaces nothing.
template <class Stream>
asio::awaitable<Reply> upload(Core& core, Stream& s, beast::flat_buffer& buf, Parser& p, std::string_view query) {
  const AppState& state = core.state;
  auto q = read_upload_params(query);
  if (q.index() == 1) co_return query_rejection(std::get<1>(q));
  const UploadParams params = std::get<0>(std::move(q));
  auto found = session_lookup(state, params);
  if (found.index() == 1) co_return std::get<Reply>(std::move(found));
  const Lookup lk = std::get<0>(std::move(found));
  transfer::TransferTask task{lk.file.task_id,         transfer::Direction::Receive,
                              lk.peer_alias,           lk.peer_fingerprint,
                              lk.file.file.file_name,  lk.file.file.size,
                              transfer::TransferState::Transferring, std::nullopt};

  // One request per file at a time: a second one would append to the same partial file. The file is
  // looked for again under the same lock: a session ended since the lookup is not written into.
  bool running, ended;
  {
    std::lock_guard lock(state.sessions->mu);
    auto it = state.sessions->map.find(params.session_id);
    ended = it == state.sessions->map.end() || !it->second.files.contains(params.file_id);
    running = !ended && !state.sessions->uploading.insert(task.id).second;
  }
  if (ended) co_return empty(http::status::conflict);
  if (running) co_return ack_reply(http::status::conflict, partial_size(lk.part_path));
  UploadingGuard uploading{state.sessions, task.id, params.session_id};

  auto size_of_part = [part = lk.part_path] { return partial_size(part); };
  std::uint64_t current = co_await on_blocking_pool(std::move(size_of_part));
  if (params.offset.value_or(0) != current) co_return ack_reply(http::status::conflict, current);
  {
    std::lock_guard lock(state.sessions->mu);
    if (auto it = state.sessions->map.find(params.session_id); it != state.sessions->map.end())
      if (auto f = it->second.files.find(params.file_id); f != it->second.files.end()) f->second.announced = true;
  }

  std::shared_ptr<CancelToken> token;
  {
    std::lock_guard lock(state.cancels->mu);
    auto& slot = state.cancels->tokens[task.id];
    if (!slot) slot = std::make_shared<CancelToken>();
    token = slot;
  }
  if (current == 0) send_update(state.updates, TaskUpdate{task});
  ProgressReporter reporter(state.updates, task.id, task.size);

  auto forget_task = [&] {
    finish_session_file(state, params.session_id, params.file_id);
    std::lock_guard lock(state.cancels->mu);
    state.cancels->tokens.erase(task.id);
  };
  auto finished = [&](transfer::TransferState st, std::optional<std::string> path) {
    transfer::TransferTask end = task;
    end.state = st;
    end.save_path = std::move(path);
    send_update(state.updates, FinishedUpdate{std::move(end)});
  };

  // The partial file's name is the peer's choice in part: never follow a link placed there, and never
  // block on something that is not a regular file.
  auto open_part = [part = lk.part_path] {
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };
  const int fd = co_await on_blocking_pool(std::move(open_part));
  if (fd < 0) co_return empty(http::status::internal_server_error);
  auto unlink_part = [part = lk.part_path] { return ::unlink(part.c_str()); };

  http::request_parser<http::buffer_body> body{std::move(p)};
  body.body_limit(boost::none);
  auto ex = co_await asio::this_coro::executor;
  auto cancelled = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  std::uint64_t sub = token->on_cancel([cancelled] { (void)cancelled->try_send(boost::system::error_code{}); });

  std::vector<char> chunk(64 * 1024);
  // The parser reads as much as the buffer has room for; the few hundred bytes left after the head
  // would make every read, race and file write of the body that small.
  buf.reserve(buf.size() + chunk.size());
  std::uint64_t received = current;
  std::optional<LanError> err;
  // More bytes than the sender declared: the file is not what was approved. Nothing past the size is
  // written, and a body whose length says so up front is refused before anything is.
  bool overrun = false;
  if (auto length = body.content_length(); current > task.size || (length && *length > task.size - current))
    overrun = true;
  while (!overrun && !body.is_done()) {
    // Looked at on every turn as well: a wake-up that raced a chunk must not let the rest stream in.
    if (token->cancelled()) {
      err = LanError{ErrorKind::Canceled, {}, {}};
      break;
    }
    body.get().body().data = chunk.data();
    body.get().body().size = chunk.size();
    body.get().body().more = true;
    beast::get_lowest_layer(s).expires_after(core.opt.body_timeout);
    auto r = co_await (cancelled->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       http::async_read_some(s, buf, body, asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      err = LanError{ErrorKind::Canceled, {}, {}};
      break;
    }
    auto [ec, n] = std::get<1>(r);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      err = LanError::protocol(ec.message());
      break;
    }
    std::size_t got = chunk.size() - body.get().body().size;
    if (got == 0) continue;
    if (got > task.size - received) {
      overrun = true;
      break;
    }
    auto write_chunk = [fd, data = chunk.data(), got]() -> int { return write_all(fd, data, got) ? 0 : errno; };
    if (int werr = co_await on_blocking_pool(std::move(write_chunk)); werr != 0) {
      err = LanError::io(std::strerror(werr));
      break;
    }
    received += got;
    reporter.report(received);
  }
  token->forget(sub);
  auto close_part = [fd]() -> int { return ::close(fd) != 0 ? errno : 0; };
  if (int cerr = co_await on_blocking_pool(std::move(close_part)); cerr != 0 && !err) err = LanError::io(std::strerror(cerr));

  // A session ended while the body was read (the sender's cancel, the user's) took the file out of the
  // table and leaves the upload to end it; a read that failed or ran short before the token fired must
  // not keep it for a resume that can never come. Decided under the table's lock: a file kept stops
  // counting as running there, so an ending that comes later ends it itself.
  if (!overrun && !(err && err->kind == ErrorKind::Canceled) && received < task.size) {
    std::lock_guard lock(state.sessions->mu);
    auto it = state.sessions->map.find(params.session_id);
    if (it == state.sessions->map.end() || !it->second.files.contains(params.file_id))
      err = LanError{ErrorKind::Canceled, {}, {}};
    else
      state.sessions->uploading.erase(task.id);
  }

  Reply answer;
  if (overrun) {
    // Ended for good, as a file that does not match its digest.
    (void)co_await on_blocking_pool(unlink_part);
    forget_task();
    finished(transfer::TransferState::Failed, std::nullopt);
    answer = empty(http::status::payload_too_large);
  } else if (err && err->kind == ErrorKind::Canceled) {
    (void)co_await on_blocking_pool(unlink_part);
    forget_task();
    finished(transfer::TransferState::Canceled, std::nullopt);
    answer = empty(http::status::conflict);
  } else if (err) {
    // Kept for a resume: partial data, session entry and token stay.
    answer = empty(http::status::internal_server_error);
  } else if (received < task.size) {
    // The body ended before the declared size: not delivered. The sender learns how far it got and can
    // continue from there.
    answer = ack_reply(http::status::conflict, received);
  } else {
    std::optional<LanError> fail;
    std::optional<std::filesystem::path> stored;
    if (lk.file.file.sha256) {
      auto hash_part = [part = lk.part_path] { return checksum::sha256_file(part); };
      auto digest = co_await on_blocking_pool(std::move(hash_part));
      if (!digest)
        fail = digest.error();
      else if (digest.value() != *lk.file.file.sha256)
        fail = LanError{ErrorKind::ChecksumMismatch, *lk.file.file.sha256, digest.value()};
    }
    if (!fail) {
      auto move_part = [part = lk.part_path, final_path = lk.final_path] { return finalize_file(part, final_path); };
      auto moved = co_await on_blocking_pool(std::move(move_part));
      if (moved)
        stored = moved.value();
      else
        fail = moved.error();
    }
    forget_task();
    if (stored) {
      finished(transfer::TransferState::Completed, security::lossy_utf8(stored->string()));
      answer = ack_reply(http::status::ok, received);
    } else {
      (void)co_await on_blocking_pool(unlink_part);
      finished(transfer::TransferState::Failed, std::nullopt);
      answer = ack_reply(fail->kind == ErrorKind::ChecksumMismatch ? http::status::unprocessable_entity
                                                                   : http::status::internal_server_error,
                         received);
    }
  }
  answer.body_left = !body.is_done();
  co_return answer;
}

// Runs a handler step that may wait for the user, abandoning it when the peer hangs up meanwhile.
// The connection is not reused afterwards: the watching read was cancelled mid-way.
template <class Stream, class T>
asio::awaitable<std::optional<T>> unless_gone(Stream& s, beast::flat_buffer& buf, asio::awaitable<T> step) {
  beast::get_lowest_layer(s).expires_never();
  auto raced = co_await (std::move(step) || watch_close(s, buf));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

Reply gone_reply() {
  Reply r;
  r.gone = true;
  return r;
}

Reply closing(Reply r) {
  r.close = true;
  return r;
}

// Alias and verified fingerprint within their limits; an empty fingerprint means plain HTTP.
bool identity_fits(const protocol::DeviceInfo& info) {
  return !info.fingerprint.empty() && info.fingerprint.size() <= 256 && info.alias.size() <= 256;
}

template <class Stream>
asio::awaitable<Reply> dispatch(Core& core, Stream& s, beast::flat_buffer& buf, Parser& p, const tcp::endpoint& remote,
                                const VerifiedPeer& fp) {
  const auto& req = p.get();
  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view{};
  const RouteEntry* route = nullptr;
  for (const auto& r : kRoutes)
    if (r.path == path) route = &r;
  if (!route) co_return empty(http::status::not_found);
  bool method_ok = req.method() == route->method || (route->method == http::verb::get && req.method() == http::verb::head);
  if (!method_ok) {
    Reply r = empty(http::status::method_not_allowed);
    r.allow = route->method == http::verb::get ? "GET,HEAD" : "POST";
    co_return r;
  }
  const AppState& state = core.state;
  switch (route->route) {
    case Route::Info:
      co_return json_reply(write_json(*state.local_info));

    case Route::Register: {
      auto body = co_await read_json_body(core, s, buf, p, kDefaultBodyLimit);
      if (body.index() == 1) co_return std::get<Reply>(std::move(body));
      auto parsed = parsed_body(read_device_info(std::get<0>(body)));
      if (parsed.index() == 1) co_return std::get<Reply>(std::move(parsed));
      protocol::DeviceInfo info = with_verified_fp(std::get<0>(std::move(parsed)), fp);
      note_peer(state, info, remote.address());
      co_return json_reply(write_json(*state.local_info));
    }

    case Route::PrepareUpload:
      co_return co_await prepare_upload(core, s, buf, p, remote, fp);

    case Route::UploadOffset: {
      auto q = read_upload_params(query);
      if (q.index() == 1) co_return query_rejection(std::get<1>(q));
      auto found = session_lookup(state, std::get<0>(q));
      if (found.index() == 1) co_return std::get<Reply>(std::move(found));
      auto size_of_part = [part = std::get<0>(found).part_path] { return partial_size(part); };
      const std::uint64_t received = co_await on_blocking_pool(std::move(size_of_part));
      co_return json_reply(write_json(UploadAck{received}));
    }

    case Route::Cancel: {
      auto q = read_cancel_params(query);
      if (q.index() == 1) co_return query_rejection(std::get<1>(q));
      // The sender gave up: its files end here too, the running upload with them.
      auto ending = [state, id = std::get<0>(q).session_id] { return end_session(state, id, transfer::TransferState::Canceled); };
      (void)co_await on_blocking_pool(std::move(ending));
      co_return empty(http::status::ok);
    }

    case Route::Upload:
      co_return co_await upload(core, s, buf, p, query);

    case Route::Messages: {
      auto body = co_await read_json_body(core, s, buf, p, kMessagesBodyLimit);
      if (body.index() == 1) co_return std::get<Reply>(std::move(body));
      auto parsed = parsed_body(read_text_request(std::get<0>(body)));
      if (parsed.index() == 1) co_return std::get<Reply>(std::move(parsed));
      auto req = std::get<0>(std::move(parsed));
      req.info = with_verified_fp(std::move(req.info), fp);
      if (!state.messages) co_return empty(http::status::internal_server_error);
      auto code = co_await unless_gone(s, buf, state.messages->receive(std::move(req)));
      if (!code) co_return gone_reply();
      co_return closing(empty(static_cast<http::status>(*code)));
    }

    case Route::Pair: {
      auto body = co_await read_json_body(core, s, buf, p, kDefaultBodyLimit);
      if (body.index() == 1) co_return std::get<Reply>(std::move(body));
      auto parsed = parsed_body(read_device_info(std::get<0>(body)));
      if (parsed.index() == 1) co_return std::get<Reply>(std::move(parsed));
      protocol::DeviceInfo info = with_verified_fp(std::get<0>(std::move(parsed)), fp);
      if (!identity_fits(info)) co_return empty(http::status::bad_request);
      note_peer(state, info, remote.address());
      auto yes = co_await unless_gone(s, buf, state.policy->decide_pair(info));
      if (!yes) co_return gone_reply();
      co_return closing(*yes ? json_reply(write_json(*state.local_info)) : empty(http::status::forbidden));
    }

    case Route::Sync: {
      auto body = co_await read_json_body(core, s, buf, p, kDefaultBodyLimit);
      if (body.index() == 1) co_return std::get<Reply>(std::move(body));
      auto parsed = parsed_body(read_sync_request(std::get<0>(body)));
      if (parsed.index() == 1) co_return std::get<Reply>(std::move(parsed));
      protocol::DeviceInfo info = with_verified_fp(std::get<0>(std::move(parsed)).info, fp);
      if (!identity_fits(info)) co_return empty(http::status::bad_request);
      note_peer(state, info, remote.address());
      auto payload = co_await unless_gone(s, buf, state.policy->decide_sync(info));
      if (!payload) co_return gone_reply();
      if (!*payload) co_return closing(empty(http::status::forbidden));
      co_return closing(json_reply(write_json(messages::SyncResponse{std::move(**payload)})));
    }
  }
  co_return empty(http::status::not_found);
}

template <class Stream>
asio::awaitable<void> serve_requests(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn, Stream& s,
                                     tcp::endpoint remote, VerifiedPeer fp) {
  beast::flat_buffer buf;
  for (;;) {
    if (core->stopping) co_return;
    Parser p;
    p.header_limit(kHeaderLimit);
    // The head is read without a body limit (the parser would refuse a large Content-Length here);
    // each route applies its own before it reads a body.
    p.body_limit(boost::none);
    // A crowded table gives a connection that has yet to send its next head the short limit too.
    beast::get_lowest_layer(s).expires_after(core->crowded() ? core->opt.crowded_timeout : core->opt.header_timeout);
    auto [ec, n] = co_await http::async_read_header(s, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    conn->established = true;
    conn->busy = true;
    bool head = p.get().method() == http::verb::head;
    bool keep = p.get().keep_alive();
    int version = p.get().version();
    Reply reply = co_await dispatch(*core, s, buf, p, remote, fp);
    if (reply.gone) co_return;
    // A body the handler did not read leaves the stream mid-request: answer, then close.
    bool unread = reply.body_left ? *reply.body_left : !p.is_done();
    if (unread) reply.close = true;
    bool keep_alive = keep && !reply.close && !core->stopping;

    http::response<http::string_body> res{reply.status, version};
    res.set(http::field::server, "zorvantel");
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    if (!reply.allow.empty()) res.set(http::field::allow, reply.allow);
    res.keep_alive(keep_alive);
    std::size_t length = reply.body.size();
    if (!head) res.body() = std::move(reply.body);
    res.content_length(length);
    beast::get_lowest_layer(s).expires_after(core->opt.body_timeout);
    http::response_serializer<http::string_body> sr(res);
    boost::system::error_code wec;
    if (head) {
      std::tie(wec, std::ignore) = co_await http::async_write_header(s, sr, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(s, sr, asio::as_tuple(asio::use_awaitable));
    }
    conn->busy = false;
    if (!wec && unread) co_await linger(*core, s);
    if (wec || !keep_alive) co_return;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn, tcp::socket sock) {
  boost::system::error_code ec;
  tcp::endpoint remote = sock.remote_endpoint(ec);
  if (ec) co_return;
  beast::tcp_stream plain(std::move(sock));
  if (!core->tls) {
    co_await serve_requests(core, conn, plain, remote, std::nullopt);
    plain.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> s(std::move(plain), *core->tls);
  beast::get_lowest_layer(s).expires_after(core->crowded() ? core->opt.crowded_timeout : core->opt.handshake_timeout);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;  // no certificate, a bad one, or too slow: closed without an HTTP answer
  // The fingerprint is computed once per connection and attached to each of its requests.
  VerifiedPeer fp = tls::peer_fingerprint(s.native_handle());
  co_await serve_requests(core, conn, s, remote, fp);
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(1));
  co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Core> core) {
  for (;;) {
    auto strand = asio::make_strand(core->ex);
    auto [ec, sock] = co_await core->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (core->stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Transient (out of descriptors, a connection reset before accept): pause briefly and go on.
      asio::steady_timer t(core->ex, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    zv::set_cloexec(sock.native_handle());
    auto conn = std::make_shared<Conn>(strand);
    boost::system::error_code rec;
    conn->address = sock.remote_endpoint(rec).address();
    std::uint64_t id;
    {
      std::lock_guard lock(core->mu);
      const auto same = static_cast<std::size_t>(std::count_if(
          core->conns.begin(), core->conns.end(), [&](const auto& e) { return e.second->address == conn->address; }));
      // The newcomer takes the place of one that has sent nothing useful, or is refused.
      const bool refused = rec || (same >= core->opt.max_per_address && !core->evict_waiting(&conn->address)) ||
                           (core->conns.size() >= core->opt.max_connections && !core->evict_waiting(nullptr));
      if (refused) {
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      id = core->next_id++;
      core->conns.emplace(id, conn);
    }
    asio::co_spawn(strand, serve_connection(core, conn, std::move(sock)),
                   asio::bind_cancellation_slot(conn->cancel.slot(), [core, id](std::exception_ptr) { core->remove(id); }));
  }
}

// Ends the sessions their senders abandoned, until the receiver stops.
asio::awaitable<void> expire_loop(std::weak_ptr<Core> weak, std::chrono::milliseconds idle) {
  const auto period = std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(20), std::chrono::seconds(10));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto core = weak.lock();
    if (!core || core->stopping) co_return;
    auto expiring = [state = core->state, idle] { expire_idle_sessions(state, idle); return true; };
    core.reset();
    (void)co_await on_blocking_pool(std::move(expiring));
  }
}

}  // namespace

const AppState& Receiver::state() const { return core_->state; }

LanResult<std::shared_ptr<Receiver>> Receiver::start_with_messages(asio::any_io_executor ex, std::uint16_t port,
                                                                   std::shared_ptr<asio::ssl::context> tls,
                                                                   AppState state, ReceiverOptions options) {
  if (!state.sessions) state.sessions = std::make_shared<SessionTable>();
  if (!state.cancels) state.cancels = cancel_registry();
  if (!state.local_info) state.local_info = std::make_shared<protocol::DeviceInfo>();
  auto core = std::make_shared<Core>(ex, std::move(tls), std::move(state), std::move(options));
  boost::system::error_code ec;
  tcp::endpoint ep(core->opt.bind_address, port);
  ec = zv::open_cloexec(core->acceptor, ep.protocol());
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(ep, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    core->warn("LAN 接收端退出: " + ec.message());
    return LanError::config("LAN 接收端未能绑定监听地址");
  }
  tcp::endpoint local = core->acceptor.local_endpoint(ec);
  asio::co_spawn(core->acceptor.get_executor(), accept_loop(core), asio::detached);
  asio::co_spawn(asio::make_strand(ex), expire_loop(core, core->opt.session_idle), asio::detached);
  return std::make_shared<Receiver>(core, local);
}

asio::awaitable<void> Receiver::shutdown() {
  auto core = core_;
  // Whatever way the connections end, no session (nor its partial file) outlives the receiver.
  struct EndSessions {
    const AppState& state;
    bool first;
    ~EndSessions() {
      if (first) end_all_sessions(state);
    }
  } end_sessions{core->state, !core->stopping.load()};
  std::vector<std::shared_ptr<Conn>> busy;
  {
    std::lock_guard lock(core->mu);
    if (core->stopping.exchange(true)) co_return;
    for (auto& [id, c] : core->conns) {
      if (c->busy)
        busy.push_back(c);
      else
        Core::cancel(c);  // idle: closed at once
    }
  }
  asio::post(core->acceptor.get_executor(), [core] {
    boost::system::error_code ec;
    core->acceptor.close(ec);
  });
  bool empty_now;
  {
    std::lock_guard lock(core->mu);
    empty_now = core->conns.empty();
  }
  if (empty_now) co_return;
  // Requests in progress get the grace period, then everything left is cut off.
  asio::steady_timer grace(co_await asio::this_coro::executor, core->opt.grace);
  auto r = co_await (core->drained.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return;
  {
    std::lock_guard lock(core->mu);
    for (auto& [id, c] : core->conns) Core::cancel(c);
    if (core->conns.empty()) co_return;
  }
  co_await core->drained.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace lan_service::transport
