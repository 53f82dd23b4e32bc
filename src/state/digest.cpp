/*
 * Hashes a byte string in one OpenSSL call and returns the digest as hexadecimal text, throwing
 * std::runtime_error if OpenSSL reports failure.
 */
#include "src/state/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/encoding.hpp"

namespace digest {

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is unavailable");
  // The buffer has room for the largest digest; only the 32 bytes that OpenSSL reports in size are
  // encoded.
  return zv::hex_encode(std::string_view(reinterpret_cast<const char*>(out), size));
}

}  // namespace digest
