#include "engine/transport/tls13.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "engine/base/stream.hpp"
#include "engine/transport/read_ahead.hpp"

namespace zv::engine {

namespace {

constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr uint8_t kClientHello = 1, kServerHello = 2, kEncryptedExtensions = 8, kCertificate = 11,
                  kCertificateVerify = 15, kFinished = 20, kCompressedCertificate = 25, kCertificateRequest = 13;
constexpr uint16_t kX25519 = 29, kP256 = 23;
// The most a compressed certificate chain may unpack to.
constexpr size_t kMaxCertificateChain = 1 << 20;
constexpr size_t kMaxRecord = 16384 + 256;

// The random a HelloRetryRequest carries in place of a server random.
constexpr unsigned char kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                            0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                            0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

void put16(std::string& s, size_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}
void put24(std::string& s, size_t v) {
  s += static_cast<char>(v >> 16);
  put16(s, v & 0xFFFF);
}

// Reads big-endian fields from a message, failing on any overrun.
struct Reader {
  std::string_view s;
  bool ok = true;
  uint32_t n(size_t bytes) {
    if (s.size() < bytes) {
      ok = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[i]);
    s.remove_prefix(bytes);
    return v;
  }
  std::string_view take(size_t len) {
    if (s.size() < len) {
      ok = false;
      return {};
    }
    auto v = s.substr(0, len);
    s.remove_prefix(len);
    return v;
  }
  std::string_view vec(size_t len_bytes) { return take(n(len_bytes)); }
};

struct Suite {
  uint16_t id;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*cipher)();
  size_t key_len;
};

const Suite kSuites[] = {
    {0x1301, EVP_sha256, EVP_aes_128_gcm, 16},
    {0x1302, EVP_sha384, EVP_aes_256_gcm, 32},
    {0x1303, EVP_sha256, EVP_chacha20_poly1305, 32},
};

// The suite's cipher fetched from the provider once: an init with a built-in EVP_CIPHER looks its
// implementation up anew each time, which a connection pays whenever it wakes from idle.
const EVP_CIPHER* fetched_cipher(const Suite& s) {
  static const std::array<EVP_CIPHER*, std::size(kSuites)> ciphers = [] {
    std::array<EVP_CIPHER*, std::size(kSuites)> a{};
    for (size_t i = 0; i < a.size(); ++i) {
      a[i] = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(kSuites[i].cipher()), nullptr);
    }
    return a;
  }();
  const EVP_CIPHER* c = ciphers[static_cast<size_t>(&s - kSuites)];
  return c != nullptr ? c : s.cipher();
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string expand_label(const EVP_MD* md, std::string_view secret, std::string_view label, std::string_view context,
                         size_t len) {
  std::string info;
  put16(info, len);
  info += static_cast<char>(6 + label.size());
  info += "tls13 ";
  info.append(label);
  info += static_cast<char>(context.size());
  info.append(context);
  std::string out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    t = hmac(md, secret, t + info + static_cast<char>(i));
    out += t;
  }
  out.resize(len);
  return out;
}

// One direction's record protection. The cipher context lives as long as the key: a record changes only
// the nonce, so bulk data pays no key schedule and no allocation per record.
struct Protection {
  const EVP_CIPHER* cipher = nullptr;
  unsigned char key[32] = {};
  unsigned char iv[12] = {};
  uint64_t seq = 0;

  Protection() = default;
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;
  ~Protection() { OPENSSL_cleanse(key, sizeof key); }

  void set(const Suite& s, std::string_view secret) {
    cipher = fetched_cipher(s);
    std::string k = expand_label(s.md(), secret, "key", "", s.key_len);
    std::string v = expand_label(s.md(), secret, "iv", "", sizeof iv);
    std::memcpy(key, k.data(), k.size());
    std::memcpy(iv, v.data(), sizeof iv);
    OPENSSL_cleanse(k.data(), k.size());
    seq = 0;
    ctx.reset();
  }
  void nonce(unsigned char (&n)[12]) {
    std::memcpy(n, iv, sizeof n);
    for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
    ++seq;
  }
  // Gives the cipher context back while the connection is idle; the next record makes it anew.
  void rest() { ctx.reset(); }
  EVP_CIPHER_CTX* context(bool encrypt) {
    if (!ctx) {
      ctx.reset(EVP_CIPHER_CTX_new());
      if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
        throw std::bad_alloc();
      }
    }
    return ctx.get();
  }
  // Opens the record `header` (5 bytes) heads, whose body of `len` bytes (ciphertext and tag) is at
  // `body`, into `out` (which may be `body` itself).
  bool open(const unsigned char* header, const unsigned char* body, size_t len, unsigned char* out) {
    if (len < 16) return false;
    EVP_CIPHER_CTX* c = context(false);
    unsigned char n[12];
    nonce(n);
    int l = 0;
    return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, n) == 1 &&
           EVP_DecryptUpdate(c, nullptr, &l, header, 5) == 1 &&
           EVP_DecryptUpdate(c, out, &l, body, static_cast<int>(len - 16)) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(body + len - 16)) == 1 &&
           EVP_DecryptFinal_ex(c, out + l, &l) == 1;
  }
  bool open(std::string_view header, std::string_view body, std::string& out) {
    if (body.size() < 16) return false;
    out.resize(body.size() - 16);
    return open(reinterpret_cast<const unsigned char*>(header.data()),
                reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                reinterpret_cast<unsigned char*>(out.data()));
  }
  // A whole record of `type` content, sealed.
  std::string seal(uint8_t type, std::string_view content) {
    std::string out;
    seal_into(out, type, content);
    return out;
  }
  // Appends the sealed record to `out`.
  void seal_into(std::string& out, uint8_t type, std::string_view content) {
    size_t at = out.size();
    out.resize(at + sealed_size(content.size()));
    seal_at(reinterpret_cast<unsigned char*>(out.data() + at), type, content);
  }
  static size_t sealed_size(size_t content) { return 5 + content + 1 + 16; }
  // Seals the record at `rec` (room for sealed_size bytes), encrypting straight from `content`: the bytes
  // are read once and written once. Returns the record's end.
  unsigned char* seal_at(unsigned char* rec, uint8_t type, std::string_view content) {
    size_t inner = content.size() + 1;
    rec[0] = kApplicationData;
    rec[1] = rec[2] = 3;
    rec[3] = static_cast<unsigned char>((inner + 16) >> 8);
    rec[4] = static_cast<unsigned char>((inner + 16) & 0xFF);
    EVP_CIPHER_CTX* c = context(true);
    unsigned char n[12];
    nonce(n);
    int len = 0;
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, n);
    EVP_EncryptUpdate(c, nullptr, &len, rec, 5);
    EVP_EncryptUpdate(c, rec + 5, &len, reinterpret_cast<const unsigned char*>(content.data()),
                      static_cast<int>(content.size()));
    EVP_EncryptUpdate(c, rec + 5 + content.size(), &len, &type, 1);
    EVP_EncryptFinal_ex(c, rec + 5 + inner, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, rec + 5 + inner);
    return rec + 5 + inner + 16;
  }

  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The ECDHE secret between our key and the peer's public share (raw for X25519, an uncompressed point
