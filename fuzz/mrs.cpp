// The binary rule-provider format. The first byte picks whether the rest is handed over as it is
// (the compressed frame, its limits and checksums) or compressed here first, so that mutations reach
// the header, the trie and the ranges inside instead of breaking the frame.
#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "mrs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    (void)vesmark::decode_mrs(rest);
    return 0;
  }
  std::string packed(ZSTD_compressBound(rest.size()), '\0');
  size_t n = ZSTD_compress(packed.data(), packed.size(), rest.data(), rest.size(), 1);
  if (ZSTD_isError(n) != 0) return 0;
  packed.resize(n);
  (void)vesmark::decode_mrs(packed);
  return 0;
}
