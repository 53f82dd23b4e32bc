// A test's own update signing key: an Ed25519 key pair and minisign's public-key and signature file
// formats around it.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/encoding.hpp"

namespace update_test {

class Signer {
 public:
  explicit Signer(std::string key_id) : key_id_(std::move(key_id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }

  // The setting: base64 of the public-key file.
  [[nodiscard]] std::string public_key() const {
    unsigned char pk[32];
    size_t n = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_, pk, &n);
    std::string line = zv::base64_encode("Ed" + key_id_ + std::string(reinterpret_cast<char*>(pk), 32));
    return zv::base64_encode("untrusted comment: minisign public key test\n" + line + "\n");
  }

  // A signature file; "ED" signs the BLAKE2b-512 digest of the data, "Ed" the data itself.
  [[nodiscard]] std::string sign(std::string_view data, const std::string& algorithm = "ED") const {
    std::string message(data);
    if (algorithm == "ED") {
      unsigned char d[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), d, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(d), 64);
    }
    std::string sig = raw_sign(message);
    const std::string trusted = "timestamp:1700000000\tfile:update";
    std::string global = raw_sign(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" + zv::base64_encode(algorithm + key_id_ + sig) +
           "\ntrusted comment: " + trusted + "\n" + zv::base64_encode(global) + "\n";
  }

 private:
  [[nodiscard]] std::string raw_sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), 64);
  }
  std::string key_id_;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace update_test
