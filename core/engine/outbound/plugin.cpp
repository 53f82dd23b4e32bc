#include "engine/outbound/plugin.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/base/log.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"
#include "engine/transport/transport.hpp"

namespace zv::engine {

namespace {

bool header_safe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

// obfs-local's HTTP mode: the first bytes travel as the body of an upgrade request, the first bytes back
// follow the server's response head.
class ObfsHttpStream final : public Stream {
 public:
  ObfsHttpStream(StreamPtr inner, std::string host, std::string path, uint16_t port)
      : inner_(std::move(inner)), host_(std::move(host)), path_(std::move(path)), port_(port) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (!head_done_) {
      try {
        (void)co_await read_response_head(*inner_, head_);
      } catch (const boost::system::system_error&) {
        throw;
      } catch (const std::exception& e) {
        throw stream_error(fmt::format("obfs: {}", e.what()));
      }
      head_done_ = true;
    }
    if (!head_.empty()) {
      size_t n = std::min(b.size(), head_.size());
      std::memcpy(b.data(), head_.data(), n);
      head_.erase(0, n);
      co_return n;
    }
    co_return co_await inner_->read_some(b);
  }

  task<void> write_all(asio::const_buffer b) override {
    if (sent_request_) {
      co_await inner_->write_all(b);
      co_return;
    }
    sent_request_ = true;
    unsigned char k[16];
    RAND_bytes(k, sizeof k);
    std::string host = port_ == 80 ? host_ : fmt::format("{}:{}", host_, port_);
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.88.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nContent-Length: {}\r\n\r\n",
        path_, host, base64_encode(std::string_view(reinterpret_cast<char*>(k), sizeof k)), b.size());
    req.append(static_cast<const char*>(b.data()), b.size());
    co_await inner_->write_all(asio::buffer(req));
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  StreamPtr inner_;
  std::string host_, path_;
  uint16_t port_;
  bool sent_request_ = false;
  bool head_done_ = false;
  std::string head_;
};

// obfs-local's TLS mode. The connection opens like a TLS 1.2 client resuming a session by ticket
// (RFC 5246, RFC 5077): the first bytes ride in the ClientHello's session ticket extension; the server
// answers with a ServerHello that echoes our session id, a ChangeCipherSpec and a Finished-typed
// handshake record that carries its first bytes. After that both directions are application data records.
constexpr size_t kTlsRecordMax = 16384;            // plaintext limit; obfs-server mis-frames longer records
constexpr size_t kTlsIncomingMax = 16384 + 2048;   // the most a TLS 1.2 record may hold on the wire
constexpr size_t kTicketMax = 4096;                // first bytes carried in the ticket; the rest follows in records

// Cipher suites a TLS 1.2 client offers. obfs-server looks for the session ticket extension at a fixed
// place, 138 bytes into the record (measured against it), so the list is sized to put the ticket there
// as the first extension: 5 + 4 + 2 + 32 + 1 + 32 + 2 + 56 + 2 + 2.
constexpr uint16_t kCipherSuites[] = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc023, 0xc027, 0xc024, 0xc028,
                                      0xc009, 0xc013, 0xc00a, 0xc014, 0x009e, 0x009f, 0x0067, 0x006b, 0x0033, 0x0039,
                                      0x009c, 0x009d, 0x003c, 0x003d, 0x002f, 0x0035, 0x000a, 0x00ff};
static_assert(sizeof kCipherSuites == 56);

