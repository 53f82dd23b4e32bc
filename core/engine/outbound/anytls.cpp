// The anytls outbound: TLS to the server, the password's SHA-256 and some padding, then a session of
// frames (command, stream id, length, data) that carries one proxied connection at a time and is kept
// for the next one when it ends. The first writes of a session are cut and padded to the sizes the
// padding scheme draws, so the records do not show the inner TLS handshake's shape; the server may hand
// us a new scheme, used from the next session on.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "engine/outbound/anytls.hpp"

#include "common/encoding.hpp"
#include "engine/base/log.hpp"
#include "engine/base/signal.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

enum : uint8_t {
  kWaste = 0,
  kSyn = 1,
  kPsh = 2,
  kFin = 3,
  kSettings = 4,
  kAlert = 5,
  kUpdatePaddingScheme = 6,
  kSynAck = 7,
  kHeartRequest = 8,
  kHeartResponse = 9,
  kServerSettings = 10,
};

constexpr size_t kHeader = 7;
constexpr size_t kMaxFrameData = 0xFFFF;
constexpr size_t kMaxBuffered = 4 << 20;  // no flow control in the protocol: the reader pauses past this
constexpr size_t kQueueLimit = 512 * 1024;

constexpr std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

std::string md5_hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<char*>(md), n));
}

uint32_t random_below(uint32_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return n == 0 ? 0 : r % n;
}

// The sizes the first packets of a session are cut and padded to: "stop=N" and one line per packet
// number, each a list of "min-max" sizes and "c" marks (stop here when no data is left).
class PaddingScheme {
 public:
  static constexpr int kCheck = -1;

  static std::optional<PaddingScheme> parse(std::string_view text) {
    PaddingScheme p;
    p.raw_ = std::string(text);
    p.md5_ = md5_hex(text);
    bool have_stop = false;
    while (!text.empty()) {
      size_t eol = text.find('\n');
      std::string_view line = text.substr(0, eol);
      text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      auto number = [](std::string_view s) -> std::optional<uint32_t> {
        if (s.empty() || s.size() > 6) return std::nullopt;
        uint32_t v = 0;
        for (char c : s) {
          if (c < '0' || c > '9') return std::nullopt;
          v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        return v;
      };
      if (key == "stop") {
        auto v = number(value);
        if (!v) return std::nullopt;
        p.stop_ = *v;
        have_stop = true;
        continue;
      }
      auto pkt = number(key);
      if (!pkt) continue;  // keys of later versions
      std::vector<std::pair<int, int>> ranges;
      while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        if (item == "c") {
          ranges.emplace_back(kCheck, kCheck);
          continue;
        }
        size_t dash = item.find('-');
        auto lo = number(item.substr(0, dash));
        auto hi = dash == std::string_view::npos ? lo : number(item.substr(dash + 1));
        if (!lo || !hi || *lo > *hi || *hi > kMaxFrameData) return std::nullopt;
        ranges.emplace_back(static_cast<int>(*lo), static_cast<int>(*hi));
      }
      p.packets_[*pkt] = std::move(ranges);
    }
    if (!have_stop) return std::nullopt;
    return p;
  }

  static const PaddingScheme& fallback() {
    static const PaddingScheme p = *parse(kDefaultScheme);
    return p;
  }

  [[nodiscard]] uint32_t stop() const { return stop_; }
  [[nodiscard]] const std::string& md5() const { return md5_; }

  // The sizes for packet `pkt`, each drawn from its range; kCheck for the marks.
  [[nodiscard]] std::vector<int> sizes(uint32_t pkt) const {
    std::vector<int> out;
    auto it = packets_.find(pkt);
    if (it == packets_.end()) return out;
    for (auto [lo, hi] : it->second) {
      out.push_back(lo == kCheck ? kCheck : lo + static_cast<int>(random_below(static_cast<uint32_t>(hi - lo + 1))));
    }
    return out;
  }

 private:
  std::string raw_;
  std::string md5_;
  uint32_t stop_ = 0;
  std::map<uint32_t, std::vector<std::pair<int, int>>> packets_;
};

