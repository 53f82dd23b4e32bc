/*
 * Runs the initiating side of WireGuard in user space and offers the TCP and UDP connections of an
 * embedded network stack as an outbound. Packets the stack emits are queued under a mutex, drained
 * on the device's loop, matched to a peer by destination address, encrypted and written to one UDP
 * socket in batches. Datagrams from that socket are sorted by message type: handshake answers
 * change the peer's keys, while transport messages are decrypted, checked against the peer's
 * addresses and fed back to the stack. Once started, peer, session and socket state belongs to the
 * loop and has no lock, so other threads must post to it. The device has to be started before
 * connections are opened, and closed to end its coroutines, which keep it alive. A one-second tick
 * drives retries, key expiry and keepalives.
 */
#include "engine/outbound/wireguard.hpp"

// GCC 12 at -O2 pairs Asio's coroutine-frame operator new (aligned_alloc) with its matching operator
// delete and wrongly reports them as mismatched (-Wmismatched-new-delete); the frames are freed correctly.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/encoding.hpp"
#include "engine/base/netlink.hpp"
#include "engine/base/netstack.hpp"
#include "engine/base/replay_window.hpp"
#include "engine/config/context.hpp"
#include "engine/dns/dns.hpp"
#include "engine/outbound/outbound.hpp"

namespace zv::engine {

namespace wireguard {

namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Ties the OpenSSL context to a scope, so the throw in aead_seal and the early return in aead_open
// both release it.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// Builds the 12-byte nonce from four zero bytes followed by the counter in little-endian order:
// counter 0x0102 gives n[4] = 2 and n[5] = 1. Both ends must lay it out the same way or the tag
// will not match.
std::array<uint8_t, 12> nonce_of(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

// Returns the ciphertext with the tag appended, so the result is kTagSize bytes longer than the
// input; an empty input yields just the tag. The same key and nonce must not be used for two
// different messages, and that is left to the caller.
std::string aead_seal(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> plain,
                      std::span<const uint8_t> ad) {
  CipherCtx ctx;
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0;
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  // The order matters to OpenSSL: associated data goes in first, through a null output pointer,
  // then the plaintext, and the tag can be read once the final call has run.
  if (EVP_EncryptInit_ex(ctx.c, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.c, o, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.c, o + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_GET_TAG, kTagSize, o + plain.size()) != 1) {
    throw std::runtime_error("chacha20-poly1305 failed");
  }
  return out;
}

// Gives nullopt both for input too short to hold a tag and for a tag that does not match. The
// decrypted bytes leave this function after the final call has verified them and not before.
std::optional<std::string> aead_open(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> sealed,
                                     std::span<const uint8_t> ad) {
  if (sealed.size() < kTagSize) return std::nullopt;
  size_t n = sealed.size() - kTagSize;
  CipherCtx ctx;
  std::string out(n, '\0');
  int len = 0;
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  std::array<uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), sealed.data() + n, kTagSize);
  // The expected tag has to be set before the final call, because that call does the comparison.
  if (EVP_DecryptInit_ex(ctx.c, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx.c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (n > 0 && EVP_DecryptUpdate(ctx.c, o, &len, sealed.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, o + n, &len) != 1) {
    return std::nullopt;
  }
  return out;
}

// The count must be 1 to 31: with 0 the right shift would be by 32 bits, which is undefined for a
// 32-bit value. The callers pass 16, 12, 8 and 7.
uint32_t rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Hashes the parts as one joined string, with no separators or lengths between them, so moving a
// byte from one part to the next gives the same result. After a failed step the ok chain skips the
// rest, and the context is freed before the throw.
Key hash(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  Key out{};
  unsigned len = 0;
  bool ok = EVP_DigestInit_ex(c, EVP_blake2s256(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c, out.data(), &len) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) throw std::runtime_error("blake2s failed");
  return out;
}

// This is the HMAC construction over BLAKE2s, used for key derivation. It is not interchangeable
// with mac() below, which uses the hash's own keyed mode and gives different output for the same
// key and data.
Key hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Key out{};
  unsigned len = 0;
  if (HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    throw std::runtime_error("hmac-blake2s failed");
  }
  return out;
}

// The 16-byte length is passed as a parameter at initialisation because BLAKE2 mixes the output
// length into its state: cutting a 32-byte result down to 16 bytes would give a different value,
// which the peer would refuse.
std::array<uint8_t, 16> mac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out{};
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* c = m != nullptr ? EVP_MAC_CTX_new(m) : nullptr;
  size_t size = out.size(), len = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  bool ok = c != nullptr && EVP_MAC_init(c, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(c, data.data(), data.size()) == 1 && EVP_MAC_final(c, out.data(), &len, out.size()) == 1 &&
            len == out.size();
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(m);
  if (!ok) throw std::runtime_error("keyed blake2s failed");
  return out;
}

// Derives up to three keys in the HKDF manner: t0 = HMAC(chaining, input), out[0] = HMAC(t0, 1),
// out[1] = HMAC(t0, out[0] followed by 2), and so on. The value of `outputs` must be 1 to 3;
// entries that were not asked for stay zero and must not be used as keys.
std::array<Key, 3> kdf(const Key& chaining, std::span<const uint8_t> input, int outputs) {
  std::array<Key, 3> out{};
  Key t0 = hmac(chaining, input);
  uint8_t one = 1;
  out[0] = hmac(t0, std::span<const uint8_t>(&one, 1));
  for (int i = 1; i < outputs; ++i) {
    // Holds the previous 32-byte output and the step number in the last byte, so the second output
    // (i = 1) is computed with in[32] = 2.
    std::array<uint8_t, 33> in;
    std::memcpy(in.data(), out[static_cast<size_t>(i - 1)].data(), 32);
    in[32] = static_cast<uint8_t>(i + 1);
    out[static_cast<size_t>(i)] = hmac(t0, in);
  }
  // All the outputs follow from t0, so it is wiped with a call that the compiler may not drop as a
  // dead store.
  OPENSSL_cleanse(t0.data(), t0.size());
  return out;
}

// The counter must not repeat under one key. The handshake passes 0 each time, which holds because
// each of its keys is derived for a single message.
std::string seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad) {
  auto n = nonce_of(counter);
  return aead_seal(key.data(), n.data(), plain, ad);
}

std::optional<std::string> open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed,
                                std::span<const uint8_t> ad) {
  auto n = nonce_of(counter);
  return aead_open(key.data(), n.data(), sealed, ad);
}

// Turns a key and 16 nonce bytes into a new key by running the ChaCha20 rounds over them. It lets
// xseal and xopen accept a 24-byte nonce with a cipher that takes 12.
Key hchacha20(const Key& key, std::span<const uint8_t, 16> nonce) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  // Lays out the state as ChaCha20 does: four constants, eight key words, then the nonce in the
  // last four words, where the plain cipher keeps its counter and nonce.
  for (int i = 0; i < 8; ++i) x[4 + i] = le32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = le32(nonce.data() + 4 * i);
  auto quarter = [&x](int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
  };
  // Each pass does four column and four diagonal quarter rounds, so ten passes make the cipher's
  // twenty rounds.
  for (int i = 0; i < 10; ++i) {
    quarter(0, 4, 8, 12);
    quarter(1, 5, 9, 13);
    quarter(2, 6, 10, 14);
    quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15);
    quarter(1, 6, 11, 12);
    quarter(2, 7, 8, 13);
    quarter(3, 4, 9, 14);
  }
  Key out{};
  // Unlike the ChaCha20 block function, the input state is not added back at the end; the first
  // and last four words are the result as they stand.
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) out[static_cast<size_t>(4 * i + b)] = static_cast<uint8_t>(x[words[i]] >> (8 * b));
  }
  return out;
}

