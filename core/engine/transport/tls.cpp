#include "engine/transport/tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/encoding.hpp"
#include "engine/base/stream.hpp"
#include "engine/transport/read_ahead.hpp"
#include "engine/transport/tls13.hpp"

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

// The bytes between OpenSSL and the stream under it. Both sides are held only while they carry bytes:
// what came in is freed once OpenSSL took all of it, what went out once it was written, so an idle
// connection keeps neither (and OpenSSL gives back its record buffers as well).
struct Wire {
  ReadAhead in;
  std::string out;
};

int wire_write(BIO* b, const char* data, size_t len, size_t* written) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  w->out.append(data, len);
  *written = len;
  return 1;
}

int wire_read(BIO* b, char* data, size_t len, size_t* got) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  size_t n = std::min(len, w->in.size());
  if (n == 0) {
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  std::memcpy(data, w->in.data(), n);
  w->in.consume(n);
  *got = n;
  return 1;
}

long wire_ctrl(BIO* b, int cmd, long, void*) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(w->in.size());
    case BIO_CTRL_WPENDING: return static_cast<long>(w->out.size());
    default: return 0;
  }
}

int wire_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The application traffic secrets of one TLS 1.3 connection, as OpenSSL's key log hands them over: held
// only in that connection's memory, for our record layer to take over from OpenSSL, and wiped after.
struct TrafficSecrets {
  std::string client, server;
  TrafficSecrets() = default;
  TrafficSecrets(const TrafficSecrets&) = delete;
  TrafficSecrets& operator=(const TrafficSecrets&) = delete;
  ~TrafficSecrets() { wipe(); }
  void wipe() {
    for (std::string* s : {&client, &server}) {
      OPENSSL_cleanse(s->data(), s->size());
      s->clear();
    }
  }
};

int secrets_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Lines of the form "CLIENT_TRAFFIC_SECRET_0 <client random> <secret>", in hex; nothing is written
// anywhere.
void keep_traffic_secret(const SSL* ssl, const char* line) {
  auto* secrets = static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, secrets_index()));
  if (secrets == nullptr) return;
  std::string_view l(line);
  std::string* slot = l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")   ? &secrets->client
                      : l.starts_with("SERVER_TRAFFIC_SECRET_0 ") ? &secrets->server
                                                                  : nullptr;
  if (slot == nullptr) return;
  if (auto raw = hex_decode(l.substr(l.rfind(' ') + 1))) {
    *slot = *raw;
    OPENSSL_cleanse(raw->data(), raw->size());
  }
}

BIO_METHOD* wire_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream wire");
    BIO_meth_set_write_ex(bm, wire_write);
    BIO_meth_set_read_ex(bm, wire_read);
    BIO_meth_set_ctrl(bm, wire_ctrl);
    BIO_meth_set_create(bm, wire_create);
    return bm;
  }();
  return m;
}

// TLS over a stream: OpenSSL reads and writes memory through the wire BIO, this class moves the bytes.
// Bytes OpenSSL produces while reading (rare: key updates) wait for the next write, so the stream keeps
// one reader and one writer.
class TlsStream final : public Stream {
 public:
  TlsStream(StreamPtr inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
    BIO* bio = BIO_new(wire_method());
    BIO_set_data(bio, &wire_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_ex_data(ssl_, secrets_index(), &secrets_);
  }
  ~TlsStream() override { SSL_free(ssl_); }

  // Drives the handshake to its end; throws on failure.
  task<void> handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      co_await flush();
      if (r == 1) co_return;
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ) throw std::runtime_error(fmt::format("tls handshake: {}", describe(r, e)));
      if (co_await wire_.in.fill(*inner_, true) == ReadAhead::Filled::end) {
        throw std::runtime_error("tls handshake: server closed the connection");
      }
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
    // Records that arrived meanwhile join the same read: fewer, larger writes downstream. The wait for
    // more happens only while nothing was decrypted yet.
    auto* p = static_cast<char*>(b.data());
    size_t n = 0;
    for (;;) {
      size_t got = 0;
      int r = SSL_read_ex(ssl_, p + n, b.size() - n, &got);
      if (r == 1) {
        n += got;
        if (n == b.size()) co_return n;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      // A close or failure after some data waits for the next read, which meets it again.
      if (n > 0 && e != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        co_return n;
      }
      if (e == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (e != SSL_ERROR_WANT_READ) throw stream_error(fmt::format("tls read: {}", describe(r, e)));
      ReadAhead::Filled f = co_await wire_.in.fill(*inner_, n == 0);
      if (f == ReadAhead::Filled::more) continue;
      co_return n;  // what was decrypted, or 0 at the end of the stream
    }
  }

  // Decrypted bytes, records read ahead, or the peer's close are here, or a read without waiting finds
  // more: what it finds is read ahead, so finding out costs no call of its own.
  bool readable_now() override {
    if (buffered()) return true;
    if (raw_reads_) return inner_->readable_now();
    return wire_.in.take_now(*inner_) != ReadAhead::Filled::later;
  }

  task<void> wait_readable() override {
    if (buffered()) {
      co_return;  // bytes to hand out, or the peer's close, which the next read reports at once
    }
    // A read that finds bytes (or the end, or an error for the next read to throw) spares the separate
    // look for them; only a stream with nothing there yet gives the buffer back for the wait.
    if (!raw_reads_ && wire_.in.take_now(*inner_) != ReadAhead::Filled::later) co_return;
    wire_.in.release();
    SSL_free_buffers(ssl_);
    co_await inner_->wait_readable();
    if (!raw_reads_) wire_.in.waited();
  }

  task<void> write_all(asio::const_buffer b) override {
    const auto* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    // Room for the records of one batch and one past it, taken once for the whole write: appending
    // record by record would grow it afresh, copying what is there, for every batch.
    if (left > 0 && wire_.out.capacity() < kOutRoom) wire_.out.reserve(kOutRoom);
    while (left > 0) {
      size_t n = 0;
      int r = SSL_write_ex(ssl_, p, left, &n);
      if (r != 1) {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_WRITE) throw stream_error(fmt::format("tls write: {}", describe(r, e)));
      }
      p += n;
      left -= n;
      // Records gather on the wire until the data is sealed: one write downstream for many.
      if (r != 1 || left == 0 || wire_.out.size() >= kFlushAt) co_await flush(left > 0);
    }
    SSL_free_buffers(ssl_);  // a no-op while the reader holds part of a record
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

  [[nodiscard]] std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }

  StreamPtr release() { return with_prefix(std::move(inner_), wire_.in.take()); }

  // Bytes that arrived after the last record OpenSSL took are the first raw ones.
  void switch_to_raw_reads() {
    raw_left_ = wire_.in.take();
    raw_reads_ = true;
  }

  // A TLS 1.3 connection goes on in our own record layer, so that it no longer holds OpenSSL's
  // connection state (some 15 KB that its API cannot give back while the connection lives): with the
  // traffic secrets OpenSSL logged, the suite and ALPN it negotiated, and the bytes already read past
  // the handshake. Without read-ahead OpenSSL has taken exactly the handshake's records, so both
  // directions start at their first application record. Null when the connection does not fit (TLS 1.2,
  // another suite), which then stays on OpenSSL.
  StreamPtr own_records() {
    // Needed only here: whether the connection moves or stays, they are gone afterwards.
    struct Wipe {
      TrafficSecrets& s;
      ~Wipe() { s.wipe(); }
    } wipe{secrets_};
    if (SSL_version(ssl_) != TLS1_3_VERSION || SSL_has_pending(ssl_) != 0 || !wire_.out.empty()) return nullptr;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    if (cipher == nullptr) return nullptr;
    StreamPtr own = tls13_stream(inner_, SSL_CIPHER_get_protocol_id(cipher), secrets_.client, secrets_.server,
                                 alpn(), std::string_view(wire_.in.data(), wire_.in.size()));
    if (own) wire_.in.release();
    return own;
  }

 private:
  [[nodiscard]] bool buffered() const {
    return raw_reads_ ? raw_pos_ < raw_left_.size()
                      : SSL_pending(ssl_) > 0 || wire_.in.size() > 0 || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }
  // Small enough for the batch to come from the heap rather than fresh pages each time.
  static constexpr size_t kFlushAt = 64 * 1024;
  static constexpr size_t kOutRoom = kFlushAt + 17 * 1024;

  std::string describe(int r, int e) {
    if (e == SSL_ERROR_SSL) return ssl_error_text();
    if (e == SSL_ERROR_SYSCALL && r == 0) return "unexpected end of stream";
    return fmt::format("error {}", e);
  }

  // With `keep`, more records of the same write follow: unless the reader queued bytes meanwhile, the
  // room serves them.
  task<void> flush(bool keep = false) {
    if (wire_.out.empty()) co_return;
    std::string out = std::exchange(wire_.out, {});
    co_await inner_->write_all(asio::buffer(out));
    if (keep && wire_.out.empty()) {
      out.clear();
      wire_.out.swap(out);
    }
  }

  StreamPtr inner_;
  SSL* ssl_;
  Wire wire_;
  TrafficSecrets secrets_;
  bool raw_reads_ = false;
  std::string raw_left_;
  size_t raw_pos_ = 0;
};

// The system's trusted roots, read and parsed once for the whole process: every verifying context shares
// this one store, so hundreds of TLS nodes cost one parse of the bundle and one copy of it in memory.
X509_STORE* system_roots() {
  static X509_STORE* store = [] {
    X509_STORE* st = X509_STORE_new();
    if (st != nullptr) X509_STORE_set_default_paths(st);
    ERR_clear_error();  // a missing bundle shows as a failed verification, not as a stale error here
    return st;
  }();
  return store;
}

// Contexts hold only what outbounds with the same trust settings share (versions, verification, the
// store); what differs between nodes (name, ALPN, pins) is set on each connection. One context serves
// every connector with the same settings, kept while any of them lives.
using ContextKey = std::tuple<int, int, bool>;

