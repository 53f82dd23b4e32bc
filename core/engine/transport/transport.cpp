#include "engine/transport/transport.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/transport/h2.hpp"
#include "engine/base/stream.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

size_t random_index(size_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

bool safe_header_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string upgrade_request(const TransportOptions& o, const std::string& host, bool websocket,
                            const std::string& key, const std::string& early) {
  std::string req = fmt::format("GET {} HTTP/1.1\r\n", o.path.empty() ? "/" : o.path);
  bool has_host = false;
  for (const auto& [k, v] : o.headers) has_host = has_host || iequal(k, "Host");
  if (!has_host) req += fmt::format("Host: {}\r\n", o.host.empty() ? host : o.host);
  req += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  if (websocket) req += fmt::format("Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n", key);
  for (const auto& [k, v] : o.headers) req += fmt::format("{}: {}\r\n", k, v);
  if (!early.empty()) {
    req += fmt::format("{}: {}\r\n", o.early_data_header_name.empty() ? "Sec-WebSocket-Protocol" : o.early_data_header_name,
                       early);
  }
  req += "\r\n";
  return req;
}

}  // namespace

task<std::string> read_response_head(Stream& s, std::string& rest) {
  std::string buf;
  char tmp[2048];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = buf.substr(end + 4);
      buf.resize(end);
      co_return buf;
    }
    if (buf.size() > 16384) throw std::runtime_error("response head too large");
    size_t n = co_await s.read_some(asio::buffer(tmp));
    if (n == 0) throw std::runtime_error("server closed the connection before its response head ended");
    buf.append(tmp, n);
  }
}

namespace {

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    pos += 2;
    size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequal(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

void check_switch(const std::string& head) {
  if (!head.starts_with("HTTP/1.1 101")) {
    throw std::runtime_error(fmt::format("upgrade refused: {}", head.substr(0, head.find("\r\n"))));
  }
}

std::string accept_for(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[20];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<char*>(md), n));
}

// WebSocket framing: binary frames out (masked, as a client must), data frames in; a close frame ends the
// stream.
class WebSocketStream final : public Stream {
 public:
  WebSocketStream(StreamPtr inner, std::string rest) : inner_(std::move(inner)) {
    if (!rest.empty()) {
      rx_cap_ = std::max(kReadAhead, rest.size());
      rx_ = std::make_unique_for_overwrite<char[]>(rx_cap_);
      std::memcpy(rx_.get(), rest.data(), rest.size());
      rx_end_ = rest.size();
    }
  }

  // The read-ahead buffer is held only while frames arrive; an idle connection keeps none.
  bool readable_now() override { return closed_ || rx_start_ < rx_end_ || inner_->readable_now(); }
  task<void> wait_readable() override {
    // After a close frame the next read ends the stream at once, whatever the connection under it does.
    if (closed_ || rx_start_ < rx_end_) co_return;
    release_rx();
    co_await inner_->wait_readable();
  }

  // Servers often send small frames (2 KiB each is common), so one read hands out the payloads of all
  // frames already here, not one frame at a time: that is a write per buffer down the relay instead of a
  // write per frame.
  task<size_t> read_some(asio::mutable_buffer b) override {
    auto* out = static_cast<char*>(b.data());
    for (;;) {
      size_t done = 0;
      while (done < b.size()) {
        if (payload_left_ > 0) {
          size_t n = std::min<uint64_t>({payload_left_, rx_end_ - rx_start_, b.size() - done});
          if (n == 0) break;
          if (data_frame_) {
            std::memcpy(out + done, rx_.get() + rx_start_, n);
            done += n;
          }
          rx_start_ += n;
          payload_left_ -= n;
          continue;
        }
        if (closed_ || !take_head()) break;
      }
      if (done > 0) co_return done;
      if (closed_ && payload_left_ == 0) co_return 0;
      if (payload_left_ >= kDirect && data_frame_ && rx_start_ == rx_end_) {
        // A large payload goes straight to the caller.
        size_t n = co_await inner_->read_some(asio::buffer(out, std::min<uint64_t>(payload_left_, b.size())));
        if (n == 0) throw stream_error("websocket: stream ended inside a frame");
        payload_left_ -= n;
        co_return n;
      }
      // Read ahead: frame heads usually arrive together with their payloads and the next frames. What is
      // left here is at most part of a frame head.
      if (!rx_) {
        rx_cap_ = kReadAhead;
        rx_ = std::make_unique_for_overwrite<char[]>(rx_cap_);
        rx_start_ = rx_end_ = 0;
      }
      std::memmove(rx_.get(), rx_.get() + rx_start_, rx_end_ - rx_start_);
      rx_end_ -= rx_start_;
      rx_start_ = 0;
      size_t got = co_await inner_->read_some(asio::buffer(rx_.get() + rx_end_, rx_cap_ - rx_end_));
      if (got == 0) {
        // The end of the stream between frames ends the stream too; inside one it is an error.
        if (payload_left_ > 0 || rx_end_ > rx_start_) throw stream_error("websocket: stream ended inside a frame");
        co_return 0;
      }
      rx_end_ += got;
    }
  }

