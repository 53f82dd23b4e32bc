// The shadowsocks outbound: AEAD ciphers over TCP (salt, then sealed length and payload chunks) and UDP
// (one sealed packet per datagram), the "none" method, the 2022 methods over TCP and UDP (base64 key,
// BLAKE3 subkeys, timestamped request and response headers bound to each other by the request salt or
// session id, identity headers for multi-user servers and relays, a replay filter on UDP answers), and
// the obfs-local and v2ray-plugin plugins, built in and driven by their option text.
// With `multiplex`, TCP connections share a few shadowsocks connections to the mux destination.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "engine/base/blake3.hpp"
#include "engine/base/random.hpp"
#include "engine/config/context.hpp"
#include "engine/transport/mux.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/plugin.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/base/replay_window.hpp"
#include "engine/transport/udp_over_tcp.hpp"

namespace zv::engine {

namespace {

enum class CipherKind : uint8_t { aes_gcm, chacha, xchacha, none };

struct Method {
  std::string_view name;
  CipherKind kind;
  size_t key_len;
  bool v2022 = false;  // key given in base64, BLAKE3 subkeys, timestamped headers
};

constexpr Method kMethods[] = {
    {"aes-128-gcm", CipherKind::aes_gcm, 16},
    {"aes-192-gcm", CipherKind::aes_gcm, 24},
    {"aes-256-gcm", CipherKind::aes_gcm, 32},
    {"chacha20-ietf-poly1305", CipherKind::chacha, 32},
    {"xchacha20-ietf-poly1305", CipherKind::xchacha, 32},
    {"none", CipherKind::none, 0},
    {"2022-blake3-aes-128-gcm", CipherKind::aes_gcm, 16, true},
    {"2022-blake3-aes-256-gcm", CipherKind::aes_gcm, 32, true},
    {"2022-blake3-chacha20-poly1305", CipherKind::chacha, 32, true},
};

// 2022: header types, the allowed clock difference, and the padding sent when a request carries no payload.
constexpr uint8_t kRequestType = 0;
constexpr uint8_t kResponseType = 1;
constexpr int64_t kMaxClockSkew = 30;
constexpr size_t kMaxPadding = 900;
constexpr size_t kMaxPayload2022 = 0xFFFF;

constexpr size_t kTag = 16;
constexpr size_t kMaxPayload = 0x3FFF;
// Received ciphertext is buffered for at most this much of a reader's buffer (plus one chunk).
constexpr size_t kMaxReadAhead = 256 * 1024;

const Method* find_method(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// A 2022 password: base64 keys separated by ":", the identity keys of relays and of a multi-user server
// first, the user's own key last. Fails naming the first key that is not a base64 key of the method's
// key size.
Result<std::vector<std::string>> decode_2022_keys(std::string_view password, const Method& m) {
  std::vector<std::string> keys;
  size_t count = static_cast<size_t>(std::count(password.begin(), password.end(), ':')) + 1;
  for (size_t i = 0; i < count; ++i) {
    size_t end = password.find(':');
    std::string_view part = password.substr(0, end);
    password.remove_prefix(end == std::string_view::npos ? password.size() : end + 1);
    auto key = base64_decode(part);
    if (!key || key->size() != m.key_len) {
      if (count == 1) {
        return fail(fmt::format("{} needs a password that is a base64 key of {} bytes", m.name, m.key_len));
      }
      return fail(fmt::format("{}: key {} of {} in the password ({}) is not a base64 key of {} bytes", m.name,
                              i + 1, count, i + 1 == count ? "the user key" : "an identity key", m.key_len));
    }
    keys.push_back(std::move(*key));
  }
  return keys;
}

// The classic password-to-key derivation: MD5 over the previous block and the password until enough bytes.
std::string derive_key(std::string_view password, size_t len) {
  std::string key;
  std::string prev;
  while (key.size() < len) {
    std::string in = prev + std::string(password);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    prev.assign(reinterpret_cast<char*>(md), n);
    key += prev;
  }
  key.resize(len);
  return key;
}

// HMAC-SHA1 (RFC 2104) under one key, whose two padded key blocks are hashed once: HKDF's expand step
// MACs each output block under the same key. It uses the plain SHA-1 functions, which OpenSSL 3 marks
// deprecated but keeps: its digest objects go through the provider layer on every initialisation, which
// cost more than the hashing of a session key, and their state cannot be copied without an allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class HmacSha1 {
 public:
  static constexpr size_t kSize = SHA_DIGEST_LENGTH;

  HmacSha1(const uint8_t* key, size_t key_len) {
    uint8_t pad[SHA_CBLOCK] = {};
    if (key_len > sizeof pad) {
      SHA1(key, key_len, pad);
    } else {
      std::memcpy(pad, key, key_len);
    }
    for (uint8_t& x : pad) x ^= 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, sizeof pad);
    for (uint8_t& x : pad) x ^= 0x36 ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, sizeof pad);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~HmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // out = HMAC(key, a || b || c).
  void mac(std::string_view a, std::string_view b, std::string_view c, uint8_t* out) const {
    SHA_CTX h = inner_;
    SHA1_Update(&h, a.data(), a.size());
    SHA1_Update(&h, b.data(), b.size());
    SHA1_Update(&h, c.data(), c.size());
    uint8_t inner[kSize];
    SHA1_Final(inner, &h);
    h = outer_;
    SHA1_Update(&h, inner, sizeof inner);
    SHA1_Final(out, &h);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&h, sizeof h);
  }

 private:
  SHA_CTX inner_;
  SHA_CTX outer_;
};
#pragma GCC diagnostic pop

