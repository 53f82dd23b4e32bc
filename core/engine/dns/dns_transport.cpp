// The DNS servers the engine can ask, by `type`: plain DNS over UDP (falling back to TCP for truncated
// answers) and TCP, DNS over TLS, DNS over HTTPS (HTTP/1.1 POST of application/dns-message), the
// servers an interface's DHCP server names, the system resolver, fake addresses, and DNS over QUIC and
// over HTTP/3. Every server dials through the common dialer, so `detour`, `bind_interface` and
// `domain_resolver` work as they do for outbounds.
#include <ifaddrs.h>

// GCC 12 at -O2 pairs Asio's coroutine-frame operator new (aligned_alloc) with its matching operator
// delete and wrongly reports them as mismatched (-Wmismatched-new-delete); the frames are freed correctly.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <netpacket/packet.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "engine/base/blocking.hpp"
#include "engine/base/stream.hpp"
#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/config/registry.hpp"
#include "engine/transport/h3.hpp"
#include "engine/transport/quic.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

// This bounds the response head in two places: a head that has not ended by this size is refused,
// and the cap on the whole buffered response is computed from it.
constexpr size_t kMaxHttpHead = 16 * 1024;

// One record serves every type registered here except `local`. Each reader fills only the fields
// its type uses and the rest keep their defaults, so code that consumes it must accept empties: a
// `server_port` of 0 means the type's own port, and an empty `path` becomes /dns-query.
struct DnsServerOptions : OptionsRecord {
  DialerOptions dial;
  std::string server;
  uint16_t server_port = 0;
  std::optional<TlsOptions> tls;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string inet4_range, inet6_range;
  std::string interface_name;
  const DialerOptions* dialer() const override { return &dial; }
  DialerOptions* dialer() override { return &dial; }
};

Metadata dial_metadata(const Destination& server, Network n) {
  Metadata m;
  m.network = n;
  m.destination = server;
  return m;
}

// Base of the servers reached over the network.
class NetworkTransport : public DnsTransport {
 public:
  NetworkTransport(ServiceContext& ctx, std::string type, std::string tag, const DnsServerOptions& o, uint16_t default_port)
      : DnsTransport(std::move(type), std::move(tag)),
        ctx_(ctx),
        dialer_(ctx.make_dialer(o.dial)),
        server_(Destination::parse_host(o.server, o.server_port != 0 ? o.server_port : default_port)) {}

  // Only `Stage::start` does any work; the other stages succeed at once. A subclass that overrides
  // this has to call it, or its dialer is never resolved.
  Status start(Stage stage, CloseList&) override { return stage == Stage::start ? dialer_->resolve() : Status{}; }
  [[nodiscard]] std::string server_text() const { return server_.to_string(); }

 protected:
  // One message over a stream: two-byte length, then the message (RFC 1035 4.2.2).
  static task<Result<dns::Message>> stream_exchange(Stream& s, const dns::Message& query) {
    auto wire = dns::serialize(query);
    if (!wire) co_return std::move(wire).take_error();
    std::string out;
    // The length goes out high byte first. A 300-byte message is 0x012C, so the prefix is 01 2C,
    // and the reader below gets back 1 * 256 + 44 = 300. Prefix and message share one buffer so
    // that they leave in a single write.
    out.push_back(static_cast<char>(wire->size() >> 8));
    out.push_back(static_cast<char>(wire->size() & 0xFF));
    out += *wire;
    co_await s.write_all(asio::buffer(out));
    std::string in;
    // `in` accumulates: the second `read_at_least` asks for 2 + `len` bytes in total, not `len`
    // more, because the first read may already have brought in part of the message.
    if (!co_await read_at_least(s, in, 2)) co_return fail("connection closed before the answer");
    size_t len = static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1]);
    // A DNS header is 12 bytes, so a shorter length can never hold a message. Failing here avoids
    // waiting for a body that could not be parsed anyway.
    if (len < 12) co_return fail(fmt::format("parse DNS message: truncated header ({} bytes)", len));
    if (!co_await read_at_least(s, in, 2 + len)) co_return fail("parse DNS message: truncated message (connection closed)");
    auto answer = dns::parse(std::string_view(in).substr(2, len));
    if (!answer) co_return answer;
    if (answer->id != query.id || !answer->response) co_return fail("the answer does not match the query");
    co_return answer;
  }

  // Opens a fresh connection for the caller, who owns the returned stream. A null `tls` leaves it
  // as plain TCP; otherwise the TLS stream replaces it. The deadline is created before the dial,
  // so time spent connecting counts against the handshake, and it is cancelled before the stream
  // is handed over so that it does not reach into the exchange.
  task<Result<StreamPtr>> open_stream(const TlsConnector* tls) {
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline(ex, dial_timeout(ctx_, dialer_->options()));
    auto s = co_await dialer_->dial_tcp(dial_metadata(server_, Network::tcp), server_);
    if (s && tls != nullptr) s = co_await tls->handshake(std::move(*s), deadline);
    deadline.cancel();
    co_return s;
  }

  ServiceContext& ctx_;
  std::unique_ptr<NetworkDialer> dialer_;
  Destination server_;
};