  // One frame per write, masked into a buffer of this write's own in pieces of at most kPiece bytes: the
  // buffer is not cleared first, and stays small enough to come from the heap rather than fresh pages.
  task<void> write_all(asio::const_buffer b) override {
    if (b.size() == 0) co_return;
    size_t n = b.size();
    auto tx = std::make_unique_for_overwrite<uint8_t[]>(14 + std::min(n, kPiece));
    size_t h = 0;
    tx[h++] = 0x82;
    if (n < 126) {
      tx[h++] = static_cast<uint8_t>(0x80 | n);
    } else if (n < 65536) {
      tx[h++] = 0x80 | 126;
      tx[h++] = static_cast<uint8_t>(n >> 8);
      tx[h++] = static_cast<uint8_t>(n);
    } else {
      tx[h++] = 0x80 | 127;
      for (int i = 7; i >= 0; --i) tx[h++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i));
    }
    uint8_t mask[4];
    RAND_bytes(mask, 4);
    std::memcpy(tx.get() + h, mask, 4);
    h += 4;
    uint32_t m32;
    std::memcpy(&m32, mask, 4);
    uint64_t m64 = static_cast<uint64_t>(m32) << 32 | m32;
    const auto* in = static_cast<const uint8_t*>(b.data());
    // Pieces start at multiples of 8 into the payload, so each starts at the mask's first byte.
    for (size_t done = 0; done < n;) {
      size_t len = std::min(n - done, kPiece);
      uint8_t* out = tx.get() + h;
      const uint8_t* src = in + done;
      size_t i = 0;
      for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= m64;
        std::memcpy(out + i, &w, 8);
      }
      for (; i < len; ++i) out[i] = src[i] ^ mask[i & 3];
      co_await inner_->write_all(asio::buffer(tx.get(), h + len));
      done += len;
      h = 0;
    }
  }

  // WebSocket has no half-close, and nothing on the wire stands in for one: a server takes a connection
  // that ends without a close frame as broken, and one that answers a close frame with its own stops
  // its answer too; either way it may drop what it still holds for the target. So the end of writing is
  // left to the protocol inside (vmess has an end mark) and the connection ends with close().
  void shutdown_write() override {}
  task<void> end_write() override { co_return; }
  void close() override { inner_->close(); }

 private:
  static constexpr size_t kReadAhead = 64 * 1024;
  static constexpr uint64_t kDirect = 16 * 1024;
  static constexpr size_t kPiece = 64 * 1024;  // a multiple of 8

  void release_rx() {
    rx_.reset();
    rx_cap_ = rx_start_ = rx_end_ = 0;
  }

  // Takes the next frame head when all of it is buffered; false otherwise.
  bool take_head() {
    size_t have = rx_end_ - rx_start_;
    if (have < 2) return false;
    auto u8 = [&](size_t i) { return static_cast<uint8_t>(rx_[rx_start_ + i]); };
    uint8_t op = u8(0) & 0x0F;
    if ((u8(1) & 0x80) != 0) throw stream_error("websocket: masked frame from the server");
    uint64_t len = u8(1) & 0x7F;
    size_t head = len == 126 ? 4 : len == 127 ? 10 : 2;
    if (have < head) return false;
    if (head == 4) len = static_cast<uint64_t>(u8(2)) << 8 | u8(3);
    if (head == 10) {
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = len << 8 | u8(i);
    }
    rx_start_ += head;
    if (op == 0x8) {
      closed_ = true;
      data_frame_ = false;
    } else {
      data_frame_ = op == 0x0 || op == 0x1 || op == 0x2;
    }
    payload_left_ = len;
    return true;
  }

  StreamPtr inner_;
  std::unique_ptr<char[]> rx_;
  size_t rx_cap_ = 0, rx_start_ = 0, rx_end_ = 0;
  uint64_t payload_left_ = 0;
  bool data_frame_ = false;
  bool closed_ = false;
};