std::string frame(uint8_t cmd, uint32_t sid, std::string_view data) {
  std::string f;
  f.reserve(kHeader + data.size());
  f += static_cast<char>(cmd);
  for (int i = 3; i >= 0; --i) f += static_cast<char>(sid >> (8 * i));
  f += static_cast<char>(data.size() >> 8);
  f += static_cast<char>(data.size() & 0xFF);
  f.append(data);
  return f;
}

std::string login(const std::string& key, const PaddingScheme& scheme) {
  std::string auth = key;
  auto pad = scheme.sizes(0);
  size_t padding = pad.empty() || pad[0] < 0 ? 0 : static_cast<size_t>(pad[0]);
  auth += static_cast<char>(padding >> 8);
  auth += static_cast<char>(padding & 0xFF);
  auth.append(padding, '\0');
  return auth;
}

std::string password_key(const std::string& password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

struct AnytlsOptions : ServerOptions {
  std::string password;
  std::optional<TlsOptions> tls;
  Duration idle_check{};
  Duration idle_timeout{};
  int min_idle = 0;
};

struct AStream {
  explicit AStream(const asio::any_io_executor& ex) : rx_signal(ex) {}
  uint32_t id = 0;
  std::string rx;
  size_t rx_pos = 0;
  bool rx_eof = false;
  bool closed = false;
  std::string error;
  Signal rx_signal;
};

class AnytlsClient;

// One TLS connection to the server and its frames, on the event loop that opened it.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(StreamPtr io, const asio::any_io_executor& ex, std::shared_ptr<const PaddingScheme> scheme,
          std::shared_ptr<AnytlsClient> client, std::string name)
      : io_(std::move(io)), ex_(ex), scheme_(std::move(scheme)), client_(std::move(client)), name_(std::move(name)),
        pump_signal_(ex), tx_signal_(ex) {}

  void start(std::string auth) {
    // The login is packet 0 of the scheme; the session's own writes count on from 1.
    queue_.push_back(std::move(auth));
    queued_ += queue_.back().size();
    pkt_ = 0;
    send(frame(kSettings, 0, fmt::format("v=2\nclient=vesmark\npadding-md5={}", scheme_->md5())));
    asio::co_spawn(ex_, [self = shared_from_this()]() -> task<void> { co_await pump(self); }, asio::detached);
  }

  [[nodiscard]] bool usable() const { return !dead_; }
  [[nodiscard]] const asio::any_io_executor& executor() const { return ex_; }
  [[nodiscard]] uint64_t seq() const { return seq_; }
  void set_seq(uint64_t s) { seq_ = s; }
  std::chrono::steady_clock::time_point idle_since;

  StreamPtr open(const Destination& to);

  void close() {
    fail_all("session closed", false);
    io_->close();
  }

  task<size_t> read(AStream& st, asio::mutable_buffer b) {
    for (;;) {
      if (st.rx_pos < st.rx.size()) {
        size_t n = std::min(b.size(), st.rx.size() - st.rx_pos);
        std::memcpy(b.data(), st.rx.data() + st.rx_pos, n);
        st.rx_pos += n;
        if (st.rx_pos == st.rx.size()) st.rx.clear(), st.rx_pos = 0;
        buffered_ -= n;
        if (buffered_ < kMaxBuffered) pump_signal_.notify();
        co_return n;
      }
      if (!st.error.empty()) throw stream_error(st.error);
      if (st.rx_eof) co_return 0;
      co_await st.rx_signal.wait();
    }
  }

  task<void> write(AStream& st, asio::const_buffer b) {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      if (!st.error.empty()) throw stream_error(st.error);
      if (dead_) throw stream_error(error_);
      if (st.closed) throw stream_error(name_ + ": write after the stream ended");
      size_t n = std::min(left, kMaxFrameData);
      send(frame(kPsh, st.id, std::string_view(p, n)));
      p += n;
      left -= n;
      while (queued_ > kQueueLimit && !dead_ && st.error.empty()) co_await tx_signal_.wait();
    }
  }

  // Ends the stream (the protocol has no half close) and offers the session for the next one.
  void close_stream(AStream& st);
  // The same, keeping what arrived for the stream's reader, which then sees its end.
  void finish_stream(AStream& st);

 private:
  void send(std::string f) {
    if (dead_) return;
    queued_ += f.size();
    queue_.push_back(std::move(f));
    if (!writing_) {
      asio::co_spawn(ex_, [self = shared_from_this()]() -> task<void> { co_await writer(self); }, asio::detached);
    }
  }

  // One write of the first packets, cut and padded to the scheme's sizes; later ones go as they are.
  task<void> write_packet(std::string data) {
    uint32_t pkt = pkt_++;
    // Packet 0 is the login, padded by its own length field.
    if (pkt == 0 || pkt >= scheme_->stop()) {
      co_await io_->write_all(asio::buffer(data));
      co_return;
    }
    std::string_view rest(data);
    for (int size : scheme_->sizes(pkt)) {
      if (size == PaddingScheme::kCheck) {
        if (rest.empty()) break;
        continue;
      }
      auto l = static_cast<size_t>(size);
      if (rest.size() > l) {
        co_await io_->write_all(asio::buffer(rest.data(), l));
        rest.remove_prefix(l);
      } else if (!rest.empty()) {
        std::string out(rest);
        if (l > rest.size() + kHeader) out += frame(kWaste, 0, std::string(l - rest.size() - kHeader, '\0'));
        rest = {};
        co_await io_->write_all(asio::buffer(out));
      } else {
        std::string waste = frame(kWaste, 0, std::string(l > kHeader ? l - kHeader : 0, '\0'));
        co_await io_->write_all(asio::buffer(waste));
      }
    }
    if (!rest.empty()) co_await io_->write_all(asio::buffer(rest.data(), rest.size()));
  }

  static task<void> writer(const std::shared_ptr<Session> self) {
    if (self->writing_) co_return;
    self->writing_ = true;
    std::string batch;
    try {
      while (!self->queue_.empty() && !self->dead_) {
        batch.clear();
        // The login goes out alone: it is packet 0.
        bool login = self->pkt_ == 0;
        while (!self->queue_.empty() && batch.size() < 65536) {
          batch += self->queue_.front();
          self->queue_.pop_front();
          if (login) break;
        }
        size_t n = batch.size();
        co_await self->write_packet(std::move(batch));
        self->queued_ -= std::min(self->queued_, n);
        self->tx_signal_.notify();
      }
    } catch (const std::exception& e) {
      self->fail_all(error_text(e));
    }
    self->writing_ = false;
  }

  task<bool> fill(size_t n) {
    if (pos_ == rx_.size()) {
      rx_.clear();
      pos_ = 0;
    } else if (pos_ > 65536) {
      rx_.erase(0, pos_);
      pos_ = 0;
    }
    while (rx_.size() - pos_ < n) {
      size_t old = rx_.size();
      rx_.resize(old + std::max<size_t>(n - (old - pos_), 65536));
      size_t got = 0;
      try {
        got = co_await io_->read_some(asio::buffer(rx_.data() + old, rx_.size() - old));
      } catch (...) {
        rx_.resize(old);
        throw;
      }
      rx_.resize(old + got);
      if (got == 0) co_return false;
    }
    co_return true;
  }

  static task<void> pump(std::shared_ptr<Session> self);

  task<void> run();
  void on_frame(uint8_t cmd, uint32_t sid, std::string_view data);

  AStream* find(uint32_t sid) {
    auto it = streams_.find(sid);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // Ends the session and its streams; `report`: a failure the log should show (not our own closing).
  void fail_all(const std::string& why, bool report = true);

  StreamPtr io_;
  asio::any_io_executor ex_;
  std::shared_ptr<const PaddingScheme> scheme_;
  std::shared_ptr<AnytlsClient> client_;
  std::string name_;
  std::map<uint32_t, std::shared_ptr<AStream>> streams_;
  uint32_t next_id_ = 1;
  uint64_t seq_ = 0;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  uint32_t pkt_ = 0;
  bool writing_ = false;
  bool dead_ = false;
  bool answered_ = false;  // any frame came from the server
  std::string error_;
  std::string rx_;
  size_t pos_ = 0;
  size_t buffered_ = 0;
  Signal pump_signal_, tx_signal_;
};