// Serves both plain TCP and DNS over TLS; the only difference is whether `tls_` is set. Each query
// opens its own connection, which goes away with the stream when `exchange` returns.
class TcpTransport : public NetworkTransport {
 public:
  using NetworkTransport::NetworkTransport;

  task<Result<dns::Message>> exchange(const dns::Message& query) override {
    auto s = co_await open_stream(tls_.get());
    if (!s) co_return std::move(s).take_error();
    try {
      // The `co_await` has to stay inside the `try`: returning the task itself would let read and
      // write errors surface outside the handler instead of becoming a failed `Result`.
      co_return co_await stream_exchange(**s, query);
    } catch (const boost::system::system_error& e) {
      co_return fail(e.code().message());
    }
  }

  // Null means plain TCP. It is filled in after construction, so whoever builds a TLS server must
  // set it before the first `exchange`, or the query goes out unencrypted.
  std::shared_ptr<TlsConnector> tls_;
};

// DNS over QUIC (RFC 9250) and over HTTP/3 (RFC 8484 on RFC 9114): one connection to the server, one
// stream per query. DoQ sends the message with ID 0 and a two-byte length and ends the stream after it;
// the answer comes back the same way. DoH3 POSTs the message (ID 0, as RFC 8484 recommends for caches)
// as application/dns-message to the server's path and reads the answer from the response body.
class QuicTransport final : public NetworkTransport {
 public:
  // `type` is copied into the base, not moved, because it is compared again afterwards to choose
  // the default port and to set `http3_`.
  QuicTransport(ServiceContext& ctx, std::string type, std::string tag, const DnsServerOptions& o, QuicClientOptions q)
      : NetworkTransport(ctx, type, std::move(tag), o, type == "h3" ? 443 : 853),
        http3_(type == "h3"),
        q_(std::move(q)),
        path_(o.path.empty() ? "/dns-query" : o.path),
        headers_(o.headers) {
    // A name containing a colon is an IPv6 literal and needs brackets, so that its own colons are
    // not confused with the one before the port. Port 443 is the https default and is left out;
    // with port 8443, a server named dns.example gives dns.example:8443.
    authority_ = q_.server_name;
    if (authority_.find(':') != std::string::npos) authority_ = "[" + authority_ + "]";
    if (server_.port != 443) authority_ += fmt::format(":{}", server_.port);
    // HTTP/3 field names are lower case; a name sent otherwise makes the request malformed.
    for (auto& [k, v] : headers_) {
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }

  // The connection is moved out under the lock and closed after the lock is released, so `close`
  // on it never runs while `mu_` is held. A second call finds `conn_` empty and does nothing.
  Status close() override {
    QuicConnectionPtr c;
    {
      std::lock_guard lock(mu_);
      c = std::move(conn_);
      control_.reset();
    }
    if (c) c->close(0, {});
    return {};
  }

  task<Result<dns::Message>> exchange(const dns::Message& query) override {
    auto c = co_await connection();
    if (!c) co_return std::move(c).take_error();
    // The query is copied because the caller's message is const and its ID is still needed: the
    // copy travels with ID 0, and the original ID is put on the answer below so that the caller
    // can match it.
    dns::Message q = query;
    q.id = 0;
    auto wire = dns::serialize(q);
    if (!wire) co_return std::move(wire).take_error();
    // (Two statements: GCC 12 mis-destroys a conditional expression with a co_await in each branch.)
    Result<dns::Message> answer = fail("no answer");
    if (http3_) {
      answer = co_await http3_exchange(**c, *wire);
    } else {
      answer = co_await read_doq_answer(**c, *wire);
    }
    if (answer) answer->id = query.id;
    co_return answer;
  }

 private:
  task<Result<dns::Message>> http3_exchange(QuicConnection& c, const std::string& wire) {
    H3Fields head = {{":method", "POST"},
                     {":scheme", "https"},
                     {":authority", authority_},
                     {":path", path_},
                     {"content-type", "application/dns-message"},
                     {"accept", "application/dns-message"},
                     {"content-length", std::to_string(wire.size())}};
    // Configured headers go after the built-in ones because HTTP/3 requires the fields starting
    // with a colon to come before all regular fields.
    head.insert(head.end(), headers_.begin(), headers_.end());
    auto r = co_await h3_request(c, head, wire, dns::kMaxMessage);
    if (!r) co_return std::move(r).take_error();
    co_return dns_over_http3_answer(*r);
  }

  static task<Result<dns::Message>> read_doq_answer(QuicConnection& c, const std::string& wire) {
    auto s = co_await c.open_stream();
    if (!s) co_return std::move(s).take_error();
    std::string out;
    out.push_back(static_cast<char>(wire.size() >> 8));
    out.push_back(static_cast<char>(wire.size() & 0xFF));
    out += wire;
    try {
      co_await (*s)->write_all(asio::buffer(out));
      (*s)->shutdown_write();
      co_return co_await read_dns_over_quic_answer(**s);
    } catch (const boost::system::system_error& e) {
      co_return fail(stream_error_text(e));
    }
  }

  // The live connection, made when there is none; look-ups that arrive meanwhile wait for it.
  task<Result<QuicConnectionPtr>> connection() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // A connection that has ended, for instance after sitting idle, fails `alive()` and is
        // replaced by the next query; nothing has to clear `conn_` first.
        if (conn_ && conn_->alive()) co_return conn_;
        if (!connecting_) {
          connecting_ = true;
          break;
        }
      }
      co_await connected_.wait();
    }
    // `made` starts as a failure and is overwritten by either the connection or the error of the
    // step that failed, so both outcomes reach the shared block that clears `connecting_` and
    // wakes the waiters. Returning early from these steps would leave waiters stuck.
    Result<QuicConnectionPtr> made = fail("no connection");
    StreamPtr control;
    auto pc = co_await dialer_->listen_udp(dial_metadata(server_, Network::udp));
    if (!pc) {
      made = std::move(pc).take_error();
    } else {
      // The handshake timeout is set on a copy, so `q_` stays as configured and can be used
      // unchanged for every later reconnect.
      QuicClientOptions q = q_;
      q.handshake_timeout = dial_timeout(ctx_, dialer_->options());
      auto c = co_await QuicConnection::connect(std::move(*pc), server_, q);
      if (c) {
        made = *c;
      } else {
        made = std::move(c).take_error();
      }
    }
    // HTTP/3 wants our control stream open for the connection's life.
    if (made && http3_) {
      auto opened = co_await h3_open_control(**made);
      if (opened) {
        control = std::move(*opened);
      } else {
        (*made)->close(0x0101, {});  // H3_GENERAL_PROTOCOL_ERROR
        made = std::move(opened).take_error();
      }
    }
    {
      std::lock_guard lock(mu_);
      connecting_ = false;
      if (made) {
        // The connection and its control stream are replaced together under one lock, so
        // `control_` belongs to the connection in `conn_`. For DoQ the control stream is simply
        // null.
        conn_ = *made;
        control_ = std::move(control);
      }
    }
    // The state is updated before the waiters are woken; in the other order they could look, still
    // see `connecting_` set and go back to sleep.
    connected_.notify();
    co_return made;
  }

  // Selects the framing in `exchange`: an HTTP/3 request when true, otherwise a length-prefixed
  // message on a raw stream.
  bool http3_;
  QuicClientOptions q_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string authority_;
  std::mutex mu_;
  // Guarded by `mu_`, as are `control_` and `connecting_`. Callers receive their own pointer to
  // the connection, so a query under way keeps using it after this member is cleared or replaced.
  QuicConnectionPtr conn_;
  StreamPtr control_;
  bool connecting_ = false;
  Notifier connected_;
};