// Splits the 24-byte nonce: the first 16 bytes go into the subkey, and the last 8 fill bytes 4 to
// 11 of the short nonce behind four zero bytes. xopen must split it the same way.
std::string xseal(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plain,
                  std::span<const uint8_t> ad) {
  Key sub = hchacha20(key, nonce.first<16>());
  std::array<uint8_t, 12> n{};
  std::memcpy(n.data() + 4, nonce.data() + 16, 8);
  return aead_seal(sub.data(), n.data(), plain, ad);
}

std::optional<std::string> xopen(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> sealed,
                                 std::span<const uint8_t> ad) {
  Key sub = hchacha20(key, nonce.first<16>());
  std::array<uint8_t, 12> n{};
  std::memcpy(n.data() + 4, nonce.data() + 16, 8);
  return aead_open(sub.data(), n.data(), sealed, ad);
}

// Throws on failure, where dh returns nullopt: the input here is our own key, whereas dh also
// takes a key chosen by the other side.
Key public_key(const Key& private_key) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
  Key out{};
  size_t len = out.size();
  bool ok = k != nullptr && EVP_PKEY_get_raw_public_key(k, out.data(), &len) == 1;
  EVP_PKEY_free(k);
  if (!ok) throw std::runtime_error("x25519 failed");
  return out;
}

// The result must be checked: nullopt covers a peer key that yields no usable secret as well as a
// failed library call. The frees run on both paths and accept the null pointers left by a step
// that failed.
std::optional<Key> dh(const Key& private_key, const Key& peer) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* c = k != nullptr ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  Key out{};
  size_t len = out.size();
  // OpenSSL refuses a shared secret of all zeros (a low-order point), as the protocol requires.
  bool ok = c != nullptr && p != nullptr && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, p) == 1 &&
            EVP_PKEY_derive(c, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  if (!ok) return std::nullopt;
  return out;
}

// Shapes random bytes into an X25519 scalar: the low three bits are cleared, the top bit is
// cleared and the one below it is set. A last byte of 0xff becomes 0x7f, and 0x00 becomes 0x40.
Key random_private_key() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) throw std::runtime_error("no random bytes");
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

// Text that decodes to anything but 32 bytes fails, the empty string included, so the options
// reader tests an optional pre-shared key for emptiness before calling this.
Result<Key> parse_key(std::string_view text) {
  auto raw = base64_decode(text);
  if (!raw || raw->size() != 32) return fail("not a key of 32 bytes in base64");
  Key k{};
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

}  // namespace wireguard

namespace {

using namespace wireguard;
using Clock = std::chrono::steady_clock;

// Age at which sending data starts a new handshake. The old session stays in use up to
// kRejectAfter, which leaves 60 seconds to finish the handshake with no pause in traffic.
constexpr auto kRekeyAfter = std::chrono::seconds(120);
// Age at which a session stops being used in both directions and the tick drops it.
constexpr auto kRejectAfter = std::chrono::seconds(180);
// Wait for an answer before the tick sends a fresh initiation.
constexpr auto kRekeyTimeout = std::chrono::seconds(5);
// Measured from the start of the attempt, not from the last initiation; after it the attempt ends
// and the packets waiting for it are dropped.
constexpr auto kRekeyAttempts = std::chrono::seconds(90);
constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
// Data went out and nothing authentic came back for this long: the peer has lost the session (it
// restarted, or its address changed), so a new handshake starts instead of waiting for the rekey.
constexpr auto kNewHandshakeAfter = kKeepaliveTimeout + kRekeyTimeout;
// Initiations without an answer before the log says that no handshake completes.
constexpr int kUnansweredWarning = 2;
// Counted from when the cookie arrived; older ones are left out of new initiations.
constexpr auto kCookieLife = std::chrono::seconds(120);
constexpr size_t kPeerQueue = 128;    // packets waiting for a peer's handshake
constexpr size_t kOutgoing = 4096;    // packets from the stack not yet encrypted
constexpr size_t kReceiveBatch = 64;  // datagrams taken from the socket at once
constexpr size_t kSendBatch = 64;     // messages handed to the socket at once
constexpr size_t kTcpWindow = size_t{512} << 10;  // per connection through the tunnel
constexpr size_t kTcpSendBuffer = size_t{256} << 10;  // the same, towards the peer
constexpr size_t kPaceBurst = 64;  // segments a paced connection sends together
constexpr size_t kSocketBuffer = size_t{1} << 20;

class Device;
// The device whose receive loop is handing a batch to the stack on this thread.
thread_local Device* t_batching = nullptr;

// The allowed_ips list serves both directions: it selects the peer for an outgoing packet by
// destination, and it limits the source addresses accepted from that peer.
struct PeerOptions {
  std::string address;
  uint16_t port = 0;
  Key public_key{};
  std::optional<Key> pre_shared_key;
  std::vector<netlink::Prefix> allowed_ips;
  unsigned keepalive = 0;
  // Written into bytes 1 to 3 of each message to this peer.
  std::array<uint8_t, 3> reserved{};
};

struct WireGuardOptions : OptionsRecord {
  DialerOptions dial;
  Key private_key{};
  std::vector<netlink::Prefix> address;
  unsigned mtu = 1408;
  std::vector<PeerOptions> peers;
  const DialerOptions* dialer() const override { return &dial; }
  DialerOptions* dialer() override { return &dial; }
};

void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
uint64_t get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | at[i];
  return v;
}

std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The TAI64N label of now, which the responder requires to grow from one handshake to the next.
std::array<uint8_t, 12> tai64n() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  uint64_t s = 0x400000000000000aULL + static_cast<uint64_t>(secs.count());
  // What is left after whole seconds is at most 999,999,999, so it fits in 32 bits.
  auto ns = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  std::array<uint8_t, 12> out{};
  // Big-endian, unlike the other integers in these messages, so that comparing two labels byte by
  // byte orders them by time.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return out;
}

uint32_t random_index() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

// The length an IP packet claims for itself; 0 when it is not one.
size_t ip_length(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  int version = p[0] >> 4;
  // The IPv4 field counts the header too, while the IPv6 field counts just what follows the
  // 40-byte header: a value of 20 there means a packet of 60 bytes.
  if (version == 4 && p.size() >= 20) return static_cast<size_t>(p[2]) << 8 | p[3];
  if (version == 6 && p.size() >= 40) return 40 + (static_cast<size_t>(p[4]) << 8 | p[5]);
  return 0;
}

// Reads fixed offsets with no size check and takes whatever is not version 4 for IPv6, so call it
// after ip_length has returned a non-zero length, as on_data does.
std::optional<ip_address> ip_source(std::span<const uint8_t> p) {
  if ((p[0] >> 4) == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p.data() + 12, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p.data() + 8, 16);
  return asio::ip::address_v6(b);
}

