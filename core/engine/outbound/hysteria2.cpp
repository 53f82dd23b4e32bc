// The hysteria2 outbound. One QUIC connection per server, authenticated by an HTTP/3 request
// (POST /auth carrying the password and our receive rate; the server answers status 233). TCP
// connections are QUIC streams opened by a request frame (0x401, address, padding) and its answer; UDP
// rides QUIC datagrams, one session id per association, fragmented when a datagram does not fit a
// packet. Packets may be obfuscated with "salamander" and may hop over a range of server ports.
// When `up_mbps` is given and the server accepts a rate, our sending is held to that rate over BBR (the
// protocol's own fixed-rate control needs a congestion hook the QUIC stack does not offer); otherwise
// QUIC's default congestion control runs.
#include <nghttp3/nghttp3.h>
#include <sodium.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "engine/base/log.hpp"
#include "engine/base/stream.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/quic.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

constexpr uint64_t kTcpRequest = 0x401;
constexpr int kAuthOk = 233;
constexpr size_t kMaxAnswer = 4096;

struct Hysteria2Options : ServerOptions {
  std::string password;
  uint64_t up_mbps = 0, down_mbps = 0;
  std::string obfs_type, obfs_password;
  std::vector<uint16_t> ports;
  Duration hop_interval = std::chrono::seconds(30);
  std::optional<TlsOptions> tls;
};

std::string random_padding(size_t min, size_t max) {
  size_t n = min + randombytes_uniform(static_cast<uint32_t>(max - min));
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string p(n, 'a');
  for (auto& c : p) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return p;
}

// Salamander: an 8-byte random salt, then the packet XORed with BLAKE2b-256(password || salt).
class Salamander final : public PacketObfuscator {
 public:
  explicit Salamander(std::string password) : password_(std::move(password)) {}
  [[nodiscard]] size_t overhead() const override { return 8; }
  void seal(std::string& packet) override {
    unsigned char salt[8];
    randombytes_buf(salt, sizeof salt);
    mask(packet, salt);
    packet.insert(0, reinterpret_cast<char*>(salt), sizeof salt);
  }
  bool open(std::string& packet) override {
    if (packet.size() <= 8) return false;
    unsigned char salt[8];
    std::memcpy(salt, packet.data(), 8);
    packet.erase(0, 8);
    mask(packet, salt);
    return true;
  }

 private:
  void mask(std::string& p, const unsigned char* salt) const {
    std::string input = password_;
    input.append(reinterpret_cast<const char*>(salt), 8);
    unsigned char key[32];
    crypto_generichash(key, sizeof key, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr, 0);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 32]);
  }
  std::string password_;
};

// "host:port", IPv6 in brackets, as the protocol writes addresses.
std::string address_text(const Destination& d) { return d.to_string(); }

// Splits "host:port" (IPv6 in brackets); false when it is not one.
bool parse_address(std::string_view text, Destination& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return false;
  }
  if (host.empty()) return false;
  out = Destination::parse_host(host, static_cast<uint16_t>(port));
  return true;
}

// ---- HTTP/3, as much as the login needs ----

std::string h3_frame(uint64_t type, std::string_view payload) {
  std::string f;
  write_quic_varint(f, type);
  write_quic_varint(f, payload.size());
  f.append(payload);
  return f;
}

Result<std::string> encode_headers(const std::vector<std::pair<std::string, std::string>>& fields) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_encoder* enc = nullptr;
  if (nghttp3_qpack_encoder_new(&enc, 0, mem) != 0) return fail("hysteria2: cannot encode headers");
  std::vector<nghttp3_nv> nva;
  for (const auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP3_NV_FLAG_NONE});
  }
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  int rv = nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size());
  std::string out;
  if (rv == 0) {
    out.append(reinterpret_cast<char*>(pbuf.pos), nghttp3_buf_len(&pbuf));
    out.append(reinterpret_cast<char*>(rbuf.pos), nghttp3_buf_len(&rbuf));
  }
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  nghttp3_qpack_encoder_del(enc);
  if (rv != 0) return fail("hysteria2: cannot encode headers");
  return out;
}