// Each query gets its own UDP socket. `tcp_` is built from the same options, so the retry for a
// truncated answer goes to the same server and port through a dialer configured the same way.
class UdpTransport final : public NetworkTransport {
 public:
  UdpTransport(ServiceContext& ctx, std::string tag, const DnsServerOptions& o)
      : NetworkTransport(ctx, "udp", tag, o, 53), tcp_(ctx, "tcp", tag, o, 53) {}

  Status start(Stage stage, CloseList& closers) override {
    // `tcp_` has its own dialer, so it must be started too; otherwise the first truncated answer
    // would go through a dialer that was never resolved.
    if (auto s = tcp_.start(stage, closers); !s) return s;
    return NetworkTransport::start(stage, closers);
  }

  task<Result<dns::Message>> exchange(const dns::Message& query) override {
    auto wire = dns::serialize(query);
    if (!wire) co_return std::move(wire).take_error();
    auto pc = co_await dialer_->listen_udp(dial_metadata(server_, Network::udp));
    if (!pc) co_return std::move(pc).take_error();
    // Closes the socket on every way out, including an exception or the coroutine being destroyed
    // while it waits. It is declared after `pc`, so it is destroyed first, while the socket object
    // still exists.
    struct Closer {
      PacketConn& c;
      ~Closer() { c.close(); }
    } closer{**pc};
    // The buffer holds the largest DNS message, so a large datagram is not cut short by the read.
    std::vector<char> buf(dns::kMaxMessage);
    try {
      co_await (*pc)->send(asio::buffer(*wire), server_);
      // Datagrams that cannot be the answer are skipped and the wait goes on: wrong sender, wrong
      // ID, or a message that is itself a query. One with the right sender and ID that does not
      // parse ends the look-up with the parse error.
      for (;;) {
        // When the server is configured by name there is no address here to compare with, so only
        // the port is checked. An IPv4 address written in IPv6-mapped form is unmapped first;
        // without that it would never equal the plain IPv4 sender.
        auto [n, from] = co_await (*pc)->receive(asio::buffer(buf));
        // Datagrams from anyone but the server are not answers.
        if (from.port != server_.port || (!server_.is_domain() && from.address != unmap(server_.address))) continue;
        std::string_view data(buf.data(), n);
        if (n >= 2 && (static_cast<uint8_t>(data[0]) << 8 | static_cast<uint8_t>(data[1])) != query.id) continue;
        auto answer = dns::parse(data);
        if (!answer) co_return answer;
        if (!answer->response) continue;
        if (answer->truncated) break;  // the whole answer comes over TCP
        co_return answer;
      }
    } catch (const boost::system::system_error& e) {
      co_return fail(e.code().message());
    }
    co_return co_await tcp_.exchange(query);
  }