// Checks the header size itself, since it is the first look at a packet from the stack. Without an
// address the packet is dropped by drain_outgoing.
std::optional<ip_address> ip_destination(std::span<const uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p.data() + 16, 4);
    return asio::ip::address_v4(b);
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p.data() + 24, 16);
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// ChaCha20-Poly1305 keyed once for one direction of a session: each transport message sets only its
// nonce and is sealed or opened in place, with no allocation per packet.
class PacketCipher {
 public:
  PacketCipher(const Key& key, bool encrypt) {
    // Fetched once for the whole process, because looking an algorithm up by name costs far more
    // than keying a context with it.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (ctx_ == nullptr || cipher == nullptr ||
        EVP_CipherInit_ex2(ctx_, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
      throw std::runtime_error("chacha20-poly1305 failed");
    }
  }
  ~PacketCipher() { EVP_CIPHER_CTX_free(ctx_); }
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  // Encrypts `len` bytes at `data` and writes the tag after them.
  void seal(uint64_t counter, uint8_t* data, size_t len) {
    // The caller must leave kTagSize spare bytes after the data, as the tag is written there, and
    // must pass a counter not used before with this key.
    auto n = nonce_of(counter);
    int out = 0;
    // Null for cipher and key keeps those set in the constructor; this replaces the nonce and
    // starts a new message.
    if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, n.data(), 1, nullptr) != 1 ||
        (len > 0 && EVP_CipherUpdate(ctx_, data, &out, data, static_cast<int>(len)) != 1) ||
        EVP_CipherFinal_ex(ctx_, data + len, &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, data + len) != 1) {
      throw std::runtime_error("chacha20-poly1305 failed");
    }
  }

  // Decrypts `len` bytes at `data` (the tag follows them) in place; false when the tag does not match.
  bool open(uint64_t counter, uint8_t* data, size_t len) {
    // The bytes are decrypted over the input before the tag is checked, so on false the buffer
    // holds unverified data and must be thrown away. A second attempt on the same buffer cannot
    // succeed either.
    auto n = nonce_of(counter);
    int out = 0;
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, n.data(), 0, nullptr) == 1 &&
           (len == 0 || EVP_CipherUpdate(ctx_, data, &out, data, static_cast<int>(len)) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, data + len) == 1 &&
           EVP_CipherFinal_ex(ctx_, data + len, &out) == 1;
  }

 private:
  static std::array<uint8_t, 12> nonce_of(uint64_t counter) {
    std::array<uint8_t, 12> n{};
    for (int i = 0; i < 8; ++i) n[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(counter >> (8 * i));
    return n;
  }
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
};

// The keys of one completed handshake. `local` is the index the peer puts in its messages to us
// and the key in by_index_; `remote` is the index we put in ours. The ciphers make it movable but
// not copyable, which suits the step from current to previous.
struct Session {
  uint32_t local = 0, remote = 0;
  Key send{}, receive{};
  std::unique_ptr<PacketCipher> sealer, opener;
  // The nonce of the next message, keepalives included. It must not go back while these keys are
  // in use, as a repeated nonce breaks the encryption.
  uint64_t counter = 0;
  ReplayWindow replay;
  Clock::time_point created;
};

// State of the attempt in progress. `active` can be true before an initiation has gone out, while
// the socket is still being opened, and a `local` of 0 means that no index is registered.
struct Handshake {
  bool active = false;
  uint32_t local = 0;
  Key ephemeral{};
  // The transcript hash and chaining key as they stood after the last initiation; on_response
  // continues from them.
  Key hash{}, chaining{};
  // Kept because a cookie reply is sealed with the mac1 of the initiation it answers.
  std::array<uint8_t, 16> mac1{};
  // `sent` times the next retry and `first` the end of the whole attempt.
  Clock::time_point sent, first;
  // Limits the immediate resend after a cookie to one per timer round.
  bool cookie_retry = false;
  int sent_count = 0;  // initiations of this attempt
};

struct Peer {
  PeerOptions o;
  std::string name;  // for the log
  // Empty until open_socket has parsed or resolved the address, and kept from then on. Without it
  // nothing is sent to the peer.
  std::optional<Destination> endpoint;
  Key mac1_key{}, cookie_key{};
  Key static_secret{};  // DH of our static key and the peer's
  // Sending uses `current` alone. `previous` stays so that packets already on their way under the
  // old keys can still be opened after a rekey.
  std::optional<Session> current, previous;
  Handshake hs;
  std::optional<std::pair<std::array<uint8_t, 16>, Clock::time_point>> cookie;
  // Whole unencrypted IP packets, at most kPeerQueue of them, in the order they will be sent.
  std::deque<std::string> queue;
  Clock::time_point last_sent, last_received;
  // Set when data goes out with no deadline pending, cleared by every authentic message from the peer.
  std::optional<Clock::time_point> new_handshake_at;
  bool ever = false;        // a handshake has completed at least once
  bool gave_up_logged = false;
  bool unanswered_logged = false;  // until the next completed handshake
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  // `kind` is "endpoint" or "outbound", as the configuration declared it, for the log.
  Device(ServiceContext& ctx, std::string kind, std::string tag, WireGuardOptions o)
      : ctx_(ctx), kind_(std::move(kind)), tag_(std::move(tag)), opt_(std::move(o)), dialer_(ctx, opt_.dial),
        ticker_(ctx.io()), pacer_(ctx.io()) {}

  // Derives the fixed keys, creates the stack and starts the tick, but opens no socket: that waits
  // for the first packet or keepalive. One peer with an unusable public key fails the whole
  // device, before the stack exists.
  Status start() {
    if (auto s = dialer_.resolve(); !s) return s;
    own_public_ = public_key(opt_.private_key);
    for (const auto& po : opt_.peers) {
      Peer p;
      p.o = po;
      p.name = Destination::parse_host(po.address, po.port).to_string();
      p.mac1_key = hash({bytes(kLabelMac1), po.public_key});
      p.cookie_key = hash({bytes(kLabelCookie), po.public_key});
      auto s = dh(opt_.private_key, po.public_key);
      if (!s) return fail(fmt::format("peer {}: the public key is not usable", p.name));
      p.static_secret = *s;
      peers_.push_back(std::move(p));
    }
    mac1_own_ = hash({bytes(kLabelMac1), own_public_});
    // The device owns the stack and the stack owns these callbacks, so strong pointers in them
    // would form a cycle that is never freed.
    std::weak_ptr<Device> weak = weak_from_this();
    // The tunnel's round trip includes both ends' encryption and the peer's path: 64 KiB in flight
    // is not enough to fill it, in either direction.
    netstack::Limits limits;
    limits.tcp_window = kTcpWindow;
    limits.tcp_send_buffer = kTcpSendBuffer;
    limits.tcp_repair_losses = true;
    // A peer's socket that overflows drops a run of datagrams at once: all of it goes again in one
    // round trip, not one segment per round trip.
    limits.tcp_selective_acks = true;
    // A window sent at once lands in the peer's socket at once: a peer that reads its socket one
    // datagram at a time drops what does not fit and then waits for the next burst.
    limits.tcp_pacing = true;
    // Up to what one offloaded send carries, which the peer's socket takes at once (a socket of the
    // default size holds about ninety such datagrams): the device loop wakes once per burst.
    limits.tcp_pace_burst = kPaceBurst;
    auto st = netstack::Interface::create(
        opt_.address, opt_.mtu, [weak](std::span<const uint8_t> p) {
          if (auto d = weak.lock()) d->from_stack(p);
        },
        limits,
        [weak] {
          if (auto d = weak.lock()) d->stack_flushed();
        },
        [weak](Clock::time_point at) {
          // The pacing timer and its flags belong to the device's loop, so the request is posted
          // there instead of being handled on the calling thread.
          if (auto d = weak.lock()) asio::post(d->ctx_.io(), [d, at] { d->pace_at(at); });
        });
    if (!st) return std::move(st).take_error();
    stack_ = std::move(*st);
    // This coroutine holds a shared_ptr to the device and therefore keeps it alive until close()
    // has been called.
    asio::co_spawn(ctx_.io(), tick_loop(), asio::detached);
    return {};
  }

