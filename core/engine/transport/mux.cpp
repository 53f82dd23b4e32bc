/*
 * Runs many client streams over shared connections, each stream carrying traffic to its own
 * destination. A dial picks a session with room on the current event loop, or opens a connection,
 * writes a short preface, optionally wraps it in padding, and starts a smux, yamux or HTTP/2
 * session on it. In the smux and yamux session one coroutine parses incoming frames into
 * per-stream buffers and another drains a queue of outgoing ones; readers and writers sleep on
 * signals between them. The stream handed back is layered: destination request and status outside,
 * open-stream count next, protocol stream inside. Session state is unlocked, so it must be touched
 * only on the session's loop.
 */
#include "engine/transport/mux.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "engine/transport/h2.hpp"
#include "engine/base/log.hpp"
#include "engine/base/socks_address.hpp"
#include "engine/base/stream.hpp"
#include "engine/base/signal.hpp"

namespace zv::engine {

// Returns nullopt both for an absent block and for one that is not enabled, but a disabled block
// is still read and checked to the end, so mistakes in it are reported before it is switched on.
std::optional<MultiplexOptions> read_multiplex_options(Object& parent) {
  auto o = parent.object("multiplex");
  if (!o) return std::nullopt;
  MultiplexOptions m;
  bool enabled = o->boolean("enabled");
  std::string protocol = o->string("protocol");
  // An empty name keeps the default of `MultiplexOptions`, and the check below then runs on
  // whichever of the two is in effect.
  if (!protocol.empty()) m.protocol = protocol;
  if (m.protocol != "smux" && m.protocol != "yamux" && m.protocol != "h2mux") {
    o->fail("protocol", fmt::format("unknown multiplex protocol \"{}\"", m.protocol));
  }
  // Zero in these three means not set: `pick` tests each with `> 0` and puts its own defaults in
  // place.
  m.max_connections = static_cast<int>(o->integer("max_connections", 0, 1024));
  m.min_streams = static_cast<int>(o->integer("min_streams", 0, 1024));
  m.max_streams = static_cast<int>(o->integer("max_streams", 0, 1 << 16));
  m.padding = o->boolean("padding");
  if (auto b = o->object("brutal")) {
    if (b->boolean("enabled")) b->fail("enabled", "TCP Brutal is not supported");
    (void)b->integer("up_mbps", 0, 1 << 20);
    (void)b->integer("down_mbps", 0, 1 << 20);
    b->finish();
  }
  // The two ways of choosing a session exclude each other: with `max_streams` set, `pick` returns
  // before it looks at the other two.
  if (m.max_streams > 0 && (m.max_connections > 0 || m.min_streams > 0)) {
    o->fail("max_streams", "max_streams conflicts with max_connections and min_streams");
  }
  o->finish();
  if (!enabled) return std::nullopt;
  return m;
}

Destination mux_destination() { return Destination::parse_host("sp.mux.sing-box.arpa", 444); }

namespace {

uint32_t random_u32() {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r;
}

void put_be16(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}
void put_be32(std::string& out, uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v & 0xFFFF);
}
// Each byte goes through `uint8_t` first, because a plain `char` may be signed and a byte such as
// 0x80 would then spread its sign over the higher bits. The bytes 01 2C give 300 here and 11265 in
// `le16`.
uint32_t be16(const char* p) { return static_cast<uint32_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1])); }
uint32_t be32(const char* p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le16(const char* p) { return static_cast<uint32_t>(static_cast<uint8_t>(p[1]) << 8 | static_cast<uint8_t>(p[0])); }
uint32_t le32(const char* p) { return le16(p + 2) << 16 | le16(p); }

// The first frames of a padded connection, each way: data length, padding length, data, padding.
// Later bytes pass unframed.
constexpr int kPaddedFrames = 16;

// Frames the first sixteen writes and unframes the first sixteen frames read; the two directions
// count separately, so one may already pass bytes through while the other still pads. Five data
// bytes with three of padding travel as 00 05 00 03, the data, then three zero bytes.
class PaddingStream final : public Stream {
 public:
  explicit PaddingStream(StreamPtr inner) : inner_(std::move(inner)) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    for (;;) {
      // After the last padded frame, whatever `fill` read ahead must be handed out before reading
      // the connection directly, or bytes would be lost or come out of order.
      if (read_frames_ >= kPaddedFrames && rx_.size() == pos_) co_return co_await inner_->read_some(b);
      if (read_frames_ >= kPaddedFrames) co_return take(b, rx_.size() - pos_);
      if (data_left_ == 0 && !in_frame_) {
        // An end of stream exactly between frames is a normal end and returns 0; with part of a
        // header already buffered it is an error.
        if (!co_await fill(4)) {
          if (rx_.size() == pos_) co_return 0;
          throw stream_error("multiplex: stream ended inside a padding frame");
        }
        data_left_ = be16(rx_.data() + pos_);
        pad_left_ = be16(rx_.data() + pos_ + 2);
        pos_ += 4;
        in_frame_ = true;
      }
      if (data_left_ > 0) {
        if (rx_.size() == pos_ && !co_await fill(1)) throw stream_error("multiplex: stream ended inside a padding frame");
        size_t n = take(b, std::min<size_t>(data_left_, rx_.size() - pos_));
        data_left_ -= n;
        // The padding is consumed as soon as the frame's last data byte has been copied, so the
        // next call starts at a frame header.
        if (data_left_ == 0) co_await end_frame();
        co_return n;
      }
      // A frame with padding but no data lands here. The loop goes on to the next frame, since
      // returning 0 would tell the caller that the stream had ended.
      co_await end_frame();
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0 && write_frames_ < kPaddedFrames) {
      // The length field has 16 bits, so a longer write is split: 70000 bytes become frames of
      // 65535 and 4465 and use up two of the sixteen. Once the sixteen are spent, the rest of the
      // same write goes out unframed.
      size_t n = std::min<size_t>(left, 0xFFFF);
      uint32_t pad = random_u32() % 256;
      std::string f;
      put_be16(f, static_cast<uint32_t>(n));
      put_be16(f, pad);
      f.append(p, n);
      f.append(pad, '\0');
      co_await inner_->write_all(asio::buffer(f));
      ++write_frames_;
      p += n;
      left -= n;
    }
    if (left > 0) co_await inner_->write_all(asio::buffer(p, left));
  }
  void rest_writes() override { inner_->rest_writes(); }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  bool readable_now() override { return pos_ < rx_.size() || inner_->readable_now(); }
  task<void> wait_readable() override {
    if (pos_ < rx_.size()) co_return;
    // The read-ahead buffer is fully consumed at this point, so an idle connection does not hold
    // its memory while it waits.
    release(rx_);
    pos_ = 0;
    co_await inner_->wait_readable();
  }

 private:
  // Skips the rest of the padding, which may span several reads, and only then counts the frame.
  // Counting earlier would let `read_some` pass the remaining padding through as data.
  task<void> end_frame() {
    while (pad_left_ > 0) {
      if (rx_.size() == pos_ && !co_await fill(1)) throw stream_error("multiplex: stream ended inside a padding frame");
      size_t n = std::min<size_t>(pad_left_, rx_.size() - pos_);
      pos_ += n;
      pad_left_ -= n;
    }
    in_frame_ = false;
    ++read_frames_;
  }
  size_t take(asio::mutable_buffer b, size_t avail) {
    size_t n = std::min(b.size(), avail);
    std::memcpy(b.data(), rx_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Reads ahead: a padded frame's data then comes in few reads rather than one read per byte, and what
  // follows the padded frames waits here for the reads after them.
  task<bool> fill(size_t n) {
    // Rewinding is possible only when all was consumed; otherwise the unread bytes stay where they
    // are and new ones are appended.
    if (pos_ == rx_.size()) {
      rx_.clear();
      pos_ = 0;
    }
    while (rx_.size() - pos_ < n) {
      size_t old = rx_.size();
      size_t want = std::max<size_t>(n - (old - pos_), kReadAhead);
      rx_.resize(old + want);
      size_t got = 0;
      try {
        got = co_await inner_->read_some(asio::buffer(rx_.data() + old, want));
      } catch (...) {
        // The buffer was grown before the read, so a failed read must shrink it again, or the
        // unfilled tail would count as received bytes.
        rx_.resize(old);
        throw;
      }
      rx_.resize(old + got);
      // At the end of the stream fewer than `n` bytes may remain buffered; callers compare
      // `rx_.size()` with `pos_` to tell a clean end from a cut one.
      if (got == 0) co_return false;
    }
    co_return true;
  }

  static constexpr size_t kReadAhead = 16 * 1024;
  StreamPtr inner_;
  HeldBytes rx_;
  size_t pos_ = 0;
  // What is left of the current frame's data and padding. `data_left_` alone cannot tell whether a
  // header is due, since it is also 0 while padding is outstanding; `in_frame_` settles that.
  uint32_t data_left_ = 0, pad_left_ = 0;
  bool in_frame_ = false;
  int read_frames_ = 0, write_frames_ = 0;
};

}  // namespace

// One underlying connection and its streams, all on the event loop that opened it.
class MuxSession {
 public:
  explicit MuxSession(asio::any_io_executor ex) : ex_(std::move(ex)), timer_(ex_) {}
  virtual ~MuxSession() = default;
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;
  virtual StreamPtr open() = 0;
  [[nodiscard]] virtual bool usable() const = 0;
  // No stream can open now because the server's limit is reached (asked on the session's executor).
  [[nodiscard]] virtual bool at_capacity() const { return false; }
  // Must tolerate repeated calls: `stop` closes the session, and `watch` closes it again on its
  // way out.
  virtual void close() = 0;
  // Called every tick; protocols that need keep-alive frames send them.
  virtual void tick() {}

  [[nodiscard]] const asio::any_io_executor& executor() const { return ex_; }
  // Streams handed out and not yet destroyed: `MuxClient::dial` adds one, the destructor of
  // `CountedStream` takes it off. `pick` balances load by it and `watch` finds idle sessions with
  // it.
  std::atomic<size_t> active{0};

  // Sends keep-alives and closes the connection once it has carried no stream for a minute.
  static task<void> watch(const std::shared_ptr<MuxSession>& self) {
    // Consecutive ticks without a stream. At ten seconds a tick, the sixth in a row ends the
    // session; a single tick that finds a stream open starts the count again.
    int idle = 0;
    for (;;) {
      // A stop or a failure that came before this wait began had no wait to cancel.
      if (self->stopped_ || !self->usable()) break;
      self->timer_.expires_after(std::chrono::seconds(10));
      boost::system::error_code ec;
      // Cancelling the timer is the normal way to wake this wait, so the error is taken into `ec`
      // rather than thrown, and the check below decides whether to leave.
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped_ || !self->usable()) break;
      self->tick();
      idle = self->active.load() == 0 ? idle + 1 : 0;
      if (idle >= 6) break;
    }
    self->close();
  }
  // Must run on the session's own executor, which is why `MuxClient::close` posts it there. The
  // flag is set before the cancel, so the woken `watch` finds it and leaves.
  void stop() {
    stopped_ = true;
    timer_.cancel();
    close();
  }

 protected:
  // Lets the watch see at once that the connection died, instead of holding it until its next tick.
  void wake_watch() { timer_.cancel(); }
  asio::any_io_executor ex_;

 private:
  asio::steady_timer timer_;
  bool stopped_ = false;
};

