/*
 * Serves SOCKS4, SOCKS5 and HTTP proxy clients on one TCP port, telling them apart by the first
 * byte. The accept loop starts one serve() coroutine per connection on the event loop chosen for
 * it. serve() parses the handshake through a BufferedReader and, for tunnels, hands the client
 * stream to handle_tcp with a callback that writes the protocol's own reply. Plain HTTP requests
 * stay here and are forwarded one by one, and SOCKS5 UDP runs in an Association tied to its
 * control connection. A ConnectionScope carries the timeout: armed for the handshake, then
 * disarmed or re-armed as data moves.
 */
#include "engine/inbound/mixed.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <map>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/base/accept.hpp"
#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/route/router.hpp"
#include "engine/base/loop_loads.hpp"
#include "engine/inbound/session.hpp"
#include "engine/route/sniff.hpp"

namespace zv::engine {

namespace {

// Compares byte by byte. The casts matter because std::tolower is undefined for negative values,
// which a plain char above 127 can be.
bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Looks for one item in a comma-separated header value, ignoring case and blanks around items:
// "keep-alive, Close" contains "close", but "closed" does not match it.
bool contains_token_ci(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equal_ci(item, token)) return true;
    // After the last item `end` equals the size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return false;
}

// Constant-time over the secret's length so a wrong password leaks nothing through timing.
bool same_secret(std::string_view a, std::string_view b) {
  // The size test comes first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A parsed request or response head. Headers keep their order, spelling and duplicates, so they
// can be forwarded as they came.
struct HttpHead {
  std::string first[3];  // method, target, version (or version, status, reason)
  std::vector<std::pair<std::string, std::string>> headers;

  // Returns the first match, ignoring case, or null. The pointer goes into `headers` and is valid
  // only until that vector changes.
  [[nodiscard]] const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equal_ci(k, name)) return &v;
    }
    return nullptr;
  }
};

// `eof` means the peer closed before sending a byte of the head, which is a normal end between
// requests. A close in the middle of a head counts as `malformed`.
enum class HeadError { none, eof, too_large, malformed };

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Reads and parses one message head. `response` selects the status-line form.
task<HeadError> read_head(BufferedReader& r, size_t limit, bool response, HttpHead& out) {
  size_t end = std::string::npos;
  for (;;) {
    // Each pass searches the whole buffer again, since the blank line may arrive split over two
    // reads.
    end = r.data().find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (r.data().size() >= limit) co_return HeadError::too_large;
    bool more = co_await r.fill(limit + 4);
    if (!more) co_return r.data().empty() ? HeadError::eof : HeadError::malformed;
  }
  // The end can be found in a buffer that has grown past the limit, so the size is checked again,
  // with the four closing bytes counted.
  if (end + 4 > limit) co_return HeadError::too_large;
  // The view keeps the CRLF of the last line, so every line found below has a terminator. For "GET
  // / HTTP/1.1" with no headers, `end` is 14, the view holds 16 bytes, `pos` starts at 16 and the
  // header loop does not run.
  std::string_view head(r.data().data(), end + 2);
  size_t eol = head.find("\r\n");
  std::string_view start = head.substr(0, eol);
  // Start line: three parts separated by single spaces (a reason phrase may hold spaces).
  size_t s1 = start.find(' ');
  if (s1 == std::string_view::npos) co_return HeadError::malformed;
  size_t s2 = start.find(' ', s1 + 1);
  // A status line may lack its reason: "HTTP/1.1 200" gives version and status and leaves the
  // third part empty. A request needs all three parts.
  if (s2 == std::string_view::npos) {
    if (!response) co_return HeadError::malformed;
    s2 = start.size();
  }
  out.first[0] = std::string(start.substr(0, s1));
  out.first[1] = std::string(start.substr(s1 + 1, s2 - s1 - 1));
  out.first[2] = s2 < start.size() ? std::string(start.substr(s2 + 1)) : std::string();
  const std::string& version = response ? out.first[0] : out.first[2];
  if (version != "HTTP/1.1" && version != "HTTP/1.0") co_return HeadError::malformed;
  if (!response) {
    if (out.first[0].empty() || !std::all_of(out.first[0].begin(), out.first[0].end(), is_token_char)) {
      co_return HeadError::malformed;
    }
    // For a request, everything after the second space is the version, so an extra space in the
    // target already fails the version test above.
    if (out.first[1].empty() || out.first[1].find(' ') != std::string::npos) co_return HeadError::malformed;
  }
  out.headers.clear();
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = line.find(':');
    // A line needs a name before its colon. A folded continuation line that starts with a blank is
    // refused too, either here or by the token test, as a blank is not a token character.
    if (colon == 0 || colon == std::string_view::npos) co_return HeadError::malformed;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) co_return HeadError::malformed;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  // Only the head is removed. Body bytes that came with it stay in the reader for the caller.
  r.consume(end + 4);
  co_return HeadError::none;
}

// host[:port] or [v6][:port].
std::optional<Destination> parse_authority(std::string_view a, uint16_t default_port) {
  // "example.com:8080" splits at the last colon. "[::1]:80" takes the host from between the
  // brackets, while a bare "::1" is refused because its host part would still hold a colon.
  std::string_view host = a;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto c = a.rfind(':'); c != std::string_view::npos) {
    host = a.substr(0, c);
    port = a.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || host.size() > 255) return std::nullopt;
  // Refuses control characters, blanks and separators, so user info such as "user@host" or a stray
  // path cannot become part of a host name.
  for (char ch : host) {
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '/' || ch == '@' || ch == '\\' || ch == 0x7F) return std::nullopt;
  }
  // An empty port, as in "host" or "host:", takes the default. A default of 0 makes the port
  // mandatory, which CONNECT relies on. from_chars must use up the whole text, so "80x" fails, and
  // so do 0 and 65536.
  unsigned p = default_port;
  if (!port.empty()) {
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) return std::nullopt;
  } else if (default_port == 0) {
    return std::nullopt;
  }
  return Destination::parse_host(host, static_cast<uint16_t>(p));
}

// How the end of a message body is found. `length` matters only for `sized`.
struct Framing {
  enum Kind { none, sized, chunked, until_eof } kind = none;
  uint64_t length = 0;
};

