// The tuic (v5) outbound. One QUIC connection per server; right after the handshake a unidirectional
// stream carries the login (the UUID and a token exported from the TLS session with the UUID as label
// and the password as context). There is no answer: a server that refuses closes the connection. TCP
// connections are bidirectional streams opened by a Connect command; UDP packets carry an association
// id and travel as datagrams ("native", fragmented when too large) or one unidirectional stream each
// ("quic"); closing an association sends Dissociate; Heartbeat datagrams keep the connection alive.
// With `zero_rtt_handshake` a connection resumed from an earlier one's ticket opens its streams in
// 0-RTT; the login token comes from the finished handshake's exporter, so the login follows as soon as
// the handshake is done, and the server holds commands that came first until then.
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "engine/base/log.hpp"
#include "engine/base/stream.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/packet_encoding.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/outbound/quic_frames.hpp"
#include "engine/outbound/quic_outbound.hpp"
#include "engine/transport/quic.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

using namespace tuic;
constexpr size_t kMaxQueued = 256;

struct TuicOptions : ServerOptions {
  Uuid uuid{};
  std::string password;
  CongestionControl congestion = CongestionControl::cubic;
  bool quic_relay = false;  // udp_relay_mode "quic"
  Duration heartbeat = std::chrono::seconds(10);
  bool zero_rtt = false;
  std::optional<TlsOptions> tls;
};

class Association;

struct Session {
  QuicConnectionPtr conn;
  std::mutex mu;
  std::map<uint16_t, std::weak_ptr<Association>> associations;
};

// One UDP association.
class Association final : public std::enable_shared_from_this<Association> {
 public:
  Association(asio::any_io_executor ex, std::shared_ptr<Session> session, uint16_t id, bool quic_relay)
      : ex_(std::move(ex)), session_(std::move(session)), id_(id), quic_relay_(quic_relay) {}

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) {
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
      if (!session_->conn->alive()) throw stream_error(session_->conn->error());
      co_await ready_.wait();
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) {
    auto& conn = *session_->conn;
    if (!conn.alive()) throw stream_error(conn.error());
    if (b.size() > 0xFFFF) throw stream_error("tuic: datagram too large");
    // A 0-RTT connection learns the datagram size the server takes with the handshake.
    if (!quic_relay_) {
      if (auto done = co_await conn.handshake(); !done) throw stream_error(done.error());
    }
    std::string addr;
    write_address(addr, to);
    uint16_t packet = next_packet_++;
    const char* p = static_cast<const char*>(b.data());
    if (quic_relay_) {
      std::string d = packet_header(id_, packet, 1, 0, b.size()) + addr;
      d.append(p, b.size());
      auto s = co_await conn.open_uni_stream();
      if (!s) throw stream_error(s.error());
      co_await (*s)->write_all(asio::buffer(d));
      (*s)->shutdown_write();
      co_return;
    }
    size_t room = conn.max_datagram();
    size_t first = 10 + addr.size(), rest = 11;
    if (room <= first) throw stream_error("tuic: the server takes no datagrams this large");
    // The first fragment carries the address; the others say "none".
    size_t count = 1;
    if (b.size() > room - first) count = 1 + (b.size() - (room - first) + (room - rest) - 1) / (room - rest);
    if (count > 255) throw stream_error("tuic: datagram too large");
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t cap = i == 0 ? room - first : room - rest;
      size_t n = std::min(cap, b.size() - at);
      std::string d = packet_header(id_, packet, count, i, n) + (i == 0 ? addr : std::string("\xff", 1));
      d.append(p + at, n);
      at += n;
      conn.send_datagram(std::move(d));
    }
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    ready_.notify();
    {
      std::lock_guard lock(session_->mu);
      session_->associations.erase(id_);
    }
    auto conn = session_->conn;
    if (!conn->alive()) return;
    // Dissociate on a stream of its own, sent in the background.
    std::string d = {kVersion, kDissociate, static_cast<char>(id_ >> 8), static_cast<char>(id_ & 0xFF)};
    asio::co_spawn(
        ex_,
        [conn, d]() -> task<void> {
          auto s = co_await conn->open_uni_stream();
          if (!s) co_return;
          try {
            co_await (*s)->write_all(asio::buffer(d));
            (*s)->shutdown_write();
          } catch (const std::exception&) {
          }
        },
        asio::detached);
  }

  void deliver(const Packet& p) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The first fragment carries the address; the others say "none".
    if (auto whole = assembler_.add(p.id, p.frag, p.total, p.payload, p.no_address ? nullptr : &p.from)) {
      push(std::move(whole->first), whole->second);
    }
  }

 private:
  void push(std::string data, const Destination& from) {
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.emplace_back(std::move(data), from);
    ready_.notify();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Session> session_;
  uint16_t id_;
  bool quic_relay_;
  Notifier ready_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<std::string, Destination>> queue_;
  uint16_t next_packet_ = 0;
  FragmentAssembler assembler_;
};