namespace {

// smux (version 1: SYN, FIN, PSH, NOP; little-endian length and stream id) and yamux (version 0: data,
// window update, ping, go-away; big-endian, per-stream windows of 256 KiB) share one session shape.
enum class FrameProto : uint8_t { smux, yamux };

constexpr uint32_t kYamuxWindow = 256 * 1024;
// Largest payload of one frame we send; it has to fit the 16-bit length of a smux header.
constexpr size_t kMaxFrame = 32 * 1024;
constexpr size_t kSmuxBuffered = 4 << 20;  // smux has no windows: the reader pauses past this
// Bytes of frames that may wait for the writer before stream writes pause. It is counted over the
// whole session, not per stream.
constexpr size_t kQueueLimit = 512 * 1024;

enum : uint8_t { kSmuxSyn = 0, kSmuxFin = 1, kSmuxPsh = 2, kSmuxNop = 3, kSmuxUpd = 4 };
enum : uint8_t { kYData = 0, kYWindow = 1, kYPing = 2, kYGoAway = 3 };
enum : uint16_t { kYSyn = 1, kYAck = 2, kYFin = 4, kYRst = 8 };

// State of one stream, shared by the session's map and the `FrameStream` its user holds. Unread
// bytes are those of `rx` from `rx_pos` on. `error` stays empty until the stream fails or is
// closed, and both read and write take a non-empty one as the end.
struct FStream {
  explicit FStream(const asio::any_io_executor& ex) : rx_signal(ex), tx_signal(ex) {}
  uint32_t id = 0;
  HeldBytes rx;
  size_t rx_pos = 0;
  bool rx_eof = false;
  bool fin_sent = false;
  bool closed = false;
  std::string error;
  // Bytes we may still send before the server grants more, and bytes it may still send us. Only
  // yamux uses the windows; smux is held back by the session-wide `buffered_`.
  uint32_t send_window = kYamuxWindow;
  uint32_t recv_window = kYamuxWindow;
  // Bytes read by the user but not yet granted back to the server.
  uint32_t consumed = 0;
  bool tx_busy = false;  // a write's frames stay together
  Signal rx_signal, tx_signal;
};

class FrameSession final : public MuxSession, public std::enable_shared_from_this<FrameSession> {
 public:
  FrameSession(StreamPtr io, const asio::any_io_executor& ex, FrameProto p)
      : MuxSession(ex), io_(std::move(io)), p_(p), pump_signal_(ex) {}