// Request or response body framing; false when the head's framing is contradictory.
bool body_framing(const HttpHead& h, bool response, int status, bool head_request, Framing& f) {
  // These responses have no body whatever their headers say. A reply to HEAD may carry the
  // Content-Length of the matching GET, and waiting for those bytes would hang.
  if (response && (head_request || (status >= 100 && status < 200) || status == 204 || status == 304)) {
    f.kind = Framing::none;
    return true;
  }
  bool have_length = false;
  uint64_t length = 0;
  for (const auto& [k, v] : h.headers) {
    if (equal_ci(k, "transfer-encoding")) {
      std::string_view s = v;
      auto last = s.rfind(',');
      // The last coding decides, because chunked has to be the outermost one: "gzip, chunked" is
      // chunked. A response with another last coding runs until the connection closes. A request
      // cannot end that way and still get an answer, so it is refused.
      std::string_view coding = last == std::string_view::npos ? s : s.substr(last + 1);
      while (!coding.empty() && coding.front() == ' ') coding.remove_prefix(1);
      if (!equal_ci(coding, "chunked")) {
        if (!response) return false;
        f.kind = Framing::until_eof;
        return true;
      }
      f.kind = Framing::chunked;
      return true;
    }
  }
  for (const auto& [k, v] : h.headers) {
    if (!equal_ci(k, "content-length")) continue;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return false;
    // Repeated lengths are accepted only when they agree. The parse above must use up the whole
    // value, so "5, 5" in one header is refused.
    if (have_length && n != length) return false;
    have_length = true;
    length = n;
  }
  if (have_length) {
    f.kind = length == 0 ? Framing::none : Framing::sized;
    f.length = length;
    return true;
  }
  // Without any length a response lasts until the server closes, whereas a request simply has no
  // body.
  f.kind = response ? Framing::until_eof : Framing::none;
  return true;
}

// `||` waits for its other side when one side throws, so a failed receive ends as "nothing".
task<std::optional<std::pair<size_t, Destination>>> receive_or_end(PacketConn& c, asio::mutable_buffer b) {
  try {
    co_return co_await c.receive(b);
  } catch (const boost::system::system_error&) {
    co_return std::nullopt;
  }
}

// Counts forwarded bytes for one direction, on the connection and in the engine-wide total. The
// counters are independent statistics, so relaxed ordering is enough. Each add() also re-arms the
// idle timeout, so a long transfer lives as long as bytes keep moving.
struct Counter {
  std::atomic<uint64_t>& conn;
  std::atomic<uint64_t>& total;
  ConnectionScope& scope;
  std::chrono::nanoseconds idle;
  void add(size_t n) {
    conn.fetch_add(n, std::memory_order_relaxed);
    total.fetch_add(n, std::memory_order_relaxed);
    scope.arm(idle);
  }
};

// Forwards exactly `n` bytes, taking what is buffered first and leaving later bytes for the next
// message. With n = 20000 and 16384 bytes buffered it writes 16384, then at most 3616 of the next
// read. An early end throws, because the receiver has been promised the full length.
task<void> copy_exact(BufferedReader& from, Stream& to, uint64_t n, Counter& c) {
  while (n > 0) {
    if (from.data().empty()) {
      bool more = co_await from.fill(16384);
      if (!more) throw boost::system::system_error(asio::error::eof);
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, from.data().size()));
    co_await to.write_all(asio::buffer(from.data().data(), k));
    // The bytes are consumed only after the write has finished, because the write reads straight
    // from the reader's buffer.
    from.consume(k);
    c.add(k);
    n -= k;
  }
}

// Copies one body and stops at its end, so a kept-alive connection is left at the start of the
// next message. Errors are thrown and end the whole connection, since part of the message may
// already be on its way.
task<void> forward_body(BufferedReader& from, Stream& to, const Framing& f, Counter& c) {
  switch (f.kind) {
    case Framing::none:
      co_return;
    case Framing::sized:
      co_await copy_exact(from, to, f.length, c);
      co_return;
    case Framing::until_eof:
      for (;;) {
        if (from.data().empty()) {
          bool more = co_await from.fill(16384);
          if (!more) co_return;
        }
        co_await to.write_all(asio::buffer(from.data()));
        c.add(from.data().size());
        from.consume(from.data().size());
      }
    case Framing::chunked:
      for (;;) {
        auto line = co_await from.line(4096);
        if (!line) throw boost::system::system_error(asio::error::eof);
        std::string_view size_text = *line;
        // The size is hexadecimal and may be followed by an extension: "1a;x=y" means 26 bytes.
        // The extension is cut off only for parsing; the line itself is forwarded whole.
        if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
        while (!size_text.empty() && size_text.back() == ' ') size_text.remove_suffix(1);
        uint64_t size = 0;
        auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (ec != std::errc() || p != size_text.data() + size_text.size() || size_text.empty()) {
          throw boost::system::system_error(asio::error::invalid_argument);
        }
        std::string l = *line + "\r\n";
        co_await to.write_all(asio::buffer(l));
        // The chunk of size 0 ends the data. Trailer lines may follow, up to and including an
        // empty line, which is forwarded too because it closes the body.
        if (size == 0) {
          for (;;) {
            auto trailer = co_await from.line(8192);
            if (!trailer) throw boost::system::system_error(asio::error::eof);
            std::string t = *trailer + "\r\n";
            co_await to.write_all(asio::buffer(t));
            if (trailer->empty()) co_return;
          }
        }
        co_await copy_exact(from, to, size, c);
        // A chunk's data is followed by CRLF. Anything else means the size was wrong and the
        // position in the stream is lost, so forwarding stops.
        bool crlf = co_await from.need(2);
        if (!crlf || from.data().compare(0, 2, "\r\n") != 0) {
          throw boost::system::system_error(asio::error::invalid_argument);
        }
        from.consume(2);
        co_await to.write_all(asio::buffer("\r\n", 2));
      }
  }
}

// A response without a body that announces the end of the connection. `extra` must hold complete
// header lines, each with its own CRLF.
std::string simple_response(std::string_view status, std::string_view extra = {}) {
  return fmt::format("HTTP/1.1 {}\r\n{}Connection: close\r\nContent-Length: 0\r\n\r\n", status, extra);
}

// Writes a SOCKS5 address: type 1 with 4 bytes or type 4 with 16, then the port, high byte first.
// Port 1080 becomes 04 38. IPv4-mapped IPv6 addresses are unmapped first, so they go out as type
// 1.
void put_endpoint(std::string& out, const ip_address& raw, uint16_t port) {
  ip_address a = unmap(raw);
  if (a.is_v4()) {
    out += '\x01';
    auto b = a.to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), 4);
  } else {
    out += '\x04';
    auto b = a.to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), 16);
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

// The name goes out as type 3 behind a single length byte, which can express at most 255 bytes.
void put_destination(std::string& out, const Destination& d) {
  if (d.is_domain()) {
    out += '\x03';
    out += static_cast<char>(d.domain.size());
    out += d.domain;
    out += static_cast<char>(d.port >> 8);
    out += static_cast<char>(d.port & 0xFF);
  } else {
    put_endpoint(out, d.address, d.port);
  }
}

