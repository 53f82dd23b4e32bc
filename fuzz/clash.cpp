// Clash documents: the YAML reader and the conversion of proxy entries.
#include <cstdint>
#include <string_view>

#include "subconv/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = subconv::parse::decode_yaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (doc) (void)subconv::parse::nodes_from_document(*doc, {});
  return 0;
}
