/*
 * Builds the layered streams the proxy outbounds use to reach their server, and logs why a server
 * may have left a request unanswered. A TCP dial enters ServerOutbound::dial, which goes through
 * the multiplex client if there is one and otherwise straight to the protocol's open_tcp; the
 * multiplex client's own connections come from open_tcp as well. Beneath a protocol, open_layers
 * takes a stream of the shared QUIC connection, one from the HTTP/2 pool, or a new connection
 * built by dial_layers. RequestHeaderStream then sends the protocol's header, using FirstWrite to
 * time it and Unanswered to report a silent or closing server once.
 */
#include "engine/outbound/proxy.hpp"

#include <cstring>

#include <fmt/format.h>

#include "engine/base/signal.hpp"
#include "engine/base/timeout.hpp"
#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/transport/h2_pool.hpp"
#include "engine/transport/quic.hpp"
#include "engine/transport/tls.hpp"
#include "engine/transport/transport.hpp"

namespace zv::engine {

void read_server_options(Object& o, ServerOptions& out, bool detour_may_carry_server) {
  out.server = o.string("server");
  // The test is for the presence of the `detour` key; what it names is not looked at here.
  if (out.server.empty() && !(detour_may_carry_server && o.has("detour"))) o.fail("server", "missing server address");
  out.server_port = static_cast<uint16_t>(o.integer("server_port", 0, 65535));
  read_dialer_options(o, out.dial);
}


namespace {

// Code 0 means success and is handled by the caller, so the default covers codes above 8.
const char* reply_text(uint8_t code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

}  // namespace

// Writes and reads strictly alternate, and `in` is cleared before each new reply so that offsets
// count from that reply's first byte. After a throw the stream stands midway through the exchange
// and cannot carry another request.
task<Destination> socks5_request(Stream& s, char command, const Destination& to, const std::string& username,
                                 const std::string& password) {
  Destination bound;
  bool auth = !username.empty() || !password.empty();
  // The explicit lengths are needed because the literals contain zero bytes, where a plain
  // conversion would stop. The bytes are version 5, the number of methods, then the methods: 0 for
  // no login, 2 for username and password. With credentials both are offered, so the server may
  // still choose no login.
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await s.write_all(asio::buffer(hello));
  std::string in;
  if (!co_await read_at_least(s, in, 2)) throw std::runtime_error("server closed the connection");
  if (in[0] != 5) throw std::runtime_error("not a SOCKS5 server");
  if (in[1] == 2) {
    // A server can pick method 2 without having been offered it; this stops an empty login from
    // being sent.
    if (!auth) throw std::runtime_error("server requires a username and password");
    // The login has its own version byte, 1, and a length byte ahead of each value: "user" and
    // "pw" give 01 04 user 02 pw.
    std::string req = "\x01";
    req += static_cast<char>(username.size());
    req += username;
    req += static_cast<char>(password.size());
    req += password;
    co_await s.write_all(asio::buffer(req));
    in.clear();
    if (!co_await read_at_least(s, in, 2)) throw std::runtime_error("server closed the connection");
    if (in[1] != 0) throw std::runtime_error("authentication failed: wrong username or password");
  } else if (in[1] != 0) {
    throw std::runtime_error("server accepts none of our authentication methods");
  }
  std::string req("\x05", 1);
  req += command;
  // The reserved byte. It is appended as a char, since appending the literal "\0" would add
  // nothing.
  req += '\0';
  write_socks_address(req, to);
  co_await s.write_all(asio::buffer(req));
  in.clear();
  // Five bytes are enough to work out the full length: the fourth is the address type and the
  // fifth, for a domain, is the length of the name.
  if (!co_await read_at_least(s, in, 5)) throw std::runtime_error("server closed the connection");
  if (in[0] != 5) throw std::runtime_error("malformed reply");
  if (in[1] != 0) throw std::runtime_error(fmt::format("server refused: {}", reply_text(static_cast<uint8_t>(in[1]))));
  // Four leading bytes, the address and a two-byte port: 4+4+2 = 10 for IPv4, 4+16+2 = 22 for
  // IPv6, and 4+1+n+2 = 7+n for a domain, so an 11-character name needs 18. The unsigned cast
  // keeps lengths above 127 from turning negative. An unknown type gives 0, which is refused
  // below.
  size_t need = in[3] == 1 ? 10 : in[3] == 4 ? 22 : in[3] == 3 ? 7 + static_cast<uint8_t>(in[4]) : 0;
  if (need == 0) throw std::runtime_error("malformed reply");
  if (!co_await read_at_least(s, in, need)) throw std::runtime_error("server closed the connection");
  // Skips version, reply code and reserved byte, so that parsing starts at the address type.
  if (read_socks_address(std::string_view(in).substr(3), bound) <= 0) throw std::runtime_error("malformed reply");
  co_return bound;
}



}  // namespace zv::engine

namespace zv::engine {

// credential_ is a view, so the text given to the constructor must outlive this object; a string
// literal does.
std::string Unanswered::causes() const {
  return fmt::format("wrong {}, or the server could not reach the destination", credential_);
}

// The last chance to report, for a request that met neither an end of stream nor an error. A
// request that was never marked as sent, or a hint of zero, keeps it silent.
Unanswered::~Unanswered() {
  if (!sent_at_ || answered_ || reported_ || quiet_hint_.count() <= 0) return;
  // The silence runs from sending the request to the destruction of this object. With a hint of 5
  // seconds, a connection dropped after 3 logs nothing and one dropped after 8 logs the warning.
  auto quiet = std::chrono::steady_clock::now() - *sent_at_;
  if (quiet < quiet_hint_) return;
  // A warning, not an error: a destination that is merely slow looks the same.
  log_.warn("{}: no answer from the server in the {} the connection lasted ({}, or the destination is slow to "
            "answer)",
            name_, format_duration(std::chrono::duration_cast<std::chrono::seconds>(quiet)), causes());
}

void Unanswered::sent(const AnswerWatch& watch) {
  // The first watched call sets the start time and later ones leave it alone. An unwatched request
  // leaves sent_at_ empty, which also silences the destructor.
  if (sent_at_ || !watch.report) return;
  sent_at_ = std::chrono::steady_clock::now();
  quiet_hint_ = watch.quiet_hint;
}

void Unanswered::closed() {
  // Tests and sets the flag in one step, so whichever of closed() and failed() comes first does
  // the reporting and the destructor adds nothing.
  if (std::exchange(reported_, true)) return;
  log_.error("{}: server closed the connection without answering ({})", name_, causes());
}

void Unanswered::failed(const boost::system::system_error& e) {
  // The abort test comes first so that our own closing does not use up the single report.
  if (e.code() == asio::error::operation_aborted || std::exchange(reported_, true)) return;
  if (e.code() == boost::system::errc::protocol_error) {
    // A transport or multiplexer says what broke (a path the server does not serve, a reset stream, a
    // failed call): no guess at the cause.
    log_.error("{}: {}", name_, stream_error_text(e));
    return;
  }
  log_.error("{}: server ended the connection without answering ({}): {}", name_, causes(), stream_error_text(e));
}

// The error is rethrown after the report, so the caller handles it as if it had written to the
// stream itself.
task<void> Unanswered::write(Stream& s, asio::const_buffer b, bool answered) {
  try {
    co_await s.write_all(b);
  } catch (const boost::system::system_error& e) {
    if (!answered) failed(e);
    throw;
  }
}

// The timer's expiry calls done(), so a hold that runs out and a header that goes out wake the
// reader by the same path. The callback keeps a reference to the owner, which works because
// FirstWrite cannot be copied or moved.
struct FirstWrite::Hold {
  Hold(const asio::any_io_executor& ex, FirstWrite& owner) : signal(ex), limit(ex, [&owner] { owner.done(); }) {}
  Signal signal;
  Timeout limit;
};

// Defined here because unique_ptr needs the complete Hold to destroy it, and the header only
// declares it.
FirstWrite::FirstWrite() = default;
FirstWrite::~FirstWrite() = default;

task<void> FirstWrite::wait() {
  if (!over_) {
    if (!hold_) {
      // Made on the first wait, because the executor comes from the waiting coroutine and a stream
      // whose header goes out first needs no timer.
      hold_ = std::make_unique<Hold>(co_await asio::this_coro::executor, *this);
      hold_->limit.arm(kHold);
    }
    while (!over_) co_await hold_->signal.wait();
    // Freed by the waiter and not by done(), which may be running inside the timer's own callback
    // while the reader is still in signal.wait().
    hold_.reset();
  }
  // Tested outside the block above, so a wait that begins after closing throws too.
  if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
}

void FirstWrite::done() {
  // Set before the notification, because the woken reader checks it to leave its loop.
  over_ = true;
  if (hold_) {
    hold_->limit.disarm();
    hold_->signal.notify();
  }
}

namespace {

// A non-empty header_ means the request has not been sent. Whoever sends it empties the field
// first, so it goes out once whether a write, a read or the end of writing triggers it. From then
// on sent_ and answered_ decide whether an ending is reported.
class RequestHeaderStream final : public Stream {
 public:
  RequestHeaderStream(StreamPtr inner, std::string header, Logger& log, std::string name, AnswerWatch watch)
      : inner_(std::move(inner)), header_(std::move(header)), unanswered_(log, std::move(name), "password"),
        watch_(watch) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    // The header has to go before the read: a server that has not received the request has nothing
    // to answer, and the read would wait for it.
    co_await send_held_header();
    size_t n = 0;
    try {
      n = co_await inner_->read_some(b);
    } catch (const boost::system::system_error& e) {
      if (awaiting()) unanswered_.failed(e);
      throw;
    }
    // A read of zero bytes is taken as the end of the stream.
    if (n == 0 && awaiting()) unanswered_.closed();
    if (n > 0) {
      // Two marks are needed: this one stops reports from later reads and writes, the call below
      // stops the destructor's warning.
      answered_ = true;
      unanswered_.answered();
    }
    co_return n;
  }