// SOCKS5 address (after the type byte's position `at`); returns the bytes used, 0 when more are needed,
// -1 when invalid.
int parse_socks_address(std::string_view d, size_t at, Destination& out) {
  // Both callers pass `at` = 3, since a SOCKS5 request and a UDP packet each have three bytes
  // before the address type. Returning 0 leaves `out` untouched, so the caller can read more and
  // try again.
  if (d.size() < at + 1) return 0;
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  size_t len = 0;
  switch (u8(at)) {
    case 1:
      // The type byte, 4 address bytes and 2 port bytes. With `at` = 3 the buffer must hold 10
      // bytes, and the port sits at offsets 8 and 9.
      len = 1 + 4 + 2;
      if (d.size() < at + len) return 0;
      {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), d.data() + at + 1, 4);
        out = Destination::from(asio::ip::address_v4(b), static_cast<uint16_t>(u8(at + 5) << 8 | u8(at + 6)));
      }
      return static_cast<int>(len);
    case 3: {
      if (d.size() < at + 2) return 0;
      size_t n = u8(at + 1);
      if (n == 0) return -1;
      // The type and length bytes, the name and the port. "example.com" has n = 11, so 15 bytes
      // are used and the port starts at at + 13.
      len = 2 + n + 2;
      if (d.size() < at + len) return 0;
      std::string_view host = d.substr(at + 2, n);
      for (char ch : host) {
        if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7F) return -1;
      }
      out = Destination::parse_host(host, static_cast<uint16_t>(u8(at + 2 + n) << 8 | u8(at + 3 + n)));
      return static_cast<int>(len);
    }
    case 4:
      len = 1 + 16 + 2;
      if (d.size() < at + len) return 0;
      {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), d.data() + at + 1, 16);
        out = Destination::from(unmap(asio::ip::address_v6(b)), static_cast<uint16_t>(u8(at + 17) << 8 | u8(at + 18)));
      }
      return static_cast<int>(len);
    default:
      return -1;
  }
}

void ctx_warn_slow_close(ServiceContext& ctx, const std::string& tag) {
  ctx.logger().warn("inbound/mixed[{}]: listener did not close within 2 s", tag);
}

}  // namespace

// The listener's state, held by shared_ptr because its coroutines outlive the call that starts
// them; accept_loop() and serve() each keep a reference. `closed` is atomic since close() may run
// on another thread. `bound` is written once in listen(), before the accept loop starts.
struct MixedInbound::Impl : std::enable_shared_from_this<Impl> {
  ServiceContext& ctx;
  std::string tag;
  MixedOptions opt;
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint bound;
  std::atomic<bool> closed{false};
  Impl(ServiceContext& c, std::string t, MixedOptions o) : ctx(c), tag(std::move(t)), opt(std::move(o)) {}

  [[nodiscard]] bool check_user(std::string_view user, std::string_view pass) const {
    bool ok = false;
    // The loop goes through all users instead of stopping at a match, so the time taken does not
    // show which entry matched. Or-ing with `ok` keeps an earlier match when later entries differ.
    for (const auto& u : opt.users) ok = (same_secret(u.username, user) && same_secret(u.password, pass)) || ok;
    return ok;
  }

  // Each step runs only while `ec` is clear, so the first error is the one reported. On failure
  // the acceptor is dropped again, and close() then has nothing to close. An empty listen address
  // means loopback only.
  Status listen() {
    boost::system::error_code ec;
    std::string host = opt.listen.empty() ? "127.0.0.1" : opt.listen;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail(fmt::format("invalid listen address \"{}\"", host));
    tcp::endpoint ep(addr, opt.listen_port);
    acceptor.emplace(ctx.io());
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    // Lets a listener on "::" take IPv4 clients as well. They show up as mapped addresses, which
    // serve() unmaps.
    if (!ec && addr.is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // Accepted sockets inherit these, which saves each connection four system calls.
    if (!ec) acceptor->set_option(tcp::no_delay(true), ec);
    if (!ec) enable_keep_alive(*acceptor);
    if (ec) {
      acceptor.reset();
      return fail(fmt::format("listen tcp {}: {}", Destination::from(ep).to_string(), ec.message()));
    }
    // Asks the system for the real endpoint, because a configured port of 0 lets it pick one.
    bound = acceptor->local_endpoint(ec);
    ctx.logger().info("inbound/mixed[{}]: tcp server started at {}", tag, Destination::from(bound).to_string());
    return {};
  }

  // Accepts until the listener closes. Errors are copied into `ec` and handled below the try
  // block, because a coroutine cannot co_await inside a catch handler.
  task<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      std::optional<tcp::socket> sock;
      tcp::endpoint peer;
      LoopLoads::Share share;
      try {
        auto [aec, accepted] = co_await acceptor->async_accept(peer, asio::as_tuple(asio::use_awaitable));
        ec = aec;
        if (!ec) sock.emplace(std::move(accepted));
        // Most connections stay on the listener's loop: a move costs a thread wake-up.
        auto& here = static_cast<asio::io_context&>(acceptor->get_executor().context());
        if (sock) {
          auto& there = LoopGroup::loop_for_accepted(here, share);
          if (&there != &here) {
            // Moving a socket to another loop means taking its descriptor out and wrapping it
            // again there. In between no object owns the descriptor, so the handler below closes
            // it if the new socket cannot be built.
            tcp::socket::native_handle_type fd = sock->release();
            sock.reset();
            try {
              sock.emplace(there, bound.protocol(), fd);
            } catch (...) {
              ::close(fd);
              throw;
            }
          }
        }
      } catch (const boost::system::system_error& e) {
        // A loop's first socket sets up its reactor, which takes descriptors too.
        ec = e.code();
      }
      // Tested before the error and before the new socket is used: a connection accepted while
      // closing is dropped here.
      if (closed) co_return;
      if (ec) {
        // The acceptor itself is gone. Other errors are treated as passing, and the loop goes on.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        ctx.logger().error("inbound/mixed[{}]: accept: {}", tag, ec.message());
        if (out_of_descriptors(ec)) {
          co_await refuse_pending(*acceptor);
          continue;
        }
        // Out of memory: let connections finish before trying again.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // The connection runs on its socket's own loop, which may differ from the one accepting.
      auto ex = sock->get_executor();
      asio::co_spawn(ex, self->serve(std::move(*sock), peer, std::move(share)), asio::detached);
    }
  }

