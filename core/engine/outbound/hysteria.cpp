// The hysteria (v1) outbound. One QUIC connection per server (ALPN "hysteria" unless `tls.alpn` names
// others) whose first stream is the control stream: our hello (protocol version 3, our send and receive
// rates in bytes per second, the authentication bytes) and the server's hello (accepted or not, its
// rates, a message). The control stream stays open for the connection's life. Each TCP connection is a
// stream opened by a request (address) and its answer; a UDP association is a stream that asks for a
// session id and then stays open, while its packets ride QUIC datagrams carrying that id, the address,
// and a message id with fragment number and count when a packet does not fit one datagram. Packets may
// be obfuscated with the protocol's XOR mask (a 16-byte salt, then the packet XORed with
// SHA-256(password || salt)). Our sending is held to the rate the server grants over BBR.
#include <sodium.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/base/log.hpp"
#include "engine/base/stream.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/outbound/quic_outbound.hpp"
#include "engine/transport/quic.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

constexpr uint8_t kVersion = 3;
constexpr uint64_t kBytesPerMbps = 125000;
// Servers refuse a hello without rates; these are the rates a share link without any means.
constexpr uint64_t kDefaultUpMbps = 10, kDefaultDownMbps = 100;
constexpr size_t kMaxMessage = 4096;
constexpr size_t kMaxHost = 255;

struct HysteriaOptions : ServerOptions {
  std::string auth;
  uint64_t up_mbps = kDefaultUpMbps, down_mbps = kDefaultDownMbps;
  std::string obfs;
  std::optional<TlsOptions> tls;
};

void put_u16(std::string& out, uint64_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put_be(std::string& out, uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

uint64_t get_be(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<uint8_t>(in[at + static_cast<size_t>(k)]);
  return v;
}

// The protocol's packet mask: a 16-byte random salt, then the packet XORed with SHA-256(password || salt).
class XorObfuscator final : public PacketObfuscator {
 public:
  explicit XorObfuscator(std::string password) : password_(std::move(password)) {}
  [[nodiscard]] size_t overhead() const override { return 16; }
  void seal(std::string& packet) override {
    unsigned char salt[16];
    randombytes_buf(salt, sizeof salt);
    mask(packet, salt);
    packet.insert(0, reinterpret_cast<char*>(salt), sizeof salt);
  }
  bool open(std::string& packet) override {
    if (packet.size() <= 16) return false;
    unsigned char salt[16];
    std::memcpy(salt, packet.data(), 16);
    packet.erase(0, 16);
    mask(packet, salt);
    return true;
  }

 private:
  void mask(std::string& p, const unsigned char* salt) const {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password_.data()), password_.size());
    crypto_hash_sha256_update(&st, salt, 16);
    unsigned char key[32];
    crypto_hash_sha256_final(&st, key);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 32]);
  }
  std::string password_;
};

// The request that opens a stream: UDP flag, host, port.
std::string stream_request(bool udp, const std::string& host, uint16_t port) {
  std::string r;
  r += static_cast<char>(udp ? 1 : 0);
  put_u16(r, host.size());
  r += host;
  put_u16(r, port);
  return r;
}

struct Answer {
  bool ok = false;
  uint32_t session = 0;
  std::string message;
};

// Reads a stream's answer (accepted, UDP session id, message), leaving what follows it in `buf`.
task<Answer> read_answer(Stream& s, std::string& buf) {
  if (!co_await read_at_least(s, buf, 7)) throw std::runtime_error("the server closed the stream before answering");
  auto ok = static_cast<uint8_t>(buf[0]);
  size_t len = get_be(buf, 5, 2);
  if (ok > 1 || len > kMaxMessage) throw std::runtime_error("a malformed answer");
  if (!co_await read_at_least(s, buf, 7 + len)) throw std::runtime_error("the server closed the stream before answering");
  Answer a{ok == 1, static_cast<uint32_t>(get_be(buf, 1, 4)), buf.substr(7, len)};
  buf.erase(0, 7 + len);
  co_return a;
}

// ---- UDP ----

struct UdpMessage {
  uint32_t session = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t id = 0;
  uint8_t frag = 0, count = 1;
  std::string_view data;
};

// Parses a UDP message; false when it is malformed.
bool parse_udp_message(std::string_view d, UdpMessage& m) {
  if (d.size() < 6) return false;
  m.session = static_cast<uint32_t>(get_be(d, 0, 4));
  size_t hl = get_be(d, 4, 2);
  if (hl > kMaxHost || d.size() < 6 + hl + 8) return false;
  m.host = std::string(d.substr(6, hl));
  size_t at = 6 + hl;
  m.port = static_cast<uint16_t>(get_be(d, at, 2));
  m.id = static_cast<uint16_t>(get_be(d, at + 2, 2));
  m.frag = static_cast<uint8_t>(d[at + 4]);
  m.count = static_cast<uint8_t>(d[at + 5]);
  size_t len = get_be(d, at + 6, 2);
  if (d.size() != at + 8 + len || m.count == 0 || m.frag >= m.count) return false;
  m.data = d.substr(at + 8, len);
  return true;
}