class AssociationConn final : public PacketConn {
 public:
  explicit AssociationConn(std::shared_ptr<Association> a) : a_(std::move(a)) {}
  ~AssociationConn() override { a_->close(); }
  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override { co_return co_await a_->receive(b); }
  task<void> send(asio::const_buffer b, const Destination& to) override { co_await a_->send(b, to); }
  void close() override { a_->close(); }

 private:
  std::shared_ptr<Association> a_;
};

void dispatch(const std::weak_ptr<Session>& weak, std::string_view d) {
  auto s = weak.lock();
  if (!s) return;
  Packet p;
  if (!parse_packet(d, p)) return;
  std::shared_ptr<Association> a;
  {
    std::lock_guard lock(s->mu);
    auto it = s->associations.find(p.assoc);
    if (it != s->associations.end()) a = it->second.lock();
  }
  if (a) a->deliver(p);
}

// Reads a packet the server sent on a unidirectional stream ("quic" relay mode).
task<void> read_stream_packet(StreamPtr s, std::weak_ptr<Session> weak) {
  std::string buf;
  try {
    char tmp[4096];
    for (;;) {
      size_t n = co_await s->read_some(asio::buffer(tmp));
      if (n == 0) break;
      buf.append(tmp, n);
      if (buf.size() > 70000) co_return;  // larger than any packet
    }
  } catch (const std::exception&) {
    co_return;
  }
  dispatch(weak, buf);
}

class TuicOutbound final : public QuicOutbound<TuicOptions, Session> {
 public:
  TuicOutbound(ServiceContext& ctx, std::string tag, TuicOptions o, QuicClientOptions quic)
      : QuicOutbound("tuic", ctx, std::move(tag), std::move(o), std::move(quic)) {}