class AStreamHandle final : public Stream {
 public:
  AStreamHandle(std::shared_ptr<Session> s, std::shared_ptr<AStream> st) : s_(std::move(s)), st_(std::move(st)) {}
  ~AStreamHandle() override { AStreamHandle::close(); }
  task<size_t> read_some(asio::mutable_buffer b) override { co_return co_await s_->read(*st_, b); }
  task<void> write_all(asio::const_buffer b) override { co_await s_->write(*st_, b); }
  // The protocol ends a stream as a whole: our end of writing ends the stream, after which what the
  // server already sent is still read.
  void shutdown_write() override {
    if (s_) s_->finish_stream(*st_);
  }
  void close() override {
    if (s_) s_->close_stream(*st_);
  }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<AStream> st_;
};

// The sessions of one outbound: idle ones wait for the next connection on their event loop, the newest
// first, and are closed once idle past the timeout beyond the minimum kept.
class AnytlsClient {
 public:
  AnytlsClient(Logger& log, std::string name, Duration check, Duration timeout, int min_idle)
      : log_(log), name_(std::move(name)), check_(check), timeout_(timeout), min_idle_(min_idle),
        scheme_(std::make_shared<const PaddingScheme>(PaddingScheme::fallback())) {}

  std::shared_ptr<const PaddingScheme> scheme() {
    std::lock_guard lock(mu_);
    return scheme_;
  }
  void update_scheme(std::string_view text) {
    auto p = PaddingScheme::parse(text);
    if (!p) {
      log_.warn("{}: the server sent a padding scheme that does not parse; keeping the current one", name_);
      return;
    }
    std::lock_guard lock(mu_);
    scheme_ = std::make_shared<const PaddingScheme>(std::move(*p));
  }

