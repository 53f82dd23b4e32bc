#include "engine/plugin.hpp"

#include <openssl/rand.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/proxy.hpp"
#include "engine/tls.hpp"
#include "engine/transport.hpp"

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
      if (v == "tls") return fail("plugin_opts: obfs=tls is not supported yet");
      if (v != "http") return fail(fmt::format("plugin_opts: unknown obfs mode \"{}\"", v));
      p.kind = PluginConfig::Kind::obfs_http;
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
  if (obfs && fields.find("obfs") == fields.end()) return fail("plugin_opts: obfs mode missing");
  if (v2ray) p.kind = PluginConfig::Kind::v2ray_websocket;
  if (!header_safe(p.host) || !header_safe(p.path)) return fail("plugin_opts: invalid host or path");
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

task<Result<StreamPtr>> apply_plugin(StreamPtr s, const PluginConfig& p, const Destination& server, Deadline& deadline) {
  if (p.kind == PluginConfig::Kind::obfs_http) {
    co_return StreamPtr(std::make_unique<ObfsHttpStream>(std::move(s), p.host, p.path, server.port));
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