 private:
  TcpTransport tcp_;
};

// Sends one HTTP/1.1 request per connection. `exchange` collects bytes in `in` and hands the whole
// buffer to `complete_body` after each read, which answers in one of three ways: not finished,
// failed, or the body. Nothing about the parse is kept between calls.
class HttpsTransport final : public NetworkTransport {
 public:
  HttpsTransport(ServiceContext& ctx, std::string tag, const DnsServerOptions& o, std::shared_ptr<TlsConnector> tls)
      : NetworkTransport(ctx, "https", tag, o, 443), tls_(std::move(tls)), path_(o.path.empty() ? "/dns-query" : o.path),
        headers_(o.headers) {
    // This becomes the Host header, so an IPv6 literal is bracketed and the port is added only
    // when it differs from the https default of 443.
    host_ = tls_->name();
    if (host_.find(':') != std::string::npos) host_ = "[" + host_ + "]";
    if (server_.port != 443) host_ += fmt::format(":{}", server_.port);
  }

  task<Result<dns::Message>> exchange(const dns::Message& query) override {
    auto wire = dns::serialize(query);
    if (!wire) co_return std::move(wire).take_error();
    // RFC 8484 recommends ID 0 so answers cache well; the answer is matched by the connection.
    wire->at(0) = 0;
    wire->at(1) = 0;
    auto s = co_await open_stream(tls_.get());
    if (!s) co_return std::move(s).take_error();
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\n"
        "Content-Length: {}\r\nConnection: close\r\n",
        path_, host_, wire->size());
    for (const auto& [k, v] : headers_) req += fmt::format("{}: {}\r\n", k, v);
    req += "\r\n";
    req += *wire;
    std::string in;
    try {
      co_await (*s)->write_all(asio::buffer(req));
      char tmp[8192];
      // The whole response, bounded: a head and a body no larger than the largest DNS message (plus
      // chunk framing).
      for (;;) {
        size_t n = co_await (*s)->read_some(asio::buffer(tmp));
        if (n == 0) break;
        in.append(tmp, n);
        if (in.size() > kMaxHttpHead + dns::kMaxMessage + 1024) co_return fail("HTTP response too large");
        if (auto body = complete_body(in)) {
          if (!*body) co_return std::move(*body).take_error();
          co_return parse_answer(**body, query);
        }
      }
    } catch (const boost::system::system_error& e) {
      // An error after some data has arrived is not final: a server may drop the connection
      // without an orderly TLS close once it has sent everything. The bytes received are then
      // judged by `complete_body` as a response that has ended. With nothing received, the error
      // itself is the result.
      if (in.empty()) co_return fail(e.code().message());
    }
    auto body = complete_body(in, true);
    if (!body) co_return fail("HTTP response truncated");
    if (!*body) co_return std::move(*body).take_error();
    co_return parse_answer(**body, query);
  }

 private:
  static Result<dns::Message> parse_answer(const std::string& body, const dns::Message& query) {
    if (body.size() > dns::kMaxMessage) return fail(fmt::format("parse DNS message: message of {} bytes is too large", body.size()));
    auto answer = dns::parse(body);
    if (!answer) return answer;
    if (!answer->response) return fail("the answer does not match the query");
    answer->id = query.id;
    return answer;
  }

  // The body once the response is complete (or `at_end`: the connection closed); none while more is
  // needed; an error for a response that is not a DNS answer.
  static std::optional<Result<std::string>> complete_body(const std::string& in, bool at_end = false) {
    auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      if (in.size() > kMaxHttpHead) return Result<std::string>(fail("HTTP response head too large"));
      return std::nullopt;
    }
    std::string_view head(in.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view status = head.substr(0, line_end);
    // In "HTTP/1.1 200" the version takes positions 0 to 7, the space is 8 and the code is 9 to
    // 11, hence the minimum of 12 and the `substr(9, 3)` below. The length check also keeps
    // `substr(9)` from throwing.
    if (status.size() < 12 || !status.starts_with("HTTP/1.")) return Result<std::string>(fail("malformed HTTP response"));
    if (status.substr(9, 3) != "200") {
      return Result<std::string>(fail(fmt::format("HTTP status {}", status.substr(9))));
    }
    std::optional<size_t> length;
    bool chunked = false;
    // Header lines start after the status line. If the status line is all there is, `at` begins at
    // the end and the loop does not run.
    size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      auto e = head.find("\r\n", at);
      std::string_view line = head.substr(at, e == std::string_view::npos ? head.size() - at : e - at);
      at = e == std::string_view::npos ? head.size() : e + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key(line.substr(0, colon));
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (key == "content-length") {
        size_t v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // The announced size is checked as soon as the head is complete, so an oversized body is
        // refused before it is downloaded. Text that is not a number fails here as well.
        if (ec != std::errc() || v > dns::kMaxMessage) return Result<std::string>(fail("HTTP response body too large"));
        length = v;
      } else if (key == "transfer-encoding" && value.find("chunked") != std::string_view::npos) {
        chunked = true;
      }
    }
    std::string_view rest = std::string_view(in).substr(head_end + 4);
    // Chunked framing is tested first, so it wins over a Content-Length sent beside it, as
    // HTTP/1.1 requires. For "5\r\nhello\r\n0\r\n\r\n", the size line ends at `e` = 1 and 1 + 2 +
    // 5 + 2 = 10 bytes are needed; "hello" is appended, `p` becomes 10, and the next size of 0
    // completes the body.
    if (chunked) {
      std::string body;
      size_t p = 0;
      for (;;) {
        auto e = rest.find("\r\n", p);
        if (e == std::string_view::npos) break;
        size_t size = 0;
        auto digits = rest.substr(p, e - p);
        auto semi = digits.find(';');
        if (semi != std::string_view::npos) digits = digits.substr(0, semi);
        auto [q, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        // Limiting each chunk before `size` is used in a sum keeps `e + 2 + size + 2` from
        // overflowing. The check after the append limits the total, which many small chunks could
        // otherwise exceed.
        if (ec != std::errc() || size > dns::kMaxMessage) return Result<std::string>(fail("malformed HTTP chunk"));
        if (size == 0) return Result<std::string>(std::move(body));
        if (rest.size() < e + 2 + size + 2) break;
        body.append(rest.substr(e + 2, size));
        if (body.size() > dns::kMaxMessage) return Result<std::string>(fail("HTTP response body too large"));
        p = e + 2 + size + 2;
      }
      if (at_end) return Result<std::string>(fail("HTTP response truncated"));
      return std::nullopt;
    }
    if (length) {
      if (rest.size() >= *length) return Result<std::string>(std::string(rest.substr(0, *length)));
      if (at_end) return Result<std::string>(fail("HTTP response truncated"));
      return std::nullopt;
    }
    // With neither a length nor chunks, the end of the connection is what marks the end of the
    // body, so no verdict is possible until then.
    if (at_end) return Result<std::string>(std::string(rest));
    return std::nullopt;
  }

  std::shared_ptr<TlsConnector> tls_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string host_;
};