  task<void> write_all(asio::const_buffer b) override {
    if (header_.empty()) {
      co_await unanswered_.write(*inner_, b, !awaiting());
      co_return;
    }
    // Takes the header before the first suspension, so a reader woken by done() finds it empty and
    // does not send it again.
    std::string first = std::exchange(header_, {});
    first_write_.done();
    // Joins header and payload into one write: a 20-byte header and 100 bytes of payload leave as
    // 120. The buffer lives in the coroutine until the write ends.
    first.append(static_cast<const char*>(b.data()), b.size());
    // Set before writing, so that a failure of this very write counts as an unanswered request.
    sent_ = true;
    unanswered_.sent(watch_);
    co_await unanswered_.write(*inner_, asio::buffer(first), !awaiting());
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  // The request header goes out even when no payload did.
  task<void> end_write() override {
    if (!header_.empty()) co_await write_all(asio::const_buffer());
    co_await inner_->end_write();
  }
  void close() override {
    first_write_.close();
    inner_->close();
  }
  // A header still held is sent by wait_readable, so until then the relay waits there.
  bool readable_now() override { return header_.empty() && inner_->readable_now(); }
  task<void> wait_readable() override {
    co_await send_held_header();
    co_await inner_->wait_readable();
  }

 private:
  task<void> send_held_header() {
    if (!header_.empty()) co_await first_write_.wait();
    // Tested again because a writer may have sent the header during the wait; it is still here
    // when the hold ran out first.
    if (!header_.empty()) co_await write_all(asio::const_buffer());
  }

  // The request went out and nothing came back yet. An unwatched request (a UDP association, whose
  // server need not answer) reports nothing.
  [[nodiscard]] bool awaiting() const { return watch_.report && sent_ && !answered_; }

  StreamPtr inner_;
  std::string header_;
  FirstWrite first_write_;
  Unanswered unanswered_;
  AnswerWatch watch_;
  bool sent_ = false;
  bool answered_ = false;
};

}  // namespace

// The logger is kept by reference and must outlive the returned stream.
StreamPtr with_request_header(StreamPtr s, std::string header, Logger& log, std::string name, AnswerWatch watch) {
  return std::make_unique<RequestHeaderStream>(std::move(s), std::move(header), log, std::move(name), watch);
}

namespace {

// QUIC runs TLS whatever the `tls` member says; without one (or with it off), the server's address is the
// name verified, as a TLS layer would do.
Result<QuicClientOptions> quic_transport_options(const std::shared_ptr<const TlsOptions>& tls, const std::string& server) {
  std::optional<TlsOptions> t;
  if (tls && tls->enabled) t = *tls;
  auto o = quic_options_from_tls(t, server, {"h3"});
  // This transport carries streams only.
  if (o) o->datagrams = false;
  return o;
}

}  // namespace

// The `quic` transport: one QUIC connection to the server, made when the first connection needs it and
// again after it ends, and a bidirectional stream on it per connection with nothing added.
class QuicStreamClient {
 public:
  // The context and dialer are kept by reference and must outlive this client. ServerOutbound
  // declares dialer_ ahead of quic_, so the client's pointer is released first.
  QuicStreamClient(ServiceContext& ctx, Dialer& dialer, Destination server, QuicClientOptions options, std::string name)
      : ctx_(ctx), dialer_(dialer), server_(std::move(server)), options_(std::move(options)), name_(std::move(name)) {}

