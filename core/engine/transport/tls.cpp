#include "engine/transport/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/base/stream.hpp"

namespace zv::engine {

namespace {

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "protocol error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::optional<int> tls_version(std::string_view v) {
  if (v.empty()) return 0;
  if (v == "1.0") return TLS1_VERSION;
  if (v == "1.1") return TLS1_1_VERSION;
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  return std::nullopt;
}

constexpr size_t kBioSize = 1 << 17;

// TLS over a stream through a BIO pair: OpenSSL reads and writes memory, this class moves the bytes.
// Bytes OpenSSL produces while reading (rare: key updates) wait for the next write, so the stream keeps
// one reader and one writer.
class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr inner, SSL* ssl, BIO* net) : inner_(std::move(inner)), ssl_(ssl), net_(net) {}
  ~TlsStream() override {
    SSL_free(ssl_);
    BIO_free(net_);
  }

  // Drives the handshake to its end; throws on failure.
  task<void> handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      co_await flush();
      if (r == 1) co_return;
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ) throw std::runtime_error(fmt::format("tls handshake: {}", describe(r, e)));
      if (!co_await fill()) throw std::runtime_error("tls handshake: server closed the connection");
    }
  }

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return 0;
    if (raw_reads_) {
      if (raw_pos_ < raw_left_.size()) {
        size_t n = std::min(b.size(), raw_left_.size() - raw_pos_);
        std::memcpy(b.data(), raw_left_.data() + raw_pos_, n);
        raw_pos_ += n;
        if (raw_pos_ == raw_left_.size()) raw_left_ = {}, raw_pos_ = 0;
        co_return n;
      }
      co_return co_await inner_->read_some(b);
    }
    for (;;) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
      if (r == 1) {
        // Further records that already arrived go into the same read: fewer, larger writes downstream.
        auto* p = static_cast<char*>(b.data());
        size_t more = 0;
        while (n < b.size() && SSL_read_ex(ssl_, p + n, b.size() - n, &more) == 1) n += more;
        ERR_clear_error();
        co_return n;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (e != SSL_ERROR_WANT_READ) throw stream_error(fmt::format("tls read: {}", describe(r, e)));
      if (!co_await fill()) co_return 0;
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    const auto* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      size_t n = 0;
      int r = SSL_write_ex(ssl_, p, left, &n);
      if (r != 1) {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_WRITE) throw stream_error(fmt::format("tls write: {}", describe(r, e)));
      }
      p += n;
      left -= n;
      // Records gather in the BIO until it is full or the data is sealed: one write downstream for many.
      if (r != 1 || left == 0) co_await flush();
    }
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

  [[nodiscard]] std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }

  // Bytes that arrived after the last record OpenSSL took are the first raw ones.
  void switch_to_raw_reads() {
    BIO* rbio = SSL_get_rbio(ssl_);
    size_t pending = BIO_ctrl_pending(rbio);
    raw_left_.resize(pending);
    int n = pending > 0 ? BIO_read(rbio, raw_left_.data(), static_cast<int>(pending)) : 0;
    raw_left_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    raw_reads_ = true;
  }

 private:
  std::string describe(int r, int e) {
    if (e == SSL_ERROR_SSL) return ssl_error_text();
    if (e == SSL_ERROR_SYSCALL && r == 0) return "unexpected end of stream";
    return fmt::format("error {}", e);
  }

  // Both directions move bytes straight between the stream and the BIO pair's own buffers, with no
  // copy of our own in between.
  task<void> flush() {
    for (;;) {
      char* p = nullptr;
      int n = BIO_nread0(net_, &p);
      if (n <= 0) co_return;
      co_await inner_->write_all(asio::buffer(p, static_cast<size_t>(n)));
      BIO_nread(net_, &p, n);
    }
  }

  task<bool> fill() {
    char* p = nullptr;
    int room = BIO_nwrite0(net_, &p);
    if (room <= 0) throw stream_error("tls read: buffer full");
    size_t n = co_await inner_->read_some(asio::buffer(p, static_cast<size_t>(room)));
    if (n == 0) co_return false;
    BIO_nwrite(net_, &p, static_cast<int>(n));
    co_return true;
  }

  StreamPtr inner_;
  SSL* ssl_;
  BIO* net_;
  bool raw_reads_ = false;
  std::string raw_left_;
  size_t raw_pos_ = 0;
};

}  // namespace

bool switch_to_raw_reads(Stream& s) {
  auto* t = dynamic_cast<TlsStream*>(&s);
  if (t == nullptr) return false;
  t->switch_to_raw_reads();
  return true;
}

std::string negotiated_alpn(Stream& s) {
  auto* t = dynamic_cast<TlsStream*>(&s);
  return t == nullptr ? std::string() : t->alpn();
}