// ---- dhcp ----

// The IPv4 address and hardware address of an interface.
struct InterfaceAddress {
  uint32_t ipv4 = 0;  // network order
  std::array<uint8_t, 6> mac{};
};

// `getifaddrs` lists one entry per address, so the IPv4 address and the hardware address of an
// interface come from different entries and the whole list is walked. The first IPv4 address wins
// and a missing one is an error; a hardware address that is not 6 bytes long leaves `mac` all
// zero.
Result<InterfaceAddress> interface_address(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(fmt::format("list interfaces: {}", std::strerror(errno)));
  InterfaceAddress out;
  bool have_v4 = false;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || name != p->ifa_name) continue;
    if (p->ifa_addr->sa_family == AF_INET && !have_v4) {
      out.ipv4 = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
      have_v4 = true;
    } else if (p->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
      if (ll->sll_halen == 6) std::memcpy(out.mac.data(), ll->sll_addr, 6);
    }
  }
  ::freeifaddrs(list);
  if (!have_v4) return fail(fmt::format("interface {} has no IPv4 address", name));
  return out;
}

// Asks the DHCP servers on `iface` for their DNS servers with DHCPINFORM (RFC 2131 3.4): the machine
// already has its address, so nothing is leased. Blocking; runs on the blocking pool.
Result<std::vector<ip_address>> dhcp_dns_servers(const std::string& iface, std::chrono::milliseconds timeout) {
  auto addr = interface_address(iface);
  if (!addr) return std::move(addr).take_error();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("dhcp socket: {}", std::strerror(errno)));
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } guard{fd};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // Ties the socket to this interface, so the broadcast leaves through it and answers heard on
  // other networks are not received. A limited broadcast carries nothing else that would choose
  // the interface.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(), static_cast<socklen_t>(iface.size())) != 0) {
    return fail(fmt::format("dhcp: bind to interface {}: {}", iface, std::strerror(errno)));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // DHCP servers answer to the client port, 68, so an ephemeral port would not do. `SO_REUSEADDR`
  // is set before the bind so that the port can be shared with a DHCP client already running that
  // has set it too.
  local.sin_port = htons(68);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fail(fmt::format("dhcp: bind port 68: {}", std::strerror(errno)));
  }
  uint32_t xid = 0;
  // The transaction ID ties answers to this request. All resends carry the same one, so a late
  // reply to the first packet still counts after the second has gone out.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&xid), sizeof xid) != 1) xid = static_cast<uint32_t>(::getpid());
  // The fixed part of a DHCP packet is 236 bytes and the cookie adds 4, so options start at offset
  // 240. Fields not set below stay zero.
  std::string pkt(240, '\0');
  pkt[0] = 1;  // BOOTREQUEST
  pkt[1] = 1;  // Ethernet
  pkt[2] = 6;
  std::memcpy(pkt.data() + 4, &xid, 4);
  std::memcpy(pkt.data() + 12, &addr->ipv4, 4);  // ciaddr: where the answer goes
  std::memcpy(pkt.data() + 28, addr->mac.data(), 6);
  const unsigned char cookie[4] = {99, 130, 83, 99};
  std::memcpy(pkt.data() + 236, cookie, 4);
  // Each option is a code, a length and a value: 0x35 is option 53, the message type, with one
  // byte holding 8. The 0xFF appended last ends the list.
  pkt += std::string("\x35\x01\x08", 3);  // DHCPINFORM
  pkt += std::string("\x37\x01\x06", 3);  // asking for option 6, domain name servers
  pkt += '\xFF';
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(67);
  to.sin_addr.s_addr = INADDR_BROADCAST;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto next_send = std::chrono::steady_clock::now();
  std::string last_error = "no answer";
  // Sends at once and then about every second until the deadline, so a 5-second timeout gives
  // roughly five attempts. A failed send does not stop the loop; its text is kept for the final
  // error and the next second tries again.
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_send) {
      if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        last_error = std::strerror(errno);
      }
      next_send = now + std::chrono::seconds(1);
    }
    auto wait = std::min(next_send, deadline) - std::chrono::steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    // The floor of 1 ms matters at both ends: 0 would make the loop spin, and a negative value,
    // possible once the deadline has just passed, would make `poll` wait forever.
    int ms = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    if (::poll(&p, 1, ms) <= 0) continue;
    unsigned char in[1500];
    ssize_t n = ::recv(fd, in, sizeof in, 0);
    // Accepts only a reply (2) with our transaction ID and the DHCP cookie. The size test comes
    // first so that the comparisons read received bytes only; it also covers a failed `recv`,
    // which returns -1.
    if (n < 240 || in[0] != 2 || std::memcmp(in + 4, &xid, 4) != 0 || std::memcmp(in + 236, cookie, 4) != 0) continue;
    std::vector<ip_address> servers;
    int type = 0;
    // Walks the options; code 0 is a single padding byte with no length, and 255 ends the list. An
    // option that would run past the packet stops the walk. With bytes 06 08 and eight more, two
    // servers are read and `at` moves on by 10.
    for (size_t at = 240; at < static_cast<size_t>(n);) {
      uint8_t code = in[at];
      if (code == 0) {
        ++at;
        continue;
      }
      if (code == 255 || at + 1 >= static_cast<size_t>(n)) break;
      size_t len = in[at + 1];
      if (at + 2 + len > static_cast<size_t>(n)) break;
      const unsigned char* v = in + at + 2;
      if (code == 53 && len == 1) type = v[0];
      if (code == 6) {
        for (size_t i = 0; i + 4 <= len; i += 4) {
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), v + i, 4);
          servers.emplace_back(asio::ip::address_v4(b));
        }
      }
      at += 2 + len;
    }
    if (type != 5) continue;  // only a DHCPACK answers an INFORM
    // An acknowledgement without DNS servers ends the search at once, without waiting for the
    // deadline or for another server.
    if (servers.empty()) return fail(fmt::format("dhcp: the server on {} names no DNS server", iface));
    return servers;
  }
  return fail(fmt::format("dhcp: no answer on {}: {}", iface, last_error));
}

