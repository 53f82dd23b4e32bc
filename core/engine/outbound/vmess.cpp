// The vmess outbound with the AEAD header: an encrypted auth id naming the user and the time, the header
// length and the header each sealed with keys derived from the user's key, the auth id and a nonce; the
// answer is a sealed response header; the body travels as length-prefixed chunks, sealed with
// AES-128-GCM or ChaCha20-Poly1305 (or plain with "none", or unchunked with "zero"), their lengths
// masked by a SHAKE128 stream. UDP rides chunks one datagram each, or the packet encodings.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "engine/config/context.hpp"
#include "engine/base/log.hpp"
#include "engine/transport/mux.hpp"
#include "engine/outbound/outbound.hpp"
#include "engine/outbound/packet_encoding.hpp"
#include "engine/outbound/proxy.hpp"
#include "engine/base/signal.hpp"
#include "engine/base/stream.hpp"
#include "engine/transport/tls.hpp"
#include "engine/transport/transport.hpp"

namespace zv::engine {

namespace {

enum class Security : uint8_t { aes_128_gcm = 3, chacha20_poly1305 = 4, none = 5, zero = 6 };


constexpr uint8_t kOptionChunkStream = 0x01;
constexpr uint8_t kOptionChunkMasking = 0x04;
constexpr size_t kTag = 16;
constexpr size_t kMaxChunk = 16384;
// Received bytes are buffered for at most this much of a reader's buffer (plus one chunk).
constexpr size_t kMaxReadAhead = 256 * 1024;

std::optional<Security> parse_security(std::string_view s) {
  if (s.empty() || s == "auto") {
#if defined(__x86_64__) || defined(__aarch64__)
    return Security::aes_128_gcm;  // hardware AES
#else
    return Security::chacha20_poly1305;
#endif
  }
  if (s == "aes-128-gcm") return Security::aes_128_gcm;
  // Subscriptions spell the cipher the way shadowsocks names it, too.
  if (s == "chacha20-poly1305" || s == "chacha20-ietf-poly1305") return Security::chacha20_poly1305;
  if (s == "none") return Security::none;
  if (s == "zero") return Security::zero;
  return std::nullopt;
}

std::string digest(const EVP_MD* md, std::string_view in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// HMAC whose hash is the HMAC of the level below, down to SHA-256 at level 0; keys[i] keys level i + 1.
std::string nested_hmac(const std::vector<std::string_view>& keys, size_t level, std::string_view msg) {
  if (level == 0) return digest(EVP_sha256(), msg);
  std::string_view key = keys[level - 1];
  std::string ipad(64, '\x36'), opad(64, '\x5c');
  for (size_t i = 0; i < key.size() && i < 64; ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ key[i]);
    opad[i] = static_cast<char>(opad[i] ^ key[i]);
  }
  std::string inner = nested_hmac(keys, level - 1, ipad.append(msg));
  return nested_hmac(keys, level - 1, opad.append(inner));
}

// The key derivation of the AEAD header: a chain of HMACs keyed by a fixed salt and then by each path
// element, applied to `key`.
std::string kdf(std::string_view key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  return nested_hmac(keys, keys.size(), key);
}

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFU;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320U & (0U - (c & 1U)));
  }
  return ~c;
}

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261U;
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619U;
  }
  return h;
}

void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

// SHAKE128 as a byte stream (OpenSSL 3.0 cannot squeeze a XOF in steps).
class Shake128 {
 public:
  explicit Shake128(std::string_view seed) {
    uint8_t block[kRate] = {};
    std::memcpy(block, seed.data(), std::min(seed.size(), kRate - 1));
    block[seed.size()] ^= 0x1F;
    block[kRate - 1] ^= 0x80;
    for (size_t i = 0; i < kRate / 8; ++i) {
      uint64_t lane = 0;
      for (int b = 7; b >= 0; --b) lane = lane << 8 | block[8 * i + static_cast<size_t>(b)];
      st_[i] ^= lane;
    }
    permute();
  }
  uint16_t next16() {
    uint16_t hi = next(), lo = next();
    return static_cast<uint16_t>(hi << 8 | lo);
  }