  // The exchange lets the first call do the work and turns later ones into no-ops. Call it from
  // outside the device's loop: it blocks until a handler posted to that loop has run, which cannot
  // happen while it holds the loop's thread.
  void close() {
    if (closed_.exchange(true)) return;
    if (!stack_) return;  // never started
    stack_->close();
    auto self = shared_from_this();
    // Shared with the handler, which may still run and set it after the wait below has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // Timers and socket are touched by the loop's coroutines, so they are cancelled and closed
    // there. As closed_ is already set, the coroutines that wake up from this end without logging
    // an error.
    asio::post(ctx_.io(), [self, done] {
      self->ticker_.cancel();
      self->pacer_.cancel();
      if (self->socket_) self->socket_->close();
      done->set_value();
    });
    if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ctx_.logger().warn("{}: the device did not close within 2 s", name());
    }
  }

  // The device's name in its own log lines. Errors that dial and listen_packet return go without it:
  // whoever logs them names the outbound already.
  [[nodiscard]] std::string name() const { return fmt::format("{}/wireguard[{}]", kind_, tag_); }

  // Connects inside the tunnel. There is no explicit handshake step: the stack's first packet
  // reaches from_stack and starts one if no session is usable, so the timeout has to cover the
  // handshake as well as the connection itself.
  task<Result<StreamPtr>> dial(Metadata& m) {
    auto to = co_await address_of(m);
    if (!to) co_return std::move(to).take_error();
    auto timeout = dial_timeout(ctx_, opt_.dial);
    try {
      auto s = co_await stack_->connect(*to, m.destination.port, timeout);
      co_return StreamPtr(std::move(s));
    } catch (const boost::system::system_error& e) {
      std::string why = e.code() == asio::error::timed_out ? "timed out" : e.code().message();
      std::string peer = peer_state(*to);
      co_return fail(fmt::format("connect to {}: {}{}", Destination::from(*to, m.destination.port).to_string(), why, peer));
    }
  }

  task<Result<PacketConnPtr>> listen_packet(Metadata& m) {
    auto ex = co_await asio::this_coro::executor;
    // The socket is opened on the caller's executor, not the device's loop. The wrapper around it
    // holds the device, which stays alive as long as the connection does.
    auto u = stack_->open_udp(ex);
    if (!u) co_return std::move(u).take_error();
    co_return PacketConnPtr(std::make_unique<ResolvingConn>(shared_from_this(), std::move(*u), m));
  }

 private:
  // A UDP socket of the stack that sends to domains by resolving them first.
  class ResolvingConn final : public PacketConn {
   public:
    ResolvingConn(std::shared_ptr<Device> d, PacketConnPtr inner, Metadata m)
        : d_(std::move(d)), inner_(std::move(inner)), m_(std::move(m)) {}
    task<std::pair<size_t, Destination>> receive(asio::mutable_buffer b) override { return inner_->receive(b); }
    task<void> send(asio::const_buffer b, const Destination& to) override {
      if (!to.is_domain()) {
        co_await inner_->send(b, to);
        co_return;
      }
      // Each name is looked up once and then served from the cache, so a flow of datagrams to one
      // domain keeps the same address and does not wait for DNS every time.
      auto it = resolved_.find(to.domain);
      if (it == resolved_.end()) {
        Metadata m = m_;
        m.destination = to;
        auto a = co_await d_->address_of(m);
        if (!a) throw boost::system::system_error(asio::error::host_not_found);
        // Keeps the cache small by emptying it whole: with 65 names held, the next new one clears
        // it and becomes the single entry.
        if (resolved_.size() > 64) resolved_.clear();
        it = resolved_.emplace(to.domain, *a).first;
      }
      co_await inner_->send(b, Destination::from(it->second, to.port));
    }
    void close() override { inner_->close(); }

   private:
    std::shared_ptr<Device> d_;
    PacketConnPtr inner_;
    Metadata m_;
    std::map<std::string, ip_address> resolved_;
  };

  // The destination's address, resolved when it is a domain, of a family the device has.
  task<Result<ip_address>> address_of(const Metadata& m) {
    bool has4 = false, has6 = false;
    // A device with just an IPv4 prefix gets has4 alone, and the loop over the lookup results then
    // passes over IPv6 addresses. Literal addresses return before that filter.
    for (const auto& p : opt_.address) (p.is_v4() ? has4 : has6) = true;
    if (!m.destination.is_domain()) co_return unmap(m.destination.address);
    LookupOptions lo;
    lo.metadata = &m;
    auto r = co_await ctx_.dns().lookup(m.destination.domain, lo);
    if (!r) co_return fail(fmt::format("resolve {}: {}", m.destination.domain, r.error()));
    for (const auto& a : *r) {
      if ((a.is_v4() && has4) || (a.is_v6() && has6)) co_return unmap(a);
    }
    co_return fail(fmt::format("{} has no address of the device's families", m.destination.domain));
  }

  // What a failed connection's error should add: that no peer ever answered, when none did.
  std::string peer_state(const ip_address&) {
    std::lock_guard lock(state_mu_);
    // The flag is set by the first completed handshake and never cleared, so the note appears just
    // for failures before that point.
    if (!handshake_done_) return fmt::format(" (no handshake completed with {})", peers_summary_);
    return {};
  }

  // ---- packets from the stack (any thread, under the stack's lock) ----

  void from_stack(std::span<const uint8_t> p) {
    bool post = false;
    {
      std::lock_guard lock(out_mu_);
      // A full queue drops the packet, as a congested link would; TCP in the stack sends it again.
      // Waiting for room is no option, because the stack's lock is held here.
      if (outgoing_.size() >= kOutgoing) return;
      outgoing_.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
      // During a batch from the receive loop, the loop itself sends what the stack answered; after a
      // write, the stack's flush hands over all it sent at once.
      if (t_batching == this || netstack::Interface::flush_follows()) return;
      post = start_draining();
    }
    if (post) post_drain();
  }

  // Counterpart of the early return in from_stack: packets queued with a flush to follow have had
  // no drain posted, and this posts a single one for all of them. On the receive loop's thread it
  // does nothing, since that loop drains by itself.
  void stack_flushed() {
    if (t_batching == this) return;
    bool post;
    {
      std::lock_guard lock(out_mu_);
      post = !outgoing_.empty() && start_draining();
    }
    if (post) post_drain();
  }

  // Under out_mu_: whether the caller is to post the drain.
  bool start_draining() {
    // Set from the moment a drain is posted until it takes the queue, so a burst of packets posts
    // one handler and not one each.
    if (draining_) return false;
    draining_ = true;
    return true;
  }
  void post_drain() {
    asio::post(ctx_.io(), [self = shared_from_this()] { self->drain_outgoing(); });
  }

  // ---- the device's own loop (ctx.io()) from here on ----

  // The stack asks to be called at `at`: for packets held for pacing, a held acknowledgement or a
  // retransmission timeout.
  void pace_at(Clock::time_point at) {
    // The earliest deadline wins. With the timer armed for 100 ms from now, a request for 120 ms
    // is ignored and one for 80 ms moves the timer forward.
    if (closed_ || (pacer_armed_ && pacer_at_ <= at)) return;
    pacer_armed_ = true;
    pacer_at_ = at;
    pacer_.expires_at(at);  // a wait for a later time ends as aborted
    pacer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      // An aborted wait was replaced by an earlier one or cancelled by close(). It must leave
      // pacer_armed_ alone, as the flag now speaks for the newer wait.
      if (ec) return;
      if (auto d = weak.lock()) {
        d->pacer_armed_ = false;
        if (!d->closed_) d->stack_->pace();
      }
    });
  }

  Peer* route(const ip_address& to) {
    Peer* best = nullptr;
    unsigned best_len = 0;
    for (auto& p : peers_) {
      for (const auto& a : p.o.allowed_ips) {
        if (a.contains(to) && (best == nullptr || a.length > best_len)) {
          best = &p;
          best_len = a.length;
        }
      }
    }
    return best;
  }

  void drain_outgoing() {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(out_mu_);
      // Taking the whole queue at once keeps the lock short. draining_ is cleared under the same
      // lock, so a packet added right after the swap finds it false and posts a new drain instead
      // of being left behind.
      batch.swap(outgoing_);
      draining_ = false;
    }
    if (closed_) return;
    for (auto& pkt : batch) {
      auto to = ip_destination(span_of(pkt));
      Peer* peer = to ? route(*to) : nullptr;
      if (peer == nullptr) {
        if (to) ctx_.logger().debug("{}: no peer's allowed_ips hold {}", name(), to->to_string());
        continue;
      }
      send_data(*peer, std::move(pkt));
    }
  }

  // The test that must hold before encrypt_and_send: a session younger than kRejectAfter, a known
  // endpoint and an open socket.
  bool usable(const Peer& p) const {
    return p.current && Clock::now() - p.current->created < kRejectAfter && p.endpoint.has_value() && socket_;
  }

  // Without a usable session the packet waits in the peer's queue, or is dropped when that is
  // full, and a handshake starts. With a session 130 seconds old the packet goes out at once and a
  // rekey begins beside it; at 181 seconds it would wait.
  void send_data(Peer& p, std::string pkt) {
    if (!usable(p)) {
      if (p.queue.size() < kPeerQueue) p.queue.push_back(std::move(pkt));
      if (!p.hs.active) begin_handshake(p);
      return;
    }
    encrypt_and_send(p, pkt);
    data_sent(p);
    if (Clock::now() - p.current->created >= kRekeyAfter && !p.hs.active) begin_handshake(p);
  }

  // Data (not a keepalive) went to the peer: an answer is due within kNewHandshakeAfter.
  static void data_sent(Peer& p) {
    // A pending deadline is not moved by further data; otherwise a steady sender would keep
    // postponing the moment at which a silent peer is noticed.
    if (!p.new_handshake_at) p.new_handshake_at = Clock::now() + kNewHandshakeAfter;
  }

  void encrypt_and_send(Peer& p, const std::string& pkt) {
    // Needs a current session, which callers ensure through usable() or by having just installed
    // one. An empty packet makes a keepalive: a header and a tag with nothing between them.
    Session& s = *p.current;
    // Padded to a multiple of 16 bytes within the MTU, so lengths say less about the contents.
    size_t padded = pkt.empty() ? 0 : std::min<size_t>((pkt.size() + 15) / 16 * 16, std::max<size_t>(opt_.mtu, pkt.size()));
    // The string starts out zeroed, which supplies the padding. The header holds the type in byte
    // 0, the receiver's index at 4 and the counter at 8, all outside the encrypted part.
    std::string msg(kDataHeader + padded + kTagSize, '\0');
    auto* h = reinterpret_cast<uint8_t*>(msg.data());
    h[0] = 4;
    put32(h + 4, s.remote);
    uint64_t n = s.counter++;
    for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<uint8_t>(n >> (8 * i));
    if (!pkt.empty()) std::memcpy(h + kDataHeader, pkt.data(), pkt.size());
    s.sealer->seal(n, h + kDataHeader, padded);
    p.last_sent = Clock::now();
    wire(p, std::move(msg));
  }

  // Queues a message for the peer's endpoint, with its reserved bytes written in.
  void wire(Peer& p, std::string msg) {
    if (!p.endpoint || !socket_) return;
    // Done last, because the MACs of an initiation are computed with these three bytes at zero.
    // The receive loop zeroes them on arrival for the same reason, before a response's mac1 is
    // checked.
    std::memcpy(msg.data() + 1, p.o.reserved.data(), 3);
    wire_.emplace_back(std::move(msg), *p.endpoint);
    if (!pumping_) {
      pumping_ = true;
      // Started after the handler that queues this one: co_spawn would run it at once, and each
      // message of a drain would go to the socket alone.
      asio::post(ctx_.io(), [self = shared_from_this()] { asio::co_spawn(self->ctx_.io(), self->pump(), asio::detached); });
    }
  }

  // Sends what is queued, each run of messages to one endpoint in one batch.
  task<void> pump() {
    // One pump runs at a time, guarded by pumping_. It works on a batch swapped out of wire_, so
    // messages queued while a send is suspended neither move the buffers in use nor get lost: the
    // outer loop finds them on its next turn.
    auto self = shared_from_this();
    std::deque<std::pair<std::string, Destination>> batch;
    std::vector<asio::const_buffer> buffers;
    while (!wire_.empty() && !closed_) {
      batch.clear();
      batch.swap(wire_);
      for (size_t i = 0; i < batch.size();) {
        const Destination& to = batch[i].second;
        buffers.clear();
        size_t j = i;
        // Extends the run while the endpoint stays the same and the batch has room: 150 messages
        // in a row to one peer go out as 64, 64 and 22.
        for (; j < batch.size() && batch[j].second.address == to.address && batch[j].second.port == to.port && buffers.size() < kSendBatch; ++j) {
          buffers.emplace_back(asio::buffer(batch[j].first));
        }
        try {
          co_await socket_->send_batch(buffers, to);
        } catch (const std::exception& e) {
          // A failed send is not repeated; the run is skipped as if the network had lost it, and
          // recovery is left to the handshake timer and to the protocols inside the tunnel.
          ctx_.logger().debug("{}: send to {}: {}", name(), to.to_string(), e.what());
        }
        if (closed_) break;
        i = j;
      }
    }
    // Messages remain here just when the device has closed. No suspension lies between the loop's
    // last test and the flag, so wire() cannot add a message that nobody sends.
    wire_.clear();
    pumping_ = false;
  }

  // ---- the socket and the peers' endpoints ----

  // Opens the socket and resolves the endpoints once; packets wait in the peers' queues meanwhile.
  void ensure_socket() {
    // opening_ covers the time in which open_socket is suspended in DNS or the dialer, when
    // socket_ is still null and a second call would open another.
    if (socket_ || opening_ || closed_) return;
    opening_ = true;
    asio::co_spawn(ctx_.io(), open_socket(), asio::detached);
  }

  task<void> open_socket() {
    auto self = shared_from_this();
    for (auto& p : peers_) {
      if (p.endpoint) continue;
      Destination d = Destination::parse_host(p.o.address, p.o.port);
      if (d.is_domain()) {
        LookupOptions lo;
        auto r = co_await ctx_.dns().lookup(d.domain, lo);
        if (!r || r->empty()) {
          // A peer that cannot be resolved is passed over without an endpoint, so it does not hold
          // up the others.
          ctx_.logger().error("{}: resolve peer {}: {}", name(), p.name, r ? "no address" : r.error());
          continue;
        }
        d = Destination::from(r->front(), p.o.port);
      }
      p.endpoint = d;
    }
    Metadata m;
    m.network = Network::udp;
    if (!peers_.empty() && peers_.front().endpoint) m.destination = *peers_.front().endpoint;
    auto s = co_await dialer_.listen_udp(m);
    opening_ = false;
    // close() may have run during the waits above, when there was no socket for it to close;
    // returning here drops the new one.
    if (closed_) co_return;
    if (!s) {
      ctx_.logger().error("{}: open the socket: {}", name(), s.error());
      co_return;
    }
    socket_ = std::move(*s);
    // The default buffers hold fewer datagrams than a full receive window of the stack's connections.
    socket_->set_buffer_sizes(kSocketBuffer, kSocketBuffer);
    asio::co_spawn(ctx_.io(), receive_loop(), asio::detached);
    // Sends the initiations that begin_handshake had to leave out for lack of a socket. Their
    // attempts started back then, so the time spent resolving counts towards kRekeyAttempts.
    for (auto& p : peers_) {
      if (p.hs.active || !p.queue.empty()) send_initiation(p);
    }
  }

  // ---- the handshake ----

  void begin_handshake(Peer& p) {
    // Marked active before the socket is known to exist: that is how open_socket later finds the
    // peers waiting for it, and it keeps further packets from starting the attempt again.
    p.hs.active = true;
    p.hs.first = Clock::now();
    p.hs.sent_count = 0;
    p.gave_up_logged = false;
    if (!socket_) {
      ensure_socket();
      return;
    }
    send_initiation(p);
  }

  // Also used for retries, each of which gets a new index, ephemeral key and timestamp. The old
  // index is unregistered first, so a late answer to an earlier initiation finds no entry and is
  // ignored.
  void send_initiation(Peer& p) {
    if (!p.endpoint) return;
    Handshake& hs = p.hs;
    if (hs.local != 0) by_index_.erase(hs.local);
    hs.active = true;
    hs.local = new_index(p);
    hs.ephemeral = random_private_key();
    Key e_pub = public_key(hs.ephemeral);
    // From here on c gathers the shared secrets and h hashes all that both sides have seen. The
    // responder repeats the same steps, so a change in their order or input gives it other keys
    // and the encrypted fields no longer open.
    Key c = hash({bytes(kConstruction)});
    Key h = hash({c, bytes(kIdentifier)});
    h = hash({h, p.o.public_key});
    c = kdf(c, e_pub, 1)[0];
    h = hash({h, e_pub});
    auto es = dh(hs.ephemeral, p.o.public_key);
    if (!es) return;
    auto k1 = kdf(c, *es, 2);
    c = k1[0];
    // Our static public key travels encrypted under the secret of the ephemeral key and the peer's
    // static key, so it can be read by the holder of the peer's private key. With its tag it takes
    // 48 bytes, from offset 40 to 88.
    std::string enc_static = seal(k1[1], 0, own_public_, h);
    h = hash({h, span_of(enc_static)});
    // Mixing in the secret between the two static keys proves that we hold our private key. It is
    // the same for every handshake, so start() computed it once.
    auto k2 = kdf(c, p.static_secret, 2);
    c = k2[0];
    auto ts = tai64n();
    std::string enc_time = seal(k2[1], 0, ts, h);
    h = hash({h, span_of(enc_time)});
    hs.hash = h;
    hs.chaining = c;

    std::string msg(kInitiationSize, '\0');
    auto* b = reinterpret_cast<uint8_t*>(msg.data());
    b[0] = 1;
    put32(b + 4, hs.local);
    std::memcpy(b + 8, e_pub.data(), 32);
    std::memcpy(b + 40, enc_static.data(), enc_static.size());
    std::memcpy(b + 88, enc_time.data(), enc_time.size());
    // Covers the 116 bytes before it and is keyed from the peer's public key, which shows the peer
    // that the sender knows that key.
    hs.mac1 = mac(p.mac1_key, std::span<const uint8_t>(b, 116));
    std::memcpy(b + 116, hs.mac1.data(), 16);
    // The second MAC covers the first one too, hence 132 bytes. Without a recent cookie the field
    // stays zero.
    if (p.cookie && Clock::now() - p.cookie->second < kCookieLife) {
      auto m2 = mac(p.cookie->first, std::span<const uint8_t>(b, 132));
      std::memcpy(b + 132, m2.data(), 16);
    }
    hs.sent = Clock::now();
    ++hs.sent_count;
    ctx_.logger().debug("{}: handshake initiation to {}", name(), p.name);
    wire(p, std::move(msg));
  }

  // Draws until the index is unused and not 0, the value that marks a handshake without an index.
  // The entry is made at once, because the answer is matched to its peer by this number alone.
  uint32_t new_index(Peer& p) {
    for (;;) {
      uint32_t i = random_index();
      if (i != 0 && !by_index_.contains(i)) {
        by_index_[i] = &p;
        return i;
      }
    }
  }

  // The receive loop has checked the exact size, so fixed offsets are read here. Until the
  // encrypted empty field has opened, just local copies change: a response that fails leaves the
  // handshake waiting for a valid one.
  void on_response(std::span<const uint8_t> b) {
    uint32_t receiver = get32(b.data() + 8);
    auto it = by_index_.find(receiver);
    if (it == by_index_.end()) return;
    Peer& p = *it->second;
    if (!p.hs.active || p.hs.local != receiver) return;
    auto m1 = mac(mac1_own_, b.first(60));
    if (CRYPTO_memcmp(m1.data(), b.data() + 60, 16) != 0) {
      ctx_.logger().warn("{}: handshake response from {} with a wrong mac1 (the peer knows another public key of ours)",
                         name(), p.name);
      return;
    }
    Key e_r{};
    std::memcpy(e_r.data(), b.data() + 12, 32);
    Key c = kdf(p.hs.chaining, e_r, 1)[0];
    Key h = hash({p.hs.hash, e_r});
    // Two secrets are mixed in, one from both ephemeral keys and one from our static key with the
    // peer's ephemeral key. A responder without the matching private keys cannot reach the same
    // result.
    auto ee = dh(p.hs.ephemeral, e_r);
    auto se = dh(opt_.private_key, e_r);
    if (!ee || !se) return;
    c = kdf(c, *ee, 1)[0];
    c = kdf(c, *se, 1)[0];
    Key psk = p.o.pre_shared_key.value_or(Key{});
    // Gives the next chaining key, a value for the transcript hash and the key for the empty
    // field, in that order.
    auto k3 = kdf(c, psk, 3);
    c = k3[0];
    h = hash({h, k3[1]});
    // The field carries no text, just a 16-byte tag; opening it proves that the peer derived the
    // same keys.
    auto empty = open(k3[2], 0, b.subspan(44, 16), h);
    if (!empty) {
      ctx_.logger().warn("{}: handshake response from {} does not authenticate (wrong keys or pre-shared key)", name(),
                         p.name);
      return;
    }
    // The first key is for the direction from initiator to responder. This device is always the
    // initiator, so it sends with keys[0] and receives with keys[1].
    auto keys = kdf(c, {}, 2);
    Session s;
    s.local = p.hs.local;
    s.remote = get32(b.data() + 4);
    s.send = keys[0];
    s.receive = keys[1];
    s.sealer = std::make_unique<PacketCipher>(s.send, true);
    s.opener = std::make_unique<PacketCipher>(s.receive, false);
    s.created = Clock::now();
    // The oldest session is about to be overwritten, so its index has to go first or by_index_
    // would keep an entry with no session behind it.
    if (p.previous) by_index_.erase(p.previous->local);
    p.previous = std::move(p.current);
    p.current = std::move(s);
    p.hs.active = false;
    // The index now belongs to the session and stays registered. Left in the handshake, it would
    // be erased by the next initiation and the session would stop receiving.
    p.hs.local = 0;
    // The ephemeral key has done its work; wiping it keeps these session keys from being derived
    // again from the long-term keys.
    OPENSSL_cleanse(p.hs.ephemeral.data(), 32);
    p.last_received = Clock::now();
    p.new_handshake_at.reset();
    if (!p.ever || p.unanswered_logged) ctx_.logger().info("{}: handshake with {} complete", name(), p.name);
    p.ever = true;
    p.unanswered_logged = false;
    {
      std::lock_guard lock(state_mu_);
      handshake_done_ = true;
    }
    // The responder may send only once it has heard from us under the new keys.
    if (p.queue.empty()) {
      encrypt_and_send(p, {});
    } else {
      while (!p.queue.empty()) {
        encrypt_and_send(p, p.queue.front());
        p.queue.pop_front();
      }
      data_sent(p);
    }
  }

  void on_cookie(std::span<const uint8_t> b) {
    uint32_t receiver = get32(b.data() + 4);
    auto it = by_index_.find(receiver);
    if (it == by_index_.end()) return;
    Peer& p = *it->second;
    if (!p.hs.active || p.hs.local != receiver) return;
    // The nonce lies at offset 8 and the sealed cookie at 32. With our last mac1 as associated
    // data, a reply to an earlier initiation does not open.
    auto cookie = xopen(p.cookie_key, b.subspan<8, 24>(), b.subspan(32, 32), p.hs.mac1);
    if (!cookie || cookie->size() != 16) return;
    std::array<uint8_t, 16> c{};
    std::memcpy(c.data(), cookie->data(), 16);
    p.cookie = std::pair{c, Clock::now()};
    ctx_.logger().debug("{}: {} is under load and sent a cookie", name(), p.name);
    // One prompt retry with the cookie; later ones follow the usual timer.
    if (!p.hs.cookie_retry) {
      // Set before the resend, so a peer that answers this one with another cookie does not draw a
      // further initiation until the timer comes round.
      p.hs.cookie_retry = true;
      send_initiation(p);
    }
  }

  // Opens a transport message in place; the IP packet it carries when the peer may send it.
  std::optional<std::span<const uint8_t>> on_data(std::span<uint8_t> b) {
    uint32_t receiver = get32(b.data() + 4);
    auto it = by_index_.find(receiver);
    if (it == by_index_.end()) return std::nullopt;
    Peer& p = *it->second;
    Session* s = nullptr;
    if (p.current && p.current->local == receiver) s = &*p.current;
    if (p.previous && p.previous->local == receiver) s = &*p.previous;
    // The age is tested here as well as in tick, which runs once a second and may not have removed
    // the session yet.
    if (s == nullptr || Clock::now() - s->created >= kRejectAfter) return std::nullopt;
    uint64_t counter = get64(b.data() + 8);
    // Repeated counters are turned away before the cost of decryption. The counter is recorded
    // after the tag has matched, so a damaged message cannot use up the number of a genuine one.
    if (!s->replay.fresh(counter)) return std::nullopt;
    // Cannot wrap below zero, because the receive loop passes on just messages that hold a header
    // and a tag.
    size_t plain_size = b.size() - kDataHeader - kTagSize;
    if (!s->opener->open(counter, b.data() + kDataHeader, plain_size)) return std::nullopt;
    s->replay.accept(counter);
    p.last_received = Clock::now();
    p.new_handshake_at.reset();
    if (plain_size == 0) return std::nullopt;  // a keepalive
    std::span<const uint8_t> pkt(b.data() + kDataHeader, plain_size);
    // The packet's own length cuts off the sender's padding: 1312 decrypted bytes with an IP
    // length of 1300 give 1300. A length beyond the decrypted data is refused.
    size_t len = ip_length(pkt);
    if (len == 0 || len > pkt.size()) return std::nullopt;
    pkt = pkt.first(len);
    auto from = ip_source(pkt);
    bool allowed = false;
    for (const auto& a : p.o.allowed_ips) allowed = allowed || (from && a.contains(*from));
    if (!allowed) return std::nullopt;  // a peer speaks only for its own addresses
    return pkt;
  }

  // Takes what the socket holds in batches: the packets of one batch go to the stack under one lock,
  // and what the stack answers (acknowledgements, mostly) goes out together after it.
  task<void> receive_loop() {
    auto self = shared_from_this();
    // Room for the largest message a peer with an MTU like ours sends, or a common 1500-byte one.
    const size_t slot = (std::max<size_t>(opt_.mtu, 1500) + kDataHeader + kTagSize + 63) / 64 * 64;
    std::vector<uint8_t> slab(kReceiveBatch * slot);
    std::vector<Datagram> got(kReceiveBatch);
    // These are views into the slab, not copies, so they have to be given to the stack before the
    // next receive overwrites it.
    std::vector<std::span<const uint8_t>> packets;
    while (!closed_) {
      for (size_t i = 0; i < got.size(); ++i) got[i].buffer = asio::buffer(slab.data() + i * slot, slot);
      size_t n = 0;
      try {
        n = co_await socket_->receive_batch(got);
      } catch (const std::exception& e) {
        if (!closed_) ctx_.logger().error("{}: receive: {}", name(), e.what());
        co_return;
      }
      if (closed_) co_return;
      packets.clear();
      for (size_t i = 0; i < n; ++i) {
        auto b = std::span<uint8_t>(slab.data() + i * slot, got[i].size);
        if (b.size() < 4) continue;
        b[1] = b[2] = b[3] = 0;  // the reserved bytes, whatever the peer wrote there
        switch (b[0]) {
          case 2:
            // The handlers read at fixed offsets without checking, so messages of a different size
            // must not reach them.
            if (b.size() == kResponseSize) on_response(b);
            break;
          case 3:
            if (b.size() == kCookieReplySize) on_cookie(b);
            break;
          case 4:
            if (b.size() >= kDataHeader + kTagSize) {
              if (auto pkt = on_data(b)) packets.push_back(*pkt);
            }
            break;
          default:
            break;  // initiations: this device only initiates
        }
      }
      if (packets.empty()) continue;
      // While this is set, from_stack and stack_flushed leave their packets in the queue and post
      // nothing, which is why the drain below must follow. The variable is thread-local, so no
      // co_await may stand between setting and clearing it.
      t_batching = this;
      stack_->input_batch(packets);
      t_batching = nullptr;
      drain_outgoing();
    }
  }

  // ---- timers ----

  task<void> tick_loop() {
    auto self = shared_from_this();
    while (!closed_) {
      // One-second steps are enough for timers counted in seconds; a deadline may be acted on up
      // to about a second late.
      ticker_.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await ticker_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || closed_) co_return;
      auto now = Clock::now();
      for (auto& p : peers_) tick(p, now);
    }
  }

  void tick(Peer& p, Clock::time_point now) {
    // Initiations repeat about every 5 seconds until 90 have passed since the first. Then the
    // index is released and the waiting packets are dropped, and the next outgoing packet begins a
    // new attempt.
    if (p.hs.active && socket_ && now - p.hs.sent >= kRekeyTimeout) {
      if (now - p.hs.first >= kRekeyAttempts) {
        p.hs.active = false;
        if (p.hs.local != 0) by_index_.erase(p.hs.local);
        p.hs.local = 0;
        p.queue.clear();
        if (!p.gave_up_logged) {
          ctx_.logger().error("{}: no handshake with {} after {} s; check the keys and the peer's address", name(),
                              p.name, kRekeyAttempts.count());
          p.gave_up_logged = true;
        }
      } else {
        // The test comes before the resend, so the warning appears about 10 seconds in, when two
        // initiations have had their time to be answered.
        if (p.hs.sent_count >= kUnansweredWarning && !p.unanswered_logged) {
          ctx_.logger().warn("{}: no handshake completes with {}: {} initiations went unanswered; check the keys "
                             "(the private key, the peer's public key and the pre-shared key) and the peer's address",
                             name(), p.name, p.hs.sent_count);
          p.unanswered_logged = true;
        }
        p.hs.cookie_retry = false;
        send_initiation(p);
      }
    }
    if (p.new_handshake_at && now >= *p.new_handshake_at) {
      // Cleared even when no handshake follows, for instance because one is already running; the
      // next data sent sets a new deadline.
      p.new_handshake_at.reset();
      if (!p.hs.active && p.current) {
        ctx_.logger().debug("{}: nothing from {} for {} s after sending; new handshake", name(), p.name,
                            kNewHandshakeAfter.count());
        begin_handshake(p);
      }
    }
    // Index and session go together, so by_index_ holds no number whose session has expired. This
    // comes before the test of usable() below.
    for (auto* s : {&p.current, &p.previous}) {
      if (*s && now - (*s)->created >= kRejectAfter) {
        by_index_.erase((*s)->local);
        s->reset();
      }
    }
    bool live = usable(p);
    // Counted from the last message of whatever kind, so ordinary traffic takes the place of
    // keepalives. Without a session it starts a handshake, which is how such a peer gets connected
    // before there is data to send.
    if (p.o.keepalive > 0 && now - p.last_sent >= std::chrono::seconds(p.o.keepalive)) {
      if (live) {
        encrypt_and_send(p, {});
      } else if (!p.hs.active) {
        begin_handshake(p);
      }
    } else if (live && p.last_received > p.last_sent && now - p.last_received >= kKeepaliveTimeout) {
      // Sending moves last_sent past last_received, so one silence brings one keepalive and not
      // one per tick.
      encrypt_and_send(p, {});  // the peer heard nothing from us since its last packet
    }
  }

  ServiceContext& ctx_;
  std::string kind_;
  std::string tag_;
  WireGuardOptions opt_;
  Dialer dialer_;
  // mac1_own_ is the key for checking mac1 on messages addressed to us; the peers' mac1_key does
  // the same for those we send.
  Key own_public_{}, mac1_own_{};
  std::shared_ptr<netstack::Interface> stack_;
  // Atomic because close() sets it on the caller's thread while the loop reads it.
  std::atomic<bool> closed_{false};
  // On ctx.io():
  std::vector<Peer> peers_;
  // The pointers lead into peers_, which is filled in start() and must not grow afterwards, as
  // moving its elements would leave them dangling.
  std::unordered_map<uint32_t, Peer*> by_index_;
  PacketConnPtr socket_;
  bool opening_ = false, pumping_ = false;
  std::deque<std::pair<std::string, Destination>> wire_;
  asio::steady_timer ticker_;
  asio::steady_timer pacer_;
  bool pacer_armed_ = false;
  // Has a meaning just while pacer_armed_ is true.
  Clock::time_point pacer_at_;
  // From the stack, any thread.
  std::mutex out_mu_;
  std::deque<std::string> outgoing_;
  bool draining_ = false;
  // Read by connections on other loops.
  std::mutex state_mu_;
  bool handshake_done_ = false;
  std::string peers_summary_;

 public:
  // Call this before the device is shared: dials on other threads read the text later, and this
  // write takes no lock.
  void set_summary() {
    std::vector<std::string> names;
    for (const auto& p : opt_.peers) names.push_back(Destination::parse_host(p.address, p.port).to_string());
    peers_summary_ = fmt::format("{}", fmt::join(names, ", "));
  }
};