// Asks the DNS servers the interface's DHCP server names, found once and again ten minutes later or
// after they failed.
class DhcpTransport final : public DnsTransport {
 public:
  DhcpTransport(ServiceContext& ctx, std::string tag, const DnsServerOptions& o)
      : DnsTransport("dhcp", tag), ctx_(ctx), options_(o) {}

  task<Result<dns::Message>> exchange(const dns::Message& query) override {
    auto servers = co_await current();
    if (!servers) co_return std::move(servers).take_error();
    std::string last;
    // Servers are tried in the order DHCP gave them. Only a failed exchange moves on to the next;
    // any parsed answer is returned, whatever its response code. `servers` is this query's own
    // copy of shared pointers, so another query clearing `servers_` does not pull them away.
    for (const auto& t : *servers) {
      auto r = co_await t->exchange(query);
      if (r) co_return r;
      last = fmt::format("{}: {}", t->server_text(), r.error());
    }
    {
      std::lock_guard lock(mu_);
      servers_.clear();
    }
    co_return fail(last);
  }

 private:
  // Returns the cached servers while they are fresh, otherwise asks DHCP again. The lock is held
  // only around reads and writes of the cache, never across a `co_await`, where it would block
  // other queries for seconds.
  task<Result<std::vector<std::shared_ptr<UdpTransport>>>> current() {
    {
      std::lock_guard lock(mu_);
      if (!servers_.empty() && std::chrono::steady_clock::now() < expires_) co_return servers_;
    }
    std::string iface = options_.interface_name;
    if (iface.empty() || iface == "auto") iface = default_route_interface();
    if (iface.empty()) co_return fail("dhcp: no interface with a default route");
    using Found = Result<std::vector<ip_address>>;
    std::function<Found()> job = [iface] { return dhcp_dns_servers(iface, std::chrono::seconds(5)); };
    // The job limits itself to 5 seconds and the wait to 8, so normally the job's own error is
    // what comes back; the outer limit covers a job that starts late or stalls. The job captures
    // `iface` by value and so does not depend on this coroutine's frame.
    auto found = co_await run_blocking<Found>(ctx_.io_guard(), std::move(job), std::chrono::seconds(8));
    if (!found) co_return fail(fmt::format("dhcp: no answer on {}", iface));
    if (!*found) co_return std::move(*found).take_error();
    std::vector<std::shared_ptr<UdpTransport>> made;
    for (const auto& a : **found) {
      // Each server starts from a copy of the configured options, so the dialer settings apply to
      // the servers found as well; only the address and port are replaced.
      DnsServerOptions o = options_;
      o.server = a.to_string();
      o.server_port = 53;
      auto t = std::make_shared<UdpTransport>(ctx_, tag(), o);
      CloseList unused;
      if (auto s = t->start(Stage::start, unused); !s) co_return std::move(s).take_error();
      made.push_back(std::move(t));
    }
    std::string names;
    for (const auto& a : **found) names += (names.empty() ? "" : ", ") + a.to_string();
    ctx_.logger().info("dns/dhcp[{}]: servers of {}: {}", tag(), iface, names);
    std::lock_guard lock(mu_);
    servers_ = made;
    expires_ = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    co_return made;
  }

