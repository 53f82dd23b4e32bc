#include "engine/base/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "engine/base/loop_loads.hpp"
#include "engine/base/stream.hpp"
#include "engine/base/random.hpp"
#include "engine/base/timeout.hpp"

namespace zv::engine {

std::string new_uuid() {
  unsigned char b[16];
  random_fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // Every connection gets one: formatted by hand, with one allocation.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(36, '-');
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    hex[at++] = kHex[b[i] >> 4];
    hex[at++] = kHex[b[i] & 0x0F];
  }
  return hex;
}

TrackedPtr ConnectionRegistry::add(Metadata metadata, std::function<void()> close) {
  auto t = std::make_shared<TrackedConnection>();
  t->id = new_uuid();
  t->set_route({.metadata = std::move(metadata)});
  t->start = std::chrono::system_clock::now();
  t->close = std::move(close);
  std::lock_guard lock(mu_);
  live_.emplace(t->id, t);
  return t;
}

void ConnectionRegistry::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

std::vector<TrackedPtr> ConnectionRegistry::snapshot(bool routed_only) const {
  std::lock_guard lock(mu_);
  std::vector<TrackedPtr> out;
  out.reserve(live_.size());
  for (const auto& [id, t] : live_) {
    if (!routed_only || t->routed.load()) out.push_back(t);
  }
  return out;
}

TrackedPtr ConnectionRegistry::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

void ConnectionRegistry::clear() {
  std::lock_guard lock(mu_);
  live_.clear();
}

void ConnectionRegistry::close_all() {
  for (const auto& t : snapshot(false)) t->close();
}

size_t ConnectionRegistry::close_through(const std::string& tag) {
  size_t n = 0;
  for (const auto& t : snapshot(true)) {
    auto chains = t->route().chains;
    if (std::find(chains.begin(), chains.end(), tag) != chains.end()) {
      t->close();
      ++n;
    }
  }
  return n;
}

void ConnectionRegistry::add_tracker(std::shared_ptr<ConnectionTracker> t) {
  std::lock_guard lock(mu_);
  trackers_.push_back(std::move(t));
}

std::vector<std::shared_ptr<ConnectionTracker>> ConnectionRegistry::trackers() const {
  std::lock_guard lock(mu_);
  return trackers_;
}

namespace {

// Relay buffers are taken only while bytes move and given back as soon as a read would block, so an
// idle connection holds no buffer at all. Each thread keeps a few spare ones.
class BufferPool {
 public:
  static std::unique_ptr<char[]> take(size_t size) {
    auto& p = local();
    if (p.size == size && !p.free.empty()) {
      auto b = std::move(p.free.back());
      p.free.pop_back();
      return b;
    }
    return std::unique_ptr<char[]>(new char[size]);
  }
  static void give(std::unique_ptr<char[]> b, size_t size) {
    auto& p = local();
    if (p.size != size) {
      p.free.clear();
      p.size = size;
    }
    if (p.free.size() < 32) p.free.push_back(std::move(b));
  }

