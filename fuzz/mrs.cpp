// The binary rule-provider format.
#include <cstdint>
#include <string_view>

#include "mrs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vesmark::decode_mrs(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