std::optional<TlsOptions> read_tls_options(Object& parent) {
  auto o = parent.object("tls");
  if (!o) return std::nullopt;
  TlsOptions t;
  t.enabled = o->boolean("enabled");
  t.server_name = o->string("server_name");
  t.insecure = o->boolean("insecure");
  t.alpn = o->strings("alpn");
  t.min_version = o->string("min_version");
  t.max_version = o->string("max_version");
  t.certificate_public_key_sha256 = o->strings("certificate_public_key_sha256");
  if (auto u = o->object("utls")) {
    t.utls = u->boolean("enabled");
    (void)u->string("fingerprint");
    u->finish();
  }
  if (auto r = o->object("reality")) {
    t.reality = r->boolean("enabled");
    (void)r->string("public_key");
    (void)r->string("short_id");
    r->finish();
  }
  o->finish();
  return t;
}

TlsConnector::~TlsConnector() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<TlsConnector>> TlsConnector::create(const TlsOptions& o, const std::string& fallback_name) {
  if (o.utls) return fail("tls.utls is not supported yet");
  if (o.reality) return fail("tls.reality is not supported yet");
  auto min = tls_version(o.min_version);
  if (!min) return fail(fmt::format("tls.min_version: unknown TLS version \"{}\"", o.min_version));
  auto max = tls_version(o.max_version);
  if (!max) return fail(fmt::format("tls.max_version: unknown TLS version \"{}\"", o.max_version));
  if (*min != 0 && *max != 0 && *min > *max) return fail("tls.min_version is above tls.max_version");
  std::shared_ptr<TlsConnector> c(new TlsConnector());
  for (const auto& pin : o.certificate_public_key_sha256) {
    auto raw = base64_decode(pin);
    if (!raw || raw->size() != 32) {
      return fail(fmt::format("tls.certificate_public_key_sha256: not a base64 SHA-256 digest: \"{}\"", pin));
    }
    c->pins_.push_back(std::move(*raw));
  }
  for (const auto& a : o.alpn) {
    if (a.empty() || a.size() > 255) return fail(fmt::format("tls.alpn: invalid protocol name \"{}\"", a));
    c->alpn_wire_ += static_cast<char>(a.size());
    c->alpn_wire_ += a;
  }
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (c->ctx_ == nullptr) return fail(fmt::format("tls: {}", ssl_error_text()));
  SSL_CTX_set_min_proto_version(c->ctx_, *min == 0 ? TLS1_2_VERSION : *min);
  if (*max != 0) SSL_CTX_set_max_proto_version(c->ctx_, *max);
  SSL_CTX_set_mode(c->ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  c->insecure_ = o.insecure;
  if (!o.insecure && c->pins_.empty()) {
    SSL_CTX_set_default_verify_paths(c->ctx_);
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  }
  c->name_ = o.server_name.empty() ? fallback_name : o.server_name;
  return c;
}

task<Result<StreamPtr>> TlsConnector::handshake(StreamPtr inner, Deadline& deadline) const {
  SSL* ssl = SSL_new(ctx_);
  BIO* internal = nullptr;
  BIO* net = nullptr;
  BIO_new_bio_pair(&internal, kBioSize, &net, kBioSize);
  SSL_set_bio(ssl, internal, internal);
  SSL_set_connect_state(ssl);
  boost::system::error_code ec;
  (void)asio::ip::make_address(name_, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, name_.c_str());
    if (!insecure_ && pins_.empty()) SSL_set1_host(ssl, name_.c_str());
  } else if (!insecure_ && pins_.empty()) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name_.c_str());
  }
  if (!alpn_wire_.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn_wire_.data()),
                        static_cast<unsigned>(alpn_wire_.size()));
  }
  auto stream = std::make_unique<TlsStream>(std::move(inner), ssl, net);
  deadline.watch(stream.get());
  try {
    co_await stream->handshake();
  } catch (const std::exception& e) {
    stream->close();
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) co_return fail(fmt::format("tls handshake: certificate: {}", X509_verify_cert_error_string(v)));
    co_return fail(handshake_error(deadline, e));
  }
  if (!pins_.empty()) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    std::string digest;
    if (cert != nullptr) {
      unsigned char* der = nullptr;
      int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
      if (len > 0) {
        unsigned char md[32];
        unsigned int n = 0;
        EVP_Digest(der, static_cast<size_t>(len), md, &n, EVP_sha256(), nullptr);
        digest.assign(reinterpret_cast<char*>(md), n);
      }
      OPENSSL_free(der);
      X509_free(cert);
    }
    if (std::find(pins_.begin(), pins_.end(), digest) == pins_.end()) {
      stream->close();
      co_return fail("tls handshake: the server's public key matches no pinned key");
    }
  }
  co_return StreamPtr(std::move(stream));
}

}  // namespace zv::engine
