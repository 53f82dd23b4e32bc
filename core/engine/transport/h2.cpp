#include "engine/transport/h2.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <malloc.h>

#include <fmt/format.h>

#include "engine/base/stream.hpp"
#include "engine/base/signal.hpp"

namespace zv::engine {

namespace {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 8 << 20;

// nghttp2 keeps one frame buffer of a full frame (header, padding byte, 16 KiB payload) for the whole
// session, though it holds bytes only while a frame goes out. Allocated on whole pages, its pages go
// back to the system once the session has been quiet for a while; the next frame faults them in again.
constexpr size_t kFrameBuffer = 9 + 1 + 16384;
constexpr size_t kPage = 4096;
constexpr auto kQuietBeforeRelease = std::chrono::seconds(1);

struct FrameBuffers {
  std::vector<std::pair<void*, size_t>> live;  // frame buffers nghttp2 holds now
  bool packing = false;                        // nghttp2 is being set up or is packing frames to send
  bool resident = false;                       // their pages were touched since they last went back
  uint64_t sent = 0;                           // frames sent so far, to tell a quiet period

  void* take(size_t n) {
    size_t rounded = (n + kPage - 1) / kPage * kPage;
    void* p = std::aligned_alloc(kPage, rounded);
    if (p != nullptr) live.emplace_back(p, rounded);
    resident = true;
    return p;
  }
  void forget(void* p) {
    auto it = std::find_if(live.begin(), live.end(), [p](const auto& b) { return b.first == p; });
    if (it != live.end()) live.erase(it);
  }
  // Only while no frame is being written: the buffers then hold nothing nghttp2 still needs.
  void release_pages() {
    for (const auto& [p, n] : live) ::madvise(p, n, MADV_DONTNEED);
    resident = false;
  }