  // Separate from the constructor because `shared_from_this` works only once a `shared_ptr` owns
  // the session. The coroutine's copy keeps the session alive until reading ends.
  void start() {
    asio::co_spawn(ex_, [self = shared_from_this()]() -> task<void> { co_await pump(self); }, asio::detached);
  }

  StreamPtr open() override;
  [[nodiscard]] bool usable() const override { return !dead_.load(); }
  // The streams are failed first, so they report that the session was closed and not the read
  // error that closing the connection may cause.
  void close() override {
    fail_all(name() + ": session closed");
    io_->close();
  }
  // Only smux gets a frame from us here. For yamux we start no pings and only answer the server's
  // in `on_yamux`.
  void tick() override {
    if (p_ == FrameProto::smux) send(header(kSmuxNop, 0, 0, 0));
  }

  // Buffered bytes come before the error and the end of stream, so data that arrived ahead of a
  // FIN, a reset or a lost connection is still delivered. The wait is in a loop because a signal
  // may come for a state that gives this read nothing.
  task<size_t> read(FStream& st, asio::mutable_buffer b) {
    for (;;) {
      if (st.rx_pos < st.rx.size()) {
        size_t n = std::min(b.size(), st.rx.size() - st.rx_pos);
        std::memcpy(b.data(), st.rx.data() + st.rx_pos, n);
        st.rx_pos += n;
        if (st.rx_pos == st.rx.size()) {
          st.rx.clear();
          st.rx_pos = 0;
        }
        // Reading is what lets the server send more: this resumes a paused smux reader or returns
        // yamux window.
        consumed(st, n);
        co_return n;
      }
      if (!st.error.empty()) throw stream_error(st.error);
      if (st.rx_eof) co_return 0;
      co_await st.rx_signal.wait();
    }
  }