 private:
  static constexpr size_t kRate = 168;
  uint8_t next() {
    if (pos_ == kRate) {
      permute();
      pos_ = 0;
    }
    uint8_t b = static_cast<uint8_t>(st_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
    return b;
  }
  static uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }
  void permute() {
    static constexpr uint64_t kRc[24] = {
        0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
        0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
        0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
        0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
        0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
        0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
    static constexpr int kRot[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
    static constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
    uint64_t bc[5];
    for (uint64_t rc : kRc) {
      for (int i = 0; i < 5; ++i) bc[i] = st_[i] ^ st_[i + 5] ^ st_[i + 10] ^ st_[i + 15] ^ st_[i + 20];
      for (int i = 0; i < 5; ++i) {
        uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
        for (int j = 0; j < 25; j += 5) st_[j + i] ^= t;
      }
      uint64_t t = st_[1];
      for (int i = 0; i < 24; ++i) {
        int j = kPi[i];
        uint64_t next = st_[j];
        st_[j] = rotl(t, kRot[i]);
        t = next;
      }
      for (int j = 0; j < 25; j += 5) {
        for (int i = 0; i < 5; ++i) bc[i] = st_[j + i];
        for (int i = 0; i < 5; ++i) st_[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
      }
      st_[0] ^= rc;
    }
  }
  std::array<uint64_t, 25> st_{};
  size_t pos_ = 0;
};

// An AEAD key used with explicit 12-byte nonces.
class AeadKey {
 public:
  AeadKey(bool chacha, std::string_view key) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* c = chacha ? EVP_chacha20_poly1305() : EVP_aes_128_gcm();
    EVP_CipherInit_ex(ctx_, c, nullptr, reinterpret_cast<const uint8_t*>(key.data()), nullptr, -1);
  }
  ~AeadKey() { EVP_CIPHER_CTX_free(ctx_); }
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  // Writes n bytes of ciphertext and the tag to out.
  void seal(const uint8_t* nonce, std::string_view aad, const uint8_t* in, size_t n, uint8_t* out) {
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1);
    int len = 0;
    if (!aad.empty()) {
      EVP_CipherUpdate(ctx_, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()), static_cast<int>(aad.size()));
    }
    EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx_, out + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + n);
  }
  // Opens n bytes of ciphertext followed by the tag; false when it does not authenticate.
  bool open(const uint8_t* nonce, std::string_view aad, const uint8_t* in, size_t n, uint8_t* out) {
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0);
    int len = 0;
    if (!aad.empty()) {
      EVP_CipherUpdate(ctx_, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()), static_cast<int>(aad.size()));
    }
    EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(in + n));
    return EVP_CipherFinal_ex(ctx_, out + len, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

std::string seal_once(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain) {
  AeadKey k(false, key.substr(0, 16));
  std::string out(plain.size() + kTag, '\0');
  k.seal(reinterpret_cast<const uint8_t*>(nonce.data()), aad, reinterpret_cast<const uint8_t*>(plain.data()),
         plain.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

bool open_once(std::string_view key, std::string_view nonce, std::string_view sealed, std::string& plain) {
  AeadKey k(false, key.substr(0, 16));
  plain.resize(sealed.size() - kTag);
  return k.open(reinterpret_cast<const uint8_t*>(nonce.data()), {}, reinterpret_cast<const uint8_t*>(sealed.data()),
                plain.size(), reinterpret_cast<uint8_t*>(plain.data()));
}

// The body key of a cipher: AES-128-GCM takes the 16 bytes as they are, ChaCha20-Poly1305 a 32-byte key
// stretched from them with MD5.
std::string body_key(Security s, std::string_view key) {
  if (s != Security::chacha20_poly1305) return std::string(key);
  std::string a = digest(EVP_md5(), key);
  return a + digest(EVP_md5(), a);
}

// The sealed request: auth id, sealed header length, connection nonce, sealed header.
std::string seal_request(const std::string& cmd_key, const std::string& header) {
  std::string auth;
  put_be(auth, static_cast<uint64_t>(std::time(nullptr)), 8);
  uint8_t rnd[4];
  RAND_bytes(rnd, 4);
  auth.append(reinterpret_cast<char*>(rnd), 4);
  put_be(auth, crc32(reinterpret_cast<const uint8_t*>(auth.data()), 12), 4);
  std::string auth_key = kdf(cmd_key, {"AES Auth ID Encryption"}).substr(0, 16);
  std::string auth_id(16, '\0');
  {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const uint8_t*>(auth_key.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    int len = 0;
    EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(auth_id.data()), &len, reinterpret_cast<const uint8_t*>(auth.data()),
                      16);
    EVP_CIPHER_CTX_free(c);
  }
  std::string nonce(8, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(nonce.data()), 8);
  std::string len;
  put_be(len, header.size(), 2);
  std::string out = auth_id;
  out += seal_once(kdf(cmd_key, {"VMess Header AEAD Key_Length", auth_id, nonce}),
                   kdf(cmd_key, {"VMess Header AEAD Nonce_Length", auth_id, nonce}).substr(0, 12), auth_id, len);
  out += nonce;
  out += seal_once(kdf(cmd_key, {"VMess Header AEAD Key", auth_id, nonce}),
                   kdf(cmd_key, {"VMess Header AEAD Nonce", auth_id, nonce}).substr(0, 12), auth_id, header);
  return out;
}

boost::system::system_error closed_error() { return boost::system::system_error(asio::error::eof); }

// One vmess request after the dial: sends the sealed request with the first bytes, reads the response
// header before the first bytes back, and frames the body both ways.
class VmessConn final : public RequestConn {
 public:
  VmessConn(StreamPtr inner, std::string request, Security security, bool chunked, const std::string& key,
            const std::string& iv, uint8_t response_auth, Logger& log, std::string name, asio::any_io_executor ex,
            AnswerWatch watch)
      : inner_(std::move(inner)),
        request_(std::move(request)),
        security_(security),
        chunked_(chunked),
        response_auth_(response_auth),
        response_key_(digest(EVP_sha256(), key).substr(0, 16)),
        response_iv_(digest(EVP_sha256(), iv).substr(0, 16)),
        write_mask_(iv),
        read_mask_(response_iv_),
        log_(log),
        name_(std::move(name)),
        unanswered_(log_, name_, "uuid"),
        ex_(std::move(ex)),
        watch_(watch) {
    if (aead()) {
      bool chacha = security_ == Security::chacha20_poly1305;
      write_key_ = std::make_unique<AeadKey>(chacha, body_key(security_, key));
      read_key_ = std::make_unique<AeadKey>(chacha, body_key(security_, response_key_));
    }
    std::memcpy(write_nonce_.data(), iv.data(), 12);
    std::memcpy(read_nonce_.data(), response_iv_.data(), 12);
  }

  // ---- byte stream ----

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return 0;
    if (!co_await read_response_header()) co_return 0;
    if (!chunked_) {
      if (rx_start_ < rx_end_) {  // body bytes that came with the response header
        size_t n = std::min(b.size(), rx_end_ - rx_start_);
        std::memcpy(b.data(), rx_.data() + rx_start_, n);
        rx_start_ += n;
        co_return n;
      }
      co_return co_await inner_->read_some(b);
    }
    // Whole chunks already buffered open straight into the caller's buffer, and a chunk that does not fit
    // opens in place and fills the buffer to its end (its rest goes out first on the next read): a relay
    // sees full reads and grows its buffer, so a bulk download moves in few large system calls. Each
    // chunk is authenticated before any of its bytes is handed out.
    auto* out = static_cast<uint8_t*>(b.data());
    size_t done = take_plain(out, b.size());
    for (;;) {
      while (!ended_ && done < b.size()) {
        auto size = buffered_chunk();
        if (!size) break;
        size_t payload = *size - overhead();
        if (payload == 0) {
          open_chunk(*size, nullptr);
          ended_ = true;
          break;
        }
        if (b.size() - done >= payload) {
          open_chunk(*size, out + done);
          done += payload;
          continue;
        }
        open_chunk(*size, nullptr);
        done += take_plain(out + done, b.size() - done);
      }
      if (done > 0 || ended_) co_return done;
      // Room for a whole buffer of the caller's in one read, behind a partly received chunk.
      size_t want = std::min(b.size(), kMaxReadAhead) + 2 + 0xFFFF + 1024;
      if (rx_.size() < want) rx_.resize(want);
      if (!co_await fill()) co_return 0;
    }
  }

  task<void> write_all(asio::const_buffer b) override {
    if (b.size() == 0) {
      if (!request_.empty()) co_await send(nullptr, 0);
      co_return;
    }
    co_await send(static_cast<const uint8_t*>(b.data()), b.size());
  }

  void shutdown_write() override { inner_->shutdown_write(); }

  // An empty chunk ends the body, so the server ends its request to the target cleanly whatever the
  // transport; over WebSocket, which cannot half-close, it is the only end the server hears.
  task<void> end_write() override {
    if (chunked_ || !request_.empty()) co_await send(nullptr, 0, false, chunked_);
    co_await inner_->end_write();
  }

  void close() override {
    first_write_.close();
    inner_->close();
  }

  void rest_writes() override {
    if (!tx_busy_) release_tx();
    inner_->rest_writes();
  }

  // A request still held is sent by wait_readable, so until then the relay waits there.
  bool readable_now() override {
    return request_.empty() && (held() || inner_->readable_now());
  }
  // The end, or bytes taken from the stream under us and not yet handed out: the next read needs no wait.
  [[nodiscard]] bool held() const { return ended_ || rx_start_ < rx_end_ || plain_pos_ < plain_end_; }

  task<void> wait_readable() override {
    co_await send_held_request();
    if (held()) co_return;
    release_rx();
    co_await inner_->wait_readable();
  }

  // ---- datagrams (one chunk each) ----

  task<std::optional<size_t>> read_message(asio::mutable_buffer b) override {
    if (!co_await read_response_header()) co_return std::nullopt;
    for (;;) {
      if (ended_) co_return std::nullopt;
      if (auto size = buffered_chunk()) {
        size_t payload = *size - overhead();
        open_chunk(*size, nullptr);
        if (payload == 0) {
          ended_ = true;
          co_return std::nullopt;
        }
        size_t n = std::min(payload, b.size());
        std::memcpy(b.data(), rx_.data() + plain_pos_, n);
        plain_pos_ = plain_end_ = 0;
        co_return n;
      }
      if (!co_await fill()) co_return std::nullopt;
    }
  }

  task<void> write_message(asio::const_buffer b) override {
    if (b.size() == 0) co_return;  // an empty chunk would end the body
    size_t n = std::min<size_t>(b.size(), 0xFFFF - kTag - 2);
    co_await send(static_cast<const uint8_t*>(b.data()), n, true);
  }

 private:
  [[nodiscard]] bool aead() const {
    return security_ == Security::aes_128_gcm || security_ == Security::chacha20_poly1305;
  }
  [[nodiscard]] size_t overhead() const { return aead() ? kTag : 0; }

  // Frames `n` bytes as chunks (one chunk when `message`) behind the request header if it is still unsent;
  // `last` adds the empty chunk that ends the body. The chunks are sealed into `tx_` and written a batch at
  // a time; `tx_` stays for the next send of a busy stream and goes back in rest_writes (after every
  // datagram, which has no such call).
  task<void> send(const uint8_t* data, size_t n, bool message = false, bool last = false) {
    // One send at a time: tx_ stays in use until the layer below has taken it (HTTP/2 holds on to the
    // caller's bytes), and chunks must reach the wire in the order of their nonces. A reader sending the
    // request header can meet a datagram being sent.
    while (tx_busy_) co_await tx_signal_.wait();
    tx_busy_ = true;
    struct Release {
      VmessConn& c;
      bool message;
      ~Release() {
        if (message) c.release_tx();
        c.tx_busy_ = false;
        c.tx_signal_.notify();
      }
    } release{*this, message};
    std::string request;
    bool first = !request_.empty();
    if (first) {
      request.swap(request_);
      first_write_.done();
      unanswered_.sent(watch_);
    }
    if (!chunked_) {
      // The body goes out as it is: only the first bytes are copied, to join the request header.
      if (first) {
        request.append(reinterpret_cast<const char*>(data), n);
        co_await unanswered_.write(*inner_, asio::buffer(request), answered_);
      } else if (n > 0) {
        co_await unanswered_.write(*inner_, asio::buffer(data, n), answered_);
      }
      co_return;
    }
    do {
      size_t payload = message ? n : std::min(n, kTxBatch);
      size_t chunks = message ? 1 : (payload + kMaxChunk - 1) / kMaxChunk;
      bool end = last && payload == n;
      size_t need = request.size() + payload + (chunks + (end ? 1 : 0)) * (2 + overhead());
      if (need == 0) co_return;
      if (tx_cap_ < need) {
        tx_.reset();  // before the next one is taken, so the two are never held at once
        tx_ = take_held(need);
        tx_cap_ = need;
      }
      auto* start = reinterpret_cast<uint8_t*>(tx_.get());
      uint8_t* p = start;
      if (!request.empty()) {
        std::memcpy(p, request.data(), request.size());
        p += request.size();
        request.clear();
      }
      for (size_t left = payload; left > 0;) {
        size_t c = message ? left : std::min(left, kMaxChunk);
        p = seal_chunk(data, c, p);
        data += c;
        left -= c;
      }
      n -= payload;
      if (end) p = seal_chunk(nullptr, 0, p);
      co_await unanswered_.write(*inner_, asio::buffer(start, static_cast<size_t>(p - start)), answered_);
    } while (n > 0);
  }

  void release_tx() {
    tx_.reset();
    tx_cap_ = 0;
  }

  // Seals one chunk of `c` bytes at `p`; returns its end.
  uint8_t* seal_chunk(const uint8_t* data, size_t c, uint8_t* p) {
    uint16_t size = static_cast<uint16_t>(c + overhead()) ^ write_mask_.next16();
    p[0] = static_cast<uint8_t>(size >> 8);
    p[1] = static_cast<uint8_t>(size & 0xFF);
    if (aead()) {
      write_nonce_[0] = static_cast<uint8_t>(write_count_ >> 8);
      write_nonce_[1] = static_cast<uint8_t>(write_count_ & 0xFF);
      ++write_count_;
      write_key_->seal(write_nonce_.data(), {}, data, c, p + 2);
    } else if (c > 0) {
      std::memcpy(p + 2, data, c);
    }
    return p + 2 + c + overhead();
  }

  // Reads more bytes from the server; false at the end of the stream (an error when inside a chunk).
  // What is left before it is at most part of a chunk (nothing opened in place is still waiting), moved to
  // the front so the read gets all the room.
  task<bool> fill() {
    if (rx_start_ == rx_end_) {
      // Nothing buffered: the buffer goes back before the wait, unless the last read filled it.
      bool full = !rx_.empty() && rx_end_ == rx_.size();
      release_rx();
      if (!full) co_await inner_->wait_readable();
    } else if (rx_start_ > 0) {
      std::memmove(rx_.data(), rx_.data() + rx_start_, rx_end_ - rx_start_);
      rx_end_ -= rx_start_;
      rx_start_ = 0;
    }
    if (rx_.size() < kMinRx) rx_.resize(kMinRx);
    size_t n = 0;
    try {
      n = co_await inner_->read_some(asio::buffer(rx_.data() + rx_end_, rx_.size() - rx_end_));
    } catch (const boost::system::system_error& e) {
      if (!answered_) unanswered_.failed(e);
      throw;
    }
    if (n == 0) {
      if (!answered_) {
        unanswered_.closed();
        throw closed_error();
      }
      if (rx_end_ != rx_start_) fail("server closed the connection inside a chunk");
      co_return false;
    }
    rx_end_ += n;
    co_return true;
  }

  task<void> send_held_request() {
    if (!request_.empty()) co_await first_write_.wait();
    if (!request_.empty()) co_await send(nullptr, 0);
  }

  task<bool> read_response_header() {
    if (answered_) co_return true;
    co_await send_held_request();
    std::string plain;
    while (rx_end_ - rx_start_ < 2 + kTag) co_await fill();
    std::string_view sealed_len(reinterpret_cast<char*>(rx_.data() + rx_start_), 2 + kTag);
    if (!open_once(kdf(response_key_, {"AEAD Resp Header Len Key"}), kdf(response_iv_, {"AEAD Resp Header Len IV"}).substr(0, 12),
                   sealed_len, plain)) {
      fail("response header does not authenticate (wrong uuid, or not a vmess server)");
    }
    size_t len = static_cast<size_t>(static_cast<uint8_t>(plain[0]) << 8 | static_cast<uint8_t>(plain[1]));
    if (len < 4) fail("response header too short");
    while (rx_end_ - rx_start_ < 2 + kTag + len + kTag) co_await fill();
    std::string_view sealed(reinterpret_cast<char*>(rx_.data() + rx_start_ + 2 + kTag), len + kTag);
    if (!open_once(kdf(response_key_, {"AEAD Resp Header Key"}), kdf(response_iv_, {"AEAD Resp Header IV"}).substr(0, 12),
                   sealed, plain)) {
      fail("response header does not authenticate");
    }
    if (static_cast<uint8_t>(plain[0]) != response_auth_) fail("response header answers another request");
    rx_start_ += 2 + kTag + len + kTag;
    answered_ = true;
    unanswered_.answered();
    co_return true;
  }

  // The size of the next chunk when all of it is buffered.
  std::optional<size_t> buffered_chunk() {
    if (rx_end_ - rx_start_ < 2) return std::nullopt;
    if (!next_size_) {
      uint16_t raw = static_cast<uint16_t>(rx_[rx_start_] << 8 | rx_[rx_start_ + 1]);
      next_size_ = static_cast<uint16_t>(raw ^ read_mask_.next16());
      if (*next_size_ < overhead()) fail("malformed chunk length");
    }
    if (rx_end_ - rx_start_ < 2 + static_cast<size_t>(*next_size_)) return std::nullopt;
    return *next_size_;
  }

  // Opens the buffered chunk of `size` into `out`, or in place (then handed out through take_plain).
  void open_chunk(size_t size, uint8_t* out) {
    uint8_t* in = rx_.data() + rx_start_ + 2;
    size_t payload = size - overhead();
    uint8_t* dst = out != nullptr ? out : in;
    if (aead()) {
      read_nonce_[0] = static_cast<uint8_t>(read_count_ >> 8);
      read_nonce_[1] = static_cast<uint8_t>(read_count_ & 0xFF);
      ++read_count_;
      if (!read_key_->open(read_nonce_.data(), {}, in, payload, dst)) {
        fail("chunk does not authenticate");
      }
    } else if (out != nullptr) {
      std::memcpy(out, in, payload);
    }
    if (out == nullptr) {
      plain_pos_ = rx_start_ + 2;
      plain_end_ = plain_pos_ + payload;
    }
    rx_start_ += 2 + size;
    next_size_.reset();
  }

  // Held only while bytes move: an idle connection keeps no receive buffer.
  void release_rx() {
    std::vector<uint8_t>().swap(rx_);
    rx_start_ = rx_end_ = 0;
    plain_pos_ = plain_end_ = 0;
  }

  // Copies out what is left of a chunk opened in place.
  size_t take_plain(uint8_t* out, size_t room) {
    size_t n = std::min(room, plain_end_ - plain_pos_);
    if (n > 0) std::memcpy(out, rx_.data() + plain_pos_, n);
    plain_pos_ += n;
    if (plain_pos_ == plain_end_) plain_pos_ = plain_end_ = 0;
    return n;
  }

  [[noreturn]] void fail(const std::string& what) {
    log_.error("{}: {}", name_, what);
    throw stream_error("vmess: " + what);
  }

  StreamPtr inner_;
  std::string request_;  // sealed request header, until sent
  FirstWrite first_write_;
  Security security_;
  bool chunked_;
  uint8_t response_auth_;
  std::string response_key_, response_iv_;
  Shake128 write_mask_, read_mask_;
  std::unique_ptr<AeadKey> write_key_, read_key_;
  std::array<uint8_t, 12> write_nonce_{}, read_nonce_{};
  uint16_t write_count_ = 0, read_count_ = 0;
  // The most payload sealed for one write down: what a relay hands over at most in one go.
  static constexpr size_t kTxBatch = 256 * 1024;
  HeldArray tx_;
  size_t tx_cap_ = 0;
  // Room for the largest chunk and its length.
  static constexpr size_t kMinRx = 2 + 0xFFFF + 1024;
  std::vector<uint8_t> rx_;
  size_t rx_start_ = 0, rx_end_ = 0;
  size_t plain_pos_ = 0, plain_end_ = 0;  // opened payload inside rx_ not yet handed out
  std::optional<uint16_t> next_size_;
  bool answered_ = false;
  bool ended_ = false;
  Logger& log_;
  std::string name_;
  Unanswered unanswered_;
  asio::any_io_executor ex_;
  bool tx_busy_ = false;
  Signal tx_signal_{ex_};
  AnswerWatch watch_;
};

struct VmessOptions : ServerOptions {
  std::string uuid;
  std::string security;
  int64_t alter_id = 0;
  std::string packet_encoding;
  std::optional<TlsOptions> tls;
  std::optional<TransportOptions> transport;
  std::optional<MultiplexOptions> multiplex;
};

class VmessOutbound final : public UuidOutbound {
 public:
  VmessOutbound(ServiceContext& ctx, std::string tag, const VmessOptions& o, const Uuid& uuid, Security security,
                PacketEncoding encoding, std::shared_ptr<TlsConnector> tls)
      : UuidOutbound(ctx, "vmess", std::move(tag), o, o.multiplex, encoding, std::move(tls), o.transport),
        security_(security) {
    cmd_key_ = digest(EVP_md5(), std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size()) +
                                     "c48619fe-8f02-49e0-b9e9-edf763e17e21");
  }

 private:
  task<Result<StreamPtr>> open_tcp(const Metadata& m, const Destination& to) override {
    auto c = co_await open(m, kTcp, to, true);
    if (!c) co_return std::move(c).take_error();
    co_return StreamPtr(std::move(*c));
  }

  task<Result<std::unique_ptr<RequestConn>>> open(const Metadata& m, Command command, const Destination& to,
                                                  bool watch_answer) override {
    auto request = [&](StreamPtr s, Opening o) {
      // "zero" leaves the body unframed, which only a byte stream can afford.
      Security security = security_ == Security::zero && command == kUdp ? Security::none : security_;
      bool chunked = security != Security::zero;
      std::string key(16, '\0'), iv(16, '\0');
      RAND_bytes(reinterpret_cast<uint8_t*>(key.data()), 16);
      RAND_bytes(reinterpret_cast<uint8_t*>(iv.data()), 16);
      uint8_t auth = 0;
      uint8_t padding = 0;
      RAND_bytes(&auth, 1);
      RAND_bytes(&padding, 1);
      padding &= 0x0F;
      std::string h;
      h += '\x01';  // version
      h += iv;
      h += key;
      h += static_cast<char>(auth);
      h += static_cast<char>(chunked ? kOptionChunkStream | kOptionChunkMasking : 0);
      h += static_cast<char>(padding << 4 | static_cast<uint8_t>(security == Security::zero ? Security::none : security));
      h += '\0';
      write_command(h, command, to);
      std::string pad(padding, '\0');
      RAND_bytes(reinterpret_cast<uint8_t*>(pad.data()), static_cast<int>(pad.size()));
      h += pad;
      put_be(h, fnv1a(h), 4);
      return std::unique_ptr<RequestConn>(std::make_unique<VmessConn>(std::move(s), seal_request(cmd_key_, h), security,
                                                                      chunked, key, iv, auth, ctx_.logger(), name(),
                                                                      std::move(o.ex), o.watch));
    };
    co_return co_await open_request(m, watch_answer, request);
  }

  Security security_;
  std::string cmd_key_;
};

}  // namespace