  std::shared_ptr<Session> take_idle(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Session> best;
    size_t at = 0;
    for (size_t i = 0; i < idle_.size(); ++i) {
      if (idle_[i]->executor() != ex || !idle_[i]->usable()) continue;
      if (!best || idle_[i]->seq() > best->seq()) best = idle_[i], at = i;
    }
    if (best) idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(at));
    return best;
  }

  void put_idle(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    if (closed_) {
      s->close();
      return;
    }
    s->idle_since = std::chrono::steady_clock::now();
    idle_.push_back(s);
    if (!sweeping_) {
      sweeping_ = true;
      asio::co_spawn(s->executor(), sweep(this), asio::detached);
    }
  }

  uint64_t next_seq() { return ++seq_; }

  Logger& log() { return log_; }
  const std::string& name() const { return name_; }

  void close() {
    std::vector<std::shared_ptr<Session>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (auto& s : idle) {
      asio::post(s->executor(), [s] { s->close(); });
    }
  }

  std::shared_ptr<AnytlsClient> self_;  // set by the outbound, so the sweep outlives nothing it uses

 private:
  static task<void> sweep(AnytlsClient* c) {
    auto keep = c->self_;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(c->check_);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::vector<std::shared_ptr<Session>> expired;
      {
        std::lock_guard lock(c->mu_);
        if (c->closed_ || c->idle_.empty()) {
          c->sweeping_ = false;
          co_return;
        }
        // The oldest go first; the newest `min_idle` stay whatever their age.
        std::sort(c->idle_.begin(), c->idle_.end(), [](const auto& a, const auto& b) { return a->seq() < b->seq(); });
        auto now = std::chrono::steady_clock::now();
        size_t keep_n = static_cast<size_t>(std::max(0, c->min_idle_));
        while (c->idle_.size() > keep_n) {
          auto& s = c->idle_.front();
          if (s->usable() && now - s->idle_since < c->timeout_) break;
          expired.push_back(s);
          c->idle_.erase(c->idle_.begin());
        }
        std::erase_if(c->idle_, [&](const auto& s) {
          if (s->usable()) return false;
          expired.push_back(s);
          return true;
        });
      }
      for (auto& s : expired) asio::post(s->executor(), [s] { s->close(); });
    }
  }

  Logger& log_;
  std::string name_;
  Duration check_, timeout_;
  int min_idle_;
  std::mutex mu_;
  std::shared_ptr<const PaddingScheme> scheme_;
  std::vector<std::shared_ptr<Session>> idle_;
  uint64_t seq_ = 0;
  bool sweeping_ = false;
  bool closed_ = false;
};

