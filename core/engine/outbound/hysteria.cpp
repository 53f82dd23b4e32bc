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

using hysteria::kMaxHost;
constexpr uint8_t kVersion = 3;
constexpr uint64_t kBytesPerMbps = 125000;
// Servers refuse a hello without rates; these are the rates a share link without any means.
constexpr uint64_t kDefaultUpMbps = 10, kDefaultDownMbps = 100;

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

// The request that opens a stream: UDP flag, host, port.
std::string stream_request(bool udp, const std::string& host, uint16_t port) {
  std::string r;
  r += static_cast<char>(udp ? 1 : 0);
  put_u16(r, host.size());
  r += host;
  put_u16(r, port);
  return r;
}

// Reads a stream's answer, leaving what follows it in `buf`.
task<hysteria::Answer> read_answer(Stream& s, std::string& buf) {
  for (;;) {
    auto a = hysteria::read_answer(buf);
    if (a.state == hysteria::Read::malformed) throw std::runtime_error("a malformed answer");
    if (a.state == hysteria::Read::complete) {
      buf.erase(0, a.used);
      co_return a;
    }
    if (!co_await read_at_least(s, buf, buf.size() + 1)) {
      throw std::runtime_error("the server closed the stream before answering");
    }
  }
}

// ---- UDP ----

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

  void deliver(const hysteria::UdpMessage& m) {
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
      if (!answer.accepted) {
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
    hysteria::Answer answer;
    try {
      co_await stream->write_all(asio::buffer(stream_request(true, {}, 0)));
      std::string buf;
      answer = co_await read_answer(*stream, buf);
    } catch (const std::exception& e) {
      co_return fail(fmt::format("{}: {}", name(), error_text(e)));
    }
    if (!answer.accepted) co_return fail(fmt::format("{}: the server refused UDP: {}", name(), answer.message));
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
      hysteria::UdpMessage msg;
      if (!hysteria::parse_udp_message(d, msg)) return;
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
    hysteria::ServerHello answer;
    try {
      co_await session.control->write_all(asio::buffer(h));
      for (;;) {
        answer = hysteria::read_server_hello(buf);
        if (answer.state == hysteria::Read::malformed) co_return fail("the server's login answer is malformed");
        if (answer.state == hysteria::Read::complete) break;
        if (!co_await read_at_least(*session.control, buf, buf.size() + 1)) {
          co_return fail("the server ended the login without an answer");
        }
      }
    } catch (const std::exception& e) {
      co_return fail(fmt::format("login: {}", error_text(e)));
    }
    if (!answer.accepted) co_return fail(fmt::format("authentication refused by the server: {}", answer.message));
    // The server's receive rate is what it lets us send.
    uint64_t up = o_.up_mbps * kBytesPerMbps;
    c.set_send_rate(answer.receive_rate > 0 ? std::min(up, answer.receive_rate) : up);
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
        if (!o.obfs.empty()) q->obfuscator = std::make_shared<hysteria::XorObfuscator>(o.obfs);
        return std::shared_ptr<Outbound>(std::make_shared<HysteriaOutbound>(ctx, tag, o, std::move(*q)));
      });
}

}  // namespace zv::engine