void register_vmess_outbound(Registries& r) {
  r.outbounds.add(
      "vmess",
      [](Object& o) {
        auto rec = std::make_shared<VmessOptions>();
        read_server_options(o, *rec);
        rec->uuid = o.string("uuid");
        rec->security = o.string("security");
        rec->alter_id = o.integer("alter_id", 0, 65535);
        rec->packet_encoding = o.string("packet_encoding");
        rec->tls = read_tls_options(o);
        rec->transport = read_transport_options(o, rec->tls);
        rec->multiplex = read_multiplex_options(o);
        return rec;
      },
      [](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        const auto& o = static_cast<const VmessOptions&>(rec);
        auto uuid = parse_uuid(o.uuid);
        if (!uuid) return fail(o.uuid.empty() ? std::string("missing uuid") : fmt::format("invalid uuid \"{}\"", o.uuid));
        auto security = parse_security(o.security);
        if (!security) return fail(fmt::format("unknown vmess security \"{}\"", o.security));
        auto encoding = parse_packet_encoding(o.packet_encoding);
        if (!encoding) return fail(fmt::format("unknown packet_encoding \"{}\"", o.packet_encoding));
        auto tls = transport_tls(o.tls, o.transport, o.server);
        if (!tls) return std::move(tls).take_error();
        return std::shared_ptr<Outbound>(
            std::make_shared<VmessOutbound>(ctx, tag, o, *uuid, *security, *encoding, std::move(*tls)));
      });
}

}  // namespace zv::engine