StreamPtr Session::open(const Destination& to) {
  auto st = std::make_shared<AStream>(ex_);
  if (dead_) {
    st->error = error_;
    st->closed = true;
  } else {
    st->id = next_id_++;
    streams_[st->id] = st;
    std::string addr;
    write_socks_address(addr, to);
    send(frame(kSyn, st->id, {}));
    send(frame(kPsh, st->id, addr));
  }
  return std::make_unique<AStreamHandle>(shared_from_this(), std::move(st));
}

void Session::close_stream(AStream& st) {
  if (st.closed) {
    // Finished earlier: only what its reader left behind remains to be given back.
    buffered_ -= st.rx.size() - st.rx_pos;
    st.rx.clear();
    st.rx_pos = 0;
    pump_signal_.notify();
    return;
  }
  st.closed = true;
  if (st.error.empty()) st.error = name_ + ": stream closed";
  st.rx_signal.notify();
  streams_.erase(st.id);
  buffered_ -= st.rx.size() - st.rx_pos;
  st.rx.clear();
  st.rx_pos = 0;
  pump_signal_.notify();
  if (dead_) return;
  send(frame(kFin, st.id, {}));
  if (streams_.empty()) client_->put_idle(shared_from_this());
}

void Session::finish_stream(AStream& st) {
  if (st.closed) return;
  st.closed = true;
  st.rx_eof = true;
  st.rx_signal.notify();
  streams_.erase(st.id);
  if (dead_) return;
  send(frame(kFin, st.id, {}));
  if (streams_.empty()) client_->put_idle(shared_from_this());
}

void Session::fail_all(const std::string& reason, bool report) {
  std::string why = fmt::format("{}: {}", name_, reason);
  if (!dead_ && report) {
    if (!answered_) {
      // Servers refuse a wrong password by closing or resetting the connection before any frame.
      client_->log().error("{}: the server closed the connection without answering (wrong password, or not an "
                           "anytls server): {}",
                           name_, reason);
    } else {
      client_->log().error("{}", why);
    }
  }
  if (!dead_) error_ = why;
  dead_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (!st->rx_eof && st->error.empty()) st->error = why;
    st->rx_signal.notify();
  }
  queue_.clear();
  pump_signal_.notify();
  tx_signal_.notify();
}

task<void> Session::pump(std::shared_ptr<Session> self) {
  try {
    co_await self->run();
  } catch (const std::exception& e) {
    self->fail_all(error_text(e));
  }
  self->io_->close();
}

task<void> Session::run() {
  for (;;) {
    while (buffered_ >= kMaxBuffered && !dead_) co_await pump_signal_.wait();
    if (dead_) co_return;
    if (!co_await fill(kHeader)) {
      // A server closing an idle session is no failure worth a line.
      fail_all(pos_ == rx_.size() ? "the server closed the session" : "the connection ended inside a frame",
               !streams_.empty() || !answered_ || pos_ != rx_.size());
      co_return;
    }
    const auto* h = reinterpret_cast<const uint8_t*>(rx_.data() + pos_);
    uint8_t cmd = h[0];
    uint32_t sid = static_cast<uint32_t>(h[1]) << 24 | static_cast<uint32_t>(h[2]) << 16 |
                   static_cast<uint32_t>(h[3]) << 8 | h[4];
    size_t len = static_cast<size_t>(h[5]) << 8 | h[6];
    pos_ += kHeader;
    if (!co_await fill(len)) {
      fail_all("the connection ended inside a frame");
      co_return;
    }
    std::string_view data(rx_.data() + pos_, len);
    pos_ += len;
    answered_ = true;
    on_frame(cmd, sid, data);
  }
}

void Session::on_frame(uint8_t cmd, uint32_t sid, std::string_view data) {
  AStream* st = find(sid);
  switch (cmd) {
    case kPsh:
      if (st != nullptr && !data.empty()) {
        st->rx.append(data);
        buffered_ += data.size();
        st->rx_signal.notify();
      }
      break;
    case kFin:
      if (st != nullptr) {
        st->rx_eof = true;
        st->rx_signal.notify();
      }
      break;
    case kSynAck:
      // Empty when the server reached the destination; its error otherwise.
      if (st != nullptr && !data.empty()) {
        st->error = fmt::format("{}: the server could not open the connection: {}", name_, data);
        st->rx_signal.notify();
      }
      break;
    case kAlert:
      throw std::runtime_error(fmt::format("the server ended the session: {}", data));
    case kUpdatePaddingScheme:
      client_->update_scheme(data);
      break;
    case kHeartRequest:
      send(frame(kHeartResponse, sid, {}));
      break;
    case kWaste:
    case kSettings:
    case kServerSettings:
    case kHeartResponse:
    case kSyn:
      break;
    default:
      throw std::runtime_error(fmt::format("unknown command {}", cmd));
  }
}