// One UDP association: the stream that holds the server's session open, and the session id on the
// connection's datagrams.
class UdpSession final : public DatagramSession {
 public:
  UdpSession(QuicConnectionPtr conn, StreamPtr stream, uint32_t id, std::function<void()> on_close)
      : DatagramSession(std::move(conn), id, std::move(on_close)), stream_(std::move(stream)) {}
  ~UdpSession() override { close(); }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    std::string host = to.host();
    if (host.size() > kMaxHost) throw stream_error("hysteria: host name too long");
    std::string head;
    put_be(head, id_, 4);
    put_u16(head, host.size());
    head += host;
    put_u16(head, to.port);
    size_t total = b.size(), per = 0;
    size_t count = fragments(total, head.size() + 6, "hysteria", per);
    uint16_t msg_id = 0;
    if (count > 1) {
      // A fragmented message needs an id other than 0.
      msg_id = next_msg_++;
      if (msg_id == 0) msg_id = next_msg_++;
    }
    const char* p = static_cast<const char*>(b.data());
    for (size_t i = 0; i < count; ++i) {
      size_t at = i * per;
      size_t n = std::min(per, total - std::min(total, at));
      std::string d = head;
      put_u16(d, msg_id);
      d += static_cast<char>(i);
      d += static_cast<char>(count);
      put_u16(d, n);
      d.append(p + at, n);
      conn_->send_datagram(std::move(d));
    }
    co_return;
  }

  // Closing the session's stream ends the session on the server.
  void close() override {
    if (end()) stream_->close();
  }

  void deliver(const UdpMessage& m) {
    Destination from = Destination::parse_host(m.host, m.port);
    bool whole = m.count <= 1;
    DatagramSession::deliver(m.id, whole ? 0 : m.frag, whole ? 1 : m.count, m.data, &from);
  }

 private:
  StreamPtr stream_;
  uint16_t next_msg_ = 1;
};

// ---- the outbound ----

struct Session {
  QuicConnectionPtr conn;
  StreamPtr control;  // stays open for the connection's life
  std::shared_ptr<DatagramTable<UdpSession>> table = std::make_shared<DatagramTable<UdpSession>>();
};

class HysteriaOutbound final : public QuicOutbound<HysteriaOptions, Session> {
 public:
  HysteriaOutbound(ServiceContext& ctx, std::string tag, HysteriaOptions o, QuicClientOptions quic)
      : QuicOutbound("hysteria", ctx, std::move(tag), std::move(o), std::move(quic)) {}