  ServiceContext& ctx_;
  DnsServerOptions options_;
  std::mutex mu_;
  std::vector<std::shared_ptr<UdpTransport>> servers_;
  // Read only when `servers_` is not empty, and both are set together, so its initial value does
  // not matter.
  std::chrono::steady_clock::time_point expires_;
};

std::shared_ptr<OptionsRecord> read_network_server(Object& o, bool with_tls, bool with_http) {
  auto rec = std::make_shared<DnsServerOptions>();
  rec->server = o.string("server");
  if (rec->server.empty()) o.fail("server", "missing server address");
  rec->server_port = static_cast<uint16_t>(o.integer("server_port", 0, 65535));
  read_dialer_options(o, rec->dial);
  if (with_tls) rec->tls = read_tls_options(o);
  if (with_http) {
    rec->path = o.string("path");
    if (!rec->path.empty() && rec->path.front() != '/') o.fail("path", "path must begin with \"/\"");
    for (char c : rec->path) {
      // The path is copied as it is into the request line, where a space or control character
      // would break the request apart. The cast makes bytes above 0x7F compare as large values; as
      // negative chars they would be rejected too.
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) o.fail("path", "invalid character in path");
    }
    if (auto h = o.object("headers")) {
      const json* raw = o.get("headers");
      for (const auto& [k, v] : raw->items()) {
        if (!v.is_string()) h->fail(k, "expected a string");
        // A line break in a name or value would start another header line in the HTTP/1.1 request,
        // and a colon in a name would move the point where the name ends.
        auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
        if (k.empty() || bad(k) || k.find(':') != std::string::npos || bad(v.get<std::string>())) {
          h->fail(k, "invalid header");
        }
        rec->headers.emplace_back(k, v.get<std::string>());
        h->accept(k);
      }
      h->finish();
    }
  }
  return rec;
}

// A server given by name must be resolved through another one, or through the route's default
// resolver; otherwise the look-up of its own name would go to itself.
Status check_server_name(ServiceContext& ctx, const DnsServerOptions& o) {
  if (!Destination::parse_host(o.server, 0).is_domain()) return {};
  if (!o.dial.detour.empty()) return {};
  bool has_resolver = (o.dial.domain_resolver && !o.dial.domain_resolver->server.empty()) ||
                      (ctx.options().route && ctx.options().route->default_domain_resolver &&
                       !ctx.options().route->default_domain_resolver->server.empty());
  if (!has_resolver) return fail(fmt::format("server \"{}\" is a domain name: domain_resolver is required", o.server));
  return {};
}

// TLS is switched on whatever the configuration says, since these server types cannot work without
// it. The default ALPN list applies only when the configuration names none.
Result<std::shared_ptr<TlsConnector>> make_tls(const DnsServerOptions& o, std::vector<std::string> default_alpn) {
  TlsOptions t = o.tls.value_or(TlsOptions{});
  t.enabled = true;
  if (t.alpn.empty()) t.alpn = std::move(default_alpn);
  return TlsConnector::create(t, o.server);
}

template <class F>
void add(Registries& r, const char* type, bool tls, bool http, F create) {
  r.dns_transports.add(
      type, [tls, http](Object& o) { return read_network_server(o, tls, http); },
      [create](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<DnsTransport>> {
        const auto& o = static_cast<const DnsServerOptions&>(rec);
        if (auto s = check_server_name(ctx, o); !s) return std::move(s).take_error();
        return create(ctx, tag, o);
      });
}

}  // namespace

// Reads one length-prefixed answer from a stream. The ID is not compared, because the stream
// already ties the answer to its query; `QuicTransport::exchange` restores the caller's ID
// afterwards.
task<Result<dns::Message>> read_dns_over_quic_answer(Stream& s) {
  std::string in;
  if (!co_await read_at_least(s, in, 2)) co_return fail("the server ended the stream without an answer");
  size_t len = static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1]);
  if (!co_await read_at_least(s, in, 2 + len)) co_return fail("the server ended the answer early");
  auto answer = dns::parse(std::string_view(in).substr(2, len));
  if (!answer) co_return answer;
  if (!answer->response) co_return fail("the answer does not match the query");
  co_return answer;
}

