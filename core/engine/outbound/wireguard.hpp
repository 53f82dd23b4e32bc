// WireGuard: the `wireguard` endpoint (top-level `endpoints`) and the outbound of the same type and
// shape that subscription node lists carry. The device is the initiator of the Noise IK handshake
// (X25519, ChaCha20-Poly1305, BLAKE2s, all from OpenSSL) with each of its peers, answers cookie
// replies, keeps sessions fresh (new handshake after two minutes, none used after three, and a new one
// when data went out and nothing came back for 15 s), sends keepalives, and writes the peers' `reserved`
// bytes into every message. Connections through it are
// opened in the user-space stack (base/netstack) on the device's addresses; a packet the stack sends
// goes to the peer whose `allowed_ips` holds its destination (longest prefix), and a packet from a
// peer is taken only when its source lies in that peer's `allowed_ips`.
//
// The Noise primitives are declared here so tests can speak the protocol from the other side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "engine/config/registry.hpp"

namespace zv::engine {

namespace wireguard {

using Key = std::array<uint8_t, 32>;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kDataHeader = 16;
inline constexpr size_t kTagSize = 16;

// BLAKE2s-256 of the concatenated parts.
Key hash(std::initializer_list<std::span<const uint8_t>> parts);
// HMAC-BLAKE2s.
Key hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// Keyed BLAKE2s with a 16-byte digest.
std::array<uint8_t, 16> mac(std::span<const uint8_t> key, std::span<const uint8_t> data);
// The key derivation of the protocol: up to three outputs from a chaining key and an input.
std::array<Key, 3> kdf(const Key& chaining, std::span<const uint8_t> input, int outputs);
// ChaCha20-Poly1305 with the 64-bit little-endian counter as nonce; `open` fails on a bad tag.
std::string seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad);
std::optional<std::string> open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed,
                                std::span<const uint8_t> ad);
// XChaCha20-Poly1305 (24-byte nonce), used for cookies.
std::string xseal(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> plain,
                  std::span<const uint8_t> ad);
std::optional<std::string> xopen(const Key& key, std::span<const uint8_t, 24> nonce, std::span<const uint8_t> sealed,
                                 std::span<const uint8_t> ad);
// The HChaCha20 core that XChaCha20 derives its subkey with.
Key hchacha20(const Key& key, std::span<const uint8_t, 16> nonce);
// X25519: the public key of a private one, and the shared secret (nothing for a low-order point).
Key public_key(const Key& private_key);
std::optional<Key> dh(const Key& private_key, const Key& public_key);
Key random_private_key();
// A key in standard base64 (44 characters).
Result<Key> parse_key(std::string_view base64);

}  // namespace wireguard

void register_wireguard(Registries& r);

}  // namespace zv::engine