// Decodes a header block (no dynamic table: we allow none); nullopt when it does not decode.
std::optional<std::map<std::string, std::string>> decode_headers(std::string_view block) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* dec = nullptr;
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_decoder_new(&dec, 0, 0, mem) != 0) return std::nullopt;
  if (nghttp3_qpack_stream_context_new(&sctx, 0, mem) != 0) {
    nghttp3_qpack_decoder_del(dec);
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  bool ok = false;
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
    if (n < 0) break;
    p += n;
    left -= static_cast<size_t>(n);
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
      auto name = nghttp3_rcbuf_get_buf(nv.name);
      auto value = nghttp3_rcbuf_get_buf(nv.value);
      out[std::string(reinterpret_cast<char*>(name.base), name.len)] =
          std::string(reinterpret_cast<char*>(value.base), value.len);
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      continue;
    }
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) ok = true;
    break;
  }
  nghttp3_qpack_stream_context_del(sctx);
  nghttp3_qpack_decoder_del(dec);
  if (!ok) return std::nullopt;
  return out;
}

// Reads one HTTP/3 frame of at most `limit` bytes; false at the end of the stream.
task<bool> read_h3_frame(Stream& s, std::string& buf, uint64_t& type, std::string& payload, size_t limit) {
  for (;;) {
    uint64_t len = 0;
    size_t a = read_quic_varint(buf, 0, type);
    size_t b = a == 0 ? 0 : read_quic_varint(buf, a, len);
    if (b != 0) {
      if (len > limit) throw std::runtime_error("an oversized HTTP/3 frame");
      if (buf.size() >= a + b + len) {
        payload = buf.substr(a + b, len);
        buf.erase(0, a + b + len);
        co_return true;
      }
    }
    if (!co_await read_at_least(s, buf, buf.size() + 1)) co_return false;
  }
}

// ---- UDP ----

// One UDP association: a session id on the connection's datagrams.
class UdpSession final : public PacketConn {
 public:
  UdpSession(QuicConnectionPtr conn, uint32_t id, std::function<void()> on_close)
      : conn_(std::move(conn)), id_(id), on_close_(std::move(on_close)) {}
  ~UdpSession() override { close(); }

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          auto [data, from] = std::move(queue_.front());
          queue_.pop_front();
          size_t n = std::min(data.size(), b.size());
          std::memcpy(b.data(), data.data(), n);
          co_return std::pair{n, from};
        }
        if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (!conn_->alive()) throw stream_error(conn_->error());
      co_await ready_.wait();
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    if (!conn_->alive()) throw stream_error(conn_->error());
    std::string addr = address_text(to);
    std::string head_tail;
    write_quic_varint(head_tail, addr.size());
    head_tail += addr;
    size_t header = 8 + head_tail.size();
    size_t room = conn_->max_datagram();
    if (room <= header) throw stream_error("hysteria2: the server takes no datagrams this large");
    size_t per = room - header;
    size_t total = b.size();
    size_t count = total == 0 ? 1 : (total + per - 1) / per;
    if (count > 255) throw stream_error("hysteria2: datagram too large");
    uint16_t packet_id = next_packet_++;
    const char* p = static_cast<const char*>(b.data());
    for (size_t i = 0; i < count; ++i) {
      size_t at = i * per;
      size_t n = std::min(per, total - std::min(total, at));
      std::string d;
      d.reserve(header + n);
      for (int k = 3; k >= 0; --k) d += static_cast<char>((id_ >> (8 * k)) & 0xFF);
      d += static_cast<char>(packet_id >> 8);
      d += static_cast<char>(packet_id & 0xFF);
      d += static_cast<char>(i);
      d += static_cast<char>(count);
      d += head_tail;
      d.append(p + at, n);
      conn_->send_datagram(std::move(d));
    }
    co_return;
  }

  void close() override {
    std::function<void()> done;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      done = std::move(on_close_);
    }
    ready_.notify();
    if (done) done();
  }

  // A message of this session arrived (on the connection's loop).
  void deliver(uint16_t packet_id, uint8_t frag, uint8_t count, const Destination& from, std::string_view payload) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (count <= 1) {
      push(std::string(payload), from);
      return;
    }
    if (frag >= count) return;
    // Only the newest fragmented message is kept; an older one missing a piece is lost, as its
    // datagrams would be.
    if (!assembling_ || packet_id != assembling_id_) {
      assembling_ = true;
      assembling_id_ = packet_id;
      parts_.assign(count, std::nullopt);
      have_ = 0;
    }
    if (parts_.size() != count || parts_[frag]) return;
    parts_[frag] = std::string(payload);
    if (++have_ < count) return;
    std::string whole;
    for (auto& part : parts_) whole += *part;
    assembling_ = false;
    parts_.clear();
    push(std::move(whole), from);
  }

  void wake() { ready_.notify(); }

 private:
  void push(std::string data, const Destination& from) {
    if (queue_.size() >= 256) queue_.pop_front();
    queue_.emplace_back(std::move(data), from);
    ready_.notify();
  }

  QuicConnectionPtr conn_;
  uint32_t id_;
  Notifier ready_;
  std::function<void()> on_close_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<std::string, Destination>> queue_;
  uint16_t next_packet_ = 1;
  bool assembling_ = false;
  uint16_t assembling_id_ = 0;
  std::vector<std::optional<std::string>> parts_;
  size_t have_ = 0;
};