  task<Result<StreamPtr>> dial(Metadata& m) override {
    if (!supports(Network::tcp)) co_return fail(fmt::format("{}: TCP is not enabled", tag()));
    std::string host = m.destination.host();
    if (host.size() > kMaxHost) co_return fail(fmt::format("{}: host name too long", name()));
    auto session = co_await connection(m);
    if (!session) co_return std::move(session).take_error();
    auto s = co_await (*session)->conn->open_stream();
    if (!s) co_return std::move(s).take_error();
    StreamPtr stream = std::move(*s);
    std::string buf;
    try {
      co_await stream->write_all(asio::buffer(stream_request(false, host, m.destination.port)));
      auto answer = co_await read_answer(*stream, buf);
      if (!answer.ok) {
        co_return fail(fmt::format("{}: the server could not connect to {}: {}", name(), m.destination.to_string(),
                                   answer.message));
      }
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
    auto sess = *session;
    auto opened = co_await sess->conn->open_stream();
    if (!opened) co_return std::move(opened).take_error();
    StreamPtr stream = std::move(*opened);
    Answer answer;
    try {
      co_await stream->write_all(asio::buffer(stream_request(true, {}, 0)));
      std::string buf;
      answer = co_await read_answer(*stream, buf);
    } catch (const std::exception& e) {
      co_return fail(fmt::format("{}: {}", name(), error_text(e)));
    }
    if (!answer.ok) co_return fail(fmt::format("{}: the server refused UDP: {}", name(), answer.message));
    co_return open_datagram_session(sess->table, answer.session, sess->conn, std::move(stream));
  }

 private:
  task<Result<std::shared_ptr<Session>>> login(const Metadata& m) override {
    auto conn = co_await dial_quic(ctx_, dialer_, m, quic_, o_.destination());
    if (!conn) {
      if (!o_.obfs.empty() && conn.error() == "quic: the handshake timed out") {
        co_return fail("the server did not answer the QUIC handshake (a wrong obfs password looks the same)");
      }
      co_return std::move(conn).take_error();
    }
    auto session = std::make_shared<Session>();
    session->conn = *conn;
    auto c = *conn;
    c->on_end([&log = ctx_.logger(), name = name()](const std::string& why) {
      if (why.find("idle") != std::string::npos) {
        log.debug("{}: the connection ended: {}", name, why);
      } else {
        log.error("{}: the connection ended: {}", name, why);
      }
    });
    auto status = co_await hello(*session);
    if (!status) {
      c->close(0, {});
      co_return std::move(status).take_error();
    }
    std::weak_ptr<DatagramTable<UdpSession>> weak = session->table;
    c->on_datagram([weak](std::string_view d) {
      auto table = weak.lock();
      if (!table) return;
      UdpMessage msg;
      if (!parse_udp_message(d, msg)) return;
      if (auto target = table->find(msg.session)) target->deliver(msg);
    });
    co_return session;
  }

  // The control stream: our hello, the server's answer.
  task<Status> hello(Session& session) {
    auto& c = *session.conn;
    auto control = co_await c.open_stream();
    if (!control) co_return std::move(control).take_error();
    session.control = std::move(*control);
    std::string h;
    h += static_cast<char>(kVersion);
    put_be(h, o_.up_mbps * kBytesPerMbps, 8);
    put_be(h, o_.down_mbps * kBytesPerMbps, 8);
    put_u16(h, o_.auth.size());
    h += o_.auth;
    std::string buf;
    bool ok = false;
    uint64_t server_recv = 0;
    std::string message;
    try {
      co_await session.control->write_all(asio::buffer(h));
      if (!co_await read_at_least(*session.control, buf, 19)) co_return fail("the server ended the login without an answer");
      auto flag = static_cast<uint8_t>(buf[0]);
      size_t len = get_be(buf, 17, 2);
      if (flag > 1 || len > kMaxMessage) co_return fail("the server's login answer is malformed");
      if (!co_await read_at_least(*session.control, buf, 19 + len)) {
        co_return fail("the server ended the login without an answer");
      }
      ok = flag == 1;
      server_recv = get_be(buf, 9, 8);
      message = buf.substr(19, len);
    } catch (const std::exception& e) {
      co_return fail(fmt::format("login: {}", error_text(e)));
    }
    if (!ok) co_return fail(fmt::format("authentication refused by the server: {}", message));
    // The server's receive rate is what it lets us send.
    uint64_t up = o_.up_mbps * kBytesPerMbps;
    c.set_send_rate(server_recv > 0 ? std::min(up, server_recv) : up);
    co_return Status{};
  }

};

}  // namespace

void register_hysteria_outbound(Registries& r) {
  if (sodium_init() < 0) return;  // no randomness: the type stays unknown rather than unsafe
  r.outbounds.add(
      "hysteria",
      [](Object& o) {
        auto rec = std::make_shared<HysteriaOptions>();
        read_server_options(o, *rec);
        if (o.has("auth_str") && o.has("auth")) o.fail("auth", "give either auth_str or auth, not both");
        rec->auth = o.string("auth_str");
        if (o.has("auth")) {
          std::string text = o.string("auth");
          auto raw = base64_decode(text);
          if (!raw) o.fail("auth", "not base64");
          rec->auth = std::move(*raw);
        }
        if (rec->auth.size() > 65535) o.fail(o.has("auth") ? "auth" : "auth_str", "too long");
        rec->up_mbps = static_cast<uint64_t>(o.integer("up_mbps", 1, 1'000'000, kDefaultUpMbps));
        rec->down_mbps = static_cast<uint64_t>(o.integer("down_mbps", 1, 1'000'000, kDefaultDownMbps));
        rec->obfs = o.string("obfs");
        rec->tls = read_tls_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const HysteriaOptions&>(rec);
        if (o.server_port == 0) return fail("missing server_port");
        if (o.tls && !o.tls->enabled) return fail("tls: hysteria always runs over TLS");
        auto q = quic_options_from_tls(o.tls, o.server, {"hysteria"});
        if (!q) return std::move(q).take_error();
        q->congestion = CongestionControl::bbr;
        if (!o.obfs.empty()) q->obfuscator = std::make_shared<XorObfuscator>(o.obfs);
        return std::shared_ptr<Outbound>(std::make_shared<HysteriaOutbound>(ctx, tag, o, std::move(*q)));
      });
}

}  // namespace zv::engine