class AnytlsOutbound final : public ServerOutbound {
 public:
  AnytlsOutbound(ServiceContext& ctx, std::string tag, const AnytlsOptions& o, std::shared_ptr<TlsConnector> tls)
      : ServerOutbound(ctx, "anytls", std::move(tag), o, std::nullopt), tls_(std::move(tls)) {
    set_networks(static_cast<uint8_t>(Network::tcp));
    key_ = password_key(o.password);
    client_ = std::make_shared<AnytlsClient>(ctx.logger(), name(),
                                             o.idle_check.count() > 0 ? o.idle_check : std::chrono::seconds(30),
                                             o.idle_timeout.count() > 0 ? o.idle_timeout : std::chrono::seconds(30),
                                             o.min_idle);
    client_->self_ = client_;
  }

  Status close() override {
    client_->close();
    client_->self_.reset();
    return ServerOutbound::close();
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata&) override {
    co_return fail(fmt::format("{}: UDP is not supported", tag()));
  }

 private:
  task<Result<StreamPtr>> open_tcp(const Metadata& m, const Destination& to) override {
    auto ex = co_await asio::this_coro::executor;
    auto session = client_->take_idle(ex);
    if (!session) {
      auto s = co_await dial_server(m, tls_.get(), std::nullopt);
      if (!s) co_return std::move(s).take_error();
      auto scheme = client_->scheme();
      std::string auth = login(key_, *scheme);
      session = std::make_shared<Session>(std::move(*s), ex, std::move(scheme), client_, name());
      session->set_seq(client_->next_seq());
      session->start(std::move(auth));
    }
    co_return session->open(to);
  }

  std::shared_ptr<TlsConnector> tls_;
  std::string key_;
  std::shared_ptr<AnytlsClient> client_;
};

}  // namespace

struct AnytlsSessionHandle::State {
  std::shared_ptr<AnytlsClient> client;
  std::shared_ptr<Session> session;
};

AnytlsSessionHandle::AnytlsSessionHandle(StreamPtr io, const asio::any_io_executor& ex, Logger& log,
                                         const std::string& password)
    : state_(std::make_unique<State>()) {
  state_->client = std::make_shared<AnytlsClient>(log, "anytls", std::chrono::seconds(30), std::chrono::seconds(30), 0);
  state_->client->self_ = state_->client;
  auto scheme = state_->client->scheme();
  std::string auth = login(password_key(password), *scheme);
  state_->session = std::make_shared<Session>(std::move(io), ex, std::move(scheme), state_->client, "anytls");
  state_->session->start(std::move(auth));
}

AnytlsSessionHandle::~AnytlsSessionHandle() { close(); }

StreamPtr AnytlsSessionHandle::open(const Destination& to) { return state_->session->open(to); }

void AnytlsSessionHandle::close() {
  if (!state_->client) return;
  state_->session->close();
  state_->client->close();
  state_->client->self_.reset();
  state_->client.reset();
}

void register_anytls_outbound(Registries& r) {
  r.outbounds.add(
      "anytls",
      [](Object& o) {
        auto rec = std::make_shared<AnytlsOptions>();
        read_server_options(o, *rec);
        rec->password = o.string("password");
        rec->tls = read_tls_options(o);
        rec->idle_check = o.duration("idle_session_check_interval");
        rec->idle_timeout = o.duration("idle_session_timeout");
        rec->min_idle = static_cast<int>(o.integer("min_idle_session", 0, 1000));
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const AnytlsOptions&>(rec);
        if (o.password.empty()) return fail("missing password");
        if (!o.tls || !o.tls->enabled) return fail("anytls needs tls enabled");
        auto tls = TlsConnector::create(*o.tls, o.server);
        if (!tls) return std::move(tls).take_error();
        return std::shared_ptr<Outbound>(std::make_shared<AnytlsOutbound>(ctx, tag, o, std::move(*tls)));
      });
}

}  // namespace zv::engine
