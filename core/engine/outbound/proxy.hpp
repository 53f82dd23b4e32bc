// Pieces the proxy outbounds share: the server address and dialer each of them has, the composition of
// the dial layers (connection, TLS, transport, multiplexing), the request header and answer watch of the
// password protocols, and the registration of the proxy types. The stream primitives and the address
// codec they use sit below, in base/.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/base/socks_address.hpp"
#include "engine/base/stream.hpp"
#include "engine/config/component.hpp"
#include "engine/transport/mux.hpp"
#include "engine/config/options.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/config/registry.hpp"
#include "engine/transport/transport.hpp"

namespace zv::engine {

class ServiceContext;
class Logger;

struct ServerOptions : OptionsRecord {
  DialerOptions dial;
  std::string server;
  uint16_t server_port = 0;
  const DialerOptions* dialer() const override { return &dial; }
  DialerOptions* dialer() override { return &dial; }
  [[nodiscard]] Destination destination() const { return Destination::parse_host(server, server_port); }
};

// Reads `server`, `server_port` and the dialer options. The server is required, unless
// `detour_may_carry_server` and a detour is named: a detour such as shadowtls connects to its own server
// whatever it is asked for (the outbound checks at start that its detour is one of those).
void read_server_options(Object& o, ServerOptions& out, bool detour_may_carry_server = false);

// The SOCKS5 client exchange over an open stream: greeting, username and password login when either is
// set, then one request (1 = CONNECT, 3 = UDP ASSOCIATE) for `to`. Returns the address the server
// bound; throws std::runtime_error (or the stream's error) naming what went wrong.
task<Destination> socks5_request(Stream& s, char command, const Destination& to, const std::string& username,
                                 const std::string& password);

class Dialer;
class TlsConnector;
class QuicStreamClient;
class H2Pool;

struct TlsOptions;

// The TLS layer an outbound puts under its transport: none when TLS is off. HTTP/2 transports need ALPN
// "h2" (servers speak HTTP/1.1 to clients that do not offer it), added when the options name no protocols.
// The `quic` transport brings its own TLS: none here, but its options are checked.
[[nodiscard]] Result<std::shared_ptr<TlsConnector>> transport_tls(const std::optional<TlsOptions>& tls,
                                                                  const std::optional<TransportOptions>& transport,
                                                                  const std::string& server);

// Connects to the server and opens TLS and the transport over it, all within the deadline.
task<Result<StreamPtr>> dial_layers(Dialer& dialer, const Metadata& metadata, const Destination& server,
                                    const TlsConnector* tls, const std::optional<TransportOptions>& transport,
                                    Deadline& deadline);

// Servers of the password and uuid protocols refuse a login by closing or resetting the connection
// without a word (some only after a delay of their own). A watched request that meets such an end before
// any answer is reported with the causes it may have. Silence itself is no failure: a destination may take
// as long as it likes to speak (a long poll, a slow first byte), so nothing here ever closes a connection.
struct AnswerWatch {
  bool report = false;
  // Some servers refuse a login with lasting silence instead (to resist probing), which looks like a slow
  // destination for as long as it lasts. A watched request still unanswered when its connection ends,
  // after a silence at least this long, is reported with the same causes.
  std::chrono::nanoseconds quiet_hint{};
};

// The frame of the outbounds that speak a protocol to one server: the dialer (its detour looked up at
// start), the server, the layers under the protocol (TLS, transport, a stream of the QUIC connection
// the `quic` transport shares between connections, or a stream of an HTTP/2 session the `http` and `grpc`
// transports share), and the multiplex client when `multiplex` asks for one. A TCP dial goes over the multiplex client, whose connections `open_tcp` opens
// to the mux destination, or else straight through `open_tcp`.
class ServerOutbound : public Outbound {
 public:
  Status start(Stage stage, CloseList& closers) override;
  Status close() override;
  task<Result<StreamPtr>> dial(Metadata& metadata) override;

 protected:
  ServerOutbound(ServiceContext& ctx, std::string type, std::string tag, const ServerOptions& o,
                 const std::optional<MultiplexOptions>& multiplex, std::shared_ptr<TlsConnector> tls = nullptr,
                 std::optional<TransportOptions> transport = std::nullopt);
  // One protocol stream to `to` through the server, its answer watched.
  virtual task<Result<StreamPtr>> open_tcp(const Metadata& metadata, const Destination& to) = 0;
  // Connects to the server and opens the layers under the protocol within the dial timeout: TLS and
  // the transport unless an outbound puts something else there.
  virtual task<Result<StreamPtr>> open_layers(const Metadata& metadata);