  task<Result<StreamPtr>> open(const Metadata& m) {
    auto connect_once = [this, &m] { return connect(m); };
    auto made = co_await slot_.get(connect_once);
    if (!made) {
      // The exact text "closed" is kept out of the log but still returned to the caller.
      if (made.error() != "closed") ctx_.logger().error("{}: quic: {}", name_, made.error());
      co_return fail(fmt::format("{}: quic: {}", name_, made.error()));
    }
    // `made` shares ownership of the connection, keeping it alive while the stream opens even if
    // the slot lets go of it.
    auto s = co_await (*made)->conn->open_stream();
    if (!s) co_return fail(fmt::format("{}: quic: {}", name_, s.error()));
    co_return std::move(*s);
  }

  void close() {
    if (auto s = slot_.close()) s->conn->close(0, {});
  }

 private:
  struct Connection {
    QuicConnectionPtr conn;
  };

  task<Result<std::shared_ptr<Connection>>> connect(const Metadata& m) {
    // A copy, because the dialer must be asked for UDP while the caller's metadata describes its
    // own connection.
    Metadata meta = m;
    meta.network = Network::udp;
    auto packets = co_await dialer_.listen_udp(meta);
    if (!packets) co_return std::move(packets).take_error();
    QuicClientOptions q = options_;
    q.handshake_timeout = engine::dial_timeout(ctx_, dialer_.options());
    auto conn = co_await QuicConnection::connect(std::move(*packets), server_, q);
    if (!conn) co_return std::move(conn).take_error();
    (*conn)->on_end([&log = ctx_.logger(), name = name_](const std::string& why) {
      // The kind of ending is told from its text: a reason containing "idle" is routine and goes
      // to debug, other reasons are errors.
      if (why.find("idle") != std::string::npos) {
        log.debug("{}: the connection ended: {}", name, why);
      } else {
        log.error("{}: the connection ended: {}", name, why);
      }
    });
    auto made = std::make_shared<Connection>();
    made->conn = std::move(*conn);
    co_return made;
  }

