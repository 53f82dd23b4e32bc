// The shadowtls outbound: a detour that makes the connection under another protocol (shadowsocks, as the
// converter pairs them) look like TLS to a real site. The client runs a genuine TLS handshake with that
// site, relayed by the shadowtls server, and then carries the inner protocol's bytes on the same
// connection. Version 1 sends them raw once the handshake ends (TLS 1.2 only, so the server can see the
// end); version 2 wraps them in application-data records, the first one opened by an HMAC of everything
// the site sent during the handshake, keyed by the password, by which the server tells us from a browser.
// Version 3 signs the ClientHello's session id with the password, so the server knows us from the first
// packet; the server proves itself by re-keying the site's encrypted handshake records with the server
// random, and after the handshake every record carries a chained 4-byte HMAC (one chain each way).
// The connection goes to the shadowtls server whatever destination the inner protocol asks for: that
// protocol's own server sits behind it.
#include "engine/outbound/shadowtls.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/transport/tls.hpp"
#include "engine/transport/tls13.hpp"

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

// An HMAC-SHA1 keyed by the password whose state runs on across calls.
class Chain {
 public:
  Chain(const std::string& password, std::string_view seed) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(password.data()), password.size(), params);
    update(seed);
  }
  ~Chain() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  void update(std::string_view s) { EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
  // The first 4 bytes of the sum over what came so far and `more`, leaving the state as it was.
  [[nodiscard]] std::string peek(std::string_view more) const {
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_);
    EVP_MAC_update(c, reinterpret_cast<const unsigned char*>(more.data()), more.size());
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_MAC_final(c, out, &n, sizeof out);
    EVP_MAC_CTX_free(c);
    return std::string(reinterpret_cast<char*>(out), 4);
  }
  // When `tag` is the sum over what came so far and `data`: takes both in and says so; otherwise leaves
  // the state as it was. One pass over `data` either way.
  bool advance_if(std::string_view data, std::string_view tag) {
    EVP_MAC_CTX* next = EVP_MAC_CTX_dup(ctx_);
    EVP_MAC_update(next, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MAC_CTX* sum = EVP_MAC_CTX_dup(next);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = 0;
    EVP_MAC_final(sum, out, &n, sizeof out);
    EVP_MAC_CTX_free(sum);
    if (tag.size() != 4 || std::memcmp(out, tag.data(), 4) != 0) {
      EVP_MAC_CTX_free(next);
      return false;
    }
    EVP_MAC_CTX_free(ctx_);
    ctx_ = next;
    update(tag);
    return true;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

std::string sha256(std::string_view s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

uint16_t record_length(std::string_view header) {
  return static_cast<uint16_t>(static_cast<uint8_t>(header[3]) << 8 | static_cast<uint8_t>(header[4]));
}

// Under our TLS client during a version 3 handshake: takes the server random from the ServerHello, and
// turns the site's encrypted records back into what the site sent when the server signed them
// (proving it knows the password); unsigned ones pass unchanged and mark the server as unproven.
class V3HandshakeReader final : public Stream, public ShadowTlsV3Handshake {
 public:
  V3HandshakeReader(StreamPtr inner, std::string password) : inner_(std::move(inner)), password_(std::move(password)) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    while (pos_ == out_.size()) {
      out_.clear();
      pos_ = 0;
      std::string r;
      if (!co_await read_at_least(*inner_, r, 5)) co_return 0;
      if (!co_await read_at_least(*inner_, r, 5 + record_length(r))) co_return 0;
      auto type = static_cast<uint8_t>(r[0]);
      if (type == kHandshake && !chain_ && r.size() >= 43 && r[5] == 2) {
        random_ = r.substr(11, 32);
        chain_ = std::make_unique<Chain>(password_, random_);
        key_ = sha256(password_ + random_);
      } else if (type == kApplicationData && chain_ && r.size() >= 9) {
        std::string_view data = std::string_view(r).substr(9);
        if (chain_->peek(data) == std::string_view(r).substr(5, 4)) {
          chain_->update(data);
          std::string plain(data);
          for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ key_[i % key_.size()]);
          r = r.substr(0, 3);
          r += static_cast<char>(plain.size() >> 8);
          r += static_cast<char>(plain.size() & 0xFF);
          r += plain;
          proven_ = true;
        } else {
          unproven_ = true;
        }
      }
      out_ = std::move(r);
    }
    size_t n = std::min(b.size(), out_.size() - pos_);
    std::memcpy(b.data(), out_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  task<void> write_all(asio::const_buffer b) override { co_await inner_->write_all(b); }
  task<void> wait_readable() override {
    if (pos_ < out_.size()) co_return;
    co_await inner_->wait_readable();
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

  // Whether every encrypted record of the site came signed by the server.
  [[nodiscard]] bool proven() const override { return proven_ && !unproven_; }
  [[nodiscard]] const std::string& server_random() const override { return random_; }
  StreamPtr release() { return std::move(inner_); }

 private:
  static constexpr uint8_t kHandshake = 22;
  StreamPtr inner_;
  std::string password_;
  std::string out_;
  size_t pos_ = 0;
  std::unique_ptr<Chain> chain_;
  std::string random_, key_;
  bool proven_ = false, unproven_ = false;
};

// Version 3 data: application-data records of a 4-byte HMAC and the bytes. Ours chain on the server
// random and "C", the server's on "S"; leftovers of the site's handshake, signed with the handshake
// chain, are dropped; anything else ends the connection.
class V3DataStream final : public Stream {
 public:
  V3DataStream(StreamPtr inner, const std::string& password, const std::string& random)
      : inner_(std::move(inner)), client_(password, random + "C"), server_(password, random + "S"),
        handshake_(std::make_unique<Chain>(password, random)) {}

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return 0;
    while (data_ == data_end_) {
      // Records come out of a buffer filled by large reads; each is checked where it lies.
      if (!co_await fill(5)) co_return 0;
      std::string_view head(rx_.data() + pos_, 5);
      size_t len = record_length(head);
      if (!co_await fill(5 + len)) throw stream_error("shadowtls: the connection ended inside a record");
      std::string_view r(rx_.data() + pos_, 5 + len);
      pos_ += 5 + len;
      auto type = static_cast<uint8_t>(r[0]);
      if (type == 21) throw stream_error("shadowtls: the server sent a TLS alert");
      if (type != kApplicationData || r.size() < 9) {
        throw stream_error(fmt::format("shadowtls: the server sent a record of type {} where data was expected", type));
      }
      std::string_view tag = r.substr(5, 4), data = r.substr(9);
      if (server_.advance_if(data, tag)) {
        handshake_.reset();
        data_ = static_cast<size_t>(data.data() - rx_.data());
        data_end_ = data_ + data.size();
      } else if (handshake_ && handshake_->peek(data) == tag) {
        handshake_->update(data);
      } else {
        throw stream_error("shadowtls: a record from the server does not authenticate (bad record MAC)");
      }
    }
    size_t n = std::min(b.size(), data_end_ - data_);
    std::memcpy(b.data(), rx_.data() + data_, n);
    data_ += n;
    co_return n;
  }

  task<void> write_all(asio::const_buffer b) override {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    // Records go out in writes of a few records each: the buffer stays small enough to be reused by
    // the allocator rather than mapped afresh for every large write.
    std::string out;
    out.reserve(std::min(left, kWriteBatch) + (kWriteBatch / (kMaxRecord - 4) + 1) * 9);
    do {
      out.clear();
      do {
        size_t n = std::min(left, kMaxRecord - 4);
        std::string_view data(p, n);
        client_.update(data);
        std::string tag = client_.peek({});
        client_.update(tag);
        char head[5] = {static_cast<char>(kApplicationData), 3, 3, static_cast<char>((n + 4) >> 8),
                        static_cast<char>((n + 4) & 0xFF)};
        out.append(head, 5);
        out += tag;
        out.append(data);
        p += n;
        left -= n;
      } while (left > 0 && out.size() < kWriteBatch);
      co_await inner_->write_all(asio::buffer(out));
    } while (left > 0);
  }

  task<void> wait_readable() override {
    if (data_ < data_end_) co_return;
    co_await inner_->wait_readable();
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  static constexpr size_t kWriteBatch = 64 * 1024;
  static constexpr size_t kReadSize = 32 * 1024;

  // Until `n` bytes from `pos_` are in the buffer; false at the end of the stream. What is left of a
  // record moves to the front when the record would not fit behind it.
  task<bool> fill(size_t n) {
    if (rx_.empty()) rx_.resize(kReadSize + 5 + 0xFFFF);
    if (pos_ == end_) pos_ = end_ = data_ = data_end_ = 0;
    if (rx_.size() - pos_ < n) {
      std::memmove(rx_.data(), rx_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = data_ = data_end_ = 0;
    }
    while (end_ - pos_ < n) {
      size_t got = co_await inner_->read_some(asio::buffer(rx_.data() + end_, rx_.size() - end_));
      if (got == 0) co_return false;
      end_ += got;
    }
    co_return true;
  }

  StreamPtr inner_;
  Chain client_, server_;
  std::unique_ptr<Chain> handshake_;
  std::vector<char> rx_;            // allocated with the first read
  size_t pos_ = 0, end_ = 0;        // the next record in rx_, and the end of what was read
  size_t data_ = 0, data_end_ = 0;  // the data of the current record not yet read
};

class ShadowTlsOutbound final : public ServerOutbound {
 public:
  ShadowTlsOutbound(ServiceContext& ctx, std::string tag, const ShadowTlsOptions& o, std::shared_ptr<TlsConnector> tls,
                    Tls13Options v3)
      : ServerOutbound(ctx, "shadowtls", std::move(tag), o, std::nullopt), version_(o.version), password_(o.password),
        handshake_(std::move(tls)), v3_(std::move(v3)) {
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
    if (version_ == 3) co_return co_await open_v3(std::move(s), deadline);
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

  task<Result<StreamPtr>> open_v3(StreamPtr s, Deadline& deadline) {
    auto reader = std::make_unique<V3HandshakeReader>(std::move(s), password_);
    V3HandshakeReader* r = reader.get();
    auto seal = [this](std::string& hello, size_t at) {
      std::memset(hello.data() + at + 28, 0, 4);
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      HMAC(EVP_sha1(), password_.data(), static_cast<int>(password_.size()),
           reinterpret_cast<const unsigned char*>(hello.data()), hello.size(), out, &n);
      std::memcpy(hello.data() + at + 28, out, 4);
    };
    auto h = co_await tls13_handshake(std::move(reader), v3_, seal, deadline);
    deadline.cancel();
    if (!h) co_return fail(fmt::format("{}: handshake with {}: {}", name(), v3_.server_name, h.error()));
    if (!r->proven()) {
      h->stream->close();
      ctx_.logger().error("{}: the server did not prove it knows the password (wrong password, or the connection "
                          "is intercepted)",
                          name());
      co_return fail(fmt::format("{}: the server did not prove it knows the password", name()));
    }
    std::string random = r->server_random();
    StreamPtr raw = r->release();
    co_return StreamPtr(std::make_unique<V3DataStream>(std::move(raw), password_, random));
  }

  int version_;
  std::string password_;
  std::shared_ptr<TlsConnector> handshake_;
  Tls13Options v3_;
};

}  // namespace

StreamPtr shadowtls_v3_handshake_reader(StreamPtr inner, std::string password, ShadowTlsV3Handshake** handshake) {
  auto r = std::make_unique<V3HandshakeReader>(std::move(inner), std::move(password));
  *handshake = r.get();
  return r;
}

StreamPtr shadowtls_v3_data_stream(StreamPtr inner, const std::string& password, const std::string& server_random) {
  return std::make_unique<V3DataStream>(std::move(inner), password, server_random);
}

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
        if (o.version >= 2 && o.password.empty()) return fail(fmt::format("shadowtls version {} needs a password", o.version));
        if (!o.tls || !o.tls->enabled) return fail("shadowtls needs tls enabled (the handshake is the disguise)");
        TlsOptions t = *o.tls;
        std::optional<BrowserFingerprint> browser;
        if (t.utls) {
          browser = BrowserFingerprint::named(t.utls_fingerprint);
          if (!browser) return fail(fmt::format("tls.utls.fingerprint: unknown fingerprint \"{}\"", t.utls_fingerprint));
        }
        // Version 1 relies on the server seeing the handshake end, which TLS 1.3 hides. Versions 1 and 2
        // take what the site sent from OpenSSL's handshake, so they keep OpenSSL's hello; version 3
        // sends the browser's through our own client.
        if (o.version == 1) t.max_version = "1.2";
        t.utls = false;
        auto tls = TlsConnector::create(t, o.server);
        if (!tls) return std::move(tls).take_error();
        // Version 3 shapes its own ClientHello (TLS 1.3 only), with the same name, protocols and trust.
        Tls13Options v3;
        v3.server_name = t.server_name.empty() ? o.server : t.server_name;
        v3.alpn = t.alpn;
        v3.verify = !t.insecure;
        v3.fingerprint = browser;
        return std::shared_ptr<Outbound>(
            std::make_shared<ShadowTlsOutbound>(ctx, tag, o, std::move(*tls), std::move(v3)));
      });
}

}  // namespace zv::engine