  // Waits for what a read would return, with the stream's receive buffer given back meanwhile.
  task<void> wait_readable(FStream& st) {
    while (st.rx_pos == st.rx.size() && st.error.empty() && !st.rx_eof) {
      release(st.rx);
      st.rx_pos = 0;
      co_await st.rx_signal.wait();
    }
  }

  // Cuts the data into frames and queues them, waiting for yamux window and for room in the queue.
  // Returning means the bytes were queued within the limit, not that they reached the connection.
  task<void> write(FStream& st, asio::const_buffer b) {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    if (left == 0) co_return;
    while (st.tx_busy && st.error.empty() && !dead_) co_await st.tx_signal.wait();
    st.tx_busy = true;
    // Hands the stream to the next waiting write on each way out, exceptions included.
    struct Release {
      FStream& st;
      ~Release() {
        st.tx_busy = false;
        st.tx_signal.notify();
      }
    } release{st};
    while (left > 0) {
      if (!st.error.empty()) throw stream_error(st.error);
      if (dead_) throw stream_error(error_);
      if (st.fin_sent || st.closed) throw stream_error(name() + ": write after the stream ended");
      size_t n = std::min(left, kMaxFrame);
      if (p_ == FrameProto::yamux) {
        // The window reopens when `on_yamux` handles an update. The `continue` repeats the checks
        // above, since the stream may have failed or been closed during the wait.
        if (st.send_window == 0) {
          co_await st.tx_signal.wait();
          continue;
        }
        // The window is charged as the frame is made: with 10000 bytes of window and 40000 to
        // send, a frame of 10000 goes out and the next round waits.
        n = std::min<size_t>(n, st.send_window);
        st.send_window -= static_cast<uint32_t>(n);
      }
      std::string f = p_ == FrameProto::smux ? header(kSmuxPsh, st.id, n, 0) : header(kYData, st.id, n, 0);
      f.append(p, n);
      send(std::move(f));
      p += n;
      left -= n;
      while (queued_ > kQueueLimit && !dead_ && st.error.empty()) co_await st.tx_signal.wait();
    }
  }

  // Ends our direction only; reads go on. Yamux has no frame of its own for this, so the FIN flag
  // travels on a window update that grants 0 bytes.
  void shutdown_write(FStream& st) {
    if (st.fin_sent || st.closed || dead_) return;
    st.fin_sent = true;
    send(p_ == FrameProto::smux ? header(kSmuxFin, st.id, 0, 0) : header(kYWindow, st.id, 0, kYFin));
  }

  void close_stream(FStream& st) {
    if (st.closed) return;
    st.closed = true;
    // From here on, frames that still arrive for this id find no stream and their payload is
    // dropped.
    streams_.erase(st.id);
    // A read or write still waiting on this stream ends now.
    if (st.error.empty()) st.error = name() + ": stream closed";
    st.rx_signal.notify();
    st.tx_signal.notify();
    if (dead_) return;
    if (p_ == FrameProto::smux) {
      if (!st.fin_sent) send(header(kSmuxFin, st.id, 0, 0));
    } else if (!st.fin_sent || !st.rx_eof) {
      // Closed before both sides finished: the server drops what it still holds for us.
      send(header(kYWindow, st.id, 0, st.rx_eof ? kYFin : kYRst));
    }
    st.fin_sent = true;
    size_t unread = st.rx.size() - st.rx_pos;
    // Bytes nobody will read any more must leave the session's count, or they would keep the smux
    // reader paused for all the other streams.
    if (p_ == FrameProto::smux && unread > 0) buffered_ -= unread;
    release(st.rx);
    st.rx_pos = 0;
    pump_signal_.notify();
  }

 private:
  [[nodiscard]] std::string name() const { return p_ == FrameProto::smux ? "smux" : "yamux"; }

  // `len` is the payload length for data, but in yamux also the bytes granted by a window update
  // and the value echoed in a ping. A data frame of 5 bytes on stream 3 is 01 02 05 00 03 00 00 00
  // in smux; in yamux it is 00 00 00 00, 00 00 00 03, 00 00 00 05.
  [[nodiscard]] std::string header(uint8_t cmd, uint32_t sid, size_t len, uint16_t flags) const {
    std::string h;
    if (p_ == FrameProto::smux) {
      h += '\x01';
      h += static_cast<char>(cmd);
      h += static_cast<char>(len & 0xFF);
      h += static_cast<char>(len >> 8);
      for (int i = 0; i < 4; ++i) h += static_cast<char>(sid >> (8 * i));
    } else {
      h += '\0';
      h += static_cast<char>(cmd);
      put_be16(h, flags);
      put_be32(h, sid);
      put_be32(h, static_cast<uint32_t>(len));
    }
    return h;
  }