  // `share` counts the connection on its loop until it ends or begins to.
  task<void> serve(tcp::socket sock, tcp::endpoint remote, LoopLoads::Share share) {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    Metadata m;
    m.inbound_tag = tag;
    m.inbound_type = "mixed";
    // A listener on one address accepts on that address alone, so only a wildcard one asks the system.
    tcp::endpoint local = bound;
    // With a wildcard address the client may have reached any local one. UDP associate later binds
    // to the address found here.
    if (bound.address().is_unspecified()) {
      boost::system::error_code ec;
      local = sock.local_endpoint(ec);
      if (ec) co_return;
    }
    m.source_ip = unmap(remote.address());
    m.source_port = remote.port();
    m.local_ip = unmap(local.address());
    m.local_port = local.port();
    StreamPtr client = std::make_unique<SocketStream>(std::move(sock));
    ConnectionScope scope(ctx, m, ex);
    scope.tracked().loop_share = &share;
    scope.attach(client.get());
    // Covers the whole handshake, so a client that connects and stays silent does not hold the
    // connection open.
    scope.arm(ctx.tuning().handshake_timeout);
    try {
      BufferedReader r(*client);
      bool got = co_await r.need(1);
      if (!got) co_return;
      // The byte is only looked at, not consumed, so each handler parses its message from the
      // start. 5 and 4 are the SOCKS version numbers, and no HTTP method begins with either.
      auto first = static_cast<unsigned char>(r.data()[0]);
      if (first == 5) {
        co_await socks5(scope, client, r, m);
      } else if (first == 4) {
        co_await socks4(scope, client, r, m);
      } else {
        co_await http(scope, client, r, m);
      }
    } catch (const std::exception& e) {
      ctx.logger().debug("inbound/mixed[{}]: connection from {}: {}", tag, Destination::from(remote).to_string(), e.what());
    }
    // The tunnel paths move the client into handle_tcp and leave this pointer null. Otherwise the
    // scope must let go of the stream before it is destroyed.
    if (client) scope.detach(client.get());
  }

  // ---- SOCKS ----

  task<void> socks4(ConnectionScope& scope, StreamPtr& client, BufferedReader& r, Metadata& m) {
    // The fixed part is the version, the command, 2 port bytes and 4 address bytes. `d` refers to
    // the reader's live buffer, so the values are copied out before more is read.
    bool got_head = co_await r.need(8);
    if (!got_head) co_return;
    const std::string& d = r.data();
    auto u8 = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
    int cmd = u8(1);
    uint16_t port = static_cast<uint16_t>(u8(2) << 8 | u8(3));
    asio::ip::address_v4::bytes_type ipb{u8(4), u8(5), u8(6), u8(7)};
    // The user id and (for 4a) the host end with NUL bytes.
    size_t pos = 8;
    // Reads up to the next NUL and moves `pos` past it. Nothing is consumed until both strings are
    // in, so the offsets stay valid while the buffer grows. More than `limit` bytes without a NUL
    // ends the connection.
    auto read_cstring = [&](size_t limit) -> task<std::optional<std::string>> {
      for (;;) {
        auto z = r.data().find('\0', pos);
        if (z != std::string::npos) {
          std::string s = r.data().substr(pos, z - pos);
          pos = z + 1;
          co_return s;
        }
        if (r.data().size() - pos > limit) co_return std::nullopt;
        bool more = co_await r.fill(pos + limit + 1);
        if (!more) co_return std::nullopt;
      }
    };
    auto user = co_await read_cstring(255);
    if (!user) co_return;
    Destination dest = Destination::from(asio::ip::address_v4(ipb), port);
    if (ipb[0] == 0 && ipb[1] == 0 && ipb[2] == 0 && ipb[3] != 0) {
      auto host = co_await read_cstring(255);
      if (!host) co_return;
      auto parsed = parse_authority(*host, port);
      if (!parsed || host->empty()) {
        // The reply is a zero byte, the result code and six bytes without meaning here. 5B is a
        // refusal and 5A a grant.
        co_await client->write_all(asio::buffer(std::string("\x00\x5B\0\0\0\0\0\0", 8)));
        co_return;
      }
      dest = Destination::parse_host(*host, port);
    }
    r.consume(pos);
    // SOCKS4 carries no password, so it cannot pass a configured user check.
    if (cmd != 1 || !opt.users.empty()) {
      co_await client->write_all(asio::buffer(std::string("\x00\x5B\0\0\0\0\0\0", 8)));
      co_return;
    }
    m.destination = dest;
    scope.disarm();
    Stream* c = client.get();
    // The raw pointer is needed because `client` is moved away in the call below. handle_tcp gets
    // the callback to report the outcome, and the returned bool says whether a tunnel was granted.
    ReplyFn reply = [c](ConnectOutcome o, const std::string&) -> task<bool> {
      std::string rep("\x00\x5A\0\0\0\0\0\0", 8);
      if (o != ConnectOutcome::connected) rep[1] = 0x5B;
      co_await c->write_all(asio::buffer(rep));
      co_return o == ConnectOutcome::connected;
    };
    // take_rest() passes on bytes the client sent straight after its request without waiting for
    // the reply; they belong to the tunnel.
    co_await handle_tcp(ctx, scope, std::move(client), std::move(m), r.take_rest(), std::move(reply));
  }

