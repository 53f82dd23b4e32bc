// BLAKE3 (portable, one-shot): the plain hash and the derive_key mode, which shadowsocks 2022 uses for its
// session subkeys. Debian ships no BLAKE3 library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zv::engine::blake3 {

// Writes out_len bytes of the extendable output of BLAKE3(in).
void hash(const uint8_t* in, size_t n, uint8_t* out, size_t out_len);

// derive_key mode: the context string is hashed first and keys the hash of the key material.
void derive_key(std::string_view context, const uint8_t* material, size_t n, uint8_t* out, size_t out_len);

}  // namespace zv::engine::blake3
