#include "engine/connection.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

namespace zv::engine {

std::string new_uuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

TrackedPtr ConnectionRegistry::add(Metadata metadata, std::function<void()> close) {
  auto t = std::make_shared<TrackedConnection>();
  t->id = new_uuid();
  t->metadata = std::move(metadata);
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
    if (std::find(t->chains.begin(), t->chains.end(), tag) != t->chains.end()) {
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

struct Activity {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  int finished = 0;
  void touch() { last = std::chrono::steady_clock::now(); }
};

// Fast path between two plain sockets: wait for readability, then read and write until the read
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
        to.shutdown(tcp::socket::shutdown_send, ec);
        ++act.finished;
        act.touch();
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

task<void> pump_stream(Stream& from, Stream& to, std::atomic<uint64_t>& counter, std::atomic<uint64_t>& total,
                       Activity& act, size_t size) {
  std::unique_ptr<char[]> buf(new char[size]);
  for (;;) {
    size_t n = co_await from.read_some(asio::buffer(buf.get(), size));
    if (n == 0) {
      to.shutdown_write();
      ++act.finished;
      act.touch();
      co_return;
    }
    counter.fetch_add(n, std::memory_order_relaxed);
    total.fetch_add(n, std::memory_order_relaxed);
    act.touch();
    co_await to.write_all(asio::buffer(buf.get(), n));
  }
}

// A failing direction closes both streams, which ends the other direction too; it then returns
// normally, because `||` below keeps waiting for its other side when one side throws.
task<void> pump(Stream& from, Stream& to, std::atomic<uint64_t>& counter, std::atomic<uint64_t>& total,
                Activity& act, size_t size) {
  try {
    if (from.socket() != nullptr && to.socket() != nullptr) {
      co_await pump_native(*from.socket(), *to.socket(), counter, total, act, size);
    } else {
      co_await pump_stream(from, to, counter, total, act, size);
    }
  } catch (const boost::system::system_error&) {
    from.close();
    to.close();
  }
}

task<void> watchdog(Activity& act, RelayTiming timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto limit = act.finished > 0 ? timing.half_close : timing.idle;
    auto deadline = act.last + limit;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

task<void> relay(Stream& a, Stream& b, TrackedConnection& counters, std::atomic<uint64_t>& up_total,
                 std::atomic<uint64_t>& down_total, RelayTiming timing) {
  using namespace asio::experimental::awaitable_operators;
  Activity act;
  try {
    co_await ((pump(a, b, counters.upload, up_total, act, timing.buffer) &&
               pump(b, a, counters.download, down_total, act, timing.buffer)) ||
              watchdog(act, timing));
  } catch (const boost::system::system_error&) {
    // A reset or a closed socket ends the relay; both sides are closed below.
  }
  a.close();
  b.close();
}

}  // namespace zv::engine