  // The exchange is a greeting with methods, an optional password step, then the request. Each
  // message is read in full before it is consumed, and a client that stops halfway is dropped
  // without a reply.
  task<void> socks5(ConnectionScope& scope, StreamPtr& client, BufferedReader& r, Metadata& m) {
    bool got_greeting = co_await r.need(2);
    if (!got_greeting) co_return;
    size_t nmethods = static_cast<unsigned char>(r.data()[1]);
    bool got_methods = co_await r.need(2 + nmethods);
    if (!got_methods) co_return;
    std::string_view methods(r.data().data() + 2, nmethods);
    // Method 0 is no authentication and method 2 is username and password. Exactly one is
    // acceptable, depending on whether users are configured.
    char want = opt.users.empty() ? '\x00' : '\x02';
    // `methods` points into the reader's buffer, so the search has to come before consume().
    bool offered = methods.find(want) != std::string_view::npos;
    r.consume(2 + nmethods);
    if (!offered) {
      co_await client->write_all(asio::buffer("\x05\xFF", 2));
      co_return;
    }
    std::string choice = {'\x05', want};
    co_await client->write_all(asio::buffer(choice));
    if (want == '\x02') {
      // Username/password sub-negotiation.
      bool got_auth = co_await r.need(2);
      if (!got_auth) co_return;
      if (r.data()[0] != '\x01') co_return;
      // Both fields carry a length byte. With a 5-byte name and a 6-byte password, 8 bytes must be
      // there to read the second length at offset 7, and 14 for the whole message.
      size_t ulen = static_cast<unsigned char>(r.data()[1]);
      bool got_user = co_await r.need(2 + ulen + 1);
      if (!got_user) co_return;
      size_t plen = static_cast<unsigned char>(r.data()[2 + ulen]);
      bool got_pass = co_await r.need(3 + ulen + plen);
      if (!got_pass) co_return;
      std::string user = r.data().substr(2, ulen);
      std::string pass = r.data().substr(3 + ulen, plen);
      r.consume(3 + ulen + plen);
      if (!check_user(user, pass)) {
        co_await client->write_all(asio::buffer("\x01\x01", 2));
        co_return;
      }
      co_await client->write_all(asio::buffer("\x01\x00", 2));
      // The name is recorded only after the check has passed, so routing sees a verified user.
      m.user = user;
    }
    bool got_request = co_await r.need(4);
    if (!got_request) co_return;
    if (r.data()[0] != '\x05') co_return;
    int cmd = static_cast<unsigned char>(r.data()[1]);
    Destination dest;
    int used = 0;
    // The length of the address is known only once its first bytes are in, so parsing is retried
    // after each read. The largest request is 3 + 2 + 255 + 2 = 262 bytes.
    for (;;) {
      used = parse_socks_address(r.data(), 3, dest);
      if (used != 0) break;
      bool more = co_await r.fill(3 + 2 + 255 + 2);
      if (!more) co_return;
    }
    auto fail_reply = [&](char code) -> task<void> {
      std::string rep = {'\x05', code, '\x00'};
      put_endpoint(rep, asio::ip::address_v4::any(), 0);
      co_await client->write_all(asio::buffer(rep));
    };
    if (used < 0) {
      // Code 8 is "address type not supported". It also answers an empty host name or one with
      // control characters or blanks.
      co_await fail_reply('\x08');
      co_return;
    }
    r.consume(3 + static_cast<size_t>(used));
    m.destination = dest;
    if (cmd == 3) {
      // A UDP control connection stays silent while it is in use, so the handshake timeout must
      // not remain armed.
      scope.disarm();
      co_await udp_associate(scope, *client, m);
      co_return;
    }
    // Only CONNECT (1) and UDP ASSOCIATE (3) are served. Code 7 is "command not supported".
    if (cmd != 1) {
      co_await fail_reply('\x07');
      co_return;
    }
    scope.disarm();
    Stream* c = client.get();
    ReplyFn reply = [c](ConnectOutcome o, const std::string& error) -> task<bool> {
      char code = '\x00';
      if (o == ConnectOutcome::rejected) code = '\x02';
      // The failure code is taken from the error text: a message with "refused" gives 5,
      // connection refused, and any other gives 4, host unreachable. Changing those messages
      // changes what clients see.
      if (o == ConnectOutcome::failed) code = error.find("refused") != std::string::npos ? '\x05' : '\x04';
      std::string rep = {'\x05', code, '\x00'};
      put_endpoint(rep, asio::ip::address_v4::any(), 0);
      co_await c->write_all(asio::buffer(rep));
      co_return o == ConnectOutcome::connected;
    };
    co_await handle_tcp(ctx, scope, std::move(client), std::move(m), r.take_rest(), std::move(reply));
  }

  // One destination of an association. A rejected flow has no connection but stays in the map, so
  // later datagrams to that destination are dropped without routing them again.
  struct UdpFlow {
    PacketConnPtr conn;
    TrackedPtr tracked;
    bool rejected = false;
  };

  // The UDP side of one SOCKS5 client. receive_loop() sends client datagrams out through one flow
  // per destination, and a reply_loop() per flow brings the answers back. The loops share this
  // state without a lock, as they all run on the executor of the control connection. Flows are
  // keyed by the destination's text form.
  struct Association : std::enable_shared_from_this<Association> {
    Impl& inbound;
    udp::socket socket;
    std::optional<udp::endpoint> client;
    ip_address client_ip;
    Metadata base;
    std::map<std::string, std::shared_ptr<UdpFlow>> flows;
    bool closed = false;

    Association(Impl& in, udp::socket s, Metadata m)
        : inbound(in), socket(std::move(s)), client_ip(m.source_ip), base(std::move(m)) {}

    void close() {
      closed = true;
      boost::system::error_code ec;
      socket.close(ec);
      for (auto& [k, f] : flows) {
        if (f->conn) f->conn->close();
      }
    }

    task<void> receive_loop() {
      auto self = shared_from_this();
      std::vector<char> buf(65536);
      for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
        if (ec) {
          if (closed || ec == asio::error::operation_aborted) co_return;
          continue;
        }
        // Only the client that asked for the association may use it.
        if (!client) {
          if (unmap(from.address()) != client_ip) continue;
          client = from;
        } else if (from != *client) {
          continue;
        }
        std::string_view pkt(buf.data(), n);
        // The header is two reserved bytes and a fragment number, all of which must be zero,
        // followed by the address.
        if (pkt.size() < 4 || pkt[0] != 0 || pkt[1] != 0 || pkt[2] != 0) continue;  // fragments are not supported
        Destination dest;
        int used = parse_socks_address(pkt, 3, dest);
        if (used <= 0) continue;
        // A view into `buf`. It stays valid across the awaits below because the next receive
        // starts only after they are done.
        std::string_view payload = pkt.substr(3 + static_cast<size_t>(used));
        std::string key = dest.to_string();
        auto it = flows.find(key);
        if (it == flows.end()) {
          // Limits what one client can open. Datagrams to further destinations are dropped until a
          // flow ends.
          if (flows.size() >= 1024) continue;
          auto flow = co_await open_flow(dest, payload);
          // Routing or opening may have taken a while, and the control connection may have ended
          // meanwhile; the map is not touched after that.
          if (closed) co_return;
          it = flows.emplace(key, std::move(flow)).first;
        }
        // A copy of the shared pointer keeps the flow alive during the send, even if its reply
        // loop ends and erases the map entry.
        auto flow = it->second;
        if (flow->rejected || !flow->conn) continue;
        try {
          // A failed send loses only this datagram, as UDP allows. The counters are skipped then,
          // because the throw comes before them.
          co_await flow->conn->send(asio::buffer(payload.data(), payload.size()), dest);
          flow->tracked->upload += payload.size();
          inbound.ctx.connections().upload_total += payload.size();
        } catch (const boost::system::system_error&) {
        }
      }
    }