// Opens the WebSocket on first use when early data is configured, so the first bytes ride in the
// upgrade request.
class EarlyDataStream final : public Stream {
 public:
  EarlyDataStream(StreamPtr inner, TransportOptions o, std::string host)
      : inner_(std::move(inner)), o_(std::move(o)), host_(std::move(host)) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (!ws_) co_await open({});
    co_return co_await ws_->read_some(b);
  }
  task<void> write_all(asio::const_buffer b) override {
    if (ws_) {
      co_await ws_->write_all(b);
      co_return;
    }
    size_t early = std::min<size_t>(b.size(), o_.max_early_data);
    co_await open(std::string_view(static_cast<const char*>(b.data()), early));
    if (b.size() > early) co_await ws_->write_all(asio::buffer(static_cast<const char*>(b.data()) + early, b.size() - early));
  }
  void shutdown_write() override { (ws_ ? *ws_ : *inner_).shutdown_write(); }
  task<void> end_write() override {
    if (ws_) co_await ws_->end_write();
  }
  void close() override { (ws_ ? *ws_ : *inner_).close(); }
  bool readable_now() override { return ws_ && ws_->readable_now(); }
  task<void> wait_readable() override {
    if (ws_) co_await ws_->wait_readable();
  }

 private:
  task<void> open(std::string_view early) {
    if (opening_) throw stream_error("websocket: concurrent open");
    opening_ = true;
    std::string key = random_key();
    std::string req = upgrade_request(o_, host_, true, key, base64_encode(early, Base64Alphabet::UrlSafe, false));
    co_await inner_->write_all(asio::buffer(req));
    std::string rest;
    try {
      std::string head = co_await read_response_head(*inner_, rest);
      check_switch(head);
    } catch (const boost::system::system_error&) {
      throw;
    } catch (const std::exception& e) {
      throw stream_error(fmt::format("websocket: {}", e.what()));
    }
    ws_ = std::make_unique<WebSocketStream>(std::move(inner_), std::move(rest));
  }
  static std::string random_key() {
    unsigned char k[16];
    RAND_bytes(k, sizeof k);
    return base64_encode(std::string_view(reinterpret_cast<char*>(k), sizeof k));
  }
  StreamPtr inner_;
  TransportOptions o_;
  std::string host_;
  std::unique_ptr<WebSocketStream> ws_;
  bool opening_ = false;
};

}  // namespace

std::optional<TransportOptions> read_transport_options(Object& parent, const std::optional<TlsOptions>& tls) {
  auto o = parent.object("transport");
  if (!o) return std::nullopt;
  TransportOptions t;
  t.type = o->string("type");
  if (t.type == "ws" || t.type == "httpupgrade") {
    t.path = o->string("path", "/");
    if (t.path.empty()) t.path = "/";
    if (t.path.front() != '/') t.path.insert(0, "/");
    if (!safe_header_text(t.path) || t.path.find(' ') != std::string::npos) o->fail("path", "invalid path");
    if (auto h = o->object("headers")) {
      for (const auto& [k, v] : parent.get("transport")->at("headers").items()) {
        h->accept(k);
        std::string value = v.is_array() && !v.empty() ? v.front().get<std::string>() : v.is_string() ? v.get<std::string>() : "";
        if (!v.is_string() && !v.is_array()) h->fail(k, "header value must be text");
        if (k.empty() || !safe_header_text(k) || k.find(':') != std::string::npos || !safe_header_text(value)) {
          h->fail(k, "invalid header");
        }
        t.headers.emplace_back(k, value);
      }
      h->finish();
    }
    if (t.type == "httpupgrade") t.host = o->string("host");
    if (t.type == "ws") {
      t.max_early_data = static_cast<uint32_t>(o->integer("max_early_data", 0, 1 << 20));
      t.early_data_header_name = o->string("early_data_header_name");
      if (!safe_header_text(t.early_data_header_name) || t.early_data_header_name.find(':') != std::string::npos) {
        o->fail("early_data_header_name", "invalid header name");
      }
    }
  } else if (t.type == "http") {
    t.hosts = o->strings("host");
    for (const auto& h : t.hosts) {
      if (h.empty() || !safe_header_text(h) || h.find(' ') != std::string::npos) o->fail("host", "invalid host");
    }
    t.path = o->string("path", "/");
    if (t.path.empty()) t.path.push_back('/');
    if (t.path.front() != '/') t.path.insert(0, "/");
    if (!safe_header_text(t.path) || t.path.find(' ') != std::string::npos) o->fail("path", "invalid path");
  } else if (t.type == "grpc") {
    t.service_name = o->string("service_name");
    if (!safe_header_text(t.service_name) ||
        std::any_of(t.service_name.begin(), t.service_name.end(), [](char c) { return c == ' ' || c == '?' || c == '#'; })) {
      o->fail("service_name", "invalid service name");
    }
  } else if (t.type == "quic") {
    if (tls) t.quic_tls = std::make_shared<const TlsOptions>(*tls);
  } else {
    o->fail("type", fmt::format("unknown transport type \"{}\"", t.type));
  }
  o->finish();
  return t;
}

