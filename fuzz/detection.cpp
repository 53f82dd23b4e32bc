// Whole subscription bodies of unknown format: JSON, YAML, base64 or plain link lists.
#include <cstdint>
#include <string_view>

#include "subconv/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)subconv::parse::parse_subscription(std::string_view(reinterpret_cast<const char*>(data), size), "ssr");
  return 0;
}