    // Routes the first datagram of a destination and opens the matching connection. It returns a
    // flow even on failure, marked rejected, so the caller can remember the result. `first` lets
    // the router inspect the payload.
    task<std::shared_ptr<UdpFlow>> open_flow(Destination dest, std::string_view first) {
      auto flow = std::make_shared<UdpFlow>();
      Metadata m = base;
      m.network = Network::udp;
      m.destination = dest;
      m.destination_addresses.clear();
      auto& ctx = inbound.ctx;
      DatagramSniffer sniffer(first);
      auto d = co_await ctx.router().route(m, &sniffer);
      if (d.kind == RouteDecision::Kind::reject) {
        flow->rejected = true;
        co_return flow;
      }
      if (d.kind == RouteDecision::Kind::hijack_dns) {
        // The engine answers these datagrams itself; the flow is listed but has no outbound.
        auto ex = co_await asio::this_coro::executor;
        flow->conn = make_dns_hijack_conn(ctx, m, ex);
        std::weak_ptr<UdpFlow> weak = flow;
        flow->tracked = ctx.connections().add(m, [weak, ex] {
          asio::post(ex, [weak] {
            if (auto f = weak.lock(); f && f->conn) f->conn->close();
          });
        });
        flow->tracked->set_route(listed_route(m, d));
        asio::co_spawn(ex, reply_loop(flow, dest.to_string()), asio::detached);
        co_return flow;
      }
      auto pc = co_await d.outbound->listen_packet(m);
      if (!pc) {
        ctx.logger().error("outbound/{}[{}]: {}", d.outbound->type(), d.outbound->tag(), pc.error());
        flow->rejected = true;
        co_return flow;
      }
      PacketConnPtr conn = std::move(*pc);
      for (const auto& t : ctx.connections().trackers()) {
        conn = t->routed_packet_connection(std::move(conn), m, d.rule.get(), *d.outbound);
        if (!conn) {
          flow->rejected = true;
          co_return flow;
        }
      }
      flow->conn = std::move(conn);
      auto ex = co_await asio::this_coro::executor;
      std::weak_ptr<UdpFlow> weak = flow;
      // The closer may be called from another thread, for instance when the engine shuts down, so
      // it posts the close to the flow's own executor. The weak pointer keeps the closer from
      // holding a finished flow alive.
      flow->tracked = ctx.connections().add(m, [weak, ex] {
        asio::post(ex, [weak] {
          if (auto f = weak.lock(); f && f->conn) f->conn->close();
        });
      });
      flow->tracked->set_route(listed_route(m, d));
      flow->tracked->routed = true;
      asio::co_spawn(ex, reply_loop(flow, dest.to_string()), asio::detached);
      co_return flow;
    }