 private:
  struct Local {
    size_t size = 0;
    std::vector<std::unique_ptr<char[]>> free;
  };
  static Local& local() {
    thread_local Local l;
    return l;
  }
};

// A buffer of the thread's pool as a counted one, and back. A stream whose writes leave from another
// loop has three buffers on the move, each let go whenever its source runs dry: from the pool, a bulk
// stream that often finds its source dry does not map and fault in fresh memory each time.
HeldArray take_pooled(size_t size) {
  count_held_bytes(static_cast<int64_t>(size));
  return HeldArray(BufferPool::take(size).release(), HeldArrayDelete{size});
}
void give_pooled(HeldArray b) {
  if (!b) return;
  size_t size = b.get_deleter().size;
  count_held_bytes(-static_cast<int64_t>(size));
  BufferPool::give(std::unique_ptr<char[]>(b.release()), size);
}

// Progress of a relay, counted rather than timed so the data path never reads the clock. The idle limit
// looks at the count when it expires: moves since it was set give it another period. A direction moved
// to another loop counts from there; everything else is the relay's own loop's.
struct Activity {
  std::atomic<uint64_t> moves{0};
  uint64_t seen = 0;
  int finished = 0;
  int running = 2;
  Timeout* limit = nullptr;
  std::chrono::nanoseconds half_close{};
  LoopLoads::Share* loop_share = nullptr;
  // Wakes the relay once both directions ended. It never expires, so it is never the loop's earliest
  // timer while the idle limit is set, and it arms no system timer.
  asio::steady_timer* wake = nullptr;
  void touch() { moves.fetch_add(1, std::memory_order_relaxed); }
  // The other direction ended already: the relay closes both streams once this one returns.
  [[nodiscard]] bool closing_next() const { return finished > 0; }
  // A direction ended: the other one gets a whole half-close period from now.
  void finish() {
    if (loop_share != nullptr) loop_share->release();
    ++finished;
    touch();
    seen = moves.load(std::memory_order_relaxed);
    limit->arm(half_close);
  }
  void ended() {
    if (--running == 0) wake->cancel();
  }
};

// Kernel pipes for splice(2), lent like the buffers: only while bytes move, a few kept per thread.
class PipePool {
 public:
  struct Pipe {
    int r = -1, w = -1;
    size_t held = 0;  // bytes in the pipe not yet written out
  };
  static std::optional<Pipe> take() {
    auto& l = local();
    if (!l.free.empty()) {
      Pipe p = l.free.back();
      l.free.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    ::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
    return Pipe{fds[0], fds[1], 0};
  }
  // Only empty pipes go back; one still holding bytes is closed.
  static void give(Pipe p) {
    auto& l = local();
    if (p.held == 0 && l.free.size() < 8) {
      l.free.push_back(p);
    } else {
      ::close(p.r);
      ::close(p.w);
    }
  }
  static constexpr int kPipeSize = 1 << 20;

 private:
  struct Local {
    std::vector<Pipe> free;
    ~Local() {
      for (auto& p : free) {
        ::close(p.r);
        ::close(p.w);
      }
    }
  };
  static Local& local() {
    thread_local Local l;
    return l;
  }
};

// How a pump between two plain sockets stopped: at its source's end; for want of a pipe to splice
// through; or after `bulk` bytes without its source running dry, which a loop of its own may serve better.
enum class PlainStop { end, no_pipe, bulk };

// Zero-copy path between two plain sockets: splice into a pipe until the read would block, then out of
// it into the other socket, waiting for writability when that one is full.
task<PlainStop> pump_splice(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& counter,
                            std::atomic<uint64_t>& total, Activity& act, size_t bulk) {
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  if (ec) throw boost::system::system_error(ec);
  const int in = from.native_handle();
  const int out = to.native_handle();
  // Goes back to the pool however this coroutine ends, even when its frame is destroyed unfinished.
  struct Lease {
    std::optional<PipePool::Pipe> pipe;
    void release() {
      if (pipe) PipePool::give(*pipe);
      pipe.reset();
    }
    ~Lease() { release(); }
  } lease;
  size_t run = 0;
  for (;;) {
    for (;;) {
      if (run >= bulk) co_return PlainStop::bulk;  // the pipe is empty here
      if (!lease.pipe) {
        lease.pipe = PipePool::take();
        if (!lease.pipe) co_return PlainStop::no_pipe;  // no descriptors left for a pipe: copy instead
      }
      auto& pipe = *lease.pipe;
      ssize_t n = ::splice(in, nullptr, pipe.w, nullptr, PipePool::kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return PlainStop::end;
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        throw boost::system::system_error(errno, boost::system::system_category());
      }
      pipe.held = static_cast<size_t>(n);
      run += pipe.held;
      counter.fetch_add(pipe.held, std::memory_order_relaxed);
      total.fetch_add(pipe.held, std::memory_order_relaxed);
      act.touch();
      while (pipe.held > 0) {
        ssize_t m = ::splice(pipe.r, nullptr, out, nullptr, pipe.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          pipe.held -= static_cast<size_t>(m);
          continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m == 0 || errno != EAGAIN) {
          throw boost::system::system_error(m < 0 ? errno : EPIPE, boost::system::system_category());
        }
        co_await to.async_wait(tcp::socket::wait_write, asio::use_awaitable);
      }
    }
    lease.release();
    run = 0;
    co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  }
}

// Copying path between two plain sockets: wait for readability, then read and write until the read
// would block.
task<PlainStop> pump_native(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& counter,
                            std::atomic<uint64_t>& total, Activity& act, size_t size, size_t bulk) {
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  if (ec) throw boost::system::system_error(ec);
  size_t run = 0;
  for (;;) {
    std::unique_ptr<char[]> buf;
    for (;;) {
      if (run >= bulk) {
        if (buf) BufferPool::give(std::move(buf), size);
        co_return PlainStop::bulk;
      }
      if (!buf) buf = BufferPool::take(size);
      size_t n = from.read_some(asio::buffer(buf.get(), size), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) {
        BufferPool::give(std::move(buf), size);
        co_return PlainStop::end;
      }
      if (ec) throw boost::system::system_error(ec);
      run += n;
      counter.fetch_add(n, std::memory_order_relaxed);
      total.fetch_add(n, std::memory_order_relaxed);
      act.touch();
      co_await asio::async_write(to, asio::buffer(buf.get(), n), whole_rest, asio::use_awaitable);
    }
    BufferPool::give(std::move(buf), size);
    run = 0;
    co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  }
}

// One direction of a relay between plain sockets, run on another loop through duplicates of both
// descriptors. Its result comes back to the relay's own loop, which waits for it there.
struct MovedPump {
  explicit MovedPump(asio::any_io_executor o) : owner(std::move(o)) {}
  // On the relay's own loop.
  asio::any_io_executor owner;
  asio::steady_timer* wake = nullptr;  // the waiting pump's; none once it is gone
  bool ended = false;
  std::exception_ptr error;