// Owns the device and forwards to it. The detour, when one is set, is handed to the base class by
// name as something this outbound refers to.
class WireGuardOutbound final : public Outbound {
 public:
  WireGuardOutbound(ServiceContext& ctx, const char* kind, std::string tag, const WireGuardOptions& o)
      : Outbound("wireguard", tag, kNetworkBoth, o.dial.detour.empty() ? std::vector<std::string>{} : std::vector{o.dial.detour}),
        device_(std::make_shared<Device>(ctx, kind, tag, o)) {
    device_->set_summary();
  }
  // Releasing the pointer would not be enough, because the device's coroutines hold it too;
  // close() ends them. After an explicit close() this call does nothing.
  ~WireGuardOutbound() override { device_->close(); }

  Status start(Stage stage, CloseList&) override { return stage == Stage::start ? device_->start() : Status{}; }
  Status close() override {
    device_->close();
    return {};
  }
  task<Result<StreamPtr>> dial(Metadata& m) override { co_return co_await device_->dial(m); }
  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override { co_return co_await device_->listen_packet(m); }

 private:
  std::shared_ptr<Device> device_;
};

// Accepts a list of three numbers or their base64, and gives zeros when the option is absent. Like
// read_wireguard, it relies on o.fail not returning, since the lines after it use the value that
// was just found bad.
std::array<uint8_t, 3> read_reserved(Object& o) {
  const json* v = o.get("reserved");
  std::array<uint8_t, 3> out{};
  if (v == nullptr) return out;
  if (v->is_string()) {
    auto raw = base64_decode(v->get<std::string>());
    if (!raw || raw->size() != 3) o.fail("reserved", "must be three bytes: a list of three numbers or their base64");
    std::memcpy(out.data(), raw->data(), 3);
    return out;
  }
  if (!v->is_array() || v->size() != 3) o.fail("reserved", "must be three bytes: a list of three numbers or their base64");
  for (size_t i = 0; i < 3; ++i) {
    const json& e = (*v)[i];
    // The range is checked before the value is narrowed, so 256 is refused instead of turning into
    // 0.
    if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 255) {
      o.fail("reserved", "each reserved byte must be a number from 0 to 255");
    }
    out[i] = static_cast<uint8_t>(e.get<int64_t>());
  }
  return out;
}