// for P-256); empty when the share is not a valid key.
std::string derive(EVP_PKEY* ours, uint16_t group, std::string_view share) {
  PkeyPtr peer(nullptr, EVP_PKEY_free);
  const auto* p = reinterpret_cast<const unsigned char*>(share.data());
  if (group == kX25519) {
    if (share.size() != 32) return {};
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, p, share.size()));
  } else {
    if (share.size() != 65 || share[0] != 4) return {};
    peer.reset(EVP_PKEY_new());
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), ours) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), p, share.size()) != 1) {
      return {};
    }
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> d(EVP_PKEY_CTX_new(ours, nullptr), EVP_PKEY_CTX_free);
  std::string out(66, '\0');
  size_t n = out.size();
  if (!peer || !d || EVP_PKEY_derive_init(d.get()) != 1 || EVP_PKEY_derive_set_peer(d.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(d.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    return {};
  }
  out.resize(n);
  return out;
}

// A fresh GREASE value (0x?A?A), one of the sixteen that mean nothing.
uint16_t grease_value() {
  unsigned char r = 0;
  RAND_bytes(&r, 1);
  auto v = static_cast<uint16_t>((r & 0xF0) | 0x0A);
  return static_cast<uint16_t>(v << 8 | v);
}

size_t random_below(size_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

// Unpacks a CompressedCertificate body into the Certificate body it stands for.
std::string decompress_certificate(uint16_t algorithm, size_t length, std::string_view packed) {
  if (length == 0 || length > kMaxCertificateChain) throw std::runtime_error("compressed certificate too large");
  std::string out(length, '\0');
  bool ok = false;
  if (algorithm == 1) {
    uLongf n = length;
    ok = uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(packed.data()),
                    static_cast<uLong>(packed.size())) == Z_OK &&
         n == length;
  } else if (algorithm == 2) {
    size_t n = length;
    ok = BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &n,
                                 reinterpret_cast<uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
         n == length;
  }
  if (!ok) throw std::runtime_error("the server's compressed certificate does not unpack");
  return out;
}

bool verify_signature(EVP_PKEY* key, uint16_t scheme, std::string_view signed_data, std::string_view sig) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  switch (scheme) {
    case 0x0403: md = EVP_sha256(); break;
    case 0x0503: md = EVP_sha384(); break;
    case 0x0603: md = EVP_sha512(); break;
    case 0x0804: md = EVP_sha256(), pss = true; break;
    case 0x0805: md = EVP_sha384(), pss = true; break;
    case 0x0806: md = EVP_sha512(), pss = true; break;
    case 0x0807: break;  // Ed25519 hashes on its own
    default: return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(c.get(), &pctx, md, nullptr, key) != 1) return false;
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  return EVP_DigestVerify(c.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size()) == 1;
}

class Handshake {
 public:
  Handshake(Stream& s, const Tls13Options& o) : s_(s), o_(o) {}

  task<std::string> run(const SealSessionId& seal) {
    shape_ = o_.fingerprint ? &o_.fingerprint->pick() : nullptr;
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    unsigned char pub[32];
    size_t pub_len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_len);
    shares_.emplace_back(kX25519, std::string(reinterpret_cast<char*>(pub), pub_len));
    PkeyPtr p256(nullptr, EVP_PKEY_free);
    if (shape_ != nullptr && std::ranges::count(shape_->key_shares, kP256) > 0) {
      p256.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      unsigned char* point = nullptr;
      size_t n = p256 ? EVP_PKEY_get1_encoded_public_key(p256.get(), &point) : 0;
      if (n == 0) throw std::runtime_error("key generation failed");
      shares_.emplace_back(kP256, std::string(reinterpret_cast<char*>(point), n));
      OPENSSL_free(point);
    }

    size_t sid_at = 0;
    std::string hello = shape_ != nullptr ? browser_hello(*shape_, sid_at) : client_hello(shares_[0].second, sid_at);
    if (o_.reality) seal_reality(key.get(), hello, sid_at);
    if (seal) seal(hello, sid_at);
    transcript_ = hello;
    std::string rec;
    rec += static_cast<char>(kHandshake);
    rec += "\x03\x01";
    put16(rec, hello.size());
    co_await s_.write_all(asio::buffer(rec + hello));

