#include "engine/base/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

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

// Progress of a relay, counted rather than timed so the data path never reads the clock. The idle limit
// looks at the count when it expires: moves since it was set give it another period.
struct Activity {
  uint64_t moves = 0;
  uint64_t seen = 0;
  int finished = 0;
  int running = 2;
  Timeout* limit = nullptr;
  std::chrono::nanoseconds half_close{};
  // Wakes the relay once both directions ended. It never expires, so it is never the loop's earliest
  // timer while the idle limit is set, and it arms no system timer.
  asio::steady_timer* wake = nullptr;
  void touch() { ++moves; }
  // The other direction ended already: the relay closes both streams once this one returns.
  [[nodiscard]] bool closing_next() const { return finished > 0; }
  // A direction ended: the other one gets a whole half-close period from now.
  void finish() {
    ++finished;
    touch();
    seen = moves;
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

// Zero-copy path between two plain sockets: splice into a pipe until the read would block, then out of
// it into the other socket, waiting for writability when that one is full.
task<bool> pump_splice(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& counter,
                       std::atomic<uint64_t>& total, Activity& act) {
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
  for (;;) {
    for (;;) {
      if (!lease.pipe) {
        lease.pipe = PipePool::take();
        if (!lease.pipe) co_return false;  // no descriptors left for a pipe: copy instead
      }
      auto& pipe = *lease.pipe;
      ssize_t n = ::splice(in, nullptr, pipe.w, nullptr, PipePool::kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) {
        lease.release();
        // Closing, which follows at once, sends the same end.
        if (!act.closing_next()) to.shutdown(tcp::socket::shutdown_send, ec);
        act.finish();
        co_return true;
      }
      if (n < 0) {
        if (errno == EAGAIN) break;
        if (errno == EINTR) continue;
        throw boost::system::system_error(errno, boost::system::system_category());
      }
      pipe.held = static_cast<size_t>(n);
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
    co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  }
}

// Copying path between two plain sockets: wait for readability, then read and write until the read
// would block.
task<void> pump_native(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& counter,
                       std::atomic<uint64_t>& total, Activity& act, size_t size) {
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  if (ec) throw boost::system::system_error(ec);
  for (;;) {
    std::unique_ptr<char[]> buf;
    for (;;) {
      if (!buf) buf = BufferPool::take(size);
      size_t n = from.read_some(asio::buffer(buf.get(), size), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::eof) {
        BufferPool::give(std::move(buf), size);
        if (!act.closing_next()) to.shutdown(tcp::socket::shutdown_send, ec);
        act.finish();
        co_return;
      }
      if (ec) throw boost::system::system_error(ec);
      counter.fetch_add(n, std::memory_order_relaxed);
      total.fetch_add(n, std::memory_order_relaxed);
      act.touch();
      co_await asio::async_write(to, asio::buffer(buf.get(), n), asio::use_awaitable);
    }
    BufferPool::give(std::move(buf), size);
    co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  }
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
  // The first read goes ahead without a wait, as the client's first bytes are usually there already:
  // they then leave with the protocol's request header instead of after it.
  bool first = true;
  for (;;) {
    if (!std::exchange(first, false) && !from.readable_now()) {
      buf.reset();
      to.rest_writes();
      co_await from.wait_readable();
    }
    if (!buf) buf = take_held(cap);
    size_t n = co_await from.read_some(asio::buffer(buf.get(), cap));
    if (n == 0) {
      buf.reset();
      if (!act.closing_next() || !to.close_ends_write()) co_await to.end_write();
      to.rest_writes();
      act.finish();
      co_return;
    }
    counter.fetch_add(n, std::memory_order_relaxed);
    total.fetch_add(n, std::memory_order_relaxed);
    act.touch();
    co_await to.write_all(asio::buffer(buf.get(), n));
    // A read that fills most of the buffer counts as full: a layer that hands out whole records stops
    // short of the end when the next record does not fit (2 KiB TLS records leave 2 KiB of 16 KiB
    // unused), and the buffer would never grow.
    if (n > cap - cap / 4 && cap < size) {
      cap = std::min(size, cap * 4);
      buf.reset();  // the next read takes one of the new size
    }
  }
}

// A failing direction closes both streams, which ends the other direction too.
task<void> pump(Stream& from, Stream& to, std::atomic<uint64_t>& counter, std::atomic<uint64_t>& total,
                Activity& act, size_t size) {
  try {
    if (from.socket() != nullptr && to.socket() != nullptr) {
      bool spliced = co_await pump_splice(*from.socket(), *to.socket(), counter, total, act);
      if (!spliced) co_await pump_native(*from.socket(), *to.socket(), counter, total, act, size);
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
  bool idle = false;
  Timeout limit(ex, [&] {
    if (act.running == 0 || idle) return;
    if (act.moves != act.seen) {
      act.seen = act.moves;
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