  void consumed(FStream& st, size_t n) {
    if (p_ == FrameProto::smux) {
      buffered_ -= n;
      if (buffered_ < kSmuxBuffered) pump_signal_.notify();
      return;
    }
    st.consumed += static_cast<uint32_t>(n);
    // Window is granted in steps of at least half, 128 KiB, so that small reads do not each cost a
    // frame. `recv_window` grows by the same amount, which keeps the overrun check in `on_yamux`
    // in line with what the server was told.
    if (st.consumed >= kYamuxWindow / 2 && !st.closed && !dead_) {
      send(header(kYWindow, st.id, st.consumed, 0));
      st.recv_window += st.consumed;
      st.consumed = 0;
    }
  }

  // Never waits, so the frame parser can answer pings and refuse streams without blocking. Frames
  // go out in the order they were queued, and on a dead session they are dropped.
  void send(std::string frame) {
    if (dead_) return;
    queued_ += frame.size();
    queue_.push_back(std::move(frame));
    if (!writing_) {
      asio::co_spawn(ex_, [self = shared_from_this()]() -> task<void> { co_await writer(self); }, asio::detached);
    }
  }

  static task<void> writer(const std::shared_ptr<FrameSession>& self) {
    // `writing_` is set only when the coroutine runs, so several sends in a row may each have
    // started one. The extra ones leave here, which keeps two writes from mixing on the
    // connection.
    if (self->writing_) co_return;
    self->writing_ = true;
    HeldBytes batch;
    try {
      while (!self->queue_.empty() && !self->dead_) {
        batch.clear();
        // Joins small frames into one write. The size is tested before a frame is added, so a
        // batch may pass 64 KiB by part of its last frame.
        while (!self->queue_.empty() && batch.size() < 65536) {
          batch += self->queue_.front();
          self->queue_.pop_front();
        }
        co_await self->io_->write_all(asio::buffer(batch));
        // Taken off only after the write finished, so stream writes are held back by the
        // connection's real pace. All streams are woken because the queue limit is shared.
        self->queued_ -= std::min(self->queued_, batch.size());
        for (auto& [id, st] : self->streams_) st->tx_signal.notify();
      }
    } catch (const std::exception& e) {
      self->fail_all(fmt::format("{}: {}", self->name(), error_text(e)));
    }
    self->writing_ = false;
    // Nothing queued: what the connection under us keeps between writes goes back.
    if (!self->dead_) self->io_->rest_writes();
  }

  // The receive buffer is held only while frames arrive: once a read did not fill it and every byte is
  // parsed, it goes back before the wait for more.
  task<bool> fill(size_t n) {
    if (pos_ == rx_.size()) {
      rx_.clear();
      pos_ = 0;
    } else if (pos_ > 65536) {
      // Moves the unparsed rest to the front once more than 64 KiB has been parsed, so the buffer
      // does not keep growing while frames straddle reads. Pointers into `rx_` do not survive
      // this.
      rx_.erase(0, pos_);
      pos_ = 0;
    }
    while (rx_.size() - pos_ < n) {
      // Also after a read that filled the buffer: the connection may have held exactly that much.
      if (rx_.empty()) {
        release(rx_);
        co_await io_->wait_readable();
      }
      size_t old = rx_.size();
      size_t want = std::max<size_t>(n - (old - pos_), 65536);
      rx_.resize(old + want);
      size_t got = 0;
      try {
        got = co_await io_->read_some(asio::buffer(rx_.data() + old, want));
      } catch (...) {
        rx_.resize(old);
        throw;
      }
      rx_.resize(old + got);
      if (got == 0) co_return false;
    }
    co_return true;
  }

  // Owns the read side: whether `run` returns or throws, the streams have been failed by the time
  // the connection is closed.
  static task<void> pump(const std::shared_ptr<FrameSession>& self) {
    try {
      co_await self->run();
    } catch (const std::exception& e) {
      self->fail_all(fmt::format("{}: {}", self->name(), error_text(e)));
    }
    self->io_->close();
  }