std::shared_ptr<SSL_CTX> shared_context(int min, int max, bool verify) {
  static std::mutex mu;
  static std::map<ContextKey, std::weak_ptr<SSL_CTX>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[ContextKey{min, max, verify}];
  if (auto live = slot.lock()) return live;
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return nullptr;
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, min == 0 ? TLS1_2_VERSION : min);
  if (max != 0) SSL_CTX_set_max_proto_version(raw, max);
  // Record buffers are given back while a connection is idle: by the stream before it waits and after
  // it wrote, not by OpenSSL after every record (an allocation and a free per 16 KiB).
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_keylog_callback(raw, keep_traffic_secret);
  if (verify) {
    X509_STORE* roots = system_roots();
    if (roots != nullptr) SSL_CTX_set1_cert_store(raw, roots);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }
  slot = ctx;
  return ctx;
}

}  // namespace

bool switch_to_raw_reads(Stream& s) {
  auto* t = dynamic_cast<TlsStream*>(&s);
  if (t == nullptr) return tls13_switch_to_raw_reads(s);
  t->switch_to_raw_reads();
  return true;
}

::x509_store_st* tls_system_roots() { return system_roots(); }

StreamPtr leave_tls(StreamPtr s) {
  auto* t = dynamic_cast<TlsStream*>(s.get());
  if (t == nullptr) return tls13_leave(std::move(s));
  return t->release();
}

std::string negotiated_alpn(Stream& s) {
  auto* t = dynamic_cast<TlsStream*>(&s);
  return t == nullptr ? tls13_negotiated_alpn(s) : t->alpn();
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
    t.utls_fingerprint = u->string("fingerprint");
    if (t.utls && !BrowserFingerprint::named(t.utls_fingerprint)) {
      u->fail("fingerprint", fmt::format("unknown fingerprint \"{}\" (known: {})", t.utls_fingerprint,
                                         fmt::join(BrowserFingerprint::names(), ", ")));
    }
    u->finish();
  }
  if (auto r = o->object("reality")) {
    t.reality = r->boolean("enabled");
    t.reality_public_key = r->string("public_key");
    t.reality_short_id = r->string("short_id");
    r->finish();
  }
  o->finish();
  return t;
}

TlsConnector::~TlsConnector() = default;

Result<std::shared_ptr<TlsConnector>> TlsConnector::create(const TlsOptions& o, const std::string& fallback_name) {
  std::optional<BrowserFingerprint> fingerprint;
  if (o.utls) {
    fingerprint = BrowserFingerprint::named(o.utls_fingerprint);
    if (!fingerprint) {
      return fail(fmt::format("tls.utls.fingerprint: unknown fingerprint \"{}\" (known: {})", o.utls_fingerprint,
                              fmt::join(BrowserFingerprint::names(), ", ")));
    }
  }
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
  c->insecure_ = o.insecure;
  c->ctx_ = shared_context(*min, *max, !o.insecure && c->pins_.empty());
  if (c->ctx_ == nullptr) return fail(fmt::format("tls: {}", ssl_error_text()));
  c->name_ = o.server_name.empty() ? fallback_name : o.server_name;
  // A browser's hello and REALITY's sealed session id need our own TLS 1.3 client.
  std::shared_ptr<Tls13Options> own;
  if (o.utls || o.reality) {
    if (*max != 0 && *max < TLS1_3_VERSION) {
      return fail(fmt::format("{} needs TLS 1.3 (tls.max_version is below it)", o.reality ? "tls.reality" : "tls.utls"));
    }
    auto t = std::make_shared<Tls13Options>();
    t->server_name = c->name_;
    t->alpn = o.alpn;
    t->verify = !o.insecure && c->pins_.empty();
    t->pins = c->pins_;
    t->fingerprint = fingerprint;
    own = std::move(t);
  }
  if (o.reality) {
    auto key = base64_decode(o.reality_public_key, Base64Alphabet::UrlSafe);
    if (!key) key = base64_decode(o.reality_public_key);
    if (!key || key->size() != 32) {
      return fail(fmt::format("tls.reality.public_key: not a base64url X25519 key of 32 bytes: \"{}\"",
                              o.reality_public_key));
    }
    auto sid = hex_decode(o.reality_short_id);
    if (o.reality_short_id.size() > 16 || !sid) {
      return fail(fmt::format("tls.reality.short_id: not up to 16 hex digits: \"{}\"", o.reality_short_id));
    }
    own->reality = RealityOptions{std::move(*key), std::move(*sid)};
  }
  c->own_ = std::move(own);
  return c;
}

task<Result<StreamPtr>> TlsConnector::handshake(StreamPtr inner, Deadline& deadline) const {
  if (own_) {
    auto h = co_await tls13_handshake(std::move(inner), *own_, {}, deadline, true);
    if (!h) co_return std::move(h).take_error();
    co_return std::move(h->tls);
  }
  SSL* ssl = SSL_new(ctx_.get());
  if (ssl == nullptr) co_return fail(fmt::format("tls: {}", ssl_error_text()));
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
  auto stream = std::make_unique<TlsStream>(std::move(inner), ssl);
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
  if (StreamPtr own = stream->own_records()) {
    deadline.watch(own.get());
    co_return std::move(own);
  }
  co_return StreamPtr(std::move(stream));
}

}  // namespace zv::engine
