/*
 * Helpers for the layers above a connection: a timer that closes a stalled stream, reads up to a
 * set buffer size, a process-wide count of buffer bytes, replay of bytes read too early, and error
 * texts. The deadline and its error text work together: expiry sets a flag that later replaces
 * whatever error the closed stream raised.
 */
#include "engine/base/stream.hpp"

#include <atomic>
#include <cstring>

namespace zv::engine {

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::nanoseconds timeout)
    : limit_(ex, [this] {
        // Set before the close, so that whoever sees the stream fail because of it already finds
        // the deadline expired.
        expired_ = true;
        if (stream_ != nullptr) stream_->close();
      }) {
  limit_.arm(timeout);
}

void Deadline::cancel() {
  stream_ = nullptr;
  limit_.disarm();
}

std::string handshake_error(const Deadline& d, const std::exception& e) {
  if (d.expired()) return "handshake timed out";
  return e.what();
}

namespace {
std::atomic<int64_t> held_bytes{0};

// `n` is the size `buf` should reach, not the amount to add: with 10 bytes present and n = 16, at
// most 6 are requested, so later bytes stay in the stream. At the end of the stream, what did
// arrive remains in `buf`.
template <class Bytes>
task<bool> read_until(Stream& s, Bytes& buf, size_t n) {
  char tmp[4096];
  while (buf.size() < n) {
    size_t got = co_await s.read_some(asio::buffer(tmp, std::min(sizeof tmp, n - buf.size())));
    if (got == 0) co_return false;
    buf.append(tmp, got);
  }
  co_return true;
}
}  // namespace

int64_t held_buffer_bytes() { return held_bytes.load(std::memory_order_relaxed); }
void count_held_bytes(int64_t delta) { held_bytes.fetch_add(delta, std::memory_order_relaxed); }

// Counted after the allocation, so a throwing `new` leaves the total unchanged; the deleter
// carries `n` to subtract the same amount.
HeldArray take_held(size_t n) {
  HeldArray a(new char[n], HeldArrayDelete{n});
  count_held_bytes(static_cast<int64_t>(n));
  return a;
}

task<bool> read_at_least(Stream& s, std::string& buf, size_t n) { co_return co_await read_until(s, buf, n); }
task<bool> read_at_least(Stream& s, HeldBytes& buf, size_t n) { co_return co_await read_until(s, buf, n); }

namespace {

class PrefixedStream final : public Stream {
 public:
  PrefixedStream(StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  task<size_t> read_some(asio::mutable_buffer b) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(b.size(), prefix_.size() - pos_);
      std::memcpy(b.data(), prefix_.data() + pos_, n);
      pos_ += n;
      // `pos_` now exceeds the emptied prefix's size, so this and later reads and waits go to the
      // inner stream.
      if (pos_ == prefix_.size()) prefix_ = {};
      co_return n;
    }
    co_return co_await inner_->read_some(b);
  }
  task<void> write_all(asio::const_buffer b) override { co_await inner_->write_all(b); }
  void shutdown_write() override { inner_->shutdown_write(); }
  task<void> end_write() override { co_await inner_->end_write(); }
  void close() override { inner_->close(); }
  [[nodiscard]] bool close_ends_write() const override { return inner_->close_ends_write(); }
  task<void> wait_readable() override {
    // Leftover prefix bytes count as readable; the inner stream may stay silent until they are
    // answered.
    if (pos_ < prefix_.size()) co_return;
    co_await inner_->wait_readable();
  }
  bool readable_now() override { return pos_ < prefix_.size() || inner_->readable_now(); }
  void rest_writes() override { inner_->rest_writes(); }

 private:
  StreamPtr inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

}  // namespace

boost::system::system_error stream_error(const std::string& what) {
  return boost::system::system_error(make_error_code(boost::system::errc::protocol_error), what);
}

std::string stream_error_text(const boost::system::system_error& e) {
  std::string what = e.what();
  std::string message = e.code().message();
  // The last match is taken, since the caller's own text may contain the message too. "bad frame:
  // Protocol error [...]" gives "bad frame", while other codes keep the message and lose only what
  // follows it.
  auto at = what.rfind(": " + message);
  if (at == std::string::npos) return message;
  // A protocol error's own text is the same for every broken protocol; what precedes it says more.
  if (e.code() == boost::system::errc::protocol_error) return what.substr(0, at);
  return what.substr(0, at + 2 + message.size());
}

std::string error_text(const std::exception& e) {
  const auto* s = dynamic_cast<const boost::system::system_error*>(&e);
  return s != nullptr ? stream_error_text(*s) : std::string(e.what());
}

StreamPtr with_prefix(StreamPtr s, std::string prefix) {
  if (prefix.empty()) return s;
  return std::make_unique<PrefixedStream>(std::move(s), std::move(prefix));
}

}  // namespace zv::engine