    // ServerHello, in the clear.
    std::string sh = co_await plain_message();
    Reader r{sh};
    if (r.n(1) != kServerHello) throw std::runtime_error("expected a ServerHello");
    Reader body{r.vec(3)};
    body.n(2);
    std::string server_random(body.take(32));
    if (std::memcmp(server_random.data(), kRetryRandom, 32) == 0) {
      throw std::runtime_error("the server asked for another key share (HelloRetryRequest)");
    }
    body.vec(1);
    uint16_t suite_id = static_cast<uint16_t>(body.n(2));
    body.n(1);
    Reader exts{body.vec(2)};
    std::string_view share;
    uint16_t group = 0;
    // Without supported_versions the server speaks the version of the legacy field.
    auto version = static_cast<uint16_t>(Reader{std::string_view(sh).substr(4)}.n(2));
    while (exts.ok && !exts.s.empty()) {
      uint16_t type = static_cast<uint16_t>(exts.n(2));
      Reader e{exts.vec(2)};
      if (type == 43) version = static_cast<uint16_t>(e.n(2));
      if (type == 51) {
        group = static_cast<uint16_t>(e.n(2));
        share = e.vec(2);
      }
    }
    if (!r.ok || !body.ok || !exts.ok) throw std::runtime_error("malformed ServerHello");
    if (version != 0x0304) {
      throw std::runtime_error(fmt::format("the server chose {}; this client (tls.utls, reality, shadowtls v3) speaks "
                                           "TLS 1.3 only",
                                           version == 0x0303 ? "TLS 1.2" : fmt::format("version {:#06x}", version)));
    }
    const Suite* suite = nullptr;
    for (const auto& s : kSuites) {
      if (s.id == suite_id) suite = &s;
    }
    if (suite == nullptr) throw std::runtime_error("the server chose a cipher suite we did not offer");
    EVP_PKEY* ours = group == kX25519 ? key.get() : group == kP256 ? p256.get() : nullptr;
    if (ours == nullptr) throw std::runtime_error("the server chose a key share group we did not offer");
    transcript_ += sh;

    std::string shared = derive(ours, group, share);
    if (shared.empty()) throw std::runtime_error("malformed key share");

    const EVP_MD* md = suite->md();
    size_t hl = static_cast<size_t>(EVP_MD_get_size(md));
    std::string zeros(hl, '\0');
    std::string early = hmac(md, zeros, zeros);
    std::string derived = expand_label(md, early, "derived", digest(md, ""), hl);
    std::string hs = hmac(md, derived, shared);
    std::string c_hs = expand_label(md, hs, "c hs traffic", digest(md, transcript_), hl);
    std::string s_hs = expand_label(md, hs, "s hs traffic", digest(md, transcript_), hl);
    read_.set(*suite, s_hs);
    Protection write;
    write.set(*suite, c_hs);