  // Parses one frame a round. The header fields are copied out before the payload is fetched,
  // because `fill` may move the buffer, and the payload view is built after it and used before the
  // next `fill`.
  task<void> run() {
    const size_t head = p_ == FrameProto::smux ? 8 : 12;
    for (;;) {
      while (p_ == FrameProto::smux && buffered_ >= kSmuxBuffered && !dead_) co_await pump_signal_.wait();
      if (dead_) co_return;
      if (!co_await fill(head)) {
        fail_all(pos_ == rx_.size() ? name() + ": the server closed the connection"
                                    : name() + ": the connection ended inside a frame");
        co_return;
      }
      const char* h = rx_.data() + pos_;
      uint8_t ver = static_cast<uint8_t>(h[0]);
      uint8_t cmd = static_cast<uint8_t>(h[1]);
      uint32_t len = 0, sid = 0;
      uint16_t flags = 0;
      if (p_ == FrameProto::smux) {
        if (ver != 1 && ver != 2) throw std::runtime_error(fmt::format("unknown version {}", ver));
        len = le16(h + 2);
        sid = le32(h + 4);
      } else {
        if (ver != 0) throw std::runtime_error(fmt::format("unknown version {}", ver));
        flags = static_cast<uint16_t>(be16(h + 2));
        sid = be32(h + 4);
        len = be32(h + 8);
      }
      pos_ += head;
      // Only these frames are followed by `len` bytes. In a yamux window update, ping or go-away
      // the field is a plain value, and waiting for that many bytes would swallow the following
      // frames.
      bool has_payload = p_ == FrameProto::smux ? (cmd == kSmuxPsh || cmd == kSmuxUpd) : cmd == kYData;
      if (p_ == FrameProto::smux && cmd > kSmuxUpd) throw std::runtime_error(fmt::format("unknown command {}", cmd));
      if (p_ == FrameProto::yamux && cmd > kYGoAway) throw std::runtime_error(fmt::format("unknown frame type {}", cmd));
      // Bounds what a single header can make `fill` allocate to 1 MiB.
      if (has_payload && len > (1U << 20)) throw std::runtime_error("frame too large");
      if (has_payload && !co_await fill(len)) {
        fail_all(name() + ": the connection ended inside a frame");
        co_return;
      }
      std::string_view payload(has_payload ? rx_.data() + pos_ : nullptr, has_payload ? len : 0);
      if (has_payload) pos_ += len;
      if (p_ == FrameProto::smux) {
        on_smux(cmd, sid, payload);
      } else {
        on_yamux(cmd, flags, sid, len, payload);
      }
    }
  }

  FStream* find(uint32_t sid) {
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void on_smux(uint8_t cmd, uint32_t sid, std::string_view payload) {
    FStream* st = find(sid);
    switch (cmd) {
      case kSmuxPsh:
        if (st != nullptr && !payload.empty()) {
          st->rx.append(payload);
          buffered_ += payload.size();
          st->rx_signal.notify();
        }
        break;
      case kSmuxFin:
        if (st != nullptr) {
          st->rx_eof = true;
          st->rx_signal.notify();
        }
        break;
      case kSmuxSyn:
        // The server opening streams has no use here.
        send(header(kSmuxFin, sid, 0, 0));
        break;
      default:
        break;  // NOP, window updates of version 2
    }
  }

  void on_yamux(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len, std::string_view payload) {
    if (type == kYPing) {
      // Only a ping request, marked SYN, is answered, with its value echoed; an ACK needs nothing,
      // as we send no requests.
      if ((flags & kYSyn) != 0) send(header(kYPing, 0, len, kYAck));
      return;
    }
    if (type == kYGoAway) throw std::runtime_error(fmt::format("the server ended the session (code {})", len));
    FStream* st = find(sid);
    if (st == nullptr) {
      // A stream the server tries to open is reset. Other frames for unknown ids are ignored, as
      // they may belong to a stream we have just closed.
      if ((flags & kYSyn) != 0) send(header(kYWindow, sid, 0, kYRst));
      return;
    }
    if (type == kYWindow) {
      st->send_window += len;
      st->tx_signal.notify();
    } else if (!payload.empty()) {
      // A server that keeps to the granted window cannot get here, so this ends the whole session;
      // it also bounds what one unread stream can buffer.
      if (payload.size() > st->recv_window) throw std::runtime_error("the server overran a stream's window");
      st->recv_window -= static_cast<uint32_t>(payload.size());
      st->rx.append(payload);
      st->rx_signal.notify();
    }
    // FIN and RST are looked at after the body, since they may ride on a frame that also carries
    // data or window.
    if ((flags & kYFin) != 0) {
      st->rx_eof = true;
      st->rx_signal.notify();
    }
    if ((flags & kYRst) != 0) {
      st->error = "yamux: stream reset by the server";
      st->rx_signal.notify();
      st->tx_signal.notify();
    }
  }

  // Ends the session and wakes everything that waits on it: stream reads and writes, the paused
  // reader and the watch. It may run more than once; the first reason stays in `error_`, which
  // later opens report.
  void fail_all(const std::string& why) {
    if (!dead_) error_ = why;
    dead_ = true;
    // Moved out first, so the loop below does not walk the member map while streams are being
    // ended.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
      // A stream whose receiving side had already finished keeps its normal end: its reads return
      // 0, not this error.
      if (!st->rx_eof && st->error.empty()) st->error = why;
      st->rx_signal.notify();
      st->tx_signal.notify();
    }
    queue_.clear();
    pump_signal_.notify();
    wake_watch();
  }

  StreamPtr io_;
  FrameProto p_;
  std::map<uint32_t, std::shared_ptr<FStream>> streams_;
  uint32_t next_id_ = 1;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  // Atomic because `usable` may be asked from any thread; the other fields belong to the session's
  // loop.
  std::atomic<bool> dead_{false};
  std::string error_;
  HeldBytes rx_;
  size_t pos_ = 0;
  // Unread smux bytes over all streams. `run` stops reading the connection at 4 MiB, so one slow
  // reader can hold back the others.
  size_t buffered_ = 0;
  Signal pump_signal_;
};

class FrameStream final : public Stream {
 public:
  FrameStream(std::shared_ptr<FrameSession> s, std::shared_ptr<FStream> st) : s_(std::move(s)), st_(std::move(st)) {}
  // Dropping the stream closes it. The call is qualified because a destructor does not dispatch to
  // derived classes anyway.
  ~FrameStream() override { FrameStream::close(); }
  task<size_t> read_some(asio::mutable_buffer b) override { co_return co_await s_->read(*st_, b); }
  task<void> write_all(asio::const_buffer b) override { co_await s_->write(*st_, b); }
  void shutdown_write() override { s_->shutdown_write(*st_); }
  void close() override { s_->close_stream(*st_); }
  task<void> wait_readable() override { co_await s_->wait_readable(*st_); }