// Parses a UDP message; false when it is malformed.
bool parse_udp_message(std::string_view d, uint32_t& session, uint16_t& packet, uint8_t& frag, uint8_t& count,
                       Destination& from, std::string_view& payload) {
  if (d.size() < 9) return false;
  auto u = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  session = static_cast<uint32_t>(u(0)) << 24 | static_cast<uint32_t>(u(1)) << 16 | static_cast<uint32_t>(u(2)) << 8 | u(3);
  packet = static_cast<uint16_t>(u(4) << 8 | u(5));
  frag = u(6);
  count = u(7);
  uint64_t len = 0;
  size_t n = read_quic_varint(d, 8, len);
  if (n == 0 || len > 2048 || d.size() < 8 + n + len) return false;
  if (!parse_address(d.substr(8 + n, len), from)) return false;
  payload = d.substr(8 + n + len);
  return true;
}

// ---- the outbound ----

// The UDP associations of one connection by session id; shared with the associations, which leave
// it when they close.
struct UdpTable {
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<UdpSession>> sessions;
};

struct Session {
  QuicConnectionPtr conn;
  StreamPtr control;  // HTTP/3's control stream stays open for the connection's life
  bool udp = false;
  std::shared_ptr<UdpTable> table = std::make_shared<UdpTable>();
};

class Hysteria2Outbound final : public Outbound, public std::enable_shared_from_this<Hysteria2Outbound> {
 public:
  Hysteria2Outbound(ServiceContext& ctx, std::string tag, Hysteria2Options o, QuicClientOptions quic)
      : Outbound("hysteria2", std::move(tag), offered_networks(o.dial), detour_dependency(o.dial)),
        ctx_(ctx), dialer_(ctx, o.dial), o_(std::move(o)), quic_(std::move(quic)) {}

  Status start(Stage stage, CloseList&) override { return stage == Stage::start ? dialer_.resolve() : Status{}; }

  Status close() override {
    if (auto s = login_slot_.close()) s->conn->close(0, {});
    return {};
  }