  // Frame buffers are told by their size and by when they are made: a received header of the same size
  // must stay an ordinary block.
  static bool is_frame_buffer(size_t n, void* user) {
    return n == kFrameBuffer && static_cast<FrameBuffers*>(user)->packing;
  }
  static void* on_malloc(size_t n, void* user) {
    return is_frame_buffer(n, user) ? static_cast<FrameBuffers*>(user)->take(n) : std::malloc(n);
  }
  static void on_free(void* p, void* user) {
    if (p == nullptr) return;
    static_cast<FrameBuffers*>(user)->forget(p);
    std::free(p);
  }
  static void* on_calloc(size_t count, size_t size, void* user) {
    size_t n = 0;
    if (!__builtin_mul_overflow(count, size, &n) && is_frame_buffer(n, user)) {
      void* p = static_cast<FrameBuffers*>(user)->take(n);
      if (p != nullptr) std::memset(p, 0, n);
      return p;
    }
    return std::calloc(count, size);
  }
  static void* on_realloc(void* p, size_t n, void* user) {
    auto* self = static_cast<FrameBuffers*>(user);
    if (!is_frame_buffer(n, user)) {
      // Anything else is an ordinary block, also a frame buffer resized to another size.
      if (p != nullptr) self->forget(p);
      return std::realloc(p, n);
    }
    void* q = self->take(n);
    if (q != nullptr && p != nullptr) {
      std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
      on_free(p, user);
    }
    return q;
  }
};

struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : rx_signal(ex), tx_signal(ex) {}
  int32_t id = -1;
  HeldBytes rx;
  size_t rx_pos = 0;
  bool rx_eof = false;
  bool closed = false;  // nghttp2 forgot the stream
  std::string error;
  bool headers_done = false;
  int status = 0;
  std::string content_type, grpc_status, grpc_message;
  const char* tx = nullptr;
  size_t tx_len = 0, tx_off = 0;
  bool tx_eof = false;
  bool tx_busy = false;  // one write at a time; others wait their turn
  Signal rx_signal, tx_signal;
};

}  // namespace

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(StreamPtr io, asio::any_io_executor ex) : io_(std::move(io)), ex_(std::move(ex)), quiet_(ex_) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // A stream's window updates follow what its reader has taken, so a slow reader slows the server
    // instead of growing our buffers; the connection's window goes back as bytes arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_mem mem{&frames_, &FrameBuffers::on_malloc, &FrameBuffers::on_free, &FrameBuffers::on_calloc,
                    &FrameBuffers::on_realloc};
    frames_.packing = true;
    nghttp2_session_client_new3(&s_, cb, this, opt, &mem);
    frames_.packing = false;
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }
  ~H2Session() { nghttp2_session_del(s_); }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  void start() { asio::co_spawn(ex_, pump(shared_from_this()), asio::detached); }

  const asio::any_io_executor& executor() const { return ex_; }
  // Read from other threads by the mux pool.
  bool usable() const { return !dead_.load() && !full_.load(); }
  // Every stream the server allows at once is open: another would wait in nghttp2 for one of them to end.
  // On the session's executor only.
  bool at_capacity() const {
    return s_ != nullptr && streams_.size() >= nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }

  [[nodiscard]] bool idle() const { return streams_.empty(); }
  void on_idle(std::function<void()> f) { on_idle_ = std::move(f); }

  std::shared_ptr<StreamState> open(const H2Request& r) {
    auto st = std::make_shared<StreamState>(ex_);
    if (dead_) {
      st->error = error_.empty() ? "http2: connection closed" : error_;
      return st;
    }
    std::vector<nghttp2_nv> nv;
    auto add = [&](const std::string& k, const std::string& v) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string m = ":method", s = ":scheme", a = ":authority", p = ":path";
    add(m, r.method);
    if (r.method != "CONNECT") add(s, r.scheme);
    add(a, r.authority);
    if (r.method != "CONNECT") add(p, r.path);
    for (const auto& [k, v] : r.headers) add(k, v);
    nghttp2_data_provider dp{};
    dp.source.ptr = st.get();
    dp.read_callback = &H2Session::read_body;
    int32_t id = nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), &dp, nullptr);
    if (id < 0) {
      // Stream ids run out after about a billion streams; the pool then opens another connection.
      full_ = true;
      st->error = fmt::format("http2: cannot open a stream: {}", nghttp2_strerror(id));
      return st;
    }
    st->id = id;
    streams_[id] = st;
    kick();
    return st;
  }

  task<size_t> read(StreamState& st, asio::mutable_buffer b) {
    for (;;) {
      if (st.rx_pos < st.rx.size()) {
        size_t n = std::min(b.size(), st.rx.size() - st.rx_pos);
        std::memcpy(b.data(), st.rx.data() + st.rx_pos, n);
        st.rx_pos += n;
        if (st.rx_pos == st.rx.size()) {
          st.rx.clear();
          st.rx_pos = 0;
        }
        // The connection's window was given back as the bytes came in.
        if (!dead_ && !st.closed) {
          nghttp2_session_consume_stream(s_, st.id, n);
          kick();
        }
        co_return n;
      }
      if (!st.error.empty()) throw stream_error(st.error);
      if (st.rx_eof) co_return 0;
      co_await st.rx_signal.wait();
    }
  }

  // Waits for what a read would return, with the stream's receive buffer given back meanwhile.
  task<void> wait_readable(StreamState& st) {
    while (st.rx_pos == st.rx.size() && st.error.empty() && !st.rx_eof) {
      release(st.rx);
      st.rx_pos = 0;
      co_await st.rx_signal.wait();
    }
  }

  task<void> write(StreamState& st, asio::const_buffer b) {
    if (b.size() == 0) co_return;
    while (st.tx_busy && st.error.empty() && !dead_) co_await st.tx_signal.wait();
    if (!st.error.empty()) throw stream_error(st.error);
    if (dead_) throw stream_error(error_);
    if (st.tx_eof || st.closed) throw stream_error("http2: write after the stream ended");
    st.tx = static_cast<const char*>(b.data());
    st.tx_len = b.size();
    st.tx_off = 0;
    st.tx_busy = true;
    struct Clear {
      StreamState& st;
      ~Clear() {
        st.tx = nullptr;
        st.tx_busy = false;
        st.tx_signal.notify();
      }
    } clear{st};
    nghttp2_session_resume_data(s_, st.id);
    co_await flush();
    while (st.tx != nullptr && st.error.empty() && !dead_) co_await st.tx_signal.wait();
    if (st.tx != nullptr) throw stream_error(st.error.empty() ? "http2: connection closed" : st.error);
  }

  void shutdown_write(StreamState& st) {
    if (st.tx_eof || st.closed || dead_) return;
    st.tx_eof = true;
    nghttp2_session_resume_data(s_, st.id);
    kick();
  }

  // Ends the stream from our side; the server learns of it by a reset unless it already ended.
  void cancel(StreamState& st) {
    // A read or write still waiting on this stream ends now.
    if (st.error.empty()) st.error = "http2: stream closed";
    st.rx_signal.notify();
    st.tx_signal.notify();
    if (st.closed || dead_ || st.id < 0) return;
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    kick();
  }

  void close() {
    if (!dead_) fail_all("http2: session closed");
    io_->close();
  }

 private:
  // Sends what nghttp2 has queued; one sender at a time, and a running sender picks up what others queue.
  task<void> flush() {
    if (writing_ || dead_) co_return;
    writing_ = true;
    struct Reset {
      bool& w;
      ~Reset() { w = false; }
    } reset{writing_};
    // Held only while frames go out.
    HeldBytes out;
    try {
      for (;;) {
        out.clear();
        while (out.size() < kSendBatch) {
          const uint8_t* data = nullptr;
          frames_.packing = true;
          ssize_t n = nghttp2_session_mem_send(s_, &data);
          frames_.packing = false;
          if (n < 0) throw stream_error(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
          if (n == 0) break;
          ++frames_.sent;
          frames_.resident = true;
          // A batch ends within one frame past its size.
          if (out.capacity() < kSendBatch) out.reserve(kSendBatch + 16 * 1024 + 64);
          out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (out.empty()) break;
        co_await io_->write_all(asio::buffer(out));
      }
      release_frame_buffers_later();
    } catch (const std::exception& e) {
      fail_all(fmt::format("http2: {}", error_text(e)));
      throw stream_error(error_);
    }
  }

  void kick() {
    if (writing_ || dead_) return;
    asio::co_spawn(ex_, [self = shared_from_this()]() -> task<void> {
      try {
        co_await self->flush();
      } catch (const std::exception&) {
      }
    }, asio::detached);
  }

  // The receive buffer is held only while frames arrive: it goes back before every wait for more.
  static task<void> pump(std::shared_ptr<H2Session> self) {
    HeldArray buf;
    try {
      co_await self->flush();
      for (;;) {
        // Also after a read that filled it: the connection may have held exactly that much.
        buf.reset();
        co_await self->io_->wait_readable();
        buf = take_held(kReceive);
        size_t n = co_await self->io_->read_some(asio::buffer(buf.get(), kReceive));
        if (n == 0) {
          self->fail_all("http2: the server closed the connection");
          break;
        }
        ssize_t r = nghttp2_session_mem_recv(self->s_, reinterpret_cast<const uint8_t*>(buf.get()), n);
        if (r < 0) {
          self->fail_all(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(r))));
          break;
        }
        co_await self->flush();
        if (nghttp2_session_want_read(self->s_) == 0 && nghttp2_session_want_write(self->s_) == 0) {
          self->fail_all("http2: the server ended the session");
          break;
        }
      }
    } catch (const std::exception& e) {
      self->fail_all(fmt::format("http2: {}", error_text(e)));
    }
    self->io_->close();
  }

  // Once the session has sent nothing for a while, the frame buffers' pages go back. A timer rather than
  // every quiet moment: a busy session would otherwise fault the pages in again for each burst.
  void release_frame_buffers_later() {
    if (!frames_.resident || quiet_armed_ || dead_) return;
    quiet_armed_ = true;
    sent_when_armed_ = frames_.sent;
    quiet_.expires_after(kQuietBeforeRelease);
    quiet_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->quiet_armed_ = false;
      if (ec || self->dead_) return;
      if (self->frames_.sent != self->sent_when_armed_ || self->writing_ || nghttp2_session_want_write(self->s_) != 0) {
        self->release_frame_buffers_later();  // not quiet yet: another period
        return;
      }
      self->frames_.release_pages();
      self->io_->rest_writes();
    });
  }

  void fail_all(const std::string& why) {
    if (!dead_) error_ = why;
    dead_ = true;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : streams) {
      // A stream that ended cleanly keeps its data; only unfinished ones fail.
      if (!st->rx_eof && st->error.empty()) st->error = why;
      st->closed = true;
      st->rx_signal.notify();
      st->tx_signal.notify();
    }
  }

  StreamState* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void*) {
    auto* st = static_cast<StreamState*>(src->ptr);
    size_t avail = st->tx != nullptr ? st->tx_len - st->tx_off : 0;
    if (avail == 0) {
      if (st->tx_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(avail, len);
    std::memcpy(buf, st->tx + st->tx_off, n);
    st->tx_off += n;
    if (st->tx_off == st->tx_len) {
      st->tx = nullptr;
      st->tx_signal.notify();
    }
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* st = self->find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    std::string_view k(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":status") {
      st->status = 0;
      for (char c : v) st->status = st->status * 10 + (c - '0');
    } else if (k == "content-type") {
      st->content_type = v;
    } else if (k == "grpc-status") {
      st->grpc_status = v;
    } else if (k == "grpc-message") {
      st->grpc_message = v.substr(0, 200);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    // The server takes no new streams; the ones it has run to their end.
    if (frame->hd.type == NGHTTP2_GOAWAY) self->full_ = true;
    StreamState* st = self->find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && st->status != 0) {
      // Informational answers (1xx) are followed by the real one.
      if (st->status >= 200) st->headers_done = true;
      st->rx_signal.notify();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      st->rx_eof = true;
      st->rx_signal.notify();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Session*>(user);
    // The connection's window goes back at once: each stream's own window bounds what it buffers, and a
    // stream whose reader stopped must not hold the connection's window, or the other streams of the
    // session would stall with it.
    nghttp2_session_consume_connection(s, len);
    StreamState* st = self->find(id);
    if (st == nullptr) return 0;
    st->rx.append(reinterpret_cast<const char*>(data), len);
    st->rx_signal.notify();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    self->streams_.erase(it);
    st->closed = true;
    if (!st->rx_eof && st->error.empty()) {
      st->error = code == NGHTTP2_NO_ERROR
                      ? std::string("http2: the server closed the stream")
                      : fmt::format("http2: stream reset by the server ({})", nghttp2_http2_strerror(code));
    }
    // Data the reader will never take is dropped now.
    if (!st->error.empty() && st->rx_pos < st->rx.size()) {
      release(st->rx);
      st->rx_pos = 0;
    }
    st->rx_signal.notify();
    st->tx_signal.notify();
    if (self->streams_.empty() && self->on_idle_) self->on_idle_();
    return 0;
  }

  friend class H2Stream;
  static constexpr size_t kReceive = 64 * 1024;
  static constexpr size_t kSendBatch = 64 * 1024;
  StreamPtr io_;
  asio::any_io_executor ex_;
  FrameBuffers frames_;  // before the session, which frees its buffers through it
  nghttp2_session* s_ = nullptr;
  asio::steady_timer quiet_;
  bool quiet_armed_ = false;
  uint64_t sent_when_armed_ = 0;
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  bool writing_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<bool> full_{false};
  std::string error_;
  std::function<void()> on_idle_;  // the session's last stream was forgotten
};

namespace {

class H2Stream final : public Stream {
 public:
  H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<StreamState> st, H2Check check, bool owns)
      : session_(std::move(session)), st_(std::move(st)), check_(check), owns_(owns) {}
  ~H2Stream() override { H2Stream::close(); }

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (!checked_) co_await check_response();
    size_t n = co_await session_->read(*st_, b);
    if (n == 0 && check_ == H2Check::grpc) check_grpc_status();
    co_return n;
  }
  task<void> write_all(asio::const_buffer b) override {
    try {
      co_await session_->write(*st_, b);
    } catch (const boost::system::system_error&) {
      // A refusal can end the stream before our first write goes out; the answer says why, the write does not.
      if (st_->headers_done && st_->status != 200) {
        throw stream_error(fmt::format("http2: the server answered status {}", st_->status));
      }
      if (check_ == H2Check::grpc) check_grpc_status();
      throw;
    }
  }
  void shutdown_write() override { session_->shutdown_write(*st_); }
  task<void> wait_readable() override { co_await session_->wait_readable(*st_); }
  void close() override {
    if (closed_) return;
    closed_ = true;
    session_->cancel(*st_);
    if (owns_) session_->close();
  }

 private:
  task<void> check_response() {
    while (!st_->headers_done && st_->error.empty() && !st_->rx_eof) co_await st_->rx_signal.wait();
    checked_ = true;
    if (!st_->headers_done) {
      if (!st_->error.empty()) throw stream_error(st_->error);
      throw stream_error("http2: the server ended the stream without a response");
    }
    if (st_->status != 200) throw stream_error(fmt::format("http2: the server answered status {}", st_->status));
    if (check_ == H2Check::grpc) {
      if (!st_->content_type.starts_with("application/grpc")) {
        throw stream_error(fmt::format("grpc: unexpected content type \"{}\"", st_->content_type.substr(0, 100)));
      }
      check_grpc_status();
    }
  }
  void check_grpc_status() const {
    if (!st_->grpc_status.empty() && st_->grpc_status != "0") {
      throw stream_error(fmt::format("grpc: the server ended the call with status {}{}{}", st_->grpc_status,
                                     st_->grpc_message.empty() ? "" : ": ", st_->grpc_message));
    }
  }

  std::shared_ptr<H2Session> session_;
  std::shared_ptr<StreamState> st_;
  H2Check check_;
  bool owns_;
  bool checked_ = false;
  bool closed_ = false;
};

// Protobuf varints of the Hunk message.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

class GunStream final : public Stream {
 public:
  explicit GunStream(StreamPtr inner) : inner_(std::move(inner)) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    for (;;) {
      if (chunk_left_ > 0) {
        size_t n = co_await take(b, static_cast<size_t>(chunk_left_));
        chunk_left_ -= n;
        msg_left_ -= n;
        co_return n;
      }
      if (msg_left_ > 0) {
        // Next field of the message: the data field (1, bytes) or one to skip.
        uint64_t key = co_await varint();
        uint64_t wire = key & 7;
        uint64_t len = 0;
        if (wire == 2) {
          len = co_await varint();
        } else if (wire == 0) {
          (void)co_await varint();
        } else if (wire == 5 || wire == 1) {
          len = wire == 5 ? 4 : 8;
        } else {
          throw stream_error("grpc: malformed message");
        }
        if (len > msg_left_) throw stream_error("grpc: field longer than its message");
        if (wire == 2 && key >> 3 == 1) {
          chunk_left_ = len;
          if (len == 0) continue;
        } else {
          co_await skip(static_cast<size_t>(len));
          msg_left_ -= len;
        }
        continue;
      }
      // Message header: compression flag and length.
      if (!co_await fill(5)) {
        if (rx_.size() - pos_ == 0) co_return 0;
        throw stream_error("grpc: stream ended inside a message header");
      }
      auto u8 = [&](size_t i) { return static_cast<uint8_t>(rx_[pos_ + i]); };
      if (u8(0) != 0) throw stream_error("grpc: compressed messages are not supported");
      msg_left_ = static_cast<uint64_t>(u8(1)) << 24 | u8(2) << 16 | u8(3) << 8 | u8(4);
      pos_ += 5;
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    if (b.size() == 0) co_return;
    // Messages stay well under the usual 4 MiB limit of gRPC servers.
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      size_t n = std::min<size_t>(left, 1 << 20);
      std::string head;
      put_varint(head, n);
      size_t msg = 1 + head.size() + n;
      std::string tx_;
      tx_.reserve(6 + head.size() + n);
      tx_ += '\0';
      tx_ += static_cast<char>(msg >> 24);
      tx_ += static_cast<char>(msg >> 16);
      tx_ += static_cast<char>(msg >> 8);
      tx_ += static_cast<char>(msg);
      tx_ += '\x0A';
      tx_ += head;
      tx_.append(p, n);
      co_await inner_->write_all(asio::buffer(tx_));
      p += n;
      left -= n;
    }
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  // What is left of a message head stays; an idle call keeps no buffer.
  task<void> wait_readable() override {
    if (pos_ < rx_.size()) co_return;
    release(rx_);
    pos_ = 0;
    co_await inner_->wait_readable();
  }

 private:
  task<bool> fill(size_t n) {
    if (pos_ > 0 && pos_ == rx_.size()) {
      rx_.clear();
      pos_ = 0;
    }
    co_return co_await read_at_least(*inner_, rx_, pos_ + n);
  }
  task<uint64_t> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (msg_left_ == 0) throw stream_error("grpc: malformed message");
      if (!co_await fill(1)) throw stream_error("grpc: stream ended inside a message");
      auto c = static_cast<uint8_t>(rx_[pos_++]);
      --msg_left_;
      v |= static_cast<uint64_t>(c & 0x7F) << shift;
      if ((c & 0x80) == 0) co_return v;
    }
    throw stream_error("grpc: malformed message");
  }
  task<size_t> take(asio::mutable_buffer b, size_t limit) {
    size_t want = std::min(b.size(), limit);
    if (pos_ < rx_.size()) {
      size_t n = std::min(want, rx_.size() - pos_);
      std::memcpy(b.data(), rx_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    size_t n = co_await inner_->read_some(asio::buffer(b.data(), want));
    if (n == 0) throw stream_error("grpc: stream ended inside a message");
    co_return n;
  }
  task<void> skip(size_t n) {
    char tmp[512];
    while (n > 0) {
      size_t got = co_await take(asio::buffer(tmp), n);
      n -= got;
    }
  }

  StreamPtr inner_;
  HeldBytes rx_;
  size_t pos_ = 0;
  uint64_t msg_left_ = 0;
  uint64_t chunk_left_ = 0;
};

}  // namespace

std::shared_ptr<H2Session> start_h2_session(StreamPtr io, const asio::any_io_executor& ex) {
  auto s = std::make_shared<H2Session>(std::move(io), ex);
  s->start();
  return s;
}

StreamPtr open_h2_stream(const std::shared_ptr<H2Session>& session, const H2Request& request, H2Check check,
                         bool owns_session) {
  auto st = session->open(request);
  return std::make_unique<H2Stream>(session, std::move(st), check, owns_session);
}

bool h2_usable(const H2Session& session) { return session.usable(); }
bool h2_at_capacity(const H2Session& session) { return session.at_capacity(); }
void close_h2_session(H2Session& session) { session.close(); }
bool h2_idle(const H2Session& session) { return session.idle(); }
void h2_on_idle(H2Session& session, std::function<void()> f) { session.on_idle(std::move(f)); }

StreamPtr gun_stream(StreamPtr h2) { return std::make_unique<GunStream>(std::move(h2)); }

}  // namespace zv::engine