  // What a protocol's request stream needs besides the server stream: the executor it runs on, and the
  // answer watch (a default one when the request is not watched).
  struct Opening {
    asio::any_io_executor ex;
    AnswerWatch watch;
  };
  // How the password and uuid protocols open a request: the layers first, then `request(stream,
  // opening)` puts the protocol's request stream on them, which sends the request header ahead of the
  // first bytes. With `watch_answer`, a server that ends the connection before answering is reported.
  template <class Request>
  auto open_request(const Metadata& metadata, bool watch_answer, Request request)
      -> task<Result<std::invoke_result_t<Request&, StreamPtr, Opening>>> {
    auto s = co_await open_layers(metadata);
    if (!s) co_return std::move(s).take_error();
    Opening o{co_await asio::this_coro::executor, AnswerWatch{}};
    o.watch.report = watch_answer;
    if (watch_answer) o.watch.quiet_hint = dial_timeout();
    co_return request(std::move(*s), std::move(o));
  }

  // The prefix of the outbound's log lines.
  [[nodiscard]] std::string name() const;
  // The time a dial to the server may take, handshakes included.
  [[nodiscard]] std::chrono::nanoseconds dial_timeout() const;
  // Connects to the server and opens `tls` and `transport` over it, all within the dial timeout.
  task<Result<StreamPtr>> dial_server(const Metadata& metadata, const TlsConnector* tls,
                                      const std::optional<TransportOptions>& transport);

  ServiceContext& ctx_;
  Dialer dialer_;
  Destination server_;

 private:
  std::shared_ptr<TlsConnector> tls_;
  std::optional<TransportOptions> transport_;
  std::unique_ptr<MuxClient> mux_;
  std::shared_ptr<QuicStreamClient> quic_;
  std::shared_ptr<H2Pool> h2_;  // the `http` and `grpc` transports' sessions
};

// A proxy server that has not answered a request closes or resets the connection both when it refuses
// the credentials and when it cannot reach (or resolve) the destination, so the log names both causes
// rather than guess. Each connection is reported once: a reset fails whichever of our read or write meets it
// first, and the other then sees only an end of stream or our own closing.
class Unanswered {
 public:
  // `credential` is what the protocol logs in with ("uuid", "password").
  Unanswered(Logger& log, std::string name, std::string_view credential)
      : log_(log), name_(std::move(name)), credential_(credential) {}
  // Reports a watched request that ends unanswered after a silence of at least its quiet hint.
  ~Unanswered();
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;

  // The request went out under `watch`: the silence that follows is timed from now (once).
  void sent(const AnswerWatch& watch);
  // The server answered: nothing more to report.
  void answered() { answered_ = true; }

  // The server closed the connection cleanly.
  void closed();
  // A read or write failed: the server ended the connection, most often by a reset. Our own closing is
  // not reported.
  void failed(const boost::system::system_error& e);
  // Writes to the server, reporting a failure while `answered` is false.
  task<void> write(Stream& s, asio::const_buffer b, bool answered);

 private:
  [[nodiscard]] std::string causes() const;

  Logger& log_;
  std::string name_;
  std::string_view credential_;
  bool reported_ = false;
  bool answered_ = false;
  std::chrono::nanoseconds quiet_hint_{};
  std::optional<std::chrono::steady_clock::time_point> sent_at_;
};

// Holds a reader back, briefly, until a request's header has gone out with the client's first bytes. The
// server says nothing before it has the header, and a client speaks within moments of the inbound's
// answer, so header and bytes share one sealed record and one send (one wake-up of the server) instead
// of two. Past the hold the reader sends the header alone, for protocols whose server speaks first.
class FirstWrite {
 public:
  static constexpr std::chrono::milliseconds kHold{50};
  FirstWrite();
  ~FirstWrite();
  FirstWrite(const FirstWrite&) = delete;
  FirstWrite& operator=(const FirstWrite&) = delete;

  // Returns once `done()` was called or the hold has passed since the first wait began; throws
  // operation_aborted once the stream closed, as a read cut short by closing does.
  task<void> wait();
  // The header went out: wakes a waiting reader, and later waits return at once.
  void done();
  // The stream is closing: wakes a held reader without its header going out, since a write into the
  // closed stream would fail like a server that refused us.
  void close() {
    closed_ = true;
    done();
  }

 private:
  struct Hold;
  std::unique_ptr<Hold> hold_;  // only while a reader is held
  bool over_ = false;
  bool closed_ = false;
};

// A stream that sends `header` ahead of the first bytes written (or on the first read, when the server
// is expected to speak first), and, when watched, notes a server that closes instead of answering: such
// servers signal a refused login that way.
[[nodiscard]] StreamPtr with_request_header(StreamPtr s, std::string header, Logger& log, std::string name,
                                            AnswerWatch watch);

// Whether `multiplex` asks for multiplexing (its other members are read and not used).
[[nodiscard]] bool read_multiplex_enabled(Object& o);

// Whether `udp_over_tcp` (a flag, or an object with `enabled` and `version`) asks for it.
[[nodiscard]] bool read_udp_over_tcp(Object& o);

// The networks an outbound offers from its `network` dialer option.
[[nodiscard]] uint8_t offered_networks(const DialerOptions& o);
[[nodiscard]] std::vector<std::string> detour_dependency(const DialerOptions& o);

void register_proxy_outbounds(Registries& r);

}  // namespace zv::engine