  task<Result<StreamPtr>> dial(Metadata& m) override {
    if (!supports(Network::tcp)) co_return fail(fmt::format("{}: TCP is not enabled", tag()));
    auto session = co_await connection(m);
    if (!session) co_return std::move(session).take_error();
    auto s = co_await (*session)->conn->open_stream();
    if (!s) co_return std::move(s).take_error();
    std::string request;
    write_quic_varint(request, kTcpRequest);
    std::string addr = address_text(m.destination);
    write_quic_varint(request, addr.size());
    request += addr;
    std::string padding = random_padding(64, 512);
    write_quic_varint(request, padding.size());
    request += padding;
    StreamPtr stream = std::move(*s);
    std::string buf;
    try {
      co_await stream->write_all(asio::buffer(request));
      // The answer: status, message, padding.
      size_t at = 0;
      uint64_t msg_len = 0, pad_len = 0;
      for (;;) {
        if (buf.size() >= 1) {
          size_t a = read_quic_varint(buf, 1, msg_len);
          if (a != 0 && msg_len <= kMaxAnswer && buf.size() >= 1 + a + msg_len) {
            size_t b = read_quic_varint(buf, 1 + a + msg_len, pad_len);
            if (b != 0 && pad_len <= kMaxAnswer && buf.size() >= 1 + a + msg_len + b + pad_len) {
              at = 1 + a + msg_len + b + pad_len;
              break;
            }
            if (b != 0 && pad_len > kMaxAnswer) throw std::runtime_error("a malformed answer");
          }
          if (a != 0 && msg_len > kMaxAnswer) throw std::runtime_error("a malformed answer");
        }
        if (buf.size() > 3 * kMaxAnswer) throw std::runtime_error("a malformed answer");
        if (!co_await read_at_least(*stream, buf, buf.size() + 1)) {
          co_return fail(fmt::format("{}: the server closed the stream before answering", name()));
        }
      }
      if (buf[0] != 0) {
        uint64_t len = 0;
        size_t a = read_quic_varint(buf, 1, len);
        co_return fail(fmt::format("{}: the server could not connect to {}: {}", name(), m.destination.to_string(),
                                   buf.substr(1 + a, len)));
      }
      buf.erase(0, at);
    } catch (const std::exception& e) {
      co_return fail(fmt::format("{}: {}", name(), error_text(e)));
    }
    if (!buf.empty()) co_return with_prefix(std::move(stream), std::move(buf));
    co_return stream;
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override {
    if (!supports(Network::udp)) co_return fail(fmt::format("{}: UDP is not enabled", tag()));
    auto session = co_await connection(m);
    if (!session) co_return std::move(session).take_error();
    auto s = *session;
    if (!s->udp) co_return fail(fmt::format("{}: the server does not relay UDP", name()));
    uint32_t id = next_session_.fetch_add(1);
    auto table = s->table;
    auto conn = std::make_shared<UdpSession>(s->conn, id, [table, id] {
      std::lock_guard lock(table->mu);
      table->sessions.erase(id);
    });
    {
      std::lock_guard lock(table->mu);
      table->sessions[id] = conn;
    }
    // The association owns its session; the connection's table only refers to it.
    struct Owner final : PacketConn {
      std::shared_ptr<UdpSession> s;
      explicit Owner(std::shared_ptr<UdpSession> x) : s(std::move(x)) {}
      ~Owner() override { s->close(); }
      task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override { co_return co_await s->receive(b); }
      task<void> send(asio::const_buffer b, const Destination& to) override { co_await s->send(b, to); }
      void close() override { s->close(); }
    };
    co_return PacketConnPtr(std::make_unique<Owner>(std::move(conn)));
  }

 private:
  [[nodiscard]] std::string name() const { return fmt::format("outbound/hysteria2[{}]", tag()); }

  // The live authenticated connection, made when there is none. One login at a time: dials that arrive
  // meanwhile wait for it and use the connection it makes.
  task<Result<std::shared_ptr<Session>>> connection(const Metadata& m) {
    auto login_once = [this, &m] { return login(m); };
    auto made = co_await login_slot_.get(login_once);
    if (!made) {
      if (made.error() != "closed") ctx_.logger().error("{}: {}", name(), made.error());
      co_return fail(fmt::format("{}: {}", name(), made.error()));
    }
    co_return *made;
  }

  task<Result<std::shared_ptr<Session>>> login(const Metadata& m) {
    Metadata meta = m;
    meta.network = Network::udp;
    auto packets = co_await dialer_.listen_udp(meta);
    if (!packets) co_return std::move(packets).take_error();
    QuicClientOptions q = quic_;
    q.handshake_timeout = engine::dial_timeout(ctx_, dialer_.options());
    Destination server = Destination::parse_host(o_.server, o_.server_port);
    if (!o_.ports.empty()) {
      q.hop_ports = o_.ports;
      server.port = o_.ports[randombytes_uniform(static_cast<uint32_t>(o_.ports.size()))];
    }
    auto conn = co_await QuicConnection::connect(std::move(*packets), server, q);
    if (!conn) {
      if (!o_.obfs_type.empty() && conn.error() == "quic: the handshake timed out") {
        co_return fail("the server did not answer the QUIC handshake (a wrong obfs password looks the same)");
      }
      co_return std::move(conn).take_error();
    }
    auto session = std::make_shared<Session>();
    session->conn = *conn;
    auto c = *conn;
    auto status = co_await authenticate(*session);
    if (!status) {
      c->close(0x100, {});
      co_return std::move(status).take_error();
    }
    std::weak_ptr<UdpTable> weak = session->table;
    c->on_datagram([weak](std::string_view d) {
      auto table = weak.lock();
      if (!table) return;
      uint32_t id = 0;
      uint16_t packet = 0;
      uint8_t frag = 0, count = 0;
      Destination from;
      std::string_view payload;
      if (!parse_udp_message(d, id, packet, frag, count, from, payload)) return;
      std::shared_ptr<UdpSession> target;
      {
        std::lock_guard lock(table->mu);
        auto it = table->sessions.find(id);
        if (it != table->sessions.end()) target = it->second.lock();
      }
      if (target) target->deliver(packet, frag, count, from, payload);
    });
    co_return session;
  }

  // The HTTP/3 login: our control stream with empty settings, then POST /auth.
  task<Status> authenticate(Session& session) {
    auto& c = *session.conn;
    auto control = co_await c.open_uni_stream();
    if (!control) co_return std::move(control).take_error();
    auto request = co_await c.open_stream();
    if (!request) co_return std::move(request).take_error();
    session.control = std::move(*control);
    std::string settings;
    write_quic_varint(settings, 0x00);  // control stream
    settings += h3_frame(0x04, {});
    uint64_t rx = o_.down_mbps * 125000;
    auto block = encode_headers({{":method", "POST"},
                                 {":scheme", "https"},
                                 {":authority", "hysteria"},
                                 {":path", "/auth"},
                                 {"hysteria-auth", o_.password},
                                 {"hysteria-cc-rx", std::to_string(rx)},
                                 {"hysteria-padding", random_padding(64, 512)}});
    if (!block) co_return std::move(block).take_error();
    Stream& s = **request;
    std::string buf;
    std::map<std::string, std::string> headers;
    try {
      co_await session.control->write_all(asio::buffer(settings));
      co_await s.write_all(asio::buffer(h3_frame(0x01, *block)));
      s.shutdown_write();
      for (;;) {
        uint64_t type = 0;
        std::string payload;
        if (!co_await read_h3_frame(s, buf, type, payload, 65536)) {
          co_return fail("the server ended the login without an answer");
        }
        if (type != 0x01) continue;  // unknown and reserved frames are skipped
        auto decoded = decode_headers(payload);
        if (!decoded) co_return fail("the server's login answer does not decode");
        headers = std::move(*decoded);
        break;
      }
    } catch (const std::exception& e) {
      co_return fail(fmt::format("login: {}", error_text(e)));
    }
    (*request)->close();
    int status = 0;
    if (auto it = headers.find(":status"); it != headers.end()) status = std::atoi(it->second.c_str());
    if (status != kAuthOk) {
      co_return fail(fmt::format("authentication refused by the server (HTTP status {}): wrong password?", status));
    }
    session.udp = headers["hysteria-udp"] == "true";
    const std::string& server_rx = headers["hysteria-cc-rx"];
    uint64_t up = o_.up_mbps * 125000;
    if (up > 0 && server_rx != "auto") {
      uint64_t limit = std::strtoull(server_rx.c_str(), nullptr, 10);
      c.set_send_rate(limit > 0 ? std::min(up, limit) : up);
    }
    co_return Status{};
  }

  ServiceContext& ctx_;
  Dialer dialer_;
  Hysteria2Options o_;
  QuicClientOptions quic_;
  LoginSlot<Session> login_slot_;
  std::atomic<uint32_t> next_session_{1};
};

std::vector<uint16_t> read_ports(Object& o) {
  std::vector<uint16_t> ports;
  for (auto& [value, path] : o.list("server_ports")) {
    if (!value->is_string()) throw DecodeError(path, "a port range is text such as \"20000:30000\"");
    std::string text = value->get<std::string>();
    auto sep = text.find_first_of(":-");
    auto number = [&](std::string_view t) -> int {
      if (t.empty() || t.size() > 5) return -1;
      int v = 0;
      for (char ch : t) {
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
      }
      return v >= 1 && v <= 65535 ? v : -1;
    };
    int from = number(sep == std::string::npos ? text : std::string_view(text).substr(0, sep));
    int to = sep == std::string::npos ? from : number(std::string_view(text).substr(sep + 1));
    if (from < 0 || to < 0 || to < from) throw DecodeError(path, fmt::format("not a port range: \"{}\"", text));
    for (int p = from; p <= to; ++p) ports.push_back(static_cast<uint16_t>(p));
  }
  return ports;
}

}  // namespace