// Checks the options while the configuration is read, so that the device can count on at least one
// address, at least one peer, and a port and allowed_ips for each peer. Whether a public key is
// usable shows later, in start().
std::shared_ptr<OptionsRecord> read_wireguard(Object& o) {
  auto rec = std::make_shared<WireGuardOptions>();
  read_dialer_options(o, rec->dial);
  auto key = parse_key(o.string("private_key"));
  if (!key) o.fail("private_key", key.error());
  rec->private_key = *key;
  for (const auto& s : o.strings("address")) {
    auto p = netlink::parse_prefix(s);
    if (!p) o.fail("address", fmt::format("invalid prefix \"{}\"", s));
    rec->address.push_back(*p);
  }
  if (rec->address.empty()) o.fail("address", "missing interface address");
  // The limit is for IPv4; the number of IPv6 prefixes is not restricted.
  if (std::count_if(rec->address.begin(), rec->address.end(), [](const auto& p) { return p.is_v4(); }) > 1) {
    o.fail("address", "at most one IPv4 address");
  }
  rec->mtu = static_cast<unsigned>(o.integer("mtu", 576, 65535, rec->mtu));
  for (const auto& [v, path] : o.list("peers")) {
    Object po(*v, path);
    PeerOptions p;
    p.address = po.string("address");
    if (p.address.empty()) po.fail("address", "missing peer address");
    p.port = static_cast<uint16_t>(po.integer("port", 1, 65535));
    if (p.port == 0) po.fail("port", "missing peer port");
    auto pk = parse_key(po.string("public_key"));
    if (!pk) po.fail("public_key", pk.error());
    p.public_key = *pk;
    if (auto psk = po.string("pre_shared_key"); !psk.empty()) {
      auto k = parse_key(psk);
      if (!k) po.fail("pre_shared_key", k.error());
      p.pre_shared_key = *k;
    }
    for (const auto& s : po.strings("allowed_ips")) {
      auto a = netlink::parse_prefix(s);
      if (!a) po.fail("allowed_ips", fmt::format("invalid prefix \"{}\"", s));
      p.allowed_ips.push_back(a->network());
    }
    if (p.allowed_ips.empty()) po.fail("allowed_ips", "a peer needs the addresses it stands for");
    p.keepalive = static_cast<unsigned>(po.integer("persistent_keepalive_interval", 0, 65535));
    p.reserved = read_reserved(po);
    po.finish();
    rec->peers.push_back(std::move(p));
  }
  if (rec->peers.empty()) o.fail("peers", "missing peers");
  return rec;
}

// The kind is a template argument so that both instances are plain functions of the same
// signature. The cast is valid because register_wireguard pairs this builder with read_wireguard,
// which creates that very type.
template <const char* Kind>
Result<std::shared_ptr<Outbound>> build_wireguard(ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) {
  return std::shared_ptr<Outbound>(
      std::make_shared<WireGuardOutbound>(ctx, Kind, tag, static_cast<const WireGuardOptions&>(rec)));
}

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kEndpoint[] = "endpoint";
constexpr char kOutbound[] = "outbound";

}  // namespace

// Both entries share the reader and the device; they differ in the kind that appears in the log.
void register_wireguard(Registries& r) {
  r.endpoints.add("wireguard", read_wireguard, build_wireguard<kEndpoint>);
  r.outbounds.add("wireguard", read_wireguard, build_wireguard<kOutbound>);
}

}  // namespace zv::engine
