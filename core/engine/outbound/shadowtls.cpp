// The shadowtls outbound: a detour that makes the connection under another protocol (shadowsocks, as the
// converter pairs them) look like TLS to a real site. The client runs a genuine TLS handshake with that
// site, relayed by the shadowtls server, and then carries the inner protocol's bytes on the same
// connection. Version 1 sends them raw once the handshake ends (TLS 1.2 only, so the server can see the
// end); version 2 wraps them in application-data records, the first one opened by an HMAC of everything
// the site sent during the handshake, keyed by the password, by which the server tells us from a browser.
// The connection goes to the shadowtls server whatever destination the inner protocol asks for: that
// protocol's own server sits behind it.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"

namespace zv::engine {

namespace {

constexpr uint8_t kApplicationData = 0x17;
constexpr size_t kMaxRecord = 16384;
constexpr size_t kHmacSize = 8;

struct ShadowTlsOptions : ServerOptions {
  int version = 1;
  std::string password;
  std::optional<TlsOptions> tls;
};

// HMAC-SHA1 keyed by the password over every byte read through it, for the version 2 handshake.
class HashingStream final : public Stream {
 public:
  HashingStream(StreamPtr inner, const std::string& password) : inner_(std::move(inner)) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(password.data()), password.size(), params);
  }
  ~HashingStream() override {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  HashingStream(const HashingStream&) = delete;
  HashingStream& operator=(const HashingStream&) = delete;

  task<size_t> read_some(asio::mutable_buffer b) override {
    size_t n = co_await inner_->read_some(b);
    if (hashing_) EVP_MAC_update(ctx_, static_cast<const unsigned char*>(b.data()), n);
    co_return n;
  }
  task<void> write_all(asio::const_buffer b) override { co_await inner_->write_all(b); }
  task<void> wait_readable() override { co_await inner_->wait_readable(); }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

  // The first bytes of the HMAC over what was read so far; reads are no longer hashed afterwards.
  std::string finish() {
    hashing_ = false;
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_MAC_final(ctx_, out, &n, sizeof out);
    return std::string(reinterpret_cast<char*>(out), std::min(n, kHmacSize));
  }

 private:
  StreamPtr inner_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool hashing_ = true;
};

// Version 2 data: application-data records carrying the inner protocol's bytes as they are; the first
// record we send begins with the handshake's HMAC.
class RecordStream final : public Stream {
 public:
  RecordStream(StreamPtr inner, std::string first_prefix) : inner_(std::move(inner)), prefix_(std::move(first_prefix)) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return 0;
    while (left_ == 0) {
      std::string head;
      if (!co_await read_at_least(*inner_, head, 5)) co_return 0;
      auto type = static_cast<uint8_t>(head[0]);
      left_ = static_cast<size_t>(static_cast<uint8_t>(head[3]) << 8 | static_cast<uint8_t>(head[4]));
      if (type != kApplicationData) {
        throw stream_error(fmt::format("shadowtls: the server sent a record of type {} where data was expected", type));
      }
      if (left_ > kMaxRecord + 256) throw stream_error("shadowtls: the server sent an oversized record");
    }
    size_t n = co_await inner_->read_some(asio::buffer(b.data(), std::min(b.size(), left_)));
    if (n == 0) throw stream_error("shadowtls: the connection ended inside a record");
    left_ -= n;
    co_return n;
  }

  task<void> write_all(asio::const_buffer b) override {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    std::string out;
    do {
      size_t room = kMaxRecord - prefix_.size();
      size_t n = std::min(left, room);
      size_t len = prefix_.size() + n;
      out += static_cast<char>(kApplicationData);
      out += "\x03\x03";
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len & 0xFF);
      out += std::exchange(prefix_, {});
      out.append(p, n);
      p += n;
      left -= n;
    } while (left > 0);
    co_await inner_->write_all(asio::buffer(out));
  }

  task<void> wait_readable() override { co_await inner_->wait_readable(); }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  StreamPtr inner_;
  std::string prefix_;
  size_t left_ = 0;
};

class ShadowTlsOutbound final : public ServerOutbound {
 public:
  ShadowTlsOutbound(ServiceContext& ctx, std::string tag, const ShadowTlsOptions& o, std::shared_ptr<TlsConnector> tls)
      : ServerOutbound(ctx, "shadowtls", std::move(tag), o, std::nullopt), version_(o.version), password_(o.password),
        handshake_(std::move(tls)) {
    set_networks(static_cast<uint8_t>(Network::tcp));
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata&) override {
    co_return fail(fmt::format("{}: shadowtls carries TCP only", tag()));
  }

 private:
  task<Result<StreamPtr>> open_tcp(const Metadata& m, const Destination&) override {
    Deadline deadline(co_await asio::this_coro::executor, dial_timeout());
    auto conn = co_await dialer_.dial_tcp(m, server_);
    if (!conn) co_return std::move(conn).take_error();
    StreamPtr s = std::move(*conn);
    HashingStream* hashing = nullptr;
    if (version_ == 2) {
      auto h = std::make_unique<HashingStream>(std::move(s), password_);
      hashing = h.get();
      s = std::move(h);
    }
    auto t = co_await handshake_->handshake(std::move(s), deadline);
    deadline.cancel();
    if (!t) co_return fail(fmt::format("{}: handshake with {}: {}", name(), handshake_->name(), t.error()));
    StreamPtr raw = leave_tls(std::move(*t));
    if (version_ == 1) co_return raw;
    std::string mac = hashing->finish();
    co_return StreamPtr(std::make_unique<RecordStream>(std::move(raw), std::move(mac)));
  }

  int version_;
  std::string password_;
  std::shared_ptr<TlsConnector> handshake_;
};

}  // namespace

void register_shadowtls_outbound(Registries& r) {
  r.outbounds.add(
      "shadowtls",
      [](Object& o) {
        auto rec = std::make_shared<ShadowTlsOptions>();
        read_server_options(o, *rec);
        rec->version = static_cast<int>(o.integer("version", 1, 3, 1));
        rec->password = o.string("password");
        rec->tls = read_tls_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const ShadowTlsOptions&>(rec);
        if (o.version == 3) return fail("shadowtls version 3 is not supported yet");
        if (o.version == 2 && o.password.empty()) return fail("shadowtls version 2 needs a password");
        if (!o.tls || !o.tls->enabled) return fail("shadowtls needs tls enabled (the handshake is the disguise)");
        TlsOptions t = *o.tls;
        // Version 1 relies on the server seeing the handshake end, which TLS 1.3 hides.
        if (o.version == 1) t.max_version = "1.2";
        auto tls = TlsConnector::create(t, o.server);
        if (!tls) return std::move(tls).take_error();
        return std::shared_ptr<Outbound>(std::make_shared<ShadowTlsOutbound>(ctx, tag, o, std::move(*tls)));
      });
}

}  // namespace zv::engine