void register_hysteria2_outbound(Registries& r) {
  if (sodium_init() < 0) return;  // no randomness: the type stays unknown rather than unsafe
  r.outbounds.add(
      "hysteria2",
      [](Object& o) {
        auto rec = std::make_shared<Hysteria2Options>();
        read_server_options(o, *rec);
        rec->password = o.string("password");
        rec->up_mbps = static_cast<uint64_t>(o.integer("up_mbps", 0, 1'000'000));
        rec->down_mbps = static_cast<uint64_t>(o.integer("down_mbps", 0, 1'000'000));
        if (auto ob = o.object("obfs")) {
          rec->obfs_type = ob->string("type");
          rec->obfs_password = ob->string("password");
          if (rec->obfs_type != "salamander") {
            ob->fail("type", fmt::format("unknown obfuscation \"{}\" (only \"salamander\")", rec->obfs_type));
          }
          if (rec->obfs_password.empty()) ob->fail("password", "missing obfs password");
          ob->finish();
        }
        rec->ports = read_ports(o);
        rec->hop_interval = o.duration("hop_interval", std::chrono::seconds(30));
        if (o.has("hop_interval") && rec->hop_interval < std::chrono::seconds(1)) {
          o.fail("hop_interval", "must be at least 1s");
        }
        rec->tls = read_tls_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const Hysteria2Options&>(rec);
        if (o.password.empty()) return fail("missing password");
        if (o.server_port == 0 && o.ports.empty()) return fail("missing server_port");
        if (o.tls && !o.tls->enabled) return fail("tls: hysteria2 always runs over TLS");
        auto q = quic_options_from_tls(o.tls, o.server, {"h3"});
        if (!q) return std::move(q).take_error();
        q->congestion = o.up_mbps > 0 ? CongestionControl::bbr : CongestionControl::cubic;
        q->hop_interval = o.hop_interval;
        if (!o.obfs_type.empty()) q->obfuscator = std::make_shared<Salamander>(o.obfs_password);
        return std::shared_ptr<Outbound>(std::make_shared<Hysteria2Outbound>(ctx, tag, o, std::move(*q)));
      });
}

}  // namespace zv::engine