 private:
  std::shared_ptr<FrameSession> s_;
  std::shared_ptr<FStream> st_;
};

// On a dead session this still returns a stream, already closed and carrying the session's error,
// so the failure shows at its first read or write. Otherwise the opening frame is queued at once,
// ahead of any data.
StreamPtr FrameSession::open() {
  auto st = std::make_shared<FStream>(ex_);
  if (dead_) {
    st->error = error_;
    st->closed = true;
  } else {
    st->id = next_id_;
    // Ids run 1, 3, 5 and so on; the odd ones are the client's in yamux.
    next_id_ += 2;
    streams_[st->id] = st;
    send(p_ == FrameProto::smux ? header(kSmuxSyn, st->id, 0, 0) : header(kYWindow, st->id, 0, kYSyn));
  }
  return std::make_unique<FrameStream>(shared_from_this(), std::move(st));
}

class H2MuxSession final : public MuxSession {
 public:
  H2MuxSession(StreamPtr io, const asio::any_io_executor& ex)
      : MuxSession(ex), h2_(start_h2_session(std::move(io), ex)) {}
  // Each stream is an HTTP/2 CONNECT. The authority is a fixed placeholder, since the real
  // destination goes inside the stream in the request of `MuxRequestStream`.
  StreamPtr open() override {
    H2Request r;
    r.method = "CONNECT";
    r.authority = "localhost";
    return open_h2_stream(h2_, r, H2Check::http, false);
  }
  [[nodiscard]] bool usable() const override { return h2_usable(*h2_); }
  [[nodiscard]] bool at_capacity() const override { return h2_at_capacity(*h2_); }
  void close() override { close_h2_session(*h2_); }

 private:
  std::shared_ptr<H2Session> h2_;
};

// A stream of a session, counted while it exists.
class CountedStream final : public Stream {
 public:
  CountedStream(StreamPtr inner, std::shared_ptr<MuxSession> s) : inner_(std::move(inner)), s_(std::move(s)) {}
  ~CountedStream() override { --s_->active; }
  task<size_t> read_some(asio::mutable_buffer b) override { co_return co_await inner_->read_some(b); }
  task<void> write_all(asio::const_buffer b) override { co_await inner_->write_all(b); }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  task<void> wait_readable() override { co_await inner_->wait_readable(); }
  bool readable_now() override { return inner_->readable_now(); }

 private:
  StreamPtr inner_;
  std::shared_ptr<MuxSession> s_;
};

// Each stream first names its destination (flags, then the address in the SOCKS form); the server's
// first byte says whether it connected (0) or not (1, then a length-prefixed message).
class MuxRequestStream final : public Stream {
 public:
  MuxRequestStream(StreamPtr inner, std::string request, Logger& log, const std::string& name)
      : inner_(std::move(inner)), request_(std::move(request)), log_(log), name_(name) {}

  // The status is read on the first read, not at dial time, so a caller can send its first data
  // without waiting a round trip for the server's answer.
  task<size_t> read_some(asio::mutable_buffer b) override {
    if (!status_read_) {
      try {
        co_await read_status();
      } catch (const std::exception& e) {
        log_.error("{}: {}", name_, error_text(e));
        throw;
      }
    }
    co_return co_await inner_->read_some(b);
  }