  task<Result<StreamPtr>> dial(Metadata& m) override {
    if (!supports(Network::tcp)) co_return fail(fmt::format("{}: TCP is not enabled", tag()));
    auto session = co_await connection(m);
    if (!session) co_return std::move(session).take_error();
    auto s = co_await (*session)->conn->open_stream();
    if (!s) co_return fail(fmt::format("{}: {}", name(), s.error()));
    std::string header = {kVersion, kConnect};
    write_address(header, m.destination);
    try {
      co_await (*s)->write_all(asio::buffer(header));
    } catch (const std::exception& e) {
      co_return fail(fmt::format("{}: {}", name(), error_text(e)));
    }
    co_return std::move(*s);
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override {
    if (!supports(Network::udp)) co_return fail(fmt::format("{}: UDP is not enabled", tag()));
    auto session = co_await connection(m);
    if (!session) co_return std::move(session).take_error();
    auto s = *session;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Association> a;
    {
      std::lock_guard lock(s->mu);
      if (s->associations.size() >= 0xFFFF) co_return fail(fmt::format("{}: too many UDP associations", name()));
      uint16_t id = next_assoc_++;
      while (s->associations.count(id) != 0) id = next_assoc_++;
      a = std::make_shared<Association>(ex, s, id, o_.quic_relay);
      s->associations[id] = a;
    }
    co_return PacketConnPtr(std::make_unique<AssociationConn>(std::move(a)));
  }

 private:
  task<Result<std::shared_ptr<Session>>> login(const Metadata& m) override {
    auto conn = co_await dial_quic(ctx_, dialer_, m, quic_, o_.destination());
    if (!conn) co_return std::move(conn).take_error();
    auto c = *conn;
    if (!quic_.zero_rtt) {
      if (auto st = co_await authenticate(c, o_.uuid, o_.password); !st) co_return std::move(st).take_error();
    }
    // A refused login ends the connection without an answer; the server's reason says why.
    c->on_end([&log = ctx_.logger(), name = name()](const std::string& why) {
      if (why.find("idle") != std::string::npos) {
        log.debug("{}: the connection ended: {}", name, why);
      } else {
        log.error("{}: the connection ended: {}", name, why);
      }
    });
    auto session = std::make_shared<Session>();
    session->conn = c;
    std::weak_ptr<Session> weak = session;
    c->on_datagram([weak](std::string_view d) { dispatch(weak, d); });
    auto ex = co_await asio::this_coro::executor;
    c->on_peer_stream([weak, ex](StreamPtr stream, bool bidi) {
      if (!bidi) asio::co_spawn(ex, read_stream_packet(std::move(stream), weak), asio::detached);
    });
    if (o_.heartbeat.count() > 0) asio::co_spawn(ex, heartbeat(std::weak_ptr<QuicConnection>(c), o_.heartbeat), asio::detached);
    // 0-RTT: streams go early; the login follows once the handshake it is derived from is done.
    if (quic_.zero_rtt) asio::co_spawn(ex, authenticate_later(c, o_.uuid, o_.password, ctx_.logger(), name()), asio::detached);
    co_return session;
  }

  // Authenticate: the UUID and a token exported from the TLS session with the UUID as label and the
  // password as context, on a unidirectional stream of its own.
  static task<Status> authenticate(QuicConnectionPtr c, Uuid uuid, std::string password) {
    if (auto done = co_await c->handshake(); !done) co_return done;
    std::string label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
    auto token = c->export_keying_material(label, password, 32);
    if (!token) co_return std::move(token).take_error();
    std::string auth = {kVersion, kAuthenticate};
    auth += label;
    auth += *token;
    auto s = co_await c->open_uni_stream();
    if (!s) co_return std::move(s).take_error();
    try {
      co_await (*s)->write_all(asio::buffer(auth));
      (*s)->shutdown_write();
    } catch (const std::exception& e) {
      co_return fail(fmt::format("login: {}", error_text(e)));
    }
    co_return Status{};
  }

  // The login of a 0-RTT connection, after its handshake; a connection that cannot log in is closed, so
  // the next dial makes a new one.
  static task<void> authenticate_later(QuicConnectionPtr c, Uuid uuid, std::string password, Logger& log,
                                       std::string name) {
    auto st = co_await authenticate(c, std::move(uuid), std::move(password));
    if (!st && c->alive()) {
      log.error("{}: {}", name, st.error());
      c->close(0, {});
    }
  }

  static task<void> heartbeat(std::weak_ptr<QuicConnection> weak, Duration every) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (;;) {
      t.expires_after(every);
      co_await t.async_wait(asio::use_awaitable);
      auto c = weak.lock();
      if (!c || !c->alive()) co_return;
      c->send_datagram(std::string{kVersion, kHeartbeat});
    }
  }

  uint16_t next_assoc_ = 0;
};

}  // namespace

void register_tuic_outbound(Registries& r) {
  r.outbounds.add(
      "tuic",
      [](Object& o) {
        auto rec = std::make_shared<TuicOptions>();
        read_server_options(o, *rec);
        std::string uuid = o.string("uuid");
        auto parsed = parse_uuid(uuid);
        if (!parsed) o.fail("uuid", fmt::format("not a UUID: \"{}\"", uuid));
        rec->uuid = *parsed;
        rec->password = o.string("password");
        std::string cc = o.string("congestion_control", "cubic");
        auto algo = parse_congestion_control(cc);
        if (!algo) o.fail("congestion_control", fmt::format("unknown congestion control \"{}\" (cubic, new_reno, bbr)", cc));
        rec->congestion = *algo;
        std::string mode = o.string("udp_relay_mode");
        if (!mode.empty() && mode != "native" && mode != "quic") {
          o.fail("udp_relay_mode", fmt::format("unknown relay mode \"{}\" (native or quic)", mode));
        }
        rec->quic_relay = mode == "quic";
        rec->zero_rtt = o.boolean("zero_rtt_handshake");
        rec->heartbeat = o.duration("heartbeat", std::chrono::seconds(10));
        rec->tls = read_tls_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const TuicOptions&>(rec);
        if (o.password.empty()) return fail("missing password");
        if (o.server_port == 0) return fail("missing server_port");
        if (o.tls && !o.tls->enabled) return fail("tls: tuic always runs over TLS");
        auto q = quic_options_from_tls(o.tls, o.server, {"h3"});
        if (!q) return std::move(q).take_error();
        q->congestion = o.congestion;
        q->zero_rtt = o.zero_rtt;
        return std::shared_ptr<Outbound>(std::make_shared<TuicOutbound>(ctx, tag, o, std::move(*q)));
      });
}

}  // namespace zv::engine