void put16(std::string& out, size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void put24(std::string& out, size_t v) {
  out += static_cast<char>((v >> 16) & 0xFF);
  put16(out, v & 0xFFFF);
}

void put_extension(std::string& out, uint16_t type, std::string_view body) {
  put16(out, type);
  put16(out, body.size());
  out.append(body);
}

void put_records(std::string& out, const char* p, size_t n) {
  while (n > 0) {
    size_t k = std::min(n, kTlsRecordMax);
    out.append("\x17\x03\x03", 3);
    put16(out, k);
    out.append(p, k);
    p += k;
    n -= k;
  }
}

// The ClientHello record: client_version 1.2, the current time and random bytes, a fresh 32-byte session
// id (RFC 5077 3.4: a client presenting a ticket sends one so that resumption shows as its echo), the
// ticket, the host as server name (RFC 6066; not for an address literal) and the usual 1.2 extensions.
std::string client_hello(std::string_view ticket, const std::string& host, const std::string& session_id) {
  std::string body("\x03\x03", 2);
  auto now = static_cast<uint32_t>(std::time(nullptr));
  put16(body, now >> 16);
  put16(body, now & 0xFFFF);
  unsigned char random[28];
  RAND_bytes(random, sizeof random);
  body.append(reinterpret_cast<const char*>(random), sizeof random);
  body += static_cast<char>(session_id.size());
  body += session_id;
  put16(body, sizeof kCipherSuites);
  for (uint16_t s : kCipherSuites) put16(body, s);
  body.append("\x01\x00", 2);  // compression: null only

  std::string ext;
  put_extension(ext, 0x0023, ticket);
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (ec && !host.empty()) {
    std::string sni;
    put16(sni, host.size() + 3);
    sni += '\0';  // host_name
    put16(sni, host.size());
    sni += host;
    put_extension(ext, 0x0000, sni);
  }
  put_extension(ext, 0x000b, std::string_view("\x01\x00", 2));                           // uncompressed points
  put_extension(ext, 0x000a, std::string_view("\x00\x06\x00\x1d\x00\x17\x00\x18", 8));  // x25519, P-256, P-384
  put_extension(ext, 0x000d,
                std::string_view("\x00\x12\x04\x03\x05\x03\x06\x03\x08\x04\x08\x05\x08\x06\x04\x01\x05\x01\x06\x01",
                                 20));                   // signature algorithms
  put_extension(ext, 0x0017, {});                        // extended master secret
  put16(body, ext.size());
  body += ext;

  std::string record("\x16\x03\x01", 3);
  put16(record, body.size() + 4);
  record += '\x01';  // client_hello
  put24(record, body.size());
  record += body;
  return record;
}

class ObfsTlsStream final : public Stream {
 public:
  ObfsTlsStream(StreamPtr inner, std::string host, Logger& log, std::string name)
      : inner_(std::move(inner)), host_(std::move(host)), log_(log), name_(std::move(name)) {
    unsigned char id[32];
    RAND_bytes(id, sizeof id);
    session_id_.assign(reinterpret_cast<const char*>(id), sizeof id);
  }

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return 0;
    for (;;) {
      if (data_left_ > 0) {
        size_t n = co_await inner_->read_some(asio::buffer(b.data(), std::min(b.size(), data_left_)));
        if (n == 0) broken("obfs: stream ended inside a TLS record");
        data_left_ -= n;
        co_return n;
      }
      rx_.clear();
      if (!co_await read_at_least(*inner_, rx_, 5)) {
        // Closing before any answer is the inner protocol's to explain (a wrong password, say).
        if (rx_.empty() && (state_ == Rx::data || state_ == Rx::server_hello)) co_return 0;
        broken(rx_.empty() ? "obfs: stream ended inside the server's TLS handshake"
                           : "obfs: stream ended inside a TLS record");
      }
      auto type = static_cast<uint8_t>(rx_[0]);
      size_t len = static_cast<size_t>(static_cast<uint8_t>(rx_[3]) << 8 | static_cast<uint8_t>(rx_[4]));
      auto minor = static_cast<uint8_t>(rx_[2]);
      if (rx_[1] != '\x03' || minor < 1 || minor > 3) {
        broken(fmt::format("obfs: not a TLS record from the server (bytes {:02x} {:02x} {:02x})", type,
                           static_cast<uint8_t>(rx_[1]), minor));
      }
      if (len > kTlsIncomingMax) broken(fmt::format("obfs: the server's TLS record of {} bytes is over the limit", len));
      if (type == 0x15) broken("obfs: the server sent a TLS alert");
      if (state_ == Rx::data || (state_ == Rx::finished && type == 0x16)) {
        if (type != 0x17 && state_ == Rx::data) {
          broken(fmt::format("obfs: unexpected TLS record type {} after the handshake", type));
        }
        state_ = Rx::data;
        data_left_ = len;  // an empty record carries nothing; read on
        continue;
      }
      rx_.clear();
      if (!co_await read_at_least(*inner_, rx_, len)) broken("obfs: stream ended inside a TLS record");
      if (state_ == Rx::server_hello) {
        check_server_hello(type);
        state_ = Rx::change_cipher_spec;
      } else if (state_ == Rx::change_cipher_spec) {
        if (type != 0x14 || rx_ != "\x01") broken("obfs: the server's ChangeCipherSpec is missing");
        state_ = Rx::finished;
      } else {
        broken(fmt::format("obfs: unexpected TLS record type {} in the server's handshake", type));
      }
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    const char* p = static_cast<const char*>(b.data());
    size_t n = b.size();
    if (n == 0) co_return;
    tx_.clear();
    if (!hello_sent_) {
      hello_sent_ = true;
      size_t k = std::min(n, kTicketMax);
      tx_ = client_hello(std::string_view(p, k), host_, session_id_);
      p += k;
      n -= k;
    }
    put_records(tx_, p, n);
    co_await inner_->write_all(asio::buffer(tx_));
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  enum class Rx : uint8_t { server_hello, change_cipher_spec, finished, data };

  // A resuming server echoes the session id; a real TLS server doing a full handshake (a fallback behind
  // the obfs port, or no obfs server at all) picks its own.
  void check_server_hello(uint8_t type) const {
    const auto* h = reinterpret_cast<const uint8_t*>(rx_.data());
    size_t hello_len = rx_.size() >= 4 ? (size_t{h[1]} << 16 | size_t{h[2]} << 8 | h[3]) : 0;
    if (type != 0x16 || rx_.size() < 4 + 2 + 32 + 1 || h[0] != 0x02 || hello_len + 4 > rx_.size() ||
        hello_len < 2 + 32 + 1) {
      broken("obfs: the server's answer is not a TLS ServerHello");
    }
    size_t id_len = h[4 + 2 + 32];
    if (id_len != session_id_.size() || hello_len < 2 + 32 + 1 + id_len ||
        rx_.compare(4 + 2 + 32 + 1, id_len, session_id_) != 0) {
      broken("obfs: the server did not resume the TLS session (not an obfs server in tls mode?)");
    }
  }

  // The relay drops stream errors silently; a broken disguise is worth a line in the log.
  [[noreturn]] void broken(const std::string& what) const {
    log_.error("{}: {}", name_, what);
    throw stream_error(what);
  }

  StreamPtr inner_;
  std::string host_;
  Logger& log_;
  std::string name_;
  std::string session_id_;
  bool hello_sent_ = false;
  std::string tx_;
  Rx state_ = Rx::server_hello;
  std::string rx_;
  size_t data_left_ = 0;
};

// v2ray-plugin's server reads Mux.Cool frames from the WebSocket; each connection here is one session
// on its own WebSocket. Frames: metadata length, metadata (session id, status, option, and for a new
// session the network and target), then the payload with its length when the option says so.
class MuxStream final : public Stream {
 public:
  MuxStream(StreamPtr inner, const Destination& target) : inner_(std::move(inner)) {
    std::string meta("\x00\x01\x01\x01\x01", 5);  // session 1, new, with data, TCP
    meta += static_cast<char>(target.port >> 8);
    meta += static_cast<char>(target.port & 0xFF);
    if (target.is_domain()) {
      meta += '\x02';
      meta += static_cast<char>(target.domain.size());
      meta += target.domain;
    } else if (target.address.is_v4()) {
      meta += '\x01';
      auto b = target.address.to_v4().to_bytes();
      meta.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      meta += '\x03';
      auto b = target.address.to_v6().to_bytes();
      meta.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    new_meta_ = std::move(meta);
  }

  task<size_t> read_some(asio::mutable_buffer b) override {
    for (;;) {
      if (data_left_ > 0) {
        size_t n = std::min(b.size(), data_left_);
        if (!rx_.empty()) {
          n = std::min(n, rx_.size());
          std::memcpy(b.data(), rx_.data(), n);
          rx_.erase(0, n);
        } else {
          n = co_await inner_->read_some(asio::buffer(b.data(), n));
          if (n == 0) throw stream_error("mux: stream ended inside a frame");
        }
        data_left_ -= n;
        if (!discard_) co_return n;
        continue;
      }
      if (ended_) co_return 0;
      if (!co_await need(2)) co_return 0;
      size_t meta_len = static_cast<size_t>(static_cast<uint8_t>(rx_[0]) << 8 | static_cast<uint8_t>(rx_[1]));
      if (meta_len < 4 || !co_await need(2 + meta_len)) throw stream_error("mux: malformed frame");
      uint8_t status = static_cast<uint8_t>(rx_[4]);
      bool has_data = (static_cast<uint8_t>(rx_[5]) & 1) != 0;
      bool ours = rx_[2] == 0 && rx_[3] == 1;
      rx_.erase(0, 2 + meta_len);
      if (status == 3 && ours) ended_ = true;
      if (has_data) {
        if (!co_await need(2)) throw stream_error("mux: malformed frame");
        data_left_ = static_cast<size_t>(static_cast<uint8_t>(rx_[0]) << 8 | static_cast<uint8_t>(rx_[1]));
        rx_.erase(0, 2);
        discard_ = !ours || (status != 1 && status != 2);
      }
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    tx_.clear();
    while (left > 0 || !new_meta_.empty()) {
      size_t n = std::min<size_t>(left, 16384);
      std::string meta = new_meta_.empty() ? std::string("\x00\x01\x02\x01", 4) : std::exchange(new_meta_, {});
      if (n == 0) meta[3] = 0;  // a new session without data yet
      tx_ += static_cast<char>(meta.size() >> 8);
      tx_ += static_cast<char>(meta.size() & 0xFF);
      tx_ += meta;
      if (n > 0) {
        tx_ += static_cast<char>(n >> 8);
        tx_ += static_cast<char>(n & 0xFF);
        tx_.append(p, n);
      }
      p += n;
      left -= n;
    }
    co_await inner_->write_all(asio::buffer(tx_));
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  task<bool> need(size_t n) { return read_at_least(*inner_, rx_, n); }

  StreamPtr inner_;
  std::string new_meta_;
  std::string rx_;
  std::string tx_;
  size_t data_left_ = 0;
  bool discard_ = false;
  bool ended_ = false;
};

}  // namespace

Result<PluginConfig> parse_plugin(const std::string& name, const std::string& opts, const std::string& server) {
  bool obfs = name == "obfs-local";
  bool v2ray = name == "v2ray-plugin";
  if (!obfs && !v2ray) {
    return fail(fmt::format("plugin {}: not supported (only obfs-local and v2ray-plugin are built in)", name));
  }
  std::map<std::string, std::string> fields;
  bool tls = false;
  size_t start = 0;
  while (start < opts.size()) {
    size_t end = opts.find(';', start);
    if (end == std::string::npos) end = opts.size();
    std::string_view field(opts.data() + start, end - start);
    start = end + 1;
    if (field.empty()) continue;
    auto eq = field.find('=');
    if (eq == std::string_view::npos) {
      if (v2ray && field == "tls") {
        tls = true;
        continue;
      }
      return fail(fmt::format("plugin_opts: field \"{}\" has no value", field));
    }
    std::string key(field.substr(0, eq));
    std::string value(field.substr(eq + 1));
    if (value.find('=') != std::string::npos) return fail(fmt::format("plugin_opts: value of {} holds \"=\"", key));
    fields[key] = value;
  }
  PluginConfig p;
  p.host = server;
  for (const auto& [k, v] : fields) {
    if (obfs && k == "obfs") {
      // An empty mode ("obfs=;") leaves obfs-local's own default, http.
      if (!v.empty() && v != "http" && v != "tls") return fail(fmt::format("plugin_opts: unknown obfs mode \"{}\"", v));
      p.kind = v == "tls" ? PluginConfig::Kind::obfs_tls : PluginConfig::Kind::obfs_http;
    } else if ((obfs && k == "obfs-host") || (v2ray && k == "host")) {
      if (!v.empty()) p.host = v;
    } else if ((obfs && k == "obfs-uri") || (v2ray && k == "path")) {
      if (!v.empty()) p.path = v.front() == '/' ? v : "/" + v;
    } else if (v2ray && k == "mode") {
      if (!v.empty() && v != "websocket") return fail(fmt::format("plugin_opts: v2ray-plugin mode {} is not supported", v));
    } else if (v2ray && k == "tls") {
      tls = !v.empty() && v != "false" && v != "0";
    } else if (v2ray && k == "mux") {
      // Sessions are always framed the way the server expects; each connection has its own WebSocket.
    } else {
      return fail(fmt::format("plugin_opts: unknown {} option \"{}\"", name, k));
    }
  }
  if (v2ray) p.kind = PluginConfig::Kind::v2ray_websocket;
  if (!header_safe(p.host) || !header_safe(p.path)) return fail("plugin_opts: invalid host or path");
  if (p.kind == PluginConfig::Kind::obfs_tls && p.host.size() > 253) return fail("plugin_opts: obfs-host is too long");
  if (tls) {
    TlsOptions t;
    t.enabled = true;
    t.server_name = p.host;
    auto c = TlsConnector::create(t, p.host);
    if (!c) return std::move(c).take_error();
    p.tls = std::move(*c);
  }
  return p;
}

task<Result<StreamPtr>> apply_plugin(StreamPtr s, const PluginConfig& p, const Destination& server, Deadline& deadline,
                                     Logger& log, const std::string& name) {
  if (p.kind == PluginConfig::Kind::obfs_http) {
    co_return StreamPtr(std::make_unique<ObfsHttpStream>(std::move(s), p.host, p.path, server.port));
  }
  if (p.kind == PluginConfig::Kind::obfs_tls) {
    co_return StreamPtr(std::make_unique<ObfsTlsStream>(std::move(s), p.host, log, name));
  }
  if (p.tls) {
    auto t = co_await p.tls->handshake(std::move(s), deadline);
    if (!t) co_return fail(fmt::format("v2ray-plugin: {}", t.error()));
    s = std::move(*t);
  }
  TransportOptions ws;
  ws.type = "ws";
  ws.host = p.host;
  ws.path = p.path;
  auto r = co_await open_transport(std::move(s), ws, p.host, deadline);
  if (!r) co_return fail(fmt::format("v2ray-plugin: {}", r.error()));
  co_return StreamPtr(std::make_unique<MuxStream>(std::move(*r), server));
}

}  // namespace zv::engine