  task<void> read_status() {
    // When the user reads before writing anything, the request goes out alone here; the server
    // could not answer without it.
    if (!request_.empty()) co_await write_all(asio::const_buffer());
    {
      std::string buf;
      if (!co_await read_at_least(*inner_, buf, 1)) throw stream_error("multiplex: stream ended before its status");
      if (buf[0] == 1) {
        // A uvarint length and the server's message.
        uint64_t len = 0;
        // Seven bits a byte, lowest first, with the top bit set while more follow: AC 02 is 44 +
        // (2 << 7) = 300. The shift limit allows five bytes at most.
        for (int shift = 0;; shift += 7) {
          std::string c;
          if (shift > 28 || !co_await read_at_least(*inner_, c, 1)) throw stream_error("multiplex: stream refused");
          len |= static_cast<uint64_t>(static_cast<uint8_t>(c[0]) & 0x7F) << shift;
          if ((static_cast<uint8_t>(c[0]) & 0x80) == 0) break;
        }
        std::string msg;
        (void)co_await read_at_least(*inner_, msg, std::min<uint64_t>(len, 512));
        throw stream_error(fmt::format("multiplex: the server refused the stream: {}", msg));
      }
      if (buf[0] != 0) throw stream_error(fmt::format("multiplex: unknown stream status {}", static_cast<int>(buf[0])));
      status_read_ = true;
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    if (request_.empty()) {
      co_await inner_->write_all(b);
      co_return;
    }
    // The request and the first data leave in one write. `request_` is emptied before the wait, so
    // a read or write that runs meanwhile does not send it again.
    std::string first = std::exchange(request_, {});
    first.append(static_cast<const char*>(b.data()), b.size());
    co_await inner_->write_all(asio::buffer(first));
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  // Until the status is in, the read does the waiting.
  bool readable_now() override { return status_read_ && inner_->readable_now(); }
  task<void> wait_readable() override {
    if (status_read_) co_await inner_->wait_readable();
  }

 private:
  StreamPtr inner_;
  std::string request_;
  Logger& log_;
  std::string name_;
  bool status_read_ = false;
};

// The protocol's number in the connection preface; h2mux is the 0 that remains, as
// `read_multiplex_options` accepts no other name.
uint8_t protocol_byte(const std::string& p) { return p == "smux" ? 1 : p == "yamux" ? 2 : 0; }

}  // namespace

MuxClient::MuxClient(MultiplexOptions options, Dial dial, Logger& log, std::string name)
    : o_(std::move(options)), dial_(std::move(dial)), log_(log), name_(std::move(name)) {}

MuxClient::~MuxClient() { close(); }

void MuxClient::close() {
  // Each session is stopped on its own loop, and the captured pointer keeps it alive until that
  // has run.
  for (auto& s : sessions_.take_all()) asio::post(s->executor(), [s] { s->stop(); });
}

// Returns the session to use, or null when `dial` should open a new one. The limits hold per event
// loop, since `open_on` lists only the sessions of `ex`.
std::shared_ptr<MuxSession> MuxClient::pick(const asio::any_io_executor& ex) {
  std::vector<std::shared_ptr<MuxSession>> here = sessions_.open_on(ex);
  if (o_.max_streams > 0) {
    for (auto& s : here) {
      if (s->active.load() < static_cast<size_t>(o_.max_streams)) return s;
    }
    return nullptr;
  }
  size_t max_connections = o_.max_connections > 0 ? static_cast<size_t>(o_.max_connections) : 4;
  // With nothing configured, the least loaded session is reused below 8 streams; from 8 on, a new
  // one is opened while fewer than 4 are listed, and after that the least loaded takes more. With
  // only `max_connections` set the threshold is 0, so connections are opened up to that number
  // before any is shared.
  size_t min_streams = o_.min_streams > 0                                     ? static_cast<size_t>(o_.min_streams)
                       : o_.max_connections == 0 && o_.max_streams == 0 ? 8
                                                                              : 0;
  std::shared_ptr<MuxSession> least;
  for (auto& s : here) {
    if (!least || s->active.load() < least->active.load()) least = s;
  }
  if (least && least->active.load() < min_streams) return least;
  if (here.size() < max_connections) return nullptr;
  return least;
}

task<Result<StreamPtr>> MuxClient::dial(const Metadata& m, const Destination& to) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<MuxSession> s = pick(ex);
  if (!s) {
    auto conn = co_await dial_(m);
    if (!conn) co_return std::move(conn).take_error();
    std::string pre;
    pre += static_cast<char>(o_.padding ? 1 : 0);
    pre += static_cast<char>(protocol_byte(o_.protocol));
    // With padding, a one byte, a 16-bit length and that many zeros follow, 256 to 767 of them.
    // For smux and a length of 300 the preface is 01 01 01 01 2C and then 300 zeros.
    if (o_.padding) {
      pre += '\x01';
      uint32_t n = 256 + random_u32() % 512;
      put_be16(pre, n);
      pre.append(n, '\0');
    }
    StreamPtr io = std::move(*conn);
    try {
      co_await io->write_all(asio::buffer(pre));
    } catch (const std::exception& e) {
      io->close();
      co_return fail(fmt::format("{}: multiplex: {}", name_, error_text(e)));
    }
    // Wrapped only after the preface was written, because the preface itself is not framed and
    // must not count among the padded frames.
    if (o_.padding) io = std::make_unique<PaddingStream>(std::move(io));
    if (o_.protocol == "h2mux") {
      s = std::make_shared<H2MuxSession>(std::move(io), ex);
    } else {
      auto f = std::make_shared<FrameSession>(std::move(io), ex, o_.protocol == "smux" ? FrameProto::smux : FrameProto::yamux);
      f->start();
      s = f;
    }
    // The captured pointer keeps the session alive while it is watched, even after `sessions_` has
    // let go of it.
    asio::co_spawn(ex, [s]() -> task<void> { co_await MuxSession::watch(s); }, asio::detached);
    sessions_.add(s);
  }
  // Counted before the stream opens; the `CountedStream` built below gives the count back when it
  // is destroyed.
  ++s->active;
  StreamPtr raw = s->open();
  std::string request;
  put_be16(request, 0);  // TCP
  write_socks_address(request, to);
  co_return StreamPtr(std::make_unique<MuxRequestStream>(std::make_unique<CountedStream>(std::move(raw), s),
                                                         std::move(request), log_, name_));
}

}  // namespace zv::engine