  static task<void> run(std::shared_ptr<MovedPump> self, int in_fd, int out_fd, tcp protocol, bool splice,
                        std::atomic<uint64_t>& counter, std::atomic<uint64_t>& total, Activity& act, size_t size,
                        LoopLoads::Share share) {
    auto ex = co_await asio::this_coro::executor;
    PlainStop stop = PlainStop::end;
    std::exception_ptr error;
    try {
      tcp::socket in(ex), out(ex);
      boost::system::error_code in_ec, out_ec;
      in.assign(protocol, in_fd, in_ec);
      if (in_ec) ::close(in_fd);
      out.assign(protocol, out_fd, out_ec);
      if (out_ec) ::close(out_fd);
      if (in_ec || out_ec) throw boost::system::system_error(in_ec ? in_ec : out_ec);
      if (splice) stop = co_await pump_splice(in, out, counter, total, act, SIZE_MAX);
      if (!splice || stop == PlainStop::no_pipe) stop = co_await pump_native(in, out, counter, total, act, size, SIZE_MAX);
    } catch (...) {
      error = std::current_exception();
    }
    share.release();
    asio::post(self->owner, [self, error] {
      self->ended = true;
      self->error = error;
      if (self->wake != nullptr) self->wake->cancel();
    });
  }
};

// Runs the rest of a direction between plain sockets from a loop that serves two fewer than this one,
// when there is such a loop; returns whether it ran there (to its source's end, or it throws).
task<bool> pump_elsewhere(Stream& from, Stream& to, bool splice, std::atomic<uint64_t>& counter,
                          std::atomic<uint64_t>& total, Activity& act, size_t size) {
  auto* in = dynamic_cast<SocketStream*>(&from);
  auto* out = dynamic_cast<SocketStream*>(&to);
  if (in == nullptr || out == nullptr) co_return false;
  auto ex = co_await asio::this_coro::executor;
  LoopLoads::Share share;
  asio::io_context* there = LoopGroup::relief_for(asio::query(ex, asio::execution::context), share);
  if (there == nullptr) co_return false;
  boost::system::error_code ec;
  tcp::endpoint local = in->socket()->local_endpoint(ec);
  if (ec) co_return false;
  int in_fd = ::fcntl(in->socket()->native_handle(), F_DUPFD_CLOEXEC, 0);
  if (in_fd < 0) co_return false;
  int out_fd = ::fcntl(out->socket()->native_handle(), F_DUPFD_CLOEXEC, 0);
  if (out_fd < 0) {
    ::close(in_fd);
    co_return false;
  }
  auto moved = std::make_shared<MovedPump>(ex);
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  // Runs however this pump ends, also when its frame goes with its loop (the streams may be gone then).
  struct Leave {
    MovedPump& m;
    ~Leave() { m.wake = nullptr; }
  } leave{*moved};
  moved->wake = &wake;
  in->share_descriptor(true);
  out->share_descriptor(true);
  asio::co_spawn(*there,
                 MovedPump::run(moved, in_fd, out_fd, local.protocol(), splice, counter, total, act, size, std::move(share)),
                 asio::detached);
  while (!moved->ended) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  in->share_descriptor(false);
  out->share_descriptor(false);
  if (moved->error) std::rethrow_exception(moved->error);
  co_return true;
}

// Both streams plain sockets: spliced, or copied when no pipe is to be had. A direction that stays bulk
// on a loop shared with other work goes on from a freer loop, as each loop then serves one such stream.
task<void> pump_plain(Stream& from_stream, Stream& to_stream, std::atomic<uint64_t>& counter,
                      std::atomic<uint64_t>& total, Activity& act, size_t size) {
  tcp::socket& from = *from_stream.socket();
  tcp::socket& to = *to_stream.socket();
  // Past a few pipes' worth without a wait, the source outruns this loop.
  size_t bulk = 4 * static_cast<size_t>(PipePool::kPipeSize);
  bool splice = true;
  for (;;) {
    PlainStop stop = splice ? co_await pump_splice(from, to, counter, total, act, bulk)
                            : co_await pump_native(from, to, counter, total, act, size, bulk);
    if (stop == PlainStop::no_pipe) {
      splice = false;
      continue;
    }
    if (stop == PlainStop::bulk) {
      bulk = SIZE_MAX;
      if (!co_await pump_elsewhere(from_stream, to_stream, splice, counter, total, act, size)) continue;
    }
    break;
  }
  // Closing, which follows at once, sends the same end.
  boost::system::error_code ec;
  if (!act.closing_next()) to.shutdown(tcp::socket::shutdown_send, ec);
  act.finish();
}

// The writing half of a relayed socket, moved to another loop once the stream turns out to be bulk: a
// download's reads and what its protocol does with them (decryption, framing) then run beside the
// writes into the client's socket, whose delivery on loopback costs as much again, instead of taking
// turns with them on one thread. The other loop writes through a duplicate of the descriptor, so the
// socket lives until both are done with it. At most two buffers are out at a time; they come back for
// the next reads.
class SocketHandoff final : public WriteHandoff {
 public:
  static constexpr int kOut = 2;