// HKDF-SHA1 (RFC 5869) of the key under the session's salt, with the info "ss-subkey".
void session_subkey(const std::string& key, const uint8_t* salt, uint8_t* out) {
  uint8_t prk[HmacSha1::kSize];
  HmacSha1(salt, key.size()).mac(key, {}, {}, prk);
  HmacSha1 expand(prk, sizeof prk);
  OPENSSL_cleanse(prk, sizeof prk);
  std::string_view info("ss-subkey");
  uint8_t block[HmacSha1::kSize];
  std::string_view previous;
  for (uint8_t i = 1, done = 0; done < key.size(); ++i) {
    char counter = static_cast<char>(i);
    expand.mac(previous, info, std::string_view(&counter, 1), block);
    size_t take = std::min(sizeof block, key.size() - done);
    std::memcpy(out + done, block, take);
    done = static_cast<uint8_t>(done + take);
    previous = std::string_view(reinterpret_cast<const char*>(block), sizeof block);
  }
  OPENSSL_cleanse(block, sizeof block);
}

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// HChaCha20: turns a key and the first 16 nonce bytes into the subkey XChaCha20 runs ChaCha20 with.
void hchacha20(const uint8_t* key, const uint8_t* nonce16, uint8_t* out) {
  auto le = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  };
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = le(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = le(nonce16 + 4 * i);
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b], x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d], x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int i = 0; i < 10; ++i) {
    qr(0, 4, 8, 12), qr(1, 5, 9, 13), qr(2, 6, 10, 14), qr(3, 7, 11, 15);
    qr(0, 5, 10, 15), qr(1, 6, 11, 12), qr(2, 7, 8, 13), qr(3, 4, 9, 14);
  }
  const int pick[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    uint32_t v = x[pick[i]];
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

// One direction of an AEAD session: a subkey and a little-endian nonce counter that every operation
// advances.
class Aead {
 public:
  Aead(const Method& m, const uint8_t* subkey, bool encrypt) : kind_(m.kind), encrypt_(encrypt) {
    ctx_ = EVP_CIPHER_CTX_new();
    std::memcpy(key_.data(), subkey, m.key_len);
    const EVP_CIPHER* c = cipher(kind_ == CipherKind::aes_gcm ? (m.key_len == 16 ? 0 : m.key_len == 24 ? 3 : 1) : 2);
    EVP_CipherInit_ex(ctx_, c, nullptr, kind_ == CipherKind::xchacha ? nullptr : key_.data(), nullptr, encrypt_);
  }
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // For one-shot use with a nonce carried in the packet (12 bytes, or 24 for XChaCha20).
  void set_nonce(const uint8_t* nonce, size_t n) { std::memcpy(nonce_.data(), nonce, n); }

  // Seals n bytes into out (n bytes, then the tag).
  void seal(const uint8_t* in, size_t n, uint8_t* out) {
    start();
    int len = 0;
    EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx_, out + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + n);
    advance();
  }

  // Opens n bytes of ciphertext followed by its tag; false when it does not authenticate.
  bool open(const uint8_t* in, size_t n, uint8_t* out) {
    start();
    int len = 0;
    EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(in + n));
    bool ok = EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
    advance();
    return ok;
  }

 private:
  // Fetched once: naming a cipher by its legacy object looks it up again on every context set up.
  static const EVP_CIPHER* cipher(int which) {
    static const std::array<EVP_CIPHER*, 4> fetched = {
        EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
        EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
    };
    const EVP_CIPHER* legacy[] = {EVP_aes_128_gcm(), EVP_aes_256_gcm(), EVP_chacha20_poly1305(), EVP_aes_192_gcm()};
    auto i = static_cast<size_t>(which);
    return fetched[i] != nullptr ? fetched[i] : legacy[i];
  }
  void start() {
    if (kind_ == CipherKind::xchacha) {
      uint8_t sub[32];
      hchacha20(key_.data(), nonce_.data(), sub);
      uint8_t iv[12] = {};
      std::memcpy(iv + 4, nonce_.data() + 16, 8);
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, sub, iv, encrypt_);
    } else {
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), encrypt_);
    }
  }
  void advance() {
    for (auto& b : nonce_) {
      if (++b != 0) break;
    }
  }
  EVP_CIPHER_CTX* ctx_;
  CipherKind kind_;
  bool encrypt_;
  std::array<uint8_t, 32> key_{};
  std::array<uint8_t, 24> nonce_{};
};

// 2022: the subkey of a TCP session (keyed by its salt) or a UDP session (keyed by its 8-byte id).
void subkey_2022(const std::string& key, const uint8_t* id, size_t id_len, uint8_t* out) {
  std::string material = key;
  material.append(reinterpret_cast<const char*>(id), id_len);
  blake3::derive_key("shadowsocks 2022 session subkey", reinterpret_cast<const uint8_t*>(material.data()),
                     material.size(), out, key.size());
}