    // Answers from the destination go back to the client with a SOCKS5 UDP header; the flow ends after
    // the UDP timeout without answers.
    task<void> reply_loop(std::shared_ptr<UdpFlow> flow, std::string key) {
      auto self = shared_from_this();
      auto& ctx = inbound.ctx;
      std::vector<char> buf(65536);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      using namespace asio::experimental::awaitable_operators;
      try {
        while (!closed) {
          // Set anew for each answer, so only silence from the destination counts; datagrams sent
          // by the client do not extend the flow.
          timer.expires_after(ctx.tuning().udp_timeout);
          auto r = co_await (receive_or_end(*flow->conn, asio::buffer(buf)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
          // The index is tested first because std::get<0> throws when the timer won. An empty
          // result means the receive ended or failed.
          if (r.index() == 1 || closed || !client || !std::get<0>(r)) break;
          auto [n, from] = *std::get<0>(r);
          std::string out("\0\0\0", 3);
          // The sender's address goes into the header, not the flow's destination, so the client
          // sees who answered.
          put_destination(out, from);
          out.append(buf.data(), n);
          co_await socket.async_send_to(asio::buffer(out), *client, asio::as_tuple(asio::use_awaitable));
          flow->tracked->download += n;
          ctx.connections().download_total += n;
        }
      } catch (const boost::system::system_error&) {
      }
      flow->conn->close();
      ctx.connections().remove(flow->tracked->id);
      // Erasing lets a later datagram to this destination open a fresh flow with a new route.
      // After close() the map is left alone.
      if (!closed) flows.erase(key);
    }
  };

  task<void> udp_associate(ConnectionScope& scope, Stream& control, const Metadata& m) {
    auto ex = co_await asio::this_coro::executor;
    udp::socket us(ex);
    boost::system::error_code ec;
    // Binds to the local address the client already reached over TCP, so the endpoint in the reply
    // is one it can reach too. Port 0 lets the system choose.
    udp::endpoint bind_ep(m.local_ip, 0);
    us.open(bind_ep.protocol(), ec);
    if (!ec) us.bind(bind_ep, ec);
    if (ec) {
      std::string rep = {'\x05', '\x01', '\x00'};
      put_endpoint(rep, asio::ip::address_v4::any(), 0);
      co_await control.write_all(asio::buffer(rep));
      co_return;
    }
    // Read before the socket is moved into the association below.
    auto bound_ep = us.local_endpoint();
    std::string rep = {'\x05', '\x00', '\x00'};
    put_endpoint(rep, bound_ep.address(), bound_ep.port());
    co_await control.write_all(asio::buffer(rep));
    auto assoc = std::make_shared<Association>(*this, std::move(us), m);
    {
      auto route = scope.tracked().route();
      route.metadata.network = Network::udp;
      scope.tracked().set_route(std::move(route));
    }
    // The association lives as long as its control connection.
    auto watch = [&control]() -> task<void> {
      // Whatever arrives on the control connection is discarded. Only its end matters: watch()
      // then returns, and `||` cancels the receive loop.
      char b[512];
      try {
        for (;;) {
          size_t n = co_await control.read_some(asio::buffer(b));
          if (n == 0) break;
        }
      } catch (const boost::system::system_error&) {
      }
    };
    using namespace asio::experimental::awaitable_operators;
    try {
      co_await (watch() || assoc->receive_loop());
    } catch (const std::exception&) {
    }
    // Runs whichever side finished first. It closes each flow's connection, and the reply loops
    // hold their own references while they wind down.
    assoc->close();
  }

  // ---- HTTP ----

  task<void> http_error(Stream& c, std::string_view status, std::string_view extra = {}) {
    std::string resp = simple_response(status, extra);
    co_await c.write_all(asio::buffer(resp));
  }

  // True only for a good head. A client that closed without sending one gets no answer, while the
  // other errors are answered before the connection ends.
  task<bool> check_head(Stream& c, HeadError e) {
    switch (e) {
      case HeadError::none:
        co_return true;
      case HeadError::eof:
        co_return false;
      case HeadError::too_large:
        co_await http_error(c, "431 Request Header Fields Too Large");
        co_return false;
      case HeadError::malformed:
        co_await http_error(c, "400 Bad Request");
        co_return false;
    }
    co_return false;
  }

  // Checks Proxy-Authorization when users are configured; answers 407 otherwise.
  task<bool> authorize(Stream& c, const HttpHead& h, Metadata& m) {
    // The blank is part of the compared prefix, and the size must exceed 6, so "Basic" without
    // credentials is refused.
    if (opt.users.empty()) co_return true;
    const std::string* auth = h.header("proxy-authorization");
    if (auth != nullptr && auth->size() > 6 && equal_ci(auth->substr(0, 6), "basic ")) {
      if (auto decoded = base64_decode(std::string_view(*auth).substr(6))) {
        // Splits at the first colon, so a password may contain colons: "u:p:q" is user "u" with
        // password "p:q".
        auto colon = decoded->find(':');
        if (colon != std::string::npos && check_user(decoded->substr(0, colon), decoded->substr(colon + 1))) {
          m.user = decoded->substr(0, colon);
          co_return true;
        }
      }
    }
    co_await http_error(c, "407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"proxy\"\r\n");
    co_return false;
  }

  // Reads the first request and checks the user before doing anything with the target. CONNECT
  // becomes a tunnel through handle_tcp; any other method goes to http_forward(), which may then
  // serve many requests.
  task<void> http(ConnectionScope& scope, StreamPtr& client, BufferedReader& r, Metadata& m) {
    HttpHead head;
    HeadError first = co_await read_head(r, ctx.tuning().max_header_bytes, false, head);
    bool good = co_await check_head(*client, first);
    if (!good) co_return;
    bool authorized = co_await authorize(*client, head, m);
    if (!authorized) co_return;
    if (head.first[0] == "CONNECT") {
      // The default of 0 makes the port mandatory: "example.com:443" works, "example.com" gets a
      // 400.
      auto dest = parse_authority(head.first[1], 0);
      if (!dest) {
        co_await http_error(*client, "400 Bad Request");
        co_return;
      }
      m.destination = *dest;
      scope.disarm();
      Stream* c = client.get();
      ReplyFn reply = [c](ConnectOutcome o, const std::string&) -> task<bool> {
        std::string resp = o == ConnectOutcome::connected  ? "HTTP/1.1 200 Connection established\r\n\r\n"
                           : o == ConnectOutcome::rejected ? simple_response("403 Forbidden")
                                                           : simple_response("502 Bad Gateway");
        co_await c->write_all(asio::buffer(resp));
        co_return o == ConnectOutcome::connected;
      };
      co_await handle_tcp(ctx, scope, std::move(client), std::move(m), r.take_rest(), std::move(reply));
      co_return;
    }
    co_await http_forward(scope, client, r, std::move(head), m);
  }

  // Plain requests with absolute URIs, forwarded one after another over kept-alive connections.
  task<void> http_forward(ConnectionScope& scope, StreamPtr& client, BufferedReader& r, HttpHead req,
                         Metadata& base) {
    const auto& tune = ctx.tuning();
    StreamPtr upstream;
    std::optional<BufferedReader> ur;
    Destination current;
    // Declared after `upstream`, so it runs before that stream is destroyed on every way out,
    // thrown errors included. It holds a reference and therefore detaches whichever stream is
    // current at that moment.
    struct Detach {
      ConnectionScope& scope;
      StreamPtr& s;
      ~Detach() {
        if (s) scope.detach(s.get());
      }
    } detach{scope, upstream};
    auto& conns = ctx.connections();
    TrackedConnection& t = scope.tracked();
    Counter up{t.upload, conns.upload_total, scope, tune.tcp_idle_timeout};
    Counter down{t.download, conns.download_total, scope, tune.tcp_idle_timeout};
    for (;;) {
      std::string_view target = req.first[1];
      if (target.size() < 7 || !equal_ci(target.substr(0, 7), "http://")) {
        co_await http_error(*client, "400 Bad Request");
        co_return;
      }
      std::string_view rest = target.substr(7);
      size_t path_at = rest.find_first_of("/?#");
      std::string_view authority = rest.substr(0, path_at);
      std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
      if (!path.empty() && path.front() != '/') path.insert(0, "/");
      if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
      auto dest = parse_authority(authority, 80);
      if (!dest) {
        co_await http_error(*client, "400 Bad Request");
        co_return;
      }
      const std::string& version = req.first[2];
      const std::string* conn_h = req.header("connection");
      const std::string* proxy_conn_h = req.header("proxy-connection");
      // HTTP/1.0 closes unless keep-alive is asked for, and 1.1 stays open unless close is asked
      // for. Worked out now because `req` is replaced before the next round. Proxy-Connection
      // counts too, as some clients send it to proxies instead of Connection.
      bool client_close = version == "HTTP/1.0"
                              ? !((conn_h && contains_token_ci(*conn_h, "keep-alive")) ||
                                  (proxy_conn_h && contains_token_ci(*proxy_conn_h, "keep-alive")))
                              : ((conn_h && contains_token_ci(*conn_h, "close")) ||
                                 (proxy_conn_h && contains_token_ci(*proxy_conn_h, "close")));
      Framing req_body;
      if (!body_framing(req, false, 0, false, req_body)) {
        co_await http_error(*client, "400 Bad Request");
        co_return;
      }
      scope.arm(tune.tcp_idle_timeout);
      // The upstream connection is reused while requests go to the same host and port. Routing,
      // trackers and dialing therefore run per upstream connection, not per request.
      if (!upstream || dest->to_string() != current.to_string()) {
        if (upstream) {
          scope.detach(upstream.get());
          // The reader refers to the stream, so it is dropped first.
          ur.reset();
          upstream.reset();
        }
        Metadata m = base;
        m.destination = *dest;
        auto d = co_await ctx.router().route(m, nullptr);
        // Only a plain route can be forwarded here; all other decisions end the connection, with a
        // 403 unless the decision says to drop silently.
        if (d.kind != RouteDecision::Kind::route) {
          ctx.logger().info("inbound/mixed[{}]: rejected request to {}", tag, m.destination.to_string());
          if (!d.drop) co_await http_error(*client, "403 Forbidden");
          co_return;
        }
        // The controller may be listing this connection from another thread right now: the route is
        // replaced whole.
        t.set_route(listed_route(m, d));
        t.routed = true;
        for (const auto& tracker : conns.trackers()) {
          Stream* before = client.get();
          client = tracker->routed_connection(std::move(client), m, d.rule.get(), *d.outbound);
          if (client.get() != before) {
            scope.detach(before);
            if (!client) co_return;
            scope.attach(client.get());
          }
        }
        auto dialed = co_await d.outbound->dial(m);
        if (!dialed) {
          ctx.logger().error("outbound/{}[{}]: {}", d.outbound->type(), d.outbound->tag(), dialed.error());
          co_await http_error(*client, "502 Bad Gateway");
          co_return;
        }
        upstream = std::move(*dialed);
        scope.attach(upstream.get());
        ur.emplace(*upstream);
        current = *dest;
      }
      // Request head in origin form, without the proxy's own headers.
      std::string out = fmt::format("{} {} {}\r\n", req.first[0], path, version);
      bool expect_continue = false;
      bool has_host = false;
      for (const auto& [k, v] : req.headers) {
        if (equal_ci(k, "proxy-connection") || equal_ci(k, "proxy-authorization")) continue;
        // Expect is left out because the 100 response is produced here. A server that saw it might
        // send a second one.
        if (equal_ci(k, "expect") && equal_ci(v, "100-continue")) {
          expect_continue = true;
          continue;
        }
        if (equal_ci(k, "host")) has_host = true;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
      }
      // A request may name its host only in the URI. The origin form sent on has lost that, so it
      // is put back as a header.
      if (!has_host) out += fmt::format("Host: {}\r\n", authority);
      out += "\r\n";
      co_await upstream->write_all(asio::buffer(out));
      up.add(out.size());  // heads are traffic too, and often all of a small request
      // We answer the client's expectation ourselves, since the body is forwarded at once.
      if (expect_continue && req_body.kind != Framing::none) {
        co_await client->write_all(asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
      }
      // The request body goes out completely before the response is read, so the 100 above has to
      // come first: a client waiting for it would not send its body.
      co_await forward_body(r, *upstream, req_body, up);
      HttpHead resp;
      int status = 0;
      // A request can get several interim 1xx responses before the final one. Each is passed on,
      // and the loop ends at a status of 200 or more, or at 101, after which no further head
      // follows.
      for (;;) {
        auto e = co_await read_head(*ur, tune.max_header_bytes, true, resp);
        if (e != HeadError::none) {
          co_await http_error(*client, "502 Bad Gateway");
          co_return;
        }
        auto [p, ec] = std::from_chars(resp.first[1].data(), resp.first[1].data() + resp.first[1].size(), status);
        if (ec != std::errc() || resp.first[1].size() != 3 || status < 100) {
          co_await http_error(*client, "502 Bad Gateway");
          co_return;
        }
        std::string rh = fmt::format("{} {}{}{}\r\n", resp.first[0], resp.first[1], resp.first[2].empty() ? "" : " ",
                                     resp.first[2]);
        for (const auto& [k, v] : resp.headers) rh += k + ": " + v + "\r\n";
        rh += "\r\n";
        co_await client->write_all(asio::buffer(rh));
        down.add(rh.size());
        if (status >= 200 || status == 101) break;
      }
      if (status == 101) {
        // Protocol switch: from here on both sides talk directly.
        scope.disarm();
        // Both readers may hold bytes that arrived behind the heads. relay() works on the streams
        // and would not see them, so they are written first.
        std::string to_client = ur->take_rest();
        if (!to_client.empty()) co_await client->write_all(asio::buffer(to_client));
        down.add(to_client.size());
        std::string to_server = r.take_rest();
        if (!to_server.empty()) co_await upstream->write_all(asio::buffer(to_server));
        up.add(to_server.size());
        co_await relay(*client, *upstream, t, conns.upload_total, conns.download_total,
                       RelayTiming{tune.tcp_idle_timeout, tune.half_close_timeout, tune.relay_buffer});
        co_return;
      }
      Framing resp_body;
      // HEAD is passed along because its response has no body even when it names a length.
      if (!body_framing(resp, true, status, req.first[0] == "HEAD", resp_body)) {
        co_return;  // contradictory lengths: the client sees the connection end
      }
      co_await forward_body(*ur, *client, resp_body, down);
      const std::string* rc = resp.header("connection");
      bool server_close = resp_body.kind == Framing::until_eof || (rc && contains_token_ci(*rc, "close")) ||
                          (resp.first[0] == "HTTP/1.0" && !(rc && contains_token_ci(*rc, "keep-alive")));
      if (client_close) co_return;
      // A body that ends with the connection can be shown to the client only by closing its side
      // as well.
      if (resp_body.kind == Framing::until_eof) co_return;
      // The server ends its connection but the client may go on. With `upstream` empty, the next
      // request dials again even to the same destination.
      if (server_close) {
        scope.detach(upstream.get());
        ur.reset();
        upstream.reset();
      }
      // The next request on this connection.
      scope.arm(tune.handshake_timeout);
      // Each request starts from an empty head and is authorized on its own; credentials given
      // earlier on the connection do not carry over.
      req = HttpHead{};
      auto e = co_await read_head(r, tune.max_header_bytes, false, req);
      bool good_next = co_await check_head(*client, e);
      if (!good_next) co_return;
      bool authorized_next = co_await authorize(*client, req, base);
      if (!authorized_next) co_return;
      // A tunnel can be opened only by the first request of a connection.
      if (req.first[0] == "CONNECT") {
        co_await http_error(*client, "400 Bad Request");
        co_return;
      }
    }
  }
};

MixedInbound::MixedInbound(ServiceContext& ctx, std::string tag, MixedOptions options)
    : Inbound("mixed", tag), impl_(std::make_shared<Impl>(ctx, tag, std::move(options))) {}

MixedInbound::~MixedInbound() { (void)close(); }

// Listens in one stage only and does nothing in the others. Binding happens right here, so a port
// in use is returned as an error, and accepting then goes on in the background. Nothing is added
// to the close list, because close() does the cleanup.
Status MixedInbound::start(Stage stage, CloseList&) {
  if (stage != Stage::start) return {};
  if (auto s = impl_->listen(); !s) return s;
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->accept_loop(), asio::detached);
  return {};
}

Status MixedInbound::close() {
  // The exchange lets only the first caller through, so the destructor's call after an explicit
  // close() does nothing.
  if (impl_->closed.exchange(true)) return {};
  if (impl_->acceptor) {
    // Closed on its own executor, where the accept loop runs; the wait is bounded, and whatever it
    // shares with the posted step is owned jointly so a late step touches nothing freed.
    auto impl = impl_;
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(impl->acceptor->get_executor(), [impl, done] {
      boost::system::error_code ec;
      impl->acceptor->close(ec);
      done->set_value();
    });
    // Needs the acceptor's loop to be running on another thread. Called from that loop's own
    // thread, it would block the very step it waits for until the 2 seconds are over.
    if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ctx_warn_slow_close(impl->ctx, impl->tag);
    }
  }
  return {};
}

// Holds the real port after start(), also when the configured one is 0. Before that it is a
// default endpoint.
tcp::endpoint MixedInbound::local_endpoint() const { return impl_->bound; }

// Registers the type "mixed" with two functions: one decodes the options, the other builds the
// inbound from them. They belong together, because the second casts the record to MixedOptions
// without a check and relies on the first having made it.
void register_mixed_inbound(Registries& r) {
  r.inbounds.add(
      "mixed",
      [](Object& o) {
        auto rec = std::make_shared<MixedOptions>();
        rec->listen = o.string("listen");
        // The range limit makes the narrowing cast lossless. A missing port is a matter for the
        // option reader.
        rec->listen_port = static_cast<uint16_t>(o.integer("listen_port", 0, 65535));
        for (const auto& [v, p] : o.list("users")) {
          Object u(*v, p);
          ProxyUser user{u.string("username"), u.string("password")};
          u.finish();
          rec->users.push_back(std::move(user));
        }
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Inbound>> {
        return std::shared_ptr<Inbound>(std::make_shared<MixedInbound>(ctx, tag, static_cast<const MixedOptions&>(rec)));
      });
}

}  // namespace zv::engine