  ServiceContext& ctx_;
  Dialer& dialer_;
  Destination server_;
  QuicClientOptions options_;
  std::string name_;
  LoginSlot<Connection> slot_;
};

Result<std::shared_ptr<TlsConnector>> transport_tls(const std::optional<TlsOptions>& tls,
                                                    const std::optional<TransportOptions>& transport,
                                                    const std::string& server) {
  if (transport && transport->type == "quic") {
    // The options are built here just to report a bad configuration, then dropped. The constructor
    // builds them again and has no way to return an error.
    auto q = quic_transport_options(transport->quic_tls, server);
    if (!q) return fail(fmt::format("transport quic: {}", q.error()));
    // A null connector is a success meaning no TLS layer, so callers must test the pointer as well
    // as the result.
    return std::shared_ptr<TlsConnector>();
  }
  if (!tls || !tls->enabled) return std::shared_ptr<TlsConnector>();
  // Works on a copy, so the protocols added for the transport do not change the caller's options;
  // they must be in place before the connector is created.
  TlsOptions t = *tls;
  apply_transport_alpn(t, transport);
  return TlsConnector::create(t, server);
}

// Each layer takes ownership of the stream below and returns the one to use next, so the order is
// fixed: TCP, TLS, transport. A failure at one layer ends the dial with that layer's error.
task<Result<StreamPtr>> dial_layers(Dialer& dialer, const Metadata& m, const Destination& server,
                                    const TlsConnector* tls, const std::optional<TransportOptions>& transport,
                                    Deadline& deadline) {
  auto conn = co_await dialer.dial_tcp(m, server);
  if (!conn) co_return std::move(conn).take_error();
  StreamPtr s = std::move(*conn);
  if (tls != nullptr) {
    auto t = co_await tls->handshake(std::move(s), deadline);
    if (!t) co_return std::move(t).take_error();
    s = std::move(*t);
  }
  if (transport) {
    std::string host = server.host();
    // With TLS the transport gets the TLS name: a server given by IP with the TLS name "a.example"
    // is addressed as "a.example".
    if (tls != nullptr) host = tls->name();
    auto t = co_await open_transport(std::move(s), *transport, host, deadline);
    if (!t) co_return std::move(t).take_error();
    s = std::move(*t);
  }
  co_return s;
}

ServerOutbound::ServerOutbound(ServiceContext& ctx, std::string type, std::string tag, const ServerOptions& o,
                               const std::optional<MultiplexOptions>& multiplex, std::shared_ptr<TlsConnector> tls,
                               std::optional<TransportOptions> transport)
    : Outbound(std::move(type), std::move(tag), offered_networks(o.dial), detour_dependency(o.dial)),
      ctx_(ctx),
      dialer_(ctx, o.dial),
      server_(o.destination()),
      tls_(std::move(tls)),
      transport_(std::move(transport)) {
  if (transport_ && transport_->type == "quic") {
    // The options were checked when the outbound was built (transport_tls).
    if (auto q = quic_transport_options(transport_->quic_tls, server_.host())) {
      quic_ = std::make_shared<QuicStreamClient>(ctx, dialer_, server_, std::move(*q), name());
    }
  }
  if (transport_ && is_h2_transport(*transport_)) {
    h2_ = std::make_shared<H2Pool>(
        *transport_, tls_ ? tls_->name() : server_.host(), tls_ != nullptr,
        [this](const Metadata& m, Deadline& deadline) -> task<Result<StreamPtr>> {
          // No transport is passed, because the pool speaks HTTP/2 over this stream itself. The
          // callback captures `this`, so the outbound must outlive its use.
          co_return co_await dial_layers(dialer_, m, server_, tls_.get(), std::nullopt, deadline);
        });
  }
  if (multiplex) {
    // The callback reaches open_tcp, which is pure virtual here, so it must not run until the
    // derived class is constructed.
    mux_ = std::make_unique<MuxClient>(
        *multiplex,
        [this](const Metadata& m) -> task<Result<StreamPtr>> {
          Destination to = mux_destination();  // named: the coroutine holds references to its arguments
          co_return co_await open_tcp(m, to);
        },
        ctx.logger(), name());
  }
}

Status ServerOutbound::start(Stage stage, CloseList&) {
  // The dialer is resolved in the `start` stage alone; other stages succeed without doing
  // anything.
  return stage == Stage::start ? dialer_.resolve() : Status{};
}

Status ServerOutbound::close() {
  // Multiplexing closes first because its connections run over the layers closed after it.
  if (mux_) mux_->close();
  if (quic_) quic_->close();
  if (h2_) h2_->close();
  return {};
}

task<Result<StreamPtr>> ServerOutbound::dial(Metadata& m) {
  if (!supports(Network::tcp)) co_return fail(fmt::format("{}: TCP is not enabled", tag()));
  // The multiplex client gets the real destination; the connections it opens for itself go to
  // mux_destination() instead.
  if (mux_) co_return co_await mux_->dial(m, m.destination);
  co_return co_await open_tcp(m, m.destination);
}

std::string ServerOutbound::name() const { return fmt::format("outbound/{}[{}]", type(), tag()); }

std::chrono::nanoseconds ServerOutbound::dial_timeout() const {
  // The qualification is needed: inside the class the plain name would find this member and not
  // the free function.
  return engine::dial_timeout(ctx_, dialer_.options());
}

task<Result<StreamPtr>> ServerOutbound::dial_server(const Metadata& m, const TlsConnector* tls,
                                                    const std::optional<TransportOptions>& transport) {
  // One limit covers all layers: with 5 seconds allowed and 3 spent connecting, TLS and the
  // transport share the remaining 2.
  Deadline deadline(co_await asio::this_coro::executor, dial_timeout());
  auto s = co_await dial_layers(dialer_, m, server_, tls, transport, deadline);
  // The limit is for the dial only, so it is cancelled before the stream is handed on.
  deadline.cancel();
  co_return s;
}

task<Result<StreamPtr>> ServerOutbound::open_layers(const Metadata& m) {
  // No Deadline is made here, because the QUIC client passes the dial timeout on as its handshake
  // timeout.
  if (quic_) co_return co_await quic_->open(m);
  if (h2_) {
    Deadline deadline(co_await asio::this_coro::executor, dial_timeout());
    auto s = co_await h2_->open(m, deadline);
    deadline.cancel();
    co_return s;
  }
  co_return co_await dial_server(m, tls_.get(), transport_);
}

uint8_t offered_networks(const DialerOptions& o) {
  // Only the exact values "tcp" and "udp" narrow the choice; other text, the empty string
  // included, offers both.
  return o.network == "tcp" ? static_cast<uint8_t>(Network::tcp)
         : o.network == "udp" ? static_cast<uint8_t>(Network::udp)
                              : kNetworkBoth;
}

std::vector<std::string> detour_dependency(const DialerOptions& o) {
  return o.detour.empty() ? std::vector<std::string>{} : std::vector<std::string>{o.detour};
}

bool read_multiplex_enabled(Object& o) {
  auto mo = o.object("multiplex");
  if (!mo) return false;
  bool enabled = mo->boolean("enabled");
  // These members are named to the object before finish(), but `enabled` alone decides the result.
  for (const char* k : {"protocol", "max_connections", "min_streams", "max_streams", "padding", "brutal"}) mo->accept(k);
  mo->finish();
  return enabled;
}

bool read_udp_over_tcp(Object& o) {
  const json* u = o.get("udp_over_tcp");
  if (u == nullptr) return false;
  // The plain flag is answered here, before the value is read as an object.
  if (u->is_boolean()) return u->get<bool>();
  auto uo = o.object("udp_over_tcp");
  bool enabled = uo->boolean("enabled");
  (void)uo->integer("version", 0, 2);
  uo->finish();
  return enabled;
}

// Each protocol defines its own function elsewhere; a new one needs a declaration here and a call
// in register_proxy_outbounds.
void register_shadowsocks_outbound(Registries& r);
void register_trojan_outbound(Registries& r);
void register_socks_outbound(Registries& r);
void register_http_outbound(Registries& r);
void register_vmess_outbound(Registries& r);
void register_vless_outbound(Registries& r);
void register_shadowtls_outbound(Registries& r);
void register_anytls_outbound(Registries& r);
void register_hysteria_outbound(Registries& r);
void register_hysteria2_outbound(Registries& r);
void register_tuic_outbound(Registries& r);

void register_proxy_outbounds(Registries& r) {
  register_shadowsocks_outbound(r);
  register_trojan_outbound(r);
  register_socks_outbound(r);
  register_http_outbound(r);
  register_vmess_outbound(r);
  register_vless_outbound(r);
  register_shadowtls_outbound(r);
  register_anytls_outbound(r);
  register_hysteria_outbound(r);
  register_hysteria2_outbound(r);
  register_tuic_outbound(r);
}

}  // namespace zv::engine
