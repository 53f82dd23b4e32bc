#include "engine/base/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace zv::engine {

namespace {

struct Pool {
  static constexpr size_t kSize = 512;
  unsigned char bytes[kSize];
  size_t left = 0;
  ~Pool() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

void random_fill(void* out, size_t n) {
  thread_local Pool pool;
  auto* p = static_cast<unsigned char*>(out);
  if (n > Pool::kSize / 4) {
    // Large draws go straight to the generator; the pool is for the small ones.
    if (RAND_bytes(p, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
    return;
  }
  if (pool.left < n) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) throw std::runtime_error("no random bytes");
    pool.left = sizeof pool.bytes;
  }
  // Handed out from the end, and wiped, so no byte is given twice or kept once given.
  unsigned char* from = pool.bytes + pool.left - n;
  std::memcpy(p, from, n);
  OPENSSL_cleanse(from, n);
  pool.left -= n;
}

}  // namespace zv::engine