void apply_transport_alpn(TlsOptions& tls, const std::optional<TransportOptions>& transport) {
  if (transport && is_h2_transport(*transport) && tls.alpn.empty()) tls.alpn = {"h2"};
  // A browser's hello offers h2 first; a WebSocket or HTTP upgrade needs the server to stay on HTTP/1.1.
  if (transport && (transport->type == "ws" || transport->type == "httpupgrade") && tls.utls && tls.alpn.empty()) {
    tls.alpn = {"http/1.1"};
  }
}

bool is_h2_transport(const TransportOptions& o) { return o.type == "http" || o.type == "grpc"; }

std::optional<std::string> h2_alpn_refusal(Stream& inner, const TransportOptions& o, bool over_tls) {
  // A server that chose another protocol would answer the HTTP/2 preface in that one.
  if (std::string chosen = over_tls ? negotiated_alpn(inner) : std::string(); !chosen.empty() && chosen != "h2") {
    return fmt::format("{}: the server chose ALPN \"{}\" instead of h2", o.type, chosen);
  }
  return std::nullopt;
}

StreamPtr open_transport_stream(const std::shared_ptr<H2Session>& session, const TransportOptions& o,
                                const std::string& host, bool over_tls, bool owns_session) {
  // The request goes out with the first bytes; the response is judged on the first read, where the
  // protocol's own answer watch covers a silent server.
  H2Request r;
  r.scheme = over_tls ? "https" : "http";
  if (o.type == "http") {
    r.method = "PUT";
    r.authority = o.hosts.empty() ? host : o.hosts[o.hosts.size() == 1 ? 0 : random_index(o.hosts.size())];
    r.path = o.path;
  } else {
    r.method = "POST";
    r.authority = host;
    r.path = "/" + o.service_name + "/Tun";
    r.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  }
  auto s = open_h2_stream(session, r, o.type == "grpc" ? H2Check::grpc : H2Check::http, owns_session);
  if (o.type == "grpc") s = gun_stream(std::move(s));
  return s;
}

task<Result<StreamPtr>> open_transport(StreamPtr inner, const TransportOptions& o, const std::string& host,
                                       Deadline& deadline) {
  if (is_h2_transport(o)) {
    inner->close();
    co_return fail(fmt::format("{}: HTTP/2 transports open through their outbound's session pool", o.type));
  }
  if (o.type == "ws" && o.max_early_data > 0) {
    co_return StreamPtr(std::make_unique<EarlyDataStream>(std::move(inner), o, host));
  }
  deadline.watch(inner.get());
  try {
    std::string key;
    if (o.type == "ws") {
      unsigned char k[16];
      RAND_bytes(k, sizeof k);
      key = base64_encode(std::string_view(reinterpret_cast<char*>(k), sizeof k));
    }
    std::string req = upgrade_request(o, host, o.type == "ws", key, {});
    co_await inner->write_all(asio::buffer(req));
    std::string rest;
    std::string head = co_await read_response_head(*inner, rest);
    check_switch(head);
    if (o.type == "ws") {
      auto accept = header_value(head, "Sec-WebSocket-Accept");
      if (!accept || *accept != accept_for(key)) throw std::runtime_error("websocket: wrong Sec-WebSocket-Accept");
      co_return StreamPtr(std::make_unique<WebSocketStream>(std::move(inner), std::move(rest)));
    }
    co_return with_prefix(std::move(inner), std::move(rest));
  } catch (const std::exception& e) {
    inner->close();
    co_return fail(fmt::format("{}: {}", o.type, handshake_error(deadline, e)));
  }
}

}  // namespace zv::engine