    // The encrypted flight: EncryptedExtensions, Certificate, CertificateVerify, Finished.
    X509* leaf = nullptr;
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        sk_X509_new_null(), [](STACK_OF(X509)* st) { sk_X509_pop_free(st, X509_free); });
    struct LeafFree {
      X509*& x;
      ~LeafFree() { X509_free(x); }
    } leaf_free{leaf};
    bool have_cert = false, have_verify = false;
    for (;;) {
      std::string m = co_await sealed_message();
      uint8_t type = static_cast<uint8_t>(m[0]);
      std::string_view body_view = std::string_view(m).substr(4);
      if (type == kEncryptedExtensions) {
        encrypted_extensions(body_view);
        transcript_ += m;
      } else if (type == kCertificate || type == kCompressedCertificate) {
        if (have_cert) throw std::runtime_error("a second Certificate");
        std::string unpacked;
        if (type == kCompressedCertificate) {
          Reader z{body_view};
          auto algorithm = static_cast<uint16_t>(z.n(2));
          size_t length = z.n(3);
          std::string_view packed = z.vec(3);
          if (!z.ok || !z.s.empty()) throw std::runtime_error("malformed CompressedCertificate");
          if (shape_ == nullptr || std::ranges::count(shape_->certificate_compression, algorithm) == 0) {
            throw std::runtime_error("the server compressed its certificate with an algorithm we did not offer");
          }
          unpacked = decompress_certificate(algorithm, length, packed);
          body_view = unpacked;
        }
        Reader c{body_view};
        c.vec(1);
        Reader list{c.vec(3)};
        while (list.ok && !list.s.empty()) {
          std::string_view der = list.vec(3);
          list.vec(2);
          const auto* p = reinterpret_cast<const unsigned char*>(der.data());
          X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
          if (x == nullptr) throw std::runtime_error("the server's certificate does not parse");
          if (leaf == nullptr) {
            leaf = x;
          } else {
            sk_X509_push(chain.get(), x);
          }
        }
        if (!c.ok || !list.ok || leaf == nullptr) throw std::runtime_error("malformed Certificate");
        have_cert = true;
        if (o_.reality) {
          check_reality_certificate(leaf);
        } else {
          if (!o_.pins.empty()) check_pins(leaf);
          if (o_.verify) verify_chain(leaf, chain.get());
        }
        transcript_ += m;
      } else if (type == kCertificateVerify) {
        if (!have_cert) throw std::runtime_error("CertificateVerify without a certificate");
        Reader c{body_view};
        uint16_t scheme = static_cast<uint16_t>(c.n(2));
        std::string_view sig = c.vec(2);
        if (!c.ok) throw std::runtime_error("malformed CertificateVerify");
        {
          std::string content(64, ' ');
          content += "TLS 1.3, server CertificateVerify";
          content += '\0';
          content += digest(md, transcript_);
          if (!verify_signature(X509_get0_pubkey(leaf), scheme, content, sig)) {
            throw std::runtime_error("the server's signature does not verify");
          }
        }
        have_verify = true;
        transcript_ += m;
      } else if (type == kCertificateRequest) {
        // We have no certificate of our own: the answer is an empty one, which a server that only asks
        // (client authentication optional) accepts.
        Reader c{body_view};
        certificate_request_ = std::string(c.vec(1));
        if (!c.ok) throw std::runtime_error("malformed CertificateRequest");
        certificate_requested_ = true;
        transcript_ += m;
      } else if (type == kFinished) {
        // Without its signature the certificate proves nothing.
        if (!have_verify) throw std::runtime_error("the server finished without a certificate and its signature");
        std::string key = expand_label(md, s_hs, "finished", "", hl);
        if (body_view != hmac(md, key, digest(md, transcript_))) {
          throw std::runtime_error("the server's Finished does not verify");
        }
        transcript_ += m;
        std::string master = hmac(md, expand_label(md, hs, "derived", digest(md, ""), hl), zeros);
        client_app = expand_label(md, master, "c ap traffic", digest(md, transcript_), hl);
        server_app = expand_label(md, master, "s ap traffic", digest(md, transcript_), hl);
        break;
      } else {
        throw std::runtime_error(fmt::format("unexpected handshake message {}", type));
      }
    }
    if (!have_cert) throw std::runtime_error("the server sent no certificate");
    suite_ = suite;

    // A change-cipher-spec first, as browsers send for middleboxes.
    std::string out("\x14\x03\x03\x00\x01\x01", 6);
    if (certificate_requested_) {
      std::string body(1, static_cast<char>(certificate_request_.size()));
      body += certificate_request_;
      put24(body, 0);
      std::string cert(1, static_cast<char>(kCertificate));
      put24(cert, body.size());
      cert += body;
      transcript_ += cert;
      out += write.seal(kHandshake, cert);
    }
    std::string finished;
    finished += static_cast<char>(kFinished);
    put24(finished, hl);
    finished += hmac(md, expand_label(md, c_hs, "finished", "", hl), digest(md, transcript_));
    out += write.seal(kHandshake, finished);
    co_await s_.write_all(asio::buffer(out));
    co_return server_random;
  }

  const Suite* suite_ = nullptr;
  std::string client_app, server_app;
  std::string alpn;                 // what the server chose
  size_t record_limit = 16384;      // the most plaintext a record of ours may carry

 private:
  // REALITY: the session id carries our version, the time and the short id, sealed with AES-GCM under a
  // key derived from X25519 between our key share and the server's public key; the hello (its id zero)
  // is the additional data.
  void seal_reality(EVP_PKEY* ours, std::string& hello, size_t at) {
    const auto& r = *o_.reality;
    PkeyPtr server(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(r.public_key.data()),
                                               r.public_key.size()),
                   EVP_PKEY_free);
    std::string shared(32, '\0');
    size_t n = shared.size();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> d(EVP_PKEY_CTX_new(ours, nullptr), EVP_PKEY_CTX_free);
    if (!server || EVP_PKEY_derive_init(d.get()) != 1 || EVP_PKEY_derive_set_peer(d.get(), server.get()) != 1 ||
        EVP_PKEY_derive(d.get(), reinterpret_cast<unsigned char*>(shared.data()), &n) != 1) {
      throw std::runtime_error("reality: key exchange with the server's public key failed");
    }
    std::string_view random = std::string_view(hello).substr(6, 32);
    std::string prk = hmac(EVP_sha256(), random.substr(0, 20), shared);
    auth_key_ = hmac(EVP_sha256(), prk, std::string("REALITY\x01", 8)).substr(0, 32);

    std::string plain(16, '\0');
    plain[0] = 1, plain[1] = 8, plain[2] = 1;
    auto now = static_cast<uint32_t>(std::time(nullptr));
    for (int i = 0; i < 4; ++i) plain[4 + i] = static_cast<char>(now >> (24 - 8 * i));
    std::memcpy(plain.data() + 8, r.short_id.data(), std::min<size_t>(8, r.short_id.size()));
    std::memset(hello.data() + at, 0, 32);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    auto* out = reinterpret_cast<unsigned char*>(hello.data() + at);
    std::string nonce(random.substr(20, 12));
    EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(auth_key_.data()),
                       reinterpret_cast<const unsigned char*>(nonce.data()));
    std::string aad = hello;
    EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    EVP_EncryptUpdate(c.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()), 16);
    EVP_EncryptFinal_ex(c.get(), out + len, &len);
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + 16);
  }

  // A REALITY server proves the shared key with a fresh Ed25519 certificate whose signature is the
  // HMAC-SHA512 of its public key under that key.
  void check_reality_certificate(X509* leaf) {
    EVP_PKEY* pk = X509_get0_pubkey(leaf);
    unsigned char pub[32];
    size_t pub_len = sizeof pub;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf);
    bool ok = pk != nullptr && EVP_PKEY_id(pk) == EVP_PKEY_ED25519 &&
              EVP_PKEY_get_raw_public_key(pk, pub, &pub_len) == 1 && sig != nullptr;
    if (ok) {
      std::string expect = hmac(EVP_sha512(), auth_key_, std::string_view(reinterpret_cast<char*>(pub), pub_len));
      ok = static_cast<size_t>(ASN1_STRING_length(sig)) == expect.size() &&
           std::memcmp(ASN1_STRING_get0_data(sig), expect.data(), expect.size()) == 0;
    }
    if (!ok) {
      throw std::runtime_error(
          "reality: the server's certificate is not signed with the shared key (wrong public_key or short_id, or "
          "not a REALITY server)");
    }
  }

  // The hello of the browser `sh` describes: its lists in its order, GREASE where it puts GREASE (fresh
  // values per connection, the two GREASE extensions distinct), and its padding rule (the hello padded
  // to 512 bytes when it would be 256 to 511 long).
  std::string browser_hello(const HelloShape& sh, size_t& sid_at) {
    uint16_t g_cipher = grease_value(), g_group = grease_value(), g_version = grease_value();
    uint16_t g_ext[2] = {grease_value(), grease_value()};
    if (g_ext[1] == g_ext[0]) g_ext[1] ^= 0x1010;
    auto g = [](uint16_t v, uint16_t grease) { return v == kGreaseSlot ? grease : v; };

    std::string b("\x03\x03", 2);
    b += random_bytes(32);
    b += static_cast<char>(32);
    sid_at = 4 + b.size();
    b += random_bytes(32);
    put16(b, sh.ciphers.size() * 2);
    for (uint16_t c : sh.ciphers) put16(b, g(c, g_cipher));
    b += std::string("\x01\x00", 2);

    std::vector<uint16_t> order = sh.extensions;
    if (sh.shuffle_extensions) {
      // Everything but GREASE and padding trades places.
      std::vector<size_t> movable;
      for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] != kGreaseSlot && order[i] != kExtPadding) movable.push_back(i);
      }
      for (size_t i = movable.size(); i > 1; --i) std::swap(order[movable[i - 1]], order[movable[random_below(i)]]);
    }

    auto list16 = [](const std::vector<uint16_t>& v, uint16_t grease, size_t len_bytes) {
      std::string out;
      if (len_bytes == 1) {
        out += static_cast<char>(v.size() * 2);
      } else {
        put16(out, v.size() * 2);
      }
      for (uint16_t x : v) put16(out, x == kGreaseSlot ? grease : x);
      return out;
    };
    auto names = [](const auto& protocols) {
      std::string list;
      for (const auto& a : protocols) {
        list += static_cast<char>(a.size());
        list.append(a.data(), a.size());
      }
      std::string data;
      put16(data, list.size());
      return data + list;
    };

    std::string ext;
    auto add = [&](uint16_t type, const std::string& data) {
      put16(ext, type);
      put16(ext, data.size());
      ext += data;
    };
    int greases = 0;
    bool pad = false;
    for (uint16_t type : order) {
      switch (type) {
        case kGreaseSlot:
          // The first GREASE extension is empty, the last carries one zero byte.
          add(g_ext[greases > 0 ? 1 : 0], greases > 0 ? std::string(1, '\0') : std::string());
          ++greases;
          break;
        case kExtServerName:
          if (!o_.server_name.empty() && !is_ip_literal(o_.server_name)) {
            std::string sn;
            put16(sn, o_.server_name.size() + 3);
            sn += '\0';
            put16(sn, o_.server_name.size());
            sn += o_.server_name;
            add(type, sn);
          }
          break;
        case kExtExtendedMasterSecret:
        case kExtSessionTicket:
        case kExtSignedCertificateTimestamp: add(type, ""); break;
        case kExtRenegotiationInfo: add(type, std::string(1, '\0')); break;
        case kExtSupportedGroups: add(type, list16(sh.groups, g_group, 2)); break;
        case kExtEcPointFormats: add(type, std::string("\x01\x00", 2)); break;
        case kExtAlpn:
          offered_alpn_ = o_.alpn;
          if (offered_alpn_.empty()) offered_alpn_.assign(sh.alpn.begin(), sh.alpn.end());
          if (!offered_alpn_.empty()) add(type, names(offered_alpn_));
          break;
        case kExtStatusRequest: add(type, std::string("\x01\x00\x00\x00\x00", 5)); break;
        case kExtSignatureAlgorithms: {
          // A REALITY server proves itself with an Ed25519 certificate, which no browser asks for; a
          // server that keeps to the hello's list could not sign with it otherwise.
          std::vector<uint16_t> algs = sh.signature_algorithms;
          if (o_.reality && std::ranges::count(algs, 0x0807) == 0) algs.push_back(0x0807);
          add(type, list16(algs, 0, 2));
          break;
        }
        case kExtDelegatedCredentials: add(type, list16(sh.delegated_credentials, 0, 2)); break;
        case kExtKeyShare: {
          std::string entries;
          for (uint16_t k : sh.key_shares) {
            if (k == kGreaseSlot) {
              put16(entries, g_group);
              entries += std::string("\x00\x01\x00", 3);
              continue;
            }
            for (const auto& [group, pub] : shares_) {
              if (group != k) continue;
              put16(entries, group);
              put16(entries, pub.size());
              entries += pub;
            }
          }
          std::string data;
          put16(data, entries.size());
          add(type, data + entries);
          break;
        }
        case kExtPskKeyExchangeModes: add(type, std::string("\x01\x01", 2)); break;
        case kExtSupportedVersions: add(type, list16(sh.versions, g_version, 1)); break;
        case kExtCompressCertificate: {
          std::string data(1, static_cast<char>(sh.certificate_compression.size() * 2));
          for (uint16_t a : sh.certificate_compression) put16(data, a);
          add(type, data);
          break;
        }
        case kExtRecordSizeLimit: {
          std::string data;
          put16(data, sh.record_size_limit);
          add(type, data);
          break;
        }
        case kExtApplicationSettings: add(type, names(sh.application_settings)); break;
        case kExtEncryptedClientHello: {
          // GREASE ECH: an outer hello for a config the server cannot have (HKDF-SHA256, AES-128-GCM),
          // with a random config id, an X25519-sized enc and a payload of one of the browser's sizes.
          std::string data(1, '\0');
          data += std::string("\x00\x01\x00\x01", 4);
          data += random_bytes(1);
          put16(data, 32);
          data += random_bytes(32);
          size_t len = sh.ech_payload_lengths[random_below(sh.ech_payload_lengths.size())];
          put16(data, len);
          data += random_bytes(len);
          add(type, data);
          break;
        }
        case kExtPadding: pad = true; break;
        default: break;
      }
    }
    if (pad) {
      size_t unpadded = 4 + b.size() + 2 + ext.size();
      if (unpadded > 0xFF && unpadded < 0x200) {
        size_t len = 0x200 - unpadded;
        len = len >= 5 ? len - 4 : 1;
        add(kExtPadding, std::string(len, '\0'));
      }
    }
    put16(b, ext.size());
    b += ext;
    std::string m;
    m += static_cast<char>(kClientHello);
    put24(m, b.size());
    return m + b;
  }

  // What the server settled in EncryptedExtensions: the protocol it chose (one we offered) and the
  // largest record it takes.
  void encrypted_extensions(std::string_view body) {
    Reader r{body};
    Reader list{r.vec(2)};
    while (list.ok && !list.s.empty()) {
      auto type = static_cast<uint16_t>(list.n(2));
      Reader e{list.vec(2)};
      if (type == kExtAlpn) {
        Reader names{e.vec(2)};
        alpn = std::string(names.vec(1));
        if (!e.ok || !names.ok || alpn.empty()) throw std::runtime_error("malformed ALPN");
        const auto& offered = shape_ != nullptr ? offered_alpn_ : o_.alpn;
        if (std::ranges::count(offered, alpn) == 0) {
          throw std::runtime_error(fmt::format("the server chose ALPN \"{}\", which we did not offer", alpn));
        }
      } else if (type == kExtRecordSizeLimit) {
        size_t limit = e.n(2);
        if (!e.ok || limit < 64) throw std::runtime_error("malformed record_size_limit");
        record_limit = std::min<size_t>(16384, limit - 1);  // the limit counts the content type byte
      }
    }
    if (!r.ok || !list.ok) throw std::runtime_error("malformed EncryptedExtensions");
  }

  void check_pins(X509* leaf) {
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
    std::string spki = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : std::string();
    OPENSSL_free(der);
    if (std::ranges::count(o_.pins, digest(EVP_sha256(), spki)) == 0) {
      throw std::runtime_error("the server's public key matches no pinned key");
    }
  }

  std::string client_hello(std::string_view pub, size_t& sid_at) {
    std::string b("\x03\x03", 2);
    std::string random(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), 32);
    b += random;
    b += static_cast<char>(32);
    sid_at = 4 + b.size();
    std::string sid(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(sid.data()), 32);
    b += sid;
    b += std::string("\x00\x06\x13\x01\x13\x02\x13\x03", 8);
    b += std::string("\x01\x00", 2);
    std::string ext;
    auto add = [&](uint16_t type, const std::string& data) {
      put16(ext, type);
      put16(ext, data.size());
      ext += data;
    };
    if (!o_.server_name.empty()) {
      std::string sn;
      put16(sn, o_.server_name.size() + 3);
      sn += '\0';
      put16(sn, o_.server_name.size());
      sn += o_.server_name;
      add(0, sn);
    }
    add(10, std::string("\x00\x02\x00\x1d", 4));
    add(13, std::string("\x00\x12\x04\x03\x08\x04\x04\x01\x05\x03\x08\x05\x05\x01\x08\x06\x06\x01\x08\x07", 20));
    if (!o_.alpn.empty()) {
      std::string list;
      for (const auto& a : o_.alpn) {
        list += static_cast<char>(a.size());
        list += a;
      }
      std::string data;
      put16(data, list.size());
      add(16, data + list);
    }
    std::string ks;
    put16(ks, pub.size() + 4);
    ks += std::string("\x00\x1d", 2);
    put16(ks, pub.size());
    ks.append(pub);
    add(51, ks);
    add(43, std::string("\x02\x03\x04", 3));
    add(45, std::string("\x01\x01", 2));
    put16(b, ext.size());
    b += ext;
    std::string m;
    m += static_cast<char>(kClientHello);
    put24(m, b.size());
    return m + b;
  }

  void verify_chain(X509* leaf, STACK_OF(X509) * chain) {
    X509_STORE* roots = tls_system_roots();
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (roots == nullptr || X509_STORE_CTX_init(ctx.get(), roots, leaf, chain) != 1) {
      throw std::runtime_error("certificate: no trusted roots");
    }
    X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(p, X509_PURPOSE_SSL_SERVER);
    if (X509_VERIFY_PARAM_set1_ip_asc(p, o_.server_name.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(p, o_.server_name.c_str(), 0);
    }
    if (X509_verify_cert(ctx.get()) != 1) {
      throw std::runtime_error(
          fmt::format("certificate: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
    }
  }

  task<std::string> record() {
    std::string r;
    if (!co_await read_at_least(s_, r, 5)) throw std::runtime_error("the server closed the connection");
    if (auto type = static_cast<uint8_t>(r[0]); type < kChangeCipherSpec || type > kApplicationData || r[1] != 3) {
      throw std::runtime_error("the server's answer is not TLS");
    }
    size_t len = static_cast<size_t>(static_cast<uint8_t>(r[3]) << 8 | static_cast<uint8_t>(r[4]));
    if (len > kMaxRecord) throw std::runtime_error("oversized record");
    if (!co_await read_at_least(s_, r, 5 + len)) throw std::runtime_error("the server closed the connection");
    if (static_cast<uint8_t>(r[0]) == kAlert) {
      throw std::runtime_error(fmt::format("the server sent alert {}", r.size() > 6 ? static_cast<uint8_t>(r[6]) : 0));
    }
    co_return r;
  }

  // The next whole handshake message from `pending_`, or empty when more bytes are needed.
  std::string take_message() {
    if (pending_.size() < 4) return {};
    size_t len = static_cast<size_t>(static_cast<uint8_t>(pending_[1])) << 16 |
                 static_cast<size_t>(static_cast<uint8_t>(pending_[2])) << 8 | static_cast<uint8_t>(pending_[3]);
    if (len > (1 << 16)) throw std::runtime_error("oversized handshake message");
    if (pending_.size() < 4 + len) return {};
    std::string m = pending_.substr(0, 4 + len);
    pending_.erase(0, 4 + len);
    return m;
  }

  task<std::string> plain_message() {
    for (;;) {
      if (auto m = take_message(); !m.empty()) co_return m;
      std::string r = co_await record();
      if (static_cast<uint8_t>(r[0]) != kHandshake) throw std::runtime_error("expected a handshake record");
      pending_.append(r, 5);
    }
  }

  task<std::string> sealed_message() {
    for (;;) {
      if (auto m = take_message(); !m.empty()) co_return m;
      std::string r = co_await record();
      auto type = static_cast<uint8_t>(r[0]);
      if (type == kChangeCipherSpec) continue;
      if (type != kApplicationData) throw std::runtime_error("expected an encrypted record");
      std::string inner;
      if (!read_.open(std::string_view(r).substr(0, 5), std::string_view(r).substr(5), inner)) {
        throw std::runtime_error("a record does not decrypt (bad record MAC)");
      }
      while (!inner.empty() && inner.back() == '\0') inner.pop_back();
      if (inner.empty()) throw std::runtime_error("a record without content type");
      auto inner_type = static_cast<uint8_t>(inner.back());
      inner.pop_back();
      if (inner_type == kAlert) throw std::runtime_error("the server sent an alert");
      if (inner_type != kHandshake) throw std::runtime_error("expected handshake messages");
      pending_ += inner;
    }
  }

  Stream& s_;
  const Tls13Options& o_;
  const HelloShape* shape_ = nullptr;
  std::vector<std::pair<uint16_t, std::string>> shares_;  // our public key shares by group
  std::vector<std::string> offered_alpn_;
  bool certificate_requested_ = false;
  std::string certificate_request_;  // its context, echoed in our empty Certificate
  std::string transcript_;
  std::string pending_;
  Protection read_;
  std::string auth_key_;
};

// The data after the handshake, in records under the application traffic keys. Session tickets are
// dropped (we never resume), a key update renews the reading key (and ours, when asked), close_notify
// ends the stream. Records are read in large chunks and decrypted where they lie, straight into the
// reader's buffer when it has room; the chunk goes back once drained, so an idle connection holds only
// its keys.
class Tls13Stream final : public Stream {
 public:
  Tls13Stream(StreamPtr inner, const Suite& suite, std::string_view client_app, std::string_view server_app,
              std::string alpn, size_t record_limit)
      : inner_(std::move(inner)),
        suite_(suite),
        server_secret_(server_app),
        client_secret_(client_app),
        alpn_(std::move(alpn)),
        record_limit_(record_limit) {
    write_.set(suite, client_app);
    read_.set(suite, server_app);
  }
  ~Tls13Stream() override {
    OPENSSL_cleanse(server_secret_.data(), server_secret_.size());
    OPENSSL_cleanse(client_secret_.data(), client_secret_.size());
  }

  // Bytes read from the stream under us past the handshake: the first records.
  void prime(std::string_view bytes) { in_.assign(bytes); }

  task<size_t> read_some(asio::mutable_buffer b) override {
    if (b.size() == 0) co_return 0;
    auto* p = static_cast<char*>(b.data());
    size_t n = take_plain(p, b.size());
    if (raw_) {
      if (n == 0 && in_.size() > 0) {
        n = std::min(b.size(), in_.size());
        std::memcpy(p, in_.data(), n);
        in_.consume(n);
      }
      if (in_.size() == 0 && plain_left_ == 0) in_.release();
      if (n > 0) co_return n;
      co_return co_await inner_->read_some(b);
    }
    if (plain_left_ > 0 || n == b.size()) co_return n;
    // Records that arrived meanwhile join the same read: fewer, larger writes downstream. The wait for
    // more happens only while nothing was decrypted yet.
    for (;;) {
      // A record that breaks the protocol fails the read after the one that hands out what came before it.
      if (eof_ || !failure_.empty()) {
        if (n > 0 || eof_) co_return n;
        throw stream_error(failure_);
      }
      if (in_.size() >= 5) {
        auto* h = reinterpret_cast<unsigned char*>(in_.data());
        size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
        if (len > kMaxRecord) {
          failure_ = "tls: oversized record";
          continue;
        }
        if (in_.size() >= 5 + len) {
          if (h[0] == kChangeCipherSpec) {
            in_.consume(5 + len);
            continue;
          }
          if (h[0] != kApplicationData) {
            failure_ = fmt::format("tls: unexpected record type {}", h[0]);
            continue;
          }
          if (len < 16) {
            failure_ = "tls: a record too short for its tag";
            continue;
          }
          size_t body = len - 16;
          bool direct = b.size() - n >= body;
          if (!direct && n > 0) co_return n;  // the next read takes this record
          unsigned char* out = direct ? reinterpret_cast<unsigned char*>(p + n) : h + 5;
          if (!read_.open(h, h + 5, len, out)) {
            failure_ = "tls: a record does not decrypt (bad record MAC)";
            continue;
          }
          in_.consume(5 + len);
          size_t m = body;
          while (m > 0 && out[m - 1] == 0) --m;
          if (m == 0) {
            failure_ = "tls: a record without content type";
            continue;
          }
          uint8_t type = out[--m];
          if (type == kApplicationData) {
            if (!direct) {
              // Decrypted where it lies: handed out from there, the chunk kept until it is.
              plain_ = reinterpret_cast<char*>(out);
              plain_left_ = m;
              n = take_plain(p, b.size());
              if (n > 0) co_return n;
            } else {
              n += m;
              if (n == b.size()) co_return n;
            }
          } else if (type == kAlert) {
            if (m >= 2 && out[1] == 0) {
              eof_ = true;  // close_notify
            } else {
              failure_ = fmt::format("tls: the server sent alert {}", m >= 2 ? out[1] : 0);
            }
          } else if (type == kHandshake) {
            try {
              on_post_handshake(std::string_view(reinterpret_cast<char*>(out), m));
            } catch (const boost::system::system_error& e) {
              failure_ = stream_error_text(e);
            }
          } else {
            failure_ = fmt::format("tls: unexpected content type {}", type);
          }
          continue;
        }
      }
      ReadAhead::Filled f = n > 0 ? in_.take_now(*inner_) : co_await in_.fill(*inner_, true);
      if (f == ReadAhead::Filled::more) continue;
      // What was decrypted; the next read meets the end or the failure again.
      if (n > 0) co_return n;
      if (in_.size() > 0) throw stream_error("tls: the connection ended inside a record");
      in_.release();
      co_return 0;
    }
  }

  // The flags are set and cleared by hand rather than by a guard: a frame destroyed without resuming, as
  // a loop's teardown does, must not write into a stream that may be gone by then.
  task<void> write_all(asio::const_buffer b) override {
    writing_ = true;
    try {
      co_await write_records(b);
    } catch (...) {
      writing_ = false;
      throw;
    }
    writing_ = false;
    if (waiting_) write_.rest();
  }

  task<void> write_records(asio::const_buffer b) {
    const char* p = static_cast<const char*>(b.data());
    size_t left = b.size();
    // Records gather up to 64 KiB before a write: few writes downstream, and a buffer small enough to
    // come from the heap rather than fresh pages each time. It is sealed into as it is, never cleared.
    constexpr size_t kFlushAt = 64 * 1024;
    size_t batch = std::min(left, kFlushAt + record_limit_);
    size_t room = batch + (batch / record_limit_ + 2) * Protection::sealed_size(0) + Protection::sealed_size(5);
    auto out = std::make_unique_for_overwrite<unsigned char[]>(room);
    unsigned char* at = out.get();
    if (std::exchange(answer_key_update_, false)) {
      at = write_.seal_at(at, kHandshake, std::string_view("\x18\x00\x00\x01\x00", 5));
      const EVP_MD* md = suite_.md();
      std::string next = expand_label(md, client_secret_, "traffic upd", "", static_cast<size_t>(EVP_MD_get_size(md)));
      OPENSSL_cleanse(client_secret_.data(), client_secret_.size());
      client_secret_.swap(next);
      write_.set(suite_, client_secret_);
    }
    while (left > 0) {
      size_t n = std::min(left, record_limit_);
      if (static_cast<size_t>(at - out.get()) + Protection::sealed_size(n) > room) {
        co_await inner_->write_all(asio::buffer(out.get(), static_cast<size_t>(at - out.get())));
        at = out.get();
      }
      at = write_.seal_at(at, kApplicationData, std::string_view(p, n));
      p += n;
      left -= n;
      if (static_cast<size_t>(at - out.get()) >= kFlushAt && left > 0) {
        co_await inner_->write_all(asio::buffer(out.get(), static_cast<size_t>(at - out.get())));
        at = out.get();
      }
    }
    if (at != out.get()) co_await inner_->write_all(asio::buffer(out.get(), static_cast<size_t>(at - out.get())));
  }

  // As in wait_readable, a read without waiting that finds bytes keeps them for the next read.
  bool readable_now() override {
    if (held()) return true;
    if (raw_) return inner_->readable_now();
    return in_.take_now(*inner_) != ReadAhead::Filled::later;
  }
  // Bytes to hand out (or a record to finish), or the end or failure the next read reports at once.
  [[nodiscard]] bool held() const { return plain_left_ > 0 || in_.size() > 0 || eof_ || !failure_.empty(); }
  task<void> wait_readable() override {
    if (held()) co_return;
    // A read that finds bytes spares the separate look for them; only a stream with nothing there yet
    // gives the buffer back for the wait.
    if (!raw_ && in_.take_now(*inner_) != ReadAhead::Filled::later) co_return;
    // Idle: the cipher contexts go back too (the writer's when it is not amid a write, else once it is
    // done), so a waiting connection holds its keys and nothing more.
    in_.release();
    read_.rest();
    if (!writing_) write_.rest();
    waiting_ = true;
    try {
      co_await inner_->wait_readable();
    } catch (...) {
      waiting_ = false;
      throw;
    }
    waiting_ = false;
    if (!raw_) in_.waited();
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  // Reads from now on yield what follows the last record read: what was read ahead first.
  void switch_to_raw_reads() { raw_ = true; }
  [[nodiscard]] const std::string& alpn() const { return alpn_; }
  StreamPtr release() { return with_prefix(std::move(inner_), in_.take()); }

 private:
  size_t take_plain(char* p, size_t room) {
    size_t n = std::min(room, plain_left_);
    if (n == 0) return 0;
    std::memcpy(p, plain_, n);
    plain_ += n;
    plain_left_ -= n;
    return n;
  }

  void on_post_handshake(std::string_view msgs) {
    while (msgs.size() >= 4) {
      auto type = static_cast<uint8_t>(msgs[0]);
      size_t len = static_cast<size_t>(static_cast<uint8_t>(msgs[1])) << 16 |
                   static_cast<size_t>(static_cast<uint8_t>(msgs[2])) << 8 | static_cast<uint8_t>(msgs[3]);
      if (msgs.size() < 4 + len) throw stream_error("tls: a post-handshake message split across records");
      if (type == 24) {  // KeyUpdate: the server's next records use the next key
        const EVP_MD* md = suite_.md();
        std::string next = expand_label(md, server_secret_, "traffic upd", "", static_cast<size_t>(EVP_MD_get_size(md)));
        OPENSSL_cleanse(server_secret_.data(), server_secret_.size());
        server_secret_.swap(next);
        read_.set(suite_, server_secret_);
        // Asked to update ours too: done ahead of our next data.
        if (len >= 1 && msgs[4] == 1) answer_key_update_ = true;
      } else if (type != 4) {  // NewSessionTicket: we never resume
        throw stream_error(fmt::format("tls: unexpected post-handshake message {}", type));
      }
      msgs.remove_prefix(4 + len);
    }
  }

  StreamPtr inner_;
  const Suite& suite_;
  std::string server_secret_, client_secret_;
  bool answer_key_update_ = false;
  std::string alpn_;
  size_t record_limit_;
  Protection read_, write_;
  ReadAhead in_;
  char* plain_ = nullptr;  // decrypted bytes not handed out yet, inside `in_`'s buffer
  size_t plain_left_ = 0;
  std::string failure_;  // an alert that arrived after data: thrown by the read after it
  bool eof_ = false;
  bool raw_ = false;
  bool writing_ = false;  // amid a write
  bool waiting_ = false;  // the reader waits for the peer
};

}  // namespace

task<Result<Tls13Handshake>> tls13_handshake(StreamPtr s, const Tls13Options& options, const SealSessionId& seal,
                                             Deadline& deadline, bool records) {
  deadline.watch(s.get());
  std::string random;
  Handshake h(*s, options);
  try {
    random = co_await h.run(seal);
  } catch (const std::exception& e) {
    s->close();
    co_return fail(fmt::format("tls handshake: {}", handshake_error(deadline, e)));
  }
  Tls13Handshake out;
  out.server_random = std::move(random);
  out.alpn = h.alpn;
  if (records) {
    out.tls = std::make_unique<Tls13Stream>(std::move(s), *h.suite_, h.client_app, h.server_app, h.alpn,
                                            h.record_limit);
  } else {
    out.stream = std::move(s);
  }
  co_return out;
}

bool tls13_switch_to_raw_reads(Stream& s) {
  auto* t = dynamic_cast<Tls13Stream*>(&s);
  if (t == nullptr) return false;
  t->switch_to_raw_reads();
  return true;
}

std::string tls13_negotiated_alpn(Stream& s) {
  auto* t = dynamic_cast<Tls13Stream*>(&s);
  return t == nullptr ? std::string() : t->alpn();
}

StreamPtr tls13_stream(StreamPtr& inner, uint16_t suite, std::string_view client_secret,
                       std::string_view server_secret, std::string alpn, std::string_view initial) {
  for (const auto& s : kSuites) {
    auto size = static_cast<size_t>(EVP_MD_get_size(s.md()));
    if (s.id != suite || client_secret.size() != size || server_secret.size() != size) continue;
    auto t = std::make_unique<Tls13Stream>(std::move(inner), s, client_secret, server_secret, std::move(alpn), 16384);
    t->prime(initial);
    return t;
  }
  return nullptr;
}

StreamPtr tls13_leave(StreamPtr s) {
  auto* t = dynamic_cast<Tls13Stream*>(s.get());
  return t == nullptr ? std::move(s) : t->release();
}

}  // namespace zv::engine