// Any status but 200 fails before the body is parsed, since an error page is not a DNS message. As
// with DoQ, the ID is left as received and the caller sets it.
Result<dns::Message> dns_over_http3_answer(const H3Response& r) {
  if (r.status != 200) return fail(fmt::format("HTTP status {}", r.status));
  auto answer = dns::parse(r.body);
  if (!answer) return answer;
  if (!answer->response) return fail("the answer does not match the query");
  return answer;
}

void register_dns_transports(Registries& r) {
  r.dns_transports.add(
      "local", [](Object&) { return std::make_shared<OptionsRecord>(); },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord&) -> Result<std::shared_ptr<DnsTransport>> {
        return std::shared_ptr<DnsTransport>(std::make_shared<LocalTransport>(ctx, tag));
      });
  add(r, "udp", false, false, [](ServiceContext& ctx, const std::string& tag, const DnsServerOptions& o) -> Result<std::shared_ptr<DnsTransport>> {
    return std::shared_ptr<DnsTransport>(std::make_shared<UdpTransport>(ctx, tag, o));
  });
  add(r, "tcp", false, false, [](ServiceContext& ctx, const std::string& tag, const DnsServerOptions& o) -> Result<std::shared_ptr<DnsTransport>> {
    return std::shared_ptr<DnsTransport>(std::make_shared<TcpTransport>(ctx, "tcp", tag, o, 53));
  });
  add(r, "tls", true, false, [](ServiceContext& ctx, const std::string& tag, const DnsServerOptions& o) -> Result<std::shared_ptr<DnsTransport>> {
    auto tls = make_tls(o, {});
    if (!tls) return std::move(tls).take_error();
    auto t = std::make_shared<TcpTransport>(ctx, "tls", tag, o, 853);
    t->tls_ = std::move(*tls);
    return std::shared_ptr<DnsTransport>(t);
  });
  add(r, "https", true, true, [](ServiceContext& ctx, const std::string& tag, const DnsServerOptions& o) -> Result<std::shared_ptr<DnsTransport>> {
    auto tls = make_tls(o, {"http/1.1"});
    if (!tls) return std::move(tls).take_error();
    return std::shared_ptr<DnsTransport>(std::make_shared<HttpsTransport>(ctx, tag, o, std::move(*tls)));
  });
  // Registered without `add` because there is no server address to read or check: `DhcpTransport`
  // fills in `server` later with the addresses it finds, which are literals and need no resolver.
  r.dns_transports.add(
      "dhcp",
      [](Object& o) {
        auto rec = std::make_shared<DnsServerOptions>();
        rec->interface_name = o.string("interface");
        read_dialer_options(o, rec->dial);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<DnsTransport>> {
        return std::shared_ptr<DnsTransport>(std::make_shared<DhcpTransport>(ctx, tag, static_cast<const DnsServerOptions&>(rec)));
      });
  // Look-ups come and go: an idle connection ends instead of being kept alive.
  add(r, "quic", true, false, [](ServiceContext& ctx, const std::string& tag, const DnsServerOptions& o) -> Result<std::shared_ptr<DnsTransport>> {
    auto q = quic_options_from_tls(o.tls, o.server, {"doq"});
    if (!q) return std::move(q).take_error();
    q->keep_alive = Duration::zero();
    q->datagrams = false;
    return std::shared_ptr<DnsTransport>(std::make_shared<QuicTransport>(ctx, "quic", tag, o, std::move(*q)));
  });
  add(r, "h3", true, true, [](ServiceContext& ctx, const std::string& tag, const DnsServerOptions& o) -> Result<std::shared_ptr<DnsTransport>> {
    auto q = quic_options_from_tls(o.tls, o.server, {"h3"});
    if (!q) return std::move(q).take_error();
    q->keep_alive = Duration::zero();
    q->datagrams = false;
    return std::shared_ptr<DnsTransport>(std::make_shared<QuicTransport>(ctx, "h3", tag, o, std::move(*q)));
  });
  r.dns_transports.add(
      "fakeip",
      [](Object& o) {
        auto rec = std::make_shared<DnsServerOptions>();
        rec->inet4_range = o.string("inet4_range");
        rec->inet6_range = o.string("inet6_range");
        return rec;
      },
      [](ServiceContext&, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<DnsTransport>> {
        const auto& o = static_cast<const DnsServerOptions&>(rec);
        // One range is enough, so a setup with only IPv4 or only IPv6 passes; an error from
        // creating the store is passed on to the caller.
        if (o.inet4_range.empty() && o.inet6_range.empty()) return fail("missing inet4_range and inet6_range");
        auto store = FakeIpStore::create(o.inet4_range, o.inet6_range);
        if (!store) return std::move(store).take_error();
        return std::shared_ptr<DnsTransport>(std::make_shared<FakeIpTransport>(tag, std::move(*store)));
      });
}

}  // namespace zv::engine
