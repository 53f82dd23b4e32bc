// Share-link lists, one link a line.
#include <cstdint>
#include <string_view>

#include "subconv/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)subconv::parse::parse_lines(std::string_view(reinterpret_cast<const char*>(data), size), {});
  return 0;
}