// One AES block under a 16- or 32-byte key, either way.
class AesBlock {
 public:
  AesBlock(const uint8_t* key, size_t key_len, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key, nullptr,
                      encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  explicit AesBlock(const std::string& key, bool encrypt)
      : AesBlock(reinterpret_cast<const uint8_t*>(key.data()), key.size(), encrypt) {}
  ~AesBlock() { EVP_CIPHER_CTX_free(ctx_); }
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;

  void run(const uint8_t* in, uint8_t* out) {
    int len = 0;
    EVP_CipherUpdate(ctx_, out, &len, in, 16);
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// 2022 identity headers, for multi-user servers and relays: the password lists identity keys before the
// user key, and each hop learns which key follows its own from the first 16 bytes of that key's BLAKE3
// hash, enciphered as one AES block.
struct IdentityLayer {
  std::string key;
  std::array<uint8_t, 16> next_hash{};
};
using Identity = std::vector<IdentityLayer>;

// `keys`: the identity keys in order, then the user key.
std::shared_ptr<const Identity> make_identity(const std::vector<std::string>& keys) {
  auto id = std::make_shared<Identity>();
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    IdentityLayer& l = id->emplace_back();
    l.key = keys[i];
    blake3::hash(reinterpret_cast<const uint8_t*>(keys[i + 1].data()), keys[i + 1].size(), l.next_hash.data(),
                 l.next_hash.size());
  }
  return id;
}

// TCP: one header per identity key after the request salt, each under a subkey of that key and the salt.
uint8_t* write_tcp_identity(const Identity& id, const uint8_t* salt, size_t salt_len, uint8_t* p) {
  for (const auto& l : id) {
    std::string material = l.key;
    material.append(reinterpret_cast<const char*>(salt), salt_len);
    uint8_t sub[32];
    blake3::derive_key("shadowsocks 2022 identity subkey", reinterpret_cast<const uint8_t*>(material.data()),
                       material.size(), sub, l.key.size());
    AesBlock(sub, l.key.size(), true).run(l.next_hash.data(), p);
    p += 16;
  }
  return p;
}

std::unique_ptr<Aead> make_aead(const Method& m, const std::string& key, const uint8_t* salt, bool encrypt) {
  uint8_t sub[32];
  if (m.v2022) {
    subkey_2022(key, salt, m.key_len, sub);
  } else {
    session_subkey(key, salt, sub);
  }
  return std::make_unique<Aead>(m, sub, encrypt);
}

boost::system::system_error protocol_error() {
  return boost::system::system_error(make_error_code(boost::system::errc::bad_message));
}

// Bytes a read fills before anything reads them, so growing it clears nothing: a cleared receive buffer
// cost more than the rest of a short connection's work.
class Scratch {
 public:
  [[nodiscard]] uint8_t* data() { return bytes_.get(); }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // At least `want` bytes, keeping the first `keep`.
  void grow(size_t want, size_t keep) {
    if (size_ >= want) return;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(want);
    if (keep > 0) std::memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    size_ = want;
  }
  void release() {
    bytes_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

// A TCP session. The destination header goes out with the first payload (or alone, when the server is
// expected to speak first).
class ShadowsocksStream final : public Stream {
 public:
  ShadowsocksStream(StreamPtr inner, const Method& m, const std::string& key,
                    std::shared_ptr<const Identity> identity, std::string header, Logger& log, std::string name,
                    AnswerWatch watch)
      : inner_(std::move(inner)),
        m_(m),
        key_(key),
        identity_(std::move(identity)),
        header_(std::move(header)),
        log_(log),
        name_(std::move(name)),
        unanswered_(log_, name_, "password or method"),
        watch_(watch) {}

  // Hands out the plaintext of every whole chunk already received, decrypted straight into the caller's
  // buffer, and fills the buffer to its end (the rest of a chunk that does not fit waits for the next
  // read): a relay sees full reads and grows its buffer, so a bulk download moves in few large system
  // calls. Each chunk is authenticated before any of its bytes is handed out.
  task<size_t> read_some(asio::mutable_buffer b) override {
    co_await send_held_header();
    if (m_.kind == CipherKind::none) co_return co_await inner_->read_some(b);
    auto* out = static_cast<uint8_t*>(b.data());
    size_t done = take_plain(out, b.size());
    bool ready = std::exchange(ready_, false);
    for (;;) {
      size_t avail = rx_end_ - rx_start_;
      if (!dec_ && avail >= m_.key_len) {
        dec_ = make_aead(m_, key_, rx_.data() + rx_start_, false);
        rx_start_ += m_.key_len;
        avail -= m_.key_len;
      }
      while (dec_ && done < b.size()) {
        if (m_.v2022 && !response_header_) {
          // Type, timestamp, the salt of our request and the length of the first payload chunk.
          size_t hl = 1 + 8 + m_.key_len + 2;
          if (avail < hl + kTag) break;
          uint8_t h[1 + 8 + 32 + 2];
          if (!dec_->open(rx_.data() + rx_start_, hl, h)) auth_failed();
          check_response_header(h);
          chunk_ = static_cast<size_t>(h[9 + m_.key_len]) << 8 | h[10 + m_.key_len];
          if (chunk_ == 0) {
            log_.error("{}: server response header announces an empty chunk", name_);
            throw protocol_error();
          }
          response_header_ = true;
          rx_start_ += hl + kTag;
          avail -= hl + kTag;
        }
        if (chunk_ == 0) {
          if (avail < 2 + kTag) break;
          uint8_t len[2];
          if (!dec_->open(rx_.data() + rx_start_, 2, len)) auth_failed();
          chunk_ = (static_cast<size_t>(len[0]) << 8 | len[1]) & (m_.v2022 ? kMaxPayload2022 : kMaxPayload);
          if (chunk_ == 0) auth_failed();
          rx_start_ += 2 + kTag;
          avail -= 2 + kTag;
        }
        if (avail < chunk_ + kTag) break;
        bool fits = b.size() - done >= chunk_;
        if (!fits) plain_.grow(m_.v2022 ? kMaxPayload2022 : kMaxPayload, 0);
        if (!dec_->open(rx_.data() + rx_start_, chunk_, fits ? out + done : plain_.data())) auth_failed();
        rx_start_ += chunk_ + kTag;
        avail -= chunk_ + kTag;
        answered_ = true;
        unanswered_.answered();
        size_t got = std::exchange(chunk_, 0);
        if (fits) {
          done += got;
        } else {
          plain_pos_ = 0;
          plain_end_ = got;
          done += take_plain(out + done, b.size() - done);
        }
      }
      if (done > 0 || b.size() == 0) co_return done;
      if (avail == 0) {
        // Nothing buffered: the buffer goes back before the wait, unless the last read filled it.
        bool full = !rx_.empty() && rx_end_ == rx_.size();
        release_rx();
        if (!full && !std::exchange(ready, false)) co_await inner_->wait_readable();
      }
      // Only part of a chunk is left: move it to the front and read as much as the socket holds, with
      // room for a whole buffer of the caller's in one call.
      if (rx_start_ > 0 && avail > 0) std::memmove(rx_.data(), rx_.data() + rx_start_, avail);
      rx_start_ = 0;
      rx_end_ = avail;
      size_t want = std::min(b.size(), kMaxReadAhead) + kMaxPayload2022 + 2 + 2 * kTag;
      rx_.grow(want, rx_end_);
      size_t n = 0;
      try {
        n = co_await inner_->read_some(asio::buffer(rx_.data() + rx_end_, rx_.size() - rx_end_));
      } catch (const boost::system::system_error& e) {
        if (awaiting()) unanswered_.failed(e);
        throw;
      }
      if (n == 0) {
        if (rx_end_ != rx_start_ || chunk_ != 0) {
          log_.error("{}: server closed the connection inside a chunk", name_);
          throw protocol_error();
        }
        if (awaiting()) unanswered_.closed();
        co_return 0;
      }
      rx_end_ += n;
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    const auto* data = static_cast<const uint8_t*>(b.data());
    size_t n = b.size();
    std::string first;
    if (m_.v2022 && !enc_) {
      co_await write_request_2022(data, n);
      co_return;
    }
    if (!header_.empty()) {
      first = std::move(header_);
      header_.clear();
      first_write_.done();
      first.append(reinterpret_cast<const char*>(data), n);
      data = reinterpret_cast<const uint8_t*>(first.data());
      n = first.size();
    }
    if (n == 0) co_return;
    sent_ = true;
    unanswered_.sent(watch_);
    if (m_.kind == CipherKind::none) {
      co_await inner_->write_all(asio::buffer(data, n));
      co_return;
    }
    // The sealed chunks go into `tx_`, which stays for the next write of a busy stream and goes back in
    // rest_writes. A read that sends the request header may write at the same time: that write, found
    // with `tx_` in use, takes a buffer of its own.
    size_t max = m_.v2022 ? kMaxPayload2022 : kMaxPayload;
    size_t chunks = (n + max - 1) / max;
    size_t need = n + chunks * (2 + 2 * kTag) + (enc_ ? 0 : m_.key_len);
    HeldArray own;
    uint8_t* start = nullptr;
    if (tx_busy_) {
      own = take_held(need);
      start = reinterpret_cast<uint8_t*>(own.get());
    } else {
      if (tx_cap_ < need) {
        tx_.reset();  // before the next one is taken, so the two are never held at once
        tx_ = take_held(need);
        tx_cap_ = need;
      }
      start = reinterpret_cast<uint8_t*>(tx_.get());
    }
    bool mine = !own;
    if (mine) tx_busy_ = true;
    struct Done {
      bool& busy;
      bool mine;
      ~Done() {
        if (mine) busy = false;
      }
    } done{tx_busy_, mine};
    uint8_t* p = start;
    if (!enc_) {
      random_fill(p, m_.key_len);
      enc_ = make_aead(m_, key_, p, true);
      p += m_.key_len;
    }
    p = seal_chunks(data, n, p);
    co_await unanswered_.write(*inner_, asio::buffer(start, static_cast<size_t>(p - start)), !awaiting());
  }

  void rest_writes() override {
    if (!tx_busy_) {
      tx_.reset();
      tx_cap_ = 0;
    }
    inner_->rest_writes();
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  // A client that ends without a byte still gets its destination to the server, which may speak first.
  task<void> end_write() override {
    if (!header_.empty()) co_await write_all(asio::const_buffer());
    co_await inner_->end_write();
  }
  void close() override {
    first_write_.close();
    inner_->close();
  }
  // Chunks carry no end mark: once the header is out, the end is the socket's.
  [[nodiscard]] bool close_ends_write() const override { return header_.empty() && inner_->close_ends_write(); }

  // A header still held is sent by wait_readable, so until then the relay waits there.
  bool readable_now() override {
    return header_.empty() && (held() || inner_->readable_now());
  }
  // Bytes taken from the stream under us and not yet handed out: the next read needs no wait.
  [[nodiscard]] bool held() const { return plain_pos_ < plain_end_ || rx_start_ < rx_end_; }

  task<void> wait_readable() override {
    co_await send_held_header();
    if (held()) co_return;
    release_rx();
    co_await inner_->wait_readable();
    ready_ = true;
  }

 private:
  task<void> send_held_header() {
    if (!header_.empty()) co_await first_write_.wait();
    if (!header_.empty()) co_await write_all(asio::const_buffer());
  }

  // Seals n payload bytes as length and payload chunks at p; returns the end.
  uint8_t* seal_chunks(const uint8_t* data, size_t n, uint8_t* p) {
    size_t max = m_.v2022 ? kMaxPayload2022 : kMaxPayload;
    while (n > 0) {
      size_t c = std::min(n, max);
      uint8_t len[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 0xFF)};
      enc_->seal(len, 2, p);
      p += 2 + kTag;
      enc_->seal(data, c, p);
      p += c + kTag;
      data += c;
      n -= c;
    }
    return p;
  }

  // The 2022 request: salt, the sealed fixed header (type, timestamp, length of what follows), then the
  // sealed variable header (destination, padding, as much payload as fits); the rest goes in chunks.
  task<void> write_request_2022(const uint8_t* data, size_t n) {
    std::string header = std::move(header_);
    header_.clear();
    first_write_.done();
    size_t padding = 0;
    if (n == 0) {
      // A request without payload would give its length away; pad it.
      uint16_t r = 0;
      RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
      padding = 1 + r % kMaxPadding;
    }
    size_t initial = std::min(n, kMaxPayload2022 - header.size() - 2 - padding);
    size_t var_len = header.size() + 2 + padding + initial;
    std::vector<uint8_t> var(var_len);
    std::memcpy(var.data(), header.data(), header.size());
    var[header.size()] = static_cast<uint8_t>(padding >> 8);
    var[header.size() + 1] = static_cast<uint8_t>(padding & 0xFF);
    RAND_bytes(var.data() + header.size() + 2, static_cast<int>(padding));
    if (initial > 0) std::memcpy(var.data() + header.size() + 2 + padding, data, initial);
    size_t rest = n - initial;
    size_t chunks = (rest + kMaxPayload2022 - 1) / kMaxPayload2022;
    size_t identity_len = identity_ ? 16 * identity_->size() : 0;
    std::vector<uint8_t> tx(m_.key_len + identity_len + 11 + kTag + var_len + kTag + rest + chunks * (2 + 2 * kTag));
    uint8_t* p = tx.data();
    random_fill(p, m_.key_len);
    request_salt_.assign(p, p + m_.key_len);
    enc_ = make_aead(m_, key_, p, true);
    p += m_.key_len;
    if (identity_) p = write_tcp_identity(*identity_, request_salt_.data(), m_.key_len, p);
    uint8_t fixed[11];
    fixed[0] = kRequestType;
    auto now = static_cast<uint64_t>(std::time(nullptr));
    for (int i = 0; i < 8; ++i) fixed[1 + i] = static_cast<uint8_t>(now >> (56 - 8 * i));
    fixed[9] = static_cast<uint8_t>(var_len >> 8);
    fixed[10] = static_cast<uint8_t>(var_len & 0xFF);
    enc_->seal(fixed, sizeof fixed, p);
    p += sizeof fixed + kTag;
    enc_->seal(var.data(), var_len, p);
    p += var_len + kTag;
    p = seal_chunks(data + initial, rest, p);
    sent_ = true;
    unanswered_.sent(watch_);
    co_await unanswered_.write(*inner_, asio::buffer(tx.data(), static_cast<size_t>(p - tx.data())), !awaiting());
  }

  void check_response_header(const uint8_t* h) {
    if (h[0] != kResponseType) {
      log_.error("{}: server response header has type {}, not a response", name_, h[0]);
      throw protocol_error();
    }
    uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = ts << 8 | h[1 + i];
    int64_t skew = static_cast<int64_t>(ts) - static_cast<int64_t>(std::time(nullptr));
    if (skew > kMaxClockSkew || skew < -kMaxClockSkew) {
      log_.error("{}: server timestamp is {} s away from ours (at most {} s allowed): a replay, or a clock is off",
                 name_, skew, kMaxClockSkew);
      throw protocol_error();
    }
    if (std::memcmp(h + 9, request_salt_.data(), m_.key_len) != 0) {
      log_.error("{}: server response answers a different request (salt mismatch): a replay", name_);
      throw protocol_error();
    }
  }

  // Copies out what is left of a chunk that did not fit the previous read.
  size_t take_plain(uint8_t* out, size_t room) {
    size_t n = std::min(room, plain_end_ - plain_pos_);
    if (n > 0) std::memcpy(out, plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    return n;
  }

  void release_rx() {
    rx_.release();
    plain_.release();
    rx_start_ = rx_end_ = 0;
    plain_pos_ = plain_end_ = 0;
  }
  // The request went out and no chunk of the answer opened yet.
  [[nodiscard]] bool awaiting() const { return sent_ && !answered_; }

  [[noreturn]] void auth_failed() {
    log_.error("{}: server data does not authenticate (wrong password or method, or not a shadowsocks server)",
               name_);
    throw protocol_error();
  }

  StreamPtr inner_;
  const Method& m_;
  std::string key_;
  std::shared_ptr<const Identity> identity_;
  std::string header_;
  FirstWrite first_write_;
  Logger& log_;
  std::string name_;
  Unanswered unanswered_;
  std::unique_ptr<Aead> enc_, dec_;
  HeldArray tx_;  // sealed chunks on their way out, kept while writes follow each other
  size_t tx_cap_ = 0;
  bool tx_busy_ = false;
  Scratch rx_;  // received ciphertext, sized on first read to the reader's buffer
  std::vector<uint8_t> request_salt_;
  bool response_header_ = false;
  size_t rx_start_ = 0, rx_end_ = 0;
  size_t chunk_ = 0;  // payload length of the chunk being read
  Scratch plain_;  // a chunk's plaintext, handed out from plain_pos_ to plain_end_
  size_t plain_pos_ = 0, plain_end_ = 0;
  bool answered_ = false;
  // The caller has just waited for bytes: the read that follows need not wait (or look) again.
  bool ready_ = false;
  bool sent_ = false;
  AnswerWatch watch_;
};

// UDP: every datagram is salt, then the sealed destination and payload.
class ShadowsocksPacketConn final : public PacketConn {
 public:
  ShadowsocksPacketConn(PacketConnPtr inner, Destination server, const Method& m, const std::string& key)
      : inner_(std::move(inner)), server_(std::move(server)), m_(m), key_(key) {}

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      auto [n, from] = co_await inner_->receive(asio::buffer(rx_));
      (void)from;
      size_t head = m_.kind == CipherKind::none ? 0 : m_.key_len;
      size_t over = m_.kind == CipherKind::none ? 0 : kTag;
      if (n < head + over + 1) continue;
      uint8_t* plain = rx_.data() + head;
      size_t len = n - head - over;
      if (m_.kind != CipherKind::none) {
        auto aead = make_aead(m_, key_, rx_.data(), false);
        if (!aead->open(rx_.data() + head, len, plain_.data())) continue;  // not ours: dropped
        plain = plain_.data();
      }
      Destination src;
      int used = read_socks_address(std::string_view(reinterpret_cast<char*>(plain), len), src);
      if (used <= 0) continue;
      size_t payload = len - static_cast<size_t>(used);
      size_t copy = std::min(payload, b.size());
      std::memcpy(b.data(), plain + used, copy);
      co_return std::pair{copy, src};
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    std::string plain;
    write_socks_address(plain, to);
    plain.append(static_cast<const char*>(b.data()), b.size());
    if (m_.kind == CipherKind::none) {
      co_await inner_->send(asio::buffer(plain), server_);
      co_return;
    }
    std::vector<uint8_t> pkt(m_.key_len + plain.size() + kTag);
    RAND_bytes(pkt.data(), static_cast<int>(m_.key_len));
    auto aead = make_aead(m_, key_, pkt.data(), true);
    aead->seal(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), pkt.data() + m_.key_len);
    co_await inner_->send(asio::buffer(pkt), server_);
  }

  void close() override { inner_->close(); }

 private:
  PacketConnPtr inner_;
  Destination server_;
  const Method& m_;
  std::string key_;
  std::vector<uint8_t> rx_ = std::vector<uint8_t>(65536);
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(65536);
};

// 2022 UDP. With AES, every datagram is a 16-byte header (session id, packet id) enciphered as one AES block
// under the key, then the body sealed with the session's subkey and the header's last 12 bytes as nonce.
// Requests to a multi-user server or through relays encipher that header under the first identity key and
// carry one identity header per identity key after it; answers come under the user key alone.
// With ChaCha20 the whole datagram is sealed with XChaCha20-Poly1305 under the key and a random 24-byte
// nonce in front. The body: type, timestamp, (in answers) our session id, padding, address, payload.
// Answers pass a replay filter kept per server session, so each server packet id is delivered once.
class Shadowsocks2022PacketConn final : public PacketConn {
 public:
  Shadowsocks2022PacketConn(PacketConnPtr inner, Destination server, const Method& m, const std::string& key,
                            std::shared_ptr<const Identity> identity)
      : inner_(std::move(inner)), server_(std::move(server)), m_(m), key_(key), identity_(std::move(identity)) {
    RAND_bytes(session_id_, sizeof session_id_);
    if (m_.kind == CipherKind::aes_gcm) {
      subkey_2022(key_, session_id_, sizeof session_id_, send_subkey_);
      header_enc_ = std::make_unique<AesBlock>(identity_->empty() ? key_ : identity_->front().key, true);
      header_dec_ = std::make_unique<AesBlock>(key_, false);
      for (const auto& l : *identity_) identity_enc_.push_back(std::make_unique<AesBlock>(l.key, true));
    }
  }

  task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override {
    for (;;) {
      auto [n, from] = co_await inner_->receive(asio::buffer(rx_));
      (void)from;
      size_t len = 0;
      const uint8_t* body = open_packet(n, len);
      if (body == nullptr) continue;  // not ours, tampered, stale, replayed or too old: dropped
      // Padding length, padding, address, payload.
      size_t padding = static_cast<size_t>(body[0]) << 8 | body[1];
      size_t at = 2 + padding;
      if (at > len) continue;
      Destination src;
      int used = read_socks_address(std::string_view(reinterpret_cast<const char*>(body + at), len - at), src);
      if (used <= 0) continue;
      at += static_cast<size_t>(used);
      size_t copy = std::min(len - at, b.size());
      std::memcpy(b.data(), body + at, copy);
      co_return std::pair{copy, src};
    }
  }

  task<void> send(asio::const_buffer b, const Destination& to) override {
    std::string plain;
    uint64_t packet = next_packet_++;
    auto now = static_cast<uint64_t>(std::time(nullptr));
    if (m_.kind != CipherKind::aes_gcm) {
      plain.append(reinterpret_cast<const char*>(session_id_), 8);
      for (int i = 0; i < 8; ++i) plain += static_cast<char>(packet >> (56 - 8 * i));
    }
    plain += static_cast<char>(kRequestType);
    for (int i = 0; i < 8; ++i) plain += static_cast<char>(now >> (56 - 8 * i));
    plain.append(2, '\0');  // no padding
    write_socks_address(plain, to);
    plain.append(static_cast<const char*>(b.data()), b.size());
    const auto* in = reinterpret_cast<const uint8_t*>(plain.data());
    std::vector<uint8_t> pkt;
    if (m_.kind == CipherKind::aes_gcm) {
      uint8_t header[16];
      std::memcpy(header, session_id_, 8);
      for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<uint8_t>(packet >> (56 - 8 * i));
      size_t ids = identity_enc_.size();
      pkt.resize(16 + 16 * ids + plain.size() + kTag);
      header_enc_->run(header, pkt.data());
      // Each identity header names the next key, mixed with this packet's ids so that no two repeat.
      for (size_t i = 0; i < ids; ++i) {
        uint8_t mixed[16];
        for (size_t j = 0; j < 16; ++j) mixed[j] = (*identity_)[i].next_hash[j] ^ header[j];
        identity_enc_[i]->run(mixed, pkt.data() + 16 + 16 * i);
      }
      // A sealer per datagram: sends may overlap.
      Aead aead(m_, send_subkey_, true);
      aead.set_nonce(header + 4, 12);
      aead.seal(in, plain.size(), pkt.data() + 16 + 16 * ids);
    } else {
      pkt.resize(24 + plain.size() + kTag);
      RAND_bytes(pkt.data(), 24);
      Aead x(kXChaCha, reinterpret_cast<const uint8_t*>(key_.data()), true);
      x.set_nonce(pkt.data(), 24);
      x.seal(in, plain.size(), pkt.data() + 24);
    }
    co_await inner_->send(asio::buffer(pkt), server_);
  }

  void close() override { inner_->close(); }

 private:
  static constexpr Method kXChaCha{"", CipherKind::xchacha, 32};
  // How many server sessions are told apart at once, and how long an idle one is remembered: longer than a
  // datagram of it stays within the allowed clock difference, so a forgotten session cannot be replayed.
  static constexpr size_t kMaxServerSessions = 8;
  static constexpr std::chrono::seconds kServerSessionMemory{4 * kMaxClockSkew};

  // A session of the server (a restarted server starts a new one): its subkey and the packet ids taken.
  struct ServerSession {
    uint8_t id[8] = {};
    std::unique_ptr<Aead> aead;  // AES methods
    ReplayWindow window;
    std::chrono::steady_clock::time_point last;
  };

  static uint64_t packet_id(const uint8_t* ids) {
    uint64_t v = 0;
    for (int i = 8; i < 16; ++i) v = v << 8 | ids[i];
    return v;
  }

  ServerSession* find_session(const uint8_t* ids) {
    for (auto& s : sessions_) {
      if (std::memcmp(s.id, ids, 8) == 0) return &s;
    }
    return nullptr;
  }

  ServerSession& add_session(const uint8_t* ids, std::unique_ptr<Aead> aead) {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(sessions_, [&](const ServerSession& s) { return now - s.last > kServerSessionMemory; });
    if (sessions_.size() >= kMaxServerSessions) {
      sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                       [](const auto& a, const auto& b) { return a.last < b.last; }));
    }
    ServerSession& s = sessions_.emplace_back();
    std::memcpy(s.id, ids, 8);
    s.aead = std::move(aead);
    return s;
  }

  // Opens and checks a received datagram: genuine, an answer to this session, timely, and new within its
  // server session. Returns the body from the padding length on, or null. The replay filter records the
  // packet id only once all of that holds, so forged or stale datagrams cannot move it.
  const uint8_t* open_packet(size_t n, size_t& len) {
    uint8_t ids[16];
    const uint8_t* body = nullptr;
    ServerSession* known = nullptr;
    std::unique_ptr<Aead> fresh;
    if (m_.kind == CipherKind::aes_gcm) {
      if (n < 16 + kTag) return nullptr;
      header_dec_->run(rx_.data(), ids);
      known = find_session(ids);
      if (known && !known->window.fresh(packet_id(ids))) return nullptr;
      Aead* aead = known ? known->aead.get() : nullptr;
      if (aead == nullptr) {
        uint8_t sub[32];
        subkey_2022(key_, ids, 8, sub);
        fresh = std::make_unique<Aead>(m_, sub, false);
        aead = fresh.get();
      }
      aead->set_nonce(ids + 4, 12);
      len = n - 16 - kTag;
      if (!aead->open(rx_.data() + 16, len, plain_.data())) return nullptr;
      body = plain_.data();
    } else {
      if (n < 24 + 16 + kTag) return nullptr;
      Aead x(kXChaCha, reinterpret_cast<const uint8_t*>(key_.data()), false);
      x.set_nonce(rx_.data(), 24);
      len = n - 24 - kTag;
      if (!x.open(rx_.data() + 24, len, plain_.data())) return nullptr;
      std::memcpy(ids, plain_.data(), 16);  // the server's session and packet ids
      known = find_session(ids);
      if (known && !known->window.fresh(packet_id(ids))) return nullptr;
      body = plain_.data() + 16;
      len -= 16;
    }
    // Type, timestamp, our session id.
    if (len < 1 + 8 + 8 + 2 || body[0] != kResponseType) return nullptr;
    uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = ts << 8 | body[1 + i];
    int64_t skew = static_cast<int64_t>(ts) - static_cast<int64_t>(std::time(nullptr));
    if (skew > kMaxClockSkew || skew < -kMaxClockSkew) return nullptr;
    if (std::memcmp(body + 9, session_id_, 8) != 0) return nullptr;
    if (known == nullptr) known = &add_session(ids, std::move(fresh));
    known->window.accept(packet_id(ids));
    known->last = std::chrono::steady_clock::now();
    len -= 17;
    return body + 17;
  }

  PacketConnPtr inner_;
  Destination server_;
  const Method& m_;
  std::string key_;
  std::shared_ptr<const Identity> identity_;
  uint8_t session_id_[8];
  std::atomic<uint64_t> next_packet_{0};
  uint8_t send_subkey_[32] = {};
  std::unique_ptr<AesBlock> header_enc_, header_dec_;
  std::vector<std::unique_ptr<AesBlock>> identity_enc_;
  std::vector<ServerSession> sessions_;
  std::vector<uint8_t> rx_ = std::vector<uint8_t>(65536);
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(65536);
};

struct ShadowsocksOptions : ServerOptions {
  std::string method;
  std::string password;
  std::string plugin;
  std::string plugin_opts;
  UdpOverTcpOptions udp_over_tcp;
  std::optional<MultiplexOptions> multiplex;
};

class ShadowsocksOutbound final : public ServerOutbound {
 public:
  ShadowsocksOutbound(ServiceContext& ctx, std::string tag, const ShadowsocksOptions& o, const Method& m,
                      std::optional<PluginConfig> plugin)
      : ServerOutbound(ctx, "shadowsocks", std::move(tag), o, o.multiplex),
        method_(m),
        key_(m.kind == CipherKind::none || m.v2022 ? std::string() : derive_key(o.password, m.key_len)),
        plugin_(std::move(plugin)),
        udp_over_tcp_(o.udp_over_tcp),
        own_server_(!o.server.empty()) {
    // Without a server of its own the node rides its shadowtls detour, which carries TCP only.
    if (o.server.empty() && !udp_over_tcp_.enabled) set_networks(networks() & static_cast<uint8_t>(Network::tcp));
    if (m.v2022) {
      // Checked when the configuration was read.
      auto keys = decode_2022_keys(o.password, m);
      if (keys) {
        key_ = keys->back();
        identity_ = make_identity(*keys);
      }
    }
  }

  Status start(Stage stage, CloseList& closers) override {
    if (auto s = ServerOutbound::start(stage, closers); !s) return s;
    if (stage != Stage::start || own_server_) return {};
    const Outbound* detour = ctx_.outbounds().find(dialer_.options().detour);
    if (detour != nullptr && detour->type() != "shadowtls") {
      return fail(fmt::format("missing server address (only a shadowtls detour carries the server, and \"{}\" is {})",
                              detour->tag(), detour->type()));
    }
    return {};
  }

 private:
  // The plugin, when there is one, stands where TLS and the transport stand for the other protocols.
  task<Result<StreamPtr>> open_layers(const Metadata& m) override {
    auto conn = co_await dialer_.dial_tcp(m, server_);
    if (!conn) co_return std::move(conn).take_error();
    StreamPtr s = std::move(*conn);
    if (plugin_) {
      Deadline deadline(co_await asio::this_coro::executor, dial_timeout());
      auto wrapped = co_await apply_plugin(std::move(s), *plugin_, server_, deadline, ctx_.logger(), name());
      if (!wrapped) co_return std::move(wrapped).take_error();
      s = std::move(*wrapped);
    }
    co_return s;
  }

  task<Result<StreamPtr>> open_tcp(const Metadata& m, const Destination& to) override {
    auto request = [&](StreamPtr s, Opening o) {
      std::string header;
      write_socks_address(header, to);
      return StreamPtr(std::make_unique<ShadowsocksStream>(std::move(s), method_, key_, identity_, std::move(header),
                                                           ctx_.logger(), name(), o.watch));
    };
    co_return co_await open_request(m, true, request);
  }


 public:
  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override {
    if (!supports(Network::udp)) co_return fail(fmt::format("{}: UDP is not enabled", tag()));
    if (udp_over_tcp_.enabled) {
      // Datagrams framed in one shadowsocks TCP connection to the magic address.
      auto s = co_await open_tcp(m, udp_over_tcp_address(udp_over_tcp_.version));
      if (!s) co_return std::move(s).take_error();
      co_return co_await open_udp_over_tcp(std::move(*s), udp_over_tcp_.version, m.destination);
    }
    auto inner = co_await dialer_.listen_udp(m);
    if (!inner) co_return std::move(inner).take_error();
    if (method_.v2022) {
      co_return PacketConnPtr(
          std::make_unique<Shadowsocks2022PacketConn>(std::move(*inner), server_, method_, key_, identity_));
    }
    co_return PacketConnPtr(std::make_unique<ShadowsocksPacketConn>(std::move(*inner), server_, method_, key_));
  }

 private:
  const Method& method_;
  std::string key_;  // 2022: the user key
  std::shared_ptr<const Identity> identity_ = std::make_shared<const Identity>();
  std::optional<PluginConfig> plugin_;
  UdpOverTcpOptions udp_over_tcp_;
  bool own_server_;
};

}  // namespace

void register_shadowsocks_outbound(Registries& r) {
  r.outbounds.add(
      "shadowsocks",
      [](Object& o) {
        auto rec = std::make_shared<ShadowsocksOptions>();
        read_server_options(o, *rec, true);
        rec->method = o.string("method");
        rec->password = o.string("password");
        rec->plugin = o.string("plugin");
        rec->plugin_opts = o.string("plugin_opts");
        rec->udp_over_tcp = read_udp_over_tcp_options(o);
        rec->multiplex = read_multiplex_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const ShadowsocksOptions&>(rec);
        const Method* m = find_method(o.method);
        if (m == nullptr) return fail(fmt::format("unknown shadowsocks method: {}", o.method));
        if (m->kind != CipherKind::none && o.password.empty()) return fail("missing password");
        if (m->v2022) {
          auto keys = decode_2022_keys(o.password, *m);
          if (!keys) return std::move(keys).take_error();
          // Identity headers are AES blocks, and a ChaCha20 datagram has no separate header to carry them.
          if (keys->size() > 1 && m->kind != CipherKind::aes_gcm) {
            return fail(fmt::format(
                "{} takes a single key: identity keys (\"identity:...:user\") work only with "
                "2022-blake3-aes-128-gcm and 2022-blake3-aes-256-gcm",
                o.method));
          }
        }
        std::optional<PluginConfig> plugin;
        if (!o.plugin.empty()) {
          auto p = parse_plugin(o.plugin, o.plugin_opts, o.server);
          if (!p) return std::move(p).take_error();
          plugin = std::move(*p);
        }
        return std::shared_ptr<Outbound>(std::make_shared<ShadowsocksOutbound>(ctx, tag, o, *m, std::move(plugin)));
      });
}

}  // namespace zv::engine