  SocketHandoff(tcp::socket& own, int duplicate, tcp protocol, asio::io_context& writer, LoopLoads::Share share,
                std::chrono::nanoseconds drain)
      : own_(own), room_(own.get_executor(), asio::steady_timer::time_point::max()),
        s_(std::make_shared<Shared>(own.get_executor(), writer, std::move(share))) {
    s_->room = &room_;
    asio::co_spawn(writer, write_from_here(s_, duplicate, protocol, drain), asio::detached);
  }
  ~SocketHandoff() override {
    close();
    s_->room = nullptr;
  }
  SocketHandoff(const SocketHandoff&) = delete;
  SocketHandoff& operator=(const SocketHandoff&) = delete;

  // Hands the first `n` bytes of `buf` over, after waiting while two are out already; returns a buffer
  // that came back, to read into next (none when none has).
  task<HeldArray> hand_over(HeldArray buf, size_t n) {
    Shared& s = *s_;
    s.resting = false;
    while (!closed_ && !s.failed && s.out >= kOut) {
      co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    if (s.failed) throw boost::system::system_error(s.failed);
    if (s.done) throw boost::system::system_error(asio::error::broken_pipe);
    ++s.out;
    asio::post(s.writer, [sp = s_, buf = std::move(buf), n]() mutable { Shared::queue(sp, std::move(buf), n); });
    HeldArray next;
    if (!s.spare.empty()) {
      next = std::move(s.spare.back());
      s.spare.pop_back();
    }
    co_return next;
  }

  // Whether a buffer handed over is not written yet.
  [[nodiscard]] bool busy() const { return s_->out > 0; }

  // Writes from this loop, which only keeps the order while nothing handed over is still out: at once
  // while the socket has room, as the stream's own writes do.
  task<void> write_here(asio::const_buffer b) {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    if (s_->failed) throw boost::system::system_error(s_->failed);
    b += send_now(own_, b);
    if (b.size() > 0) co_await asio::async_write(own_, b, whole_rest, asio::use_awaitable);
  }

  task<void> write_all(asio::const_buffer b) override {
    if (b.size() == 0) co_return;
    HeldArray copy = take_held(b.size());
    std::memcpy(copy.get(), b.data(), b.size());
    (void)co_await hand_over(std::move(copy), b.size());
  }

  void end_write() override {
    if (std::exchange(ended_, true) || closed_ || s_->done) return;
    asio::post(s_->writer, [sp = s_] {
      sp->end = true;
      sp->wake_writer();
    });
  }

  void close() override {
    if (std::exchange(closed_, true)) return;
    // Without an end, what is still out is dropped, as a write cut off would be: shutting the socket down
    // fails the other loop's write at once and tells the peer.
    if (!ended_) ::shutdown(own_.native_handle(), SHUT_RDWR);
    room_.cancel();
    s_->let_go();
    if (!s_->done) asio::post(s_->writer, [sp = s_, graceful = ended_] { Shared::closing(sp, graceful); });
  }

  // The reader waits for its source: buffers that come back now are let go.
  void rest() override {
    s_->resting = true;
    s_->let_go();
  }

 private:
  struct Shared {
    Shared(asio::any_io_executor o, asio::io_context& w, LoopLoads::Share s)
        : owner(std::move(o)), writer(w), share(std::move(s)) {}
    // On the socket's own loop.
    asio::any_io_executor owner;
    asio::steady_timer* room = nullptr;  // the waiting reader's; none once the stream is gone
    int out = 0;                         // buffers handed over and not back yet
    std::vector<HeldArray> spare;
    bool resting = false;
    boost::system::error_code failed;
    void back(HeldArray b, boost::system::error_code ec) {
      --out;
      if (ec && !failed) failed = ec;
      if (room != nullptr && !resting && !failed && spare.size() < kOut) {
        spare.push_back(std::move(b));
      } else {
        give_pooled(std::move(b));
      }
      if (room != nullptr) room->cancel();
    }
    void let_go() {
      for (auto& b : spare) give_pooled(std::move(b));
      spare.clear();
    }
    // On the writing loop.
    asio::io_context& writer;
    LoopLoads::Share share;
    std::deque<std::pair<HeldArray, size_t>> pending;
    bool end = false, closed = false;
    // The writer has ended, or its loop has gone with it (an engine torn down with connections left):
    // nothing is posted to it then.
    std::atomic<bool> done{false};
    asio::steady_timer* wake = nullptr;
    asio::steady_timer* drain = nullptr;
    tcp::socket* socket = nullptr;
    std::chrono::nanoseconds drain_limit{};
    void wake_writer() {
      if (wake != nullptr) wake->cancel();
    }
    static void give_back(const std::shared_ptr<Shared>& self, HeldArray b, boost::system::error_code ec) {
      asio::post(self->owner, [self, b = std::move(b), ec]() mutable { self->back(std::move(b), ec); });
    }
    static void queue(const std::shared_ptr<Shared>& self, HeldArray b, size_t n) {
      if (self->done) {
        give_back(self, std::move(b), asio::error::broken_pipe);
        return;
      }
      self->pending.emplace_back(std::move(b), n);
      self->wake_writer();
    }
    static void closing(const std::shared_ptr<Shared>& self, bool graceful) {
      self->closed = true;
      self->wake_writer();
      // A peer that stops reading after the end would hold the last buffers and the socket forever.
      if (graceful && self->drain != nullptr && !self->pending.empty()) {
        self->drain->expires_after(self->drain_limit);
        self->drain->async_wait([self](boost::system::error_code ec) {
          if (!ec && self->socket != nullptr) {
            boost::system::error_code ignored;
            self->socket->close(ignored);
          }
        });
      }
    }
  };

  static task<void> write_from_here(std::shared_ptr<Shared> s, int fd, tcp protocol,
                                    std::chrono::nanoseconds drain_limit) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    tcp::socket out(ex);
    out.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
    asio::steady_timer drain(ex, asio::steady_timer::time_point::max());
    // Runs however the writer ends, also when its frame goes with its loop.
    struct Leave {
      Shared& s;
      ~Leave() {
        s.wake = nullptr;
        s.drain = nullptr;
        s.socket = nullptr;
        s.done = true;
      }
    } leave{*s};
    s->wake = &wake;
    s->drain = &drain;
    s->socket = &out;
    s->drain_limit = drain_limit;
    while (!ec) {
      if (!s->pending.empty()) {
        auto& [buf, n] = s->pending.front();
        auto [wec, m] = co_await asio::async_write(out, asio::buffer(buf.get(), n), whole_rest, asio::as_tuple(asio::use_awaitable));
        HeldArray b = std::move(s->pending.front().first);
        s->pending.pop_front();
        s->give_back(s, std::move(b), wec);
        ec = wec;
        continue;
      }
      if (s->end) {
        out.shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      if (s->closed) break;
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // What is still queued is dropped; the reader learns of the failure from what comes back.
    if (!ec) ec = asio::error::broken_pipe;
    while (!s->pending.empty()) {
      s->give_back(s, std::move(s->pending.front().first), ec);
      s->pending.pop_front();
    }
    out.close(ec);
    s->share.release();
  }

  tcp::socket& own_;
  asio::steady_timer room_;
  std::shared_ptr<Shared> s_;
  bool ended_ = false;
  bool closed_ = false;
};

// Moves the writes into `to` to another loop when `to` is a plain socket and its engine has another
// loop; none otherwise.
SocketHandoff* hand_writes_elsewhere(Stream& to, std::chrono::nanoseconds drain) {
  auto* stream = dynamic_cast<SocketStream*>(&to);
  if (stream == nullptr) return nullptr;
  tcp::socket& sock = *stream->socket();
  LoopLoads::Share share;
  asio::io_context* writer = LoopGroup::writer_for(asio::query(sock.get_executor(), asio::execution::context), share);
  if (writer == nullptr) return nullptr;
  boost::system::error_code ec;
  tcp::endpoint local = sock.local_endpoint(ec);
  if (ec) return nullptr;
  int fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto h = std::make_unique<SocketHandoff>(sock, fd, local.protocol(), *writer, std::move(share), drain);
  SocketHandoff* p = h.get();
  stream->hand_writes(std::move(h));
  return p;
}

// The buffer starts small, as most connections stay small, and grows up to `size` while reads fill it:
// a bulk transfer then moves in few large system calls, which is most of what it costs. While the source
// has more at once, the buffer is kept for the next read; before a wait for more it goes back, and the
// writing side gives back what it keeps between writes, so an idle connection holds none: also after a
// read that filled it, since the stream may have had exactly that much.
task<void> pump_stream(Stream& from, Stream& to, std::atomic<uint64_t>& counter, std::atomic<uint64_t>& total,
                       Activity& act, size_t size) {
  constexpr size_t kFirst = 16 * 1024;
  size_t cap = std::min(size, kFirst);
  HeldArray buf;
  // Set once the stream has moved a few of its largest buffers without waiting for its source: the
  // writes then leave from another loop while it keeps up so.
  SocketHandoff* handoff = nullptr;
  // A source that outruns the reads this long leaves the reading loop the slowest stage, which the
  // other loop can then relieve. Short of that (a server that sets the pace) the reads often find the
  // source dry, and the handoffs would only add wake-ups and carry the bytes from one processor's cache
  // to another's.
  const size_t bulk_run = 4 * size;
  bool handoff_tried = false;
  size_t run = 0;  // bytes read since the last wait for the source
  auto count = [&](size_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
    total.fetch_add(n, std::memory_order_relaxed);
    act.touch();
    run += n;
  };
  // The first read goes ahead without a wait, as the client's first bytes are usually there already:
  // they then leave with the protocol's request header instead of after it.
  bool first = true;
  for (;;) {
    if (!std::exchange(first, false) && !from.readable_now()) {
      if (handoff != nullptr) give_pooled(std::move(buf));
      buf.reset();
      to.rest_writes();
      co_await from.wait_readable();
      run = 0;
    }
    if (!buf) buf = handoff != nullptr ? take_pooled(cap) : take_held(cap);
    size_t n = co_await from.read_some(asio::buffer(buf.get(), cap));
    bool at_end = n == 0;
    if (!at_end && handoff != nullptr) {
      count(n);
      // Out of a long run this loop writes itself, sparing both loops a wake-up, unless the other one
      // still has some of the stream to write.
      if (run >= bulk_run || handoff->busy()) {
        // Each handoff wakes the other loop: a layer that hands out less than the buffer per read (a
        // protocol's frames) fills it with what it has at once.
        while (n < cap - cap / 4 && from.readable_now()) {
          size_t more = co_await from.read_some(asio::buffer(buf.get() + n, cap - n));
          if (more == 0) {
            at_end = true;
            break;
          }
          count(more);
          n += more;
        }
        buf = co_await handoff->hand_over(std::move(buf), n);
      } else {
        co_await handoff->write_here(asio::buffer(buf.get(), n));
      }
      if (!at_end) continue;
    } else if (!at_end) {
      count(n);
      co_await to.write_all(asio::buffer(buf.get(), n));
      // A read that fills most of the buffer counts as full: a layer that hands out whole records stops
      // short of the end when the next record does not fit (2 KiB TLS records leave 2 KiB of 16 KiB
      // unused), and the buffer would never grow.
      if (n > cap - cap / 4 && cap < size) {
        cap = std::min(size, cap * 4);
        buf.reset();  // the next read takes one of the new size
      } else if (cap == size && run >= bulk_run && !std::exchange(handoff_tried, true)) {
        handoff = hand_writes_elsewhere(to, act.half_close);
      }
      continue;
    }
    if (handoff != nullptr) give_pooled(std::move(buf));
    buf.reset();
    if (!act.closing_next() || !to.close_ends_write()) co_await to.end_write();
    to.rest_writes();
    act.finish();
    co_return;
  }
}

// A failing direction closes both streams, which ends the other direction too.
task<void> pump(Stream& from, Stream& to, std::atomic<uint64_t>& counter, std::atomic<uint64_t>& total,
                Activity& act, size_t size) {
  try {
    if (from.socket() != nullptr && to.socket() != nullptr) {
      co_await pump_plain(from, to, counter, total, act, size);
    } else {
      co_await pump_stream(from, to, counter, total, act, size);
    }
  } catch (...) {
    from.close();
    to.close();
  }
  act.ended();
}

}  // namespace

// The upload direction runs in a coroutine of its own on this connection's executor, the download in
// this one, which returns only when both have ended, since they use its streams and counters.
task<void> relay(Stream& a, Stream& b, TrackedConnection& counters, std::atomic<uint64_t>& up_total,
                 std::atomic<uint64_t>& down_total, RelayTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  Activity act;
  act.half_close = timing.half_close;
  act.loop_share = counters.loop_share;
  bool idle = false;
  Timeout limit(ex, [&] {
    if (act.running == 0 || idle) return;
    if (uint64_t now = act.moves.load(std::memory_order_relaxed); now != act.seen) {
      act.seen = now;
      limit.arm(act.finished > 0 ? timing.half_close : timing.idle);
      return;
    }
    // A whole period without progress: closing both ends the directions.
    idle = true;
    a.close();
    b.close();
  });
  act.limit = &limit;
  limit.arm(timing.idle);
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  act.wake = &wake;
  // The upload direction starts first and runs until it would wait: the client's first bytes, when
  // already there, then leave with a protocol's held request header before the download direction
  // reads, which otherwise holds its read until that header is out.
  asio::co_spawn(ex, pump(a, b, counters.upload, up_total, act, timing.buffer), asio::detached);
  co_await pump(b, a, counters.download, down_total, act, timing.buffer);
  while (act.running > 0) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  limit.disarm();
  a.close();
  b.close();
}

}  // namespace zv::engine
